#pragma once
// The exposure database of the process: one database object on
// <program folder>/DataBase/travine.db with the tag 100, and the error trace that writes every
// database error of the process into the kernel log.

#include "exposure_db/orm/OrmError.h"

#include <memory>
#include <mutex>
#include <string>

namespace Travine {

namespace Orm {
class Database;
}

class CDBManager {
public:
    static constexpr int kTag = 100;

    // The process-wide manager, built on the first call (thread-safe). Never null. It lives
    // until process exit, when "CDBManager is being deleted" is written to standard output.
    static CDBManager* GetInstance();

    // A copy of the pointer to the database object; hold it for one operation only.
    std::shared_ptr<Orm::Database> GetHandle() const;

    // Builds a new database object on the current path (releasing the one held before) and
    // tags it. Opens nothing: the file is opened, and created when missing, by the first
    // operation, which reports a folder or file that cannot be used. Returns 0.
    int Open();

    // The path of the database file: the program folder followed by "DataBase/travine.db".
    static std::string GetDatabasePath();

    // Writes one error as the line "db[<tag>] error=<code name>:<message>,sql=<sql>" to the
    // kernel log at the level that matches the error's (nothing for Ignore). The line is text,
    // never a format.
    static void TraceError(const Orm::Error& error);

    // "OK", "Error", ... "NotADatabase", "Notice", "Warning", "Row", "Done", "ZstdError"; the
    // decimal number for any other code.
    static std::string ErrorCodeName(int code);

    CDBManager(const CDBManager&) = delete;
    CDBManager& operator=(const CDBManager&) = delete;

private:
    CDBManager();
    ~CDBManager();
    static void DestroyInstance(CDBManager* manager);

    mutable std::mutex m_mutex;
    std::shared_ptr<Orm::Database> m_pDatabase;
};

}  // namespace Travine
