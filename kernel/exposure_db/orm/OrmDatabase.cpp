#include "exposure_db/orm/OrmDatabase.h"

#include <sqlite3.h>

#include <algorithm>

namespace Travine::Orm {
namespace {

// The statement cache only ever holds the code's own SQL texts; the bound keeps a bug from
// growing it without end.
constexpr size_t kMaxCachedStatements = 128;

std::mutex& TraceMutex()
{
    static std::mutex m;
    return m;
}

ErrorTrace& TraceCallback()
{
    static ErrorTrace trace;
    return trace;
}


// The statement a cache holds for sql, made by make when it holds none (the cache is emptied
// first when full); null when make gives none, which is then not kept.
template <typename Cache, typename Make>
auto Cached(Cache& cache, const std::string& sql, Make make) -> decltype(cache.begin()->second.get())
{
    auto it = cache.find(sql);
    if (it != cache.end())
        return it->second.get();
    if (cache.size() >= kMaxCachedStatements)
        cache.clear();
    auto st = make();
    if (!st)
        return nullptr;
    return cache.emplace(sql, std::move(st)).first->second.get();
}
}  // namespace

void SetGlobalErrorTrace(ErrorTrace trace)
{
    std::lock_guard<std::mutex> lock(TraceMutex());
    TraceCallback() = std::move(trace);
}

void ReportError(const Error& error)
{
    ErrorTrace trace;
    {
        std::lock_guard<std::mutex> lock(TraceMutex());
        trace = TraceCallback();
    }
    if (trace)
        trace(error);
}

Database::Database(std::string path) : m_path(std::move(path)) {}

Database::~Database()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_statements.clear();
    m_rawStatements.clear();
    m_db.reset();
}

void Database::Report(int code, const std::string& message, const std::string& sql) const
{
    Error error;
    error.tag = m_tag;
    // SQLiteCpp's own checks carry -1; SQLite's extended codes keep their primary code in the
    // low byte.
    error.code = code < 0 ? SQLITE_ERROR : (code & 0xFF);
    if (error.code == SQLITE_FULL)
        ++m_fullErrors;
    error.level = ErrorLevel::Error;
    error.message = message;
    error.sql = sql;
    ReportError(error);
}

bool Database::EnsureOpen()
{
    if (m_db)
        return true;
    std::string sql;
    try {
        // Every use of the connection is under m_mutex: SQLite's own lock around each call (21
        // binds, a step and a reset for each shape row a conversion writes) is left out.
        auto db = std::make_unique<SQLite::Database>(m_path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE |
                                                                 SQLite::OPEN_NOMUTEX);
        db->setBusyTimeout(m_busyTimeoutMs);
        // The journal mode is the first statement that reads the file: a file that is not a
        // database fails here, before anything is written to it.
        sql = "PRAGMA journal_mode=WAL";
        {
            SQLite::Statement st(*db, sql);
            st.executeStep();
        }
        sql = "PRAGMA synchronous=NORMAL";
        db->exec(sql);
        if (m_checkpointPages != kDefaultCheckpointPages) {
            sql = "PRAGMA wal_autocheckpoint=" + std::to_string(m_checkpointPages);
            db->exec(sql);
        }
        m_db = std::move(db);
        return true;
    } catch (const SQLite::Exception& e) {
        Report(e.getErrorCode(), e.what(), sql);
    } catch (const std::bad_alloc&) {
        Report(SQLITE_NOMEM, "out of memory", sql);
    } catch (const std::exception& e) {
        Report(SQLITE_ERROR, e.what(), sql);
    }
    return false;
}

bool Database::IndexFor(const std::string& table, const std::string& indexName,
                        const std::vector<std::string>& columns, bool& covered, std::string& name)
{
    covered = false;
    name = indexName;
    std::vector<std::string> indexes;
    if (!Run("PRAGMA index_list(" + QuoteName(table) + ")", [&](SQLite::Statement& st) {
            while (st.executeStep())
                indexes.push_back(st.getColumn(1).getString());
        }))
        return false;
    for (const std::string& index : indexes) {
        std::vector<std::string> indexed;
        if (!Run("PRAGMA index_info(" + QuoteName(index) + ")", [&](SQLite::Statement& st) {
                while (st.executeStep())
                    indexed.push_back(st.getColumn(2).getString());
            }))
            return false;
        if (indexed == columns) {
            covered = true;
            return true;
        }
    }
    bool taken = false;
    if (!Run("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?", [&](SQLite::Statement& st) {
            st.bind(1, indexName);
            taken = st.executeStep() && st.getColumn(0).getInt64() > 0;
        }))
        return false;
    if (taken)
        name = indexName + "_" + table;
    return true;
}

