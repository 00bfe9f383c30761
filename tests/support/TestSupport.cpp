/*
 * Gives tests the system resources they need on Linux: temporary folders, loopback ports and
 * listeners, child processes, frozen processes and a virtual X display. Most functions report
 * failure through their return value, while TempDir throws when it cannot make its folder. Some
 * state outlasts the call: the port locks stay open to the end of the process, and an X server
 * started here is stopped at exit. The display search writes DISPLAY into the environment, so it
 * belongs before anything that connects to X.
 */
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace travine::test {

TempDir::TempDir(const std::string& prefix)
{
    std::random_device rd;
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = base / (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::error_code ec;
        // False without an error when the folder already exists, so a folder of another test is
        // not taken over; the next attempt draws a new number.
        if (fs::create_directory(candidate, ec)) {
            m_path = candidate;
            return;
        }
    }
    throw std::runtime_error("TempDir: cannot create a temporary folder");
}

TempDir::~TempDir()
{
    // With an error code remove_all does not throw for a file it cannot delete, which would end
    // the program from a destructor.
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

std::string TempDir::dirText() const
{
    return m_path.string() + "/";
}

fs::path TempDir::writeFile(const std::string& relative, const std::string& bytes) const
{
    fs::path p = m_path / relative;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
}

fs::path MakeUnwritablePath(const TempDir& dir, const std::string& name)
{
    // A plain file stands where a folder is expected, so creating anything beneath it fails even
    // for root, whom permission bits would not stop.
    fs::path blocker = dir.path() / name;
    std::ofstream(blocker) << "not a folder";
    return blocker;
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

LocaleGuard::LocaleGuard(const char* name)
{
    const char* cur = std::setlocale(LC_ALL, nullptr);
    // Copied at once, because the next setlocale call may overwrite the text it returned.
    m_previous = cur ? cur : "C";
    m_ok = std::setlocale(LC_ALL, name) != nullptr;
}

LocaleGuard::~LocaleGuard()
{
    std::setlocale(LC_ALL, m_previous.c_str());
}

namespace {

// Binds 127.0.0.1:port (0: one the system chooses) and returns the bound port, 0 when it fails.
uint16_t BindableLoopbackPort(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    uint16_t bound = 0;
    socklen_t len = sizeof(addr);
    // The bind is done without SO_REUSEADDR, so a port with old connections still in TIME_WAIT
    // counts as taken. For port 0, getsockname tells which one the system chose.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        bound = ntohs(addr.sin_port);
    ::close(fd);
    return bound;
}

}  // namespace

// The ports lie below the range the system takes ports from for bind(0) and for the local end of
// outgoing connections, so no server of another test listening on port 0 and no client's socket
// takes one meanwhile. Each is held for the rest of the test process by a lock on a file named
// after it, which every test process on the machine asks for first, so no other test is handed
// it either. Without such a range (or the folder for the locks) a port the system chose is
// returned, as before.
uint16_t FreeTcpPort()
{
    static std::mutex mutex;
    static std::vector<int> held;  // the locks' descriptors, kept open to the process's end
    std::lock_guard<std::mutex> lock(mutex);
    // These values stay in place when the range file cannot be opened.
    int low = 32768, high = 60999;
    {
        std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
        range >> low >> high;
    }
    int first = 0, last = -1;
    // With low 32768 the search covers 20768 to 32767, 12000 ports. With low 1024 and high 60999
    // it covers 61000 to 65535 instead. The two limits leave at least 1025 ports on the chosen
    // side; if neither side has that room, last stays below first and the search is skipped.
    if (low > 11024) {
        first = std::max(10000, low - 12000);
        last = low - 1;
    } else if (high < 64511) {
        first = high + 1;
        last = 65535;
    }
    // /tmp itself, not TMPDIR: a test that points TMPDIR elsewhere (a small file system, say) still
    // asks for the same locks.
    const std::filesystem::path folder = "/tmp/travine-test-ports-" + std::to_string(::getuid());
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (last >= first && !ec) {
        const int count = last - first + 1;
        // Spreads the starting points of processes and of repeated calls, so they seldom try the
        // same locks. Process 1000 with nothing held yet starts at offset 11000 of 12000, port
        // 31768 in the example above. The unsigned arithmetic may wrap without harm.
        const int start = int((unsigned(::getpid()) * 7919u + unsigned(held.size()) * 104729u) % unsigned(count));
        for (int i = 0; i < count; ++i) {
            const int port = first + (start + i) % count;
            const std::string file = (folder / std::to_string(port)).string();
            const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0)
                break;
            // The lock comes before the bind test, so two processes cannot both find the port
            // free. A flock lock belongs to the opened file, so a second open in this same process
            // is refused too, and a port already handed out is not given again.
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && BindableLoopbackPort(uint16_t(port)) == port) {
                held.push_back(fd);
                return uint16_t(port);
            }
            ::close(fd);
        }
    }
    return BindableLoopbackPort(0);
}

int ListenOnLoopback(uint16_t& port, int backlog)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    // Written only on success; the caller then owns the descriptor and closes it.
    port = ntohs(addr.sin_port);
    return fd;
}

