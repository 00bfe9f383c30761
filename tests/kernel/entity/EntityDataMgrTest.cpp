#include "EntityFixtures.h"
#include "EntityTestSupport.h"
#include "entity/CellInstanceMath.h"
#include "entity/CellListJson.h"
#include "entity/EntityAttributeJson.h"
#include "entity/EntityDataMgr.h"
#include "entity/EntityHandleCounter.h"
#include "entity/EntityLimits.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <numbers>
#include <set>
#include <tuple>

using namespace Travine;
using namespace travine::test;

namespace {

constexpr double kPi = std::numbers::pi;

uint32_t AddReference(CEntityDataMgr& mgr, uint32_t holder, uint32_t target, STRUCT_INSTANCE instance = {})
{
    instance.CellHandle = target;
    return Add(mgr, holder, instance);
}

// A reference put straight into the stored cell, past the checks of AddEntityToCell: what the
// walks and ungrouping must still survive.
uint32_t PlaceUnchecked(CEntityDataMgr& mgr, uint32_t holder, uint32_t target, STRUCT_INSTANCE instance = {})
{
    instance.CellHandle = target;
    instance.Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    EXPECT_TRUE(mgr.EditCell(holder, [&](STRUCT_CELL& cell) {
        cell.EntityList.push_back(std::make_unique<STRUCT_INSTANCE>(instance));
    }));
    return instance.Handle;
}

std::vector<uint32_t> Handles(const STRUCT_CELL& cell)
{
    std::vector<uint32_t> handles;
    for (const auto& entity : cell.EntityList)
        handles.push_back(entity->Handle);
    return handles;
}

template <typename Record>
Record Entity(const CEntityDataMgr& mgr, uint32_t cell, uint32_t handle)
{
    auto copy = mgr.GetEntityFromCell(cell, handle);
    EXPECT_TRUE(copy) << handle;
    auto* typed = dynamic_cast<Record*>(copy.get());
    return typed ? *typed : Record();
}

}  // namespace

TEST(EntityDataMgr, CellNamesFillTheFirstGap)
{
    CEntityDataMgr mgr;
    std::string name;
    const uint32_t first = NewCell(mgr, &name);
    EXPECT_EQ(name, "Cell1");
    const uint32_t second = NewCell(mgr, &name);
    NewCell(mgr, &name);
    EXPECT_EQ(name, "Cell3");
    EXPECT_TRUE(mgr.DeleteCell(second));
    NewCell(mgr, &name);
    EXPECT_EQ(name, "Cell2");
    EXPECT_EQ(mgr.GetCellCount(), 3u);

    const uint32_t a = Add(mgr, first, STRUCT_POINT2D(1, 1));
    EXPECT_EQ(mgr.CreateGroup(first, {a}), 1);
    EXPECT_EQ(mgr.CreateGroup(first, {}), 1);
    std::vector<std::pair<std::string, uint32_t>> info;
    mgr.GetAllCellInfo(info);
    ASSERT_EQ(info.size(), 5u);
    EXPECT_EQ(info[3].first, "Group1");
    EXPECT_EQ(info[4].first, "Group2");

    // Only "Cell" and a number without leading zero takes a number.
    CEntityDataMgr named;
    const uint32_t renamed = NewCell(named);
    for (const char* other : {"Cell01", "Cell2a", "Cell", "cell3", "Cell+4"}) {
        ASSERT_TRUE(named.RenameCell(renamed, other));
        NewCell(named, &name);
        EXPECT_EQ(name, "Cell1") << other;
        std::vector<std::pair<std::string, uint32_t>> cells;
        named.GetAllCellInfo(cells);
        ASSERT_TRUE(named.DeleteCell(cells.back().second));
    }
    ASSERT_TRUE(named.RenameCell(renamed, "Cell2"));
    NewCell(named, &name);
    EXPECT_EQ(name, "Cell1");
    NewCell(named, &name);
    EXPECT_EQ(name, "Cell3");
}

TEST(EntityDataMgr, UnknownAndZeroHandlesAreRefusedWithALogLine)
{
    LogCapture log;
    CEntityDataMgr mgr;
    EXPECT_FALSE(mgr.DeleteCell(5));
    EXPECT_TRUE(log.Has("CEntityDataMgr::DeleteCell EntityList Is Empty! CellHandle:5"));
    const uint32_t cell = NewCell(mgr);
    EXPECT_TRUE(log.Has("CEntityDataMgr::CreateCell Success! CellHandle:"));

    EXPECT_FALSE(mgr.DeleteCell(0));
    EXPECT_FALSE(mgr.RenameCell(0, "x"));
    EXPECT_FALSE(mgr.RenameCell(cell + 1000, "x"));
    EXPECT_EQ(mgr.GetCellByHandle(0), nullptr);
    EXPECT_EQ(mgr.GetCellByHandle(cell + 1000), nullptr);
    EXPECT_EQ(mgr.GetEntityFromCell(cell, 0), nullptr);
    EXPECT_EQ(mgr.GetEntityFromCell(cell, 12345), nullptr);  // no line for a missing entity
    EXPECT_EQ(mgr.GetEntityOrderInCell(0, 1), 0u);
    EXPECT_FALSE(mgr.AddEntityToCell(cell + 1000, std::make_unique<STRUCT_POINT2D>()));
    EXPECT_FALSE(mgr.DeleteEntityFromCell(cell + 1000, 1).second);
    EXPECT_FALSE(mgr.SetEntityAttribute(0, STRUCT_POINT2D(), 0));
    EXPECT_FALSE(mgr.CreateInstance(cell + 1000, STRUCT_INSTANCE()));
    EXPECT_EQ(mgr.AddCellReference(cell + 1000), 0);
    EXPECT_EQ(mgr.CreateGroup(cell + 1000, {}), 0);
    EXPECT_FALSE(mgr.DestroyGroup(cell + 1000, {1}));
    EXPECT_FALSE(mgr.DestroyGroup(cell, {}));
    EXPECT_FALSE(mgr.MatrixCopy(cell, 999999, MatrixCopyParam()));
    uint32_t layer = 99;
    EXPECT_FALSE(mgr.GetAvailableLayerID(cell + 1000, layer));
    EXPECT_FALSE(mgr.SaveCellInfo(cell + 1000));
    EXPECT_EQ(mgr.CellUndo(cell + 1000), 0);
    EXPECT_EQ(mgr.CellRedo(cell + 1000), 0);
    EXPECT_FALSE(mgr.IsCellCanUndo(cell + 1000));

    for (const char* line :
         {"CEntityDataMgr::DeleteCell CellHandle Is 0!", "CEntityDataMgr::RenameCell Not Find Cell!",
          "CEntityDataMgr::GetCellByHandle CellHandle Is 0!", "CEntityDataMgr::GetCellByHandle Not Find Cell!",
          "CEntityDataMgr::GetEntityFromCell CellHandle Or Handle Is 0!",
          "CEntityDataMgr::GetEntityOrderInCell CellHandle Or Handle Is 0!",
          "CEntityDataMgr::AddEntityToCell Not Find Cell!", "CEntityDataMgr::DeleteEntityFromCell Not Find Cell!",
          "CEntityDataMgr::SetEntityAttribute CellHandle Is 0 Or Entity Is nullptr!",
          "CEntityDataMgr::CreateInstance Not Find Cell!", "CEntityDataMgr::AddCellReference Not Find Cell!",
          "CEntityDataMgr::CreateGroup Not Find Cell!", "CEntityDataMgr::DestroyGroup Not Find Cell!",
          "CEntityDataMgr::MatrixCopy Not Find Entity!", "CEntityDataMgr::GetAvailableLayerID Not Find Cell!",
          "CEntityDataMgr::SaveCellInfo Not Find Cell!", "CEntityDataMgr::CellUndo Not Find Cell!",
          "CEntityDataMgr::IsCellCanUndo Not Find Cell!"})
        EXPECT_TRUE(log.Has(line)) << line;
    EXPECT_FALSE(log.Has("CEntityDataMgr::GetEntityFromCell Not Find"));
}

TEST(EntityDataMgr, EntitiesAddOrderEditAndDelete)
{
    CEntityDataMgr mgr;
    const uint32_t cell = NewCell(mgr);
    const uint32_t a = Add(mgr, cell, STRUCT_POINT2D(1, 1));
    const uint32_t b = Add(mgr, cell, STRUCT_CIRCLE(STRUCT_POINT2D(0, 0), 5));
    const uint32_t c = Add(mgr, cell, STRUCT_POINT2D(3, 3));
    EXPECT_EQ(mgr.GetEntityOrderInCell(cell, c), 3u);

    // Copies are the caller's: changing one leaves the stored entity alone.
    auto copy = mgr.GetEntityFromCell(cell, a);
    static_cast<STRUCT_POINT2D&>(*copy).X = 500;
    EXPECT_EQ(Entity<STRUCT_POINT2D>(mgr, cell, a).X, 1);

    struct Case { uint32_t order; std::vector<uint32_t> expected; };
    const Case cases[] = {{0, {c, a, b}}, {3, {a, b, c}}, {2, {a, c, b}}, {2, {a, c, b}}, {7, {a, b, c}}};
    for (const auto& step : cases) {
        STRUCT_POINT2D record(9, 9);
        record.Handle = c;
        ASSERT_TRUE(mgr.SetEntityAttribute(cell, record, step.order));
        EXPECT_EQ(Handles(*mgr.GetCellByHandle(cell)), step.expected) << step.order;
    }
    EXPECT_EQ(Entity<STRUCT_POINT2D>(mgr, cell, c).X, 9);

    LogCapture log;
    STRUCT_CIRCLE wrongKind;
    wrongKind.Handle = a;
    EXPECT_FALSE(mgr.SetEntityAttribute(cell, wrongKind, 1));
    EXPECT_TRUE(log.Has("CEntityDataMgr::SetEntityAttribute EntityType Error! CellHandle:"));
    STRUCT_POINT2D missing;
    missing.Handle = 424242;
    EXPECT_FALSE(mgr.SetEntityAttribute(cell, missing, 1));
    EXPECT_TRUE(log.Has("CEntityDataMgr::SetEntityAttribute Not Find Entity!"));

    auto [removed, found] = mgr.DeleteEntityFromCell(cell, b);
    EXPECT_TRUE(found);
    EXPECT_EQ(removed.EntityType, ENTITY_CIRCLE);
    EXPECT_EQ(removed.Handle, b);
    auto [none, cellFound] = mgr.DeleteEntityFromCell(cell, b);
    EXPECT_TRUE(cellFound);
    EXPECT_EQ(none.EntityType, 0);

    // EditEntity runs under the lock and keeps kind and handle.
    EXPECT_TRUE(mgr.EditEntity(cell, a, [](STRUCT_ENTITY& e) {
        static_cast<STRUCT_POINT2D&>(e).Y = 77;
        e.Handle = 1;
    }));
    EXPECT_EQ(Entity<STRUCT_POINT2D>(mgr, cell, a).Y, 77);
    EXPECT_FALSE(mgr.EditEntity(cell, 424242, [](STRUCT_ENTITY&) {}));
}

