#include "editor/InstanceDraw.h"

#include "Common/Log/KernelLog.h"
#include "editor/CellCopy.h"
#include "editor/PaintBatch.h"
#include "entity/CellInstanceMath.h"
#include "entity/EntityMath.h"

#include <QString>

#include <algorithm>
#include <cmath>

namespace Travine {

using platform::SurfaceBrush;

namespace {

// The world rectangle the window shows.
struct ViewBox {
    double left = 0, top = 0, right = 0, bottom = 0;
};

bool GetViewBox(DrawSurface* dc, const SurfaceRect& rect, const CCoordinateTrans* trans, ViewBox& view)
{
    return trans->TransScToWc(dc, rect, rect.left, rect.top, view.left, view.top) &&
           trans->TransScToWc(dc, rect, rect.right, rect.bottom, view.right, view.bottom);
}

bool IsOutside(const EntityBox& box, const ViewBox& view)
{
    return box.MinY > view.top || box.MaxX < view.left || box.MaxY < view.bottom || box.MinX > view.right;
}

EntityBox Shifted(const EntityBox& box, const STRUCT_POINT2D& offset)
{
    return {box.MinX + offset.X, box.MinY + offset.Y, box.MaxX + offset.X, box.MaxY + offset.Y};
}

void DrawElementBox(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* buffer, const CCoordinateTrans* trans,
                    const CLayerTable* layers, const STRUCT_INSTANCE& instance, const EntityBox& box,
                    int32_t drawState)
{
    if (!CInstanceBoxScope::TakeDrawCall())
        return;
    STRUCT_RECTANGLE frame(STRUCT_POINT2D(box.MinX, box.MaxY), STRUCT_POINT2D(box.MaxX, box.MinY), instance.LayerID);
    frame.IsPick = instance.IsPick;
    frame.IsFill = false;
    CEntityDrawFactory::DrawRectangle(dc, rect, buffer, trans, layers, &frame, drawState);
}

void DrawLabel(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* buffer, const CCoordinateTrans* trans,
               const STRUCT_INSTANCE& instance, float points)
{
    const std::u16string text = CInstanceDraw::LabelText(instance.InstanceName);
    if (text.empty())
        return;
    const EntityBox& box = instance.ElementBox;
    int x1, y1, x2, y2;
    if (!trans->TransWcToSc(dc, rect, box.MinX, box.MaxY, x1, y1) ||
        !trans->TransWcToSc(dc, rect, box.MaxX, box.MinY, x2, y2))
        return;
    const float width = static_cast<float>(x2 - x1);
    const float height = static_cast<float>(y2 - y1);
    CPaintBatch::Flush();
    buffer->DrawString(text, "Arial", points, SurfaceBrush::Solid(0xff000000), static_cast<float>(x1),
                       static_cast<float>(y1), std::max(width, 0.0f), std::max(height, 0.0f));
}

STRUCT_POINT2D Minus(const STRUCT_POINT2D& a, const STRUCT_POINT2D& b)
{
    return STRUCT_POINT2D(a.X - b.X, a.Y - b.Y);
}

// The indices k in [0, count) for which box + start + k * step can meet the view, as [first,
// last] (first > last when none). A little wider than exact; callers test each box again.
void IndexRange(const EntityBox& box, const STRUCT_POINT2D& start, const STRUCT_POINT2D& step, const ViewBox& view,
                int32_t count, int32_t& first, int32_t& last)
{
    double lo = 0.0, hi = static_cast<double>(count) - 1.0;
    auto limit = [&](double minV, double maxV, double s, double low, double high) {
        // Need maxV + k s >= low and minV + k s <= high.
        if (s == 0.0 || !std::isfinite(s)) {
            if (maxV < low || minV > high)
                hi = -1.0;
            return;
        }
        double a = (low - maxV) / s, b = (high - minV) / s;
        if (s < 0.0)
            std::swap(a, b);
        lo = std::max(lo, a - 1.0);
        hi = std::min(hi, b + 1.0);
    };
    limit(box.MinX + start.X, box.MaxX + start.X, step.X, view.left, view.right);
    limit(box.MinY + start.Y, box.MaxY + start.Y, step.Y, view.bottom, view.top);
    if (!(lo <= hi)) {
        first = 0;
        last = -1;
        return;
    }
    first = static_cast<int32_t>(std::ceil(lo));
    last = static_cast<int32_t>(std::floor(hi));
}

// Elements that one drawing of a reference array may draw, the arrays nested in its elements
// included, when no pass is under way (a pass, CInstanceBoxScope, has one budget for all its
// arrays); an array reached past it is outlined as one box. Counted per thread: the outermost
// array being drawn fills the budget, nested ones draw from it.
thread_local int64_t t_elementsLeft = 0;
thread_local int t_arrayDepth = 0;

bool TakeDrawnElement()
{
    if (CInstanceBoxScope::InPass())
        return CInstanceBoxScope::TakeElement();
    if (t_elementsLeft <= 0)
        return false;
    --t_elementsLeft;
    return true;
}

class ElementBudget {
public:
    ElementBudget()
    {
        if (t_arrayDepth++ == 0)
            t_elementsLeft = CInstanceDraw::kMaxDrawnElements;
    }
    ~ElementBudget() { --t_arrayDepth; }
    ElementBudget(const ElementBudget&) = delete;
    ElementBudget& operator=(const ElementBudget&) = delete;
};

// Calls fn(column, row, shifted element box) for every element whose box meets the view, in
// column-then-row order, while the element budget lasts; false when it ran out first. Offsets
// grow linearly with the indices, so the columns and, in each, the rows that can meet the view
// are found directly; the cost follows the elements shown.
template <typename Fn>
bool ForEachVisibleElement(const STRUCT_INSTANCE& instance, const ViewBox& view, Fn&& fn)
{
    if (instance.ColumnCount <= 0 || instance.RowCount <= 0)
        return true;
    const EntityBox& element = instance.ElementBox;
    const STRUCT_POINT2D origin = CInstanceMath::ElementOffset(instance, 0, 0);
    const STRUCT_POINT2D colStep = Minus(CInstanceMath::ElementOffset(instance, 1, 0), origin);
    const STRUCT_POINT2D rowStep = Minus(CInstanceMath::ElementOffset(instance, 0, 1), origin);
    // The boxes of a column lie within the box of its first and last element.
    EntityBox column = element;
    column.Merge(Shifted(element, Minus(CInstanceMath::ElementOffset(instance, 0, instance.RowCount - 1), origin)));
    int32_t firstColumn, lastColumn;
    IndexRange(column, origin, colStep, view, instance.ColumnCount, firstColumn, lastColumn);
    for (int32_t i = firstColumn; i <= lastColumn; ++i) {
        const STRUCT_POINT2D columnStart = CInstanceMath::ElementOffset(instance, i, 0);
        int32_t firstRow, lastRow;
        IndexRange(element, columnStart, rowStep, view, instance.RowCount, firstRow, lastRow);
        for (int32_t j = firstRow; j <= lastRow; ++j) {
            const EntityBox box = Shifted(element, CInstanceMath::ElementOffset(instance, i, j));
            if (IsOutside(box, view))
                continue;
            if (!CInstanceBoxScope::HasDrawCalls(1) || !TakeDrawnElement())
                return false;
            fn(i, j, box);
        }
    }
    return true;
}

}  // namespace

std::u16string CInstanceDraw::LabelText(const std::string& name)
{
    size_t length = std::min<size_t>(name.find('\0'), name.size());
    if (length > 255) {
        length = 255;
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80)
            --length;
    }
    const QString text = QString::fromUtf8(name.data(), static_cast<qsizetype>(length));
    return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size()));
}

