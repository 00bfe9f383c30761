// The mockrig program started as its own process, as scripts/setup.sh run starts it.
#include "TrvTestClient.h"

#include "support/TestSupport.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

extern char** environ;

using mockrig::test::LoopbackClient;
using mockrig::test::makeFrame;
using travine::test::TempDir;

namespace {

class RunningProgram {
public:
    RunningProgram(const std::filesystem::path& program, const std::string& autostart,
                   const std::filesystem::path& errorOutput = "/dev/null")
    {
        std::vector<std::string> env = {"MOCKRIG_AUTOSTART=" + autostart, "QT_QPA_PLATFORM=offscreen", "LANG=C.UTF-8"};
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            if (entry.rfind("MOCKRIG_AUTOSTART=", 0) != 0 && entry.rfind("QT_QPA_PLATFORM=", 0) != 0)
                env.push_back(entry);
        }
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string path = program.string();
        char* argv[] = {path.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, errorOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv, envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~RunningProgram()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool running() { return !ended(); }
    // The exit code once the program ended by itself within timeoutMs; -1 when it still runs
    // (or was ended by a signal).
    int exitCode(int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!ended() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return m_exit;
    }

private:
    // Whether the program has ended; its exit code is kept once it has (-1 for a signal).
    bool ended()
    {
        if (m_pid <= 0)
            return true;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) != m_pid)
            return false;
        m_pid = -1;
        m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }

    pid_t m_pid = -1;
    int m_exit = -1;
};

// Connects once the program listens; gives up after timeoutMs, or at once when run is given and
// has ended.
std::unique_ptr<LoopbackClient> connectWhenListening(quint16 port, int timeoutMs, RunningProgram* run = nullptr)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        auto client = std::make_unique<LoopbackClient>(port);
        if (client->connected())
            return client;
        if (run && !run->running())
            return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

}  // namespace

TEST(MockrigProgram, AutostartListensOnThePortsOfItsOwnSettingsFile)
{
    for (const char* autostart : {"1", " 2 ", "0x1"}) {
        TempDir dir("mockrig-program");
        const std::filesystem::path program = travine::test::PlaceProgram(MOCKRIG_PROGRAM, dir);
        const auto errors = dir.path() / "stderr.txt";
        // A port found free may be taken before mockrig listens on it (another test's listener or
        // the source port of a connection): mockrig then ends, saying so, and other ports are
        // tried. The start waits for the program, however slow a loaded machine makes it.
        std::unique_ptr<RunningProgram> run;
        std::unique_ptr<LoopbackClient> trv;
        quint16 galilPort = 0;
        for (int attempt = 0; attempt < 5 && !trv; ++attempt) {
            const quint16 trvPort = travine::test::FreeTcpPort();
            do
                galilPort = travine::test::FreeTcpPort();
            while (galilPort == trvPort);
            dir.writeFile("simulator.ini", "[TRV]\nIP=127.0.0.1\nPort=" + std::to_string(trvPort) +
                                               "\n[KDT105]\nIP=127.0.0.1\nPort=" + std::to_string(galilPort) + "\n");
            run = std::make_unique<RunningProgram>(program, autostart, errors);
            trv = connectWhenListening(trvPort, 120000, run.get());
            if (!trv && run->exitCode(0) != 3)
                break;  // not a port taken: no second try
        }
        ASSERT_TRUE(trv) << "pattern-generator peer not listening, MOCKRIG_AUTOSTART=" << autostart << "\n"
                         << travine::test::ReadFile(errors);
        trv->send(mockrig::serializeTrvPacket(makeFrame(0x6100, 0)));
        const auto reply = trv->readFrame(60000);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->cmd, 0x6300u);
        EXPECT_EQ(reply->params[0], 0xB004u);

        auto galil = connectWhenListening(galilPort, 120000, run.get());
        ASSERT_TRUE(galil) << travine::test::ReadFile(errors);
        galil->send("TP\r");
        EXPECT_EQ(galil->readGalilReply(60000), "0,0\r\n:");
        EXPECT_TRUE(run->running());
    }
}

