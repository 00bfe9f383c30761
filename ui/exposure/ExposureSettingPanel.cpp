/*
 * Builds the exposure control panel in code, shows the kernel's exposure parameters and starts and
 * follows exposures and EDF conversions. Kernel callbacks may arrive on any thread; they emit
 * signals whose slots do the GUI work. m_pProgress and m_pEdfPanel point to the open progress
 * windows and are cleared when these go or are let go of. Ticking the loop group loads a
 * technology table from a CSV file, and m_bLoopMode then makes the compute button send loop
 * parameters instead of opening the calculator. The loop group and the area, line and dot groups
 * exclude each other.
 */
#include "ExposureSettingPanel.h"

#include <utility>

#include "ExposureLayerSelect.h"
#include "ExposureParamCompute.h"
#include "ExposureTimeCompute.h"
#include "foundation/FileHelpers.h"
#include "interface/ExposureInterface.h"
#include "jobs/EDFProgressPanel.h"
#include "PromptService.h"
#include "shell/DataMgr.h"
#include "shell/EventDispatch.h"
#include "shell/InformationDialog.h"
#include "shell/OperateManager.h"
#include "shell/TRVTaskHandle.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// One cell in the C locale; anything that is not a finite number is 0.
double cellValue(const QByteArray& cell) {
    // An empty cell fails the conversion and so counts as 0 too.
    bool ok = false;
    const double value = cell.trimmed().toDouble(&ok);
    return ok && std::isfinite(value) ? value : 0.0;
}

QDoubleSpinBox* doubleBox(QWidget* parent, const char* name, int decimals = 4, double maximum = 99999.99) {
    auto* box = new QDoubleSpinBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setDecimals(decimals);
    box->setRange(0.0, maximum);
    return box;
}

QLabel* label(QWidget* parent, const char* text) { return new QLabel(QString::fromUtf8(text), parent); }

}  // namespace

namespace {

// Reads the CSV into rows of numbers. Blank lines are not counted; the first counted line becomes
// the header row with the voltages, the second is skipped, and each further one is a row that
// starts with its aperture. Example: "x,2,5", a skipped line and "30,0.1,0.2" give {0, 2, 5} and
// {30, 0.1, 0.2}. On a Damaged result the table may hold partial rows, which readTechnologyTable()
// clears.
TechnologyRead readTable(const QString& path, TechnologyTable& table) {
    QFileInfo fileInfo(path);
    if (!fileInfo.exists()) return TechnologyRead::Missing;
    QFile file(path);
    // A folder of that name, or a file that cannot be opened, does exist and so is reported as
    // Damaged, not Missing.
    if (!fileInfo.isFile() || !file.open(QIODevice::ReadOnly)) return TechnologyRead::Damaged;
    int counted = 0;
    while (!file.atEnd()) {
        // One byte more than the limit tells a too-long line from one that just fits.
        const QByteArray raw = file.readLine(kTechnologyMaxLineBytes + 2);
        // An empty result with an error set is a failed read and must not pass for a blank line.
        if (raw.isEmpty() && file.error() != QFileDevice::NoError) return TechnologyRead::Damaged;
        if (raw.size() > kTechnologyMaxLineBytes && !raw.endsWith('\n')) return TechnologyRead::Damaged;
        if (raw.contains('\0')) return TechnologyRead::Damaged;
        const QByteArray line = raw.trimmed();
        if (line.isEmpty()) continue;
        ++counted;
        if (counted == 2) continue;
        const QList<QByteArray> cells = line.split(',');
        if (cells.size() > kTechnologyMaxCells) return TechnologyRead::Damaged;
        // Tested before the push, with the header already in the table, so the header plus
        // kTechnologyMaxRows aperture rows fit.
        if (int(table.size()) > kTechnologyMaxRows) return TechnologyRead::Damaged;
        std::vector<double> row;
        row.reserve(cells.size());
        for (const QByteArray& cell : cells) row.push_back(cellValue(cell));
        // A non-blank line splits into at least one cell, so row[0] exists. The corner cell
        // belongs to neither the voltages nor the apertures and is set to 0.
        if (counted == 1) row[0] = 0.0;
        table.push_back(std::move(row));
    }
    // Needs the header and at least one aperture row, and a header with at least one voltage after
    // the corner; otherwise one of the two selection lists would be empty. The lengths of the
    // other rows are not compared with the header.
    if (table.size() < 2 || table.front().size() < 2) return TechnologyRead::Damaged;
    return TechnologyRead::Ok;
}

}  // namespace

TechnologyRead readTechnologyTable(const QString& path, TechnologyTable& table) {
    // Cleared on entry and on failure, so the caller gets a complete table or an empty one.
    table.clear();
    const TechnologyRead result = readTable(path, table);
    if (result != TechnologyRead::Ok) table.clear();
    return result;
}

