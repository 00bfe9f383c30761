#pragma once
// Geometry of cells (kind 13: the set of their entities) and of cell references (kind 11: copies
// of the cell named by CellHandle, placed singly or as an array). A reference's box is computed
// from a deep copy of its cell taken from the data manager, so the box, inside-box test and hit
// test of a reference (or of a cell holding one) must never be asked for while the caller holds
// that manager's lock. Walks through references stop at a cell that is already being walked, so
// a reference cycle cannot recurse without end.

#include "entity/EntityMath.h"

namespace Travine {

class CCellMath {
public:
    // Merge of the boxes of all entities; the zero box for an empty cell or an inverted result.
    static EntityBox GetBox(CEntityDataMgr* dataMgr, const STRUCT_CELL& cell);
    static bool IsInBox(CEntityDataMgr* dataMgr, const EntityBox& pickBox, const STRUCT_CELL& cell);
    static bool IsTypeInFilter(int32_t mask, const STRUCT_CELL& cell);
    // True when some entity is hit, tried in list order; false for an empty cell.
    static bool HitTest(CEntityDataMgr* dataMgr, const STRUCT_POINT2D& pick, double aperture, double pixelSize,
                        const STRUCT_CELL& cell);

    // The same operation of CEntityMath applied to every entity in list order.
    static void Mirror(const STRUCT_POINT2D& p1, const STRUCT_POINT2D& p2, STRUCT_CELL& cell);
    static void Move(const STRUCT_POINT2D& from, const STRUCT_POINT2D& to, STRUCT_CELL& cell);
    static void Rotate(const STRUCT_POINT2D& center, double angle, STRUCT_CELL& cell);
    static void Scale(const STRUCT_POINT2D& center, double factor, STRUCT_CELL& cell);
    static void TransByMatrix(const CMatrix3& matrix, STRUCT_CELL& cell);
};

class CInstanceMath {
public:
    // Box of the whole array; refreshes ElementBox. The zero box (ElementBox untouched) when the
    // referenced cell cannot be found, when no data manager is given, or when the reference
    // closes a cycle. The element box is the box of the placed corners of the cell's box
    // (PlaceBox of OutlineBox), whatever the placement: it holds the placed content, and is its
    // box for turns by multiples of 90 degrees. The cost follows the cells, not the placements.
    static EntityBox GetBox(CEntityDataMgr* dataMgr, STRUCT_INSTANCE& instance);
    // The box of the whole array whose element (0, 0) has the given box.
    static EntityBox ArrayBox(const STRUCT_INSTANCE& instance, const EntityBox& element);
    // The box of the placed corners of a box given in the referenced cell's coordinates.
    static EntityBox PlaceBox(const STRUCT_INSTANCE& instance, const EntityBox& box);
    // The box of the cell in its own coordinates, its references measured by the same rule
    // (their cells' OutlineBox placed with PlaceBox): one copy per cell and pass, whatever the
    // number of paths to it. The zero box for no cell or one that would close a cycle.
    static EntityBox OutlineBox(CEntityDataMgr* dataMgr, uint32_t cellHandle);
    // As OutlineBox; found tells a cell measured from no cell (or one that would close a cycle).
    static EntityBox OutlineBox(CEntityDataMgr* dataMgr, uint32_t cellHandle, bool& found);
    // Appends the corners of the array box: (min x, min y), (max x, min y), (max x, max y),
    // (min x, max y).
    static void GetBoxCorners(CEntityDataMgr* dataMgr, STRUCT_INSTANCE& instance, std::vector<STRUCT_POINT2D>& points);
    static bool IsInBox(CEntityDataMgr* dataMgr, const EntityBox& pickBox, STRUCT_INSTANCE& instance);
    // A reference passes every pick filter.
    static bool IsTypeInFilter(int32_t mask, const STRUCT_INSTANCE& instance) { return true; }
    // Hit inside the array box; the aperture only widens the quick rejection.
    static bool HitTest(CEntityDataMgr* dataMgr, const STRUCT_POINT2D& pick, double aperture, STRUCT_INSTANCE& instance);