TEST(EntityDataMgr, DeleteAndRenameCellFollowTheReferences)
{
    CEntityDataMgr mgr;
    std::string padName;
    const uint32_t top = NewCell(mgr);
    const uint32_t pad = NewCell(mgr, &padName);
    const uint32_t via = NewCell(mgr);
    const uint32_t keep = Add(mgr, top, STRUCT_POINT2D(1, 1));
    STRUCT_INSTANCE named;
    named.InstanceName = padName;
    ASSERT_TRUE(mgr.CreateInstance(top, named));
    ASSERT_TRUE(mgr.CreateInstance(via, named));
    EXPECT_EQ(mgr.GetCellByHandle(pad)->InstanceCount, 2);
    EXPECT_EQ(static_cast<STRUCT_INSTANCE&>(*mgr.GetCellByHandle(top)->EntityList.back()).CellHandle, pad);

    // Renaming to a name in use is refused: references resolve by name.
    LogCapture log;
    std::vector<std::pair<std::string, uint32_t>> info;
    mgr.GetAllCellInfo(info);
    EXPECT_FALSE(mgr.RenameCell(pad, info[0].first));
    EXPECT_TRUE(log.Has("CEntityDataMgr::RenameCell CellName Already Exists!"));
    const size_t topHistory = mgr.GetCellByHandle(top)->UndoList.size();
    ASSERT_TRUE(mgr.RenameCell(pad, "Pad"));
    const auto renamedTop = mgr.GetCellByHandle(top);
    EXPECT_EQ(static_cast<STRUCT_INSTANCE&>(*renamedTop->EntityList.back()).InstanceName, "Pad");
    // Only the name of the holder's reference changed, which follows its cell anyway: no step of
    // the holder's, but its top text shows the new name.
    EXPECT_EQ(renamedTop->UndoList.size(), topHistory);
    EXPECT_NE(renamedTop->UndoList.front().find("\"InstanceName\":\"Pad\""), std::string::npos);
    EXPECT_NE(mgr.GetCellByHandle(pad)->UndoList.front().find("\"CellName\":\"Pad\""), std::string::npos);

    ASSERT_TRUE(mgr.DeleteCell(pad));
    EXPECT_EQ(mgr.GetCellByHandle(pad), nullptr);
    const auto afterDelete = mgr.GetCellByHandle(top);
    EXPECT_EQ(Handles(*afterDelete), std::vector<uint32_t>{keep});
    EXPECT_TRUE(mgr.GetCellByHandle(via)->EntityList.empty());
    // The removal is in the holder's history: an undo goes back to the state before it.
    EXPECT_EQ(afterDelete->UndoList.size(), topHistory + 1);
    EXPECT_TRUE(mgr.DeleteCell(123456789));  // no such cell: nothing but references is touched
}

// A layout that reuses its cells at every level (each of 64 cells places the next twice) has 2^63
// paths to its last cell; the layer walks reach each cell once and end.
TEST(EntityDataMgr, LayerWalksReachEachCellOnceHoweverOftenItIsPlaced)
{
    CEntityDataMgr mgr;
    std::vector<uint32_t> cells;
    for (int i = 0; i < 64; ++i)
        cells.push_back(NewCell(mgr));
    for (int i = 0; i < 64; ++i) {
        Add(mgr, cells[i], STRUCT_POINT2D(i, 0, i % 5));
        if (i + 1 < 64) {
            AddReference(mgr, cells[i], cells[i + 1]);
            AddReference(mgr, cells[i], cells[i + 1]);
        }
    }
    std::set<uint32_t> layers;
    ASSERT_TRUE(mgr.FindAllLayerID(cells[0], layers));
    EXPECT_EQ(layers, (std::set<uint32_t>{0, 1, 2, 3, 4}));
    ASSERT_TRUE(mgr.MergeLayer(cells[0], {1, 2}, 1));
    ASSERT_TRUE(mgr.DeleteAllEntityByLayerID(cells[0], 3));
    layers.clear();
    ASSERT_TRUE(mgr.FindAllLayerID(cells[0], layers));
    EXPECT_EQ(layers, (std::set<uint32_t>{0, 1, 4}));
    EXPECT_EQ(mgr.GetCellByHandle(cells[3])->EntityList.size(), 2u);  // its references only
}

TEST(EntityDataMgr, LayersOfACell)
{
    LogCapture log;
    CEntityDataMgr mgr;
    const uint32_t top = NewCell(mgr);
    const uint32_t sub = NewCell(mgr);
    for (int layer : {0, 1, 3})
        Add(mgr, top, STRUCT_POINT2D(0, 0, layer));
    uint32_t free = 99;
    ASSERT_TRUE(mgr.GetAvailableLayerID(top, free));
    EXPECT_EQ(free, 2u);

    const uint32_t other = NewCell(mgr);
    Add(mgr, other, STRUCT_POINT2D(0, 0, 2));
    AddReference(mgr, other, sub);
    Add(mgr, other, STRUCT_POINT2D(0, 0, 5));
    Add(mgr, sub, STRUCT_POINT2D(0, 0, 7));
    std::set<uint32_t> layers;
    ASSERT_TRUE(mgr.FindAllLayerID(other, layers));
    EXPECT_EQ(layers, (std::set<uint32_t>{2, 5, 7}));

    const uint32_t full = NewCell(mgr);
    for (int layer = 0; layer < 64; ++layer)
        Add(mgr, full, STRUCT_POINT2D(0, 0, layer));
    EXPECT_FALSE(mgr.GetAvailableLayerID(full, free));
    EXPECT_TRUE(log.Has("CEntityDataMgr::GetAvailableLayerID Not Find LayerID! CellHandle:"));

    EXPECT_FALSE(mgr.MergeLayer(other, {4}, 1));
    EXPECT_TRUE(log.Has("CEntityDataMgr::MergeLayer LayerIDArray < 2!"));

    // Merge and delete walk into the referenced cell and snapshot every cell they change.
    const size_t subHistory = mgr.GetCellByHandle(sub)->UndoList.size();
    ASSERT_TRUE(mgr.MergeLayer(other, {5, 7}, 1));
    layers.clear();
    mgr.FindAllLayerID(other, layers);
    EXPECT_EQ(layers, (std::set<uint32_t>{1, 2}));
    EXPECT_EQ(mgr.GetCellByHandle(sub)->UndoList.size(), subHistory + 1);
    ASSERT_TRUE(mgr.DeleteAllEntityByLayerID(other, 1));
    EXPECT_TRUE(mgr.GetCellByHandle(sub)->EntityList.empty());
    EXPECT_EQ(mgr.GetCellByHandle(other)->EntityList.size(), 2u);  // layer 2 point and the reference
    ASSERT_TRUE(mgr.IsCellCanUndo(sub));
    ASSERT_EQ(mgr.CellUndo(sub), 1);
    ASSERT_EQ(mgr.GetCellByHandle(sub)->EntityList.size(), 1u);
    EXPECT_EQ(mgr.GetCellByHandle(sub)->EntityList[0]->LayerID, 1);  // the merged state, not lost

    // A reference to a missing cell makes the walk report false; the rest is still processed.
    PlaceUnchecked(mgr, top, 987654);
    EXPECT_FALSE(mgr.DeleteAllEntityByLayerID(top, 3));
    EXPECT_TRUE(log.Has("CEntityDataMgr::DeleteAllEntityByLayerID Not Find Cell! CellHandle:987654"));
    EXPECT_EQ(mgr.GetCellByHandle(top)->EntityList.size(), 3u);
    EXPECT_FALSE(mgr.MergeLayer(top, {0, 1}, 9));
    EXPECT_TRUE(log.Has("CEntityDataMgr::MergeLayer MergeAllLayer Failed! LayerID:0, MinLayerID:9"));
}

TEST(EntityDataMgr, UndoKeepsElevenTextsAndRedoFollows)
{
    CEntityDataMgr mgr;
    const uint32_t cell = NewCell(mgr);
    EXPECT_FALSE(mgr.IsCellCanUndo(cell));
    EXPECT_FALSE(mgr.IsCellCanRedo(cell));
    std::vector<uint32_t> points;
    for (int i = 0; i < 12; ++i) {
        points.push_back(Add(mgr, cell, STRUCT_POINT2D(i, i)));
        ASSERT_TRUE(mgr.SaveCellInfo(cell));
    }
    EXPECT_EQ(mgr.GetCellByHandle(cell)->UndoList.size(), 11u);
    int undos = 0;
    while (mgr.IsCellCanUndo(cell)) {
        ASSERT_EQ(mgr.CellUndo(cell), 1);
        ++undos;
    }
    EXPECT_EQ(undos, 10);
    const auto oldest = mgr.GetCellByHandle(cell);
    EXPECT_EQ(oldest->EntityList.size(), 2u);
    EXPECT_EQ(oldest->RedoList.size(), 10u);
    EXPECT_EQ(mgr.CellUndo(cell), 0);  // nothing left

    int redos = 0;
    while (mgr.IsCellCanRedo(cell)) {
        ASSERT_EQ(mgr.CellRedo(cell), 1);
        ++redos;
    }
    EXPECT_EQ(redos, 10);
    EXPECT_EQ(Handles(*mgr.GetCellByHandle(cell)), points);
    EXPECT_EQ(mgr.CellRedo(cell), 0);

    ASSERT_EQ(mgr.CellUndo(cell), 1);
    Add(mgr, cell, STRUCT_POINT2D(50, 50));
    ASSERT_TRUE(mgr.SaveCellInfo(cell));
    EXPECT_FALSE(mgr.IsCellCanRedo(cell));  // a new edit empties the redo list

    ASSERT_EQ(mgr.ChangeCellInfo(cell), 1);  // as after a project save
    EXPECT_FALSE(mgr.IsCellCanUndo(cell));
    EXPECT_EQ(mgr.GetCellByHandle(cell)->UndoList.size(), 1u);
}

TEST(EntityDataMgr, UndoReplacesTheCellAndDropsWhatTheTextDoesNotHold)
{
    CEntityDataMgr mgr;
    const uint32_t first = NewCell(mgr);
    const uint32_t cell = NewCell(mgr);
    NewCell(mgr);
    STRUCT_RECTANGLE rect;
    rect.IsWideLine = true;
    rect.IsPick = true;
    const uint32_t handle = Add(mgr, cell, rect);
    ASSERT_TRUE(mgr.SaveCellInfo(cell));
    Add(mgr, cell, STRUCT_POINT2D(1, 1));
    ASSERT_TRUE(mgr.SaveCellInfo(cell));
    const std::string before = SnapshotOf(*mgr.GetCellByHandle(cell));
    ASSERT_EQ(mgr.CellUndo(cell), 1);
    ASSERT_EQ(mgr.CellRedo(cell), 1);
    EXPECT_EQ(SnapshotOf(*mgr.GetCellByHandle(cell)), before);
    const auto restored = Entity<STRUCT_RECTANGLE>(mgr, cell, handle);
    EXPECT_FALSE(restored.IsWideLine);
    EXPECT_FALSE(restored.IsPick);
    std::vector<std::pair<std::string, uint32_t>> info;
    mgr.GetAllCellInfo(info);
    ASSERT_EQ(info.size(), 3u);
    EXPECT_EQ(info[0].second, first);
    EXPECT_EQ(info[1].second, cell);  // same place in the list
}

