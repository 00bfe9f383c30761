/*
 * Edits a working copy of one batch task and hands it out through sigAddTask or sigUpdateTask,
 * depending on whether the task has an id. Work runs in stages: a chosen layout is opened or found
 * open, its cells are offered, the chosen cell is shown and taken into the design database, and
 * then its layers appear as check boxes. Ticked layers feed the mark extraction and the time
 * estimate. Several stages end in signals, so m_lDocumentId, m_lCellHandle, m_bWaitShapes and
 * m_bConverting decide which signals still count. OK converts a loaded layout first and completes
 * the task when that has ended.
 */
#include "jobs/TrvTaskEditInfoPanel.h"

#include "PromptService.h"
#include "calibration/MarkAutoScanSettingPanel.h"
#include "calibration/MarkSettingFiles.h"
#include "exposure/ExposureParamCompute.h"
#include "exposure/ExposureTimeCompute.h"
#include "interface/EntityOperationInterface.h"
#include "interface/ExposureInterface.h"
#include "interface/StageControlInterface.h"
#include "jobs/SetGraphTransRulePanel.h"
#include "shell/EventDispatch.h"
#include "shell/IdealMarks.h"
#include "shell/MarkFileManage.h"
#include "shell/OperateManager.h"
#include "shell/TRVTaskStore.h"
#include "stage/StageControlInfoCache.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QtDebug>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>

using Travine::STRUCT_EXPOSURE_LAYER_UI_INFO;
using Travine::STRUCT_TRV_TASK_PARAM;

namespace {

Travine::CTravineEntityOperationInterface* Entities()
{
    return Travine::CTravineEntityOperationInterface::GetInstance();
}

// fromStdString decodes UTF-8 whatever the locale, and toStdString writes UTF-8 back, so Chinese
// names and paths survive the round trip between the form and the task.
QString Text(const std::string& utf8) { return QString::fromStdString(utf8); }

void Info(QWidget* parent, QMessageBox::Icon icon, const char* title, const char* text)
{
    PromptService::instance().message(parent, icon, QString::fromUtf8(title), QString::fromUtf8(text));
}

// The minimum stays at Qt's default of 0, so setValue clamps to 0 through 99999.99. Values are
// rounded to four decimals: 0.00126 is shown as 0.0013.
QDoubleSpinBox* DoubleBox(QWidget* parent, const char* name)
{
    auto* box = new QDoubleSpinBox(parent);
    box->setObjectName(QLatin1String(name));
    box->setDecimals(4);
    box->setMaximum(99999.99);
    return box;
}

QLabel* Label(QWidget* parent, const char* name, const char* text)
{
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setObjectName(QLatin1String(name));
    return label;
}

// The object name is functional here: connectSlotsByName pairs it with the slot on_<name>_clicked.
// Renaming the button or the slot alone leaves the button without effect.
QPushButton* Button(QWidget* parent, const char* name, const char* text)
{
    auto* button = new QPushButton(QString::fromUtf8(text), parent);
    button->setObjectName(QLatin1String(name));
    return button;
}

QLineEdit* Edit(QWidget* parent, const char* name, const char* text)
{
    auto* edit = new QLineEdit(QString::fromUtf8(text), parent);
    edit->setObjectName(QLatin1String(name));
    return edit;
}

// A value with its label and unit on one row of a grid.
void Row(QGridLayout* grid, int row, QLabel* label, QWidget* value, QLabel* unit)
{
    grid->addWidget(label, row, 0);
    grid->addWidget(value, row, 1);
    // A null unit leaves column 2 free; the row of the automatic mark setting puts its button
    // there.
    if (unit)
        grid->addWidget(unit, row, 2);
}

// One generator serves the whole process and is seeded at its first use. call_once covers the
// seeding but not the draws, so callers belong on one thread.
std::mt19937& TaskIdGenerator()
{
    static std::once_flag once;
    static std::mt19937 generator;
    std::call_once(once, [] { generator.seed(std::random_device{}()); });
    return generator;
}

}  // namespace

// A new task is a task without an id: everything below decides on the id.
TrvTaskEditInfoPanel::TrvTaskEditInfoPanel(QWidget* parent) : TrvTaskEditInfoPanel(parent, STRUCT_TRV_TASK_PARAM())
{
}

// The order matters. buildForm creates the widgets and connects the slots by name, so fillForm can
// set values and have the slots react. The settings panel is made after buildForm, which keeps its
// child widgets out of that name matching.
TrvTaskEditInfoPanel::TrvTaskEditInfoPanel(QWidget* parent, STRUCT_TRV_TASK_PARAM task) : QWidget(parent)
{
    m_task = std::move(task);
    buildForm();
    m_pSettingsPanel = new MarkAutoScanSettingPanel(this);
    // Qt::Dialog makes the child a window of its own, while this editor remains its parent and
    // deletes it.
    m_pSettingsPanel->setWindowFlags(m_pSettingsPanel->windowFlags() | Qt::Dialog);
    connect(m_pSettingsPanel, &MarkAutoScanSettingPanel::sigOkUse, this, &TrvTaskEditInfoPanel::slotAutoMarkUse);
    m_pSettingsPanel->hide();
    fillForm();
}

TrvTaskEditInfoPanel::~TrvTaskEditInfoPanel()
{
    // The registration must not outlast the editor. Comparing first leaves the registration of
    // another waiter untouched.
    if (OperateManager::instance()->conversionWaiter() == this)
        OperateManager::instance()->setConversionWaiter(nullptr);
}

