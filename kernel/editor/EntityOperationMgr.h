#pragma once
// Documents (layouts open in the program), their cell views, and the process-wide registry
// that numbers them, finds them for every facade call and closes them. The registry is also
// where three kinds of pattern-generator replies (link lost, beam-blanker switch, SEM switch)
// end up; their results go to the user interface through ITravineEntityOperationUIEvent.
//
// Documents and cell views are shared_ptrs: whoever holds one keeps it alive, so a document
// closed by the data-file worker while the user-interface thread draws in it is freed by the
// last of the two. The pattern-generator link and the conversion into the design database live
// in libraries above this one and are reached through the interfaces below, installed with
// their setters (the kernel start-up installs them; tests install fakes).

#include "editor/CommandMgr.h"
#include "editor/CoordinateTrans.h"
#include "editor/EntityDisplay.h"
#include "editor/Selection.h"
#include "entity/EntityDataMgr.h"
#include "entity/LayerTable.h"
#include "entity/WorkAreaInfo.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

namespace Travine {

// Kernel-to-interface callbacks of the documents; called on kernel threads.
class ITravineEntityOperationUIEvent {
public:
    virtual ~ITravineEntityOperationUIEvent() = default;
    // Network state type 1 link lost, 2 beam-blanker switch, 3 SEM switch.
    virtual void NetworkStateUpdateEvent(uint16_t networkStateType, bool success) = 0;
    virtual void Graphic2DatabaseResultEvent(bool success) = 0;
};

// The pattern-generator side of the documents: the link and the switch requests.
class IEntityOperationNetwork {
public:
    virtual ~IEntityOperationNetwork() = default;
    // Routes replies (1, 1), (0x6301, 0xA001) and (0x6301, 0xA002) to
    // CEntityOperationMgr::CommonResponse, and stops doing so.
    virtual void RegisterReplies() = 0;
    virtual void UnregisterReplies() = 0;
    // Queue the switch request frames; true when a frame was queued (the network may be off).
    virtual bool SendBeamBlankerSwitch() = 0;
    virtual bool SendSEMExternSwitch() = 0;
};

// The conversion of a cell into segmentation shapes stored in the design database.
class IGeomSegConverter {
public:
    virtual ~IGeomSegConverter() = default;
    virtual void SetListener(std::shared_ptr<ITravineEntityOperationUIEvent> listener) = 0;
    virtual void PostTask(uint32_t entityOperationObjectId, uint32_t cellHandle) = 0;
    virtual bool TakeFinished() = 0;
};

void SetEntityOperationNetwork(std::shared_ptr<IEntityOperationNetwork> network);
void SetGeomSegConverter(std::shared_ptr<IGeomSegConverter> converter);

class CEntityOperation;

// One opened cell of a document: its selection, view transform and display buffer. A view
// keeps its document alive (the document drops its views when it is released), so a view in
// use on one thread stays valid while another thread closes the document.
class CCellView {
public:
    CCellView(std::shared_ptr<CEntityOperation> owner, CEntityOperation* document, CWorkAreaInfo* workAreas,
              CLayerTable* layers, CEntityDataMgr* dataMgr);
    CSelection* GetSelection() { return &m_Selection; }
    CCoordinateTrans* GetCoordinateTrans() { return &m_CoordinateTrans; }
    CEntityDisplay* GetEntityDisplay() { return &m_EntityDisplay; }
    // Empty selection, centred view, no buffer.
    void Reset();

private:
    std::shared_ptr<CEntityOperation> m_pOwner;
    CSelection m_Selection;
    CCoordinateTrans m_CoordinateTrans;
    CEntityDisplay m_EntityDisplay;
};

class CEntityOperation : public std::enable_shared_from_this<CEntityOperation> {
public:
    CEntityOperation();
    ~CEntityOperation();
    CEntityOperation(const CEntityOperation&) = delete;
    CEntityOperation& operator=(const CEntityOperation&) = delete;

