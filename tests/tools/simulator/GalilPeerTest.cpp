/*
 * Galil text commands are tested in three layers. The first tests call executeGalilCommand on a
 * bare SimulatedStage and move it by hand with advance. The GalilPeer tests send the same commands
 * through a loopback socket to a PeerHost whose stage clock is off, so time passes there only
 * through advanceStage. The last test starts both peers and inspects the options of their accepted
 * sockets. Commands only set targets and states; a move needs a begin command followed by time
 * steps before its position and stop code change.
 */
#include "GalilCommands.h"
#include "GalilTcpServer.h"
#include "PeerHost.h"
#include "SimulatedStage.h"
#include "TrvTcpServer.h"
#include "TrvTestClient.h"

#include "support/QtMessageGuard.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

using namespace mockrig;
using mockrig::test::LoopbackClient;

TEST(GalilCommands, RepliesAndEffects)
{
    SimulatedStage stage;
    // Positions are reported as whole counts with halves rounded away from zero: 1000.5 reads 1001
    // and -20.5 reads -21.
    stage.x.position = 1000.5;
    stage.y.position = -20.5;
    EXPECT_EQ(executeGalilCommand(stage, "TP"), "1001,-21\r\n:");
    EXPECT_EQ(executeGalilCommand(stage, "TPX\r\n"), "1001\r\n:");
    EXPECT_EQ(executeGalilCommand(stage, ""), ":");
    EXPECT_EQ(executeGalilCommand(stage, "TPSC"), ":");
    EXPECT_EQ(executeGalilCommand(stage, "MG_BG"), "0\r\n:");
    // Command names are case-sensitive, so lower-case bg is refused while BG is known.
    EXPECT_EQ(executeGalilCommand(stage, "bg"), "?:");
    EXPECT_EQ(executeGalilCommand(stage, "XYZ"), "?:");
    EXPECT_EQ(executeGalilCommand(stage, QStringLiteral("\x12\x16")), ":");
    EXPECT_TRUE(executeGalilCommand(stage, "TH").startsWith("CONTROLLER IP ADDRESS 127,0,0,1 ETHERNET ADDRESS "));
    EXPECT_TRUE(executeGalilCommand(stage, "TH").endsWith("IHB AVAILABLE\r\n:"));

    // The command is accepted, but the stored speed is 2, not the 1 that was sent.
    EXPECT_EQ(executeGalilCommand(stage, "SP 1"), ":");
    EXPECT_EQ(stage.x.speed, 2);
    // The sign is not kept in the speed, and the axis stays at rest until it is told to begin.
    EXPECT_EQ(executeGalilCommand(stage, "JGX=-5000"), ":");
    EXPECT_EQ(stage.x.speed, 5000);
    EXPECT_FALSE(stage.x.moving);
    // A single value without an axis letter goes to x alone; y keeps its 120000.
    EXPECT_EQ(executeGalilCommand(stage, "AC 50000"), ":");
    EXPECT_EQ(stage.x.acceleration, 50000);
    EXPECT_EQ(stage.y.acceleration, 120000);
    // The empty field before the comma leaves the x target as it was.
    executeGalilCommand(stage, "PA ,2000");
    EXPECT_EQ(stage.y.target, 2000);
    EXPECT_EQ(stage.x.target, 0);
    // DP redefines where the stage is and moves the target along, so no distance is left to
    // travel.
    executeGalilCommand(stage, "DP 100,200");
    EXPECT_EQ(stage.x.position, 100);
    EXPECT_EQ(stage.y.target, 200);
    EXPECT_EQ(executeGalilCommand(stage, "SC"), "1,1\r\n:");
}

TEST(GalilCommands, CompleteCommandsWithoutTerminator)
{
    struct Case {
        const char* bytes;
        bool complete;
    };
    // Complete means only that nothing more is needed before execution: bgx counts as complete
    // although executing it gives ?:, while SPX= still lacks its value.
    const Case cases[] = {{"BG", true},  {"PA 10", true}, {"SPX=", false}, {"SPX=5", true}, {"TPXY", true},
                          {"TPZ", false}, {"", false},     {"FIX", true},   {"bgx", true},   {"P", false}};
    for (const Case& c : cases)
        EXPECT_EQ(isCompleteGalilCommand(c.bytes), c.complete) << c.bytes;
}

