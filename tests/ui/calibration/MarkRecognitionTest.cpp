// Mark recognition on pictures drawn here (white marks on black): contour search, template
// matching, both together, the values that cannot be used, the peak search against the plain
// search-and-erase loop, and the matrix-to-image conversion.
#include "MarkSettingTestSupport.h"
#include "kernel/imaging/CrossPictures.h"

#include <QImage>

#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>

namespace {

using namespace marktest;
using Setting = Travine::STRUCT_MARK_AUTO_OPENCV_SETTING;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Outcome {
    bool found = false;
    int x = 0, y = 0;
    QString message;
    cv::Mat image;
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::RotatedRect> result, contourRects, templateRects;
};

Outcome Recognize(const QString& path, const Setting& setting) {
    Outcome o;
    o.message = QStringLiteral("keep");
    o.found = MarkRecognition::recognizeMark(path, setting, o.x, o.y, o.message, o.image, o.contours, o.result,
                                                      o.contourRects, o.templateRects);
    return o;
}

bool Same(const cv::RotatedRect& a, const cv::RotatedRect& b) {
    return a.center == b.center && a.size == b.size && a.angle == b.angle;
}

bool Same(const std::vector<cv::RotatedRect>& a, const std::vector<cv::RotatedRect>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](auto& l, auto& r) { return Same(l, r); });
}

cv::Mat Black(int width, int height) { return cv::Mat(height, width, CV_8UC3, cv::Scalar::all(0)); }

// Whitens the pixels from (x0, y0) to (x1, y1), both included.
void White(cv::Mat& picture, int x0, int y0, int x1, int y1) {
    cv::rectangle(picture, cv::Point(x0, y0), cv::Point(x1, y1), cv::Scalar::all(255), cv::FILLED);
}

// A template picture w x h with an 11 x 11 white square whose top-left pixel is (left, top).
cv::Mat SquareTemplate(int w, int h, int left, int top) {
    cv::Mat t = Black(w, h);
    White(t, left, top, left + 10, top + 10);
    return t;
}

class MarkRecognitionTest : public ProgramFolderTest {
protected:
    // Writes a picture into the program folder and gives its full path.
    std::string save(const cv::Mat& picture, const std::string& name) {
        const fs::path path = root() / name;
        fs::create_directories(path.parent_path());
        EXPECT_TRUE(cv::imwrite(path.string(), picture));
        return path.string();
    }
    Setting base() const {
        Setting s;
        s.m_iBlurKernelSize = 0;
        s.m_dTemplateThreshold = 0.9;
        s.m_iContourMinWidth = 5;
        return s;
    }
    // The contour search alone, upright rectangles.
    Setting uprightContours(int blur, int minWidth) const {
        Setting s = base();
        s.m_bIsContour = true;
        s.m_iBlurKernelSize = blur;
        s.m_iContourMinWidth = minWidth;
        s.m_iContourType = 1;
        return s;
    }
    // An 11 x 11 square at (100..110, 40..50) and an 11 x 9 rectangle that matches less well.
    std::string squaresScene() {
        cv::Mat scene = Black(200, 120);
        White(scene, 100, 40, 110, 50);
        White(scene, 30, 70, 40, 78);
        return save(scene, "squares.png");
    }
};

TEST_F(MarkRecognitionTest, BothSearchesOffFindNothingButReturnTheScene) {
    const Outcome o = Recognize(QString::fromStdString(squaresScene()), base());
    EXPECT_FALSE(o.found);
    EXPECT_EQ(o.x, -1);
    EXPECT_EQ(o.y, -1);
    EXPECT_EQ(o.message, "keep");
    EXPECT_EQ(o.image.size(), cv::Size(200, 120));
    EXPECT_EQ(o.image.type(), CV_8UC3);
    EXPECT_TRUE(o.result.empty() && o.contours.empty() && o.contourRects.empty() && o.templateRects.empty());
}

TEST_F(MarkRecognitionTest, ContoursMustExceedTheMinimumWidthInBothDirections) {
    struct Case {
        int extentX, extentY;
        bool kept;
    };
    const Case cases[] = {{10, 10, false}, {11, 10, false}, {10, 11, false}, {11, 11, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.extentX << " x " << c.extentY);
        cv::Mat scene = Black(120, 100);
        White(scene, 50, 40, 50 + c.extentX, 40 + c.extentY);
        White(scene, 5, 5, 7, 7);  // always too small
        Setting s = base();
        s.m_bIsContour = true;
        s.m_iContourMinWidth = 10;
        const Outcome o = Recognize(QString::fromStdString(save(scene, "size.png")), s);
        EXPECT_EQ(o.found, c.kept);
        EXPECT_EQ(o.contours.size(), c.kept ? 1u : 0u);
        EXPECT_EQ(o.contourRects.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(cv::boundingRect(o.contours[0]), cv::Rect(50, 40, 12, 12));
        }
    }
}

