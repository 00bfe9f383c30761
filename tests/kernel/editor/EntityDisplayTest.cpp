// The back buffer of a cell view: what it paints, in which order, and what it refuses.
#include "EditorTestSupport.h"

#include "editor/EntityDisplay.h"
#include "editor/ViewCommands.h"
#include "entity/CellInstanceMath.h"
#include "foundation/StackRoom.h"
#include "support/SmallStack.h"
#include "foundation/SystemConfig.h"

#include <atomic>
#include <filesystem>
#include <thread>

using namespace Travine;
using namespace travine::test;

namespace {

class FakeSyncImage : public ISyncImageSource {
public:
    bool GetSyncImage(SyncImageLines& out) override
    {
        if (!ok)
            return false;
        out = lines;
        return true;
    }
    bool ok = true;
    SyncImageLines lines;
};

// Restores the settings the tests change.
struct SettingsGuard {
    GridConfig grid = *CSystemConfig::GetInstance()->GetGridSetting();
    bool axis = CSystemConfig::GetInstance()->GetSyncImageAxisSetting()->ShowSyncImageAxis;
    bool invert = CSystemConfig::GetInstance()->GetBaseSetting()->WhiteBlackSwitch;
    ~SettingsGuard()
    {
        *CSystemConfig::GetInstance()->GetGridSetting() = grid;
        CSystemConfig::GetInstance()->GetSyncImageAxisSetting()->ShowSyncImageAxis = axis;
        CSystemConfig::GetInstance()->GetBaseSetting()->WhiteBlackSwitch = invert;
    }
};

class EntityDisplayTest : public DrawingFixture {
protected:
    void SetUp() override
    {
        DrawingFixture::SetUp();
        cell = NewCell();
        display.SetCellHandle(cell);
        SetSyncImageSource(sync);
    }
    void TearDown() override { SetSyncImageSource(nullptr); }

    // Only what a test switches on: no grids, no axes.
    void Quiet()
    {
        GridConfig* grid = CSystemConfig::GetInstance()->GetGridSetting();
        grid->ShowGridPoint = false;
        grid->ShowGridLine = false;
        CSystemConfig::GetInstance()->GetSyncImageAxisSetting()->ShowSyncImageAxis = false;
    }

    const QImage& Buffer() const { return display.GetBuffer()->Image(); }
    uint32_t InBuffer(double wx, double wy) const
    {
        int x = 0, y = 0;
        trans.TransWcToSc(surface.get(), rect, wx, wy, x, y);
        return PixelAt(Buffer(), x, y);
    }

