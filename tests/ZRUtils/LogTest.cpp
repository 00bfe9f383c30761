/*
 * Tests CLog, which manages named spdlog loggers and the sinks they share. Callbacks get each line
 * with its time, level, logger name and text, so most tests switch the console off and collect
 * lines in a local Seen. The instance belongs to the process and the callbacks point at locals, so
 * each test calls exitInstance() before those locals go out of scope.
 */
#include "ZRUtils/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/TestSupport.h"

using Zerra::Utils::CLog;
using Zerra::Utils::LogCfg_t;
using travine::test::TempDir;

namespace {

struct Seen {
    std::mutex m;
    // Time, level, logger name and text, in the order of the std::get indexes 0 to 3 used below.
    std::vector<std::tuple<int64_t, int, std::string, std::string>> lines;
    void add(int64_t t, int l, const std::string& n, const char* p, size_t len) {
        std::lock_guard lock(m);
        lines.emplace_back(t, l, n, std::string(p, len));
    }
    size_t size() {
        std::lock_guard lock(m);
        return lines.size();
    }
};

LogCfg_t QuietCfg() {
    LogCfg_t cfg;
    cfg.console = 0;
    return cfg;
}

}  // namespace

TEST(Log, ClassLoggersExistAtLoadAndNewLoggersShareTheConfiguredSinks) {
    CLog* log = CLog::instance();
    // These loggers belong to the library's classes and are there before initialize() has been
    // called or an object of those classes made.
    for (const char* name : {"Event", "EventCaller", "EventHandler", "EventTransport", "PluginBase", "CPluginManagerBase"}) {
        EXPECT_NE(log->getLogger(name), nullptr) << name;
    }
    EXPECT_EQ(log->getLogger("NoSuchLogger"), nullptr);
    auto a = log->createLogger("Mine");
    // Asking for a name a second time gives the existing logger.
    EXPECT_EQ(a, log->createLogger("Mine"));

    Seen seen;
    ASSERT_TRUE(log->initialize(QuietCfg()));
    log->addLogCallback([&](int64_t t, int l, const std::string& n, const char* p, size_t len) { seen.add(t, l, n, p, len); });
    auto later = log->createLogger("Later");
    later->warn("value {} of {}", 3, "x");
    log->getLogger("Event")->info("from the class logger");
    // Callbacks run inside the logging call, so both lines are there without a wait. One comes
    // from a logger made after initialize() and one from a logger made long before it, and both
    // reach the same sink.
    ASSERT_EQ(seen.size(), 2u);
    // The text reaches callbacks without the pattern's decoration.
    EXPECT_EQ(std::get<1>(seen.lines[0]), spdlog::level::warn);
    EXPECT_EQ(std::get<2>(seen.lines[0]), "Later");
    EXPECT_EQ(std::get<3>(seen.lines[0]), "value 3 of x");
    EXPECT_EQ(std::get<2>(seen.lines[1]), "Event");
    CLog::exitInstance();
}

// The class loggers live in statics: after exitInstance a new instance and initialize must
// reach them again, however often that happens in one process.
TEST(Log, ClassLoggersSurviveExitAndANewInitialization) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        CLog* log = CLog::instance();
        ASSERT_TRUE(log->initialize(QuietCfg()));
        // Lives for one round only, and the callback refers to it, so exitInstance() has to come
        // before the round ends.
        Seen seen;
        log->addLogCallback([&](int64_t t, int l, const std::string& n, const char* p, size_t len) { seen.add(t, l, n, p, len); });
        auto event = log->getLogger("Event");
        ASSERT_NE(event, nullptr);
        event->info("round {}", round);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(std::get<3>(seen.lines[0]), "round " + std::to_string(round));
        CLog::exitInstance();
    }
}

TEST(Log, CallbackTimeIsMillisecondsSinceEpochTruncated) {
    CLog* log = CLog::instance();
    log->initialize(QuietCfg());
    Seen seen;
    log->addLogCallback([&](int64_t t, int l, const std::string& n, const char* p, size_t len) { seen.add(t, l, n, p, len); });
    // 1234900 microseconds are 1234.9 ms, so truncation gives 1234 where rounding would give 1235.
    // The time is passed to the logger, which keeps the clock out of the result.
    auto when = std::chrono::system_clock::time_point(std::chrono::microseconds(1234900));
    log->createLogger("Clock")->log(when, spdlog::source_loc{}, spdlog::level::info, "tick");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(std::get<0>(seen.lines[0]), 1234);
    CLog::exitInstance();
}

