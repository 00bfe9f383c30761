#pragma once
// Reference cycles among a list of cells, found in one walk over all cells and references (time
// linear in their number), for checks over a whole layout at once, such as after an import. The
// data manager's own checks answer for one new reference at a time.

#include "entity/EntityStruct.h"

#include <memory>
#include <optional>
#include <vector>

namespace Travine {

// A reference from the holding cell to the referenced one; both point into the list given.
struct CellReference {
    const STRUCT_CELL* Holder = nullptr;
    const STRUCT_CELL* Target = nullptr;
};

// Of the references that lie on a cycle (a cell placing itself, directly or through others), the
// one of the smallest (holder handle, target handle); none when the references form no cycle.
// References resolve by CellHandle to the first cell of the list with that handle; a reference
// to a handle no cell has, an entry that is not a cell, and a cell that shares an earlier cell's
// handle (with its references) are passed over.
std::optional<CellReference> FindReferenceCycle(const std::vector<std::unique_ptr<STRUCT_CELL>>& cells);
// The same over references already resolved to their cells (null ends are passed over), for a
// caller that has them at hand and need not walk every entity of every cell.
std::optional<CellReference> FindReferenceCycle(const std::vector<CellReference>& references);

// The most cells on one chain of references (a cell that places none: 1; a cell placing one that
// places a third: 3), over references that form no cycle (FindReferenceCycle found none); 0 for
// no references. Linear in the number of cells and references; null ends are passed over.
size_t LongestReferenceChain(const std::vector<CellReference>& references);

}  // namespace Travine
