/*
 * Tests CCfg, a reader of ini files, through its public calls: text is written to a temporary
 * file, loaded into the process-wide instance and read back as keys, sections and typed values. A
 * load gives 0 on success, the number of the faulty line on a syntax error, and other codes for a
 * path that cannot be read as a file. The failing loads checked here also leave the instance
 * without the settings it held before. As the instance is shared by the process, the fixture drops
 * it after each test, so that no settings carry over to the next.
 */
#include "ZRUtils/Cfg.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "support/TestSupport.h"

using Zerra::Utils::CCfg;
using travine::test::TempDir;

namespace {

class CfgTest : public ::testing::Test {
protected:
    void TearDown() override { CCfg::exitInstance(); }
    // Writes to the same file name on every call, so a test can load several texts in turn. A load
    // code other than expect is recorded as a failure but does not end the test, and the instance
    // is returned even when the load was meant to fail.
    CCfg* loadText(const std::string& text, int expect = 0) {
        auto path = dir.writeFile("test.ini", text);
        EXPECT_EQ(CCfg::instance()->load(path.c_str()), expect);
        return CCfg::instance();
    }
    TempDir dir{"zrutils-cfg"};
};

}  // namespace

TEST_F(CfgTest, NothingLoadedGivesDefaults) {
    CCfg* cfg = CCfg::instance();
    EXPECT_EQ(cfg->getCfg<int>("port", "RpcServer", 8081), 8081);
    EXPECT_EQ(cfg->getCfgValue("url", "x", "dflt"), "dflt");
    EXPECT_TRUE(cfg->getKeys("RpcServer").empty());
    EXPECT_TRUE(cfg->getSections().empty());
}

TEST_F(CfgTest, KeysAndSectionsInFileOrderWithUnderscoreKeysAndRepeats) {
    // The text starts with a UTF-8 byte order mark, and the first [Plugins] line ends in CR LF
    // while the others end in LF; neither may become part of a name. The ';' after the mark also
    // ends the hex escape, which would go on through any hex digit that followed.
    CCfg* cfg = loadText(
        "\xEF\xBB\xBF; leading comment\n"
        "top = 1\n"
        "[Plugins]\r\n"
        "  zeta = true\n"
        "_dir = /opt/plugins\n"
        "# comment\n"
        "alpha=yes\n"
        "[Other]\n"
        "zeta = other\n"
        "[Plugins]\n"
        "zeta = false\n"
        "beta = on\n");
    // Keys ahead of the first header belong to the section named "", which therefore comes first.
    // The second [Plugins] header continues the section already there and adds no fourth name.
    EXPECT_EQ(cfg->getSections(), (std::vector<std::string>{"", "Plugins", "Other"}));
    EXPECT_EQ(cfg->getKeys("Plugins"), (std::vector<std::string>{"zeta", "_dir", "alpha", "beta"}));
    EXPECT_EQ(cfg->getCfgValue("top", "", ""), "1");
    // A repeated key keeps its first position and its last value; sections are independent.
    EXPECT_FALSE(cfg->getCfg<bool>("zeta", "Plugins", true));
    EXPECT_EQ(cfg->getCfgValue("zeta", "Other", ""), "other");
    EXPECT_EQ(cfg->getCfgValue("alpha", "Other", "none"), "none");
    EXPECT_EQ(cfg->getCfgValue("_dir", "Plugins", ""), "/opt/plugins");
}

