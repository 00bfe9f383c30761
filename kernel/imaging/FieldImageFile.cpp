// Field-image files of a write-field image: the FSC text file that places the image in the
// write field, and the BMP beside it that holds the pixels (written and read through CDIB).
// Files are written to a temporary name and renamed, so a failed save never leaves half a file.
//
// The pair stays whole over a kill at any point of a save: the FSC names the fingerprint of
// the BMP it belongs with ("BitMapCheck=<16 hex digits>", FNV-1a of the file's bytes). A save
// writes the new BMP beside the pair under a pending name (".<name>.bmp.pair-<fingerprint>"),
// then the FSC, then renames the pending BMP over the old one. A load whose BMP does not match
// its FSC finishes that last rename from the pending file, or refuses the pair; an FSC without
// the line (written before it) loads as it is. Stray siblings of the pair (pending pictures, the
// pending picture's own temporaries and the temporaries of the two files, left by a killed save)
// are removed at its next save or load.

#include "imaging/WriteFieldImage.h"

#include "Common/Log/KernelLog.h"
#include "foundation/FileHelpers.h"
#include "foundation/SystemConfig.h"
#include "imaging/DIB.h"
#include "imaging/ImageFileWrite.h"
#include "imaging/WriteFieldImageDraw.h"
#include "savefile/OutputFile.h"

#include <DrawSurface.h>

#include <QString>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

namespace Travine {

namespace {

constexpr std::uintmax_t kMaxFscBytes = 1u << 20;

bool SameFile(const std::string& a, const std::string& b)
{
    if (a == b)
        return true;
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec);
}

// The text after the first '=' of a line, or after the first ':' of a part.
std::string_view After(std::string_view text, char mark)
{
    const size_t at = text.find(mark);
    return at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
}

// Like stream extraction: leading blanks skipped, trailing text ignored. False without a number.
template <typename T>
bool ReadNumber(std::string_view text, T& out)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
    return result.ec == std::errc();
}

// The BMP beside an FSC file: bmpPath itself, or a file of the same name whose extension is
// ".bmp" in another case ("7.BMP" written elsewhere for "7.FSC").
std::string FindBmpBeside(const std::string& bmpPath)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::exists(bmpPath, ec))
        return bmpPath;
    const fs::path wanted(bmpPath);
    const fs::path folder = wanted.has_parent_path() ? wanted.parent_path() : fs::path(".");
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& found = it->path();
        if (found.stem() == wanted.stem() &&
            QString::fromStdString(found.extension().string()).compare(".bmp", Qt::CaseInsensitive) == 0)
            return (folder / found.filename()).string();
    }
    return bmpPath;
}

bool WriteBytes(const std::string& path, const std::string& bytes)
{
    return WriteImageFile(path, bytes.data(), bytes.size());
}

constexpr const char* kCheckKey = "BitMapCheck=";

std::string Fingerprint(const std::string& bytes)
{
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    char text[17];
    for (int i = 15; i >= 0; --i, h >>= 4)
        text[i] = "0123456789abcdef"[h & 0xF];
    text[16] = '\0';
    return text;
}

bool ReadWhole(const std::string& path, std::string& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream copy;
    copy << in.rdbuf();
    bytes = copy.str();
    return !in.bad();
}

std::string PendingBmpPath(const std::string& bmpPath, const std::string& fingerprint)
{
    const std::filesystem::path p(bmpPath);
    return (p.parent_path() / ("." + p.filename().string() + ".pair-" + fingerprint)).string();
}

// The fingerprint an FSC file names on its "BitMapCheck=" line; empty when it names none or
// cannot be read.
std::string NamedFingerprint(const std::filesystem::path& fscPath)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(fscPath, ec) || std::filesystem::file_size(fscPath, ec) > kMaxFscBytes || ec)
        return std::string();
    std::ifstream in(fscPath, std::ios::binary);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, std::strlen(kCheckKey), kCheckKey) == 0)
            return line.substr(std::strlen(kCheckKey), 16);
    return std::string();
}