void CInstanceDraw::Draw(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                         const CCoordinateTrans* trans, const CLayerTable* layers, CEntityDataMgr* dataMgr,
                         STRUCT_INSTANCE* instance, int32_t drawState)
{
    const CPaintBatch::Scope batch;
    if (dc == nullptr || apBufferGraph == nullptr || trans == nullptr || instance == nullptr)
        return;
    if (IsCellOnDrawPath(instance->CellHandle)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CInstanceDraw::Draw Reference Cycle! CellHandle:%u",
                                         instance->CellHandle);
        return;
    }
    switch (instance->ShowFlag) {
    case 0: DrawBoxAndElememt(dc, rect, apBufferGraph, trans, layers, dataMgr, instance, drawState); break;
    case 1: DrawElememt(dc, rect, apBufferGraph, trans, layers, dataMgr, instance, drawState); break;
    case 2: DrawBox(dc, rect, apBufferGraph, trans, layers, dataMgr, instance, drawState); break;
    default: break;
    }
}

void CInstanceDraw::DrawBox(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                            const CCoordinateTrans* trans, const CLayerTable* layers, CEntityDataMgr* dataMgr,
                            STRUCT_INSTANCE* instance, int32_t drawState)
{
    const CPaintBatch::Scope batch;
    if (dc == nullptr || apBufferGraph == nullptr || trans == nullptr || instance == nullptr)
        return;
    const EntityBox whole = CInstanceMath::GetBox(dataMgr, *instance);
    ViewBox view;
    if (!GetViewBox(dc, rect, trans, view))
        return;
    ElementBudget budget;
    // Boxes wholly outside the window leave no pixel; they are passed over.
    const bool all = ForEachVisibleElement(*instance, view, [&](int32_t, int32_t, const EntityBox& box) {
        DrawElementBox(dc, rect, apBufferGraph, trans, layers, *instance, box, drawState);
    });
    if (!all) {
        CInstanceBoxScope::NoteOutlinedArray(dataMgr, instance->CellHandle);
        DrawElementBox(dc, rect, apBufferGraph, trans, layers, *instance, whole, drawState);
    }
    DrawLabel(dc, rect, apBufferGraph, trans, *instance, 6.0f);
}