void TrvTaskEditInfoPanel::buildForm()
{
    setObjectName(QStringLiteral("TrvTaskEditInfoPanel"));
    setWindowTitle(QStringLiteral("任务属性"));
    resize(783, 564);
    auto* root = new QVBoxLayout(this);

    // Project name, task type and the refresh button.
    auto* top = new QGridLayout;
    txtProjectName = Edit(this, "txtProjectName", "项目名称1");
    top->addWidget(Label(this, "lblProName", "项目名称"), 0, 0);
    top->addWidget(txtProjectName, 0, 1, 1, 2);
    cboxTaskType = new QComboBox(this);
    cboxTaskType->setObjectName(QStringLiteral("cboxTaskType"));
    // The order of the two entries is a rule for the rest of the class: index 0 is exposure and
    // index 1 is overlay, in setTaskType calls as well as in the tests for index 1.
    cboxTaskType->addItem(QString::fromUtf8(Travine::TRV_TASK_TYPE_EXPOSURE));
    cboxTaskType->addItem(QString::fromUtf8(Travine::TRV_TASK_TYPE_OVERLAY));
    btnLoadExposureParams = Button(this, "btnLoadExposureParams", "刷新当前所有曝光参数");
    top->addWidget(Label(this, "label", "任务类型"), 1, 0);
    top->addWidget(cboxTaskType, 1, 1);
    top->addWidget(btnLoadExposureParams, 1, 2);
    root->addLayout(top);

    auto* fileRow = new QHBoxLayout;
    txtTrvFilePath = Edit(this, "txtTrvFilePath", "");
    btnOpenTRVFile = Button(this, "btnOpenTRVFile", "选择TRV文件");
    fileRow->addWidget(Label(this, "lblTrvFileName", "TRV文件"), 1);
    fileRow->addWidget(txtTrvFilePath, 7);
    fileRow->addWidget(btnOpenTRVFile, 2);
    root->addLayout(fileRow);

    auto* startRow = new QHBoxLayout;
    txtStartU = Edit(this, "txtStartU", "0.000");
    txtStartV = Edit(this, "txtStartV", "0.000");
    btnGetCurUV = Button(this, "btnGetCurUV", "获取当前UV位置");
    startRow->addWidget(Label(this, "lblStartX", "起点U"));
    startRow->addWidget(txtStartU);
    startRow->addWidget(Label(this, "label_2", "um"));
    startRow->addWidget(Label(this, "lblStartY", "     起点V"));
    startRow->addWidget(txtStartV);
    startRow->addWidget(Label(this, "label_11", "um"));
    startRow->addWidget(btnGetCurUV);
    root->addLayout(startRow);

    auto* middle = new QHBoxLayout;
    // Exposure parameters (shown only).
    groupBoxExposureInfo = new QGroupBox(QStringLiteral("曝光参数"), this);
    groupBoxExposureInfo->setObjectName(QStringLiteral("groupBoxExposureInfo"));
    auto* params = new QGridLayout(groupBoxExposureInfo);
    writeFieldSizeVal = Edit(groupBoxExposureInfo, "writeFieldSizeVal", "");
    writeFieldSizeVal->setEnabled(false);
    writeFieldSizeVal->setReadOnly(true);
    Row(params, 0, Label(groupBoxExposureInfo, "label_6", "刻写场尺寸："), writeFieldSizeVal,
        Label(groupBoxExposureInfo, "label_4", "um"));
    areaStepVal = DoubleBox(groupBoxExposureInfo, "areaStepVal");
    Row(params, 1, Label(groupBoxExposureInfo, "label_5", "区域步距尺寸:"), areaStepVal,
        Label(groupBoxExposureInfo, "label_7", "um"));
    areaPixVal = new QSpinBox(groupBoxExposureInfo);
    areaPixVal->setObjectName(QStringLiteral("areaPixVal"));
    areaPixVal->setMaximum(99999);
    Row(params, 2, Label(groupBoxExposureInfo, "label_9", "《=》"), areaPixVal,
        Label(groupBoxExposureInfo, "label_3", "像素"));
    areaStopVal = DoubleBox(groupBoxExposureInfo, "areaStopVal");
    Row(params, 3, Label(groupBoxExposureInfo, "label_8", "区域暂停时间:"), areaStopVal,
        Label(groupBoxExposureInfo, "label_10", "ms"));
    btnCalculate = Button(groupBoxExposureInfo, "btnCalculate", "计算(&C)...");
    params->addWidget(btnCalculate, 4, 1);
    auto* lineGroup = new QGroupBox(QStringLiteral("直线"), groupBoxExposureInfo);
    lineGroup->setObjectName(QStringLiteral("groupBox_2"));
    lineGroup->setCheckable(true);
    auto* lineGrid = new QGridLayout(lineGroup);
    lineStepVal = DoubleBox(lineGroup, "lineStepVal");
    Row(lineGrid, 0, Label(lineGroup, "label_28", "步距："), lineStepVal, Label(lineGroup, "label_25", "um"));
    lineStopTimeVal = DoubleBox(lineGroup, "lineStopTimeVal");
    Row(lineGrid, 1, Label(lineGroup, "label_27", "暂停时间:       "), lineStopTimeVal,
        Label(lineGroup, "label_22", "ms"));
    params->addWidget(lineGroup, 5, 0, 1, 3);
    auto* dotGroup = new QGroupBox(QStringLiteral("点"), groupBoxExposureInfo);
    dotGroup->setObjectName(QStringLiteral("groupBox_3"));
    dotGroup->setCheckable(true);
    auto* dotGrid = new QGridLayout(dotGroup);
    dotStopVal = DoubleBox(dotGroup, "dotStopVal");
    Row(dotGrid, 0, Label(dotGroup, "label_43", "停顿时间:      "), dotStopVal, Label(dotGroup, "label_38", "ms"));
    params->addWidget(dotGroup, 6, 0, 1, 3);
    middle->addWidget(groupBoxExposureInfo);

    auto* right = new QVBoxLayout;
    auto* layerGroup = new QGroupBox(QStringLiteral("曝光层设置"), this);
    layerGroup->setObjectName(QStringLiteral("groupBox"));
    auto* layerColumn = new QVBoxLayout(layerGroup);
    auto* cellRow = new QHBoxLayout;
    cboxCell = new QComboBox(layerGroup);
    cboxCell->setObjectName(QStringLiteral("cboxCell"));
    cellRow->addWidget(Label(layerGroup, "lblCell", "图块"));
    cellRow->addWidget(cboxCell, 1);
    layerColumn->addLayout(cellRow);
    groupBoxLayers = new QGroupBox(QString(), layerGroup);
    groupBoxLayers->setObjectName(QStringLiteral("groupBoxLayers"));
    // The group starts with an empty layout. Its check boxes come and go with the chosen cell,
    // through boxLayout and clearLayout.
    new QHBoxLayout(groupBoxLayers);
    btnSetGraphTransRule = Button(layerGroup, "btnSetGraphTransRule", "设置转换规则");
    // Stays disabled until an exposure layer is ticked; on_checkBoxExposureLayer_clicked switches
    // it.
    btnSetGraphTransRule->setEnabled(false);
    layerColumn->addWidget(groupBoxLayers);
    layerColumn->addWidget(btnSetGraphTransRule);
    right->addWidget(layerGroup);
    groupBoxMarkLayers = new QGroupBox(QStringLiteral("标记识别层"), this);
    groupBoxMarkLayers->setObjectName(QStringLiteral("groupBoxMarkLayers"));
    new QHBoxLayout(groupBoxMarkLayers);
    right->addWidget(groupBoxMarkLayers);
    groupBoxOverlay = new QGroupBox(QStringLiteral("套刻设置"), this);
    groupBoxOverlay->setObjectName(QStringLiteral("groupBoxOverlay"));
    auto* overlay = new QGridLayout(groupBoxOverlay);
    txtMarksNums = Edit(groupBoxOverlay, "txtMarksNums", "0");
    txtMarksNums->setReadOnly(true);
    Row(overlay, 0, Label(groupBoxOverlay, "label_12", "标记数:"), txtMarksNums, nullptr);
    txtAutoMarkSetting = Edit(groupBoxOverlay, "txtAutoMarkSetting", "无配置");
    txtAutoMarkSetting->setReadOnly(true);
    btnAutoMarkSetting = Button(groupBoxOverlay, "btnAutoMarkSetting", "更改配置");
    Row(overlay, 1, Label(groupBoxOverlay, "label_13", "自动标记配置"), txtAutoMarkSetting, nullptr);
    overlay->addWidget(btnAutoMarkSetting, 1, 2);
    right->addWidget(groupBoxOverlay);
    middle->addLayout(right);
    root->addLayout(middle);

    auto* bottom = new QHBoxLayout;
    txtTaskTime = Edit(this, "txtTaskTime", ExposureTimeCompute::kNoEstimate);
    txtTaskTime->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    btnCancel = Button(this, "btnCancel", "取消");
    btnTRVTaskOk = Button(this, "btnTRVTaskOk", "确定");
    bottom->addWidget(Label(this, "lblTime", "预计耗时"));
    bottom->addWidget(txtTaskTime);
    m_pTimeUnit = Label(this, "label_39", "s");
    // The unit is hidden while the field holds the text for no estimate; showEstimate changes the
    // two together.
    m_pTimeUnit->hide();
    bottom->addWidget(m_pTimeUnit);
    bottom->addStretch();
    bottom->addWidget(btnCancel);
    bottom->addWidget(btnTRVTaskOk);
    root->addLayout(bottom);

    // Connects just the children that exist now, so it comes last, and the layer check boxes made
    // later need their own connect. The task type box got its entries before this point, so their
    // insertion did not run the type slot, which needs groupBoxOverlay to exist.
    QMetaObject::connectSlotsByName(this);
}

