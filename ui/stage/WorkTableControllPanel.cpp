/*
 * Turns the panel's buttons and boxes into calls on the single stage control interface and shows
 * what that interface holds. Moves go through RunMove, which queues them on the stage's command
 * thread and brings a refusal back to the GUI thread as a box. LBC handlers copy the kernel's
 * block, change some fields, write the block back and, where the display could differ, redraw from
 * it. m_positions and m_speed are the panel's own copies of the position list and of one axis's
 * speed table, and m_bSpeedUnsaved marks a table that was applied but not yet saved. Homing is the
 * exception to the queue: it starts directly and ends through tip events.
 */
#include "WorkTableControllPanel.h"

#include "ui_WorkTableControllPanel.h"

#include "AddWorkTablePosPanel.h"
#include "Coordinates.h"
#include "FindHomeDialog.h"
#include "PromptService.h"
#include "foundation/FileHelpers.h"
#include "interface/StageControlInterface.h"
#include "savefile/SaveFileQt.h"

#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QApplication>
#include <QPointer>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <iterator>

using Travine::CTravineStageControlInterface;

namespace {

// Fetched anew at each use and dereferenced without a test, so the interface must exist before a
// panel is built.
CTravineStageControlInterface* Stage() { return CTravineStageControlInterface::GetInstance(); }

// Offers only Ok, so the callers here drop the returned button.
QMessageBox::StandardButton Box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
    return PromptService::instance().message(parent, icon, title, text, QMessageBox::Ok);
}

// None covers both a move that started and a refusal that other tips report; ReportRefusedMove
// then shows nothing.
enum class Refusal { None, LinkDown, Exposing };

// A move refused because the controller link is down or an exposure runs says so; other
// refusals have their tips.
void ReportRefusedMove(QWidget* parent, Refusal why) {
    if (why == Refusal::LinkDown)
        Box(parent, QMessageBox::Warning, QStringLiteral("工件台"), QStringLiteral("工件台连接断开,移动被拒绝"));
    else if (why == Refusal::Exposing)
        Box(parent, QMessageBox::Warning, QStringLiteral("工件台"),
            QString::fromUtf8(CTravineStageControlInterface::TIP_MOVE_REFUSED_EXPOSING));
}

// The move runs on the stage's command thread (a silent controller would hold the GUI up to its
// time-outs); a refusal because the controller link is down or an exposure runs comes back to
// the panel as a box. While an exposure runs nothing is queued: its field steps own the stage.
void RunMove(QWidget* panel, std::function<bool()> move) {
    // Catches an exposure that is already running. The callback below asks again, because one can
    // begin between queueing and the move's turn.
    if (Stage()->IsExposing()) {
        ReportRefusedMove(panel, Refusal::Exposing);
        return;
    }
    // The panel may be destroyed while the move waits in the queue; the guarded pointer then turns
    // null instead of dangling.
    QPointer<QWidget> target(panel);
    const bool queued = Stage()->RunOnStageThread(std::move(move), [target](bool started) {
        Refusal why = Refusal::None;
        // The exposure is tested before the link, so when both hold the box names the exposure.
        if (!started && Stage()->IsExposing())
            why = Refusal::Exposing;
        else if (!started && Stage()->IsStageLinkDown())
            why = Refusal::LinkDown;
        // A box may only be opened on the GUI thread, so the report is posted to the application
        // object, which lives there. The panel pointer is tested inside the posted lambda, on the
        // thread that deletes widgets, so the panel cannot vanish between the test and the use.
        QMetaObject::invokeMethod(
            qApp, [target, why] {
                if (target) ReportRefusedMove(target, why);
            },
            Qt::QueuedConnection);
    });
    if (!queued) Box(panel, QMessageBox::Warning, QStringLiteral("工件台"), QStringLiteral("工件台忙,请稍后再试"));
}

}  // namespace

