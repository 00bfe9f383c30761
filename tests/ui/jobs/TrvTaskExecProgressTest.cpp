// The task run progress window on the real task store, driven by the real sequencer's signals:
// table, counts, times and bars of the tick, the log line, closing, and the stacked images.

#include "jobs/TrvTaskExecProgress.h"

#include "TaskRecords.h"
#include "shell/TRVTaskHandle.h"
#include "support/QtMessageGuard.h"
#include "support/TestSupport.h"
#include "support/UiHost.h"

#include <QAbstractItemModel>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTableView>
#include "exposure/ExposureControl.h"

#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

using Travine::STRUCT_TRV_TASK_PARAM;
using travine::test::QtMessageLog;
using travine::test::TempDir;
using travine::test::UiHost;
using travine::test::UiHostOptions;

namespace fs = std::filesystem;

namespace {

constexpr int64_t kDayMs = 24LL * 60 * 60 * 1000;

QDateTime ClockAt(int64_t msOfDay)
{
    return QDateTime(QDate(2026, 12, 15), QTime::fromMSecsSinceStartOfDay(int(((msOfDay % kDayMs) + kDayMs) % kDayMs)));
}

struct TaskSpec {
    int16_t status;
    int32_t allTime;
    int32_t passedTime;
    int32_t step;
    int32_t stepCount;
};

STRUCT_TRV_TASK_PARAM MakeTask(const TaskSpec& spec, int n)
{
    STRUCT_TRV_TASK_PARAM task;
    task.m_strID = std::to_string(100 + n);
    task.m_strProjectName = "项目" + std::to_string(n);
    task.m_strTaskType = Travine::TRV_TASK_TYPE_EXPOSURE;
    task.m_sStatus = spec.status;
    task.m_iAllTime = spec.allTime;
    task.m_iPassedTime = spec.passedTime;
    task.m_iCurrentStep = spec.step;
    task.m_iStepCount = spec.stepCount;
    return task;
}

class ProgressWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        travine::test::EnsureUiApplication();
        UiHostOptions options;
        options.startPeers = false;
        host = std::make_unique<UiHost>(options);
        store = &jobs_test::FreshStore();
        sequencer = TRVTaskHandle::instance();
        window = std::make_unique<TrvTaskExecProgress>(nullptr, sequencer);
        // As the task manager connects it.
        QObject::connect(sequencer, &TRVTaskHandle::sigLog, window.get(), &TrvTaskExecProgress::slotLog);
        QObject::connect(sequencer, &TRVTaskHandle::sigStartTime, window.get(), &TrvTaskExecProgress::slotStartTime);
        QObject::connect(sequencer, &TRVTaskHandle::sigCurrentTaskStart, window.get(),
                         &TrvTaskExecProgress::slotCurrentTaskStart);
        QObject::connect(sequencer, &TRVTaskHandle::sigStartExposureOrOverLay, window.get(),
                         &TrvTaskExecProgress::slotStartExposureOrOverLay);
    }
    void TearDown() override
    {
        window.reset();
        jobs_test::FreshStore();
    }

    QString cell(int row, int column) const
    {
        QAbstractItemModel* model = window->tableViewLeaveTaskList->model();
        return model->data(model->index(row, column)).toString();
    }

    std::unique_ptr<UiHost> host;
    TRVTaskStore* store = nullptr;
    TRVTaskHandle* sequencer = nullptr;
    std::unique_ptr<TrvTaskExecProgress> window;
};

