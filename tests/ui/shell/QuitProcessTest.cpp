// Quitting Travine during an exposure, Travine as its own process on an X server with a window
// manager, against mockrig's peers in this process (which record every packet they receive):
// the exposure is started through the exposure window by clicks, then the program is signalled
// by pid or closed through the window manager. The beam goes first: the stop frame reaches the
// pattern generator, no exposure packet follows it, the batch's task is recorded as stopped,
// and the process is gone within 5 s, whatever window is still up.
#include "PeerHost.h"
#include "jobs/TrvTaskListFile.h"
#include "exposure_db/DBManager.h"
#include "jobs/TrvTaskParam.h"
#include "shell/TRVTaskStore.h"
#include "support/ProgramOnScreen.h"
#include "support/RectLayout.h"
#include "support/UiHost.h"
#include "ui/exposure/ExposureUiTestHost.h"

#include <QElapsedTimer>
#include <cmath>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <csignal>

namespace {

using travine::test::ProgramOnScreen;
using travine::test::Screen;

constexpr int kWaitMs = 90000;
// The bound the program's end must keep after the signal or the answer.
constexpr int kQuitBoundMs = 5000;

struct QuitCase {
    const char* name;
    int signal;  // 0: the window manager's close, answered 停止并退出
};

const QuitCase kCases[] = {
    {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}, {"SIGQUIT", SIGQUIT}, {"CloseButton", 0},
};

std::string CaseName(const testing::TestParamInfo<QuitCase>& info) { return info.param.name; }

class QuitProcess : public testing::TestWithParam<QuitCase> {
protected:
    void SetUp() override {
        if (!travine::test::HaveXDriver()) GTEST_SKIP() << "no X server or no xdotool";
        travine::test::UiHostOptions options;
        // Slowed a hundredfold: each sub field takes a good part of a second.
        options.peerSpeedFactor = 0.01;
        options.keys = {{"ExposureInfo/OpenExposureModel", "1"}};
        host = std::make_unique<travine::test::UiHost>(options);
    }
    void TearDown() override {
        travine.reset();
        host.reset();
    }

    void Start() {
        const auto program = travine::test::PlaceProgram(TRAVINE_PROGRAM, host->folder());
        travine = std::make_unique<ProgramOnScreen>(program, host->folder().path() / "probe");
        Screen s;
        ASSERT_TRUE(travine->waitFor([](const Screen& now) { return now.subWindow("曝光控制") != nullptr; }, kWaitMs, &s))
            << "the main window with its exposure window\n" << s.text() << travine->output();
        ASSERT_TRUE(host->peers().waitForLog("TRV client connected", kWaitMs));
    }

    // The exposure packets (command 0x6200) received since line `from` of the peers' log: the
    // sub fields' blocks (0xA021) among them, and whether the last one is a stop (0xA020).
    struct Packets {
        int blocks = 0;
        bool endsWithStop = false;
        QStringList lines;
    };
    Packets PacketsSince(qint64 from) const {
        Packets p;
        for (const QString& line : host->peers().logLinesSince(from)) {
            if (!line.contains(QLatin1String("TRV recv cmd=0X6200"))) continue;
            p.lines << line;
            p.blocks += line.contains(QLatin1String("sub=0XA021"));
            p.endsWithStop = line.contains(QLatin1String("sub=0XA020"));
        }
        return p;
    }
    // Exposure packets the pattern generator has finished so far.
    int PacketsSoFar() const { return host->peers().finishedPacketCount(); }
    // Sub fields the kernel has written to their end.
    size_t SubFieldsWritten() const {
        const std::string log = host->kernelLog(), what = "DealSubField Exposure OK!";
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    }