TEST(EntityDataMgr, GroupAndUngroupRestoreTheEntities)
{
    CEntityDataMgr mgr;
    const uint32_t cell = NewCell(mgr);
    const uint32_t a = Add(mgr, cell, STRUCT_POINT2D(1, 2));
    const uint32_t keep = Add(mgr, cell, STRUCT_POINT2D(0, 0));
    const uint32_t b = Add(mgr, cell, STRUCT_CIRCLE(STRUCT_POINT2D(10, 20), 5));
    const size_t history = mgr.GetCellByHandle(cell)->UndoList.size();
    ASSERT_EQ(mgr.CreateGroup(cell, {a, b, 999999}), 1);

    auto grouped = mgr.GetCellByHandle(cell);
    ASSERT_EQ(grouped->EntityList.size(), 2u);
    EXPECT_EQ(grouped->EntityList[0]->Handle, keep);
    const auto& reference = static_cast<const STRUCT_INSTANCE&>(*grouped->EntityList[1]);
    EXPECT_EQ(grouped->UndoList.size(), history + 1);
    auto group = mgr.GetCellByHandle(reference.CellHandle);
    ASSERT_TRUE(group);
    EXPECT_TRUE(group->IsGroup);
    EXPECT_EQ(group->InstanceCount, 1);
    EXPECT_EQ(reference.InstanceName, group->CellName);
    EXPECT_EQ(Handles(*group), (std::vector<uint32_t>{a, b}));

    ASSERT_TRUE(mgr.DestroyGroup(cell, {keep, reference.Handle}));
    auto ungrouped = mgr.GetCellByHandle(cell);
    EXPECT_EQ(Handles(*ungrouped), (std::vector<uint32_t>{keep, a, b}));
    EXPECT_EQ(Entity<STRUCT_POINT2D>(mgr, cell, a).X, 1);
    EXPECT_EQ(Entity<STRUCT_CIRCLE>(mgr, cell, b).CenterPoint.Y, 20);
    EXPECT_TRUE(mgr.GetCellByHandle(group->Handle));  // the group cell stays
    EXPECT_FALSE(mgr.DestroyGroup(cell, {keep}));     // nothing dissolved
}

TEST(EntityDataMgr, UngroupingAnArrayPlacesEveryElementWithItsOwnHandle)
{
    CEntityDataMgr mgr;
    const uint32_t cell = NewCell(mgr);
    const uint32_t member = NewCell(mgr);
    const uint32_t point = Add(mgr, member, STRUCT_POINT2D(1, 1));
    STRUCT_INSTANCE array;
    array.IsMirror = true;
    array.Scale = 2;
    array.DesPoint = STRUCT_POINT2D(100, 0);
    array.ColumnCount = 2;
    array.IntervalX = 10;
    const uint32_t reference = AddReference(mgr, cell, member, array);
    ASSERT_TRUE(mgr.DestroyGroup(cell, {reference}));
    const auto result = mgr.GetCellByHandle(cell);
    ASSERT_EQ(result->EntityList.size(), 2u);
    const auto& first = static_cast<const STRUCT_POINT2D&>(*result->EntityList[0]);
    const auto& second = static_cast<const STRUCT_POINT2D&>(*result->EntityList[1]);
    EXPECT_NEAR(first.X, 102, 1e-9);
    EXPECT_NEAR(first.Y, -2, 1e-9);
    EXPECT_NEAR(second.X, 112, 1e-9);
    EXPECT_NEAR(second.Y, -2, 1e-9);
    EXPECT_EQ(first.Handle, point);
    EXPECT_NE(second.Handle, point);
    EXPECT_NE(second.Handle, 0u);
}

// A reference's magnification scales line widths where it places its cell (conversion and
// drawing through PlaceCell, ungrouping); an absolute width and the editor's own scaling keep them.
TEST(EntityDataMgr, MagnificationScalesLineWidthsWhereverAReferencePlaces)
{
    CEntityDataMgr mgr;
    const uint32_t cell = NewCell(mgr);
    const uint32_t member = NewCell(mgr);
    STRUCT_POLYGON_LINE relative({STRUCT_POINT2D(0, 0), STRUCT_POINT2D(9000, 0)}, 500);
    STRUCT_POLYGON_LINE absolute = relative;
    absolute.IsAbsoluteWidth = true;
    const uint32_t relativeHandle = Add(mgr, member, relative);
    const uint32_t absoluteHandle = Add(mgr, member, absolute);
    Add(mgr, member, STRUCT_LINE(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(1, 0), 3));
    STRUCT_INSTANCE magnified;
    magnified.Scale = 2;
    magnified.Angle = kPi / 2;
    magnified.IsMirror = true;

    auto widths = [](const STRUCT_CELL& placed) {
        std::vector<double> w;
        for (const auto& e : placed.EntityList)
            w.push_back(e->EntityType == ENTITY_LINE ? static_cast<const STRUCT_LINE&>(*e).LineWidth
                                                     : static_cast<const STRUCT_POLYGON_LINE&>(*e).LineWidth);
        return w;
    };
    STRUCT_CELL placed(*mgr.GetCellByHandle(member));
    CInstanceMath::PlaceCell(magnified, 0, 0, placed);
    EXPECT_EQ(widths(placed), (std::vector<double>{1000, 500, 6}));
    EXPECT_NEAR(static_cast<const STRUCT_POLYGON_LINE&>(*placed.EntityList[0]).PointArray[1].Y, 18000, 1e-6);

    // A reference inside a reference: the magnifications multiply.
    STRUCT_CELL outer;
    auto inner = std::make_unique<STRUCT_INSTANCE>(magnified);
    inner->CellHandle = member;
    outer.EntityList.push_back(std::move(inner));
    STRUCT_INSTANCE outerRef;
    outerRef.Scale = 3;
    CInstanceMath::PlaceCell(outerRef, 0, 0, outer);
    const auto& carried = static_cast<const STRUCT_INSTANCE&>(*outer.EntityList[0]);
    STRUCT_CELL twice(*mgr.GetCellByHandle(member));
    CInstanceMath::PlaceCell(carried, 0, 0, twice);
    EXPECT_EQ(widths(twice), (std::vector<double>{3000, 500, 18}));

    // The editor's scaling moves the points only.
    STRUCT_CELL edited(*mgr.GetCellByHandle(member));
    CCellMath::Scale(STRUCT_POINT2D(0, 0), 2, edited);
    EXPECT_EQ(widths(edited), (std::vector<double>{500, 500, 3}));

    const uint32_t reference = AddReference(mgr, cell, member, magnified);
    ASSERT_TRUE(mgr.DestroyGroup(cell, {reference}));
    EXPECT_EQ(widths(*mgr.GetCellByHandle(cell)), (std::vector<double>{1000, 500, 6}));
    EXPECT_EQ(Entity<STRUCT_POLYGON_LINE>(mgr, cell, relativeHandle).LineWidth, 1000);
    EXPECT_TRUE(Entity<STRUCT_POLYGON_LINE>(mgr, cell, absoluteHandle).IsAbsoluteWidth);
}

TEST(EntityDataMgr, UngroupingRefusesDirectionsAndCountsItCannotPlace)
{
    LogCapture log;
    CEntityDataMgr mgr;
    const uint32_t cell = NewCell(mgr);
    const uint32_t member = NewCell(mgr);
    Add(mgr, member, STRUCT_POINT2D(1, 1));
    STRUCT_INSTANCE flat;
    flat.ColumnCount = 3;
    flat.DirCol = STRUCT_POINT2D(0, 0);
    const uint32_t refused = PlaceUnchecked(mgr, cell, member, flat);
    STRUCT_INSTANCE huge;
    huge.RowCount = 100001;
    const uint32_t tooMany = PlaceUnchecked(mgr, cell, member, huge);
    EXPECT_FALSE(mgr.DestroyGroup(cell, {refused, tooMany}));
    EXPECT_TRUE(log.Has("CEntityDataMgr::DestroyGroup Direction Length Is 0!"));
    EXPECT_TRUE(log.Has("CEntityDataMgr::DestroyGroup Count Out Of Range!"));
    EXPECT_EQ(mgr.GetCellByHandle(cell)->EntityList.size(), 2u);

    // One column along a zero direction needs no direction: it is placed at DesPoint.
    STRUCT_INSTANCE single;
    single.DirCol = STRUCT_POINT2D(0, 0);
    single.DirRow = STRUCT_POINT2D(0, 0);
    single.DesPoint = STRUCT_POINT2D(5, 5);
    // A placement that carries a member beyond what the layout holds (2e4 nm magnified 2e5
    // times) refuses the ungrouping whole, as an array copy spaced that far does.
    LogCapture farLog;
    STRUCT_INSTANCE magnified;
    magnified.Scale = 2e5;
    const uint32_t distant = NewCell(mgr);
    Add(mgr, distant, STRUCT_POINT2D(2e4, 0));
    // Such a reference is refused where it is added: it stands for one an older file held.
    const uint32_t far = PlaceUnchecked(mgr, cell, distant, magnified);
    const std::string whole = SnapshotOf(*mgr.GetCellByHandle(cell));
    EXPECT_FALSE(mgr.DestroyGroup(cell, {far}));
    EXPECT_TRUE(farLog.Has("CEntityDataMgr::DestroyGroup Value Out Of Range! CellHandle:" + std::to_string(cell)));
    MatrixCopyParam spaced;
    spaced.ColumnCount = 2;
    spaced.ColumnSpace = 3e6;  // micrometres
    spaced.Direction = 1;
    EXPECT_FALSE(mgr.MatrixCopy(cell, far, spaced));
    EXPECT_TRUE(farLog.Has("CEntityDataMgr::MatrixCopy Value Out Of Range!"));
    EXPECT_EQ(SnapshotOf(*mgr.GetCellByHandle(cell)), whole);
    mgr.DeleteEntityFromCell(cell, far);

    const uint32_t placed = PlaceUnchecked(mgr, cell, member, single);
    ASSERT_TRUE(mgr.DestroyGroup(cell, {placed}));
    const auto result = mgr.GetCellByHandle(cell);
    const auto& point = static_cast<const STRUCT_POINT2D&>(*result->EntityList.back());
    EXPECT_EQ(point.X, 6);
    EXPECT_EQ(point.Y, 6);
}

TEST(EntityDataMgr, MatrixCopySteppedDoses)
{
    CEntityDataMgr mgr;
    const uint32_t cell = NewCell(mgr);
    STRUCT_POINT2D source(0, 0);
    source.IsPick = true;
    const uint32_t handle = Add(mgr, cell, source);
    MatrixCopyParam param;
    param.RowCount = 2;
    param.ColumnCount = 3;
    param.DoseMode = 1;
    param.RowDoseStep = 0.1;
    param.ColumnDoseStep = 0.2;
    param.Direction = 0;
    param.ColumnSpace = 2;
    param.RowSpace = 1;
    ASSERT_TRUE(mgr.MatrixCopy(cell, handle, param));
    const auto result = mgr.GetCellByHandle(cell);
    ASSERT_EQ(result->EntityList.size(), 6u);
    const auto& last = static_cast<const STRUCT_POINT2D&>(*result->EntityList.back());  // row 1, column 2
    EXPECT_NEAR(last.Dose, 1.5, 1e-12);
    EXPECT_EQ(last.X, -4000);
    EXPECT_EQ(last.Y, 1000);
    EXPECT_FALSE(last.IsPick);
    EXPECT_NE(last.Handle, handle);

    param.DoseMode = 2;
    param.RowDoseStep = 2;
    param.ColumnDoseStep = 3;
    param.Direction = 7;
    ASSERT_TRUE(mgr.MatrixCopy(cell, handle, param));
    const auto second = mgr.GetCellByHandle(cell);
    const auto& corner = static_cast<const STRUCT_POINT2D&>(*second->EntityList.back());
    EXPECT_NEAR(corner.Dose, 18, 1e-12);
    EXPECT_EQ(corner.X, 4000);
    EXPECT_EQ(corner.Y, -1000);

    LogCapture log;
    param.ColumnCount = 100001;
    EXPECT_FALSE(mgr.MatrixCopy(cell, handle, param));
    EXPECT_TRUE(log.Has("CEntityDataMgr::MatrixCopy Count Out Of Range!"));
    param.ColumnCount = 0;
    ASSERT_TRUE(mgr.MatrixCopy(cell, handle, param));
    EXPECT_EQ(mgr.GetCellByHandle(cell)->EntityList.size(), 11u);
}

