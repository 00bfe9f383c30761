#pragma once
// One SQLite database file behind the table-binding layer: one connection, opened at the first
// operation (creating the file when missing) in WAL mode with a busy time-out, and guarded by a
// mutex. A transaction holds that mutex from BEGIN to COMMIT, so statements of other threads
// never land inside it.
//
// No operation throws: a failure is handed to the process-wide error trace (OrmError.h) with
// the database's tag and the failing SQL, and reported by the result (false, std::nullopt).
// Table and column names come from the code's bindings; every value is a bound parameter.

#include "exposure_db/orm/OrmBinding.h"
#include "exposure_db/orm/OrmError.h"
#include "exposure_db/orm/OrmValue.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Travine::Orm {

enum class Conflict { Abort, Replace };

class Database {
public:
    // Nothing is opened here; the first operation opens (and when needed creates) the file.
    explicit Database(std::string path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const std::string& GetPath() const { return m_path; }
    void SetTag(int tag) { m_tag = tag; }
    int GetTag() const { return m_tag; }
    // How many failures so far said the database or its disk is full (SQLITE_FULL).
    uint64_t FullErrors() const { return m_fullErrors.load(); }
    // Milliseconds a statement waits for a lock held by another connection; takes effect at
    // the next opening of the connection.
    void SetBusyTimeout(int ms) { m_busyTimeoutMs = ms; }
    // Pages the write-ahead log may hold before a commit copies them into the file (SQLite's
    // wal_autocheckpoint; kDefaultCheckpointPages unless set). Each copy syncs the log and the
    // file, so a writer of many rows copies less often. Also for a connection opened later;
    // false when the open connection refused it.
    static constexpr int kDefaultCheckpointPages = 1000;
    bool SetCheckpointPages(int pages);

    // False when the table is missing or the question cannot be asked.
    bool TableExists(const std::string& table);

    // CREATE TABLE IF NOT EXISTS from the binding, then its indexes; an existing table keeps
    // its rows and gets the binding's columns it lacks (a file written before a column was
    // added), each with its declared default. An index the table has over the same columns, by
    // whatever name, stands for the binding's; one whose name another table's index holds (a
    // table renamed into the place of another keeps its indexes' names) is named
    // <name>_<table>, so that a table made beside the one it will replace gets its index as it
    // is made, not once it has all its rows.
    template <class Row>
    bool CreateTable(const std::string& table, const Binding<Row>& binding);

    bool DropTable(const std::string& table);
    // ALTER TABLE from RENAME TO to; the table's indexes keep their names.
    bool RenameTable(const std::string& from, const std::string& to);

    // Inserts rows[0..count) with every column, in order; two or more rows run in one
    // transaction (all or none). A row whose auto-increment flag is set leaves the key to the
    // database, and after success its cell holds the assigned key. Cells are written only when
    // the whole call succeeded.
    template <class Row>
    bool InsertRows(const std::string& table, const Binding<Row>& binding, Row* rows, size_t count,
                    Conflict conflict = Conflict::Abort);

    // Inserts count rows of whole numbers into the named columns, the table's key left to the
    // database (ids in the order of the rows): fill(k, values) writes row k's values in the order
    // of names, called for k = 0, 1, ... in turn, once each. The columns of same hold the same
    // value in every row: bound once per statement, not once per row. Many rows go in per
    // statement, bound as they are filled; in the caller's transaction, or in one of its own
    // (all or none). No cell is written.
    bool InsertIntegerRows(const std::string& table, const std::vector<std::string>& names, size_t count,
                           const std::function<void(size_t, int64_t*)>& fill,
                           const std::vector<std::pair<std::string, int64_t>>& same = {});

    // Inserts the row, or when it collides on keyColumns (a UNIQUE constraint of the table)
    // sets updateColumns of the existing row from it instead; one statement. The cell is not
    // written.
    template <class Row>
    bool InsertOrUpdate(const std::string& table, const Binding<Row>& binding, const Row& row,
                        const std::vector<std::string>& keyColumns, const std::vector<std::string>& updateColumns);

    // Writes the named columns (every column when names is empty) of row into the rows that
    // match where. *changes receives the number of rows changed.
    template <class Row>
    bool UpdateRow(const std::string& table, const Binding<Row>& binding, const Row& row,
                   const std::vector<std::string>& names, const Expr& where, int64_t* changes = nullptr);

    // Sets columns to values in the rows that match where.
    bool UpdateValues(const std::string& table, const std::vector<std::pair<std::string, Value>>& sets,
                      const Expr& where, int64_t* changes = nullptr);

    // Rows that match where (every row when empty), ordered by the code's orderBy SQL when not
    // empty, at most limit rows when limit >= 0. std::nullopt when the read fails.
    template <class Row>
    std::optional<std::vector<Row>> Select(const std::string& table, const Binding<Row>& binding,
                                           const Expr& where = {}, const std::string& orderBy = {},
                                           int64_t limit = -1);

    // The value of the code's SQL expression (a column, count(*)) for the first matching row;
    // NULL (std::monostate) when no row matches, std::nullopt when the read fails.
    std::optional<Value> SelectValue(const std::string& table, const std::string& expression,
                                     const Expr& where = {});

    bool Delete(const std::string& table, const Expr& where, int64_t* changes = nullptr);

    // Sets the counter of the table's AUTOINCREMENT key: the next row whose key is left to the
    // database takes last + 1 when no row has a larger one. Nothing checks that it was not
    // given before.
    bool StartKeysAfter(const std::string& table, int64_t last);

    // The whole of a database (SQLite's serialized form of its main schema) in one block of
    // memory that SQLite allocated; freed with the object.
    struct Image {
        struct Free {
            void operator()(unsigned char* data) const;
        };
        std::unique_ptr<unsigned char, Free> data;
        int64_t size = 0;
        explicit operator bool() const { return data != nullptr; }
    };
    // This database as an image; an empty one (reported) when it cannot be made.
    Image Serialize();

    // Takes the image in as the schema kImageSchema of this connection, in place of the one it
    // held, for statements that read its tables (InsertImageRows); outside any transaction, which
    // would hold the schema. False (reported) when it cannot.
    static constexpr const char* kImageSchema = "image";
    bool LoadImage(Image image);
    // Inserts every row of the loaded image's table of the same name into table, ids as they
    // are, in the caller's transaction or one of its own. Where the two tables' columns and
    // indexes are the same, SQLite copies the records and index entries as they are, without
    // taking them apart and making them again.
    bool InsertImageRows(const std::string& table);
    // Drops the loaded image, giving its memory back.
    void UnloadImage();

    // Runs body inside one transaction: committed when body returns true, rolled back when it
    // returns false, throws, or the commit fails. Nested calls on the same thread join the
    // outer transaction, whose outcome decides.
    bool RunTransaction(const std::function<bool()>& body);

private:
    // Locks, prepares (or takes from the cache) and runs fn on the statement; catches every
    // exception and reports it with sql. False when anything failed.
    template <class Fn>
    bool Run(const std::string& sql, Fn&& fn);

    bool EnsureOpen();
    // For CreateTable: covered when the table has an index over exactly columns; else the name
    // to create it under. False when the schema cannot be read.
    bool IndexFor(const std::string& table, const std::string& indexName, const std::vector<std::string>& columns,
                  bool& covered, std::string& name);
    SQLite::Statement* Prepare(const std::string& sql);
    // The same for InsertIntegerRows, whose statements are bound and stepped through SQLite's
    // own calls; null (reported) when it cannot be prepared.
    sqlite3_stmt* PrepareRaw(const std::string& sql);
    bool Exec(const std::string& sql);
    void Report(int code, const std::string& message, const std::string& sql) const;
    int64_t LastInsertRowId() const;

    static void BindValue(SQLite::Statement& st, int index, const Value& v);
    static void BindParams(SQLite::Statement& st, int first, const std::vector<Value>& params);
    template <class Row>
    static void BindField(SQLite::Statement& st, int index, const Row& row,
                          const typename Binding<Row>::Field& field);
    template <class Row>
    static void ReadField(SQLite::Statement& st, int index, Row& row, const typename Binding<Row>::Field& field);
    static std::string Placeholders(size_t n);
    static std::string WhereClause(const Expr& where);

    const std::string m_path;
    std::atomic<int> m_tag{0};
    mutable std::atomic<uint64_t> m_fullErrors{0};
    std::atomic<int> m_busyTimeoutMs{10000};
    int m_checkpointPages = kDefaultCheckpointPages;  // guarded by m_mutex
    std::recursive_mutex m_mutex;
    int m_transactionDepth = 0;
    bool m_imageAttached = false;
    std::unique_ptr<SQLite::Database> m_db;
    // Declared after m_db: statements are finalised before the connection closes.
    std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> m_statements;
    struct Finalize {
        void operator()(sqlite3_stmt* st) const;
    };
    std::unordered_map<std::string, std::unique_ptr<sqlite3_stmt, Finalize>> m_rawStatements;
};

// ---- template members ----------------------------------------------------------------------

template <class Fn>
bool Database::Run(const std::string& sql, Fn&& fn)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    try {
        SQLite::Statement* st = Prepare(sql);
        if (!st)
            return false;
        struct ResetOnExit {
            SQLite::Statement* st;
            ~ResetOnExit() { st->tryReset(); }
        } reset{st};
        fn(*st);
        return true;
    } catch (const SQLite::Exception& e) {
        Report(e.getErrorCode(), e.what(), sql);
    } catch (const std::bad_alloc&) {
        Report(7, "out of memory", sql);
    } catch (const std::exception& e) {
        Report(1, e.what(), sql);
    }
    return false;
}

