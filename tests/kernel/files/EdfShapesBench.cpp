// Entities to segmentation shapes: a cell of 10^5 rectangles and a cell holding a 200 x 200
// array of a four-rectangle cell go through the converter task; in the same run a plain loop
// makes the same AddPolygon calls on a fresh set (yardstick). One line per case, entities per
// second and the ratio of the two times.

#include "Common/Log/KernelLog.h"
#include "entity/EntityDataMgr.h"
#include "entity/EntityStruct.h"
#include "files/EntityData2GeomSegShapes.h"
#include "foundation/FileHelpers.h"
#include "geomseg/GeomSegCommon.h"
#include "geomseg/ZRGeomSegShapes.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

using namespace Travine;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::unique_ptr<STRUCT_RECTANGLE> MakeRect(double cx, double cy)
{
    auto r = std::make_unique<STRUCT_RECTANGLE>();
    r->LayerID = 1;
    r->CenterPoint.X = cx;
    r->CenterPoint.Y = cy;
    r->Width = 20;
    r->Height = 10;
    return r;
}

// The same 20 x 10 rectangle as MakeRect, but as a closed path of five points in thousandths of
// the entity unit. The two functions must agree, or the task and the yardstick loop would work on
// different shapes.
ZRPath64 RectPath(double cx, double cy)
{
    auto pm = [](double v) { return static_cast<int64_t>(v * 1000.0); };
    return {{pm(cx - 10), pm(cy - 5)}, {pm(cx + 10), pm(cy - 5)}, {pm(cx + 10), pm(cy + 5)},
            {pm(cx - 10), pm(cy + 5)}, {pm(cx - 10), pm(cy - 5)}};
}

// Resolver and listener are set before PostTask, so the task finds its document and its end is not
// missed. The resolver ignores the requested id and its copy of the pointer keeps the document
// alive.
void RunCase(const char* name, std::vector<std::unique_ptr<STRUCT_CELL>> cells, const std::vector<ZRPath64>& paths)
{
    auto doc = std::make_shared<CEntityDataMgr>();
    doc->SetCellList(std::move(cells));
    CEntityData2GeomSegShapes* converter = CEntityData2GeomSegShapes::GetInstance();
    converter->SetEntityDataResolver([doc](uint32_t) { return doc; });
    // A promise cannot be copied, so it is shared to let the listener be copied. It can be set
    // only once, which is why the listener is removed after the run.
    auto done = std::make_shared<std::promise<bool>>();
    converter->SetListener([done](bool ok) { done->set_value(ok); });

    auto start = Clock::now();
    converter->PostTask(1, 1);
    bool ok = done->get_future().get();
    double task = Seconds(start);
    converter->SetListener({});

    start = Clock::now();
    auto set = std::make_unique<ZRGeomSegShapes>("Geomyardstick", "Orig_Layer_1");
    set->ResetTables();
    size_t failed = 0;
    for (const auto& path : paths)
        failed += set->AddPolygon(path, 100.0, "") < 0;
    // Saving belongs to the measured time of the loop.
    set->SaveMemoryDb();
    double loop = Seconds(start);

    // Both rates divide by the number of expanded paths, so the array case counts 160,000
    // rectangles and not the five entities stored. A ratio above 1 means the task was slower than
    // the loop; the target is printed but does not affect the exit code.
    const double n = static_cast<double>(paths.size());
    std::printf("%s: %zu entities, task %s %.0f/s (%.2f s), AddPolygon loop %.0f/s (%.2f s, %zu failed), "
                "ratio %.2f (target 1.30)\n",
                name, paths.size(), ok ? "ok" : "FAILED", n / task, task, n / loop, loop, failed, task / loop);
}

}  // namespace

int main()
{
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/travine-shapes-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::string dir = pattern;
    SetAppDirectoryForTesting(dir + "/");
    SetProgramDirectoryForTesting(dir);
    CKernelLog::GetInstance()->Open("bench", 2, 0x03);

    {
        std::vector<std::unique_ptr<STRUCT_CELL>> cells;
        auto cell = std::make_unique<STRUCT_CELL>();
        cell->Handle = 1;
        cell->CellName = "rects";
        std::vector<ZRPath64> paths;
        for (int i = 0; i < 100000; ++i) {
            // 316 rectangles per row at a pitch of 40, wider than their 20 x 10 size, so none
            // touch. Index 317 lands at (40, 40).
            double cx = (i % 316) * 40.0, cy = (i / 316) * 40.0;
            cell->EntityList.push_back(MakeRect(cx, cy));
            paths.push_back(RectPath(cx, cy));
        }
        cells.push_back(std::move(cell));
        RunCase("1e5 rectangles", std::move(cells), paths);
    }
    {
        std::vector<std::unique_ptr<STRUCT_CELL>> cells;
        auto top = std::make_unique<STRUCT_CELL>();
        top->Handle = 1;
        top->CellName = "array";
        auto ref = std::make_unique<STRUCT_INSTANCE>();
        // The instance names its cell by handle, which must match unit->Handle below. One unit
        // spans 60 x 50, so copies 200 apart stay separate.
        ref->CellHandle = 2;
        ref->ColumnCount = 200;
        ref->RowCount = 200;
        ref->IntervalX = 200;
        ref->IntervalY = 200;
        top->EntityList.push_back(std::move(ref));
        auto unit = std::make_unique<STRUCT_CELL>();
        unit->Handle = 2;
        unit->CellName = "unit";
        const double offsets[4][2] = {{0, 0}, {40, 0}, {0, 40}, {40, 40}};
        for (auto& o : offsets)
            unit->EntityList.push_back(MakeRect(o[0], o[1]));
        std::vector<ZRPath64> paths;
        // Expands the array by hand into 200 * 200 * 4 = 160,000 paths, the same rectangles the
        // converter must derive from the instance.
        for (int i = 0; i < 200; ++i)
            for (int j = 0; j < 200; ++j)
                for (auto& o : offsets)
                    paths.push_back(RectPath(o[0] + i * 200.0, o[1] + j * 200.0));
        cells.push_back(std::move(top));
        cells.push_back(std::move(unit));
        RunCase("200 x 200 array of 4", std::move(cells), paths);
    }
    // The converter is shut down before its working directory is removed.
    CEntityData2GeomSegShapes::GetInstance()->UnInit();
    std::filesystem::remove_all(dir);
    return 0;
}
