/*
 * Turns a level and a message into one text line and sends it to the console, the run's file or
 * both. Write formats its printf arguments itself, while WriteText and WriteItems hand finished
 * text to WriteLine; both routes build the line in the shared m_strLine from the prefixes the
 * flags ask for, call Flush and empty it again. Open sets the name, path, level and flags; until
 * it has found a usable folder the path is empty and lines go to the console alone.
 */
#include "Common/Log/KernelLog.h"

#include "foundation/FileHelpers.h"

#include <locale.h>

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>

namespace Travine {
namespace {

// The "C" locale for formatting, installed per thread with uselocale while a message is
// formatted: the process locale (which Qt sets from the environment) stays untouched.
locale_t FormattingLocale()
{
    // Created once and kept for the life of the process. If newlocale fails this stays null, and
    // Write then formats in whatever locale the thread has.
    static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return cLocale;
}

const char* LevelText(uint16_t level)
{
    // The level is the index, so the order must follow KernelLogLevel; 5 and above never reach the
    // array.
    static const char* const kTexts[] = {"[Debug]", "[Info]", "[Warn]", "[Error]", "[Fatal]"};
    return level <= LOG_FATAL ? kTexts[level] : "[Unknown]";
}

}  // namespace

CKernelLog* CKernelLog::GetInstance()
{
    static CKernelLog* const instance = new CKernelLog();
    return instance;
}

bool CKernelLog::Open(const std::string& name, uint16_t level, uint16_t flags)
{
    if (name.empty())
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string folder = GetAppDirectory() + "/Log";
    bool folderReady = false;
    try {
        if (!IsPathExists(folder))
            CreateDirectories(folder);
        // Checked even when the path already exists: a plain file called Log passes IsPathExists
        // but cannot hold log files.
        folderReady = std::filesystem::is_directory(folder);
    } catch (const std::exception&) {
        folderReady = false;
    }
    m_strName = name;
    m_strFilePath = folderReady ? folder + "/" + name + "_" + NowText(10) + ".log" : std::string();
    m_usLevel = level;
    if (flags != 0)
        m_usFlags = flags;
    if (!folderReady)
        std::cerr << "CKernelLog::Open Create Log Folder Failed, writing to the console only! Path:" << folder
                  << std::endl;
    return true;
}

bool CKernelLog::IsLevelEnabled(uint16_t level) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return level >= m_usLevel;
}

std::string CKernelLog::GetFilePath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strFilePath;
}

std::string CKernelLog::GetName() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strName;
}

uint16_t CKernelLog::GetLevel() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_usLevel;
}

uint16_t CKernelLog::GetFlags() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_usFlags;
}

void CKernelLog::Write(uint16_t level, const char* format, ...)
{
    if (!format)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (level < m_usLevel)
        return;
    AppendTime();
    AppendLevelText(level);
    AppendSourcePosition();

    char buffer[MAX_MESSAGE + 1] = {};
    const locale_t cLocale = FormattingLocale();
    // Affects this thread only and returns the locale set before, which has to be put back before
    // the caller goes on.
    const locale_t previous = cLocale ? ::uselocale(cLocale) : static_cast<locale_t>(nullptr);
    va_list args;
    va_start(args, format);
    // Output stops at the buffer size with a closing zero, so a 5000-character message keeps its
    // first 3071.
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (cLocale)
        ::uselocale(previous);

    m_strLine += buffer;
    m_strLine += '\n';
    Flush();
    m_strLine.clear();
}

void CKernelLog::WriteText(uint16_t level, const std::string& message)
{
    WriteLine(level, message.size() > MAX_MESSAGE ? message.substr(0, MAX_MESSAGE) : message);
}

// Tests the level again because WriteItems checked it under a separate lock and Open may have
// changed it since. The mutex is not recursive, so callers must not hold it.
void CKernelLog::WriteLine(uint16_t level, const std::string& message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (level < m_usLevel)
        return;
    AppendTime();
    AppendLevelText(level);
    AppendSourcePosition();
    m_strLine += message;
    m_strLine += '\n';
    Flush();
    m_strLine.clear();
}

void CKernelLog::AppendTime()
{
    if (m_usFlags & 0x01)
        m_strLine += NowText(12);
}

void CKernelLog::AppendLevelText(uint16_t level)
{
    if (m_usFlags & 0x02) {
        m_strLine += LevelText(level);
        m_strLine += ' ';
    }
}

void CKernelLog::AppendSourcePosition()
{
    if (m_usFlags & 0x04)
        m_strLine += "Common/Log/Log(186)";
}

void CKernelLog::Flush()
{
    if (m_usFlags & 0x10)
        std::cout << m_strLine << std::endl;
    // With flags 0x10 and a path the bare message goes to both places, with flags 0 to neither. A
    // file that cannot be opened loses the line without a report.
    if (m_usFlags != 0 && !m_strFilePath.empty()) {
        if (std::FILE* file = std::fopen(m_strFilePath.c_str(), "a")) {
            std::fwrite(m_strLine.data(), 1, m_strLine.size(), file);
            std::fclose(file);
        }
    }
}

}  // namespace Travine
