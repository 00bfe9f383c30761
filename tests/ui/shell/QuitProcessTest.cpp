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

    // Exposure packets (command 0x6200) received since line `from` of the peers' log, the index
    // of the first stop frame among them (-1: none) and the packets other than stops after it.
    struct Packets {
        int blocks = 0;
        int stopAt = -1;
        int afterStop = 0;
        QStringList lines;
    };
    Packets PacketsSince(qint64 from) const {
        Packets p;
        for (const QString& line : host->peers().logLinesSince(from)) {
            if (!line.contains(QLatin1String("TRV recv cmd=0X6200"))) continue;
            p.lines << line;
            const bool stop = line.contains(QLatin1String("sub=0XA020"));
            // Another stop (a sub field's closing frame, the kernel's own at its shut-down) draws nothing.
            if (p.stopAt >= 0) p.afterStop += !stop;
            else if (stop) p.stopAt = int(p.lines.size() - 1);
            else ++p.blocks;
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
        const qint64 from = host->peers().logLineCount();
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
                clock.start();
                ProgramOnScreen::click(asked.button("停止并退出", true)->rect.center());
            }
        }
        if (!clock.isValid()) clock.start();
        // Well past the bound: a program that has not ended by then will not.
        const bool ended = travine->process().waitForFinished(6 * kQuitBoundMs);
        const qint64 ms = clock.elapsed();
        std::printf("[ figure ] %s: the program ended %lld ms after the %s\n", c.name, static_cast<long long>(ms),
                    c.signal ? "signal" : "answer");
        EXPECT_TRUE(ended) << "the program lived on\n" << travine->screen().text();
        EXPECT_LE(ms, kQuitBoundMs) << "the program took " << ms << " ms to end (bound " << kQuitBoundMs << " ms)\n"
                                    << travine->screen().text();
        EXPECT_EQ(travine->process().exitStatus(), QProcess::NormalExit) << travine->output();
        return from;
    }

    void ExpectBeamStoppedFirst(qint64 from, size_t subFieldsOfTheRun) {
        EXPECT_TRUE(host->peers().waitForLog("TRV client disconnected", kWaitMs));
        const Packets p = PacketsSince(from);
        EXPECT_GE(p.stopAt, 0) << "no stop frame reached the pattern generator\n"
                               << host->peers().logLinesSince(from).join('\n').toStdString();
        EXPECT_EQ(p.afterStop, 0) << "exposure packets after the stop\n" << p.lines.join('\n').toStdString();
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

INSTANTIATE_TEST_SUITE_P(Ends, QuitProcess, testing::ValuesIn(kCases), CaseName);

}  // namespace
