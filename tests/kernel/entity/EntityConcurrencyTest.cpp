// Run under ThreadSanitizer (TRAVINE_TSAN) as well as in the normal build.
#include "entity/CellInstanceMath.h"
#include "entity/EntityDataMgr.h"
#include "entity/EntityHandleCounter.h"
#include "entity/LayerTable.h"
#include "entity/WorkAreaInfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Travine;

// Edits one cell on the main thread while a second thread keeps copying all cells, measuring their
// boxes and changing layers and work areas. The test takes no lock of its own around the three
// shared objects, so the overlapping calls exercise whatever locking they do themselves. The final
// entity count shows that no edit was lost.
TEST(EntityConcurrency, ReadersAndLayerSettersWhileTheOwnerEdits)
{
    CEntityDataMgr mgr;
    CLayerTable layers;
    CWorkAreaInfo areas;
    uint32_t top = 0;
    uint32_t pad = 0;
    std::string name;
    ASSERT_TRUE(mgr.CreateCell(top, name));
    ASSERT_TRUE(mgr.CreateCell(pad, name));
    auto point = std::make_unique<STRUCT_POINT2D>(1, 1);
    point->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    ASSERT_TRUE(mgr.AddEntityToCell(pad, std::move(point)));

    std::atomic<bool> done{false};
    std::atomic<size_t> copies{0};
    std::thread reader([&] {
        int round = 0;
        while (!done.load()) {
            std::vector<STRUCT_CELL> cells;
            mgr.GetAllCellCopy(cells);
            copies += cells.size();
            for (auto& cell : cells)
                CCellMath::GetBox(&mgr, cell);  // reaches back into the manager for references
            // Since 64 is even, a layer gets the same flag every time: rounds 1 and 65 both pass
            // false for layer 1.
            layers.SetLayerShow(round % 64, round % 2 == 0);
            layers.SetCurrentLayerID(round % 64);
            uint32_t argb = 0;
            double width = 0;
            layers.GetLayerPen(round % 64, 0, argb, width);
            areas.SetWorkAreaParam(round % 5, STRUCT_WORK_AREA_PARAM{true, 0, 0, 1, 1});
            ++round;
        }
    });

    for (int i = 0; i < 300; ++i) {
        auto circle = std::make_unique<STRUCT_CIRCLE>(STRUCT_POINT2D(i, i), 5);
        circle->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        // Read before the move below, which leaves circle null.
        const uint32_t handle = circle->Handle;
        ASSERT_TRUE(mgr.AddEntityToCell(top, std::move(circle)));
        auto reference = std::make_unique<STRUCT_INSTANCE>();
        reference->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        reference->CellHandle = pad;
        ASSERT_TRUE(mgr.AddEntityToCell(top, std::move(reference)));
        ASSERT_TRUE(mgr.EditEntity(top, handle, [](STRUCT_ENTITY& e) { static_cast<STRUCT_CIRCLE&>(e).Radius = 9; }));
        ASSERT_TRUE(mgr.SaveCellInfo(top));
        // True for i = 49, 99 and so on to 299; the redo puts back what the undo removed.
        if (i % 50 == 49) {
            ASSERT_EQ(mgr.CellUndo(top), 1);
            ASSERT_EQ(mgr.CellRedo(top), 1);
        }
        layers.GetAllLayer();
        areas.GetAllWorkAreaParam();
    }
    // Must come before the join, or the reader would loop forever.
    done = true;
    reader.join();
    EXPECT_GT(copies.load(), 0u);
    // 300 rounds each add a circle and a reference.
    EXPECT_EQ(mgr.GetCellByHandle(top)->EntityList.size(), 600u);
}
