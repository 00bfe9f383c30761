// One mark-centre analysis of a 512 and of a 4096 pixel cross picture (the debug dump of every
// tenth pixel switched off), one line each.
#include "shell/MarkCenterFinder.h"

#include <QGuiApplication>
#include <QImage>
#include <QLoggingCategory>
#include <QPainter>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>

// Draws a white cross on black at each size, saves it as a BMP and times analyseImage on that
// file. The clock covers the analysis call alone, not drawing or saving. The result is printed but
// not judged: only a failed save returns 1.
int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    QTemporaryDir dir;
    for (int side : {512, 4096}) {
        QImage image(side, side, QImage::Format_RGB888);
        image.fill(Qt::black);
        {
            // The painter must be gone before the image is saved. For side 512 the arms centre on
            // column 307 and row 102.
            QPainter painter(&image);
            painter.fillRect(side * 3 / 5 - 1, 0, 3, side, Qt::white);
            painter.fillRect(0, side / 5 - 1, side, 3, Qt::white);
        }
        const QString path = dir.filePath(QStringLiteral("cross_%1.bmp").arg(side));
        if (!image.save(path, "BMP"))
            return 1;
        MarkCenterFinder finder;
        const auto start = std::chrono::steady_clock::now();
        const bool found = finder.analyseImage(path);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::printf("mark_centre side=%d found=%d x=%.1f y=%.1f time_ms=%.1f\n", side, found ? 1 : 0, finder.x, finder.y,
                    ms);
    }
    return 0;
}