// Whether a pending picture of the BMP named bmpName, with the fingerprint, is still wanted: an
// FSC of the same stem beside it (any extension but ".bmp") names that fingerprint, so a load
// of it finishes the save. A pending picture no FSC names is what a killed first save, or a
// save that a later one replaced, left.
bool PendingStillNamed(const std::filesystem::path& folder, const std::string& bmpName, const std::string& fingerprint)
{
    namespace fs = std::filesystem;
    const std::string stem = fs::path(bmpName).stem().string();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.stem().string() != stem || p.extension().empty() ||
            QString::fromStdString(p.extension().string()).compare(".bmp", Qt::CaseInsensitive) == 0)
            continue;
        if (NamedFingerprint(p) == fingerprint)
            return true;
    }
    return false;
}

// A pending picture (".<bmp>.pair-<16>") or its temporary ("..<bmp>.pair-<16>.tmp-..."): the
// BMP's name and the fingerprint; false for any other name.
bool ParsePendingName(const std::string& name, std::string& bmpName, std::string& fingerprint, bool& temporary)
{
    const size_t dots = name.compare(0, 2, "..") == 0 ? 2 : name.compare(0, 1, ".") == 0 ? 1 : 0;
    if (dots == 0)
        return false;
    const size_t pair = name.find(".pair-", dots);
    if (pair == std::string::npos || pair == dots || name.size() < pair + 6 + 16)
        return false;
    fingerprint = name.substr(pair + 6, 16);
    if (fingerprint.find_first_not_of("0123456789abcdef") != std::string::npos)
        return false;
    const std::string rest = name.substr(pair + 6 + 16);
    temporary = dots == 2;
    if (temporary ? rest.compare(0, 5, ".tmp-") != 0 : !rest.empty())
        return false;
    bmpName = name.substr(dots, pair - dots);
    return true;
}