// ---- filling the form ----

void TrvTaskEditInfoPanel::fillForm()
{
    // Without an id the exposure parameters, layers, marks and mark setting are read from the
    // running program each time, so the refresh button picks up their present state. With an id
    // the form shows what the task holds.
    const bool hasId = !m_task.m_strID.empty();
    if (!hasId) {
        EventDispatch* dispatch = EventDispatch::instance();
        m_task.m_exposureUIParam = dispatch->GetExposureControlInfo();
        m_task.m_allLayers.clear();
        dispatch->GetExposureLayers(m_task.m_allLayers);
        m_task.m_marks.clear();
        IdealMarks::instance()->getMarks(m_task.m_marks);
        // Loads into a copy, so a failed load cannot leave m_setting half filled.
        Travine::STRUCT_MARK_AUTO_OPENCV_SETTING setting = m_setting;
        if (MarkSettingFiles::loadCurrentSetting(setting))
            m_setting = setting;
    }
    txtTrvFilePath->setText(Text(m_task.m_strTRVFilePath));
    // An edited task shows its cell while its layout is not open again (choosing the layout
    // offers the layout's cells, this one current).
    if (cboxCell->count() == 0 && !m_task.m_strCellName.empty())
        cboxCell->addItem(Text(m_task.m_strCellName), qlonglong(-1));
    txtStartU->setText(QString::number(m_task.m_iStartX, 'g', 6));
    txtStartV->setText(QString::number(m_task.m_iStartY, 'g', 6));

    const Travine::ExposureControlInfo& p = m_task.m_exposureUIParam;
    writeFieldSizeVal->setText(QString::number(p.WriteFieldSize, 'f', 4));
    areaStepVal->setValue(p.AreaStepSize);
    areaPixVal->setValue(p.AreaPixel);
    areaStopVal->setValue(p.AreaDwellTime);
    lineStepVal->setValue(p.LineStepSize);
    lineStopTimeVal->setValue(p.LineDwellTime);
    dotStopVal->setValue(p.DotDwellTime);

    // The task's layers, shown only.
    clearLayout(groupBoxLayers);
    for (const STRUCT_EXPOSURE_LAYER_UI_INFO& layer : m_task.m_allLayers) {
        // Made without a layerId property, so checkedLayerIds passes over it: the tick is display
        // and does not put the layer into the task's exposure layers.
        auto* box = new QCheckBox(Text(layer.m_strLayerName), groupBoxLayers);
        box->setChecked(true);
        boxLayout(groupBoxLayers)->addWidget(box);
    }

    // Changing the index stores its text as the task type: the stored type decides below.
    const std::string storedType = m_task.m_strTaskType;
    txtMarksNums->setText(QString::number(m_task.m_marks.size()));
    if (!m_task.m_marks.empty())
        setTaskType(1);
    if (hasId) {
        m_setting = m_task.m_autoOpenCVSetting;
        // Any stored type other than the exposure text, an empty one included, selects overlay.
        // This comes after the marks have had their say, so the stored type wins even for an
        // exposure task that holds marks.
        setTaskType(storedType == Travine::TRV_TASK_TYPE_EXPOSURE ? 0 : 1);
        // A stored time of 0 stands for no estimate and brings back the placeholder text.
        showEstimate(QString::number(m_task.m_iAllTime), m_task.m_iAllTime > 0);
    }
    txtAutoMarkSetting->setText(Text(m_setting.m_strSettingName));
}