ExposureSettingPanel::ExposureSettingPanel(QWidget* parent, OperateManager* operate)
    : QWidget(parent), m_pOperate(operate ? operate : OperateManager::instance()) {
    setObjectName(QStringLiteral("ExposureSettingPanel"));
    // m_pOperate is set in the initialiser list, before this registration, because
    // TRV2EDFOverEvent() uses it as soon as callbacks can arrive.
    EventDispatch::instance()->setExposureListener(this);
    setupForm();
    fitForm();
    if (parentWidget()) parentWidget()->setWindowTitle(QStringLiteral("曝光控制"));
    updateUI();

    connect(DataMgr::instance(), &DataMgr::syncWriteField, this, &ExposureSettingPanel::onWriteFieldChanged);
    // Queued connections carry the kernel's callbacks over to the GUI thread: the arguments are
    // copied into an event and the slot runs later from the event loop, even when the callback
    // came on the GUI thread itself.
    connect(this, &ExposureSettingPanel::sigExposureUIParamUpdateEvent, this,
            &ExposureSettingPanel::slotExposureUIParamUpdateEvent, Qt::QueuedConnection);
    connect(this, &ExposureSettingPanel::sigTRV2EDFOverEvent, this, &ExposureSettingPanel::slotTRV2EDFOverEvent,
            Qt::QueuedConnection);
    connect(this, &ExposureSettingPanel::sigEDFExportMsg, this, &ExposureSettingPanel::slotEDFExportMsgEvent);
    // Storing a drawing in the design database reports through the same window and ends here.
    // The window is let go of first: its close then cancels nothing.
    connect(m_pOperate, &OperateManager::sigGraphic2DatabaseResultEvent, this, [this](bool) {
        if (QPointer<EDFProgressPanel> ended = std::exchange(m_pEdfPanel, nullptr)) ended->finish();
    });
    connect(this, &ExposureSettingPanel::sigExposureResultEvent, this,
            &ExposureSettingPanel::slotExposureResultEvent, Qt::QueuedConnection);
    connect(this, &ExposureSettingPanel::sigExposureTipEvent, this, &ExposureSettingPanel::slotExposureTipEvent,
            Qt::QueuedConnection);
    connect(this, &ExposureSettingPanel::sigExposureProgressEvent, this,
            &ExposureSettingPanel::slotExposureProgressEvent, Qt::QueuedConnection);
    for (QGroupBox* box : {groupBoxArea, groupBoxLine, groupBoxDot})
        connect(box, &QGroupBox::toggled, this, &ExposureSettingPanel::onGroupBoxNoCircleToggled);
    connect(groupBoxCircle, &QGroupBox::toggled, this, &ExposureSettingPanel::onGroupBoxCircleToggled);
    // Connected only now, after setupForm() has filled the lists, so the initial entries load no
    // file and choose no row.
    connect(comboBoxTechFile, &QComboBox::currentIndexChanged, this, &ExposureSettingPanel::onTechFileChanged);
    connect(comboBoxAperture, &QComboBox::currentIndexChanged, this, &ExposureSettingPanel::onApertureChanged);
    connect(comboBoxVoltage, &QComboBox::currentIndexChanged, this, &ExposureSettingPanel::onVoltageChanged);
}

// The registration goes first: it returns only when no delivery to this panel runs any more.
// An open progress window has no parent and stays.
ExposureSettingPanel::~ExposureSettingPanel() {
    EventDispatch::instance()->removeExposureListener(this);
    disconnect();
    // A dialog still open goes with the panel's children, after this part of the panel: its
    // destroyed() must not refresh a panel that is no longer there.
    for (QObject* child : children()) QObject::disconnect(child, nullptr, this, nullptr);
    if (auto* data = DataMgr::instance()) data->disconnect(this);
}