TEST(SimulatedStageMotion, MovesFindsIndexStopsAndRespectsTravel)
{
    SimulatedStage stage;
    // PA stores the targets without starting the axes; BGX then starts x only, which is why SC
    // reads 0 for x and 1 for y.
    executeGalilCommand(stage, "PA 2000,0");
    executeGalilCommand(stage, "BGX");
    int steps = 0;
    // The step cap ends the loop if the axis never arrives, so the test fails instead of hanging.
    while (stage.isMoving() && steps < 1000) {
        EXPECT_EQ(executeGalilCommand(stage, "SC"), "0,1\r\n:");
        stage.advance(20);
        ++steps;
    }
    EXPECT_EQ(steps, 50);
    EXPECT_EQ(stage.x.position, 2000);
    EXPECT_EQ(executeGalilCommand(stage, "SC"), "1,1\r\n:");

    executeGalilCommand(stage, "FIX");
    executeGalilCommand(stage, "BGX");
    for (int i = 0; i < 100; ++i)
        stage.advance(20);
    // A finished index search leaves its own stop code, 10, instead of the 1 of an ordinary
    // arrival.
    EXPECT_EQ(executeGalilCommand(stage, "SCX"), "10\r\n:");

    executeGalilCommand(stage, "PA 1000,0");
    executeGalilCommand(stage, "BG");
    stage.advance(20);
    executeGalilCommand(stage, "ST");
    // Read after ST and before the next step, this shows that a stopped axis does not coast.
    const double stoppedAt = stage.x.position;
    EXPECT_EQ(executeGalilCommand(stage, "SCX"), "4\r\n:");
    stage.advance(20);
    EXPECT_EQ(stage.x.position, stoppedAt);
    // No new PA is sent: the target of 1000 outlives the stop, and beginning again finishes the
    // move.
    executeGalilCommand(stage, "BGX");
    for (int i = 0; i < 100; ++i)
        stage.advance(20);
    EXPECT_EQ(stage.x.position, 1000);
    // AB sets code 7 on both axes, replacing the 1 that x earned by arriving.
    executeGalilCommand(stage, "AB");
    EXPECT_EQ(executeGalilCommand(stage, "SC"), "7,7\r\n:");

    // The limits are given in units of 100 counts: 1000 becomes 100000 for x and 500 becomes 50000
    // for y, in both directions. Targets beyond them are clamped when PA is executed.
    stage.setTravelLimits(1000, 500);
    executeGalilCommand(stage, "PA 300000,-300000");
    EXPECT_EQ(stage.x.target, 100000);
    EXPECT_EQ(stage.y.target, -50000);
    // Beyond the travel each axis stops at its edge as on a limit switch: 2 forward, 3 reverse;
    // a target within the travel arrives as before.
    executeGalilCommand(stage, "BG");
    for (int i = 0; i < 5000 && stage.isMoving(); ++i)
        stage.advance(100);
    EXPECT_EQ(stage.x.position, 100000);
    EXPECT_EQ(stage.y.position, -50000);
    EXPECT_EQ(executeGalilCommand(stage, "SC"), "2,3\r\n:");
    // Only x asks for more than its travel here, so it ends with 3 while y reaches 0 and reports
    // 1.
    executeGalilCommand(stage, "PA -300000,0");
    executeGalilCommand(stage, "BG");
    for (int i = 0; i < 5000 && stage.isMoving(); ++i)
        stage.advance(100);
    EXPECT_EQ(executeGalilCommand(stage, "SC"), "3,1\r\n:");
}

// GoogleTest builds a new fixture for each test, so every test gets its own host, port and stage.
class GalilPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        travine::test::InstallQtMessageGuard();
        PeerHostOptions options;
        options.startTrv = false;
        // With the clock running, positions would depend on how fast the test runs.
        options.stageClock = false;
        ports = host.startPeers(options);
        // A fatal failure in SetUp keeps the test body from running against a peer that is not
        // there.
        ASSERT_TRUE(ports.ok) << ports.error.toStdString();
        ASSERT_NE(ports.galilPort, 0);
    }

    PeerHost host;
    PeerPorts ports;
};

TEST_F(GalilPeer, MoveReportedOverTheWireWhileTheClockIsDriven)
{
    LoopbackClient client(ports.galilPort);
    ASSERT_TRUE(client.connected());
    client.send("PA 2000,0\rBGX\r");
    // Both replies are read before time advances; otherwise the step could come before the move
    // has begun.
    EXPECT_EQ(client.readGalilReply(), ":");
    EXPECT_EQ(client.readGalilReply(), ":");
    host.advanceStage(20);
    client.send("SC\r");
    EXPECT_EQ(client.readGalilReply(), "0,1\r\n:");
    // Together with the first step this makes 61, more than the 50 steps of 20 that the same move
    // takes in the motion test.
    for (int i = 0; i < 60; ++i)
        host.advanceStage(20);
    // The LF after the CR must not count as a command of its own, or its reply would shift those
    // that follow.
    client.send("SC\r\nTP\r");
    EXPECT_EQ(client.readGalilReply(), "1,1\r\n:");
    EXPECT_EQ(client.readGalilReply(), "2000,0\r\n:");
    client.send("bgx\r");
    EXPECT_EQ(client.readGalilReply(), "?:");
    EXPECT_TRUE(host.waitForLog("KDT105 bgx -> ?:", 20000));
}