TEST(EntityDataMgr, ReferenceCyclesAreRefused)
{
    LogCapture log;
    CEntityDataMgr mgr;
    std::string nameA;
    std::string nameB;
    std::string nameC;
    const uint32_t a = NewCell(mgr, &nameA);
    const uint32_t b = NewCell(mgr, &nameB);
    const uint32_t c = NewCell(mgr, &nameC);
    STRUCT_INSTANCE toB;
    toB.InstanceName = nameB;
    ASSERT_TRUE(mgr.CreateInstance(a, toB));
    STRUCT_INSTANCE toC;
    toC.InstanceName = nameC;
    ASSERT_TRUE(mgr.CreateInstance(b, toC));

    STRUCT_INSTANCE toA;
    toA.InstanceName = nameA;
    EXPECT_FALSE(mgr.CreateInstance(b, toA));  // A -> B -> A
    EXPECT_FALSE(mgr.CreateInstance(c, toA));  // A -> B -> C -> A
    EXPECT_TRUE(log.Has("CEntityDataMgr::CreateInstance Reference Closes A Cycle!"));
    STRUCT_INSTANCE self;
    self.CellHandle = c;
    self.InstanceName = "no such name";
    EXPECT_FALSE(mgr.CreateInstance(c, self));  // an unresolved name keeps the record's handle
    EXPECT_EQ(mgr.GetCellByHandle(a)->InstanceCount, 0);
    EXPECT_TRUE(mgr.GetCellByHandle(c)->EntityList.empty());

    EXPECT_FALSE(mgr.AddEntityToCell(c, std::make_unique<STRUCT_INSTANCE>(self)));
    EXPECT_TRUE(log.Has("CEntityDataMgr::AddEntityToCell Reference Closes A Cycle!"));
    EXPECT_TRUE(mgr.WouldCloseCycle(c, a));
    EXPECT_FALSE(mgr.WouldCloseCycle(a, c));

    // An attribute edit that points an existing reference back up the chain.
    const uint32_t point = Add(mgr, c, STRUCT_POINT2D(1, 1));
    (void)point;
    const uint32_t d = NewCell(mgr);
    const uint32_t reference = AddReference(mgr, c, d);
    STRUCT_INSTANCE edit = Entity<STRUCT_INSTANCE>(mgr, c, reference);
    edit.CellHandle = b;
    EXPECT_FALSE(mgr.SetEntityAttribute(c, edit, 0));
    EXPECT_TRUE(log.Has("CEntityDataMgr::SetEntityAttribute Reference Closes A Cycle!"));
    EXPECT_EQ(Entity<STRUCT_INSTANCE>(mgr, c, reference).CellHandle, d);

    // Undo may not bring back a reference that another edit has since made cyclic.
    const uint32_t e = NewCell(mgr);
    const uint32_t f = NewCell(mgr);
    const uint32_t eToF = AddReference(mgr, e, f);
    ASSERT_TRUE(mgr.SaveCellInfo(e));
    mgr.DeleteEntityFromCell(e, eToF);
    ASSERT_TRUE(mgr.SaveCellInfo(e));
    AddReference(mgr, f, e);
    ASSERT_TRUE(mgr.IsCellCanUndo(e));
    EXPECT_EQ(mgr.CellUndo(e), 0);
    EXPECT_TRUE(log.Has("CEntityDataMgr::CellUndo Reference Closes A Cycle!"));
    EXPECT_TRUE(mgr.GetCellByHandle(e)->EntityList.empty());
    EXPECT_TRUE(mgr.IsCellCanUndo(e));
}

// Cells loaded with a cycle already in them (from a reader that does not check): every walk ends.
TEST(EntityDataMgr, WalksEndOnACycleAlreadyInMemory)
{
    CEntityDataMgr mgr;
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    for (uint32_t handle : {901u, 902u}) {
        auto cell = std::make_unique<STRUCT_CELL>();
        cell->Handle = handle;
        auto reference = std::make_unique<STRUCT_INSTANCE>();
        reference->Handle = handle + 100;
        reference->CellHandle = handle == 901 ? 902 : 901;
        cell->EntityList.push_back(std::move(reference));
        cell->EntityList.push_back(std::make_unique<STRUCT_POINT2D>(handle, 1, 3));
        cells.push_back(std::move(cell));
    }
    ASSERT_TRUE(mgr.SetCellList(std::move(cells)));
    std::set<uint32_t> layers;
    EXPECT_TRUE(mgr.FindAllLayerID(901, layers));
    EXPECT_EQ(layers, std::set<uint32_t>{3});
    auto top = mgr.GetCellByHandle(901);
    const EntityBox box = CCellMath::GetBox(&mgr, *top);
    EXPECT_FALSE(box.IsInverted());
    EXPECT_TRUE(CEntityMath::HitTest(&mgr, STRUCT_POINT2D(901, 1), 8, 1, top.get()));
    EXPECT_FALSE(CEntityMath::HitTest(&mgr, STRUCT_POINT2D(-500, -500), 8, 1, top.get()));
    EXPECT_TRUE(mgr.MergeLayer(901, {3, 4}, 1));
    EXPECT_TRUE(mgr.DeleteAllEntityByLayerID(901, 1));
    EXPECT_EQ(mgr.GetCellByHandle(902)->EntityList.size(), 1u);
}

TEST(EntityDataMgr, ReferenceBoxesFollowThePlacement)
{
    CEntityDataMgr mgr;
    const uint32_t top = NewCell(mgr);
    const uint32_t pad = NewCell(mgr);
    STRUCT_RECTANGLE rect;
    rect.CenterPoint = STRUCT_POINT2D(0, 0);
    Add(mgr, pad, rect);

    STRUCT_INSTANCE reference;
    reference.CellHandle = pad;
    reference.DesPoint = STRUCT_POINT2D(100, 0);
    reference.Angle = kPi / 2;
    reference.Scale = 2;
    struct Case { int columns; double interval; STRUCT_POINT2D dir; EntityBox box; };
    const Case cases[] = {
        {1, 1, STRUCT_POINT2D(1, 0), {70, -20, 130, 20}},
        {3, 50, STRUCT_POINT2D(2, 0), {70, -20, 230, 20}},
        {3, 50, STRUCT_POINT2D(-1, 0), {-30, -20, 130, 20}},
        {3, 50, STRUCT_POINT2D(0, 0), {70, -20, 130, 20}},  // a zero direction adds no spread
    };
    for (const auto& c : cases) {
        reference.ColumnCount = c.columns;
        reference.IntervalX = c.interval;
        reference.DirCol = c.dir;
        const EntityBox box = CInstanceMath::GetBox(&mgr, reference);
        EXPECT_NEAR(box.MinX, c.box.MinX, 1e-9) << c.columns << " " << c.dir.X;
        EXPECT_NEAR(box.MinY, c.box.MinY, 1e-9);
        EXPECT_NEAR(box.MaxX, c.box.MaxX, 1e-9) << c.columns << " " << c.dir.X;
        EXPECT_NEAR(box.MaxY, c.box.MaxY, 1e-9);
        EXPECT_NEAR(reference.ElementBox.MinX, 70, 1e-9);
        EXPECT_NEAR(reference.ElementBox.MaxX, 130, 1e-9);
    }

    const uint32_t mirrored = NewCell(mgr);
    Add(mgr, mirrored, STRUCT_POINT2D(10, 5));
    STRUCT_INSTANCE mirror;
    mirror.CellHandle = mirrored;
    mirror.IsMirror = true;
    EXPECT_EQ(CInstanceMath::GetBox(&mgr, mirror), (EntityBox{10, -5, 10, -5}));

    // Nested: top holds a reference to a cell that holds a moved reference to pad.
    const uint32_t middle = NewCell(mgr);
    STRUCT_INSTANCE inner;
    inner.DesPoint = STRUCT_POINT2D(1000, 0);
    AddReference(mgr, middle, pad, inner);
    STRUCT_INSTANCE outer;
    outer.DesPoint = STRUCT_POINT2D(0, 500);
    outer.Angle = kPi;
    const uint32_t outerHandle = AddReference(mgr, top, middle, outer);
    auto outerRecord = Entity<STRUCT_INSTANCE>(mgr, top, outerHandle);
    const EntityBox nested = CInstanceMath::GetBox(&mgr, outerRecord);
    EXPECT_NEAR(nested.MinX, -1010, 1e-9);
    EXPECT_NEAR(nested.MaxX, -990, 1e-9);
    EXPECT_NEAR(nested.MinY, 485, 1e-9);
    EXPECT_NEAR(nested.MaxY, 515, 1e-9);
    auto topCell = mgr.GetCellByHandle(top);
    EXPECT_TRUE(CEntityMath::HitTest(&mgr, STRUCT_POINT2D(-1000, 500), 8, 1, topCell.get()));
    EXPECT_FALSE(CEntityMath::HitTest(&mgr, STRUCT_POINT2D(1000, 0), 8, 1, topCell.get()));

    // A reference to a missing cell: zero box, inside a pick box only around the origin, never hit.
    LogCapture log;
    STRUCT_INSTANCE lost;
    lost.CellHandle = 55555555;
    lost.ElementBox = EntityBox{1, 1, 2, 2};
    EXPECT_EQ(CInstanceMath::GetBox(&mgr, lost), EntityBox::Zero());
    EXPECT_EQ(lost.ElementBox, (EntityBox{1, 1, 2, 2}));
    EXPECT_TRUE(log.Has("CEntityDataMgr::GetCellByHandle Not Find Cell! CellHandle:55555555"));
    EXPECT_TRUE(CEntityMath::IsInBox(&mgr, EntityBox{-1, -1, 1, 1}, &lost));
    EXPECT_FALSE(CEntityMath::IsInBox(&mgr, EntityBox{0, -1, 1, 1}, &lost));
    EXPECT_FALSE(CEntityMath::HitTest(&mgr, STRUCT_POINT2D(0, 0), 8, 1, &lost));
    EXPECT_TRUE(CEntityMath::IsTypeInFilter(0, &lost));
}

namespace {

// The four values' bits, so that a box remembered is the very box computed.
std::array<uint64_t, 4> Bits(const EntityBox& box)
{
    return {std::bit_cast<uint64_t>(box.MinX), std::bit_cast<uint64_t>(box.MinY), std::bit_cast<uint64_t>(box.MaxX),
            std::bit_cast<uint64_t>(box.MaxY)};
}

// Every reference of every cell with the box CInstanceMath::GetBox gives it and the element box
// it leaves, in list order.
std::vector<std::array<uint64_t, 8>> ReferenceBoxes(CEntityDataMgr& mgr, const std::vector<uint32_t>& cells)
{
    std::vector<std::array<uint64_t, 8>> boxes;
    for (uint32_t handle : cells) {
        auto cell = mgr.CopyCellWithoutHistory(handle);
        for (auto& entity : cell->EntityList) {
            if (entity->EntityType != ENTITY_INSTANCE)
                continue;
            auto& reference = static_cast<STRUCT_INSTANCE&>(*entity);
            const auto whole = Bits(CInstanceMath::GetBox(&mgr, reference));
            const auto element = Bits(reference.ElementBox);
            boxes.push_back({whole[0], whole[1], whole[2], whole[3], element[0], element[1], element[2], element[3]});
        }
        const auto box = Bits(CCellMath::GetBox(&mgr, *cell));
        boxes.push_back({box[0], box[1], box[2], box[3], 0, 0, 0, 0});
    }
    return boxes;
}

// Names the first reference (or cell box) whose box differs.
::testing::AssertionResult SameBoxes(const std::vector<std::array<uint64_t, 8>>& got,
                                     const std::vector<std::array<uint64_t, 8>>& want)
{
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " boxes instead of " << want.size();
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] != want[i])
            return ::testing::AssertionFailure() << "box " << i << " differs";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

