/*
 * Keeps an SQLite index of the projects found in the database files of the db folder, one row per
 * base name, database name and type. A scan lists the files, reads the table names of each and
 * groups numbered layer tables into one project; new rows go in without touching saved ones, and a
 * reindex refreshes the layer list of layered projects. Descriptions travel as JSON in Base64
 * text, so reads and writes pass through the codec here. The methods share one connection, opened
 * on first use by Db() and guarded by a recursive mutex, which must be held before Db() is called.
 */
#include "DBIndexManager.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "ConvertJob.h"
#include "GeomSegCommon.h"
#include "db/ZRDBLib.h"

namespace fs = std::filesystem;

namespace {

// LoadAll reads by column position from "select *", so the order here must match its numbers. The
// three-part primary key is what INSERT OR IGNORE and ON CONFLICT in the inserts below act on.
constexpr const char* kCreateIndex =
    "CREATE TABLE DBIndex (baseName TEXT , Name TEXT, type TEXT, desc TEXT,useWorkArea INTEGER,MainFieldHeight "
    "INTEGER,MainFieldWidth INTEGER,MainFieldStartX INTEGER,MainFieldStartY INTEGER,PRIMARY KEY (baseName, Name, "
    "type));";


// Leading decimal integer: blanks skipped, optional sign, digits up to the first other byte; 0 when none.
int64_t LeadingInteger(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    // The sign is taken here because from_chars refuses a leading "+". For "  -12px" i stops at 2,
    // negative becomes true, parsing starts at 3 and yields 12, and the result is -12.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + text.size(), v);
    // A number out of the int64_t range also counts as none and gives 0.
    if (ec != std::errc() || p == text.data() + i) return 0;
    return negative ? -v : v;
}

// Brings both separators to "/", so that two spellings of one path compare equal as text.
std::string Slashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// A layer number that a cut can use as a table and a layer byte: the plain decimal form of
// 0 to 254 (255 ends the layer walk; "007" would be filed under a table "…_Layer_7").
bool IsPlainLayerNumber(const std::string& table, const LayerTableName& m) {
    return m.layer >= 0 && m.layer <= 254 && table == m.base + "_Layer_" + std::to_string(m.layer);
}

// Owns one prepared statement and finalises it when it leaves scope. Check ok() before binding or
// stepping, since a failed prepare leaves m_stmt null. Parameters count from 1, result columns
// from 0, as in the SQLite calls underneath.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : m_db(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) {
            ZRLOG(3, std::string("index statement not prepared: ") + sqlite3_errmsg(db));
            sqlite3_finalize(m_stmt);
            m_stmt = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    bool ok() const { return m_stmt != nullptr; }
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary string may be passed; without
    // the copy it would be gone before Step runs.
    void Text(int i, const std::string& v) { sqlite3_bind_text(m_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
    void Int(int i, int64_t v) { sqlite3_bind_int64(m_stmt, i, v); }
    int Step() { return sqlite3_step(m_stmt); }
    std::string Column(int i) {
        // The text is fetched before its length: sqlite3_column_bytes then counts the bytes of
        // that same text form. A NULL column becomes an empty string.
        const unsigned char* t = sqlite3_column_text(m_stmt, i);
        return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(m_stmt, i)))
                 : std::string();
    }
    // For statements that return no rows: anything but SQLITE_DONE is logged under the caller's
    // name, and the caller is not told.
    void Run(const char* what) {
        int rc = Step();
        if (rc != SQLITE_DONE) ZRLOG(2, std::string(what) + ": " + sqlite3_errmsg(m_db));
    }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

// The nine columns of a row, in the table's order, for an insert that names them so.
void BindRow(Statement& st, const DBIndexEntry& entry, const std::string& desc) {
    st.Text(1, entry.baseName);
    st.Text(2, entry.Name);
    // The type comes from the description itself, so the key column and the stored text agree. The
    // encoded description is passed in because ToJson may throw, which the callers handle before a
    // statement exists.
    st.Text(3, MultilayersTypeText(entry.desc.mType));
    st.Text(4, desc);
    st.Int(5, entry.useWorkArea ? 1 : 0);
    st.Int(6, entry.MainFieldHeight);
    st.Int(7, entry.MainFieldWidth);
    st.Int(8, entry.MainFieldStartX);
    st.Int(9, entry.MainFieldStartY);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Free helpers

std::vector<std::string> ListFilesWithExtension(const std::string& folder, const std::string& ext,
                                                const std::string& excluded, std::error_code* error) {
    // Lists regular files only, without descending into subfolders. The extension is compared
    // exactly, with its dot and its case, and the excluded path is compared as text after both
    // sides got the same slashes.
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    const std::string skip = Slashes(excluded);
    // The error_code overloads keep a folder that cannot be read from throwing. An error ends the
    // loop, and the files found so far are still returned.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code statusError;
        if (!it->is_regular_file(statusError) || statusError) continue;
        const fs::path& p = it->path();
        if (p.extension().string() != ext) continue;
        if (Slashes(p.string()) == skip) continue;
        out.push_back(p.string());
    }
    // Written only on failure, so the caller must pass in a cleared error code to tell the two
    // cases apart.
    if (ec && error) *error = ec;
    // Directory order is unspecified; sorting gives the same list for the same files.
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<LayerTableName> MatchLayerTableName(const std::string& table) {
    static const std::string marker = "_Layer_";
    // The last marker counts, so "a_Layer_1_Layer_2" has base "a_Layer_1" and layer 2. In
    // "chip_Layer_3" the marker is at 4, the digits start at 4 + 7 = 11, and the result is "chip"
    // with 3. A name that starts with the marker has no base and does not match.
    size_t pos = table.rfind(marker);
    if (pos == std::string::npos || pos == 0) return std::nullopt;
    const size_t digits = pos + marker.size();
    if (digits >= table.size()) return std::nullopt;
    for (size_t i = digits; i < table.size(); ++i)
        if (table[i] < '0' || table[i] > '9') return std::nullopt;
    int value = 0;
    auto [p, ec] = std::from_chars(table.data() + digits, table.data() + table.size(), value);
    // Only digits get this far, so a failure here means a number too large for int; such a table
    // counts as having no layer number.
    if (ec != std::errc() || p != table.data() + table.size()) return std::nullopt;
    return LayerTableName{table.substr(0, pos), value};
}

std::string Base64Encode(const unsigned char* bytes, size_t length) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Every started group of three bytes becomes four characters: 4 bytes need 4 * ((4 + 2) / 3) =
    // 8.
    out.reserve(4 * ((length + 2) / 3));
    size_t i = 0;
    // Written as i + 2 < length because length - 2 would wrap around for 0 or 1 bytes.
    for (; i + 2 < length; i += 3) {
        uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (length - i == 2) {
        uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    } else if (length - i == 1) {
        // One byte fills two characters and two "=" complete the group. For 0x4D, v is 0x4D0000;
        // its top six bits are 19, "T", the next six are 16, "Q", giving "TQ==".
        uint32_t v = uint32_t{bytes[i]} << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    }
    return out;
}

// Turns characters back into bytes up to the first "=" or other character outside the alphabet, a
// line break included. It reports no error: damaged text gives a shorter result, and the callers
// rely on the JSON reading to reject it.
std::string Base64Decode(const std::string& text) {
    // Built once, on the first call: the value of each alphabet character, and -1 for the other
    // byte values.
    static const std::array<int, 256> table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
        return t;
    }();
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : text) {
        if (c == '=' || table[c] < 0) break;
        acc = (acc << 6) | static_cast<uint32_t>(table[c]);
        bits += 6;
        // Each character adds six bits and a byte leaves as soon as eight are held. "TQ" gives 19
        // * 64 + 16 = 1232 with 12 bits; shifting by 4 yields 77, and the 4 bits left over are
        // padding and are dropped. Old bits shifted out of the top of acc have already been
        // written.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The index

DBIndexManager& DBIndexManager::Instance() {
    // Created on the first call, which C++ makes thread-safe, and destroyed at program exit, where
    // the destructor closes the connection.
    static DBIndexManager manager;
    return manager;
}

DBIndexManager::~DBIndexManager() { Close(); }

// Not final: with m_db null again, the next method that needs the index reopens it through Db().
void DBIndexManager::Close() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_db) sqlite3_close_v2(m_db);
    m_db = nullptr;
    m_path.clear();
}