TEST_F(ProgressWindowTest, FormatDuration)
{
    const std::pair<int, const char*> cases[] = {
        {0, "00秒"},      {5, "05秒"},          {59, "59秒"},           {60, "01分00秒"},
        {3599, "59分59秒"}, {3600, "01时00分00秒"}, {3725, "01时02分05秒"}, {360000, "100时00分00秒"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(TrvTaskExecProgress::formatDuration(seconds), QString::fromUtf8(text)) << seconds;
}

// Before any run the figures are the list's own, never a form's placeholders: four tasks, two
// still to run (the one not started and the one under way; not the failed one), 已耗时 the done
// task's minute, 预计还将耗时 the two estimates of a minute.
TEST_F(ProgressWindowTest, OpenedWithoutARunShowsTheTableAndTheListsFigures)
{
    store->m_tasks = {MakeTask({0, 60, 0, 0, 1}, 1), MakeTask({1, 60, 0, 0, 1}, 2), MakeTask({2, 60, 60, 0, 1}, 3),
                      MakeTask({3, 60, 0, 0, 1}, 4)};
    window = std::make_unique<TrvTaskExecProgress>(nullptr, sequencer);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("任务进度"));
    QAbstractItemModel* model = window->tableViewLeaveTaskList->model();
    ASSERT_EQ(model->rowCount(), 4);
    EXPECT_EQ(model->headerData(3, Qt::Horizontal).toString(), QStringLiteral("任务状态"));
    EXPECT_EQ(cell(0, 0), QStringLiteral("101"));
    EXPECT_EQ(cell(1, 1), QStringLiteral("项目2"));
    EXPECT_EQ(cell(2, 2), QStringLiteral("曝光任务"));
    const char* states[] = {"未开始", "进行中", "已完成", "异常"};
    for (int row = 0; row < 4; ++row)
        EXPECT_EQ(cell(row, 3), QString::fromUtf8(states[row]));
    EXPECT_EQ(window->txtAllTaskCount->text(), QStringLiteral("4"));
    EXPECT_EQ(window->txtLeaveTaskCount->text(), QStringLiteral("2"));
    EXPECT_EQ(window->txtAllTakeTime->text(), QStringLiteral("01分00秒"));
    EXPECT_EQ(window->txtLeaveTime->text(), QStringLiteral("02分00秒"));
    EXPECT_FALSE(window->isTimerActive());
    EXPECT_EQ(window->lbl_img->text(), QStringLiteral("暂无图像"));

    QSignalSpy closed(window.get(), &TrvTaskExecProgress::sigClose);
    QSignalSpy stopped(sequencer, &TRVTaskHandle::sigStopAllTask);
    window->show();
    window->close();
    EXPECT_EQ(closed.count(), 1);
    EXPECT_EQ(stopped.count(), 0);  // the run goes on
    EXPECT_EQ(store->m_tasks.size(), 4u);
}

// 全部终止 does not freeze the window at the click: once the sequencer records the task's end,
// the window shows it (异常, nothing left to run, no time still needed), the stopped task's time
// stays what it was, and the tick ends.
TEST_F(ProgressWindowTest, AfterStopAllItShowsTheSequencersFinalState)
{
    sequencer->slotTaskStart();
    const int64_t start = sequencer->startTime();
    store->m_tasks = {MakeTask({1, 361, 0, 9, 11}, 0)};
    store->m_iCurrentIndex = 0;
    window = std::make_unique<TrvTaskExecProgress>(nullptr, sequencer);
    QObject::connect(sequencer, &TRVTaskHandle::sigStartTime, window.get(), &TrvTaskExecProgress::slotStartTime);
    int64_t now = start + 12'000;
    window->setClock([&] { return ClockAt(now); });
    emit sequencer->sigStartTime();
    window->onTimerTick();
    EXPECT_EQ(window->txtLeaveTaskCount->text(), QStringLiteral("1"));
    EXPECT_EQ(cell(0, 3), QStringLiteral("进行中"));

    window->slotStopTime();
    store->m_tasks[0].m_sStatus = Travine::TRV_TASK_ABNORMAL;  // the sequencer's record of the stop
    window->slotTaskListChanged();
    EXPECT_EQ(cell(0, 3), QStringLiteral("异常"));
    EXPECT_EQ(window->txtLeaveTaskCount->text(), QStringLiteral("0"));
    EXPECT_EQ(window->txtLeaveTime->text(), QStringLiteral("00秒"));
    EXPECT_EQ(window->txtAllTakeTime->text(), QStringLiteral("12秒"));
    now += 100'000;
    window->onTimerTick();
    EXPECT_EQ(store->m_tasks[0].m_iPassedTime, 12) << "a stopped task's time ran on";
    EXPECT_FALSE(window->isTimerActive());
}

struct TickCase {
    const char* name;
    std::vector<TaskSpec> tasks;
    int currentIndex;
    int64_t elapsedMs;  // from the sequencer's start time to the window's clock
    const char* allCount;
    const char* leaveCount;
    const char* takeTime;
    const char* leaveTime;
    int currentBar;
    int allBar;
    bool timerActive;
};

TEST_F(ProgressWindowTest, TickComputesCountsTimesAndBars)
{
    // The real sequencer notes its start time on an empty list and ends the run.
    sequencer->slotTaskStart();
    ASSERT_FALSE(sequencer->isRunning());
    const int64_t start = sequencer->startTime();

    const std::vector<TickCase> cases = {
        // Before its job has started a task has sent no sub field: its share is 0, and all of
        // its estimate is still to come however long it has run.
        {"task past its estimate", {{1, 10, 0, 5, 11}, {0, 30, 0, 0, 1}}, 0, 20'000, "2", "2", "20秒", "40秒", 0, 0, true},
        {"failed task", {{2, 40, 40, 0, 1}, {3, 100, 7, 0, 1}, {1, 100, 0, 2, 11}}, 2, 50'000, "3", "1", "01分37秒", "01分40秒", 0,
         33, true},
        // An estimate of 0 is no estimate, and no share of the task done.
        {"zero estimate and step count", {{1, 0, 0, 0, 0}}, 0, 3'000, "1", "1", "03秒", "无估计", 0, 0, true},
        {"across midnight", {{1, 7200, 0, 3, 11}}, 0, kDayMs - 1'000, "1", "1", "23时59分59秒", "02时00分00秒", 0, 0, true},
        {"index beyond the list", {{2, 10, 12, 0, 1}}, 5, 1'000, "1", "0", "12秒", "00秒", 100, 100, false},
    };
    for (const TickCase& c : cases) {
        SCOPED_TRACE(c.name);
        window = std::make_unique<TrvTaskExecProgress>(nullptr, sequencer);
        QObject::connect(sequencer, &TRVTaskHandle::sigStartTime, window.get(), &TrvTaskExecProgress::slotStartTime);
        store->m_tasks.clear();
        for (size_t i = 0; i < c.tasks.size(); ++i)
            store->m_tasks.push_back(MakeTask(c.tasks[i], int(i)));
        store->m_iCurrentIndex = c.currentIndex;
        window->setClock([&] { return ClockAt(start + c.elapsedMs); });
        emit sequencer->sigStartTime();
        ASSERT_TRUE(window->isTimerActive());
        window->onTimerTick();

        EXPECT_EQ(window->txtAllTaskCount->text(), QString::fromUtf8(c.allCount));
        EXPECT_EQ(window->txtLeaveTaskCount->text(), QString::fromUtf8(c.leaveCount));
        EXPECT_EQ(window->txtAllTakeTime->text(), QString::fromUtf8(c.takeTime));
        EXPECT_EQ(window->txtLeaveTime->text(), QString::fromUtf8(c.leaveTime));
        EXPECT_EQ(window->progressBarCurrentTask->value(), c.currentBar);
        EXPECT_EQ(window->progressBarAllTask->value(), c.allBar);
        EXPECT_EQ(window->isTimerActive(), c.timerActive);
        if (const STRUCT_TRV_TASK_PARAM* current = store->taskAt(c.currentIndex)) {
            EXPECT_EQ(current->m_iPassedTime, int32_t(c.elapsedMs / 1000));
        }
        EXPECT_GE(store->m_iPassedTime, 0);
        EXPECT_GE(store->m_iAllTime, store->m_iPassedTime);
    }
}

// Once the task's job has started, the current task's share is the kernel's count of sub fields
// sent over those of the task's layers (not the time against an estimate of 0); a task that
// fails keeps its time in 已耗时, which never goes back.
TEST_F(ProgressWindowTest, TheCurrentTaskFollowsTheSubFieldsSentAndTheTimeSpentNeverGoesBack)
{
    sequencer->slotTaskStart();
    const int64_t start = sequencer->startTime();
    store->m_tasks = {MakeTask({1, 0, 0, 9, 11}, 0), MakeTask({0, 0, 0, 0, 1}, 1)};
    store->m_iCurrentIndex = 0;
    int64_t now = start + 9'000;
    window->setClock([&] { return ClockAt(now); });
    emit sequencer->sigStartTime();
    Travine::CExposureProgressInfo& progress = Travine::CExposureControl::GetInstance()->GetExposureProgressInfo();
    progress.Reset();
    progress.SetTXNum(8);
    progress.SetTXIndex(6);
    window->onTimerTick();
    EXPECT_EQ(window->progressBarCurrentTask->value(), 0) << "the counters are not yet this task's";
    window->slotStartExposureOrOverLay();
    window->onTimerTick();
    EXPECT_EQ(window->progressBarCurrentTask->value(), 62);
    EXPECT_EQ(window->progressBarAllTask->value(), 31);
    EXPECT_EQ(window->txtLeaveTime->text(), QStringLiteral("无估计"));
    EXPECT_EQ(window->txtAllTakeTime->text(), QStringLiteral("09秒"));

    store->m_tasks[0].m_sStatus = Travine::TRV_TASK_ABNORMAL;
    store->m_iCurrentIndex = 1;
    store->m_tasks[1].m_sStatus = Travine::TRV_TASK_IN_PROGRESS;
    now = start + 4'000;  // the next task's clock reads less than the failed one took
    window->onTimerTick();
    EXPECT_EQ(window->txtAllTakeTime->text(), QStringLiteral("13秒"));
    progress.Reset();
}

// 预计还将耗时 is the current task's estimate times the share of its sub fields not yet sent,
// plus the tasks still to run: a task that runs slower than its estimate is not shown nearly
// done (estimate minus time spent said 12分27秒 with 1 min 16 s left, and 00秒 once past it).
TEST_F(ProgressWindowTest, TheTimeStillNeededFollowsTheSubFieldsNotYetSent)
{
    sequencer->slotTaskStart();
    const int64_t start = sequencer->startTime();
    store->m_tasks = {MakeTask({1, 600, 0, 9, 11}, 0), MakeTask({0, 120, 0, 0, 1}, 1)};
    store->m_iCurrentIndex = 0;
    int64_t now = start + 100'000;
    window->setClock([&] { return ClockAt(now); });
    emit sequencer->sigStartTime();
    window->slotStartExposureOrOverLay();
    Travine::CExposureProgressInfo& progress = Travine::CExposureControl::GetInstance()->GetExposureProgressInfo();
    progress.Reset();
    progress.SetTXNum(400);
    struct Step {
        int txIndex;  // the sub field being written, from 1
        int64_t elapsedMs;
        const char* leaveTime;
    };
    // 600 s x (1 - sent / 400) + 120 s, whatever the clock says.
    for (const Step& step : {Step{1, 100'000, "12分00秒"}, Step{201, 500'000, "07分00秒"}, Step{301, 900'000, "04分30秒"},
                             Step{401, 2'000'000, "02分00秒"}}) {
        SCOPED_TRACE(step.txIndex);
        progress.SetTXIndex(int16_t(step.txIndex));
        now = start + step.elapsedMs;
        window->onTimerTick();
        EXPECT_EQ(window->txtLeaveTime->text(), QString::fromUtf8(step.leaveTime));
    }
    EXPECT_DOUBLE_EQ(TrvTaskExecProgress::RemainingSeconds(600, 0.5), 300);
    EXPECT_DOUBLE_EQ(TrvTaskExecProgress::RemainingSeconds(600, 1.5), 0);
    EXPECT_DOUBLE_EQ(TrvTaskExecProgress::RemainingSeconds(-5, 0.5), 0);
    progress.Reset();
}

TEST_F(ProgressWindowTest, FinishedRunShowsFullBarsAndStopsTheTimer)
{
    // A list whose tasks are all done: the sequencer walks past them and reports no task left.
    store->m_tasks = {MakeTask({2, 30, 40, 0, 1}, 1), MakeTask({2, 30, 25, 0, 1}, 2)};
    sequencer->slotTaskStart();
    EXPECT_EQ(store->m_iCurrentIndex, 2);
    ASSERT_TRUE(window->isTimerActive());
    window->onTimerTick();
    EXPECT_EQ(window->txtAllTaskCount->text(), QStringLiteral("2"));
    EXPECT_EQ(window->txtLeaveTaskCount->text(), QStringLiteral("0"));
    EXPECT_EQ(window->txtAllTakeTime->text(), QStringLiteral("01分05秒"));
    EXPECT_EQ(window->txtLeaveTime->text(), QStringLiteral("00秒"));
    EXPECT_EQ(window->progressBarCurrentTask->value(), 100);
    EXPECT_EQ(window->progressBarAllTask->value(), 100);
    EXPECT_FALSE(window->isTimerActive());
    EXPECT_TRUE(window->txtLog->toPlainText().contains(QStringLiteral("【所有任务已执行完毕】")));

    // The empty list, on the real timer: both counts 0, both times 00秒, both bars 100, stopped.
    jobs_test::FreshStore();
    window = std::make_unique<TrvTaskExecProgress>(nullptr, sequencer);
    QObject::connect(sequencer, &TRVTaskHandle::sigStartTime, window.get(), &TrvTaskExecProgress::slotStartTime);
    window->setTickInterval(5);
    sequencer->slotTaskStart();
    ASSERT_TRUE(window->isTimerActive());
    QTRY_VERIFY_WITH_TIMEOUT(!window->isTimerActive(), 5000);
    EXPECT_EQ(window->txtAllTaskCount->text(), QStringLiteral("0"));
    EXPECT_EQ(window->txtLeaveTaskCount->text(), QStringLiteral("0"));
    EXPECT_EQ(window->txtAllTakeTime->text(), QStringLiteral("00秒"));
    EXPECT_EQ(window->txtLeaveTime->text(), QStringLiteral("00秒"));
    EXPECT_EQ(window->progressBarCurrentTask->value(), 100);
    EXPECT_EQ(window->progressBarAllTask->value(), 100);
}

TEST_F(ProgressWindowTest, LogLineFollowsAnEmptyLine)
{
    window->setClock([] { return QDateTime(QDate(2026, 12, 15), QTime(18, 23, 0)); });
    emit sequencer->sigLog(QStringLiteral("EDF转换成功"));
    const QStringList lines = window->txtLog->toPlainText().split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[lines.size() - 2], QString());
    EXPECT_EQ(lines.last(), QStringLiteral("[2026-12-15 18:23:00]EDF转换成功"));
}

// Writes a 64 x 64 PNG: fill colour, with an optional quadrant colour in the top-left and
// bottom-right quadrants.
void WriteImage(const fs::path& path, QColor fill, QColor topLeft = {}, QColor bottomRight = {})
{
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(fill);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            if (topLeft.isValid())
                image.setPixelColor(x, y, topLeft);
            if (bottomRight.isValid())
                image.setPixelColor(x + 32, y + 32, bottomRight);
        }
    ASSERT_TRUE(image.save(QString::fromStdString(path.string())));
}

int LabelChildren(const QLabel* label)
{
    return int(label->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly).size());
}

TEST_F(ProgressWindowTest, TaskAndJobStartStackTheImages)
{
    TempDir data;
    const fs::path edf = data.path() / "edf";
    fs::create_directories(edf / "l3_tp.png" / "inside");  // exists, cannot be deleted
    STRUCT_TRV_TASK_PARAM task = MakeTask({1, 600, 0, 0, 11}, 1);
    for (const char* name : {"l1", "l2", "l3"}) {
        Travine::STRUCT_EXPOSURE_LAYER_UI_INFO layer;
        layer.m_strLayerName = std::string("L") + name[1];
        layer.m_strFilePath = (edf / (std::string(name) + ".edf")).string();
        task.m_exposureLayers.push_back(layer);
    }
    WriteImage(edf / "l1_tp.png", Qt::green);
    WriteImage(edf / "l2_tp.png", Qt::green);
    WriteImage(edf / "__field.png", Qt::green);
    WriteImage(edf / "__ALL_field.png", Qt::green);
    WriteImage(edf / "l1.bmp", Qt::green);
    WriteImage(data.path() / "bottom.png", Qt::blue);
    WriteImage(data.path() / "top.png", Qt::white, Qt::red, QColor(250, 250, 250));
    task.m_smImgs = (data.path() / "bottom.png").string() + "," + (data.path() / "top.png").string() + "," +
                    (data.path() / "missing.png").string();
    store->m_tasks = {task};
    window->show();

    QtMessageLog log;
    emit sequencer->sigCurrentTaskStart();
    for (const char* gone : {"l1_tp.png", "l2_tp.png", "__field.png", "__ALL_field.png"})
        EXPECT_FALSE(fs::exists(edf / gone)) << gone;
    EXPECT_TRUE(fs::exists(edf / "l1.bmp"));
    EXPECT_TRUE(log.has(QStringLiteral("无法删除图像文件")));
    EXPECT_EQ(window->lbl_img->text(), QString());
    EXPECT_EQ(LabelChildren(window->lbl_img), 2);  // lbl_overlay went, the two task images came

    // White shows what lies below; red and a pixel of 250 stay opaque.
    const QImage shown = window->lbl_img->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const auto colourAt = [&](double fx, double fy) { return shown.pixelColor(int(fx * shown.width()), int(fy * shown.height())); };
    EXPECT_EQ(colourAt(0.25, 0.25), QColor(Qt::red));
    EXPECT_EQ(colourAt(0.75, 0.25), QColor(Qt::blue));
    EXPECT_EQ(colourAt(0.25, 0.75), QColor(Qt::blue));
    EXPECT_EQ(colourAt(0.75, 0.75), QColor(250, 250, 250));

    // The job start loads what exists and records it; the tick's refresh adds the rest.
    WriteImage(edf / "l1_tp.png", Qt::green);
    WriteImage(edf / "__ALL_field.png", Qt::green);
    emit sequencer->sigStartExposureOrOverLay();
    EXPECT_EQ(LabelChildren(window->lbl_img), 2 + 2 * 3 + 1);
    EXPECT_EQ(window->m_mapLayerBmpLabel.size(), 1u);
    EXPECT_EQ(window->m_mapLayerBmpLabel.count("L1"), 1u);
    EXPECT_EQ(window->m_mapLayerTpLabel.size(), 1u);
    EXPECT_FALSE(window->m_mapLayerTpLabel.at("L1")->pixmap().isNull());
    EXPECT_EQ(window->m_mapAllFieldLabel.count("allFiledImg"), 1u);
    EXPECT_TRUE(window->m_mapOneFieldLabel.empty());

    window->setClock([&] { return ClockAt(sequencer->startTime() + 2000); });
    window->onTimerTick();
    EXPECT_EQ(window->m_mapLayerTpLabel.size(), 3u);
    EXPECT_TRUE(window->m_mapLayerTpLabel.at("L2")->pixmap().isNull());
    ASSERT_EQ(window->m_mapOneFieldLabel.count("oneFiledImg"), 1u);
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(window->m_mapOneFieldLabel.at("oneFiledImg")->graphicsEffect());
    ASSERT_NE(effect, nullptr);
    EXPECT_DOUBLE_EQ(effect->opacity(), 0.1);
    EXPECT_EQ(LabelChildren(window->lbl_img), 2 + 2 * 3 + 1 + 2 + 1);
    window->onTimerTick();  // a second refresh reuses the recorded labels
    EXPECT_EQ(LabelChildren(window->lbl_img), 2 + 2 * 3 + 1 + 2 + 1);

    // A task without exposure layers deletes nothing by name; its folder images have no path.
    store->m_tasks[0].m_exposureLayers.clear();
    WriteImage(edf / "l2_tp.png", Qt::green);
    emit sequencer->sigCurrentTaskStart();
    emit sequencer->sigStartExposureOrOverLay();
    window->onTimerTick();
    EXPECT_TRUE(fs::exists(edf / "l2_tp.png"));
    EXPECT_TRUE(window->m_mapAllFieldLabel.at("allFiledImg")->pixmap().isNull());
    EXPECT_TRUE(window->m_mapOneFieldLabel.at("oneFiledImg")->pixmap().isNull());
}

}  // namespace