// The order of the steps matters: the form and the model must exist before UpdatePosList, and the
// radio and feedback connections are made before the stored values are shown, so that ticking a
// button runs its slot.
WorkTableControllPanel::WorkTableControllPanel(QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::WorkTableControllPanel>()) {
    // setupUi also connects the slots named on_<widget>_<signal>, such as on_runBtn_clicked, which
    // have no connect call here. Renaming a widget or its slot alone would silently cut the link.
    m_ui->setupUi(this);
    setFixedSize(size());
    if (parentWidget()) parentWidget()->setWindowTitle(QStringLiteral("工件台控制"));

    m_pPosModel = new QStandardItemModel(this);
    m_positions = Stage()->GetCustomPositionList();
    UpdatePosList();
    m_ui->posList->setModel(m_pPosModel);

    m_ui->frame->setFrameShape(QFrame::Box);
    m_ui->frame->setLineWidth(1);
    // Must exist before updateLbcView runs below: ticking a feedback button calls onLinearToggled
    // or onLBCToggled, and both use this pointer.
    m_pCoordinates = new Coordinates(this);
    auto* layout = new QVBoxLayout(m_ui->frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_pCoordinates);

    connect(m_ui->XYRadio, &QRadioButton::toggled, this, &WorkTableControllPanel::XYRadio_toggled);
    connect(m_ui->UVRadio, &QRadioButton::toggled, this, &WorkTableControllPanel::UVRadio_toggled);
    connect(m_ui->SXYRadio, &QRadioButton::toggled, this, &WorkTableControllPanel::SXYRadio_toggled);
    connect(m_ui->SUVRadio, &QRadioButton::toggled, this, &WorkTableControllPanel::SUVRadio_toggled);
    connect(m_ui->rbtnLinear, &QRadioButton::toggled, this, &WorkTableControllPanel::onLinearToggled);
    connect(m_ui->rbtnLaser, &QRadioButton::toggled, this, &WorkTableControllPanel::onLBCToggled);
    connect(m_ui->cbReverseGainU, &QCheckBox::stateChanged, this, &WorkTableControllPanel::onReverseGainUStateChanged);
    connect(m_ui->cbReverseGainV, &QCheckBox::stateChanged, this, &WorkTableControllPanel::onReverseGainVStateChanged);
    connect(m_ui->cbReverseRotateU, &QCheckBox::stateChanged, this,
            &WorkTableControllPanel::onReverseRotateUStateChanged);
    connect(m_ui->cbReverseRotateV, &QCheckBox::stateChanged, this,
            &WorkTableControllPanel::onReverseRotateVStateChanged);

    Travine::STRUCT_STAGE_DESTINATION_UI_PARAM destination;
    Stage()->GetStageDestination(&destination);
    if (destination.m_bIsUV)
        m_ui->UVRadio->setChecked(true);
    else
        m_ui->XYRadio->setChecked(true);
    // setChecked signals only on a change, so a radio button that the form had already ticked
    // would leave the labels untouched. The direct call sets them in either case.
    showDestinationLabels(destination.m_bIsUV);
    m_ui->UBox->setValue(destination.m_dbXU);
    m_ui->VBox->setValue(destination.m_dbYV);
    if (destination.m_bIsRelativePosition)
        m_ui->localRadio->setChecked(true);
    else
        m_ui->absRadio->setChecked(true);

    Travine::STRUCT_STAGE_STEP_UI_PARAM step;
    Stage()->GetStageStepParam(&step);
    // An exclusive group cannot untick its checked button; ticking the other one does.
    if (step.m_bIsUV)
        m_ui->SUVRadio->setChecked(true);
    else
        m_ui->SXYRadio->setChecked(true);
    m_ui->stepU->setValue(step.m_dbStepXU);
    m_ui->StepV->setValue(step.m_dbStepYV);
    showStepLabels(step.m_bIsUV);

    // The kernel's values are shown first and the file's are laid over them. When the file is
    // absent or unusable, loadLbcParam returns early and this first view stands.
    updateLbcView();
    loadLbcParam();

    connect(m_ui->checkBox_speedX, &QCheckBox::stateChanged, this, &WorkTableControllPanel::onCheckBoxSpeedXChanged);
    connect(m_ui->checkBox_speedY, &QCheckBox::stateChanged, this, &WorkTableControllPanel::onCheckBoxSpeedYChanged);
    connect(m_ui->spinBox_range1, &QSpinBox::editingFinished, this, &WorkTableControllPanel::onSpinBoxRang1Changed);
    connect(m_ui->spinBox_range3, &QSpinBox::editingFinished, this, &WorkTableControllPanel::onSpinBoxRang3Changed);
    m_ui->checkBox_speedX->setChecked(true);
    // Ticking the box above loads the X table through switchSpeedAxis, but only if the tick is a
    // change; reading it here fills m_speed in any case.
    Stage()->GetStageSpeedX(&m_speed);
    showSpeed();

    m_ui->tabWidget->setCurrentIndex(0);
    m_ui->resetBtn->hide();
}

// The disconnect cuts the connections in which this panel is the sender; incoming ones are dropped
// by the QObject destructor.
WorkTableControllPanel::~WorkTableControllPanel() {
    m_pPosModel->clear();
    disconnect(this, nullptr, nullptr, nullptr);
}

// Call it once per log panel: Qt keeps duplicate connections, and a second call would run each
// slot twice per event.
void WorkTableControllPanel::connectStageEvents(QObject* logPanel) {
    if (!logPanel) return;
    // The string form needs no knowledge of the log panel's class, but signatures are matched only
    // at run time: a mismatch logs a warning and connects nothing. Queued delivery runs the slots
    // in the receiver's thread, whichever thread emits.
    connect(logPanel, SIGNAL(sigStageControlTipsEvent(QString)), this, SLOT(slotStageControlTipsEvent(QString)),
            Qt::QueuedConnection);
    connect(logPanel, SIGNAL(sigStageControlMoveStateEvent(bool, bool)), m_pCoordinates,
            SLOT(slotStageControlMoveStateEvent(bool, bool)), Qt::QueuedConnection);
    connect(logPanel, SIGNAL(sigStageControlUpdateCoordinateInfoEvent()), m_pCoordinates,
            SLOT(slotStageControlUpdateCoordinateInfoEvent()), Qt::QueuedConnection);
    connect(logPanel, SIGNAL(sigStageControlUpdateLBCOriginParamEvent()), this,
            SLOT(slotStageControlUpdateLBCOriginParamEvent()), Qt::QueuedConnection);
}

void WorkTableControllPanel::queryStageState() { m_iStageType = Stage()->GetStageControlType(); }

// ---- named positions ----

namespace {

// The list's questions: no parent, Yes, No and Cancel, no default.
QMessageBox::StandardButton AskPosition(const QString& text) {
    // Both callers test for Yes alone, so No and Cancel mean the same: leave the entry as it is.
    return PromptService::instance().message(nullptr, QMessageBox::Question, QStringLiteral("消息框"), text,
                                             QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                                             QMessageBox::NoButton);
}

}  // namespace

// Rebuilds the rows from m_positions, so that row i shows entry i. The click handlers use the row
// as an index, so code that changes one side has to change the other. The coordinate boxes are
// emptied because they described a row that is now gone.
void WorkTableControllPanel::UpdatePosList() {
    m_ui->CX->setValue(0.0);
    m_ui->CY->setValue(0.0);
    m_ui->posName->clear();
    m_pPosModel->removeRows(0, m_pPosModel->rowCount());
    for (const Travine::StagePosition& position : m_positions) {
        auto* item = new QStandardItem(QString::fromStdString(position.m_strPositionName));
        // A name edited in the list would no longer match the kernel's entry that it deletes.
        item->setEditable(false);
        m_pPosModel->appendRow(item);
    }
}

