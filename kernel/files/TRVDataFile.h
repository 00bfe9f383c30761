#pragma once
// The project file (.trv): one compact JSON object {"CellList":[...],"WorkAreaList":[...],
// "LayerList":[...],"OpenCell":h} holding a layout's cells (written and read by the entity model's
// cell-list code), each cell's work area (micrometres), the layer table and the CellHandle of the
// cell that was open when it was saved. "OpenCell" comes last and only when a cell was open, so
// readers that know the first three members read the file as before; a file without it (or
// whose "OpenCell" names no cell of the file) opens at its top cell (LargestTopCell).
//
// Writing follows RapidJSON's default writer: no blanks or line breaks, doubles in the shortest
// form that reads back with ".0" on whole numbers, keys in a fixed order. Reading is strict JSON
// (no comments, trailing commas or byte-order mark); a value of the wrong JSON type is no error:
// the field keeps its default. Saving writes a temporary file beside the target and renames it
// over the target, so a failed save leaves the old file as it was. Failures return false after
// error lines in the kernel log that begin with the operation's name.

#include "entity/CellListJson.h"
#include "entity/EntityDataMgr.h"
#include "entity/EntityStruct.h"
#include "entity/LayerTable.h"
#include "entity/WorkAreaInfo.h"

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace Travine {

// Appends every byte from the stream's position to its end to text.
void ReadFileToString(std::istream& stream, std::string& text);

enum class FileReadResult {
    Ok,       // text holds the whole file
    Missing,  // nothing exists under the path
    Failed,   // not a regular file (folder, FIFO, device), or it could not be opened or read
};
// Replaces text with the whole content of the regular file at path. Opening never blocks, so a
// FIFO or device named like a project cannot hang the caller.
FileReadResult ReadRegularFile(const std::string& path, std::string& text);

// Parses text as strict JSON (the kernel's parse flags) into document. A byte-order mark is a
// parse error, as is anything after the root value. False on any parse error.
bool ParseKernelJson(const std::string& text, JsonDocument& document, size_t* errorOffset = nullptr);

// Why a list of cells cannot be saved as a project that opens again, for the user ("单元名重复：
// TOP", "单元句柄重复：5", "句柄超出范围：N"); empty when it can. Linear in the number of cells.
std::string FindUnsavableCells(const std::vector<const STRUCT_CELL*>& cells);

// The member key of object; null when object is not an object or has no such member.
const JsonValue* FindJsonMember(const JsonValue& object, const char* key);

class CWorkAreaRead {
public:
    // Reads root["WorkAreaList"] into areas: elements that are not objects are skipped, a later
    // element with the same CellHandle replaces the earlier one. "CellHandle" is taken only as
    // an unsigned 32-bit integer, "IsExist" only as a boolean, the bounds only as numbers
    // written with a fraction or exponent (100 reads as 0, 100.0 as 100). False only when the
    // key is missing or not an array.
    bool ReadWorkArea(const JsonValue& root, WorkAreaMap& areas) const;
};

class CWorkAreaWrite {
public:
    // Writes the member "WorkAreaList" (the writer is inside an open object), ascending by
    // CellHandle. False, after a line naming the cell, when a bound is not finite.
    bool WriteWorkArea(const WorkAreaMap& areas, JsonWriter& writer) const;
};

class CLayerRead {
public:
    // Appends the layers of root["LayerList"] in order (duplicates included), each starting
    // from a default STRUCT_LAYER_INFO and taking the members of the right JSON type:
    // "LayerID", "LineColor", "FillColor" unsigned 32-bit; "LineWidth" a double (2 is not
    // taken, 2.0 is); "FillAlfa", "FillType", "FillStyle" signed 32-bit. False only when the
    // key is missing or not an array.
    bool ReadLayerInfo(const JsonValue& root, std::vector<STRUCT_LAYER_INFO>& layers) const;
};

class CLayerWrite {
public:
    // Writes the member "LayerList" in vector order. False, after a line naming the layer, when
    // a line width is not finite.
    bool WriteLayerInfo(const std::vector<STRUCT_LAYER_INFO>& layers, JsonWriter& writer) const;
};

// One read or write of a project file; used by one thread at a time. The cells read are owned
// by the object until taken (TakeCellList) or cleared; destroying the object frees what it
// still holds.
class CTRVDataFile {
public:
    // Reads the file into the three members. cellName receives the CellName of the last cell
    // read whose Handle is cellHandle (unchanged when none is). After a successful read the
    // process-wide handle counter is moved up to the largest handle read (never down). On
    // failure the members hold what was read before the failing step.
    bool OpenTRVFile(const std::string& path, uint32_t cellHandle, std::string& cellName);
    // The same read, without the name and without touching the handle counter; a reference
    // to a cell the file lacks, or one closing a cycle, is kept for the insertion to refuse.
    bool LoadTRVMark(const std::string& path);

    // Writes a project of the given cells (at least one), work areas and layers to path. On
    // failure GetSaveError says why and GetSaveErrorCode gives the system error number (0 when
    // the failure had none, e.g. a cell that cannot be written). Cells that would not open again
    // (FindUnsavableCells) are refused before anything is written, GetSaveError holding the
    // user's text ("单元名重复：TOP"). SaveDataBaseFile sets both the same way.
    // openCell: the handle of the cell open in the editor, recorded as "OpenCell" when one of
    // the cells has it (0: none recorded).
    bool SaveTRVFile(const std::string& path, const std::vector<STRUCT_CELL>& cells, const WorkAreaMap& areas,
                     const std::vector<STRUCT_LAYER_INFO>& layers, uint32_t openCell = 0);
    const std::string& GetSaveError() const { return m_strSaveError; }
    int GetSaveErrorCode() const { return m_iSaveErrorCode; }
    // Writes the design-database copy of an imported layout to GetDataBaseFilePath(importPath).
    bool SaveDataBaseFile(const std::string& importPath, const std::vector<STRUCT_CELL*>& cells,
                          const WorkAreaMap& areas, const std::vector<STRUCT_LAYER_INFO>& layers);
    bool SaveDataBaseFile(const std::string& importPath, const std::vector<std::unique_ptr<STRUCT_CELL>>& cells,
                          const WorkAreaMap& areas, const std::vector<STRUCT_LAYER_INFO>& layers);

    // The design-database copy of an imported layout: the program's DataBase folder, the file
    // stem of importPath and ".trv". The imported file's folder and extension play no part.
    static std::string GetDataBaseFilePath(const std::string& importPath);

    // Destroys the cells and empties the three members.
    void Clear();

    const std::vector<std::unique_ptr<STRUCT_CELL>>& GetCellList() const { return m_cells; }
    // Hands the cells to the caller and leaves the object without cells.
    std::vector<std::unique_ptr<STRUCT_CELL>> TakeCellList();
    WorkAreaMap GetWorkAreaMap() const { return m_workAreas; }
    // The cell the project opens at, after a successful read: the recorded "OpenCell" when it
    // names a cell read, else the top cell that places the most shapes (LargestTopCell); 0
    // without cells. Follows the handles when the read renumbered them.
    uint32_t GetOpenCell() const { return m_openCell; }
    // The cells of the last read that had no "EntityList" and were read as empty (logged).
    const std::vector<std::string>& GetCellsWithoutList() const { return m_cellsWithoutList; }
    // The (old, new) names of the cells the last read renamed, an earlier cell holding their name.
    const std::vector<std::pair<std::string, std::string>>& GetRenamedCells() const { return m_renamedCells; }
    // Why the last read failed, for the user (short, UTF-8); empty after a success.
    const std::string& GetFailure() const { return m_strFailure; }
    // Polygons and polylines of too few points that the last read left out (logged).
    size_t GetShortShapeCount() const { return m_shortShapes; }
    // What the last read has to tell the user although it opened (short UTF-8 texts): values out
    // of range or shapes without area kept as the file holds them, naming cell and value, and a
    // project renumbered because its handles left too few free.
    const std::vector<std::string>& GetReadWarnings() const { return m_readWarnings; }
    // A project whose largest handle leaves fewer than this many below
    // CEntityHandleCounter::kMaxHandle takes new handles as it is read, every reference following
    // its cell: kept, no cell or shape could be made in any document once it was open. As many
    // as the largest single request of the editor draws.
    static constexpr uint32_t kMinFreeHandles = static_cast<uint32_t>(CEntityDataMgr::kMostHandlesPerRequest);
    static constexpr const char* kRenumberedText = "项目的句柄接近上限，已重新编号";
    const std::vector<STRUCT_LAYER_INFO>& GetLayerList() const { return m_layers; }

private:
    // Builds the whole project text in buffer; false after one line naming the failed step.
    static bool WriteProject(const char* operation, const char* pathKey, const std::string& pathValue,
                             const std::function<bool(JsonWriter&)>& writeCells, const WorkAreaMap& areas,
                             const std::vector<STRUCT_LAYER_INFO>& layers, JsonBuffer& buffer,
                             uint32_t openCell = 0);
    // mark: the references are kept as written (CCellRead::SetMarkRead).
    bool Read(const char* operation, const std::string& path, const uint32_t* cellHandle, std::string* cellName,
              uint32_t& maxHandle, bool mark = false);

    std::vector<std::unique_ptr<STRUCT_CELL>> m_cells;
    WorkAreaMap m_workAreas;
    std::vector<STRUCT_LAYER_INFO> m_layers;
    uint32_t m_openCell = 0;
    std::vector<std::string> m_cellsWithoutList;
    std::vector<std::pair<std::string, std::string>> m_renamedCells;
    std::vector<std::string> m_readWarnings;
    std::string m_strFailure;
    size_t m_shortShapes = 0;
    std::string m_strSaveError;
    int m_iSaveErrorCode = 0;
};

}  // namespace Travine
