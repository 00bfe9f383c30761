// GDSII hierarchies of many cells: deep chains of references and wide layouts of small cells
// read with every reference resolved, and a cycle refused naming the reference that closes it.

#include "FilesTestHelpers.h"
#include "GdsTestBuilder.h"

#include "files/GDSDataFile.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace Travine;
using filestest::FilesEnvironment;
using gdstest::GdsBuilder;

namespace {

bool Read(const FilesEnvironment& env, const std::string& bytes, std::vector<std::unique_ptr<STRUCT_CELL>>& cells)
{
    const std::string path = (env.dir() / "hierarchy.gds").string();
    std::ofstream(path, std::ios::binary) << bytes;
    CGDSDataFile reader;
    EXPECT_TRUE(reader.Init());
    const bool ok = reader.OpenGDSFile(path);
    reader.GetCellList(cells);
    reader.UnInit();
    return ok;
}

// C0 places C1, ... C(n-2) places C(n-1), which holds a box and, when closed, places C0 again.
std::string Chain(int count, bool closed)
{
    GdsBuilder b;
    b.Head();
    for (int i = 0; i < count; ++i) {
        b.Struct("C" + std::to_string(i));
        if (i + 1 < count)
            b.SRef("C" + std::to_string(i + 1), 10, 0);
        else if (closed)
            b.SRef("C0", 0, 0);
        else
            b.Boundary(1, {0, 0, 5, 0, 5, 5});
        b.EndStr();
    }
    return b.EndLib().bytes;
}

}  // namespace

TEST(GdsHierarchyImport, ADeepChainResolvesEveryReference)
{
    FilesEnvironment env;
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    ASSERT_TRUE(Read(env, Chain(4000, false), cells));
    ASSERT_EQ(cells.size(), 4000u);
    for (size_t i = 0; i + 1 < cells.size(); ++i) {
        ASSERT_EQ(cells[i]->EntityList.size(), 1u);
        const auto& ref = static_cast<const STRUCT_INSTANCE&>(*cells[i]->EntityList[0]);
        ASSERT_EQ(ref.CellHandle, cells[i + 1]->Handle) << i;
        ASSERT_EQ(cells[i + 1]->InstanceCount, 1) << i;
    }
    EXPECT_EQ(cells[0]->InstanceCount, 0);
}

TEST(GdsHierarchyImport, AWideLayoutOfSmallCellsResolvesEveryReference)
{
    FilesEnvironment env;
    constexpr int kCells = 50000;
    GdsBuilder b;
    b.Head().Struct("TOP");
    for (int i = 0; i < kCells; ++i)
        b.SRef("B" + std::to_string(i), i * 20, 0);
    b.EndStr();
    for (int i = 0; i < kCells; ++i)
        b.Struct("B" + std::to_string(i)).Boundary(1 + i % 3, {0, 0, 10, 0, 10, 10, 0, 10, 0, 0}).EndStr();
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    ASSERT_TRUE(Read(env, b.EndLib().bytes, cells));
    ASSERT_EQ(cells.size(), kCells + 1u);
    ASSERT_EQ(cells[0]->EntityList.size(), static_cast<size_t>(kCells));
    for (int i = 0; i < kCells; ++i) {
        const auto& ref = static_cast<const STRUCT_INSTANCE&>(*cells[0]->EntityList[i]);
        ASSERT_EQ(ref.CellHandle, cells[i + 1]->Handle) << i;
        ASSERT_EQ(cells[i + 1]->InstanceCount, 1) << i;
        ASSERT_EQ(cells[i + 1]->EntityList.size(), 1u) << i;
    }
}

TEST(GdsHierarchyImport, ACycleIsRefusedNamingTheReferenceThatClosesIt)
{
    GdsBuilder loop;
    loop.Head().Struct("TOP").SRef("A", 0, 0).EndStr();
    loop.Struct("A").SRef("B", 0, 0).EndStr().Struct("B").ARef("A", 2, 2, {0, 0, 2, 0, 0, 2}).EndStr().EndLib();
    struct Case { const char* name; std::string bytes; const char* log; };
    const std::vector<Case> cases = {
        {"a loop under a top", loop.bytes, "CGDSCache::MergeEntity Reference Cycle! Cell Name:A, Instance Cell Name:B"},
        {"a chain of 4000 closed at its end", Chain(4000, true),
         "CGDSCache::MergeEntity Reference Cycle! Cell Name:C0, Instance Cell Name:C1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilesEnvironment env;
        std::vector<std::unique_ptr<STRUCT_CELL>> cells;
        EXPECT_FALSE(Read(env, c.bytes, cells));
        EXPECT_TRUE(cells.empty());
        EXPECT_TRUE(env.LogHas(c.log));
    }
}

// Drawing, measuring and converting walk a hierarchy one call frame per level: a file nested
// deeper than those walks can go is refused when it is read, saying how deep it is, and leaves
// nothing behind; one at the limit reads.
TEST(GdsHierarchyImport, AHierarchyDeeperThanTheLimitIsRefused)
{
    const size_t limit = CImportCache::kMaxHierarchyDepth;
    {
        FilesEnvironment env;
        std::vector<std::unique_ptr<STRUCT_CELL>> cells;
        EXPECT_TRUE(Read(env, Chain(static_cast<int>(limit), false), cells));
        EXPECT_EQ(cells.size(), limit);
    }
    FilesEnvironment env;
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    EXPECT_FALSE(Read(env, Chain(static_cast<int>(limit) + 1, false), cells));
    EXPECT_TRUE(cells.empty());
    EXPECT_TRUE(env.LogHas("CGDSCache::MergeEntity Hierarchy Too Deep! Depth:" + std::to_string(limit + 1) +
                           ", Limit:" + std::to_string(limit)))
        << env.LogText();
}