    // Handle 0 creates a cell (its handle and name come back); another handle names an existing
    // cell, for which only a view is made (replacing an earlier one).
    bool CreateCell(uint32_t& cellHandle, std::string& cellName);
    bool DeleteCell(uint32_t cellHandle, bool deleteData);
    std::shared_ptr<CCellView> GetCellView(uint32_t cellHandle) const;
    bool ResetData(uint32_t entityOperationObjectId);
    // Before a file is read into the document: the data is reset, the views stay filed.
    void ResetDataAndViews();
    void Release();
    bool IsSavePending() const;
    void SetSavePending(bool pending);
    uint32_t GetEntityOperationObjectID() const;
    bool GetEDFLayerName(uint32_t cellHandle, std::string& name) const;
    void SetEDFLayerName(uint32_t cellHandle, const std::string& name);

    CLayerTable* GetLayerTable() { return &m_LayerTable; }
    CEntityDataMgr* GetEntityDataMgr() { return &m_EntityDataMgr; }
    CWorkAreaInfo* GetWorkAreaInfo() { return &m_WorkAreaInfo; }
    CCommandMgr* GetCommandMgr() { return &m_CommandMgr; }

private:
    void ResetMembers();
    // Resets and frees a view no one else holds; called with m_Lock held.
    static void DropView(std::shared_ptr<CCellView>& view);

    mutable std::shared_mutex m_Lock;
    bool m_bSavePending = false;
    uint32_t m_uiEntityOperationObjectID = 0;
    CWorkAreaInfo m_WorkAreaInfo;
    CLayerTable m_LayerTable;
    CEntityDataMgr m_EntityDataMgr;
    CCommandMgr m_CommandMgr;
    std::map<uint32_t, std::shared_ptr<CCellView>> m_mapCellView;
    std::map<uint32_t, std::string> m_mapEDFLayerName;
};

class CEntityOperationMgr {
public:
    static CEntityOperationMgr* GetInstance();
    // A separate registry (tests); the kernel uses GetInstance.
    CEntityOperationMgr() = default;
    ~CEntityOperationMgr();
    CEntityOperationMgr(const CEntityOperationMgr&) = delete;
    CEntityOperationMgr& operator=(const CEntityOperationMgr&) = delete;

    // Start-up step: registers for the pattern-generator replies. Nothing else needs starting.
    bool Init();
    // Shut-down step: waits for save-pending documents at most the save wait, then closes the rest.
    void UnInit();
    uint32_t CreateEntityOperationObject();
    void DestroyEntityOperationObject(uint32_t id);
    std::shared_ptr<CEntityOperation> GetEntityOperationObject(uint32_t id) const;
    // Closes every document; documents still save-pending after the save wait are logged and
    // left to the data-file worker.
    void ClearEntityOperationObject();
    bool SetGlobalCommand(uint32_t commandType);
    void SetUIEvent(std::shared_ptr<ITravineEntityOperationUIEvent> receiver);
    bool SetGeomSegConvertParam(int32_t entityOperationObjectId, int32_t cellHandle);
    std::pair<int32_t, int32_t> GetGeomSegConvertParam() const;
    // A pattern-generator reply; called on the link's dispatch thread.
    void CommonResponse(uint16_t cmd, uint16_t subCmd, uint32_t value, int32_t result);

    void SetSaveWait(std::chrono::milliseconds wait) { m_SaveWait = wait; }
    size_t GetDocumentCount() const;

private:
    mutable std::shared_mutex m_Lock;
    std::map<uint32_t, std::shared_ptr<CEntityOperation>> m_mapEntityOperation;
    uint32_t m_uiLastObjectID = 0;
    mutable std::mutex m_ConvertMutex;
    int32_t m_iConvertObjectID = 0;
    int32_t m_iConvertCellHandle = 0;
    std::chrono::milliseconds m_SaveWait{60000};

    // The receiver and the switch requests awaiting their replies, under one mutex: a reply
    // answers the oldest request of its pair, whose expected flag value it sets on success.
    mutable std::mutex m_ReplyMutex;
    std::shared_ptr<ITravineEntityOperationUIEvent> m_pUIEvent;
    std::deque<bool> m_PendingBlanker;
    std::deque<bool> m_PendingSEM;
};

}  // namespace Travine
