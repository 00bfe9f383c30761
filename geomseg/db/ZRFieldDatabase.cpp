#include "ZRFieldDatabase.h"

#include "RowRunInsert.h"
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
