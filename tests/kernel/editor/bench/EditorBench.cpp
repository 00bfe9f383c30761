// Painting and editing costs of the editor kernel, each against the reference its target names,
// measured in the same run. One line per case.
#include "Common/Log/KernelLog.h"
#include "editor/CoordinateTrans.h"
#include "editor/CellCopy.h"
#include "editor/Command.h"
#include "editor/EntityDisplay.h"
#include "editor/EntityDrawFactory.h"
#include "editor/PickCommand.h"
#include "editor/Selection.h"
#include "editor/ViewCommands.h"
#include "entity/CellInstanceMath.h"
#include "entity/WorkAreaInfo.h"
#include "entity/EntityDataMgr.h"
#include "entity/EntityHandleCounter.h"
#include "entity/LayerTable.h"

#include <QGuiApplication>
#include <QPainter>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

using namespace Travine;
using Clock = std::chrono::steady_clock;

namespace {

double Best(int rounds, const std::function<void()>& fn)
{
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        const auto t = Clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t).count());
    }
    return best;
}

void Report(const char* name, double value, double reference, const char* refName, double target)
{
    std::printf("%-58s %8.4f s  %s %8.4f s  ratio %5.2f (target <= %.2f)\n", name, value, refName, reference,
                value / reference, target);
}

uint32_t NewHandle() { return CEntityHandleCounter::GetInstance()->NextHandle(); }

// 49,999 mixed shapes over a 1920 x 1080 view at scale 1 centred on (960, 540).
void FillMixedCell(CEntityDataMgr& data, uint32_t cell, int count)
{
    for (int i = 0; i < count; ++i) {
        const double x = (i * 37) % 1900 + 10, y = (i * 53) % 1060 + 10;
        std::unique_ptr<STRUCT_ENTITY> e;
        switch (i % 4) {
        case 0: e = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(x, y + 8), STRUCT_POINT2D(x + 12, y), i % 8); break;
        case 1: e = std::make_unique<STRUCT_CIRCLE>(STRUCT_POINT2D(x, y), 6, i % 8); break;
        case 2: e = std::make_unique<STRUCT_LINE>(STRUCT_POINT2D(x, y), STRUCT_POINT2D(x + 15, y + 9), 2, i % 8); break;
        default:
            e = std::make_unique<STRUCT_POLYGON_REGION>(
                std::vector<STRUCT_POINT2D>{{x, y}, {x + 10, y}, {x + 5, y + 9}}, i % 8);
            break;
        }
        e->Handle = NewHandle();
        data.AddEntityToCell(cell, std::move(e));
    }
}

// The same shapes with QPainter alone: fill and outline per shape, pens and brushes per shape.
void DrawMixedWithQt(QPainter& p, int count)
{
    for (int i = 0; i < count; ++i) {
        const double x = (i * 37) % 1900 + 10, y = 1080 - ((i * 53) % 1060 + 10);
        const QColor fill = QColor::fromRgba(0x80ff0000u + (i % 8) * 0x1010);
        QPen pen(Qt::black);
        pen.setWidthF(0);
        switch (i % 4) {
        case 0:
            p.setPen(Qt::NoPen);
            p.setBrush(fill);
            p.drawRect(QRectF(x, y - 8, 12, 8));
            p.setPen(pen);
            p.setBrush(Qt::NoBrush);
            p.drawRect(QRectF(x, y - 8, 12, 8));
            break;
        case 1:
            p.setPen(Qt::NoPen);
            p.setBrush(fill);
            p.drawEllipse(QRectF(x - 6, y - 6, 12, 12));
            p.setPen(pen);
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QRectF(x - 6, y - 6, 12, 12));
            break;
        case 2: {
            QPen wide(fill);
            wide.setWidthF(2);
            p.setPen(wide);
            p.drawLine(QPointF(x, y), QPointF(x + 15, y - 9));
            break;
        }
        default: {
            const QPointF pts[3] = {{x, y}, {x + 10, y}, {x + 5, y - 9}};
            p.setPen(Qt::NoPen);
            p.setBrush(fill);
            p.drawPolygon(pts, 3, Qt::OddEvenFill);
            p.setPen(pen);
            p.setBrush(Qt::NoBrush);
            p.drawPolygon(pts, 3, Qt::OddEvenFill);
            break;
        }
        }
    }
}

