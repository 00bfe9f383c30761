/*
 * Turns scan requests into detector values read from a tiled grey image. scanLine converts DAC
 * codes to field micrometres and then to mosaic coordinates through m_geometry, and sample() looks
 * up the grey value, adds noise, applies contrast and brightness and clamps to the ADC range.
 * previewImage goes through the same sample(), so detector settings show there too. The apply
 * methods decode request words into the stored settings and field corrections that later samples
 * use.
 */
#include "ScanSource.h"

#include <QDir>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace mockrig {

std::int32_t ScanSource::effectiveBits() const
{
    return (m_adcBits == 12 || m_adcBits == 14 || m_adcBits == 16) ? m_adcBits : 16;
}

void ScanSource::setAdcBits(std::int32_t bits)
{
    // The old scale has to be read before m_adcBits changes, because the offset is converted by
    // the ratio of the two maxima. Going from 12 to 16 bits turns an offset of 1024 into 65535 *
    // 1024 / 4095, about 16387.75. The noise amplitude keeps its value and is only cut to the new
    // maximum.
    const double oldFull = double(1 << effectiveBits());
    m_adcBits = (bits == 12 || bits == 14 || bits == 16) ? bits : 16;
    const double newMax = double(fullScale());
    if (oldFull != newMax + 1)
        m_brightnessOffset = std::clamp(newMax * m_brightnessOffset / (oldFull - 1), -newMax, newMax);
    m_noise = std::clamp(m_noise, 0, fullScale());
}

void ScanSource::setNoise(std::int32_t amplitude)
{
    m_noise = std::clamp(amplitude, 0, fullScale());
}

void ScanSource::setGrid(std::int32_t rows, std::int32_t columns)
{
    m_geometry.setGrid(rows, columns);
}

QList<QPointF> ScanSource::scanRegionOutline(const ImageScanParams& p, QPointF stageMm) const
{
    return m_geometry.dacRectangleOutline(FieldKind(p.fieldKind), p.x0, p.y0, p.x1, p.y1, stageMm);
}

bool ScanSource::loadImage(const QString& path)
{
    QImage loaded;
    if (path.isEmpty() || !loaded.load(path) || loaded.isNull())
        return false;
    m_image = loaded.convertToFormat(QImage::Format_Grayscale8);
    return !m_image.isNull();
}

bool ScanSource::loadDefaultImage(const QString& directory)
{
    return loadImage(QDir(directory).filePath(QStringLiteral("scan.bmp")));
}

bool ScanSource::imageValue(double x, double y, std::int32_t* value) const
{
    *value = 0;
    if (m_image.isNull())
        return false;
    const FieldGeometry& g = m_geometry;
    const double W = g.mosaicWidth;
    const double H = g.mosaicHeight;
    // Turning the point by the negative angle about the mosaic centre is the same as turning the
    // specimen by the positive one. At 90 degrees a point 10 to the right of the centre is looked
    // up 10 below it in y.
    if (std::fabs(g.angleDeg) >= 1e-9) {
        const double t = -g.angleDeg * std::numbers::pi / 180.0;
        const double dx = x - W / 2;
        const double dy = y - H / 2;
        x = dx * std::cos(t) - dy * std::sin(t) + W / 2;
        y = dx * std::sin(t) + dy * std::cos(t) + H / 2;
    }
    // The range is half open, so a point exactly on W or H is off the specimen. The negated test
    // also rejects NaN, which would fail every comparison.
    if (!(x >= 0 && y >= 0 && x < W && y < H))
        return false;
    const int col = std::clamp(int(std::floor(x / g.tileWidth)), 0, g.columns - 1);
    const int row = std::clamp(int(std::floor(y / g.tileHeight)), 0, g.rows - 1);
    const double full = fullScale();
    // Tiles whose column and row sum is odd are blank and read 230/255 of full scale, which is
    // 59110 at 16 bits. Tile (0, 0) holds the image.
    if ((col + row) % 2 == 1) {
        *value = std::int32_t(std::min<long long>(std::llround(full * 230 / 255), fullScale()));
        return true;
    }
    const double below1 = std::nextafter(1.0, 0.0);
    const double fx = std::clamp((x - col * g.tileWidth) / g.tileWidth, 0.0, below1);
    const double fy = std::clamp((y - row * g.tileHeight) / g.tileHeight, 0.0, below1);
    const int w = m_image.width();
    const int h = m_image.height();
    const int px = std::clamp(int(std::floor(w * fx)), 0, w - 1);
    // Mosaic y grows upwards while image row 0 is the top, so the row is flipped: with h = 100, fy
    // = 0 reads row 99 and fy = 0.995 reads row 0.
    const int py = std::clamp(h - int(std::floor(h * fy)) - 1, 0, h - 1);
    const int grey = m_image.constScanLine(py)[px];
    *value = std::int32_t(std::min<long long>(std::llround(full * std::clamp(grey, 0, 255) / 255), fullScale()));
    return true;
}