// Whether the save helper's temporary ("...tmp-<pid>-<8>") may still be written: its process
// runs and is not this one (this one's saves of field images hold the pair lock).
bool WriterMayRun(const std::string& name)
{
    const size_t at = name.rfind(".tmp-");
    if (at == std::string::npos)
        return false;
    long long pid = 0;
    const char* first = name.c_str() + at + 5;
    const auto parsed = std::from_chars(first, name.c_str() + name.size(), pid);
    if (parsed.ec != std::errc() || *parsed.ptr != '-' || pid <= 0 || pid > INT32_MAX)
        return false;
    if (pid_t(pid) == ::getpid())
        return false;
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

// Removes what killed saves of the pair left beside it: pending pictures (but keep), the save
// helper's temporaries and kept copies of the two files, and those of the pending pictures
// ("..<bmp>.pair-<16>.tmp-<pid>-<8>", a whole picture when the kill came during its write).
// Of the other pictures in the folder it removes the pending pictures that no FSC names (their
// FSC is missing or names another pair), with their temporaries and the FSC temporaries of the
// same name: a first save killed before its FSC was in place leaves them, and no later save or
// load of that picture need ever come. Temporaries of a process that still runs stay. Saves
// and loads of field images take one lock, so none of this process is writing them meanwhile.
void RemoveStrays(const std::string& fscPath, const std::string& bmpPath, const std::string& keep = std::string())
{
    namespace fs = std::filesystem;
    const fs::path fsc(fscPath), bmp(bmpPath);
    const std::string fscName = fsc.filename().string(), bmpName = bmp.filename().string();
    const std::string prefixes[] = {"." + bmpName + ".pair-", ".." + bmpName + ".pair-", "." + bmpName + ".tmp-",
                                    "." + bmpName + ".old-",  "." + fscName + ".tmp-",     "." + fscName + ".old-"};
    std::error_code ec;
    const fs::path folder = fsc.has_parent_path() ? fsc.parent_path() : fs::path(".");
    std::vector<fs::path> stray;
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::map<std::pair<std::string, std::string>, bool> named;  // (other BMP, fingerprint): an FSC names it
    std::vector<std::string> abandoned;                           // stems of the other BMPs whose pending goes
    for (const std::string& name : names) {
        if ((folder / name).string() == keep)
            continue;
        bool remove = false;
        for (const std::string& prefix : prefixes)
            remove = remove || name.compare(0, prefix.size(), prefix) == 0;
        std::string otherBmp, fingerprint;
        bool temporary = false;
        if (!remove && ParsePendingName(name, otherBmp, fingerprint, temporary) && otherBmp != bmpName) {
            const auto key = std::make_pair(otherBmp, fingerprint);
            auto known = named.find(key);
            if (known == named.end())
                known = named.emplace(key, PendingStillNamed(folder, otherBmp, fingerprint)).first;
            remove = !known->second && !(temporary && WriterMayRun(name));
            if (remove)
                abandoned.push_back(fs::path(otherBmp).stem().string());
        }
        if (remove)
            stray.push_back(folder / name);
    }
    // The FSC temporaries of an abandoned pending picture's pair: ".<stem>.<extension>.tmp-...".
    for (const std::string& stem : abandoned)
        for (const std::string& name : names) {
            const std::string start = "." + stem + ".";
            const size_t tmp = name.find(".tmp-", start.size());
            if (name.compare(0, start.size(), start) != 0 || tmp == std::string::npos)
                continue;
            const std::string extension = name.substr(start.size() - 1, tmp - start.size() + 1);
            if (extension.size() < 2 || extension.find('.', 1) != std::string::npos ||
                QString::fromStdString(extension).compare(".bmp", Qt::CaseInsensitive) == 0 || WriterMayRun(name) ||
                fs::exists(folder / (stem + extension), ec))
                continue;
            if (std::find(stray.begin(), stray.end(), folder / name) == stray.end())
                stray.push_back(folder / name);
        }
    for (const fs::path& p : stray) {
        fs::remove(p, ec);
        CKernelLog::GetInstance()->Write(LOG_INFO, "CWriteFieldImage Removed Stray File Of A Field Image! FilePath:%s",
                                         p.string().c_str());
    }
}

void SyncFolderOf(const std::string& path)
{
    const std::filesystem::path p(path);
    const std::string folder = p.has_parent_path() ? p.parent_path().string() : std::string(".");
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::mutex& PairMutex()
{
    static std::mutex mutex;
    return mutex;
}

// A test's pause at the steps of a save (see SetSaveStepHook).
std::function<void(int)>& SaveStepHook()
{
    static std::function<void(int)> hook;
    return hook;
}

void SaveStep(int step)
{
    if (SaveStepHook())
        SaveStepHook()(step);
}

}  // namespace

void CWriteFieldImage::SetSaveStepHook(std::function<void(int)> hook)
{
    SaveStepHook() = std::move(hook);
}

bool CWriteFieldImage::ReplaceFilePath(const std::string& path, std::string& bmpPath)
{
    CKernelLog* log = CKernelLog::GetInstance();
    const std::string extension = GetFileExtension(path);
    if (extension.empty() || QString::fromStdString(extension).compare(".bmp", Qt::CaseInsensitive) == 0) {
        log->Write(LOG_ERROR, "CWriteFieldImage::ReplaceFilePath FilePath Error! FilePath:%s", path.c_str());
        return false;
    }
    bmpPath = path.substr(0, path.size() - extension.size()) + ".bmp";
    log->Write(LOG_INFO, "CWriteFieldImage::ReplaceFilePath  BMPFilePath:%s", bmpPath.c_str());
    return true;
}

void CWriteFieldImage::ClearFilePath()
{
    m_WriteFieldImageInfo.SetBmpFilePath(std::string());
}

bool CWriteFieldImage::SaveWriteFieldFile(const std::string& path, std::string* reason)
{
    CKernelLog* log = CKernelLog::GetInstance();
    if (reason)
        reason->clear();
    std::string bmpPath;
    if (!ReplaceFilePath(path, bmpPath)) {
        log->Write(LOG_ERROR, "CWriteFieldImage::SaveWriteFieldFile ReplaceFilePath Failed! FilePath:%s", path.c_str());
        return false;
    }
    std::string bmp;
    bool bmpInPlace = false;
    if (!FSCBmpBytes(bmpPath, bmp, bmpInPlace)) {
        log->Write(LOG_ERROR, "CWriteFieldImage::SaveWriteFieldFile SaveFSCBmpFile Failed! FilePath:%s", bmpPath.c_str());
        return false;
    }
    std::lock_guard<std::mutex> pair(PairMutex());
    if (bmpInPlace && !ReadWhole(bmpPath, bmp)) {
        log->Write(LOG_ERROR, "CWriteFieldImage::SaveWriteFieldFile Read BMP Failed! FilePath:%s", bmpPath.c_str());
        return false;
    }
    RemoveStrays(path, bmpPath);
    const std::string fingerprint = Fingerprint(bmp);
    const std::string fsc = FSCText(path) + kCheckKey + fingerprint + "\n";
    auto failed = [&](const std::string& why, int errorCode) {
        log->Write(LOG_ERROR, "CWriteFieldImage::SaveWriteFieldFile Write File Failed! FilePath:%s, Reason:%s",
                   path.c_str(), why.c_str());
        if (reason)
            *reason = SaveFailureReason(errorCode, why);
        return false;
    };
    // The new picture first, under its pending name: until the FSC names it, the old pair stands.
    const std::string pending = PendingBmpPath(bmpPath, fingerprint);
    SaveStep(0);
    if (!bmpInPlace) {
        COutputFile bmpFile;
        if (!bmpFile.Open(pending) || !bmpFile.Write(bmp.data(), bmp.size()) || !bmpFile.Commit())
            return failed(bmpFile.GetError(), bmpFile.GetErrorCode());
    }
    SaveStep(1);
    COutputFile fscFile;
    if (!fscFile.Open(path) || !fscFile.Write(fsc.data(), fsc.size()) || !fscFile.Commit()) {
        std::error_code ec;
        std::filesystem::remove(pending, ec);
        return failed(fscFile.GetError(), fscFile.GetErrorCode());
    }
    SaveStep(2);
    if (!bmpInPlace) {
        // From here a load finishes this rename itself should it not happen.
        if (::rename(pending.c_str(), bmpPath.c_str()) != 0) {
            const int err = errno;
            return failed("cannot rename " + pending + " to " + bmpPath + ": " + std::strerror(err), err);
        }
        SyncFolderOf(bmpPath);
    }
    SaveStep(3);
    return true;
}

bool CWriteFieldImage::LoadWriteFieldFile(DrawSurface* surface, const std::string& path)
{
    CKernelLog* log = CKernelLog::GetInstance();
    if (!IsPathExists(path)) {
        log->Write(LOG_ERROR, "CWriteFieldImage::LoadWriteFieldFile File Is Not Exist! FilePath:%s", path.c_str());
        return false;
    }
    std::string bmpPath;
    if (!ReplaceFilePath(path, bmpPath)) {
        log->Write(LOG_ERROR, "CWriteFieldImage::LoadWriteFieldFile ReplaceFilePath Failed! FilePath:%s", path.c_str());
        return false;
    }
    std::lock_guard<std::mutex> pair(PairMutex());
    // Everything is read and checked before the image changes: a refused pair leaves the
    // geometry, the picture and the file path as they were.
    FscGeometry geometry;
    if (!ParseFSCFile(path, geometry)) {
        log->Write(LOG_ERROR, "CWriteFieldImage::LoadWriteFieldFile LoadFSCFile Failed! FilePath:%s", path.c_str());
        return false;
    }
    bmpPath = FindBmpBeside(bmpPath);
    std::string bytes;
    const bool haveBmp = ReadWhole(bmpPath, bytes);
    auto noBmp = [&] {
        log->Write(LOG_ERROR, "CWriteFieldImage::LoadFSCBmpFile Open File Failed! FilePath:%s", bmpPath.c_str());
        log->Write(LOG_ERROR, "CWriteFieldImage::LoadWriteFieldFile LoadFSCBmpFile Failed! FilePath:%s", bmpPath.c_str());
        return false;
    };
    if (!haveBmp && geometry.check.empty())
        return noBmp();
    std::string keep;
    if (!haveBmp || (!geometry.check.empty() && Fingerprint(bytes) != geometry.check)) {
        // A save was stopped after its FSC: its picture waits under the pending name (the
        // first save of a picture has no BMP of it yet).
        const std::string pending = PendingBmpPath(bmpPath, geometry.check);
        std::string waiting;
        if (!ReadWhole(pending, waiting) || Fingerprint(waiting) != geometry.check) {
            if (!haveBmp)
                return noBmp();
            log->Write(LOG_ERROR, "CWriteFieldImage::LoadWriteFieldFile BitMap Does Not Belong With The FSC! FilePath:%s",
                       bmpPath.c_str());
            return false;
        }
        if (::rename(pending.c_str(), bmpPath.c_str()) == 0)
            SyncFolderOf(bmpPath);
        else
            keep = pending;
        log->Write(LOG_INFO, "CWriteFieldImage::LoadWriteFieldFile Finished An Interrupted Save! FilePath:%s",
                   bmpPath.c_str());
        bytes.swap(waiting);
    }
    RemoveStrays(path, bmpPath, keep);
    const int32_t n = int32_t(geometry.range[2] - geometry.range[0] + 1);
    const int32_t maxEdge = m_services.config ? m_services.config->GetBaseSetting()->MaxResolution : 4096;
    CDIB dib;
    std::istringstream in(bytes);
    if (!dib.ReadFile(in, maxEdge, n, n)) {
        log->Write(LOG_ERROR, "CWriteFieldImage::LoadFSCBmpFile ReadFile Failed! FilePath:%s", bmpPath.c_str());
        log->Write(LOG_ERROR, "CWriteFieldImage::LoadWriteFieldFile LoadFSCBmpFile Failed! FilePath:%s", bmpPath.c_str());
        return false;
    }
    const STRUCT_WRITE_FIELD_IMAGE_INFO before = m_WriteFieldImageInfo.GetWriteFieldImageInfo();
    ApplyFSCGeometry(path, geometry);
    if (!InitWriteFieldImage(surface, false)) {
        log->Write(LOG_ERROR, "CWriteFieldImage::LoadWriteFieldFile WriteFieldImageDraw Init Failed! FilePath:%s",
                   path.c_str());
        m_WriteFieldImageInfo.SetWriteFieldImageInfo(before);
        InitWriteFieldImage(surface, false);
        return false;
    }
    if (!LoadDib(dib)) {
        log->Write(LOG_ERROR, "CWriteFieldImage::LoadWriteFieldFile LoadFSCBmpFile Failed! FilePath:%s", bmpPath.c_str());
        return false;
    }
    m_WriteFieldImageInfo.SetBmpFilePath(bmpPath);
    return true;
}

std::string CWriteFieldImage::FSCText(const std::string& path)
{
    const STRUCT_WRITE_FIELD_IMAGE_INFO info = m_WriteFieldImageInfo.GetWriteFieldImageInfo();
    char size[64];
    const auto printed = std::to_chars(size, size + sizeof(size), double(info.ScanSize), std::chars_format::fixed, 3);
    std::ostringstream text;
    text << "[FieldScan]\n"
         << "BitMap=" << GetFileStem(path) << ".bmp\n"
         << "VirtualFieldResolution=" << info.CurrentWriteFieldResolution << "\n"
         << "ScanScopeInVirtualField=Left:" << info.CurrentScanRange[0] << ",Top:" << info.CurrentScanRange[1]
         << ",Right:" << info.CurrentScanRange[2] << ",Bottom:" << info.CurrentScanRange[3] << "\n"
         << "ScanSize=" << std::string_view(size, size_t(printed.ptr - size)) << "\n";
    return text.str();
}

bool CWriteFieldImage::SaveFSCFile(const std::string& path)
{
    if (!WriteBytes(path, FSCText(path))) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImage::SaveFSCFile Open File Failed! FilePath:%s",
                                         path.c_str());
        return false;
    }
    return true;
}

