#pragma once
// Helpers shared by the tests of every component.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace travine::test {

// A fresh folder under the system temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "travine-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // The folder's path with a trailing separator, as program-folder helpers return it.
    std::string dirText() const;
    // Writes a file below the folder (creating parent folders) and returns its path.
    std::filesystem::path writeFile(const std::string& relative, const std::string& bytes) const;

private:
    std::filesystem::path m_path;
};

// A path below which nothing can be created, even by root: a regular file stands where the
// folder would have to be, so "<file>/child" cannot be made.
std::filesystem::path MakeUnwritablePath(const TempDir& dir, const std::string& name = "blocked");

std::string ReadFile(const std::filesystem::path& path);

// Sets the process locale (LC_ALL) for the guard's lifetime and restores the previous one.
// ok() is false when the locale is not installed; tests must fail, not pass, in that case.
class LocaleGuard {
public:
    explicit LocaleGuard(const char* name);
    ~LocaleGuard();
    bool ok() const { return m_ok; }

private:
    std::string m_previous;
    bool m_ok = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago and that no other caller of this function on
// the machine, nor the system's choice of a port for bind(0) or an outgoing connection, takes
// while this process lives (as long as the system leaves room below its own range). Prefer
// listening on port 0 and reading the bound port back; this is for programs that must be told a
// port in advance.
uint16_t FreeTcpPort();

// A socket listening on 127.0.0.1 at a free port (stored in port), close-on-exec; -1 when it
// cannot be made.
int ListenOnLoopback(uint16_t& port, int backlog = 4);

// Copies (or hard-links) an executable into dir so that it finds files placed beside it;
// /proc/self/exe follows symlinks, so a symlink would not do. Returns the new path.
std::filesystem::path PlaceProgram(const std::filesystem::path& program, const TempDir& dir);

// Runs a program with arguments and waits for it; returns its exit code (-1 when it could not
// run or was killed) and collects standard output and error into *output when given.
int RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
               std::string* output = nullptr, int timeoutMs = 30000);

// Stops process pid with SIGSTOP and waits until every one of its threads has stopped. kill()
// returns before the stop takes hold: one thread is woken to take the signal and stops the others
// only once it runs, and on a loaded machine the rest may meanwhile go on answering what they
// are sent. False when the process is gone or a thread still runs after timeoutMs; *seen then
// names the threads and their states.
bool FreezeProcess(int pid, std::string* seen = nullptr, int timeoutMs = 30000);
// The states of process pid's threads as "id:state ..." (R running, S sleeping, T stopped, Z
// ended; /proc's letters), empty when the process is gone.
std::string ThreadStates(int pid);

}  // namespace travine::test

namespace travine::test {

// For OpenGL tests under Qt's offscreen platform, which makes contexts through GLX only: when
// DISPLAY is unset, starts a private Xvfb (display picked by the server, no TCP) and sets
// DISPLAY to it; the server ends with the process. Call before the application object exists.
// Returns false (with a reason in *error) when no server could be started.
bool EnsureXDisplay(std::string* error = nullptr);

}  // namespace travine::test