bool Database::SetCheckpointPages(int pages)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_checkpointPages = pages;
    if (!m_db)
        return true;
    const std::string sql = "PRAGMA wal_autocheckpoint=" + std::to_string(pages);
    try {
        m_db->exec(sql);
        return true;
    } catch (const SQLite::Exception& e) {
        Report(e.getErrorCode(), e.what(), sql);
    }
    return false;
}

SQLite::Statement* Database::Prepare(const std::string& sql)
{
    if (!EnsureOpen())
        return nullptr;
    return Cached(m_statements, sql, [&] { return std::make_unique<SQLite::Statement>(*m_db, sql); });
}

void Database::Finalize::operator()(sqlite3_stmt* st) const
{
    sqlite3_finalize(st);
}

sqlite3_stmt* Database::PrepareRaw(const std::string& sql)
{
    if (!EnsureOpen())
        return nullptr;
    return Cached(m_rawStatements, sql, [&] {
        sqlite3_stmt* st = nullptr;
        const int rc = sqlite3_prepare_v3(m_db->getHandle(), sql.c_str(), static_cast<int>(sql.size()),
                                          SQLITE_PREPARE_PERSISTENT, &st, nullptr);
        if (rc != SQLITE_OK || !st) {
            Report(rc == SQLITE_OK ? SQLITE_ERROR : rc, sqlite3_errmsg(m_db->getHandle()), sql);
            sqlite3_finalize(st);
            st = nullptr;
        }
        return std::unique_ptr<sqlite3_stmt, Finalize>(st);
    });
}

bool Database::Exec(const std::string& sql)
{
    return Run(sql, [](SQLite::Statement& st) {
        while (st.executeStep()) {
        }
    });
}

int64_t Database::LastInsertRowId() const
{
    return m_db ? m_db->getLastInsertRowid() : 0;
}

void Database::BindValue(SQLite::Statement& st, int index, const Value& v)
{
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                st.bind(index);
            else
                st.bind(index, x);
        },
        v);
}

void Database::BindParams(SQLite::Statement& st, int first, const std::vector<Value>& params)
{
    for (size_t i = 0; i < params.size(); ++i)
        BindValue(st, first + static_cast<int>(i), params[i]);
}

std::string Database::Placeholders(size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += i ? ", ?" : "?";
    return out;
}

std::string Database::WhereClause(const Expr& where)
{
    return where.Empty() ? std::string() : " WHERE " + where.sql;
}

bool Database::TableExists(const std::string& table)
{
    const auto count =
        SelectValue("sqlite_master", "count(*)", Col("type") == std::string("table") && Col("name") == table);
    return count && ToInt64(*count) > 0;
}

bool Database::DropTable(const std::string& table)
{
    return Exec("DROP TABLE IF EXISTS " + QuoteName(table));
}

bool Database::RenameTable(const std::string& from, const std::string& to)
{
    return Exec("ALTER TABLE " + QuoteName(from) + " RENAME TO " + QuoteName(to));
}

bool Database::UpdateValues(const std::string& table, const std::vector<std::pair<std::string, Value>>& sets,
                            const Expr& where, int64_t* changes)
{
    std::string sql = "UPDATE " + QuoteName(table) + " SET ";
    std::vector<Value> params;
    for (size_t i = 0; i < sets.size(); ++i) {
        if (i)
            sql += ", ";
        sql += QuoteName(sets[i].first) + " = ?";
        params.push_back(sets[i].second);
    }
    sql += WhereClause(where);
    params.insert(params.end(), where.params.begin(), where.params.end());
    return Run(sql, [&](SQLite::Statement& st) {
        BindParams(st, 1, params);
        const int n = st.exec();
        if (changes)
            *changes = n;
    });
}