TEST_F(MarkRecognitionTest, ContourTypesGiveUprightTurnedOrNoRectangles) {
    cv::Mat scene = Black(200, 150);
    White(scene, 40, 50, 71, 91);
    cv::Point2f corners[4];
    cv::RotatedRect(cv::Point2f(140, 70), cv::Size2f(40, 16), 30).points(corners);
    std::vector<cv::Point> turned;
    for (const cv::Point2f& p : corners)
        turned.emplace_back(cvRound(p.x), cvRound(p.y));
    const std::string upright = save(scene, "upright.png");
    cv::fillConvexPoly(scene, turned, cv::Scalar::all(255));
    White(scene, 40, 50, 71, 91);
    scene(cv::Rect(0, 0, 100, 150)).setTo(cv::Scalar::all(0));
    const std::string tilted = save(scene, "turned.png");

    Setting s = base();
    s.m_bIsContour = true;
    s.m_iContourType = 1;
    Outcome o = Recognize(QString::fromStdString(upright), s);
    ASSERT_TRUE(o.found);
    ASSERT_EQ(o.result.size(), 1u);
    EXPECT_TRUE(Same(o.result[0], cv::RotatedRect(cv::Point2f(55.5f, 70.5f), cv::Size2f(31, 41), 0)))
        << o.result[0].center << o.result[0].size << o.result[0].angle;
    EXPECT_EQ(o.x, 55);  // centre truncated
    EXPECT_EQ(o.y, 70);

    s.m_iContourType = 2;
    o = Recognize(QString::fromStdString(tilted), s);
    ASSERT_TRUE(o.found);
    ASSERT_EQ(o.result.size(), 1u);
    EXPECT_NEAR(o.result[0].center.x, 140, 1.0);
    EXPECT_NEAR(o.result[0].center.y, 70, 1.0);
    const double turn = std::fmod(std::fabs(o.result[0].angle), 90.0);
    EXPECT_GT(std::min(turn, 90.0 - turn), 20.0) << o.result[0].angle;

    s.m_iContourType = 3;
    o = Recognize(QString::fromStdString(upright), s);
    EXPECT_FALSE(o.found);
    EXPECT_EQ(o.contours.size(), 1u);
    EXPECT_TRUE(o.contourRects.empty());
}

TEST_F(MarkRecognitionTest, TemplateOnlyReportsTheBestMatchWithBareNamesInTheSettingsFolder) {
    Setting s = base();
    s.uuid = "17000000001234";
    s.m_bIsTemplate = true;
    s.m_strTemplateFilePath = "template.png";
    cv::Mat scene = Black(200, 120);
    White(scene, 100, 40, 110, 50);
    White(scene, 30, 70, 40, 78);
    save(scene, "Dest/Auto_Adjust/17000000001234/scene.png");
    save(SquareTemplate(21, 21, 5, 5), "Dest/Auto_Adjust/17000000001234/template.png");

    const Outcome o = Recognize(QStringLiteral("scene.png"), s);
    ASSERT_TRUE(o.found);
    EXPECT_EQ(o.x, 105);
    EXPECT_EQ(o.y, 45);
    ASSERT_FALSE(o.templateRects.empty());
    EXPECT_TRUE(Same(o.templateRects[0], cv::RotatedRect(cv::Point2f(105, 45), cv::Size2f(21, 21), 0)));
    EXPECT_TRUE(Same(o.result, o.templateRects));
    EXPECT_TRUE(o.contours.empty());
}

TEST_F(MarkRecognitionTest, TemplateScaleTruncatesOddSizes) {
    const QString scene = QString::fromStdString(squaresScene());
    Setting s = base();
    s.m_bIsTemplate = true;
    s.m_strTemplateFilePath = save(SquareTemplate(21, 15, 5, 2), "t.png");
    struct Case {
        double scale;
        float width, height;
    };
    for (const Case& c : {Case{1.0, 21, 15}, Case{0.5, 10, 7}}) {
        SCOPED_TRACE(c.scale);
        s.m_dTemplateScale = c.scale;
        const Outcome o = Recognize(scene, s);
        ASSERT_TRUE(o.found);
        EXPECT_EQ(o.templateRects[0].size, cv::Size2f(c.width, c.height));
    }
}