    SettingsGuard settings;
    CWorkAreaInfo workAreas;
    CEntityDisplay display{7, &trans, &workAreas, &layers, &data};
    std::shared_ptr<FakeSyncImage> sync = std::make_shared<FakeSyncImage>();
    uint32_t cell = 0;
};

TEST_F(EntityDisplayTest, FullViewSavedAsPngShowsEveryLayerOfThePicture)
{
    // Layers 0..3 with solid and hatched fills; a picked rectangle and polygon; a 3 x 2 array of
    // a cell that itself holds a reference; a work area with a synchronous image; axes, both
    // grids, the field grid and the legend.
    auto all = layers.GetAllLayer();
    all[2].FillType = 1;
    all[2].FillStyle = 5;
    layers.SetAllLayer(all);
    const uint32_t leaf = NewCell();
    Add(leaf, STRUCT_CIRCLE(STRUCT_POINT2D(300, 300), 250, 3));
    const uint32_t nested = NewCell();
    Add(nested, STRUCT_RECTANGLE(STRUCT_POINT2D(0, 1000), STRUCT_POINT2D(1000, 0), 1));
    STRUCT_INSTANCE inner;
    inner.CellHandle = leaf;
    inner.InstanceName = "leaf";
    inner.ShowFlag = 1;
    Add(nested, inner);
    STRUCT_INSTANCE array;
    array.CellHandle = nested;
    array.InstanceName = "nested";
    array.ColumnCount = 3;
    array.RowCount = 2;
    array.IntervalX = 1500;
    array.IntervalY = 1500;
    array.DesPoint = STRUCT_POINT2D(-40000, 8000);
    array.ShowFlag = 0;
    Add(cell, array);
    STRUCT_RECTANGLE picked(STRUCT_POINT2D(-30000, -5000), STRUCT_POINT2D(-20000, -15000), 0);
    picked.IsPick = true;
    Add(cell, picked);
    STRUCT_POLYGON_REGION polygon({{-10000, -5000}, {0, -5000}, {-5000, -15000}}, 2);
    polygon.IsPick = true;
    Add(cell, polygon);
    Add(cell, STRUCT_LINE(STRUCT_POINT2D(5000, -20000), STRUCT_POINT2D(30000, -10000), 800, 1));
    Add(cell, STRUCT_POLYGON_LINE({{5000, 15000}, {12000, 25000}, {19000, 15000}}, 400, 3));
    Add(cell, STRUCT_ELLIPSE(STRUCT_POINT2D(35000, 20000), 5000, 2500, 0.4, 2));
    Add(cell, STRUCT_TORUS(STRUCT_POINT2D(40000, -5000), 5000, 2500, 1));
    Add(cell, STRUCT_ARC(STRUCT_POINT2D(-40000, -20000), 6000, 0, 1.5, 3));
    Add(cell, STRUCT_POINT2D(0, 30000, 0));
    workAreas.SetWorkAreaParam(cell, {true, 10, 2, 30, 12});  // micrometres
    sync->lines = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
    display.SetShowSyncImage(true);
    display.SetShowField(true);
    Resize(1024, 768);
    trans.SetView(0, 0, 100);

    display.UpdateDisplayBuffer(surface.get(), rect);
    TempDir dir;
    const std::string path = (dir.path() / "view.png").string();
    ASSERT_TRUE(display.DrawDisplayBuffer(path));
    const QImage png(QString::fromStdString(path));
    ASSERT_EQ(png.size(), QSize(1024, 768));
    auto px = [&](double wx, double wy) {
        int x, y;
        trans.TransWcToSc(surface.get(), rect, wx, wy, x, y);
        return PixelAt(png, x, y);
    };
    EXPECT_EQ(px(-45000, 28000), kWhite);  // background
    EXPECT_TRUE(Near(px(10000, 7000), 0xffc0c0c0, 60)) << std::hex << px(10000, 7000);  // work-area frame
    EXPECT_EQ(px(200, 0), kRed);   // x axis from the origin
    EXPECT_EQ(px(0, 300), kRed);   // y axis
    EXPECT_EQ(px(-30000, -10000), kRed);  // picked rectangle outline
    EXPECT_EQ(px(-7500, -5000), kRed);    // picked polygon outline
    // The image's bottom row is the first scan line: grey 10 at the lower left of the area.
    EXPECT_TRUE(Near(px(12000, 3000), 0xff0a0a0a, 12)) << std::hex << px(12000, 3000);
    EXPECT_TRUE(Near(px(28000, 11000), 0xff5a5a5a, 12)) << std::hex << px(28000, 11000);
    const auto copyPath = std::filesystem::current_path() / "display_view.png";
    std::filesystem::copy_file(path, copyPath, std::filesystem::copy_options::overwrite_existing);
    std::printf("view: %s\n", copyPath.c_str());
}

namespace {

// Pixels that are not the white background.
int Drawn(const QImage& image)
{
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            drawn += PixelAt(image, x, y) != kWhite;
    return drawn;
}

// A layout built by doubling, as memory arrays are: 22 cells, each placing the next twice side
// by side (along x at even levels, y at odd ones) at the given turn, the last holding the leaf's
// shapes. The first cell takes the handle top; width and height, the leaf's step, become the
// top cell's.
std::vector<std::unique_ptr<STRUCT_CELL>> Doubling(uint32_t top, std::vector<std::unique_ptr<STRUCT_ENTITY>> leaf,
                                                   double& width, double& height, double angle = 0.0)
{
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    for (int i = 0; i < 22; ++i) {
        cells.push_back(std::make_unique<STRUCT_CELL>());
        cells.back()->Handle = i == 0 ? top : CEntityHandleCounter::GetInstance()->NextHandle();
        cells.back()->CellName = "D" + std::to_string(i);
    }
    cells.back()->EntityList = std::move(leaf);
    for (int i = 20; i >= 0; --i) {
        const bool alongX = (20 - i) % 2 == 0;
        for (int k = 0; k < 2; ++k) {
            auto reference = std::make_unique<STRUCT_INSTANCE>();
            reference->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
            reference->CellHandle = cells[i + 1]->Handle;
            reference->InstanceName = cells[i + 1]->CellName;
            reference->DesPoint = alongX ? STRUCT_POINT2D(k * width, 0) : STRUCT_POINT2D(0, k * height);
            reference->Angle = angle;
            cells[i]->EntityList.push_back(std::move(reference));
        }
        (alongX ? width : height) *= 2.0;
    }
    return cells;
}

std::unique_ptr<STRUCT_ENTITY> LeafBox(double x, double y)
{
    auto box = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(x, y + 8), STRUCT_POINT2D(x + 8, y), 1);
    box->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    return box;
}

}  // namespace

