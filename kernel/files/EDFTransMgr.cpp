/*
 * Takes a cell from its shape sets to field files and exposure tables. A layer listing binds the
 * cell to the cache; the parameter, selection and queueing calls then refuse any other cell
 * handle. Queued tasks run one after another on a single worker thread, which estimates the need,
 * spreads one job per main field and selected layer over a pool of threads, and replaces the
 * previous conversion only if all of them succeeded. Separate mutexes guard the queue, the last
 * result, and the start-up flags together with the cutter.
 */
#include "files/EDFTransMgr.h"

#include "Common/Log/KernelLog.h"
#include "editor/EntityOperationMgr.h"
#include "entity/EntityDataMgr.h"
#include "entity/WorkAreaInfo.h"
#include "files/EDFConversionHost.h"
#include "files/EntityData2GeomSegShapes.h"
#include "files/FieldDatabasePool.h"
#include "exposure_db/ExposureFieldRows.h"
#include "exposure_db/ExposureGraphicDao.h"
#include "exposure_db/ExposureLayerDao.h"
#include "exposure_db/ExposureMainFieldDao.h"
#include "exposure_db/ExposureSubFieldDao.h"
#include "exposure_db/ExposureTableSet.h"
#include "files/ConversionFolder.h"
#include "files/ShapeSetBoxes.h"
#include "foundation/FileHelpers.h"
#include "geomseg/GeomSegCommon.h"
#include "geomseg/ZRGeomSegShapes.h"
#include "geomseg/db/FigureEstimate.h"
#include "geomseg/db/MemoryReserve.h"
#include "geomseg/db/ProcessHeap.h"
#include "memavail/AvailableMemory.h"
#include "savefile/Leftovers.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_map>

namespace Travine {

namespace {

constexpr size_t kMaxFolderNameBytes = 255;

// Gives the root of the conversion output with a closing slash: an application directory of
// /opt/app or /opt/app/ both lead to /opt/app/Dest/.
std::string DestFolder()
{
    std::string dest = GetAppDirectory();
    if (dest.empty() || dest.back() != '/')
        dest += '/';
    return dest + "Dest/";
}
// TaskFunc compares a result's reason with these two texts to decide whether the database-full
// text may replace it, so code that reports such a failure has to use the constants.
constexpr const char* kDatabaseWriteFailed = "exposure database write failed";
constexpr const char* kTablesNotReplaced = "exposure tables not replaced";
// 曝光数据库已满（database or disk is full）
constexpr const char* kExposureDatabaseFull =
    "\xE6\x9B\x9D\xE5\x85\x89\xE6\x95\xB0\xE6\x8D\xAE\xE5\xBA\x93\xE5\xB7\xB2\xE6\xBB\xA1"
    "\xEF\xBC\x88" "database or disk is full" "\xEF\xBC\x89";

// True when path lies under (or is) folder, both made canonical as far as they exist.
bool IsUnderFolder(const std::string& path, const std::string& folder)
{
    // weakly_canonical resolves links in the part of the path that exists and normalizes the rest,
    // so a folder not yet created can be tested. An error counts as not under the folder.
    std::error_code ec;
    const auto canonicalPath = std::filesystem::weakly_canonical(path, ec);
    if (ec)
        return false;
    const auto canonicalFolder = std::filesystem::weakly_canonical(folder, ec);
    if (ec)
        return false;
    auto p = canonicalPath.lexically_normal();
    auto f = canonicalFolder.lexically_normal();
    auto pi = p.begin();
    // Compares whole path parts, not characters: /a/Dest/x matches all parts of /a/Dest, while
    // /a/Dest2 fails at its last part although the text begins alike.
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        if (fi->empty())
            continue;  // trailing separator
        if (pi == p.end() || *pi != *fi)
            return false;
    }
    return true;
}

// The entity converter as the editor sees it: results go to the editor's receiver.
class CGeomSegConverterAdapter : public IGeomSegConverter {
public:
    // The pointer is borrowed. Init passes the converter's GetInstance object, which has to
    // outlive this adapter.
    explicit CGeomSegConverterAdapter(CEntityData2GeomSegShapes* converter) : m_converter(converter) {}

    void SetListener(std::shared_ptr<ITravineEntityOperationUIEvent> listener) override
    {
        // A null receiver clears the callback instead of being wrapped, since the lambda below
        // calls through the pointer without a test.
        if (!listener) {
            m_converter->SetListener({});
            return;
        }
        // The lambda holds the shared pointer, so the receiver stays alive as long as the
        // converter keeps the callback.
        m_converter->SetListener([listener](bool success) { listener->Graphic2DatabaseResultEvent(success); });
    }
    void PostTask(uint32_t entityOperationObjectId, uint32_t cellHandle) override
    {
        m_converter->PostTask(entityOperationObjectId, cellHandle);
    }
    bool TakeFinished() override { return m_converter->TakeFinished(); }

private:
    CEntityData2GeomSegShapes* m_converter;
};

// The entity data of an open document of the editor's registry; it keeps the document alive
// while a task holds it.
std::shared_ptr<CEntityDataMgr> ResolveEditorDocument(uint32_t entityOperationObjectId)
{
    std::shared_ptr<CEntityOperation> document =
        CEntityOperationMgr::GetInstance()->GetEntityOperationObject(entityOperationObjectId);
    if (!document)
        return nullptr;
    // The aliasing constructor points at the entity data but shares ownership of the document, so
    // holding the result keeps the whole document open.
    return std::shared_ptr<CEntityDataMgr>(document, document->GetEntityDataMgr());
}

}  // namespace

// Accepts a name as a single path component. Separators, control bytes and the two dot names are
// refused. The loop reads unsigned char so that UTF-8 bytes from 0x80 up pass; as signed values
// they would be negative and fall under the 0x20 test.
bool IsSafePathPart(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F)
            return false;
    return true;
}

CEDFTransMgr* CEDFTransMgr::GetInstance()
{
    // Allocated once and not deleted, so no destructor runs at process exit while the worker
    // thread may still be using the object.
    static CEDFTransMgr* instance = new CEDFTransMgr();
    return instance;
}

bool CEDFTransMgr::Init()
{
    // What a conversion killed half-way left is removed before any conversion starts: its
    // temporary folders and staged tables were never put in place.
    if (const size_t removed = RemoveDeadConversionFolders(DestFolder()); removed > 0)
        CKernelLog::GetInstance()->Write(LOG_WARN, "CEDFTransMgr::Init Unfinished Conversions Removed! Entries:%zu",
                                         removed);
    if (const int dropped = DiscardLeftoverStagedExposureTables(); dropped > 0)
        CKernelLog::GetInstance()->Write(LOG_WARN, "CEDFTransMgr::Init Unfinished Conversion Tables Dropped! Tables:%d",
                                         dropped);
    MemoryReserve::Arm();
    CEntityData2GeomSegShapes* converter = CEntityData2GeomSegShapes::GetInstance();
    // The converter that fills the shape sets is started before the worker that consumes them.
    // Either failure returns before m_bInit is set.
    if (!converter->Start()) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CEDFTransMgr::Init Start EntityData2GeomSegShapes Failed!");
        return false;
    }
    if (!m_worker.Start("CEDFTransMgr::Init", [this] { TaskFunc(); }))
        return false;
    // Remembers whether the editor's lookup was installed here, so that UnInit removes that one
    // and leaves a resolver set by someone else. The OR below keeps the mark through a second
    // Init, when the resolver is already present.
    const bool defaultResolver = converter->SetEntityDataResolverIfNone(ResolveEditorDocument);
    SetGeomSegConverter(std::make_shared<CGeomSegConverterAdapter>(converter));
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_bDefaultResolver = m_bDefaultResolver || defaultResolver;
    m_bInit = true;
    return true;
}

void CEDFTransMgr::UnInit()
{
    // The worker goes first, so that nothing takes tasks or uses the converter while the queue,
    // the cache binding and the converter are taken down.
    m_worker.Stop();
    {
        std::lock_guard<std::mutex> lock(m_taskMutex);
        m_tasks.clear();
    }
    m_cache.Clear();
    SetGeomSegConverter(nullptr);
    CEntityData2GeomSegShapes* converter = CEntityData2GeomSegShapes::GetInstance();
    converter->UnInit();
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (m_bDefaultResolver) {
        converter->SetEntityDataResolver({});
        m_bDefaultResolver = false;
    }
    m_bInit = false;
}