TEST_F(MarkRecognitionTest, BothSearchesKeepContoursWithinThreePixelsOfATemplateCentre) {
    cv::Mat picture = Black(200, 120);
    White(picture, 100, 40, 110, 50);  // contour centre (105, 45)
    const QString scene = QString::fromStdString(save(picture, "square.png"));
    struct Case {
        int dx, dy;
        bool reported;
    };
    const Case cases[] = {{3, 3, true}, {-3, -3, true}, {0, 0, true}, {4, 0, false}, {0, 4, false}, {-4, -4, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dx << ", " << c.dy);
        Setting s = base();
        s.m_bIsContour = true;
        s.m_bIsTemplate = true;
        s.m_strTemplateFilePath = save(SquareTemplate(21, 21, 5 - c.dx, 5 - c.dy), "offset.png");
        const Outcome o = Recognize(scene, s);
        ASSERT_FALSE(o.templateRects.empty());
        EXPECT_EQ(o.templateRects[0].center, cv::Point2f(105.0f + c.dx, 45.0f + c.dy));
        EXPECT_EQ(o.contourRects.size(), 1u);
        EXPECT_EQ(o.found, c.reported);
        if (c.reported) {
            ASSERT_EQ(o.result.size(), 1u);
            EXPECT_EQ(o.result[0].center, cv::Point2f(105, 45));
            EXPECT_EQ(o.x, 105);
            EXPECT_EQ(o.y, 45);
        } else {
            EXPECT_TRUE(o.result.empty());
            EXPECT_EQ(o.x, -1);
        }
    }
}

TEST_F(MarkRecognitionTest, AContourNearTwoMatchesIsListedTwice) {
    // A comb: base row 68..69 from x 94 to 106, teeth at x 97 and 103 from row 60 to 67. The
    // template is one tooth with black around it, so each tooth matches 3 pixels from the
    // contour's centre (100, 64.5).
    cv::Mat scene = Black(200, 120);
    White(scene, 94, 68, 106, 69);
    White(scene, 97, 60, 97, 67);
    White(scene, 103, 60, 103, 67);
    cv::Mat tooth = Black(5, 10);
    White(tooth, 2, 2, 2, 9);
    Setting s = base();
    s.m_bIsContour = true;
    s.m_bIsTemplate = true;
    s.m_iContourMinWidth = 3;
    s.m_strTemplateFilePath = save(tooth, "tooth.png");
    const Outcome o = Recognize(QString::fromStdString(save(scene, "comb.png")), s);
    ASSERT_EQ(o.templateRects.size(), 2u);
    ASSERT_EQ(o.contourRects.size(), 1u);
    ASSERT_TRUE(o.found);
    ASSERT_EQ(o.result.size(), 2u);
    EXPECT_TRUE(Same(o.result[0], o.contourRects[0]));
    EXPECT_TRUE(Same(o.result[1], o.contourRects[0]));
    EXPECT_EQ(o.x, 100);
    EXPECT_EQ(o.y, 64);
}

TEST_F(MarkRecognitionTest, ThresholdsBelowOneHalfGiveWhatOneHalfGives) {
    cv::Mat scene = Black(200, 120);
    White(scene, 100, 40, 110, 50);
    White(scene, 30, 70, 40, 78);
    White(scene, 150, 20, 158, 30);
    White(scene, 20, 10, 28, 22);
    const QString path = QString::fromStdString(save(scene, "many.png"));
    Setting s = base();
    s.m_bIsTemplate = true;
    s.m_strTemplateFilePath = save(SquareTemplate(21, 21, 5, 5), "t.png");
    s.m_dTemplateThreshold = 0.5;
    const Outcome half = Recognize(path, s);
    ASSERT_TRUE(half.found);
    s.m_dTemplateThreshold = 0.9;
    ASSERT_LT(Recognize(path, s).templateRects.size(), half.templateRects.size()) << "the picture must tell them apart";
    for (double threshold : {0.49, 0.2, 0.0, -1.0, kNaN}) {
        SCOPED_TRACE(threshold);
        s.m_dTemplateThreshold = threshold;
        const Outcome o = Recognize(path, s);
        EXPECT_TRUE(Same(o.templateRects, half.templateRects));
        EXPECT_EQ(o.x, half.x);
        EXPECT_EQ(o.y, half.y);
    }
}

TEST_F(MarkRecognitionTest, BlurKernelIsMadeOddAndNonPositiveSizesSkipIt) {
    // Thin spurs on a square: blurring changes which pixels Otsu's threshold keeps.
    cv::Mat scene = Black(160, 120);
    White(scene, 40, 40, 69, 69);
    White(scene, 70, 50, 89, 50);
    White(scene, 50, 70, 51, 94);
    White(scene, 100, 20, 102, 40);
    const QString path = QString::fromStdString(save(scene, "spurs.png"));
    const auto contourRects = [&](int32_t kernel) {
        Setting s = base();
        s.m_bIsContour = true;
        s.m_iContourMinWidth = 1;
        s.m_iBlurKernelSize = kernel;
        return Recognize(path, s).contourRects;
    };
    const auto none = contourRects(0), three = contourRects(3), five = contourRects(5);
    ASSERT_FALSE(Same(none, five)) << "the picture must tell the kernels apart";
    ASSERT_FALSE(Same(three, five)) << "the picture must tell the kernels apart";
    EXPECT_TRUE(Same(contourRects(4), five));
    EXPECT_TRUE(Same(contourRects(-3), none));
    EXPECT_TRUE(Same(contourRects(1), none));
}

