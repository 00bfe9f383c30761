/*
 * Turns calls that carry plain ids and handles into work on live documents. A call typically looks
 * up the document by its id, and for selection, drawing and editor commands also the cell view by
 * its cell handle, then passes the parts it needs (entity data, layer table, selection, display)
 * to the object that does the work. A failed lookup is logged and ends the call with false or
 * another neutral result. When the document is registered as a design-library structure, creating,
 * deleting and renaming cells is repeated in the library after the document has accepted the
 * change. Closing such a document queues a write task instead of destroying it here.
 */
#include "interface/EntityOperationInterface.h"

#include "Common/Log/KernelLog.h"
#include "editor/CopyBoardAcrossCell.h"
#include "entity/EntityAttributeJson.h"
#include "entity/EntityHandleCounter.h"
#include "files/DataBaseMgr.h"
#include "files/EntityData2GeomSegShapes.h"
#include "files/DataFileMgr.h"
#include "files/TRVDataFile.h"
#include "foundation/SystemConfig.h"
#include "interface/FacadeMiss.h"

#include <set>

namespace Travine {

namespace {

CKernelLog* Log()
{
    return CKernelLog::GetInstance();
}

// Returns shared ownership, so the document lives at least until the caller drops the result. On a
// miss the result is null, the miss is logged under the operation name, and the user's text is set
// only if the caller passed a message pointer.
std::shared_ptr<CEntityOperation> FindDocument(const char* operation, uint32_t id, std::string* message = nullptr)
{
    auto document = CEntityOperationMgr::GetInstance()->GetEntityOperationObject(id);
    if (!document) {
        if (message)
            *message = kEntityOperationMissMessage;
        LogEntityOperationMiss(operation, id);
    }
    return document;
}

// Holds the document together with one of its views, so both stay alive for the whole call. It
// converts to true only when both were found; a document without the view counts as a miss.
struct DocumentView {
    std::shared_ptr<CEntityOperation> document;
    std::shared_ptr<CCellView> view;
    explicit operator bool() const { return document && view; }
};

// The view is looked up only after the document is found, so a miss leaves one log entry and one
// message, for the first step that failed. When only the view is missing, the document is still
// set in the result, which is why callers test the whole object.
DocumentView FindCellView(const char* operation, uint32_t id, uint32_t cellHandle, std::string* message = nullptr)
{
    DocumentView found;
    found.document = FindDocument(operation, id, message);
    if (!found.document)
        return found;
    found.view = found.document->GetCellView(cellHandle);
    if (!found.view) {
        if (message)
            *message = kCellViewMissMessage;
        LogCellViewMiss(operation, id, cellHandle);
    }
    return found;
}

// True while the library cache holds an entry for this document id. DestroyEntityOperationObject
// removes that entry, after which edits are no longer repeated in the library.
bool ShowsLibraryStructure(uint32_t id)
{
    return CDataBaseMgr::GetInstance()->GetCache().HasMasterStruct(id);
}

// Builds the record the user interface sees from a layer table entry. The colour does not come
// from the layer but from the system configuration.
STRUCT_LAYER_UI_INFO LayerRecord(const STRUCT_LAYER_INFO& layer, uint32_t layerId)
{
    const auto& colours = CSystemConfig::GetInstance()->GetLayerColorSetting()->LayerFillColor;
    STRUCT_LAYER_UI_INFO record;
    record.LayerID = layerId;
    // The id wraps around the colour list, so ids beyond its end reuse colours: with a list of 10,
    // layer 23 gets entry 3, the same as layers 3 and 13. The list must not be empty, since its
    // size is the divisor.
    record.LayerColor = colours[layerId % colours.size()];
    record.LayerName = layer.LayerName;
    record.IsShow = layer.IsShow;
    return record;
}

// Result of GetEntityAttribute when the document or the cell view is not found.
constexpr uint32_t kNoEntityCode = 14;
// The one command type whose status GetCommandStatus answers from the copy board, without looking
// at a document.
constexpr uint32_t kPasteCommand = 404;

}  // namespace

// The function-local static is built on the first call, and the language guarantees that this
// happens once even if threads race. Callers get a pointer they must not delete.
CTravineEntityOperationInterface* CTravineEntityOperationInterface::GetInstance()
{
    static CTravineEntityOperationInterface instance;
    return &instance;
}

// ---- documents and cells ----

uint32_t CTravineEntityOperationInterface::CreateEntityOperationObject()
{
    return CEntityOperationMgr::GetInstance()->CreateEntityOperationObject();
}

// An ordinary document is destroyed at once. A library structure has to be written back first, so
// it is only unlinked from the library and handed to the data-file worker as a write task; this
// method does not destroy it.
void CTravineEntityOperationInterface::DestroyEntityOperationObject(uint32_t id, bool isDataBase)
{
    if (!isDataBase) {
        CEntityOperationMgr::GetInstance()->DestroyEntityOperationObject(id);
        return;
    }
    CDataBaseCache& cache = CDataBaseMgr::GetInstance()->GetCache();
    // An id that is not registered in the library has no structure name to write to, so the call
    // ends with a log entry and changes nothing.
    if (!cache.HasMasterStruct(id)) {
        Log()->Write(LOG_ERROR,
                     "CTravineEntityOperationInterface::DestroyEntityOperationObject Not Find EntityOperationObjectID! "
                     "EntityOperationObjectID:%u",
                     id);
        return;
    }
    const auto document = FindDocument("CTravineEntityOperationInterface::DestroyEntityOperationObject", id);
    // The library still lists the id but the document is gone. There is nothing to write, so only
    // the leftover entry is dropped.
    if (!document) {
        cache.RemoveMasterStruct(id);
        return;
    }
    DataFileTask task;
    task.TaskType = DATA_FILE_TASK_WRITE;
    task.EntityOperationObjectID = id;
    // The name must be read before RemoveMasterStruct below, because it is stored in the entry
    // which that call removes.
    task.FilePath = cache.GetMasterStructName(id);
    task.IsDataBase = true;
    // Marked and unlinked before the worker can see the task: a failed save links the document
    // again and clears the mark, and that must not be undone here afterwards.
    document->SetSavePending(true);
    cache.RemoveMasterStruct(id);
    CDataFileMgr::GetInstance()->PostTask(task);
}

// A cellHandle of 0 asks for a new cell; any other value is passed on as it is and adds nothing to
// the library. Handle and name are passed by reference, so the document can hand back the values
// it settled on.
bool CTravineEntityOperationInterface::CreateCell(uint32_t id, uint32_t& cellHandle, std::string& cellName)
{
    const auto document = FindDocument("CTravineEntityOperationInterface::CreateCell", id);
    if (!document)
        return false;
    // Remembered before the call below, which receives cellHandle by reference and may change it.
    // Testing the handle afterwards could not tell a new cell from an existing one.
    const bool isNew = cellHandle == 0;
    if (!document->CreateCell(cellHandle, cellName)) {
        Log()->Write(LOG_ERROR, "CTravineEntityOperationInterface::CreateCell Failed! EntityOperationObjectID:%u", id);
        return false;
    }
    if (isNew && ShowsLibraryStructure(id)) {
        // The library gets the cell object itself, fetched by the handle that creation left in
        // cellHandle. Its result becomes the result of this call, so false can also mean that the
        // document has the cell but the library step failed.
        const auto cell = document->GetEntityDataMgr()->GetCellByHandle(cellHandle);
        return CDataBaseMgr::GetInstance()->CreateChildStruct(id, cell.get());
    }
    return true;
}

// The document comes first, and the library follows only if it agreed. With deleteCell false the
// library structure is left alone, whatever the document does with the flag.
bool CTravineEntityOperationInterface::DeleteCell(uint32_t id, uint32_t cellHandle, bool deleteCell)
{
    const auto document = FindDocument("CTravineEntityOperationInterface::DeleteCell", id);
    if (!document)
        return false;
    if (!document->DeleteCell(cellHandle, deleteCell)) {
        Log()->Write(LOG_ERROR, "CTravineEntityOperationInterface::DeleteCell Failed! EntityOperationObjectID:%u", id);
        return false;
    }
    if (deleteCell && ShowsLibraryStructure(id))
        return CDataBaseMgr::GetInstance()->DeleteChildStruct(id, cellHandle);
    return true;
}

// If the document refuses the new name, the library is not touched, so it never takes a name the
// document has rejected. A false from the library step does not take back the rename in the
// document.
bool CTravineEntityOperationInterface::RenameCell(uint32_t id, uint32_t cellHandle, const std::string& newName)
{
    const auto document = FindDocument("CTravineEntityOperationInterface::RenameCell", id);
    if (!document)
        return false;
    if (!document->GetEntityDataMgr()->RenameCell(cellHandle, newName)) {
        Log()->Write(LOG_ERROR, "CTravineEntityOperationInterface::RenameCell Failed! EntityOperationObjectID:%u", id);
        return false;
    }
    if (ShowsLibraryStructure(id))
        return CDataBaseMgr::GetInstance()->RenameChildStruct(id, cellHandle, newName);
    return true;
}

// Appends to the caller's list without clearing it, so pass an empty one to get just this
// document's cells. An unknown id leaves the list as it was.
void CTravineEntityOperationInterface::GetAllCellInfo(uint32_t id, std::vector<STRUCT_CELL_UI_INFO>& cells)
{
    const auto document = FindDocument("CTravineEntityOperationInterface::GetAllCellInfo", id);
    if (!document)
        return;
    std::vector<std::pair<std::string, uint32_t>> info;
    document->GetEntityDataMgr()->GetAllCellInfo(info);
    // The pairs belong to the local list, so their names can be moved out rather than copied.
    for (auto& [name, handle] : info)
        cells.push_back({std::move(name), handle});
}

namespace {

// The handles of the cells that the entities (and the nested groups among them) place.
void CollectPlaced(const std::vector<std::unique_ptr<STRUCT_ENTITY>>& entities, std::set<uint32_t>& placed)
{
    // Walks nested groups by recursion but does not follow an instance into the cell it places.
    // That cell's own content is covered when GetTopCells visits it as a cell of the document.
    for (const auto& entity : entities) {
        // Lists may hold empty slots; they must be skipped before the entity type is read.
        if (!entity)
            continue;
        if (entity->EntityType == ENTITY_INSTANCE)
            placed.insert(static_cast<const STRUCT_INSTANCE&>(*entity).CellHandle);
        else if (entity->EntityType == ENTITY_CELL)
            CollectPlaced(static_cast<const STRUCT_CELL&>(*entity).EntityList, placed);
    }
}

}  // namespace

// Top cells are those that no entity list of the document places. With cells A, B and C, where A
// places B and B places C, the placed set is {B, C} and only A is reported. If two cells place
// each other, neither is reported. Results are appended to the caller's list.
void CTravineEntityOperationInterface::GetTopCells(uint32_t id, std::vector<STRUCT_CELL_UI_INFO>& cells)
{
    const auto document = FindDocument("CTravineEntityOperationInterface::GetTopCells", id);
    if (!document)
        return;
    std::set<uint32_t> placed;
    std::vector<STRUCT_CELL_UI_INFO> candidates;
    // One walk gathers both the placed handles and the possible results. Groups are searched for
    // instances like other cells, but are not offered as results themselves.
    document->GetEntityDataMgr()->ForEachCell([&](const STRUCT_CELL& cell) {
        CollectPlaced(cell.EntityList, placed);
        if (!cell.IsGroup)
            candidates.push_back({cell.CellName, cell.Handle});
    });
    // Filtering has to wait until the walk is complete, because a cell may be placed by one that
    // is visited later. The set makes repeated placements of the same cell harmless.
    for (auto& cell : candidates)
        if (!placed.count(cell.CellHandle))
            cells.push_back(std::move(cell));
}

// An unknown id gives false, the same answer as an unmodified document; only the log tells them
// apart.
bool CTravineEntityOperationInterface::IsModified(uint32_t id)
{
    const auto document = FindDocument("CTravineEntityOperationInterface::IsModified", id);
    return document && document->GetEntityDataMgr()->IsModified();
}

// Clears the state that IsModified reports, without saving anything. An unknown id is logged and
// otherwise ignored.
void CTravineEntityOperationInterface::SetUnmodified(uint32_t id)
{
    if (const auto document = FindDocument("CTravineEntityOperationInterface::SetUnmodified", id))
        document->GetEntityDataMgr()->SetUnmodified();
}

// ---- references ----

bool CTravineEntityOperationInterface::GetDefaultCellInstanceAttribute(uint32_t id, uint32_t cellHandle,
                                                                       std::string& json, std::string& message)
{
    const auto document = FindDocument("CTravineEntityOperationInterface::GetDefaultCellInstanceAttribute", id, &message);
    if (!document)
        return false;
    // A reference needs at least two cells in the document, as the message tells the user.
    // CreateCellInstance repeats the test, since the number of cells can change between showing
    // the defaults and confirming them.
    if (document->GetEntityDataMgr()->GetCellCount() < 2) {
        message = "引用操作失败!至少要有2个图块!";
        Log()->Write(LOG_ERROR,
                     "CTravineEntityOperationInterface::GetDefaultCellInstanceAttribute Cell Count < 2! "
                     "EntityOperationObjectID:%u",
                     id);
        return false;
    }
    CEntityAttributeToJson::PackDefaultInstanceAttribute(*document->GetLayerTable(), document->GetEntityDataMgr(),
                                                         cellHandle, json);
    return true;
}

// The checks run from cheap to costly, and nothing is changed until all have passed: document,
// number of cells, then the JSON. Each failure sets a message for the user and logs the detail.
bool CTravineEntityOperationInterface::CreateCellInstance(uint32_t id, uint32_t cellHandle, const std::string& json,
                                                          std::string& message)
{
    const auto document = FindDocument("CTravineEntityOperationInterface::CreateCellInstance", id, &message);
    if (!document)
        return false;
    CEntityDataMgr* data = document->GetEntityDataMgr();
    if (data->GetCellCount() < 2) {
        message = "引用操作失败!至少要有2个图块!";
        Log()->Write(LOG_ERROR,
                     "CTravineEntityOperationInterface::CreateCellInstance Cell Count < 2! EntityOperationObjectID:%u",
                     id);
        return false;
    }
    STRUCT_INSTANCE instance;
    uint32_t order = 0;
    // Separates two kinds of failure. Left empty, the text could not be parsed as an instance;
    // filled, a field was readable but its value was out of range.
    std::string invalidField;
    if (!CJsonToEntityAttribute::UnPackInstanceAttribute(json, instance, order, &invalidField)) {
        // A number beyond what a layout holds ("1e306" as a position) is said as such.
        message = invalidField.empty() ? "解析JSON失败!" : "参数超出范围!";
        Log()->Write(LOG_ERROR,
                     "CTravineEntityOperationInterface::CreateCellInstance UnPackInstanceAttribute Failed! "
                     "EntityOperationObjectID:%u",
                     id);
        return false;
    }
    // The handle is drawn only after the JSON has been accepted, so rejected input does not use
    // one up. It must be set before CreateInstance, which receives the finished record.
    instance.Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    instance.IsInstance = true;
    // Created and snapshotted as one: a creation whose snapshot fails is undone.
    if (!data->CreateInstance(cellHandle, instance, true)) {
        message = "保存引用失败!";
        Log()->Write(LOG_ERROR, "CTravineEntityOperationInterface::CreateCellInstance Failed! EntityOperationObjectID:%u",
                     id);
        return false;
    }
    // Counted only once the instance exists, so a failed creation does not alter the statistics.
    // The pointer refers to a local record and is valid only during this call.
    CDataBaseMgr::GetInstance()->AddEntityStatistics(id, cellHandle, &instance);
    return true;
}

// ---- selection of a cell view ----

bool CTravineEntityOperationInterface::CellGroup(uint32_t id, uint32_t cellHandle, std::string& message)
{
    // The message may be filled from two places: by the lookup if the document or view is missing,
    // otherwise by the selection that carries out the grouping. CellUnGroup and MatrixCopy work
    // the same way.
    const auto found = FindCellView("CTravineEntityOperationInterface::CellGroup", id, cellHandle, &message);
    if (!found)
        return false;
    return found.view->GetSelection()->Group(found.document->GetEntityDataMgr(), found.view->GetEntityDisplay(),
                                             message);
}

bool CTravineEntityOperationInterface::CellUnGroup(uint32_t id, uint32_t cellHandle, std::string& message)
{
    const auto found = FindCellView("CTravineEntityOperationInterface::CellUnGroup", id, cellHandle, &message);
    if (!found)
        return false;
    return found.view->GetSelection()->UnGroup(found.document->GetEntityDataMgr(), found.view->GetEntityDisplay(),
                                               message);
}

bool CTravineEntityOperationInterface::MatrixCopy(uint32_t id, uint32_t cellHandle, const MatrixCopyParam& param,
                                                  std::string& message)
{
    const auto found = FindCellView("CTravineEntityOperationInterface::MatrixCopy", id, cellHandle, &message);
    if (!found)
        return false;
    return found.view->GetSelection()->MatrixCopy(found.document->GetEntityDataMgr(), found.view->GetEntityDisplay(),
                                                  param, message);
}

// Returns a code, not a bool. On a failed lookup json is left unchanged, so check the code before
// using the text.
uint32_t CTravineEntityOperationInterface::GetEntityAttribute(uint32_t id, uint32_t cellHandle, std::string& json)
{
    const auto found = FindCellView("CTravineEntityOperationInterface::GetEntityAttribute", id, cellHandle);
    if (!found)
        return kNoEntityCode;
    return found.document->GetCommandMgr()->GetEntityAttribute(found.view->GetSelection(),
                                                                found.view->GetEntityDisplay(), json);
}

// The counterpart of GetEntityAttribute. The entity type tells the command manager how the caller
// means the JSON, and the change applies to the selection of this cell's view.
bool CTravineEntityOperationInterface::SetEntityAttribute(uint32_t id, uint32_t cellHandle, uint32_t entityType,
                                                          const std::string& json)
{
    const auto found = FindCellView("CTravineEntityOperationInterface::SetEntityAttribute", id, cellHandle);
    if (!found)
        return false;
    return found.document->GetCommandMgr()->SetEntityAttribute(entityType, json, found.view->GetSelection(),
                                                                found.view->GetEntityDisplay());
}

// ---- layers ----

bool CTravineEntityOperationInterface::ChangeLayerID(uint32_t id, uint32_t layerId)
{
    const auto document = FindDocument("CTravineEntityOperationInterface::ChangeLayerID", id);
    if (!document)
        return false;
    // The layer table works with signed ids while this interface uses unsigned ones, hence the
    // casts here and in the methods below. The id is not checked at this point.
    document->GetLayerTable()->SetCurrentLayerID(static_cast<int32_t>(layerId));
    return true;
}

bool CTravineEntityOperationInterface::GetCurrentLayerID(uint32_t id, uint32_t& layerId)
{
    const auto document = FindDocument("CTravineEntityOperationInterface::GetCurrentLayerID", id);
    if (!document)
        return false;
    layerId = static_cast<uint32_t>(document->GetLayerTable()->GetCurrentLayerID());
    return true;
}

// Nothing is added to the cell here. The method picks an id that the entity data reports as
// available for this cell, reads its entry from the layer table and makes it the current layer.
bool CTravineEntityOperationInterface::CreateLayer(uint32_t id, uint32_t cellHandle, STRUCT_LAYER_UI_INFO& layer)
{
    const auto document = FindDocument("CTravineEntityOperationInterface::CreateLayer", id);
    if (!document)
        return false;
    uint32_t layerId = 0;
    if (!document->GetEntityDataMgr()->GetAvailableLayerID(cellHandle, layerId)) {
        Log()->Write(LOG_ERROR,
                     "CTravineEntityOperationInterface::CreateLayer GetAvailableLayerID Failed! "
                     "EntityOperationObjectID:%u, CellHandle:%u",
                     id, cellHandle);
        return false;
    }
    STRUCT_LAYER_INFO info;
    if (!document->GetLayerTable()->GetLayerByID(static_cast<int32_t>(layerId), info)) {
        Log()->Write(LOG_ERROR,
                     "CTravineEntityOperationInterface::CreateLayer GetLayerInfo Failed! EntityOperationObjectID:%u, "
                     "CellHandle:%u, LayerID:%u",
                     id, cellHandle, layerId);
        return false;
    }
    // Switched only after both lookups have succeeded, so a failure leaves the current layer and
    // the caller's record as they were.
    document->GetLayerTable()->SetCurrentLayerID(static_cast<int32_t>(layerId));
    layer = LayerRecord(info, layerId);
    return true;
}

// Deletes the entities on the layer through the entity data, which also receives otherCells, a
// list that may be null. The layer table entry itself is not removed here.
bool CTravineEntityOperationInterface::DeleteLayer(uint32_t id, uint32_t cellHandle, uint32_t layerId,
                                                   std::vector<std::string>* otherCells)
{
    const auto document = FindDocument("CTravineEntityOperationInterface::DeleteLayer", id);
    if (!document)
        return false;
    if (!document->GetEntityDataMgr()->DeleteAllEntityByLayerID(cellHandle, layerId, otherCells)) {
        Log()->Write(LOG_ERROR,
                     "CTravineEntityOperationInterface::DeleteLayer DeleteEntityByLayerID Failed! "
                     "EntityOperationObjectID:%u, CellHandle:%u, LayerID:%u",
                     id, cellHandle, layerId);
        return false;
    }
    CLayerTable* table = document->GetLayerTable();
    // The current layer must not stay on the one just deleted, so it falls back to layer 0. If
    // another layer is current, it is kept.
    if (table->GetCurrentLayerID() == static_cast<int32_t>(layerId))
        table->SetCurrentLayerID(0);
    return true;
}

// Unlike DeleteLayer, this leaves the current layer alone, even when it is one of the merged ids.
bool CTravineEntityOperationInterface::MergeLayer(uint32_t id, uint32_t cellHandle,
                                                  const std::vector<uint32_t>& layerIds, uint32_t targetLayerId,
                                                  std::vector<std::string>* otherCells)
{
    const auto document = FindDocument("CTravineEntityOperationInterface::MergeLayer", id);
    if (!document)
        return false;
    if (!document->GetEntityDataMgr()->MergeLayer(cellHandle, layerIds, targetLayerId, otherCells)) {
        Log()->Write(LOG_ERROR,
                     "CTravineEntityOperationInterface::MergeLayer Failed! EntityOperationObjectID:%u, CellHandle:%u",
                     id, cellHandle);
        return false;
    }
    return true;
}

// Lists the layers found for the cell, in ascending id order because they come from a set. Records
// are appended, and if a later id has no table entry the call returns false with the earlier
// records already in the list.
bool CTravineEntityOperationInterface::GetAllLayerInfo(uint32_t id, uint32_t cellHandle,
                                                       std::vector<STRUCT_LAYER_UI_INFO>& layers)
{
    const auto document = FindDocument("CTravineEntityOperationInterface::GetAllLayerInfo", id);
    if (!document)
        return false;
    std::set<uint32_t> layerIds;
    if (!document->GetEntityDataMgr()->FindAllLayerID(cellHandle, layerIds)) {
        Log()->Write(LOG_ERROR,
                     "CTravineEntityOperationInterface::GetAllLayerInfo GetAllLayerID Failed! "
                     "EntityOperationObjectID:%u, CellHandle:%u",
                     id, cellHandle);
        return false;
    }
    CLayerTable* table = document->GetLayerTable();
    // A cell without any layer in use still gets one row, the current layer, so the caller has
    // something to show and draw on.
    if (layerIds.empty())
        layerIds.insert(static_cast<uint32_t>(table->GetCurrentLayerID()));
    for (uint32_t layerId : layerIds) {
        STRUCT_LAYER_INFO info;
        if (!table->GetLayerByID(static_cast<int32_t>(layerId), info)) {
            Log()->Write(LOG_ERROR,
                         "CTravineEntityOperationInterface::GetAllLayerInfo GetLayerInfo Failed! "
                         "EntityOperationObjectID:%u, CellHandle:%u, LayerID:%u",
                         id, cellHandle, layerId);
            return false;
        }
        layers.push_back(LayerRecord(info, layerId));
    }
    return true;
}

// Visibility is kept in the layer table, which belongs to the document and not to a cell, so there
// is no cell handle here. GetAllLayerInfo reports the value as IsShow.
bool CTravineEntityOperationInterface::ShowOrHideLayer(uint32_t id, int32_t layerIndex, bool show)
{
    const auto document = FindDocument("CTravineEntityOperationInterface::ShowOrHideLayer", id);
    if (!document)
        return false;
    document->GetLayerTable()->SetLayerShow(layerIndex, show);
    return true;
}

// ---- work areas ----

bool CTravineEntityOperationInterface::GetWorkAreaParam(uint32_t id, uint32_t cellHandle,
                                                        STRUCT_WORK_AREA_PARAM& param)
{
    const auto document = FindDocument("CTravineEntityOperationInterface::GetWorkAreaParam", id);
    if (!document)
        return false;
    param = document->GetWorkAreaInfo()->GetWorkAreaParam(cellHandle);
    return true;
}

// Same name as the method above but a different question: it only tells whether the cell has a
// work area. False can also mean that the document was not found.
bool CTravineEntityOperationInterface::GetWorkAreaParam(uint32_t id, uint32_t cellHandle)
{
    const auto document = FindDocument("CTravineEntityOperationInterface::GetWorkAreaParam", id);
    return document && document->GetWorkAreaInfo()->GetWorkAreaParam(cellHandle).IsExist;
}

bool CTravineEntityOperationInterface::SetWorkAreaParam(uint32_t id, uint32_t cellHandle,
                                                        const STRUCT_WORK_AREA_PARAM& param)
{
    const auto document = FindDocument("CTravineEntityOperationInterface::SetWorkAreaParam", id);
    if (!document)
        return false;
    document->GetWorkAreaInfo()->SetWorkAreaParam(cellHandle, param);
    // The work area is kept apart from the entity data, so the entity data has to be told of the
    // change explicitly. Without this line it would not learn that the document was altered.
    document->GetEntityDataMgr()->NoteChange();
    return true;
}

// ---- editor commands and drawing ----

bool CTravineEntityOperationInterface::SetCommand(uint32_t id, uint32_t cellHandle, DrawSurface* dc,
                                                  const SurfaceRect& rect, uint32_t commandType, std::string* message)
{
    // Cleared first so that no text from an earlier command survives. The lookup below is not
    // given the pointer, so a missing document or view returns false with an empty message.
    if (message)
        message->clear();
    Log()->Write(LOG_INFO, "+++++++++++CTravineEntityOperationInterface::SetCommand EntityOperationObjectID:%u", id);
    const auto found = FindCellView("CTravineEntityOperationInterface::SetCommand", id, cellHandle);
    if (!found)
        return false;
    return found.document->GetCommandMgr()->SetCommand(dc, rect, commandType, found.view->GetSelection(),
                                                        found.view->GetCoordinateTrans(),
                                                        found.view->GetEntityDisplay(), message);
}

// Goes to the manager of all documents, so no id or view is needed.
bool CTravineEntityOperationInterface::SetGlobalCommand(uint32_t commandType)
{
    return CEntityOperationMgr::GetInstance()->SetGlobalCommand(commandType);
}

// The parameter block is passed on by non-const reference, so the command manager can write
// results back into it for the caller.
bool CTravineEntityOperationInterface::UIOperation(uint32_t id, uint32_t cellHandle, DrawSurface* dc,
                                                   const SurfaceRect& rect, UIOperationParam& param)
{
    const auto found = FindCellView("CTravineEntityOperationInterface::UIOperation", id, cellHandle);
    if (!found)
        return false;
    return found.document->GetCommandMgr()->UIOperation(dc, rect, param, found.view->GetSelection(),
                                                         found.view->GetCoordinateTrans(),
                                                         found.view->GetEntityDisplay());
}

// The returned reference is the caller's own status object, not internal state, so it stays valid
// as long as the caller keeps it.
STRUCT_COMMAND_STATUS& CTravineEntityOperationInterface::GetCommandStatus(STRUCT_COMMAND_STATUS& status, uint32_t id,
                                                                          uint32_t cellHandle, uint32_t commandType)
{
    // Reset before anything else, so a failed lookup returns default values instead of what the
    // caller had in the object.
    status = STRUCT_COMMAND_STATUS{};
    // Paste depends on the shared copy board and not on the view, since content may come from
    // another cell. Testing it before the lookup means it is answered even when the id or handle
    // is unknown; only IsEnabled is set.
    if (commandType == kPasteCommand) {
        status.IsEnabled = CopyBoardAcrossCell::GetInstance()->HasContent();
        return status;
    }
    const auto found = FindCellView("CTravineEntityOperationInterface::GetCommandStatus", id, cellHandle);
    if (!found)
        return status;
    status = found.document->GetCommandMgr()->GetCommandStatus(cellHandle, commandType, found.view->GetSelection());
    return status;
}

// Drawing calls have no result: if the view is missing, the miss is logged and the surface is left
// as it was.
void CTravineEntityOperationInterface::UpdateDisplayBuffer(uint32_t id, uint32_t cellHandle, DrawSurface* dc,
                                                           const SurfaceRect& rect)
{
    const auto found = FindCellView("CTravineEntityOperationInterface::UpdateDisplayBuffer", id, cellHandle);
    if (found)
        found.view->GetEntityDisplay()->UpdateDisplayBuffer(dc, rect);
}

void CTravineEntityOperationInterface::DrawDisplayBuffer(uint32_t id, uint32_t cellHandle, DrawSurface* dc,
                                                         const SurfaceRect& rect)
{
    const auto found = FindCellView("CTravineEntityOperationInterface::DrawDisplayBuffer", id, cellHandle);
    if (found)
        found.view->GetEntityDisplay()->DrawDisplayBuffer(dc, rect);
}

void CTravineEntityOperationInterface::SaveCellToFilePNG(const std::string& imagePath, uint32_t id,
                                                         uint32_t cellHandle)
{
    const auto found = FindCellView("CTravineEntityOperationInterface::SaveCellToFilePNG", id, cellHandle);
    // Uses the overload that takes a path in place of a surface and rectangle. Its outcome is not
    // reported, so the caller cannot learn from this call whether the image was written.
    if (found)
        found.view->GetEntityDisplay()->DrawDisplayBuffer(imagePath);
}

// False for a missing document or view as well as for a field that is hidden.
bool CTravineEntityOperationInterface::IsShowField(uint32_t id, uint32_t cellHandle)
{
    const auto found = FindCellView("CTravineEntityOperationInterface::IsShowField", id, cellHandle);
    return found && found.view->GetEntityDisplay()->IsShowField();
}

void CTravineEntityOperationInterface::SetShowField(uint32_t id, uint32_t cellHandle, bool show)
{
    const auto found = FindCellView("CTravineEntityOperationInterface::SetShowField", id, cellHandle);
    if (found)
        found.view->GetEntityDisplay()->SetShowField(show);
}

// ---- copy board ----

bool CTravineEntityOperationInterface::LoadTRVToCopyBoard(const std::string& path, int32_t layerId)
{
    Log()->Write(LOG_INFO, "---------CTravineEntityOperationInterface::LoadTRVToCopyBoard %s", path.c_str());
    // The file is read into a local project object, not into an open document, so no document id
    // is needed and no document changes. If reading fails, the copy board keeps its content.
    CTRVDataFile project;
    if (!project.LoadTRVMark(path)) {
        Log()->Write(LOG_ERROR, "CTravineEntityOperationInterface::LoadTRVToCopyBoard failed %s", path.c_str());
        return false;
    }
    Log()->Write(LOG_INFO, "****CTravineEntityOperationInterface::LoadTRVToCopyBoard %s", path.c_str());
    // These are borrowed pointers: the cells stay owned by the project object, which is destroyed
    // when this method returns. They must not be used after that.
    std::vector<STRUCT_CELL*> cells;
    for (const auto& cell : project.GetCellList())
        cells.push_back(cell.get());
    CopyBoardAcrossCell::GetInstance()->ToCopyBoard(cells, layerId);
    Log()->Write(LOG_INFO, "+++++++++CTravineEntityOperationInterface::LoadTRVToCopyBoard %s", path.c_str());
    return true;
}

// ---- EDF conversion of a cell ----

bool CTravineEntityOperationInterface::TRV2EDF(uint32_t id, uint32_t cellHandle)
{
    const auto document = FindDocument("CTravineEntityOperationInterface::TRV2EDF", id);
    if (!document)
        return false;
    return CEDFTransMgr::GetInstance()->TRV2EDF(cellHandle, document->GetEntityDataMgr());
}

// Exports to a folder and file name given by the user. The refusal text is optional; it is set
// here only when the document is missing, otherwise the exporter receives the pointer and can give
// its own reason.
bool CTravineEntityOperationInterface::TRV2EDF(uint32_t id, uint32_t cellHandle, const std::string& outputFolder,
                                               const std::string& fileName, std::string* refusal)
{
    const auto document = FindDocument("CTravineEntityOperationInterface::TRV2EDF", id);
    if (!document) {
        if (refusal)
            *refusal = "找不到文档";
        return false;
    }
    return CEDFTransMgr::GetInstance()->ExportEDFByUser(cellHandle, document->GetEntityDataMgr(), outputFolder,
                                                        fileName, refusal);
}

// Takes no document id: the result belongs to the shared conversion manager and describes its last
// task, whichever document started it.
EDFTransTaskResult CTravineEntityOperationInterface::GetLastEDFTaskResult()
{
    return CEDFTransMgr::GetInstance()->GetLastTaskResult();
}

std::string CTravineEntityOperationInterface::GetLastShapeStoreSummary()
{
    return CEntityData2GeomSegShapes::GetInstance()->GetLastTaskCounts().Summary();
}

void CTravineEntityOperationInterface::CancelShapeStore()
{
    CEntityData2GeomSegShapes::GetInstance()->CancelTask();
}

// Answers from the name stored in the document if there is one; otherwise generates it, stores it
// and returns it, so a later call for the same cell can use the stored name.
bool CTravineEntityOperationInterface::GetEDFLayerName(uint32_t id, uint32_t cellHandle, std::string& name)
{
    const auto document = FindDocument("CTravineEntityOperationInterface::GetEDFLayerName", id);
    if (!document)
        return false;
    if (document->GetEDFLayerName(cellHandle, name))
        return true;
    // Not cached yet: the names are generated below, which is no fault.
    Log()->Write(LOG_INFO, "CEntityOperation::GetEDFLayerName Not Find CellHandle! CellHandle:%u", cellHandle);
    // Generated into a local string, so when generation fails neither the document's stored name
    // nor the caller's string takes a partial result.
    std::string generated;
    if (!CEDFTransMgr::GetInstance()->GetEDFLayerName(cellHandle, 0, generated,
                                                      CDataFileMgr::GetInstance()->GetLayerSources(id))) {
        Log()->Write(LOG_ERROR,
                     "CTravineEntityOperationInterface::GetEDFLayerGetEDFLayerName： GenerateEDFLayerName Failed");
        return false;
    }
    // Must come before the move on the next line, which leaves the local string with unspecified
    // content; in the other order the document could store a wrong name.
    document->SetEDFLayerName(cellHandle, generated);
    name = std::move(generated);
    return true;
}

bool CTravineEntityOperationInterface::GetEDFLayerParam(uint32_t id, uint32_t cellHandle, std::string& json)
{
    const auto document = FindDocument("CTravineEntityOperationInterface::GetEDFLayerParam", id);
    if (!document)
        return false;
    return CEDFTransMgr::GetInstance()->GetEDFLayerParam(cellHandle, document->GetWorkAreaInfo(), json);
}

bool CTravineEntityOperationInterface::SetEDFLayerParam(uint32_t id, uint32_t cellHandle, const std::string& json)
{
    // The document is needed only as proof that the id is valid. The settings themselves go to the
    // conversion manager under the cell handle alone, as they do in SetEDFSelectLayer.
    if (!FindDocument("CTravineEntityOperationInterface::SetEDFLayerParam", id))
        return false;
    return CEDFTransMgr::GetInstance()->SetEDFLayerParam(cellHandle, json);
}

bool CTravineEntityOperationInterface::SetEDFSelectLayer(uint32_t id, uint32_t cellHandle, const std::string& json)
{
    if (!FindDocument("CTravineEntityOperationInterface::SetEDFSelectLayer", id))
        return false;
    return CEDFTransMgr::GetInstance()->SetEDFSelectLayer(cellHandle, json);
}

// Returns -1 when the document is missing; other values come unchanged from the conversion
// manager, which fills marks using the document's work areas.
int32_t CTravineEntityOperationInterface::IdealMarksFormEDF(uint32_t id, uint32_t cellHandle,
                                                            std::vector<EDFIdealMark>& marks,
                                                            const std::vector<uint32_t>& layerIds)
{
    const auto document = FindDocument("CTravineEntityOperationInterface::IdealMarksFormEDF", id);
    if (!document)
        return -1;
    return CEDFTransMgr::GetInstance()->IdealMarksFormEDF(cellHandle, document->GetWorkAreaInfo(), marks, layerIds);
}

// ---- conversion into the design database ----

bool CTravineEntityOperationInterface::SetGeomSegConvertParam(int32_t id, int32_t cellHandle)
{
    // The pair is handed to the manager as given, with signed values and without looking up the
    // document or the cell here. GetGeomSegConvertParam reads it back.
    return CEntityOperationMgr::GetInstance()->SetGeomSegConvertParam(id, cellHandle);
}

std::pair<int32_t, int32_t>& CTravineEntityOperationInterface::GetGeomSegConvertParam(
    std::pair<int32_t, int32_t>& param)
{
    // Copied into the caller's pair, and the reference returned is to that same pair, so later
    // changes in the manager do not show through it.
    param = CEntityOperationMgr::GetInstance()->GetGeomSegConvertParam();
    return param;
}

void CTravineEntityOperationInterface::SetTravineEntityOperationUIEvent(
    std::shared_ptr<ITravineEntityOperationUIEvent> receiver)
{
    // The parameter is already this method's own copy of the pointer, so moving it on hands over
    // that share of ownership without another reference count change.
    CEntityOperationMgr::GetInstance()->SetUIEvent(std::move(receiver));
}

}  // namespace Travine
