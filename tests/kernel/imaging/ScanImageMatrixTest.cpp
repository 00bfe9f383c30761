// The mark-matrix image recorder: matrix sizes, where spliced pixels land, the BMP files it
// saves, and the drawing feeding it.

#include "imaging/ScanImageMatrix.h"
#include "imaging/WriteFieldImageDraw.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace Travine {
namespace {

namespace fs = std::filesystem;

MarkMatrixParam Param(int16_t type, float fieldSize, float period, uint32_t resolution, float image = 64.0f)
{
    MarkMatrixParam p;
    p.MatrixType = type;
    p.FieldSize = fieldSize;
    p.PeriodU = p.PeriodV = period;
    p.ResolutionU = p.ResolutionV = resolution;
    p.ImageResolutionU = p.ImageResolutionV = image;
    return p;
}

class MatrixTest : public ::testing::Test {
protected:
    void TearDown() override { matrix->SetRecording(false); }
    CScanImageMatrix* matrix = CScanImageMatrix::GetInstance();
};

TEST_F(MatrixTest, SizesFollowTheMarkCountAndBadParametersAreRefused)
{
    struct Case {
        MarkMatrixParam param;
        bool ok;
        int spliceEdge;
        int wholeEdge;
    };
    MarkMatrixParam nan = Param(3, 100, 10, 256);
    nan.FieldSize = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {Param(3, 100, 10, 256, 512.7f), true, 2816, 512},  // 11 x 11 marks
        {Param(1, 100, 10, 256), true, 2304, 64},           // interior only: 9 x 9
        {Param(2, 100, 10, 256), true, 2816, 64},
        {Param(3, 100, 0, 256), false, 0, 0},
        {Param(3, 100, 10, 0), false, 0, 0},
        {nan, false, 0, 0},
        {Param(3, 1000, 10, 256), false, 0, 0},              // 101 marks of 256 pixels: too wide
        {Param(3, 100, 10, 256, 16385.0f), false, 0, 0},
        {Param(1, 10, 10, 256), false, 0, 0},                // no interior mark at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.param.MatrixType) + " field " + std::to_string(c.param.FieldSize));
        EXPECT_EQ(matrix->SetMatrixParam(c.param), c.ok);
        EXPECT_EQ(matrix->IsRecording(), c.ok);
        const cv::Mat splice = matrix->GetSpliceMatrix();
        const cv::Mat whole = matrix->GetWholeMatrix();
        EXPECT_EQ(splice.cols, c.spliceEdge);
        EXPECT_EQ(splice.rows, c.spliceEdge);
        EXPECT_EQ(whole.cols, c.wholeEdge);
        EXPECT_EQ(whole.rows, c.wholeEdge);
        if (c.ok) {
            EXPECT_EQ(splice.type(), CV_8UC1);
            EXPECT_EQ(cv::countNonZero(splice), 0);
        }
    }
}

// Three marks across (field 100, period 50), 4 pixels each: a 12 x 12 spliced image.
TEST_F(MatrixTest, SplicedPixelsFollowLinesAndMarks)
{
    constexpr int t = 4;
    ASSERT_TRUE(matrix->SetMatrixParam(Param(3, 100, 50, t)));
    const int h = 12;
    // Mark image A at x 10..13, lines y 40 down to 37; B just right of it at x 15..18; C far
    // to the right at x 40..43.
    auto scanMark = [&](int x0, int bottom, uint8_t base) {
        for (int r = 0; r < t; ++r)
            for (int i = 0; i < t; ++i)
                matrix->SetPixel(x0 + i, bottom - r, uint8_t(base + r * t + i));
    };
    scanMark(10, 40, 1);
    scanMark(15, 40, 101);
    scanMark(40, 40, 201);
    const cv::Mat s = matrix->GetSpliceMatrix();
    // A line's first three pixels go to columns 0, 1, 2 of the bottom row; the next line of
    // the same mark image goes back to column 0, one row up.
    EXPECT_EQ(s.at<uint8_t>(h - 1, 0), 1);
    EXPECT_EQ(s.at<uint8_t>(h - 1, 1), 2);
    EXPECT_EQ(s.at<uint8_t>(h - 1, 2), 3);
    EXPECT_EQ(s.at<uint8_t>(h - 2, 0), 5);
    EXPECT_EQ(s.at<uint8_t>(h - 4, 3), 16);
    // A near mark image continues beside the first, from the bottom row; a far one goes to
    // the last mark column.
    EXPECT_EQ(s.at<uint8_t>(h - 1, 4), 101);
    EXPECT_EQ(s.at<uint8_t>(h - 2, 4), 105);
    EXPECT_EQ(s.at<uint8_t>(h - 4, 7), 116);
    EXPECT_EQ(s.at<uint8_t>(h - 1, 8), 201);
    EXPECT_EQ(s.at<uint8_t>(h - 4, 11), 216);
    EXPECT_EQ(cv::countNonZero(s), 3 * t * t);
    // The whole-field matrix holds each pixel at its own position; outside is not stored.
    const cv::Mat w = matrix->GetWholeMatrix();
    EXPECT_EQ(w.at<uint8_t>(40, 10), 1);
    EXPECT_EQ(w.at<uint8_t>(37, 18), 116);
    matrix->SetPixel(64, 0, 9);
    matrix->SetPixel(-1, 5, 9);
    EXPECT_EQ(cv::countNonZero(matrix->GetWholeMatrix()), 3 * t * t);
    // Far jumps and huge positions are clamped into the spliced image, never outside it.
    matrix->SetPixel(-2000000000, 2000000000, 200);
    matrix->SetPixel(2000000000, -2000000000, 250);
    const cv::Mat after = matrix->GetSpliceMatrix();
    EXPECT_EQ(after.at<uint8_t>(h - 1, 0), 200);
    EXPECT_EQ(after.at<uint8_t>(0, 8), 250);
}

