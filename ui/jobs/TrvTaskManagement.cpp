/*
 * Keeps the task store, its table and its file in step: handlers that change the list alter the
 * shared store first, then rebuild the table from it and save. Row n of the table stands for task
 * n of the store, so a changed list needs refreshTaskTable before a row is read again. Editors
 * return their results by signal and are matched by task id. Start and stop reach the sequencer as
 * signals, and its list updates come back into the same refresh and save.
 */
#include "jobs/TrvTaskManagement.h"

#include "PromptService.h"
#include "jobs/TrvTaskEditInfoPanel.h"
#include "jobs/TrvTaskExecProgress.h"
#include "savefile/SaveFileQt.h"
#include "shell/TRVTaskHandle.h"
#include "shell/TRVTaskStore.h"

#include <QAbstractItemView>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

#include <utility>

using Travine::STRUCT_TRV_TASK_PARAM;

namespace {

// The object name is more than a label: connectSlotsByName pairs btnNewTask with
// on_btnNewTask_clicked, so renaming one without the other leaves the button without its handler.
QPushButton* Button(QWidget* parent, const char* name, const char* text)
{
    auto* button = new QPushButton(QString::fromUtf8(text), parent);
    button->setObjectName(QLatin1String(name));
    return button;
}

}  // namespace

TrvTaskManagement::TrvTaskManagement(QWidget* parent)
    : QWidget(parent), m_store(*TRVTaskStore::instance()), m_listFile(m_store)
{
    // The order counts: buildForm creates the table and model that refreshTaskTable fills, and the
    // list must be loaded before the table copies it.
    buildForm();
    m_listFile.loadTaskList();
    refreshTaskTable();
    m_pSequencer = TRVTaskHandle::instance();
    connect(this, &TrvTaskManagement::sigTRVTaskStart, m_pSequencer, &TRVTaskHandle::slotTaskStart);
    connect(this, &TrvTaskManagement::sigStopAllTask, m_pSequencer, &TRVTaskHandle::slotStopAllTask);
    // Connected here rather than in openProgressWindow, so log lines reach the file even when no
    // progress window is open.
    connect(m_pSequencer, &TRVTaskHandle::sigLog, this, &TrvTaskManagement::slotLog);
}

TrvTaskManagement::~TrvTaskManagement() = default;

TrvTaskExecProgress* TrvTaskManagement::progressWindow() const { return m_pProgress; }

void TrvTaskManagement::buildForm()
{
    setObjectName(QStringLiteral("TrvTaskManagement"));
    setWindowTitle(tr("任务管理器"));
    resize(640, 339);
    auto* grid = new QGridLayout(this);
    auto* row = new QHBoxLayout;
    btnNewTask = Button(this, "btnNewTask", "新建任务");
    btnEditTask = Button(this, "btnEditTask", "编辑属性");
    btnDelTask = Button(this, "btnDelTask", "删除任务");
    btnTaskUp = Button(this, "btnTaskUp", "上移任务");
    btnTaskDown = Button(this, "btnTaskDown", "下移任务");
    for (QPushButton* button : {btnNewTask, btnEditTask, btnDelTask, btnTaskUp, btnTaskDown})
        row->addWidget(button);
    row->addStretch();
    grid->addLayout(row, 0, 0);
    tableView = new QTableView(this);
    tableView->setObjectName(QStringLiteral("tableView"));
    grid->addWidget(tableView, 1, 0);
    auto* side = new QVBoxLayout;
    btnStartTask = Button(this, "btnStartTask", "开始执行");
    btnStopAll = Button(this, "btnStopAll", "全部终止");
    btnTaskShowProgress = Button(this, "btnTaskShowProgress", "任务进度");
    side->addWidget(btnStartTask);
    side->addStretch();
    side->addWidget(btnStopAll);
    side->addStretch();
    side->addWidget(btnTaskShowProgress);
    grid->addLayout(side, 1, 1);

    tableView->setSelectionMode(QAbstractItemView::SingleSelection);
    tableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_pModel = new QStandardItemModel(this);
    tableView->setModel(m_pModel);
    // Must follow the creation of the buttons, since it searches the existing children by object
    // name; a further connect by hand would run a handler twice per click.
    QMetaObject::connectSlotsByName(this);
}

QString TrvTaskManagement::statusText(int status)
{
    static const char* const kTexts[] = {"未开始", "进行中", "已完成", "异常"};
    // Negative values are caught first because -1 % 4 is -1 in C++ and would index before the
    // array; 5 gives 5 % 4 = 1, "进行中".
    return QString::fromUtf8(status < 0 ? kTexts[3] : kTexts[status % 4]);
}

