#pragma once
// CTravineEntityOperationInterface: the user interface's door to the open documents, their cell
// views, layers and editor commands, and to the EDF conversion of a cell.
//
// Like every facade it holds no state: each call finds the document by its
// EntityOperationObjectID (and the cell view by its CellHandle), forwards to the kernel part
// and returns what that part returns. A document or view that does not exist is logged with
// the operation's full name (FacadeMiss.h) and answered with false, 0 or nothing; operations
// that take a message text also receive the user's text for the miss. Calls come from the
// user-interface thread; the kernel parts do their own locking.

#include "editor/CommandMgr.h"
#include "editor/EntityOperationMgr.h"
#include "entity/EntityDataMgr.h"
#include "entity/WorkAreaInfo.h"
#include "files/ConversionUtils.h"
#include "files/EDFTransMgr.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Travine {

class DrawSurface;
struct SurfaceRect;

// One layer as the layer manager lists it. The colour is the settings' layer-colour table entry
// of the id as the table holds it (lowest byte red, top byte alpha).
struct STRUCT_LAYER_UI_INFO {
    uint32_t LayerID = 0;
    uint32_t LayerColor = 0;
    std::string LayerName;
    bool IsShow = true;
    bool operator==(const STRUCT_LAYER_UI_INFO&) const = default;
};

// One cell of a document: its name and handle.
struct STRUCT_CELL_UI_INFO {
    std::string CellName;
    uint32_t CellHandle = 0;
    bool operator==(const STRUCT_CELL_UI_INFO&) const = default;
};

class CTravineEntityOperationInterface {
public:
    // The facade object, created on first use; never null.
    static CTravineEntityOperationInterface* GetInstance();

    // ---- documents and cells ----
    // A new document; its number. The entity handle counter is left where it is (it only moves up).
    uint32_t CreateEntityOperationObject();
    // isDataBase off: the document is closed. On, for a document that shows a design-library
    // structure: the document is marked save-pending, unlinked from the structure and handed
    // to the data-file worker, which writes the structure's file and then closes it.
    void DestroyEntityOperationObject(uint32_t entityOperationObjectId, bool isDataBase);
    // Handle 0 creates a cell (handle and name come back); another handle opens a view of that
    // existing cell. A new cell of a design-library document also becomes a child structure,
    // whose result is returned.
    bool CreateCell(uint32_t entityOperationObjectId, uint32_t& cellHandle, std::string& cellName);
    // Drops the cell's view; with deleteCell also the cell (and its child structure).
    bool DeleteCell(uint32_t entityOperationObjectId, uint32_t cellHandle, bool deleteCell);
    bool RenameCell(uint32_t entityOperationObjectId, uint32_t cellHandle, const std::string& newName);
    // Appends every cell of the document in its order.
    void GetAllCellInfo(uint32_t entityOperationObjectId, std::vector<STRUCT_CELL_UI_INFO>& cells);
    // Appends, in the document's order, the cells that no other cell places (group cells apart):
    // a layout's top cells.
    void GetTopCells(uint32_t entityOperationObjectId, std::vector<STRUCT_CELL_UI_INFO>& cells);
    // Whether the document's cells or work areas changed since it was read, last saved as a
    // project file or set unmodified; false without document.
    bool IsModified(uint32_t entityOperationObjectId);
    void SetUnmodified(uint32_t entityOperationObjectId);

    // ---- references ----
    bool GetDefaultCellInstanceAttribute(uint32_t entityOperationObjectId, uint32_t cellHandle, std::string& json,
                                         std::string& message);
    // A reference placed into a cell of a design-library document is counted in its child
    // structure.
    bool CreateCellInstance(uint32_t entityOperationObjectId, uint32_t cellHandle, const std::string& json,
                            std::string& message);

    // ---- selection of a cell view ----
    bool CellGroup(uint32_t entityOperationObjectId, uint32_t cellHandle, std::string& message);
    bool CellUnGroup(uint32_t entityOperationObjectId, uint32_t cellHandle, std::string& message);
    bool MatrixCopy(uint32_t entityOperationObjectId, uint32_t cellHandle, const MatrixCopyParam& param,
                    std::string& message);
    // The type code of the selected entity with its attribute JSON, or the selection's error
    // code; 14 (json untouched) when the document or view is missing.
    uint32_t GetEntityAttribute(uint32_t entityOperationObjectId, uint32_t cellHandle, std::string& json);
    bool SetEntityAttribute(uint32_t entityOperationObjectId, uint32_t cellHandle, uint32_t entityType,
                            const std::string& json);

    // ---- layers ----
    bool ChangeLayerID(uint32_t entityOperationObjectId, uint32_t layerId);
    bool GetCurrentLayerID(uint32_t entityOperationObjectId, uint32_t& layerId);
    // The lowest layer id the cell does not use becomes the current layer; its record comes back.
    bool CreateLayer(uint32_t entityOperationObjectId, uint32_t cellHandle, STRUCT_LAYER_UI_INFO& layer);
    // Deletes the layer's entities in the cell and the cells it places; layer 0 becomes current
    // when it was current. otherCells (when given) receives the names of the changed cells other
    // than cellHandle (each has its own undo).
    bool DeleteLayer(uint32_t entityOperationObjectId, uint32_t cellHandle, uint32_t layerId,
                     std::vector<std::string>* otherCells = nullptr);
    bool MergeLayer(uint32_t entityOperationObjectId, uint32_t cellHandle, const std::vector<uint32_t>& layerIds,
                    uint32_t targetLayerId, std::vector<std::string>* otherCells = nullptr);
    // Appends the layers the cell uses in ascending id (the current layer when it uses none);
    // a missing layer record ends the list with false, the records before it stay.
    bool GetAllLayerInfo(uint32_t entityOperationObjectId, uint32_t cellHandle,
                         std::vector<STRUCT_LAYER_UI_INFO>& layers);
    // Shows or hides the layer at that position of the table; a position past the end changes
    // nothing. True whenever the document exists.
    bool ShowOrHideLayer(uint32_t entityOperationObjectId, int32_t layerIndex, bool show);