template <class Row>
void Database::BindField(SQLite::Statement& st, int index, const Row& row, const typename Binding<Row>::Field& field)
{
    std::visit(
        [&](auto member) {
            using M = std::remove_cvref_t<decltype(row.*member)>;
            if constexpr (std::is_same_v<M, std::string>)
                st.bind(index, row.*member);
            else if constexpr (std::is_floating_point_v<M>)
                st.bind(index, static_cast<double>(row.*member));
            else
                st.bind(index, static_cast<int64_t>(row.*member));
        },
        field.member);
}

template <class Row>
void Database::ReadField(SQLite::Statement& st, int index, Row& row, const typename Binding<Row>::Field& field)
{
    std::visit(
        [&](auto member) {
            using M = std::remove_cvref_t<decltype(row.*member)>;
            const SQLite::Column column = st.getColumn(index);
            if constexpr (std::is_same_v<M, std::string>)
                row.*member = column.getString();
            else if constexpr (std::is_floating_point_v<M>)
                row.*member = column.getDouble();
            else
                row.*member = static_cast<M>(column.getInt64());
        },
        field.member);
}

template <class Row>
bool Database::CreateTable(const std::string& table, const Binding<Row>& binding)
{
    return RunTransaction([&] {
        if (!Exec(binding.CreateTableSql(table)))
            return false;
        std::vector<std::string> present;
        if (!Run("PRAGMA table_info(" + QuoteName(table) + ")", [&](SQLite::Statement& st) {
                while (st.executeStep())
                    present.push_back(st.getColumn(1).getString());
            }))
            return false;
        for (const auto& f : binding.Fields()) {
            if (std::find(present.begin(), present.end(), f.name) != present.end())
                continue;
            std::string sql = "ALTER TABLE " + QuoteName(table) + " ADD COLUMN " + QuoteName(f.name) +
                              (f.type == ColumnType::Integer ? " INTEGER" : f.type == ColumnType::Real ? " REAL" : " TEXT");
            if (!f.constraint.empty())
                sql += " " + f.constraint;
            if (!Exec(sql))
                return false;
        }
        for (const auto& index : binding.Indexes()) {
            bool covered = false;
            std::string name;
            if (!IndexFor(table, index.name, index.columns, covered, name))
                return false;
            if (!covered && !Exec("CREATE INDEX IF NOT EXISTS " + QuoteName(name) + " ON " + QuoteName(table) + "(" +
                                  Binding<RowBase>::NameList(index.columns) + ")"))
                return false;
        }
        return true;
    });
}

