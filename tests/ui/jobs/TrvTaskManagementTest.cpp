// The task manager window on the started kernel: opened once from the main window, the table and
// its buttons with the task list file following every change, a new task made in the editor and
// run by the sequencer up to its job, and the changes refused or kept while a batch runs.

#include "TaskWindowFixture.h"

#include "jobs/TrvTaskExecProgress.h"
#include "jobs/TrvTaskListFile.h"
#include "jobs/TrvTaskManagement.h"
#include "shell/TRVTaskHandle.h"

#include "PeerHost.h"
#include "support/FullDisk.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QStandardItemModel>
#include <QTableView>
#include <QTextEdit>

using Travine::STRUCT_TRV_TASK_PARAM;
using namespace jobs_test;

namespace {

class ManagerTest : public TaskWindowTest {
protected:
    void TearDown() override
    {
        TRVTaskHandle::instance()->slotStopAllTask();
        TaskWindowTest::TearDown();
        // A start on the empty list leaves the sequencer idle, waiting for nothing.
        TRVTaskHandle::instance()->slotTaskStart();
    }

    TrvTaskManagement* OpenManager()
    {
        main->openTaskManager();
        const auto found = main->findChildren<TrvTaskManagement*>();
        return found.size() == 1 ? found.front() : nullptr;
    }

