#pragma once
// A temporary program folder for tests that open segmentation databases (files under "db").
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "GeomSegCommon.h"
#include "ZRGeomSegShapes.h"
#include "support/TestSupport.h"

class DbFixture : public testing::Test {
protected:
    void SetUp() override { SetProgramDirectoryForTesting(m_dir.path().string()); }
    void TearDown() override { SetProgramDirectoryForTesting(""); }
    std::string DbFile(const std::string& name) const { return (m_dir.path() / "db" / (name + ".db")).string(); }
    // Reads one value from a database file with a plain connection (no SpatiaLite).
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
    travine::test::TempDir m_dir;
};

// A fixture holding one shape set, with queries on its layer database.
class LayerSetFixture : public DbFixture {
protected:
    void TearDown() override {
        set.reset();
        ZRGeomSegSettings::SetCutStep(1000);
        DbFixture::TearDown();
    }
    // Opens the shape set on fresh tables, cutting with the given step (put back at TearDown).
    void OpenSet(const std::string& name, uint64_t cutStep = 1000) {
        ZRGeomSegSettings::SetCutStep(cutStep);
        ZRGeomSegSettings::SetMaxCutGap(0);
        set = std::make_unique<ZRGeomSegShapes>(name, "Layer1");
        ASSERT_EQ(set->lastError, 0);
        set->ResetTables();
    }
    ZRDBLib& Lib() { return *set->GetDBLib(); }
    // Steps 1 to upTo (at most 8) on fresh tables of result name T, one by one; the first
    // non-zero code.
    int32_t RunStepsUpTo(const std::string& T, ZRConvertContext& ctx, int upTo = 8) {
        using Step = int32_t (ZRDBLib::*)(const std::string&, ZRConvertContext&);
        const Step steps[] = {&ZRDBLib::InterSectionWithMainField, &ZRDBLib::CreateTableInterSections,
                              &ZRDBLib::CreateTableIndependent,    &ZRDBLib::CreateTableMergeGroups,
                              &ZRDBLib::CreateTableMergedShapes,   &ZRDBLib::UpdateTableIndependent,
                              &ZRDBLib::CreateTableMainFieldShapes, &ZRDBLib::CreateTableSubFieldShapes};
        ZRDBLib& lib = Lib();
        lib.ResetTablesOf(T);
        int32_t rc = 0;
        int run = 0;
        // A range loop: GCC 12 builds an indexed call through an array of member pointers
        // wrongly under UBSan.
        for (Step step : steps) {
            if (run++ >= upTo || rc != 0) break;
            rc = (lib.*step)(T, ctx);
        }
        return rc;
    }
    // The blob of the first column of the query's first row; empty when none.
    std::string BlobOf(const std::string& sql) {
        std::lock_guard<std::recursive_mutex> lock(Lib().StatementLock());
        sqlite3_stmt* stmt = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(Lib().GetDb(), sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW &&
            sqlite3_column_type(stmt, 0) == SQLITE_BLOB)
            out.assign(static_cast<const char*>(sqlite3_column_blob(stmt, 0)), static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
        sqlite3_finalize(stmt);
        return out;
    }
    // One value, or "<code>" when the query fails.
    std::string Scalar(const std::string& sql) {
        std::string out;
        const int rc = Lib().QueryScalar(sql, out);
        return rc == 0 ? out : "<" + std::to_string(rc) + ">";
    }
    ZRRowList Rows(const std::string& sql, int n) {
        ZRRowList rows;
        EXPECT_EQ(Lib().QueryRows(sql, n, rows), 0) << sql;
        return rows;
    }
    std::unique_ptr<ZRGeomSegShapes> set;
};