// Returns the shared connection, opening the file and creating the table when needed, or null with
// the reason in m_openError. Call it with m_mutex held, as it changes members without locking. A
// failure is not remembered as final: m_db stays null, so the next call tries again.
sqlite3* DBIndexManager::Db() {
    if (m_db) return m_db;
    m_path = ZRDBLib::MakeDbPath("db", "DBIndex.db");
    int rc = sqlite3_open_v2(m_path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        m_openError = std::string("cannot be opened: ") + sqlite3_errstr(rc);
        ZRLOG(3, "DBIndexManager::Db: project index " + m_path + " " + m_openError);
        // SQLite usually hands out a handle even when opening fails, so it has to be closed here
        // too. The message above uses the result code and does not need that handle.
        sqlite3_close(m_db);
        m_db = nullptr;
        return nullptr;
    }
    // A lock held by another connection is waited for, up to 2000 ms, before a statement fails as
    // busy.
    sqlite3_busy_timeout(m_db, 2000);
    // The table exists already in every run but the first.
    if (sqlite3_exec(m_db, "SELECT count(*) FROM DBIndex;", nullptr, nullptr, nullptr) != SQLITE_OK &&
        sqlite3_exec(m_db, kCreateIndex, nullptr, nullptr, nullptr) != SQLITE_OK) {
        m_openError = std::string("is not usable: ") + sqlite3_errmsg(m_db);
        ZRLOG(3, "DBIndexManager::Db: project index " + m_path + " " + m_openError);
        sqlite3_close(m_db);
        m_db = nullptr;
        return nullptr;
    }
    m_openError.clear();
    return m_db;
}

