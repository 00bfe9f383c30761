/*
 * Keeps one shared database object for the process and turns database errors into kernel log
 * lines. The first GetInstance call builds the manager, which registers the trace and then creates
 * the object; callers take copies of the pointer through GetHandle. Open can swap in a new object
 * later, and m_mutex guards the pointer, not the operations run on the object.
 */
#include "exposure_db/DBManager.h"

#include "Common/Log/KernelLog.h"
#include "exposure_db/orm/OrmDatabase.h"
#include "foundation/FileHelpers.h"

#include <cstdio>
#include <iostream>

namespace Travine {

CDBManager* CDBManager::GetInstance()
{
    // The destructor is private, so the owner deletes through DestroyInstance, which as a member
    // may call it.
    static const std::unique_ptr<CDBManager, void (*)(CDBManager*)> owner(new CDBManager(),
                                                                          &CDBManager::DestroyInstance);
    return owner.get();
}

CDBManager::CDBManager()
{
    // Set before Open, so the trace is in place when the first database object is built.
    Orm::SetGlobalErrorTrace(&CDBManager::TraceError);
    Open();
}

CDBManager::~CDBManager() = default;

void CDBManager::DestroyInstance(CDBManager* manager)
{
    std::cout << "CDBManager is being deleted" << std::endl;
    delete manager;
}

std::string CDBManager::GetDatabasePath()
{
    return GetAppDirectory() + "DataBase/travine.db";
}

std::shared_ptr<Orm::Database> CDBManager::GetHandle() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pDatabase;
}

int CDBManager::Open()
{
    auto database = std::make_shared<Orm::Database>(GetDatabasePath());
    database->SetTag(kTag);
    // The lock covers just the pointer swap; a caller still holding the old pointer keeps that
    // object alive.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pDatabase = std::move(database);
    return 0;
}

std::string CDBManager::ErrorCodeName(int code)
{
    // Indexed by SQLite's primary result code, so the order must stay: 5 gives "Busy", 19
    // "Constraint"; an extended code such as 2067 comes out as "2067".
    static const char* const kNames[] = {
        "OK",       "Error",    "Internal",  "Permission", "Abort",  "Busy",     "Locked",
        "NoMemory", "Readonly", "Interrupt", "IOError",    "Corrupt", "NotFound", "Full",
        "CantOpen", "Protocol", "Empty",     "Schema",     "Exceed", "Constraint", "Mismatch",
        "Misuse",   "NoLargeFileSupport", "Authorization", "Format", "Range", "NotADatabase",
        "Notice",   "Warning"};
    if (code >= 0 && code < static_cast<int>(std::size(kNames)))
        return kNames[code];
    switch (code) {
    case 100:
        return "Row";
    case 101:
        return "Done";
    case 1000:
        return "ZstdError";
    default:
        return std::to_string(code);
    }
}

void CDBManager::TraceError(const Orm::Error& error)
{
    uint16_t level = LOG_ERROR;
    switch (error.level) {
    case Orm::ErrorLevel::Debug:
        level = LOG_DEBUG;
        break;
    case Orm::ErrorLevel::Notice:
        level = LOG_INFO;
        break;
    case Orm::ErrorLevel::Warning:
        level = LOG_WARN;
        break;
    case Orm::ErrorLevel::Error:
        level = LOG_ERROR;
        break;
    case Orm::ErrorLevel::Fatal:
        level = LOG_FATAL;
        break;
    default:
        return;
    }
    std::string line = "db[" + std::to_string(error.tag) + "] error=" + ErrorCodeName(error.code) + ":" +
                       error.message + ",sql=" + error.sql;
    CKernelLog::GetInstance()->WriteText(level, line);
}

}  // namespace Travine
