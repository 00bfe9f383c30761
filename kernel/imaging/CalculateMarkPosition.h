#pragma once
// CCalculateMarkPosition: finds a cross-shaped mark in a scanned write-field image. Along one
// scan line it filters the pixels into a profile, picks the one run of the profile above an
// adaptive threshold and returns the run's centre; from the centres of several horizontal and
// several vertical lines it fits two straight lines and returns their crossing, in pixels.
//
// The image is a x a values, row after row (row r, column c at r * a + c). Profile index i
// (1 to a - 1) stands for pixel i - 1 along the line; index 0 stands for no pixel. Window sizes
// and pixel indices are computed in 64 bits, so any HalfWindow from the parameter file is
// refused rather than read past the image; an image shorter than a x a values is refused.
//
// One instance belongs to one write-field image and is called one call at a time; it holds no
// lock.

#include <cstdint>
#include <string>
#include <vector>

namespace Travine {

struct MarkPoint {
    int32_t x = 0;
    int32_t y = 0;
};

class CCalculateMarkPosition {
public:
    static constexpr uint32_t DEFAULT_HALF_WINDOW = 12;
    static constexpr int32_t DEFAULT_COLOR_THRESHOLD = 14;
    static constexpr int32_t DEFAULT_NOISE_THRESHOLD = 6;

    // Reads the parameter file; always true (a missing file keeps the parameters).
    bool Init();
    // <program folder>/System/CalculateMarkParam.ini; false when it cannot be opened, with an
    // info line naming the parameters kept (nothing ships the file: on a fresh instance these
    // are the defaults). Lines holding "HalfWindow=", "ColorThreshold=" or "NoiseThreshold=" set that
    // parameter from the unsigned number after the first '='; unnamed ones return to default.
    bool LoadParamFile();
    bool LoadParamFile(const std::string& path);

    // The centre (a profile index) of the run that the line (x1, y1, x2, y2) crosses.
    bool CalculateLineMarkCenter(uint32_t side, const int32_t line[4], const std::vector<int32_t>& image,
                                 uint32_t& center);
    // Fills the profile of one horizontal (y1 == y2) or vertical line.
    bool ThresholdAlgorithmForPartImage(uint32_t side, const int32_t line[4], const std::vector<int32_t>& image);
    // The run above the threshold in the profile: its rising and falling index and centre.
    // A run whose rising index is at most H + 1 or whose falling index is at least a - H - 1
    // (H = HalfWindow) touches the unmeasured ends of the line: the bar may be cut by the image
    // edge, so it is refused with a log line (rising and falling are still written).
    bool CalculateBoundaryAndCenter(uint32_t side, uint32_t& rising, uint32_t& falling, uint32_t& center);
    // Least-squares line y = K x + B.
    bool CalculateLineKB(const std::vector<MarkPoint>& points, double& k, double& b);
    // The mean x of points spread at most 10 pixels in x.
    bool CalculateVerticalLine(const std::vector<MarkPoint>& points, double& x);
    // Crossing of the line through the first set (the mark's vertical arm) with the line
    // through the second (its horizontal arm), truncated toward zero.
    bool CalculateCrossingPoint(const std::vector<MarkPoint>& first, const std::vector<MarkPoint>& second,
                                MarkPoint& point);

    // The search over an image of side n: the mark's crossing (in the centres' indices, one more
    // than the pixel, truncated toward zero), reported only when the image shows one whole
    // cross and its arms are measured sure; else false with the refusal (GetRefusal).
    //  - The picture as scanned is searched first; when that refuses and its ground is shaded
    //    beyond the noise, the picture with the ground measured locally and taken out (a mark
    //    stands the same height above it anywhere; a bright side is no part of a mark). A cut
    //    is reported only when the picture as scanned shows it too.
    //  - The picture is smoothed (5 x 5) and cut at the middle between its ground (its median,
    //    or its dark class when a cross of wide arms covers more than half of it) and its bright
    //    parts; a picture without bright parts clearly above its noise has no mark, several
    //    bright blobs of a mark's size are several marks, a blob touching the edge is a mark
    //    cut by it.
    //  - Every row (column) of the blob whose run has about the arm's median width gives a
    //    point of the vertical (horizontal) arm, the centre of its brightness (over a bar of 32
    //    px and more, above the line between the ground beyond its two ends). Rows near the
    //    other arm, runs far off the median width and points more than 2 px off the arm's line
    //    are dropped; the vertical arm is fitted as x over y, the horizontal as y over x.
    //  - An arm with too few points, with points on one side of the crossing only, or that
    //    needed many points dropped is not sure, nor is a crossing outside the blob.
    // verticalArm / horizontalArm receive the points of the two arms (for the tips drawn).
    bool CalculateImageCrossing(uint32_t side, const std::vector<int32_t>& image, MarkPoint& crossing,
                                std::vector<MarkPoint>* verticalArm = nullptr,
                                std::vector<MarkPoint>* horizontalArm = nullptr);

    enum class Refusal { None, CutByEdge, NoMark, SeveralMarks, Unreliable };
    // Why the last CalculateImageCrossing refused, and its text for the operator (UTF-8;
    // empty after a find): "标记被图像边缘截断", "图像中未找到标记", "图像中有多个标记",
    // "标记位置不可靠".
    Refusal GetRefusal() const { return m_refusal; }
    static const char* RefusalText(Refusal refusal);

    uint32_t GetHalfWindow() const { return m_uiHalfWindow; }
    int32_t GetColorThreshold() const { return m_iColorThreshold; }
    int32_t GetNoiseThreshold() const { return m_iNoiseThreshold; }
    void SetParams(uint32_t halfWindow, int32_t colorThreshold, int32_t noiseThreshold);
    // The last search refused a mark cut by the image edge.
    bool CutByEdge() const { return m_refusal == Refusal::CutByEdge; }
    const std::vector<int32_t>& GetProfile() const { return m_profile; }
    void SetProfile(const std::vector<int32_t>& profile) { m_profile = profile; }

private:
    uint32_t m_uiHalfWindow = DEFAULT_HALF_WINDOW;
    int32_t m_iColorThreshold = DEFAULT_COLOR_THRESHOLD;
    int32_t m_iNoiseThreshold = DEFAULT_NOISE_THRESHOLD;
    // Records the refusal of a search (CalculateImageCrossing logs the one it reports).
    bool Refuse(Refusal refusal, const char* detail);
    // One search over a picture (as scanned, or levelled) with the picture's noise.
    bool SearchPicture(const int32_t* pixels, int64_t side, double noise, MarkPoint& crossing,
                       std::vector<MarkPoint>* verticalArm, std::vector<MarkPoint>* horizontalArm);

    std::vector<int32_t> m_profile;
    Refusal m_refusal = Refusal::None;
    std::string m_strDetail;
};

}  // namespace Travine