// Creates the widgets at their design positions; fitForm() starts from these rectangles and only
// enlarges them or shifts them right and down.
void ExposureSettingPanel::setupForm() {
    auto* fieldRow = new QWidget(this);
    fieldRow->setGeometry(20, 10, 237, 23);
    auto* fieldLayout = new QHBoxLayout(fieldRow);
    fieldLayout->setContentsMargins(0, 0, 0, 0);
    fieldLayout->addWidget(label(fieldRow, "刻写场尺寸："));
    writeFieldSizeVal = new QLineEdit(fieldRow);
    writeFieldSizeVal->setObjectName(QStringLiteral("writeFieldSizeVal"));
    writeFieldSizeVal->setEnabled(false);
    writeFieldSizeVal->setReadOnly(true);
    fieldLayout->addWidget(writeFieldSizeVal);
    fieldLayout->addWidget(label(fieldRow, "um"));

    auto* line = new QFrame(this);
    line->setObjectName(QStringLiteral("line"));
    line->setGeometry(10, 40, 391, 20);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);

    auto group = [this](const char* name, const char* title, QRect geometry, bool checked) {
        auto* box = new QGroupBox(QString::fromUtf8(title), this);
        box->setObjectName(QString::fromLatin1(name));
        box->setGeometry(geometry);
        // setChecked() has no effect on a box that is not checkable, so the order counts. An
        // unticked group also disables the widgets inside it, which greys out the boxes of the
        // inactive mode.
        box->setCheckable(true);
        box->setChecked(checked);
        return box;
    };

    groupBoxArea = group("groupBoxArea", "区域", QRect(10, 60, 391, 80), true);
    auto* area = new QGridLayout(groupBoxArea);
    areaStepVal = doubleBox(groupBoxArea, "areaStepVal");
    areaPixVal = new QSpinBox(groupBoxArea);
    areaPixVal->setObjectName(QStringLiteral("areaPixVal"));
    areaPixVal->setRange(0, 99999);
    areaStopVal = doubleBox(groupBoxArea, "areaStopVal");
    area->addWidget(label(groupBoxArea, "步距尺寸:"), 0, 0);
    area->addWidget(areaStepVal, 0, 1);
    area->addWidget(label(groupBoxArea, "um"), 0, 2);
    area->addWidget(label(groupBoxArea, "《=》"), 0, 3);
    area->addWidget(areaPixVal, 0, 4);
    area->addWidget(label(groupBoxArea, "码值"), 0, 5);
    area->addWidget(label(groupBoxArea, "驻留时间:"), 1, 0);
    area->addWidget(areaStopVal, 1, 1);
    area->addWidget(label(groupBoxArea, "ms"), 1, 2);

    groupBoxLine = group("groupBoxLine", "直线", QRect(10, 150, 191, 81), true);
    auto* lineGrid = new QGridLayout(groupBoxLine);
    lineStepVal = doubleBox(groupBoxLine, "lineStepVal");
    lineStopTimeVal = doubleBox(groupBoxLine, "lineStopTimeVal");
    lineGrid->addWidget(label(groupBoxLine, "步距尺寸:"), 0, 0);
    lineGrid->addWidget(lineStepVal, 0, 1);
    lineGrid->addWidget(label(groupBoxLine, "um"), 0, 2);
    lineGrid->addWidget(label(groupBoxLine, "驻留时间:"), 1, 0);
    lineGrid->addWidget(lineStopTimeVal, 1, 1);
    lineGrid->addWidget(label(groupBoxLine, "ms"), 1, 2);

    groupBoxDot = group("groupBoxDot", "点", QRect(210, 150, 191, 60), true);
    auto* dot = new QHBoxLayout(groupBoxDot);
    dotStopVal = doubleBox(groupBoxDot, "dotStopVal");
    dot->addWidget(label(groupBoxDot, "驻留时间: "));
    dot->addWidget(dotStopVal);
    dot->addWidget(label(groupBoxDot, "ms"));

    auto* line2 = new QFrame(this);
    line2->setObjectName(QStringLiteral("line_2"));
    line2->setGeometry(10, 240, 391, 16);
    line2->setFrameShape(QFrame::HLine);
    line2->setFrameShadow(QFrame::Sunken);

    groupBoxCircle = group("groupBoxCircle", "循环曝光", QRect(10, 260, 391, 141), false);
    auto* circle = new QGridLayout(groupBoxCircle);
    comboBoxTechFile = new QComboBox(groupBoxCircle);
    comboBoxTechFile->setObjectName(QStringLiteral("comboBoxTechFile"));
    // These entries, like those of the aperture and voltage lists below, stand only until the loop
    // group is ticked and a technology file supplies the real ones.
    comboBoxTechFile->addItems({QStringLiteral("工艺文件1"), QStringLiteral("工艺文件2")});
    checkBoxSeriesCircle = new QCheckBox(QStringLiteral("串联循环"), groupBoxCircle);
    checkBoxSeriesCircle->setObjectName(QStringLiteral("checkBoxSeriesCircle"));
    checkBoxSeriesCircle->setChecked(true);
    // Both boxes are auto-exclusive under one parent and act as a radio pair, so clicking the
    // ticked one does not untick it.
    checkBoxSeriesCircle->setAutoExclusive(true);
    checkBoxParallelCircle = new QCheckBox(QStringLiteral("并联循环"), groupBoxCircle);
    checkBoxParallelCircle->setObjectName(QStringLiteral("checkBoxParallelCircle"));
    checkBoxParallelCircle->setEnabled(false);
    checkBoxParallelCircle->setCheckable(false);
    checkBoxParallelCircle->setAutoExclusive(true);
    comboBoxAperture = new QComboBox(groupBoxCircle);
    comboBoxAperture->setObjectName(QStringLiteral("comboBoxAperture"));
    comboBoxAperture->addItems({QStringLiteral("1"), QStringLiteral("2")});
    comboBoxVoltage = new QComboBox(groupBoxCircle);
    comboBoxVoltage->setObjectName(QStringLiteral("comboBoxVoltage"));
    comboBoxVoltage->addItems({QStringLiteral("2"), QStringLiteral("5")});
    spinBoxCircleCount = new QSpinBox(groupBoxCircle);
    spinBoxCircleCount->setObjectName(QStringLiteral("spinBoxCircleCount"));
    spinBoxCircleCount->setRange(1, 999999);
    doubleSpinBoxOverlap = new QDoubleSpinBox(groupBoxCircle);
    doubleSpinBoxOverlap->setObjectName(QStringLiteral("doubleSpinBoxOverlap"));
    // Keeps zero out: a smaller stored overlap is raised to 0.01 when it is shown.
    doubleSpinBoxOverlap->setMinimum(0.01);
    doubleSpinBoxOverlap->setSingleStep(1.0);
    doubleSpinBoxCircleDwellTime = doubleBox(groupBoxCircle, "doubleSpinBoxCircleDwellTime");
    circle->addWidget(label(groupBoxCircle, "工艺文件:"), 0, 0);
    circle->addWidget(comboBoxTechFile, 0, 1);
    circle->addWidget(checkBoxSeriesCircle, 0, 2);
    circle->addWidget(checkBoxParallelCircle, 0, 3);
    circle->addWidget(label(groupBoxCircle, "Aperture:"), 1, 0);
    circle->addWidget(comboBoxAperture, 1, 1);
    circle->addWidget(label(groupBoxCircle, "电      压:"), 1, 2);
    circle->addWidget(comboBoxVoltage, 1, 3);
    circle->addWidget(label(groupBoxCircle, "循环次数:"), 2, 0);
    circle->addWidget(spinBoxCircleCount, 2, 1);
    circle->addWidget(label(groupBoxCircle, "Overlap:"), 2, 2);
    circle->addWidget(doubleSpinBoxOverlap, 2, 3);
    circle->addWidget(label(groupBoxCircle, "驻留时间:"), 3, 0);
    circle->addWidget(doubleSpinBoxCircleDwellTime, 3, 1);
    circle->addWidget(label(groupBoxCircle, "ms"), 3, 2);

    auto* column = new QWidget(this);
    column->setGeometry(420, 100, 91, 251);
    auto* buttons = new QVBoxLayout(column);
    buttons->setContentsMargins(0, 0, 0, 0);
    auto button = [column, buttons](const char* name, const char* text) {
        auto* b = new QPushButton(QString::fromUtf8(text), column);
        b->setObjectName(QString::fromLatin1(name));
        buttons->addWidget(b);
        return b;
    };
    pushButtonCompute = button("pushButtonCompute", "计算(&C)...");
    pushButtonExposureLayer = button("pushButtonExposureLayer", "曝光层(&O)...");
    pushButtonTime = button("pushButtonTime", "时间(&T)...");
    controlExpBtn = button("controlExpBtn", "曝光(&E)");
    // Connects the on_..._clicked slots by object name, so it must come after the buttons exist
    // and bear their names; a renamed button or slot loses its connection without a compile error.
    QMetaObject::connectSlotsByName(this);
}