// A port held by another program: mockrig started for a caller says why on its error output and
// ends with a non-zero code instead of running on with one peer missing, so the caller never
// talks to the program that holds the port. The port left free is only free when it was picked:
// a test running beside this one may bind it before mockrig does, and then that run says nothing
// about mockrig and is made again on new ports.
TEST(MockrigProgram, AutostartEndsWhenAPortIsTaken)
{
    const char* names[2] = {"TRV", "KDT105/Galil"};
    for (int taken : {0, 1, 2}) {  // the pattern generator's port, the Galil port, both
        for (int attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 5) << "the free port was taken by others on every try, taken " << taken;
            TempDir dir("mockrig-program");
            const std::filesystem::path program = travine::test::PlaceProgram(MOCKRIG_PROGRAM, dir);
            int holders[2] = {-1, -1};
            quint16 ports[2] = {0, 0};
            for (int i = 0; i < 2; ++i) {
                if (taken != 2 && taken != i) {
                    ports[i] = travine::test::FreeTcpPort();
                    continue;
                }
                uint16_t port = 0;
                holders[i] = travine::test::ListenOnLoopback(port);  // another program's listener
                ASSERT_GE(holders[i], 0);
                ports[i] = port;
            }
            dir.writeFile("simulator.ini", "[TRV]\nIP=127.0.0.1\nPort=" + std::to_string(ports[0]) +
                                               "\n[KDT105]\nIP=127.0.0.1\nPort=" + std::to_string(ports[1]) + "\n");
            const auto errors = dir.path() / "stderr.txt";
            RunningProgram run(program, "1", errors);
            const int code = run.exitCode(120000);
            const std::string text = travine::test::ReadFile(errors);
            for (int fd : holders)
                if (fd >= 0)
                    ::close(fd);
            bool said[2];
            for (int i = 0; i < 2; ++i)
                said[i] = text.find(std::string(names[i]) + " cannot listen on 127.0.0.1:" +
                                    std::to_string(ports[i])) != std::string::npos;
            if (taken != 2 && said[1 - taken])
                continue;  // the free port was bound by someone else meanwhile
            EXPECT_EQ(code, 3) << "taken " << taken;
            EXPECT_EQ(said[0], taken != 1) << text;
            EXPECT_EQ(said[1], taken != 0) << text;
            EXPECT_NE(text.find("Address already in use"), std::string::npos) << text;
            break;
        }
    }
}

// scripts/setup.sh run starts mockrig on the ports that System.ini names, then the main
// program; a port that another program holds stops it before anything is started, and the
// main program never runs beside a mockrig that does not listen itself.
// Without a display the script says so and starts nothing: neither mockrig nor the main program
// (which Qt would abort, leaving mockrig's end as the only message).
TEST(SetupRun, WithoutADisplayItSaysSoAndStartsNothing)
{
    TempDir dir("setup-nodisplay");
    std::filesystem::create_directories(dir.path() / "app/System");
    std::filesystem::create_directories(dir.path() / "tools/simulator");
    std::filesystem::copy_file(MOCKRIG_PROGRAM, dir.path() / "tools/simulator/mockrig");
    const auto marker = dir.path() / "travine-ran";
    const auto travine = dir.writeFile("app/Travine", "#!/bin/sh\necho ran > '" + marker.string() + "'\n");
    std::filesystem::permissions(travine, std::filesystem::perms::owner_all);
    dir.writeFile("app/System/System.ini", "[ServerInfo]\nIP=127.0.0.1\nPort=" +
                                               std::to_string(travine::test::FreeTcpPort()) + "\n");
    std::string output;
    const int rc = travine::test::RunProgram(
        "/usr/bin/env", {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                         "TRAVINE_BUILD_DIR=" + dir.path().string(), "TRAVINE_NO_BUILD=1", "bash",
                         std::string(TRAVINE_SOURCE_DIR) + "/scripts/setup.sh", "run"},
        &output, 60000);
    EXPECT_NE(rc, 0) << output;
    EXPECT_NE(output.find("setup: no display (DISPLAY is not set)"), std::string::npos) << output;
    EXPECT_EQ(output.find("mockrig ended"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "tools/simulator/simulator.ini")) << "mockrig was set up";
}

