/*
 * Lays out the line-scan window at fixed positions and wires its controls to slots. The
 * constructor first builds the controls in setupUi, then connects the buttons by object name and
 * the radio buttons and check boxes by explicit connections. The drawing widget is put over a
 * placeholder whose geometry it copies, and its edges are recorded for drawRect. Closing the
 * window is the one action a control performs.
 */
#include "LineScanPanel.h"

#include "LineScanDrawWidget.h"
#include "NamedWidget.h"
#include "interface/WriteFieldImageInterface.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

// One processing parameter: its label and its plus and minus buttons, in a group without title.
QGroupBox* ParameterGroup(QWidget* parent, const char* group, const char* label, const QString& text,
                          const char* plus, const char* minus, const QString& letter) {
    // The label spans both columns of row 0, with plus and minus side by side below it: letter N
    // gives the captions N+ and N-. The plus and minus arguments are the names that the slots are
    // matched against, so NPBtn must stay in step with on_NPBtn_clicked.
    auto* box = NamedWidget<QGroupBox>(parent, group);
    auto* layout = new QGridLayout(box);
    layout->addWidget(NamedWidget<QLabel>(box, label, text), 0, 0, 1, 2);
    layout->addWidget(NamedWidget<QPushButton>(box, plus, letter + QStringLiteral("+")), 1, 0);
    layout->addWidget(NamedWidget<QPushButton>(box, minus, letter + QStringLiteral("-")), 1, 1);
    return box;
}

}  // namespace

LineScanPanel::LineScanPanel(int imageId, QWidget* parent) : QWidget(parent) {
    setupUi();
    // Runs after setupUi because it looks up existing children by object name. Renaming a button
    // without its slot leaves the button unconnected, and the compiler does not notice.
    QMetaObject::connectSlotsByName(this);
    setWindowTitle(QStringLiteral("直线扫描"));
    setFixedSize(533, 406);
    m_pImages = Travine::CTravineWriteFieldImageInterface::GetInstance();
    m_iImageId = imageId;

    m_pDrawWidget = new LineScanDrawWidget(this);
    // Being created after the placeholder, the drawing widget is stacked above it and covers it
    // exactly.
    m_pDrawWidget->setGeometry(m_pPlaceholder->geometry());
    const QRect area = m_pDrawWidget->geometry();
    // QRect's right and bottom are left + width - 1 and top + height - 1, so the 410 x 320 area at
    // the origin gives 409 and 319. drawRect builds its rectangle from two corner points, which
    // follows the same inclusive convention and returns 410 x 320 again.
    m_iLeft = area.left();
    m_iTop = area.top();
    m_iRight = area.right();
    m_iBottom = area.bottom();

    // These slots do not follow the on_name_signal pattern, so they are connected here. The string
    // form is checked at run time: a changed signature shows up as a warning, not as a build
    // error.
    connect(m_radioX, SIGNAL(toggled(bool)), this, SLOT(XToggled(bool)));
    connect(m_radioY, SIGNAL(toggled(bool)), this, SLOT(YToggled(bool)));
    connect(m_checkNoise, SIGNAL(stateChanged(int)), this, SLOT(noiseChecked(int)));
    connect(m_checkOriginal, SIGNAL(stateChanged(int)), this, SLOT(orgChecked(int)));
    connect(m_checkTag, SIGNAL(stateChanged(int)), this, SLOT(tagChecked(int)));
    connect(m_checkSharpen, SIGNAL(stateChanged(int)), this, SLOT(sharpenChecked(int)));
}