// A cell drawn as its box alone (50,000 shapes, or a ShowFlag other than 1) is measured where it
// is stored instead of copied; the picture is the one the copy gave (a reference to an empty
// cell, whose zero box the shapes already cover, makes the view copy the cell as before).
TEST_F(EntityDisplayTest, ACellDrawnAsItsBoxLooksAsItDidFromACopy)
{
    Quiet();
    Resize(400, 300);
    trans.SetView(0, 0, 40);
    std::vector<std::unique_ptr<STRUCT_ENTITY>> shapes;
    for (int i = 0; i < 50000; ++i) {
        const double x = (i % 250) * 24.0 - 3000, y = (i / 250) * 24.0 - 2400;
        auto box = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(x, y + 10), STRUCT_POINT2D(x + 10, y), 1);
        box->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        shapes.push_back(std::move(box));
    }
    ASSERT_TRUE(data.EditCell(cell, [&](STRUCT_CELL& c) { c.EntityList = std::move(shapes); }));
    const uint32_t small = NewCell();
    Add(small, STRUCT_CIRCLE(STRUCT_POINT2D(500, -300), 900, 2));
    Add(small, STRUCT_POINT2D(-100, 100, 2));
    ASSERT_TRUE(data.EditCell(small, [](STRUCT_CELL& c) { c.ShowFlag = 0; }));
    const uint32_t empty = NewCell();

    for (const uint32_t shown : {cell, small}) {
        SCOPED_TRACE(shown);
        display.SetCellHandle(shown);
        display.UpdateDisplayBuffer(surface.get(), rect);
        const QImage measured = Buffer().copy();
        STRUCT_INSTANCE nothing;
        nothing.CellHandle = empty;
        const uint32_t reference = Add(shown, nothing);
        display.UpdateDisplayBuffer(surface.get(), rect);
        EXPECT_TRUE(measured == Buffer());
        data.DeleteEntityFromCell(shown, reference);
        EXPECT_GT(Drawn(measured), 100);
    }
}

