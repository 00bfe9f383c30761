// One mark recognition with contour search and template matching both on, on a 512 and a 4096
// and an 8192 pixel BMP scene with a grid of cross marks (5 x 5 kernel, 41 x 41 template), one
// line each; then the match suppression alone on 14,450 boxes.
#include "calibration/MarkRecognition.h"

#include <QGuiApplication>
#include <QTemporaryDir>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <vector>

namespace {

void Cross(cv::Mat& picture, int cx, int cy) {
    cv::rectangle(picture, cv::Point(cx - 15, cy - 2), cv::Point(cx + 15, cy + 2), cv::Scalar::all(230), cv::FILLED);
    cv::rectangle(picture, cv::Point(cx - 2, cy - 15), cv::Point(cx + 2, cy + 15), cv::Scalar::all(230), cv::FILLED);
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QTemporaryDir dir;
    cv::Mat templ(41, 41, CV_8UC3, cv::Scalar::all(20));
    Cross(templ, 20, 20);
    const std::string templatePath = dir.filePath(QStringLiteral("template.png")).toStdString();
    if (!cv::imwrite(templatePath, templ))
        return 1;
    for (int side : {512, 4096, 8192}) {
        cv::Mat scene(side, side, CV_8UC3, cv::Scalar::all(20));
        cv::randn(scene, cv::Scalar::all(20), cv::Scalar::all(6));
        for (int y = 128; y < side; y += 256)
            for (int x = 128; x < side; x += 256)
                Cross(scene, x, y);
        const QString path = dir.filePath(QStringLiteral("scene_%1.bmp").arg(side));
        if (!cv::imwrite(path.toStdString(), scene))
            return 1;

        Travine::STRUCT_MARK_AUTO_OPENCV_SETTING setting;
        setting.m_bIsContour = true;
        setting.m_bIsTemplate = true;
        setting.m_iContourMinWidth = 20;
        setting.m_iContourType = 2;
        setting.m_dTemplateThreshold = 0.95;
        setting.m_strTemplateFilePath = templatePath;

        int x = -1, y = -1;
        QString message;
        cv::Mat image;
        std::vector<std::vector<cv::Point>> contours;
        std::vector<cv::RotatedRect> result, contourRects, templateRects;
        // The candidate scores go to standard output; keep them out of the benchmark line.
        std::ostringstream scores;
        std::streambuf* out = std::cout.rdbuf(scores.rdbuf());
        const auto start = std::chrono::steady_clock::now();
        const bool found = MarkRecognition::recognizeMark(path, setting, x, y, message, image, contours, result,
                                                                   contourRects, templateRects);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::cout.rdbuf(out);
        std::printf("mark_recognition side=%d found=%d marks=%zu templates=%zu x=%d y=%d time_ms=%.1f\n", side,
                    found ? 1 : 0, result.size(), templateRects.size(), x, y, ms);
    }
    // The suppression alone on the template matches of an 85 x 85 grid of marks (7,225 boxes of
    // 41 x 41, each with a weaker neighbour one pixel off).
    std::vector<cv::RotatedRect> boxes;
    std::vector<float> scores;
    for (int y = 0; y < 85; ++y)
        for (int x = 0; x < 85; ++x)
            for (int k = 0; k < 2; ++k) {
                boxes.emplace_back(cv::Point2f(float(48 + 96 * x + k), float(48 + 96 * y)), cv::Size2f(41, 41), 0.0f);
                scores.push_back(k == 0 ? 1.0f : 0.9f);
            }
    const auto start = std::chrono::steady_clock::now();
    const std::size_t kept = MarkRecognition::suppressOverlappingMatches(boxes, scores).size();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("match_suppression boxes=%zu kept=%zu time_ms=%.1f\n", boxes.size(), kept, ms);
    return 0;
}
