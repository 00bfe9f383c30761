// The mark-centre analysis on pictures written to disk: the symmetry centre and gradient of a
// profile, crosses in each quarter of the picture (with clutter where the wrong band of lines
// would be read), pictures it refuses, the MarkAdjustType switch, and a cross scanned and saved
// by the kernel's field-image writer at the image tree's path.
#include <gtest/gtest.h>

#include <QImage>
#include <QLoggingCategory>
#include <QPainter>

#include "exposure/PGNetwork.h"
#include "exposure/ScanFieldAdjust.h"
#include "foundation/FileHelpers.h"
#include "foundation/SystemConfig.h"
#include "imaging/WriteFieldImage.h"
#include "imaging/WriteFieldImageWaveFilter.h"
#include "shell/ImageTree.h"
#include "shell/MarkCenterFinder.h"
#include "stage/StageControlMgr.h"
#include "support/TestSupport.h"
#include "support/UiHost.h"

#include <DrawSurface.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using travine::test::TempDir;

// A black square picture with a white cross whose arms are three pixels wide and run from edge
// to edge, centred on column cx and row cy.
QImage Cross(int side, int cx, int cy) {
    QImage image(side, side, QImage::Format_RGB888);
    image.fill(Qt::black);
    QPainter painter(&image);
    painter.fillRect(cx - 1, 0, 3, side, Qt::white);
    painter.fillRect(0, cy - 1, side, 3, Qt::white);
    return image;
}

QString Save(const QImage& image, const fs::path& path) {
    const QString name = QString::fromStdString(path.string());
    EXPECT_TRUE(image.save(name, "BMP"));
    return name;
}

class MarkCenterFinderTest : public ::testing::Test {
protected:
    void SetUp() override {
        travine::test::EnsureUiApplication();
        // The analysis writes a line for every tenth pixel.
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
        savedType = Travine::CSystemConfig::GetInstance()->GetBaseSetting()->MarkAdjustType;
    }
    void TearDown() override {
        Travine::CSystemConfig::GetInstance()->GetBaseSetting()->MarkAdjustType = savedType;
        QLoggingCategory::setFilterRules(QString());
        Travine::SetAppDirectoryForTesting(std::string());
    }
    static void SetMarkAdjustType(int32_t type) {
        Travine::CSystemConfig::GetInstance()->GetBaseSetting()->MarkAdjustType = type;
    }

    TempDir dir{"travine-markcenter"};
    int32_t savedType = 1;
};

TEST_F(MarkCenterFinderTest, SymmetryCentreIsTheFirstLeastSumOfMirroredGradients) {
    struct Case {
        std::vector<double> gradient;
        int centre;
    } cases[] = {
        {{}, -1},
        {{0, 0, 0}, 0},
        {{1, 0, -1}, 1},                // a bright line
        {{-2, -2, 0, 2, 2}, 2},         // a dark line
        {{1, 0, -1, 1, 0, -1}, 1},      // two equal lines: the first
        {{0, 3, 3, 0, -3, -3, 0}, 3},   // the middle of a two-pixel rise and fall
    };
    for (const Case& c : cases)
        EXPECT_EQ(MarkCenterFinder::symmetryCenter(c.gradient), c.centre) << ::testing::PrintToString(c.gradient);

    EXPECT_EQ(MarkCenterFinder::gradient({}), std::vector<double>{});
    EXPECT_EQ(MarkCenterFinder::gradient({5}), std::vector<double>{0});
    EXPECT_EQ(MarkCenterFinder::gradient({1, 4, 9, 16}), (std::vector<double>{3, 8, 12, 7}));
}

TEST_F(MarkCenterFinderTest, CrossCentreFoundFromTheBandsAwayFromItsArms) {
    // Clutter sits in the band that must not be read: a vertical stroke across the wrong band of
    // rows and a horizontal one across the wrong band of columns. Read there, they pull the
    // result far off.
    struct Case {
        int cx, cy;
    } cases[] = {{300, 100}, {300, 400}, {100, 100}, {100, 400}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.cx << "," << c.cy);
        QImage image = Cross(512, c.cx, c.cy);
        {
            QPainter painter(&image);
            const int wrongRows = c.cy > 255 ? 461 : 0;  // the bands of 51 lines
            const int wrongCols = c.cx > 255 ? 461 : 0;
            painter.fillRect(c.cx > 255 ? 150 : 350, wrongRows + 5, 3, 41, Qt::white);
            painter.fillRect(wrongCols + 5, c.cy > 255 ? 150 : 350, 41, 3, Qt::white);
        }
        MarkCenterFinder finder;
        ASSERT_TRUE(finder.analyseImage(Save(image, dir.path() / "cross.bmp")));
        EXPECT_DOUBLE_EQ(finder.x, c.cx);
        EXPECT_DOUBLE_EQ(finder.y, c.cy);
        EXPECT_EQ(finder.rows, 512);
        EXPECT_EQ(finder.cols, 512);
    }
}