bool CEDFTransMgr::IsInit() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_bInit;
}

// A snapshot of the waiting tasks. The running one is missing from it, because TaskFunc removes a
// task from the queue before running it.
std::vector<EDFTransTask> CEDFTransMgr::GetQueuedTasks() const
{
    std::lock_guard<std::mutex> lock(m_taskMutex);
    return std::vector<EDFTransTask>(m_tasks.begin(), m_tasks.end());
}

bool CEDFTransMgr::TRV2EDF(uint32_t cellHandle, const CEntityDataMgr* entityData)
{
    // The empty user name marks a plain conversion: OutputFolder and NamePrefix stay empty and the
    // files go directly into Dest.
    return QueueTask("TRV2EDF", cellHandle, entityData, std::string(), std::string());
}

bool CEDFTransMgr::ExportEDFByUser(uint32_t cellHandle, const CEntityDataMgr* entityData, std::string userName,
                                   std::string fileName, std::string* refusal)
{
    // An empty userName turns the export into a plain conversion and fileName is then ignored.
    return QueueTask("ExportEDFByUser", cellHandle, entityData, userName, fileName, refusal);
}

// Checks a request on the caller's thread and queues it. True means only that the task waits; its
// outcome comes through GetLastTaskResult. Layers and parameters are not copied into the task:
// RunTask reads them from the cache when it starts, so changes made while the task waits still
// apply to it.
bool CEDFTransMgr::QueueTask(const char* operation, uint32_t cellHandle, const CEntityDataMgr* entityData,
                             const std::string& userName, const std::string& fileName, std::string* refusal)
{
    CKernelLog* log = CKernelLog::GetInstance();
    // Gives false so that a check can name its reason and leave in one statement. refusal may be
    // null, and it is not written when the task is queued.
    auto refuse = [refusal](const char* reason) {
        if (refusal)
            *refusal = reason;
        return false;
    };
    const uint32_t bound = m_cache.GetCellHandle();
    if (cellHandle != bound) {
        log->Write(LOG_ERROR, "CEDFTransMgr::%s CellHandle Error! InputCellHandle:%u, CacheCellHandle:%u", operation,
                   cellHandle, bound);
        return refuse("单元未设置转换规则");
    }
    std::string cellName;
    // The name is copied inside the callback, so nothing of the cell is held afterwards. A null
    // entityData counts as a cell not found.
    bool found = entityData && entityData->ReadCell(cellHandle, [&cellName](const STRUCT_CELL& cell) {
        cellName = cell.CellName;
    });
    if (!found) {
        log->Write(LOG_ERROR, "CEDFTransMgr::%s Not Find Cell! CellHandle:%u", operation, cellHandle);
        return refuse("找不到单元");
    }
    if (!IsSafePathPart(cellName)) {
        log->Write(LOG_ERROR, "CEDFTransMgr::%s Cell Name Cannot Name A File! CellName:%s", operation, cellName.c_str());
        return refuse("单元名不能作文件名");
    }

    EDFTransTask task;
    task.CellHandle = cellHandle;
    task.CellName = cellName;
    if (!userName.empty()) {
        if (!IsSafePathPart(userName) || !IsSafePathPart(fileName)) {
            log->Write(LOG_ERROR, "CEDFTransMgr::%s Name Cannot Name A Folder! UserName:%s, FileName:%s", operation,
                       userName.c_str(), fileName.c_str());
            return refuse("名称不能作文件夹名");
        }
        // "<user>_<file>" is one folder name, which the file system limits to 255 bytes.
        if (userName.size() + 1 + fileName.size() > kMaxFolderNameBytes) {
            log->Write(LOG_ERROR, "CEDFTransMgr::%s Name Too Long! UserName:%s, FileName:%s", operation,
                       userName.c_str(), fileName.c_str());
            return refuse("名称过长");
        }
        std::string dest = GetAppDirectory();
        if (dest.empty() || dest.back() != '/')
            dest += '/';
        dest += "Dest/";
        // User u1 and file chip give the folder Dest/u1/u1_chip/ and the prefix u1/u1_chip/chip,
        // which is relative to Dest and which RunTask splits again at its last slash.
        task.OutputFolder = dest + userName + "/" + userName + "_" + fileName + "/";
        task.NamePrefix = userName + "/" + userName + "_" + fileName + "/" + fileName;
        // The names hold no separators by now, but a link below Dest could still lead elsewhere,
        // which only the resolved path shows.
        if (!IsUnderFolder(task.OutputFolder, dest)) {
            log->Write(LOG_ERROR, "CEDFTransMgr::%s Output Folder Outside Dest! Folder:%s", operation,
                       task.OutputFolder.c_str());
            return refuse("输出文件夹不在Dest下");
        }
    }
    {
        // The lock ends before Wake, so the woken worker does not run into a mutex still held
        // here.
        std::lock_guard<std::mutex> lock(m_taskMutex);
        m_tasks.push_back(std::move(task));
    }
    m_worker.Wake();
    return true;
}