    // Ends the program as the case says and checks it is gone within the bound; the peers'
    // log line at which the end began.
    qint64 EndAndMeasure(const QuitCase& c) {
        qint64 from = host->peers().logLineCount();
        QElapsedTimer clock;
        if (c.signal != 0) {
            clock.start();
            EXPECT_TRUE(travine->signal(c.signal));
        } else {
            const Screen s = travine->screen();
            const travine::test::ScreenItem* main = s.windowStartingWith("Travine-");
            EXPECT_NE(main, nullptr) << s.text();
            if (!main) return from;
            ProgramOnScreen::closeByWindowManager(main->window);
            Screen asked;
            const bool question = travine->waitFor(
                [](const Screen& now) { return now.button("停止并退出", true) != nullptr; }, kWaitMs, &asked);
            EXPECT_TRUE(question) << "no question about the running exposure\n" << asked.text();
            if (question) {
                EXPECT_TRUE(asked.window("退出")) << asked.text();
                EXPECT_TRUE(asked.button("取消", true)) << asked.text();
                from = host->peers().logLineCount();
                // A click that came before the window system had the box in place (the window
                // manager places a new box after Qt shows it) reaches nothing: clicked again at
                // its place read afresh, the clock counting from the click that answered.
                for (int attempt = 0; attempt < 5; ++attempt) {
                    const travine::test::ScreenItem* stop = asked.button("停止并退出", true);
                    if (!stop || travine->process().state() == QProcess::NotRunning)
                        break;
                    clock.start();
                    ProgramOnScreen::click(stop->rect.center());
                    const bool answered = QTest::qWaitFor(
                        [&] {
                            travine->output();
                            if (travine->process().state() == QProcess::NotRunning) return true;
                            asked = travine->screen();
                            return asked.complete && asked.button("停止并退出", true) == nullptr;
                        },
                        3000);
                    if (answered) break;
                }
            }
        }
        if (!clock.isValid()) clock.start();
        // Well past the bound: a program that has not ended by then will not.
        const bool ended = travine->process().state() == QProcess::NotRunning ||
                           travine->process().waitForFinished(6 * kQuitBoundMs);
        const qint64 ms = clock.elapsed();
        std::printf("[ figure ] %s: the program ended %lld ms after the %s\n", c.name, static_cast<long long>(ms),
                    c.signal ? "signal" : "answer");
        EXPECT_TRUE(ended) << "the program lived on\n" << travine->screen().text();
        EXPECT_LE(ms, kQuitBoundMs) << "the program took " << ms << " ms to end (bound " << kQuitBoundMs << " ms)\n"
                                    << travine->screen().text();
        EXPECT_EQ(travine->process().exitStatus(), QProcess::NormalExit) << travine->output();
        return from;
    }

    // From the moment the end began: the stop is the last the pattern generator got, and at most
    // the one block under way at that moment went before it (each sub field is one block).
    void ExpectBeamStoppedFirst(qint64 from, size_t subFieldsOfTheRun) {
        EXPECT_TRUE(host->peers().waitForLog("TRV client disconnected", kWaitMs));
        const Packets p = PacketsSince(from);
        EXPECT_TRUE(p.endsWithStop) << "the stop frame was not the last packet\n" << p.lines.join('\n').toStdString();
        EXPECT_LE(p.blocks, 1) << "blocks after the end began\n" << p.lines.join('\n').toStdString();
        EXPECT_LT(SubFieldsWritten(), subFieldsOfTheRun) << "the exposure ran to its end";
        const std::string log = host->kernelLog();
        EXPECT_NE(log.find("CExposureControl::StopExposure!"), std::string::npos) << log;
        EXPECT_NE(log.find("CTravineInitInterface::UnInit Success!"), std::string::npos) << log;
    }

