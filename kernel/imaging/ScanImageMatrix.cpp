/*
 * Builds two 8-bit grey pictures from scanned pixels: the whole field, where a pixel lands at its
 * own coordinates, and a splice that sets the mark images edge to edge. SetMatrixParam sizes and
 * clears both and starts recording, SetPixel and SetLinePixels fill them, and SaveMatrixBmp writes
 * them out and ends the recording. The splice derives each place from the step since the previous
 * pixel, so pixels must arrive in scan order. One mutex guards the pictures, the recording flag
 * and the splice position; the methods ending in Locked expect it to be held.
 */
#include "imaging/ScanImageMatrix.h"

#include "Common/Log/KernelLog.h"
#include "foundation/FileHelpers.h"
#include "imaging/ImageFileWrite.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <vector>

namespace Travine {

CScanImageMatrix* CScanImageMatrix::GetInstance()
{
    static CScanImageMatrix instance;
    return &instance;
}

namespace {

// Marks across times pixels per mark; 0 when the numbers do not give a usable edge.
int SpliceEdge(float fieldSize, float period, uint32_t resolution, int k)
{
    if (!std::isfinite(fieldSize) || !std::isfinite(period) || period == 0.0f || resolution == 0)
        return 0;
    // Field 100 and period 20 give 100 / 20 * 0.5 = 2.5, cut to 2 marks on each side. With k = 1
    // and 64 pixels per mark the edge is (4 + 1) * 64 = 320; with k = -1 it is 192.
    const double half = std::trunc(static_cast<double>(fieldSize) / period * 0.5);
    const double edge = (2.0 * half + k) * resolution;
    // Also catches a negative edge, as k = -1 gives when half is 0. The upper limit is tested
    // before the cast, because converting a double too large for int is undefined.
    if (!(edge >= 1.0) || edge > CScanImageMatrix::MAX_EDGE)
        return 0;
    return static_cast<int>(edge);
}

int WholeEdge(float resolution)
{
    if (!std::isfinite(resolution))
        return 0;
    const double edge = std::trunc(resolution);
    if (edge < 1.0 || edge > CScanImageMatrix::MAX_EDGE)
        return 0;
    return static_cast<int>(edge);
}

bool WriteBmp(const std::string& path, const cv::Mat& mat)
{
    std::vector<uint8_t> bytes;
    try {
        if (!cv::imencode(".bmp", mat, bytes))
            return false;
    } catch (const cv::Exception&) {
        return false;
    }
    return WriteImageFile(path, bytes.data(), bytes.size());
}

}  // namespace

// Starts a new recording. The old pictures and the recording flag go first, so after a refusal no
// earlier run is still active and SaveMatrixBmp writes nothing.
bool CScanImageMatrix::SetMatrixParam(const MarkMatrixParam& param)
{
    std::lock_guard lock(m_mutex);
    ReleaseLocked();
    m_bRecording = false;
    m_MarkMatrixParam = param;
    const int k = param.MatrixType == 1 ? -1 : 1;
    const int spliceWidth = SpliceEdge(param.FieldSize, param.PeriodU, param.ResolutionU, k);
    const int spliceHeight = SpliceEdge(param.FieldSize, param.PeriodV, param.ResolutionV, k);
    const int wholeWidth = WholeEdge(param.ImageResolutionU);
    const int wholeHeight = WholeEdge(param.ImageResolutionV);
    if (spliceWidth == 0 || spliceHeight == 0 || wholeWidth == 0 || wholeHeight == 0) {
        CKernelLog::GetInstance()->Write(LOG_ERROR,
            "CScanImageMatrix::SetMatrixParam Size Error! Splice:%dx%d Whole:%dx%d", spliceWidth, spliceHeight,
            wholeWidth, wholeHeight);
        m_iSpliceWidth = m_iSpliceHeight = 0;
        return false;
    }
    m_iSpliceWidth = spliceWidth;
    m_iSpliceHeight = spliceHeight;
    try {
        m_matWhole = cv::Mat::zeros(wholeHeight, wholeWidth, CV_8UC1);
        m_matSplice = cv::Mat::zeros(spliceHeight, spliceWidth, CV_8UC1);
    } catch (const std::exception& e) {
        // The first picture may exist when the second allocation throws; both are dropped, so the
        // pixel writers never meet half a pair.
        ReleaseLocked();
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CScanImageMatrix::SetMatrixParam %s", e.what());
        return false;
    }
    m_bFirstSplicePixel = true;
    m_bRecording = true;
    return true;
}

// Switching off discards the pictures without saving them. Switching on allocates nothing; only
// SetMatrixParam does.
void CScanImageMatrix::SetRecording(bool on)
{
    std::lock_guard lock(m_mutex);
    if (m_bRecording && !on)
        ReleaseLocked();
    m_bRecording = on;
}

bool CScanImageMatrix::IsRecording()
{
    std::lock_guard lock(m_mutex);
    return m_bRecording;
}

void CScanImageMatrix::ReleaseMatrix()
{
    std::lock_guard lock(m_mutex);
    ReleaseLocked();
}

void CScanImageMatrix::ReleaseLocked()
{
    m_matWhole.release();
    m_matSplice.release();
}

void CScanImageMatrix::SetPixel(int x, int y, uint8_t value)
{
    std::lock_guard lock(m_mutex);
    SetPixelLocked(x, y, value);
}

// Gives the same pictures as one SetPixel per value, but takes the lock once and copies the
// whole-field part in one go. The buffer must hold count values.
void CScanImageMatrix::SetLinePixels(int x0, int y, const uint8_t* values, int count)
{
    if (count <= 0)
        return;
    std::lock_guard lock(m_mutex);
    // The whole-field row: the part inside the matrix at once.
    if (!m_matWhole.empty() && y >= 0 && y < m_matWhole.rows) {
        // Clips the line to the picture, in 64 bits because x0 + count may exceed int. With 100
        // columns, x0 = -3 and 10 values, first is 0 and last is 7, so values 3 to 9 go to columns
        // 0 to 6.
        const int64_t first = std::max<int64_t>(0, x0);
        const int64_t last = std::min<int64_t>(int64_t(m_matWhole.cols), int64_t(x0) + count);
        if (first < last)
            std::copy(values + (first - x0), values + (last - x0), m_matWhole.ptr<uint8_t>(y) + first);
    }
    if (!m_bSplice || m_matSplice.empty())
        return;
    // The first pixel finds its place; each next one of the line is one step right (dx = 1).
    SpliceLocked(x0, y, values[0]);
    // Taken only after SpliceLocked, which may have moved the splice to another row.
    uint8_t* row = m_matSplice.ptr<uint8_t>(m_iSpliceRow);
    int column = m_iSpliceColumn;
    const int lastColumn = m_iSpliceWidth - 1;
    for (int i = 1; i < count; ++i) {
        column = std::min(column + 1, lastColumn);
        row[column] = values[i];
    }
    m_iSpliceColumn = column;
    // The next line measures its step from this last pixel: after x = 0 to 63, a line starting at
    // 0 gives dx = -63.
    m_iLastX = int32_t(int64_t(x0) + count - 1);
    m_iLastY = y;
}

void CScanImageMatrix::SetPixelLocked(int x, int y, uint8_t value)
{
    if (!m_matWhole.empty() && x >= 0 && y >= 0 && x < m_matWhole.cols && y < m_matWhole.rows)
        m_matWhole.at<uint8_t>(y, x) = value;
    if (m_bSplice && !m_matSplice.empty())
        SpliceLocked(x, y, value);
}

// Turns the step from the previous pixel into a move within the splice, where t is the width of
// one mark image and d that of the picture. The examples below use t = 64 and d = 320, five marks
// across. A dx from 2 - t to 0 matches no branch and overwrites the same place.
void CScanImageMatrix::SpliceLocked(int x, int y, uint8_t value)
{
    const int t = static_cast<int>(m_MarkMatrixParam.ResolutionU);
    const int d = m_iSpliceWidth;
    const int h = m_iSpliceHeight;
    if (m_bFirstSplicePixel) {
        m_bFirstSplicePixel = false;
        m_iSpliceColumn = 0;
        // Filling starts at the bottom left, and each further line of a mark goes one row up.
        m_iSpliceRow = h - 1;
    } else {
        // 64-bit differences: positions come from scan lines and are not trusted to be close.
        const int64_t dx = static_cast<int64_t>(x) - m_iLastX;
        const int64_t dy = static_cast<int64_t>(y) - m_iLastY;
        int64_t column = m_iSpliceColumn;
        int64_t row = m_iSpliceRow;
        if (dx <= -d) {
            column = 0;
            row += dy;
        } else if (dx < 1 - t) {
            // From column 191, the end of the third mark, 191 - 127 = 64 is the first column of
            // the second.
            column += 1 - 2 * t;  // the next mark image to the left, its first column
            row += dy;
        } else if (dx == 1 - t) {
            column += dx;  // the next line of the same mark image
            row -= 1;
        } else if (dx == 1) {
            column += 1;
        } else if (dx > 1 && dx < d - 2 * t + 2) {
            // A gap between marks shrinks to one column: after column 63 the next mark starts at
            // 64.
            column += 1;
            row += dy;
        } else if (dx >= d - 2 * t + 2) {
            // A jump of 194 or more goes to the last mark, whose first column is 320 - 64 = 256.
            column = d - t;
            row += dy;
        }
        // Keeps an unexpected jump inside the picture, since the write below relies on a valid row
        // and column.
        m_iSpliceColumn = static_cast<int32_t>(std::clamp<int64_t>(column, 0, d - 1));
        m_iSpliceRow = static_cast<int32_t>(std::clamp<int64_t>(row, 0, h - 1));
    }
    m_matSplice.at<uint8_t>(m_iSpliceRow, m_iSpliceColumn) = value;
    m_iLastX = x;
    m_iLastY = y;
}

// True only when both files were written. The second is tried even if the first fails, and either
// way the pictures are released and recording ends, so a run can be saved once.
bool CScanImageMatrix::SaveMatrixBmp()
{
    std::lock_guard lock(m_mutex);
    CKernelLog* log = CKernelLog::GetInstance();
    if (!m_bRecording) {
        log->Write(LOG_ERROR, "CScanImageMatrix::SaveMatrixBmp Not Recording!");
        return false;
    }
    // Taken once, so both files of a run carry the same time in their names.
    const std::string time = NowText(10);
    const std::string wholePath = m_MarkMatrixParam.SavePath + "/matrix_whole" + time + ".bmp";
    const std::string splicePath = m_MarkMatrixParam.SavePath + "/matrix_splice" + time + ".bmp";
    bool ok = true;
    if (m_matWhole.empty() || !WriteBmp(wholePath, m_matWhole)) {
        log->Write(LOG_ERROR, "CScanImageMatrix::SaveMatrixBmp Write Failed! FilePath:%s", wholePath.c_str());
        ok = false;
    }
    if (m_matSplice.empty() || !WriteBmp(splicePath, m_matSplice)) {
        log->Write(LOG_ERROR, "CScanImageMatrix::SaveMatrixBmp Write Failed! FilePath:%s", splicePath.c_str());
        ok = false;
    }
    if (ok)
        std::cout << "OpenCV生成BMP完成" << std::endl;
    ReleaseLocked();
    m_bRecording = false;
    return ok;
}

cv::Mat CScanImageMatrix::GetWholeMatrix()
{
    std::lock_guard lock(m_mutex);
    // A plain cv::Mat copy would share the pixels with the recording; the clone stays unchanged
    // while scanning goes on.
    return m_matWhole.clone();
}

cv::Mat CScanImageMatrix::GetSpliceMatrix()
{
    std::lock_guard lock(m_mutex);
    return m_matSplice.clone();
}

}  // namespace Travine