void WorkTableControllPanel::on_posList_clicked(const QModelIndex& current) {
    const int row = current.row();
    qDebug("on_posList_currentChanged:%d", row);
    // With three positions, rows 0 to 2 pass, while -1 and 3 return. The sign is tested before the
    // cast, which would turn -1 into a huge number.
    if (row < 0 || size_t(row) >= m_positions.size()) return;
    m_ui->CX->setValue(m_positions[size_t(row)].m_dbX);
    m_ui->CY->setValue(m_positions[size_t(row)].m_dbY);
}

void WorkTableControllPanel::on_posList_doubleClicked(const QModelIndex& index) {
    if (!index.isValid() || index.row() < 0 || size_t(index.row()) >= m_positions.size()) return;
    const Travine::StagePosition& position = m_positions[size_t(index.row())];
    m_ui->CX->setValue(position.m_dbX);
    m_ui->CY->setValue(position.m_dbY);
    // If the window sends back the same name, AddCustomPos finds the entry and asks about
    // replacing it; a new name is appended, and the old entry stays.
    openPositionWindow(new AddWorkTablePosPanel(position));
}

void WorkTableControllPanel::openPositionWindow(AddWorkTablePosPanel* window) {
    // The window frees itself when closed, so the caller must not keep the pointer.
    window->setAttribute(Qt::WA_DeleteOnClose);
    // Connected before the window is shown, so that a position entered while it is up is not lost.
    connect(window, &AddWorkTablePosPanel::sigAddCustomPos, this, &WorkTableControllPanel::AddCustomPos);
    PromptService::instance().showModalWindow(window);
}

void WorkTableControllPanel::on_runBtn_clicked() {
    // The boxes are read here, on the GUI thread, and captured by value: the lambda runs on the
    // stage thread, where widgets must not be touched.
    const double x = m_ui->CX->value(), y = m_ui->CY->value();
    RunMove(this, [x, y] { return Stage()->StageControlMoveByCustomUI(x, y); });
}

void WorkTableControllPanel::on_addPosBtn_clicked() { openPositionWindow(new AddWorkTablePosPanel()); }

void WorkTableControllPanel::on_deletePosBtn_clicked() {
    // Starts from the kernel's list, as AddCustomPos does, rather than from a copy that may have
    // gone stale.
    m_positions = Stage()->GetCustomPositionList();
    const QModelIndex current = m_ui->posList->currentIndex();
    if (!current.isValid()) return;
    // Name and row are both taken before the row is removed, because the index is no longer valid
    // afterwards. The kernel deletes by name, the local list by row.
    const QString name = current.data().toString();
    if (AskPosition(QStringLiteral("删除后位置信息将丢失，是否删除？")) != QMessageBox::Yes) return;
    const int row = current.row();
    m_pPosModel->removeRow(row);
    // The list was just fetched again and may be shorter than the rows on show, so the row is
    // checked before erasing.
    if (row >= 0 && size_t(row) < m_positions.size()) m_positions.erase(m_positions.begin() + row);
    Stage()->DeleteCustomPosition(name.toStdString());
    m_ui->CX->setValue(0.0);
    m_ui->CY->setValue(0.0);
    m_ui->posName->clear();
}

// Merges a position by exact, case-sensitive name. A known name keeps its row and at most gets new
// coordinates; an unknown one is appended to m_positions and to the model alike, which keeps rows
// and indexes in step.
void WorkTableControllPanel::AddCustomPos(const QString& name, double u, double v) {
    m_positions = Stage()->GetCustomPositionList();
    const std::string key = name.toStdString();
    auto found = std::find_if(m_positions.begin(), m_positions.end(),
                              [&](const Travine::StagePosition& p) { return p.m_strPositionName == key; });
    if (found != m_positions.end()) {
        if (AskPosition(QStringLiteral("位置信息已存在，是否替换？")) == QMessageBox::Yes) {
            found->m_dbX = u;
            found->m_dbY = v;
        }
    } else {
        m_positions.push_back({key, u, v});
        auto* item = new QStandardItem(name);
        item->setEditable(false);
        m_pPosModel->appendRow(item);
    }
    // The list is handed over and saved whatever the answer was.
    Stage()->AddCustomPosition(m_positions);
    Stage()->SaveCustomPosition();
}

// ---- LBC tab ----

namespace {

// Gives six fixed decimals: axis "U" with 1.5 becomes "U: 1.500000".
QString LbcLabel(const char* axis, double value) {
    return QLatin1String(axis) + QStringLiteral(": ") + QString::number(value, 'f', 6);
}

// The eleven values that the file keeps; the three switches stay the kernel's.
constexpr qint64 kMaxLbcParamBytes = 16 * 1024 * 1024;

// Entry i here names the JSON key of member i in kLbcNumbers, so both arrays must grow together
// and in the same order. The keys are the file's format: after a renaming, a value saved under the
// old key would load as 0.0.
constexpr const char* kLbcNumberKeys[] = {"m_dbStableTime", "m_dbLBCOriginU", "m_dbLBCOriginV", "m_dbLBCA",
                                         "m_dbLBCB",        "m_dbLBCRotU",     "m_dbLBCRotV"};
constexpr double Travine::STRUCT_STAGE_LBC_SETTING::*kLbcNumbers[] = {
    &Travine::STRUCT_STAGE_LBC_SETTING::m_dbStableTime, &Travine::STRUCT_STAGE_LBC_SETTING::m_dbLBCOriginU,
    &Travine::STRUCT_STAGE_LBC_SETTING::m_dbLBCOriginV, &Travine::STRUCT_STAGE_LBC_SETTING::m_dbLBCA,
    &Travine::STRUCT_STAGE_LBC_SETTING::m_dbLBCB,       &Travine::STRUCT_STAGE_LBC_SETTING::m_dbLBCRotU,
    &Travine::STRUCT_STAGE_LBC_SETTING::m_dbLBCRotV};
// Paired by index with kLbcFlags in the same way; a key that the file lacks loads as false.
constexpr const char* kLbcFlagKeys[] = {"m_bGainUReverse", "m_bGainVReverse", "m_bRotateUReverse",
                                       "m_bRotateVReverse"};
constexpr bool Travine::STRUCT_STAGE_LBC_SETTING::*kLbcFlags[] = {
    &Travine::STRUCT_STAGE_LBC_SETTING::m_bGainUReverse, &Travine::STRUCT_STAGE_LBC_SETTING::m_bGainVReverse,
    &Travine::STRUCT_STAGE_LBC_SETTING::m_bRotateUReverse, &Travine::STRUCT_STAGE_LBC_SETTING::m_bRotateVReverse};

// Returns a fresh copy of the kernel's block. Since SetStageReverseParam takes the whole block, a
// handler has to start from this copy, or the fields it does not touch would be overwritten with
// something stale.
Travine::STRUCT_STAGE_LBC_SETTING LbcBlock() {
    Travine::STRUCT_STAGE_LBC_SETTING lbc;
    Stage()->GetStageReverseParam(&lbc);
    return lbc;
}

}  // namespace