    std::unique_ptr<travine::test::UiHost> host;
    std::unique_ptr<ProgramOnScreen> travine;
};

TEST_P(QuitProcess, DuringASingleExposureStopsTheBeamAndEnds) {
    const QuitCase c = GetParam();
    // The layer goes into the program folder's database before the program opens it.
    std::filesystem::create_directories(host->folder().path() / "DataBase");
    Travine::CDBManager::GetInstance()->Open();
    exposuretest::MakeLayer(7, 40, 6);  // 36 sub fields of 40 figures: about a second each
    ASSERT_FALSE(HasFailure());
    Start();
    ASSERT_FALSE(HasFatalFailure());
    // 曝光控制 unfolded (a double click on its title bar), its layer chosen, the start clicked.
    // The window may not take the first double click while it is still being mapped and laid out.
    bool unfolded = false;
    for (int attempt = 0; attempt < 20 && !unfolded; ++attempt) {
        const travine::test::ScreenItem* title = travine->screen().subWindow("曝光控制");
        if (title) ProgramOnScreen::click(title->rect.topLeft() + QPoint(60, 12), 2);
        unfolded = travine->waitFor([](const Screen& now) { return now.button("pushButtonExposureLayer"); }, 3000);
    }
    ASSERT_TRUE(unfolded) << "the exposure window did not unfold\n" << travine->screen().text();
    ASSERT_TRUE(travine->clickButton("pushButtonExposureLayer"));
    ASSERT_TRUE(travine->clickButton("pushButtonConfirm"));
    ASSERT_TRUE(travine->waitFor([](const Screen& now) { return now.button("pushButtonConfirm") == nullptr; }, kWaitMs));
    ASSERT_TRUE(travine->clickButton("controlExpBtn"));
    Screen running;
    ASSERT_TRUE(travine->waitFor([](const Screen& now) { return now.button("pushButtonStop") != nullptr; }, kWaitMs,
                                 &running))
        << "no progress window\n" << running.text() << host->kernelLog();
    ASSERT_TRUE(QTest::qWaitFor([&] { return SubFieldsWritten() >= 1; }, kWaitMs)) << "the exposure did not run\n"
                                                                                  << host->kernelLog();

    const qint64 from = EndAndMeasure(c);
    ASSERT_FALSE(travine->running()) << "the program lived on";
    ExpectBeamStoppedFirst(from, 36);
}

// The exposure parameters the kernel starts with on a sub field of 100 um (its dose check holds).
Travine::ExposureControlInfo StartingExposureParameters() {
    Travine::ExposureControlInfo r;
    r.WriteFieldSize = 100.0;
    r.MinStepSize = r.WriteFieldSize / 65535.0;
    r.BeamCurrent = 0.03;
    r.AreaPixel = 10;
    r.AreaDwellTime = 0.0081;
    r.AreaStepSize = std::sqrt(r.AreaDwellTime * r.BeamCurrent);
    r.AreaBeamSpeed = r.AreaStepSize / r.AreaDwellTime;
    r.AreaDose = r.AreaDwellTime * r.BeamCurrent * 100.0 / (r.AreaStepSize * r.AreaStepSize);
    r.LinePixel = 10;
    r.LineDwellTime = 0.0052;
    r.LineStepSize = r.BeamCurrent * r.LineDwellTime * 100.0;
    r.LineBeamSpeed = r.LineStepSize / r.LineDwellTime;
    r.LineDose = r.BeamCurrent * r.LineDwellTime * 10000.0 / r.LineStepSize;
    r.DotDwellTime = 0.001;
    r.DotDose = r.DotDwellTime * r.BeamCurrent * 1000.0;
    return r;
}

// A batch of two exposure tasks on a layout of 6 x 6 sub fields of 100 um, each with a few
// squares of layer 1; the first task's job is under way when the program is ended.
TEST_P(QuitProcess, DuringABatchStopsTheBeamRecordsTheTaskStoppedAndEnds) {
    const QuitCase c = GetParam();
    std::vector<travine::test::LayoutRect> rects;
    for (int r = 0; r < 6; ++r)
        for (int col = 0; col < 6; ++col)
            for (int k = 0; k < 8; ++k) {
                const double x = col * 100000.0 + 5000 + k * 11000, y = r * 100000.0 + 5000;
                rects.push_back({1, x, y, x + 8000, y + 8000});
            }
    const std::filesystem::path layout = host->folder().path() / "Dest" / "batch.trv";
    ASSERT_TRUE(travine::test::WriteRectLayout(layout, rects, Travine::STRUCT_WORK_AREA_PARAM{true, 0, 0, 600, 600}));
    TRVTaskStore& store = *TRVTaskStore::instance();
    store.m_tasks.clear();
    store.m_iCurrentIndex = 0;
    for (const char* id : {"1000000001", "1000000002"}) {
        Travine::STRUCT_TRV_TASK_PARAM task;
        task.m_strID = id;
        task.m_strProjectName = std::string("P") + id;
        task.m_strTaskType = Travine::TRV_TASK_TYPE_EXPOSURE;
        task.m_strTRVFilePath = layout.string();
        task.m_exposureUIParam = StartingExposureParameters();
        task.m_exposureLayerIds = {1};
        store.m_tasks.push_back(task);
    }
    TrvTaskListFile list(store);
    ASSERT_TRUE(list.saveTaskList());
    const QString listPath = TrvTaskListFile::taskListFilePath();

    Start();
    ASSERT_FALSE(HasFatalFailure());
    // 窗口 -> 任务管理器 -> 开始执行.
    Screen s = travine->screen();
    ASSERT_TRUE(s.menuEntry("窗口")) << s.text();
    bool opened = false;
    for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
        ProgramOnScreen::click(travine->screen().menuEntry("窗口")->rect.center());
        if (!travine->waitFor([](const Screen& now) { return now.menuEntry("任务管理器") != nullptr; }, 3000)) continue;
        ProgramOnScreen::click(travine->screen().menuEntry("任务管理器")->rect.center());
        opened = travine->waitFor([](const Screen& now) { return now.button("btnStartTask") != nullptr; }, 5000);
    }
    ASSERT_TRUE(opened) << "no task manager\n" << travine->screen().text();
    ASSERT_TRUE(travine->clickButton("btnStartTask"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return SubFieldsWritten() >= 1; }, kWaitMs))
        << "the batch's exposure did not run\n" << travine->screen().text() << host->kernelLog();

    const qint64 from = EndAndMeasure(c);
    ASSERT_FALSE(travine->running()) << "the program lived on";
    ExpectBeamStoppedFirst(from, 36);
    // The saved list: the task under way stopped (异常), the next one not started.
    QFile saved(listPath);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QJsonArray tasks = QJsonDocument::fromJson(saved.readAll()).object().value("m_tasks").toArray();
    ASSERT_EQ(tasks.size(), 2);
    EXPECT_EQ(tasks[0].toObject().value("m_sStatus").toInt(), Travine::TRV_TASK_ABNORMAL);
    EXPECT_EQ(tasks[1].toObject().value("m_sStatus").toInt(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, QuitProcess, testing::ValuesIn(kCases), CaseName);

}  // namespace