// A real change of the index runs on_cboxTaskType_currentIndexChanged, which writes the task's
// type text and switches the overlay group. Setting the index it already has emits nothing, so
// neither is touched then.
void TrvTaskEditInfoPanel::setTaskType(int index) const { cboxTaskType->setCurrentIndex(index); }

QHBoxLayout* TrvTaskEditInfoPanel::boxLayout(QGroupBox* group)
{
    // Reuses the layout the group has. A new one is made just for a group without a layout,
    // because a QWidget does not accept a second layout while it still has one.
    if (auto* layout = qobject_cast<QHBoxLayout*>(group->layout()))
        return layout;
    return new QHBoxLayout(group);
}

// Empties the group but keeps its layout for the next boxes. takeAt hands the item to the caller,
// and deleting an item does not delete its widget, so both are released here. deleteLater lets a
// box that is still handling an event finish first.
void TrvTaskEditInfoPanel::clearLayout(QGroupBox* group)
{
    QLayout* layout = boxLayout(group);
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Hidden at once: the box leaves the form now even though it is deleted later.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
}

// Returns the ids in the order of the boxes on the form, not in the order they were ticked. A
// group without a layout gives an empty list.
std::vector<int> TrvTaskEditInfoPanel::checkedLayerIds(QGroupBox* group) const
{
    std::vector<int> ids;
    QLayout* layout = group->layout();
    if (!layout)
        return ids;
    for (int i = 0; i < layout->count(); ++i) {
        auto* box = qobject_cast<QCheckBox*>(layout->itemAt(i)->widget());
        // The property must be there: toInt on a missing one gives 0, which would add a layer 0
        // nobody chose.
        if (box && box->isChecked() && box->property("layerId").isValid())
            ids.push_back(box->property("layerId").toInt());
    }
    return ids;
}

// ---- slots of the form ----

void TrvTaskEditInfoPanel::on_btnLoadExposureParams_clicked() { fillForm(); }

// Runs for the user's choice and for setTaskType alike, so the stored text and the overlay group
// follow either. The task keeps the entry's text, not its index.
void TrvTaskEditInfoPanel::on_cboxTaskType_currentIndexChanged(int index)
{
    m_task.m_strTaskType = cboxTaskType->currentText().toStdString();
    groupBoxOverlay->setEnabled(index == 1);
}

void TrvTaskEditInfoPanel::on_btnAutoMarkSetting_clicked()
{
    // Changing window flags hides a widget, so show has to come after this.
    m_pSettingsPanel->setWindowFlags(m_pSettingsPanel->windowFlags() | Qt::Dialog);
    m_pSettingsPanel->show();
}

void TrvTaskEditInfoPanel::on_btnCancel_clicked()
{
    // A conversion still running ends without the editor: the exposure panel tells its end.
    if (OperateManager::instance()->conversionWaiter() == this)
        OperateManager::instance()->setConversionWaiter(nullptr);
    // With the flag cleared, slotConversionOver ignores the end of a conversion that is still
    // running, so a cancelled editor emits no task.
    m_bConverting = false;
    close();
}

void TrvTaskEditInfoPanel::on_btnOpenTRVFile_clicked()
{
    const QString path = PromptService::instance().openFileName(this, QStringLiteral("打开TRV文件"),
                                                                 ProgramDirectory() + QStringLiteral("/Dest/"),
                                                                 QStringLiteral("TRV文件 (*.trv);"));
    // A cancelled dialog leaves the layout, cell and layers as they were.
    if (path.isEmpty())
        return;
    txtTrvFilePath->setText(path);
    m_task.m_strTRVFilePath = path.toStdString();
    OperateManager* manager = OperateManager::instance();
    // Connected before the file is opened, so the load signal finds its slot. The flag keeps a
    // second choice of file from connecting again, which would run each slot twice per signal.
    if (!m_bLoadConnected) {
        m_bLoadConnected = true;
        connect(manager, &OperateManager::sigSuccessLoadTRV, this, &TrvTaskEditInfoPanel::slotSuccessLoadTRV);
        connect(manager, &OperateManager::sigGraphic2DatabaseResultEvent, this, &TrvTaskEditInfoPanel::slotShapesReady);
    }
    // Another document: loads and results of the earlier one no longer count.
    m_bWaitShapes = false;
    // Minus one means no cell. Until a cell is shown again, the test in on_btnTRVTaskOk_clicked
    // sees no loaded layout and starts no conversion.
    m_lCellHandle = -1;
    cboxCell->clear();
    clearLayout(groupBoxLayers);
    clearLayout(groupBoxMarkLayers);
    // A layout already open for the file is used as it is: choosing it again opened it again.
    const int open = manager->documentOfFile(path);
    // A positive id means the file is already open. The cells are offered straight away on this
    // path instead of waiting for a load signal.
    if (open > 0) {
        m_lDocumentId = open;
        offerCells();
        return;
    }
    // This id is what slotSuccessLoadTRV compares with. Zero or a negative id matches no load, so
    // the cell list then stays empty.
    m_lDocumentId = manager->openFile(1, path);
}

