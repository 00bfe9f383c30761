/*
 * Checks the entity records as plain data, covering their defaults, value constructors, copying
 * through CloneEntity and the STRUCT_CELL copy constructor, and then the counter that issues
 * handles. The record tests build their own objects, and the one that expects an error message
 * first redirects the kernel log to a temporary folder. The counter tests share one process-wide
 * instance that cannot go back down, so they compare against a base read at the start or look for
 * duplicates, and the test that uses the counter up runs in a child process.
 */
#include "EntityTestSupport.h"
#include "entity/EntityHandleCounter.h"
#include "entity/EntityStruct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numbers>
#include <set>
#include <thread>

using namespace Travine;

// The kind codes are compared with literal numbers, so renumbering a kind fails here even if the
// enumeration and the constructors still agree.
TEST(EntityRecords, DefaultsOfEveryKind)
{
    STRUCT_ARC arc;
    EXPECT_EQ(arc.EntityType, 9);
    EXPECT_EQ(arc.Radius, 10.0);
    EXPECT_EQ(arc.StartAngle, 0.0);
    EXPECT_EQ(arc.EndAngle, std::numbers::pi / 2);
    // A point is an entity too, so the centre held inside the arc carries its own kind code,
    // separate from the arc's 9.
    EXPECT_EQ(arc.CenterPoint.EntityType, 1);

    STRUCT_TORUS_ARC torusArc;
    EXPECT_EQ(torusArc.EntityType, 10);
    EXPECT_EQ(torusArc.InsideRadius, 20.0);
    EXPECT_EQ(torusArc.OutsideRadius, 50.0);
    EXPECT_EQ(torusArc.EndAngle, std::numbers::pi / 4);

    STRUCT_RECTANGLE rect;
    EXPECT_EQ(rect.Width, 20.0);
    EXPECT_EQ(rect.Height, 30.0);
    EXPECT_TRUE(rect.IsFill);
    EXPECT_FALSE(rect.IsWideLine);
    EXPECT_EQ(rect.Dose, 1.0);

    STRUCT_INSTANCE instance;
    EXPECT_EQ(instance.EntityType, 11);
    EXPECT_EQ(instance.DirCol.X, 1.0);
    EXPECT_EQ(instance.DirRow.Y, 1.0);
    EXPECT_EQ(instance.ColumnCount, 1);
    EXPECT_EQ(instance.IntervalX, 1.0);
    EXPECT_EQ(instance.ElementBox, EntityBox::Zero());

    STRUCT_CELL cell;
    EXPECT_EQ(cell.EntityType, 13);
    EXPECT_EQ(cell.ShowFlag, 1);
    EXPECT_EQ(STRUCT_ELLIPSE().Radius1, 100.0);
    EXPECT_EQ(STRUCT_ELLIPSE().Radius2, 80.0);
    EXPECT_EQ(STRUCT_CIRCLE().Radius, 10.0);
    EXPECT_EQ(STRUCT_LINE().LineWidth, 1.0);
    EXPECT_EQ(STRUCT_ENTITY().EntityType, 0);
}