void BenchDrawCell()
{
    CEntityDataMgr data;
    CLayerTable layers;
    uint32_t cell = 0;
    std::string name;
    data.CreateCell(cell, name);
    FillMixedCell(data, cell, 49999);
    CCoordinateTrans trans;
    trans.SetView(960, 540, 1);
    const SurfaceRect rect{0, 0, 1920, 1080};
    DrawSurface surface(1920, 1080);
    const double kernel = Best(3, [&] {
        data.ReadCell(cell, [&](const STRUCT_CELL& c) {
            CEntityDrawFactory::DrawCell(&surface, rect, &surface, &trans, &layers, &data, const_cast<STRUCT_CELL*>(&c), 0);
        });
    });
    QImage image(1920, 1080, QImage::Format_ARGB32_Premultiplied);
    const double qt = Best(3, [&] {
        QPainter p(&image);
        DrawMixedWithQt(p, 49999);
    });
    Report("DrawCell of 49,999 mixed entities at 1920 x 1080", kernel, qt, "QPainter", 1.5);
}

void BenchArrays()
{
    CEntityDataMgr data;
    CLayerTable layers;
    uint32_t leaf = 0, top = 0;
    std::string name;
    data.CreateCell(leaf, name);
    data.CreateCell(top, name);
    for (int i = 0; i < 10; ++i) {
        auto r = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(i * 9.6, 54), STRUCT_POINT2D(i * 9.6 + 8, 0), i % 4);
        r->Handle = NewHandle();
        data.AddEntityToCell(leaf, std::move(r));
    }
    CCoordinateTrans trans;
    // Elements of 96 x 54 nm side by side: 20 x 20 of them fill the 1920 x 1080 view at
    // scale 1, each showing its figures (kx * ky = 400).
    trans.SetView(960, 540, 1);
    const SurfaceRect rect{0, 0, 1920, 1080};
    DrawSurface surface(1920, 1080);
    auto drawArray = [&](int n) {
        STRUCT_INSTANCE instance;
        instance.CellHandle = leaf;
        instance.ColumnCount = n;
        instance.RowCount = n;
        instance.IntervalX = 96;
        instance.IntervalY = 54;
        instance.ShowFlag = 0;
        return Best(3, [&] {
            surface.Clear(0xffffffff);
            CEntityDrawFactory::DrawEntity(&surface, rect, &surface, &trans, &layers, &data, &instance, 0);
        });
    };
    const double small = drawArray(20);
    const double large = drawArray(1000);
    Report("1000 x 1000 array, 20 x 20 shown", large, small, "20 x 20", 2.0);
    for (int i = 0; i < 10; ++i)
        data.SaveCellInfo(leaf);
    const double withHistory = drawArray(1000);
    Report("1000 x 1000 array, referenced cell with 10 snapshots", withHistory, large, "without", 1.1);

    // Zoom all over 100,000 x 100,000 elements: the repaint draws its budget of elements and
    // outlines the rest of the array.
    STRUCT_INSTANCE huge;
    huge.CellHandle = leaf;
    huge.ColumnCount = 100000;
    huge.RowCount = 100000;
    huge.IntervalX = 96;
    huge.IntervalY = 54;
    huge.ShowFlag = 0;
    const EntityBox box = CInstanceMath::GetBox(&data, huge);
    CCoordinateTrans all;
    all.SetView((box.MinX + box.MaxX) / 2, (box.MinY + box.MaxY) / 2, (box.MaxX - box.MinX) / 1800);
    const double zoomAll = Best(3, [&] {
        surface.Clear(0xffffffff);
        CEntityDrawFactory::DrawEntity(&surface, rect, &surface, &all, &layers, &data, &huge, 0);
    });
    Report("Zoom all on a 100,000 x 100,000 array", zoomAll, 1.0, "one second", 1.0);
}

