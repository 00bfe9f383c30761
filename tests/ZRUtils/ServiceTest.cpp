// The service runner, run as a child process.
#include <gtest/gtest.h>

#include "PeerProcess.h"
#include "support/TestSupport.h"

using travine::test::RunProgram;
using travine::test::TempDir;

// Runs the peer executable as a child process and judges it by its exit code and by what it
// prints. Runs that end by themselves go through RunProgram, while the pid file case keeps one
// PeerProcess server alive and steers it with further short runs of the same program. That last
// case depends on its order: the working folder changes before the server starts, and the status
// and stop runs follow only once the port answers and the pid file exists.
TEST(ServiceRunner, HelpVersionAndOptionErrors) {
    struct Case {
        std::vector<std::string> args;
        int code;  // -2: any non-zero
        const char* shows;
        // Text that must be absent from the output; nullptr skips that check.
        const char* hides;
    };
    const Case cases[] = {
        {{"-h"}, 0, "-h|--help                 Print this information", "zrutils_rpc_peer 1.0"},
        {{"--version"}, 0, "zrutils_rpc_peer 1.0", "Print this information"},
        {{"-h", "-v"}, 0, "Print this information", "zrutils_rpc_peer 1.0"},
        {{"-x"}, -2, "parse opt failed.", nullptr},
        {{"-c"}, -2, "parse opt failed.", nullptr},
        {{"-s", "bogus"}, -2, "unknown signal [bogus]", nullptr},
    };
    TempDir dir("zrutils-service");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::string out;
        int rc = RunProgram(ZRUTILS_RPC_PEER, c.args, &out, 10000);
        if (c.code == -2) {
            EXPECT_NE(rc, 0);
        } else {
            EXPECT_EQ(rc, c.code);
        }
        EXPECT_NE(out.find(c.shows), std::string::npos) << out;
        if (c.hides) {
            EXPECT_EQ(out.find(c.hides), std::string::npos) << out;
        }
    }
}

TEST(ServiceRunner, FailingInitEndsTheProgramWithItsCode) {
    TempDir dir("zrutils-service");
    // The initCode given here, 7, is the number expected back as the exit code.
    auto conf = dir.writeFile("peer.conf", "[Peer]\ninitCode = 7\n[RpcServer]\nport = 0\n[Log]\nconsole = 1\npattern = %v\n");
    std::string out;
    EXPECT_EQ(RunProgram(ZRUTILS_RPC_PEER, {"-c", conf.string()}, &out, 10000), 7);
    EXPECT_NE(out.find("Server init failed: 7"), std::string::npos) << out;
    // A program whose init failed must end before it reports a listening port.
    EXPECT_EQ(out.find("listening"), std::string::npos) << out;
}

TEST(ServiceRunner, StatusAndStopThroughThePidFile) {
    TempDir dir("zrutils-service");
    // Picked before the start because both the config file and WaitForPing need the number.
    const int port = travine::test::FreeTcpPort();
    auto conf = dir.writeFile("peer.conf", "[RpcServer]\nport = " + std::to_string(port) +
                                               "\n[Log]\nconsole = 0\nlogFile = " + (dir.path() / "p.log").string() + "\n");
    std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());  // the pid file lives under the working folder
    zrtest::PeerProcess server({"-c", conf.string()}, dir.path() / "out.txt");
    // An answering port does not show that the pid file is written, so each has its own wait.
    ASSERT_TRUE(zrtest::WaitForPing(port));
    ASSERT_TRUE(zrtest::WaitUntil([&] { return std::filesystem::exists(dir.path() / "logs" / "zrutils_rpc_peer.pid"); }));
    std::string out;
    EXPECT_EQ(RunProgram(ZRUTILS_RPC_PEER, {"-s", "status"}, &out, 10000), 0);
    EXPECT_NE(out.find("is running"), std::string::npos) << out;
    EXPECT_EQ(RunProgram(ZRUTILS_RPC_PEER, {"-s", "stop"}, &out, 10000), 0);
    // The 0 above belongs to the short run that asked for the stop. This one is the server's own
    // exit code, and waiting for it comes before the check that its pid file is gone.
    EXPECT_EQ(server.wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs" / "zrutils_rpc_peer.pid"));
    std::filesystem::current_path(cwd);
}
