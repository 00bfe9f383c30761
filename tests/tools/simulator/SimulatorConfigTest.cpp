/*
 * Checks that simulator settings survive the trip between an INI file and a SimulatorConfig.
 * Loading yields a complete config whatever the file holds, because a missing or unusable value
 * falls back to its default on its own. Saving merges the config into the existing text and
 * reports failure through its result and an optional reason. The tests write text and compare the
 * loaded fields, or save a config and compare what is read back, each in its own temporary folder.
 */
#include "SimulatorConfig.h"

#include "support/TestSupport.h"

#include <QFileInfo>

#include <gtest/gtest.h>

using namespace mockrig;
using travine::test::TempDir;

namespace {

QString q(const std::filesystem::path& p)
{
    return QString::fromStdString(p.string());
}

}  // namespace

TEST(SimulatorSettings, DefaultsListenOnLoopback)
{
    TempDir dir("mockrig-ini");
    for (const QString& path : {QString(), QStringLiteral("   "), q(dir.path() / "missing.ini")}) {
        const SimulatorConfig c = loadSimulatorConfig(path);
        EXPECT_EQ(c.trvListenIp, "127.0.0.1");
        EXPECT_EQ(c.trvPort, 7003);
        EXPECT_EQ(c.kdt105ListenIp, "127.0.0.1");
        EXPECT_EQ(c.kdt105Port, 5001);
    }
    // Loading only reads: asking for a missing file must not create it.
    EXPECT_FALSE(QFileInfo::exists(q(dir.path() / "missing.ini")));
    EXPECT_TRUE(simulatorIniPath().endsWith("/simulator.ini"));
}

TEST(SimulatorSettings, StoredValuesAreCheckedKeyByKey)
{
    TempDir dir("mockrig-ini");
    struct Case {
        const char* text;
        const char* trvIp;
        int trvPort;
        const char* kdtIp;
        int kdtPort;
        // Rows that leave these two out expect the default travel of 100 by 100.
        double travelWidth = 100;
        double travelHeight = 100;
    };
    // Ports are accepted from 1 to 65535, so 0 and 65536 both give the default 7003. The first row
    // shows that one bad key does not spoil the file: its TRV port is replaced while the KDT105
    // port 65535 is kept. For the travel, zero, negative numbers, nan, 10001 and a decimal comma
    // give 100, while 0.5 and 300 stand.
    const Case cases[] = {
        {"[TRV]\nPort=0\n[KDT105]\nPort=65535\n", "127.0.0.1", 7003, "127.0.0.1", 65535},
        {"[TRV]\nPort=65536\n", "127.0.0.1", 7003, "127.0.0.1", 5001},
        {"[TRV]\nPort=-5\n", "127.0.0.1", 7003, "127.0.0.1", 5001},
        {"[TRV]\nPort=abc\n", "127.0.0.1", 7003, "127.0.0.1", 5001},
        {"[TRV]\nIP=\"   \"\n", "127.0.0.1", 7003, "127.0.0.1", 5001},
        {"[TRV]\nIP=\" 10.0.0.5 \"\nPort=7004\n", "10.0.0.5", 7004, "127.0.0.1", 5001},
        // The loopback with the standard ports is kept as it stands.
        {"[TRV]\nIP=127.0.0.1\nPort=7003\n[KDT105]\nIP=127.0.0.1\nPort=5001\n", "127.0.0.1", 7003, "127.0.0.1", 5001},
        {"[TRV]\nIP=0.0.0.0\n[KDT105]\nIP=::1\nPort=5002\n", "0.0.0.0", 7003, "::1", 5002},
        {"\x01\x02 not an ini [[[", "127.0.0.1", 7003, "127.0.0.1", 5001},
        {"[Stage]\nTravelWidth=300\nTravelHeight=0.5\n", "127.0.0.1", 7003, "127.0.0.1", 5001, 300, 0.5},
        {"[Stage]\nTravelWidth=0\nTravelHeight=-3\n", "127.0.0.1", 7003, "127.0.0.1", 5001},
        {"[Stage]\nTravelWidth=abc\nTravelHeight=nan\n", "127.0.0.1", 7003, "127.0.0.1", 5001},
        {"[Stage]\nTravelWidth=10001\nTravelHeight=12,5\n", "127.0.0.1", 7003, "127.0.0.1", 5001},
    };
    int i = 0;
    for (const Case& c : cases) {
        const auto path = dir.writeFile("case" + std::to_string(i++) + ".ini", c.text);
        const SimulatorConfig config = loadSimulatorConfig(q(path));
        EXPECT_EQ(config.trvListenIp, c.trvIp) << c.text;
        EXPECT_EQ(config.trvPort, c.trvPort) << c.text;
        EXPECT_EQ(config.kdt105ListenIp, c.kdtIp) << c.text;
        EXPECT_EQ(config.kdt105Port, c.kdtPort) << c.text;
        EXPECT_EQ(config.stageTravelWidthMm, c.travelWidth) << c.text;
        EXPECT_EQ(config.stageTravelHeightMm, c.travelHeight) << c.text;
    }
}