void BenchDisplayAndSelection()
{
    CEntityDataMgr data;
    CLayerTable layers;
    CWorkAreaInfo workAreas;
    uint32_t cell = 0;
    std::string name;
    data.CreateCell(cell, name);
    FillMixedCell(data, cell, 49999);
    for (int i = 0; i < 10; ++i)
        data.SaveCellInfo(cell);
    CCoordinateTrans trans;
    trans.SetView(960, 540, 1);
    const SurfaceRect rect{0, 0, 1920, 1080};
    DrawSurface window(1920, 1080);
    CEntityDisplay display(1, &trans, &workAreas, &layers, &data);
    display.SetCellHandle(cell);
    const double update = Best(5, [&] { display.UpdateDisplayBuffer(&window, rect); });
    std::unique_ptr<STRUCT_CELL> plain = data.GetCellByHandle(cell);
    plain->UndoList.clear();
    plain->RedoList.clear();
    const double drawCell = Best(3, [&] {
        DrawSurface buffer(1920, 1080);
        CEntityDrawFactory::DrawCell(&window, rect, &buffer, &trans, &layers, &data, plain.get(), 0);
    });
    Report("UpdateDisplayBuffer, 49,999 entities, 10 snapshots", update, drawCell, "DrawCell", 1.2);
    if (std::getenv("EDITOR_BENCH_DETAIL")) {
        const double copy = Best(3, [&] { CopyCellWithoutHistory(&data, cell); });
        const double grid = Best(3, [&] {
            DrawSurface buffer(1920, 1080);
            CDrawGridPoint::Draw(&window, rect, &buffer, &trans);
            CDrawGridLine::Draw(&window, rect, &buffer, &trans);
        });
        std::printf("  copy %.4f s, grids %.4f s\n", copy, grid);
    }

    const double save = Best(3, [&] { data.SaveCellInfo(cell); });
    std::vector<uint32_t> handles;
    data.ReadCell(cell, [&](const STRUCT_CELL& c) {
        for (const auto& e : c.EntityList)
            handles.push_back(e->Handle);
    });
    CSelection selection;
    for (uint32_t h : handles)
        selection.AddToSelection(h);
    const double move = Best(1, [&] { selection.Move({0, 0}, {10, 10}, &data, &display); });
    Report("Move of 49,999 selected entities", move, save, "SaveCellInfo", 3.0);
    const double copyMove = Best(1, [&] { selection.CopyAndMove(cell, {0, 0}, {10, 10}, &data, &display); });
    // The cell is twice as large now; its snapshot is the fair reference for the delete.
    const double save2 = Best(1, [&] { data.SaveCellInfo(cell); });
    Report("CopyAndMove of 49,999 selected entities", copyMove, save, "SaveCellInfo", 3.0);
    const double del = Best(1, [&] { selection.DeleteFromSelection(&window, rect, &data, &display); });
    Report("DeleteFromSelection of 49,999 (view rebuilt)", del, save2, "SaveCellInfo", 3.0);
}

