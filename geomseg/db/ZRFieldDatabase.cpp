#include "ZRFieldDatabase.h"

#include <algorithm>

#include "RowRunInsert.h"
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

bool ZRSourceRows::Read(ZRDBLib& source, size_t maxBytes) {
    m_table = source.GetTableName();
    m_rows = {};
    m_entries.clear();
    m_reach.clear();
    std::lock_guard<std::recursive_mutex> hold(source.StatementLock());
    sqlite3* db = source.GetDb();
    // The same test of the index as the source's own filter makes.
    std::vector<ZRSqlValue> params;
    m_everyRow = source.IndexBoxFilter(0, 0, 0, 0, params).empty();
    std::vector<int64_t> ids;
    bool ok = EachRow(db, std::string("SELECT ") + kColumnList + " FROM " + QuoteIdent(m_table) + " WHERE id > -1 ORDER BY id;",
                      [&](sqlite3_stmt* st) {
                          if (sqlite3_column_type(st, 0) != SQLITE_INTEGER) return false;  // not a layer table
                          ids.push_back(sqlite3_column_int64(st, 0));
                          for (int i = 0; i < kColumns; ++i) {
                              ZRSqlValue v = ColumnValue(st, i);
                              RowRunInsert::Cell c{v.kind, v.i, v.d, m_rows.bytes.size(), v.s.size()};
                              m_rows.bytes.append(v.s);
                              m_rows.cells.push_back(c);
                          }
                          return m_rows.cells.size() * sizeof(RowRunInsert::Cell) + m_rows.bytes.size() +
                                     ids.size() * (sizeof(Entry) + sizeof(int64_t)) <=
                                 maxBytes;
                      });
    m_entries.resize(ids.size());
    // Each row's index entry and curved reach, found by id.
    auto entryOf = [&](int64_t id) -> Entry* {
        const auto it = std::lower_bound(ids.begin(), ids.end(), id);
        return it != ids.end() && *it == id ? &m_entries[static_cast<size_t>(it - ids.begin())] : nullptr;
    };
    if (ok && !m_everyRow)
        ok = EachRow(db, "SELECT pkid, xmin, xmax, ymin, ymax FROM " + QuoteIdent("idx_" + m_table + "_geometry") + ";",
                     [&](sqlite3_stmt* st) {
                         if (Entry* e = entryOf(sqlite3_column_int64(st, 0))) {
                             e->boxed = true;
                             for (int k = 0; k < 4; ++k) e->box[static_cast<size_t>(k)] = sqlite3_column_double(st, k + 1);
                         }
                         return true;
                     });
    if (ok && !m_everyRow)
        ok = EachRow(db, ZRDBStepSql::CurvedReachQuery(m_table), [&](sqlite3_stmt* st) {
            Entry* e = sqlite3_column_type(st, 0) == SQLITE_INTEGER ? entryOf(sqlite3_column_int64(st, 0)) : nullptr;
            if (e) {
                e->reach = static_cast<int64_t>(m_reach.size());
                m_reach.push_back({ColumnValue(st, 1), ColumnValue(st, 2), ColumnValue(st, 3), ColumnValue(st, 4)});
            }
            return true;
        });
    ok = ok && Bytes() <= maxBytes;
    if (!ok) {
        m_rows = {};
        m_entries.clear();
        m_reach.clear();
    }
    return ok;
}

size_t ZRSourceRows::Bytes() const {
    return m_rows.cells.size() * sizeof(RowRunInsert::Cell) + m_rows.bytes.size() + m_entries.size() * sizeof(Entry) +
           m_reach.size() * sizeof(m_reach[0]);
}

int ZRSourceRows::Write(const ZRExtent& field, RowRunInsert& insert) const {
    const double x0 = static_cast<double>(field.minX), y0 = static_cast<double>(field.minY);
    const double x1 = static_cast<double>(field.maxX), y1 = static_cast<double>(field.maxY);
    int64_t lastId = 0;
    size_t written = 0;
    for (size_t r = 0; r < m_entries.size(); ++r) {
        const Entry& e = m_entries[r];
        // As the spatial index compares its boxes with the field's numbers.
        const bool meets =
            m_everyRow || (e.boxed && e.box[0] <= x1 && e.box[1] >= x0 && e.box[2] <= y1 && e.box[3] >= y0) ||
            (e.reach >= 0 && ZRDBStepSql::CurvedReachMeets(m_reach[static_cast<size_t>(e.reach)][0],
                                                           m_reach[static_cast<size_t>(e.reach)][1],
                                                           m_reach[static_cast<size_t>(e.reach)][2],
                                                           m_reach[static_cast<size_t>(e.reach)][3], field));
        if (!meets) continue;
        insert.AddRow(m_rows, r);
        if (insert.Full()) {
            const int rc = insert.Flush(lastId, written);
            if (rc != SQLITE_OK) return rc;
        }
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