// Lists the converted layers and binds the cache to the cell, which the later calls for that cell
// depend on. Layer 7 appears as an object with LayerID 7 and LayerName Layer7 in the Data array,
// plus LayerSource when sources has an entry for it. Without layers, text and the binding stay as
// they were.
bool CEDFTransMgr::GetEDFLayerName(uint32_t cellHandle, uint32_t /*reserved*/, std::string& text,
                                   const std::map<int, std::string>& sources)
{
    GeomSegShapesMap shapes = CEntityData2GeomSegShapes::GetInstance()->GetGeomSegShapesMap();
    if (shapes.empty()) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CEDFTransMgr::GetEDFLayerName GeomSegShapesMap Is Empty!");
        return false;
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("Data");
    w.StartArray();
    EDFLayerTempInfoMap map;
    for (const auto& [layerId, set] : shapes) {
        w.StartObject();
        w.Key("LayerID");
        w.Uint(layerId);
        w.Key("LayerName");
        const std::string name = "Layer" + std::to_string(layerId);
        w.String(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
        if (const auto source = sources.find(static_cast<int>(layerId)); source != sources.end()) {
            w.Key("LayerSource");
            w.String(source->second.c_str(), static_cast<rapidjson::SizeType>(source->second.size()));
        }
        w.EndObject();
        // The entry shares the shape set instead of copying its content, so a selection flag set
        // through the cache acts on the very object the jobs will cut.
        map[layerId].GeomSegShapes = set;
    }
    w.EndArray();
    w.EndObject();
    text.assign(buffer.GetString(), buffer.GetSize());
    m_cache.Clear();
    m_cache.SetLayerTempInfo(cellHandle, map);
    return true;
}

// Builds the default proposal from the work area or, without one, from the union of the extents of
// all layers, selected or not. Nothing is stored: the values take effect only when an edited text
// comes back through SetEDFLayerParam. At least one layer must have been selected before.
bool CEDFTransMgr::GetEDFLayerParam(uint32_t cellHandle, const CWorkAreaInfo* workAreas, std::string& text)
{
    CKernelLog* log = CKernelLog::GetInstance();
    const uint32_t bound = m_cache.GetCellHandle();
    if (cellHandle != bound) {
        log->Write(LOG_ERROR, "CEDFTransMgr::GetEDFLayerParam CellHandle Error! InputCellHandle:%u, CacheCellHandle:%u",
                   cellHandle, bound);
        return false;
    }
    EDFLayerTempInfoMap map = m_cache.GetLayerTempInfoMap();
    if (map.empty()) {
        log->Write(LOG_ERROR, "CEDFTransMgr::GetEDFLayerParam EDFLayerTempInfoMap Is Empty!");
        return false;
    }
    bool hasSelected = false;
    uint32_t selectedId = 0;
    // Starts inside out, so the first layer's box replaces all four edges. lowest() is needed for
    // the maxima, because min() of a double is the smallest positive number.
    EdfBox box{std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
               std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest()};
    for (const auto& [layerId, info] : map) {
        if (!info.GeomSegShapes)
            continue;
        // The map runs in ascending order of id, so the proposal names the selected layer with the
        // lowest id.
        if (!hasSelected && info.GeomSegShapes->IsSelected()) {
            hasSelected = true;
            selectedId = layerId;
        }
        const EdfBox layerBox = LayerExtentBox(*info.GeomSegShapes);
        box.minX = std::min(box.minX, layerBox.minX);
        box.minY = std::min(box.minY, layerBox.minY);
        box.maxX = std::max(box.maxX, layerBox.maxX);
        box.maxY = std::max(box.maxY, layerBox.maxY);
    }
    if (!hasSelected) {
        log->Write(LOG_ERROR, "CEDFTransMgr::GetEDFLayerParam Not Find LayerTempInfo!");
        return false;
    }
    EDFLayerParamProposal proposal;
    proposal.LayerID = selectedId;
    const WorkAreaParam area = workAreas ? workAreas->GetWorkAreaParam(cellHandle) : WorkAreaParam();
    if (area.IsExist) {
        // Work-area edges are brought to nanometres by a factor of 1000: an edge at 250 becomes
        // 250000.
        proposal.BoxXMin = area.BoundariesLeft * 1000.0;
        proposal.BoxYMin = area.BoundariesBottom * 1000.0;
        proposal.BoxXMax = area.BoundariesRight * 1000.0;
        proposal.BoxYMax = area.BoundariesTop * 1000.0;
    } else {
        proposal.BoxXMin = box.minX;
        proposal.BoxYMin = box.minY;
        proposal.BoxXMax = box.maxX;
        proposal.BoxYMax = box.maxY;
    }
    // A host field size of 1000 becomes 1000000 nm, the same as the proposal's default main field.
    const double mainSize = static_cast<double>(EDFHostFieldSize(true)) * 1000.0;
    const double subSize = static_cast<double>(EDFHostFieldSize(false)) * 1000.0;
    // A size of 0 would propose infinite steps per nanometre.
    if (!(mainSize > 0.0) || !(subSize > 0.0)) {
        log->WriteItems(LOG_ERROR, "CEDFTransMgr::GetEDFLayerParam Field Size Not Positive! MainFieldSize:", mainSize,
                        ", SubFieldSize:", subSize);
        return false;
    }
    proposal.MainFieldSize = mainSize;
    proposal.SubFieldSize = subSize;
    text = EDFLayerParamToJson(proposal);
    return true;
}

// Checks the cell, the text and the layer id before the cache is touched, so a refused text leaves
// the earlier parameters in force.
bool CEDFTransMgr::SetEDFLayerParam(uint32_t cellHandle, const std::string& text)
{
    CKernelLog* log = CKernelLog::GetInstance();
    const uint32_t bound = m_cache.GetCellHandle();
    if (cellHandle != bound) {
        log->Write(LOG_ERROR,
                   "CEDFTransMgr::SetEDFLayerParam CellHandle Error! InputCellHandle:%u, CacheCellHandle:%u, Json:%s",
                   cellHandle, bound, text.c_str());
        return false;
    }
    EDFLayerParamText parsed;
    if (!EDFLayerParamFromJson(text, parsed)) {
        log->Write(LOG_ERROR, "CEDFTransMgr::SetEDFLayerParam JSON Parse Failed! Json:%s", text.c_str());
        return false;
    }
    if (!m_cache.IsLayerIDExist(parsed.LayerID)) {
        log->Write(LOG_ERROR, "CEDFTransMgr::SetEDFLayerParam Not Find LayerID! LayerID:%u, Json:%s", parsed.LayerID,
                   text.c_str());
        return false;
    }
    // Both branches end in the cache's single record, so even a text meant for one layer changes
    // the parameters of all layers of the cell.
    if (parsed.IsAllParamSame)
        m_cache.SetAllLayerParam(parsed.Param);
    else
        m_cache.SetLayerParam(parsed.LayerID, parsed.Param);
    return true;
}

// Reads the ids from the LayerArray inside the Data object and makes them the whole selection.
// Elements of another form are skipped; valid JSON without one usable id is refused and leaves the
// old selection alone.
bool CEDFTransMgr::SetEDFSelectLayer(uint32_t cellHandle, const std::string& text)
{
    CKernelLog* log = CKernelLog::GetInstance();
    const uint32_t bound = m_cache.GetCellHandle();
    if (cellHandle != bound) {
        log->Write(LOG_ERROR,
                   "CEDFTransMgr::SetEDFSelectLayer CellHandle Error! InputCellHandle:%u, CacheCellHandle:%u, Json:%s",
                   cellHandle, bound, text.c_str());
        return false;
    }
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError()) {
        log->Write(LOG_ERROR, "CEDFTransMgr::SetEDFSelectLayer JSON Parse Failed! Json:%s", text.c_str());
        return false;
    }
    std::vector<uint32_t> ids;
    if (doc.IsObject()) {
        auto data = doc.FindMember("Data");
        if (data != doc.MemberEnd() && data->value.IsObject()) {
            auto array = data->value.FindMember("LayerArray");
            if (array != data->value.MemberEnd() && array->value.IsArray()) {
                for (const auto& element : array->value.GetArray()) {
                    if (!element.IsObject())
                        continue;
                    auto id = element.FindMember("LayerID");
                    // IsUint lets only whole numbers from 0 to 4294967295 through: -1, 7.5 or a
                    // quoted 7 are passed over without a log line.
                    if (id != element.MemberEnd() && id->value.IsUint())
                        ids.push_back(id->value.GetUint());
                }
            }
        }
    }
    if (ids.empty()) {
        log->Write(LOG_ERROR, "CEDFTransMgr::SetEDFSelectLayer SelectLayerIDArray Is Empty! Json:%s", text.c_str());
        return false;
    }
    if (!m_cache.SetEDFSelectLayer(ids)) {
        log->Write(LOG_ERROR, "CEDFTransMgr::SetEDFSelectLayer Failed! Json:%s", text.c_str());
        return false;
    }
    return true;
}

// Takes the marks from the first layer, in ascending order of id, that is above 60, has a shape
// set and is listed in layerIds. Returns that id, with positions in nanometres relative to a
// centre, or -1 with marks unchanged. Further matching layers are not read.
int32_t CEDFTransMgr::IdealMarksFormEDF(uint32_t cellHandle, const CWorkAreaInfo* workAreas,
                                        std::vector<EDFIdealMark>& marks, std::vector<uint32_t> layerIds)
{
    CKernelLog* log = CKernelLog::GetInstance();
    const uint32_t bound = m_cache.GetCellHandle();
    if (cellHandle != bound) {
        log->Write(LOG_ERROR, "CEDFTransMgr::IdealMarksFormEDF CellHandle Error! InputCellHandle:%u, CacheCellHandle:%u",
                   cellHandle, bound);
        return -1;
    }
    EDFLayerTempInfoMap map = m_cache.GetLayerTempInfoMap();
    if (map.empty()) {
        log->Write(LOG_ERROR, "CEDFTransMgr::IdealMarksFormEDF EDFLayerTempInfoMap Is Empty!");
        return -1;
    }
    for (const auto& [layerId, info] : map) {
        if (layerId <= 60 || !info.GeomSegShapes ||
            std::find(layerIds.begin(), layerIds.end(), layerId) == layerIds.end())
            continue;
        std::vector<EDFIdealMark> found = ShapeBoxesForMarks(*info.GeomSegShapes);
        // The shape set holds picometres; the marks, the work-area centre and the 100 um test
        // are in nanometres.
        for (auto& m : found) {
            m.CenterX /= 1000.0;
            m.CenterY /= 1000.0;
            m.Width /= 1000.0;
            m.Height /= 1000.0;
        }
        double centreX = 0.0;
        double centreY = 0.0;
        const WorkAreaParam area = workAreas ? workAreas->GetWorkAreaParam(cellHandle) : WorkAreaParam();
        if (area.IsExist) {
            // The middle of the work area in nanometres: edges at 0 and 300 give 150000.
            centreX = (area.BoundariesLeft + area.BoundariesRight) * 0.5 * 1000.0;
            centreY = (area.BoundariesBottom + area.BoundariesTop) * 0.5 * 1000.0;
        } else if (!found.empty()) {
            double minX = std::numeric_limits<double>::max();
            double minY = std::numeric_limits<double>::max();
            double maxX = std::numeric_limits<double>::lowest();
            double maxY = std::numeric_limits<double>::lowest();
            for (const auto& m : found) {
                minX = std::min(minX, m.CenterX - m.Width / 2.0);
                minY = std::min(minY, m.CenterY - m.Height / 2.0);
                maxX = std::max(maxX, m.CenterX + m.Width / 2.0);
                maxY = std::max(maxY, m.CenterY + m.Height / 2.0);
            }
            // The marks are centred on their own box only when it measures at most 100 um each
            // way. A box of 80000 x 90000 nm is centred; one 150000 nm wide keeps the centre at 0
            // and so its absolute positions.
            if ((maxX - minX) / 1000.0 <= 100.0 && (maxY - minY) / 1000.0 <= 100.0) {
                centreX = (minX + maxX) / 2.0;
                centreY = (minY + maxY) / 2.0;
            }
        }
        for (auto& m : found) {
            m.CenterX -= centreX;
            m.CenterY -= centreY;
        }
        // A matching layer without boxes also ends here: marks becomes empty and the id is still
        // returned, so the caller has to look at the list itself.
        marks = std::move(found);
        return static_cast<int32_t>(layerId);
    }
    return -1;
}

}  // namespace Travine

