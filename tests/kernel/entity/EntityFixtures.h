/*
 * Builds test cells in two ways: one is put together by hand with fixed handles and no manager,
 * the others are created and filled through a CEntityDataMgr. A test takes a cell handle from
 * NewCell and passes it to Add, which draws record handles from the shared CEntityHandleCounter,
 * so a test has to use the returned handles and not assume numbers. SnapshotOf gives a cell's text
 * form for comparison. Manager calls are checked with EXPECT, so a failure is reported but the
 * helper still returns a handle.
 */
#pragma once
// Small layouts shared by the entity tests.

#include "entity/CellListJson.h"
#include "entity/EntityDataMgr.h"
#include "entity/EntityHandleCounter.h"
#include "entity/EntityStruct.h"

#include <gtest/gtest.h>

#include <memory>
#include <numbers>
#include <string>

namespace travine::test {

// A cell holding one entity of every kind 1 to 11, with values away from the defaults.
inline std::unique_ptr<Travine::STRUCT_CELL> MakeEveryKindCell()
{
    using namespace Travine;
    auto cell = std::make_unique<STRUCT_CELL>();
    cell->Handle = 100;
    cell->CellName = "Top";
    cell->InstanceCount = 2;

    // Each entity is finished before it is moved into the list, because the local pointer is null
    // after the move. Handles run 1 to 11 in list order, so the entity at index i has handle i +
    // 1.
    auto point = std::make_unique<STRUCT_POINT2D>(10.0, -20.5, 1);
    point->Handle = 1;
    point->Dose = 1.5;
    point->LayerName = "not stored";
    point->IsPick = true;
    cell->EntityList.push_back(std::move(point));

    auto line = std::make_unique<STRUCT_LINE>(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(100, 50), 5.0, 2);
    line->Handle = 2;
    line->LineType = -1;
    cell->EntityList.push_back(std::move(line));

    auto rect = std::make_unique<STRUCT_RECTANGLE>();
    rect->Handle = 3;
    rect->LayerID = 3;
    rect->CenterPoint = STRUCT_POINT2D(1, 2);
    rect->Angle = 0.5;
    rect->IsFill = false;
    rect->IsWideLine = true;
    rect->LineType = -2;
    cell->EntityList.push_back(std::move(rect));

    auto polyline = std::make_unique<STRUCT_POLYGON_LINE>(
        std::vector<STRUCT_POINT2D>{STRUCT_POINT2D(0, 0), STRUCT_POINT2D(1.5, -2)}, 2.0);
    polyline->Handle = 4;
    polyline->LineType = 1;
    cell->EntityList.push_back(std::move(polyline));

    auto polygon = std::make_unique<STRUCT_POLYGON_REGION>(
        std::vector<STRUCT_POINT2D>{STRUCT_POINT2D(0, 0), STRUCT_POINT2D(10, 0), STRUCT_POINT2D(10, 10)});
    polygon->Handle = 5;
    cell->EntityList.push_back(std::move(polygon));

    auto ellipse = std::make_unique<STRUCT_ELLIPSE>(STRUCT_POINT2D(0, 0), 100, 80, 0.25);
    ellipse->Handle = 6;
    cell->EntityList.push_back(std::move(ellipse));

    auto circle = std::make_unique<STRUCT_CIRCLE>(STRUCT_POINT2D(5, 5), 10);
    circle->Handle = 7;
    cell->EntityList.push_back(std::move(circle));

    auto torus = std::make_unique<STRUCT_TORUS>(STRUCT_POINT2D(0, 0), 50, 20);
    torus->Handle = 8;
    cell->EntityList.push_back(std::move(torus));

    auto arc = std::make_unique<STRUCT_ARC>(STRUCT_POINT2D(0, 0), 10, 0, std::numbers::pi / 2);
    arc->Handle = 9;
    cell->EntityList.push_back(std::move(arc));

    auto torusArc = std::make_unique<STRUCT_TORUS_ARC>();
    torusArc->Handle = 10;
    cell->EntityList.push_back(std::move(torusArc));

    // CellHandle 101 differs from this cell's own handle 100, so the cell does not refer to
    // itself. The sizes and intervals differ by direction (3 columns by 2 rows, 50 by 60), which
    // lets a swap of the two show up.
    auto instance = std::make_unique<STRUCT_INSTANCE>();
    instance->Handle = 11;
    instance->InstanceName = "Pad";
    instance->CellHandle = 101;
    instance->IsMirror = true;
    instance->IsInstance = true;
    instance->Scale = 2.0;
    instance->DesPoint = STRUCT_POINT2D(100, -50);
    instance->ColumnCount = 3;
    instance->RowCount = 2;
    instance->IntervalX = 50;
    instance->IntervalY = 60;
    instance->ShowFlag = 2;
    instance->ElementBox = EntityBox{1, 2, 3, 4};
    cell->EntityList.push_back(std::move(instance));
    return cell;
}

// A new cell of the manager; its handle (and name when asked).
inline uint32_t NewCell(Travine::CEntityDataMgr& mgr, std::string* name = nullptr)
{
    uint32_t handle = 0;
    std::string cellName;
    EXPECT_TRUE(mgr.CreateCell(handle, cellName));
    if (name)
        *name = cellName;
    return handle;
}

// Adds a record with a fresh handle and returns the handle.
template <typename Record>
uint32_t Add(Travine::CEntityDataMgr& mgr, uint32_t cell, Record record)
{
    // The record came by value, so the caller's copy keeps its old handle and can be added again.
    // Record must be the concrete entity type: the copy made below has exactly that type, and a
    // base type would cut off the derived fields.
    record.Handle = Travine::CEntityHandleCounter::GetInstance()->NextHandle();
    const uint32_t handle = record.Handle;
    EXPECT_TRUE(mgr.AddEntityToCell(cell, std::make_unique<Record>(record)));
    return handle;
}

inline std::string SnapshotOf(const Travine::STRUCT_CELL& cell)
{
    std::string text;
    Travine::CCellWrite().SaveCellInfoToString(&cell, text);
    return text;
}

}  // namespace travine::test