// A hierarchy drawn while its reference boxes are remembered (as a repaint draws it) looks as it
// does drawn without: turned, mirrored, magnified, arrays, and a chain of nested cells.
TEST_F(EntityDisplayTest, AHierarchyLooksTheSameWhenItsReferenceBoxesAreRemembered)
{
    Resize(600, 400);
    trans.SetView(0, 0, 8);
    const uint32_t leaf = NewCell();
    Add(leaf, STRUCT_RECTANGLE(STRUCT_POINT2D(0, 80), STRUCT_POINT2D(120, 0), 1));
    Add(leaf, STRUCT_CIRCLE(STRUCT_POINT2D(60, 40), 25, 3));
    const uint32_t middle = NewCell();
    STRUCT_INSTANCE turned;
    turned.CellHandle = leaf;
    turned.Angle = 0.5;
    turned.IsMirror = true;
    turned.Scale = 1.5;
    turned.DesPoint = STRUCT_POINT2D(-300, 100);
    Add(middle, turned);
    STRUCT_INSTANCE array;
    array.CellHandle = leaf;
    array.ColumnCount = 3;
    array.RowCount = 2;
    array.IntervalX = 150;
    array.IntervalY = 110;
    array.ShowFlag = 0;
    Add(middle, array);
    uint32_t below = middle;
    for (int i = 0; i < 25; ++i) {
        const uint32_t link = NewCell();
        STRUCT_INSTANCE step;
        step.CellHandle = below;
        step.DesPoint = STRUCT_POINT2D(30, -12);
        step.Angle = i % 3 ? 0.0 : 0.2;
        step.ShowFlag = i % 3;
        Add(link, step);
        below = link;
    }
    for (int i = 0; i < 4; ++i) {
        STRUCT_INSTANCE placed;
        placed.CellHandle = i % 2 ? middle : below;
        placed.DesPoint = STRUCT_POINT2D(-1800 + i * 900.0, -700 + i * 300.0);
        placed.Angle = i * 1.5707963267948966;
        Add(cell, placed);
    }
    auto top = data.CopyCellWithoutHistory(cell);
    ASSERT_TRUE(top);
    CEntityDrawFactory::DrawCell(surface.get(), rect, surface.get(), &trans, &layers, &data, top.get(), 0);
    const QImage without = surface->Image().copy();
    surface->Clear(kWhite);
    {
        const CInstanceBoxScope pass;
        CEntityDrawFactory::DrawCell(surface.get(), rect, surface.get(), &trans, &layers, &data, top.get(), 0);
    }
    EXPECT_TRUE(without == surface->Image());
    EXPECT_GT(Drawn(without), 1000);
}

// A chain of references deeper than the thread's stack holds is drawn, measured and hit-tested
// down to where the stack allows, each walk saying so once, instead of ending the program; a
// shallow one says nothing.
TEST_F(EntityDisplayTest, AHierarchyDeeperThanTheStackIsDrawnAsFarAsTheStackAllows)
{
    auto chainUnder = [&](uint32_t top, int count) {
        std::vector<std::unique_ptr<STRUCT_CELL>> cells;
        cells.push_back(data.CopyCellWithoutHistory(top));
        cells.back()->EntityList.clear();
        for (int i = 0; i < count; ++i) {
            auto link = std::make_unique<STRUCT_CELL>();
            link->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
            link->CellName = "L" + std::to_string(link->Handle);
            auto ref = std::make_unique<STRUCT_INSTANCE>();
            ref->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
            ref->CellHandle = link->Handle;
            ref->InstanceName = link->CellName;
            ref->DesPoint = STRUCT_POINT2D(3, 2);
            cells.back()->EntityList.push_back(std::move(ref));
            cells.push_back(std::move(link));
        }
        cells.back()->EntityList.push_back(
            std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(0, 10), STRUCT_POINT2D(10, 0), 1));
        return cells;
    };
    Quiet();
    ASSERT_TRUE(data.SetCellList(chainUnder(cell, 50)));
    display.UpdateDisplayBuffer(surface.get(), rect);
    EXPECT_FALSE(log.Has("Hierarchy Too Deep!"));

    ASSERT_TRUE(data.SetCellList(chainUnder(cell, 3000)));
    auto top = data.CopyCellWithoutHistory(cell);
    ASSERT_TRUE(top);
    auto& first = static_cast<STRUCT_INSTANCE&>(*top->EntityList.front());
    bool hit = true;
    ASSERT_TRUE(RunOnStack(1 << 20, [&] {
        display.UpdateDisplayBuffer(surface.get(), rect);
        CInstanceMath::GetBox(&data, first);
        hit = CEntityMath::HitTest(&data, STRUCT_POINT2D(9000, 6000), 1, 1, top.get());
    }));
    EXPECT_FALSE(hit);
    // Once by the repaint, once by the box, once by the hit test.
    EXPECT_EQ(log.Count("CInstanceMath::GetBox Hierarchy Too Deep!"), 3u);

    // Where no room is left at all, a drawing stops at its first cell and says so.
    ASSERT_TRUE(RunOnStack(kStackReserve - 64 * 1024, [&] {
        CEntityDrawFactory::DrawCell(surface.get(), rect, surface.get(), &trans, &layers, &data, top.get(), 0);
    }));
    EXPECT_EQ(log.Count("CEntityDrawFactory::DrawCell Hierarchy Too Deep!"), 1u);
}

