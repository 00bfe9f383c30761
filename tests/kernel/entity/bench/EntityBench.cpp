// Speed of the entity model's heavy paths: snapshots (every undoable edit), outlines, reference
// boxes (every drawing and attribute text) and attribute texts.
#include "entity/CellInstanceMath.h"
#include "entity/CellListJson.h"
#include "entity/EntityAttributeJson.h"
#include "entity/EntityDataMgr.h"
#include "entity/EntityHandleCounter.h"

#include <benchmark/benchmark.h>

using namespace Travine;

namespace {

// Builds a cell with a fixed mix of rectangles, circles, polygons and points in turn, so 1000
// entities are 250 of each. The same count gives the same content, which keeps runs comparable.
std::unique_ptr<STRUCT_CELL> MakeCell(int entities)
{
    auto cell = std::make_unique<STRUCT_CELL>();
    cell->Handle = 1;
    for (int i = 0; i < entities; ++i) {
        std::unique_ptr<STRUCT_ENTITY> entity;
        switch (i % 4) {
        case 0: entity = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(i, i), STRUCT_POINT2D(i + 100, i + 50)); break;
        case 1: entity = std::make_unique<STRUCT_CIRCLE>(STRUCT_POINT2D(i, 0), 40); break;
        case 2:
            entity = std::make_unique<STRUCT_POLYGON_REGION>(std::vector<STRUCT_POINT2D>{
                STRUCT_POINT2D(i, 0), STRUCT_POINT2D(i + 10, 0), STRUCT_POINT2D(i + 10, 10), STRUCT_POINT2D(i, 10)});
            break;
        default: entity = std::make_unique<STRUCT_POINT2D>(i, -i); break;
        }
        // The cell itself has handle 1, so the entities take 2 and up and no handle occurs twice
        // within the cell.
        entity->Handle = static_cast<uint32_t>(i + 2);
        cell->EntityList.push_back(std::move(entity));
    }
    return cell;
}

void BM_SnapshotWrite(benchmark::State& state)
{
    const auto cell = MakeCell(static_cast<int>(state.range(0)));
    std::string text;
    for (auto _ : state) {
        // A new writer for every pass, so nothing is carried over from the last one.
        CCellWrite().SaveCellInfoToString(cell.get(), text);
        benchmark::DoNotOptimize(text.data());
    }
    // Reports entities per second. If the cost is linear, the rate for 100000 entities stays near
    // the one for 1000.
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_SnapshotWrite)->Arg(1000)->Arg(100000);