TEST(EntityRecords, ValueConstructors)
{
    // The two corners may come in either order: (3, 4) and (1, 8) give the centre (2, 6) and the
    // absolute differences 2 and 4. Without the absolute value one of the sizes would be negative
    // whichever corner came first.
    const STRUCT_RECTANGLE rect(STRUCT_POINT2D(3, 4), STRUCT_POINT2D(1, 8), 5);
    EXPECT_EQ(rect.CenterPoint.X, 2.0);
    EXPECT_EQ(rect.CenterPoint.Y, 6.0);
    EXPECT_EQ(rect.Width, 2.0);
    EXPECT_EQ(rect.Height, 4.0);
    EXPECT_EQ(rect.LayerID, 5);
    const STRUCT_RECTANGLE swapped(STRUCT_POINT2D(1, 8), STRUCT_POINT2D(3, 4));
    EXPECT_EQ(swapped.Width, 2.0);
    EXPECT_EQ(swapped.Height, 4.0);

    // The outer radius comes before the inner one. Both are plain numbers, so exchanged arguments
    // would still compile.
    const STRUCT_TORUS torus(STRUCT_POINT2D(0, 0), 50.0, 20.0, 2);
    EXPECT_EQ(torus.OutsideRadius, 50.0);
    EXPECT_EQ(torus.InsideRadius, 20.0);
    EXPECT_EQ(torus.LayerID, 2);

    // The start point gets a third value, 7, but the line's LayerID comes from the line's own last
    // argument, 3.
    const STRUCT_LINE line(STRUCT_POINT2D(1, 2, 7), STRUCT_POINT2D(3, 4), 9.0, 3);
    EXPECT_EQ(line.StartPoint.X, 1.0);
    EXPECT_EQ(line.EndPoint.Y, 4.0);
    EXPECT_EQ(line.LineWidth, 9.0);
    EXPECT_EQ(line.LayerID, 3);

    STRUCT_POINT2D p(1, 2);
    p += STRUCT_POINT2D(10, 20);
    p -= STRUCT_POINT2D(1, 1);
    EXPECT_EQ(p.X, 10.0);
    EXPECT_EQ(p.Y, 21.0);
    EXPECT_DOUBLE_EQ(STRUCT_POINT2D(0, 0).Distance(STRUCT_POINT2D(3, 4)), 5.0);

    EXPECT_EQ(MakeBoxFromTwoPoints(STRUCT_POINT2D(5, -1), STRUCT_POINT2D(2, 3)), (EntityBox{2, -1, 5, 3}));
    EXPECT_EQ(MakeBoxFromValues(1, 2, 3, 4), (EntityBox{1, 2, 3, 4}));
}

TEST(EntityRecords, CloneEntityCopiesByKindAndRefusesUnknownCodes)
{
    STRUCT_POLYGON_LINE polyline({STRUCT_POINT2D(1, 1), STRUCT_POINT2D(2, 3)}, 4.0, 6);
    polyline.Handle = 77;
    auto copy = CloneEntity(&polyline);
    ASSERT_TRUE(copy);
    // The cast proves that the copy has the full derived type and not just a matching code. The
    // pointer only borrows the record, which copy still owns.
    auto* typed = dynamic_cast<STRUCT_POLYGON_LINE*>(copy.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->Handle, 77u);
    EXPECT_EQ(typed->PointArray.size(), 2u);
    EXPECT_EQ(typed->LineWidth, 4.0);

    STRUCT_ENTITY bare;
    // None of these codes can be cloned, and the answer is null, so a caller has to test the
    // result before using it.
    for (int code : {0, 12, 14, -1}) {
        bare.EntityType = code;
        EXPECT_EQ(CloneEntity(&bare), nullptr) << code;
    }
    // A kind code that does not match the record's real type is refused, not mis-copied.
    bare.EntityType = ENTITY_CIRCLE;
    EXPECT_EQ(CloneEntity(&bare), nullptr);
    EXPECT_EQ(CloneEntity(nullptr), nullptr);
}

TEST(EntityRecords, CellCopyIsDeepAndKeepsHistory)
{
    auto source = std::make_unique<STRUCT_CELL>();
    source->Handle = 5;
    source->CellName = "Top";
    source->IsGroup = true;
    source->InstanceCount = 3;
    source->EntityList.push_back(std::make_unique<STRUCT_CIRCLE>(STRUCT_POINT2D(1, 2), 30.0));
    source->EntityList.push_back(std::make_unique<STRUCT_POINT2D>(9, 9));
    source->UndoList = {"u1", "u2"};
    source->RedoList = {"r1"};

    auto copy = CloneEntity(source.get());
    ASSERT_TRUE(copy);
    auto* cell = dynamic_cast<STRUCT_CELL*>(copy.get());
    ASSERT_NE(cell, nullptr);
    source.reset();  // destroying the source leaves the copy intact
    ASSERT_EQ(cell->EntityList.size(), 2u);
    EXPECT_EQ(static_cast<STRUCT_CIRCLE&>(*cell->EntityList[0]).Radius, 30.0);
    EXPECT_EQ(cell->CellName, "Top");
    EXPECT_TRUE(cell->IsGroup);
    EXPECT_EQ(cell->InstanceCount, 3);
    EXPECT_EQ(cell->UndoList.size(), 2u);
    EXPECT_EQ(cell->RedoList.front(), "r1");
}