TEST_F(EntityDisplayTest, DotGridDependsOnTheScale)
{
    Quiet();
    CSystemConfig::GetInstance()->GetGridSetting()->ShowGridPoint = true;
    trans.SetView(0, 0, 2);
    display.UpdateDisplayBuffer(surface.get(), rect);
    EXPECT_EQ(PixelAt(Buffer(), 100, 100), kBlack);
    EXPECT_EQ(PixelAt(Buffer(), 105, 100), kBlack);
    EXPECT_EQ(PixelAt(Buffer(), 105, 95), kBlack);
    EXPECT_EQ(PixelAt(Buffer(), 102, 100), kWhite);
    EXPECT_EQ(CountPixels(Buffer(), QRect(50, 20, 100, 100), [](uint32_t p) { return p == kBlack; }), 400);

    trans.SetView(0, 0, 100);
    display.UpdateDisplayBuffer(surface.get(), rect);
    EXPECT_EQ(CountPixels(Buffer(), QRect(30, 0, 170, 150), [](uint32_t p) { return p != kWhite; }), 0);  // legend aside
}

TEST_F(EntityDisplayTest, LineGridThinsOutWhenZoomedOut)
{
    Quiet();
    CSystemConfig::GetInstance()->GetGridSetting()->ShowGridLine = true;
    Resize(600, 200);
    trans.SetView(0, 0, 250);
    display.UpdateDisplayBuffer(surface.get(), rect);
    std::vector<int> columns;
    for (int x = 1; x < 600; ++x)
        if (CountPixels(Buffer(), QRect(x, 0, 1, 120), [](uint32_t p) { return p == 0xff808080; }) > 20)
            columns.push_back(x);
    ASSERT_GE(columns.size(), 5u);
    for (size_t i = 1; i < columns.size(); ++i)
        EXPECT_EQ(columns[i] - columns[i - 1], 100);
}

TEST_F(EntityDisplayTest, SynchronousImageRowsAndInversion)
{
    sync->lines = {{10, 20, 30}, {40, 50, 60}, {0x1070, 80, 90, 777}, {1, 2}};
    sync->lines.pop_back();
    display.SetShowSyncImage(true);
    const QImage& image = display.GetSyncBitmap();
    ASSERT_EQ(image.size(), QSize(3, 3));
    const uint32_t bottom[3] = {0xff0a0a0a, 0xff141414, 0xff1e1e1e};
    const uint32_t top[3] = {0xff707070, 0xff505050, 0xff5a5a5a};  // low byte of 0x1070; sample 777 dropped
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(PixelAt(image, i, 2), bottom[i]) << i;
        EXPECT_EQ(PixelAt(image, i, 0), top[i]) << i;
    }
    CSystemConfig::GetInstance()->GetBaseSetting()->WhiteBlackSwitch = true;
    display.SetShowSyncImage(true);
    EXPECT_EQ(PixelAt(display.GetSyncBitmap(), 0, 2), 0xfff5f5f5u);
    EXPECT_EQ(PixelAt(display.GetSyncBitmap(), 1, 2), 0xffebebebu);
    EXPECT_EQ(PixelAt(display.GetSyncBitmap(), 2, 2), 0xffe1e1e1u);

    // A failed fetch and an oversized image keep the old bitmap; hiding keeps it too.
    const QImage kept = display.GetSyncBitmap();
    display.SetShowSyncImage(false);
    sync->ok = false;
    display.SetShowSyncImage(true);
    EXPECT_EQ(log.Count("CEntityDisplay::SetShowSyncImage Failed to get sync image data!"), 1u);
    EXPECT_EQ(display.GetSyncBitmap(), kept);
    EXPECT_TRUE(display.IsShowSyncImage());
    sync->ok = true;
    sync->lines.assign(CEntityDisplay::kMaxSyncImageLines + 1, {});
    display.SetShowSyncImage(true);
    EXPECT_EQ(log.Count("CEntityDisplay::SetShowSyncImage Sync Image Too Large! Lines:16385"), 1u);
    EXPECT_EQ(display.GetSyncBitmap(), kept);
    // An image without lines leaves no bitmap.
    sync->lines.clear();
    display.SetShowSyncImage(true);
    EXPECT_TRUE(display.GetSyncBitmap().isNull());
}

