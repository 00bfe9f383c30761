#pragma once
// Records of the design database (the library of layouts put aside for reuse): one entry per
// imported or created layout, its cells ("children") and their entities ("items"), and the
// seven per-cell and per-entry counts. Plain values with deep copies; every operation of the
// database hands them out as copies.

#include "entity/EntityStruct.h"

#include <cstdint>
#include <map>
#include <string>

namespace Travine {

// Seven counts, in the order the index file writes them. Each is 16 bits wide; the database
// stops a count at 0 and at 65535 rather than letting it wrap.
struct STRUCT_DATA_BASE_STATISTICS_INFO {
    uint16_t PointCount = 0;          // type 1
    uint16_t LineCount = 0;           // types 2 and 4
    uint16_t RectangleCount = 0;      // type 3
    uint16_t PolygonRegionCount = 0;  // type 5
    uint16_t CircleCount = 0;         // types 6 to 9 (and 10 when an entry is built from an import)
    uint16_t SRefCount = 0;           // type 11 with one row and one column
    uint16_t ARefCount = 0;           // type 11 with more rows or columns
    bool operator==(const STRUCT_DATA_BASE_STATISTICS_INFO&) const = default;
};

// Kind of a child item, stored as an unsigned 16-bit value.
enum ENUM_DATA_BASE_STRUCT_TYPE : uint16_t {
    DATA_BASE_STRUCT_OTHER = 0,  // not counted
    DATA_BASE_STRUCT_SHAPE = 1,  // entity types 1 to 10
    DATA_BASE_STRUCT_SREF = 2,   // single cell reference
    DATA_BASE_STRUCT_AREF = 3,   // cell-reference array
};

// One entity of a cell.
struct DataBaseChildItemRecord {
    uint16_t ChildItemStructType = DATA_BASE_STRUCT_OTHER;  // an ENUM_DATA_BASE_STRUCT_TYPE
    uint32_t ChildItemEntityHandle = 0;
    std::string ChildItemName;  // empty for shapes; "<InstanceName>SREF" or "<InstanceName>AREF(r*c)"
    bool operator==(const DataBaseChildItemRecord&) const = default;
};

// One cell of an entry; items keyed by entity handle.
struct DataBaseChildStructRecord {
    uint32_t CellHandle = 0;
    std::string ChildName;
    std::map<uint32_t, DataBaseChildItemRecord> ChildItemList;
    STRUCT_DATA_BASE_STATISTICS_INFO Statistics;
    bool operator==(const DataBaseChildStructRecord&) const = default;
};

// One library entry. EntityFilePath (the entry's project file) is its identity; MasterName is
// what the user sees (the file stem until renamed).
struct DataBaseMasterStructRecord {
    std::string MasterName;
    std::string EntityFilePath;
    std::map<uint32_t, DataBaseChildStructRecord> ChildList;
    STRUCT_DATA_BASE_STATISTICS_INFO Statistics;  // totals of the entry
    bool operator==(const DataBaseMasterStructRecord&) const = default;
};

using DataBaseMasterStructMap = std::map<std::string, DataBaseMasterStructRecord>;

// The count of a plain shape of this type (types 1 to 9); null for every other type,
// references and torus arcs included.
uint16_t STRUCT_DATA_BASE_STATISTICS_INFO::*EditedEntityCount(int32_t entityType);

// The item an entity of an imported layout becomes and the count it raises (null for none):
// types 1 to 10 are shapes, 11 a single reference or an array by its row and column counts.
struct DataBaseImportedItem {
    DataBaseChildItemRecord Item;
    uint16_t STRUCT_DATA_BASE_STATISTICS_INFO::*Count = nullptr;
};
DataBaseImportedItem ClassifyImportedEntity(const STRUCT_ENTITY& entity);
// The same for an entity drawn into or taken out of a cell of a library document: types 1 to 9
// are shapes and 11 a reference as above; a torus arc and every other type raise no count.
DataBaseImportedItem ClassifyEditedEntity(const STRUCT_ENTITY& entity);

// One up or one down, stopping at 65535 and at 0.
void RaiseCount(uint16_t& count);
void LowerCount(uint16_t& count);

}  // namespace Travine
