#pragma once
// The process-wide error trace of the table-binding layer: every failure of every database
// object is handed to one callback, with the database's tag, the SQLite result code, the
// message and the SQL text of the statement that failed.

#include <functional>
#include <string>

namespace Travine::Orm {

enum class ErrorLevel { Ignore, Debug, Notice, Warning, Error, Fatal };

struct Error {
    int tag = 0;
    int code = 0;  // SQLite primary result code (extended codes are reduced to their primary)
    ErrorLevel level = ErrorLevel::Error;
    std::string message;
    std::string sql;  // empty when no statement was involved
};

using ErrorTrace = std::function<void(const Error&)>;

// Replaces the process-wide callback (an empty function silences the trace). Thread-safe; the
// callback may be called from any thread and must not call back into the database.
void SetGlobalErrorTrace(ErrorTrace trace);

// Hands one error to the callback, if any.
void ReportError(const Error& error);

}  // namespace Travine::Orm