void BenchPick()
{
    CEntityDataMgr data;
    CLayerTable layers;
    CWorkAreaInfo workAreas;
    uint32_t cell = 0;
    std::string name;
    data.CreateCell(cell, name);
    FillMixedCell(data, cell, 49999);
    CCoordinateTrans trans;
    trans.SetView(960, 540, 1);
    const SurfaceRect rect{0, 0, 1920, 1080};
    DrawSurface window(1920, 1080);
    CEntityDisplay display(1, &trans, &workAreas, &layers, &data);
    display.SetCellHandle(cell);
    const double update = Best(5, [&] { display.UpdateDisplayBuffer(&window, rect); });
    CSelection selection;
    CPick pick(&layers, &data);
    auto release = [&](double x1, double y1, double x2, double y2, int16_t key) {
        pick.LButtonDown(&window, rect, key, STRUCT_POINT2D(x1, y1), &selection, &trans, &display);
        pick.LButtonUp(&window, rect, key, STRUCT_POINT2D(x2, y2), &selection, &trans, &display);
    };
    const double box = Best(1, [&] { release(-100, -100, 2100, 1200, 0); });
    std::printf("  selected %zu\n", selection.GetHandleList().size());
    const double click = Best(1, [&] { release(16, 14, 16, 14, 0); });
    Report("Box pick of 49,999 entities (view rebuilt)", box, update, "UpdateDisplayBuffer", 2.0);
    Report("Click on one of them (view rebuilt)", click, update, "UpdateDisplayBuffer", 2.0);

    if (std::getenv("EDITOR_BENCH_DETAIL")) {
        const double select = Best(1, [&] {
            pick.GetSelectionByBox(MakeBoxFromValues(-100, -100, 2100, 1200), &selection, &display, true);
        });
        const double pickedUpdate = Best(1, [&] { display.UpdateDisplayBuffer(&window, rect); });
        std::printf("  box selection alone %.4f s, rebuild with all picked %.4f s\n", select, pickedUpdate);
    }
    // One preview step of the move command with everything selected.
    release(-100, -100, 2100, 1200, 0);
    CTransMove move(&layers, &data);
    move.LButtonDown(&window, rect, 0, STRUCT_POINT2D(0, 0), &selection, &trans, &display);
    double dx = 0;
    const double preview = Best(3, [&] {
        dx += 10;
        move.MouseMove(&window, rect, 0, STRUCT_POINT2D(dx, 5), &selection, &trans, &display);
    });
    Report("Move preview step, 49,999 selected", preview, update, "UpdateDisplayBuffer", 1.5);
}

// A new cell of the given name with a new handle.
std::unique_ptr<STRUCT_CELL> NewCell(const std::string& name)
{
    auto cell = std::make_unique<STRUCT_CELL>();
    cell->Handle = NewHandle();
    cell->CellName = name;
    return cell;
}

// A reference placing the cell at (x, y), turned by the angle.
std::unique_ptr<STRUCT_INSTANCE> NewReference(const STRUCT_CELL& cell, double x, double y, double angle = 0.0)
{
    auto ref = std::make_unique<STRUCT_INSTANCE>();
    ref->Handle = NewHandle();
    ref->IsInstance = true;
    ref->CellHandle = cell.Handle;
    ref->InstanceName = cell.CellName;
    ref->DesPoint = STRUCT_POINT2D(x, y);
    ref->Angle = angle;
    return ref;
}

std::unique_ptr<STRUCT_RECTANGLE> NewBox(double width, double height, int32_t layer)
{
    auto box = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(0, height), STRUCT_POINT2D(width, 0), layer);
    box->Handle = NewHandle();
    return box;
}

// A chain of cells, each placing the next (every fourth turned by 90 degrees, all moved by
// 10 nm), the last holding one box; the top cell first.
std::vector<std::unique_ptr<STRUCT_CELL>> MakeChain(int count)
{
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    for (int i = 0; i < count; ++i)
        cells.push_back(NewCell("C" + std::to_string(i)));
    cells.back()->EntityList.push_back(NewBox(100, 100, 1));
    for (int i = count - 2; i >= 0; --i)
        cells[i]->EntityList.push_back(NewReference(*cells[i + 1], 10, 10, i % 4 == 0 ? 1.5707963267948966 : 0.0));
    return cells;
}

// One repaint of the cell at 1920 x 1080, the view fitted to its box.
double Repaint(CEntityDataMgr& data, uint32_t cell, int rounds)
{
    CLayerTable layers;
    CWorkAreaInfo workAreas;
    std::unique_ptr<STRUCT_CELL> copy = CopyCellWithoutHistory(&data, cell);
    const EntityBox box = CEntityMath::GetBox(&data, copy.get());
    CCoordinateTrans trans;
    trans.SetView((box.MinX + box.MaxX) / 2, (box.MinY + box.MaxY) / 2,
                  std::max((box.MaxX - box.MinX) / 1800, (box.MaxY - box.MinY) / 1000) + 1e-9);
    const SurfaceRect rect{0, 0, 1920, 1080};
    DrawSurface window(1920, 1080);
    CEntityDisplay display(1, &trans, &workAreas, &layers, &data);
    display.SetCellHandle(cell);
    return Best(rounds, [&] { display.UpdateDisplayBuffer(&window, rect); });
}

