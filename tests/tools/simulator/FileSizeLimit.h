#pragma once
// Runs a save as on a full disk: in a forked child with RLIMIT_FSIZE set and SIGXFSZ ignored
// (as mockrig ignores it), so every write past the limit fails as a full disk's would.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

namespace mockrig::test {

enum class SaveOutcome { Saved, Refused, Crashed };

inline SaveOutcome RunWithFileSizeLimit(const std::function<bool()>& save, rlim_t limitBytes)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{limitBytes, limitBytes};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(3);
        ::_exit(save() ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1)
        return SaveOutcome::Crashed;
    return WEXITSTATUS(status) == 0 ? SaveOutcome::Saved : SaveOutcome::Refused;
}

}  // namespace mockrig::test