template <class Row>
bool Database::InsertRows(const std::string& table, const Binding<Row>& binding, Row* rows, size_t count,
                          Conflict conflict)
{
    if (count == 0)
        return true;
    const auto& fields = binding.Fields();
    const std::string sql = std::string(conflict == Conflict::Replace ? "INSERT OR REPLACE INTO " : "INSERT INTO ") +
                            QuoteName(table) + "(" + binding.ColumnList() + ") VALUES(" +
                            Placeholders(fields.size()) + ")";
    const int autoIndex = binding.AutoIncrementIndex();
    std::vector<int64_t> ids;
    auto body = [&] {
        return Run(sql, [&](SQLite::Statement& st) {
            ids.assign(count, 0);
            for (size_t r = 0; r < count; ++r) {
                const Row& row = rows[r];
                for (size_t i = 0; i < fields.size(); ++i) {
                    if (static_cast<int>(i) == autoIndex && row.isAutoIncrement)
                        st.bind(static_cast<int>(i) + 1);
                    else
                        BindField(st, static_cast<int>(i) + 1, row, fields[i]);
                }
                st.exec();
                ids[r] = LastInsertRowId();
                st.reset();
            }
        });
    };
    const bool ok = count > 1 ? RunTransaction(body) : body();
    if (!ok)
        return false;
    for (size_t r = 0; r < count; ++r) {
        if (autoIndex >= 0 && rows[r].isAutoIncrement && rows[r].lastInsertedRowID)
            *rows[r].lastInsertedRowID = ids[r];
    }
    return true;
}