// Opened layouts as an operator meets them: the repaint of a deep hierarchy grows with its depth
// (every level's reference box walks everything below it, so without remembering those boxes a
// repaint grew with the square of the depth), and a flat cell of millions of shapes, which is
// drawn as its box, is measured where it is stored instead of copied.
void BenchOpenedLayouts()
{
    double chain1000 = 0.0;
    for (int depth : {1000, 4000}) {
        CEntityDataMgr data;
        std::vector<std::unique_ptr<STRUCT_CELL>> cells = MakeChain(depth);
        const uint32_t top = cells.front()->Handle;
        data.SetCellList(std::move(cells));
        const double t = Repaint(data, top, 3);
        if (depth == 1000) {
            chain1000 = t;
            std::printf("%-58s %8.4f s\n", "Repaint of a chain of 1,000 nested cells", t);
        } else {
            Report("Repaint of a chain of 4,000 nested cells (square: 16)", t, chain1000, "1,000", 6.0);
        }
    }
    {
        CEntityDataMgr data;
        std::vector<std::unique_ptr<STRUCT_CELL>> cells;
        cells.push_back(NewCell("TOP"));
        for (int i = 0; i < 50000; ++i) {
            cells.push_back(NewCell("B" + std::to_string(i)));
            cells.back()->EntityList.push_back(NewBox(1000, 500, 1 + i % 4));
            cells.front()->EntityList.push_back(NewReference(*cells.back(), (i % 250) * 2000.0, (i / 250) * 2000.0));
        }
        const uint32_t top = cells.front()->Handle;
        data.SetCellList(std::move(cells));
        std::printf("%-58s %8.4f s\n", "Repaint of 50,000 one-box cells placed under TOP", Repaint(data, top, 3));
    }
    {
        CEntityDataMgr data;
        std::vector<std::unique_ptr<STRUCT_CELL>> cells;
        cells.push_back(NewCell("TOP"));
        STRUCT_CELL& flat = *cells.front();
        flat.EntityList.reserve(1000000);
        for (int i = 0; i < 1000000; ++i) {
            const double x = (i % 1000) * 200.0, y = (i / 1000) * 200.0;
            auto polygon = std::make_unique<STRUCT_POLYGON_REGION>(
                std::vector<STRUCT_POINT2D>{{x, y}, {x + 100, y}, {x + 100, y + 50}, {x, y + 50}, {x, y}}, 0);
            polygon->Handle = NewHandle();
            flat.EntityList.push_back(std::move(polygon));
        }
        const uint32_t cell = flat.Handle;
        data.SetCellList(std::move(cells));
        const double repaint = Repaint(data, cell, 3);
        const double copy = Best(3, [&] { CopyCellWithoutHistory(&data, cell); });
        Report("Repaint of a flat cell of 10^6 boundaries", repaint, copy, "its copy", 0.5);
    }
}

// Zoom all, repaint and a click on the top cell of the data, each as the editor runs them.
struct ViewTimes {
    double zoomAll = 0, repaint = 0, click = 0, boxPick = 0;
};

ViewTimes TimeView(CEntityDataMgr& data, uint32_t top, const std::function<void(CCoordinateTrans&)>& view = {},
                   int rounds = 2)
{
    CLayerTable layers;
    CWorkAreaInfo workAreas;
    CCoordinateTrans trans;
    const SurfaceRect rect{0, 0, 1920, 1080};
    DrawSurface window(1920, 1080);
    CEntityDisplay display(1, &trans, &workAreas, &layers, &data);
    display.SetCellHandle(top);
    ViewTimes t;
    t.zoomAll = Best(rounds, [&] { CDisplayZoomAll::ZoomAll(&window, rect, &trans, &display, &data); });
    if (view)
        view(trans);
    t.repaint = Best(rounds, [&] { display.UpdateDisplayBuffer(&window, rect); });
    CSelection selection;
    CPick pick(&layers, &data);
    t.click = Best(rounds, [&] {
        pick.LButtonDown(&window, rect, 0, STRUCT_POINT2D(960, 540), &selection, &trans, &display);
        pick.LButtonUp(&window, rect, 0, STRUCT_POINT2D(960, 540), &selection, &trans, &display);
    });
    // A box over the middle of the window, in world coordinates.
    STRUCT_POINT2D from, to;
    trans.TransScToWc(&window, rect, 480, 810, from.X, from.Y);
    trans.TransScToWc(&window, rect, 1440, 270, to.X, to.Y);
    t.boxPick = Best(rounds, [&] {
        selection.ClearSelection(true, &data, &display);
        pick.LButtonDown(&window, rect, 0, from, &selection, &trans, &display);
        pick.LButtonUp(&window, rect, 0, to, &selection, &trans, &display);
    });
    return t;
}

