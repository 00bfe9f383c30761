#pragma once
// CScanImageMatrix: the mark-matrix image recorder. While a mark-matrix scan runs, every pixel
// the drawing takes from a scan line is recorded twice: into the whole-field matrix at its
// virtual-field position, and into the spliced matrix, where the mark images sit side by side
// without the gaps between them. At the end of the scan sequence both are written as BMP files.
//
// One process-wide instance. Its own mutex guards every member: the imaging thread sets
// pixels while the mark-field manager sets parameters and saves.

#include "imaging/MarkFieldInfo.h"

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <mutex>
#include <string>

namespace Travine {

class CScanImageMatrix {
public:
    // Largest edge of either matrix in pixels.
    static constexpr int MAX_EDGE = 16384;

    static CScanImageMatrix* GetInstance();

    // Copies the parameters, sizes both matrices (cleared to 0) and starts recording. The
    // spliced image holds (2 trunc(FieldSize / Period / 2) + k) marks across, k = -1 for
    // MatrixType 1 and +1 otherwise, each Resolution pixels wide. False (matrices freed, not
    // recording) for a period or resolution of 0, numbers that are not finite, or an edge
    // below 1 or above MAX_EDGE.
    bool SetMatrixParam(const MarkMatrixParam& param);
    // Turning recording off frees both matrices.
    void SetRecording(bool on);
    bool IsRecording();
    void ReleaseMatrix();
    // Records one pixel at virtual-field position (x, y); ignored without matrices.
    void SetPixel(int x, int y, uint8_t value);
    // SetPixel for count pixels of one line, (x0 + i, y), under one lock.
    void SetLinePixels(int x0, int y, const uint8_t* values, int count);
    // Only while recording: writes SavePath/matrix_whole<time>.bmp and
    // SavePath/matrix_splice<time>.bmp (each through a temporary file), then frees both
    // matrices and stops recording. False, with an error logged, when not recording or a file
    // cannot be written.
    bool SaveMatrixBmp();

    // Copies of the matrices (empty when freed).
    cv::Mat GetWholeMatrix();
    cv::Mat GetSpliceMatrix();

private:
    CScanImageMatrix() = default;
    void ReleaseLocked();
    void SetPixelLocked(int x, int y, uint8_t value);
    void SpliceLocked(int x, int y, uint8_t value);

    std::mutex m_mutex;
    bool m_bRecording = false;
    bool m_bSplice = true;
    bool m_bFirstSplicePixel = true;
    MarkMatrixParam m_MarkMatrixParam;
    cv::Mat m_matWhole;
    cv::Mat m_matSplice;
    int32_t m_iSpliceWidth = 0;
    int32_t m_iSpliceHeight = 0;
    int32_t m_iSpliceColumn = 0;
    int32_t m_iSpliceRow = 0;
    int32_t m_iLastX = 0;
    int32_t m_iLastY = 0;
};

}  // namespace Travine