void TrvTaskEditInfoPanel::slotSuccessLoadTRV(ulong alEntityOperationObjectID, ulong alCellHandle)
{
    // The manager is shared, so loads started elsewhere in the program arrive here too; the
    // document id sorts them out.
    if (m_lDocumentId <= 0 || long(alEntityOperationObjectID) != m_lDocumentId)
        return;
    qDebug() << "load TRV Success  alEntityOperationObjectID:  " << alEntityOperationObjectID
             << "  alCellHandle: " << alCellHandle;
    m_lCellHandle = long(alCellHandle);
    m_task.m_allLayers.clear();
    // A negative first value means the cell has no drawing window. Cells are offered just for a
    // layout that is really shown.
    if (OperateManager::instance()->findDrawCell(int(m_lDocumentId), int(m_lCellHandle)).first < 0)
        return;
    offerCells();
}

// Lists the top cells first and then the cells not among them: tops A with all A, B, C gives A, B,
// C. The cell stored in the task is preselected, otherwise the first entry. Should its name occur
// twice, the later entry wins.
void TrvTaskEditInfoPanel::offerCells()
{
    std::vector<Travine::STRUCT_CELL_UI_INFO> tops;
    std::vector<Travine::STRUCT_CELL_UI_INFO> all;
    Entities()->GetTopCells(uint32_t(m_lDocumentId), tops);
    Entities()->GetAllCellInfo(uint32_t(m_lDocumentId), all);
    std::vector<Travine::STRUCT_CELL_UI_INFO> cells = tops;
    for (const auto& cell : all)
        if (std::find(tops.begin(), tops.end(), cell) == tops.end())
            cells.push_back(cell);
    cboxCell->clear();
    int chosen = 0;
    for (const auto& cell : cells) {
        if (!m_task.m_strCellName.empty() && cell.CellName == m_task.m_strCellName)
            chosen = cboxCell->count();
        // The handle travels as item data, and on_cboxCell_activated reads it back with the same
        // 64-bit type. The placeholder entry from fillForm carries -1 instead.
        cboxCell->addItem(Text(cell.CellName), qlonglong(cell.CellHandle));
    }
    if (cells.empty())
        return;
    cboxCell->setCurrentIndex(chosen);
    // setCurrentIndex does not emit activated, which is reserved for the user's choice, so the
    // slot is called by hand to load the preselected cell.
    on_cboxCell_activated(chosen);
}

void TrvTaskEditInfoPanel::on_cboxCell_activated(int index)
{
    if (index < 0 || index >= cboxCell->count())
        return;
    chooseCell(long(cboxCell->itemData(index).toLongLong()), cboxCell->itemText(index));
}

void TrvTaskEditInfoPanel::chooseCell(long cellHandle, const QString& name)
{
    if (cellHandle < 0)
        return;  // the stored cell's name, before its layout is open
    OperateManager* manager = OperateManager::instance();
    // The cell is shown (its drawing window made when it has none): the kernel converts and
    // selects layers of shown cells only.
    manager->openCellWindow(int(m_lDocumentId), int(cellHandle));
    // Without a window the method stops before changing anything, so the editor keeps the cell
    // handle and cell name it had.
    if (manager->findDrawCell(int(m_lDocumentId), int(cellHandle)).first < 0)
        return;
    m_lCellHandle = cellHandle;
    m_task.m_strCellName = name.toStdString();
    m_task.m_allLayers.clear();
    clearLayout(groupBoxLayers);
    clearLayout(groupBoxMarkLayers);
    // The kernel lists the EDF layers of the drawing last taken into the design database.
    m_bWaitShapes = true;
    // Asks for the drawing of this cell to be taken into the design database. The outcome arrives
    // in slotShapesReady, which goes on to offerLayers. The waiting flag is raised first, so that
    // even an immediate result counts.
    Entities()->SetGeomSegConvertParam(int32_t(m_lDocumentId), int32_t(m_lCellHandle));
}

void TrvTaskEditInfoPanel::slotShapesReady(bool success)
{
    if (!m_bWaitShapes)
        return;
    std::pair<int32_t, int32_t> converted;
    // The signal says just whether it succeeded, not for which drawing, so the kernel is asked for
    // the document and cell. On a mismatch the waiting flag stays set and the editor goes on
    // waiting for its own result.
    Entities()->GetGeomSegConvertParam(converted);
    if (converted.first != int32_t(m_lDocumentId) || converted.second != int32_t(m_lCellHandle))
        return;
    m_bWaitShapes = false;
    // After a failure both layer groups stay empty. Choosing the cell again, even the same entry,
    // starts another attempt.
    if (!success) {
        qDebug() << "design database refused the layout's shapes";
        return;
    }
    offerLayers();
}