// The form's places, grown where the font needs more than they give: the groups take at least
// what their rows need (a value box shows its longest value whole), the groups beside or below
// them move over, and the panel takes what the form then spans.
void ExposureSettingPanel::fitForm() {
    const auto grow = [](QGroupBox* box) {
        const QSize need = box->minimumSizeHint();
        box->resize(std::max(box->width(), need.width()), std::max(box->height(), need.height()));
    };
    for (QGroupBox* box : {groupBoxArea, groupBoxLine, groupBoxDot, groupBoxCircle}) grow(box);
    constexpr int gap = 9;
    // right() is x + width - 1. As designed, the line group ends at 10 + 191 - 1 = 200, and 200 +
    // 9 = 209 leaves the dot group at 210; a line group 220 wide ends at 229 and pushes it to 238.
    groupBoxDot->move(std::max(groupBoxDot->x(), groupBoxLine->geometry().right() + gap), groupBoxLine->y());
    // The common width is the widest of the area group, the line and dot pair taken together, and
    // the loop group. By design each is 391, for the pair 400 + 1 - 10.
    const int rowWidth = std::max({groupBoxArea->width(), groupBoxDot->geometry().right() + 1 - groupBoxLine->x(),
                                   groupBoxCircle->width()});
    groupBoxArea->resize(rowWidth, groupBoxArea->height());
    groupBoxCircle->resize(rowWidth, groupBoxCircle->height());
    // The area group ends at 60 + 80 - 1 = 139, and 139 + 1 + 9 = 149 keeps the pair at 150; an
    // area group 100 high moves it to 169.
    const int pairTop = std::max(groupBoxLine->y(), groupBoxArea->geometry().bottom() + 1 + gap);
    groupBoxLine->move(groupBoxLine->x(), pairTop);
    groupBoxDot->move(groupBoxDot->x(), pairTop);
    auto* line2 = findChild<QFrame*>(QStringLiteral("line_2"));
    const int pairBottom = std::max(groupBoxLine->geometry().bottom(), groupBoxDot->geometry().bottom());
    // Follows the lower edge of the taller group, 230 by design, and so stays at 240 until that
    // edge passes 239.
    line2->setGeometry(line2->x(), std::max(line2->y(), pairBottom + 1), rowWidth, line2->height());
    groupBoxCircle->move(groupBoxCircle->x(), std::max(groupBoxCircle->y(), line2->geometry().bottom() + 5));
    for (auto* frame : {findChild<QFrame*>(QStringLiteral("line")), line2})
        frame->resize(rowWidth, frame->height());
    // The button column has no member of its own and is reached through one of its buttons.
    QWidget* column = controlExpBtn->parentWidget();
    column->move(std::max(column->x(), groupBoxArea->geometry().right() + 1 + 19), column->y());
    column->resize(std::max(column->width(), column->minimumSizeHint().width()), column->height());
    // Comes last because it measures the final geometry: the column gives 510 + 1 + 9 = 520 and
    // the loop group 400 + 1 + 19 = 420, the designed size.
    setFixedSize(std::max(520, column->geometry().right() + 1 + gap),
                 std::max(420, groupBoxCircle->geometry().bottom() + 1 + 19));
}