namespace {

// A pure function of its arguments, so scanning the same points again gives the same noise. All
// steps wrap in 16 bits, and going through uint64_t lets negative coordinates wrap in a defined
// way.
std::uint16_t noiseHash(std::int32_t row, std::int32_t column, double x, double y)
{
    const std::uint16_t a = std::uint16_t(row + 11);
    const std::uint16_t b = std::uint16_t(column + 23);
    const std::uint16_t s = std::uint16_t(std::uint64_t(std::llround(x * 17)) + std::uint64_t(std::llround(y * 31)));
    const std::uint16_t a1 = std::uint16_t(std::uint16_t(a * 26545u) ^ 40389u);
    const std::uint16_t b1 = std::uint16_t(std::uint16_t(a1 * 403u) ^ std::uint16_t(b * 60207u));
    const std::uint16_t c = std::uint16_t(s ^ std::uint16_t(b1 * 403u));
    return std::uint16_t(c * 403u);
}

}  // namespace

std::uint16_t ScanSource::sample(double x, double y, std::int32_t row, std::int32_t column) const
{
    auto noiseTerm = [&] {
        // With amplitude 700 the remainder is 0..1400, so the term lies in -700..700.
        return std::int32_t(noiseHash(row, column, x, y) % std::uint32_t(2 * m_noise + 1)) - m_noise;
    };
    double h;
    if (m_image.isNull()) {
        h = 3000;
        if (m_noise > 0)
            h += noiseTerm();
    } else {
        std::int32_t value = 0;
        // A point off the specimen returns 0 at once, untouched by noise, contrast and brightness.
        // Black image points also get no noise, but they do pass through gain and offset.
        if (!imageValue(x, y, &value))
            return 0;
        h = value;
        if (m_noise > 0 && value != 0)
            h += noiseTerm();
    }
    const double mid = double(1 << effectiveBits()) / 2;
    // Contrast stretches around mid scale, so mid grey stays put under any gain. At 16 bits with
    // gain 2 and no offset, 40000 becomes (40000 - 32768) * 2 + 32768 = 47232.
    const long long v = std::llround((h - mid) * m_contrastGain + mid + m_brightnessOffset);
    return std::uint16_t(std::clamp<long long>(v, 0, fullScale()));
}

QList<std::uint16_t> ScanSource::scanLine(const ImageScanParams& p, std::int32_t row, QPointF stageMm) const
{
    const int n = std::clamp<int>(p.resolution, 1, 4096);
    const FieldKind kind = FieldKind(p.fieldKind);
    const double full = dacFullScale(kind);
    auto code = [&](std::uint32_t from, std::uint32_t to, int i) {
        // Dividing by n - 1 puts the first and last sample exactly on the two ends: 0 to 1000 in 5
        // samples gives 0, 250, 500, 750, 1000. A single sample sits on the start. Differences are
        // taken as double, so a region may also run backwards.
        const double share = n > 1 ? double(i) / (n - 1) : 0.0;
        return std::uint32_t(std::clamp<double>(std::llround((double(to) - double(from)) * share + from), 0, full));
    };
    const std::uint32_t yCode = code(p.y0, p.y1, row);
    const double yUm = m_geometry.dacCodeToMicrons(kind, yCode, DacAxis::Y);
    QList<std::uint16_t> line;
    line.reserve(n);
    for (int i = 0; i < n; ++i) {
        const double xUm = m_geometry.dacCodeToMicrons(kind, code(p.x0, p.x1, i), DacAxis::X);
        const QPointF m = m_geometry.fieldToMosaic(kind, {xUm, yUm}, stageMm);
        line.append(sample(m.x(), m.y(), row, i));
    }
    return line;
}

QImage ScanSource::previewImage(std::int32_t size) const
{
    const int n = std::clamp(size, 1, 2048);
    QImage img(n, n, QImage::Format_Grayscale8);
    const double full = fullScale();
    for (int i = 0; i < n; ++i) {
        uchar* line = img.scanLine(i);
        // Samples at pixel centres, with the top line at the largest y: for n = 2 and a height of
        // 100 the lines read y = 75 and y = 25.
        const double y = (1.0 - (i + 0.5) / n) * m_geometry.mosaicHeight;
        for (int j = 0; j < n; ++j) {
            const double x = (j + 0.5) / n * m_geometry.mosaicWidth;
            line[j] = uchar(std::clamp<long long>(std::llround(sample(x, y, i, j) * 255.0 / full), 0, 255));
        }
    }
    return img;
}

