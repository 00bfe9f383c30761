#pragma once
// InstanceLock: one running copy of a program per folder. The running copy holds an exclusive
// lock (flock) on a named file in the folder for as long as the lock object lives; the kernel
// drops the lock when the process ends in any way, a crash or kill -9 included, so no stale
// file ever keeps a program from starting. The holder writes its process id into the file so
// a second start can name it.
//
// The file is never removed (removing it would let two processes lock two different files of
// the same name); its descriptor is close-on-exec, so programs started by the holder do not keep
// it locked. Within one process a second InstanceLock on the same file finds it held, too.
// Errors come back as text; the lock logs nothing itself.

#include <string>
#include <sys/types.h>

namespace platform {

class InstanceLock {
public:
    enum class Result {
        Acquired,  // this object holds the lock now
        Held,      // another process (or another object here) holds it
        Failed,    // the file could not be opened or locked; see the error
    };

    InstanceLock() = default;
    ~InstanceLock();  // Release
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Creates folder/name when missing and tries to lock it without waiting. On Held,
    // *holderPid is the process id the holder wrote (0 when it is not known yet); on Failed,
    // *error says what went wrong (system text). Acquiring again while held here is Acquired.
    Result Acquire(const std::string& folder, const std::string& name, std::string* error = nullptr,
                   pid_t* holderPid = nullptr);
    bool IsHeld() const { return m_fd >= 0; }
    // The locked file's path (empty while nothing is held).
    const std::string& Path() const { return m_path; }
    // Clears the process id in the file and drops the lock. Safe to call when nothing is held.
    void Release();

private:
    int m_fd = -1;
    std::string m_path;
};

}  // namespace platform