void ExposureSettingPanel::info(QWidget* parent, const QString& text) {
    PromptService::instance().message(parent, QMessageBox::Information, QStringLiteral("提示"), text);
}

QString ExposureSettingPanel::technologyFolder() {
    // The program folder ends with '/'.
    return QString::fromStdString(Travine::GetAppDirectory()) + QStringLiteral("System/Exposure/Technology");
}

// ---- relay callbacks (any thread) ----

void ExposureSettingPanel::ExposureResultEvent(bool abSuccess) { emit sigExposureResultEvent(abSuccess); }

void ExposureSettingPanel::ExposureUIParamUpdateEvent() { emit sigExposureUIParamUpdateEvent(); }

void ExposureSettingPanel::TRV2EDFOverEvent() {
    emit sigTRV2EDFOverEvent();
    m_pOperate->closeExportEDFPanel();
}

void ExposureSettingPanel::ExposureTipEvent(const std::string& tip) {
    // Read now: by the time the queued tip is handled, later jobs of the start may have ended.
    emit sigExposureTipEvent(QString::fromStdString(tip), EventDispatch::instance()->IsExposureRunning());
}

void ExposureSettingPanel::ExposureProgressEvent(int16_t fileNum, int16_t fileIndex, int16_t txNum, int16_t txIndex,
                                                 int32_t elementNum, int32_t elementIndex, int16_t colNum,
                                                 int16_t rowNum, int16_t currentRow, int16_t currentCol) {
    emit sigExposureProgressEvent(fileNum, fileIndex, txNum, txIndex, elementNum, elementIndex, colNum, rowNum,
                                  currentRow, currentCol);
}

void ExposureSettingPanel::ExposureFieldChangeEvent(int a, int b, int c, int d) {
    qDebug().noquote() << QStringLiteral("ExposureFieldChangeEvent: %1 %2 %3 %4").arg(a).arg(b).arg(c).arg(d);
}

void ExposureSettingPanel::EDFExportMsgEvent(const std::string& progress, const std::string& sub,
                                             const std::string& subFlag, bool allStatistics, int percent,
                                             int current, int maximum) {
    // The texts are passed on as raw bytes, undecoded.
    emit sigEDFExportMsg(QByteArray::fromStdString(progress), QByteArray::fromStdString(sub),
                         QByteArray::fromStdString(subFlag), allStatistics, percent, current, maximum);
}

// ---- GUI thread ----

void ExposureSettingPanel::updateUI() {
    // Works on one copy of the record, so all boxes show the same state. A value outside a box's
    // range is clipped for display.
    const Travine::ExposureControlInfo info = EventDispatch::instance()->GetExposureControlInfo();
    m_dbWriteFieldSize = info.WriteFieldSize;
    writeFieldSizeVal->setText(QString::number(info.WriteFieldSize, 'f', 4));
    areaStepVal->setValue(info.AreaStepSize);
    areaPixVal->setValue(int(info.AreaPixel));
    areaStopVal->setValue(info.AreaDwellTime);
    lineStepVal->setValue(info.LineStepSize);
    lineStopTimeVal->setValue(info.LineDwellTime);
    dotStopVal->setValue(info.DotDwellTime);
}

void ExposureSettingPanel::onWriteFieldChanged() {
    // Touches only the write field, so values being typed into the other boxes survive a change of
    // field.
    m_dbWriteFieldSize = EventDispatch::instance()->GetExposureControlInfo().WriteFieldSize;
    writeFieldSizeVal->setText(QString::number(m_dbWriteFieldSize, 'f', 4));
}

void ExposureSettingPanel::slotExposureUIParamUpdateEvent() { updateUI(); }