TEST_F(EntityDisplayTest, WorkAreaUpsideDownDrawsTheFrameOnly)
{
    Quiet();
    sync->lines = {{200, 200}, {200, 200}};
    display.SetShowSyncImage(true);
    workAreas.SetWorkAreaParam(cell, {true, -5, 5, 5, -5});  // top below bottom
    trans.SetView(0, 0, 100);
    display.UpdateDisplayBuffer(surface.get(), rect);
    EXPECT_TRUE(Near(InBuffer(-5000, 0), 0xffc0c0c0, 60)) << std::hex << InBuffer(-5000, 0);
    EXPECT_EQ(InBuffer(0, 0), kWhite);
    workAreas.SetWorkAreaParam(cell, {true, -5, -5, 5, 5});
    display.UpdateDisplayBuffer(surface.get(), rect);
    EXPECT_TRUE(Near(InBuffer(0, 0), 0xffc8c8c8, 8)) << std::hex << InBuffer(0, 0);
}

TEST_F(EntityDisplayTest, RefusalsKeepTheBufferAndLog)
{
    TempDir dir;
    const std::string path = (dir.path() / "none.png").string();
    CEntityDisplay empty{8, &trans, &workAreas, &layers, &data};
    empty.UpdateDisplayBuffer(surface.get(), rect);
    EXPECT_EQ(log.Count("CEntityDisplay::UpdateDisplayBuffer CellHandle Is 0!"), 1u);
    EXPECT_FALSE(empty.DrawDisplayBuffer(path));
    EXPECT_FALSE(std::filesystem::exists(path));
    empty.DrawDisplayBuffer(surface.get(), rect);
    EXPECT_EQ(log.Count("CEntityDisplay::DrawDisplayBuffer CellHandle Is 0!"), 2u);

    EXPECT_FALSE(display.DrawDisplayBuffer(path));
    EXPECT_EQ(log.Count("CEntityDisplay::DrawDisplayBuffer m_pBufferBitmap == nullptr!"), 1u);
    display.UpdateDisplayBuffer(surface.get(), rect);
    const DrawSurface* built = display.GetBuffer();
    ASSERT_NE(built, nullptr);
    const QImage before = built->Snapshot();
    display.UpdateDisplayBuffer(nullptr, rect);
    EXPECT_EQ(log.Count("CEntityDisplay::UpdateDisplayBuffer HDC == nullptr!"), 1u);
    display.UpdateDisplayBuffer(surface.get(), {0, 0, 0, 200});
    EXPECT_EQ(log.Count("CEntityDisplay::UpdateDisplayBuffer Client Rect Error! Right:0, Bottom:200"), 1u);
    display.SetCellHandle(4000000002u);
    display.UpdateDisplayBuffer(surface.get(), rect);
    EXPECT_EQ(log.Count("CEntityDisplay::UpdateDisplayBuffer Not Find Cell! CellHandle:4000000002"), 1u);
    EXPECT_EQ(display.GetBuffer(), built);
    EXPECT_EQ(display.GetBuffer()->Snapshot(), before);
    display.DrawDisplayBuffer(nullptr, rect);
    EXPECT_EQ(log.Count("CEntityDisplay::DrawDisplayBuffer HDC == nullptr!"), 1u);

    // A failed save is reported and leaves no file.
    display.SetCellHandle(cell);
    const auto blocked = MakeUnwritablePath(dir) / "x.png";
    EXPECT_FALSE(display.DrawDisplayBuffer(blocked.string()));
    EXPECT_EQ(log.Count("CEntityDisplay::DrawDisplayBuffer Save Failed!"), 1u);

    // The window copy shows the buffer.
    DrawSurface window(200, 200);
    window.Clear(kBlack);
    display.DrawDisplayBuffer(&window, rect);
    EXPECT_EQ(window.Snapshot(), before);
    display.Reset();
    EXPECT_EQ(display.GetBuffer(), nullptr);
    EXPECT_EQ(display.GetCellHandle(), cell);
}