ImageScanParams ScanSource::decodeImageScanParams(const std::array<std::uint32_t, 20>& w, FieldKind kind)
{
    const std::uint32_t full = dacFullScale(kind);
    ImageScanParams p;
    p.x0 = std::min(w[0], full);
    p.y0 = std::min(w[1], full);
    p.x1 = std::min(w[2], full);
    p.y1 = std::min(w[3], full);
    p.word4 = std::max<std::uint16_t>(std::uint16_t(w[4] & 0xFFFF), 1);
    // The mask comes before the clamp, so a word of 0x10000 counts as 0 and becomes 1.
    p.resolution = std::uint16_t(std::clamp<std::uint32_t>(w[5] & 0xFFFF, 1, 4096));
    p.pointTimeNs = w[6];
    p.pointRepeat = std::max<std::uint16_t>(std::uint16_t(w[7] & 0xFFFF), 1);
    p.lineExtraNs = w[8];
    p.fieldKind = kind == FieldKind::Main ? 1 : 0;
    return p;
}

void ScanSource::applyBrightnessContrast(const std::array<std::uint32_t, 20>& w)
{
    auto level = [](std::uint32_t word) {
        std::uint32_t v = word & 0xFFFF;
        if (v == 0)
            v = 128;
        return std::min<std::uint32_t>(v, 256);
    };
    const std::uint32_t b1 = level(w[4]);
    const std::uint32_t b2 = level(w[5]);
    // Level 128 is neutral, and 0 stands for it. Two levels of 192 at 16 bits give 32768 / 128 *
    // 64 = 16384; the shift drops a half from the average.
    m_brightnessOffset = double(1 << effectiveBits()) / 2 * (1.0 / 128) * (double((b1 + b2) >> 1) - 128);
    const double steps = std::max<std::uint32_t>(w[6] & 0xFFFF, 1);
    const double sign = (w[2] & 0xFFFF) == 2 ? 1.0 : -1.0;
    // Each step beyond the first changes the gain by 0.0625: 9 steps give 1.5 when word 2 is 2 and
    // 0.5 otherwise, while 0 or 1 step leaves it at 1.
    m_contrastGain = std::clamp((steps - 1) * sign * 0.0625 + 1, 0.25, 4.0);
}

void ScanSource::applyFieldAdjust(const std::array<std::uint32_t, 20>& p, FieldKind kind)
{
    FieldCorrection& c = kind == FieldKind::Main ? m_geometry.mainCorrection : m_geometry.subCorrection;
    // Six zero words mean a reset to the default correction, not six codes at the low end of the
    // range.
    if (std::all_of(p.begin(), p.begin() + 6, [](std::uint32_t v) { return v == 0; })) {
        c = FieldCorrection{};
        return;
    }
    const double N = dacFullScale(kind);
    const QSizeF size = m_geometry.fieldSize(kind);
    // Maps code 1 to -1.2 and, for a large N, code N to about 1.2.
    auto A = [&](int k) { return (std::min<double>(p[k], N) - 1) / N * 2.40001 - 1.2; };
    const double a0 = A(0), a2 = A(2), a3 = A(3), a5 = A(5);
    // A negative main term flips its whole axis, so the scale comes out non-negative: a2 = -0.9
    // with a0 = 0.01 gives scaleX 0.9 and crossX -0.01. The offset takes the same sign.
    const double sx = a2 < 0 ? -1 : 1;
    const double sy = a5 < 0 ? -1 : 1;
    FieldCorrection r;
    r.crossX = sx * a0;
    if (std::fabs(r.crossX) <= 0.00005)
        r.crossX = 0;
    r.scaleX = sx * a2;
    if (std::fabs(r.scaleX - 1) <= 0.00005)
        r.scaleX = 1;
    r.crossY = sy * a3;
    if (std::fabs(r.crossY) <= 0.00005)
        r.crossY = 0;
    r.scaleY = sy * a5;
    if (std::fabs(r.scaleY - 1) <= 0.00005)
        r.scaleY = 1;
    const double centre = (N + 1) * 0.5;
    const double W = size.width();
    const double H = size.height();
    // The mid code gives no offset, and the floor on the divisor prevents division by zero.
    // Offsets within two code steps (2 * W / N) snap to 0.
    r.offsetX = (std::min<double>(p[1], N) - centre) * 1.2 * W / (N * std::max(std::fabs(a2), 0.000001)) * sx;
    if (std::fabs(r.offsetX) <= 2 * std::max(W / N, 1e-9))
        r.offsetX = 0;
    r.offsetY = (std::min<double>(p[4], N) - centre) * 1.2 * H / (N * std::max(std::fabs(a5), 0.000001)) * sy;
    if (std::fabs(r.offsetY) <= 2 * std::max(H / N, 1e-9))
        r.offsetY = 0;
    c = r;
}

}  // namespace mockrig
