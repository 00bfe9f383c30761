#pragma once
// A project file of one cell "Top" made of rectangles, written with the program's own project
// writer: the layouts that the task, sequencer and overlay tests open. Lengths in nanometres,
// work areas in micrometres; a cross is two bars through its centre. Needs the kernel's entity
// and file libraries.

#include "entity/EntityHandleCounter.h"
#include "entity/EntityStruct.h"
#include "entity/LayerTable.h"
#include "entity/WorkAreaInfo.h"
#include "files/TRVDataFile.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace travine::test {

struct LayoutRect {
    int32_t layer = 0;
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// A horizontal and a vertical bar of 2 * halfLength by 2 * halfWidth centred on (x, y).
inline void AddCross(std::vector<LayoutRect>& rects, int32_t layer, double x, double y, double halfLength,
                     double halfWidth)
{
    rects.push_back({layer, x - halfLength, y - halfWidth, x + halfLength, y + halfWidth});
    rects.push_back({layer, x - halfWidth, y - halfLength, x + halfWidth, y + halfLength});
}

// Writes the project (its folder created), with the default layer list and, when given, the
// cell's work area. True when written.
inline bool WriteRectLayout(const std::filesystem::path& path, const std::vector<LayoutRect>& rects,
                            std::optional<Travine::STRUCT_WORK_AREA_PARAM> area = std::nullopt)
{
    using namespace Travine;
    std::vector<STRUCT_CELL> cells(1);
    cells[0].CellName = "Top";
    cells[0].Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    for (const LayoutRect& r : rects) {
        auto rect = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(r.x1, r.y1), STRUCT_POINT2D(r.x2, r.y2), r.layer);
        rect->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        rect->LayerID = r.layer;
        cells[0].EntityList.push_back(std::move(rect));
    }
    WorkAreaMap areas;
    if (area)
        areas[cells[0].Handle] = *area;
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    CTRVDataFile project;
    return project.SaveTRVFile(path.string(), cells, areas, BuildDefaultLayerList());
}

}  // namespace travine::test
