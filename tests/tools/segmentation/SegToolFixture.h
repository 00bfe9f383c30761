#pragma once
// A temporary program folder for the tool's tests, with the project index reopened under it.
#include <sqlite3.h>

#include <string>

#include "DBIndexManager.h"
#include "geomseg/DbFixture.h"

class SegToolFixture : public DbFixture {
protected:
    void SetUp() override {
        DbFixture::SetUp();
        DBIndexManager::Instance().ReopenForTesting();
    }
    void TearDown() override {
        DBIndexManager::Instance().ReopenForTesting();
        DbFixture::TearDown();
    }
    // Runs statements on a database file with a plain connection (no SpatiaLite).
    static bool FileExec(const std::string& file, const std::string& sql) {
        sqlite3* db = nullptr;
        bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
        return ok;
    }
};
