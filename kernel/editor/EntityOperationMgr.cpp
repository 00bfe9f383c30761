/*
 * Keeps the open documents, the view made for each opened cell, and the registry that numbers and
 * closes them. A caller gets a document from the registry by id and a cell view from the document
 * by handle, both as shared_ptrs that outlive their removal from the maps. Switch requests go out
 * through the installed network object, and their replies come back through CommonResponse, which
 * updates the system configuration and notifies the user interface. The network and the converter
 * should be installed before Init and SetGeomSegConvertParam need them, because a missing one is
 * skipped without an error.
 */
#include "editor/EntityOperationMgr.h"

#include "Common/Log/KernelLog.h"
#include "foundation/FormatHexValue.h"
#include "foundation/SystemConfig.h"

#include <thread>
#include <vector>

namespace Travine {
namespace {

CKernelLog* Log()
{
    return CKernelLog::GetInstance();
}

// Guards the two pointers below, not the calls made through them. Network() and Converter() return
// copies, so a service replaced during a call stays alive until that call ends, and a slow call
// does not block the setters.
std::mutex g_servicesMutex;
std::shared_ptr<IEntityOperationNetwork> g_network;
std::shared_ptr<IGeomSegConverter> g_converter;

std::shared_ptr<IEntityOperationNetwork> Network()
{
    std::lock_guard lock(g_servicesMutex);
    return g_network;
}

std::shared_ptr<IGeomSegConverter> Converter()
{
    std::lock_guard lock(g_servicesMutex);
    return g_converter;
}

}  // namespace

// Passing null uninstalls the network; later requests then send nothing. A copy already fetched by
// Network() stays in use until its holder drops it.
void SetEntityOperationNetwork(std::shared_ptr<IEntityOperationNetwork> network)
{
    std::lock_guard lock(g_servicesMutex);
    g_network = std::move(network);
}

void SetGeomSegConverter(std::shared_ptr<IGeomSegConverter> converter)
{
    std::lock_guard lock(g_servicesMutex);
    g_converter = std::move(converter);
}

// ---- cell view ----

CCellView::CCellView(std::shared_ptr<CEntityOperation> owner, CEntityOperation* document, CWorkAreaInfo* workAreas,
                     CLayerTable* layers, CEntityDataMgr* dataMgr)
    : m_pOwner(std::move(owner)),
      m_EntityDisplay(document ? document->GetEntityOperationObjectID() : 0, &m_CoordinateTrans, workAreas, layers,
                      dataMgr)
{
}

// The members are reset in place, so pointers obtained earlier from the getters still point at the
// same objects.
void CCellView::Reset()
{
    m_Selection.ClearAll();
    m_CoordinateTrans.Reset();
    m_EntityDisplay.Reset();
}

// ---- document ----

void CEntityOperation::DropView(std::shared_ptr<CCellView>& view)
{
    // A view still held elsewhere is in use on the user-interface thread: it is left to its
    // last holder, whose release frees its buffers. Only an unshared view is reset here (the
    // map's reference is the only way to reach it, and the lock is held).
    if (view && view.use_count() == 1) {
        // The buffers are freed explicitly as well, since this is the last reference to the view.
        view->Reset();
        view->GetEntityDisplay()->ReleaseDisplayResources();
    }
    // This empties the caller's map slot but leaves the entry itself; DeleteCell erases it and
    // Release clears the whole map.
    view.reset();
}

// m_CommandMgr receives pointers to two members declared before it, so they are constructed
// earlier and destroyed later. The view map is declared after the data for the same reason: keep
// this order in the class.
CEntityOperation::CEntityOperation() : m_CommandMgr(&m_LayerTable, &m_EntityDataMgr) {}

CEntityOperation::~CEntityOperation() = default;

// With handle 0 the data manager makes the cell and fills in both arguments. With handle 7, say,
// that call is skipped, cellName is left alone and only a view for 7 is made.
bool CEntityOperation::CreateCell(uint32_t& cellHandle, std::string& cellName)
{
    if (cellHandle == 0 && !m_EntityDataMgr.CreateCell(cellHandle, cellName)) {
        Log()->Write(LOG_ERROR, "CEntityOperation::CreateCell Failed!");
        return false;
    }
    // Documents made outside a shared_ptr (none in the kernel) give views no keep-alive.
    auto view = std::make_shared<CCellView>(weak_from_this().lock(), this, &m_WorkAreaInfo, &m_LayerTable,
                                            &m_EntityDataMgr);
    view->GetEntityDisplay()->SetCellHandle(cellHandle);
    // Locked only now because the CCellView constructor calls GetEntityOperationObjectID, which
    // takes m_Lock itself; building the view under this lock would deadlock.
    std::unique_lock lock(m_Lock);
    // An earlier view under this handle loses the map's reference without being reset, so a thread
    // still holding it can go on using it.
    m_mapCellView[cellHandle] = std::move(view);
    return true;
}

// With deleteData false the cell's data stays, and CreateCell with the same handle can open it
// again. With true, the view and the EDF layer name are already gone when the data manager is
// asked, so false can also mean that only the data remained.
bool CEntityOperation::DeleteCell(uint32_t cellHandle, bool deleteData)
{
    {
        std::unique_lock lock(m_Lock);
        auto it = m_mapCellView.find(cellHandle);
        if (it == m_mapCellView.end()) {
            Log()->Write(LOG_ERROR, "CEntityOperation::DeleteCell Not Find CellHandle! CellHandle:%u", cellHandle);
            return false;
        }
        if (!it->second) {
            Log()->Write(LOG_ERROR, "CEntityOperation::DeleteCell CellView Is nullptr! CellHandle:%u", cellHandle);
            return false;
        }
        DropView(it->second);
        m_mapCellView.erase(it);
        m_mapEDFLayerName.erase(cellHandle);
    }
    if (!deleteData)
        return true;
    if (!m_EntityDataMgr.DeleteCell(cellHandle)) {
        Log()->Write(LOG_ERROR, "CEntityOperation::DeleteCell EntityDataMgr Delete Cell Failed! CellHandle:%u",
                     cellHandle);
        return false;
    }
    return true;
}

// The reference is copied under the shared lock, so DropView, which runs under the exclusive lock,
// counts it and leaves the view untouched.
std::shared_ptr<CCellView> CEntityOperation::GetCellView(uint32_t cellHandle) const
{
    std::shared_lock lock(m_Lock);
    auto it = m_mapCellView.find(cellHandle);
    if (it == m_mapCellView.end()) {
        Log()->Write(LOG_ERROR, "CEntityOperation::GetCellView Not Find CellHandle! CellHandle:%u", cellHandle);
        return nullptr;
    }
    return it->second;
}

// Runs without m_Lock, which the callers take afterwards; that lock covers the id, the save flag
// and the two maps, not these members.
void CEntityOperation::ResetMembers()
{
    m_WorkAreaInfo.ClearAllWorkAreaParam();
    m_LayerTable.ResetToDefault();
    m_EntityDataMgr.ClearAllCell();
    m_CommandMgr.Clear();
}

// The id must be set before cells are created, because a view's display reads it once, at
// construction. Existing views are not reset here.
bool CEntityOperation::ResetData(uint32_t entityOperationObjectId)
{
    ResetMembers();
    std::unique_lock lock(m_Lock);
    m_uiEntityOperationObjectID = entityOperationObjectId;
    return true;
}

// Keeps the id, the save flag and the EDF layer names. Views are reset in place, whether or not
// someone else holds them.
void CEntityOperation::ResetDataAndViews()
{
    ResetMembers();
    std::unique_lock lock(m_Lock);
    for (auto& [handle, view] : m_mapCellView)
        if (view)
            view->Reset();
}

// Breaks the ownership cycle in which the document's map holds views and the views hold the
// document; without this call neither would be freed. The caller must hold its own reference
// throughout, since dropping the views may remove all the others.
void CEntityOperation::Release()
{
    ResetMembers();
    std::unique_lock lock(m_Lock);
    for (auto& [handle, view] : m_mapCellView)
        DropView(view);
    m_mapCellView.clear();
    m_mapEDFLayerName.clear();
}

bool CEntityOperation::IsSavePending() const
{
    std::shared_lock lock(m_Lock);
    return m_bSavePending;
}

void CEntityOperation::SetSavePending(bool pending)
{
    std::unique_lock lock(m_Lock);
    m_bSavePending = pending;
}

uint32_t CEntityOperation::GetEntityOperationObjectID() const
{
    std::shared_lock lock(m_Lock);
    return m_uiEntityOperationObjectID;
}

// When no name is stored for the cell, name is left unchanged.
bool CEntityOperation::GetEDFLayerName(uint32_t cellHandle, std::string& name) const
{
    std::shared_lock lock(m_Lock);
    auto it = m_mapEDFLayerName.find(cellHandle);
    if (it == m_mapEDFLayerName.end())
        return false;
    name = it->second;
    return true;
}

void CEntityOperation::SetEDFLayerName(uint32_t cellHandle, const std::string& name)
{
    std::unique_lock lock(m_Lock);
    m_mapEDFLayerName[cellHandle] = name;
}

// ---- registry ----

CEntityOperationMgr* CEntityOperationMgr::GetInstance()
{
    // The destructor does not run for this instance, so its documents are closed through UnInit.
    static CEntityOperationMgr* instance = new CEntityOperationMgr();  // lives until process exit
    return instance;
}

CEntityOperationMgr::~CEntityOperationMgr()
{
    // Views hold their documents; releasing a document drops its views and so frees both.
    for (auto& [id, document] : m_mapEntityOperation)
        document->Release();
}

// Returns true even when no network is installed, in which case no replies are registered.
bool CEntityOperationMgr::Init()
{
    if (auto network = Network())
        network->RegisterReplies();
    return true;
}

void CEntityOperationMgr::UnInit()
{
    if (auto converter = Converter())
        converter->TakeFinished();
    // Documents are closed before the replies are unregistered, so replies can still arrive during
    // the wait for saves.
    ClearEntityOperationObject();
    if (auto network = Network())
        network->UnregisterReplies();
}

uint32_t CEntityOperationMgr::CreateEntityOperationObject()
{
    std::unique_lock lock(m_Lock);
    auto document = std::make_shared<CEntityOperation>();
    // Ids start at 1, which leaves 0 free to report failure. A closed id is not handed out again:
    // after creating 1 and 2 and destroying 2, the next is 3.
    const uint32_t id = ++m_uiLastObjectID;
    if (!document->ResetData(id)) {
        Log()->Write(LOG_ERROR, "CEntityOperationMgr::CreateEntityOperationObject Init Failed!");
        return 0;
    }
    m_mapEntityOperation[id] = std::move(document);
    return id;
}

void CEntityOperationMgr::DestroyEntityOperationObject(uint32_t id)
{
    // Takes over the registry's reference and keeps the document alive through Release, whose
    // dropped views may hold the other references.
    std::shared_ptr<CEntityOperation> document;
    {
        std::unique_lock lock(m_Lock);
        auto it = m_mapEntityOperation.find(id);
        if (it == m_mapEntityOperation.end()) {
            Log()->Write(LOG_ERROR,
                         "CEntityOperationMgr::DestroyEntityOperationObject Not Find EntityOperationObjectID! "
                         "EntityOperationObjectID:%u",
                         id);
            return;
        }
        document = std::move(it->second);
        m_mapEntityOperation.erase(it);
    }
    // Released outside the lock; a caller still drawing in it keeps it alive until it is done.
    document->Release();
}

std::shared_ptr<CEntityOperation> CEntityOperationMgr::GetEntityOperationObject(uint32_t id) const
{
    std::shared_lock lock(m_Lock);
    auto it = m_mapEntityOperation.find(id);
    if (it == m_mapEntityOperation.end()) {
        Log()->Write(LOG_ERROR,
                     "CEntityOperationMgr::GetEntityOperationObject Not Find EntityOperationObjectID! "
                     "EntityOperationObjectID:%u",
                     id);
        return nullptr;
    }
    return it->second;
}

size_t CEntityOperationMgr::GetDocumentCount() const
{
    std::shared_lock lock(m_Lock);
    return m_mapEntityOperation.size();
}

// Works in two stages: it polls until no save is pending or m_SaveWait has passed, then closes
// what it can. If document 1 is idle and 2 is still pending at the deadline, 1 is released and 2
// stays registered.
void CEntityOperationMgr::ClearEntityOperationObject()
{
    const auto deadline = std::chrono::steady_clock::now() + m_SaveWait;
    auto pendingIds = [&] {
        std::vector<uint32_t> ids;
        // The lock is held for one pass at a time, so the worker can remove its documents between
        // polls. IsSavePending takes the document's lock inside this one; code holding a
        // document's lock must therefore not call into the registry.
        std::shared_lock lock(m_Lock);
        for (const auto& [id, document] : m_mapEntityOperation)
            if (document->IsSavePending())
                ids.push_back(id);
        return ids;
    };
    // The data-file worker writes and closes save-pending documents itself; wait for it.
    std::vector<uint32_t> pending = pendingIds();
    while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pending = pendingIds();
    }
    std::vector<std::shared_ptr<CEntityOperation>> closing;
    {
        std::unique_lock lock(m_Lock);
        Log()->Write(LOG_INFO, "CEntityOperationMgr::ClearEntityOperationObject EntityOperationObjectMap Size Is %u!",
                     static_cast<unsigned>(m_mapEntityOperation.size()));
        for (auto it = m_mapEntityOperation.begin(); it != m_mapEntityOperation.end();) {
            // Asked again under the exclusive lock, because a save may have been marked pending
            // since the last poll.
            if (it->second->IsSavePending()) {
                Log()->Write(LOG_ERROR,
                             "CEntityOperationMgr::ClearEntityOperationObject Save Still Pending! "
                             "EntityOperationObjectID:%u",
                             it->first);
                ++it;
                continue;
            }
            Log()->Write(LOG_INFO, "CEntityOperationMgr::ClearEntityOperationObject EntityOperationObjectID Is %u!",
                         it->first);
            // Moved out so that Release, which resets data and frees views, runs after the
            // registry lock is dropped.
            closing.push_back(std::move(it->second));
            it = m_mapEntityOperation.erase(it);
        }
    }
    for (auto& document : closing)
        document->Release();
}