// Whole lines at once land where pixel by pixel would put them, clipped lines included.
TEST_F(MatrixTest, LinesAtOnceEqualPixelByPixel)
{
    const std::vector<std::pair<int, int>> starts = {{10, 40}, {10, 39}, {15, 40}, {-2, 38}, {60, 37}, {40, 40}, {40, 39}};
    const MarkMatrixParam p = Param(3, 100, 50, 4);
    std::vector<uint8_t> values(6);
    ASSERT_TRUE(matrix->SetMatrixParam(p));
    for (const auto& [x0, y] : starts)
        for (int i = 0; i < 6; ++i)
            matrix->SetPixel(x0 + i, y, uint8_t(x0 * 7 + y + i + 1));
    const cv::Mat wholeByPixel = matrix->GetWholeMatrix();
    const cv::Mat spliceByPixel = matrix->GetSpliceMatrix();
    ASSERT_TRUE(matrix->SetMatrixParam(p));
    for (const auto& [x0, y] : starts) {
        for (int i = 0; i < 6; ++i)
            values[size_t(i)] = uint8_t(x0 * 7 + y + i + 1);
        matrix->SetLinePixels(x0, y, values.data(), 6);
    }
    EXPECT_EQ(cv::countNonZero(matrix->GetWholeMatrix() != wholeByPixel), 0);
    EXPECT_EQ(cv::countNonZero(matrix->GetSpliceMatrix() != spliceByPixel), 0);
}

TEST_F(MatrixTest, RecordingOffFreesTheMatricesAndPixelsAreIgnored)
{
    ASSERT_TRUE(matrix->SetMatrixParam(Param(3, 100, 50, 4)));
    matrix->SetRecording(false);
    EXPECT_FALSE(matrix->IsRecording());
    EXPECT_TRUE(matrix->GetSpliceMatrix().empty());
    matrix->SetPixel(1, 1, 7);  // no matrices: nothing happens
    ASSERT_TRUE(matrix->SetMatrixParam(Param(3, 100, 50, 4)));
    matrix->ReleaseMatrix();
    EXPECT_TRUE(matrix->IsRecording());
    EXPECT_TRUE(matrix->GetWholeMatrix().empty());
}

std::vector<fs::path> Files(const fs::path& dir, const std::string& prefix)
{
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            out.push_back(e.path());
    return out;
}