void TrvTaskManagement::refreshTaskTable()
{
    // clear drops the headers and columns too, so the labels are set again, and the stretch of
    // column 1 after them, when that column exists.
    m_pModel->clear();
    m_pModel->setHorizontalHeaderLabels({tr("任务编号"), tr("项目名称"), tr("任务类型"), tr("任务状态")});
    for (const STRUCT_TRV_TASK_PARAM& task : m_store.m_tasks) {
        QList<QStandardItem*> items{new QStandardItem(QString::fromStdString(task.m_strID)),
                                    new QStandardItem(QString::fromStdString(task.m_strProjectName)),
                                    new QStandardItem(QString::fromStdString(task.m_strTaskType)),
                                    new QStandardItem(statusText(task.m_sStatus))};
        m_pModel->appendRow(items);
    }
    tableView->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    // selectedRow reads the current index, so both it and the selection are dropped: after each
    // refresh the user must pick a row again before edit, delete or move does anything.
    tableView->setCurrentIndex(QModelIndex());
    tableView->clearSelection();
}

int TrvTaskManagement::selectedRow() const
{
    const QModelIndex index = tableView->currentIndex();
    if (!index.isValid() || index.row() >= int(m_store.m_tasks.size()))
        return -1;
    return index.row();
}

bool TrvTaskManagement::listMayChange()
{
    if (!m_pSequencer->isRunning() || m_pSequencer->isStopped())
        return true;
    PromptService::instance().message(nullptr, QMessageBox::Information, QStringLiteral("提示"),
                                      QStringLiteral("任务执行中，请先终止所有任务"));
    return false;
}

// ---- editors ----

void TrvTaskManagement::openEditor(TrvTaskEditInfoPanel* editor)
{
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor->setWindowFlags(editor->windowFlags() | Qt::Dialog);
    connect(editor, &TrvTaskEditInfoPanel::sigAddTask, this, &TrvTaskManagement::slotAddTask);
    connect(editor, &TrvTaskEditInfoPanel::sigUpdateTask, this, &TrvTaskManagement::slotUpdateTask);
    editor->show();
}

// Editors belong to the window this one belongs to: a window modal to an editor (its conversion
// rule) blocks the editor's own windows, and the task manager's 全部终止 must not be one of them.
QWidget* TrvTaskManagement::editorParent() { return parentWidget() ? parentWidget() : this; }

void TrvTaskManagement::on_btnNewTask_clicked() { openEditor(new TrvTaskEditInfoPanel(editorParent())); }

void TrvTaskManagement::on_btnEditTask_clicked()
{
    const int row = selectedRow();
    if (row < 0)
        return;
    openEditor(new TrvTaskEditInfoPanel(editorParent(), m_store.m_tasks[size_t(row)]));
}

void TrvTaskManagement::slotAddTask(STRUCT_TRV_TASK_PARAM taskParam)
{
    // Appending leaves the index of each existing task as it was, so this needs no listMayChange
    // check during a batch.
    m_store.m_tasks.push_back(std::move(taskParam));
    refreshTaskTable();
    saveList();
}

void TrvTaskManagement::slotUpdateTask(STRUCT_TRV_TASK_PARAM taskParam)
{
    // Looked up by id because rows may have moved while the editor was open. If the task has been
    // deleted meanwhile, nothing is replaced, and the table and file are merely written again.
    for (STRUCT_TRV_TASK_PARAM& task : m_store.m_tasks) {
        if (task.m_strID != taskParam.m_strID)
            continue;
        // Tests isRunning alone, so a stopped batch that still counts as running also keeps its
        // values: a copy edited at status 0 and step 0 does not reset a task now at status 1 and
        // step 4.
        if (m_pSequencer->isRunning()) {
            // The sequencer owns these while a batch runs.
            taskParam.m_sStatus = task.m_sStatus;
            taskParam.m_iPassedTime = task.m_iPassedTime;
            taskParam.m_iCurrentStep = task.m_iCurrentStep;
            taskParam.m_iStepCount = task.m_iStepCount;
        }
        task = std::move(taskParam);
        break;
    }
    refreshTaskTable();
    saveList();
}

void TrvTaskManagement::slotUpdateTaskList()
{
    refreshTaskTable();
    saveList();
}