// The text is written once, before timing starts. The restored cell goes out of scope inside the
// loop, so freeing its entities is part of the measured time.
void BM_SnapshotRead(benchmark::State& state)
{
    const auto cell = MakeCell(static_cast<int>(state.range(0)));
    std::string text;
    CCellWrite().SaveCellInfoToString(cell.get(), text);
    for (auto _ : state) {
        auto restored = CCellRead().LoadCellInfoFromString(text);
        benchmark::DoNotOptimize(restored.get());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SnapshotRead)->Arg(1000)->Arg(100000);

void BM_EllipseOutline(benchmark::State& state)
{
    // The divisor is 3.0 to keep the fraction: a range of 1000 gives a second radius of 333.3.
    const STRUCT_ELLIPSE ellipse(STRUCT_POINT2D(0, 0), static_cast<double>(state.range(0)), state.range(0) / 3.0, 0.4);
    // Declared outside the loop, so later passes can reuse the vector's memory and measure the
    // outline more than the allocation.
    std::vector<STRUCT_POINT2D> points;
    for (auto _ : state) {
        CEllipseMath::GetPolygonPoints(ellipse, points);
        benchmark::DoNotOptimize(points.data());
    }
    // Shows how many points the outline takes at this size, which helps to explain a change in
    // time.
    state.counters["points"] = static_cast<double>(points.size());
}
BENCHMARK(BM_EllipseOutline)->Arg(1000)->Arg(1000000);

void BM_FlatEllipseOutline(benchmark::State& state)
{
    // An extreme ratio of the radii: the radius of curvature runs from b * b / a = 1e-12 at the
    // tips to a * a / b = 1e24 on the flat sides. The outline must still end in reasonable time
    // and size.
    const STRUCT_ELLIPSE ellipse(STRUCT_POINT2D(0, 0), 1e12, 1, 0.4);
    std::vector<STRUCT_POINT2D> points;
    for (auto _ : state) {
        CEllipseMath::GetPolygonPoints(ellipse, points);
        benchmark::DoNotOptimize(points.data());
    }
    state.counters["points"] = static_cast<double>(points.size());
}
BENCHMARK(BM_FlatEllipseOutline);

// A 10 x 10 reference to a cell of range(0) entities that holds range(1) snapshots: the box
// copies the content only, so the history must not change the cost.
void BM_ReferenceBox(benchmark::State& state)
{
    CEntityDataMgr mgr;
    uint32_t top = 0;
    uint32_t pad = 0;
    std::string name;
    mgr.CreateCell(top, name);
    auto cell = MakeCell(static_cast<int>(state.range(0)));
    mgr.CreateCell(pad, name);
    for (auto& entity : cell->EntityList) {
        // MakeCell numbers its entities from 2 in every call, while the manager's cells exist
        // already. Fresh handles from the process-wide counter keep the entities from sharing a
        // number with them.
        entity->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        // The entity moves into the manager's cell; the source list keeps empty pointers, which is
        // why it is not read again.
        mgr.AddEntityToCell(pad, std::move(entity));
    }
    // The history is built before timing starts, so only its effect on the box is measured, not
    // the saving itself.
    for (int64_t i = 0; i < state.range(1); ++i)
        mgr.SaveCellInfo(pad);
    STRUCT_INSTANCE reference;
    reference.CellHandle = pad;
    reference.ColumnCount = 10;
    reference.RowCount = 10;
    // A turned reference, so the box has to take the rotation into account as well as the 10 x 10
    // array.
    reference.Angle = 0.3;
    for (auto _ : state)
        benchmark::DoNotOptimize(CInstanceMath::GetBox(&mgr, reference));
    // Counts the entities of the cell, not the 100 times as many that the array places.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The last two entries differ in the number of snapshots alone, so their times should agree.
BENCHMARK(BM_ReferenceBox)->Args({1000, 0})->Args({100000, 0})->Args({100000, 10})->Unit(benchmark::kMillisecond);

// Times a full round trip: the rectangle is packed into JSON text and read back into a new object
// on each pass.
void BM_PackAndApplyRectangle(benchmark::State& state)
{
    STRUCT_RECTANGLE rect(STRUCT_POINT2D(1234567, -89), STRUCT_POINT2D(1250000, 4000));
    std::string text;
    for (auto _ : state) {
        CEntityAttributeToJson::PackRectangleAttribute(rect, 1, text);
        STRUCT_RECTANGLE back;
        uint32_t order = 0;
        CJsonToEntityAttribute::UnPackRectangleAttribute(text, back, order);
        benchmark::DoNotOptimize(back.Width);
    }
}
BENCHMARK(BM_PackAndApplyRectangle);

}  // namespace

// A new cell among n cells named Cell1 to Celln (the name is found in one pass: the time per
// cell stays the same as n grows five times; it was quadratic, 0.48 s at 10^4, 12.6 s at 5 x 10^4).
void BM_NewCellAmong(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    CEntityDataMgr mgr;
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    for (int i = 1; i <= count; ++i) {
        auto cell = std::make_unique<STRUCT_CELL>();
        cell->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        cell->CellName = "Cell" + std::to_string(i);
        cells.push_back(std::move(cell));
    }
    // Every name from Cell1 to Celln is now taken, so CreateCell has to find one that is still
    // free.
    mgr.SetCellList(std::move(cells));
    for (auto _ : state) {
        uint32_t handle = 0;
        std::string name;
        mgr.CreateCell(handle, name);
        // The new cell is removed outside the measured time. Without that the list would grow by
        // one on every pass and the time would no longer belong to n cells.
        state.PauseTiming();
        mgr.DeleteCell(handle);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_NewCellAmong)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// Reading a project's cell list of n cells, each placing the next (one walk over the references
// for the cycle check, one index for their cells): linear in n.
void BM_ReadCellList(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    std::vector<STRUCT_CELL> cells(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        cells[i].Handle = static_cast<uint32_t>(i + 1);
        cells[i].CellName = "C" + std::to_string(i);
        auto box = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(0, 10), STRUCT_POINT2D(10, 0));
        // Cells use the handles 1 to n, boxes n + 2i + 1 and references n + 2i + 2, so none
        // collide. For n = 10000 the first cell holds 10001 and 10002, and the next box is 10003.
        box->Handle = static_cast<uint32_t>(count + 2 * i + 1);
        cells[i].EntityList.push_back(std::move(box));
    }
    // A second loop, because a reference needs the handle and name of the next cell, which the
    // first loop has set by now. It stops before the last cell, which places nothing: the
    // references form a chain of depth n and no cycle.
    for (int i = 0; i + 1 < count; ++i) {
        auto reference = std::make_unique<STRUCT_INSTANCE>();
        reference->Handle = static_cast<uint32_t>(count + 2 * i + 2);
        reference->CellHandle = cells[i + 1].Handle;
        reference->InstanceName = cells[i + 1].CellName;
        cells[i].EntityList.push_back(std::move(reference));
    }
    JsonBuffer buffer;
    JsonWriter writer(buffer);
    // WriteAllCell adds to an object that is already open, so the caller opens and closes it.
    writer.StartObject();
    CCellWrite().WriteAllCell(cells, writer);
    writer.EndObject();
    JsonDocument document;
    // Parsed once before timing starts, so the loop measures building the cells and not reading
    // the JSON text.
    document.Parse<kKernelJsonParseFlags>(buffer.GetString(), buffer.GetSize());
    for (auto _ : state) {
        std::vector<std::unique_ptr<STRUCT_CELL>> read;
        CCellRead().ReadAllCell(document, read);
        benchmark::DoNotOptimize(read.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadCellList)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
