#include "ImportJob.h"

#include <sqlite3.h>

#include <algorithm>

#include "db/ZRDBUtils.h"

namespace {

// The table recording which file stem and source a database was imported from.
const char* const kSourceTable = "geometry_import_source";

std::string SqlText(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// The (stem, source) recorded in an existing database file; false when the file or the record
// is missing. A file that cannot be read counts as recording nothing.
bool ReadRecordedSource(const std::string& file, std::string& stem, std::string& source) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return false;
    sqlite3* db = nullptr;
    bool found = false;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        std::string sql = std::string("SELECT stem, source FROM ") + kSourceTable + " LIMIT 1";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
            auto text = [&](int i) {
                const unsigned char* t = sqlite3_column_text(st, i);
                return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st, i)) : std::string();
            };
            stem = text(0);
            source = text(1);
            found = true;
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return found;
}

}  // namespace

bool operator<(const LayerShapesKey& a, const LayerShapesKey& b) {
    if (a.source != b.source) return a.source < b.source;
    if (a.layer != b.layer) return static_cast<uint32_t>(a.layer) < static_cast<uint32_t>(b.layer);
    return a.datatype < b.datatype;
}

ImportJob::ImportJob(std::filesystem::path path, size_t workers) : m_path(std::move(path)), m_pool(workers) {}

ImportJob::~ImportJob() { Teardown(); }

std::string ImportJob::DatabaseName(const std::filesystem::path& path, const std::string& source) {
    return SanitizeName(path.stem().string() + source);
}

std::string ImportJob::TableName(int layer) { return "Orig_Layer_" + std::to_string(static_cast<uint32_t>(layer)); }

bool ImportJob::ClaimDatabase(const std::string& dbName, const std::string& source) {
    auto it = m_databases.find(dbName);
    if (it != m_databases.end()) {
        if (it->second.refused) return false;
        if (it->second.source == source) return true;
        m_result.refusedSources.push_back(source + ": its database " + dbName + " is written by source " +
                                          it->second.source + " of this import");
        // The first source keeps the database; this one is refused.
        return false;
    }
    Database entry;
    entry.source = source;
    const std::string stem = m_path.stem().string();
    std::string oldStem, oldSource;
    if (ReadRecordedSource(MakeProgramPath("db", dbName + ".db"), oldStem, oldSource) &&
        (oldStem != stem || oldSource != source)) {
        entry.refused = true;
        m_result.refusedSources.push_back(source + ": database " + dbName + " holds the import of " + oldStem +
                                          " source " + oldSource);
    }
    m_databases.emplace(dbName, entry);
    return !entry.refused;
}

ZRGeomSegShapes* ImportJob::GetLayerShapes(const std::string& source, int layer, int datatype) {
    (void)datatype;  // every datatype of a layer shares the layer's table and set
    const std::string dbName = DatabaseName(m_path, source);
    const std::string table = TableName(layer);
    std::lock_guard<std::mutex> lock(m_registryMutex);
    auto key = std::make_pair(source, static_cast<uint32_t>(layer));
    auto it = m_registry.find(key);
    if (it != m_registry.end()) return it->second.get();
    ZRGeomSegShapes* result = nullptr;
    if (ClaimDatabase(dbName, source)) {
        auto set = std::make_unique<ZRGeomSegShapes>(dbName, table);
        if (set->GetState() != 0) {
            m_result.refusedSources.push_back(source + ": database " + dbName + " cannot be opened");
        } else {
            set->ResetTables();
            if (ZRDBLib* lib = set->GetDBLib()) {
                lib->Exec(std::string("CREATE TABLE IF NOT EXISTS ") + kSourceTable + " (stem TEXT, source TEXT)");
                lib->Exec(std::string("DELETE FROM ") + kSourceTable);
                lib->Exec(std::string("INSERT INTO ") + kSourceTable + " VALUES (" +
                          SqlText(m_path.stem().string()) + ", " + SqlText(source) + ")");
            }
            if (static_cast<uint32_t>(layer) > 254) m_result.uncuttableLayers.push_back(dbName + "/" + table);
            result = set.get();
        }
        if (result) m_registry.emplace(key, std::move(set));
    }
    if (!result) m_registry.emplace(key, nullptr);
    return result;
}

void ImportJob::ReportProgress(double p) {
    if (!m_receiver) return;
    // Delivered under the lock: two workers that pass the check one after the other must not
    // reach the receiver in the other order, or the bar would step back.
    std::lock_guard<std::mutex> lock(m_progressMutex);
    if (p - m_lastReported < 0.01) return;
    m_lastReported = p == 100 ? 0 : p;
    m_receiver->OnProgress(p);
}

void ImportJob::Teardown() {
    std::lock_guard<std::mutex> lock(m_registryMutex);
    for (auto& [key, set] : m_registry) {
        if (!set) continue;
        set->CommitPending();
        if (!set->SaveMemoryDb()) {
            const auto shapes = static_cast<uint64_t>(std::max<int64_t>(0, set->GetShapeCount()));
            const uint64_t moved = std::min(shapes, m_result.shapesWritten);
            m_result.shapesWritten -= moved;
            m_result.shapesRefused += moved;
            m_result.unsavedDatabases.push_back(set->GetName() + "/" + set->GetTbName());
        }
        set.reset();
    }
    m_registry.clear();
}

void ImportJob::AddRefused(uint64_t n) {
    std::lock_guard<std::mutex> lock(m_registryMutex);
    m_result.shapesRefused += n;
}
void ImportJob::AddWritten(uint64_t n) {
    std::lock_guard<std::mutex> lock(m_registryMutex);
    m_result.shapesWritten += n;
}
void ImportJob::AddReferencesSkipped(uint64_t n) {
    std::lock_guard<std::mutex> lock(m_registryMutex);
    m_result.referencesSkipped += n;
}
void ImportJob::AddOutOfRange(uint64_t n) {
    std::lock_guard<std::mutex> lock(m_registryMutex);
    m_result.shapesOutOfRange += n;
}
void ImportJob::AddRefusedSource(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_registryMutex);
    m_result.refusedSources.push_back(text);
}
void ImportJob::Note(uint64_t ImportResult::*counter, uint64_t n) {
    std::lock_guard<std::mutex> lock(m_registryMutex);
    m_result.*counter += n;
}