// A layout built by doubling, as memory arrays are: each of the cells places the next twice,
// side by side (along x at even levels, y at odd ones), the last holding one box, so the top
// cell shows 2^(levels - 1) boxes. Zoom all, a repaint and a click on it must each stay within a
// second however deep it is: the element budget covers the whole pass, and what lies beyond it
// is outlined as boxes.
void BenchDoublingLayout()
{
    for (int levels : {20, 22}) {
        CEntityDataMgr data;
        std::vector<std::unique_ptr<STRUCT_CELL>> cells;
        for (int i = 0; i < levels; ++i)
            cells.push_back(NewCell("D" + std::to_string(i)));
        cells.back()->EntityList.push_back(NewBox(100, 100, 1));
        double width = 200.0, height = 200.0;  // of the cell below, boxes 100 apart
        for (int i = levels - 2; i >= 0; --i) {
            const bool alongX = (levels - 2 - i) % 2 == 0;
            cells[i]->EntityList.push_back(NewReference(*cells[i + 1], 0, 0));
            cells[i]->EntityList.push_back(NewReference(*cells[i + 1], alongX ? width : 0, alongX ? 0 : height));
            (alongX ? width : height) *= 2.0;
        }
        const uint32_t top = cells.front()->Handle;
        data.SetCellList(std::move(cells));
        const ViewTimes t = TimeView(data, top, {}, 1);
        const double zoomAll = t.zoomAll, repaint = t.repaint, click = t.click;
        const std::string name = "Doubling layout of " + std::to_string(levels) + " levels: ";
        Report((name + "zoom all").c_str(), zoomAll, 1.0, "one second", 1.0);
        Report((name + "repaint").c_str(), repaint, 1.0, "one second", 1.0);
        Report((name + "click").c_str(), click, 1.0, "one second", 1.0);
    }
}

// ---- responsiveness on any layout ----

void ReportAgainstFlat(const std::string& name, const ViewTimes& t, double flat)
{
    Report((name + ": zoom all").c_str(), t.zoomAll, flat, "flat", 2.0);
    Report((name + ": repaint").c_str(), t.repaint, flat, "flat", 2.0);
    Report((name + ": click").c_str(), t.click, flat, "flat", 2.0);
}

// Doubling: each of 22 cells places the next twice, the last holding the given number of
// rectangles.
void MakeDoubling(CEntityDataMgr& data, int levels, int perLeaf, uint32_t& top, double angle = 0.0)
{
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    for (int i = 0; i < levels; ++i)
        cells.push_back(NewCell("D" + std::to_string(i)));
    for (int k = 0; k < perLeaf; ++k) {
        auto box = NewBox(8, 8, 1 + k % 4);
        CEntityMath::MoveBy((k % 10) * 10.0, (k / 10) * 10.0, box.get());
        cells.back()->EntityList.push_back(std::move(box));
    }
    double width = 120.0 * (perLeaf >= 1000 ? 10 : 1), height = 120.0 * (perLeaf / 10 > 10 ? perLeaf / 100 : 1);
    for (int i = levels - 2; i >= 0; --i) {
        const bool alongX = (levels - 2 - i) % 2 == 0;
        cells[i]->EntityList.push_back(NewReference(*cells[i + 1], 0, 0, angle));
        cells[i]->EntityList.push_back(NewReference(*cells[i + 1], alongX ? width : 0, alongX ? 0 : height, angle));
        (alongX ? width : height) *= 2.0;
    }
    top = cells.front()->Handle;
    data.SetCellList(std::move(cells));
}