template <class Row>
bool Database::InsertOrUpdate(const std::string& table, const Binding<Row>& binding, const Row& row,
                              const std::vector<std::string>& keyColumns,
                              const std::vector<std::string>& updateColumns)
{
    const auto& fields = binding.Fields();
    const int autoIndex = binding.AutoIncrementIndex();
    std::vector<std::string> names;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (static_cast<int>(i) != autoIndex)
            names.push_back(fields[i].name);
    }
    std::string sql = "INSERT INTO " + QuoteName(table) + "(" + Binding<Row>::NameList(names) + ") VALUES(" +
                      Placeholders(names.size()) + ") ON CONFLICT(" + Binding<Row>::NameList(keyColumns) +
                      ") DO UPDATE SET ";
    for (size_t i = 0; i < updateColumns.size(); ++i) {
        if (i)
            sql += ", ";
        sql += QuoteName(updateColumns[i]) + " = excluded." + QuoteName(updateColumns[i]);
    }
    return Run(sql, [&](SQLite::Statement& st) {
        int index = 1;
        for (size_t i = 0; i < fields.size(); ++i) {
            if (static_cast<int>(i) != autoIndex)
                BindField(st, index++, row, fields[i]);
        }
        st.exec();
    });
}

template <class Row>
bool Database::UpdateRow(const std::string& table, const Binding<Row>& binding, const Row& row,
                         const std::vector<std::string>& names, const Expr& where, int64_t* changes)
{
    const auto& fields = binding.Fields();
    std::vector<int> chosen;
    if (names.empty()) {
        for (size_t i = 0; i < fields.size(); ++i)
            chosen.push_back(static_cast<int>(i));
    } else {
        for (const std::string& name : names) {
            const int i = binding.FieldIndex(name);
            if (i < 0) {
                Report(1, "no such column in the binding: " + name, {});
                return false;
            }
            chosen.push_back(i);
        }
    }
    std::string sql = "UPDATE " + QuoteName(table) + " SET ";
    for (size_t k = 0; k < chosen.size(); ++k) {
        if (k)
            sql += ", ";
        sql += QuoteName(fields[chosen[k]].name) + " = ?";
    }
    sql += WhereClause(where);
    return Run(sql, [&](SQLite::Statement& st) {
        int index = 1;
        for (int i : chosen)
            BindField(st, index++, row, fields[i]);
        BindParams(st, index, where.params);
        const int n = st.exec();
        if (changes)
            *changes = n;
    });
}

template <class Row>
std::optional<std::vector<Row>> Database::Select(const std::string& table, const Binding<Row>& binding,
                                                 const Expr& where, const std::string& orderBy, int64_t limit)
{
    const auto& fields = binding.Fields();
    std::string sql = "SELECT " + binding.ColumnList() + " FROM " + QuoteName(table) + WhereClause(where);
    if (!orderBy.empty())
        sql += " ORDER BY " + orderBy;
    if (limit >= 0)
        sql += " LIMIT " + std::to_string(limit);
    std::vector<Row> rows;
    const bool ok = Run(sql, [&](SQLite::Statement& st) {
        BindParams(st, 1, where.params);
        while (st.executeStep()) {
            Row& row = rows.emplace_back();
            for (size_t i = 0; i < fields.size(); ++i)
                ReadField(st, static_cast<int>(i), row, fields[i]);
        }
    });
    if (!ok)
        return std::nullopt;
    return rows;
}

}  // namespace Travine::Orm
