// Field-image files of a write-field image: the FSC text file that places the image in the
// write field, and the BMP beside it that holds the pixels (written and read through CDIB).
// Files are written to a temporary name and renamed, so a failed save never leaves half a file;
// the pair is replaced together, so it is either both new or both old.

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

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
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

}  // namespace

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

bool CWriteFieldImage::SaveWriteFieldFile(const std::string& path)
{
    CKernelLog* log = CKernelLog::GetInstance();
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
    const std::string fsc = FSCText(path);
    // The two files are replaced together: a new FSC beside the old BMP would load without an
    // error, the old picture placed in the new geometry.
    COutputFile fscFile, bmpFile;
    bool ok = fscFile.Open(path) && fscFile.Write(fsc.data(), fsc.size());
    if (ok && bmpInPlace)
        ok = fscFile.Commit();
    else if (ok)
        ok = bmpFile.Open(bmpPath) && bmpFile.Write(bmp.data(), bmp.size());
    std::string why = !fscFile.GetError().empty() ? fscFile.GetError() : bmpFile.GetError();
    if (ok && !bmpInPlace)
        ok = COutputFile::CommitTogether({&fscFile, &bmpFile}, &why);
    if (!ok) {
        log->Write(LOG_ERROR, "CWriteFieldImage::SaveWriteFieldFile Write File Failed! FilePath:%s, Reason:%s",
                   path.c_str(), why.c_str());
        return false;
    }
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
    if (!LoadFSCFile(path)) {
        log->Write(LOG_ERROR, "CWriteFieldImage::LoadWriteFieldFile LoadFSCFile Failed! FilePath:%s", path.c_str());
        return false;
    }
    if (!InitWriteFieldImage(surface, false)) {
        log->Write(LOG_ERROR, "CWriteFieldImage::LoadWriteFieldFile WriteFieldImageDraw Init Failed! FilePath:%s",
                   path.c_str());
        return false;
    }
    bmpPath = FindBmpBeside(bmpPath);
    if (!LoadFSCBmpFile(bmpPath)) {
        log->Write(LOG_ERROR, "CWriteFieldImage::LoadWriteFieldFile LoadFSCBmpFile Failed! FilePath:%s", bmpPath.c_str());
        return false;
    }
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

bool CWriteFieldImage::LoadFSCFile(const std::string& path)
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
    log->Write(LOG_INFO, "CWriteFieldImage::LoadFSCFile! FilePath:%s, Resolution:%u, ScanRange[%d:%d:%d:%d], WindowsSize:%f",
               path.c_str(), unsigned(w), int(range[0]), int(range[1]), int(range[2]), int(range[3]), double(size));
    STRUCT_WRITE_FIELD_IMAGE_INFO info = m_WriteFieldImageInfo.GetWriteFieldImageInfo();
    info.IsLoadFSCFile = true;
    info.CurrentWriteFieldResolution = uint32_t(w);
    info.ScanSize = size;
    info.CurrentMarkFieldResolution = uint32_t(n);
    for (int i = 0; i < 4; ++i)
        info.CurrentScanRange[i] = int32_t(range[i]);
    m_WriteFieldImageInfo.SetWriteFieldImageInfo(info);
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
    if (!m_WriteFieldImageInfo.UpdateCollectionDisplayArray(dib))
        return false;
    {
        std::lock_guard<std::mutex> lock(m_drawMutex);
        if (!m_WriteFieldImageDraw->LoadBitmapFile(dib))
            return false;
    }
    m_WriteFieldImageInfo.SetBmpFilePath(bmpPath);
    return true;
}

}  // namespace Travine
