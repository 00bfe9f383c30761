// Draws the main program's icons into ui/shell/res/icon: small pictures of our own, one per
// resource name, each showing what its action does (a rectangle for the rectangle tool, a
// magnifier for the zoom, a floppy disk for saving). Run once after changing a picture and
// commit the files:
//   g++ -std=c++20 -fPIC DrawIcons.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/draw-icons
//   QT_QPA_PLATFORM=offscreen /tmp/draw-icons ui/shell/res/icon
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

// Icons are drawn on a 32 x 32 grid.
constexpr int kSide = 32;

const QColor kInk(40, 44, 52);
const QColor kBlue(42, 111, 219);
const QColor kPaleBlue(196, 220, 250);
const QColor kRed(214, 48, 49);
const QColor kGreen(39, 150, 72);
const QColor kAmber(235, 170, 30);
const QColor kGrey(150, 150, 150);
const QColor kPaper(252, 252, 248);

QPen Pen(const QColor& c, double w = 2.0, Qt::PenStyle style = Qt::SolidLine) {
    QPen p(c, w, style, Qt::RoundCap, Qt::RoundJoin);
    return p;
}

// A sheet of paper with a folded corner.
void Page(QPainter& p, QRectF r = QRectF(7.5, 3.5, 17, 24)) {
    const double fold = 6;
    QPainterPath path;
    path.moveTo(r.topLeft());
    path.lineTo(r.right() - fold, r.top());
    path.lineTo(r.right(), r.top() + fold);
    path.lineTo(r.bottomRight());
    path.lineTo(r.bottomLeft());
    path.closeSubpath();
    p.setPen(Pen(kInk, 1.2));
    p.setBrush(kPaper);
    p.drawPath(path);
    p.drawLine(QPointF(r.right() - fold, r.top()), QPointF(r.right() - fold, r.top() + fold));
    p.drawLine(QPointF(r.right() - fold, r.top() + fold), QPointF(r.right(), r.top() + fold));
}

void Label(QPainter& p, const QString& text, QRectF r, const QColor& c, int pixels) {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(pixels);
    font.setBold(true);
    p.setFont(font);
    p.setPen(c);
    p.drawText(r, Qt::AlignCenter, text);
}

// An arrow head at `tip`, pointing along the angle (degrees, 0 = right, 90 = down).
void Head(QPainter& p, QPointF tip, double degrees, const QColor& c, double size = 5) {
    const double a = degrees * M_PI / 180;
    const QPointF back(-std::cos(a) * size, -std::sin(a) * size);
    const QPointF side(-std::sin(a) * size * 0.6, std::cos(a) * size * 0.6);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPolygon(QPolygonF({tip, tip + back + side, tip + back - side}));
}

void Arrow(QPainter& p, QPointF from, QPointF to, const QColor& c, double width = 2.2) {
    p.setPen(Pen(c, width));
    const QPointF d = to - from;
    const double len = std::hypot(d.x(), d.y());
    p.drawLine(from, to - d / len * 3);
    Head(p, to, std::atan2(d.y(), d.x()) * 180 / M_PI, c);
}

// A curved arrow along a circle of radius r around c, from angle a0 sweeping by span (Qt
// degrees, counter-clockwise positive), head at the end.
void CurvedArrow(QPainter& p, QPointF c, double r, double a0, double span, const QColor& col, double w = 2.4) {
    p.setPen(Pen(col, w));
    p.setBrush(Qt::NoBrush);
    const QRectF box(c.x() - r, c.y() - r, 2 * r, 2 * r);
    p.drawArc(box, int(a0 * 16), int(span * 16));
    const double end = (a0 + span) * M_PI / 180;
    const QPointF tip(c.x() + r * std::cos(end), c.y() - r * std::sin(end));
    // Tangent of the arc at its end, in screen coordinates.
    const double dir = span > 0 ? -90 : 90;
    Head(p, tip, -(a0 + span + dir), col, 6);
}

void Magnifier(QPainter& p, QPointF c, double r, const QColor& glass = kPaleBlue) {
    p.setPen(Pen(kInk, 3.5));
    p.drawLine(c + QPointF(r * 0.7, r * 0.7), c + QPointF(r * 1.7, r * 1.7));
    p.setPen(Pen(kInk, 2));
    p.setBrush(glass);
    p.drawEllipse(c, r, r);
}