std::optional<Value> Database::SelectValue(const std::string& table, const std::string& expression, const Expr& where)
{
    const std::string sql = "SELECT " + expression + " FROM " + QuoteName(table) + WhereClause(where) + " LIMIT 1";
    Value value;
    const bool ok = Run(sql, [&](SQLite::Statement& st) {
        BindParams(st, 1, where.params);
        if (!st.executeStep())
            return;
        const SQLite::Column column = st.getColumn(0);
        switch (column.getType()) {
        case SQLITE_INTEGER:
            value = column.getInt64();
            break;
        case SQLITE_FLOAT:
            value = column.getDouble();
            break;
        case SQLITE_TEXT:
        case SQLITE_BLOB:
            value = column.getString();
            break;
        default:
            break;
        }
    });
    if (!ok)
        return std::nullopt;
    return value;
}

bool Database::Delete(const std::string& table, const Expr& where, int64_t* changes)
{
    const std::string sql = "DELETE FROM " + QuoteName(table) + WhereClause(where);
    return Run(sql, [&](SQLite::Statement& st) {
        BindParams(st, 1, where.params);
        const int n = st.exec();
        if (changes)
            *changes = n;
    });
}

bool Database::InsertIntegerRows(const std::string& table, const std::vector<std::string>& names, size_t count,
                                 const std::function<void(size_t, int64_t*)>& fill,
                                 const std::vector<std::pair<std::string, int64_t>>& same)
{
    if (count == 0)
        return true;
    if (names.empty() && same.empty())
        return false;
    const size_t columns = names.size();
    // Every row names the shared parameters ?1 to ?S of the columns in same, then takes its own
    // (a bare "?" numbers on from the largest number so far).
    std::vector<std::string> all;
    std::string group = "(";
    for (size_t i = 0; i < same.size(); ++i) {
        all.push_back(same[i].first);
        group += (i ? ", ?" : "?") + std::to_string(i + 1);
    }
    all.insert(all.end(), names.begin(), names.end());
    group += (same.empty() || names.empty() ? "" : ", ") + Placeholders(columns) + ")";
    const std::string head = "INSERT INTO " + QuoteName(table) + "(" + Binding<RowBase>::NameList(all) + ") VALUES";
    std::vector<int64_t> values(columns);
    size_t done = 0;
    // Statements of `rows` rows each while that many are left.
    auto insert = [&](size_t rows) {
        std::string sql;
        sql.reserve(head.size() + rows * (group.size() + 1));
        sql += head;
        for (size_t r = 0; r < rows; ++r) {
            if (r)
                sql += ',';
            sql += group;
        }
        // Bound and stepped through SQLite's own calls: the wrapper's, which looks the statement
        // up and checks it again for every value, took a third of the binding's time, and the
        // writer of a conversion's shape rows binds some 13 values for each of 10^6 rows.
        sqlite3_stmt* const st = PrepareRaw(sql);
        if (!st)
            return false;
        sqlite3_reset(st);
        int rc = SQLITE_OK;
        for (size_t i = 0; rc == SQLITE_OK && i < same.size(); ++i)
            rc = sqlite3_bind_int64(st, static_cast<int>(i + 1), same[i].second);
        for (; rc == SQLITE_OK && count - done >= rows; done += rows) {
            int index = static_cast<int>(same.size()) + 1;
            for (size_t r = 0; rc == SQLITE_OK && r < rows; ++r) {
                fill(done + r, values.data());
                for (size_t c = 0; rc == SQLITE_OK && c < columns; ++c)
                    rc = sqlite3_bind_int64(st, index++, values[c]);
            }
            if (rc == SQLITE_OK) {
                rc = sqlite3_step(st);
                rc = rc == SQLITE_DONE ? SQLITE_OK : rc == SQLITE_ROW ? SQLITE_MISUSE : rc;
            }
            if (rc == SQLITE_OK)
                sqlite3_reset(st);
        }
        if (rc != SQLITE_OK) {
            Report(rc, sqlite3_errmsg(m_db->getHandle()), sql);
            sqlite3_reset(st);
            return false;
        }
        return true;
    };
    return RunTransaction([&] {
        if (!EnsureOpen())
            return false;
        // A statement's own work (its cursors, the table's key counter read and written back)
        // is shared by the rows it holds: the rows go in by statements of the most rows, then
        // of half as many for what is left, and so on down to one, so that at most a few
        // statements carry fewer than the most.
        constexpr size_t kRowsPerStatement = 128;
        const int limit = sqlite3_limit(m_db->getHandle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
        const size_t room = static_cast<size_t>(std::max<int64_t>(limit - static_cast<int64_t>(same.size()), 1));
        for (size_t rows = std::clamp<size_t>(room / std::max<size_t>(columns, 1), 1, kRowsPerStatement); done < count;
             rows = std::max<size_t>(rows / 2, 1))
            if (count - done >= rows && !insert(rows))
                return false;
        return true;
    });
}

bool Database::StartKeysAfter(const std::string& table, int64_t last)
{
    return RunTransaction([&] {
        int changed = 0;
        return Run("UPDATE sqlite_sequence SET seq = ? WHERE name = ?",
                   [&](SQLite::Statement& st) {
                       st.bind(1, last);
                       st.bind(2, table);
                       changed = st.exec();
                   }) &&
               (changed > 0 || Run("INSERT INTO sqlite_sequence(name, seq) VALUES(?, ?)", [&](SQLite::Statement& st) {
                    st.bind(1, table);
                    st.bind(2, last);
                    st.exec();
                }));
    });
}

void Database::Image::Free::operator()(unsigned char* data) const
{
    sqlite3_free(data);
}

Database::Image Database::Serialize()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Image image;
    if (!EnsureOpen())
        return image;
    sqlite3_int64 size = 0;
    image.data.reset(sqlite3_serialize(m_db->getHandle(), "main", &size, 0));
    if (!image.data) {
        Report(SQLITE_NOMEM, "the database could not be serialized", {});
        return image;
    }
    image.size = size;
    return image;
}

