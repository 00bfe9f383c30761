#include "ZRFieldDatabase.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "RowRunInsert.h"
#include "RowSink.h"
#include "ZRDBMergedExtras.h"
#include "ZRDBStepSql.h"

namespace {
constexpr int kColumns = 13;
const char* const kColumnList =
    "id, type, dose, centerX, centerY, radius1, radius2, angle1, angle2, orgID, groupID, extra, geometry";
// Rows per insert statement of the copy.
constexpr size_t kRun = 100;
// The pages up to which a database is put back to its blank copy rather than its tables dropped.
constexpr int64_t kBlankPages = 128;
}  // namespace

namespace {
// Steps through every row of a query, handing each to row(statement); false when the query
// fails or row() returns false.
template <typename Row>
bool EachRow(sqlite3* db, const std::string& sql, Row row) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr);
    bool ok = rc == SQLITE_OK;
    while (ok && (rc = sqlite3_step(st)) == SQLITE_ROW) ok = row(st);
    sqlite3_finalize(st);
    return ok && rc == SQLITE_DONE;
}
}  // namespace

namespace {
// A packed value: its kind, then 8 bytes of an integer or a real, or 4 of a length and the
// bytes of a text or a blob.
enum PackedKind : char { kNull, kInt, kReal, kText, kBlob };
// Rows that span more grid cells than this are looked at for every field.
constexpr size_t kWideCells = 16;

// Packs a value at the end of out.
void PackValue(sqlite3_value* v, std::string& out) {
    auto bytes = [&](PackedKind kind, const void* data, int size) {
        const uint32_t n = static_cast<uint32_t>(std::max(size, 0));
        out.push_back(kind);
        out.append(reinterpret_cast<const char*>(&n), sizeof n);
        if (n > 0) out.append(static_cast<const char*>(data), n);
    };
    switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: {
        const int64_t x = sqlite3_value_int64(v);
        out.push_back(kInt);
        out.append(reinterpret_cast<const char*>(&x), sizeof x);
        break;
    }
    case SQLITE_FLOAT: {
        const double x = sqlite3_value_double(v);
        out.push_back(kReal);
        out.append(reinterpret_cast<const char*>(&x), sizeof x);
        break;
    }
    case SQLITE_TEXT: {
        const unsigned char* text = sqlite3_value_text(v);
        bytes(kText, text, sqlite3_value_bytes(v));
        break;
    }
    case SQLITE_BLOB: {
        const void* blob = sqlite3_value_blob(v);
        bytes(kBlob, blob, blob ? sqlite3_value_bytes(v) : 0);
        break;
    }
    default: out.push_back(kNull); break;
    }
}

// Adds the packed values of one row at p to insert.
void Unpack(const char* p, RowRunInsert& insert) {
    for (int i = 0; i < kColumns; ++i) {
        const char kind = *p++;
        if (kind == kInt) {
            int64_t v = 0;
            std::memcpy(&v, p, sizeof v);
            insert.Int(v);
            p += sizeof v;
        } else if (kind == kReal) {
            double d = 0;
            std::memcpy(&d, p, sizeof d);
            insert.Real(d);
            p += sizeof d;
        } else if (kind == kText || kind == kBlob) {
            uint32_t n = 0;
            std::memcpy(&n, p, sizeof n);
            p += sizeof n;
            if (kind == kText) insert.Text({p, n});
            else insert.Blob({p, n});
            p += n;
        } else {
            insert.Null();
        }
    }
}
}  // namespace

void ZRSourceRows::Clear() {
    m_packed = {};
    m_rowAt = {};
    m_entries = {};
    m_reach = {};
    m_side = 0;
    m_cellStart = {};
    m_cellRows = {};
    m_everyField = {};
}

bool ZRSourceRows::Read(ZRDBLib& source, size_t maxBytes) {
    Clear();
    m_table = source.GetTableName();
    std::lock_guard<std::recursive_mutex> hold(source.StatementLock());
    // The same test of the index as the source's own filter makes.
    std::vector<ZRSqlValue> params;
    m_everyRow = source.IndexBoxFilter(0, 0, 0, 0, params).empty();
    return ReadRows(source.GetDb(), maxBytes);
}

