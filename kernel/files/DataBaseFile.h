#pragma once
// DataBaseInfo.json: the design database's index between runs, one compact JSON object
// {"MasterList":[{master},...]}. A master object holds "MasterName", "EntityFilePath",
// "ChildList" and the seven counts; a child "CellHandle", "ChildName", "ChildItemList" and the
// seven counts; an item "ChildItemStructType", "ChildItemEntityHandle", "ChildItemName".
// Counts in the order PointCount, LineCount, RectangleCount, PolygonRegionCount, CircleCount,
// SRefCount, ARefCount. Names and paths are byte strings, neither checked nor converted.
//
// Reading looks keys up by name: a missing or mistyped string gives "", a missing integer or
// one that is not an unsigned 32-bit integer (negative, 3.0, 1e3, above 4294967295) gives 0, a
// missing array no elements; counts and struct types keep the low 16 bits. The class holds no
// state; it runs on the thread of the database's Init and UnInit.

#include "entity/CellListJson.h"
#include "files/DataBaseRecords.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>
#include <vector>

namespace Travine {

class CDataBaseFile {
public:
    using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

    // Writes the entries, in the given order, through a temporary file renamed over the index.
    // False (logged) when the file cannot be created or written; the old file then stays.
    bool WriteDataBaseFile(const std::vector<DataBaseMasterStructRecord>& entries, std::string* why = nullptr) const;

    // Fills entries (expected empty) from the index. True with nothing added when no file
    // exists. False, logged, when something other than a readable regular file stands there,
    // when the text is not strict JSON, when the root has no "MasterList" array, or when an
    // entry has an empty name or path (entries read before it stay in the map). A later entry
    // or child with the same key replaces the earlier one. Entries whose path lies outside the
    // DataBase folder are kept, with a warning.
    bool ReadDataBaseFile(DataBaseMasterStructMap& entries) const;

    // True when the index is a regular file that reads but does not parse as an index (cut
    // short, not JSON, no "MasterList"): a damaged file, not a missing or unreadable one.
    static bool IsIndexDamaged();
    // Renames the index to DataBaseInfo.json.damaged-<date>-<time>[-<n>] beside it, never over
    // an existing file; *aside names it. False, with the reason in *why, when it cannot be.
    static bool SetAsideDamagedIndex(std::string* aside, std::string* why);

    // The whole index text for the entries (what WriteDataBaseFile stores).
    std::string BuildDataBaseText(const std::vector<DataBaseMasterStructRecord>& entries) const;
    // Reads an index text as ReadDataBaseFile reads the file; path only names it in log lines.
    bool ParseDataBaseText(const std::string& text, const std::string& path, DataBaseMasterStructMap& entries) const;

    void WriteMasterStruct(const DataBaseMasterStructRecord& entry, Writer& writer) const;
    void WriteStatisticsInfo(const STRUCT_DATA_BASE_STATISTICS_INFO& statistics, Writer& writer) const;
    void ReadStatisticsInfo(const JsonValue& object, STRUCT_DATA_BASE_STATISTICS_INFO& statistics) const;

    // <program folder>DataBase/DataBaseInfo.json
    static std::string GetDataBaseInfoPath();
    // <program folder>DataBase/ (with the trailing separator)
    static std::string GetDataBaseFolder();
    // The project file of a library entry named stem: <program folder>DataBase/<stem>.trv.
    // Imports and the library window build entry paths only through this.
    static std::string GetEntryPath(const std::string& stem);
    // True when path names a file directly in the DataBase folder once symbolic links and ".."
    // are resolved; the file itself need not exist.
    static bool IsInDataBaseFolder(const std::string& path);
};

}  // namespace Travine
