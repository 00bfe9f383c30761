#include "ImportJob.h"

#include <unordered_map>

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>

#include "ConvertJob.h"
#include "DBIndexManager.h"
#include "Room.h"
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

// The layers (tables Orig_Layer_<n>) an existing database file holds; none when it is missing
// or cannot be read.
std::set<uint32_t> ReadLayers(const std::string& file) {
    std::set<uint32_t> out;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) {
                const unsigned char* t = sqlite3_column_text(st, 0);
                const std::string name = t ? reinterpret_cast<const char*>(t) : "";
                std::optional<LayerTableName> m = MatchLayerTableName(name);
                if (m && m->base == "Orig" && name == ImportJob::TableName(m->layer)) out.insert(uint32_t(m->layer));
            }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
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

// The shapes of a layer table as a count and the sum of a hash of each row's columns: equal for
// equal rows in any order (the import's workers add them in no fixed order).
std::pair<uint64_t, uint64_t> LayerDigest(sqlite3* db, const std::string& table) {
    std::pair<uint64_t, uint64_t> digest{0, 0};
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT type, dose, centerX, centerY, radius1, radius2, angle1, angle2, extra, geometry FROM " +
                            QuoteIdent(table) + ";";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return {~uint64_t{0}, 0};  // unreadable: differs from any table
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        uint64_t h = 1469598103934665603ull;
        for (int i = 0; i < 10; ++i) {
            const int kind = sqlite3_column_type(st, i);
            const auto* bytes = static_cast<const unsigned char*>(kind == SQLITE_BLOB ? sqlite3_column_blob(st, i)
                                                                                      : sqlite3_column_text(st, i));
            const int n = sqlite3_column_bytes(st, i);
            h = (h ^ static_cast<uint64_t>(kind)) * 1099511628211ull;
            for (int k = 0; k < n; ++k) h = (h ^ bytes[k]) * 1099511628211ull;
            h = (h ^ 0xffu) * 1099511628211ull;
        }
        ++digest.first;
        digest.second += h;
    }
    sqlite3_finalize(st);
    return digest;
}

// The digests of the layers an existing database file holds.
std::map<uint32_t, std::pair<uint64_t, uint64_t>> ReadDigests(const std::string& file, const std::set<uint32_t>& layers) {
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> out;
    if (layers.empty()) return out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
        for (uint32_t layer : layers) out[layer] = LayerDigest(db, ImportJob::TableName(static_cast<int>(layer)));
    sqlite3_close(db);
    return out;
}