bool ZRSourceRows::Read(sqlite3* db, const std::string& table, size_t maxBytes) {
    Clear();
    m_table = table;
    m_everyRow = !ZRDBLib::SpatialIndexEnabled(db, table);
    return ReadRows(db, maxBytes);
}

namespace {
// The rows of one range of ids, packed as ZRSourceRows keeps them.
struct RowPart {
    std::string packed;
    std::vector<size_t> rowAt;  // where each row starts in packed
    std::vector<int64_t> ids;
    bool curved = false;  // a row of a curved type among them
};

// Reads the rows of from (a table and its condition) into part, in id order (checked: any
// other order fails the read); false as well once the rows of every part, each taking
// perRow bytes besides its values, would take more than maxBytes.
bool ScanPart(sqlite3* db, const std::string& from, RowPart& part, std::atomic<size_t>& used, size_t maxBytes,
              size_t perRow) {
    auto row = [&](int argc, sqlite3_value** argv) {
        if (argc != kColumns || sqlite3_value_type(argv[0]) != SQLITE_INTEGER) return false;  // not a layer table
        const int64_t id = sqlite3_value_int64(argv[0]);
        if (!part.ids.empty() && id <= part.ids.back()) return false;
        part.ids.push_back(id);
        part.curved = part.curved || ZRDBStepSql::MayBeCurvedType(argv[1]);
        const size_t before = part.packed.size();
        part.rowAt.push_back(before);
        for (int i = 0; i < argc; ++i) PackValue(argv[i], part.packed);
        const size_t added = part.packed.size() - before + perRow;
        return used.fetch_add(added) + added <= maxBytes;
    };
    return ZRDBStepSql::ScanValues(db, kColumnList, from, row);
}

// Another connection on the file of db that reads what db's open read transaction reads: db
// holds its shared lock meanwhile, so no commit can come between the two reads. Null for a
// database that is not a file, db outside a transaction, and a file in WAL mode (whose readers
// each keep the state they began with, and a commit can come between).
sqlite3* OpenBeside(sqlite3* db) {
    const char* file = sqlite3_db_filename(db, "main");
    if (!file || !*file || sqlite3_get_autocommit(db)) return nullptr;
    bool wal = true;
    EachRow(db, "PRAGMA journal_mode;", [&](sqlite3_stmt* st) {
        const unsigned char* mode = sqlite3_column_text(st, 0);
        wal = !mode || std::strcmp(reinterpret_cast<const char*>(mode), "wal") == 0;
        return true;
    });
    sqlite3* other = nullptr;
    if (wal || sqlite3_open_v2(file, &other, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        sqlite3_close(other);
        return nullptr;
    }
    sqlite3_busy_timeout(other, 0);
    return other;
}

// The fewest ids a part spans, and the most parts.
constexpr int64_t kPartIds = 50000;
constexpr unsigned kMostParts = 4;
}  // namespace

bool ZRSourceRows::ReadRows(sqlite3* db, size_t maxBytes) {
    const size_t perRow = sizeof(const char*) + sizeof(Entry) + sizeof(int64_t);
    const std::string from = QuoteIdent(m_table) + " WHERE id > -1";
    std::atomic<size_t> used{0};
    // The rows of a table on a file are read in parts of its ids, each on a connection of its
    // own on a thread of its own, while this one reads the index boxes: a layer of 10^6 rows
    // took 1.4 s on one connection, and 0.5 to 0.8 s read four ways at once.
    int64_t lo = 0, hi = -1;
    EachRow(db, "SELECT min(id), max(id) FROM " + from + ";", [&](sqlite3_stmt* st) {
        if (sqlite3_column_type(st, 0) == SQLITE_INTEGER && sqlite3_column_type(st, 1) == SQLITE_INTEGER)
            lo = sqlite3_column_int64(st, 0), hi = sqlite3_column_int64(st, 1);
        return true;
    });
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned wanted = hi >= lo && hi - lo >= kPartIds
                                ? static_cast<unsigned>(std::min<int64_t>(std::min(kMostParts, cores), (hi - lo) / kPartIds))
                                : 1u;
    std::vector<RowPart> parts(1);
    std::vector<std::pair<int64_t, std::array<double, 4>>> boxes;
    bool ok = false, partsRead = false;
    auto readBoxes = [&] {
        boxes.clear();
        return m_everyRow || ZRDBStepSql::ScanValues(db, "pkid, xmin, xmax, ymin, ymax",
                                                     QuoteIdent("idx_" + m_table + "_geometry"),
                                                     [&](int argc, sqlite3_value** argv) {
                                                         if (argc != 5) return false;
                                                         std::array<double, 4> b;
                                                         for (int k = 0; k < 4; ++k)
                                                             b[static_cast<size_t>(k)] = sqlite3_value_double(argv[k + 1]);
                                                         boxes.emplace_back(sqlite3_value_int64(argv[0]), b);
                                                         return true;
                                                     });
    };
    if (wanted > 1) {
        std::vector<sqlite3*> beside;
        for (unsigned k = 0; k < wanted; ++k)
            if (sqlite3* other = OpenBeside(db)) beside.push_back(other);
        if (beside.size() == wanted) {
            parts.assign(wanted, RowPart{});
            std::vector<char> read(wanted, 0);
            std::vector<std::exception_ptr> errors(wanted);
            std::vector<std::thread> threads;
            const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1;
            auto bound = [&](unsigned k) { return lo + static_cast<int64_t>(span / wanted * k); };
            try {
                for (unsigned k = 0; k < wanted; ++k)
                    threads.emplace_back([&, k] {
                        try {
                            const std::string range = from + " AND id >= " + std::to_string(bound(k)) +
                                                      (k + 1 < wanted ? " AND id < " + std::to_string(bound(k + 1)) : "");
                            read[k] = ScanPart(beside[k], range, parts[k], used, maxBytes, perRow);
                        } catch (...) {
                            errors[k] = std::current_exception();
                        }
                    });
            } catch (const std::system_error&) {
                // No thread to be had: the threads started end below and the rows are read here.
            }
            bool boxesRead = false;
            std::exception_ptr boxError;
            try {
                if (threads.size() == wanted) boxesRead = readBoxes();
            } catch (...) {
                boxError = std::current_exception();
            }
            for (std::thread& t : threads) t.join();
            for (sqlite3* other : beside) sqlite3_close(other);
            for (const std::exception_ptr& e : errors)
                if (e) std::rethrow_exception(e);
            if (boxError) std::rethrow_exception(boxError);
            ok = threads.size() == wanted && boxesRead && std::all_of(read.begin(), read.end(), [](char r) { return r != 0; });
            // Over the budget: so would the read on one connection be. Any other failure (a
            // connection refused its read, say) has the rows read on this one.
            if (!ok && used.load() > maxBytes) return false;
            partsRead = ok;
        } else {
            for (sqlite3* other : beside) sqlite3_close(other);
        }
    }
    if (!partsRead) {
        parts.assign(1, RowPart{});
        used = 0;
        ok = ScanPart(db, from, parts[0], used, maxBytes, perRow) && readBoxes();
    }
    // The parts are kept as they were read, each row found through a pointer to its values.
    std::vector<int64_t> ids;
    bool curved = false;
    if (ok) {
        size_t rows = 0;
        for (const RowPart& p : parts) rows += p.ids.size();
        if (parts.size() == 1) {
            ids = std::move(parts[0].ids);
        } else {
            ids.reserve(rows);
            for (const RowPart& p : parts) ids.insert(ids.end(), p.ids.begin(), p.ids.end());
        }
        m_packed.reserve(parts.size());
        m_rowAt.reserve(rows);
        for (RowPart& p : parts) {
            m_packed.push_back(std::move(p.packed));
            curved = curved || p.curved;
        }
        // Once every part is in place: none of them moves from here on.
        for (size_t k = 0; k < parts.size(); ++k)
            for (size_t r : parts[k].rowAt) m_rowAt.push_back(m_packed[k].data() + r);
        parts.clear();
        m_entries.resize(ids.size());
    }
    // Each row's index entry and curved reach, found by id (most tables number their rows
    // without gaps, so the row at the id's distance from the first is tried first).
    auto entryOf = [&](int64_t id) -> Entry* {
        if (ids.empty()) return nullptr;
        const uint64_t guess = static_cast<uint64_t>(id) - static_cast<uint64_t>(ids.front());
        if (guess < ids.size() && ids[guess] == id) return &m_entries[guess];
        const auto it = std::lower_bound(ids.begin(), ids.end(), id);
        return it != ids.end() && *it == id ? &m_entries[static_cast<size_t>(it - ids.begin())] : nullptr;
    };
    for (const auto& [id, b] : boxes)
        if (Entry* e = entryOf(id)) {
            e->boxed = true;
            e->box = b;
        }
    boxes = {};
    if (ok && !m_everyRow && curved)
        ok = EachRow(db, ZRDBStepSql::CurvedReachQuery(m_table), [&](sqlite3_stmt* st) {
            Entry* e = sqlite3_column_type(st, 0) == SQLITE_INTEGER ? entryOf(sqlite3_column_int64(st, 0)) : nullptr;
            if (e) {
                e->reach = static_cast<int64_t>(m_reach.size());
                m_reach.push_back({ColumnValue(st, 1), ColumnValue(st, 2), ColumnValue(st, 3), ColumnValue(st, 4)});
            }
            return true;
        });
    if (ok && !m_everyRow) BuildGrid();
    ok = ok && Bytes() <= maxBytes;
    if (!ok) Clear();
    return ok;
}

size_t ZRSourceRows::Bytes() const {
    size_t packed = 0;
    for (const std::string& p : m_packed) packed += p.size();
    return packed + m_rowAt.size() * sizeof(m_rowAt[0]) + m_entries.size() * sizeof(Entry) +
           m_reach.size() * sizeof(m_reach[0]) +
           (m_cellStart.size() + m_cellRows.size() + m_everyField.size()) * sizeof(uint32_t);
}

bool ZRSourceRows::Meets(size_t r, const ZRExtent& field) const {
    const double x0 = static_cast<double>(field.minX), y0 = static_cast<double>(field.minY);
    const double x1 = static_cast<double>(field.maxX), y1 = static_cast<double>(field.maxY);
    const Entry& e = m_entries[r];
    // As the spatial index compares its boxes with the field's numbers.
    return (e.boxed && e.box[0] <= x1 && e.box[1] >= x0 && e.box[2] <= y1 && e.box[3] >= y0) ||
           (e.reach >= 0 && ZRDBStepSql::CurvedReachMeets(m_reach[static_cast<size_t>(e.reach)][0],
                                                          m_reach[static_cast<size_t>(e.reach)][1],
                                                          m_reach[static_cast<size_t>(e.reach)][2],
                                                          m_reach[static_cast<size_t>(e.reach)][3], field));
}

size_t ZRSourceRows::Cell(double v, bool y) const {
    // Rises with v, so that a box and a field that share a point share that point's cell.
    const double t = (v - m_origin[y]) / m_step[y];
    if (!(t > 0)) return 0;
    if (t >= static_cast<double>(m_side)) return m_side - 1;
    return static_cast<size_t>(t);
}

void ZRSourceRows::BuildGrid() {
    const size_t n = m_entries.size();
    // The cells a row is entered in, or false for one looked at for every field: curved rows
    // (their reach decides too), boxes with a number that is not finite, boxes whose minimum
    // lies past their maximum (they meet fields in an odd way) and those spanning many cells.
    auto cells = [&](const Entry& e, size_t (&c)[4]) {
        if (e.reach >= 0) return false;
        for (double v : e.box)
            if (!std::isfinite(v)) return false;
        if (e.box[0] > e.box[1] || e.box[2] > e.box[3]) return false;
        c[0] = Cell(e.box[0], false), c[1] = Cell(e.box[1], false), c[2] = Cell(e.box[2], true), c[3] = Cell(e.box[3], true);
        return (c[1] - c[0] + 1) * (c[3] - c[2] + 1) <= kWideCells;
    };
    double lo[2] = {HUGE_VAL, HUGE_VAL}, hi[2] = {-HUGE_VAL, -HUGE_VAL};
    for (const Entry& e : m_entries)
        if (e.boxed && e.reach < 0)
            for (int k = 0; k < 4; ++k)
                if (std::isfinite(e.box[static_cast<size_t>(k)])) {
                    lo[k / 2] = std::min(lo[k / 2], e.box[static_cast<size_t>(k)]);
                    hi[k / 2] = std::max(hi[k / 2], e.box[static_cast<size_t>(k)]);
                }
    m_side = std::clamp<size_t>(static_cast<size_t>(std::sqrt(static_cast<double>(n) / 8.0)), 1, 1024);
    for (int a = 0; a < 2; ++a) {
        m_origin[a] = lo[a] <= hi[a] ? lo[a] : 0.0;
        const double step = lo[a] <= hi[a] ? (hi[a] - lo[a]) / static_cast<double>(m_side) : 1.0;
        m_step[a] = std::isfinite(step) && step > 0 ? step : 1.0;
    }
    m_cellStart.assign(m_side * m_side + 1, 0);
    size_t c[4];
    for (const Entry& e : m_entries)
        if (e.boxed && cells(e, c))
            for (size_t y = c[2]; y <= c[3]; ++y)
                for (size_t x = c[0]; x <= c[1]; ++x) ++m_cellStart[y * m_side + x + 1];
    for (size_t k = 1; k < m_cellStart.size(); ++k) m_cellStart[k] += m_cellStart[k - 1];
    m_cellRows.resize(m_cellStart.back());
    std::vector<uint32_t> next(m_cellStart.begin(), m_cellStart.end() - 1);
    for (size_t r = 0; r < n; ++r) {
        const Entry& e = m_entries[r];
        if (!e.boxed && e.reach < 0) continue;  // meets no field
        if (!e.boxed || !cells(e, c)) {
            m_everyField.push_back(static_cast<uint32_t>(r));
            continue;
        }
        for (size_t y = c[2]; y <= c[3]; ++y)
            for (size_t x = c[0]; x <= c[1]; ++x) m_cellRows[next[y * m_side + x]++] = static_cast<uint32_t>(r);
    }
}

int ZRSourceRows::Write(const ZRExtent& field, RowRunInsert& insert) const {
    int64_t lastId = 0;
    size_t written = 0;
    auto add = [&](size_t r) {
        Unpack(m_rowAt[r], insert);
        return insert.Full() ? insert.Flush(lastId, written) : SQLITE_OK;
    };
    if (m_everyRow) {
        for (size_t r = 0; r < m_rowAt.size(); ++r)
            if (const int rc = add(r); rc != SQLITE_OK) return rc;
    } else {
        // The rows of the cells the field covers, and those looked at for every field, in row
        // (id) order, once each.
        std::vector<uint32_t> picked = m_everyField;
        if (m_side > 0) {
            const size_t xa = Cell(static_cast<double>(field.minX), false), xb = Cell(static_cast<double>(field.maxX), false);
            const size_t ya = Cell(static_cast<double>(field.minY), true), yb = Cell(static_cast<double>(field.maxY), true);
            for (size_t y = std::min(ya, yb); y <= std::max(ya, yb); ++y)
                for (size_t x = std::min(xa, xb); x <= std::max(xa, xb); ++x)
                    picked.insert(picked.end(), m_cellRows.begin() + m_cellStart[y * m_side + x],
                                  m_cellRows.begin() + m_cellStart[y * m_side + x + 1]);
        }
        std::sort(picked.begin(), picked.end());
        picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
        for (uint32_t r : picked)
            if (Meets(r, field))
                if (const int rc = add(r); rc != SQLITE_OK) return rc;
    }
    return insert.Pending() > 0 ? insert.Flush(lastId, written) : SQLITE_OK;
}

ZRFieldDatabase::ZRFieldDatabase() {
    try {
        m_memory = std::make_unique<ZRDBMemory>(ZRDBMemory::Unbound{});
    } catch (...) {
        ZRLOG(3, "ZRFieldDatabase: the private database could not be made");
    }
}

ZRFieldDatabase::~ZRFieldDatabase() { m_lib.reset(); }

ZRDBLib* ZRFieldDatabase::Take(ZRDBLib& source, const ZRExtent& field, const std::string& resultName, int32_t& rc) {
    rc = ZRErrDatabase;
    if (!m_memory) return nullptr;
    sqlite3* db = m_memory->db;
    const std::string& table = source.GetTableName();
    // The database as it stood with the source table made and empty: the last conversion's
    // tables and rows go at once. Dropped one by one, and the rows deleted, when it cannot be
    // put back, or when it holds many pages: dropped, they stay free for the next conversion,
    // which otherwise takes them from the allocator again (a main field of 10^4 rectangles).
    const bool blank = m_lib && m_lib->GetTableName() == table && m_memory->PageCount() <= kBlankPages &&
                       m_memory->ReturnToBlank();
    if (blank) {
        m_lib->ForgetFinalRows(m_lastResult);
    } else if (m_lib && !m_lastResult.empty() && (rc = m_lib->DropTablesOf(m_lastResult)) != 0) {
        return nullptr;
    }
    m_lastResult = SanitizeName(resultName);
    if (m_lib && m_lib->GetTableName() != table) {
        ZRDBUtils::DropTable(db, m_lib->GetTableName());
        m_lib.reset();
    }
    rc = ZRErrOrgTable;
    if (m_lib) {
        if (!blank && m_lib->Exec("DELETE FROM " + QuoteIdent(table) + ";") != SQLITE_OK) return nullptr;
    } else {
        if (ZRDBUtils::CreatePlainShapeTable(db, table) != 0) return nullptr;
        try {
            m_lib = std::make_unique<ZRDBLib>(*m_memory, source.GetDbName(), table);
        } catch (...) {
            return nullptr;
        }
        // Kept for the next conversions of this source (none when the copy cannot be made: they
        // drop the tables instead).
        m_memory->KeepBlank();
    }
    // The rows read once for every field, when the caller gave them for this source.
    if (m_sourceRows && m_sourceRows->Table() == table) {
        if (m_lib->Exec("BEGIN;") != SQLITE_OK) return nullptr;
        int written = SQLITE_OK;
        {
            RowRunInsert insert(*m_lib, "INSERT INTO " + QuoteIdent(table) + " (" + kColumnList + ") VALUES ", kColumns,
                                kRun);
            written = m_sourceRows->Write(field, insert);
        }
        if (m_lib->Exec(written == SQLITE_OK ? "COMMIT;" : "ROLLBACK;") != SQLITE_OK || written != SQLITE_OK) {
            ZRLOG(3, "ZRFieldDatabase: the rows of " + table + " for " + m_lastResult + " could not be copied");
            return nullptr;
        }
        rc = 0;
        return m_lib.get();
    }
    // The source's filter and the first page of its rows are read under one hold of its
    // statement lock, and when that page is the last the statement is finalized under it too: a
    // main field of a few rows takes the lock once instead of three times, each a wait behind
    // the thread that puts a cut's results in place through the same connection. Further pages
    // are read under the lock each and written here without it, all in one transaction.
    std::vector<std::vector<ZRSqlValue>> page;
    std::unique_ptr<ZRDBStepSql::RowCursor> rows;
    bool ok = true;
    {
        std::lock_guard<std::recursive_mutex> hold(source.StatementLock());
        std::vector<ZRSqlValue> params;
        const std::string filter = source.FieldSourceFilter(field, params);
        rows = std::make_unique<ZRDBStepSql::RowCursor>(
            source, std::string("SELECT ") + kColumnList + " FROM " + QuoteIdent(table) + " WHERE id > -1" + filter +
                        " ORDER BY id;",
            params, kColumns);
        ok = rows->NextValues(kRun, page) == 0;
        if (!ok || page.size() < kRun) rows.reset();
    }
    if (ok && m_lib->Exec("BEGIN;") != SQLITE_OK) return nullptr;
    if (ok) {
        {
            RowRunInsert insert(*m_lib, "INSERT INTO " + QuoteIdent(table) + " (" + kColumnList + ") VALUES ", kColumns,
                                kRun);
            int64_t lastId = 0;
            size_t written = 0;
            for (;;) {
                for (const auto& row : page)
                    for (const ZRSqlValue& v : row) insert.Value(v);
                if (insert.Pending() > 0 && insert.Flush(lastId, written) != SQLITE_OK) {
                    ok = false;
                    break;
                }
                if (!rows) break;
                page.clear();
                if (rows->NextValues(kRun, page) != 0) {
                    ok = false;
                    break;
                }
                if (page.size() < kRun) rows.reset();
            }
        }
        rows.reset();
        if (m_lib->Exec(ok ? "COMMIT;" : "ROLLBACK;") != SQLITE_OK) ok = false;
    }
    if (!ok) {
        ZRLOG(3, "ZRFieldDatabase: the rows of " + table + " for " + m_lastResult + " could not be copied");
        return nullptr;
    }
    rc = 0;
    return m_lib.get();
}