TEST(Log, LevelNamesAsSpdlogParsesThemAndSetLevelKeepsFlushLevel) {
    struct Case {
        const char* name;
        spdlog::level::level_enum level;
    };
    // spdlog's level names are case-sensitive, and a name it does not know means off. "WARN" and
    // the empty name therefore silence a logger, while "warn" and "err" are accepted short forms.
    for (const Case& c : {Case{"warn", spdlog::level::warn}, Case{"warning", spdlog::level::warn},
                          Case{"err", spdlog::level::err}, Case{"WARN", spdlog::level::off},
                          Case{"debug", spdlog::level::debug}, Case{"", spdlog::level::off}}) {
        LogCfg_t cfg = QuietCfg();
        cfg.level = c.name;
        CLog::instance()->initialize(cfg);
        auto logger = CLog::instance()->createLogger("Levels");
        EXPECT_EQ(logger->level(), c.level) << c.name;
        EXPECT_EQ(logger->flush_level(), c.level) << c.name;
        CLog::exitInstance();
    }
    LogCfg_t cfg = QuietCfg();
    cfg.level = "debug";
    CLog::instance()->initialize(cfg);
    Seen seen;
    CLog::instance()->addLogCallback([&](int64_t t, int l, const std::string& n, const char* p, size_t len) { seen.add(t, l, n, p, len); });
    // Changes the level that later loggers start with, but not their flush level, which stays at
    // the configured debug. The warning is therefore dropped and the error is the one line seen.
    CLog::instance()->setLevel(spdlog::level::err);
    auto logger = CLog::instance()->createLogger("AfterSetLevel");
    logger->warn("dropped");
    logger->error("kept");
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(logger->flush_level(), spdlog::level::debug);
    CLog::exitInstance();
}

TEST(Log, RotatingFileRotatesAndZeroSizeMakesNoFile) {
    TempDir dir("zrutils-log");
    LogCfg_t cfg = QuietCfg();
    cfg.logFile = (dir.path() / "zero.log").string();
    // A maximum size of 0 turns the file sink off even though a file name is set.
    cfg.maxLogSize = 0;
    CLog::instance()->initialize(cfg);
    CLog::instance()->getLogger("Event")->info("nowhere");
    EXPECT_FALSE(std::filesystem::exists(cfg.logFile));

    cfg.logFile = (dir.path() / "rot.log").string();
    cfg.maxLogSize = 1024;
    cfg.maxLogFiles = 2;
    cfg.pattern = "%v";
    ASSERT_TRUE(CLog::instance()->initialize(cfg));
    auto logger = CLog::instance()->getLogger("EventHandler");
    // With the pattern "%v" each line takes 46 bytes including its line end, so 22 lines (1012
    // bytes) fit into 1024. 100 lines would need five files; maxLogFiles = 2 counts the numbered
    // ones only, so rot.log, rot.1.log and rot.2.log stay and the older lines are gone.
    for (int i = 0; i < 100; ++i) {
        logger->info("line {:03} of the rotation test padding padding", i);
    }
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "rot.log"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "rot.1.log"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "rot.2.log"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "rot.3.log"));
    std::string current = travine::test::ReadFile(dir.path() / "rot.log");
    // The file without a number is the newest, so the last line must be in it.
    EXPECT_NE(current.find("line 099 of the rotation test"), std::string::npos);
    EXPECT_LE(current.size(), 1024u);

    // A file that cannot be opened leaves the other sinks working and is reported.
    cfg.logFile = (travine::test::MakeUnwritablePath(dir) / "x.log").string();
    Seen seen;
    CLog::instance()->addLogCallback([&](int64_t t, int l, const std::string& n, const char* p, size_t len) { seen.add(t, l, n, p, len); });
    EXPECT_FALSE(CLog::instance()->initialize(cfg));
    logger->info("still here");
    // The callback was added before the failing initialize() and still works after it: it sees the
    // report about the file and then "still here".
    EXPECT_GE(seen.size(), 2u);
    CLog::exitInstance();
}

TEST(Log, CallbacksAddedWhileOtherThreadsLogAndNothingAfterExit) {
    CLog::instance()->initialize(QuietCfg());
    auto logger = CLog::instance()->getLogger("EventTransport");
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            while (!stop) logger->info("busy");
        });
    }
    // Each counter has its own allocation, so its address, which a callback holds, stays valid
    // when the vector grows.
    std::vector<std::unique_ptr<std::atomic<int>>> counters;
    for (int i = 0; i < 20; ++i) {
        counters.push_back(std::make_unique<std::atomic<int>>(0));
        auto* c = counters.back().get();
        CLog::instance()->addLogCallback([c](int64_t, int, const std::string&, const char*, size_t) { ++*c; });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Gives the last callback time to see a line before the writers stop, as none of them may have
    // logged since it was added.
    while (counters.back()->load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    stop = true;
    // The counters keep moving while a writer runs, so they are compared only after all have
    // ended.
    for (auto& w : writers) w.join();
    EXPECT_GT(counters.back()->load(), 0) << "waited 20 s for the last callback to see a line";
    // The first callback saw at least everything the last one saw.
    EXPECT_GE(counters.front()->load(), counters.back()->load());

    CLog::exitInstance();
    // Both logger and counters outlive the CLog instance, so a callback that still ran after the
    // exit would show as a higher count.
    int before = counters.front()->load();
    logger->info("after exit");  // the class logger still holds the old callback sink
    EXPECT_EQ(counters.front()->load(), before);
}
