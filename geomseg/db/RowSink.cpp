#include "RowSink.h"

#include <exception>

namespace {

constexpr const char* kFunction = "zr_row_sink";
constexpr const char* kPointerType = "zr_row_sink";

struct Sink {
    const std::function<bool(int, sqlite3_value**)>& take;
    std::exception_ptr error;
};

void SinkRow(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    auto* sink = argc > 0 ? static_cast<Sink*>(sqlite3_value_pointer(argv[0], kPointerType)) : nullptr;
    bool taken = false;
    // Nothing may be thrown through SQLite's own frames.
    try {
        taken = sink && sink->take(argc - 1, argv + 1);
    } catch (...) {
        sink->error = std::current_exception();
    }
    if (!taken) {
        sqlite3_result_error(ctx, "zr_row_sink: the row was not taken", -1);
        return;
    }
    sqlite3_result_int(ctx, 1);
}

// Registers the function on the connection unless it is there already (registering one
// expires every statement prepared on the connection), for statements of the program only: no
// trigger or view of a file can call it.
bool EnsureFunction(sqlite3* db) {
    sqlite3_stmt* probe = nullptr;
    const std::string sql = std::string("SELECT ") + kFunction + "(NULL);";
    const bool there = sqlite3_prepare_v2(db, sql.c_str(), -1, &probe, nullptr) == SQLITE_OK;
    sqlite3_finalize(probe);
    return there || sqlite3_create_function_v2(db, kFunction, -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, SinkRow,
                                               nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

namespace ZRDBStepSql {

bool ScanValues(sqlite3* db, const std::string& columns, const std::string& from,
                const std::function<bool(int, sqlite3_value**)>& take) {
    if (!EnsureFunction(db)) return false;
    Sink sink{take, nullptr};
    const std::string sql = std::string("SELECT count(") + kFunction + "(?1, " + columns + ")) FROM " + from + ";";
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(st, 1, &sink, kPointerType, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (sink.error) std::rethrow_exception(sink.error);
    return rc == SQLITE_ROW;
}

}  // namespace ZRDBStepSql