QString WorkTableControllPanel::lbcParamPath() {
    // cleanPath drops a trailing slash, so "C:/app/" gives "C:/app/Dest/Stage/lbcParam.json"
    // without a doubled separator.
    return QDir::cleanPath(QString::fromStdString(Travine::GetAppDirectory())) +
           QStringLiteral("/Dest/Stage/lbcParam.json");
}

void WorkTableControllPanel::showLbcOrigin(const Travine::STRUCT_STAGE_LBC_SETTING& lbc) {
    m_ui->sboxLbcOriginU->setValue(lbc.m_dbLBCOriginU);
    m_ui->sboxLbcOriginV->setValue(lbc.m_dbLBCOriginV);
    m_ui->lblLbcOriginU->setText(LbcLabel("U", lbc.m_dbLBCOriginU));
    m_ui->lblLbcOriginV->setText(LbcLabel("V", lbc.m_dbLBCOriginV));
}

// Gain U is held in m_dbLBCA and gain V in m_dbLBCB. The labels print the stored number, while the
// spin boxes round and clamp it to their own decimals and range, so the two can differ.
void WorkTableControllPanel::showLbcValues(const Travine::STRUCT_STAGE_LBC_SETTING& lbc) {
    showLbcOrigin(lbc);
    m_ui->sboxLbcGainU->setValue(lbc.m_dbLBCA);
    m_ui->sboxLbcGainV->setValue(lbc.m_dbLBCB);
    m_ui->sboxLbcRotateU->setValue(lbc.m_dbLBCRotU);
    m_ui->sboxLbcRotateV->setValue(lbc.m_dbLBCRotV);
    m_ui->lblLbcGainU->setText(LbcLabel("U", lbc.m_dbLBCA));
    m_ui->lblLbcGainV->setText(LbcLabel("V", lbc.m_dbLBCB));
    m_ui->lblLbcRotateU->setText(LbcLabel("U", lbc.m_dbLBCRotU));
    m_ui->lblLbcRotateV->setText(LbcLabel("V", lbc.m_dbLBCRotV));
}

void WorkTableControllPanel::updateLbcView() {
    const Travine::STRUCT_STAGE_LBC_SETTING lbc = LbcBlock();
    // The feedback buttons run their handlers: the kernel's mode is selected again.
    (lbc.m_bLBCPositionMode ? m_ui->rbtnLaser : m_ui->rbtnLinear)->setChecked(true);
    // setChecked does not emit clicked, so this refresh does not run on_cboxLbcOpen_clicked or
    // on_cboxStagePause_clicked and sends nothing back to the stage.
    m_ui->cboxLbcOpen->setChecked(lbc.m_bLBCEnable);
    m_ui->cboxStagePause->setChecked(lbc.m_bSkipMove);
    m_ui->sboxStageStopTime->setValue(lbc.m_dbStableTime);
    showLbcValues(lbc);
    // A refresh must not run the reverse handlers: they would show the negated stored value,
    // and the next "发送" would store that, flipping the sign on every refresh.
    const std::pair<QCheckBox*, bool> reverse[] = {{m_ui->cbReverseGainU, lbc.m_bGainUReverse},
                                                   {m_ui->cbReverseGainV, lbc.m_bGainVReverse},
                                                   {m_ui->cbReverseRotateU, lbc.m_bRotateUReverse},
                                                   {m_ui->cbReverseRotateV, lbc.m_bRotateVReverse}};
    for (const auto& [box, on] : reverse) {
        // Lives for one pass of the loop, so each box signals again as soon as its tick is set.
        const QSignalBlocker blocker(box);
        box->setChecked(on);
    }
    m_ui->btnLbcGetOrigin->hide();
}

// The checks all return before SetStageReverseParam, so a missing, oversized or malformed file
// leaves only a log line and the kernel keeps its block.
void WorkTableControllPanel::loadLbcParam() {
    const QString path = lbcParamPath();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << QStringLiteral("LBC参数文件不存在：") + path;
        return;
    }
    // Eleven values take a few hundred bytes: a file above the settings files' limit is not what
    // this panel wrote, and no more than the limit is read of it.
    const QByteArray bytes = file.read(kMaxLbcParamBytes + 1);
    file.close();
    // One byte more than the limit was asked for: a file of exactly 16777216 bytes passes, while a
    // longer one yields 16777217 and is refused.
    if (bytes.size() > kMaxLbcParamBytes) {
        qWarning().noquote() << QStringLiteral("LBC参数文件过大：") + path;
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (document.isNull()) {
        qWarning().noquote() << QStringLiteral("LBC参数文件JSON文档为空或格式错误");
        return;
    }
    // Valid JSON can still be an array: [1] is not null, yet it has no keys to look up.
    if (!document.isObject()) {
        qWarning().noquote() << QStringLiteral("LBC参数文件JSON文档不是一个对象");
        return;
    }
    const QJsonObject root = document.object();
    // Begins with the kernel's block because the file does not hold the enable, skip-move and
    // position-mode switches; they pass through unchanged.
    Travine::STRUCT_STAGE_LBC_SETTING lbc = LbcBlock();
    for (size_t i = 0; i < std::size(kLbcNumbers); ++i) {
        const QJsonValue value = root.value(QLatin1String(kLbcNumberKeys[i]));
        // Only a JSON number counts. A missing key or a quoted "2.5" gives 0.0, not the kernel's
        // earlier value.
        lbc.*kLbcNumbers[i] = value.isDouble() ? value.toDouble() : 0.0;
    }
    for (size_t i = 0; i < std::size(kLbcFlags); ++i) {
        const QJsonValue value = root.value(QLatin1String(kLbcFlagKeys[i]));
        // Only a literal true sets the flag; the number 1 or a missing key gives false.
        lbc.*kLbcFlags[i] = value.isBool() && value.toBool();
    }
    Stage()->SetStageReverseParam(lbc);
    updateLbcView();
}