void ExposureSettingPanel::openDialog(QWidget* dialog) {
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // setWindowFlags() turns the child into a window of its own and hides it, so show() comes
    // last. On close the dialog is deleted, and its destroyed() signal refreshes the panel with
    // whatever the dialog has stored.
    dialog->setWindowFlags(dialog->windowFlags() | Qt::Dialog);
    connect(dialog, &QObject::destroyed, this, &ExposureSettingPanel::updateUI);
    dialog->show();
}

void ExposureSettingPanel::on_pushButtonTime_clicked() {
    openDialog(new ExposureTimeCompute(this));
}

void ExposureSettingPanel::on_pushButtonExposureLayer_clicked() { openDialog(new ExposureLayerSelect(this)); }

void ExposureSettingPanel::openProgressWindow(Qt::WindowModality modality) {
    // Has no parent and so can outlive the panel. m_pProgress does not dangle, because the
    // window's destructor emits sigClosed, which leads to progressClosed() and clears it.
    auto* window = new ExposureProgressWidget(false, nullptr);
    window->setWindowModality(modality);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowFlags(window->windowFlags() | Qt::WindowStaysOnTopHint);
    connect(window, &ExposureProgressWidget::sigClosed, this, &ExposureSettingPanel::progressClosed);
    window->show();
    m_pProgress = window;
}

void ExposureSettingPanel::retireProgressWindow() {
    if (!m_pProgress) return;
    ExposureProgressWidget* old = m_pProgress;
    // Deletion after close() is deferred, so the old window's sigClosed comes late. Still
    // connected, it would clear m_pProgress when that already points to the next window.
    disconnect(old, nullptr, this, nullptr);
    m_pProgress = nullptr;
    old->close();
}

