/*
 * Runs a server process from its command line: options, settings, logging, then the server's init
 * and run. The pid file written between init and run is how a later invocation with -s finds the
 * running process, so both must derive the same path from the working directory and program name.
 * Informational options and most -s commands end the process inside start, while "start" and
 * "restart" go on to become the server.
 */
#include "ZRUtils/Service.h"

#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "ZRUtils/Cfg.h"
#include "ZRUtils/Log.h"
#include "ZRUtils/RpcClient.h"

namespace Zerra::Utils {

namespace fs = std::filesystem;

// Created during static initialization, before settings are read; being registered with spdlog, it
// receives the configured sinks when initLog runs.
std::shared_ptr<spdlog::logger> CService::_logger_ = CLog::instance()->createLogger("Service");

namespace {

// The last field is 1 for an option that takes an argument. The letter is also the key under which
// parseOptions stores it.
const option_s kDefaultOptions[] = {
    {'h', "help", 0}, {'v', "version", 0}, {'c', "confile", 1}, {'t', "test", 0}, {'s', "signal", 1}, {'d', "daemon", 0},
};

const char* const kDefaultHelp =
    "\n"
    "-h|--help                 Print this information\n"
    "-v|--version              Print version\n"
    "-c|--confile <confile>    Set configure file, default etc/{program}.conf\n"
    "-t|--test                 Test configure file and exit\n"
    "-s|--signal <signal>      Send <signal> to process,\n"
    "                          <signal>=[start,stop,restart,status,reload]\n"
    "-d|--daemon               Daemonize\n";

// std::exit runs static destructors but does not unwind the stack, so a CService or server held in
// a local variable of the caller is not destroyed.
void Exit(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(code);
}

// Returns 0 for a missing or unreadable number. Zero and negatives are refused because kill would
// treat them as process groups.
pid_t ReadPid(const std::string& path) {
    std::ifstream in(path);
    long pid = 0;
    if (!(in >> pid) || pid <= 0) return 0;
    return static_cast<pid_t>(pid);
}

// Alive and not a zombie waiting for its parent.
bool IsRunning(pid_t pid) {
    // Signal 0 delivers nothing and only tests that the process can be signalled. Our own pid is
    // excluded: a stale file may hold a number the system has since given to us.
    if (pid <= 0 || pid == getpid() || kill(pid, 0) != 0) {
        return false;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may itself contain spaces or ')', so the search runs from the end.
    // In "123 (my app) S 1" the ')' is at 11 and the state letter at 13. Without a readable stat
    // line, the answer from kill stands.
    size_t paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
}

}  // namespace

CService::CService(CServer& server) : m_server(server) {}

// Parsed arguments and paths are not copied; the copy refers to the same server object.
CService::CService(const CService& other) : m_server(other.m_server), m_baseName(other.m_baseName) {}

CService::~CService() {
    // The server is released first, while the settings object still exists.
    m_server.release();
    CCfg::exitInstance();
}

std::string CService::getDefaultHelp() const {
    return kDefaultHelp;
}

int CService::getDefaultLongOptions(const option_s** options) const {
    *options = kDefaultOptions;
    return static_cast<int>(std::size(kDefaultOptions));
}

bool CService::hasArg(const std::string& name) const {
    return m_args.count(name) > 0;
}

std::string CService::getArg(const std::string& name) const {
    auto it = m_args.find(name);
    return it == m_args.end() ? std::string() : it->second;
}

// Started as ./demo in /opt/app, this gives /opt/app/etc/demo.conf and /opt/app/logs/demo.pid.
// Only the configuration path can be replaced later, by -c.
void CService::initContext(int argc, char** argv) {
    m_program = argc > 0 && argv[0] ? fs::path(argv[0]).filename().string() : "zrutils";
    std::error_code ec;
    m_runDir = fs::current_path(ec).string();
    if (ec || m_runDir.empty()) m_runDir = ".";
    m_confFile = m_runDir + "/etc/" + m_program + ".conf";
    m_pidFile = m_runDir + "/logs/" + m_program + ".pid";
    m_logFile = m_runDir + "/logs/" + m_program + ".log";
    SetProgramName(m_program);
}

int CService::parseOptions(int argc, char** argv, const option_s* table, int count) {
    // The leading ':' makes getopt report a missing argument as ':' instead of '?', so the two
    // errors get different messages.
    std::string shortOpts = ":";
    std::vector<option> longOpts;
    for (int i = 0; i < count; ++i) {
        shortOpts.push_back(table[i].short_opt);
        if (table[i].arg_type == 1) shortOpts.push_back(':');
        // With a null flag, getopt_long returns the short letter for the long form too, so
        // --confile and -c both end up under "c".
        longOpts.push_back(option{table[i].long_opt, table[i].arg_type == 1 ? required_argument : no_argument, nullptr,
                                  table[i].short_opt});
    }
    // getopt_long finds the end of the table by this all-zero entry.
    longOpts.push_back(option{nullptr, 0, nullptr, 0});
    optind = 0;  // glibc: start over
    // Silences getopt's own messages, since the loop below prints its own.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, shortOpts.c_str(), longOpts.data(), nullptr)) != -1) {
        if (c == '?') {
            std::fprintf(stderr, "%s: unknown option %s\n", m_program.c_str(), argv[optind - 1]);
            return 2;
        }
        if (c == ':') {
            std::fprintf(stderr, "%s: option %s needs an argument\n", m_program.c_str(), argv[optind - 1]);
            return 2;
        }
        // A repeated option keeps its last value; one without argument is stored as an empty
        // string, so hasArg is the way to test it.
        m_args[std::string(1, static_cast<char>(c))] = optarg ? optarg : "";
    }
    // glibc moves non-option words to the end of argv, so leftovers start at optind.
    if (optind < argc) {
        std::fprintf(stderr, "%s: unexpected argument %s\n", m_program.c_str(), argv[optind]);
        return 2;
    }
    return 0;
}

// Must follow the loading of the configuration. Without one, the defaults here apply, including
// 31457280 bytes (30 MiB) per log file.
void CService::initLog() {
    CCfg* cfg = CCfg::instance();
    LogCfg_t log;
    log.console = cfg->getCfg<int>("console", "Log", 1);
    log.maxLogSize = cfg->getCfg<int>("maxLogSize", "Log", 31457280);
    log.maxLogFiles = cfg->getCfg<int>("maxLogFiles", "Log", 3);
    log.logFile = cfg->getCfgValue("logFile", "Log", m_logFile);
    log.level = cfg->getCfgValue("level", "Log", "trace");
    log.pattern = cfg->getCfgValue("pattern", "Log", "%+");
    CLog::instance()->initialize(log);
}

// The return value is the exit code when *exitNow stays true; only "start" and "restart" clear it
// to let this process carry on as the server.
int CService::handleSignalOption(const std::string& value, bool* exitNow) {
    *exitNow = true;
    pid_t pid = ReadPid(m_pidFile);
    const bool running = IsRunning(pid);
    auto stopRunning = [&] {
        kill(pid, SIGTERM);
        // Waits up to 100 * 50 ms = 5 s for the process to go and never escalates to SIGKILL.
        for (int i = 0; i < 100 && IsRunning(pid); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return !IsRunning(pid);
    };
    if (value == "start") {
        if (running) {
            std::printf("%s is already running, pid=%d\n", m_program.c_str(), static_cast<int>(pid));
            return 0;
        }
        *exitNow = false;
        return 0;
    }
    if (value == "stop") {
        if (!running) {
            std::printf("%s is already stopped\n", m_program.c_str());
            return 0;
        }
        bool ok = stopRunning();
        std::printf("%s stop %s, pid=%d\n", m_program.c_str(), ok ? "ok" : "failed", static_cast<int>(pid));
        return ok ? 0 : 1;
    }
    if (value == "restart") {
        // With nothing running, restart behaves like start. A process that will not stop blocks
        // the new one.
        if (running && !stopRunning()) {
            std::printf("%s stop failed, pid=%d\n", m_program.c_str(), static_cast<int>(pid));
            return 1;
        }
        *exitNow = false;
        return 0;
    }
    if (value == "status") {
        if (running) {
            std::printf("%s is running, pid=%d\n", m_program.c_str(), static_cast<int>(pid));
        } else {
            std::printf("%s is stopped\n", m_program.c_str());
        }
        return 0;
    }
    if (value == "reload") {
        if (!running) {
            std::printf("%s is stopped\n", m_program.c_str());
            return 1;
        }
        // Only sends the signal; success here does not mean the other process has reloaded.
        kill(pid, SIGUSR1);
        std::printf("%s reload\n", m_program.c_str());
        return 0;
    }
    std::printf("unknown signal [%s]\n\n%s\n", value.c_str(), getHelp().c_str());
    return 1;
}

int CService::start(int argc, char** argv) {
    initContext(argc, argv);
    const option_s* table = nullptr;
    int count = getLongOptions(&table);
    if (count > 0 && table) {
        int rc = parseOptions(argc, argv, table, count);
        if (rc != 0) {
            std::printf("parse opt failed.\n\n%s\n", getHelp().c_str());
            Exit(rc);
        }
    }
    if (hasArg("h")) {
        std::printf("%s\n", getHelp().c_str());
        Exit(0);
    }
    if (hasArg("v")) {
        std::printf("%s\n", getVersion().c_str());
        Exit(0);
    }
    // Comes after help and version, so those work even when the other options are invalid.
    int rc = checkOptions();
    if (rc != 0) {
        std::printf("options invalid.\n\n%s\n", getHelp().c_str());
        Exit(rc);
    }
    if (hasArg("c")) {
        m_confFile = getArg("c");
    }
    std::error_code ec;
    // A missing file is no error, and one that fails to load is only logged: startup goes on with
    // defaults in both cases.
    if (fs::exists(m_confFile, ec)) {
        // load itself refuses, without blocking, what is no regular file (a FIFO would block).
        int loadRc = CCfg::instance()->load(m_confFile.c_str());
        if (loadRc != 0) {
            ZR_CRITICAL(spdlog::default_logger(), "Load confile [{}] failed: {}{}", m_confFile, loadRc,
                        loadRc == CCfg::kNotRegularFile ? " (not a regular file)" : "");
        }
    }
    initLog();
    // Writes to a closed WebSocket must not end the process.
    signal(SIGPIPE, SIG_IGN);
    // Handled before the server's init, so "stop" or "status" never initializes a second server.
    if (hasArg("s")) {
        bool exitNow = false;
        int sigRc = handleSignalOption(getArg("s"), &exitNow);
        if (exitNow) {
            Exit(sigRc);
        }
    }
    // Runs before the pid file is written, so a failed init leaves an existing file untouched.
    rc = m_server.init();
    if (rc != 0) {
        ZR_CRITICAL(spdlog::default_logger(), "Server init failed: {}", rc);
        return rc;
    }
    fs::create_directories(fs::path(m_pidFile).parent_path(), ec);
    {
        std::ofstream pid(m_pidFile, std::ios::trunc);
        pid << getpid() << "\n";
    }
    rc = m_server.run(true);
    // Removed only while it still names this process; another instance may have written its own
    // pid meanwhile.
    if (ReadPid(m_pidFile) == getpid()) {
        fs::remove(m_pidFile, ec);
    }
    return rc;
}

}  // namespace Zerra::Utils