void BenchResponsiveness()
{
    // The reference: one flat cell of 49,999 shapes through the same calls. It is measured again
    // after each layout, so that a busy machine slows both sides of a ratio alike: measured once,
    // its repaint varied from 0.08 to 0.20 s between runs, and every ratio with it.
    CEntityDataMgr flatData;
    uint32_t flatCell = 0;
    {
        std::vector<std::unique_ptr<STRUCT_CELL>> cells;
        cells.push_back(NewCell("FLAT"));
        flatCell = cells.front()->Handle;
        flatData.SetCellList(std::move(cells));
        FillMixedCell(flatData, flatCell, 49999);
        const ViewTimes t = TimeView(flatData, flatCell);
        std::printf("%-58s %8.4f s (zoom all %.4f s, click %.4f s)\n", "Flat cell of 49,999 shapes: repaint", t.repaint,
                    t.zoomAll, t.click);
    }
    auto report = [&](const std::string& name, const ViewTimes& t) {
        ReportAgainstFlat(name, t, TimeView(flatData, flatCell).repaint);
    };
    for (int perLeaf : {100, 1000}) {
        CEntityDataMgr data;
        uint32_t top = 0;
        MakeDoubling(data, 22, perLeaf, top);
        report("Doubling 22 levels, " + std::to_string(perLeaf) + " per leaf", TimeView(data, top));
    }
    {
        // A 150 nm circle in a reference of scale 2147483.647 as a 1,000-column array, seen at
        // 100 nm per pixel where the outlines cross the window.
        CEntityDataMgr data;
        std::vector<std::unique_ptr<STRUCT_CELL>> cells;
        cells.push_back(NewCell("TOP"));
        cells.push_back(NewCell("DOT"));
        auto circle = std::make_unique<STRUCT_CIRCLE>(STRUCT_POINT2D(0, 0), 150, 1);
        circle->Handle = NewHandle();
        cells.back()->EntityList.push_back(std::move(circle));
        auto ref = NewReference(*cells.back(), 0, 0);
        ref->Scale = 1.0;
        ref->ColumnCount = 1000;
        ref->IntervalX = 2000;
        cells.front()->EntityList.push_back(std::move(ref));
        const uint32_t top = cells.front()->Handle;
        data.SetCellList(std::move(cells));
        // Scaled after the add checks of today: a scale such an older file may hold.
        data.EditCell(top, [](STRUCT_CELL& c) { static_cast<STRUCT_INSTANCE&>(*c.EntityList.front()).Scale = 2147483.647; });
        const double radius = 150 * 2147483.647;
        report("Circle array crossing the window at 100 nm/px",
                   TimeView(data, top, [&](CCoordinateTrans& trans) { trans.SetView(radius + 1e6, 0, 100); }));
    }
    {
        // Like a GDSII layout of 33 cells and 102,008 stored shapes (182k placed): 32 cells of
        // 3,187 or 3,188 shapes, 24 placed once and 8 four times under the top, which holds 16.
        CEntityDataMgr data;
        std::vector<std::unique_ptr<STRUCT_CELL>> cells;
        cells.push_back(NewCell("TOP"));
        int stored = 0;
        for (int c = 0; c < 32; ++c) {
            cells.push_back(NewCell("S" + std::to_string(c)));
            const int count = c < 24 ? 3187 : 3188;
            for (int k = 0; k < count; ++k, ++stored) {
                const double x = (k % 60) * 300.0, y = (k / 60) * 300.0;
                auto polygon = std::make_unique<STRUCT_POLYGON_REGION>(
                    std::vector<STRUCT_POINT2D>{{x, y}, {x + 200, y}, {x + 200, y + 120}, {x, y + 120}}, 1 + k % 6);
                polygon->Handle = NewHandle();
                cells.back()->EntityList.push_back(std::move(polygon));
            }
            const int placements = c < 24 ? 1 : 4;
            for (int p = 0; p < placements; ++p)
                cells.front()->EntityList.push_back(
                    NewReference(*cells.back(), (c % 8) * 20000.0 + p * 6000.0, (c / 8) * 20000.0, p == 2 ? 1.5707963267948966 : 0));
        }
        for (int k = 0; k < 16; ++k, ++stored)
            cells.front()->EntityList.push_back(NewBox(500, 500, 1));
        const uint32_t top = cells.front()->Handle;
        data.SetCellList(std::move(cells));
        std::printf("%-58s %d stored\n", "GDSII-like layout of 33 cells:", stored);
        report("GDSII-like layout, 33 cells", TimeView(data, top));
    }
}