bool DBIndexManager::IsOpen() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return Db() != nullptr;
}

// Names the first reason why the index cannot be written, as the end of a sentence, or returns an
// empty string when a trial write succeeds. The checks go from opening, over the read-only state
// and damage, to a real write transaction.
std::string DBIndexManager::WriteProblem() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    sqlite3* db = Db();
    if (!db) return m_openError;
    // SQLite may open a write-protected file read-only although write access was asked for, so a
    // successful open does not settle this.
    if (sqlite3_db_readonly(db, "main") == 1) return "is read-only";
    // A damaged page shows as a failed check or a table that cannot be read to its end.
    std::string check;
    {
        Statement st(db, "PRAGMA quick_check;");
        const int rc = st.ok() ? st.Step() : SQLITE_ERROR;
        // The first row is "ok" for a sound file, otherwise the first problem found. With no row
        // at all, the connection's error message takes its place and so also counts as damage.
        check = rc == SQLITE_ROW ? st.Column(0) : std::string(sqlite3_errmsg(db));
    }
    if (check != "ok") return "is damaged: " + check;
    // Taking the write lock finds a file or folder that refuses writes.
    const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE; CREATE TABLE IF NOT EXISTS DBIndex_probe(x); DROP TABLE DBIndex_probe;",
                                nullptr, nullptr, nullptr);
    // Copied before the ROLLBACK, which would replace the connection's message.
    const std::string error = rc == SQLITE_OK ? "" : sqlite3_errmsg(db);
    // Undoes the probe, so the file keeps its content. If BEGIN itself failed there is no
    // transaction, and the error of this call is ignored.
    sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return "cannot be written: " + error;
    return "";
}

// Computed afresh rather than taken from m_path, so it works without the lock and before the index
// is open.
std::string DBIndexManager::Path() const { return ZRDBLib::MakeDbPath("db", "DBIndex.db"); }

void DBIndexManager::ReopenForTesting() {
    Close();
}