TEST_F(MatrixTest, SaveWritesTwoBmpFilesOpenCvReadsBackAndStopsRecording)
{
    const fs::path dir = fs::path(::testing::TempDir()) / "matrix_save";
    fs::remove_all(dir);
    fs::create_directories(dir);
    MarkMatrixParam p = Param(3, 100, 50, 4, 20.0f);
    p.SavePath = dir.string();
    ASSERT_TRUE(matrix->SetMatrixParam(p));
    for (int i = 0; i < 4; ++i)
        matrix->SetPixel(5 + i, 7, uint8_t(50 + i));
    const cv::Mat whole = matrix->GetWholeMatrix();
    const cv::Mat splice = matrix->GetSpliceMatrix();

    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(matrix->SaveMatrixBmp());
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("OpenCV生成BMP完成\n"), std::string::npos);
    EXPECT_FALSE(matrix->IsRecording());
    EXPECT_TRUE(matrix->GetWholeMatrix().empty());

    const auto wholeFiles = Files(dir, "matrix_whole");
    const auto spliceFiles = Files(dir, "matrix_splice");
    ASSERT_EQ(wholeFiles.size(), 1u);
    ASSERT_EQ(spliceFiles.size(), 1u);
    EXPECT_EQ(fs::directory_iterator(dir)->path().extension(), ".bmp");  // no temporary left
    const cv::Mat wholeRead = cv::imread(wholeFiles[0].string(), cv::IMREAD_GRAYSCALE);
    const cv::Mat spliceRead = cv::imread(spliceFiles[0].string(), cv::IMREAD_GRAYSCALE);
    ASSERT_EQ(wholeRead.size(), whole.size());
    ASSERT_EQ(spliceRead.size(), splice.size());
    EXPECT_EQ(cv::countNonZero(wholeRead != whole), 0);
    EXPECT_EQ(cv::countNonZero(spliceRead != splice), 0);
    EXPECT_EQ(wholeRead.at<uint8_t>(7, 8), 53);

    // Not recording any more: nothing to save.
    EXPECT_FALSE(matrix->SaveMatrixBmp());
}

TEST_F(MatrixTest, FailedSaveReportsFailureWithoutTheSuccessLine)
{
    MarkMatrixParam p = Param(3, 100, 50, 4);
    p.SavePath = (fs::path(::testing::TempDir()) / "no_such_folder" / "deeper").string();
    ASSERT_TRUE(matrix->SetMatrixParam(p));
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(matrix->SaveMatrixBmp());
    EXPECT_EQ(::testing::internal::GetCapturedStdout().find("OpenCV"), std::string::npos);
    EXPECT_FALSE(fs::exists(p.SavePath));
}

// The imaging thread sets pixels while the mark-field manager resizes and releases.
TEST_F(MatrixTest, PixelsAndParametersFromTwoThreads)
{
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    std::thread pixels([&] {
        for (int k = 0; !stop; ++k, ++done)
            matrix->SetPixel(k % 64, (k / 64) % 64, uint8_t(k));
    });
    for (int i = 0; i < 300 || done < 20000; ++i) {
        ASSERT_TRUE(matrix->SetMatrixParam(Param(int16_t(i % 2 ? 1 : 3), 100, i % 2 ? 50 : 25, 4 + i % 5)));
        matrix->ReleaseMatrix();
    }
    stop = true;
    pixels.join();
}

TEST_F(MatrixTest, DrawnScanLinesFeedTheRecorderAtVirtualFieldPositions)
{
    ASSERT_TRUE(matrix->SetMatrixParam(Param(3, 100, 50, 4, 64.0f)));
    CWriteFieldImageDraw draw;
    ASSERT_TRUE(draw.Init(4));
    draw.SetRecordOrigin(10, 30);
    std::vector<STRUCT_SCAN_LINE> lines(4);
    for (int r = 0; r < 4; ++r) {
        lines[size_t(r)].LineIndex = uint16_t(r);
        for (int i = 0; i < 4; ++i)
            lines[size_t(r)].Values.push_back(uint16_t(10 * r + i + 1));
    }
    ASSERT_TRUE(draw.DrawScanLine(lines, true));
    const cv::Mat w = matrix->GetWholeMatrix();
    EXPECT_EQ(w.at<uint8_t>(30, 10), 255 - 1);      // line 0 at the bottom of the range
    EXPECT_EQ(w.at<uint8_t>(27, 13), 255 - 34);     // line 3, point 3
    const cv::Mat s = matrix->GetSpliceMatrix();
    EXPECT_EQ(s.at<uint8_t>(11, 0), 255 - 1);
    EXPECT_EQ(s.at<uint8_t>(8, 3), 255 - 34);

    // Not recording: the drawing leaves the recorder alone.
    matrix->SetRecording(false);
    ASSERT_TRUE(draw.DrawScanLine(lines, false));
    EXPECT_TRUE(matrix->GetWholeMatrix().empty());
}

}  // namespace
}  // namespace Travine
