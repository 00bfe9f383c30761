/*
 * Keeps one progress record behind a mutex: writers replace it whole or change a few fields, and
 * readers take a copy, so a caller formats or forwards it without holding the lock. The element
 * index starts from -1, so after n single increments it stands at n - 1. Row and column values
 * arrive as 64-bit numbers and are limited to the 16-bit range before they are stored.
 */
#include "exposure/ExposureProgressInfo.h"

#include <string>

namespace Travine {

namespace {

// Saturates where a plain cast would wrap: 40000 becomes 32767, not -25536.
int16_t Clamp16(int64_t v)
{
    if (v > 32767)
        return 32767;
    if (v < -32768)
        return -32768;
    return int16_t(v);
}

}  // namespace

void CExposureProgressInfo::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_progress = ExposureProgress{};
    m_progress.ElementIndex = -1;
}

void CExposureProgressInfo::Begin(const ExposureProgress& start)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_progress = start;
    // Set after the copy, so an index carried by the caller's record is dropped.
    m_progress.ElementIndex = -1;
}

void CExposureProgressInfo::SetFileNum(int16_t n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_progress.FileNum = n;
}

void CExposureProgressInfo::SetFileIndex(int16_t n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_progress.FileIndex = n;
}

void CExposureProgressInfo::SetTXNum(int16_t n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_progress.TXNum = n;
}

void CExposureProgressInfo::SetTXIndex(int16_t n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_progress.TXIndex = n;
}

void CExposureProgressInfo::SetElementNum(int32_t n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_progress.ElementNum = n;
    m_progress.ElementIndex = -1;
}

void CExposureProgressInfo::AddElementIndex(int32_t n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Adds as unsigned, where overflow wraps instead of being undefined as for int32_t; from -1,
    // adding 5 gives 4.
    m_progress.ElementIndex = int32_t(uint32_t(m_progress.ElementIndex) + uint32_t(n));
}

void CExposureProgressInfo::IncElementIndex()
{
    // Takes no lock itself: AddElementIndex locks the mutex, which is not recursive.
    AddElementIndex(1);
}

void CExposureProgressInfo::SetFieldCount(int64_t cols, int64_t rows)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_progress.ColNum = Clamp16(cols);
    m_progress.RowNum = Clamp16(rows);
}

void CExposureProgressInfo::SetCurrentField(int64_t row, int64_t col)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_progress.CurrentRow = Clamp16(row);
    m_progress.CurrentCol = Clamp16(col);
}

ExposureProgress CExposureProgressInfo::GetProgress() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_progress;
}

std::string CExposureProgressInfo::GetProgressText() const
{
    // Formats a copy, so the string work runs outside the lock and the numbers belong to one
    // moment.
    const ExposureProgress p = GetProgress();
    return "[FileNum:" + std::to_string(p.FileNum) + ",FileIndex:" + std::to_string(p.FileIndex) +
           ",TXNum:" + std::to_string(p.TXNum) + ",TXIndex:" + std::to_string(p.TXIndex) +
           ",ElementNum:" + std::to_string(p.ElementNum) + ",ElementIndex:" + std::to_string(p.ElementIndex) + "]";
}

}  // namespace Travine