    // ---- work areas ----
    // The cell's record (all zero when it has none); false, record untouched, without document.
    bool GetWorkAreaParam(uint32_t entityOperationObjectId, uint32_t cellHandle, STRUCT_WORK_AREA_PARAM& param);
    // Only the exists flag.
    bool GetWorkAreaParam(uint32_t entityOperationObjectId, uint32_t cellHandle);
    bool SetWorkAreaParam(uint32_t entityOperationObjectId, uint32_t cellHandle, const STRUCT_WORK_AREA_PARAM& param);

    // ---- editor commands and drawing ----
    // message (when given): what the command has to tell the user, empty when nothing.
    bool SetCommand(uint32_t entityOperationObjectId, uint32_t cellHandle, DrawSurface* dc, const SurfaceRect& rect,
                    uint32_t commandType, std::string* message = nullptr);
    bool SetGlobalCommand(uint32_t commandType);
    bool UIOperation(uint32_t entityOperationObjectId, uint32_t cellHandle, DrawSurface* dc, const SurfaceRect& rect,
                     UIOperationParam& param);
    // (checked, enabled) of the command in the view. Code 404 (paste) is answered from the
    // cross-cell copy board without a document; misses give both false.
    STRUCT_COMMAND_STATUS& GetCommandStatus(STRUCT_COMMAND_STATUS& status, uint32_t entityOperationObjectId,
                                            uint32_t cellHandle, uint32_t commandType);
    void UpdateDisplayBuffer(uint32_t entityOperationObjectId, uint32_t cellHandle, DrawSurface* dc,
                             const SurfaceRect& rect);
    void DrawDisplayBuffer(uint32_t entityOperationObjectId, uint32_t cellHandle, DrawSurface* dc,
                           const SurfaceRect& rect);
    // The view's display buffer as a PNG file (UTF-8 path).
    void SaveCellToFilePNG(const std::string& imagePath, uint32_t entityOperationObjectId, uint32_t cellHandle);
    bool IsShowField(uint32_t entityOperationObjectId, uint32_t cellHandle);
    void SetShowField(uint32_t entityOperationObjectId, uint32_t cellHandle, bool show);

    // ---- copy board ----
    // The entities of a project file's first cell on the layer become the copy board's contents.
    bool LoadTRVToCopyBoard(const std::string& path, int32_t layerId);

    // ---- EDF conversion of a cell ----
    // Queues the conversion; the listener's TRV2EDFOverEvent tells when it has run, and
    // GetLastEDFTaskResult then tells whether it succeeded.
    bool TRV2EDF(uint32_t entityOperationObjectId, uint32_t cellHandle);
    // Queues an export under the user's folder and file name; a refused export puts the reason,
    // a short text for the operator (UTF-8), into refusal when one is given.
    bool TRV2EDF(uint32_t entityOperationObjectId, uint32_t cellHandle, const std::string& outputFolder,
                 const std::string& fileName, std::string* refusal = nullptr);
    // What the last conversion task did (refused, failed jobs, dropped shapes ...).
    EDFTransTaskResult GetLastEDFTaskResult();
    // What the last storing of a cell's shapes (before a conversion) dropped or skipped and where,
    // for the operator (UTF-8); empty when it stored every shape.
    std::string GetLastShapeStoreSummary();
    // The operator's cancel of the storing that runs: it stops at its next shape, gives back
    // what it took and fails ("已取消"); nothing when none runs.
    void CancelShapeStore();
    // The cell's EDF layer list, produced once per cell and kept by the document.
    bool GetEDFLayerName(uint32_t entityOperationObjectId, uint32_t cellHandle, std::string& name);
    bool GetEDFLayerParam(uint32_t entityOperationObjectId, uint32_t cellHandle, std::string& json);
    bool SetEDFLayerParam(uint32_t entityOperationObjectId, uint32_t cellHandle, const std::string& json);
    bool SetEDFSelectLayer(uint32_t entityOperationObjectId, uint32_t cellHandle, const std::string& json);
    // The mark layer id found among layerIds with its marks, or -1 (also without document).
    int32_t IdealMarksFormEDF(uint32_t entityOperationObjectId, uint32_t cellHandle, std::vector<EDFIdealMark>& marks,
                              const std::vector<uint32_t>& layerIds);

    // ---- conversion into the design database ----
    bool SetGeomSegConvertParam(int32_t entityOperationObjectId, int32_t cellHandle);
    std::pair<int32_t, int32_t>& GetGeomSegConvertParam(std::pair<int32_t, int32_t>& param);

    // The receiver of the documents' events (null removes it).
    void SetTravineEntityOperationUIEvent(std::shared_ptr<ITravineEntityOperationUIEvent> receiver);
};

}  // namespace Travine