bool CWriteFieldImage::ParseFSCFile(const std::string& path, FscGeometry& geometry)
{
    CKernelLog* log = CKernelLog::GetInstance();
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    const std::uintmax_t bytes = std::filesystem::file_size(path, ec);
    if (!in || ec) {
        log->Write(LOG_ERROR, "CWriteFieldImage::LoadFSCFile Open File Failed! FilePath:%s", path.c_str());
        return false;
    }
    if (bytes > kMaxFscBytes) {
        log->Write(LOG_ERROR, "CWriteFieldImage::LoadFSCFile Failed! FilePath:%s", path.c_str());
        return false;
    }
    int64_t w = 0;
    int64_t range[4] = {0, 0, 0, 0};
    float size = 0.0f;
    bool parsed = true;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        const std::string_view text(line);
        if (text.find("VirtualFieldResolution=") != std::string_view::npos)
            parsed = ReadNumber(After(text, '='), w) && parsed;
        if (text.find("ScanScopeInVirtualField=") != std::string_view::npos) {
            std::string_view rest = After(text, '=');
            std::string_view parts[4];
            size_t count = 0;
            while (true) {
                const size_t comma = rest.find(',');
                if (count < 4)
                    parts[count] = rest.substr(0, comma);
                ++count;
                if (comma == std::string_view::npos)
                    break;
                rest.remove_prefix(comma + 1);
            }
            if (count != 4) {
                log->Write(LOG_ERROR, "CWriteFieldImage::LoadFSCFile ScanRange Parse Failed! FilePath:%s", path.c_str());
                return false;
            }
            for (size_t i = 0; i < 4; ++i)
                parsed = ReadNumber(After(parts[i], ':'), range[i]) && parsed;
        }
        if (text.find("ScanSize=") != std::string_view::npos)
            parsed = ReadNumber(After(text, '='), size) && parsed;
        if (text.compare(0, std::strlen(kCheckKey), kCheckKey) == 0) {
            const std::string_view check = After(text, '=').substr(0, 16);
            parsed = check.size() == 16 && check.find_first_not_of("0123456789abcdef") == std::string_view::npos && parsed;
            geometry.check = std::string(check);
        }
    }
    // The geometry sizes the pictures: it must describe a square window of the field.
    const int64_t n = range[2] - range[0] + 1;
    const int64_t maxN = m_services.config ? m_services.config->GetBaseSetting()->MaxResolution : 4096;
    const bool sound = parsed && n >= 2 && n <= maxN && range[3] - range[1] + 1 == n && range[0] >= 0 &&
                       range[1] >= 0 && range[2] <= w - 1 && range[3] <= w - 1 && w <= INT32_MAX &&
                       std::isfinite(size) && size >= 0.0f;
    if (!sound) {
        log->Write(LOG_ERROR, "CWriteFieldImage::LoadFSCFile Failed! FilePath:%s", path.c_str());
        return false;
    }
    geometry.w = w;
    for (int i = 0; i < 4; ++i)
        geometry.range[i] = range[i];
    geometry.size = size;
    return true;
}