// Turns the kernel's layer list into check boxes and task layers, then tells the kernel to select
// those layers. It appends to m_allLayers and to both groups, so the caller must have emptied
// them, as chooseCell does.
void TrvTaskEditInfoPanel::offerLayers()
{
    OperateManager* manager = OperateManager::instance();
    const uint32_t document = uint32_t(m_lDocumentId);
    const uint32_t cell = uint32_t(m_lCellHandle);
    if (manager->findDrawCell(int(document), int(cell)).first < 0)
        return;
    std::string text;
    Entities()->GetEDFLayerName(document, cell, text);
    qDebug("%s", text.c_str());
    // Text that is not valid JSON, or has no Data array, gives an empty array here and no boxes.
    // Within an entry, a missing LayerID reads as 0 and a missing name as empty text.
    const QJsonArray data = QJsonDocument::fromJson(QByteArray::fromStdString(text)).object().value("Data").toArray();
    QHBoxLayout* exposureLayout = boxLayout(groupBoxLayers);
    QHBoxLayout* markLayout = boxLayout(groupBoxMarkLayers);
    for (const QJsonValue& entry : data) {
        const QJsonObject object = entry.toObject();
        const QString name = object.value("LayerName").toString();
        const int id = object.value("LayerID").toInt();
        STRUCT_EXPOSURE_LAYER_UI_INFO layer;
        layer.m_iLayerID = id;
        layer.m_strLayerName = name.toStdString();
        m_task.m_allLayers.push_back(std::move(layer));

        auto* box = new QCheckBox(name, groupBoxLayers);
        // Carries the id for checkedLayerIds, which goes by this property and not by the caption,
        // so layers with equal names stay apart.
        box->setProperty("layerId", id);
        // clicked reports the user's action, whereas toggled would also fire when code sets the
        // tick.
        connect(box, &QCheckBox::clicked, this, &TrvTaskEditInfoPanel::on_checkBoxExposureLayer_clicked);
        exposureLayout->addWidget(box);
        // The limit itself does not count: layer 60 appears among the exposure layers alone, layer
        // 61 in both groups.
        if (id > 60) {
            auto* markBox = new QCheckBox(name, groupBoxMarkLayers);
            markBox->setProperty("layerId", id);
            connect(markBox, &QCheckBox::clicked, this, &TrvTaskEditInfoPanel::on_checkBoxMarkLayer_clicked);
            markLayout->addWidget(markBox);
        }
    }
    // With nothing to offer, the selection in the kernel is left as it is.
    if (m_task.m_allLayers.empty())
        return;
    // Selects all offered layers in the kernel, ticked or not; the ticks go into the task
    // separately. Layers 1 and 61 give a LayerArray of two objects, with LayerID 1 and LayerID 61,
    // inside the Data object.
    QJsonArray layers;
    for (const STRUCT_EXPOSURE_LAYER_UI_INFO& layer : m_task.m_allLayers)
        layers.append(QJsonObject{{"LayerID", layer.m_iLayerID}});
    const QByteArray selection =
        QJsonDocument(QJsonObject{{"Data", QJsonObject{{"LayerArray", layers}}}}).toJson(QJsonDocument::Indented);
    if (manager->findDrawCell(int(document), int(cell)).first >= 0)
        Entities()->SetEDFSelectLayer(document, cell, selection.toStdString());
    qDebug("SetEDFSelectLayer %s", selection.constData());
}

void TrvTaskEditInfoPanel::on_checkBoxExposureLayer_clicked()
{
    // Reads all boxes afresh rather than following the one clicked, so the list cannot drift from
    // the form. Unticking the last layer empties it and disables the rule button again.
    m_task.m_exposureLayerIds = checkedLayerIds(groupBoxLayers);
    btnSetGraphTransRule->setEnabled(!m_task.m_exposureLayerIds.empty());
    qDebug() << "exposure layerIds :" << QList<int>(m_task.m_exposureLayerIds.begin(), m_task.m_exposureLayerIds.end());
}

// Each click extracts the marks anew for all ticked mark layers and lets the result choose the
// task type: overlay when there are marks, exposure when there are none.
void TrvTaskEditInfoPanel::on_checkBoxMarkLayer_clicked()
{
    m_task.m_markLayerIds = checkedLayerIds(groupBoxMarkLayers);
    qDebug() << "mark layerIds :" << QList<int>(m_task.m_markLayerIds.begin(), m_task.m_markLayerIds.end());
    // Starts empty and replaces the task's marks at the end, so unticking the last layer or a
    // failed extraction also removes the marks of the previous click.
    std::vector<Travine::STRUCT_TASK_MARK> marks;
    if (m_task.m_markLayerIds.empty()) {
        setTaskType(0);
    } else {
        // The marks of the editor's own layout; a failed extraction gives none rather than the
        // marks some other drawing left behind.
        if (OperateManager::instance()->extractIdealMarksOfCell(m_task.m_markLayerIds, int(m_lDocumentId),
                                                                int(m_lCellHandle)))
            IdealMarks::instance()->getMarks(marks);
        else
            qDebug() << "no ideal marks in the layout's mark layers";
        setTaskType(marks.empty() ? 0 : 1);
    }
    // The count is taken before the move on the next line empties the list.
    txtMarksNums->setText(QString::number(marks.size()));
    m_task.m_marks = std::move(marks);
    // Comes last because the estimate reads the task type and the marks just set.
    estimateTime();
}

void TrvTaskEditInfoPanel::on_btnSetGraphTransRule_clicked()
{
    if (m_task.m_exposureLayerIds.empty()) {
        Info(this, QMessageBox::Information, "提示", "请先选择曝光层！");
        return;
    }
    // Modal to this editor: over the task manager it would block 全部终止 with it.
    auto* panel = new SetGraphTransRulePanel(this, uint32_t(m_lDocumentId), uint32_t(m_lCellHandle));
    // Closing frees the panel. The rule comes back through sigOk, so no pointer to it is kept
    // here.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    connect(panel, &SetGraphTransRulePanel::sigOk, this, &TrvTaskEditInfoPanel::slotSetGraphTransRule);
    PromptService::instance().showModalWindow(panel);
}

void TrvTaskEditInfoPanel::slotSetGraphTransRule(const QByteArray& str)
{
    // The panel has handed the rule to the kernel; the conversion waits for OK.
    m_task.m_strGraphTransRule = str.toStdString();
}

// ---- the estimate ----

double TrvTaskEditInfoPanel::estimateSeconds(const std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO>& layers,
                                             const std::vector<int>& chosenIds,
                                             const Travine::ExposureControlInfo& params,
                                             const Travine::ExposureLoopInfo* loop, int markCount,
                                             const StageStepSpeeds* speeds)
{
    // The layers the run hands to the exposure, selected as it selects them.
    std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> chosen = layers;
    // Overwrites the selection flag in the local copy, so a flag the caller's list already carried
    // has no influence on the estimate.
    for (STRUCT_EXPOSURE_LAYER_UI_INFO& layer : chosen)
        layer.m_bSelect = std::find(chosenIds.begin(), chosenIds.end(), layer.m_iLayerID) != chosenIds.end();
    // The test that follows is written as a negation so that NaN fails it as well as zero and
    // negative times; infinity needs the separate isfinite check.
    const double exposure = ExposureTimeCompute::estimateOf(chosen, params, loop, speeds).totalTime;
    // Marks without an exposure to time are no estimate of the task.
    if (!(exposure > 0.0) || !std::isfinite(exposure))
        return 0.0;
    // Adds two seconds per mark: 100 s of exposure with 5 marks gives 110 s. A negative count adds
    // nothing. Without a usable exposure time the method has already returned 0, not 10.
    return exposure + 2.0 * std::max(markCount, 0);
}