// Within one pass (a repaint) the box of a reference is remembered by cell and placement: every
// box, and every element box a reference is left with, is the one computed without remembering,
// bit for bit, through mirrors, turns, magnifications and arrays, at every level of a deep chain
// and for the same cell placed at many places; a change after the pass is seen by the next one.
TEST(EntityDataMgr, ReferenceBoxesRememberedWithinAPassAreTheBoxesComputedWithout)
{
    CEntityDataMgr mgr;
    const uint32_t pad = NewCell(mgr);
    STRUCT_RECTANGLE rect;
    rect.CenterPoint = STRUCT_POINT2D(3, -4);
    Add(mgr, pad, rect);
    Add(mgr, pad, STRUCT_CIRCLE(STRUCT_POINT2D(-7, 2), 5.5));
    Add(mgr, pad, STRUCT_POLYGON_LINE({STRUCT_POINT2D(0, 0), STRUCT_POINT2D(33, 17)}, 4));
    const uint32_t middle = NewCell(mgr);
    STRUCT_INSTANCE turned;
    turned.IsMirror = true;
    turned.Angle = kPi / 6;
    turned.Scale = 1.5;
    turned.DesPoint = STRUCT_POINT2D(100.25, -3);
    AddReference(mgr, middle, pad, turned);
    STRUCT_INSTANCE array;
    array.ColumnCount = 3;
    array.RowCount = 2;
    array.DirCol = STRUCT_POINT2D(1, 1);
    array.DirRow = STRUCT_POINT2D(-1, 2);
    array.IntervalX = 40;
    array.IntervalY = 25;
    array.Angle = 0.3;
    AddReference(mgr, middle, pad, array);
    const uint32_t top = NewCell(mgr);
    for (int i = 0; i < 20; ++i) {
        STRUCT_INSTANCE placed;
        placed.DesPoint = STRUCT_POINT2D(i * 250.0, i % 3 * 77.0);
        placed.Angle = i * kPi / 2;
        placed.Scale = i % 2 ? 2.0 : 0.5;
        AddReference(mgr, top, i % 4 ? middle : pad, placed);
    }
    // The same cell at one place, as every part of the placement differs in turn.
    for (const auto& [mirror, angle, scale, x, y] :
         {std::tuple{false, 0.0, 1.0, 0.0, 0.0}, std::tuple{false, 0.5, 1.0, 0.0, 0.0},
          std::tuple{false, 0.0, 3.0, 0.0, 0.0}, std::tuple{true, 0.0, 1.0, 0.0, 0.0},
          std::tuple{false, 0.0, 1.0, 0.0, 40.0}, std::tuple{false, 0.0, 1.0, 60.0, 0.0}}) {
        STRUCT_INSTANCE variant;
        variant.IsMirror = mirror;
        variant.Angle = angle;
        variant.Scale = scale;
        variant.DesPoint = STRUCT_POINT2D(x, y);
        AddReference(mgr, top, middle, variant);
    }
    std::vector<uint32_t> cells{pad, middle, top};
    uint32_t below = top;
    for (int i = 0; i < 30; ++i) {
        const uint32_t link = NewCell(mgr);
        STRUCT_INSTANCE step;
        step.DesPoint = STRUCT_POINT2D(10.1, -3.3);
        step.Angle = 0.29 * i;
        step.IsMirror = i % 5 == 0;
        AddReference(mgr, link, below, step);
        cells.push_back(link);
        below = link;
    }
    std::reverse(cells.begin(), cells.end());  // the deepest chain first, as a repaint meets it

    const auto computed = ReferenceBoxes(mgr, cells);
    {
        const CInstanceBoxScope pass;
        EXPECT_TRUE(SameBoxes(ReferenceBoxes(mgr, cells), computed));
        const CInstanceBoxScope nested;
        EXPECT_TRUE(SameBoxes(ReferenceBoxes(mgr, cells), computed));  // now from what was remembered
    }
    Add(mgr, pad, STRUCT_POINT2D(5000, 5000));
    const auto changed = ReferenceBoxes(mgr, cells);
    EXPECT_FALSE(SameBoxes(changed, computed));
    const CInstanceBoxScope next;
    EXPECT_TRUE(SameBoxes(ReferenceBoxes(mgr, cells), changed));
}

// A box computed where a walk stopped at a reference cycle lacks what the cycle held; it is not
// remembered, so the same reference elsewhere still gets its whole box.
TEST(EntityDataMgr, ABoxCutAtACycleIsNotRemembered)
{
    CEntityDataMgr mgr;
    const uint32_t a = NewCell(mgr);
    Add(mgr, a, STRUCT_POINT2D(900, 900));
    const uint32_t b = NewCell(mgr);
    Add(mgr, b, STRUCT_POINT2D(-5, -5));
    AddReference(mgr, b, a);
    STRUCT_INSTANCE toB;
    toB.CellHandle = b;
    const EntityBox whole = CInstanceMath::GetBox(&mgr, toB);
    EXPECT_EQ(whole, (EntityBox{-5, -5, 900, 900}));

    // A record that stands for a while it is measured holds a reference to b: b's reference back
    // to a closes a cycle there.
    STRUCT_CELL standIn;
    standIn.Handle = a;
    auto reference = std::make_unique<STRUCT_INSTANCE>(toB);
    standIn.EntityList.push_back(std::move(reference));
    const CInstanceBoxScope pass;
    EXPECT_EQ(CCellMath::GetBox(&mgr, standIn), (EntityBox{-5, -5, 0, 0}));
    EXPECT_EQ(CInstanceMath::GetBox(&mgr, toB), whole);
}

// A cell of shapes is measured where it is stored: the box a copy would give, its count and its
// own fields, without a copy of its entities; a cell with a reference or a nested cell, or none,
// is left to be copied, and nothing is logged for it.
TEST(EntityDataMgr, AShapeCellIsMeasuredAsItsCopyWouldBe)
{
    LogCapture log;
    CEntityDataMgr mgr;
    const uint32_t empty = NewCell(mgr);
    const uint32_t shapes = NewCell(mgr);
    Add(mgr, shapes, STRUCT_POINT2D(-3, 8));
    Add(mgr, shapes, STRUCT_LINE(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(40, -2), 3));
    STRUCT_RECTANGLE rect;
    rect.Angle = 0.4;
    Add(mgr, shapes, rect);
    Add(mgr, shapes, STRUCT_POLYGON_REGION({STRUCT_POINT2D(0, 0), STRUCT_POINT2D(9, 0), STRUCT_POINT2D(9, 70)}));
    Add(mgr, shapes, STRUCT_ELLIPSE(STRUCT_POINT2D(100, 0), 30, 10, 0.7));
    Add(mgr, shapes, STRUCT_TORUS(STRUCT_POINT2D(-50, 0), 20, 5));
    ASSERT_TRUE(mgr.EditCell(shapes, [](STRUCT_CELL& cell) {
        cell.ShowFlag = 2;
        cell.LayerID = 5;
        cell.InstanceCount = 3;
    }));
    const uint32_t holder = NewCell(mgr);
    Add(mgr, holder, STRUCT_POINT2D(1, 1));
    AddReference(mgr, holder, shapes);
    for (uint32_t handle : {empty, shapes}) {
        SCOPED_TRACE(handle);
        auto copy = mgr.CopyCellWithoutHistory(handle);
        EntityBox box = EntityBox::Empty();
        size_t count = 99;
        const auto head = mgr.MeasureShapeCell(handle, box, count);
        ASSERT_TRUE(head);
        EXPECT_EQ(Bits(box), Bits(CCellMath::GetBox(&mgr, *copy)));
        EXPECT_EQ(count, copy->EntityList.size());
        EXPECT_TRUE(head->EntityList.empty());
        EXPECT_TRUE(head->UndoList.empty());
        EXPECT_EQ(head->Handle, copy->Handle);
        EXPECT_EQ(head->CellName, copy->CellName);
        EXPECT_EQ(head->ShowFlag, copy->ShowFlag);
        EXPECT_EQ(head->LayerID, copy->LayerID);
        EXPECT_EQ(head->InstanceCount, copy->InstanceCount);
    }
    STRUCT_CELL group;
    group.Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    const uint32_t withGroup = NewCell(mgr);
    ASSERT_TRUE(mgr.AddEntityToCell(withGroup, std::make_unique<STRUCT_CELL>(group)));
    const std::string logBefore = log.Text();
    for (uint32_t handle : {holder, withGroup, 0u, 4000000001u}) {
        EntityBox box;
        size_t count = 0;
        EXPECT_FALSE(mgr.MeasureShapeCell(handle, box, count)) << handle;
    }
    EXPECT_EQ(log.Text(), logBefore);
}

// A reference's box needs the manager's lock; asked for under that lock it is refused with a log
// line instead of deadlocking.
TEST(EntityDataMgr, ReferenceBoxUnderTheManagersOwnLockDoesNotDeadlock)
{
    LogCapture log;
    CEntityDataMgr mgr;
    const uint32_t top = NewCell(mgr);
    const uint32_t pad = NewCell(mgr);
    Add(mgr, pad, STRUCT_POINT2D(5, 5));
    const uint32_t reference = AddReference(mgr, top, pad);
    EntityBox underRead = EntityBox::Empty();
    ASSERT_TRUE(mgr.ReadCell(top, [&](const STRUCT_CELL& cell) { underRead = CCellMath::GetBox(&mgr, cell); }));
    EXPECT_EQ(underRead, EntityBox::Zero());
    EntityBox underEdit = EntityBox::Empty();
    ASSERT_TRUE(mgr.EditEntity(top, reference, [&](STRUCT_ENTITY& entity) {
        underEdit = CEntityMath::GetBox(&mgr, &entity);
        EXPECT_EQ(mgr.GetCellCount(), 0u);  // any call back into the manager is refused
    }));
    EXPECT_EQ(underEdit, EntityBox::Zero());
    EXPECT_TRUE(log.Has("CEntityDataMgr::GetCellByHandle Lock Already Held By This Thread!"));
    // Outside the lock the same questions are answered.
    auto cell = mgr.GetCellByHandle(top);
    EXPECT_EQ(CCellMath::GetBox(&mgr, *cell), (EntityBox{5, 5, 5, 5}));
}