void CWriteFieldImage::ApplyFSCGeometry(const std::string& path, const FscGeometry& g)
{
    CKernelLog::GetInstance()->Write(LOG_INFO,
                                     "CWriteFieldImage::LoadFSCFile! FilePath:%s, Resolution:%u, ScanRange[%d:%d:%d:%d], WindowsSize:%f",
                                     path.c_str(), unsigned(g.w), int(g.range[0]), int(g.range[1]), int(g.range[2]),
                                     int(g.range[3]), double(g.size));
    STRUCT_WRITE_FIELD_IMAGE_INFO info = m_WriteFieldImageInfo.GetWriteFieldImageInfo();
    info.IsLoadFSCFile = true;
    info.CurrentWriteFieldResolution = uint32_t(g.w);
    info.ScanSize = g.size;
    info.CurrentMarkFieldResolution = uint32_t(g.range[2] - g.range[0] + 1);
    for (int i = 0; i < 4; ++i)
        info.CurrentScanRange[i] = int32_t(g.range[i]);
    m_WriteFieldImageInfo.SetWriteFieldImageInfo(info);
}

bool CWriteFieldImage::LoadFSCFile(const std::string& path)
{
    FscGeometry geometry;
    if (!ParseFSCFile(path, geometry))
        return false;
    ApplyFSCGeometry(path, geometry);
    return true;
}