void TrvTaskManagement::saveList()
{
    QString reason;
    if (m_listFile.saveTaskList(&reason)) {
        m_bSaveFailureShown = false;
        return;
    }
    if (m_bSaveFailureShown)
        return;
    // Set before the box appears, so a save that fails while it is open adds no second one. Saves
    // that fail, fail, succeed and fail show a box for the first and the last.
    m_bSaveFailureShown = true;
    PromptService::instance().message(nullptr, QMessageBox::Warning, QStringLiteral("保存文件"),
                                      Travine::WithFailureReason(QStringLiteral("保存任务列表失败"), reason),
                                      QMessageBox::Ok, QMessageBox::Ok);
}

void TrvTaskManagement::slotLog(QString aLog) { m_listFile.slotLog(std::move(aLog)); }

// ---- delete and move ----

void TrvTaskManagement::on_btnDelTask_clicked()
{
    const int row = selectedRow();
    if (row < 0 || !listMayChange())
        return;
    const QMessageBox::StandardButton answer = PromptService::instance().message(
        nullptr, QMessageBox::Question, QStringLiteral("确认"), QStringLiteral("确定删除该任务吗？"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    m_store.m_tasks.erase(m_store.m_tasks.begin() + row);
    refreshTaskTable();
    saveList();
}

void TrvTaskManagement::swapTasks(int a, int b)
{
    std::swap(m_store.m_tasks[size_t(a)], m_store.m_tasks[size_t(b)]);
    refreshTaskTable();
    saveList();
}

void TrvTaskManagement::on_btnTaskUp_clicked()
{
    const int row = selectedRow();
    if (row <= 0 || !listMayChange())
        return;
    swapTasks(row, row - 1);
}

void TrvTaskManagement::on_btnTaskDown_clicked()
{
    const int row = selectedRow();
    // With three tasks, row 1 passes, as 1 + 1 < 3, and swaps with row 2; row 2 stops here, as 2 +
    // 1 = 3.
    if (row < 0 || row + 1 >= int(m_store.m_tasks.size()) || !listMayChange())
        return;
    swapTasks(row, row + 1);
}

// ---- run ----

void TrvTaskManagement::openProgressWindow()
{
    if (!m_pProgress) {
        auto* progress = new TrvTaskExecProgress(this, m_pSequencer);
        m_pProgress = progress;
        connect(m_pSequencer, &TRVTaskHandle::sigLog, progress, &TrvTaskExecProgress::slotLog);
        connect(m_pSequencer, &TRVTaskHandle::sigStartTime, progress, &TrvTaskExecProgress::slotStartTime);
        connect(m_pSequencer, &TRVTaskHandle::sigCurrentTaskStart, progress,
                &TrvTaskExecProgress::slotCurrentTaskStart);
        connect(m_pSequencer, &TRVTaskHandle::sigStartExposureOrOverLay, progress,
                &TrvTaskExecProgress::slotStartExposureOrOverLay);
        connect(progress, &TrvTaskExecProgress::sigClose, this, &TrvTaskManagement::slotTrvTaskExecProgressPanelClose);
        connect(this, &TrvTaskManagement::sigStopAllTask, progress, &TrvTaskExecProgress::slotStopTime);
        connect(m_pSequencer, &TRVTaskHandle::sigUpdateTaskList, progress, &TrvTaskExecProgress::slotTaskListChanged);
        // The connections to progress end with that window and are made anew for the next one, but
        // this one is to the task manager and would pile up: after three openings each update
        // would refresh and save three times.
        if (!m_bListUpdatesConnected) {
            m_bListUpdatesConnected = true;
            connect(m_pSequencer, &TRVTaskHandle::sigUpdateTaskList, this, &TrvTaskManagement::slotUpdateTaskList);
        }
        progress->setAttribute(Qt::WA_DeleteOnClose);
        // Kept in sight and usable during the run, as the task manager is.
        progress->setWindowFlags(progress->windowFlags() | Qt::Dialog | Qt::WindowStaysOnTopHint);
        PromptService::instance().addFrontWindow(progress);
    }
    m_pProgress->show();
}

void TrvTaskManagement::on_btnTaskShowProgress_clicked() { openProgressWindow(); }

void TrvTaskManagement::on_btnStartTask_clicked()
{
    // The window comes first because opening it also connects slotUpdateTaskList; if the batch
    // started before that, its first list updates could be neither shown nor saved.
    openProgressWindow();
    emit sigTRVTaskStart();
}

void TrvTaskManagement::on_btnStopAll_clicked() { emit sigStopAllTask(); }

void TrvTaskManagement::slotTrvTaskExecProgressPanelClose() { m_pProgress = nullptr; }
