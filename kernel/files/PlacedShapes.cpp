/*
 * Reduces each cell to a summary of its own shapes and references, then totals a chosen cell by
 * walking those summaries depth first on an explicit stack. A finished cell folds its total, times
 * the elements placed, into the frame below it and is remembered by handle, so a later reference
 * takes the total without another walk. The choice of the opening cell runs the same count once
 * for each candidate over one shared map of summaries.
 */
#include "files/PlacedShapes.h"

#include "entity/EntityDataMgr.h"

#include <unordered_set>

namespace Travine {

namespace {

// Compares with UINT64_MAX - b, which cannot wrap, before any sum is formed.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Testing b first keeps the division defined. With a = 2^63 and b = 2 the limit is 2^63 - 1, so
// the result saturates.
uint64_t SaturatingMul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// A range test: a type whose value lies between these two counts as a shape, so the order of the
// enumerators matters here.
bool IsShape(int32_t type) { return type >= ENTITY_POINT && type <= ENTITY_TORUS_ARC; }

}  // namespace

CellPlacements SummariseCell(const STRUCT_CELL& cell)
{
    CellPlacements summary;
    for (const auto& entity : cell.EntityList) {
        if (!entity)
            continue;
        if (entity->EntityType == ENTITY_INSTANCE) {
            const auto& instance = static_cast<const STRUCT_INSTANCE&>(*entity);
            // Negative counts must go before the casts below, which would turn them into huge
            // unsigned ones.
            if (instance.CellHandle == 0 || instance.ColumnCount <= 0 || instance.RowCount <= 0)
                continue;
            // Widened before multiplying: 100000 x 100000 is 10^10, beyond 32 bits.
            summary.References.emplace_back(instance.CellHandle,
                                            static_cast<uint64_t>(instance.ColumnCount) *
                                                static_cast<uint64_t>(instance.RowCount));
            continue;
        }
        if (!IsShape(entity->EntityType))
            continue;
        ++summary.OwnShapes;
        summary.OwnLayers.insert(entity->LayerID);
        size_t corners = 0;
        if (entity->EntityType == ENTITY_POLYGON_REGION)
            corners = static_cast<const STRUCT_POLYGON_REGION&>(*entity).PointArray.size();
        else if (entity->EntityType == ENTITY_POLYGON_LINE)
            corners = static_cast<const STRUCT_POLYGON_LINE&>(*entity).PointArray.size();
        // The test stops an unsigned wrap: a triangle adds 0, a ten-corner region adds 6, and
        // types without a point array leave corners at 0.
        summary.OwnExtraCorners += corners > 4 ? corners - 4 : 0;
    }
    return summary;
}

PlacedShapeCount CountPlacedShapes(const CellPlacementMap& cells, uint32_t topHandle)
{
    // cell points into the caller's map, which must stay unchanged during the walk. next is the
    // reference to look at next, so the one being walked is next - 1.
    struct Frame {
        uint32_t handle;
        const CellPlacements* cell;
        size_t next = 0;
        PlacedShapeCount placed;
    };
    auto top = cells.find(topHandle);
    if (top == cells.end())
        return {};
    std::unordered_map<uint32_t, PlacedShapeCount> counted;
    std::unordered_set<uint32_t> onPath{topHandle};
    std::vector<Frame> stack;
    auto enter = [&stack](uint32_t handle, const CellPlacements& cell) {
        Frame frame{handle, &cell};
        frame.placed.Shapes = cell.OwnShapes;
        frame.placed.ExtraCorners = cell.OwnExtraCorners;
        frame.placed.Layers = cell.OwnLayers;
        stack.push_back(std::move(frame));
    };
    auto addTimes = [](PlacedShapeCount& into, const PlacedShapeCount& part, uint64_t times) {
        into.Shapes = SaturatingAdd(into.Shapes, SaturatingMul(part.Shapes, times));
        into.ExtraCorners = SaturatingAdd(into.ExtraCorners, SaturatingMul(part.ExtraCorners, times));
        // Layers are a set, so the number of copies does not matter to them.
        if (part.Shapes > 0)
            into.Layers.insert(part.Layers.begin(), part.Layers.end());
    };
    enter(topHandle, top->second);
    for (;;) {
        Frame& frame = stack.back();
        if (frame.next == frame.cell->References.size()) {
            // Moved out before the pop destroys the frame.
            Frame done = std::move(frame);
            stack.pop_back();
            onPath.erase(done.handle);
            if (stack.empty())
                return std::move(done.placed);
            Frame& holder = stack.back();
            // Must run before the next line moves done.placed away.
            addTimes(holder.placed, done.placed, holder.cell->References[holder.next - 1].second);
            counted.emplace(done.handle, std::move(done.placed));
            continue;
        }
        // Copies both values and steps next on first, since enter may reallocate the stack and
        // leave frame dangling.
        const auto [handle, elements] = frame.cell->References[frame.next++];
        if (onPath.count(handle) > 0)
            continue;
        if (auto known = counted.find(handle); known != counted.end()) {
            addTimes(frame.placed, known->second, elements);
            continue;
        }
        auto found = cells.find(handle);
        if (found == cells.end())
            continue;
        onPath.insert(handle);
        enter(handle, found->second);
    }
}

PlacedShapeCount CountPlacedShapes(const CEntityDataMgr& data, uint32_t topHandle)
{
    CellPlacementMap cells;
    data.ForEachCell([&cells](const STRUCT_CELL& cell) { cells[cell.Handle] = SummariseCell(cell); });
    return CountPlacedShapes(cells, topHandle);
}

uint32_t LargestTopCell(const std::vector<const STRUCT_CELL*>& cells)
{
    CellPlacementMap summaries;
    std::unordered_set<uint32_t> placedByOther;
    for (const STRUCT_CELL* cell : cells) {
        if (!cell)
            continue;
        CellPlacements summary = SummariseCell(*cell);
        // A reference to itself is left out, or the cell could not be a top cell.
        for (const auto& [handle, elements] : summary.References)
            if (handle != cell->Handle)
                placedByOther.insert(handle);
        summaries.emplace(cell->Handle, std::move(summary));
    }
    uint32_t best = 0;
    uint64_t bestShapes = 0;
    bool found = false;
    for (const STRUCT_CELL* cell : cells) {
        if (!cell || placedByOther.count(cell->Handle) > 0)
            continue;
        const uint64_t shapes = CountPlacedShapes(summaries, cell->Handle).Shapes;
        // found lets a top cell with no shapes be chosen, and the strict comparison keeps the
        // earlier on a tie: counts 5, 9, 9 pick the second.
        if (!found || shapes > bestShapes) {
            found = true;
            best = cell->Handle;
            bestShapes = shapes;
        }
    }
    if (found)
        return best;
    for (const STRUCT_CELL* cell : cells)
        if (cell)
            return cell->Handle;
    return 0;
}

}  // namespace Travine
