/*
 * Checks how a simulated specimen turns positions and command words into sample values. Arrays of
 * 20 words go in through the brightness, field-adjust and scan-parameter calls, and the effect is
 * read back from getters, single samples, scan lines or the geometry. A source keeps its noise,
 * ADC width, offset, image and angle between calls, so the order of the setters matters and tests
 * that compare exact samples of an image or preview set the noise to 0 first.
 */
#include "ScanSource.h"

#include "support/TestSupport.h"

#include <QImage>

#include <gtest/gtest.h>

using namespace mockrig;

TEST(ScanSourceSamples, FlatSpecimenNoiseAndPreview)
{
    ScanSource source;
    EXPECT_EQ(source.sample(0, 0, 0, 0), 3040);  // 3000 + noise term 40
    // The noise is repeatable: the same position gives the same value on a second call.
    EXPECT_EQ(source.sample(0, 0, 0, 0), source.sample(0, 0, 0, 0));

    source.setNoise(0);
    const QImage preview = source.previewImage(16);
    ASSERT_EQ(preview.size(), QSize(16, 16));
    // The flat level 3000 on the 16-bit scale is 3000 * 255 / 65535 = 11.67 in 8 bits, which
    // rounds to 12 in every pixel.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(preview.constScanLine(y)[x], 12);
    EXPECT_EQ(source.previewImage(5000).width(), 2048);
}

TEST(ScanSourceSamples, AdcBitsRescaleOffsetAndClampNoise)
{
    ScanSource source;
    std::array<std::uint32_t, 20> w{};
    w[4] = 129;
    w[5] = 129;
    source.applyBrightnessContrast(w);
    EXPECT_EQ(source.brightnessOffset(), 256);
    // Set while the range is still 16 bits, so that narrowing to 12 bits has to pull the noise
    // down to 4095. The offset is rescaled by the same change, from 256 to about 15.996, while the
    // unsupported width 13 reads as 16.
    source.setNoise(5000);
    source.setAdcBits(13);
    EXPECT_EQ(source.adcBits(), 16);
    source.setAdcBits(12);
    EXPECT_NEAR(source.brightnessOffset(), 4095.0 * 256 / 65535, 1e-9);
    EXPECT_EQ(source.noise(), 4095);
}

TEST(ScanSourceSamples, BrightnessAndContrastWords)
{
    struct Case {
        std::uint32_t p2, p4, p5, p6;
        double offset, gain;
    };
    // The offsets fit (word - 128) * 256: 129 gives 256 and 256 gives 32768, and 300 gives no more
    // than 256 does. Word 2 chooses the direction of the gain: with word 6 at 17, a 2 doubles it
    // and a 1 cuts it to a quarter.
    const Case cases[] = {
        {0, 0, 0, 0, 0, 1},         {0, 256, 256, 1, 32768, 1}, {0, 300, 300, 1, 32768, 1},
        {0, 129, 130, 1, 256, 1},   {2, 0, 0, 17, 0, 2},        {1, 0, 0, 17, 0, 0.25},
        {2, 0, 0, 100, 0, 4},
    };
    for (const Case& c : cases) {
        ScanSource source;
        std::array<std::uint32_t, 20> w{};
        w[2] = c.p2;
        w[4] = c.p4;
        w[5] = c.p5;
        w[6] = c.p6;
        source.applyBrightnessContrast(w);
        EXPECT_EQ(source.brightnessOffset(), c.offset) << c.p4 << "/" << c.p5;
        EXPECT_EQ(source.contrastGain(), c.gain) << c.p2 << "/" << c.p6;
    }
}

TEST(ScanSourceSamples, ImageTilesFormAChequerboardAndTheEdgeIsOff)
{
    travine::test::TempDir dir("mockrig-scan");
    QImage tile(4, 4, QImage::Format_RGB32);
    tile.fill(qRgb(255, 255, 255));
    tile.setPixel(0, 3, qRgb(0, 0, 0));  // bottom-left pixel: the tile's low x, low y corner
    const QString path = QString::fromStdString((dir.path() / "tile.bmp").string());
    ASSERT_TRUE(tile.save(path));

    ScanSource source;
    EXPECT_FALSE(source.loadImage(QString::fromStdString((dir.path() / "missing.png").string())));
    EXPECT_FALSE(source.loadImage(QString::fromStdString(dir.writeFile("bad.bmp", "not an image").string())));
    ASSERT_TRUE(source.loadImage(path));
    // The failed default load must leave the tile in place, since the samples below read it.
    EXPECT_FALSE(source.loadDefaultImage(QString::fromStdString(dir.path().string())));
    source.setNoise(0);

    EXPECT_EQ(source.sample(1, 1, 0, 0), 0);        // dark pixel of tile (0, 0), no noise on 0
    EXPECT_EQ(source.sample(50, 50, 0, 0), 65535);  // white pixel
    EXPECT_EQ(source.sample(150, 50, 0, 0), 59110); // blank tile (1, 0)
    EXPECT_EQ(source.sample(500, 10, 0, 0), 0);     // right edge: off the specimen
    source.setNoise(700);
    EXPECT_EQ(source.sample(500, 10, 0, 0), 0);

    source.setNoise(0);
    EXPECT_EQ(source.sample(499, 1, 0, 0), 65535);
    EXPECT_EQ(source.sample(0, 250, 0, 0), 65535);
    // The centre is (250, 250). Position (499, 1) lies (249, -249) from it and is looked up at
    // (-249, -249), which is point (1, 1) in the dark pixel. Position (0, 250) is looked up at
    // (250, 500), and 500 is already outside.
    source.setAngle(90);
    // Turned about the mosaic centre, the dark corner of tile (0, 0) lands at the lower right.
    EXPECT_EQ(source.sample(499, 1, 0, 0), 0);
    EXPECT_EQ(source.sample(0, 250, 0, 0), 0);  // the left edge turns onto the far top edge: off
}