// The layer of a cut result table of the import's base "Orig": Cut_OrigLLayer<n> of one main
// field, OrigL<n>R<row>C<col> of several, and either under a cut's temporary prefix.
std::optional<uint32_t> CutResultLayer(std::string name) {
    const std::string temporary = ConvertJob::kTemporaryPrefix;
    if (name.rfind(temporary, 0) == 0) name = name.substr(temporary.size());
    auto digits = [](const std::string& s, size_t from, size_t to) {
        if (from >= to || to > s.size()) return false;
        for (size_t i = from; i < to; ++i)
            if (s[i] < '0' || s[i] > '9') return false;
        return true;
    };
    auto number = [](const std::string& s) -> std::optional<uint32_t> {
        if (s.size() > 9) return std::nullopt;
        return static_cast<uint32_t>(std::stoul(s));
    };
    const std::string single = "Cut_OrigLLayer";
    if (name.rfind(single, 0) == 0 && digits(name, single.size(), name.size())) return number(name.substr(single.size()));
    const std::string several = "OrigL";
    if (name.rfind(several, 0) != 0) return std::nullopt;
    const size_t r = name.find('R', several.size()), c = r == std::string::npos ? r : name.find('C', r);
    if (c == std::string::npos || !digits(name, several.size(), r) || !digits(name, r + 1, c) ||
        !digits(name, c + 1, name.size()))
        return std::nullopt;
    return number(name.substr(several.size(), r - several.size()));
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

std::string ImportJob::SpaceRefusal(uint64_t shapes, uint64_t databases, std::optional<uint64_t> largest,
                                    double heldBytes) {
    const double held = largest ? 2.0 * std::min<double>(static_cast<double>(*largest), static_cast<double>(shapes))
                                : static_cast<double>(shapes);
    const double heldDatabases = largest ? std::min<double>(2.0, static_cast<double>(databases)) : static_cast<double>(databases);
    const double memory = held * kMemoryPerShape + heldDatabases * kMemoryPerDatabase + heldBytes;
    const double disk = static_cast<double>(shapes) * kDiskPerShape + static_cast<double>(databases) * kDiskPerDatabase;
    const double freeMemory = AvailableMemory();
    const double freeDisk = FreeDbFolderDisk();
    if (memory <= freeMemory && disk <= freeDisk) return {};
    const std::string text = "导入需要约 " + Gigabytes(memory) + " GB 内存和 " + Gigabytes(disk) + " GB 磁盘空间，当前可用 " +
                             Gigabytes(freeMemory) + " GB 和 " + Gigabytes(freeDisk) + " GB，未导入";
    ZRLOG(3, "import refused: " + text);
    return text;
}

std::string ImportJob::TableName(int layer) { return "Orig_Layer_" + std::to_string(static_cast<uint32_t>(layer)); }

std::string ImportJob::ReferenceRefusal(const CellReferences& cells) {
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < cells.size(); ++i) index.emplace(cells[i].first, i);
    std::vector<std::vector<size_t>> placed(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) {
        for (const std::string& name : cells[i].second) {
            const auto it = index.find(name);
            if (it == index.end()) return "引用的单元不存在：" + name;
            placed[i].push_back(it->second);
        }
    }
    // Components of cells that reach each other (Tarjan, with an explicit stack); of the
    // references inside one (a cycle), the main program names the smallest (holder, cell) in
    // file order.
    constexpr size_t kUnseen = std::numeric_limits<size_t>::max();
    const size_t n = cells.size();
    std::vector<size_t> order(n, kUnseen), low(n, 0), component(n, kUnseen), stack;
    std::vector<std::pair<size_t, size_t>> path;  // (cell, next reference)
    size_t next = 0, components = 0;
    for (size_t root = 0; root < n; ++root) {
        if (order[root] != kUnseen) continue;
        order[root] = low[root] = next++;
        stack.push_back(root);
        path.emplace_back(root, 0);
        while (!path.empty()) {
            auto& [cell, edge] = path.back();
            if (edge < placed[cell].size()) {
                const size_t target = placed[cell][edge++];
                if (order[target] == kUnseen) {
                    order[target] = low[target] = next++;
                    stack.push_back(target);
                    path.emplace_back(target, 0);
                } else if (component[target] == kUnseen) {
                    low[cell] = std::min(low[cell], order[target]);
                }
                continue;
            }
            const size_t done = cell;
            path.pop_back();
            if (!path.empty()) low[path.back().first] = std::min(low[path.back().first], low[done]);
            if (low[done] == order[done]) {
                size_t member;
                do {
                    member = stack.back();
                    stack.pop_back();
                    component[member] = components;
                } while (member != done);
                ++components;
            }
        }
    }
    for (size_t holder = 0; holder < n; ++holder) {
        size_t target = kUnseen;
        for (size_t t : placed[holder])
            if (component[t] == component[holder]) target = std::min(target, t);
        if (target != kUnseen) return "单元引用成环：" + cells[holder].first + " → " + cells[target].first;
    }
    return {};
}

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
    const std::string file = MakeProgramPath("db", dbName + ".db");
    entry.previousLayers = ReadLayers(file);
    entry.previousDigests = ReadDigests(file, entry.previousLayers);
    if (ReadRecordedSource(file, oldStem, oldSource) &&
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
            // The workers only add until the write-back, which ends the bulk add of every set.
            set->BeginBulkAdd();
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
    if (p >= 100 && !m_tornDown) {
        m_endHeld = true;
        return;
    }
    if (p - m_lastReported < 0.01) return;
    m_lastReported = p == 100 ? 0 : p;
    m_receiver->OnProgress(p);
}

