#pragma once
// A temporary program folder for the tool's tests, with the project index reopened under it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "DBIndexManager.h"
#include "GeomSegCommon.h"
#include "support/TestSupport.h"

class SegToolFixture : public testing::Test {
protected:
    void SetUp() override {
        SetProgramDirectoryForTesting(m_dir.path().string());
        DBIndexManager::Instance().ReopenForTesting();
    }
    void TearDown() override {
        DBIndexManager::Instance().ReopenForTesting();
        SetProgramDirectoryForTesting("");
    }
    std::string DbFile(const std::string& name) const { return (m_dir.path() / "db" / (name + ".db")).string(); }
    // Runs statements on a database file with a plain connection (no SpatiaLite).
    static bool FileExec(const std::string& file, const std::string& sql) {
        sqlite3* db = nullptr;
        bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
        return ok;
    }
    static std::string FileScalar(const std::string& file, const std::string& sql) {
        sqlite3* db = nullptr;
        std::string out = "<error>";
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
                out = sqlite3_column_text(st, 0) ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "<null>";
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return out;
    }
    travine::test::TempDir m_dir{"segtool-test"};
};