// An editing session from empty to a known end state.
TEST(EntityDataMgr, ScriptedEditingSession)
{
    CEntityDataMgr mgr;
    std::string topName;
    const uint32_t top = NewCell(mgr, &topName);
    const uint32_t lib = NewCell(mgr);
    EXPECT_EQ(topName, "Cell1");

    const uint32_t p = Add(mgr, top, STRUCT_POINT2D(0, 0, 1));
    const uint32_t r = Add(mgr, top, STRUCT_RECTANGLE(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(100, 50), 2));
    const uint32_t c = Add(mgr, top, STRUCT_CIRCLE(STRUCT_POINT2D(500, 500), 40, 3));
    ASSERT_TRUE(mgr.SaveCellInfo(top));
    STRUCT_CIRCLE moved = Entity<STRUCT_CIRCLE>(mgr, top, c);
    ASSERT_TRUE(mgr.SetEntityAttribute(top, moved, 0));  // reorder: circle first
    ASSERT_TRUE(mgr.SaveCellInfo(top));
    EXPECT_EQ(Handles(*mgr.GetCellByHandle(top)), (std::vector<uint32_t>{c, p, r}));

    ASSERT_EQ(mgr.CreateGroup(top, {p, r}), 1);
    auto grouped = mgr.GetCellByHandle(top);
    const uint32_t group = grouped->EntityList.back()->Handle;
    ASSERT_TRUE(mgr.DestroyGroup(top, {group}));
    EXPECT_EQ(Handles(*mgr.GetCellByHandle(top)), (std::vector<uint32_t>{c, p, r}));

    MatrixCopyParam param;
    param.RowCount = 1;
    param.ColumnCount = 3;
    param.ColumnSpace = 1;
    param.Direction = 1;
    ASSERT_TRUE(mgr.MatrixCopy(top, p, param));
    EXPECT_EQ(mgr.GetCellByHandle(top)->EntityList.size(), 5u);

    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(mgr.EditEntity(top, c, [](STRUCT_ENTITY& e) { static_cast<STRUCT_CIRCLE&>(e).Radius += 1; }));
        ASSERT_TRUE(mgr.SaveCellInfo(top));
    }
    EXPECT_EQ(Entity<STRUCT_CIRCLE>(mgr, top, c).Radius, 52);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(mgr.CellUndo(top), 1);
    EXPECT_FALSE(mgr.IsCellCanUndo(top));
    EXPECT_EQ(Entity<STRUCT_CIRCLE>(mgr, top, c).Radius, 42);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(mgr.CellRedo(top), 1);
    EXPECT_EQ(Entity<STRUCT_CIRCLE>(mgr, top, c).Radius, 52);

    STRUCT_INSTANCE toLib;
    std::vector<std::pair<std::string, uint32_t>> info;
    mgr.GetAllCellInfo(info);
    toLib.InstanceName = info[1].first;
    ASSERT_TRUE(mgr.CreateInstance(top, toLib));
    Add(mgr, lib, STRUCT_POINT2D(7, 7, 4));
    ASSERT_TRUE(mgr.MergeLayer(top, {1, 4}, 0));
    ASSERT_TRUE(mgr.DeleteAllEntityByLayerID(top, 3));

    std::set<uint32_t> layers;
    ASSERT_TRUE(mgr.FindAllLayerID(top, layers));
    EXPECT_EQ(layers, (std::set<uint32_t>{0, 2}));
    const auto end = mgr.GetCellByHandle(top);
    EXPECT_EQ(end->EntityList.size(), 5u);  // point, rectangle, two copies and the reference
    EXPECT_EQ(end->EntityList.front()->Handle, p);
    EXPECT_EQ(end->EntityList.back()->EntityType, ENTITY_INSTANCE);
    EXPECT_EQ(mgr.GetCellByHandle(lib)->EntityList.front()->LayerID, 0);
    EXPECT_EQ(mgr.GetCellByHandle(lib)->InstanceCount, 1);
    EXPECT_TRUE(mgr.IsCellCanUndo(lib));  // the merge reached into it and was snapshotted
}

namespace {

// The cell as its snapshot text holds it, plus its history lengths: equal before and after
// means the operation left the cell alone.
std::string CellState(const CEntityDataMgr& mgr, uint32_t cell)
{
    auto copy = mgr.GetCellByHandle(cell);
    std::string text;
    EXPECT_TRUE(copy && CCellWrite().SaveCellInfoToString(copy.get(), text));
    return text + "|" + std::to_string(copy->UndoList.size()) + "|" + std::to_string(copy->RedoList.size());
}

// The manager's lock is free: an exclusive operation runs.
bool LockIsFree(CEntityDataMgr& mgr, uint32_t cell)
{
    return mgr.EditCell(cell, [](STRUCT_CELL&) {});
}

}  // namespace

// Array copies and ungroupings whose entities would pass the limit are refused before anything
// is allocated: 10^10 copies would otherwise end the process.
TEST(EntityDataMgr, ArraysOverTheEntityLimitAreRefusedAndLeaveTheCellAsItWas)
{
    LogCapture log;
    CEntityDataMgr mgr;
    EXPECT_EQ(mgr.GetEntityLimit(), 10'000'000u);
    const uint32_t cell = NewCell(mgr);
    const uint32_t point = Add(mgr, cell, STRUCT_POINT2D(1, 1));
    ASSERT_TRUE(mgr.SaveCellInfo(cell));
    MatrixCopyParam huge;
    huge.RowCount = 100000;
    huge.ColumnCount = 100000;
    const std::string before = CellState(mgr, cell);
    EXPECT_FALSE(mgr.MatrixCopy(cell, point, huge));
    EXPECT_TRUE(log.Has("CEntityDataMgr::MatrixCopy Count Out Of Range! RowCount:100000, ColumnCount:100000"));
    EXPECT_EQ(CellState(mgr, cell), before);
    EXPECT_TRUE(LockIsFree(mgr, cell));

    // A reference of 100000 x 100000 elements from a cell-list text (each count within its own
    // bound) and one from an attribute text: ungrouping either is refused.
    const std::string cellList =
        R"({"CellList":[{"EntityType":13,"Handle":900001,"CellName":"Top","EntityList":[)"
        R"({"EntityType":11,"Handle":900003,"InstanceName":"Pad","CellHandle":900002,"ColumnCount":100000,)"
        R"("RowCount":100000,"IntervalX":1.0,"IntervalY":1.0,"DirColX":1.0,"DirColY":0.0,"DirRowX":0.0,)"
        R"("DirRowY":1.0}]},{"EntityType":13,"Handle":900002,"CellName":"Pad","EntityList":[)"
        R"({"EntityType":1,"Handle":900004,"X":1.0,"Y":1.0},{"EntityType":1,"Handle":900005,"X":2.0,"Y":2.0}]}]})";
    JsonDocument document;
    document.Parse(cellList.c_str());
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    ASSERT_TRUE(CCellRead().ReadAllCell(document, cells));
    CEntityDataMgr loaded;
    ASSERT_TRUE(loaded.SetCellList(std::move(cells)));
    ASSERT_TRUE(loaded.SaveCellInfo(900001));
    const std::string loadedBefore = CellState(loaded, 900001);
    EXPECT_FALSE(loaded.DestroyGroup(900001, {900003}));
    EXPECT_TRUE(log.Has("CEntityDataMgr::DestroyGroup Too Many Entities! CellHandle:900001, EntityHandle:900003"));
    EXPECT_EQ(CellState(loaded, 900001), loadedBefore);
    EXPECT_TRUE(LockIsFree(loaded, 900001));

    const uint32_t pad = NewCell(mgr);
    Add(mgr, pad, STRUCT_POINT2D(0, 0));
    const uint32_t reference = AddReference(mgr, cell, pad);
    STRUCT_INSTANCE wide = Entity<STRUCT_INSTANCE>(mgr, cell, reference);
    wide.ColumnCount = 100000;
    wide.RowCount = 100000;
    std::string text;
    CEntityAttributeToJson::PackInstanceAttribute(&mgr, wide, 2, false, cell, text);
    STRUCT_INSTANCE unpacked = Entity<STRUCT_INSTANCE>(mgr, cell, reference);
    uint32_t order = 0;
    ASSERT_TRUE(CJsonToEntityAttribute::UnPackInstanceAttribute(text, unpacked, order));
    ASSERT_EQ(unpacked.ColumnCount, 100000);
    ASSERT_TRUE(mgr.SetEntityAttribute(cell, unpacked, order));
    ASSERT_TRUE(mgr.SaveCellInfo(cell));
    const std::string withReference = CellState(mgr, cell);
    EXPECT_FALSE(mgr.DestroyGroup(cell, {reference}));
    EXPECT_EQ(CellState(mgr, cell), withReference);
    EXPECT_TRUE(LockIsFree(mgr, cell));
}

// The limit counts the entities made: elements times the referenced cell's entities, summed
// over the references of one ungrouping; rows times columns for an array copy.
TEST(EntityDataMgr, EntityLimitCountsEveryEntityAnOperationMakes)
{
    LogCapture log;
    struct Case {
        const char* name;
        int32_t columns;
        int32_t rows;
        int references;  // each to the three-entity cell
        bool allowed;
    };
    const Case cases[] = {
        {"3 x 1 of 3 entities is 9", 3, 1, 1, true},
        {"2 x 2 of 3 entities is 12", 2, 2, 1, false},
        {"two references of 1 x 2 make 12", 1, 2, 2, false},
        {"empty array makes nothing", 0, 5, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CEntityDataMgr mgr;
        mgr.SetEntityLimit(10);
        const uint32_t cell = NewCell(mgr);
        const uint32_t member = NewCell(mgr);
        for (int i = 0; i < 3; ++i)
            Add(mgr, member, STRUCT_POINT2D(i, 0));
        std::vector<uint32_t> references;
        for (int i = 0; i < c.references; ++i) {
            STRUCT_INSTANCE array;
            array.ColumnCount = c.columns;
            array.RowCount = c.rows;
            references.push_back(AddReference(mgr, cell, member, array));
        }
        const std::string before = CellState(mgr, cell);
        EXPECT_EQ(mgr.DestroyGroup(cell, references), c.allowed);
        if (c.allowed) {
            EXPECT_EQ(mgr.GetCellByHandle(cell)->EntityList.size(), size_t(c.columns) * c.rows * 3 * c.references);
        } else {
            EXPECT_EQ(CellState(mgr, cell), before);
        }
    }

    CEntityDataMgr mgr;
    mgr.SetEntityLimit(10);
    const uint32_t cell = NewCell(mgr);
    const uint32_t point = Add(mgr, cell, STRUCT_POINT2D(0, 0));
    MatrixCopyParam param;
    param.RowCount = 4;
    param.ColumnCount = 3;
    EXPECT_FALSE(mgr.MatrixCopy(cell, point, param));
    EXPECT_EQ(mgr.GetCellByHandle(cell)->EntityList.size(), 1u);
    param.RowCount = 2;
    param.ColumnCount = 5;
    EXPECT_TRUE(mgr.MatrixCopy(cell, point, param));
    EXPECT_EQ(mgr.GetCellByHandle(cell)->EntityList.size(), 10u);

    // A reference listed twice is dissolved once.
    const uint32_t member = NewCell(mgr);
    Add(mgr, member, STRUCT_POINT2D(7, 7));
    const uint32_t reference = AddReference(mgr, cell, member);
    EXPECT_TRUE(mgr.DestroyGroup(cell, {reference, reference}));
    EXPECT_EQ(mgr.GetCellByHandle(cell)->EntityList.size(), 11u);
}

// Undo and redo take a cell back to a snapshot that may carry an older name. No two cells may
// share a name, and every reference keeps the name of the cell it places.
TEST(EntityDataMgr, UndoAndRedoKeepCellNamesUniqueAndReferencesNamed)
{
    enum Step { RenameAToX, RenameAToY, RenameCToX, CreateC, DeleteA, UndoA, RedoA, UndoB, RedoB };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<int> results;  // of each step: 1 done, 0 refused
        std::string nameOfA;       // at the end ("" when A is gone)
    };
    const Case cases[] = {
        {"a new cell takes the old name: the undo is refused", {RenameAToX, CreateC, UndoA}, {1, 1, 0}, "X"},
        {"undo of a rename renames the references back", {RenameAToX, UndoA}, {1, 1}, "Cell1"},
        {"undo of the holder keeps the target's new name", {RenameAToX, UndoB}, {1, 1}, "X"},
        {"undo, then redo of a rename", {RenameAToX, UndoA, RedoA}, {1, 1, 1}, "X"},
        {"after the refused undo A still holds X", {RenameAToX, CreateC, UndoA, RenameCToX}, {1, 1, 0, 0}, "X"},
        {"redo refused when another cell took the name", {RenameAToX, UndoA, CreateC, RenameCToX, RedoA},
         {1, 1, 1, 1, 0}, "Cell1"},
        {"two renames undone one by one", {RenameAToX, RenameAToY, UndoA, UndoA, UndoB}, {1, 1, 1, 1, 1}, "Cell1"},
        {"holder undone after the target was deleted", {DeleteA, UndoB, RedoB}, {1, 1, 1}, ""},
    };
    // Each case also with the reference named as imports name theirs ("instance" + the cell's
    // name), a form it keeps through renames, undo and redo.
    for (const bool imported : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (imported ? " (imported)" : ""));
        LogCapture log;
        CEntityDataMgr mgr;
        std::string nameA;
        const uint32_t a = NewCell(mgr, &nameA);
        ASSERT_EQ(nameA, "Cell1");
        const uint32_t b = NewCell(mgr);
        Add(mgr, a, STRUCT_POINT2D(1, 1));
        STRUCT_INSTANCE reference;
        reference.InstanceName = imported ? "instance" + nameA : nameA;
        if (imported)
            AddReference(mgr, b, a, reference);
        else
            ASSERT_TRUE(mgr.CreateInstance(b, reference));
        ASSERT_TRUE(mgr.SaveCellInfo(a));
        ASSERT_TRUE(mgr.SaveCellInfo(b));
        uint32_t c3 = 0;
        std::vector<int> results;
        for (Step step : c.steps) {
            std::string created;
            switch (step) {
            case RenameAToX: results.push_back(mgr.RenameCell(a, "X")); break;
            case RenameAToY: results.push_back(mgr.RenameCell(a, "Y")); break;
            case RenameCToX: results.push_back(mgr.RenameCell(c3, "X")); break;
            case CreateC: results.push_back(mgr.CreateCell(c3, created)); break;
            case DeleteA: results.push_back(mgr.DeleteCell(a)); break;
            case UndoA: results.push_back(mgr.CellUndo(a)); break;
            case RedoA: results.push_back(mgr.CellRedo(a)); break;
            case UndoB: results.push_back(mgr.CellUndo(b)); break;
            case RedoB: results.push_back(mgr.CellRedo(b)); break;
            }
        }
        EXPECT_EQ(results, c.results);
        std::set<std::string> names;
        std::map<uint32_t, std::string> nameOf;
        mgr.ForEachCell([&](const STRUCT_CELL& cell) {
            EXPECT_TRUE(names.insert(cell.CellName).second) << "two cells named " << cell.CellName;
            nameOf[cell.Handle] = cell.CellName;
        });
        mgr.ForEachCell([&](const STRUCT_CELL& cell) {
            for (const auto& entity : cell.EntityList) {
                if (entity->EntityType != ENTITY_INSTANCE)
                    continue;
                const auto& instance = static_cast<const STRUCT_INSTANCE&>(*entity);
                if (nameOf.count(instance.CellHandle)) {
                    EXPECT_EQ(instance.InstanceName, (imported ? "instance" : "") + nameOf[instance.CellHandle]);
                }
            }
        });
        EXPECT_EQ(nameOf.count(a) ? nameOf[a] : std::string(), c.nameOfA);
        if (std::find(c.results.begin(), c.results.end(), 0) != c.results.end() &&
            std::find(c.steps.begin(), c.steps.end(), RenameCToX) == c.steps.end()) {
            EXPECT_TRUE(log.Has("CellName Already Exists! CellHandle:" + std::to_string(a)));
        }
    }
}

