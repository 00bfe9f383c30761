// mockrig's default scan picture, the one the build places beside the program as "scan.bmp":
// with the System.ini the build places beside Travine, the kernel's first single scan of the
// write field over mockrig's peers shows it, and the calibration's mark recognition finds the
// crosses it shows, and nothing else.
#include "KernelHost.h"

#include "calibration/MarkRecognition.h"
#include "interface/WriteFieldImageInterface.h"

#include <opencv2/core.hpp>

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
    void SetUp() override {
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
        host->folder().writeFile("System/System.ini", ini);
        kernel = std::make_unique<Travine::CTravineInitInterface>();
        ASSERT_EQ(kernel->Init(), 0) << host->kernelLog();
    }
};

TEST_F(DefaultScanPicture, ASingleScanShowsMarksTheRecognitionFinds) {
    const QString programDir = QString::fromUtf8(MOCKRIG_PROGRAM_DIR);
    bool loaded = false;
    host->peers().runOnPeerThread(
        [&](mockrig::SimulatorPeers& p) { loaded = p.scanSource.loadDefaultImage(programDir); });
    ASSERT_TRUE(loaded) << "no readable scan.bmp beside mockrig in " << MOCKRIG_PROGRAM_DIR;

    // The write-field image as the calibration window makes it: the sub field, one scan.
    CTravineWriteFieldImageInterface* images = CTravineWriteFieldImageInterface::GetInstance();
    int32_t id = 0;
    ASSERT_EQ(images->CreateWriteFieldImage(-1, 0, id), 1);
    auto frames = std::make_shared<FrameListener>();
    images->SetTravineWriteFieldImageUIEvent(id, frames);
    Travine::WindowInfo info;
    ASSERT_TRUE(images->GetWindowInfo(id, &info));
    const int n = info.Resolution;
    ASSERT_GT(n, 64);
    ASSERT_TRUE(images->WriteFieldImageSingleFieldScan(id)) << host->kernelLog();
    ASSERT_TRUE(calibrationtest::WaitUntil([&] { return frames->refreshed > 0 && !images->IsWriteFieldImageScaning(id); },
                                           60000))
        << "the single scan did not end";
    const std::string fsc = host->folder().path().string() + "/Image/first.fsc";
    ASSERT_TRUE(images->SaveWriteFieldFile(id, fsc));

    Travine::STRUCT_MARK_AUTO_OPENCV_SETTING setting;
    setting.m_bIsContour = true;
    setting.m_iContourType = 1;
    setting.m_iContourMinWidth = n / 16;
    int x = 0, y = 0;
    QString message;
    cv::Mat scene;
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::RotatedRect> result, contourRects, templateRects;
    ASSERT_TRUE(MarkRecognition::recognizeMark(
        QString::fromStdString(host->folder().path().string() + "/Image/first.bmp"), setting, x, y, message, scene,
        contours, result, contourRects, templateRects));
    // At the stage's start position the sub field is centred on a corner of the mosaic's tiles:
    // it shows a quarter of two pictures, one whole cross in each, and blank tiles of the
    // pictures' ground. Each cross is 49 picture pixels wide, two image pixels per picture pixel.
    std::string found;
    for (const cv::RotatedRect& r : result)
        found += " (" + std::to_string(r.center.x) + ", " + std::to_string(r.center.y) + " " +
                 std::to_string(r.size.width) + " x " + std::to_string(r.size.height) + ")";
    ASSERT_EQ(result.size(), 2u) << "found" << found;
    const double side = 2.0 * 49.0 * n / 512.0;
    for (const cv::RotatedRect& r : result) {
        EXPECT_NEAR(r.size.width, side, side / 10) << found;
        EXPECT_NEAR(r.size.height, side, side / 10) << found;
    }
    // One cross in the upper right quarter of the image and one in the lower left.
    const cv::Point2f a = result[0].center, b = result[1].center;
    const cv::Point2f upperRight = a.x > b.x ? a : b, lowerLeft = a.x > b.x ? b : a;
    EXPECT_TRUE(upperRight.x > n / 2 && upperRight.y < n / 2 && lowerLeft.x < n / 2 && lowerLeft.y > n / 2) << found;
    images->SetTravineWriteFieldImageUIEvent(id, nullptr);
    images->DestoryWriteFieldImage(id);
}

}  // namespace
