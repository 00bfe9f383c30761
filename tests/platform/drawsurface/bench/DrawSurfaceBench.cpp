// 100,000 hatched rectangles and 100,000 lines through DrawSurface, against the same calls made
// straight on QPainter in the same run. Prints one line per case with the ratio.
#include "DrawSurface.h"

#include <QGuiApplication>
#include <QPainter>

#include <chrono>
#include <cstdio>

using namespace platform;
using Clock = std::chrono::steady_clock;

namespace {

// At this count the largest product below, i * 91, stays near 9.1 million, far below the int
// limit.
constexpr int kCount = 100000;

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

QBrush QtHatch()
{
    uint8_t rows[8];
    // Style 5 and the two colours match those in RectsSurface, so both sides paint the same
    // pattern. A brush made from an image repeats it as a texture.
    GetHatchPattern(5, rows);
    QImage tile(8, 8, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            tile.setPixel(x, y, (rows[y] & (0x80 >> x)) ? 0xff2040a0 : 0xffffffff);
    return QBrush(tile);
}

double RectsSurface()
{
    DrawSurface s(1920, 1080);
    // The clock starts after the surface is built. Positions reach at most 1799 + 60 and 999 + 40,
    // so no rectangle is cut off by the 1920 by 1080 edge.
    auto t = Clock::now();
    for (int i = 0; i < kCount; ++i)
        s.FillRectangle(SurfaceBrush::Hatch(5, 0xff2040a0, 0xffffffff), (i * 37) % 1800, (i * 53) % 1000, 60, 40);
    return Seconds(t);
}

double RectsQt()
{
    QImage image(1920, 1080, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    // The texture is built before the clock starts, so the time covers just the pen, brush and
    // drawing calls.
    const QBrush brush = QtHatch();
    auto t = Clock::now();
    for (int i = 0; i < kCount; ++i) {
        p.setPen(Qt::NoPen);
        p.setBrush(brush);
        p.drawRect(QRectF((i * 37) % 1800, (i * 53) % 1000, 60, 40));
    }
    return Seconds(t);
}

double LinesSurface()
{
    DrawSurface s(1920, 1080);
    auto t = Clock::now();
    for (int i = 0; i < kCount; ++i)
        s.DrawLine({0xff000000, 1.0f, 0}, (i * 37) % 1900, (i * 53) % 1000, (i * 91) % 1900, (i * 17) % 1000);
    return Seconds(t);
}

double LinesQt()
{
    QImage image(1920, 1080, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    auto t = Clock::now();
    for (int i = 0; i < kCount; ++i) {
        // The pen is built inside the loop because DrawLine also receives its pen on each call.
        // Width 0 gives a cosmetic pen one pixel wide, set against the width of 1.0 in
        // LinesSurface.
        QPen pen(QColor::fromRgba(0xff000000));
        pen.setWidthF(0);
        pen.setCapStyle(Qt::SquareCap);
        pen.setJoinStyle(Qt::MiterJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF((i * 37) % 1900, (i * 53) % 1000), QPointF((i * 91) % 1900, (i * 17) % 1000));
    }
    return Seconds(t);
}

// Both times are totals over the rounds: 1.1 s against 1.0 s prints a ratio of 1.10. A ratio above
// the target is only shown and does not change the exit code.
void Report(const char* name, double surface, double qt)
{
    std::printf("%-28s surface %.3f s  QPainter %.3f s  ratio %.2f (target <= 1.20)\n", name, surface, qt,
                surface / qt);
}

}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    // Alternate the two so that warm-up and frequency changes touch both alike.
    double s = 0, q = 0;
    for (int round = 0; round < 3; ++round) {
        q += RectsQt();
        s += RectsSurface();
    }
    Report("100000 hatched rectangles", s, q);
    // Clears both totals so that the line timings do not include the rectangles.
    s = q = 0;
    for (int round = 0; round < 3; ++round) {
        q += LinesQt();
        s += LinesSurface();
    }
    Report("100000 lines", s, q);
    return 0;
}