namespace {

// Flushes a file or folder to the disk; false when it cannot be opened or flushed.
bool SyncPath(const std::string& path, bool folder) {
    const int fd = ::open(path.c_str(), (folder ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// A database no larger than this is written with small pages and without SpatiaLite's tables
// for spatial views and virtual tables, which the tool never makes: most of a file of a few
// shapes is SpatiaLite's metadata, a page or more per table and many pages of schema text (the
// two families' tables and triggers are half of it), and 16 KB pages made such a cell's file
// 850 KB.
constexpr int64_t kSmallDatabaseBytes = int64_t(2) << 20;
constexpr int kSmallPageSize = 1024;

// Drops the metadata of spatial views and virtual tables from a database file when none is
// registered there (their triggers go with them); the VACUUM after it gives their pages back.
bool DropUnusedMetadata(sqlite3* disk) {
    static const char* const kFamilies[] = {"views_geometry_columns", "virts_geometry_columns"};
    static const char* const kSuffixes[] = {"_statistics", "_field_infos", "_auth", ""};
    for (const char* family : kFamilies) {
        const std::string base = family;
        if (!ZRDBUtils::TableExists(disk, base)) continue;
        std::string rows;
        if (ZRDBUtils::QueryScalar(disk, "SELECT count(*) FROM " + base + ";", rows) != 0) return false;
        if (rows != "0") continue;
        for (const char* suffix : kSuffixes)
            if (ZRDBUtils::Exec(disk, "DROP TABLE IF EXISTS " + QuoteIdent(base + suffix) + ";") != SQLITE_OK) return false;
    }
    return true;
}

// Writes the in-memory database whole to `temporary` and flushes it to the disk (each step
// checked); a small one is rewritten with small pages unless `shrink` is false. False, with no
// file left, when a step failed.
bool WriteDatabaseFile(ZRDBLib& lib, const std::string& temporary, bool shrink) {
    std::error_code ec;
    std::filesystem::remove(temporary, ec);
    sqlite3* disk = nullptr;
    bool ok = sqlite3_open_v2(temporary.c_str(), &disk, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
    // Nobody's live database yet: it needs no journal; it is flushed as a whole below.
    ok = ok && ZRDBUtils::Exec(disk, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;") == SQLITE_OK;
    int64_t bytes = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(lib.StatementLock());
        sqlite3* db = lib.GetDb();
        std::string pages, size;
        if (ZRDBUtils::QueryScalar(db, "PRAGMA page_count;", pages) == 0 &&
            ZRDBUtils::QueryScalar(db, "PRAGMA page_size;", size) == 0)
            bytes = std::atoll(pages.c_str()) * std::atoll(size.c_str());
        ok = ok && ZRDBUtils::Backup(db, disk);
    }
    if (ok && shrink && bytes > 0 && bytes <= kSmallDatabaseBytes)
        ok = DropUnusedMetadata(disk) &&
             ZRDBUtils::Exec(disk, "PRAGMA page_size = " + std::to_string(kSmallPageSize) + "; VACUUM;") == SQLITE_OK;
    ok = sqlite3_close(disk) == SQLITE_OK && ok;
    ok = ok && SyncPath(temporary, false);
    if (!ok) {
        ZRLOG(3, "ImportJob: " + temporary + " could not be written");
        std::filesystem::remove(temporary, ec);
    }
    return ok;
}

}  // namespace

void ImportJob::FinishDatabase(const std::string& source) {
    const std::string dbName = DatabaseName(m_path, source);
    Sets sets;
    {
        std::lock_guard<std::mutex> lock(m_registryMutex);
        if (Cancelled()) return;
        for (auto it = m_registry.begin(); it != m_registry.end();) {
            if (it->first.first == source) {
                if (it->second) sets.emplace_back(it->first.second, std::move(it->second));
                it = m_registry.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (!sets.empty()) WriteFinished(dbName, sets);
}

void ImportJob::Teardown() {
    std::lock_guard<std::mutex> teardown(m_teardownMutex);
    PutInPlaceOrBack();
    bool end = false;
    {
        std::lock_guard<std::mutex> lock(m_progressMutex);
        end = m_endHeld && !m_tornDown;
        m_tornDown = true;
    }
    if (end) ReportProgress(100);
}

void ImportJob::PutInPlaceOrBack() {
    {
        std::lock_guard<std::mutex> lock(m_registryMutex);
        // The outcome is decided here, once: a later cancel finds the databases being put in
        // place. A cancel before the first shape was added is one too, though nothing is to
        // be put back.
        if (m_outcomeDecided) return;
        m_outcomeDecided = true;
        if (Cancelled()) {
            Discard();
            return;
        }
        if (m_registry.empty() && m_finished.empty()) return;
    }
    // The databases still filled, each written once, whatever its layers.
    std::map<std::string, Sets> byDatabase;
    {
        std::lock_guard<std::mutex> lock(m_registryMutex);
        for (auto& [key, set] : m_registry)
            if (set) byDatabase[DatabaseName(m_path, key.first)].emplace_back(key.second, std::move(set));
        m_registry.clear();
    }
    for (auto& [dbName, sets] : byDatabase) WriteFinished(dbName, sets);
    std::lock_guard<std::mutex> lock(m_registryMutex);
    if (m_finished.empty()) return;
    // A kill from here on leaves some databases in place and others not: the note says which.
    const std::filesystem::path note = MakeProgramPath("db", kNotePrefix + std::to_string(::getpid()));
    std::ofstream out(note, std::ios::trunc);
    out << "file " << m_path.string() << "\n";
    for (const auto& [dbName, finished] : m_finished) out << "planned " << dbName << "\n";
    out.flush();
    for (auto& [dbName, finished] : m_finished) {
        PutInPlace(dbName, finished);
        out << "written " << dbName << "\n";
        out.flush();
        if (writtenHookForTesting) writtenHookForTesting(dbName);
    }
    m_finished.clear();
    // The new names survive a power loss once the folder is on the disk.
    if (!SyncPath(MakeProgramPath("db", ""), true)) ZRLOG(2, "ImportJob: the db folder could not be flushed");
    out.close();
    std::error_code ec;
    std::filesystem::remove(note, ec);
}

void ImportJob::Discard() {
    // Every set's adds end before any database is put back: the sets of one database share its
    // transaction, and a set ended after the put-back would look for a table the file never had.
    for (auto& [key, set] : m_registry)
        if (set) set->EndBulkAdd();
    // One copy per database, whichever of its sets holds it: each set has a library of its own
    // on the shared copy, so the database's path says which sets share one.
    std::set<std::string> restored;
    for (auto& [key, set] : m_registry) {
        if (!set) continue;
        ZRDBLib* lib = set->GetDBLib();
        if (lib && restored.insert(lib->GetDbPath()).second && !lib->RestoreMemoryDb())
            ZRLOG(3, "ImportJob: the in-memory copy of " + set->GetName() + " could not be put back to its file");
    }
    m_registry.clear();
    // A finished database's copy is gone unless someone else holds it: that one shows the file
    // again.
    for (auto& [dbName, finished] : m_finished) {
        std::error_code ec;
        std::filesystem::remove(finished.temporary, ec);
        ZRDBMemoryRegistry::Instance().Restore(ZRDBLib::MakeDbPath("db", dbName + ".db"));
    }
    m_finished.clear();
    m_result.cancelled = true;
    m_result.shapesWritten = 0;
    m_result.shapesPerLayer.clear();
    m_result.layerChanges.clear();
    ZRLOG(2, "ImportJob: " + m_path.string() + " cancelled; no database written");
}

void ImportJob::WriteFinished(const std::string& dbName, Sets& sets) {
    Database database;
    {
        std::lock_guard<std::mutex> lock(m_registryMutex);
        database = m_databases[dbName];
    }
    ZRGeomSegShapes& first = *sets.front().second;
    ZRDBLib* lib = first.GetDBLib();
    std::set<uint32_t> written;
    bool indexed = true;
    for (auto& [layer, set] : sets) {
        set->CommitPending();
        indexed = set->EndBulkAdd() == 0 && indexed;
        written.insert(layer);
    }
    Finished finished;
    std::set_difference(database.previousLayers.begin(), database.previousLayers.end(), written.begin(), written.end(),
                        std::back_inserter(finished.stale));
    finished.keptStale = !finished.stale.empty() && m_staleQuestion && m_staleQuestion(dbName, finished.stale);
    bool dropped = true;
    if (!finished.stale.empty() && !finished.keptStale && lib)
        for (uint32_t layer : finished.stale) dropped = lib->DropTablesOf(TableName(static_cast<int>(layer))) == 0 && dropped;
    for (auto& [layer, set] : sets) {
        finished.rows[layer] = static_cast<uint64_t>(std::max<int64_t>(0, set->GetShapeCount()));
        finished.setNames.push_back(set->GetName() + "/" + set->GetTbName());
    }
    // The cuts of the old shapes go with them, in the same write: a failed write keeps both.
    if (lib && dropped && !database.previousLayers.empty())
        finished.staleCuts = DropStaleCuts(*lib, database, written,
                                           finished.keptStale ? std::vector<uint32_t>{} : finished.stale, finished.staleTables);
    std::set_difference(written.begin(), written.end(), database.previousLayers.begin(), database.previousLayers.end(),
                        std::back_inserter(finished.added));
    const std::string target = ZRDBLib::MakeDbPath("db", dbName + ".db");
    finished.temporary = target + ".saving-" + std::to_string(::getpid());
    // A copy someone else holds keeps its pages: it is put back to the new file at the end.
    const bool alone = lib && ZRDBMemoryRegistry::Instance().RefCount(lib->GetDbPath()) <= static_cast<int32_t>(sets.size());
    const bool saved = lib && indexed && dropped && WriteDatabaseFile(*lib, finished.temporary, alone);
    std::lock_guard<std::mutex> lock(m_registryMutex);
    if (!saved) {
        // The file keeps what it held: so does every holder of the in-memory copy.
        if (lib && !lib->RestoreMemoryDb())
            ZRLOG(3, "ImportJob: the in-memory copy of " + dbName + " could not be put back to its file");
        CountUnsaved(finished);
        sets.clear();
        return;
    }
    m_finished[dbName] = std::move(finished);
    // The memory of the database goes back here, unless someone else holds its copy.
    sets.clear();
}

void ImportJob::CountUnsaved(const Finished& finished) {
    for (const auto& [layer, rows] : finished.rows) {
        const uint64_t moved = std::min(rows, m_result.shapesWritten);
        m_result.shapesWritten -= moved;
        m_result.shapesRefused += moved;
    }
    m_result.unsavedDatabases.insert(m_result.unsavedDatabases.end(), finished.setNames.begin(), finished.setNames.end());
}

void ImportJob::PutInPlace(const std::string& dbName, Finished& finished) {
    const std::string target = ZRDBLib::MakeDbPath("db", dbName + ".db");
    std::error_code ec;
    std::filesystem::rename(finished.temporary, target, ec);
    if (ec) {
        ZRLOG(3, "ImportJob: " + target + " could not be replaced: " + ec.message());
        std::filesystem::remove(finished.temporary, ec);
        ZRDBMemoryRegistry::Instance().Restore(target);
        CountUnsaved(finished);
        return;
    }
    // A copy someone holds shows the file it now has.
    ZRDBMemoryRegistry::Instance().Restore(target);
    m_result.shapesPerLayer[dbName] = finished.rows;
    if (!finished.staleCuts.empty()) {
        m_result.staleCutLayers[dbName] = finished.staleCuts;
        DBIndexManager::Instance().RemoveSingleEntries(dbName, finished.staleTables);
    }
    std::string why;
    if (!DBIndexManager::Instance().ReindexDatabase(dbName, &why) && m_result.indexError.empty()) m_result.indexError = why;
    const Database& database = m_databases[dbName];
    if (!database.previousLayers.empty() && (!finished.added.empty() || !finished.stale.empty())) {
        LayerChange change;
        change.database = dbName;
        change.added = finished.added;
        (finished.keptStale ? change.kept : change.removed) = finished.stale;
        m_result.layerChanges.push_back(change);
    }
}

std::vector<uint32_t> ImportJob::DropStaleCuts(ZRDBLib& lib, const Database& database, const std::set<uint32_t>& written,
                                               const std::vector<uint32_t>& removed, std::vector<std::string>& tables) {
    std::set<uint32_t> changed(removed.begin(), removed.end());
    {
        std::lock_guard<std::recursive_mutex> lock(lib.StatementLock());
        for (uint32_t layer : written) {
            const auto before = database.previousDigests.find(layer);
            if (before != database.previousDigests.end() &&
                before->second != LayerDigest(lib.GetDb(), TableName(static_cast<int>(layer))))
                changed.insert(layer);
        }
    }
    if (changed.empty()) return {};
    ZRTextList names;
    lib.ListUserTables(names);
    std::set<uint32_t> cut;
    for (const std::string& name : names)
        if (const std::optional<uint32_t> layer = CutResultLayer(name); layer && changed.count(*layer)) {
            lib.DropTablesOf(name);
            tables.push_back(name);
            cut.insert(*layer);
        }
    std::lock_guard<std::recursive_mutex> lock(lib.StatementLock());
    for (const char* exportTable : {"t_exposure_graphic", "t_exposure_subfield", "t_exposure_mainfield", "t_exposure_layer"}) {
        if (!ZRDBUtils::TableExists(lib.GetDb(), exportTable)) continue;
        for (uint32_t layer : changed) {
            const std::string sql =
                std::string("DELETE FROM ") + exportTable + " WHERE layerId = " + std::to_string(layer) + ";";
            if (lib.Exec(sql) == SQLITE_OK && sqlite3_changes(lib.GetDb()) > 0) cut.insert(layer);
        }
    }
    return {cut.begin(), cut.end()};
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