void CInstanceDraw::DrawBoxAndElememt(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                      const CCoordinateTrans* trans, const CLayerTable* layers,
                                      CEntityDataMgr* dataMgr, STRUCT_INSTANCE* instance, int32_t drawState)
{
    const CPaintBatch::Scope batch;
    if (dc == nullptr || apBufferGraph == nullptr || trans == nullptr || instance == nullptr)
        return;
    const EntityBox whole = CInstanceMath::GetBox(dataMgr, *instance);
    ViewBox view;
    if (!GetViewBox(dc, rect, trans, view))
        return;
    ElementBudget budget;
    const EntityBox& element = instance->ElementBox;
    // kx * ky of 500 or more: the element is too small to show detail. Kept in floating point,
    // so an element of no width or height counts as small instead of dividing into an integer.
    const double kx = std::floor(std::fabs((view.right - view.left) / (element.MaxX - element.MinX)));
    const double ky = std::floor(std::fabs((view.top - view.bottom) / (element.MaxY - element.MinY)));
    const bool small = kx * ky >= 500.0;
    // The cell is copied only when its figures are to be drawn: elements shown as boxes need
    // nothing of it (10^4 small placements of a cell of 10^3 shapes copied 10^7 shapes a repaint).
    std::unique_ptr<STRUCT_CELL> cell;
    if (instance->ColumnCount > 0 && instance->RowCount > 0) {
        const bool found = dataMgr != nullptr && (small ? dataMgr->ReadCell(instance->CellHandle, [](const STRUCT_CELL&) {})
                                                        : (cell = CopyCellWithoutHistory(dataMgr, instance->CellHandle)) != nullptr);
        if (!found) {
            CKernelLog::GetInstance()->Write(LOG_ERROR, "CInstanceDraw::DrawBoxAndElememt Not Find Cell! CellHandle:%u",
                                             instance->CellHandle);
            return;
        }
    }
    // An element's figures are drawn while the pass can pay a call for each of its entities and
    // one for its box; past that its box alone stands for it.
    const int64_t cost = cell ? static_cast<int64_t>(cell->EntityList.size()) + 1 : 1;
    const bool all = ForEachVisibleElement(*instance, view, [&](int32_t i, int32_t j, const EntityBox& box) {
        if (!small && CInstanceBoxScope::HasDrawCalls(cost))
            CEntityDrawFactory::DrawPlacedCell(dc, rect, apBufferGraph, trans, layers, dataMgr, *cell, *instance, i, j,
                                               box, drawState);
        else if (!small)
            CInstanceBoxScope::NoteOutlinedArray(dataMgr, instance->CellHandle);
        DrawElementBox(dc, rect, apBufferGraph, trans, layers, *instance, box, drawState);
    });
    if (!all) {
        CInstanceBoxScope::NoteOutlinedArray(dataMgr, instance->CellHandle);
        DrawElementBox(dc, rect, apBufferGraph, trans, layers, *instance, whole, drawState);
    }
    DrawLabel(dc, rect, apBufferGraph, trans, *instance, 8.0f);
}

