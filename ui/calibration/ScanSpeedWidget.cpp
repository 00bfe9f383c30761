/*
 * Lets the operator edit m_param, a working copy of the kernel's scan speed record, through two
 * combo boxes and two spin boxes. The constructor builds the controls, connects them and then
 * loads the record, so the loaded values run through the same slots as an operator's choice. A
 * level change brings that level's two delays into the spin boxes, and an edit there is stored
 * under the level current at that moment. Apply and save are separate kernel calls, and neither
 * triggers the other.
 */
#include "ScanSpeedWidget.h"

#include "PromptService.h"
#include "interface/WriteFieldImageInterface.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

using Travine::CTravineWriteFieldImageInterface;

namespace {

// Has to match the number of level items added in setupUi(). Level indexes are limited to
// kLevelCount - 1, so the delay arrays are accessed at 0 to 8.
constexpr int kLevelCount = 9;
// Fits into an int, so a delay limited to this value can be cast for QSpinBox without loss.
constexpr int kDelayMax = 999999999;

CTravineWriteFieldImageInterface* Images() { return CTravineWriteFieldImageInterface::GetInstance(); }

// The range has to be set before the value: a new QSpinBox ends at 99 and would cut 5000 down to
// that. The adaptive step follows the value's size, 100 at 5000 and 1000 at 80000.
QSpinBox* DelayBox(QWidget* parent, const char* name, int value) {
    auto* box = new QSpinBox(parent);
    box->setObjectName(QLatin1String(name));
    box->setRange(0, kDelayMax);
    box->setStepType(QAbstractSpinBox::AdaptiveDecimalStepType);
    box->setValue(value);
    return box;
}

void ShowResult(QWidget* parent, const QString& action, bool ok) {
    PromptService::instance().message(parent, QMessageBox::Information, QStringLiteral("提示"),
                                      action + (ok ? QStringLiteral("成功") : QStringLiteral("失败")),
                                      QMessageBox::Ok);
}

}  // namespace

ScanSpeedWidget::ScanSpeedWidget(QWidget* parent) : QWidget(parent) {
    setupUi();
    // Finds the children by object name, so setupUi() has to come first; this is what ties btnOK
    // and btnSave to their on_..._clicked slots.
    QMetaObject::connectSlotsByName(this);
    // Connected after setupUi(), so filling the combo boxes there stores nothing in m_param, and
    // before the load below, which relies on these slots.
    connect(m_comboResolution, &QComboBox::currentTextChanged, this, &ScanSpeedWidget::slotScanResolutionChanged);
    connect(m_comboSpeedLevel, &QComboBox::currentIndexChanged, this, &ScanSpeedWidget::slotScanSpeedLevelChanged);
    connect(m_spinPointDelay, &QSpinBox::valueChanged, this, &ScanSpeedWidget::slotPointDelayChanged);
    connect(m_spinLineDelay, &QSpinBox::valueChanged, this, &ScanSpeedWidget::slotLineDelayChanged);
    connect(m_btnCancel, &QPushButton::clicked, this, &QWidget::close);

    Images()->GetScanSpeedParam(&m_param);
    // A resolution none of the items shows leaves the first item chosen; the copy keeps it.
    const int resolutionItem = m_comboResolution->findText(QString::number(m_param.Resolution));
    // Resolution 1024 is found at index 3. For 128 the index 0 is already current and no signal
    // comes, but the copy holds 128 anyway.
    if (resolutionItem >= 0) m_comboResolution->setCurrentIndex(resolutionItem);
    // A record with level 12 is shown as index 8, and the level slot then writes 8 into the copy.
    const int level = std::min<int>(m_param.SpeedLevel, kLevelCount - 1);
    if (m_comboSpeedLevel->currentIndex() == level)
        slotScanSpeedLevelChanged(level);  // no index change, so no signal: show the pair here
    else
        m_comboSpeedLevel->setCurrentIndex(level);
}

