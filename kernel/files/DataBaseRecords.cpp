/*
 * Sorts layout entities into the item kinds and counts the design database keeps, and moves such a
 * count by one without letting it wrap. Classifying hands back a pointer to the count member
 * instead of changing a total, so a caller can apply one answer to a cell's counts and to its
 * entry's. The imported and edited variants share one path and differ in how they treat a torus
 * arc.
 */
#include "files/DataBaseRecords.h"

#include <limits>

namespace Travine {

using StatisticsCount = uint16_t STRUCT_DATA_BASE_STATISTICS_INFO::*;

StatisticsCount EditedEntityCount(int32_t entityType)
{
    switch (entityType) {
    case ENTITY_POINT:
        return &STRUCT_DATA_BASE_STATISTICS_INFO::PointCount;
    case ENTITY_LINE:
    case ENTITY_POLYGON_LINE:
        return &STRUCT_DATA_BASE_STATISTICS_INFO::LineCount;
    case ENTITY_RECTANGLE:
        return &STRUCT_DATA_BASE_STATISTICS_INFO::RectangleCount;
    case ENTITY_POLYGON_REGION:
        return &STRUCT_DATA_BASE_STATISTICS_INFO::PolygonRegionCount;
    case ENTITY_ELLIPSE:
    case ENTITY_CIRCLE:
    case ENTITY_TORUS:
    case ENTITY_ARC:
        return &STRUCT_DATA_BASE_STATISTICS_INFO::CircleCount;
    default:
        return nullptr;
    }
}

DataBaseImportedItem ClassifyImportedEntity(const STRUCT_ENTITY& entity)
{
    // An entity that matches no branch goes back as built here: its handle, kind OTHER and a null
    // Count.
    DataBaseImportedItem result;
    result.Item.ChildItemEntityHandle = entity.Handle;
    if (entity.EntityType == ENTITY_TORUS_ARC) {
        result.Item.ChildItemStructType = DATA_BASE_STRUCT_SHAPE;
        result.Count = &STRUCT_DATA_BASE_STATISTICS_INFO::CircleCount;
    } else if (entity.EntityType == ENTITY_INSTANCE) {
        // The type code alone does not prove the record is an instance.
        const auto* instance = dynamic_cast<const STRUCT_INSTANCE*>(&entity);
        if (!instance)
            return result;
        // An instance named PAD becomes "PADSREF" when it is 1 by 1, and "PADAREF(2*3)" with 2
        // rows and 3 columns.
        if (instance->RowCount == 1 && instance->ColumnCount == 1) {
            result.Item.ChildItemStructType = DATA_BASE_STRUCT_SREF;
            result.Item.ChildItemName = instance->InstanceName + "SREF";
            result.Count = &STRUCT_DATA_BASE_STATISTICS_INFO::SRefCount;
        } else {
            result.Item.ChildItemStructType = DATA_BASE_STRUCT_AREF;
            result.Item.ChildItemName = instance->InstanceName + "AREF(" + std::to_string(instance->RowCount) + "*" +
                                        std::to_string(instance->ColumnCount) + ")";
            result.Count = &STRUCT_DATA_BASE_STATISTICS_INFO::ARefCount;
        }
    } else if (StatisticsCount count = EditedEntityCount(entity.EntityType)) {
        result.Item.ChildItemStructType = DATA_BASE_STRUCT_SHAPE;
        result.Count = count;
    }
    return result;
}

DataBaseImportedItem ClassifyEditedEntity(const STRUCT_ENTITY& entity)
{
    // Returned before the shared path, which would count a torus arc as a circle.
    if (entity.EntityType == ENTITY_TORUS_ARC) {
        DataBaseImportedItem result;
        result.Item.ChildItemEntityHandle = entity.Handle;
        return result;
    }
    return ClassifyImportedEntity(entity);
}

void RaiseCount(uint16_t& count)
{
    if (count < std::numeric_limits<uint16_t>::max())
        ++count;
}

void LowerCount(uint16_t& count)
{
    // An unsigned decrement at 0 would give 65535.
    if (count > 0)
        --count;
}

}  // namespace Travine