// Accepts 602 to 699, but only 602 and 603 act here; 650, for example, returns true and does
// nothing. True does not mean that a request was sent.
bool CEntityOperationMgr::SetGlobalCommand(uint32_t commandType)
{
    if (commandType < 602 || commandType > 699) {
        Log()->Write(LOG_ERROR, "CEntityOperationMgr::SetGlobalCommand CommandType Error! CommandType:%u", commandType);
        return false;
    }
    if (commandType != 602 && commandType != 603)
        return true;
    BeamBlankerConfig* switches = CSystemConfig::GetInstance()->GetBeamBlankerSetting();
    auto network = Network();
    // Held across both the send and the push. A fast reply on the dispatch thread then waits in
    // CommonResponse until its expected value is queued, instead of finding the queue empty.
    std::lock_guard lock(m_ReplyMutex);
    // A confirmed request turns the switch to the opposite of what it is when sent.
    if (commandType == 602) {
        const bool expected = !switches->BeamBlankerSwitch.load();
        if (network && network->SendBeamBlankerSwitch())
            m_PendingBlanker.push_back(expected);
    } else {
        const bool expected = !switches->SEMExtern.load();
        if (network && network->SendSEMExternSwitch())
            m_PendingSEM.push_back(expected);
    }
    return true;
}

