// Draws the stage panels' pictures into ui/stage/res/icon: the four jog arrows and the four
// move-state glyphs (an X and a Y lamp each, green when the axis stands, amber when it moves).
// Run once after changing a picture and commit the files:
//   g++ -std=c++20 -fPIC DrawStageIcons.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/draw-stage-icons
//   QT_QPA_PLATFORM=offscreen /tmp/draw-stage-icons ui/stage/res/icon
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTransform>

#include <cstdio>

namespace {

// An arrow pointing up, turned by the given angle (degrees, clockwise).
QImage Arrow(double angle) {
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(16, 16);
    p.rotate(angle);
    QPainterPath path;
    path.moveTo(0, -13);
    path.lineTo(11, 0);
    path.lineTo(4, 0);
    path.lineTo(4, 13);
    path.lineTo(-4, 13);
    path.lineTo(-4, 0);
    path.lineTo(-11, 0);
    path.closeSubpath();
    p.fillPath(path, Qt::black);
    return image;
}

// Two lamps labelled X and Y; a moving axis is amber, a standing one green.
QImage MoveState(bool xMoving, bool yMoving) {
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(10);
    font.setBold(true);
    p.setFont(font);
    const auto lamp = [&](int y, bool moving, const char* name) {
        const QColor colour = moving ? QColor(240, 160, 0) : QColor(40, 170, 60);
        p.setPen(QPen(Qt::black, 1));
        p.setBrush(colour);
        p.drawEllipse(QRectF(2.5, y + 1.5, 12, 12));
        p.setPen(Qt::black);
        p.drawText(QRect(17, y, 14, 15), Qt::AlignCenter, QString::fromLatin1(name));
    };
    lamp(1, xMoving, "X");
    lamp(16, yMoving, "Y");
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw-stage-icons <folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    const std::pair<const char*, QImage> pictures[] = {
        {"UpArrowBlack.ico", Arrow(0)},         {"rightarrowblack.ico", Arrow(90)},
        {"icon_dow.ico", Arrow(180)},           {"leftArrowBlack.ico", Arrow(270)},
        {"XCloseYClose.ico", MoveState(false, false)}, {"XOpenYClose.ico", MoveState(true, false)},
        {"XOpenYOpen.ico", MoveState(true, true)},     {"XCloseYOpen.ico", MoveState(false, true)},
    };
    for (const auto& [file, image] : pictures) {
        const QString path = folder + QLatin1Char('/') + QLatin1String(file);
        if (!image.save(path, "ico")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
