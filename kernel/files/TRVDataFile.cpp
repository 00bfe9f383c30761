/*
 * Loads a project from JSON text into memory and writes one back. Read takes the file's bytes,
 * parses them, fills the cells, work areas and layers in that order, then settles handles and the
 * cell to open. Both saves first check the cells, build the whole text in memory and only then
 * touch the disk, so a refused project leaves the old file alone. Results stay in the object's
 * members until Clear or TakeCellList; layers are appended to what is there, so call Clear before
 * reading a second file into the same object. Failures come back as false, with a text kept for
 * the caller.
 */
#include "files/TRVDataFile.h"

#include "Common/Log/KernelLog.h"
#include "entity/EntityHandleCounter.h"
#include "files/DataBaseFile.h"
#include "files/PlacedShapes.h"
#include "files/Statistics.h"
#include "foundation/FileHelpers.h"
#include "savefile/Leftovers.h"
#include "savefile/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace Travine {

namespace {

CKernelLog* Log()
{
    return CKernelLog::GetInstance();
}

// Null covers both a missing key and a value that is not an array, so the list readers treat the
// two alike.
const JsonValue* FindArray(const JsonValue& root, const char* key)
{
    const JsonValue* value = FindJsonMember(root, key);
    return value && value->IsArray() ? value : nullptr;
}

const JsonValue* Member(const JsonValue& object, const char* key)
{
    return FindJsonMember(object, key);
}

// Like the other Take helpers, it leaves the field untouched when the key is missing or has
// another type, so the caller's default stands. A value of -1 or 3.0 is not an unsigned integer
// and is skipped.
void TakeUint(const JsonValue& object, const char* key, uint32_t& field)
{
    const JsonValue* value = Member(object, key);
    if (value && value->IsUint())
        field = value->GetUint();
}

// A number beyond the signed 32-bit range, such as 3000000000, is not taken and the default stays.
void TakeInt(const JsonValue& object, const char* key, int32_t& field)
{
    const JsonValue* value = Member(object, key);
    if (value && value->IsInt())
        field = value->GetInt();
}

// Only numbers written with a fraction or an exponent are stored as doubles.
void TakeDouble(const JsonValue& object, const char* key, double& field)
{
    const JsonValue* value = Member(object, key);
    if (value && value->IsDouble())
        field = value->GetDouble();
}

void TakeBool(const JsonValue& object, const char* key, bool& field)
{
    const JsonValue* value = Member(object, key);
    if (value && value->IsBool())
        field = value->GetBool();
}

// The stored length is used rather than a terminating zero, so a name with an escaped zero
// character inside keeps its full length.
void TakeString(const JsonValue& object, const char* key, std::string& field)
{
    const JsonValue* value = Member(object, key);
    if (value && value->IsString())
        field.assign(value->GetString(), value->GetStringLength());
}

// The result of Double is not looked at. JSON has no form for NaN or infinity, so the callers
// check that their values are finite before they write anything.
void PutDouble(JsonWriter& writer, const char* key, double value)
{
    writer.Key(key);
    writer.Double(value);
}

// A first size for the project text, so that a large layout is not copied again and again while
// its text grows; pages that are never written cost nothing.
size_t TextCapacity(size_t cells, size_t entities)
{
    // For 10 cells and 1000 entities this gives 4096 + 2560 + 192000 = 198656 bytes. It is an
    // estimate, not a limit.
    return 4096 + cells * 256 + entities * 192;
}

// Writes text to path through a temporary file in the same folder. Open failure and write
// failure are told apart for the caller's log line; why gets the reason, errorCode its system
// error number.
enum class SaveResult { Saved, OpenFailed, WriteFailed };

// A failed Commit counts as WriteFailed, since the text has reached its final place only once
// Commit succeeds. Both output arguments are set on success too, so callers must look at the
// result before they use why.
SaveResult SaveText(const std::string& path, const char* text, size_t size, std::string& why, int& errorCode)
{
    COutputFile file;
    SaveResult result = SaveResult::Saved;
    if (!file.Open(path))
        result = SaveResult::OpenFailed;
    else if (!file.Write(text, size) || !file.Commit())
        result = SaveResult::WriteFailed;
    why = file.GetError();
    errorCode = file.GetErrorCode();
    return result;
}

}  // namespace