// Turned placements cost what straight ones do: 10^4 references of a cell of 10^3 shapes at 30
// degrees against the same at 0 (zoom all, repaint, click, box pick), and 22 doubling levels
// turned by 0.1 rad against the same straight (zoom all). A turned placement is measured by its
// cell's box placed by the corners, once per cell and pass, never by placing its shapes.
void BenchTurnedPlacements()
{
    auto grid = [](double angle) {
        auto data = std::make_unique<CEntityDataMgr>();
        std::vector<std::unique_ptr<STRUCT_CELL>> cells;
        cells.push_back(NewCell("TOP"));
        cells.push_back(NewCell("LEAF"));
        for (int k = 0; k < 1000; ++k) {
            auto box = NewBox(8, 8, 1 + k % 4);
            CEntityMath::MoveBy((k % 40) * 10.0, (k / 40) * 10.0, box.get());
            cells.back()->EntityList.push_back(std::move(box));
        }
        for (int i = 0; i < 10000; ++i)
            cells.front()->EntityList.push_back(NewReference(*cells.back(), (i % 100) * 600.0, (i / 100) * 600.0, angle));
        const uint32_t top = cells.front()->Handle;
        data->SetCellList(std::move(cells));
        return std::make_pair(std::move(data), top);
    };
    auto [straightData, straightTop] = grid(0.0);
    const ViewTimes straight = TimeView(*straightData, straightTop, {}, 3);
    auto [turnedData, turnedTop] = grid(std::numbers::pi / 6);
    const ViewTimes turned = TimeView(*turnedData, turnedTop, {}, 3);
    const char* name = "10^4 references of 10^3 shapes at 30 degrees";
    Report((std::string(name) + ": zoom all").c_str(), turned.zoomAll, straight.zoomAll, "0 deg", 2.0);
    Report((std::string(name) + ": repaint").c_str(), turned.repaint, straight.repaint, "0 deg", 2.0);
    Report((std::string(name) + ": click").c_str(), turned.click, straight.click, "0 deg", 2.0);
    Report((std::string(name) + ": box pick").c_str(), turned.boxPick, straight.boxPick, "0 deg", 2.0);
    double straightDoubling = 0.0;
    for (double angle : {0.0, 0.1}) {
        CEntityDataMgr data;
        uint32_t top = 0;
        MakeDoubling(data, 22, 1, top, angle);
        const ViewTimes t = TimeView(data, top, {}, 5);
        if (angle == 0.0)
            straightDoubling = t.zoomAll;
        else
            Report("Doubling 22 levels at 0.1 rad: zoom all", t.zoomAll, straightDoubling, "0 rad", 2.0);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    CKernelLog::GetInstance()->Open("editor_bench", LOG_ERROR, 0);  // no log lines in the figures
    const std::string only = argc > 1 ? argv[1] : "";
    if (only == "doubling") {
        BenchDoublingLayout();
        return 0;
    }
    if (only == "responsive") {
        BenchResponsiveness();
        return 0;
    }
    if (only == "turned") {
        BenchTurnedPlacements();
        return 0;
    }
    if (only.empty() || only == "opened") {
        BenchOpenedLayouts();
        if (!only.empty())
            return 0;
    }
    BenchDrawCell();
    BenchArrays();
    BenchDisplayAndSelection();
    BenchPick();
    BenchDoublingLayout();
    BenchResponsiveness();
    BenchTurnedPlacements();
    return 0;
}
