/*
 * Defines a CopyReferencedCell that ignores its arguments and returns null.
 */
#include "entity/EntityStruct.h"

namespace Travine {
class CEntityDataMgr;
std::unique_ptr<STRUCT_CELL> CopyReferencedCell(CEntityDataMgr*, uint32_t) { return nullptr; }
}  // namespace Travine