// The box of a reference copies the cell's content only: the history stays behind.
TEST(EntityDataMgr, CellCopyWithoutHistoryHoldsEverythingButTheHistory)
{
    CEntityDataMgr mgr;
    const uint32_t cell = NewCell(mgr);
    Add(mgr, cell, STRUCT_CIRCLE(STRUCT_POINT2D(5, 5), 3));
    ASSERT_TRUE(mgr.SaveCellInfo(cell));
    ASSERT_TRUE(mgr.CellUndo(cell));
    const auto full = mgr.GetCellByHandle(cell);
    const auto bare = mgr.CopyCellWithoutHistory(cell);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(full->UndoList.empty());
    EXPECT_FALSE(full->RedoList.empty());
    EXPECT_TRUE(bare->UndoList.empty());
    EXPECT_TRUE(bare->RedoList.empty());
    std::string fullText;
    std::string bareText;
    ASSERT_TRUE(CCellWrite().SaveCellInfoToString(full.get(), fullText));
    ASSERT_TRUE(CCellWrite().SaveCellInfoToString(bare.get(), bareText));
    EXPECT_EQ(bareText, fullText);
    EXPECT_EQ(mgr.CopyCellWithoutHistory(987654321), nullptr);

    // What a save writes: every cell, none with its history.
    NewCell(mgr);
    std::vector<STRUCT_CELL> all;
    mgr.CopyAllCellsWithoutHistory(all);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(SnapshotOf(all[0]), fullText);
    for (const STRUCT_CELL& copy : all)
        EXPECT_TRUE(copy.UndoList.empty() && copy.RedoList.empty());
}