bool CWriteFieldImage::FSCBmpBytes(const std::string& bmpPath, std::string& bytes, bool& inPlace)
{
    CKernelLog* log = CKernelLog::GetInstance();
    inPlace = false;
    const std::string loaded = m_WriteFieldImageInfo.GetBmpFilePath();
    if (!loaded.empty()) {
        if (SameFile(loaded, bmpPath)) {
            log->Write(LOG_INFO, "CWriteFieldImage::SaveFSCBmpFile same file FilePath:%s", bmpPath.c_str());
            inPlace = true;
            return true;
        }
        std::ifstream in(loaded, std::ios::binary);
        std::ostringstream copy;
        copy << in.rdbuf();
        if (!in) {
            log->Write(LOG_ERROR, "CWriteFieldImage::SaveFSCBmpFile CopyFileW filed from:%s toFilePath:%s err %d",
                       loaded.c_str(), bmpPath.c_str(), errno);
            return false;
        }
        bytes = copy.str();
        return true;
    }
    const STRUCT_WRITE_FIELD_IMAGE_INFO info = m_WriteFieldImageInfo.GetWriteFieldImageInfo();
    CDIB dib;
    {
        std::lock_guard<std::mutex> lock(m_drawMutex);
        if (!m_WriteFieldImageDraw->IsReady()) {
            log->Write(LOG_ERROR, "CWriteFieldImage::SaveFSCBmpFile HDC Or HBitmap Is nullptr! FilePath:%s", bmpPath.c_str());
            return false;
        }
        DrawSurface* picture = const_cast<DrawSurface*>(m_WriteFieldImageDraw->ImagePicture());
        m_WriteFieldImageDraw->NoScanDrawWriteFieldImageNoline(picture, std::string());
        const int width = info.CurrentScanRange[2] - info.CurrentScanRange[0] + 1;
        const int height = info.CurrentScanRange[3] - info.CurrentScanRange[1] + 1;
        if (width != m_WriteFieldImageDraw->Size() || height != width) {
            log->Write(LOG_ERROR, "CWriteFieldImage::SaveFSCBmpFile Size Error! FilePath:%s", bmpPath.c_str());
            return false;
        }
        if (!m_WriteFieldImageDraw->CopyImagePictureTo(dib))
            return false;
    }
    std::ostringstream out;
    if (!dib.WriteFile(out)) {
        log->Write(LOG_ERROR, "CWriteFieldImage::SaveFSCBmpFile Open File Failed! FilePath:%s", bmpPath.c_str());
        return false;
    }
    bytes = out.str();
    return true;
}