TEST_F(MarkCenterFinderTest, UnreadableSmallAndNonSquarePicturesGiveNoCentre) {
    dir.writeFile("text.bmp", "not a picture");
    const struct Case {
        const char* what;
        QString path;
    } cases[] = {
        {"missing", QString::fromStdString((dir.path() / "missing.bmp").string())},
        {"not a picture", QString::fromStdString((dir.path() / "text.bmp").string())},
        {"9 pixels high", Save(Cross(9, 4, 4), dir.path() / "small.bmp")},
        {"wider than high", Save(Cross(512, 300, 100).copy(0, 0, 512, 256), dir.path() / "wide.bmp")},
        {"higher than wide", Save(Cross(512, 300, 100).copy(0, 0, 256, 512), dir.path() / "high.bmp")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MarkCenterFinder finder;
        finder.x = 5;
        finder.y = 6;
        EXPECT_FALSE(finder.analyseImage(c.path));
        EXPECT_EQ(finder.x, -1);
        EXPECT_EQ(finder.y, -1);
    }
    // Ten pixels is the least: one line per band.
    MarkCenterFinder finder;
    EXPECT_TRUE(finder.analyseImage(Save(Cross(10, 7, 2), dir.path() / "ten.bmp")));
}

TEST_F(MarkCenterFinderTest, MarkAdjustTypeDecidesWhetherTheAnalysisRuns) {
    const QString path = Save(Cross(512, 300, 100), dir.path() / "cross.bmp");
    MarkCenterFinder finder;
    finder.x = 12;
    finder.y = 34;
    for (int32_t type : {0, 2}) {
        SetMarkAdjustType(type);
        EXPECT_EQ(findMarkCenterInImage(finder, path), type);
        EXPECT_EQ(finder.x, 12);
        EXPECT_EQ(finder.y, 34);
    }
    SetMarkAdjustType(1);
    EXPECT_EQ(findMarkCenterInImage(finder, path), 1);
    EXPECT_EQ(finder.x, 300);
    EXPECT_EQ(finder.y, 100);
    EXPECT_EQ(findMarkCenterInImage(finder, path + ".none"), 0);
    EXPECT_EQ(finder.x, -1);
}

TEST_F(MarkCenterFinderTest, CrossSavedByTheFieldImageWriterIsFoundAtTheTreesBmpPath) {
    // The offline scan reads its frame from the program folder's System/scan.bmp.
    Travine::SetAppDirectoryForTesting(dir.dirText());
    fs::create_directories(dir.path() / "System");
    Save(Cross(512, 300, 100), dir.path() / "System/scan.bmp");

    Travine::CSystemConfig config;
    config.GetBaseSetting()->Resolution = 512;
    config.GetBaseSetting()->GreyScaleFactor = 255.0 / 4096.0 / 16.0;
    Travine::CPGNetwork link;
    Travine::CScanFieldAdjust adjust(&config, &link);
    Travine::CStageControlMgr stage(&config, &link);
    Travine::CWriteFieldImageWaveFilter filter(&config, &link);
    const Travine::WriteFieldImageServices services{&config, &link, &adjust, nullptr, &stage, &filter};
    Travine::CWriteFieldImage image(services, 7, -1);
    int32_t n = 0, w = 0, left = 0, top = 0;
    ASSERT_TRUE(image.CalculationFieldImageSize(n, w, left, top));
    platform::DrawSurface window(8, 8);
    ASSERT_TRUE(image.InitWriteFieldImage(&window, false));
    ASSERT_TRUE(image.WriteFieldImageSingleFieldScan());
    image.CheckScanOver();

    // Where the arms lie in the scanned picture (the scan may turn the source over).
    const QImage picture = image.GetImagePicture();
    ASSERT_EQ(picture.size(), QSize(512, 512));
    double armColumn = 0, armRow = 0;
    int columns = 0, rows = 0;
    for (int i = 0; i < 512; ++i) {
        if (qGray(picture.pixel(i, 5)) > qGray(picture.pixel(0, 5)) + 4)
            armColumn += i, ++columns;
        if (qGray(picture.pixel(5, i)) > qGray(picture.pixel(5, 0)) + 4)
            armRow += i, ++rows;
    }
    ASSERT_EQ(columns, 3);
    ASSERT_EQ(rows, 3);
    armColumn /= 3;
    armRow /= 3;
    ImageTree tree;
    tree.setwriteFieldImageId(7);
    ASSERT_TRUE(image.SaveWriteFieldFile(tree.fscPath().toStdString()));
    SetMarkAdjustType(1);
    MarkCenterFinder& finder = MarkCenterFinder::instance();
    ASSERT_EQ(findMarkCenterInImage(finder, tree.bmpPath()), 1);
    EXPECT_NEAR(finder.x, armColumn, 1.0);
    EXPECT_NEAR(finder.y, armRow, 1.0);
}

}  // namespace