namespace Travine {

namespace {

constexpr const char* kAllMsg = "\xE6\x95\xB4\xE4\xBD\x93\xE8\xBF\x9B\xE5\xBA\xA6";  // 整体进度
// No thread of the jobs could start: the system had no memory (or thread room) left for one.
const std::string kThreadsShortReason = std::string(kOutOfMemoryReason) + "（无法启动转换线程）";

// Negative counts and sizes become 0 before they are cast to unsigned, where -1 would turn into a
// huge number.
int64_t Max0(int64_t v)
{
    return v > 0 ? v : 0;
}

}  // namespace

// Puts a failure into one line for the user. Counts of 0 are left out, and a failed result with
// neither reason nor counts still gets a general sentence, so an empty text means success.
std::string EDFTransTaskResult::Summary() const
{
    if (IsGood())
        return {};
    std::string text;
    auto add = [&text](const std::string& part) {
        if (!text.empty())
            text += "，";
        text += part;
    };
    // The reason first: the figures after it, and a path in it, may run long.
    if (!Reason.empty())
        add("原因：" + Reason);
    if (JobsFailed > 0)
        add(std::to_string(JobsStarted) + "个任务中" + std::to_string(JobsFailed) + "个失败");
    if (ShapesDropped > 0)
        add(std::to_string(ShapesDropped) + "个图形无法转换（" + FirstDroppedIn + "）");
    if (WordsClamped > 0)
        add(std::to_string(WordsClamped) + "个坐标超出子场范围");
    if (RowsNotInserted > 0)
        add(std::to_string(RowsNotInserted) + "行数据未写入数据库");
    if (text.empty())
        text = "转换未完成";
    return text;
}

// Copied under a mutex that TaskFunc holds only while storing a finished result, so the caller
// does not wait for a running conversion.
EDFTransTaskResult CEDFTransMgr::GetLastTaskResult() const
{
    std::lock_guard<std::mutex> lock(m_resultMutex);
    return m_lastResult;
}

// Reads the cut result into info through GetInstance's graphic table, not the staged one a task
// fills, and returns the same info object.
EdfSubFieldInfo& CEDFTransMgr::GetSubFieldInfo(EdfSubFieldInfo& info, ZRGeomSegShapes& result,
                                               const ZRGeomSegConvertOptions& options, const EDFSubFieldKey& key,
                                               EDFJobCounts& counts)
{
    EDFSubFieldReadout(info, result, options, key, counts, *ExposureGraphicDao::GetInstance());
    return info;
}

// The worker's loop. Each task taken ends in one stored result, one log line and one end message
// to the host, whether it was refused, failed or completed. Exceptions other than out of memory
// are passed on.
void CEDFTransMgr::TaskFunc()
{
    CKernelLog::GetInstance()->Write(LOG_INFO, "CEDFTransMgr::TaskFunc Start!");
    while (!m_worker.IsStopRequested()) {
        m_worker.WaitForWake();
        // Every task queued so far runs before the next wait; a stop lets the running task end
        // (and a worker woken by the stop takes the first queued task) and drops the rest.
        do {
            EDFTransTask task;
            {
                std::lock_guard<std::mutex> lock(m_taskMutex);
                // Leaves the inner loop only; the outer one then tests for a stop before it waits
                // again.
                if (m_tasks.empty())
                    break;
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            EDFTransTaskResult result;
            // The error count is kept from before the task, so that only growth during the task is
            // blamed on it.
            const uint64_t fullBefore = ExposureDatabaseFullErrors();
            // An optional, so that reset() can end it below: after the shortage has been read and
            // the reserve taken again, but before the result is published.
            std::optional<MemoryReserve::Task> running(std::in_place);
            try {
                result = RunTask(task);
            } catch (const std::exception& e) {
                // Out of memory outside the jobs: nothing of the task is kept.
                if (!MemoryReserve::IsOutOfMemory(e))
                    throw;
                // The reserve is given back first, so that dropping the staged tables has memory
                // to work with.
                MemoryReserve::GiveAllBack();
                DiscardStagedExposureTables();
                result = EDFTransTaskResult();
                result.Reason = kOutOfMemoryReason;
            }
            // Whatever failed while memory ran short failed for want of memory; a database that
            // could not take the rows is named as full rather than as failed.
            const bool ranShort = MemoryReserve::Short();
            MemoryReserve::Arm();
            running.reset();
            // Lack of memory replaces any other reason. The database-full text replaces only an
            // empty reason or one of the two general database texts, so a more exact one, such as
            // a file error, is kept.
            if (!result.IsGood() && ranShort)
                result.Reason = kOutOfMemoryReason;
            else if (!result.IsGood() && ExposureDatabaseFullErrors() > fullBefore &&
                (result.Reason.empty() || result.Reason == kDatabaseWriteFailed ||
                 result.Reason == kTablesNotReplaced))
                result.Reason = kExposureDatabaseFull;
            // Every job has ended and given its field database back: a task that failed closes
            // them all, whatever state its cuts left them in, before anyone hears of its end.
            if (!result.IsGood() && !result.Refused)
                CFieldDatabasePool::Shared().DropIdle();
            {
                // Stored before the host hears of the end, so that a reader reacting to that
                // message finds this task's result and not the previous one.
                std::lock_guard<std::mutex> lock(m_resultMutex);
                m_lastResult = result;
            }
            CKernelLog::GetInstance()->WriteItems(
                result.IsGood() ? LOG_INFO : LOG_ERROR, "CEDFTransMgr::TaskFunc Task Over! CellName:", task.CellName,
                ", Refused:", result.Refused, ", JobsStarted:", result.JobsStarted, ", JobsFailed:", result.JobsFailed,
                ", FilesWritten:", result.FilesWritten, ", ShapesDropped:", result.ShapesDropped,
                ", RowsNotInserted:", result.RowsNotInserted, ", WordsClamped:", result.WordsClamped,
                ", Completed:", result.Completed, ", Reason:", result.Reason);
            EDFHostConversionOver();
        } while (!m_worker.IsStopRequested());
    }
    CKernelLog::GetInstance()->Write(LOG_INFO, "CEDFTransMgr::TaskFunc End!");
}

// Runs one task: check, estimate, open a temporary folder and staged tables, cut, then replace the
// old conversion. Refused is true until the setup is complete, so an early return reads as a
// refusal that left the old conversion alone. Failures after that go through the failed lambda,
// or, once the tables are swapped, leave the layers marked.
EDFTransTaskResult CEDFTransMgr::RunTask(const EDFTransTask& task)
{
    CKernelLog* log = CKernelLog::GetInstance();
    EDFTransTaskResult result;
    result.Refused = true;
    auto refuse = [&](std::string reason) {
        result.Reason = std::move(reason);
        return result;
    };
    // The exposure reads the tables this task replaces.
    if (EDFHostIsExposureRunning()) {
        log->Write(LOG_ERROR, "CEDFTransMgr::TaskFunc Exposure Running! CellName:%s", task.CellName.c_str());
        return refuse("exposure running");
    }
    // Held until the function returns, because the estimate and the jobs read the shape sets all
    // that time; whoever else takes this gate waits for the whole conversion.
    std::lock_guard<std::mutex> gate(GeomSegShapesGate());
    MemoryReserve::Arm();
    // The copy shares ownership of the shape sets, so they live to the end of the task even if the
    // cache is bound to another cell meanwhile.
    EDFLayerTempInfoMap map = m_cache.GetLayerTempInfoMap();

    ZRGeomSegConvertOptions options;
    options.isOutline = false;
    if (!m_cache.FillConvertOptions(options)) {
        log->Write(LOG_ERROR, "CEDFTransMgr::TaskFunc FillConvertOptions Failed! CellName:%s", task.CellName.c_str());
        return refuse("conversion parameters refused");
    }

    // Estimated before anything is touched: a conversion that cannot fit is refused with both
    // figures, and the last conversion and every document stay as they were.
    {
        const double memory = platform::AvailableMemoryBytes(), disk = platform::FreeDiskBytes(DestFolder());
        const EDFConversionEstimate estimate = EstimateConversion(map, options, memory, disk);
        log->WriteItems(LOG_INFO, "CEDFTransMgr::TaskFunc Estimate! CellName:", task.CellName,
                        ", MainFields:", estimate.MainFields, ", SubFields:", estimate.SubFields,
                        ", Shapes:", estimate.Shapes, ", Figures:", estimate.Figures, ", Memory:", estimate.Memory,
                        ", Disk:", estimate.Disk, ", Stopped:", estimate.Stopped);
        if (std::string refusal = ConversionRoomRefusal(estimate, memory, disk); !refusal.empty()) {
            log->WriteItems(LOG_ERROR, "CEDFTransMgr::TaskFunc Conversion Cannot Fit! CellName:", task.CellName, ", ",
                            refusal);
            return refuse(std::move(refusal));
        }
    }

    // A plain conversion waits in Dest/.<cell>.converting-<pid>, an export in
    // <its folder>/.<file>.converting-<pid>.
    // Names made of the cell's (and an export's file's) name are bounded (EdfNamePart).
    const size_t lastSlash = task.NamePrefix.rfind('/');
    // The prefix u1/u1_chip/chip splits into the folders u1/u1_chip/ and the file part chip. A
    // plain conversion has no prefix, so both parts are empty and namePart comes from the cell
    // name alone.
    const std::string prefixFolders = lastSlash == std::string::npos ? std::string() : task.NamePrefix.substr(0, lastSlash + 1);
    const std::string prefixFile = task.NamePrefix.substr(lastSlash == std::string::npos ? 0 : lastSlash + 1);
    const std::string namePart = EdfNamePart(prefixFile + task.CellName);
    std::string folder = DestFolder(), temporary = ConvertingFolderName(EdfNamePart(task.CellName));
    if (!task.OutputFolder.empty()) {
        // Tested again although QueueTask did so, since folders and links can change while a task
        // waits. The length test refuses Dest itself as an export folder.
        std::error_code ec;
        auto canonical = std::filesystem::weakly_canonical(task.OutputFolder, ec).lexically_normal().string();
        auto root = std::filesystem::weakly_canonical(DestFolder(), ec).lexically_normal().string();
        if (ec || canonical.size() <= root.size() || canonical.compare(0, root.size(), root) != 0) {
            log->Write(LOG_ERROR, "CEDFTransMgr::TaskFunc Output Folder Outside Dest! Folder:%s", task.OutputFolder.c_str());
            return refuse("output folder outside Dest");
        }
        folder = task.OutputFolder;
        if (folder.empty() || folder.back() != '/')
            folder += '/';
        // Named for the export's file, the last part of its name prefix.
        temporary = ConvertingFolderName(EdfNamePart(prefixFile));
    }
    // Every file of the task clears what dead writers left in its folder at the folder's first
    // save only: listing the folder before each of 10^4 fields took most of the conversion.
    BeginSaveTask();
    CConversionFolder files(folder, temporary);
    std::string why;
    if (!files.Begin(why)) {
        log->Write(LOG_ERROR, "CEDFTransMgr::TaskFunc Output Folder Failed! Folder:%s, %s", folder.c_str(), why.c_str());
        return refuse(why);
    }
    // The temporary folder exists by now, so this refusal, unlike the ones before it, has to
    // discard it.
    if (!BeginStagedExposureTables()) {
        log->Write(LOG_ERROR, "CEDFTransMgr::TaskFunc Staged Tables Failed! CellName:%s", task.CellName.c_str());
        files.Discard();
        return refuse(kDatabaseWriteFailed);
    }

    EDFHostExportMsg("\xE6\xAD\xA3\xE5\x9C\xA8\xE8\xBD\xAC\xE6\x8D\xA2" "EDF...", kAllMsg, "ALL", true, 0, -1, 0);  // 正在转换EDF...
    // Static settings, shared by all jobs, so they are written before the first job thread of the
    // task starts.
    ZRGeomSegSettings::SetCutStep(1000);
    ZRGeomSegSettings::SetMaxCutGap(10000);
    // From here on the task counts as run, and a failure makes TaskFunc drop the idle field
    // databases.
    result.Refused = false;

    std::vector<EDFSubFieldJob> jobs;
    std::vector<std::string> layerNames;
    bool outOfMemory = false;
    // Running out of memory while planning, cutting or counting is only noted here, so that it
    // takes the same clean-up path as other failures below.
    try {
    for (const auto& [layerId, info] : map) {
        if (!info.GeomSegShapes || !info.GeomSegShapes->IsSelected())
            continue;
        EDFSubFieldJob job;
        job.Options = options;
        job.Options.layerId = layerId;
        // Layer 7 of cell TOP becomes TOPL7 in a plain conversion and u1/u1_chip/chipTOPL7 in an
        // export, as long as EdfNamePart leaves the name as it is.
        job.LayerName = prefixFolders + namePart + "L" + std::to_string(layerId);
        job.Shapes = info.GeomSegShapes;
        job.Folder = files.Path();
        job.Sync = SaveSync::Later;  // made durable together before they are moved in
        layerNames.push_back(job.LayerName);

        ExposureLayerTable layer = BuildLayerRow(job.LayerName, layerId, options);
        // The loop goes on after a row that could not be stored; the raised RowsNotInserted fails
        // the task once the jobs have ended.
        if (!ExposureLayerDao::GetStaged()->Insert(layer)) {
            log->Write(LOG_ERROR, "CEDFTransMgr::TaskFunc Insert Layer Failed! LayerName:%s", job.LayerName.c_str());
            ++result.RowsNotInserted;
            result.Reason = kDatabaseWriteFailed;
        }

        PlanLayerJobs(job, jobs);
    }
    SubFieldCutter cut;
    {
        // The cutter is copied, so SetSubFieldCutter may replace it at any time without touching
        // the jobs of this task.
        std::lock_guard<std::mutex> lock(m_stateMutex);
        cut = m_cutter;
    }
    std::map<uint64_t, EDFLayerSums> sums;
    RunJobs(jobs, cut, result, sums);
    // All jobs are entered as failed for now: 2 layers of 6 fields put 12 into both rows.
    // MarkExposureLayersConverted sets the number to 0 after the files have moved in, so a process
    // that dies in between leaves no layer that looks finished.
    if (!UpdateLayerStatistics(*ExposureLayerDao::GetStaged(), static_cast<uint64_t>(jobs.size()), &sums)) {
        ++result.RowsNotInserted;
        result.Reason = kDatabaseWriteFailed;
    }
    } catch (const std::exception& e) {
        if (!MemoryReserve::IsOutOfMemory(e))
            throw;
        outOfMemory = true;
    }
    // The reserve is taken again once the task has ended: what is left of it serves the
    // clean-up below.
    outOfMemory = outOfMemory || MemoryReserve::Short();
    if (outOfMemory) {
        // A shortage outside the jobs leaves JobsFailed at 0, and the test below would then take
        // the task for whole.
        result.JobsFailed = std::max<uint32_t>(result.JobsFailed, 1);
        result.Reason = kOutOfMemoryReason;
    }

    // Only a whole conversion replaces the last one: tables and files stay as they were, and the
    // rows in use of the layers this task converted say that it failed, so none is exposed.
    auto failed = [&](const char* what) {
        // Out of memory, the clean-up gets the reserve's room.
        if (outOfMemory)
            MemoryReserve::GiveAllBack();
        files.Discard();
        DiscardStagedExposureTables();
        // At least 1, because 0 is the value that marks a layer as converted. It matters when all
        // jobs succeeded but the files or tables could not be put in place.
        const uint64_t failedJobs = std::max<uint64_t>(result.JobsFailed, 1);
        if (!MarkExposureLayersConverted(layerNames, failedJobs))
            log->Write(LOG_ERROR, "CEDFTransMgr::TaskFunc Mark Layers Failed! CellName:%s", task.CellName.c_str());
        log->WriteItems(LOG_ERROR, "CEDFTransMgr::TaskFunc ", what, "! CellName:", task.CellName, ", ", result.Reason);
        return result;
    };
    // Dropped shapes and clamped coordinates fail the task even if all jobs ended normally, since
    // the output would differ from the layout.
    if (result.JobsFailed > 0 || result.ShapesDropped > 0 || result.RowsNotInserted > 0 || result.WordsClamped > 0)
        return failed("Conversion Failed, Previous Conversion Kept");
    // The order decides what can still be taken back. The files are made durable while everything
    // old is in place, then the tables are swapped, then the files move in. Up to the swap a
    // failure keeps the old conversion; after it only the marks in the tables show that the layers
    // are unfinished.
    if (!files.MakeDurable(why)) {
        result.Reason = why;
        return failed("Files Not Written, Previous Conversion Kept");
    }
    if (!PutStagedExposureTablesInPlace()) {
        result.Reason = kTablesNotReplaced;
        return failed("Tables Not Replaced, Previous Conversion Kept");
    }
    const std::vector<std::string> written = files.Waiting();
    // A plain conversion shares Dest with other cells, so only old files of its own cell count as
    // stale. An export has a folder of its own, where whatever is not among the new files goes.
    const std::vector<std::string> stale = task.OutputFolder.empty() ? StaleCellFiles(folder, EdfNamePart(task.CellName), written)
                                                                     : OtherFiles(folder, written);
    if (!files.MoveIn(stale, why)) {
        // The tables are the new ones; their layers stay marked until every file is in place.
        result.Reason = why;
        log->Write(LOG_ERROR, "CEDFTransMgr::TaskFunc Files Not Moved In! CellName:%s, %s", task.CellName.c_str(),
                   why.c_str());
        return result;
    }
    // The last step: the layers lose their failed mark only when both the tables and the files are
    // in place. Completed is not set if this write fails.
    if (!MarkExposureLayersConverted(layerNames, 0)) {
        result.Reason = kDatabaseWriteFailed;
        log->Write(LOG_ERROR, "CEDFTransMgr::TaskFunc Mark Layers Failed! CellName:%s", task.CellName.c_str());
        return result;
    }
    result.Completed = true;
    return result;
}

// Estimates how many figures the selected layers will be cut into and turns that into bytes of
// memory and disk. Counting ends as soon as either exceeds its room; Stopped is then set and the
// numbers are those reached so far, enough to refuse the task but less than its full need.
EDFConversionEstimate CEDFTransMgr::EstimateConversion(const EDFLayerTempInfoMap& map,
                                                       const ZRGeomSegConvertOptions& options, double memoryRoom,
                                                       double diskRoom)
{
    EDFConversionEstimate e;
    const int64_t columns = std::max<int64_t>(options.mainFieldColumns, 0), rows = std::max<int64_t>(options.mainFieldRows, 0);
    const int64_t width = options.mainFieldWidth, height = options.mainFieldHeight;
    const uint64_t subs = uint64_t(std::max<int64_t>(options.subFieldColumns, 0)) *
                          uint64_t(std::max<int64_t>(options.subFieldRows, 0));
    std::vector<std::shared_ptr<ZRGeomSegShapes>> layers;
    for (const auto& [layerId, info] : map)
        if (info.GeomSegShapes && info.GeomSegShapes->IsSelected())
            layers.push_back(info.GeomSegShapes);
    // A grid of 3 x 2 main fields and 2 selected layers makes 12 main fields; with 10 x 10
    // sub-fields in each that is 1200 sub-fields.
    e.MainFields = uint64_t(columns) * uint64_t(rows) * layers.size();
    e.SubFields = e.MainFields * subs;
    const uint32_t processors = std::max<uint32_t>(1, ZRGeomSegSettings::AvailableProcessors());
    // The figures of the fields cut side by side: while counting, the largest field's alone (the
    // count stops only on what is sure), at the end the largest one per processor.
    double sideBySide = 0;
    auto total = [&] {
        // Memory follows the figures of fields cut at the same time, disk the figures of the whole
        // task, so either one can run over without the other.
        e.Memory = kFixedBytes + double(e.MainFields) * kBytesPerMainField + sideBySide * kMemoryPerFigure;
        e.Disk = e.Figures * kDiskPerFigure + double(e.SubFields) * kDiskPerSubField;
        return e.Memory > memoryRoom || e.Disk > diskRoom;
    };
    std::vector<double> largest;  // the figures of each layer's fields
    // The field counts alone may already need too much, and then no shape is read. A size of 0 or
    // less also leaves here, before index would divide by it.
    if (total() || width <= 0 || height <= 0) {
        e.Stopped = e.Memory > memoryRoom || e.Disk > diskRoom;
        return e;
    }
    for (const auto& set : layers) {
        ZRDBLib* lib = set->GetState() == 0 ? set->GetDBLib() : nullptr;
        if (lib == nullptr)
            continue;
        // The figures of each main field a shape meets; with reverse tone a field's estimate keeps
        // what its shapes cover, so each field keeps its own, else each shape is counted alone.
        std::unordered_map<uint64_t, double> fieldFigures;
        std::unordered_map<uint64_t, FigureEstimate> reverseFields;
        // The callback returns true to go on with the next shape and false to end the walk, which
        // it does only once the room is exceeded.
        ForEachFigureShape(*lib, [&](const FigureShape& shape) {
            int64_t box[4];
            if (!shape.Bounds(box))
                return true;
            ++e.Shapes;
            auto index = [](int64_t v, int64_t origin, int64_t size, int64_t count) {
                // Rounds down also below the origin, where integer division would round toward 0:
                // 50 below it with a size of 100 gives -((50 + 99) / 100) = -1. The clamp then
                // moves the number into the grid.
                const int64_t k = (v - origin) >= 0 ? (v - origin) / size : -((origin - v + size - 1) / size);
                return std::clamp<int64_t>(k, 0, count - 1);
            };
            // Shapes beyond the grid are cut by no field.
            if (box[2] < options.gridOriginX || box[3] < options.gridOriginY ||
                box[0] > options.gridOriginX + columns * width || box[1] > options.gridOriginY + rows * height)
                return true;
            // With fields of 100 from origin 0, a box from 150 to 320 meets columns 1 to 3, and
            // its figures are estimated in each of them.
            const int64_t c0 = index(box[0], options.gridOriginX, width, columns),
                          c1 = index(box[2], options.gridOriginX, width, columns);
            const int64_t r0 = index(box[1], options.gridOriginY, height, rows),
                          r1 = index(box[3], options.gridOriginY, height, rows);
            for (int64_t r = r0; r <= r1; ++r) {
                for (int64_t c = c0; c <= c1; ++c) {
                    ZRGeomSegConvertOptions field = options;
                    field.mainFieldOriginX = options.gridOriginX + c * width;
                    field.mainFieldOriginY = options.gridOriginY + r * height;
                    // Numbers the fields row by row: row 2, column 1 in a grid of 4 columns is 9.
                    const uint64_t key = uint64_t(r) * uint64_t(columns) + uint64_t(c);
                    double before = 0, after = 0;
                    if (options.isReverseTone) {
                        // The estimate is created at the field's first shape and found again at
                        // later ones. Only the change a shape brings goes into the totals, so what
                        // earlier shapes contributed is not counted twice.
                        FigureEstimate& f = reverseFields.try_emplace(key, field).first->second;
                        before = f.Figures();
                        f.Add(shape);
                        after = f.Figures();
                    } else {
                        FigureEstimate f(field);
                        f.Add(shape);
                        after = f.Figures();
                    }
                    e.Figures += after - before;
                    double& figures = fieldFigures[key];
                    figures += after - before;
                    sideBySide = std::max(sideBySide, figures);
                    // Tested after each field and not after each shape, so a single shape spread
                    // over a large grid can stop the count too.
                    if (total()) {
                        e.Stopped = true;
                        return false;
                    }
                }
            }
            return true;
        });
        // The same field in two layers is two jobs, so it enters the list once per layer.
        for (const auto& [key, figures] : fieldFigures)
            largest.push_back(figures);
        if (e.Stopped)
            break;
    }
    if (!e.Stopped) {
        // At most one field per processor is cut at a time, so the worst case is the sum of the
        // largest ones: 900, 500, 400 and 100 figures on 2 processors give 1400. partial_sort
        // orders only that many.
        const size_t parallel = std::min<size_t>(processors, largest.size());
        std::partial_sort(largest.begin(), largest.begin() + static_cast<std::ptrdiff_t>(parallel), largest.end(),
                          std::greater<>());
        sideBySide = 0;
        for (size_t k = 0; k < parallel; ++k)
            sideBySide += largest[k];
    }
    // Brings Memory and Disk up to date with the final sideBySide. Stopped stays false even if
    // they now exceed the room, so the decision belongs to ConversionRoomRefusal.
    total();
    return e;
}

// Uses the same comparisons as the estimate, so a stopped estimate gets a text. Memory is named
// first when both are short; a need equal to the room still fits and gives an empty text.
std::string CEDFTransMgr::ConversionRoomRefusal(const EDFConversionEstimate& e, double memoryRoom, double diskRoom)
{
    if (e.Memory > memoryRoom)
        return "转换需要约 " + platform::GigabytesText(e.Memory) + " GB 内存，当前可用 " +
               platform::GigabytesText(memoryRoom) + " GB";
    if (e.Disk > diskRoom)
        return "转换需要约 " + platform::GigabytesText(e.Disk) + " GB 磁盘空间，当前可用 " +
               platform::GigabytesText(diskRoom) + " GB";
    return {};
}

// Fills the layer's row from the options alone, before any field is cut. The chip size is that of
// the whole grid, so 3 columns of 1000000000 pm give 3000000000 pm even if the layout ends
// earlier. The field counts are the planned ones; UpdateLayerStatistics replaces them with counted
// rows.
ExposureLayerTable CEDFTransMgr::BuildLayerRow(const std::string& layerName, uint32_t layerId,
                                               const ZRGeomSegConvertOptions& options)
{
    const int64_t mainX = std::max<int64_t>(options.mainFieldColumns, 0);
    const int64_t mainY = std::max<int64_t>(options.mainFieldRows, 0);
    ExposureLayerTable layer;
    layer.layerId = layerId;
    layer.layerName = layerName;
    layer.dataUnit = "PM";
    layer.chipSizeX = static_cast<uint64_t>(mainX * Max0(options.mainFieldWidth));
    layer.chipSizeY = static_cast<uint64_t>(mainY * Max0(options.mainFieldHeight));
    layer.mainSizeX = static_cast<uint64_t>(Max0(options.mainFieldWidth));
    layer.mainSizeY = static_cast<uint64_t>(Max0(options.mainFieldHeight));
    layer.mainBitNum = 20;
    layer.subSizeX = static_cast<uint64_t>(Max0(options.subFieldWidth));
    layer.subSizeY = static_cast<uint64_t>(Max0(options.subFieldHeight));
    layer.subBitNum = 16;
    layer.mainNum = static_cast<uint64_t>(mainX * mainY);
    layer.subNum = layer.mainNum * static_cast<uint64_t>(std::max<int64_t>(options.subFieldColumns, 0)) *
                   static_cast<uint64_t>(std::max<int64_t>(options.subFieldRows, 0));
    return layer;
}

// Appends one job per main field in a serpentine order: with 3 columns, row 0 runs 0, 1, 2 and row
// 1 runs 2, 1, 0, so consecutive jobs of a layer lie next to each other. The job is taken by value
// and serves as the template whose row, column and Y origin are rewritten.
void CEDFTransMgr::PlanLayerJobs(EDFSubFieldJob job, std::vector<EDFSubFieldJob>& jobs)
{
    const ZRGeomSegConvertOptions& o = job.Options;
    const int64_t mainX = std::max<int64_t>(o.mainFieldColumns, 0);
    const int64_t mainY = std::max<int64_t>(o.mainFieldRows, 0);
    const int64_t originY = o.gridOriginY, height = o.mainFieldHeight;
    for (int64_t r = 0; r < mainY; ++r) {
        job.Options.mainFieldOriginY = originY + r * height;
        job.Row = static_cast<uint64_t>(r);
        for (int64_t k = 0; k < mainX; ++k) {
            job.Col = static_cast<uint64_t>(r % 2 == 0 ? k : mainX - 1 - k);
            StartSubFieldJob(jobs, job);
        }
    }
}

// Sets the X origin and appends the job; nothing runs before RunJobs. Column 2 with a grid origin
// of 500 and a width of 1000 starts at 2500.
void CEDFTransMgr::StartSubFieldJob(std::vector<EDFSubFieldJob>& jobs, EDFSubFieldJob job)
{
    job.Options.mainFieldOriginX = job.Options.gridOriginX + static_cast<int64_t>(job.Col) * job.Options.mainFieldWidth;
    jobs.push_back(std::move(job));
}

void CEDFTransMgr::SetSubFieldCutter(SubFieldCutter cut)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_cutter = std::move(cut);
}

namespace {
// Free heap memory kept between jobs: about what a job takes again at once.
constexpr size_t kHeapFreeKept = size_t(32) << 20;
// Shape rows the jobs may leave waiting for the writer (beside the batch it writes). The writer
// is one thread: where the fields hold many rows (10^4 mixed shapes make over 10^6), it falls
// behind the jobs, and what waited when the last job ended was written alone, the other
// processors idle (1.4 s of a 6 s conversion with 2^19 rows). With fewer rows waiting, jobs that
// get ahead of it wait instead and leave it their processor.
constexpr uint64_t kWaitingRows = uint64_t(1) << 16;
}  // namespace

// Runs all jobs on a pool of threads and returns after the last thread and the row writer have
// finished. Failures are gathered from three places: jobs that report one, jobs no thread
// completed, and fields whose rows the writer could not store.
void CEDFTransMgr::RunJobs(const std::vector<EDFSubFieldJob>& jobs, const SubFieldCutter& cut,
                           EDFTransTaskResult& result, std::map<uint64_t, EDFLayerSums>& sums)
{
    result.JobsStarted = static_cast<uint32_t>(jobs.size());
    // Without jobs, wanted would be 0 and the division below would fail.
    if (jobs.empty())
        return;
    // One job per processor at a time; the processors left over when there are fewer jobs are
    // shared out as worker threads of their cuts.
    const uint32_t processors = ZRGeomSegSettings::AvailableProcessors();
    const size_t wanted = std::min<size_t>(jobs.size(), processors);
    // 16 processors and 3 jobs give 3 threads with 5 workers each; with 100 jobs it is 16 threads
    // with 1 worker each.
    const uint32_t workers = std::max<uint32_t>(1, processors / static_cast<uint32_t>(wanted));
    std::atomic<size_t> next{0};
    std::mutex merge;
    size_t done = 0;  // guarded by merge
    // The jobs hand their rows to one writer and go on; a field whose rows it could not write
    // fails its job here, as if the job had written them itself.
    StagedFieldWriter rows(kWaitingRows);
    // What the shape step freed (its copy of the cell) is given back before the jobs start.
    ProcessHeap::TrimFree(kHeapFreeKept);
    auto worker = [&]() {
        try {
            RunJobsOnThread(jobs, cut, workers, rows, next, merge, done, result, sums);
        } catch (const std::exception& e) {
            // Out of memory between two jobs: the thread ends, the jobs it did not finish count
            // as failed below.
            if (!MemoryReserve::IsOutOfMemory(e))
                throw;
        }
    };
    std::vector<std::thread> pool;
    for (size_t t = 0; t < wanted; ++t) {
        try {
            pool.emplace_back(worker);
        } catch (const std::system_error& e) {
            // The threads already running take the remaining jobs from the shared counter, so
            // fewer threads slow the conversion down but lose no job.
            CKernelLog::GetInstance()->Write(LOG_ERROR, "CEDFTransMgr::StartSubFieldJob Thread Failed! %s", e.what());
            break;
        }
    }
    if (pool.empty()) {
        // No thread at all: every job fails, the process goes on.
        result.JobsFailed += static_cast<uint32_t>(jobs.size());
        // A thread that cannot start wants memory for its stack (or the system's thread room).
        result.Reason = kThreadsShortReason;
        return;
    }
    // After the joins no worker touches done, result or sums, so they are used without the mutex
    // from here on.
    for (auto& thread : pool)
        thread.join();
    // done rises only when a job's counts are merged: 7 of 10 merged means 3 more failures.
    if (done < jobs.size()) {
        result.JobsFailed += static_cast<uint32_t>(jobs.size() - done);
        result.Reason = kOutOfMemoryReason;
    }
    for (const StagedFieldWriter::NotWritten& field : rows.Finish()) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CSubFieldLogic::SubFieldDeal Insert Rows Failed! ExposureFileName:%s",
                                         field.Name.c_str());
        // The job was merged before its rows were written, so its counts are corrected here: one
        // more failure and one file less. The test keeps the file count from passing below 0.
        ++result.JobsFailed;
        if (result.FilesWritten > 0)
            --result.FilesWritten;
        result.RowsNotInserted += field.Shapes;
        if (result.Reason.empty())
            result.Reason = kDatabaseWriteFailed;
    }
}