TEST(SetupRun, StartsOnlyOnPortsItsOwnMockrigHolds)
{
    for (bool hold : {true, false}) {
        TempDir dir("setup-run");
        std::filesystem::create_directories(dir.path() / "app/System");
        std::filesystem::create_directories(dir.path() / "tools/simulator");
        const auto mockrig = dir.path() / "tools/simulator/mockrig";
        std::filesystem::copy_file(MOCKRIG_PROGRAM, mockrig);
        const auto marker = dir.path() / "travine-ran";
        const auto travine = dir.writeFile("app/Travine", "#!/bin/sh\necho ran > '" + marker.string() + "'\n");
        std::filesystem::permissions(travine, std::filesystem::perms::owner_all);
        int holder = -1;
        quint16 trvPort = travine::test::FreeTcpPort();
        if (hold) {
            uint16_t port = 0;
            holder = travine::test::ListenOnLoopback(port);  // another program's listener
            ASSERT_GE(holder, 0);
            trvPort = port;
        }
        const quint16 galilPort = travine::test::FreeTcpPort();
        dir.writeFile("app/System/System.ini", "[ServerInfo]\nIP=127.0.0.1\nPort=" + std::to_string(trvPort) +
                                                   "\n[KDT105]\nIP=127.0.0.1:" + std::to_string(galilPort) + "\n");
        std::string output;
        const int rc = travine::test::RunProgram(
            "/usr/bin/env", {"TRAVINE_BUILD_DIR=" + dir.path().string(), "TRAVINE_NO_BUILD=1", "QT_QPA_PLATFORM=offscreen",
                             "bash", std::string(TRAVINE_SOURCE_DIR) + "/scripts/setup.sh", "run"},
            &output, 60000);
        if (hold) {
            EXPECT_NE(rc, 0) << output;
            EXPECT_NE(output.find("setup: port " + std::to_string(trvPort) +
                                  " is in use by another program; the main program is not started."),
                      std::string::npos)
                << output;
            EXPECT_FALSE(std::filesystem::exists(marker));
            EXPECT_FALSE(std::filesystem::exists(dir.path() / "tools/simulator/simulator.ini")) << "mockrig was set up";
            ::close(holder);
        } else {
            EXPECT_EQ(rc, 0) << output;
            EXPECT_TRUE(std::filesystem::exists(marker)) << output;
        }
        // Nothing the script started outlives it.
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::error_code ec;
            const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
            EXPECT_TRUE(ec || exe != mockrig) << "mockrig still runs as " << entry.path();
        }
    }
}

// A closed terminal hangs up the script's whole process group: the main program gets the
// hang-up while mockrig, the machine it talks to, still runs through the main program's
// shut-down (a second here), and mockrig stops only once the main program has ended.
TEST(SetupRun, AHangUpGoesToTheMainProgramAndMockrigOutlivesIt)
{
    TempDir dir("setup-hangup");
    std::filesystem::create_directories(dir.path() / "app/System");
    std::filesystem::create_directories(dir.path() / "tools/simulator");
    const auto mockrig = dir.path() / "tools/simulator/mockrig";
    std::filesystem::copy_file(MOCKRIG_PROGRAM, mockrig);
    const quint16 trvPort = travine::test::FreeTcpPort(), galilPort = travine::test::FreeTcpPort();
    const auto marker = dir.path() / "travine-said";
    const std::string m = marker.string();
    const auto travine = dir.writeFile(
        "app/Travine", "#!/bin/bash\n"
                       // Its shut-down takes a while (the exposure's stop): the peer must be there at its end.
                       "trap 'sleep 1; if (exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(trvPort) +
                           ") 2>/dev/null; then echo \"HUP peer-up\" >> \"" + m + "\"; else echo \"HUP peer-down\" >> \"" + m +
                           "\"; fi; exit 0' HUP\n"
                           "echo started >> \"" + m + "\"\n"
                           "while :; do sleep 0.1; done\n");
    std::filesystem::permissions(travine, std::filesystem::perms::owner_all);
    dir.writeFile("app/System/System.ini", "[ServerInfo]\nIP=127.0.0.1\nPort=" + std::to_string(trvPort) +
                                               "\n[KDT105]\nIP=127.0.0.1:" + std::to_string(galilPort) + "\n");
    const std::string script = std::string(TRAVINE_SOURCE_DIR) + "/scripts/setup.sh";
    std::vector<std::string> args = {"/usr/bin/env", "TRAVINE_BUILD_DIR=" + dir.path().string(), "TRAVINE_NO_BUILD=1",
                                     "QT_QPA_PLATFORM=offscreen", "bash", script, "run"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // a group of its own, as a terminal's job
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ), 0);
    posix_spawnattr_destroy(&attr);
    const auto said = [&] { return travine::test::ReadFile(marker); };
    ASSERT_TRUE(travine::test::WaitUntilTrue([&] { return said().find("started") != std::string::npos; }, 30000))
        << "the main program did not start";
    ASSERT_EQ(::kill(-pid, SIGHUP), 0);  // the terminal's hang-up, to the whole group
    int status = 0;
    pid_t ended = 0;
    travine::test::WaitUntilTrue([&] { return (ended = ::waitpid(pid, &status, WNOHANG)) != 0; }, 30000);
    if (ended == 0) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_NE(ended, 0) << "the script did not end";
    EXPECT_NE(said().find("HUP peer-up"), std::string::npos) << said();
    EXPECT_EQ(said().find("HUP peer-down"), std::string::npos) << "mockrig ended before the main program\n" << said();
    // mockrig stopped after the main program.
    const auto mockrigRuns = [&] {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(entry.path() / "exe", ec) == mockrig && !ec) return true;
        }
        return false;
    };
    EXPECT_TRUE(travine::test::WaitUntilTrue([&] { return !mockrigRuns(); }, 10000)) << "mockrig outlived the script";
}