// Brings the index in line with the folder in two steps: projects of the files present are added,
// then rows whose database file is gone are deleted. Rows already saved are left as they are by
// the first step.
void DBIndexManager::ScanDbFolder() {
    EnsureProgramSubdirectory("db");
    const std::string folder = ProgramDirectory() + "/db";
    std::string indexPath;
    {
        // The lock covers only the opening and the copy of the path; the files are then read
        // without it, and InsertEntry locks for each row.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (!Db()) return;
        indexPath = m_path;
    }
    std::error_code ec;
    // The index lies in the same folder with the same extension, so it is excluded by its path;
    // otherwise it would be examined as a project database.
    std::vector<std::string> files = ListFilesWithExtension(folder, ".db", indexPath, &ec);
    if (ec) ZRLOG(3, "ScanDbFolder: " + folder + " cannot be listed: " + ec.message());
    for (const std::string& file : files) IndexDbFile(file);
    // The rows of a database whose file is gone name projects that cannot open: they go. Only
    // when the folder could be listed, and only for a file that is not there at all.
    if (ec) return;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    sqlite3* db = Db();
    if (!db) return;
    std::set<std::string> gone;
    {
        // Names are collected first and deleted afterwards, so no row is removed while this SELECT
        // is still stepping through the table.
        Statement names(db, "SELECT DISTINCT Name FROM DBIndex;");
        if (!names.ok()) return;
        while (names.Step() == SQLITE_ROW) {
            const std::string name = names.Column(0);
            std::error_code missing;
            // When the existence check itself fails, missing is set and the rows stay: not being
            // able to look is no proof that the file is gone.
            if (!fs::exists(ZRDBLib::MakeDbPath("db", SanitizeName(name) + ".db"), missing) && !missing) gone.insert(name);
        }
    }
    for (const std::string& name : gone) {
        Statement st(db, "DELETE FROM DBIndex WHERE Name = ?;");
        if (!st.ok()) return;
        st.Text(1, name);
        st.Run("ScanDbFolder");
        ZRLOG(1, "ScanDbFolder: the projects of " + name + " were removed from the index: its database file is gone");
    }
}

