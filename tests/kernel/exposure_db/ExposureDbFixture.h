#pragma once
// A fresh program folder with an empty DataBase folder, the kernel log writing into it, and
// the exposure database rebuilt on it with every table created.

#include "Common/Log/KernelLog.h"
#include "exposure_db/ConfigDao.h"
#include "exposure_db/CustomPositionDao.h"
#include "exposure_db/DBManager.h"
#include "exposure_db/ExposureGraphicDao.h"
#include "exposure_db/ExposureLayerDao.h"
#include "exposure_db/ExposureMainFieldDao.h"
#include "exposure_db/ExposurePointDao.h"
#include "exposure_db/ExposureSubFieldDao.h"
#include "exposure_db/SemFieldComboDao.h"
#include "exposure_db/StagePointDao.h"
#include "exposure_db/StageSpeedDao.h"
#include "exposure_db/orm/OrmDatabase.h"
#include "foundation/FileHelpers.h"
#include "support/TestSupport.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace travine::test {

class ExposureDbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Travine::SetAppDirectoryForTesting(m_dir.dirText());
        std::filesystem::create_directories(m_dir.path() / "DataBase");
        ASSERT_TRUE(Travine::CKernelLog::GetInstance()->Open("Travine", 0, 0x0F));
        // The table-access objects live for the whole process; rebuilding the database object
        // on this folder and creating the tables gives every test a database of its own.
        Travine::CDBManager::GetInstance()->Open();
        auto db = Travine::CDBManager::GetInstance()->GetHandle();
        using namespace Travine;
        ASSERT_TRUE(db->CreateTable(ExposureLayerDao::kTableName, ExposureLayerTable::GetBinding()));
        ASSERT_TRUE(db->CreateTable(ExposureMainFieldDao::kTableName, ExposureMainFieldTable::GetBinding()));
        ASSERT_TRUE(db->CreateTable(ExposureSubFieldDao::kTableName, ExposureSubFieldTable::GetBinding()));
        ASSERT_TRUE(db->CreateTable(ExposureGraphicDao::kTableName, ExposureGraphicTable::GetBinding()));
        ASSERT_TRUE(db->CreateTable(CExposurePointDao::kTableName, CExposurePointTable::GetBinding()));
        ASSERT_TRUE(db->CreateTable(CStageSpeedDao::kTableName, CStageSpeedTable::GetBinding()));
        ASSERT_TRUE(db->CreateTable(CStagePointDao::kTableName, CStagePointTable::GetBinding()));
        ASSERT_TRUE(db->CreateTable(CCustomPositionDao::kTableName, CCustomPositionTable::GetBinding()));
        ASSERT_TRUE(db->CreateTable(CConfigDao::kTableName, CConfigTable::GetBinding()));
        ASSERT_TRUE(db->CreateTable(CSemFieldComboDao::kTableName, CSemFieldComboTable::GetBinding()));
    }

    void TearDown() override
    {
        // Close the file before the folder goes.
        Travine::CDBManager::GetInstance()->Open();
        Travine::SetAppDirectoryForTesting("");
    }

    std::string DatabasePath() const { return (m_dir.path() / "DataBase" / "travine.db").string(); }

    // A second connection to the database file, for checks the table-access objects do not
    // offer.
    std::unique_ptr<SQLite::Database> Raw() const
    {
        auto db = std::make_unique<SQLite::Database>(DatabasePath(), SQLite::OPEN_READWRITE);
        db->setBusyTimeout(10000);
        return db;
    }

    std::string LogText() const { return ReadFile(Travine::CKernelLog::GetInstance()->GetFilePath()); }

    TempDir m_dir{"exposure-db"};
};

}  // namespace travine::test