// Writes the kernel's block, not the widgets, so callers must store their changes first. Both
// failure paths log the details and show a box before returning false.
bool WorkTableControllPanel::saveLbcParam() {
    const QString path = lbcParamPath();
    std::string folderError;
    std::string folderReason;
    // The folder has to be there before the file can be written; absolutePath strips the file name
    // and leaves the path ending in Dest/Stage.
    if (!Travine::MakeFolders(QFileInfo(path).absolutePath().toStdString(), &folderError, &folderReason)) {
        qWarning().noquote() << QStringLiteral("无法打开文件") << path << QStringLiteral("进行写入")
                             << QString::fromStdString(folderError);
        Box(this, QMessageBox::Warning, QStringLiteral("保存文件"),
            Travine::WithFailureReason(QStringLiteral("保存LBC参数失败"), folderReason));
        return false;
    }
    const Travine::STRUCT_STAGE_LBC_SETTING lbc = LbcBlock();
    QJsonObject root;
    // Uses the same key and member arrays as loadLbcParam, so what is written here is read back
    // into the same fields.
    for (size_t i = 0; i < std::size(kLbcNumbers); ++i)
        root.insert(QLatin1String(kLbcNumberKeys[i]), lbc.*kLbcNumbers[i]);
    for (size_t i = 0; i < std::size(kLbcFlags); ++i) root.insert(QLatin1String(kLbcFlagKeys[i]), lbc.*kLbcFlags[i]);
    QString why;
    QString reason;
    if (!Travine::SaveWholeFile(path, QJsonDocument(root).toJson(QJsonDocument::Indented), &why, &reason)) {
        qWarning().noquote() << QStringLiteral("无法打开文件") << path << QStringLiteral("进行写入") << why;
        Box(this, QMessageBox::Warning, QStringLiteral("保存文件"),
            Travine::WithFailureReason(QStringLiteral("保存LBC参数失败"), reason));
        return false;
    }
    return true;
}

// Stores the widgets' values, redraws from the kernel, applies the gains and rotations, then
// saves. The store must precede the redraw and the save, since both read the kernel's block again.
// The origin boxes are not read: the redraw puts the stored origin back into them.
void WorkTableControllPanel::on_btnLbcOK_clicked() {
    Travine::STRUCT_STAGE_LBC_SETTING lbc = LbcBlock();
    // Sending the parameters ends a pause; updateLbcView then unticks the pause box.
    lbc.m_bSkipMove = false;
    lbc.m_bLBCEnable = m_ui->cboxLbcOpen->isChecked();
    lbc.m_dbStableTime = m_ui->sboxStageStopTime->value();
    lbc.m_bGainUReverse = m_ui->cbReverseGainU->isChecked();
    lbc.m_bGainVReverse = m_ui->cbReverseGainV->isChecked();
    lbc.m_bRotateUReverse = m_ui->cbReverseRotateU->isChecked();
    lbc.m_bRotateVReverse = m_ui->cbReverseRotateV->isChecked();
    lbc.m_dbLBCA = m_ui->sboxLbcGainU->value();
    lbc.m_dbLBCB = m_ui->sboxLbcGainV->value();
    lbc.m_dbLBCRotU = m_ui->sboxLbcRotateU->value();
    lbc.m_dbLBCRotV = m_ui->sboxLbcRotateV->value();
    Stage()->SetStageReverseParam(lbc);
    updateLbcView();
    // The arguments run rotation then gain, first for U and then for V. All are doubles, so a
    // swapped pair would still compile.
    Stage()->LbcApplyParam(lbc.m_dbLBCRotU, lbc.m_dbLBCA, lbc.m_dbLBCRotV, lbc.m_dbLBCB);
    saveLbcParam();
}

void WorkTableControllPanel::on_btnLbcGetAdjustParam_clicked() {
    // Comes first because the view and the file are both filled from the kernel's block as it
    // stands after this call.
    Stage()->LbcGetAdjustParam();
    updateLbcView();
    saveLbcParam();
}

void WorkTableControllPanel::on_btnLbcGetOrigin_clicked() {
    Stage()->LbcGetOrigin();
    updateLbcView();
    saveLbcParam();
}

void WorkTableControllPanel::on_btnLbcReset_clicked() { Stage()->LbcReset(); }

void WorkTableControllPanel::on_btnLbcStatus_clicked() { Stage()->GetLbcStatus(); }

// Zeroes origin, gains and rotations but keeps the stable time and the switches. The file is not
// written here, so a panel built later loads the saved values again unless a save comes in
// between.
void WorkTableControllPanel::on_btnResetLBCParam_clicked() {
    Travine::STRUCT_STAGE_LBC_SETTING lbc = LbcBlock();
    lbc.m_dbLBCOriginU = lbc.m_dbLBCOriginV = 0.0;
    lbc.m_dbLBCA = lbc.m_dbLBCB = 0.0;
    lbc.m_dbLBCRotU = lbc.m_dbLBCRotV = 0.0;
    Stage()->SetStageReverseParam(lbc);
    updateLbcView();
}