TEST(EntityRecords, CellCopyStopsAtAnEntityWithoutCopyAndLogs)
{
    // The capture has to exist before the copy is made, because the message is read back from the
    // log file it opens.
    travine::test::LogCapture log;
    STRUCT_CELL source;
    source.EntityList.push_back(std::make_unique<STRUCT_POINT2D>(1, 1));
    auto odd = std::make_unique<STRUCT_ENTITY>();
    odd->EntityType = 12;
    source.EntityList.push_back(std::move(odd));
    // This point is an ordinary one, but it follows the refused record. The copy ends with one
    // entity out of three, which shows that copying stops there instead of skipping the odd
    // record.
    source.EntityList.push_back(std::make_unique<STRUCT_POINT2D>(2, 2));
    const STRUCT_CELL copy(source);
    EXPECT_EQ(copy.EntityList.size(), 1u);
    EXPECT_TRUE(log.Has("STRUCT_CELL Copy Constructor Error! EntityType:12"));
}

// The counter is shared by every document and only moves up: setting it takes the larger of
// the counter and the given value.
TEST(EntityHandleCounter, SettingOnlyMovesUp)
{
    CEntityHandleCounter* counter = CEntityHandleCounter::GetInstance();
    // Other tests in the same process may already have taken handles, so the expected numbers are
    // relative to base. A value passed to SetHandle counts as used: after base + 40 the next
    // handle is base + 41.
    const uint32_t base = counter->NextHandle();
    counter->SetHandle(base + 40);
    EXPECT_EQ(counter->NextHandle(), base + 41);
    counter->SetHandle(0);  // a new document or a CIF/GDSII open asks for a reset
    EXPECT_EQ(counter->NextHandle(), base + 42);
    counter->SetHandle(base + 10);  // a project whose handles are below the counter
    EXPECT_EQ(counter->NextHandle(), base + 43);
}

TEST(EntityHandleCounter, ConcurrentCallersNeverShareAHandle)
{
    CEntityHandleCounter* counter = CEntityHandleCounter::GetInstance();
    constexpr int kThreads = 4;
    constexpr int kEach = 5000;
    // The four lists exist before the first thread starts and each thread appends only to its own,
    // so the lists need no lock.
    std::vector<std::vector<uint32_t>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                taken[t].push_back(counter->NextHandle());
        });
    for (auto& thread : threads)
        thread.join();
    std::set<uint32_t> all;
    for (const auto& list : taken)
        all.insert(list.begin(), list.end());
    // The set drops duplicates, so one handle given out twice would leave fewer than 4 * 5000 =
    // 20000 entries. Zero must be absent because it is the answer for an exhausted counter.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(all.count(0u), 0u);
}

// Starting one below the top, the first call returns kMaxHandle and the later ones return 0, for
// single and batch requests alike. The && chain fixes the order of the calls and stops at the
// first mismatch. The child reports success to the parent through exit code 0.
TEST(EntityHandleCounterDeathTest, ExhaustedCounterIssuesNoHandleInsteadOfWrapping)
{
    // Runs in a child process: the counter cannot be lowered again once it reaches the top.
    EXPECT_EXIT(
        {
            CEntityHandleCounter* counter = CEntityHandleCounter::GetInstance();
            // Handles cross the user interface as int: the last one is 2^31 - 1.
            counter->SetHandle(CEntityHandleCounter::kMaxHandle - 1);
            const bool ok = counter->NextHandle() == CEntityHandleCounter::kMaxHandle && counter->NextHandle() == 0u &&
                            counter->NextHandle() == 0u && counter->IsExhausted() &&
                            counter->NextHandles(1) == 0u;
            counter->SetHandle(0xFFFFFFFFu);
            std::exit(ok && counter->GetHandle() == CEntityHandleCounter::kMaxHandle ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
