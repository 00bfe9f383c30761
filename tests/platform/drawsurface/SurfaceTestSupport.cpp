/*
 * Reads, counts and compares the pixels of a QImage for drawing tests, and creates the one
 * QGuiApplication that text needs. PixelAt returns plain ARGB and both CountPixels forms go
 * through it, so predicates see unpremultiplied colours. MatchesGolden works apart from them: it
 * converts both pictures to one format and compares them, or writes the expected file when told
 * to.
 */
#include "SurfaceTestSupport.h"

#include "support/QtMessageGuard.h"

#include <QGuiApplication>

#include <cstdlib>
#include <filesystem>

namespace travine::test {

void EnsureGuiApp()
{
    // QGuiApplication refers to argc and argv for its whole life, so they are static. name is a
    // writable array because argv holds plain char pointers.
    static int argc = 1;
    static char name[] = "travine-tests";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) {
        // Comes before the constructor so that it is already in place for messages Qt prints while
        // starting up.
        InstallQtMessageGuard();
        new QGuiApplication(argc, argv);  // lives until process exit
    }
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr)
        ADD_FAILURE() << "the process made a plain QCoreApplication before the GUI application; text would be drawn "
                         "without fonts (register GuiAppFirst as a global test environment)";
}

uint32_t PixelAt(const QImage& image, int x, int y)
{
    // pixel() hands back the stored value of a premultiplied image: half-transparent red is stored
    // as 0x80800000 and comes out as 0x80ff0000.
    return qUnpremultiply(image.pixel(x, y));
}

int CountPixels(const QImage& image, const QRect& area, const std::function<bool(uint32_t)>& pred)
{
    int n = 0;
    // Parts of area outside the image are cut off, and an empty overlap counts 0. QRect's right()
    // and bottom() name the last pixel inside, hence the <= in the loops.
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            n += pred(PixelAt(image, x, y)) ? 1 : 0;
    return n;
}

int CountPixels(const QImage& image, const std::function<bool(uint32_t)>& pred)
{
    return CountPixels(image, image.rect(), pred);
}

::testing::AssertionResult MatchesGolden(const QImage& image, const std::string& dir, const std::string& name)
{
    const std::string path = dir + "/" + name + ".png";
    const QImage actual = image.convertToFormat(QImage::Format_ARGB32);
    const char* update = std::getenv("TRAVINE_UPDATE_GOLDEN");
    // Only the exact value 1 rewrites the file; 0 or an empty value still compares.
    if (update != nullptr && std::string(update) == "1") {
        std::filesystem::create_directories(dir);
        if (!actual.save(QString::fromStdString(path), "PNG"))
            return ::testing::AssertionFailure() << "cannot write " << path;
        return ::testing::AssertionSuccess();
    }
    QImage expected(QString::fromStdString(path));
    if (expected.isNull())
        return ::testing::AssertionFailure() << "missing expected image " << path;
    expected = expected.convertToFormat(QImage::Format_ARGB32);
    auto keep = [&] { actual.save(QString::fromStdString(name + ".actual.png"), "PNG"); };
    if (expected.size() != actual.size()) {
        keep();
        return ::testing::AssertionFailure() << name << ": size " << actual.width() << "x" << actual.height()
                                             << ", expected " << expected.width() << "x" << expected.height();
    }
    // Stops at the first difference, row by row from the top. The coordinates are streamed before
    // std::hex, so they print in decimal and the colours in hex.
    for (int y = 0; y < actual.height(); ++y)
        for (int x = 0; x < actual.width(); ++x)
            if (actual.pixel(x, y) != expected.pixel(x, y)) {
                keep();
                return ::testing::AssertionFailure()
                       << name << ": pixel (" << x << ", " << y << ") is " << std::hex << actual.pixel(x, y)
                       << ", expected " << expected.pixel(x, y);
            }
    return ::testing::AssertionSuccess();
}

}  // namespace travine::test