void CInstanceDraw::DrawElememt(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                const CCoordinateTrans* trans, const CLayerTable* layers, CEntityDataMgr* dataMgr,
                                STRUCT_INSTANCE* instance, int32_t drawState)
{
    const CPaintBatch::Scope batch;
    if (dc == nullptr || apBufferGraph == nullptr || trans == nullptr || instance == nullptr)
        return;
    std::unique_ptr<STRUCT_CELL> cell = CopyCellWithoutHistory(dataMgr, instance->CellHandle);
    if (!cell) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CInstanceDraw::DrawElememt Not Find Cell! CellHandle:%u",
                                         instance->CellHandle);
        return;
    }
    const EntityBox whole = CInstanceMath::GetBox(dataMgr, *instance);
    ViewBox view;
    if (!GetViewBox(dc, rect, trans, view))
        return;
    ElementBudget budget;
    // Elements wholly outside the window leave no pixel; they are passed over.
    const int64_t cost = static_cast<int64_t>(cell->EntityList.size()) + (instance->IsPick ? 1 : 0);
    const bool all = ForEachVisibleElement(*instance, view, [&](int32_t i, int32_t j, const EntityBox& box) {
        if (CInstanceBoxScope::HasDrawCalls(cost)) {
            CEntityDrawFactory::DrawPlacedCell(dc, rect, apBufferGraph, trans, layers, dataMgr, *cell, *instance, i, j,
                                               box, drawState);
            if (instance->IsPick)
                DrawElementBox(dc, rect, apBufferGraph, trans, layers, *instance, box, drawState);
        } else {
            CInstanceBoxScope::NoteOutlinedArray(dataMgr, instance->CellHandle);
            DrawElementBox(dc, rect, apBufferGraph, trans, layers, *instance, box, drawState);
        }
    });
    if (!all) {
        CInstanceBoxScope::NoteOutlinedArray(dataMgr, instance->CellHandle);
        DrawElementBox(dc, rect, apBufferGraph, trans, layers, *instance, whole, drawState);
    }
}

void CInstanceDraw::DrawByMatrix(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                 const CCoordinateTrans* trans, const CLayerTable* layers, CEntityDataMgr* dataMgr,
                                 STRUCT_INSTANCE* instance, const CMatrix3& matrix, int32_t drawState)
{
    const CPaintBatch::Scope batch;
    if (instance == nullptr)
        return;
    const EntityBox box = CInstanceMath::GetBox(dataMgr, *instance);
    STRUCT_RECTANGLE frame(STRUCT_POINT2D(box.MinX, box.MaxY), STRUCT_POINT2D(box.MaxX, box.MinY), 0);
    CRectangleMath::TransByMatrix(matrix, frame);
    CEntityDrawFactory::DrawRectangle(dc, rect, apBufferGraph, trans, layers, &frame, drawState);
}

}  // namespace Travine