// A record enters a cell only with values the layout can hold and, for a reference, an existing
// cell under its own name; a refusal leaves the cell as it was.
TEST(EntityDataMgr, StoredRecordsHoldOnlyValuesAndReferencesTheLayoutCanHold)
{
    LogCapture log;
    CEntityDataMgr mgr;
    std::string targetName;
    const uint32_t cell = NewCell(mgr);
    const uint32_t target = NewCell(mgr, &targetName);
    const uint32_t circle = Add(mgr, cell, STRUCT_CIRCLE(STRUCT_POINT2D(0, 0), 5));
    STRUCT_INSTANCE placed;
    placed.InstanceName = targetName;
    const uint32_t reference = AddReference(mgr, cell, target, placed);
    ASSERT_TRUE(mgr.SaveCellInfo(cell));
    const std::string before = SnapshotOf(*mgr.GetCellByHandle(cell));

    auto withReference = [&](auto change) {
        STRUCT_INSTANCE instance = Entity<STRUCT_INSTANCE>(mgr, cell, reference);
        change(instance);
        return instance;
    };
    auto withCircle = [&](auto change) {
        STRUCT_CIRCLE record = Entity<STRUCT_CIRCLE>(mgr, cell, circle);
        change(record);
        return record;
    };
    struct Case { const char* name; std::shared_ptr<STRUCT_ENTITY> record; std::string line; };
    auto make = [](auto record) { return std::shared_ptr<STRUCT_ENTITY>(std::make_shared<decltype(record)>(record)); };
    const Case cases[] = {
        {"position beyond the range", make(withCircle([](auto& e) { e.CenterPoint.X = 1e306 * 1000.0; })), "Field:CenterPoint"},
        {"radius just beyond", make(withCircle([](auto& e) { e.Radius = 2147483648.0; })), "Field:Radius"},
        {"dose not finite", make(withCircle([](auto& e) { e.Dose = std::nan(""); })), "Field:Dose"},
        {"no cell", make(withReference([](auto& e) { e.CellHandle = 0; })), "Not Find InstanceCell!"},
        {"a cell that is not there", make(withReference([](auto& e) { e.CellHandle = 987654; })), "InstanceCellHandle:987654"},
        {"another name", make(withReference([](auto& e) { e.InstanceName = "Old"; })), "InstanceName Differs From Cell!"},
        {"scale 0", make(withReference([](auto& e) { e.Scale = 0.0; })), "Field:Scale"},
        {"scale -1e300", make(withReference([](auto& e) { e.Scale = -1e300; })), "Field:Scale"},
        {"zero direction", make(withReference([](auto& e) { e.DirRow = STRUCT_POINT2D(0, 0); })), "Field:DirRow"},
        {"show flag 7", make(withReference([](auto& e) { e.ShowFlag = 7; })), "Field:ShowFlag"},
        {"a cycle", make(withReference([&](auto& e) { e.CellHandle = cell; })), "Reference Closes A Cycle!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(mgr.SetEntityAttribute(cell, *c.record, 1, true));
        EXPECT_TRUE(log.Has("CEntityDataMgr::SetEntityAttribute ") && log.Has(c.line)) << log.Text();
        auto added = CloneEntity(*c.record);
        added->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        const bool nameOnly = std::string(c.line).find("Differs") != std::string::npos;
        // An added reference takes its cell's name: only a set checks the name it was given.
        EXPECT_EQ(mgr.AddEntityToCell(cell, std::move(added)), nameOnly);
        if (nameOnly) {
            EXPECT_EQ(mgr.GetCellByHandle(cell)->EntityList.back()->EntityType, ENTITY_INSTANCE);
            EXPECT_EQ(static_cast<const STRUCT_INSTANCE&>(*mgr.GetCellByHandle(cell)->EntityList.back()).InstanceName,
                      targetName);
            mgr.DeleteEntityFromCell(cell, mgr.GetCellByHandle(cell)->EntityList.back()->Handle);
        }
        EXPECT_EQ(SnapshotOf(*mgr.GetCellByHandle(cell)), before);
    }
    // The largest values there are stay: the circle's edge on the layout's edge.
    EXPECT_TRUE(mgr.SetEntityAttribute(
        cell, *make(withCircle([](auto& e) { e.CenterPoint.X = -2147483647.0 + e.Radius; })), 1, true));
}

// Limits hold for what a record covers and places, not only for its fields: a rectangle edge
// at 3x10^9 nm, a line end whose half width passes the edge, a reference whose scale carries
// its cell to 10^10 nm, an array whose last column lies beyond. Adds, sets, creations and
// array copies of them are refused and the cell stays as it was; an older cell holding one is
// named by FindCellsBeyondLayout.
TEST(EntityDataMgr, RecordsWhosePlacedGeometryLeavesTheLayoutAreRefused)
{
    LogCapture log;
    CEntityDataMgr mgr;
    const uint32_t cell = NewCell(mgr);
    const uint32_t leaf = NewCell(mgr);
    Add(mgr, leaf, STRUCT_RECTANGLE(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(1e4, 1e4), 1));
    const std::string leafName = mgr.GetCellByHandle(leaf)->CellName;
    auto reference = [&](double scale, int32_t columns, double interval) {
        STRUCT_INSTANCE r;
        r.CellHandle = leaf;
        r.InstanceName = leafName;
        r.Scale = scale;
        r.ColumnCount = columns;
        r.IntervalX = interval;
        return r;
    };
    STRUCT_LINE edgeLine(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(2147483640, 0), 20, 1);
    struct Case { const char* name; std::shared_ptr<STRUCT_ENTITY> record; };
    const Case cases[] = {
        {"rectangle edge at 3e9", std::make_shared<STRUCT_RECTANGLE>(STRUCT_POINT2D(1e9, 0), STRUCT_POINT2D(3e9, 10), 1)},
        {"line end with half its width", std::make_shared<STRUCT_LINE>(edgeLine)},
        {"circle over the edge", std::make_shared<STRUCT_CIRCLE>(STRUCT_POINT2D(2147483000, 0), 1000, 1)},
        {"scaled reference", std::make_shared<STRUCT_INSTANCE>(reference(1e6, 1, 0))},
        {"array's last column", std::make_shared<STRUCT_INSTANCE>(reference(1, 3, 1.1e9))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = SnapshotOf(*mgr.GetCellByHandle(cell));
        auto added = CloneEntity(*c.record);
        added->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        EXPECT_FALSE(mgr.AddEntityToCell(cell, std::move(added)));
        EXPECT_TRUE(log.Has("CEntityDataMgr::AddEntityToCell Beyond Layout! CellHandle:" + std::to_string(cell)));
        if (c.record->EntityType == ENTITY_INSTANCE) {
            EXPECT_FALSE(mgr.CreateInstance(cell, static_cast<const STRUCT_INSTANCE&>(*c.record), true));
            EXPECT_TRUE(log.Has("CEntityDataMgr::CreateInstance Beyond Layout!"));
        }
        EXPECT_EQ(SnapshotOf(*mgr.GetCellByHandle(cell)), before);
    }
    // A set that would move a stored shape past the edge, and an array copy spaced past it.
    const uint32_t square = Add(mgr, cell, STRUCT_RECTANGLE(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(1e9, 10), 1));
    const std::string before = SnapshotOf(*mgr.GetCellByHandle(cell));
    STRUCT_RECTANGLE moved = Entity<STRUCT_RECTANGLE>(mgr, cell, square);
    moved.CenterPoint.X = 1.7e9;
    EXPECT_FALSE(mgr.SetEntityAttribute(cell, moved, 1, true));
    EXPECT_TRUE(log.Has("CEntityDataMgr::SetEntityAttribute Beyond Layout!"));
    MatrixCopyParam param;
    param.ColumnCount = 3;
    param.ColumnSpace = 6e5;  // micrometres: the third column ends at 2.7e9 nm
    param.Direction = 1;
    EXPECT_FALSE(mgr.MatrixCopy(cell, square, param));
    EXPECT_TRUE(log.Has("CEntityDataMgr::MatrixCopy Value Out Of Range! CellHandle:" + std::to_string(cell) +
                        ", EntityHandle:" + std::to_string(square) + ", Field:Extent"));
    EXPECT_EQ(SnapshotOf(*mgr.GetCellByHandle(cell)), before);
    EXPECT_TRUE(mgr.FindCellsBeyondLayout().empty());

    // A cell placed 10^9 nm to the right by another: a shape set to 1.5x10^9 nm fits in it but
    // not where the other places it.
    const uint32_t inner = NewCell(mgr);
    const uint32_t outer = NewCell(mgr);
    STRUCT_INSTANCE shifted;
    shifted.DesPoint = STRUCT_POINT2D(1e9, 0);
    AddReference(mgr, outer, inner, shifted);
    const uint32_t dot = Add(mgr, inner, STRUCT_CIRCLE(STRUCT_POINT2D(0, 0), 10, 1));
    STRUCT_CIRCLE far = Entity<STRUCT_CIRCLE>(mgr, inner, dot);
    far.CenterPoint.X = 1.5e9;
    EXPECT_FALSE(mgr.SetEntityAttribute(inner, far, 1, true));
    EXPECT_TRUE(log.Has("CEntityDataMgr::SetEntityAttribute Beyond Layout! CellHandle:" + std::to_string(inner)) &&
                log.Has("PlacingCellHandle:" + std::to_string(outer)));
    EXPECT_EQ(Entity<STRUCT_CIRCLE>(mgr, inner, dot).CenterPoint.X, 0);
    far.CenterPoint.X = 1e9;
    EXPECT_TRUE(mgr.SetEntityAttribute(inner, far, 1, true));

    // What an older file holds is named, the cells above it too.
    const uint32_t top = NewCell(mgr);
    PlaceUnchecked(mgr, cell, leaf, reference(1e6, 1, 0));
    AddReference(mgr, top, leaf);
    EXPECT_EQ(mgr.FindCellsBeyondLayout(), std::vector<std::string>{mgr.GetCellByHandle(cell)->CellName});
    EXPECT_TRUE(IsWithinLayout(mgr.GetCellExtent(top)));
    EXPECT_FALSE(IsWithinLayout(mgr.GetCellExtent(cell)));
}

// A change whose snapshot cannot be taken is taken back: the history says what the cell holds.
TEST(EntityDataMgr, ASetOrCreationWhoseSnapshotFailsChangesNothing)
{
    LogCapture log;
    CEntityDataMgr mgr;
    std::string targetName;
    const uint32_t cell = NewCell(mgr);
    const uint32_t target = NewCell(mgr, &targetName);
    const uint32_t first = Add(mgr, cell, STRUCT_CIRCLE(STRUCT_POINT2D(0, 0), 5));
    Add(mgr, cell, STRUCT_POINT2D(3, 3));
    // A record no snapshot can write, as older builds could store: every snapshot of the cell fails.
    ASSERT_TRUE(mgr.EditCell(cell, [](STRUCT_CELL& c) {
        auto poisoned = std::make_unique<STRUCT_CIRCLE>();
        poisoned->Radius = std::numeric_limits<double>::infinity();
        c.EntityList.push_back(std::move(poisoned));
    }));
    STRUCT_CIRCLE moved = Entity<STRUCT_CIRCLE>(mgr, cell, first);
    moved.CenterPoint = STRUCT_POINT2D(40, 40);
    EXPECT_FALSE(mgr.SetEntityAttribute(cell, moved, 2, true));
    EXPECT_TRUE(log.Has("CEntityDataMgr::SetEntityAttribute GenerateUndoList Failed!"));
    EXPECT_EQ(Entity<STRUCT_CIRCLE>(mgr, cell, first).CenterPoint.X, 0.0);
    EXPECT_EQ(mgr.GetEntityOrderInCell(cell, first), 1u);  // and where it was

    STRUCT_INSTANCE instance;
    instance.InstanceName = targetName;
    instance.Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    EXPECT_FALSE(mgr.CreateInstance(cell, instance, true));
    EXPECT_TRUE(log.Has("CEntityDataMgr::CreateInstance GenerateUndoList Failed!"));
    EXPECT_EQ(mgr.GetCellByHandle(cell)->EntityList.size(), 3u);
    EXPECT_EQ(mgr.GetCellByHandle(target)->InstanceCount, 0);
}

// A layer delete or merge changes every cell it reaches; each has its own undo, so the cells
// other than the one asked for are named.
TEST(EntityDataMgr, LayerDeleteAndMergeNameTheOtherCellsTheyChanged)
{
    CEntityDataMgr mgr;
    std::string leafName;
    std::string midName;
    const uint32_t top = NewCell(mgr);
    const uint32_t mid = NewCell(mgr, &midName);
    const uint32_t leaf = NewCell(mgr, &leafName);
    const uint32_t untouched = NewCell(mgr);
    Add(mgr, top, STRUCT_POINT2D(1, 1, 4));
    Add(mgr, mid, STRUCT_POINT2D(1, 1, 3));
    Add(mgr, leaf, STRUCT_POINT2D(1, 1, 4));
    Add(mgr, untouched, STRUCT_POINT2D(1, 1, 4));
    AddReference(mgr, top, mid);
    AddReference(mgr, mid, leaf);

    std::vector<std::string> others;
    ASSERT_TRUE(mgr.MergeLayer(top, {3, 4}, 5, &others));
    EXPECT_EQ(others, (std::vector<std::string>{midName, leafName}));
    others.clear();
    ASSERT_TRUE(mgr.DeleteAllEntityByLayerID(mid, 5, &others));
    EXPECT_EQ(others, std::vector<std::string>{leafName});  // mid itself is the one in view
    others.clear();
    ASSERT_TRUE(mgr.DeleteAllEntityByLayerID(top, 9, &others));
    EXPECT_TRUE(others.empty());
}

// A pass places at most its budget of cells; beyond it a reference is measured by the box of its
// cell as it stands, placed as a whole, one copy per cell: for a layout built by doubling (2^n
// paths to its last cell) that is the box computed in full when nothing turns it, and holds
// the box computed in full (within rounding) when a level turns.
TEST(EntityDataMgr, APassBeyondItsBudgetMeasuresReferencesByTheirCellsBoxes)
{
    for (const double angle : {0.0, kPi / 2, 0.3}) {
        SCOPED_TRACE(angle);
        CEntityDataMgr mgr;
        std::vector<uint32_t> cells;
        for (int i = 0; i < 12; ++i)
            cells.push_back(NewCell(mgr));
        Add(mgr, cells.back(), STRUCT_CIRCLE(STRUCT_POINT2D(3, 1), 2));
        Add(mgr, cells.back(), STRUCT_RECTANGLE(STRUCT_POINT2D(-5, 8), STRUCT_POINT2D(1, -2), 0));
        for (size_t i = cells.size() - 1; i-- > 0;) {
            STRUCT_INSTANCE first;
            first.IsMirror = i == 4;
            first.Angle = i == 6 ? angle : 0.0;
            AddReference(mgr, cells[i], cells[i + 1], first);
            STRUCT_INSTANCE second;
            second.DesPoint = STRUCT_POINT2D(i % 2 ? 0.0 : 37.5 * (12 - i), i % 2 ? 21.0 * (12 - i) : 0.0);
            second.Scale = i == 2 ? 1.5 : 1.0;
            AddReference(mgr, cells[i], cells[i + 1], second);
        }
        auto topBoxes = [&] {
            std::vector<EntityBox> boxes;
            const auto top = mgr.CopyCellWithoutHistory(cells.front());
            for (auto& entity : top->EntityList)
                boxes.push_back(CInstanceMath::GetBox(&mgr, static_cast<STRUCT_INSTANCE&>(*entity)));
            return boxes;
        };
        const std::vector<EntityBox> full = topBoxes();
        const CInstanceBoxScope pass;
        CInstanceBoxScope::SetPassBudgetForTesting(3);
        const std::vector<EntityBox> outlined = topBoxes();
        ASSERT_EQ(outlined.size(), full.size());
        for (size_t i = 0; i < full.size(); ++i) {
            if (angle == 0.0) {
                EXPECT_EQ(outlined[i], full[i]) << i;
                continue;
            }
            // Turned: one that holds it (within rounding), the same box for 90 degrees.
            const double slack = 1e-9;
            EXPECT_LE(outlined[i].MinX, full[i].MinX + slack);
            EXPECT_LE(outlined[i].MinY, full[i].MinY + slack);
            EXPECT_GE(outlined[i].MaxX, full[i].MaxX - slack);
            EXPECT_GE(outlined[i].MaxY, full[i].MaxY - slack);
            if (angle == kPi / 2) {
                EXPECT_NEAR(outlined[i].MinX, full[i].MinX, 1e-9);
                EXPECT_NEAR(outlined[i].MaxY, full[i].MaxY, 1e-9);
            }
        }
    }
}

namespace {

// What a project holding handle 2^31 - 1 leaves behind: no handle for anything new.
bool NothingTakesHandleZeroOnceTheCounterIsUsedUp()
{
    CEntityDataMgr mgr;
    uint32_t cell = 0;
    std::string name;
    bool ok = mgr.CreateCell(cell, name) && cell != 0;
    auto point = std::make_unique<STRUCT_POINT2D>(1, 1);
    point->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    const uint32_t pointHandle = point->Handle;
    ok = ok && mgr.AddEntityToCell(cell, std::move(point));
    CEntityHandleCounter::GetInstance()->SetHandle(CEntityHandleCounter::kMaxHandle);
    uint32_t second = 0;
    ok = ok && !mgr.CreateCell(second, name) && mgr.GetCellCount() == 1;
    ok = ok && mgr.CreateGroup(cell, std::vector<uint32_t>{pointHandle}) == 0;
    std::vector<std::pair<std::string, uint32_t>> cells;
    mgr.GetAllCellInfo(cells);
    for (const auto& entry : cells)
        ok = ok && entry.second != 0;
    return ok && cells.size() == 1;
}

}  // namespace

TEST(EntityDataMgrDeathTest, WithNoHandleLeftNothingIsCreatedUnderHandleZero)
{
    // In a child process: the counter cannot come down again once it reaches the top.
    EXPECT_EXIT(std::exit(NothingTakesHandleZeroOnceTheCounterIsUsedUp() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}