// A start the kernel refuses opens no window: with a running exposure's window open its tip
// reaches it, otherwise the refusal and its reason are reported here.
void ExposureSettingPanel::on_controlExpBtn_clicked() {
    if (!EventDispatch::instance()->SingleFieldExposure(false)) {
        if (m_pProgress && !m_pProgress->hasEnded()) return;
        const std::string reason = Travine::CTravineExposureInterface::GetInstance()->GetStartRefusal();
        info(this, QStringLiteral("曝光失败") +
                       (reason.empty() ? QString() : QStringLiteral("：") + QString::fromStdString(reason)));
        return;
    }
    // Progress and tips arrive through queued signals, so the events of this start find the new
    // window once control is back in the event loop.
    retireProgressWindow();
    openProgressWindow(Qt::WindowModal);
    m_pProgress->showProgressEvent(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}

void ExposureSettingPanel::progressClosed() {
    m_pProgress = nullptr;
}

void ExposureSettingPanel::slotExposureProgressEvent(short asFileNum, short asFileIndex, short asTXNum,
                                                     short asTXIndex, long asElementNum, long asElementIndex,
                                                     short sRows, short sCols, short sRowIndex, short sColIndex) {
    // A start not made with this panel's button has no window yet; its first progress event opens
    // one.
    if (!m_pProgress) openProgressWindow(Qt::ApplicationModal);
    m_pProgress->showProgressEvent(asFileNum, asFileIndex, asTXNum, asTXIndex, int(asElementNum),
                                   int(asElementIndex), sRows, sCols, sRowIndex, sColIndex);
}

// The kernel's refusal of a second start is a tip for the running exposure, never its end; nor
// is the end of a job after which the start still holds one.
void ExposureSettingPanel::slotExposureTipEvent(const QString& astrTip, bool jobsLeft) {
    // A job began that the window on the screen does not follow (its run has ended): the job
    // gets a window of its own.
    if (m_pProgress && m_pProgress->hasEnded() && astrTip == QStringLiteral("曝光开始")) {
        retireProgressWindow();
        openProgressWindow(Qt::ApplicationModal);
        m_pProgress->showProgressEvent(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    }
    if (!m_pProgress) return;
    // With two jobs in a start, the first end tip arrives with jobsLeft true and is merely
    // displayed; the second has it false and finishes the window. A stop or failure tip finishes
    // it whatever jobs are left.
    const bool runEnds = (ExposureProgressWidget::isExposureEndTip(astrTip) && !jobsLeft) ||
                         ExposureProgressWidget::isExposureStopOrFailTip(astrTip);
    if (runEnds)
        m_pProgress->finishWithTip(astrTip);
    else
        m_pProgress->setTipText(astrTip);
}

void ExposureSettingPanel::slotExposureResultEvent(bool abSuccess) {
    // With a window open, success is left to the end tip, which finishWithTip() reports; only a
    // failure gets a box here.
    if (m_pProgress) {
        if (!abSuccess) m_pProgress->showFailTip();
        return;
    }
    if (abSuccess)
        info(nullptr, QStringLiteral("曝光成功"));
    else
        info(this, QStringLiteral("曝光失败"));
}

// ---- loop exposure ----

void ExposureSettingPanel::on_pushButtonCompute_clicked() {
    if (!m_bLoopMode) {
        openDialog(new ExposureParamCompute(this));
        return;
    }
    auto* exposure = Travine::CTravineExposureInterface::GetInstance();
    Travine::ExposureLoopInfo loop;
    // Starts from the kernel's current set, so fields not assigned below go back unchanged.
    exposure->GetExposureParam(&loop);
    // The column is checked against the chosen row itself, since a row may be shorter than the
    // header. After a failed load there is no table at all.
    const bool usable = m_techTable && m_iApertureRow >= 0 && m_iApertureRow < int(m_techTable->size()) &&
                        m_iVoltageColumn >= 0 && m_iVoltageColumn < int((*m_techTable)[m_iApertureRow].size());
    if (!usable) {
        info(this, QStringLiteral("循环曝光工艺文件数据无效!"));
        return;
    }
    // The indices already include the offset for the headings: with rows {0, 2, 5} and {30, 0.1,
    // 0.2}, the first aperture and the second voltage are row 1 and column 2, which gives 0.2.
    loop.TechnologyValue = (*m_techTable)[m_iApertureRow][m_iVoltageColumn];
    loop.DwellTime = doubleSpinBoxCircleDwellTime->value();
    loop.LoopCount = spinBoxCircleCount->value();
    loop.Overlap = doubleSpinBoxOverlap->value();
    loop.LoopMode = checkBoxSeriesCircle->isChecked() ? 1 : 2;
    const bool sent = exposure->SetExposureParam(loop);
    info(nullptr, sent ? QStringLiteral("计算完成,参数已下发!") : QStringLiteral("计算失败!"));
}

void ExposureSettingPanel::onGroupBoxCircleToggled(bool checked) {
    // Loop mode holds only if the technology file loads. The load runs before the other groups are
    // unticked, so a failure leaves normal mode in place.
    m_bLoopMode = checked && loadTechnologyFileList();
    // This may re-enter through onGroupBoxNoCircleToggled(). It comes to an end because toggled is
    // emitted only on a real change, and that slot ignores an unticking.
    for (QGroupBox* box : {groupBoxArea, groupBoxLine, groupBoxDot}) box->setChecked(!m_bLoopMode);
    // A missing or damaged file makes the load fail without unticking the loop group, so that is
    // done here; signals are blocked because the mode is already settled.
    if (!m_bLoopMode && groupBoxCircle->isChecked()) {
        const QSignalBlocker block(groupBoxCircle);
        groupBoxCircle->setChecked(false);
    }
}

void ExposureSettingPanel::onGroupBoxNoCircleToggled(bool checked) {
    if (!checked) return;
    m_bLoopMode = false;
    // Unticking the loop group calls onGroupBoxCircleToggled(false), which ticks all three other
    // groups, so ticking any one of them brings back the whole normal mode.
    if (groupBoxCircle->isChecked()) groupBoxCircle->setChecked(false);
}

bool ExposureSettingPanel::loadTechnologyFileList() {
    const QString folder = technologyFolder();
    // Hidden and system entries count as content, so such a folder gets the message about missing
    // csv files instead. A folder that does not exist lists as empty.
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                   QDir::Name | QDir::IgnoreCase);
    // Unticks the loop group with signals blocked, since onGroupBoxCircleToggled() is still
    // running and settles the rest itself.
    auto refuse = [this](const QString& text) {
        info(this, text);
        const QSignalBlocker block(groupBoxCircle);
        groupBoxCircle->setChecked(false);
        return false;
    };
    if (entries.isEmpty()) return refuse(QStringLiteral("工艺文件夹 ") + folder + QStringLiteral(" 为空!"));

    Travine::ExposureLoopInfo loop;
    Travine::CTravineExposureInterface::GetInstance()->GetExposureParam(&loop);
    const QString stored = QString::fromStdString(loop.TechnologyFile);

    m_techNames = QStringList();
    {
        const QSignalBlocker block(comboBoxTechFile);
        comboBoxTechFile->clear();
    }
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        // Names are kept without the extension; loadTechnologyFile() adds .csv again.
        if (name.endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive)) m_techNames->append(name.section('.', 0, 0));
    }
    if (m_techNames->isEmpty())
        return refuse(QStringLiteral("工艺文件夹 ") + folder + QStringLiteral(" 中没有csv文件!"));

    // The kernel's stored name wins if the folder has it in the same case; otherwise the first
    // file in name order is taken.
    const QString chosen = m_techNames->contains(stored, Qt::CaseSensitive) ? stored : m_techNames->front();
    const QStringList names = *m_techNames;
    // Signals are live here: the first entry added becomes current and onTechFileChanged() looks
    // it up in m_techNames, so that list must be complete by now.
    comboBoxTechFile->addItems(names);
    comboBoxTechFile->setCurrentIndex(int(names.indexOf(chosen)));

    // The slot may have loaded a file already, but only this call reports whether the chosen one
    // is usable, which decides on loop mode.
    if (!loadTechnologyFile(chosen)) return false;
    doubleSpinBoxCircleDwellTime->setValue(loop.DwellTime);
    spinBoxCircleCount->setValue(loop.LoopCount);
    doubleSpinBoxOverlap->setValue(loop.Overlap);
    if (loop.LoopMode == 2)
        checkBoxParallelCircle->setChecked(true);  // not checkable: the series box stays checked
    else
        checkBoxSeriesCircle->setChecked(true);
    return true;
}

