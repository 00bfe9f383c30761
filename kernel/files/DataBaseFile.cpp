/*
 * Stores the library entries as one JSON text in a file under the application directory and reads
 * them back. Saving turns the records into text in memory and then hands it to COutputFile;
 * loading reads the whole file and passes it to ParseDataBaseText, which fills a map keyed by
 * path. The damage check runs the same parser, so it and loading agree on what is acceptable. A
 * damaged index can be moved to a free name beside the original. Writer and parser spell the JSON
 * keys separately, apart from the shared table of counts, so a renamed key must change in both.
 */
#include "files/DataBaseFile.h"

#include "Common/Log/KernelLog.h"
#include "entity/CellListJson.h"
#include "files/TRVDataFile.h"
#include "foundation/FileHelpers.h"
#include "savefile/OutputFile.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <unistd.h>
#include <system_error>
#include <utility>

namespace Travine {

namespace {

CKernelLog* Log()
{
    return CKernelLog::GetInstance();
}

const JsonValue* Member(const JsonValue& object, const char* key)
{
    return FindJsonMember(object, key);
}

// A missing member and one of another type both give an empty string. The explicit length keeps
// text after an embedded zero character.
std::string GetString(const JsonValue& object, const char* key)
{
    const JsonValue* value = Member(object, key);
    if (!value || !value->IsString())
        return std::string();
    return std::string(value->GetString(), value->GetStringLength());
}

// A missing member, a negative number, a fraction or a value above 4294967295 reads as 0 and is
// not reported as an error.
uint32_t GetUint(const JsonValue& object, const char* key)
{
    const JsonValue* value = Member(object, key);
    return value && value->IsUint() ? value->GetUint() : 0;
}

// Stored 16-bit fields keep the low 16 bits of what the file holds.
uint16_t GetUint16(const JsonValue& object, const char* key)
{
    // For example, 65537 is 0x10001 and reads as 1.
    return static_cast<uint16_t>(GetUint(object, key) & 0xFFFF);
}

// A missing or non-array member is treated as an empty list, so an entry without a ChildList loads
// with no children.
template <typename Visit>
void ForEachElement(const JsonValue& object, const char* key, Visit visit)
{
    const JsonValue* value = Member(object, key);
    if (!value || !value->IsArray())
        return;
    for (const auto& element : value->GetArray())
        visit(element);
}

void PutString(CDataBaseFile::Writer& writer, const char* key, const std::string& value)
{
    writer.Key(key);
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

void PutUint(CDataBaseFile::Writer& writer, const char* key, uint32_t value)
{
    writer.Key(key);
    writer.Uint(value);
}

// The seven counts in the order they are written.
constexpr std::pair<const char*, uint16_t STRUCT_DATA_BASE_STATISTICS_INFO::*> kStatisticsKeys[] = {
    {"PointCount", &STRUCT_DATA_BASE_STATISTICS_INFO::PointCount},
    {"LineCount", &STRUCT_DATA_BASE_STATISTICS_INFO::LineCount},
    {"RectangleCount", &STRUCT_DATA_BASE_STATISTICS_INFO::RectangleCount},
    {"PolygonRegionCount", &STRUCT_DATA_BASE_STATISTICS_INFO::PolygonRegionCount},
    {"CircleCount", &STRUCT_DATA_BASE_STATISTICS_INFO::CircleCount},
    {"SRefCount", &STRUCT_DATA_BASE_STATISTICS_INFO::SRefCount},
    {"ARefCount", &STRUCT_DATA_BASE_STATISTICS_INFO::ARefCount},
};

// weakly_canonical resolves links in the part of the path that exists and accepts a missing
// remainder, so the folder need not have been created yet. Failures arrive in ec and not as
// filesystem exceptions.
std::filesystem::path ResolvedDataBaseFolder(std::error_code& ec)
{
    return std::filesystem::weakly_canonical(std::filesystem::path(GetAppDirectory()) / "DataBase", ec);
}

}  // namespace

std::string CDataBaseFile::GetDataBaseFolder()
{
    // The text is joined without a separator, so GetAppDirectory has to end in one. The closing
    // slash here serves the two functions below in the same way.
    return GetAppDirectory() + "DataBase/";
}

std::string CDataBaseFile::GetDataBaseInfoPath()
{
    return GetDataBaseFolder() + "DataBaseInfo.json";
}

std::string CDataBaseFile::GetEntryPath(const std::string& stem)
{
    return GetDataBaseFolder() + stem + ".trv";
}

// Tells whether the path names something directly inside the database folder. Both sides are
// resolved before they are compared, so different spellings of one place, through links or dot
// segments, match.
bool CDataBaseFile::IsInDataBaseFolder(const std::string& path)
{
    namespace fs = std::filesystem;
    const fs::path given(path);
    const std::string name = given.filename().string();
    // A path ending in a slash has an empty file name, and the dot names stand for directories. On
    // Linux a backslash is an ordinary character of a name and not a separator, so it has to be
    // looked for explicitly.
    if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos)
        return false;
    std::error_code ec;
    const fs::path folder = ResolvedDataBaseFolder(ec);
    if (ec)
        return false;
    // A link in the folder counts where it points; one that points nowhere is refused.
    const bool link = fs::is_symlink(fs::symlink_status(given, ec));
    // canonical demands that the whole path exists, which is what rejects a dangling link;
    // weakly_canonical also accepts a file that is still to be created. Either call sets ec anew,
    // so the test below judges this step and not the status query before it.
    const fs::path resolved = link ? fs::canonical(given, ec) : fs::weakly_canonical(given, ec);
    if (ec)
        return false;
    // Only the immediate parent counts: DataBase/a.trv passes, while DataBase/sub/a.trv has the
    // parent DataBase/sub and does not.
    return resolved.parent_path() == folder;
}

// Adds the counts as plain members of the object that is currently open, so it must be called
// between StartObject and EndObject. The table also drives ReadStatisticsInfo, so a count added
// there is both written and read.
void CDataBaseFile::WriteStatisticsInfo(const STRUCT_DATA_BASE_STATISTICS_INFO& statistics, Writer& writer) const
{
    for (const auto& [key, count] : kStatisticsKeys)
        PutUint(writer, key, statistics.*count);
}

// Overwrites every count in the table; a key missing from the object sets its count to 0.
void CDataBaseFile::ReadStatisticsInfo(const JsonValue& object, STRUCT_DATA_BASE_STATISTICS_INFO& statistics) const
{
    for (const auto& [key, count] : kStatisticsKeys)
        statistics.*count = GetUint16(object, key);
}

void CDataBaseFile::WriteMasterStruct(const DataBaseMasterStructRecord& entry, Writer& writer) const
{
    writer.StartObject();
    PutString(writer, "MasterName", entry.MasterName);
    PutString(writer, "EntityFilePath", entry.EntityFilePath);
    writer.Key("ChildList");
    writer.StartArray();
    // The map key is not written, only the handle inside the record. The parser rebuilds its keys
    // from those handles, so key and record must agree for an entry to come back unchanged; the
    // items below follow the same rule.
    for (const auto& [cellHandle, child] : entry.ChildList) {
        writer.StartObject();
        PutUint(writer, "CellHandle", child.CellHandle);
        PutString(writer, "ChildName", child.ChildName);
        writer.Key("ChildItemList");
        writer.StartArray();
        for (const auto& [entityHandle, item] : child.ChildItemList) {
            writer.StartObject();
            PutUint(writer, "ChildItemStructType", item.ChildItemStructType);
            PutUint(writer, "ChildItemEntityHandle", item.ChildItemEntityHandle);
            PutString(writer, "ChildItemName", item.ChildItemName);
            writer.EndObject();
        }
        writer.EndArray();
        WriteStatisticsInfo(child.Statistics, writer);
        writer.EndObject();
    }
    writer.EndArray();
    // The entry's totals are written as stored and are not summed up from the children.
    WriteStatisticsInfo(entry.Statistics, writer);
    writer.EndObject();
}

// An empty list gives {"MasterList":[]}, which the parser accepts as a database without entries.
std::string CDataBaseFile::BuildDataBaseText(const std::vector<DataBaseMasterStructRecord>& entries) const
{
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writer.Key("MasterList");
    writer.StartArray();
    for (const auto& entry : entries)
        WriteMasterStruct(entry, writer);
    writer.EndArray();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

bool CDataBaseFile::WriteDataBaseFile(const std::vector<DataBaseMasterStructRecord>& entries, std::string* why) const
{
    const std::string path = GetDataBaseInfoPath();
    const std::string text = BuildDataBaseText(entries);
    COutputFile file;
    if (!file.Open(path)) {
        Log()->Write(LOG_ERROR, "CDataBaseFile::WriteDataBaseFile Open File Failed! FilePath:%s, Reason:%s", path.c_str(),
                     file.GetError().c_str());
        if (why)
            *why = file.GetReason();
        return false;
    }
    // Commit is reached only after Write has succeeded, so a partly written text is not committed.
    if (!file.Write(text.data(), text.size()) || !file.Commit()) {
        Log()->Write(LOG_ERROR, "CDataBaseFile::WriteDataBaseFile Write File Failed! FilePath:%s, Reason:%s", path.c_str(),
                     file.GetError().c_str());
        if (why)
            *why = file.GetReason();
        return false;
    }
    return true;
}

bool CDataBaseFile::ReadDataBaseFile(DataBaseMasterStructMap& entries) const
{
    const std::string path = GetDataBaseInfoPath();
    std::string text;
    switch (ReadRegularFile(path, text)) {
    // No index yet means an empty database, so this is a success and entries stays as the caller
    // passed it. A file that is there but could not be read is an error instead.
    case FileReadResult::Missing:
        return true;
    case FileReadResult::Failed:
        Log()->Write(LOG_ERROR, "CDataBaseFile::ReadDataBaseFile Open File Failed! FilePath:%s", path.c_str());
        return false;
    case FileReadResult::Ok:
        break;
    }
    return ParseDataBaseText(text, path, entries);
}

// Fills the map while walking the list and does not clear it first. On false it may already hold
// the entries that came before the failing one, so the result is meant to be used only on true.
// path serves the log lines alone.
bool CDataBaseFile::ParseDataBaseText(const std::string& text, const std::string& path,
                                      DataBaseMasterStructMap& entries) const
{
    JsonDocument document;
    if (!ParseKernelJson(text, document)) {
        Log()->Write(LOG_ERROR, "CDataBaseFile::ReadDataBaseFile JSON Parse Failed! FilePath:%s", path.c_str());
        return false;
    }
    const JsonValue* list = Member(document, "MasterList");
    if (!list || !list->IsArray()) {
        Log()->Write(LOG_ERROR, "CDataBaseFile::ReadDataBaseFile Not Find 'MasterList'!");
        return false;
    }
    for (const auto& element : list->GetArray()) {
        DataBaseMasterStructRecord entry;
        entry.MasterName = GetString(element, "MasterName");
        entry.EntityFilePath = GetString(element, "EntityFilePath");
        ForEachElement(element, "ChildList", [&](const JsonValue& childValue) {
            DataBaseChildStructRecord child;
            child.CellHandle = GetUint(childValue, "CellHandle");
            child.ChildName = GetString(childValue, "ChildName");
            ForEachElement(childValue, "ChildItemList", [&](const JsonValue& itemValue) {
                DataBaseChildItemRecord item;
                item.ChildItemStructType = GetUint16(itemValue, "ChildItemStructType");
                item.ChildItemEntityHandle = GetUint(itemValue, "ChildItemEntityHandle");
                item.ChildItemName = GetString(itemValue, "ChildItemName");
                // The handle becomes the key, so of two items with the same handle the later one
                // stays. Items without a readable handle all read as 0 and share one slot.
                child.ChildItemList[item.ChildItemEntityHandle] = std::move(item);
            });
            // Counts are taken from the file as they stand and are not recounted from the items.
            ReadStatisticsInfo(childValue, child.Statistics);
            entry.ChildList[child.CellHandle] = std::move(child);
        });
        ReadStatisticsInfo(element, entry.Statistics);
        // One entry without a name or path rejects the whole text. A value of the wrong type ends
        // here too, because GetString turns it into an empty string.
        if (entry.MasterName.empty() || entry.EntityFilePath.empty()) {
            Log()->Write(LOG_ERROR, "CDataBaseFile::ReadDataBaseFile MasterName Or EntityFilePath Is Empty!");
            return false;
        }
        if (!IsInDataBaseFolder(entry.EntityFilePath))
            Log()->Write(LOG_WARN, "CDataBaseFile::ReadDataBaseFile EntityFilePath Is Outside The DataBase Folder! FilePath:%s",
                         entry.EntityFilePath.c_str());
        // The key is a copy of its own because the record is moved into the map in the next
        // statement. A repeated path replaces the earlier entry.
        std::string key = entry.EntityFilePath;
        entries[std::move(key)] = std::move(entry);
    }
    return true;
}

// Only text that was read and then refused by the parser counts as damaged; a missing or
// unreadable file gives false. The map is a throwaway, but the parser still writes its log lines.
bool CDataBaseFile::IsIndexDamaged()
{
    std::string text;
    if (ReadRegularFile(GetDataBaseInfoPath(), text) != FileReadResult::Ok)
        return false;
    DataBaseMasterStructMap entries;
    return !CDataBaseFile().ParseDataBaseText(text, GetDataBaseInfoPath(), entries);
}

// Gives the index a second name and then removes the first, so its contents are never copied and
// remain reachable under at least one name at each step. After success the index path is free for
// a new file.
bool CDataBaseFile::SetAsideDamagedIndex(std::string* aside, std::string* why)
{
    const std::string index = GetDataBaseInfoPath();
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the local struct, where localtime would use a static buffer shared between
    // threads.
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    for (int n = 0; n < 100; ++n) {
        // The first try has no number, and later ones append -1 to -99. The number matters when
        // the name for this second is already taken.
        const std::string target = index + ".damaged-" + stamp + (n > 0 ? "-" + std::to_string(n) : std::string());
        // A hard link never replaces what is there; the index's own name then goes.
        if (::link(index.c_str(), target.c_str()) != 0) {
            // Only a taken name is worth another try; other errors end the call with their reason.
            if (errno == EEXIST)
                continue;
            if (why)
                *why = std::strerror(errno);
            return false;
        }
        // If the old name cannot be removed, the new one is taken away again and the index stays
        // where it was. The reason is stored before that second unlink, which may change errno.
        if (::unlink(index.c_str()) != 0) {
            if (why)
                *why = std::strerror(errno);
            ::unlink(target.c_str());
            return false;
        }
        if (aside)
            *aside = target;
        return true;
    }
    // Reached only when all hundred names were taken; the index has not been touched.
    if (why)
        *why = "no free name";
    return false;
}

}  // namespace Travine
