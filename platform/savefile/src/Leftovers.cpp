#include "savefile/Leftovers.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

namespace Travine {

namespace {

bool AllOf(std::string_view text, bool (*accept)(char)) {
    if (text.empty()) return false;
    for (char c : text)
        if (!accept(c)) return false;
    return true;
}

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool LowerOrDigit(char c) { return Lower(c) || Digit(c); }

// ".<base>.<tail>": the base and what follows its last dot.
bool SplitHidden(std::string_view name, std::string_view& base, std::string_view& tail) {
    if (name.size() < 4 || name[0] != '.') return false;
    const size_t dot = name.rfind('.');
    if (dot <= 1) return false;
    base = name.substr(1, dot - 1);
    tail = name.substr(dot + 1);
    return true;
}

// A temporary file of an earlier version: ".<base>.tmp-<8>" or ".<base>.old-<8>".
bool IsUnmarked(std::string_view name) {
    std::string_view base, tail;
    if (!SplitHidden(name, base, tail) || tail.size() != 12) return false;
    return (tail.substr(0, 4) == "tmp-" || tail.substr(0, 4) == "old-") && AllOf(tail.substr(4), LowerOrDigit);
}

// When the process pid started, in seconds since the epoch; none when that cannot be read.
std::optional<long long> ProcessStart(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // The command name in parentheses may hold blanks: the fields are counted after its ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i != 22) continue;
        long long ticks = 0;
        if (std::from_chars(field.data(), field.data() + field.size(), ticks).ec != std::errc()) return std::nullopt;
        std::ifstream boot("/proc/stat");
        std::string key;
        long long btime = 0;
        while (boot >> key) {
            if (key == "btime" && boot >> btime) {
                const long hz = ::sysconf(_SC_CLK_TCK);
                return btime + ticks / (hz > 0 ? hz : 100);
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Whether the writer of an entry last changed at changed is gone.
bool WriterGone(pid_t pid, time_t changed) {
    if (pid == ::getpid()) return false;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // The id runs: it is the writer's only if that process was there when the entry changed.
    // The margin covers the start time's rounding to whole seconds.
    const std::optional<long long> start = ProcessStart(pid);
    return start && *start > static_cast<long long>(changed) + 2;
}

std::function<void(const std::string&)> g_listingHook;

std::mutex g_taskMutex;
std::set<std::string> g_clearedFolders;  // since the latest BeginSaveTask; guarded by g_taskMutex

// One name per folder however it is written ("a/b/", "a/./b", "b" from within a).
std::string FolderKey(const std::string& folder) {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(folder.empty() ? "." : folder, ec);
    if (ec) path = folder;
    std::string key = path.lexically_normal().string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

}  // namespace

std::string PidMarkedName(const std::string& name, const char* kind) {
    return "." + name + "." + kind + "-" + std::to_string(::getpid());
}

pid_t LeftoverWriter(std::string_view entryName, std::string* base) {
    std::string_view stem, tail;
    if (!SplitHidden(entryName, stem, tail)) return 0;
    const size_t dash = tail.find('-');
    if (dash == std::string_view::npos || !AllOf(tail.substr(0, dash), Lower)) return 0;
    std::string_view rest = tail.substr(dash + 1);
    const size_t second = rest.find('-');
    const std::string_view digits = rest.substr(0, second);
    if (!AllOf(digits, Digit) || digits.size() > 10) return 0;
    if (second != std::string_view::npos && !AllOf(rest.substr(second + 1), LowerOrDigit)) return 0;
    long long pid = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (pid <= 0 || pid > INT_MAX) return 0;
    if (base) base->assign(stem);
    return static_cast<pid_t>(pid);
}

size_t RemoveDeadWritersLeftovers(const std::string& folder, const std::string& base, long unmarkedOlderThan,
                                  std::string* error, std::vector<std::string>* removedNames) {
    if (error) error->clear();
    auto note = [&](const std::string& why) {
        if (error && error->empty()) *error = why;
    };
    if (g_listingHook) g_listingHook(folder);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        note("cannot read " + folder + ": " + std::system_category().message(errno));
        return 0;
    }
    const time_t now = std::time(nullptr);
    size_t removed = 0;
    std::vector<std::string> doomed;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() < 4 || name[0] != '.') continue;
        struct stat st {};
        const std::string path = folder + "/" + name;
        if (::lstat(path.c_str(), &st) != 0) continue;
        std::string of;
        const pid_t writer = LeftoverWriter(name, &of);
        bool remove = false;
        if (writer != 0) {
            remove = (base.empty() || of == base) && WriterGone(writer, st.st_mtime);
        } else if (unmarkedOlderThan > 0 && IsUnmarked(name) && S_ISREG(st.st_mode)) {
            std::string_view stem, tail;
            SplitHidden(name, stem, tail);
            remove = (base.empty() || stem == base) && now - st.st_mtime >= unmarkedOlderThan;
        }
        if (remove) doomed.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : doomed) {
        const std::string path = folder + "/" + name;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (ec) {
            note("cannot remove " + path + ": " + ec.message());
        } else {
            ++removed;
            if (removedNames) removedNames->push_back(name);
        }
    }
    return removed;
}

void BeginSaveTask() {
    std::lock_guard<std::mutex> lock(g_taskMutex);
    g_clearedFolders.clear();
}

size_t ClearLeftoversOnce(const std::string& folder, std::string* error, std::vector<std::string>* removedNames) {
    if (error) error->clear();
    {
        std::lock_guard<std::mutex> lock(g_taskMutex);
        if (!g_clearedFolders.insert(FolderKey(folder)).second) return 0;
    }
    // Outside the lock: saves into other folders do not wait for this listing, and the saves
    // into this one that come meanwhile need not, since what they make is not a dead writer's.
    return RemoveDeadWritersLeftovers(folder, {}, 0, error, removedNames);
}

void SetLeftoverListingHook(std::function<void(const std::string& folder)> hook) { g_listingHook = std::move(hook); }

}  // namespace Travine