TEST_F(EntityDisplayTest, RepaintsWhileAnotherThreadReplacesTheCells)
{
    for (int i = 0; i < 200; ++i)
        Add(cell, STRUCT_CIRCLE(STRUCT_POINT2D(i * 10 - 1000, 0), 30, i % 4));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) {
            std::vector<STRUCT_CELL> cells;
            data.GetAllCellCopy(cells);
            std::vector<std::unique_ptr<STRUCT_CELL>> fresh;
            for (auto& c : cells)
                fresh.push_back(std::make_unique<STRUCT_CELL>(std::move(c)));
            data.SetCellList(std::move(fresh));
        }
    });
    for (int i = 0; i < 30; ++i)
        display.UpdateDisplayBuffer(surface.get(), rect);
    stop = true;
    writer.join();
    EXPECT_NE(display.GetBuffer(), nullptr);
}

}  // namespace

// A layout built by doubling (each cell placing the next twice) has 2^n paths to its last cell;
// a repaint or a zoom to fit visits at most the pass's budget of them and outlines the rest,
// fits the same view as when nothing was outlined, and says so once per document.
TEST_F(EntityDisplayTest, ADoublingLayoutBeyondThePassBudgetIsOutlinedAndSaidOnce)
{
    Quiet();
    Resize(400, 300);
    auto build = [&](CEntityDataMgr& target, uint32_t top) {
        std::vector<uint32_t> cells{top};
        for (int i = 1; i < 10; ++i) {
            uint32_t handle = 0;
            std::string name;
            EXPECT_TRUE(target.CreateCell(handle, name));
            cells.push_back(handle);
        }
        auto leaf = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(0, 100), STRUCT_POINT2D(100, 0), 1);
        leaf->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        EXPECT_TRUE(target.AddEntityToCell(cells.back(), std::move(leaf)));
        double step = 200.0;
        for (size_t i = cells.size() - 1; i-- > 0;) {
            for (int k = 0; k < 2; ++k) {
                auto reference = std::make_unique<STRUCT_INSTANCE>();
                reference->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
                reference->CellHandle = cells[i + 1];
                reference->DesPoint = (cells.size() - 2 - i) % 2 ? STRUCT_POINT2D(0, k * step) : STRUCT_POINT2D(k * step, 0);
                EXPECT_TRUE(target.AddEntityToCell(cells[i], std::move(reference)));
            }
            if ((cells.size() - 2 - i) % 2)
                step *= 2.0;
        }
    };
    build(data, cell);
    ASSERT_TRUE(CDisplayZoomAll::ZoomAll(surface.get(), rect, &trans, &display, &data));
    const double fullScale = trans.GetScale();
    const double fullX = trans.GetCenterX();
    EXPECT_FALSE(log.Has("Pass Budget Reached!"));
    for (int pass = 0; pass < 2; ++pass) {
        trans.SetView(0, 0, 1);
        const CInstanceBoxScope budget;
        CInstanceBoxScope::SetPassBudgetForTesting(40);
        ASSERT_TRUE(CDisplayZoomAll::ZoomAll(surface.get(), rect, &trans, &display, &data));
        EXPECT_DOUBLE_EQ(trans.GetScale(), fullScale);
        EXPECT_DOUBLE_EQ(trans.GetCenterX(), fullX);
    }
    ASSERT_TRUE(display.GetBuffer());
    EXPECT_GT(Drawn(Buffer()), 100);
    EXPECT_EQ(log.Count("CInstanceBoxScope Pass Budget Reached! Limit:100000, Outlined:"), 1u);

    // Another document says it again, once.
    CEntityDataMgr other;
    uint32_t otherTop = 0;
    std::string name;
    ASSERT_TRUE(other.CreateCell(otherTop, name));
    build(other, otherTop);
    CEntityDisplay otherDisplay{8, &trans, &workAreas, &layers, &other};
    otherDisplay.SetCellHandle(otherTop);
    for (int pass = 0; pass < 2; ++pass) {
        const CInstanceBoxScope budget;
        CInstanceBoxScope::SetPassBudgetForTesting(40);
        otherDisplay.UpdateDisplayBuffer(surface.get(), rect);
    }
    EXPECT_EQ(log.Count("CInstanceBoxScope Pass Budget Reached!"), 2u);
}

