// Draws the main program's icons into ui/shell/res/icon: simple glyphs of our own, one per
// resource name. Run once after changing the list and commit the files:
//   g++ -std=c++20 -fPIC DrawIcons.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/draw-icons
//   QT_QPA_PLATFORM=offscreen /tmp/draw-icons ui/shell/res/icon
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace {

// Name, glyph text drawn on the icon.
struct Icon {
    const char* file;
    const char* glyph;
};

const Icon kIcons[] = {
    {"TraVine.ico", "T"},        {"app.jpg", "A"},          {"beamClose.jpg", "B-"},
    {"beamOpen.jpg", "B+"},      {"cell_group.jpg", "G"},   {"cell_mgr.jpg", "M"},
    {"cell_too6.jpg", "C"},      {"cif.jpg", "CIF"},        {"close.png", "x"},
    {"copy.jpg", "Cp"},          {"cur00001.cur", "+"},     {"cut.jpg", "Ct"},
    {"database_sref.png", "DB"}, {"delete.jpg", "x"},       {"gds.jpg", "GDS"},
    {"hwcontro2.jpg", "H2"},     {"hwcontro3.jpg", "H3"},   {"hwcontro4.jpg", "H4"},
    {"hwcontro5.jpg", "H5"},     {"hwcontro6.jpg", "H6"},   {"hwcontro7.jpg", "H7"},
    {"hwcontro8.jpg", "H8"},     {"max.png", "[]"},         {"min.png", "_"},
    {"new.jpg", "N"},            {"open.jpg", "O"},         {"post.jpg", "P"},
    {"quote.jpg", "Q"},          {"save.jpg", "S"},         {"semInner.jpg", "Si"},
    {"semOuter.jpg", "So"},      {"StageStop.bmp", "■"},    {"toolbar21.jpg", "21"},
    {"toolbar22.jpg", "22"},     {"toolbar23.jpg", "23"},   {"toolbar24.jpg", "24"},
    {"toolbar25.jpg", "25"},     {"toolbar26.jpg", "26"},   {"toolbar27.jpg", "27"},
    {"toolbar28.jpg", "28"},     {"toolbar31.jpg", "31"},   {"toolbar32.jpg", "32"},
    {"toolbar33.jpg", "33"},     {"toolbar34.jpg", "34"},   {"toolbar35.jpg", "35"},
    {"toolbar36.jpg", "36"},     {"toolbar37.jpg", "37"},   {"toolbar_img_clear.ico", "C"},
    {"toolbar_img_sync.ico", "S"}, {"transfor3.jpg", "T3"}, {"transfor4.jpg", "T4"},
    {"transfor5.jpg", "T5"},     {"view_too1.jpg", "V1"},   {"view_too2.jpg", "V2"},
    {"view_too3.jpg", "V3"},     {"view_too4.jpg", "V4"},   {"view_too5.jpg", "V5"},
    {"view_too6.jpg", "V6"},     {"view_too7.jpg", "V7"},   {"view_too8.jpg", "V8"},
    {"view_too9.jpg", "V9"},     {"view_too10.jpg", "V10"}, {"view_too11.jpg", "V11"},
    {"zoomin.cur", "+"},         {"zoomout.cur", "-"},
};

QColor ColourOf(const char* name) {
    const QByteArray h = QCryptographicHash::hash(name, QCryptographicHash::Md5);
    return QColor::fromHsv(static_cast<unsigned char>(h[0]) * 359 / 255, 120, 170);
}

QImage Draw(const Icon& icon) {
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath frame;
    frame.addRoundedRect(QRectF(1.5, 1.5, 29, 29), 5, 5);
    p.fillPath(frame, ColourOf(icon.file));
    p.setPen(QPen(Qt::black, 1));
    p.drawPath(frame);
    QFont font(QStringLiteral("DejaVu Sans"));
    const QString text = QString::fromUtf8(icon.glyph);
    font.setPixelSize(text.size() <= 1 ? 20 : text.size() == 2 ? 13 : 10);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, text);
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
