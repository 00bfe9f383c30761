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
    std::vector<ZRSqlValue> params;
    const std::string filter = source.FieldSourceFilter(field, params);
    ZRDBStepSql::RowCursor rows(source,
                                std::string("SELECT ") + kColumnList + " FROM " + QuoteIdent(table) + " WHERE id > -1" +
                                    filter + " ORDER BY id;",
                                params, kColumns);
    // The rows are read a page at a time under the source's statement lock and written here
    // without it, all in one transaction.
    if (m_lib->Exec("BEGIN;") != SQLITE_OK) return nullptr;
    bool ok = true;
    {
        RowRunInsert insert(*m_lib, "INSERT INTO " + QuoteIdent(table) + " (" + kColumnList + ") VALUES ", kColumns,
                            kRun);
        int64_t lastId = 0;
        size_t written = 0;
        for (;;) {
            std::vector<std::vector<ZRSqlValue>> page;
            if (rows.NextValues(kRun, page) != 0) {
                ok = false;
                break;
            }
            for (const auto& row : page)
                for (const ZRSqlValue& v : row) insert.Value(v);
            if (insert.Pending() > 0 && insert.Flush(lastId, written) != SQLITE_OK) {
                ok = false;
                break;
            }
            if (page.size() < kRun) break;
        }
    }
    if (m_lib->Exec(ok ? "COMMIT;" : "ROLLBACK;") != SQLITE_OK) ok = false;
    if (!ok) {
        ZRLOG(3, "ZRFieldDatabase: the rows of " + table + " for " + m_lastResult + " could not be copied");
        return nullptr;
    }
    rc = 0;
    return m_lib.get();
}