    // The ids of the task list file, in file order, and the status of each.
    static std::vector<std::pair<std::string, int>> FileTasks()
    {
        QFile file(TrvTaskListFile::taskListFilePath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        std::vector<std::pair<std::string, int>> out;
        for (const QJsonValue& task : QJsonDocument::fromJson(file.readAll()).object().value("m_tasks").toArray())
            out.emplace_back(task["m_strID"].toString().toStdString(), task["m_sStatus"].toInt());
        return out;
    }

    static std::vector<std::string> Column(TrvTaskManagement* manager, int column)
    {
        std::vector<std::string> out;
        QAbstractItemModel* model = manager->tableView->model();
        for (int row = 0; row < model->rowCount(); ++row)
            out.push_back(model->index(row, column).data().toString().toStdString());
        return out;
    }

    static void Select(TrvTaskManagement* manager, int row)
    {
        manager->tableView->setCurrentIndex(manager->tableView->model()->index(row, 0));
    }

    static STRUCT_TRV_TASK_PARAM Task(const std::string& id, int16_t status = 0)
    {
        STRUCT_TRV_TASK_PARAM task;
        task.m_strID = id;
        task.m_strProjectName = "P" + id;
        task.m_strTaskType = Travine::TRV_TASK_TYPE_EXPOSURE;
        task.m_sStatus = status;
        return task;
    }

    std::string TaskLog() const
    {
        QFile file(QString::fromStdString(store->m_strLogPath));
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    }
};

}  // namespace

// One window per run; an empty list started only logs; the progress window is shared by both
// buttons and made anew after it closed.
TEST_F(ManagerTest, OpenedOnceAndAnEmptyListStarted)
{
    TrvTaskManagement* manager = OpenManager();
    ASSERT_NE(manager, nullptr);
    manager->close();
    EXPECT_EQ(OpenManager(), manager);
    EXPECT_TRUE(manager->isVisible());
    EXPECT_TRUE(manager->isWindow());
    EXPECT_EQ(manager->windowTitle(), QStringLiteral("任务管理器"));
    EXPECT_EQ(manager->tableView->model()->rowCount(), 0);

    manager->btnStartTask->click();
    TrvTaskExecProgress* progress = manager->progressWindow();
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(progress->isVisible());
    EXPECT_NE(TaskLog().find("]没有任务可以执行 ..."), std::string::npos) << TaskLog();
    EXPECT_TRUE(progress->txtLog->toPlainText().contains(QStringLiteral("没有任务可以执行 ...")));
    manager->btnTaskShowProgress->click();
    EXPECT_EQ(manager->progressWindow(), progress);

    QPointer<TrvTaskExecProgress> closed = progress;
    progress->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(closed.isNull());
    EXPECT_EQ(manager->progressWindow(), nullptr);
    manager->btnTaskShowProgress->click();
    ASSERT_NE(manager->progressWindow(), nullptr);
    EXPECT_TRUE(manager->progressWindow()->isVisible());
}

TEST(TaskManagerStatus, TextsModuloFourAndNegative)
{
    const std::pair<int, const char*> cases[] = {{0, "未开始"}, {1, "进行中"}, {2, "已完成"}, {3, "异常"},
                                                 {5, "进行中"}, {6, "已完成"}, {-1, "异常"}, {-7, "异常"}};
    for (const auto& [status, text] : cases)
        EXPECT_EQ(TrvTaskManagement::statusText(status), QString::fromUtf8(text)) << status;
}

// Delete with its question, up and down at the ends and without selection; the file after each.
TEST_F(ManagerTest, DeleteAndMoveFollowedByTheFile)
{
    TrvTaskManagement* manager = OpenManager();
    ASSERT_NE(manager, nullptr);
    for (const char* id : {"a", "b", "c"})
        manager->slotAddTask(Task(id, id[0] == 'b' ? 3 : 0));
    EXPECT_EQ(Column(manager, 0), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(Column(manager, 1), (std::vector<std::string>{"Pa", "Pb", "Pc"}));
    EXPECT_EQ(Column(manager, 3), (std::vector<std::string>{"未开始", "异常", "未开始"}));
    const std::vector<std::pair<std::string, int>> initial = {{"a", 0}, {"b", 3}, {"c", 0}};
    EXPECT_EQ(FileTasks(), initial);

    // Nothing selected: nothing happens, nothing is asked.
    manager->btnDelTask->click();
    manager->btnTaskUp->click();
    manager->btnTaskDown->click();
    manager->btnEditTask->click();
    EXPECT_TRUE(prompts->requests().empty());
    EXPECT_EQ(VisibleTopLevel<TrvTaskEditInfoPanel>(), nullptr);

    // The first row up and the last row down.
    Select(manager, 0);
    manager->btnTaskUp->click();
    Select(manager, 2);
    manager->btnTaskDown->click();
    EXPECT_EQ(Column(manager, 0), (std::vector<std::string>{"a", "b", "c"}));

    Select(manager, 1);
    manager->btnTaskUp->click();
    EXPECT_EQ(Column(manager, 0), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_FALSE(manager->tableView->currentIndex().isValid());
    manager->btnTaskUp->click();
    EXPECT_EQ(Column(manager, 0), (std::vector<std::string>{"b", "a", "c"}));
    Select(manager, 1);
    manager->btnTaskDown->click();
    EXPECT_EQ(Column(manager, 0), (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_EQ(FileTasks(), (std::vector<std::pair<std::string, int>>{{"b", 3}, {"c", 0}, {"a", 0}}));

    answerYesNo = QMessageBox::No;
    Select(manager, 0);
    manager->btnDelTask->click();
    ASSERT_EQ(prompts->requests().size(), 1u);
    const PromptRequest ask = prompts->requests().front();
    EXPECT_EQ(ask.title, QStringLiteral("确认"));
    EXPECT_EQ(ask.text, QStringLiteral("确定删除该任务吗？"));
    EXPECT_EQ(ask.buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(ask.defaultButton, QMessageBox::No);
    EXPECT_EQ(store->m_tasks.size(), 3u);
    answerYesNo = QMessageBox::Yes;
    Select(manager, 0);
    manager->btnDelTask->click();
    EXPECT_EQ(Column(manager, 0), (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(FileTasks(), (std::vector<std::pair<std::string, int>>{{"c", 0}, {"a", 0}}));

    // An update of an unknown id changes nothing; a known one replaces the row in place.
    manager->slotUpdateTask(Task("zz", 2));
    STRUCT_TRV_TASK_PARAM edited = Task("a", 2);
    edited.m_strProjectName = "改";
    manager->slotUpdateTask(edited);
    EXPECT_EQ(Column(manager, 1), (std::vector<std::string>{"Pc", "改"}));
    EXPECT_EQ(FileTasks(), (std::vector<std::pair<std::string, int>>{{"c", 0}, {"a", 2}}));
}

// A change whose list file cannot be written keeps the old file and says why, once until a save
// succeeds again (a batch saves the list at each of its steps).
TEST_F(ManagerTest, AListThatCannotBeSavedSaysWhyOnce)
{
    TrvTaskManagement* manager = OpenManager();
    ASSERT_NE(manager, nullptr);
    manager->slotAddTask(Task("a"));
    ASSERT_EQ(FileTasks(), (std::vector<std::pair<std::string, int>>{{"a", 0}}));
    ASSERT_TRUE(prompts->requests().empty());
    auto failures = [&] {
        int n = 0;
        for (const PromptRequest& r : prompts->requests())
            n += r.text.startsWith(QStringLiteral("保存任务列表失败"));
        return n;
    };
    {
        const auto oldSize = QFileInfo(TrvTaskListFile::taskListFilePath()).size();
        travine::test::ScopedFileSizeLimit full(uint64_t(oldSize) + 16);
        manager->slotAddTask(Task("b"));
        manager->slotUpdateTaskList();
    }
    EXPECT_EQ(FileTasks(), (std::vector<std::pair<std::string, int>>{{"a", 0}}));
    ASSERT_EQ(failures(), 1);
    const PromptRequest box = prompts->requests().back();
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(box.text, QStringLiteral("保存任务列表失败：磁盘空间不足"));

    // The next save writes the whole list; a later failure is told again.
    manager->slotUpdateTaskList();
    EXPECT_EQ(FileTasks(), (std::vector<std::pair<std::string, int>>{{"a", 0}, {"b", 0}}));
    {
        travine::test::ScopedFileSizeLimit full(16);
        manager->slotAddTask(Task("c"));
    }
    EXPECT_EQ(failures(), 2);
    EXPECT_EQ(FileTasks(), (std::vector<std::pair<std::string, int>>{{"a", 0}, {"b", 0}}));
}

// While a batch runs: delete and moves refused, an edit keeps the run's fields; after the stop
// the list may change again.
TEST_F(ManagerTest, ChangesWhileABatchRuns)
{
    TrvTaskManagement* manager = OpenManager();
    ASSERT_NE(manager, nullptr);
    STRUCT_TRV_TASK_PARAM first = Task("r1");
    first.m_strTRVFilePath = layout;
    first.m_exposureLayerIds = {1};
    manager->slotAddTask(first);
    manager->slotAddTask(Task("r2"));
    const STRUCT_TRV_TASK_PARAM stale = store->m_tasks[0];

    manager->btnStartTask->click();
    TRVTaskHandle* sequencer = TRVTaskHandle::instance();
    ASSERT_TRUE(sequencer->isRunning());
    ASSERT_EQ(store->m_tasks[0].m_sStatus, Travine::TRV_TASK_IN_PROGRESS);
    EXPECT_EQ(FileTasks().front().second, Travine::TRV_TASK_IN_PROGRESS);

    Select(manager, 0);
    manager->btnDelTask->click();
    Select(manager, 1);
    manager->btnTaskUp->click();
    Select(manager, 0);
    manager->btnTaskDown->click();
    EXPECT_EQ(prompts->messageBoxes(), std::vector<std::string>(3, "提示/任务执行中，请先终止所有任务"));
    EXPECT_EQ(Column(manager, 0), (std::vector<std::string>{"r1", "r2"}));

    STRUCT_TRV_TASK_PARAM edit = stale;
    edit.m_strProjectName = "改名";
    edit.m_iPassedTime = 0;
    const int step = store->m_tasks[0].m_iCurrentStep;
    store->m_tasks[0].m_iPassedTime = 9;
    manager->slotUpdateTask(edit);
    EXPECT_EQ(store->m_tasks[0].m_strProjectName, "改名");
    EXPECT_EQ(store->m_tasks[0].m_sStatus, Travine::TRV_TASK_IN_PROGRESS);
    EXPECT_EQ(store->m_tasks[0].m_iPassedTime, 9);
    EXPECT_EQ(store->m_tasks[0].m_iCurrentStep, step);
    EXPECT_EQ(store->m_tasks[0].m_iStepCount, TRVTaskHandle::kStepCount);
    EXPECT_EQ(Column(manager, 3).front(), "进行中");

    ASSERT_NE(manager->progressWindow(), nullptr);
    EXPECT_TRUE(manager->progressWindow()->isTimerActive());
    manager->btnStopAll->click();
    EXPECT_NE(TaskLog().find("]终止所有任务..."), std::string::npos) << TaskLog();
    EXPECT_FALSE(manager->progressWindow()->isTimerActive());
    Select(manager, 1);
    manager->btnTaskUp->click();
    EXPECT_EQ(Column(manager, 0), (std::vector<std::string>{"r2", "r1"}));
}

// "新建任务" to the row and the file, "编辑属性" in place, "开始执行" to the job's start.
TEST_F(ManagerTest, NewTaskMadeInTheEditorRunsToItsJob)
{
    TrvTaskManagement* manager = OpenManager();
    ASSERT_NE(manager, nullptr);
    manager->slotAddTask(Task("done", Travine::TRV_TASK_DONE));
    manager->btnNewTask->click();
    auto* editor = VisibleTopLevel<TrvTaskEditInfoPanel>();
    ASSERT_NE(editor, nullptr);
    // The manager's own window's: modal windows over an editor leave 全部终止 usable.
    EXPECT_EQ(editor->parentWidget(), manager->parentWidget() ? manager->parentWidget() : manager);
    EXPECT_TRUE(editor->testAttribute(Qt::WA_DeleteOnClose));
    ASSERT_TRUE(ChooseLayout(editor, layout)) << host->kernelLog();
    BoxOf(editor->groupBoxLayers, 1)->click();
    AcceptRule(editor);
    editor->txtProjectName->setText(QStringLiteral("新任务"));
    editor->txtStartU->setText("1000");
    editor->txtStartV->setText("2000.0");
    QPointer<TrvTaskEditInfoPanel> gone = editor;
    // OK converts the layout first; the editor goes once the task is handed over.
    ASSERT_TRUE(ConfirmTask(editor)) << host->kernelLog();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());
    ASSERT_EQ(store->m_tasks.size(), 2u);
    const std::string id = store->m_tasks[1].m_strID;
    ASSERT_EQ(id.size(), 11u);
    EXPECT_EQ(Column(manager, 1), (std::vector<std::string>{"Pdone", "新任务"}));
    EXPECT_EQ(Column(manager, 3).back(), "未开始");
    EXPECT_EQ(FileTasks(), (std::vector<std::pair<std::string, int>>{{"done", 2}, {id, 0}}));

    Select(manager, 1);
    manager->btnEditTask->click();
    editor = VisibleTopLevel<TrvTaskEditInfoPanel>();
    ASSERT_NE(editor, nullptr);
    editor->txtProjectName->setText(QStringLiteral("改过"));
    editor->btnTRVTaskOk->click();
    EXPECT_EQ(Column(manager, 0), (std::vector<std::string>{"done", id}));
    EXPECT_EQ(Column(manager, 1), (std::vector<std::string>{"Pdone", "改过"}));

    // The done task is passed over; the new one runs its steps up to the job.
    manager->btnStartTask->click();
    ASSERT_NE(manager->progressWindow(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return TaskLog().find("]曝光任务开始...") != std::string::npos; }, kWaitMs))
        << TaskLog() << host->kernelLog();
    for (const char* line : {"【任务已完成】Pdone", "【任务开始】改过", "移动工件台: 1000:2000", "打开TRV文件成功", "SetEDFLayerParam: ",
                             "EDF转换成功", "曝光参数设置完毕", "曝光层设置成功"})
        EXPECT_NE(TaskLog().find(line), std::string::npos) << line << "\n" << TaskLog();
    EXPECT_TRUE(manager->progressWindow()->txtLog->toPlainText().contains(QStringLiteral("曝光任务开始...")));
    EXPECT_TRUE(host->peers().waitForLog("KDT105 PA 200000,400000", 20000));
    // The file follows the sequencer's updates (here a halt: no overlay panel takes the job).
    ASSERT_EQ(store->m_tasks.size(), 2u);
    EXPECT_EQ(FileTasks().back(), (std::pair<std::string, int>{id, store->m_tasks[1].m_sStatus}));
    EXPECT_EQ(FileTasks().front(), (std::pair<std::string, int>{"done", Travine::TRV_TASK_DONE}));
}