bool Database::LoadImage(Image image)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!image || !EnsureOpen())
        return false;
    if (m_transactionDepth > 0) {
        Report(SQLITE_MISUSE, "an image is taken in outside a transaction", {});
        return false;
    }
    const std::string attach = "ATTACH ':memory:' AS " + QuoteName(kImageSchema);
    if (!m_imageAttached && !Exec(attach))
        return false;
    m_imageAttached = true;
    // SQLite frees the block with the schema, or at once when it refuses it.
    const int rc = sqlite3_deserialize(m_db->getHandle(), kImageSchema, image.data.release(), image.size, image.size,
                                       SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
    if (rc != SQLITE_OK) {
        Report(rc, sqlite3_errmsg(m_db->getHandle()), attach);
        return false;
    }
    return true;
}

bool Database::InsertImageRows(const std::string& table)
{
    const std::string sql =
        "INSERT INTO main." + QuoteName(table) + " SELECT * FROM " + QuoteName(kImageSchema) + "." + QuoteName(table);
    return RunTransaction([&] {
        if (!m_imageAttached)
            return false;
        // Prepared for each image: two images whose schemas were made alike carry the same
        // schema counter, and a statement kept from the one before would read this one's pages
        // where the other had its table and index.
        try {
            SQLite::Statement st(*m_db, sql);
            st.exec();
            return true;
        } catch (const SQLite::Exception& e) {
            Report(e.getErrorCode(), e.what(), sql);
        }
        return false;
    });
}

void Database::UnloadImage()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_imageAttached || m_transactionDepth > 0)
        return;
    if (Exec("DETACH " + QuoteName(kImageSchema)))
        m_imageAttached = false;
}

bool Database::RunTransaction(const std::function<bool()>& body)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto runBody = [&] {
        try {
            return body();
        } catch (const std::bad_alloc&) {
            Report(SQLITE_NOMEM, "out of memory", {});
        } catch (const std::exception& e) {
            Report(SQLITE_ERROR, e.what(), {});
        }
        return false;
    };
    if (m_transactionDepth > 0) {
        ++m_transactionDepth;
        const bool ok = runBody();
        --m_transactionDepth;
        return ok;
    }
    // IMMEDIATE takes the write lock at once, so two connections cannot both read and then
    // deadlock on the upgrade.
    if (!Exec("BEGIN IMMEDIATE"))
        return false;
    ++m_transactionDepth;
    const bool ok = runBody();
    --m_transactionDepth;
    if (ok && Exec("COMMIT"))
        return true;
    if (m_db && sqlite3_get_autocommit(m_db->getHandle()) == 0)
        Exec("ROLLBACK");
    return false;
}

}  // namespace Travine::Orm