TEST(ScanSourceScan, LinesRunFromTheFirstToTheLastCode)
{
    ScanSource source;
    source.setNoise(0);
    std::array<std::uint32_t, 20> w{};
    w[0] = 100;
    w[1] = 200;
    w[2] = 70000;  // clamped to 65535
    w[3] = 300;
    w[5] = 0;      // resolution 0 reads as 1
    ImageScanParams p = ScanSource::decodeImageScanParams(w, FieldKind::Sub);
    EXPECT_EQ(p.x1, 65535u);
    EXPECT_EQ(p.resolution, 1);
    // One sample is the edge case: there is no step between a first and a last code to divide the
    // span by.
    EXPECT_EQ(source.scanLine(p, 0, {0, 0}).size(), 1);
    w[5] = 5000;
    p = ScanSource::decodeImageScanParams(w, FieldKind::Main);
    EXPECT_EQ(p.resolution, 4096);
    EXPECT_EQ(p.x1, 70000u);
    EXPECT_EQ(p.fieldKind, 1);

    w[5] = 4;
    p = ScanSource::decodeImageScanParams(w, FieldKind::Sub);
    const QList<QPointF> region = source.scanRegionOutline(p, {0, 0});
    ASSERT_EQ(region.size(), 4);
    const FieldGeometry& g = source.geometry();
    // The expected corner takes the first code pair (100, 200) through the source's own geometry,
    // from codes to microns to mosaic to normalised, so this checks where the outline starts and
    // not the conversion itself.
    const QPointF first = g.normalise(g.fieldToMosaic(
        FieldKind::Sub, {g.dacCodeToMicrons(FieldKind::Sub, 100, DacAxis::X), g.dacCodeToMicrons(FieldKind::Sub, 200, DacAxis::Y)}, {0, 0}));
    EXPECT_EQ(region[0], first);
    const QList<std::uint16_t> line = source.scanLine(p, 3, {0, 0});
    EXPECT_EQ(line.size(), 4);
}

TEST(ScanSourceAdjust, FieldAdjustWordsSetAndResetTheCorrection)
{
    ScanSource source;
    std::array<std::uint32_t, 20> w{};
    // Scale 1 and cross 0 in the code range 1..N: A = (code - 1) / N * 2.40001 - 1.2.
    const double N = 65535;
    // Inverse of the formula above, rounded to a whole code. One code step is 2.40001 / 65535,
    // about 0.000037, so rounding costs at most half of that and the 1e-4 tolerance covers it.
    auto code = [&](double a) { return std::uint32_t(std::llround((a + 1.2) / 2.40001 * N + 1)); };
    w[0] = code(0);
    w[1] = std::uint32_t((N + 1) / 2);
    w[2] = code(-0.5);  // a negative scale flips the sign of the axis
    w[3] = code(0.1);
    w[4] = std::uint32_t((N + 1) / 2);
    w[5] = code(1);
    source.applyFieldAdjust(w, FieldKind::Sub);
    const FieldCorrection& c = source.geometry().subCorrection;
    EXPECT_NEAR(c.scaleX, 0.5, 1e-4);
    EXPECT_EQ(c.scaleY, 1);
    EXPECT_EQ(c.crossX, 0);
    EXPECT_NEAR(c.crossY, 0.1, 1e-4);
    EXPECT_EQ(c.offsetX, 0);
    EXPECT_EQ(source.geometry().mainCorrection.scaleX, 1);

    // Zero lies outside the code range 1..N; words of zero put the sub-field correction back to
    // scale 1 and cross 0.
    source.applyFieldAdjust({}, FieldKind::Sub);
    EXPECT_EQ(source.geometry().subCorrection.scaleX, 1);
    EXPECT_EQ(source.geometry().subCorrection.crossY, 0);
}