void WorkTableControllPanel::on_cboxLbcOpen_clicked() {
    const bool on = m_ui->cboxLbcOpen->isChecked();
    if (!Stage()->SetLbcOpen(on)) {
        // The switch did not happen: show the kernel's state again.
        m_ui->cboxLbcOpen->setChecked(LbcBlock().m_bLBCEnable);
        return;
    }
    // The block is read after SetLbcOpen, so anything that call changed in it is not overwritten
    // by an older copy.
    Travine::STRUCT_STAGE_LBC_SETTING lbc = LbcBlock();
    lbc.m_bLBCEnable = on;
    Stage()->SetStageReverseParam(lbc);
}

// Changes just this switch in the kernel; it is not among the values written to the file, and
// on_btnLbcOK_clicked clears it again.
void WorkTableControllPanel::on_cboxStagePause_clicked() {
    Travine::STRUCT_STAGE_LBC_SETTING lbc = LbcBlock();
    lbc.m_bSkipMove = m_ui->cboxStagePause->isChecked();
    Stage()->SetStageReverseParam(lbc);
}

// The stored value is left alone; "发送" later stores what the spin box shows.
void WorkTableControllPanel::reverseChanged(QCheckBox* box, bool Travine::STRUCT_STAGE_LBC_SETTING::*flag,
                                            double Travine::STRUCT_STAGE_LBC_SETTING::*stored, QDoubleSpinBox* spin) {
    Travine::STRUCT_STAGE_LBC_SETTING lbc = LbcBlock();
    lbc.*flag = box->isChecked();
    // With 2.0 stored, ticking shows -2.0 and unticking before a send shows 2.0 again. The flag is
    // stored at once, the number only when the parameters are sent.
    spin->setValue(box->isChecked() ? -(lbc.*stored) : lbc.*stored);
    Stage()->SetStageReverseParam(lbc);
}

// The state argument is not needed, as reverseChanged reads the box itself. In these four slots
// the stored member and the spin box must pair up as in showLbcValues, or a tick would show
// another axis's value.
void WorkTableControllPanel::onReverseGainUStateChanged(int) {
    reverseChanged(m_ui->cbReverseGainU, &Travine::STRUCT_STAGE_LBC_SETTING::m_bGainUReverse,
                   &Travine::STRUCT_STAGE_LBC_SETTING::m_dbLBCA, m_ui->sboxLbcGainU);
}

void WorkTableControllPanel::onReverseGainVStateChanged(int) {
    reverseChanged(m_ui->cbReverseGainV, &Travine::STRUCT_STAGE_LBC_SETTING::m_bGainVReverse,
                   &Travine::STRUCT_STAGE_LBC_SETTING::m_dbLBCB, m_ui->sboxLbcGainV);
}

void WorkTableControllPanel::onReverseRotateUStateChanged(int) {
    reverseChanged(m_ui->cbReverseRotateU, &Travine::STRUCT_STAGE_LBC_SETTING::m_bRotateUReverse,
                   &Travine::STRUCT_STAGE_LBC_SETTING::m_dbLBCRotU, m_ui->sboxLbcRotateU);
}

void WorkTableControllPanel::onReverseRotateVStateChanged(int) {
    reverseChanged(m_ui->cbReverseRotateV, &Travine::STRUCT_STAGE_LBC_SETTING::m_bRotateVReverse,
                   &Travine::STRUCT_STAGE_LBC_SETTING::m_dbLBCRotV, m_ui->sboxLbcRotateV);
}

// Refreshes the origin alone, so gains and rotations typed in but not yet sent survive the event.
void WorkTableControllPanel::slotStageControlUpdateLBCOriginParamEvent() { showLbcOrigin(LbcBlock()); }

// ---- target, step, stop, reset, feedback ----

void WorkTableControllPanel::showDestinationLabels(bool uv) {
    m_ui->DX->setVisible(!uv);
    m_ui->DY->setVisible(!uv);
    m_ui->DU->setVisible(uv);
    m_ui->DV->setVisible(uv);
}

void WorkTableControllPanel::showStepLabels(bool uv) {
    m_ui->SX->setVisible(!uv);
    m_ui->SY->setVisible(!uv);
    m_ui->SU->setVisible(uv);
    m_ui->SV->setVisible(uv);
}

// The radio slots ignore the state: the button losing its check signals first, so the labels of
// the checked one are those left visible.
void WorkTableControllPanel::XYRadio_toggled(bool) { showDestinationLabels(false); }
void WorkTableControllPanel::UVRadio_toggled(bool) { showDestinationLabels(true); }
void WorkTableControllPanel::SXYRadio_toggled(bool) { showStepLabels(false); }
void WorkTableControllPanel::SUVRadio_toggled(bool) { showStepLabels(true); }

void WorkTableControllPanel::on_startBtn_clicked() {
    Travine::STRUCT_STAGE_DESTINATION_UI_PARAM destination;
    destination.m_bIsRelativePosition = m_ui->localRadio->isChecked();
    destination.m_bIsUV = m_ui->UVRadio->isChecked();
    destination.m_dbXU = m_ui->UBox->value();
    destination.m_dbYV = m_ui->VBox->value();
    // Runs even when RunMove refuses the move, so the target is remembered and a panel built later
    // shows it.
    Stage()->SetStageDestination(destination);  // each queued move takes its own again
    // Pressed with 10 and then with 20, the shared destination may already hold 20 when the first
    // move gets its turn. Setting the captured copy again on the stage thread still sends that
    // move to 10.
    RunMove(this, [destination] {
        Stage()->SetStageDestination(destination);
        return Stage()->StageControlMoveByDestinationUI();
    });
}

// Empties the boxes only; the stage keeps its stored destination until the next start.
void WorkTableControllPanel::on_clearBtn_clicked() {
    m_ui->UBox->setValue(0.0);
    m_ui->VBox->setValue(0.0);
}