// CommonResponse calls the receiver under this same mutex, so once this returns it makes no more
// calls to the previous one. Null turns the notifications off.
void CEntityOperationMgr::SetUIEvent(std::shared_ptr<ITravineEntityOperationUIEvent> receiver)
{
    std::lock_guard lock(m_ReplyMutex);
    m_pUIEvent = std::move(receiver);
}

// The pair is stored even when no converter is installed, and the result is true either way.
bool CEntityOperationMgr::SetGeomSegConvertParam(int32_t entityOperationObjectId, int32_t cellHandle)
{
    {
        std::lock_guard lock(m_ConvertMutex);
        m_iConvertObjectID = entityOperationObjectId;
        m_iConvertCellHandle = cellHandle;
    }
    if (auto converter = Converter()) {
        std::shared_ptr<ITravineEntityOperationUIEvent> receiver;
        {
            // The receiver is copied out so that the converter is not called with m_ReplyMutex
            // held.
            std::lock_guard lock(m_ReplyMutex);
            receiver = m_pUIEvent;
        }
        // Set before the task is posted, so the listener is in place when the conversion starts.
        converter->SetListener(receiver);
        converter->PostTask(static_cast<uint32_t>(entityOperationObjectId), static_cast<uint32_t>(cellHandle));
    }
    return true;
}