    // Placement changes only; the referenced cell is never touched.
    static void Mirror(const STRUCT_POINT2D& p1, const STRUCT_POINT2D& p2, STRUCT_INSTANCE& instance);
    static void Rotate(const STRUCT_POINT2D& center, double angle, STRUCT_INSTANCE& instance);
    static void Scale(const STRUCT_POINT2D& center, double factor, STRUCT_INSTANCE& instance);
    // Maps DesPoint only.
    static void TransByMatrix(const CMatrix3& matrix, STRUCT_INSTANCE& instance);
    static void MoveBy(double dx, double dy, STRUCT_INSTANCE& instance);

    // Applies the placement of element (column, row) to a copy of a referenced cell's content:
    // mirror about the x axis when IsMirror, rotate by Angle and scale by Scale about the
    // origin (line widths too, see ScaleWidths), then move to DesPoint plus the element's offset.
    static void PlaceCell(const STRUCT_INSTANCE& instance, int32_t column, int32_t row, STRUCT_CELL& cell);
    // The same placement of one entity (a copy the caller owns), as PlaceCell places each.
    static void PlaceEntity(const STRUCT_INSTANCE& instance, int32_t column, int32_t row, STRUCT_ENTITY* entity);
    // A turn by a multiple of 90 degrees (radians; within 1e-9 of a quarter turn): the placed
    // box of a box's corners is then the box of the placed content.
    static bool IsRightAngle(double angle);
    // What a reference's magnification does to widths, beside the scaling of its geometry: the
    // LineWidth of lines, rectangles and polygon lines (with a polygon line's extensions; not
    // those with IsAbsoluteWidth), and of
    // the members of a cell, is multiplied by the factor's magnitude. References inside keep
    // their own widths; their Scale carries the factor on. The editor's own scaling keeps widths.
    static void ScaleWidths(double factor, STRUCT_ENTITY* entity);
    // The offset of element (column, row) from DesPoint; a zero-length direction adds nothing.
    static STRUCT_POINT2D ElementOffset(const STRUCT_INSTANCE& instance, int32_t column, int32_t row);
};

// One pass over cells that do not change meanwhile (a repaint, a zoom to fit, a pick). While a
// scope lives on a thread, the box of each cell measured on that thread (OutlineBox) is
// remembered by data manager and cell, so every reference of the pass, at whatever placement and
// depth, costs one placed box: a layout built by doubling, each cell placing the next twice, has
// 2^n paths to its last cell and n cells to measure. A box whose computation met a reference
// cycle is not remembered. Scopes nest; the boxes are forgotten when the outermost one ends, so
// a pass that changes cells must not run inside one.
//
// The outermost scope is also one pass's drawing budget, counted in shapes: at most
// kPassDrawCalls drawing calls (shapes painted, boxes outlined) and at most kPassBudget reference
// elements visited, however many references a layout nests. What lies beyond is outlined:
// arrays drawn as their whole box, elements as theirs. When a pass outlined anything, the end of
// the pass says so in the log, once per document.
class CInstanceBoxScope {
public:
    static constexpr int64_t kPassBudget = 100000;
    // The drawing calls (shapes painted, boxes outlined) one pass may make.
    static constexpr int64_t kPassDrawCalls = 50000;

    CInstanceBoxScope();
    ~CInstanceBoxScope();
    CInstanceBoxScope(const CInstanceBoxScope&) = delete;
    CInstanceBoxScope& operator=(const CInstanceBoxScope&) = delete;

    // Whether a pass is under way on this thread.
    static bool InPass();
    // Takes one element from the pass's drawing budget; false when it is spent.
    static bool TakeElement();
    // Takes one drawing call from the pass's budget; false when it is spent (outside a pass:
    // always true).
    static bool TakeDrawCall();
    // Whether the pass has at least count drawing calls left (outside a pass: true).
    static bool HasDrawCalls(int64_t count);
    // The drawing calls the last pass that ended on this thread made.
    static int64_t LastPassDrawCalls();
    static void SetDrawCallBudgetForTesting(int64_t budget);
    // Counts an array of the document drawn as its box for the pass's log line.
    static void NoteOutlinedArray(CEntityDataMgr* dataMgr, uint32_t cellHandle);
    // Tests: the element budget of the pass under way, to reach it with small layouts.
    static void SetPassBudgetForTesting(int64_t budget);
};

}  // namespace Travine