// direction is 1 for up, 2 for down, 3 for left and 4 for right, as the four slots below pass it.
// Both step sizes are handed over whatever the direction. The step is captured and set again for
// the same reason as the destination in on_startBtn_clicked.
void WorkTableControllPanel::jog(uint16_t direction) {
    Travine::STRUCT_STAGE_STEP_UI_PARAM step;
    step.m_usStepDirection = direction;
    step.m_bIsUV = m_ui->SUVRadio->isChecked();
    step.m_dbStepXU = m_ui->stepU->value();
    step.m_dbStepYV = m_ui->StepV->value();
    Stage()->SetStageStepParam(step);  // each queued move takes its own again
    RunMove(this, [step] {
        Stage()->SetStageStepParam(step);
        return Stage()->StageControlMoveByStepUI();
    });
}

void WorkTableControllPanel::on_upBtn_clicked() { jog(1); }
void WorkTableControllPanel::on_downBtn_clicked() { jog(2); }
void WorkTableControllPanel::on_leftBtn_clicked() { jog(3); }
void WorkTableControllPanel::on_rightBtn_clicked() { jog(4); }

// Called directly and not through RunMove, so a stop neither waits behind queued moves nor is
// turned away during an exposure.
void WorkTableControllPanel::on_stopBtn_clicked() { Stage()->StopStageControl(); }

void WorkTableControllPanel::on_resetBtn_clicked() { Stage()->SetStageReset(); }

void WorkTableControllPanel::onLinearToggled(bool checked) {
    // Both feedback buttons signal on a change; only the one gaining its check acts, so the mode
    // is selected once. The coordinates are redrawn after that, so that they follow the new mode.
    if (!checked) return;
    Stage()->SetPositionMode(false);
    m_pCoordinates->updateCoordinateView();
}

void WorkTableControllPanel::onLBCToggled(bool checked) {
    if (!checked) return;
    Stage()->SetPositionMode(true);
    m_pCoordinates->updateCoordinateView();
}

// ---- speed tables ----

void WorkTableControllPanel::showSpeed() {
    // The second range has no boxes of its own: it lies between the other two, so with range 1 at
    // 100 and range 3 at 500 its labels read 100 and 500. They are set here because setValue does
    // not emit editingFinished.
    m_ui->spinBox_range1->setValue(int(m_speed.m_uiRange1));
    m_ui->label_range2Start->setText(QString::number(m_speed.m_uiRange1));
    m_ui->spinBox_range3->setValue(int(m_speed.m_uiRange3));
    m_ui->label_range2End->setText(QString::number(m_speed.m_uiRange3));
    m_ui->spinBox_speed1->setValue(int(m_speed.m_uiSpeed1));
    m_ui->spinBox_speed2->setValue(int(m_speed.m_uiSpeed2));
    m_ui->spinBox_speed3->setValue(int(m_speed.m_uiSpeed3));
    m_ui->spinBox_ds1->setValue(int(m_speed.m_uiDS1));
    m_ui->spinBox_ds2->setValue(int(m_speed.m_uiDS2));
    m_ui->spinBox_ds3->setValue(int(m_speed.m_uiDS3));
    m_ui->spinBox_db1->setValue(int(m_speed.m_uiDB1));
    m_ui->spinBox_db2->setValue(int(m_speed.m_uiDB2));
    m_ui->spinBox_db3->setValue(int(m_speed.m_uiDB3));
}

void WorkTableControllPanel::onSpinBoxRang1Changed() {
    // editingFinished carries no value, so the box is found through sender(). Only the label
    // follows; m_speed stays as it was until the table is applied.
    if (auto* box = qobject_cast<QSpinBox*>(sender())) m_ui->label_range2Start->setText(QString::number(box->value()));
}

void WorkTableControllPanel::onSpinBoxRang3Changed() {
    if (auto* box = qobject_cast<QSpinBox*>(sender())) m_ui->label_range2End->setText(QString::number(box->value()));
}

// Loads the other axis's table into m_speed and the boxes. Values typed but not applied are
// replaced without a question; only an applied, unsaved table is asked about.
void WorkTableControllPanel::switchSpeedAxis(bool toX) {
    if (m_bSpeedUnsaved) {
        const QMessageBox::StandardButton answer = PromptService::instance().message(
            nullptr, QMessageBox::Question, QStringLiteral("确认操作"),
            QStringLiteral("您有已应用的参数未保存，是否需要保存吗？"), QMessageBox::Yes | QMessageBox::No,
            QMessageBox::No);
        // The applied record is that of the axis being left.
        if (answer == QMessageBox::Yes) toX ? Stage()->SaveStageSpeedY() : Stage()->SaveStageSpeedX();
        // Cleared after No as well: the flag belongs to the axis being left and must not carry
        // over to the one being loaded.
        m_bSpeedUnsaved = false;
    }
    toX ? Stage()->GetStageSpeedX(&m_speed) : Stage()->GetStageSpeedY(&m_speed);
    showSpeed();
}

void WorkTableControllPanel::onCheckBoxSpeedXChanged(int state) {
    // The box losing its tick signals too; reacting to it would load the axis being left.
    if (state == Qt::Checked) switchSpeedAxis(true);
}

void WorkTableControllPanel::onCheckBoxSpeedYChanged(int state) {
    if (state == Qt::Checked) switchSpeedAxis(false);
}