// Appends to text without clearing it. The last block is usually short, which makes read fail
// although bytes arrived, hence the gcount test: 70000 bytes come as 65536, then 4464 with a
// failed read, then 0, which ends the loop.
void ReadFileToString(std::istream& stream, std::string& text)
{
    char buffer[1 << 16];
    while (stream.read(buffer, sizeof(buffer)) || stream.gcount() > 0)
        text.append(buffer, static_cast<size_t>(stream.gcount()));
}

// Reads the whole of a regular file into text. Missing is kept for a path that does not exist;
// every other trouble is Failed. After a failed read, text may hold the part that was read so far.
FileReadResult ReadRegularFile(const std::string& path, std::string& text)
{
    // Without O_NONBLOCK, opening a named pipe that has no writer would hang here, before its type
    // could be checked. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT ? FileReadResult::Missing : FileReadResult::Failed;
    struct stat st {};
    // Asking the descriptor rather than the path makes the answer hold for the very file that was
    // opened. Directories, pipes and devices end here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return FileReadResult::Failed;
    }
    text.clear();
    // The size only spares reallocations. The loop below reads until end of file, so a file that
    // grows or shrinks meanwhile is still taken as far as it goes.
    text.reserve(static_cast<size_t>(st.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        // A signal that interrupts the read before any byte arrived is no error; the same read is
        // tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return FileReadResult::Failed;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return FileReadResult::Ok;
}

// The type test comes first because RapidJSON's FindMember may be called on objects only. The
// pointer returned points into the document and is valid only while that document lives unchanged.
const JsonValue* FindJsonMember(const JsonValue& object, const char* key)
{
    if (!object.IsObject())
        return nullptr;
    const auto it = object.FindMember(key);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// errorOffset may be null. A byte-order mark is refused by hand and reported at offset 0.
bool ParseKernelJson(const std::string& text, JsonDocument& document, size_t* errorOffset)
{
    // The length-taking parse would skip a UTF-8 byte-order mark; the format has none.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        if (errorOffset)
            *errorOffset = 0;
        return false;
    }
    const rapidjson::ParseResult result = ParseJsonText(document, text.data(), text.size());
    if (errorOffset)
        *errorOffset = result.Offset();
    return !result.IsError();
}

// Returns the first reason found in list order, or an empty string when the list can be saved.
// Cell handles and names must be unique among the cells; entity handles are checked for range
// only. Cells with handles 5, 7, 5 are refused at the third one.
std::string FindUnsavableCells(const std::vector<const STRUCT_CELL*>& cells)
{
    std::unordered_set<uint32_t> handles;
    // The views point into the cells' own names, which saves copies; the cells must not change
    // while the set is in use.
    std::unordered_set<std::string_view> names;
    handles.reserve(cells.size());
    names.reserve(cells.size());
    for (const STRUCT_CELL* cell : cells) {
        if (!cell)
            continue;
        if (cell->Handle > CEntityHandleCounter::kMaxHandle)
            return "句柄超出范围：" + std::to_string(cell->Handle);
        if (!handles.insert(cell->Handle).second)
            return "单元句柄重复：" + std::to_string(cell->Handle);
        if (!names.insert(cell->CellName).second)
            return "单元名重复：" + cell->CellName;
        for (const auto& entity : cell->EntityList) {
            if (entity && entity->Handle > CEntityHandleCounter::kMaxHandle)
                return "句柄超出范围：" + std::to_string(entity->Handle);
        }
    }
    return {};
}

// ---- work areas ----

bool CWorkAreaRead::ReadWorkArea(const JsonValue& root, WorkAreaMap& areas) const
{
    // A missing list fails the read, but an element that is not an object is passed over, and so
    // is a single value of the wrong type.
    const JsonValue* list = FindArray(root, "WorkAreaList");
    if (!list) {
        Log()->Write(LOG_ERROR, "CWorkAreaRead::ReadWorkArea Not Find 'WorkAreaList'!");
        return false;
    }
    for (const auto& element : list->GetArray()) {
        if (!element.IsObject())
            continue;
        // An entry without a usable CellHandle is stored under 0.
        uint32_t cellHandle = 0;
        STRUCT_WORK_AREA_PARAM area;
        TakeUint(element, "CellHandle", cellHandle);
        TakeBool(element, "IsExist", area.IsExist);
        TakeDouble(element, "BoundariesLeft", area.BoundariesLeft);
        TakeDouble(element, "BoundariesBottom", area.BoundariesBottom);
        TakeDouble(element, "BoundariesRight", area.BoundariesRight);
        TakeDouble(element, "BoundariesTop", area.BoundariesTop);
        // When a handle occurs twice, the later entry replaces the earlier one.
        areas[cellHandle] = area;
    }
    return true;
}

bool CWorkAreaWrite::WriteWorkArea(const WorkAreaMap& areas, JsonWriter& writer) const
{
    // The boundaries are all checked before the first key is written, so a refusal adds nothing of
    // this list to the text.
    for (const auto& [cellHandle, area] : areas) {
        if (!std::isfinite(area.BoundariesLeft) || !std::isfinite(area.BoundariesBottom) ||
            !std::isfinite(area.BoundariesRight) || !std::isfinite(area.BoundariesTop)) {
            Log()->Write(LOG_ERROR, "CWorkAreaWrite::WriteWorkArea Boundary Is Not Finite! CellHandle:%u", cellHandle);
            return false;
        }
    }
    writer.Key("WorkAreaList");
    writer.StartArray();
    for (const auto& [cellHandle, area] : areas) {
        writer.StartObject();
        writer.Key("CellHandle");
        writer.Uint(cellHandle);
        writer.Key("IsExist");
        writer.Bool(area.IsExist);
        PutDouble(writer, "BoundariesLeft", area.BoundariesLeft);
        PutDouble(writer, "BoundariesBottom", area.BoundariesBottom);
        PutDouble(writer, "BoundariesRight", area.BoundariesRight);
        PutDouble(writer, "BoundariesTop", area.BoundariesTop);
        writer.EndObject();
    }
    writer.EndArray();
    return true;
}

// ---- layers ----

bool CLayerRead::ReadLayerInfo(const JsonValue& root, std::vector<STRUCT_LAYER_INFO>& layers) const
{
    // Layers are added at the end of the vector in file order; what it held before stays.
    const JsonValue* list = FindArray(root, "LayerList");
    if (!list) {
        Log()->Write(LOG_ERROR, "CLayerRead::ReadLayerInfo Not Find 'LayerList'!");
        return false;
    }
    for (const auto& element : list->GetArray()) {
        if (!element.IsObject())
            continue;
        STRUCT_LAYER_INFO layer;
        TakeString(element, "LayerName", layer.LayerName);
        // The id is written unsigned: a negative id in a file is not taken.
        const JsonValue* id = Member(element, "LayerID");
        // The counterpart of the unsigned write in WriteLayerInfo: an id of -1 is stored as
        // 4294967295 and becomes -1 again through this cast.
        if (id && id->IsUint())
            layer.LayerID = static_cast<int32_t>(id->GetUint());
        TakeUint(element, "LineColor", layer.LineColor);
        TakeDouble(element, "LineWidth", layer.LineWidth);
        TakeUint(element, "FillColor", layer.FillColor);
        TakeInt(element, "FillAlfa", layer.FillAlfa);
        TakeInt(element, "FillType", layer.FillType);
        TakeInt(element, "FillStyle", layer.FillStyle);
        TakeBool(element, "IsPickFiltted", layer.IsPickFiltted);
        TakeBool(element, "IsShow", layer.IsShow);
        layers.push_back(std::move(layer));
    }
    return true;
}

bool CLayerWrite::WriteLayerInfo(const std::vector<STRUCT_LAYER_INFO>& layers, JsonWriter& writer) const
{
    // As with the work areas, the check runs over the whole list before any output.
    for (const auto& layer : layers) {
        if (!std::isfinite(layer.LineWidth)) {
            Log()->Write(LOG_ERROR, "CLayerWrite::WriteLayerInfo LineWidth Is Not Finite! LayerName:%s, LayerID:%d",
                         layer.LayerName.c_str(), layer.LayerID);
            return false;
        }
    }
    writer.Key("LayerList");
    writer.StartArray();
    for (const auto& layer : layers) {
        writer.StartObject();
        writer.Key("LayerName");
        writer.String(layer.LayerName.data(), static_cast<rapidjson::SizeType>(layer.LayerName.size()));
        writer.Key("LayerID");
        // A negative id must go out unsigned, because ReadLayerInfo would not take it with a minus
        // sign.
        writer.Uint(static_cast<uint32_t>(layer.LayerID));
        writer.Key("LineColor");
        writer.Uint(layer.LineColor);
        PutDouble(writer, "LineWidth", layer.LineWidth);
        writer.Key("FillColor");
        writer.Uint(layer.FillColor);
        writer.Key("FillAlfa");
        writer.Int(layer.FillAlfa);
        writer.Key("FillType");
        writer.Int(layer.FillType);
        writer.Key("FillStyle");
        writer.Int(layer.FillStyle);
        writer.Key("IsPickFiltted");
        writer.Bool(layer.IsPickFiltted);
        writer.Key("IsShow");
        writer.Bool(layer.IsShow);
        writer.EndObject();
    }
    writer.EndArray();
    return true;
}

// ---- project file ----

namespace {

// New handles from the process's counter for every cell and entity of the list, references
// pointed at their cells' new handles; maxHandle becomes the largest. False (nothing changed)
// when the counter has too few left.
bool RenumberHandles(std::vector<std::unique_ptr<STRUCT_CELL>>& cells, uint32_t& maxHandle, uint32_t& openCell)
{
    // Counts one handle per cell and one per entity, in 64 bits so that the sum cannot wrap. Two
    // cells with 3 and 4 entities need 9. Null cells or entities are not expected here.
    uint64_t count = 0;
    for (const auto& cell : cells)
        count += 1 + cell->EntityList.size();
    // With no cells there is nothing to number, and maxHandle keeps its value.
    if (count == 0)
        return true;
    // Must come before the cast below, which would cut a larger count down to 32 bits.
    if (count > CEntityHandleCounter::kMaxHandle)
        return false;
    // The whole run is requested in one call, before any cell is touched; 0 means it was not
    // granted. If the 9 handles of the example start at 100, the cells get 100 and 101, the
    // entities 102 to 108, and maxHandle becomes 108.
    const uint32_t first = CEntityHandleCounter::GetInstance()->NextHandles(static_cast<uint32_t>(count));
    if (first == 0)
        return false;
    uint32_t next = first;
    std::unordered_map<uint32_t, uint32_t> cellHandles;
    // Cells are numbered in a pass of their own, so that the map is complete before references are
    // rewritten: an instance may refer to a cell further down the list.
    for (auto& cell : cells) {
        cellHandles.emplace(cell->Handle, next);
        cell->Handle = next++;
    }
    // A recorded open cell that is not in the list keeps its old number; Read then finds no match
    // and picks another cell.
    if (const auto it = cellHandles.find(openCell); it != cellHandles.end())
        openCell = it->second;
    for (auto& cell : cells)
        for (auto& entity : cell->EntityList) {
            entity->Handle = next++;
            // The type tag is what makes the downcast valid. A reference to a cell outside the
            // list is left as it is.
            if (entity->EntityType == ENTITY_INSTANCE) {
                auto& reference = static_cast<STRUCT_INSTANCE&>(*entity);
                if (const auto it = cellHandles.find(reference.CellHandle); it != cellHandles.end())
                    reference.CellHandle = it->second;
            }
        }
    maxHandle = next - 1;
    return true;
}

}  // namespace

// cellHandle and cellName go together: both null reads the cells without a chosen one, and a
// non-null cellHandle needs a non-null cellName. maxHandle is set once the text has parsed and
// otherwise keeps the caller's value.
bool CTRVDataFile::Read(const char* operation, const std::string& path, const uint32_t* cellHandle,
                        std::string* cellName, uint32_t& maxHandle, bool mark)
{
    CStatistics statistics;
    statistics.Start();
    m_strFailure.clear();
    m_renamedCells.clear();
    m_readWarnings.clear();
    m_openCell = 0;
    // An open is a task of its own: what saves killed mid-way left in the project's folder, for
    // this file or any other, goes at its first touch of the folder.
    const std::filesystem::path file(path);
    BeginSaveTask();
    // A bare file name has no parent path, so the current folder stands in for it.
    ClearLeftoversOnce(file.has_parent_path() ? file.parent_path().string() : std::string("."));
    std::string text;
    // A missing file and an unreadable one give the caller the same message.
    if (ReadRegularFile(path, text) != FileReadResult::Ok) {
        Log()->Write(LOG_ERROR, "CTRVDataFile::%s Open File Failed! FilePath:%s", operation, path.c_str());
        m_strFailure = "无法读取文件";
        return false;
    }
    bool ok = false;
    JsonDocument document;
    size_t errorOffset = 0;
    if (!ParseKernelJson(text, document, &errorOffset)) {
        Log()->Write(LOG_ERROR, "CTRVDataFile::%s JSON Parse Failed! FilePath:%s, Offset:%zu", operation,
                     path.c_str(), errorOffset);
        m_strFailure = "JSON格式错误（偏移 " + std::to_string(errorOffset) + "）";
    } else {
        CCellRead cellRead;
        cellRead.SetMarkRead(mark);
        const bool cellsRead = cellHandle ? cellRead.ReadAllCell(document, *cellHandle, *cellName, m_cells)
                                          : cellRead.ReadAllCell(document, m_cells);
        // The chain stops at the first part that fails, so m_strFailure names that part and later
        // parts are not read.
        if (!cellsRead) {
            Log()->Write(LOG_ERROR, "CTRVDataFile::%s ReadAllCell Failed! FilePath:%s", operation, path.c_str());
            m_strFailure = cellRead.GetFailure().empty() ? "单元列表无法读取" : cellRead.GetFailure();
        } else if (!CWorkAreaRead().ReadWorkArea(document, m_workAreas)) {
            Log()->Write(LOG_ERROR, "CTRVDataFile::%s ReadWorkArea Failed! FilePath:%s", operation, path.c_str());
            m_strFailure = "缺少工作区列表";
        } else if (!CLayerRead().ReadLayerInfo(document, m_layers)) {
            Log()->Write(LOG_ERROR, "CTRVDataFile::%s ReadLayerInfo Failed! FilePath:%s", operation, path.c_str());
            m_strFailure = "缺少图层列表";
        } else {
            ok = true;
        }
        // The cell reader's findings are taken over even when a part failed, so they are there
        // beside the failure text.
        maxHandle = cellRead.GetMaxHandle();
        m_cellsWithoutList = cellRead.GetCellsWithoutList();
        m_renamedCells = cellRead.GetRenamedCells();
        m_shortShapes = cellRead.GetShortShapeCount();
        m_readWarnings = cellRead.GetValueWarnings();
        uint32_t openCell = 0;
        // The key is optional. Without it, or with a value of another type, openCell stays 0,
        // which stands for no recorded cell.
        if (const JsonValue* recorded = FindJsonMember(document, "OpenCell"); recorded && recorded->IsUint())
            openCell = recorded->GetUint();
        // A file whose largest handle lies close to the limit would leave too few numbers for new
        // entities. Fewer than kMinFreeHandles left triggers renumbering; exactly that many does
        // not.
        if (ok && CEntityHandleCounter::kMaxHandle - maxHandle < kMinFreeHandles) {
            if (RenumberHandles(m_cells, maxHandle, openCell)) {
                Log()->Write(LOG_WARN, "CTRVDataFile::%s Handles Renumbered! FilePath:%s", operation, path.c_str());
                // Has to follow the assignment of the reader's warnings above, which would
                // overwrite it.
                m_readWarnings.push_back(kRenumberedText);
            } else {
                Log()->Write(LOG_ERROR, "CTRVDataFile::%s No Handle Left! FilePath:%s", operation, path.c_str());
                m_strFailure = CEntityHandleCounter::kExhaustedText;
                // The read now counts as failed, so the cells already loaded are dropped.
                m_cells.clear();
                ok = false;
            }
        }
        // Runs after the renumbering, because that changes the cells' handles and openCell
        // together; compared earlier, the recorded number would belong to the old handles.
        if (ok) {
            std::vector<const STRUCT_CELL*> cells;
            cells.reserve(m_cells.size());
            bool recorded = false;
            for (const auto& cell : m_cells) {
                cells.push_back(cell.get());
                recorded = recorded || (openCell != 0 && cell->Handle == openCell);
            }
            // The recorded cell wins if it is really in the list; otherwise LargestTopCell chooses
            // one.
            m_openCell = recorded ? openCell : LargestTopCell(cells);
        }
    }
    statistics.FileFinish(path, ok);
    return ok;
}

// The process's counter learns the file's largest handle only after a successful read, so a failed
// open does not move it here.
bool CTRVDataFile::OpenTRVFile(const std::string& path, uint32_t cellHandle, std::string& cellName)
{
    uint32_t maxHandle = 0;
    if (!Read("OpenTRVFile", path, &cellHandle, &cellName, maxHandle))
        return false;
    CEntityHandleCounter::GetInstance()->SetHandle(maxHandle);
    return true;
}

// Reads with the mark flag and no chosen cell. The largest handle is dropped: unlike OpenTRVFile,
// this does not pass it to the counter.
bool CTRVDataFile::LoadTRVMark(const std::string& path)
{
    uint32_t maxHandle = 0;
    return Read("LoadTRVMark", path, nullptr, nullptr, maxHandle, true);
}

// Builds the project text in buffer: cells, work areas, layers, then the open cell. On false the
// buffer holds an unfinished object and must be thrown away. operation, pathKey and pathValue
// serve the log line only.
bool CTRVDataFile::WriteProject(const char* operation, const char* pathKey, const std::string& pathValue,
                                const std::function<bool(JsonWriter&)>& writeCells, const WorkAreaMap& areas,
                                const std::vector<STRUCT_LAYER_INFO>& layers, JsonBuffer& buffer, uint32_t openCell)
{
    JsonWriter writer(buffer);
    writer.StartObject();
    const char* failedStep = nullptr;
    if (!writeCells(writer))
        failedStep = "WriteAllCell";
    else if (!CWorkAreaWrite().WriteWorkArea(areas, writer))
        failedStep = "WriteWorkArea";
    else if (!CLayerWrite().WriteLayerInfo(layers, writer))
        failedStep = "WriteLayerInfo";
    if (failedStep) {
        Log()->Write(LOG_ERROR, "CTRVDataFile::%s %s Failed! %s:%s", operation, failedStep, pathKey,
                     pathValue.c_str());
        return false;
    }
    // 0 stands for no open cell, so the key is left out, which Read accepts.
    if (openCell != 0) {
        writer.Key("OpenCell");
        writer.Uint(openCell);
    }
    writer.EndObject();
    return true;
}

// The order matters: check the cells, build the text, then write the file. A failure in the first
// two steps happens before the target is opened.
bool CTRVDataFile::SaveTRVFile(const std::string& path, const std::vector<STRUCT_CELL>& cells,
                               const WorkAreaMap& areas, const std::vector<STRUCT_LAYER_INFO>& layers,
                               uint32_t openCell)
{
    // A save is a task of its own: its output file clears what dead writers left in the folder.
    BeginSaveTask();
    CStatistics statistics;
    statistics.Start();
    m_strSaveError.clear();
    m_iSaveErrorCode = 0;
    size_t entities = 0;
    std::vector<const STRUCT_CELL*> pointers;
    pointers.reserve(cells.size());
    bool openCellSaved = false;
    for (const auto& cell : cells) {
        entities += cell.EntityList.size();
        pointers.push_back(&cell);
        // The open cell is recorded only if the saved list contains it; a stale handle is written
        // as 0, that is, not at all.
        openCellSaved = openCellSaved || (openCell != 0 && cell.Handle == openCell);
    }
    // A project that would be refused when opened is not written: the old file stays.
    m_strSaveError = FindUnsavableCells(pointers);
    if (!m_strSaveError.empty()) {
        Log()->Write(LOG_ERROR, "CTRVDataFile::SaveTRVFile Cells Cannot Be Saved! FilePath:%s, Reason:%s",
                     path.c_str(), m_strSaveError.c_str());
        return false;
    }
    JsonBuffer buffer(nullptr, TextCapacity(cells.size(), entities));
    const auto writeCells = [&](JsonWriter& writer) { return CCellWrite().WriteAllCell(cells, writer); };
    if (!WriteProject("SaveTRVFile", "FilePath", path, writeCells, areas, layers, buffer,
                      openCellSaved ? openCell : 0)) {
        m_strSaveError = "the project text could not be built";
        return false;
    }
    std::string why;
    // The error code goes straight into the member, while the text is copied only when the save
    // did not succeed.
    const SaveResult saved = SaveText(path, buffer.GetString(), buffer.GetSize(), why, m_iSaveErrorCode);
    if (saved != SaveResult::Saved)
        m_strSaveError = why;
    // Both failures return false; they differ only in the log line, which tells an unopened file
    // from an unfinished write.
    switch (saved) {
    case SaveResult::OpenFailed:
        Log()->Write(LOG_ERROR, "CTRVDataFile::SaveTRVFile Open File Failed! FilePath:%s, Reason:%s", path.c_str(),
                     why.c_str());
        return false;
    case SaveResult::WriteFailed:
        Log()->Write(LOG_ERROR, "CTRVDataFile::SaveTRVFile Write File Failed! FilePath:%s, Reason:%s", path.c_str(),
                     why.c_str());
        return false;
    case SaveResult::Saved:
        break;
    }
    statistics.FileFinish(path, true);
    return true;
}

// Same steps as SaveTRVFile, but the target is derived from the import path and no open cell is
// passed on. It begins no save task itself.
bool CTRVDataFile::SaveDataBaseFile(const std::string& importPath, const std::vector<STRUCT_CELL*>& cells,
                                    const WorkAreaMap& areas, const std::vector<STRUCT_LAYER_INFO>& layers)
{
    m_strSaveError.clear();
    m_iSaveErrorCode = 0;
    size_t entities = 0;
    // Null cells are allowed in this list: they count no entities here and FindUnsavableCells
    // skips them.
    for (const STRUCT_CELL* cell : cells)
        entities += cell ? cell->EntityList.size() : 0;
    // A vector of plain pointers does not convert to one of const pointers, hence the copy; the
    // cells themselves are not copied.
    m_strSaveError = FindUnsavableCells(std::vector<const STRUCT_CELL*>(cells.begin(), cells.end()));
    if (!m_strSaveError.empty()) {
        Log()->Write(LOG_ERROR, "CTRVDataFile::SaveDataBaseFile Cells Cannot Be Saved! ImportFilePath:%s, Reason:%s",
                     importPath.c_str(), m_strSaveError.c_str());
        return false;
    }
    JsonBuffer buffer(nullptr, TextCapacity(cells.size(), entities));
    const auto writeCells = [&](JsonWriter& writer) { return CCellWrite().ImportAllCell(cells, writer); };
    if (!WriteProject("SaveDataBaseFile", "ImportFilePath", importPath, writeCells, areas, layers, buffer))
        return false;
    const std::string target = GetDataBaseFilePath(importPath);
    std::string why;
    const SaveResult saved = SaveText(target, buffer.GetString(), buffer.GetSize(), why, m_iSaveErrorCode);
    if (saved != SaveResult::Saved)
        m_strSaveError = why;
    switch (saved) {
    case SaveResult::OpenFailed:
        Log()->Write(LOG_ERROR,
                     "CTRVDataFile::SaveDataBaseFile Open File Failed! ImportFilePath:%s, DataBasePath:%s, Reason:%s",
                     importPath.c_str(), target.c_str(), why.c_str());
        return false;
    case SaveResult::WriteFailed:
        Log()->Write(LOG_ERROR,
                     "CTRVDataFile::SaveDataBaseFile Write File Failed! ImportFilePath:%s, DataBasePath:%s, Reason:%s",
                     importPath.c_str(), target.c_str(), why.c_str());
        return false;
    case SaveResult::Saved:
        break;
    }
    return true;
}

bool CTRVDataFile::SaveDataBaseFile(const std::string& importPath,
                                    const std::vector<std::unique_ptr<STRUCT_CELL>>& cells, const WorkAreaMap& areas,
                                    const std::vector<STRUCT_LAYER_INFO>& layers)
{
    // Borrowed pointers for the overload above; the caller's list keeps ownership and must outlive
    // the call.
    std::vector<STRUCT_CELL*> pointers;
    pointers.reserve(cells.size());
    for (const auto& cell : cells)
        pointers.push_back(cell.get());
    return SaveDataBaseFile(importPath, pointers, areas, layers);
}

// Only the stem goes into the entry path, so imports from different folders with the same stem
// share one entry.
std::string CTRVDataFile::GetDataBaseFilePath(const std::string& importPath)
{
    return CDataBaseFile::GetEntryPath(GetFileStem(importPath));
}

// Drops the results of a read. The text and code of the last save error are not touched.
void CTRVDataFile::Clear()
{
    m_cells.clear();
    m_workAreas.clear();
    m_layers.clear();
    m_openCell = 0;
    m_cellsWithoutList.clear();
    m_renamedCells.clear();
    m_readWarnings.clear();
    m_strFailure.clear();
    m_shortShapes = 0;
}

std::vector<std::unique_ptr<STRUCT_CELL>> CTRVDataFile::TakeCellList()
{
    // Ownership of the cells passes to the caller, and exchange leaves m_cells empty. Work areas,
    // layers and the open cell's handle stay.
    return std::exchange(m_cells, {});
}

}  // namespace Travine