TEST_F(MarkRecognitionTest, MissingScenesAndTemplates) {
    const std::string scene = squaresScene();
    const std::string missing = root().string() + "/missing.png";
    const std::string templ = save(SquareTemplate(21, 21, 5, 5), "t.png");
    struct Case {
        const char* name;
        std::string scene, templ;
        bool contour, useTemplate;
        QString message;
        std::size_t contours;
    };
    const std::vector<Case> cases = {
        {"scene missing, template on", missing, templ, true, true, QStringLiteral("模板文件加载失败"), 0},
        {"scene missing, contour only", missing, templ, true, false, QStringLiteral("keep"), 0},
        {"template missing", scene, missing, true, true, QStringLiteral("模板文件加载失败"), 1},
        {"template name empty", scene, "", false, true, QStringLiteral("模板文件加载失败"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Setting s = base();
        s.m_bIsContour = c.contour;
        s.m_bIsTemplate = c.useTemplate;
        s.m_iContourMinWidth = 9;
        s.m_strTemplateFilePath = c.templ;
        const Outcome o = Recognize(QString::fromStdString(c.scene), s);
        EXPECT_FALSE(o.found);
        EXPECT_EQ(o.x, -1);
        EXPECT_EQ(o.y, -1);
        EXPECT_EQ(o.message, c.message);
        EXPECT_EQ(o.contours.size(), c.contours);
        EXPECT_EQ(o.contourRects.size(), c.contours);
        EXPECT_TRUE(o.result.empty() && o.templateRects.empty());
        EXPECT_EQ(o.image.empty(), c.scene == missing);
    }
}

TEST_F(MarkRecognitionTest, UnusableValuesEndWithoutTemplateMatchesOrErrors) {
    const QString scene = QString::fromStdString(squaresScene());  // 200 x 120
    const std::string templ = save(SquareTemplate(21, 21, 5, 5), "t.png");
    const std::string wide = save(SquareTemplate(201, 21, 5, 5), "wide.png");
    struct Case {
        const char* name;
        double scale;
        std::string templ;
        int32_t blur;
        bool templateMatches;
    };
    const std::vector<Case> cases = {
        {"scale 0", 0.0, templ, 0, false},
        {"scale negative", -1.0, templ, 0, false},
        {"scale not a number", kNaN, templ, 0, false},
        {"scale under one pixel", 0.04, templ, 0, false},
        {"scale above the scene", 6.0, templ, 0, false},
        {"scale infinite", std::numeric_limits<double>::infinity(), templ, 0, false},
        {"template wider than the scene", 1.0, wide, 0, false},
        {"scaled to fit", 0.5, wide, 0, true},
        {"blur 100001", 1.0, templ, 100001, true},
        {"blur at the int limit", 1.0, templ, std::numeric_limits<int32_t>::max(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Setting s = base();
        s.m_bIsTemplate = true;
        s.m_bIsContour = true;
        s.m_dTemplateScale = c.scale;
        s.m_strTemplateFilePath = c.templ;
        s.m_iBlurKernelSize = c.blur;
        // These cases probe the search's limits: a blur over the whole picture leaves a match
        // whose raw correlation (0.37) lies below the default floor.
        s.m_dTemplateMinCorrelation = -1.0;
        MessageLog log;
        const Outcome o = Recognize(scene, s);
        EXPECT_FALSE(log.has("recognizeMark failed")) << log.lines().join('\n').toStdString();
        EXPECT_EQ(!o.templateRects.empty(), c.templateMatches);
        EXPECT_EQ(o.message, "keep");
        EXPECT_FALSE(o.contourRects.empty());
        if (!c.templateMatches) {
            EXPECT_FALSE(o.found);
        }
    }
}

// The peak search must pick exactly what taking the maximum and erasing the area at it picks.
TEST_F(MarkRecognitionTest, PeakSearchMatchesTheSearchAndEraseLoop) {
    std::mt19937 random(7);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const int rows = 1 + int(random() % 40), cols = 1 + int(random() % 40);
        const cv::Size templ(1 + int(random() % 6), 1 + int(random() % 6));
        cv::Mat map(rows, cols, CV_32FC1);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x)
                map.at<float>(y, x) = float(random() % 9) / 8.0f;  // many equal scores
        const double threshold = (round % 3 == 0) ? 0.5 : 0.7;

        std::vector<cv::Point> expected;
        std::vector<float> expectedScores;
        cv::Mat work = map.clone();
        double best = 0;
        cv::Point at;
        cv::minMaxLoc(work, nullptr, &best, nullptr, &at);
        while (best >= threshold) {
            expected.push_back(at);
            expectedScores.push_back(float(best));
            cv::rectangle(work, cv::Rect(at, templ), cv::Scalar(0), cv::FILLED);
            cv::minMaxLoc(work, nullptr, &best, nullptr, &at);
        }

        std::vector<float> scores;
        EXPECT_EQ(MarkRecognition::searchTemplatePeaks(map, templ, threshold, scores), expected);
        EXPECT_EQ(scores, expectedScores);
    }
}

// A cross mark of the grey: 31 pixels wide, bars 5 pixels thick.
void CrossOf(cv::Mat& picture, int cx, int cy, int grey) {
    cv::rectangle(picture, cv::Point(cx - 15, cy - 2), cv::Point(cx + 15, cy + 2), cv::Scalar::all(grey), cv::FILLED);
    cv::rectangle(picture, cv::Point(cx - 2, cy - 15), cv::Point(cx + 2, cy + 15), cv::Scalar::all(grey), cv::FILLED);
}

// A cross mark on a dark, noisy background.
void Cross(cv::Mat& picture, int cx, int cy) { CrossOf(picture, cx, cy, 230); }

cv::Mat NoisyScene(int side, unsigned seed) {
    cv::Mat scene(side, side, CV_8UC3);
    cv::theRNG().state = seed;
    cv::randn(scene, cv::Scalar::all(20), cv::Scalar::all(6));
    return scene;
}

// One mark on a large scan image is found where it is, with either search.
TEST_F(MarkRecognitionTest, OneMarkOnALargeImageIsFoundWhereItIs) {
    cv::Mat scene = NoisyScene(8192, 11);
    Cross(scene, 6001, 5003);
    const QString path = QString::fromStdString(save(scene, "large.png"));
    scene.release();
    cv::Mat templ(41, 41, CV_8UC3, cv::Scalar::all(20));
    Cross(templ, 20, 20);
    Setting s = base();
    s.m_dTemplateThreshold = 0.95;
    s.m_iBlurKernelSize = 5;
    s.m_strTemplateFilePath = save(templ, "cross.png");
    s.m_iContourMinWidth = 20;
    s.m_iContourType = 2;
    for (const auto& [contour, templateOn] : {std::pair{false, true}, {true, true}, {true, false}}) {
        SCOPED_TRACE(testing::Message() << "contour " << contour << ", template " << templateOn);
        s.m_bIsContour = contour;
        s.m_bIsTemplate = templateOn;
        const Outcome o = Recognize(path, s);
        ASSERT_TRUE(o.found);
        EXPECT_NEAR(o.x, 6001, 1);
        EXPECT_NEAR(o.y, 5003, 1);
        EXPECT_EQ(o.result.size(), 1u);
    }
}

// Noise alone holds no mark: the normalised best match scores 1 all the same, but its raw
// correlation stays below the setting's floor. The floor leaves real matches alone.
TEST_F(MarkRecognitionTest, NoiseWithoutAMarkGivesNoneThroughTheCorrelationFloor) {
    const QString noise = QString::fromStdString(save(NoisyScene(512, 5), "noise.png"));
    cv::Mat marked = NoisyScene(512, 5);
    Cross(marked, 300, 200);
    const QString mark = QString::fromStdString(save(marked, "mark.png"));
    cv::Mat templ(41, 41, CV_8UC3, cv::Scalar::all(20));
    Cross(templ, 20, 20);
    Setting s = base();
    s.m_bIsTemplate = true;
    s.m_dTemplateThreshold = 0.95;
    s.m_strTemplateFilePath = save(templ, "cross.png");
    ASSERT_EQ(Setting().m_dTemplateMinCorrelation, s.m_dTemplateMinCorrelation);
    const Outcome none = Recognize(noise, s);
    EXPECT_FALSE(none.found);
    EXPECT_TRUE(none.templateRects.empty());
    EXPECT_EQ(none.x, -1);
    const Outcome found = Recognize(mark, s);
    ASSERT_TRUE(found.found);
    EXPECT_EQ(found.x, 300);
    EXPECT_EQ(found.y, 200);
    // Without a floor the noise gives its best match, as the normalised scores alone do.
    s.m_dTemplateMinCorrelation = -1.0;
    EXPECT_TRUE(Recognize(noise, s).found);
}

// Where the scene holds no mark, the contour search reports none: a flat picture, noise alone
// (with and without blur); where template matching finds a mark, the contour search finds it
// within 2 pixels: off-centre with noise, low contrast, two marks close together, on a shaded
// background, faint in strong noise. A mark cut by the edge and two marks run together are no
// mark to it (they gave a box 19 px off and one box midway between the two).
TEST_F(MarkRecognitionTest, ContoursAreMarksStandingAboveTheNoiseAndWhereTheyAre) {
    cv::Mat templ(41, 41, CV_8UC3, cv::Scalar::all(20));
    Cross(templ, 20, 20);
    const std::string templatePath = save(templ, "cross.png");
    struct Case {
        const char* name;
        int background;
        double sigma;
        int blur;
        std::vector<cv::Point> marks;
        int markGrey;  // the marks' grey above the background
        int shading = 0;  // the background rises by this from the left edge to the right
        bool noMark = false;  // cut or run together: no contour box (the template may match)
    };
    const Case cases[] = {
        {"flat", 128, 0, 0, {}, 0},
        {"flat black", 0, 0, 5, {}, 0},
        {"noise sigma 5", 20, 5, 0, {}, 0},
        {"noise sigma 8", 20, 8, 0, {}, 0},
        {"noise sigma 8, blurred", 20, 8, 5, {}, 0},
        {"noise sigma 20", 60, 20, 0, {}, 0},
        {"noise sigma 20, blurred", 60, 20, 5, {}, 0},
        {"off-centre mark, noise sigma 6", 20, 6, 0, {{100, 400}}, 230},
        {"off-centre mark, noise sigma 10", 20, 10, 0, {{430, 70}}, 230},
        {"off-centre mark, noise sigma 16", 20, 16, 0, {{100, 400}}, 230},
        {"mark at the strongest noise", 60, 20, 5, {{300, 200}}, 230},
        {"low contrast: 8 grey levels", 100, 1, 5, {{256, 256}}, 108},
        {"low contrast: 8 grey levels, noise sigma 3", 100, 3, 0, {{100, 400}}, 108},
        {"two marks close together", 20, 6, 5, {{200, 250}, {245, 250}}, 230},
        {"cut by the left edge", 20, 6, 0, {{10, 256}}, 230, 0, true},
        {"cut by the bottom edge", 20, 6, 5, {{300, 505}}, 230, 0, true},
        {"two marks touching", 20, 6, 5, {{200, 250}, {230, 250}}, 230, 0, true},
        {"a bright mark on a background shaded 40 to 160", 40, 2, 0, {{380, 300}}, 140, 120},
        {"a mark on the dark end of the shading", 40, 2, 0, {{60, 100}}, 80, 120},
        {"faint: 15 levels at noise sigma 10", 100, 10, 9, {{256, 256}}, 115},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat scene(512, 512, CV_8UC3, cv::Scalar::all(c.background));
        cv::theRNG().state = 17;
        if (c.sigma > 0) cv::randn(scene, cv::Scalar::all(c.background), cv::Scalar::all(c.sigma));
        if (c.shading > 0)
            for (int y = 0; y < 512; ++y)
                for (int x = 0; x < 512; ++x) {
                    cv::Vec3b& p = scene.at<cv::Vec3b>(y, x);
                    const int v = std::min(255, p[0] + c.shading * x / 511);
                    p = cv::Vec3b(uchar(v), uchar(v), uchar(v));
                }
        for (const cv::Point& m : c.marks) {
            cv::Mat mark(scene.size(), CV_8UC3, cv::Scalar::all(0));
            CrossOf(mark, m.x, m.y, c.shading > 0 ? c.markGrey : c.markGrey - c.background);
            cv::add(scene, mark, scene);
        }
        const QString path = QString::fromStdString(save(scene, "scene.png"));
        Setting s = base();
        s.m_iBlurKernelSize = c.blur;
        s.m_iContourMinWidth = 20;
        s.m_iContourType = 1;
        s.m_bIsContour = true;
        s.m_strTemplateFilePath = templatePath;  // the mark's size
        const Outcome contour = Recognize(path, s);
        if (c.marks.empty() || c.noMark) {
            EXPECT_FALSE(contour.found);
            EXPECT_TRUE(contour.contourRects.empty()) << contour.contourRects.size() << " boxes";
            continue;
        }
        s.m_bIsContour = false;
        s.m_bIsTemplate = true;
        s.m_dTemplateThreshold = 0.95;
        const Outcome matched = Recognize(path, s);
        // On a shaded picture the template's own binarisation may miss a mark; wherever it finds
        // one, the contour search finds it too, and every contour box is at a mark.
        if (c.shading == 0) {
            ASSERT_EQ(matched.templateRects.size(), c.marks.size());
        }
        ASSERT_EQ(contour.contourRects.size(), c.marks.size());
        auto near = [](const std::vector<cv::RotatedRect>& rects, const cv::Point& m) {
            return std::any_of(rects.begin(), rects.end(), [&](const cv::RotatedRect& r) {
                return std::abs(r.center.x - m.x) <= 2 && std::abs(r.center.y - m.y) <= 2;
            });
        };
        for (const cv::Point& m : c.marks) {
            if (c.shading == 0) {
                EXPECT_TRUE(near(matched.templateRects, m)) << m;
            }
            EXPECT_TRUE(near(contour.contourRects, m)) << m;
        }
    }
}

// The table the crossing search is driven with too (tests/kernel/imaging/CrossPictures.h), to
// the contour search: shaded, faint and dusty crosses found within 2 px, dust smaller than the
// size check never the mark; cut crosses not found; two crosses equally near the middle refused
// as several marks.
TEST_F(MarkRecognitionTest, TheContourSearchOnTheTableOfShadedFaintDustyAndCutPictures) {
    const Setting s = uprightContours(5, 20);
    std::map<std::string, std::pair<int, int>> found;  // by family: found, needed
    for (const imagingtest::MarkPicture& p : imagingtest::MarkPictureTable()) {
        SCOPED_TRACE(testing::Message() << p.family << " at " << p.cx << ", " << p.cy);
        cv::Mat grey(imagingtest::kTableSide, imagingtest::kTableSide, CV_8UC1);
        for (int i = 0; i < grey.rows * grey.cols; ++i) grey.data[i] = uchar(p.greys[size_t(i)]);
        cv::Mat scene;
        cv::cvtColor(grey, scene, cv::COLOR_GRAY2BGR);
        const Outcome o = Recognize(QString::fromStdString(save(scene, "table.png")), s);
        switch (p.expect) {
        case imagingtest::MarkExpect::At:
            found[p.family].second = p.needed;
            if (!o.found) break;
            ++found[p.family].first;
            EXPECT_LE(std::fabs(o.result.front().center.x - p.cx), 2.0f);
            EXPECT_LE(std::fabs(o.result.front().center.y - p.cy), 2.0f);
            break;
        case imagingtest::MarkExpect::CutByEdge:
            EXPECT_FALSE(o.found);
            break;
        case imagingtest::MarkExpect::SeveralMarks:
            EXPECT_FALSE(o.found);
            EXPECT_EQ(o.message, QStringLiteral("图像中有多个标记"));
            EXPECT_EQ(o.x, -1);
            EXPECT_TRUE(o.result.empty());
            break;
        }
    }
    for (const auto& [family, counts] : found)
        EXPECT_GE(counts.first, counts.second) << family;
}

// Dust that passes the size check lies anywhere: the contour nearest the middle is the mark. A
// 5 px speck below a centred cross, a pad or a scratch used to be reported (the first contour).
TEST_F(MarkRecognitionTest, TheContourNearestTheMiddleIsTheMark) {
    const Setting s = uprightContours(3, 3);
    const struct {
        const char* name;
        cv::Rect dust;
    } cases[] = {
        {"a speck below", cv::Rect(128, 200, 5, 5)},
        {"a pad below", cv::Rect(110, 190, 16, 16)},
        {"a scratch below", cv::Rect(60, 210, 90, 5)},
        {"a pad above", cv::Rect(40, 20, 16, 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat scene = Black(256, 256);
        CrossOf(scene, 128, 127, 230);
        cv::rectangle(scene, c.dust, cv::Scalar::all(230), cv::FILLED);
        const Outcome o = Recognize(QString::fromStdString(save(scene, "dusty.png")), s);
        ASSERT_TRUE(o.found);
        ASSERT_EQ(o.contourRects.size(), 2u);  // the dust passes the size check
        EXPECT_EQ(o.x, 128);
        EXPECT_EQ(o.y, 127);
        EXPECT_EQ(o.result.size(), 2u);
    }
    // Two crosses as near the middle: neither is the mark aimed at.
    cv::Mat two = Black(256, 256);
    CrossOf(two, 80, 127, 230);
    CrossOf(two, 175, 128, 230);
    const Outcome o = Recognize(QString::fromStdString(save(two, "two.png")), s);
    EXPECT_FALSE(o.found);
    EXPECT_EQ(o.message, QStringLiteral("图像中有多个标记"));
    EXPECT_EQ(std::make_pair(o.x, o.y), std::make_pair(-1, -1));
    EXPECT_EQ(o.contourRects.size(), 2u);
}

// A cross off the middle by 0 to 80 px with a speck, a pad or a scratch at the middle: the
// largest contour is the mark, also where the dust touches an arm (its middle is the arms'
// crossing, not the box's). The speck nearest the middle was reported, 46 to 68 px from the
// cross (6 of 6), with a minimum width of 0 a 4 px speck the same way, and dust touching an arm
// moved the result 4 to 6 px.
TEST_F(MarkRecognitionTest, TheLargestContourIsTheMarkWhereverTheDustLies) {
    constexpr int side = 320;
    const double middle = (side - 1) / 2.0;
    const struct {
        const char* name;
        imagingtest::Patch dust;
        int minWidth, type;
    } dusts[] = {
        {"an 8 px speck", {156, 156, 8, 8}, 3, 1},
        {"a 12 px pad", {154, 154, 12, 12}, 3, 1},
        {"a scratch", {130, 158, 60, 4}, 3, 1},
        {"a 4 px speck, no minimum width", {158, 158, 4, 4}, 0, 1},
        {"an 8 px speck, turned rectangles", {156, 156, 8, 8}, 3, 2},
    };
    int round = 0;
    for (const auto& d : dusts)
        for (const cv::Point2d direction : {cv::Point2d(1, 0.5), cv::Point2d(-0.5, -1), cv::Point2d(1, 0)})
            for (double off : {0.0, 20.0, 40.0, 60.0, 80.0}) {
                const double cx = std::round(middle + off * direction.x), cy = std::round(middle + off * direction.y);
                SCOPED_TRACE(testing::Message() << d.name << ", the cross at " << cx << ", " << cy);
                const std::vector<int32_t> greys = imagingtest::ShadedCrosses(
                    side, imagingtest::Shade::Flat, 30, 0, 180, {{cx, cy}}, 3, unsigned(++round), {d.dust});
                cv::Mat grey(side, side, CV_8UC1);
                for (int i = 0; i < side * side; ++i) grey.data[i] = uchar(greys[size_t(i)]);
                cv::Mat scene;
                cv::cvtColor(grey, scene, cv::COLOR_GRAY2BGR);
                Setting s = uprightContours(3, d.minWidth);
                s.m_iContourType = d.type;
                const Outcome o = Recognize(QString::fromStdString(save(scene, "offcentre.png")), s);
                ASSERT_TRUE(o.found) << o.message.toStdString();
                EXPECT_LE(std::fabs(o.result.front().center.x - cx), 2.0f);
                EXPECT_LE(std::fabs(o.result.front().center.y - cy), 2.0f);
            }
}

// The suppression keeps what rotated-rectangle NMS keeps, on many boxes of many overlaps.
TEST_F(MarkRecognitionTest, SuppressionKeepsWhatRotatedNmsKeeps) {
    std::mt19937 random(3);
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        const cv::Size size(3 + int(random() % 20), 3 + int(random() % 20));
        std::vector<cv::Point> corners;
        std::vector<float> scores;
        for (int i = 0; i < 300; ++i) {
            corners.emplace_back(int(random() % 120) - 10, int(random() % 120) - 10);
            scores.push_back(0.4f + float(random() % 13) / 20.0f);  // equal scores, some at or below 0.5
        }
        std::vector<cv::RotatedRect> boxes;
        for (const cv::Point& p : corners)
            boxes.emplace_back(cv::Point2f(float(p.x + size.width / 2), float(p.y + size.height / 2)),
                               cv::Size2f(float(size.width), float(size.height)), 0.0f);
        std::vector<int> expected;
        cv::dnn::NMSBoxes(boxes, scores, 0.5f, 0.5f, expected, 1.0f, 0);
        const std::vector<std::size_t> kept = MarkRecognition::suppressOverlappingMatches(boxes, scores);
        EXPECT_EQ(std::vector<int>(kept.begin(), kept.end()), expected);
    }
}

TEST_F(MarkRecognitionTest, MatricesBecomeImagesThatOwnTheirPixels) {
    struct Case {
        int type;
        cv::Scalar value;
        QImage::Format format;
        QRgb pixel;
    };
    const Case cases[] = {
        {CV_8UC1, cv::Scalar(77), QImage::Format_Grayscale8, qRgb(77, 77, 77)},
        {CV_8UC3, cv::Scalar(10, 20, 30), QImage::Format_RGB888, qRgb(30, 20, 10)},
        {CV_8UC4, cv::Scalar(10, 20, 30, 255), QImage::Format_ARGB32, qRgba(30, 20, 10, 255)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        QImage image;
        {
            cv::Mat big(9, 13, c.type, cv::Scalar::all(0));
            big(cv::Rect(2, 1, 7, 5)).setTo(c.value);
            big.at<uchar>(1, 2 * big.elemSize()) = 0;  // first pixel's first byte: shows the channel order
            image = MarkRecognition::matToQImage(big(cv::Rect(2, 1, 7, 5)));  // a view with a wider row step
            big.setTo(cv::Scalar::all(255));
        }
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.format(), c.format);
        EXPECT_EQ(image.size(), QSize(7, 5));
        EXPECT_EQ(image.pixel(6, 4), c.pixel);
        EXPECT_EQ(image.pixel(3, 2), c.pixel);
        const QRgb first = image.pixel(0, 0);
        if (c.type == CV_8UC3)
            EXPECT_EQ(first, qRgb(30, 20, 0));  // blue byte cleared
        else if (c.type == CV_8UC4)
            EXPECT_EQ(first, qRgba(30, 20, 0, 255));
        else
            EXPECT_EQ(first, qRgb(0, 0, 0));
    }

    MessageLog log;
    const QImage none = MarkRecognition::matToQImage(cv::Mat(4, 4, CV_16UC1, cv::Scalar(1000)));
    EXPECT_TRUE(none.isNull());
    EXPECT_EQ(log.count("Unsupported cv::Mat tpye: "), 1);
    EXPECT_EQ(log.lines().size(), 1);
}

}  // namespace
