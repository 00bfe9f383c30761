// mockrig's default scan picture, the one the build places beside the program as "scan.bmp":
// with the System.ini the build places beside Travine, the kernel's first single scan of the
// write field over mockrig's peers shows it, and the calibration's mark recognition finds the
// crosses it shows, and nothing else. Offline (the same settings with the network switched off
// and the picture as the offline scan source) the scan shows the whole picture, with the same
// contrast, and the recognition finds its four crosses.
#include "KernelHost.h"

#include "calibration/MarkRecognition.h"
#include "interface/WriteFieldImageInterface.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>

namespace {

using Travine::CTravineWriteFieldImageInterface;

struct FrameListener : Travine::ITravineWriteFieldImageUIEvent {
    std::atomic<int> refreshed{0};
    void RefreshWriteFieldImageEvent() override { ++refreshed; }
};

// The kernel started as on a fresh run: the shipped System.ini, with the peers' ports.
class DefaultScanPicture : public calibrationtest::KernelHost {
protected:
    void SetUp() override {}  // each test starts the kernel its way
    // offline: the network switched off, mockrig's picture as System/scan.bmp.
    void StartKernel(bool offline) {
        travine::test::UiHostOptions options;
        options.writeIni = false;
        host = std::make_unique<travine::test::UiHost>(options);
        std::string ini = travine::test::ReadFile(TRAVINE_SHIPPED_SYSTEM_INI);
        const auto replace = [&](const std::string& from, const std::string& to) {
            const size_t at = ini.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            ini.replace(at, from.size(), to);
        };
        ASSERT_NO_FATAL_FAILURE(replace("Port=7003", "Port=" + std::to_string(host->trvPort())));
        ASSERT_NO_FATAL_FAILURE(replace("IP=127.0.0.1:5001", "IP=127.0.0.1:" + std::to_string(host->galilPort())));
        if (offline) {
            ASSERT_NO_FATAL_FAILURE(replace("OpenNetworkModel=1", "OpenNetworkModel=0"));
            const std::string picture = travine::test::ReadFile(std::string(MOCKRIG_PROGRAM_DIR) + "/scan.bmp");
            ASSERT_FALSE(picture.empty()) << "no scan.bmp beside mockrig in " << MOCKRIG_PROGRAM_DIR;
            host->folder().writeFile("System/scan.bmp", picture);
        }
        host->folder().writeFile("System/System.ini", ini);
        kernel = std::make_unique<Travine::CTravineInitInterface>();
        ASSERT_EQ(kernel->Init(), 0) << host->kernelLog();
    }
};

// One single scan of the write field as the calibration window makes it (the sub field),
// saved; the saved picture's path and the image side.
struct Scanned {
    std::string bmp;
    int n = 0;
};

// The marks the recognition's contour search finds in the picture, and the grey range of the
// picture (its contrast).
struct Found {
    std::vector<cv::RotatedRect> marks;  // the contours' rectangles
    QString message;                     // the recognition's, of marks equally near the middle
    std::string text;
    double darkest = 0, brightest = 0;
};

class DefaultScanPictureScans : public DefaultScanPicture {
protected:
    Scanned ScanOnce() {
        Scanned out;
        CTravineWriteFieldImageInterface* images = CTravineWriteFieldImageInterface::GetInstance();
        int32_t id = 0;
        EXPECT_EQ(images->CreateWriteFieldImage(-1, 0, id), 1);
        auto frames = std::make_shared<FrameListener>();
        images->SetTravineWriteFieldImageUIEvent(id, frames);
        Travine::WindowInfo info;
        EXPECT_TRUE(images->GetWindowInfo(id, &info));
        out.n = info.Resolution;
        EXPECT_GT(out.n, 64);
        EXPECT_TRUE(images->WriteFieldImageSingleFieldScan(id)) << host->kernelLog();
        EXPECT_TRUE(calibrationtest::WaitUntil(
            [&] { return frames->refreshed > 0 && !images->IsWriteFieldImageScaning(id); }, 60000))
            << "the single scan did not end";
        const std::string fsc = host->folder().path().string() + "/Image/first.fsc";
        EXPECT_TRUE(images->SaveWriteFieldFile(id, fsc));
        images->SetTravineWriteFieldImageUIEvent(id, nullptr);
        images->DestoryWriteFieldImage(id);
        out.bmp = host->folder().path().string() + "/Image/first.bmp";
        return out;
    }
    static Found Recognize(const Scanned& scan) {
        Found out;
        const cv::Mat grey = cv::imread(scan.bmp, cv::IMREAD_GRAYSCALE);
        if (!grey.empty()) cv::minMaxLoc(grey, &out.darkest, &out.brightest);
        Travine::STRUCT_MARK_AUTO_OPENCV_SETTING setting;
        setting.m_bIsContour = true;
        setting.m_iContourType = 1;
        setting.m_iContourMinWidth = scan.n / 16;
        int x = 0, y = 0;
        cv::Mat scene;
        std::vector<std::vector<cv::Point>> contours;
        std::vector<cv::RotatedRect> result, templateRects;
        MarkRecognition::recognizeMark(QString::fromStdString(scan.bmp), setting, x, y, out.message, scene, contours,
                                       result, out.marks, templateRects);
        for (const cv::RotatedRect& r : out.marks)
            out.text += " (" + std::to_string(r.center.x) + ", " + std::to_string(r.center.y) + " " +
                        std::to_string(r.size.width) + " x " + std::to_string(r.size.height) + ")";
        return out;
    }
};

TEST_F(DefaultScanPictureScans, ASingleScanShowsMarksTheRecognitionFinds) {
    ASSERT_NO_FATAL_FAILURE(StartKernel(false));
    const QString programDir = QString::fromUtf8(MOCKRIG_PROGRAM_DIR);
    bool loaded = false;
    host->peers().runOnPeerThread(
        [&](mockrig::SimulatorPeers& p) { loaded = p.scanSource.loadDefaultImage(programDir); });
    ASSERT_TRUE(loaded) << "no readable scan.bmp beside mockrig in " << MOCKRIG_PROGRAM_DIR;
    const Scanned scan = ScanOnce();
    ASSERT_FALSE(HasFailure());
    const int n = scan.n;
    const Found found = Recognize(scan);
    // The picture's ground (230) and its marks (255).
    EXPECT_LE(found.darkest, 231);
    EXPECT_GE(found.brightest, 254);
    // At the stage's start position the sub field is centred on a corner of the mosaic's tiles:
    // it shows a quarter of two pictures, one whole cross in each, and blank tiles of the
    // pictures' ground. Each cross is 49 picture pixels wide, two image pixels per picture pixel.
    ASSERT_EQ(found.marks.size(), 2u) << "found" << found.text;
    EXPECT_EQ(found.message, QStringLiteral("图像中有多个标记"));  // as near the middle, neither is the one
    const double side = 2.0 * 49.0 * n / 512.0;
    for (const cv::RotatedRect& r : found.marks) {
        EXPECT_NEAR(r.size.width, side, side / 10) << found.text;
        EXPECT_NEAR(r.size.height, side, side / 10) << found.text;
    }
    // One cross in the upper right quarter of the image and one in the lower left.
    const cv::Point2f a = found.marks[0].center, b = found.marks[1].center;
    const cv::Point2f upperRight = a.x > b.x ? a : b, lowerLeft = a.x > b.x ? b : a;
    EXPECT_TRUE(upperRight.x > n / 2 && upperRight.y < n / 2 && lowerLeft.x < n / 2 && lowerLeft.y > n / 2)
        << found.text;
}

// Offline the shipped settings (a 16-bit converter) scan the picture with its full contrast: the
// whole picture, its four crosses in the middles of its quarters (they came out grey 14 or 15
// of 255, and nothing was found).
TEST_F(DefaultScanPictureScans, AnOfflineScanShowsThePictureWithItsContrast) {
    ASSERT_NO_FATAL_FAILURE(StartKernel(true));
    const Scanned scan = ScanOnce();
    ASSERT_FALSE(HasFailure());
    const Found found = Recognize(scan);
    EXPECT_LE(found.darkest, 231);
    EXPECT_GE(found.brightest, 254);
    ASSERT_EQ(found.marks.size(), 4u) << "found" << found.text;
    EXPECT_EQ(found.message, QStringLiteral("图像中有多个标记"));
    const double side = 49.0 * scan.n / 256.0;
    for (const cv::RotatedRect& r : found.marks) {
        EXPECT_NEAR(r.size.width, side, side / 10) << found.text;
        const bool left = r.center.x < scan.n / 2, top = r.center.y < scan.n / 2;
        EXPECT_NEAR(r.center.x, (left ? 0.25 : 0.75) * scan.n, 3) << found.text;
        EXPECT_NEAR(r.center.y, (top ? 0.25 : 0.75) * scan.n, 3) << found.text;
    }
}

}  // namespace