std::string ThreadStates(int pid)
{
    std::string states;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const std::string stat = ReadFile(task.path() / "stat");
        // The thread name stands in parentheses and may itself hold spaces or a closing one, so
        // the last one counts: in "42 (a) b) S 1" the state S is two characters after it. A thread
        // that ended before its file was read shows as '?'.
        const size_t close = stat.rfind(')');
        const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
        states += (states.empty() ? "" : " ") + task.path().filename().string() + ":" + state;
    }
    return states;
}

bool FreezeProcess(int pid, std::string* seen, int timeoutMs)
{
    // kill would take 0 as the caller's own process group and -1 as every process it may signal,
    // so neither gets through.
    if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) {
        if (seen)
            *seen = "process " + std::to_string(pid) + " cannot be sent SIGSTOP";
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // T once a thread has stopped, Z or X once it has ended; a process with none stopped
        // has ended (a zombie until reaped).
        const std::string states = ThreadStates(pid);
        size_t stopped = 0, running = 0;
        // "12:T 13:S" gives one stopped and one running, so it looks again after a millisecond;
        // "12:T 13:Z" is frozen. A '?' counts as running, which forces another look.
        for (size_t at = states.find(':'); at != std::string::npos; at = states.find(':', at + 1)) {
            const char state = states[at + 1];
            stopped += state == 'T';
            running += state != 'T' && state != 'Z' && state != 'X';
        }
        if (running == 0 && stopped > 0)
            return true;
        // Also true for an empty list, when the process is gone from /proc.
        const bool ended = running == 0;
        if (ended || std::chrono::steady_clock::now() > deadline) {
            if (seen)
                *seen = "process " + std::to_string(pid) +
                        (ended ? " has ended" : " still runs " + std::to_string(timeoutMs) + " ms after SIGSTOP") +
                        ", threads (id:state): " + states;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

fs::path PlaceProgram(const fs::path& program, const TempDir& dir)
{
    fs::path target = dir.path() / program.filename();
    std::error_code ec;
    // A link is quick but cannot cross file systems, hence the copy. With a link both names are
    // one file, so writing to the placed program would change the original.
    fs::create_hard_link(program, target, ec);
    if (ec)
        fs::copy_file(program, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all, fs::perm_options::add);
    return target;
}

// Returns the program's exit code, 127 also when it could not be executed, and -1 when it was
// killed, ended by a signal or could not be forked.
int RunProgram(const fs::path& program, const std::vector<std::string>& args, std::string* output,
               int timeoutMs)
{
    int pipeFd[2];
    if (::pipe(pipeFd) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFd[0]);
        ::close(pipeFd[1]);
        return -1;
    }
    if (pid == 0) {
        ::dup2(pipeFd[1], STDOUT_FILENO);
        ::dup2(pipeFd[1], STDERR_FILENO);
        ::close(pipeFd[0]);
        ::close(pipeFd[1]);
        std::vector<char*> argv;
        std::string prog = program.string();
        argv.push_back(prog.data());
        // execv wants pointers to writable text, and these strings must live until it is called.
        std::vector<std::string> copy = args;
        for (auto& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(prog.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipeFd[1]);
    std::string collected;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool killed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p{pipeFd[0], POLLIN, 0};
        // Waits only for the time left, so the limit covers the whole run and not each piece of
        // output. A timeout returns to the top, where the child is killed.
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0)
            continue;
        if (r == 0)
            continue;
        char buf[4096];
        ssize_t n = ::read(pipeFd[0], buf, sizeof(buf));
        // The end of the output comes once every write end of the pipe is closed, so the parent
        // had to close its own first.
        if (n <= 0)
            break;
        collected.append(buf, static_cast<size_t>(n));
    }
    ::close(pipeFd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (output)
        *output = collected;
    if (killed || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

}  // namespace travine::test

namespace travine::test {

namespace {
// Set only once the server has reported its display; until then StopXvfb does nothing.
pid_t g_xvfb = -1;
void StopXvfb()
{
    if (g_xvfb > 0) {
        ::kill(g_xvfb, SIGTERM);
        ::waitpid(g_xvfb, nullptr, 0);
        g_xvfb = -1;
    }
}
}  // namespace

bool EnsureXDisplay(std::string* error)
{
    const char* current = std::getenv("DISPLAY");
    if (current && *current) return true;
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    int fds[2];
    if (::pipe(fds) != 0) return fail("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return fail("fork failed");
    }
    if (pid == 0) {
        ::close(fds[0]);
        // The server ends with the test process, even when that one crashes, and keeps off its
        // output streams (a reader of the test's output would otherwise wait for the server).
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        // The descriptor is passed by number and must survive the exec, so the pipe is made
        // without close-on-exec.
        const std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1280x1024x24",
                 "-nolock", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The number may arrive in pieces, and the newline marks it complete: "99\n" becomes DISPLAY
    // ":99". If Xvfb cannot be executed, the child's exit closes the pipe and the read ends the
    // wait early.
    while (number.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[32];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (number.empty() || number.find('\n') == std::string::npos) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return fail("Xvfb did not report a display");
    }
    number.erase(number.find('\n'));
    g_xvfb = pid;
    std::atexit(StopXvfb);
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
}

}  // namespace travine::test