// The cross of an alignment mark.
void MarkCross(QPainter& p, QPointF c, double r, const QColor& col = kInk, double w = 2) {
    p.setPen(Pen(col, w, Qt::SolidLine));
    p.drawLine(c - QPointF(r, 0), c + QPointF(r, 0));
    p.drawLine(c - QPointF(0, r), c + QPointF(0, r));
}

// A small raster of scan lines inside a frame.
void Raster(QPainter& p, QRectF r, int lines, const QColor& col) {
    p.setPen(Pen(kInk, 1.2));
    p.setBrush(kPaper);
    p.drawRect(r);
    p.setPen(Pen(col, 1.4));
    for (int i = 0; i < lines; ++i) {
        const double y = r.top() + (i + 1) * r.height() / (lines + 1);
        p.drawLine(QPointF(r.left() + 2.5, y), QPointF(r.right() - 2.5, y));
    }
}

void Shape(QPainter& p) {
    p.setPen(Pen(kInk, 1.5));
    p.setBrush(kPaleBlue);
}

// A cell (block) of the layout: a framed square with two small figures inside.
void Cell(QPainter& p, QRectF r) {
    p.setPen(Pen(kInk, 1.5));
    p.setBrush(kPaper);
    p.drawRect(r);
    p.setBrush(kBlue);
    p.setPen(Qt::NoPen);
    p.drawRect(QRectF(r.left() + 3, r.top() + 3, r.width() * 0.35, r.height() * 0.35));
    p.drawEllipse(QRectF(r.center().x(), r.center().y(), r.width() * 0.35, r.height() * 0.35));
}

// A cell with a white disc at its lower right corner, around (23, 23), for a sign.
void CellWithBadge(QPainter& p) {
    Cell(p, QRectF(3.5, 3.5, 20, 20));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(23, 23), 7, 7);
}

void Plus(QPainter& p, QPointF c, double r, const QColor& col, double w = 3) {
    p.setPen(Pen(col, w));
    p.drawLine(c - QPointF(r, 0), c + QPointF(r, 0));
    p.drawLine(c - QPointF(0, r), c + QPointF(0, r));
}

void Minus(QPainter& p, QPointF c, double r, const QColor& col, double w = 3) {
    p.setPen(Pen(col, w));
    p.drawLine(c - QPointF(r, 0), c + QPointF(r, 0));
}

void Cross(QPainter& p, QPointF c, double r, const QColor& col, double w = 3) {
    p.setPen(Pen(col, w));
    p.drawLine(c + QPointF(-r, -r), c + QPointF(r, r));
    p.drawLine(c + QPointF(-r, r), c + QPointF(r, -r));
}

void Play(QPainter& p, QPointF c, double r, const QColor& col, bool right = true) {
    p.setPen(Qt::NoPen);
    p.setBrush(col);
    const double s = right ? 1 : -1;
    p.drawPolygon(QPolygonF({c + QPointF(-r * 0.8 * s, -r), c + QPointF(-r * 0.8 * s, r), c + QPointF(r * s, 0)}));
}

// The electron column: a cone with the gun on top.
void Column(QPainter& p) {
    p.setPen(Pen(kInk, 1.4));
    p.setBrush(QColor(205, 205, 210));
    p.drawPolygon(QPolygonF({QPointF(9, 3), QPointF(23, 3), QPointF(19, 13), QPointF(13, 13)}));
}

struct Icon {
    const char* file;
    bool transparent;  // drawn on a clear background (cursors and window buttons)
    std::function<void(QPainter&)> draw;
};