// The same doubling layout of 22 levels (one box a leaf) straight and with every level turned by
// 0.1 rad: zoom all shows the turned one in no more detail. The turned boxes, each the box of a
// turned box, are larger than what they hold, and measured by them the turned layout drew a
// level more (2046 drawing calls against 1022, twice the time).
TEST_F(EntityDisplayTest, ZoomAllOnALayoutTurnedAtEveryLevelDrawsNoMoreThanStraight)
{
    Quiet();
    Resize(1920, 1080);
    auto callsAt = [&](double angle) {
        CEntityDataMgr doubling;
        std::vector<std::unique_ptr<STRUCT_ENTITY>> leaf;
        leaf.push_back(LeafBox(0, 0));
        double width = 120, height = 120;
        auto cells = Doubling(CEntityHandleCounter::GetInstance()->NextHandle(), std::move(leaf), width, height, angle);
        const uint32_t top = cells.front()->Handle;
        EXPECT_TRUE(doubling.SetCellList(std::move(cells)));
        CEntityDisplay view{9, &trans, &workAreas, &layers, &doubling};
        view.SetCellHandle(top);
        EXPECT_TRUE(CDisplayZoomAll::ZoomAll(surface.get(), rect, &trans, &view, &doubling));
        return CInstanceBoxScope::LastPassDrawCalls();
    };
    const int64_t straight = callsAt(0.0);
    EXPECT_GT(straight, 100);
    for (double angle : {0.1, 0.2, 0.5})
        EXPECT_LE(callsAt(angle), straight) << angle;
}

// A layout built by doubling, 22 levels, each leaf holding 1,000 rectangles: 2^21 leaves would
// ask for 2x10^9 shapes. A repaint that shows a few hundred leaves in detail makes at most the
// pass's drawing calls (boxes included), outlines the rest and says so.
TEST_F(EntityDisplayTest, OneRepaintOfAHugeHierarchyMakesABoundedNumberOfDrawingCalls)
{
    Quiet();
    Resize(400, 300);
    std::vector<std::unique_ptr<STRUCT_ENTITY>> leaf;
    for (int k = 0; k < 1000; ++k)
        leaf.push_back(LeafBox((k % 40) * 10, (k / 40) * 10));
    double width = 420, height = 270;
    auto cells = Doubling(cell, std::move(leaf), width, height);
    ASSERT_TRUE(data.SetCellList(std::move(cells)));
    ASSERT_TRUE(CDisplayZoomAll::ZoomAll(surface.get(), rect, &trans, &display, &data));
    EXPECT_NEAR(trans.GetCenterX(), width / 2, width / 100);
    EXPECT_FALSE(log.Has("CInstanceBoxScope Pass Budget Reached!"));

    // About 14 x 16 leaves in the window, each large enough to show its rectangles.
    trans.SetView(3000, 2250, 15);
    display.UpdateDisplayBuffer(surface.get(), rect);
    const int64_t calls = CInstanceBoxScope::LastPassDrawCalls();
    EXPECT_LE(calls, CInstanceBoxScope::kPassDrawCalls);
    EXPECT_GT(calls, CInstanceBoxScope::kPassDrawCalls * 9 / 10);
    EXPECT_TRUE(log.Has("CInstanceBoxScope Pass Budget Reached!"));
    ASSERT_TRUE(display.GetBuffer());
    EXPECT_GT(Drawn(Buffer()), 400 * 300 / 4);

    // Zoomed in on one leaf: the window is drawn in full, within the budget.
    trans.SetView(200, 125, 1);
    display.UpdateDisplayBuffer(surface.get(), rect);
    EXPECT_LT(CInstanceBoxScope::LastPassDrawCalls(), 5000);
}