// Both values are read under one lock, so they come from the same SetGeomSegConvertParam call.
std::pair<int32_t, int32_t> CEntityOperationMgr::GetGeomSegConvertParam() const
{
    std::lock_guard lock(m_ConvertMutex);
    return {m_iConvertObjectID, m_iConvertCellHandle};
}

// Replies carry no request number, so they are matched by order. With true at the front of
// m_PendingBlanker, (0x6301, 0xA001) with result 0xB004 sets BeamBlankerSwitch to true and raises
// event (2, true); another result leaves the switch alone and raises (2, false).
void CEntityOperationMgr::CommonResponse(uint16_t cmd, uint16_t subCmd, uint32_t, int32_t result)
{
    Log()->WriteText(LOG_DEBUG, "CEntityOperationMgr::CommonResponse! Cmd:" + FormatHexValue(cmd) +
                                    ", SubCmd:" + FormatHexValue(subCmd) +
                                    ", Value:" + FormatHexValue(static_cast<uint32_t>(result)));
    const bool success = static_cast<uint32_t>(result) == 0xB004u;
    BeamBlankerConfig* switches = CSystemConfig::GetInstance()->GetBeamBlankerSetting();
    std::lock_guard lock(m_ReplyMutex);
    uint16_t type = 0;
    if (cmd == 1 && subCmd == 1) {
        // The link is lost: no reply to an outstanding request will come.
        m_PendingBlanker.clear();
        m_PendingSEM.clear();
        type = 1;
    } else if (cmd == 1 && subCmd == 2 && success) {
        // An open reply without success matches no branch and raises no event.
        type = 1;  // the link was opened again
    } else if (cmd == 0x6301 && (subCmd == 0xA001 || subCmd == 0xA002)) {
        std::deque<bool>& pending = subCmd == 0xA001 ? m_PendingBlanker : m_PendingSEM;
        // Also reached by a late reply whose request was cleared when the link was lost; it
        // changes no switch and raises no event.
        if (pending.empty()) {
            Log()->Write(LOG_ERROR, "CEntityOperationMgr::CommonResponse Unasked Reply! SubCmd:%u, Result:%u",
                         static_cast<unsigned>(subCmd), static_cast<unsigned>(result));
            return;
        }
        const bool expected = pending.front();
        // Removed on failure too, otherwise the next reply would be matched to this request.
        pending.pop_front();
        if (success)
            (subCmd == 0xA001 ? switches->BeamBlankerSwitch : switches->SEMExtern).store(expected);
        type = subCmd == 0xA001 ? 2 : 3;
    } else {
        return;
    }
    // Runs with m_ReplyMutex held, so the receiver must not call SetUIEvent, SetGlobalCommand for
    // 602 or 603, or SetGeomSegConvertParam from inside the event.
    if (m_pUIEvent)
        m_pUIEvent->NetworkStateUpdateEvent(type, success);
}

}  // namespace Travine