TEST_F(CfgTest, TypedReadsTakeWholeValuesOnly) {
    struct Case {
        const char* value;
        int asInt;      // default 7
        float asFloat;  // default 0.5
        int asBool;     // default -1 = default kept (tested with both defaults)
    };
    // 99999999999 does not fit an int, so the int read keeps its default of 7 while the float read
    // gives 1e11. The numbers in the 0x10 row are not compared, since the loop below treats that
    // row on its own.
    const Case cases[] = {
        {"12", 12, 12.f, -1},        {"-3", -3, -3.f, -1},       {"+4", 4, 4.f, -1},
        {"12abc", 7, 0.5f, -1},      {"1.5", 7, 1.5f, -1},       {"1,5", 7, 0.5f, -1},
        {"1", 1, 1.f, 1},            {"0", 0, 0.f, 0},           {"TRUE", 7, 0.5f, 1},
        {"Yes", 7, 0.5f, 1},         {"on", 7, 0.5f, 1},         {"False", 7, 0.5f, 0},
        {"no", 7, 0.5f, 0},          {"OFF", 7, 0.5f, 0},        {"enable", 7, 0.5f, -1},
        {"99999999999", 7, 1e11f, -1}, {"0x10", 0, 0.f, -1},     {"1e3", 7, 1000.f, -1},
    };
    std::string text = "[S]\n";
    for (size_t i = 0; i < std::size(cases); ++i) {
        text += "k" + std::to_string(i) + " = " + cases[i].value + "\n";
    }
    text += "empty =\n";
    CCfg* cfg = loadText(text);
    // German number format has a decimal comma, so a reader that followed the locale would take
    // "1,5" as 1.5 and stop at the point in "1.5". The table expects the opposite for both.
    travine::test::LocaleGuard de("de_DE.UTF-8");
    ASSERT_TRUE(de.ok()) << "de_DE.UTF-8 must be installed";
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string key = "k" + std::to_string(i);
        SCOPED_TRACE(cases[i].value);
        if (std::string(cases[i].value) == "0x10") {
            // "0" parses, "x10" is left over: not a whole number.
            EXPECT_EQ(cfg->getCfg<int>(key, "S", 7), 7);
            EXPECT_FLOAT_EQ(cfg->getCfg<float>(key, "S", 0.5f), 0.5f);
            continue;
        }
        EXPECT_EQ(cfg->getCfg<int>(key, "S", 7), cases[i].asInt);
        EXPECT_FLOAT_EQ(cfg->getCfg<float>(key, "S", 0.5f), cases[i].asFloat);
        if (cases[i].asBool < 0) {
            EXPECT_TRUE(cfg->getCfg<bool>(key, "S", true));
            EXPECT_FALSE(cfg->getCfg<bool>(key, "S", false));
        } else {
            // The default passed in is the opposite of the expected result, so a read that merely
            // returned its default would fail: for "1" the default is false and true has to come
            // from the text.
            EXPECT_EQ(cfg->getCfg<bool>(key, "S", !cases[i].asBool), cases[i].asBool == 1);
        }
    }
    // An empty value is absent for every read.
    EXPECT_EQ(cfg->getCfgValue("empty", "S", "d"), "d");
    EXPECT_EQ(cfg->getCfg<int>("empty", "S", 3), 3);
    EXPECT_TRUE(cfg->getCfg<bool>("empty", "S", true));
}

TEST_F(CfgTest, FailedLoadDropsEverythingEarlierLoadsHeld) {
    CCfg* cfg = loadText("[A]\nkey = 5\n");
    EXPECT_EQ(cfg->getCfg<int>("key", "A", 0), 5);
    EXPECT_EQ(cfg->load((dir.path() / "missing.ini").c_str()), -1);
    EXPECT_EQ(cfg->getCfg<int>("key", "A", 0), 0);
    EXPECT_TRUE(cfg->getSections().empty());

    struct Bad {
        const char* text;
        int line;
    };
    // One text for each kind of broken line: a header without its bracket, a line without '=', and
    // an empty key. Lines count from 1, so the first text, whose third line is at fault, gives 3.
    for (const Bad& bad : {Bad{"[A]\nkey = 5\n[Broken\nx = 1\n", 3}, Bad{"[A]\nno delimiter here\n", 2},
                           Bad{"[A]\n = value\n", 2}}) {
        SCOPED_TRACE(bad.text);
        loadText("[A]\nkey = 5\n");
        loadText(bad.text, bad.line);
        // The first bad text sets key = 5 itself before its faulty line, so getting -7 shows that
        // neither the earlier load nor the part already parsed is kept.
        EXPECT_EQ(cfg->getCfg<int>("key", "A", -7), -7);
        EXPECT_TRUE(cfg->getKeys("A").empty());
    }
    // A folder where the file should be is refused, not read.
    EXPECT_NE(cfg->load(dir.path().c_str()), 0);
}

TEST_F(CfgTest, ExitInstanceGivesAFreshEmptyInstance) {
    loadText("[A]\nkey = 5\n");
    CCfg::exitInstance();
    CCfg::exitInstance();  // none: nothing happens
    EXPECT_EQ(CCfg::instance()->getCfg<int>("key", "A", 1), 1);
}

// What is no regular file is refused at once, and a settings file loaded before is dropped: a
// FIFO (opening it for reading would wait for a writer), a directory and a device.
TEST_F(CfgTest, OnlyRegularFilesAreReadAndNothingWaits) {
    const std::string fifo = (dir.path() / "fifo.ini").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = (dir.path() / "folder.ini").string();
    std::filesystem::create_directories(folder);
    for (const std::string& path : {fifo, folder, std::string("/dev/zero")}) {
        loadText("[S]\nkey = 1\n");
        // The load runs on a thread of its own so that an open that blocks shows as a time-out.
        // The future from std::async waits for its thread when destroyed, so simply leaving the
        // test would hang as well.
        auto result = std::async(std::launch::async, [&] { return CCfg::instance()->load(path.c_str()); });
        if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Let the blocked open return before the test fails.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            result.wait();
            ::close(writer);
            FAIL() << "load of " << path << " did not return within 20 s";
        }
        EXPECT_EQ(result.get(), CCfg::kNotRegularFile) << path;
        EXPECT_EQ(CCfg::instance()->getCfg<int>("key", "S", 7), 7) << path;
    }
}