const Icon kIcons[] = {
    // The program: an electron beam writing a pattern.
    {"TraVine.ico", true, [](QPainter& p) {
         p.setPen(Qt::NoPen);
         p.setBrush(QColor(30, 70, 140));
         p.drawRoundedRect(QRectF(1, 1, 30, 30), 6, 6);
         p.setBrush(QColor(120, 200, 255));
         p.drawPolygon(QPolygonF({QPointF(11, 4), QPointF(21, 4), QPointF(17, 20), QPointF(15, 20)}));
         p.setPen(Pen(QColor(255, 230, 120), 2.5));
         p.drawLine(QPointF(6, 25), QPointF(26, 25));
         p.drawPoint(QPointF(16, 22));
     }},
    // New layout: a blank page with a green plus.
    {"app.jpg", false, [](QPainter& p) {
         Page(p);
         Plus(p, QPointF(22, 22), 5, kGreen);
     }},
    {"beamClose.jpg", false, [](QPainter& p) {
         Column(p);
         p.setPen(Pen(kGrey, 2, Qt::DashLine));
         p.drawLine(QPointF(16, 14), QPointF(16, 28));
         p.setPen(Pen(kRed, 3.5));
         p.drawLine(QPointF(8, 19), QPointF(24, 19));
     }},
    {"beamOpen.jpg", false, [](QPainter& p) {
         Column(p);
         p.setPen(Pen(kBlue, 3));
         p.drawLine(QPointF(16, 14), QPointF(16, 26));
         p.setPen(Pen(kAmber, 2));
         p.drawLine(QPointF(10, 29), QPointF(22, 29));
         p.drawLine(QPointF(12, 25), QPointF(14, 27));
         p.drawLine(QPointF(20, 25), QPointF(18, 27));
     }},
    // Group: three figures inside one dashed box.
    {"cell_group.jpg", false, [](QPainter& p) {
         Shape(p);
         p.drawRect(QRectF(7, 8, 8, 8));
         p.drawEllipse(QRectF(17, 14, 9, 9));
         p.drawPolygon(QPolygonF({QPointF(8, 25), QPointF(14, 18), QPointF(15, 25)}));
         p.setPen(Pen(kBlue, 1.5, Qt::DashLine));
         p.setBrush(Qt::NoBrush);
         p.drawRect(QRectF(3.5, 4.5, 25, 24));
     }},
    // Cell manager: a list of cells.
    {"cell_mgr.jpg", false, [](QPainter& p) {
         for (int i = 0; i < 3; ++i) {
             p.setPen(Pen(kInk, 1.2));
             p.setBrush(i == 1 ? kBlue : kPaleBlue);
             p.drawRect(QRectF(4, 4 + i * 9, 7, 7));
             p.setPen(Pen(kInk, 2));
             p.drawLine(QPointF(14, 7.5 + i * 9), QPointF(28, 7.5 + i * 9));
         }
     }},
    // Ungroup: figures flying out of a broken box.
    {"cell_too6.jpg", false, [](QPainter& p) {
         Shape(p);
         p.drawRect(QRectF(3, 3, 8, 8));
         p.drawEllipse(QRectF(21, 3, 8, 8));
         p.drawPolygon(QPolygonF({QPointF(3, 29), QPointF(8, 21), QPointF(12, 29)}));
         p.drawRect(QRectF(21, 21, 8, 8));
         p.setPen(Pen(kRed, 1.5));
         p.drawLine(QPointF(16, 12), QPointF(16, 20));
         p.drawLine(QPointF(12, 16), QPointF(20, 16));
     }},
    // Open a CIF file: a page labelled CIF with an arrow into the program.
    {"cif.jpg", false, [](QPainter& p) {
         Page(p, QRectF(4.5, 3.5, 20, 25));
         Label(p, QStringLiteral("CIF"), QRectF(4, 10, 20, 12), kBlue, 8);
         Arrow(p, QPointF(20, 26), QPointF(30, 26), kGreen);
     }},
    // Window close button.
    {"close.png", true, [](QPainter& p) { Cross(p, QPointF(16, 16), 8, kInk, 2.5); }},
    // Copy: two overlapping pages.
    {"copy.jpg", false, [](QPainter& p) {
         Page(p, QRectF(3.5, 3.5, 15, 19));
         Page(p, QRectF(12.5, 9.5, 15, 19));
     }},
    // Find a mark: a magnifier over a mark cross (a cursor).
    {"cur00001.cur", true, [](QPainter& p) {
         MarkCross(p, QPointF(12, 12), 10, kRed, 1.5);
         Magnifier(p, QPointF(12, 12), 6, QColor(255, 255, 255, 90));
     }},
    // Cut: scissors.
    {"cut.jpg", false, [](QPainter& p) {
         p.setPen(Pen(kInk, 2.2));
         p.drawLine(QPointF(9, 4), QPointF(20, 21));
         p.drawLine(QPointF(23, 4), QPointF(12, 21));
         p.setBrush(Qt::NoBrush);
         p.setPen(Pen(kRed, 2.2));
         p.drawEllipse(QPointF(9, 25), 4, 4);
         p.drawEllipse(QPointF(23, 25), 4, 4);
     }},
    // Arbitrary-curve exposure: a free curve traced by a beam spot.
    {"database_sref.png", false, [](QPainter& p) {
         QPainterPath curve;
         curve.moveTo(3, 24);
         curve.cubicTo(9, 2, 15, 30, 21, 12);
         curve.quadTo(24, 4, 29, 8);
         p.setPen(Pen(kBlue, 2.4));
         p.setBrush(Qt::NoBrush);
         p.drawPath(curve);
         p.setPen(Qt::NoPen);
         p.setBrush(kAmber);
         p.drawEllipse(QPointF(29, 8), 3, 3);
     }},
    // Delete a cell: a cell with a red minus.
    {"delete.jpg", false, [](QPainter& p) {
         CellWithBadge(p);
         Minus(p, QPointF(23, 23), 5, kRed);
     }},
    {"gds.jpg", false, [](QPainter& p) {
         Page(p, QRectF(4.5, 3.5, 20, 25));
         Label(p, QStringLiteral("GDS"), QRectF(4, 10, 20, 12), kGreen, 8);
         Arrow(p, QPointF(20, 26), QPointF(30, 26), kBlue);
     }},
    // Previous mark.
    {"hwcontro2.jpg", false, [](QPainter& p) {
         MarkCross(p, QPointF(20, 16), 8);
         Play(p, QPointF(7, 16), 5, kBlue, false);
     }},
    // Current mark: a mark in a target frame.
    {"hwcontro3.jpg", false, [](QPainter& p) {
         p.setPen(Pen(kBlue, 1.5));
         p.setBrush(Qt::NoBrush);
         p.drawEllipse(QPointF(16, 16), 11, 11);
         MarkCross(p, QPointF(16, 16), 8);
     }},
    // Next mark.
    {"hwcontro4.jpg", false, [](QPainter& p) {
         MarkCross(p, QPointF(12, 16), 8);
         Play(p, QPointF(25, 16), 5, kBlue);
     }},
    // All marks: a grid of mark crosses.
    {"hwcontro5.jpg", false, [](QPainter& p) {
         for (int i = 0; i < 3; ++i)
             for (int j = 0; j < 3; ++j) MarkCross(p, QPointF(7 + i * 9, 7 + j * 9), 3, kInk, 1.5);
     }},
    // Single scan: one raster frame and one pass.
    {"hwcontro6.jpg", false, [](QPainter& p) {
         Raster(p, QRectF(3.5, 5.5, 20, 20), 4, kBlue);
         Play(p, QPointF(27, 16), 4, kGreen);
     }},
    // Continuous scan: a raster with a loop arrow.
    {"hwcontro7.jpg", false, [](QPainter& p) {
         Raster(p, QRectF(3.5, 3.5, 17, 17), 3, kBlue);
         CurvedArrow(p, QPointF(21, 21), 7, 180, 270, kGreen, 2.2);
     }},
    // Stop scanning: a raster with a red stop square.
    {"hwcontro8.jpg", false, [](QPainter& p) {
         Raster(p, QRectF(3.5, 3.5, 18, 18), 3, kGrey);
         p.setPen(Qt::NoPen);
         p.setBrush(kRed);
         p.drawRect(QRectF(17, 17, 12, 12));
     }},
    // Window maximise button.
    {"max.png", true, [](QPainter& p) {
         p.setPen(Pen(kInk, 2.5));
         p.setBrush(Qt::NoBrush);
         p.drawRect(QRectF(7, 7, 18, 18));
         p.drawLine(QPointF(7, 10), QPointF(25, 10));
     }},
    // Window minimise button.
    {"min.png", true, [](QPainter& p) {
         p.setPen(Pen(kInk, 3));
         p.drawLine(QPointF(8, 23), QPointF(24, 23));
     }},
    // New cell: a cell with a green plus.
    {"new.jpg", false, [](QPainter& p) {
         CellWithBadge(p);
         Plus(p, QPointF(23, 23), 5, kGreen);
     }},
    // Open: a folder with an arrow out of it.
    {"open.jpg", false, [](QPainter& p) {
         p.setPen(Pen(kInk, 1.2));
         p.setBrush(kAmber);
         QPainterPath back;
         back.moveTo(3, 9);
         back.lineTo(11, 9);
         back.lineTo(13, 11);
         back.lineTo(26, 11);
         back.lineTo(26, 27);
         back.lineTo(3, 27);
         back.closeSubpath();
         p.drawPath(back);
         p.setBrush(QColor(250, 210, 100));
         p.drawPolygon(QPolygonF({QPointF(3, 27), QPointF(8, 16), QPointF(30, 16), QPointF(26, 27)}));
         Arrow(p, QPointF(18, 13), QPointF(24, 3), kGreen);
     }},
    // Paste: a clipboard with a page.
    {"post.jpg", false, [](QPainter& p) {
         p.setPen(Pen(kInk, 1.2));
         p.setBrush(QColor(190, 140, 90));
         p.drawRoundedRect(QRectF(5, 5, 20, 24), 2, 2);
         p.setBrush(kGrey);
         p.drawRect(QRectF(11, 3, 8, 5));
         Page(p, QRectF(14.5, 12.5, 14, 17));
     }},
    // Cell reference: a cell with a link arrow pointing at it.
    {"quote.jpg", false, [](QPainter& p) {
         Cell(p, QRectF(12.5, 12.5, 17, 17));
         p.setPen(Pen(kBlue, 1.5, Qt::DashLine));
         p.setBrush(Qt::NoBrush);
         p.drawRect(QRectF(2.5, 2.5, 12, 12));
         Arrow(p, QPointF(9, 9), QPointF(17, 17), kGreen);
     }},
    // Save: a floppy disk.
    {"save.jpg", false, [](QPainter& p) {
         p.setPen(Pen(kInk, 1.3));
         p.setBrush(kBlue);
         p.drawPolygon(QPolygonF({QPointF(4, 4), QPointF(24, 4), QPointF(28, 8), QPointF(28, 28), QPointF(4, 28)}));
         p.setBrush(kPaper);
         p.drawRect(QRectF(8, 4, 14, 9));
         p.setBrush(QColor(220, 220, 225));
         p.drawRect(QRectF(8, 17, 16, 11));
         p.setBrush(kInk);
         p.drawRect(QRectF(17, 6, 3, 5));
     }},
    // SEM scan from the SEM itself: the scan raster drawn inside the microscope's frame.
    {"semInner.jpg", false, [](QPainter& p) {
         p.setPen(Pen(kInk, 1.5));
         p.setBrush(QColor(60, 60, 70));
         p.drawRoundedRect(QRectF(3, 3, 26, 26), 3, 3);
         p.setPen(Pen(QColor(120, 230, 120), 1.4));
         for (int i = 0; i < 4; ++i) p.drawLine(QPointF(8, 9 + i * 5), QPointF(24, 9 + i * 5));
     }},
    // External scan: the raster comes in from outside the microscope's frame.
    {"semOuter.jpg", false, [](QPainter& p) {
         p.setPen(Pen(kInk, 1.5));
         p.setBrush(QColor(60, 60, 70));
         p.drawRoundedRect(QRectF(11, 3, 18, 26), 3, 3);
         p.setPen(Pen(QColor(120, 230, 120), 1.4));
         for (int i = 0; i < 4; ++i) p.drawLine(QPointF(15, 9 + i * 5), QPointF(25, 9 + i * 5));
         Arrow(p, QPointF(1, 16), QPointF(13, 16), kAmber, 2.6);
     }},
    // Stop every motor: a red octagon with a white bar.
    {"StageStop.bmp", false, [](QPainter& p) {
         QPolygonF octagon;
         for (int i = 0; i < 8; ++i) {
             const double a = (22.5 + 45 * i) * M_PI / 180;
             octagon << QPointF(16 + 13.5 * std::cos(a), 16 + 13.5 * std::sin(a));
         }
         p.setPen(Pen(kInk, 1));
         p.setBrush(kRed);
         p.drawPolygon(octagon);
         p.setPen(Pen(Qt::white, 3.5));
         p.drawLine(QPointF(9, 16), QPointF(23, 16));
     }},
    // Pan: four arrows out of the centre.
    {"toolbar21.jpg", false, [](QPainter& p) {
         Arrow(p, QPointF(16, 16), QPointF(16, 2), kInk);
         Arrow(p, QPointF(16, 16), QPointF(16, 30), kInk);
         Arrow(p, QPointF(16, 16), QPointF(2, 16), kInk);
         Arrow(p, QPointF(16, 16), QPointF(30, 16), kInk);
     }},
    // Zoom to a window: a dashed frame with a magnifier.
    {"toolbar22.jpg", false, [](QPainter& p) {
         p.setPen(Pen(kBlue, 1.5, Qt::DashLine));
         p.setBrush(Qt::NoBrush);
         p.drawRect(QRectF(2.5, 2.5, 20, 16));
         Magnifier(p, QPointF(17, 16), 6);
     }},
    // Dynamic zoom: a magnifier with an up-and-down arrow.
    {"toolbar23.jpg", false, [](QPainter& p) {
         Magnifier(p, QPointF(12, 12), 8);
         Arrow(p, QPointF(27, 16), QPointF(27, 3), kGreen, 2);
         Arrow(p, QPointF(27, 16), QPointF(27, 30), kRed, 2);
     }},
    // Zoom in.
    {"toolbar24.jpg", false, [](QPainter& p) {
         Magnifier(p, QPointF(13, 13), 9);
         Plus(p, QPointF(13, 13), 5, kInk, 2.5);
     }},
    // Zoom out.
    {"toolbar25.jpg", false, [](QPainter& p) {
         Magnifier(p, QPointF(13, 13), 9);
         Minus(p, QPointF(13, 13), 5, kInk, 2.5);
     }},
    // Show everything: a frame with four arrows to its corners.
    {"toolbar26.jpg", false, [](QPainter& p) {
         p.setPen(Pen(kInk, 1.5));
         p.setBrush(kPaleBlue);
         p.drawRect(QRectF(10.5, 10.5, 11, 11));
         Arrow(p, QPointF(10, 10), QPointF(2, 2), kBlue, 2);
         Arrow(p, QPointF(22, 10), QPointF(30, 2), kBlue, 2);
         Arrow(p, QPointF(10, 22), QPointF(2, 30), kBlue, 2);
         Arrow(p, QPointF(22, 22), QPointF(30, 30), kBlue, 2);
     }},
    // Previous view: a magnifier with a back arrow.
    {"toolbar27.jpg", false, [](QPainter& p) {
         Magnifier(p, QPointF(18, 12), 7);
         CurvedArrow(p, QPointF(12, 20), 8, 0, -180, kBlue, 2.2);
     }},
    // Redraw: a round arrow around a figure.
    {"toolbar28.jpg", false, [](QPainter& p) {
         Shape(p);
         p.drawRect(QRectF(11, 11, 10, 10));
         CurvedArrow(p, QPointF(16, 16), 12, 100, 300, kGreen, 2.4);
     }},
    // Pick: the arrow pointer.
    {"toolbar31.jpg", false, [](QPainter& p) {
         p.setPen(Pen(kInk, 1.4));
         p.setBrush(Qt::white);
         p.drawPolygon(QPolygonF({QPointF(8, 3), QPointF(8, 25), QPointF(13, 20), QPointF(17, 29), QPointF(21, 27),
                                  QPointF(17, 18), QPointF(24, 18)}));
     }},
    // Move: a figure and a four-way arrow.
    {"toolbar32.jpg", false, [](QPainter& p) {
         p.setPen(Pen(kGrey, 1.2, Qt::DashLine));
         p.setBrush(Qt::NoBrush);
         p.drawRect(QRectF(3.5, 3.5, 11, 11));
         Shape(p);
         p.drawRect(QRectF(17.5, 17.5, 11, 11));
         Arrow(p, QPointF(9, 9), QPointF(20, 20), kBlue);
     }},
    // Rotate: a figure and a round arrow.
    {"toolbar33.jpg", false, [](QPainter& p) {
         Shape(p);
         p.save();
         p.translate(16, 16);
         p.rotate(30);
         p.drawRect(QRectF(-6, -6, 12, 12));
         p.restore();
         CurvedArrow(p, QPointF(16, 16), 13, 30, 120, kBlue, 2.4);
     }},
    // Scale: a small and a large square with a diagonal arrow.
    {"toolbar34.jpg", false, [](QPainter& p) {
         p.setPen(Pen(kInk, 1.4));
         p.setBrush(Qt::NoBrush);
         p.drawRect(QRectF(3.5, 10.5, 18, 18));
         Shape(p);
         p.drawRect(QRectF(3.5, 20.5, 8, 8));
         Arrow(p, QPointF(10, 22), QPointF(28, 4), kBlue);
     }},
    // Mirror: a triangle and its image across a dashed axis.
    {"toolbar35.jpg", false, [](QPainter& p) {
         p.setPen(Pen(kInk, 1.2, Qt::DashLine));
         p.drawLine(QPointF(16, 2), QPointF(16, 30));
         Shape(p);
         p.drawPolygon(QPolygonF({QPointF(13, 6), QPointF(13, 26), QPointF(3, 26)}));
         p.setBrush(kBlue);
         p.drawPolygon(QPolygonF({QPointF(19, 6), QPointF(19, 26), QPointF(29, 26)}));
     }},
    // Properties: a sheet of name-value lines.
    {"toolbar36.jpg", false, [](QPainter& p) {
         p.setPen(Pen(kInk, 1.2));
         p.setBrush(kPaper);
         p.drawRect(QRectF(4.5, 3.5, 23, 25));
         for (int i = 0; i < 4; ++i) {
             p.setPen(Pen(kBlue, 2));
             p.drawLine(QPointF(8, 9 + i * 5.5), QPointF(13, 9 + i * 5.5));
             p.setPen(Pen(kInk, 2));
             p.drawLine(QPointF(16, 9 + i * 5.5), QPointF(24, 9 + i * 5.5));
         }
     }},
    // Delete: a figure struck out by a red cross.
    {"toolbar37.jpg", false, [](QPainter& p) {
         Shape(p);
         p.drawEllipse(QRectF(4, 4, 24, 24));
         Cross(p, QPointF(16, 16), 9, kRed, 3.5);
     }},
    // Clear the image: a picture with an eraser stroke.
    {"toolbar_img_clear.ico", false, [](QPainter& p) {
         p.setPen(Pen(kInk, 1.2));
         p.setBrush(QColor(80, 80, 90));
         p.drawRect(QRectF(3.5, 3.5, 25, 20));
         p.setBrush(kPaper);
         p.setPen(Qt::NoPen);
         p.drawRect(QRectF(4, 12, 24, 11.5));
         p.save();
         p.translate(20, 22);
         p.rotate(-35);
         p.setPen(Pen(kInk, 1.2));
         p.setBrush(QColor(240, 120, 140));
         p.drawRect(QRectF(-8, -4, 16, 8));
         p.restore();
     }},
    // Synchronise the image: a picture with two arrows in a circle.
    {"toolbar_img_sync.ico", false, [](QPainter& p) {
         p.setPen(Pen(kInk, 1.2));
         p.setBrush(QColor(80, 80, 90));
         p.drawRect(QRectF(10.5, 10.5, 11, 11));
         CurvedArrow(p, QPointF(16, 16), 12, 10, 150, kGreen, 2.2);
         CurvedArrow(p, QPointF(16, 16), 12, 190, 150, kGreen, 2.2);
     }},
    // Conversion rules: a gear.
    {"transfor3.jpg", false, [](QPainter& p) {
         p.setPen(Qt::NoPen);
         p.setBrush(kGrey);
         for (int i = 0; i < 8; ++i) {
             p.save();
             p.translate(16, 16);
             p.rotate(45 * i);
             p.drawRect(QRectF(-2.5, -14, 5, 6));
             p.restore();
         }
         p.setPen(Pen(kInk, 1.2));
         p.drawEllipse(QPointF(16, 16), 9.5, 9.5);
         p.setBrush(Qt::white);
         p.drawEllipse(QPointF(16, 16), 4, 4);
     }},
    // Start the conversion: a figure turned into fields of a grid.
    {"transfor4.jpg", false, [](QPainter& p) {
         Shape(p);
         p.drawEllipse(QRectF(2, 9, 12, 12));
         Arrow(p, QPointF(14, 15), QPointF(20, 15), kGreen);
         p.setPen(Pen(kInk, 1.2));
         p.setBrush(kPaper);
         for (int i = 0; i < 2; ++i)
             for (int j = 0; j < 2; ++j) p.drawRect(QRectF(21.5 + i * 4.5, 10.5 + j * 4.5, 4.5, 4.5));
     }},
    // Convert EDF to another layout format: one page turned into another.
    {"transfor5.jpg", false, [](QPainter& p) {
         Page(p, QRectF(2.5, 2.5, 13, 17));
         Page(p, QRectF(16.5, 12.5, 13, 17));
         Arrow(p, QPointF(8, 24), QPointF(15, 27), kBlue, 2);
         Arrow(p, QPointF(18, 3), QPointF(24, 9), kBlue, 2);
     }},
    // Drawing tools: the figure each one draws.
    {"view_too1.jpg", false, [](QPainter& p) {
         p.setPen(Pen(kBlue, 2.5));
         p.drawLine(QPointF(5, 27), QPointF(27, 5));
         p.setPen(Pen(kInk, 1));
         p.setBrush(Qt::white);
         p.drawRect(QRectF(2.5, 24.5, 5, 5));
         p.drawRect(QRectF(24.5, 2.5, 5, 5));
     }},
    {"view_too2.jpg", false, [](QPainter& p) {
         p.setPen(Pen(kBlue, 2.5));
         p.setBrush(Qt::NoBrush);
         p.drawPolyline(QPolygonF({QPointF(3, 26), QPointF(10, 8), QPointF(19, 22), QPointF(29, 5)}));
     }},
    {"view_too3.jpg", false, [](QPainter& p) {
         Shape(p);
         p.drawRect(QRectF(4.5, 8.5, 23, 15));
     }},
    {"view_too4.jpg", false, [](QPainter& p) {
         Shape(p);
         p.drawEllipse(QPointF(16, 16), 12, 12);
     }},
    {"view_too5.jpg", false, [](QPainter& p) {
         Shape(p);
         p.drawEllipse(QPointF(16, 16), 13, 8);
     }},
    {"view_too6.jpg", false, [](QPainter& p) {
         QPainterPath ring;
         ring.addEllipse(QPointF(16, 16), 13, 13);
         ring.addEllipse(QPointF(16, 16), 7, 7);
         Shape(p);
         p.drawPath(ring);
     }},
    {"view_too7.jpg", false, [](QPainter& p) {
         Shape(p);
         p.drawPie(QRectF(-18, 6, 44, 44), 0, 80 * 16);
     }},
    {"view_too8.jpg", false, [](QPainter& p) {
         Shape(p);
         QPolygonF hexagon;
         for (int i = 0; i < 6; ++i) {
             const double a = (60 * i - 90) * M_PI / 180;
             hexagon << QPointF(16 + 13 * std::cos(a), 16 + 13 * std::sin(a));
         }
         p.drawPolygon(hexagon);
     }},
    {"view_too9.jpg", false, [](QPainter& p) {
         p.setPen(Qt::NoPen);
         p.setBrush(kBlue);
         p.drawEllipse(QPointF(16, 16), 4, 4);
         p.setPen(Pen(kGrey, 1));
         p.drawLine(QPointF(16, 4), QPointF(16, 10));
         p.drawLine(QPointF(16, 22), QPointF(16, 28));
         p.drawLine(QPointF(4, 16), QPointF(10, 16));
         p.drawLine(QPointF(22, 16), QPointF(28, 16));
     }},
    // Undo: an arrow turning back to the left.
    {"view_too10.jpg", false, [](QPainter& p) { CurvedArrow(p, QPointF(16, 18), 10, 0, 170, kBlue, 3); }},
    // Redo: an arrow turning on to the right.
    {"view_too11.jpg", false, [](QPainter& p) { CurvedArrow(p, QPointF(16, 18), 10, 180, -170, kBlue, 3); }},
    // Zoom cursors: a bare magnifier with its sign.
    {"zoomin.cur", true, [](QPainter& p) {
         Magnifier(p, QPointF(11, 11), 8, QColor(255, 255, 255, 160));
         Plus(p, QPointF(11, 11), 4, kGreen, 2);
     }},
    {"zoomout.cur", true, [](QPainter& p) {
         Magnifier(p, QPointF(11, 11), 8, QColor(255, 255, 255, 160));
         Minus(p, QPointF(11, 11), 4, kRed, 2);
     }},
};

QImage Draw(const Icon& icon) {
    QImage image(kSide, kSide, QImage::Format_ARGB32);
    image.fill(icon.transparent ? Qt::transparent : Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    icon.draw(p);
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw-icons <folder>\n");
        return 2;
    }
    QDir().mkpath(QString::fromLocal8Bit(argv[1]));
    for (const Icon& icon : kIcons) {
        const QString path = QString::fromLocal8Bit(argv[1]) + QLatin1Char('/') + QLatin1String(icon.file);
        const QString suffix = QFileInfo(path).suffix().toLower();
        // Cursors are stored as ICO data, which Qt's image reader takes under either suffix.
        const char* format = suffix == QLatin1String("cur") ? "ico" : nullptr;
        if (!Draw(icon).save(path, format, suffix == QLatin1String("jpg") ? 95 : -1)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