// Works out the projects of one database file without touching the index. No value means that the
// file was refused or could not be listed; an empty list means it was read but holds no project
// tables. Single tables come first, in listing order, then layered projects sorted by base name.
std::optional<std::vector<DBIndexEntry>> DBIndexManager::ProjectsOfFile(const std::string& path) {
    const std::string stem = fs::path(path).stem().string();
    // The name is sanitised again whenever a path is built from it, so a stem that changes under
    // SanitizeName would lead to a different file.
    if (stem.empty() || SanitizeName(stem) != stem) {
        ZRLOG(2, "IndexDbFile: " + path + " skipped: its name cannot be opened unchanged");
        return std::nullopt;
    }
    // The library opens "<stem>.db" in the db folder: only that file may be indexed under stem.
    std::error_code e1, e2;
    // Both paths are resolved before comparing, so links and relative parts do not matter. Each
    // call has its own error code, because one shared code could be cleared by the second call.
    if (fs::weakly_canonical(path, e1) != fs::weakly_canonical(ZRDBLib::MakeDbPath("db", stem + ".db"), e2) || e1 || e2) {
        ZRLOG(2, "IndexDbFile: " + path + " skipped: not a database of the db folder");
        return std::nullopt;
    }
    // The tables the file holds, read from the file itself: opening it through the library
    // would make a table of its name in the shared copy, listed as a project the file lacks.
    ZRTextList tables;
    {
        sqlite3* file = nullptr;
        // Read-only opening does not create a missing file. The handle is closed below whether or
        // not opening or listing succeeded.
        const bool listed = sqlite3_open_v2(path.c_str(), &file, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                            ZRDBLib::ListUserTables(file, tables) == 0;
        sqlite3_close(file);
        if (!listed) {
            ZRLOG(2, "IndexDbFile: " + path + " skipped: not a database or locked");
            return std::nullopt;
        }
    }
    std::vector<DBIndexEntry> out;

    std::map<std::string, std::vector<int>> layered;
    auto single = [&](const std::string& table) {
        DBIndexEntry entry;
        entry.baseName = table;
        entry.Name = stem;
        entry.desc.AddSingle(stem, table);
        out.push_back(std::move(entry));
    };
    for (const std::string& table : tables) {
        // A cut's unfinished result (a running cut's, or one the next start removes) is no project.
        if (table.rfind(ConvertJob::kTemporaryPrefix, 0) == 0) continue;
        if (SanitizeName(table) != table) {
            ZRLOG(2, "IndexDbFile: table '" + table + "' of " + stem + " skipped: its name cannot be opened unchanged");
            continue;
        }
        std::optional<LayerTableName> m = MatchLayerTableName(table);
        if (!m) {
            single(table);
            continue;
        }
        // This creates the base's entry even when the table turns out to be a single project,
        // which is why empty lists are skipped in the loop further down.
        std::vector<int>& numbers = layered[m->base];
        // For "chip_Layer_007" the number is 7, but the rebuilt name "chip_Layer_7" differs, so it
        // becomes a single project under its full name.
        if (!IsPlainLayerNumber(table, *m) || std::find(numbers.begin(), numbers.end(), m->layer) != numbers.end()) {
            ZRLOG(2, "IndexDbFile: table " + table + " of " + stem +
                       " filed as a single project: its layer number is not 0 to 254 in plain form; not cuttable");
            single(table);
            continue;
        }
        numbers.push_back(m->layer);
    }
    for (const auto& [base, numbers] : layered) {
        if (numbers.empty()) continue;
        DBIndexEntry entry;
        entry.baseName = base;
        entry.Name = stem;
        for (int n : numbers) {
            // The cast loses nothing, as only 0 to 254 were let into the list, and the rebuilt
            // table name equals the real one for the same reason.
            entry.desc.AddLayer(static_cast<uint8_t>(n), stem, base + "_Layer_" + std::to_string(n));
            entry.desc.SetLayerColor(static_cast<uint8_t>(n), LayerColorForNumber(n));
        }
        out.push_back(std::move(entry));
    }
    return out;
}

// A file that ProjectsOfFile refuses adds nothing; the reason has already been logged there.
void DBIndexManager::IndexDbFile(const std::string& path) {
    if (auto projects = ProjectsOfFile(path))
        for (const DBIndexEntry& e : *projects) InsertEntry(e);
}

// Refreshes the rows of one database after its tables changed. Layered projects get the current
// layer list, while other projects are only added if they have no row yet. Returns false at the
// first failure, with the reason in why when the caller passed one.
bool DBIndexManager::ReindexDatabase(const std::string& dbName, std::string* why) {
    auto fail = [&](const std::string& text) {
        ZRLOG(3, "DBIndexManager::ReindexDatabase: " + dbName + ": " + text);
        if (why) *why = text;
        return false;
    };
    auto projects = ProjectsOfFile(ZRDBLib::MakeDbPath("db", SanitizeName(dbName) + ".db"));
    if (!projects) return fail("its database cannot be listed");
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    sqlite3* db = Db();
    if (!db) return fail(m_openError);
    for (DBIndexEntry& e : *projects) {
        if (e.desc.mType != MultilayersTypeOrg) {
            InsertEntry(e);
            continue;
        }
        // Layers that stay keep the colour and state the view gave them.
        Statement old(db, "SELECT desc FROM DBIndex WHERE baseName = ? AND Name = ? AND type = ?;");
        if (old.ok()) {
            old.Text(1, e.baseName);
            old.Text(2, e.Name);
            old.Text(3, MultilayersTypeText(e.desc.mType));
            if (old.Step() == SQLITE_ROW) {
                MultilayersDesc previous;
                try {
                    // A saved description that cannot be read does not stop the refresh; the
                    // exception is dropped and the new layer list is still written.
                    previous.FromJson(Base64Decode(old.Column(0)));
                } catch (const std::exception&) {
                }
                std::vector<LayerDesc> now, before;
                e.desc.GetLayerDescs(now);
                previous.GetLayerDescs(before);
                for (const LayerDesc& l : now)
                    for (const LayerDesc& b : before)
                        if (b.layer == l.layer && b.tbName == l.tbName) {
                            e.desc.SetLayerColor(l.layer, b.color);
                            e.desc.SetLayerState(l.layer, b.state);
                            break;
                        }
            }
        }
        std::string desc;
        try {
            desc = Base64Encode(e.desc.ToJson());
        } catch (const std::exception& ex) {
            return fail(std::string("its description cannot be written: ") + ex.what());
        }
        // The saved work area stays; the layer list is the database's.
        Statement st(db,
                     "INSERT INTO DBIndex (baseName, Name, type, desc, useWorkArea, MainFieldHeight, MainFieldWidth, "
                     "MainFieldStartX, MainFieldStartY) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
                     "ON CONFLICT (baseName, Name, type) DO UPDATE SET desc = excluded.desc;");
        if (!st.ok()) return fail(sqlite3_errmsg(db));
        BindRow(st, e, desc);
        if (st.Step() != SQLITE_DONE) return fail(sqlite3_errmsg(db));
    }
    return true;
}

// Adds a project if its key is new. Empty names are refused, since they form part of the key, and
// a description that cannot be written as JSON is logged and leaves the index unchanged.
void DBIndexManager::InsertEntry(const DBIndexEntry& entry) {
    if (entry.baseName.empty() || entry.Name.empty()) return;
    std::string desc;
    try {
        desc = Base64Encode(entry.desc.ToJson());
    } catch (const std::exception& e) {
        ZRLOG(3, "InsertEntry: description of " + entry.Name + "/" + entry.baseName + " not written: " + e.what());
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    sqlite3* db = Db();
    if (!db) return;
    // A row of the same key keeps its saved description and work area.
    Statement st(db,
                 "INSERT OR IGNORE INTO DBIndex (baseName, Name, type, desc, useWorkArea, MainFieldHeight, MainFieldWidth, "
                 "MainFieldStartX, MainFieldStartY) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);");
    if (!st.ok()) return;
    BindRow(st, entry, desc);
    st.Run("InsertEntry");
}

// Replaces the caller's list with all rows that can be read; it stays empty when the index cannot
// be opened.
void DBIndexManager::LoadAll(std::vector<DBIndexEntry>& entries) {
    entries.clear();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    sqlite3* db = Db();
    if (!db) return;
    Statement st(db, "select * from DBIndex;");
    if (!st.ok()) return;
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
        DBIndexEntry e;
        e.baseName = st.Column(0);
        e.Name = st.Column(1);
        try {
            // Parsed into a local and moved over only on success, so an exception halfway leaves
            // e.desc in its initial state. Column 2, the type, is not read.
            MultilayersDesc desc;
            desc.FromJson(Base64Decode(st.Column(3)));
            e.desc = std::move(desc);
        } catch (const std::exception& ex) {
            // Kept with an empty description rather than a half-read one.
            ZRLOG(2, "LoadAll: description of " + e.Name + "/" + e.baseName + " unreadable: " + ex.what());
        }
        // Numbers are read as text and parsed leniently: NULL or text without leading digits gives
        // 0, and for this column any other number means true.
        e.useWorkArea = LeadingInteger(st.Column(4)) != 0;
        e.MainFieldHeight = LeadingInteger(st.Column(5));
        e.MainFieldWidth = LeadingInteger(st.Column(6));
        e.MainFieldStartX = LeadingInteger(st.Column(7));
        e.MainFieldStartY = LeadingInteger(st.Column(8));
        entries.push_back(std::move(e));
    }
    // The loop also ends on an error; the rows read before it stay in the list.
    if (rc != SQLITE_DONE) ZRLOG(2, std::string("LoadAll: reading stopped: ") + sqlite3_errmsg(db));
}

void DBIndexManager::RemoveSingleEntries(const std::string& dbName, const std::vector<std::string>& baseNames) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    sqlite3* db = Db();
    if (!db) return;
    for (const std::string& base : baseNames) {
        Statement st(db, "DELETE FROM DBIndex WHERE baseName = ? AND Name = ? AND type = ?;");
        if (!st.ok()) return;
        st.Text(1, base);
        st.Text(2, dbName);
        // Restricting the type keeps a layered project of the same base name and database in the
        // index.
        st.Text(3, MultilayersTypeText(MultilayersTypeSingle));
        st.Run("RemoveSingleEntries");
    }
}

