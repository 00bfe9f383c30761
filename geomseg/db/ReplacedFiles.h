#pragma once
// Old files that a write replaced, closed on a thread of their own: a writer holds the old file
// open while the new one is renamed over it (or it is removed), so that the rename does not wait
// while the file system takes back the old file's blocks (tens of milliseconds for a large
// file; a conversion replacing 100 files of 10^5 shapes waited 0.7 s); that happens when the
// last descriptor closes, here. The descriptors left at exit are closed before it.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class ReplacedFiles {
public:
    static ReplacedFiles& Instance();
    ~ReplacedFiles();
    ReplacedFiles(const ReplacedFiles&) = delete;
    ReplacedFiles& operator=(const ReplacedFiles&) = delete;

    // Takes fd and closes it later.
    void Close(int fd);
    // A descriptor of the file at path for Close once it is replaced or removed; -1 when there
    // is none.
    static int Hold(const std::string& path);

private:
    ReplacedFiles() = default;
    void Run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<int> m_queue;
    bool m_stop = false;
    std::thread m_thread;
};