void CEDFTransMgr::RunJobsOnThread(const std::vector<EDFSubFieldJob>& jobs, const SubFieldCutter& cut,
                                   uint32_t workers, StagedFieldWriter& rows, std::atomic<size_t>& next,
                                   std::mutex& merge, size_t& done, EDFTransTaskResult& result,
                                   std::map<uint64_t, EDFLayerSums>& sums)
{
    {
        // One field database serves all of this thread's jobs.
        CFieldDatabaseScope field;
        // Reading and raising the counter is one atomic step, so an index goes to a single thread,
        // and a thread that finishes early takes the next free one. An index past the end ends the
        // loop.
        for (size_t k = next++; k < jobs.size(); k = next++) {
            // The list is shared and constant, so the thread fills in its worker count and the row
            // writer on a copy.
            EDFSubFieldJob job = jobs[k];
            job.Workers = workers;
            job.Rows = &rows;
            EDFJobCounts counts = CSubFieldLogic::SubFieldDeal(job, cut);
            // What the job made and freed (its pieces read back, its records) stays with the
            // heap unless it is given back: jobs on every processor at once left some 300 MB free.
            ProcessHeap::TrimFree(kHeapFreeKept);
            // The cut itself ran without the lock, which covers only the merging and the progress
            // message. Sending the message under it keeps the reported counts rising.
            std::lock_guard<std::mutex> lock(merge);
            if (counts.Failed && result.Reason.empty())
                result.Reason = counts.Reason;
            if (counts.ShapesDropped > 0 && result.FirstDroppedIn.empty())
                result.FirstDroppedIn = jobs[k].BaseName();
            ++done;
            EDFHostExportMsg("\xE6\xAD\xA3\xE5\x9C\xA8\xE8\xBD\xAC\xE6\x8D\xA2" "EDF...", kAllMsg, "ALL", true,
                             static_cast<int32_t>(done * 100 / jobs.size()), static_cast<int32_t>(done),
                             static_cast<int32_t>(jobs.size()));
            result.JobsFailed += counts.Failed ? 1 : 0;
            result.FilesWritten += counts.FileWritten ? 1 : 0;
            result.ShapesDropped += counts.ShapesDropped;
            result.RowsNotInserted += counts.RowsNotInserted;
            result.WordsClamped += counts.WordsClamped;
            // A layer gets its entry with its first merged job even if that field holds no rows,
            // so UpdateLayerStatistics finds a sum and need not read the table.
            EDFLayerSums& layer = sums[static_cast<uint64_t>(jobs[k].Options.layerId)];
            layer.Area += counts.Area;
            layer.Rows += counts.Rows;
        }
    }
}