// Overwrites the description of an existing row, found with the type held in the description. It
// adds no row when none matches, and the work area columns stay as they were.
void DBIndexManager::UpdateDesc(const std::string& dbName, const std::string& baseName, const MultilayersDesc& desc) {
    if (dbName.empty() || baseName.empty()) return;
    std::string text;
    try {
        text = Base64Encode(desc.ToJson());
    } catch (const std::exception& e) {
        ZRLOG(3, "UpdateDesc: description of " + dbName + "/" + baseName + " not written: " + e.what());
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    sqlite3* db = Db();
    if (!db) return;
    Statement st(db, "UPDATE DBIndex SET desc = ? WHERE baseName = ? AND Name = ? AND type = ?;");
    if (!st.ok()) return;
    st.Text(1, text);
    st.Text(2, baseName);
    st.Text(3, dbName);
    st.Text(4, MultilayersTypeText(desc.mType));
    st.Run("UpdateDesc");
}

// Reads the saved description of a layered project, sets the given names and writes it back. The
// lock is held across both halves so that no other thread's change falls between them; UpdateDesc
// locks again, which works because the mutex is recursive.
void DBIndexManager::NameLayers(const std::string& dbName, const std::string& baseName,
                                const std::vector<std::pair<std::string, int>>& names) {
    if (names.empty()) return;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    sqlite3* db = Db();
    if (!db) return;
    MultilayersDesc desc;
    {
        Statement st(db, "SELECT desc FROM DBIndex WHERE baseName = ? AND Name = ? AND type = ?;");
        if (!st.ok()) return;
        st.Text(1, baseName);
        st.Text(2, dbName);
        st.Text(3, MultilayersTypeText(MultilayersTypeOrg));
        // Without a row for the layered project there is nothing to name. The inner block
        // finalises this SELECT before the update runs.
        if (st.Step() != SQLITE_ROW) return;
        try {
            desc.FromJson(Base64Decode(st.Column(0)));
        } catch (const std::exception& e) {
            ZRLOG(2, "NameLayers: description of " + dbName + "/" + baseName + " unreadable: " + e.what());
            return;
        }
    }
    for (const auto& [name, layer] : names)
        if (layer >= 0 && layer < kNoLayer) desc.SetLayerName(static_cast<uint8_t>(layer), name);
    UpdateDesc(dbName, baseName, desc);
}

void DBIndexManager::UpdateFields(const std::string& dbName, const std::string& baseName, int type,
                                  const std::string& column, int64_t value) {
    if (dbName.empty() || baseName.empty()) return;
    // A column name cannot be bound as a parameter and has to be part of the SQL text. Only these
    // five are accepted, and the text is taken from this list, not from the argument.
    static const char* const kColumns[] = {"useWorkArea", "MainFieldHeight", "MainFieldWidth", "MainFieldStartX",
                                           "MainFieldStartY"};
    const char* const* hit = std::find_if(std::begin(kColumns), std::end(kColumns),
                                          [&](const char* c) { return column == c; });
    if (hit == std::end(kColumns)) {
        ZRLOG(3, "UpdateFields: column '" + column + "' refused");
        return;
    }
    const std::string sql = std::string("UPDATE DBIndex SET ") + *hit + " = ? WHERE baseName = ? AND Name = ? AND type = ?;";
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    sqlite3* db = Db();
    if (!db) return;
    Statement st(db, sql.c_str());
    if (!st.ok()) return;
    st.Int(1, value);
    st.Text(2, baseName);
    st.Text(3, dbName);
    st.Text(4, MultilayersTypeText(type));
    st.Run("UpdateFields");
    // An UPDATE that matches no row still ends with SQLITE_DONE, so the missing row shows only in
    // the change count.
    if (sqlite3_changes(db) == 0) ZRLOG(2, "UpdateFields: no index row for " + dbName + " / " + baseName);
}

// Stores the four sizes and offsets one column at a time; useWorkArea is a separate column and is
// not changed here.
void DBIndexManager::SaveWorkArea(const std::string& dbName, const std::string& baseName, int type, int64_t height,
                                  int64_t width, int64_t startX, int64_t startY) {
    UpdateFields(dbName, baseName, type, "MainFieldHeight", height);
    UpdateFields(dbName, baseName, type, "MainFieldWidth", width);
    UpdateFields(dbName, baseName, type, "MainFieldStartX", startX);
    UpdateFields(dbName, baseName, type, "MainFieldStartY", startY);
}

// Checks that a project's database file exists and starts like an SQLite file, without opening it
// as a database. Returns a message for the user, or an empty string when both hold.
std::string DBIndexManager::DatabaseFileProblem(const std::string& dbName) {
    const std::string path = ZRDBLib::MakeDbPath("db", SanitizeName(dbName) + ".db");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return "数据库文件 " + path + " 不存在";
    static const char kHeader[] = "SQLite format 3";  // and its terminating zero byte
    char head[sizeof kHeader] = {};
    std::ifstream in(path, std::ios::binary);
    // The array has 15 characters and the zero byte, so 16 bytes are read and compared. A shorter
    // file, an empty one included, fails the read and gets the same message as a wrong header.
    if (!in.read(head, sizeof head) || !std::equal(head, head + sizeof head, kHeader))
        return "数据库文件 " + path + " 不是数据库文件";
    return "";
}