// Copies the boxes into m_speed and hands it to the ticked axis. Applying does not save:
// on_btnSave_clicked is a separate step that needs a successful apply first.
void WorkTableControllPanel::on_btnApply_clicked() {
    m_speed.m_uiRange1 = uint32_t(m_ui->spinBox_range1->value());
    m_speed.m_uiRange3 = uint32_t(m_ui->spinBox_range3->value());
    m_speed.m_uiSpeed1 = uint32_t(m_ui->spinBox_speed1->value());
    m_speed.m_uiSpeed2 = uint32_t(m_ui->spinBox_speed2->value());
    m_speed.m_uiSpeed3 = uint32_t(m_ui->spinBox_speed3->value());
    m_speed.m_uiDS1 = uint32_t(m_ui->spinBox_ds1->value());
    m_speed.m_uiDS2 = uint32_t(m_ui->spinBox_ds2->value());
    m_speed.m_uiDS3 = uint32_t(m_ui->spinBox_ds3->value());
    m_speed.m_uiDB1 = uint32_t(m_ui->spinBox_db1->value());
    m_speed.m_uiDB2 = uint32_t(m_ui->spinBox_db2->value());
    m_speed.m_uiDB3 = uint32_t(m_ui->spinBox_db3->value());
    const bool x = m_ui->checkBox_speedX->isChecked();
    const bool ok = x ? Stage()->SetStageSpeedX(m_speed) : Stage()->SetStageSpeedY(m_speed);
    if (ok) {
        Box(this, QMessageBox::Information, QStringLiteral("提示"),
            x ? QStringLiteral("X方向速度参数应用成功！") : QStringLiteral("Y方向速度参数应用成功！"));
        // Enables on_btnSave_clicked and arms the questions in switchSpeedAxis and closeEvent. A
        // failed apply leaves the flag alone, so an earlier applied table still counts as unsaved.
        m_bSpeedUnsaved = true;
    } else {
        Box(this, QMessageBox::Warning, QStringLiteral("错误"),
            x ? QStringLiteral("X方向速度参数应用失败，请重试！") : QStringLiteral("Y方向速度参数应用失败，请重试！"));
    }
}

void WorkTableControllPanel::on_btnSave_clicked() {
    if (!m_bSpeedUnsaved) {
        Box(this, QMessageBox::Warning, QStringLiteral("警告"), QStringLiteral("参数未应用，请先应用参数！"));
        return;
    }
    const bool x = m_ui->checkBox_speedX->isChecked();
    // The save calls take no table: they save what was applied, so edits made in the boxes since
    // then are not included.
    const bool ok = x ? Stage()->SaveStageSpeedX() : Stage()->SaveStageSpeedY();
    if (ok) {
        Box(this, QMessageBox::Information, QStringLiteral("提示"),
            x ? QStringLiteral("X方向速度参数保存成功！") : QStringLiteral("Y方向速度参数保存成功！"));
        // Cleared only on success; after a failure the user can try again and is still asked
        // before leaving.
        m_bSpeedUnsaved = false;
    } else {
        Box(this, QMessageBox::Warning, QStringLiteral("错误"),
            x ? QStringLiteral("X方向速度参数保存失败，请重试！") : QStringLiteral("Y方向速度参数保存失败，请重试！"));
    }
}

// Asks only about an applied, unsaved table. Yes closes without saving it; any other answer, No
// being the default, keeps the panel open.
void WorkTableControllPanel::closeEvent(QCloseEvent* event) {
    if (!m_bSpeedUnsaved) {
        event->accept();
        return;
    }
    const QMessageBox::StandardButton answer = PromptService::instance().message(
        this, QMessageBox::Question, QStringLiteral("确认操作"), QStringLiteral("您有已应用的参数未保存，是否立即退出吗？"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer == QMessageBox::Yes)
        event->accept();
    else
        event->ignore();
}

// ---- homing ----

void WorkTableControllPanel::on_homeBtn_clicked() {
    // Homing does not pass through RunMove, so it has to make the exposure test itself.
    if (Stage()->IsExposing()) {
        ReportRefusedMove(this, Refusal::Exposing);
        return;
    }
    // The dialog comes up only after a successful start, because without a running search no tip
    // would arrive to end its busy state.
    if (!Stage()->FindHome()) {
        Box(this, QMessageBox::Warning, QStringLiteral("错误"), QStringLiteral("机械原点寻找失败，请检查设备连接"));
        return;
    }
    // Created once and reused for later searches. The connection is made in the same branch, since
    // connecting on each search would run the abort slot several times per press.
    if (!m_pFindHomeDialog) {
        m_pFindHomeDialog = new FindHomeDialog(this);
        m_pFindHomeDialog->setWindowTitle(QStringLiteral("提示"));
        connect(m_pFindHomeDialog, &FindHomeDialog::signalFIAbort, this,
                &WorkTableControllPanel::on_FindHomeAbort_clicked);
    }
    m_pFindHomeDialog->setTipText(QStringLiteral("正在寻找机械原点，请稍等..."));
    // Needed on each search, because the previous one left the dialog in the not-finding state.
    m_pFindHomeDialog->setFinding(true);
    // show returns at once, so the event loop keeps running and can deliver the tip that ends the
    // search.
    m_pFindHomeDialog->show();
}

void WorkTableControllPanel::on_FindHomeAbort_clicked() {
    // A sent abort ends with the driver's tip. When it could not be sent (the link is gone) no tip
    // will come, and the busy dialog, application-modal, could never be closed.
    if (Stage()->FindHomeAbort() || !m_pFindHomeDialog) return;
    // Ends the busy state by hand, with the text that the abort tip would have set.
    m_pFindHomeDialog->setFinding(false);
    m_pFindHomeDialog->setTipText(QStringLiteral("寻找机械原点失败，被中止"));
}

// Ends the search that on_homeBtn_clicked began. The tips are recognised by their exact text, so
// these strings must match the sender's to the letter; other tips are ignored here.
void WorkTableControllPanel::slotStageControlTipsEvent(const QString& astrTips) {
    if (!m_pFindHomeDialog) return;
    if (astrTips == QStringLiteral("工件台寻找机械原点完成")) {
        // The busy state must end before close, since a busy dialog does not let itself be closed.
        m_pFindHomeDialog->setFinding(false);
        m_pFindHomeDialog->close();
    } else if (astrTips == QStringLiteral("工件台寻找机械原点中止")) {
        // After an abort the dialog stays open with the message until the user closes it, unlike
        // after success.
        m_pFindHomeDialog->setFinding(false);
        m_pFindHomeDialog->setTipText(QStringLiteral("寻找机械原点失败，被中止"));
    }
}