// Rewrites the counts, the area and the failed-job number of all layers in one set of tables. A
// layer that cannot be updated is logged and makes the result false, but the others are still
// written.
bool CEDFTransMgr::UpdateLayerStatistics(ExposureLayerDao& layers, uint64_t unplacedJobs,
                                         const std::map<uint64_t, EDFLayerSums>* sums)
{
    CKernelLog* log = CKernelLog::GetInstance();
    // The object passed in decides which set is counted. Staged layers must be matched with staged
    // fields and graphics, or the rows of the previous conversion would be counted for them.
    const bool staged = &layers == ExposureLayerDao::GetStaged();
    ExposureMainFieldDao& mains = staged ? *ExposureMainFieldDao::GetStaged() : *ExposureMainFieldDao::GetInstance();
    ExposureSubFieldDao& subs = staged ? *ExposureSubFieldDao::GetStaged() : *ExposureSubFieldDao::GetInstance();
    ExposureGraphicDao& graphics = staged ? *ExposureGraphicDao::GetStaged() : *ExposureGraphicDao::GetInstance();
    bool ok = true;
    for (ExposureLayerTable& layer : layers.SelectAll()) {
        layer.mainNum = static_cast<uint64_t>(Max0(mains.CountByLayer(layer.layerId)));
        layer.subNum = static_cast<uint64_t>(Max0(subs.CountByLayer(layer.layerId)));
        layer.failedJobs = unplacedJobs;
        // Summed in 128 bits, so that the total does not wrap before it is compared with the
        // 64-bit limit below.
        __int128 area = 0;
        // The jobs' sums hold every row of a task whose fields were all written; a task with a
        // field not written fails, and its rows go with the staged tables. Counting the rows
        // again took a quarter of a second at 10^6 rows, with every other processor idle.
        if (const auto it = sums ? sums->find(layer.layerId) : decltype(sums->end()){}; sums && it != sums->end()) {
            // Taken from the jobs' sums. Without sums, or for a layer no job of the task belongs
            // to, the rows are counted and their areas added one by one instead.
            layer.graphicNum = it->second.Rows;
            area = it->second.Area;
        } else {
            layer.graphicNum = static_cast<uint64_t>(Max0(graphics.CountByLayer(layer.layerId)));
            for (const ExposureGraphicTable& row : graphics.SelectByLayer(layer.layerId))
                area += GraphicArea(row);
        }
        // The limit is that of the signed type although the field is unsigned, so the stored area
        // also fits a signed 64-bit integer.
        constexpr __int128 kMaxArea = std::numeric_limits<int64_t>::max();
        if (area > kMaxArea) {
            log->Write(LOG_WARN, "CEDFTransMgr::UpdateLayerStatistics graphicArea Clamped! LayerID:%lu",
                       static_cast<unsigned long>(layer.layerId));
            area = kMaxArea;
        }
        layer.graphicArea = static_cast<uint64_t>(area);
        if (!layers.Update(layer)) {
            log->Write(LOG_ERROR, "CEDFTransMgr::UpdateLayerStatistics Update Failed! LayerID:%lu",
                       static_cast<unsigned long>(layer.layerId));
            ok = false;
        }
    }
    return ok;
}

}  // namespace Travine
