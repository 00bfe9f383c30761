#include "Common/Log/KernelLog.h"

#include "foundation/FileHelpers.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace Travine {

CKernelLog* CKernelLog::GetInstance()
{
    static CKernelLog instance;
    return &instance;
}

bool CKernelLog::Open(const std::string& name, uint16_t level, uint16_t flags)
{
    if (name.empty())
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string folder = GetAppDirectory() + "Log";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    m_strName = name;
    auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tmLocal{};
    localtime_r(&now, &tmLocal);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &tmLocal);
    m_strFilePath = folder + "/" + name + "_" + stamp + ".log";
    m_usLevel = level;
    if (flags != 0)
        m_usFlags = flags;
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
    char buffer[3072] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    WriteText(level, buffer);
}

void CKernelLog::WriteText(uint16_t level, const std::string& message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (level < m_usLevel)
        return;
    m_strLine.clear();
    AppendTime();
    AppendLevelText(level);
    AppendSourcePosition();
    m_strLine += message.substr(0, 3071);
    m_strLine += "\n";
    Flush();
    m_strLine.clear();
}

void CKernelLog::AppendTime()
{
    if (!(m_usFlags & 0x01))
        return;
    auto now = std::chrono::system_clock::now();
    auto t = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tmLocal{};
    localtime_r(&t, &tmLocal);
    char stamp[40];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tmLocal);
    char msText[8];
    std::snprintf(msText, sizeof(msText), ".%03d", static_cast<int>(ms));
    m_strLine += stamp;
    m_strLine += msText;
}

void CKernelLog::AppendLevelText(uint16_t level)
{
    if (!(m_usFlags & 0x02))
        return;
    static const char* const kTexts[] = {"[Debug]", "[Info]", "[Warn]", "[Error]", "[Fatal]"};
    m_strLine += level <= 4 ? kTexts[level] : "[Unknown]";
    m_strLine += " ";
}

void CKernelLog::AppendSourcePosition()
{
    if (!(m_usFlags & 0x04))
        return;
    m_strLine += "Common/Log/Log(186)";
}

void CKernelLog::Flush()
{
    if (m_usFlags & 0x10) {
        std::cout << m_strLine << std::endl;
    }
    if (m_usFlags != 0 && !m_strFilePath.empty()) {
        std::ofstream out(m_strFilePath, std::ios::app | std::ios::binary);
        if (out)
            out << m_strLine;
    }
}

}  // namespace Travine