TEST_F(GalilPeer, LineEndingsAndWholeCommandsWithoutTerminator)
{
    LoopbackClient client(ports.galilPort);
    // An empty CR line is answered; an empty LF line is not.
    client.send("\r\n");
    EXPECT_EQ(client.readGalilReply(), ":");
    client.send("TP\nSC\r");  // the CR ends the line first: "TPSC" once the LF is removed
    EXPECT_EQ(client.readGalilReply(), ":");
    // BG needs no value, so it is answered at once without a line ending.
    client.send("BG");
    EXPECT_EQ(client.readGalilReply(), ":");
    client.send("SPX=");
    // Silence for 200 ms shows the partial command is being held; the 7 and CR then complete it as
    // SPX=7, with one reply.
    EXPECT_FALSE(client.readGalilReply(200).has_value());
    client.send("7\r");
    EXPECT_EQ(client.readGalilReply(), ":");
}

TEST_F(GalilPeer, OverlongUnterminatedLineIsDroppedAndConnectionStaysUsable)
{
    LoopbackClient client(ports.galilPort);
    client.send(QByteArray(GalilTcpServer::kMaxPendingLine + 10, 'Q'));
    EXPECT_EQ(client.readGalilReply(), "?:");
    // Had the overlong text stayed in the buffer, TPX would be joined to it and refused.
    client.send("TPX\r");
    EXPECT_EQ(client.readGalilReply(), "0\r\n:");
    EXPECT_TRUE(host.waitForLog("unterminated command", 20000));
}

TEST_F(GalilPeer, InvalidAddressAndPortInUseFailCleanly)
{
    PeerHost second;
    PeerHostOptions options;
    options.startTrv = false;
    options.galilPort = ports.galilPort;
    PeerPorts taken = second.startPeers(options);
    EXPECT_FALSE(taken.ok);
    // A failed start reports port 0, not the port that was asked for.
    EXPECT_EQ(taken.galilPort, 0);
    EXPECT_TRUE(taken.error.contains("KDT105/Galil listen failed on 127.0.0.1:")) << taken.error.toStdString();

    // Port 0 lets the system pick a free port, so only the address can make this second start
    // fail.
    options.galilPort = 0;
    options.listenAddress = "localhost";  // only literal addresses are accepted
    PeerPorts named = second.startPeers(options);
    EXPECT_FALSE(named.ok);
    EXPECT_TRUE(named.error.contains("KDT105/Galil invalid listen IP: localhost"));
}

// Both peers answer without Nagle's hold: a second answer written right after the first would
// otherwise wait for the client's delayed acknowledgement, and a client polling faster than
// that would read every answer one command late.
TEST(MockrigPeers, EveryAcceptedClientIsSetToLowDelay)
{
    travine::test::InstallQtMessageGuard();
    PeerHost host;
    const PeerPorts ports = host.startPeers();
    ASSERT_TRUE(ports.ok) << ports.error.toStdString();
    LoopbackClient trv(ports.trvPort), galil(ports.galilPort), galil2(ports.galilPort);
    ASSERT_TRUE(trv.connected() && galil.connected() && galil2.connected());
    // A client can be connected before the server has accepted it. The two Galil replies prove
    // those sockets exist; the other client sends nothing, so its socket has to be waited for
    // below.
    galil.send("TP\r");
    galil2.send("TP\r");
    ASSERT_TRUE(galil.readGalilReply().has_value());
    ASSERT_TRUE(galil2.readGalilReply().has_value());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<int> flags;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each round counts afresh; otherwise two sockets seen twice would pass for four.
        flags.clear();
        // The sockets belong to the peer thread, so they are listed and read there, not from the
        // test thread.
        host.runOnPeerThread([&](SimulatorPeers& p) {
            for (const TcpListener* l : {&p.trv.listener(), &p.galil.listener()})
                for (QTcpSocket* socket : l->findChildren<QTcpSocket*>()) {
                    // Starting from 0 makes a failed getsockopt count as an option that is not
                    // set.
                    int on = 0;
                    socklen_t length = sizeof on;
                    ::getsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_NODELAY, &on, &length);
                    flags.push_back(on);
                }
        });
        if (flags.size() == 3)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(flags.size(), 3u) << "the pattern-generator client was never accepted";
    for (int on : flags)
        EXPECT_NE(on, 0);
}
