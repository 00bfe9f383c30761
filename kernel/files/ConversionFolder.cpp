/*
 * Carries a conversion's output from a temporary folder to its final one, and clears away what
 * dead conversions left. The order is Begin, writing under Path(), MakeDurable, then MoveIn;
 * without the descriptor Begin opens, MakeDurable refuses. MakeDurable and MoveIn both work from a
 * fresh directory listing, so whatever regular file lies in the temporary folder is synced and
 * moved. StaleCellFiles and OtherFiles work out removal lists of the kind MoveIn takes. The
 * clean-up of dead folders walks the tree by itself and shares no state with the class.
 */
#include "files/ConversionFolder.h"

#include "Common/Log/KernelLog.h"
#include "geomseg/db/ReplacedFiles.h"
#include "geomseg/db/ZRDBUtils.h"
#include "savefile/Leftovers.h"
#include "savefile/SaveFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

namespace Travine {

namespace fs = std::filesystem;

namespace {

// Moves at past a run of ASCII digits, so the caller goes on at the first other character; without
// a digit there, at stays put.
bool IsDigits(const std::string& text, size_t& at)
{
    const size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
        ++at;
    return at > start;
}

// "<cell>L<n>R<r>C<c>.edf" or ".sta".
bool IsCellFileName(const std::string& name, const std::string& cell)
{
    if (name.size() <= cell.size() || name.compare(0, cell.size(), cell) != 0)
        return false;
    // One pass, each mark followed by its number. For cell "A", "AL1R2C3.edf" leaves ".edf" and
    // matches; "AL1R1C1L2R3C4.edf" leaves "L2R3C4.edf" and is refused, as it belongs to a cell
    // "AL1R1C1".
    size_t at = cell.size();
    for (char mark : {'L', 'R', 'C'}) {
        if (at >= name.size() || name[at] != mark)
            return false;
        ++at;
        if (!IsDigits(name, at))
            return false;
    }
    const std::string rest = name.substr(at);
    return rest == ".edf" || rest == ".sta";
}

// A folder that cannot be opened gives an empty list, just as an empty one does, and a read error
// part-way ends the list there. Subfolders are left out.
std::vector<std::string> FileNames(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec))
            names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// m_temp is built from the member, as the parameter has been moved from by then; this relies on
// m_folder being declared first.
CConversionFolder::CConversionFolder(std::string folder, const std::string& name)
    : m_folder(std::move(folder)), m_temp(m_folder + name + "/")
{
}

CConversionFolder::~CConversionFolder()
{
    if (m_tempFd >= 0)
        ::close(m_tempFd);
}

bool CConversionFolder::Begin(std::string& error)
{
    if (m_tempFd >= 0)
        ::close(m_tempFd);
    m_tempFd = -1;
    std::error_code ec;
    // Each step runs only while ec is clear: a leftover that cannot be removed stops Begin, or its
    // files would be listed by Waiting() among the new ones.
    fs::remove_all(m_temp, ec);
    if (!ec)
        fs::create_directories(m_folder, ec);
    if (!ec)
        fs::create_directory(m_temp, ec);
    if (ec) {
        error = "temporary folder " + m_temp + ": " + ec.message();
        return false;
    }
    m_tempFd = ::open(m_temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_tempFd < 0) {
        error = "temporary folder " + m_temp + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::vector<std::string> CConversionFolder::Waiting() const
{
    return FileNames(m_temp);
}

bool CConversionFolder::MakeDurable(std::string& error) const
{
    if (m_tempFd < 0) {
        error = "sync " + m_temp + ": not begun";
        return false;
    }
    // Each file's data, then the folder's entries: only the conversion's own pages are waited
    // for, not every dirty page of the file system. A write-back error not yet reported
    // reaches the first sync of the file after it, on any descriptor.
    for (const std::string& name : Waiting()) {
        const std::string path = m_temp + name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // When open fails, fsync is skipped and errno is still open's. The message is built before
        // close, which could overwrite errno.
        if (fd < 0 || ::fsync(fd) != 0) {
            error = "sync " + path + ": " + std::strerror(errno);
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        ::close(fd);
    }
    if (::fsync(m_tempFd) != 0) {
        error = "sync " + m_temp + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Moves come first, removals second, so a failed move returns with the stale files still present.
// A name in stale that was also waiting would be deleted right after its move, so the two lists
// must not overlap.
bool CConversionFolder::MoveIn(const std::vector<std::string>& stale, std::string& error)
{
    // The files replaced or removed are closed last off this thread (ReplacedFiles): the file
    // system takes their blocks back then, not in the rename.
    ReplacedFiles& replaced = ReplacedFiles::Instance();
    for (const std::string& name : Waiting()) {
        const std::string from = m_temp + name, to = m_folder + name;
        // Taken before the rename, because afterwards the name leads to the new file. The failure
        // path closes it too.
        const int old = ReplacedFiles::Hold(to);
        if (std::rename(from.c_str(), to.c_str()) != 0) {
            error = "move " + to + ": " + std::strerror(errno);
            replaced.Close(old);
            return false;
        }
        replaced.Close(old);
    }
    for (const std::string& name : stale) {
        const std::string path = m_folder + name;
        const int old = ReplacedFiles::Hold(path);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            CKernelLog::GetInstance()->Write(LOG_WARN, "CConversionFolder::MoveIn Stale File Not Removed! File:%s, %s",
                                             path.c_str(), std::strerror(errno));
        replaced.Close(old);
    }
    // The files are in place; a folder whose entries could not be flushed is only warned about.
    std::string why;
    if (!SyncFolder(m_folder, &why))
        CKernelLog::GetInstance()->Write(LOG_WARN, "CConversionFolder::MoveIn Folder Not Synced! Folder:%s, %s",
                                         m_folder.c_str(), why.c_str());
    Discard();
    return true;
}

// Errors are dropped; what remains is met by the next Begin under the same name. m_tempFd stays
// open until then or the destructor.
void CConversionFolder::Discard()
{
    std::error_code ec;
    fs::remove_all(m_temp, ec);
}

std::string EdfNamePart(const std::string& name)
{
    return BoundedUtf8Name(name, kMaxEdfNameBytes);
}

std::string ConvertingFolderName(const std::string& name)
{
    return PidMarkedName(name, "converting");
}

namespace {

// A temporary folder of a conversion as builds before the pid mark named it.
bool IsUnmarkedConvertingFolder(const std::string& name)
{
    constexpr std::string_view kSuffix = ".converting";
    return name.size() > kSuffix.size() && name[0] == '.' && name.ends_with(kSuffix);
}

// depth limits only the descent: at 0 the folder's own entries are still examined and removed, but
// no subfolder is entered.
void RemoveDeadIn(const fs::path& folder, int depth, size_t& removed)
{
    std::string why;
    removed += RemoveDeadWritersLeftovers(folder.string(), {}, 0, &why);
    if (!why.empty())
        CKernelLog::GetInstance()->Write(LOG_WARN, "RemoveDeadConversionFolders Not Removed! Folder:%s, %s",
                                         folder.c_str(), why.c_str());
    std::error_code ec;
    // Paths are collected before any is removed, so deletions do not disturb the iteration.
    // Symbolic links are skipped, which keeps the walk from leaving the tree.
    std::vector<fs::path> folders;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            folders.push_back(it->path());
    for (const fs::path& path : folders) {
        const std::string name = path.filename().string();
        if (IsUnmarkedConvertingFolder(name)) {
            fs::remove_all(path, ec);
            if (!ec)
                ++removed;
        } else if (depth > 0 && name[0] != '.') {
            RemoveDeadIn(path, depth - 1, removed);
        }
    }
}

}  // namespace

size_t RemoveDeadConversionFolders(const std::string& root)
{
    // Dest/<user>/<user>_<file>/ holds an export's temporary folder.
    size_t removed = 0;
    RemoveDeadIn(root, 2, removed);
    return removed;
}

// keep must hold the names the current conversion writes, since MoveIn deletes stale files after
// its moves.
std::vector<std::string> StaleCellFiles(const std::string& folder, const std::string& cell,
                                        const std::vector<std::string>& keep)
{
    std::vector<std::string> stale;
    for (const std::string& name : FileNames(folder))
        if (IsCellFileName(name, cell) && std::find(keep.begin(), keep.end(), name) == keep.end())
            stale.push_back(name);
    return stale;
}

std::vector<std::string> OtherFiles(const std::string& folder, const std::vector<std::string>& keep)
{
    // Subfolders are not listed, so a temporary folder inside this one is never named here.
    std::vector<std::string> other;
    for (const std::string& name : FileNames(folder))
        if (std::find(keep.begin(), keep.end(), name) == keep.end())
            other.push_back(name);
    return other;
}

}  // namespace Travine