// Derives the picture path of each chosen layer by swapping the extension: Dest/a.edf becomes
// Dest/a.bmp. The result follows the order of the layers, not that of the ids, and whether a
// picture exists is not checked here.
std::vector<std::string> TrvTaskEditInfoPanel::layerImages(const std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO>& layers,
                                                           const std::vector<int>& chosenIds)
{
    std::vector<std::string> images;
    for (const STRUCT_EXPOSURE_LAYER_UI_INFO& layer : layers) {
        if (std::find(chosenIds.begin(), chosenIds.end(), layer.m_iLayerID) == chosenIds.end())
            continue;
        const std::string& path = layer.m_strFilePath;
        const size_t dot = path.rfind('.');
        // The comparison is case-sensitive, so a.EDF is skipped like a path without a dot. A path
        // ending in the dot is valid input: compare may start at the end of the string and then
        // sees empty text.
        if (dot == std::string::npos || path.compare(dot + 1, std::string::npos, "edf") != 0) {
            qDebug() << "The file does not have the '.edf' extension.";
            continue;
        }
        // The length dot + 1 keeps the dot itself, so just the letters after it are replaced.
        images.push_back(path.substr(0, dot + 1) + "bmp");
    }
    return images;
}

void TrvTaskEditInfoPanel::showEstimate(const QString& seconds, bool known)
{
    txtTaskTime->setText(known ? seconds : QString::fromUtf8(ExposureTimeCompute::kNoEstimate));
    m_pTimeUnit->setVisible(known);
}

// Returns false when the cell has no work area, after telling the user. In that case the shown
// time, the stored time and m_images keep their earlier values.
bool TrvTaskEditInfoPanel::estimateTime()
{
    Travine::STRUCT_WORK_AREA_PARAM area;
    Entities()->GetWorkAreaParam(uint32_t(m_lDocumentId), uint32_t(m_lCellHandle), area);
    if (!area.IsExist) {
        Info(this, QMessageBox::Warning, "工作区域", "未设置工作区域");
        return false;
    }
    // The dispatcher's list is used rather than m_task.m_allLayers, because offerLayers fills in
    // just id and name while layerImages needs the file path.
    std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> layers;
    EventDispatch::instance()->GetExposureLayers(layers);
    // Held back in m_images until completeTask moves it into the task.
    m_images = layerImages(layers, m_task.m_exposureLayerIds);
    // Marks cost time in an overlay task alone. An exposure task counts none, even if it still
    // holds some.
    const int marks = cboxTaskType->currentIndex() == 1 ? int(m_task.m_marks.size()) : 0;
    // The parameters and loop set the run will expose with: OK takes the kernel's.
    Travine::CTravineExposureInterface* exposure = Travine::CTravineExposureInterface::GetInstance();
    Travine::ExposureLoopInfo loop;
    exposure->GetExposureParam(&loop);
    const StageStepSpeeds speeds = ExposureTimeCompute::kernelStageSpeeds();
    // The loop set is passed while loop exposure is on; a null pointer tells the estimate that
    // there is no loop.
    const double total = estimateSeconds(layers, m_task.m_exposureLayerIds,
                                         EventDispatch::instance()->GetExposureControlInfo(),
                                         exposure->IsLoopExposure() ? &loop : nullptr, marks, &speeds);
    showEstimate(QString::number(total, 'f', 4), total > 0.0);
    m_task.m_iAllTime = Travine::TruncToInt32(total);
    return true;
}

// ---- OK ----

std::string TrvTaskEditInfoPanel::newTaskId(int64_t seconds, const std::function<bool(const std::string&)>& taken)
{
    // An id is the second count followed by a digit from 1 to 9: 1700000000 with digit 7 gives
    // 17000000007. If digits 1 and 2 are taken, one of the other seven is drawn. When all nine are
    // taken, the next second is tried, so the search ends once a second has a free digit.
    for (;; ++seconds) {
        std::vector<std::string> free;
        for (char digit = '1'; digit <= '9'; ++digit) {
            std::string id = std::to_string(seconds) + digit;
            if (!taken(id))
                free.push_back(std::move(id));
        }
        if (free.empty())
            continue;
        // Drawing among the free digits is drawing from 1 to 9 until one is free.
        std::uniform_int_distribution<size_t> pick(0, free.size() - 1);
        // The distribution includes both of its bounds, hence size minus one above; the empty case
        // has already moved on to the next second.
        return free[pick(TaskIdGenerator())];
    }
}

std::string TrvTaskEditInfoPanel::newTaskId(const TRVTaskStore& store)
{
    // An id counts as taken when a task in the store has it. Ids given out but not yet stored are
    // unknown to this check.
    return newTaskId(QDateTime::currentSecsSinceEpoch(), [&store](const std::string& id) {
        return std::any_of(store.m_tasks.begin(), store.m_tasks.end(),
                           [&id](const STRUCT_TRV_TASK_PARAM& task) { return task.m_strID == id; });
    });
}