bool CWriteFieldImage::SaveFSCBmpFile(const std::string& bmpPath)
{
    std::string bytes;
    bool inPlace = false;
    if (!FSCBmpBytes(bmpPath, bytes, inPlace))
        return false;
    if (!inPlace && !WriteBytes(bmpPath, bytes)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImage::SaveFSCBmpFile Open File Failed! FilePath:%s",
                                         bmpPath.c_str());
        return false;
    }
    return true;
}

bool CWriteFieldImage::LoadFSCBmpFile(const std::string& bmpPath)
{
    CKernelLog* log = CKernelLog::GetInstance();
    {
        std::lock_guard<std::mutex> lock(m_drawMutex);
        if (!m_WriteFieldImageDraw->IsReady()) {
            log->Write(LOG_ERROR, "CWriteFieldImage::LoadFSCBmpFile HDC Or HBitmap Is nullptr! FilePath:%s", bmpPath.c_str());
            return false;
        }
    }
    std::ifstream in(bmpPath, std::ios::binary);
    if (!in) {
        log->Write(LOG_ERROR, "CWriteFieldImage::LoadFSCBmpFile Open File Failed! FilePath:%s", bmpPath.c_str());
        return false;
    }
    log->Write(LOG_INFO, "CWriteFieldImage::LoadFSCBmpFile before ReadFile FilePath:%s", bmpPath.c_str());
    const STRUCT_WRITE_FIELD_IMAGE_INFO info = m_WriteFieldImageInfo.GetWriteFieldImageInfo();
    const int32_t n = int32_t(info.CurrentMarkFieldResolution);
    const int32_t maxEdge = m_services.config ? m_services.config->GetBaseSetting()->MaxResolution : 4096;
    CDIB dib;
    if (!dib.ReadFile(in, maxEdge, n, n)) {
        log->Write(LOG_ERROR, "CWriteFieldImage::LoadFSCBmpFile ReadFile Failed! FilePath:%s", bmpPath.c_str());
        return false;
    }
    in.close();
    log->Write(LOG_INFO, "CWriteFieldImage::LoadFSCBmpFile before ReadFile success FilePath:%s", bmpPath.c_str());
    if (!LoadDib(dib))
        return false;
    m_WriteFieldImageInfo.SetBmpFilePath(bmpPath);
    return true;
}

bool CWriteFieldImage::LoadDib(const CDIB& dib)
{
    if (!m_WriteFieldImageInfo.UpdateCollectionDisplayArray(dib))
        return false;
    std::lock_guard<std::mutex> lock(m_drawMutex);
    return m_WriteFieldImageDraw->LoadBitmapFile(dib);
}

}  // namespace Travine
