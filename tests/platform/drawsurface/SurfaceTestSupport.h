#pragma once
// Helpers for tests that check drawings by their pixels: a QGuiApplication for text, and
// comparison with small expected PNGs kept beside the tests. With TRAVINE_UPDATE_GOLDEN=1 the
// expected files are (re)written from the drawing instead; look at them before committing.

#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <functional>
#include <string>

namespace travine::test {

// Creates the offscreen QGuiApplication once for the process (text needs it). A test failure
// when the process already has a plain QCoreApplication, which cannot be replaced: text drawn
// without the GUI application has no fonts.
void EnsureGuiApp();

// Makes the GUI application before the first case of the program runs. For programs in which
// other cases may make a plain QCoreApplication first (mockrig's peers make one when the process
// has none): register it with ::testing::AddGlobalTestEnvironment.
class GuiAppFirst : public ::testing::Environment {
public:
    void SetUp() override { EnsureGuiApp(); }
};

// Compares every pixel with <dir>/<name>.png; on a mismatch the drawing is written beside the
// test binary as <name>.actual.png and the first differing pixel is described.
::testing::AssertionResult MatchesGolden(const QImage& image, const std::string& dir, const std::string& name);

// Number of pixels for which pred(argb) holds (unpremultiplied ARGB).
int CountPixels(const QImage& image, const std::function<bool(uint32_t)>& pred);
int CountPixels(const QImage& image, const QRect& area, const std::function<bool(uint32_t)>& pred);
uint32_t PixelAt(const QImage& image, int x, int y);

}  // namespace travine::test