void TrvTaskEditInfoPanel::on_btnTRVTaskOk_clicked()
{
    // The path is read from the field, so one typed by hand counts as well. The checks run one
    // after another, and the first that fails tells the user and leaves the form open.
    m_task.m_strTRVFilePath = txtTrvFilePath->text().toStdString();
    if (m_task.m_strTRVFilePath.empty()) {
        Info(this, QMessageBox::Information, "提示", "请选择TRV文件！");
        return;
    }
    // The rule comes from slotSetGraphTransRule or, for an edited task, from the task as it was
    // stored.
    if (m_task.m_strGraphTransRule.empty()) {
        Info(this, QMessageBox::Information, "提示", "请设置转换规则！");
        return;
    }
    bool okU = false;
    bool okV = false;
    const double startU = txtStartU->text().trimmed().toDouble(&okU);
    const double startV = txtStartV->text().trimmed().toDouble(&okV);
    if (!okU || !okV || !std::isfinite(startU) || !std::isfinite(startV)) {
        Info(this, QMessageBox::Information, "提示", "起点坐标不正确");
        return;
    }
    // Written once both numbers have passed, so a bad V does not leave a new U in the task.
    m_task.m_iStartX = startU;
    m_task.m_iStartY = startV;
    // A layout loaded here is converted now, and the task completed once that has ended; a task
    // edited without loading its layout again is converted when it runs.
    OperateManager* manager = OperateManager::instance();
    if (m_lCellHandle > 0 && manager->findDrawCell(int(m_lDocumentId), int(m_lCellHandle)).first >= 0) {
        // Registered before the start, so a conversion that ends quickly already finds its waiter.
        // If the start is refused, the registration is withdrawn at once.
        manager->setConversionWaiter(this);
        if (!manager->TRV2EDF(int(m_lDocumentId), int(m_lCellHandle))) {
            manager->setConversionWaiter(nullptr);
            Info(this, QMessageBox::Warning, "提示", "生成EDF文件失败");
            return;
        }
        // OK can be pressed again after a failed conversion. The unique connection keeps the slot
        // from then running twice for one signal.
        connect(manager, &OperateManager::sigCloseExportEDFPanel, this, &TrvTaskEditInfoPanel::slotConversionOver,
                Qt::UniqueConnection);
        setWaiting(true);
        return;
    }
    completeTask();
}

void TrvTaskEditInfoPanel::slotConversionOver()
{
    // The signal also reports conversions that this editor did not start or has cancelled. Those
    // must not complete the task.
    if (!m_bConverting)
        return;
    // The form is released before the outcome is looked at, so after a failure the user can change
    // something and press OK again.
    setWaiting(false);
    OperateManager* manager = OperateManager::instance();
    if (manager->conversionWaiter() == this)
        manager->setConversionWaiter(nullptr);
    if (!OperateManager::lastEDFConversionSucceeded()) {
        Info(this, QMessageBox::Warning, "提示", "生成EDF文件失败");
        return;
    }
    // Runs after the conversion and before completeTask, which passes on the time and the picture
    // list this call renews.
    estimateTime();
    completeTask();
}

void TrvTaskEditInfoPanel::setWaiting(bool waiting)
{
    m_bConverting = waiting;
    // Locks whatever could change the layout, cell, layers or rule during a conversion; the cancel
    // button is left out and stays usable. On release the rule button comes back just when an
    // exposure layer is ticked, the same condition as after a click on a layer.
    for (QWidget* w : std::initializer_list<QWidget*>{btnTRVTaskOk, btnOpenTRVFile, btnSetGraphTransRule, cboxCell,
                                                      groupBoxLayers, groupBoxMarkLayers, btnLoadExposureParams})
        w->setEnabled(!waiting && (w != btnSetGraphTransRule || !m_task.m_exposureLayerIds.empty()));
}

void TrvTaskEditInfoPanel::completeTask()
{
    m_task.m_strProjectName = txtProjectName->text().toStdString();
    m_task.m_autoOpenCVSetting = m_setting;
    // Taken from the dispatcher at this moment, so numbers typed into the parameter boxes do not
    // enter the task.
    m_task.m_exposureUIParam = EventDispatch::instance()->GetExposureControlInfo();
    // The type slot runs on a change of index. A box left on its first entry may not have
    // triggered it, so the text is read here again.
    m_task.m_strTaskType = cboxTaskType->currentText().toStdString();
    // Without a new picture list, an edited task keeps the pending pictures it had.
    if (!m_images.empty()) {
        m_task.m_strPendingImgs = m_images;
        m_images.clear();
    }
    // The id alone decides between adding and updating. It is assigned before the signal, so
    // receivers of sigAddTask get the task with its final id.
    if (m_task.m_strID.empty()) {
        m_task.m_strID = newTaskId(*TRVTaskStore::instance());
        emit sigAddTask(m_task);
    } else {
        emit sigUpdateTask(m_task);
    }
    close();
}

// ---- stage position, setting and dose calculator ----

void TrvTaskEditInfoPanel::on_btnGetCurUV_clicked()
{
    Travine::STRUCT_STAGE_STATE_INFO state;
    Travine::CTravineStageControlInterface::GetInstance()->GetCurrentStagePosition(&state);
    // The fields are in um, so the factor of 1000 takes the stage position as millimetres: 12.3456
    // becomes 12345.600.
    txtStartU->setText(QString::number(state.m_dbCurU * 1000.0, 'f', 3));
    txtStartV->setText(QString::number(state.m_dbCurV * 1000.0, 'f', 3));
}

void TrvTaskEditInfoPanel::slotAutoMarkUse(Travine::STRUCT_MARK_AUTO_OPENCV_SETTING aSetting)
{
    // Kept in m_setting until completeTask copies it into the task, so cancelling the editor drops
    // the choice. The name below is read from m_setting because the argument has been moved from.
    m_setting = std::move(aSetting);
    txtAutoMarkSetting->setText(Text(m_setting.m_strSettingName));
}

void TrvTaskEditInfoPanel::on_btnCalculate_clicked()
{
    auto* calculator = new ExposureParamCompute(this);
    // The calculator frees itself when closed. No result is read back here, so the boxes of the
    // form keep their values.
    calculator->setAttribute(Qt::WA_DeleteOnClose);
    PromptService::instance().showModalWindow(calculator);
}