bool ExposureSettingPanel::loadTechnologyFile(const QString& name) {
    const QString stem = technologyFolder() + QLatin1Char('/') + name;
    const QString path = stem + QStringLiteral(".csv");
    // Dropped before reading, so that after a failure the compute button finds no table instead of
    // the previous file's values.
    m_techTable.reset();
    comboBoxAperture->clear();
    comboBoxVoltage->clear();

    TechnologyTable table;
    switch (readTechnologyTable(path, table)) {
    case TechnologyRead::Missing:
        info(this, QStringLiteral("工艺文件 ") + stem + QStringLiteral(".csv 不存在!"));
        // Falls back to the first file. If another was current, the change of index loads the
        // first through onTechFileChanged(); if the first itself is missing, the index does not
        // change and the recursion ends.
        comboBoxTechFile->setCurrentIndex(0);
        return false;
    case TechnologyRead::Damaged:
        info(this, QStringLiteral("工艺文件 ") + stem + QStringLiteral(".csv 已损坏!"));
        return false;
    case TechnologyRead::Ok:
        break;
    }
    m_techTable = std::move(table);
    const TechnologyTable& rows = *m_techTable;
    // Row 0 and column 0 are the headings, so the entries start at 1. Adding the first entry makes
    // it current, and its slot sets m_iApertureRow to 1; the voltages work the same way.
    for (std::size_t r = 1; r < rows.size(); ++r) comboBoxAperture->addItem(QString::number(rows[r][0], 'g', 6));
    for (std::size_t c = 1; c < rows[0].size(); ++c) comboBoxVoltage->addItem(QString::number(rows[0][c], 'g', 6));
    return true;
}

void ExposureSettingPanel::onTechFileChanged(int index) {
    if (index < 0 || !m_techNames || m_techNames->isEmpty()) return;
    loadTechnologyFile(m_techNames->at(index % m_techNames->size()));
}

void ExposureSettingPanel::onApertureChanged(int index) {
    // Row 0 holds the voltages, so list entry 0 is table row 1. An index of -1, sent when the list
    // is cleared, keeps the last row.
    if (index >= 0) m_iApertureRow = index + 1;
}

void ExposureSettingPanel::onVoltageChanged(int index) {
    if (index >= 0) m_iVoltageColumn = index + 1;
}

// ---- EDF conversion ----

void ExposureSettingPanel::slotTRV2EDFOverEvent() {
    // The conversion has really ended: its progress window goes with it.
    if (QPointer<EDFProgressPanel> ended = std::exchange(m_pEdfPanel, nullptr)) ended->finish();
    // The kernel ends refused and failed conversions with the same event as finished ones.
    const QString text = OperateManager::lastEDFConversionSucceeded() ? QStringLiteral("EDF转换完毕")
                                                                        : OperateManager::lastEDFConversionFailure();
    TRVTaskHandle* tasks = TRVTaskHandle::instance();
    // In a batch the result goes to the task log, so no box interrupts the run.
    if (tasks->isRunning()) {
        emit tasks->sigLog(text);
        return;
    }
    // A window that waits for this conversion (the task editor) tells the end itself.
    if (m_pOperate->conversionWaiter()) return;
    auto* box = new InformationDialog(this, QStringLiteral("提示"), text);
    box->show();
}

void ExposureSettingPanel::slotEDFExportMsgEvent(const QByteArray& progressMsg, const QByteArray& subMsg,
                                                 const QByteArray& subFlag, bool allStatistics, int percent,
                                                 int current, int maximum) {
    // Created by the first message and connected before the emit below, so that this message
    // reaches it too.
    if (!m_pEdfPanel) {
        m_pEdfPanel = new EDFProgressPanel(this);
        connect(m_pEdfPanel, &EDFProgressPanel::sigClosed, this, &ExposureSettingPanel::slotEDFProgressPanelClosed);
        connect(this, &ExposureSettingPanel::sigEDFExportMsgEvent, m_pEdfPanel.data(),
                &EDFProgressPanel::slotEDFExportMsgEvent);
        m_pEdfPanel->show();
    }
    emit sigEDFExportMsgEvent(progressMsg, subMsg, subFlag, allStatistics, percent, current, maximum);
}

void ExposureSettingPanel::slotEDFProgressPanelClosed() {
    // Still the window of running work: the operator closed it, which cancels a storing for
    // conversion (nothing when none runs). The end of the work lets go of it before it closes.
    const bool byOperator = !m_pEdfPanel.isNull();
    m_pEdfPanel = nullptr;
    if (byOperator && m_pOperate) m_pOperate->cancelShapeStore();
}