void LineScanPanel::setupUi() {
    setObjectName(QStringLiteral("LineScanPanel"));
    resize(533, 406);

    // The drawing area takes the placeholder's place, top left.
    m_pPlaceholder = new QWidget(this);
    m_pPlaceholder->setObjectName(QStringLiteral("widget"));
    m_pPlaceholder->setGeometry(0, 0, 410, 320);

    auto* column = new QWidget(this);
    // The column fills the width beside the drawing area: 410 + 123 = 533, the panel's width.
    // Likewise the lower group fills the height: 320 + 86 = 406.
    column->setGeometry(410, 0, 123, 320);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(4, 2, 4, 2);
    columnLayout->addWidget(
        ParameterGroup(column, "groupBox", "halfWndLab", QStringLiteral("半窗口N=12"), "NPBtn", "NMBtn", "N"));
    columnLayout->addWidget(
        ParameterGroup(column, "groupBox_2", "thresholdVal", QStringLiteral("门限T=14"), "TPBtn", "TMBtn", "T"));
    columnLayout->addWidget(
        ParameterGroup(column, "groupBox_3", "noiseLab", QStringLiteral("噪声阈值F=6"), "FPBtn", "FMBtn", "F"));
    columnLayout->addWidget(
        ParameterGroup(column, "groupBox_4", "linePosLabel", QStringLiteral("线扫位置P=64"), "PPBtn", "PMBtn", "P"));

    auto* down = NamedWidget<QGroupBox>(this, "downGroup");
    down->setGeometry(0, 320, 533, 86);
    auto* downLayout = new QHBoxLayout(down);
    downLayout->setContentsMargins(4, 2, 4, 2);

    auto* direction = NamedWidget<QGroupBox>(down, "groupBox_5");
    auto* directionLayout = new QVBoxLayout(direction);
    // Sharing one parent makes the two radio buttons exclusive, so changing the choice toggles
    // both and calls XToggled and YToggled, one of them with false.
    m_radioX = NamedWidget<QRadioButton>(direction, "XSRadio", QStringLiteral("X向扫描"));
    m_radioY = NamedWidget<QRadioButton>(direction, "YSRadio", QStringLiteral("Y向扫描"));
    directionLayout->addWidget(m_radioX);
    directionLayout->addWidget(m_radioY);
    downLayout->addWidget(direction);

    auto* options = NamedWidget<QGroupBox>(down, "groupBox_6");
    auto* optionLayout = new QGridLayout(options);
    m_checkNoise = NamedWidget<QCheckBox>(options, "NoiseCheck", QStringLiteral("去燥平滑"));
    m_checkTag = NamedWidget<QCheckBox>(options, "TagCheck", QStringLiteral("标记位置"));
    m_checkOriginal = NamedWidget<QCheckBox>(options, "OriginalCheck", QStringLiteral("原始值"));
    m_checkSharpen = NamedWidget<QCheckBox>(options, "SharpenCheck", QStringLiteral("微分锐化"));
    optionLayout->addWidget(m_checkNoise, 0, 0);
    optionLayout->addWidget(m_checkTag, 0, 1);
    optionLayout->addWidget(m_checkOriginal, 1, 0);
    optionLayout->addWidget(m_checkSharpen, 1, 1);
    downLayout->addWidget(options);

    auto* actions = NamedWidget<QGroupBox>(down, "groupBox_7");
    auto* actionLayout = new QGridLayout(actions);
    actionLayout->addWidget(NamedWidget<QPushButton>(actions, "recoverBtn", QStringLiteral("恢复图像")), 0, 0);
    actionLayout->addWidget(NamedWidget<QPushButton>(actions, "updateImgBtn", QStringLiteral("更新图像")), 0, 1);
    actionLayout->addWidget(NamedWidget<QPushButton>(actions, "closeBtn", QStringLiteral("关闭")), 1, 0);
    actionLayout->addWidget(NamedWidget<QPushButton>(actions, "saveBtn", QStringLiteral("保存参数")), 1, 1);
    downLayout->addWidget(actions);
}

// Nothing reaches the panel to act on yet: the buttons and options below are placeholders.
void LineScanPanel::on_updateImgBtn_clicked() {}
void LineScanPanel::on_saveBtn_clicked() {}
void LineScanPanel::on_recoverBtn_clicked() {}
void LineScanPanel::on_closeBtn_clicked() { close(); }
void LineScanPanel::on_NPBtn_clicked() {}
void LineScanPanel::on_NMBtn_clicked() {}
void LineScanPanel::on_TPBtn_clicked() {}
void LineScanPanel::on_TMBtn_clicked() {}
void LineScanPanel::on_FPBtn_clicked() {}
void LineScanPanel::on_FMBtn_clicked() {}
void LineScanPanel::on_PPBtn_clicked() {}
void LineScanPanel::on_PMBtn_clicked() {}
void LineScanPanel::XToggled(bool) {}
void LineScanPanel::YToggled(bool) {}
void LineScanPanel::noiseChecked(int) {}
void LineScanPanel::orgChecked(int) {}
void LineScanPanel::tagChecked(int) {}
void LineScanPanel::sharpenChecked(int) {}
