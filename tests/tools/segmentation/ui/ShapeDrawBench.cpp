// Shape drawing benchmark: one paint of N polygons (default 100000), all visible, first drawn
// large (a few pixels each, outlined and filled) and then zoomed out until each is under one
// pixel (collected into squares). Prints the time per paint and per shape.
#include <QApplication>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <string>

#include "GeomSegCommon.h"
#include "Multilayers.h"
#include "ShapeDrawGLDialog.h"
#include "support/TestSupport.h"

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::stoi(argv[1]) : 100000;
    std::string why;
    if (!travine::test::EnsureXDisplay(&why)) {
        std::fprintf(stderr, "no X display: %s\n", why.c_str());
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    travine::test::TempDir dir("segui-bench");
    SetProgramDirectoryForTesting(dir.path().string());
    const int side = 400;  // shapes on a side x side lattice, 1000 pm apart
    {
        ZRGeomSegShapes set("bench", "Orig_Layer_1");
        set.GetDBLib()->Exec("BEGIN;");
        for (int i = 0; i < count; ++i) {
            const int64_t x = (i % side) * 1000, y = (i / side) * 1000;
            set.AddPolygon({{x, y}, {x + 700, y}, {x + 700, y + 700}, {x, y + 700}, {x, y}}, 1, "");
        }
        set.GetDBLib()->Exec("COMMIT;");
        if (!set.SaveMemoryDb()) return 1;
    }
    MultilayersDesc desc;
    desc.mType = MultilayersTypeOrg;
    desc.AddLayer(1, "bench", "Orig_Layer_1");
    Multilayers project(desc);
    project.BuildPaintIndex();
    ShapeViewState state(&project, &project.Description(), "bench", "Orig");
    state.showGrid = state.showLegend = state.showCoord = false;
    const int64_t rows = (count + side - 1) / side;
    ShapeDrawGLDialog view(&project, &state);
    view.resize(side * 3, 900);
    view.show();
    if (!QTest::qWaitForWindowExposed(&view)) return 1;
    struct Case {
        const char* name;
        uint64_t width;
    } cases[] = {{"large (about 2 px each)", static_cast<uint64_t>(side) * 1000}, {"under one pixel", static_cast<uint64_t>(side) * 1000 * 4}};
    for (const Case& c : cases) {
        state.transform = ShapeViewTransform(c.width, c.width, 0, 0);
        state.transform.height = std::max<uint64_t>(c.width, static_cast<uint64_t>(rows) * 1000);
        view.grabFramebuffer();  // warm-up
        const int runs = 3;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < runs; ++i) view.grabFramebuffer();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / runs;
        std::printf("%-26s %d shapes: %.1f ms per paint, %.3f us per shape\n", c.name, count, ms, ms * 1000 / count);
    }
    SetProgramDirectoryForTesting("");
    return 0;
}