TEST(SimulatorSettings, SaveCreatesFoldersKeepsOtherKeysAndReportsFailure)
{
    TempDir dir("mockrig-ini");
    // Neither "new" nor "folder" exists yet, so the save has to create both before it can write.
    const QString path = q(dir.path() / "new" / "folder" / "simulator.ini");
    SimulatorConfig config;
    // The surrounding blanks are gone after the round trip, while the unset fields keep their
    // defaults.
    config.trvListenIp = "  0.0.0.0 ";
    config.kdt105Port = 6001;
    ASSERT_TRUE(saveSimulatorConfig(path, config));
    SimulatorConfig read = loadSimulatorConfig(path);
    EXPECT_EQ(read.trvListenIp, "0.0.0.0");
    EXPECT_EQ(read.kdt105Port, 6001);

    // Every other line stays where it was; keys are set in place or added to their group.
    const auto withExtra =
        dir.writeFile("extra.ini", "; comment\n[TRV]\nIP=10.0.0.1\nExtra=1\n[Other]\nKey=kept\n");
    SimulatorConfig travel;
    travel.stageTravelWidthMm = 250;
    travel.stageTravelHeightMm = 12.5;
    ASSERT_TRUE(saveSimulatorConfig(q(withExtra), travel));
    EXPECT_EQ(travine::test::ReadFile(withExtra), "; comment\n[TRV]\nIP=127.0.0.1\nExtra=1\nPort=7003\n"
                                                  "[Other]\nKey=kept\n\n[KDT105]\nIP=127.0.0.1\nPort=5001\n\n"
                                                  "[Stage]\nTravelWidth=250\nTravelHeight=12.5\n");
    read = loadSimulatorConfig(q(withExtra));
    EXPECT_EQ(read.stageTravelWidthMm, 250);
    EXPECT_EQ(read.stageTravelHeightMm, 12.5);
    // An address that is no plain word is quoted as the settings reader expects it.
    config.kdt105ListenIp = "a=b;\"c\"";
    // The separator, the semicolon and the inner quotes must all come back unchanged; a value cut
    // at any of them would fail the comparison.
    ASSERT_TRUE(saveSimulatorConfig(q(withExtra), config));
    EXPECT_EQ(loadSimulatorConfig(q(withExtra)).kdt105ListenIp, "a=b;\"c\"");

    // An empty path gives defaults when loading but is a failure when saving. The reason argument
    // is left out here, so the refusal must work without one.
    EXPECT_FALSE(saveSimulatorConfig(QString(), config));
    const auto blocked = travine::test::MakeUnwritablePath(dir);
    QString reason;
    EXPECT_FALSE(saveSimulatorConfig(q(blocked / "simulator.ini"), config, &reason));
    EXPECT_FALSE(reason.isEmpty());
}