void ScanSpeedWidget::setupUi() {
    setObjectName(QStringLiteral("ScanSpeedWidget"));
    auto* root = new QVBoxLayout(this);

    auto* speedGroup = new QGroupBox(QStringLiteral("扫描速度"), this);
    speedGroup->setObjectName(QStringLiteral("groupBox_speed"));
    auto* grid = new QGridLayout(speedGroup);
    m_comboSpeedLevel = new QComboBox(speedGroup);
    m_comboSpeedLevel->setObjectName(QStringLiteral("comboBox_speedLevel"));
    // An item's position is the level index, so the order of these texts matters.
    m_comboSpeedLevel->addItems({QStringLiteral("档位一"), QStringLiteral("档位二"), QStringLiteral("档位三"),
                                 QStringLiteral("档位四"), QStringLiteral("档位五"), QStringLiteral("档位六"),
                                 QStringLiteral("档位七"), QStringLiteral("档位八"), QStringLiteral("档位九")});
    grid->addWidget(m_comboSpeedLevel, 0, 0, 1, 3);
    // The starting values 5000 and 80000 last until the constructor shows the loaded level's pair.
    m_spinPointDelay = DelayBox(speedGroup, "spinBox_pointDelay", 5000);
    grid->addWidget(new QLabel(QStringLiteral("点延迟时间："), speedGroup), 1, 0);
    grid->addWidget(m_spinPointDelay, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("ns"), speedGroup), 1, 2);
    m_spinLineDelay = DelayBox(speedGroup, "spinBox_lineDelay", 80000);
    grid->addWidget(new QLabel(QStringLiteral("线延迟时间："), speedGroup), 2, 0);
    grid->addWidget(m_spinLineDelay, 2, 1);
    grid->addWidget(new QLabel(QStringLiteral("ns"), speedGroup), 2, 2);
    root->addWidget(speedGroup);

    auto* resolutionRow = new QHBoxLayout;
    resolutionRow->addWidget(new QLabel(QStringLiteral("扫描分辨率："), this));
    m_comboResolution = new QComboBox(this);
    m_comboResolution->setObjectName(QStringLiteral("comboBox_resolution"));
    // slotScanResolutionChanged() parses the item text itself, so an item has to be a plain
    // decimal number of at most 65535.
    m_comboResolution->addItems({QStringLiteral("128"), QStringLiteral("256"), QStringLiteral("512"),
                                 QStringLiteral("1024"), QStringLiteral("2048"), QStringLiteral("4096"),
                                 QStringLiteral("8192")});
    resolutionRow->addWidget(m_comboResolution, 1);
    root->addLayout(resolutionRow);

    auto* saveRow = new QHBoxLayout;
    m_btnSave = new QPushButton(QStringLiteral("保存"), this);
    m_btnSave->setObjectName(QStringLiteral("btnSave"));
    saveRow->addWidget(m_btnSave);
    m_labelNote = new QLabel(QStringLiteral("注意：保存参数前，请先应用参数"), this);
    m_labelNote->setObjectName(QStringLiteral("label_6"));
    QFont noteFont = m_labelNote->font();
    noteFont.setPointSize(8);
    m_labelNote->setFont(noteFont);
    m_labelNote->setStyleSheet(QStringLiteral("color: rgb(255, 0, 0);"));
    m_labelNote->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    saveRow->addWidget(m_labelNote, 1);
    root->addLayout(saveRow);

    auto* buttonRow = new QHBoxLayout;
    buttonRow->addStretch(1);
    m_btnOK = new QPushButton(QStringLiteral("应用"), this);
    m_btnOK->setObjectName(QStringLiteral("btnOK"));
    buttonRow->addWidget(m_btnOK);
    m_btnCancel = new QPushButton(QStringLiteral("取消"), this);
    m_btnCancel->setObjectName(QStringLiteral("btnCancel"));
    buttonRow->addWidget(m_btnCancel);
    root->addLayout(buttonRow);

    setWindowTitle(QStringLiteral("扫描速度设置"));
    setFixedSize(497, 297);
}

int ScanSpeedWidget::levelIndex() const { return std::min<int>(m_param.SpeedLevel, kLevelCount - 1); }

void ScanSpeedWidget::slotScanResolutionChanged(const QString& text) {
    bool ok = false;
    const uint value = text.toUInt(&ok, 10);
    // Text that does not parse keeps the previous resolution. The limit protects the 16-bit cast,
    // which would turn 65536 into 0.
    if (ok && value <= 0xFFFF) m_param.Resolution = uint16_t(value);
}

void ScanSpeedWidget::slotScanSpeedLevelChanged(int index) {
    // A combo box reports -1 when no item is current; the level then stays as it is.
    if (index < 0) return;
    // The level has to change before the boxes do, because their slots store through levelIndex();
    // otherwise the new level's delays would overwrite those of the old one.
    m_param.SpeedLevel = uint8_t(std::min(index, kLevelCount - 1));
    const int level = levelIndex();
    // Read both before the first box's valueChanged stores into the level.
    const uint32_t pointDelay = m_param.PointDelay[level];
    const uint32_t lineDelay = m_param.LineDelay[level];
    // Limited before the cast, since a stored 4000000000 would become negative as an int.
    m_spinPointDelay->setValue(int(std::min<uint32_t>(pointDelay, kDelayMax)));
    m_spinLineDelay->setValue(int(std::min<uint32_t>(lineDelay, kDelayMax)));
}

// Also runs when a level change fills the box, and then stores the shown value under the new
// level.
void ScanSpeedWidget::slotPointDelayChanged(int value) { m_param.PointDelay[levelIndex()] = uint32_t(value); }

void ScanSpeedWidget::slotLineDelayChanged(int value) { m_param.LineDelay[levelIndex()] = uint32_t(value); }

void ScanSpeedWidget::on_btnOK_clicked() {
    ShowResult(this, QStringLiteral("应用扫描速度参数"), Images()->SetScanSpeedParam(m_param));
}

void ScanSpeedWidget::on_btnSave_clicked() {
    // A nonzero return counts as success.
    ShowResult(this, QStringLiteral("保存扫描速度参数"), Images()->SaveScanSpeedParam() != 0);
}
