// The database file, its first use and later starts, the error trace and bad database folders.

#include "ExposureDbFixture.h"

#include <SQLiteCpp/Statement.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>

using namespace Travine;

namespace travine::test {
namespace {

// Checks the exposure database from its first creation to its failure cases. The start test runs
// this same program twice as a child process on one folder, handing over the folder and the step
// through these two environment variables, and inspects the file between and after the runs with
// its own SQLite connections. The trace test feeds errors straight to CDBManager and reads the log
// back. The remaining tests use the fixture and damage its table or folder: operations must then
// report failure through their results and the log, and work again once the folder is back.
constexpr const char* kChildDirVar = "TRAVINE_EXPOSURE_DB_CHILD_DIR";
constexpr const char* kChildStepVar = "TRAVINE_EXPOSURE_DB_CHILD_STEP";

// The line of the log that holds needle; empty when there is none.
std::string LineWith(const std::string& log, const std::string& needle)
{
    const size_t at = log.find(needle);
    if (at == std::string::npos)
        return {};
    const size_t begin = log.rfind('\n', at);
    const size_t end = log.find('\n', at);
    return log.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1));
}

// Moves on by one character after each hit, so overlapping matches count: "aa" is found twice in
// "aaa".
size_t CountOf(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// "name TYPE [NOT NULL] [DEFAULT x] [PK]" per column, joined by ", ".
std::string ColumnsOf(SQLite::Database& db, const std::string& table)
{
    SQLite::Statement st(db, "PRAGMA table_info(\"" + table + "\")");
    std::string out;
    while (st.executeStep()) {
        if (!out.empty())
            out += ", ";
        out += st.getColumn(1).getString() + " " + st.getColumn(2).getString();
        if (st.getColumn(3).getInt())
            out += " NOT NULL";
        if (!st.getColumn(4).isNull())
            out += " DEFAULT " + st.getColumn(4).getString();
        if (st.getColumn(5).getInt())
            out += " PK";
    }
    return out;
}

// Every index of the table but the primary key's: "UNIQUE (a,b)" for a unique constraint,
// "name (a,b)" for a declared index.
std::set<std::string> IndexesOf(SQLite::Database& db, const std::string& table)
{
    // The origin column tells a key's index ("pk") from a unique constraint's ("u") and a declared
    // one. A constraint's index has a name made up by SQLite, so "UNIQUE" stands in for it. The
    // set makes the order in which SQLite lists the indexes irrelevant.
    std::set<std::string> out;
    SQLite::Statement list(db, "PRAGMA index_list(\"" + table + "\")");
    while (list.executeStep()) {
        const std::string name = list.getColumn(1).getString();
        const std::string origin = list.getColumn(3).getString();
        if (origin == "pk")
            continue;
        std::string columns;
        SQLite::Statement info(db, "PRAGMA index_info(\"" + name + "\")");
        while (info.executeStep())
            columns += (columns.empty() ? "" : ",") + info.getColumn(2).getString();
        out.insert((origin == "u" ? std::string("UNIQUE") : name) + " (" + columns + ")");
    }
    return out;
}

std::string TableSql(SQLite::Database& db, const std::string& table)
{
    // The stored CREATE statement is read because table_info shows neither AUTOINCREMENT nor the
    // names of constraints. An unknown table gives an empty string.
    SQLite::Statement st(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?");
    st.bind(1, table);
    return st.executeStep() ? st.getColumn(0).getString() : std::string();
}

// Runs this test program again on one test, as a separate start of the program.
int RunChildStep(const TempDir& dir, const char* step, std::string* output)
{
    ::setenv(kChildDirVar, dir.dirText().c_str(), 1);
    ::setenv(kChildStepVar, step, 1);
    // The variables are set only around this call: left in place, they would make ChildRun act on
    // the folder in the parent process too, instead of skipping.
    const int rc = RunProgram("/proc/self/exe", {"--gtest_filter=ExposureDbStart.ChildRun"}, output);
    ::unsetenv(kChildDirVar);
    ::unsetenv(kChildStepVar);
    return rc;
}

}  // namespace

// One start of the program, driven by ExposureDbStart.FirstUseCreatesTablesAndLaterStartsKeepThem.
TEST(ExposureDbStart, ChildRun)
{
    const char* dir = std::getenv(kChildDirVar);
    const char* step = std::getenv(kChildStepVar);
    if (!dir || !step)
        GTEST_SKIP() << "runs only as a child of another test";
    SetAppDirectoryForTesting(dir);
    const std::string path = CDBManager::GetDatabasePath();
    // Step 1 must find no database file and any other step must find one, which is checked before
    // a table object is touched.
    const bool first = std::string(step) == "1";
    ASSERT_EQ(std::filesystem::exists(path), !first);

    // There is no explicit Open here, unlike in the fixture: using the table objects has to be
    // enough to bring the file into being.
    ExposureLayerDao::GetInstance();
    ExposureMainFieldDao::GetInstance();
    ExposureSubFieldDao::GetInstance();
    ExposureGraphicDao::GetInstance();
    CExposurePointDao::GetInstance();
    CStageSpeedDao::GetInstance();
    CStagePointDao::GetInstance();
    CCustomPositionDao::GetInstance();
    CConfigDao::GetInstance();
    CSemFieldComboDao sem;
    ASSERT_TRUE(std::filesystem::exists(path));

    ExposureLayerTable layer;
    layer.layerName = first ? "first" : "second";
    ASSERT_TRUE(ExposureLayerDao::GetInstance()->Insert(layer));
    CExposurePointTable point;
    point.fileName = "Layer12";
    ASSERT_TRUE(CExposurePointDao::GetInstance()->Insert(point));
    if (first) {
        ASSERT_TRUE(CConfigDao::GetInstance()->SetValue("TRV", "SCAN", "SCAN_SPEED_PARAMS", "{\"Resolution\":512}"));
        EXPECT_EQ(*layer.lastInsertedRowID, 1);
        EXPECT_EQ(*point.lastInsertedRowID, 1);
    } else {
        // The stored value, the earlier layer row and the point id of 2 show that this start kept
        // the first one's data. The parent removes failedJobs between the steps, so the 0 comes
        // from the column being added again.
        EXPECT_EQ(CConfigDao::GetInstance()->GetValue("TRV", "SCAN", "SCAN_SPEED_PARAMS"), "{\"Resolution\":512}");
        const auto layers = ExposureLayerDao::GetInstance()->SelectAll();
        ASSERT_EQ(layers.size(), 2u);
        EXPECT_EQ(layers[0].layerName, "first");
        EXPECT_EQ(layers[0].failedJobs, 0u);
        EXPECT_EQ(layers[1].layerName, "second");
        EXPECT_EQ(*point.lastInsertedRowID, 2);
    }
}

TEST(ExposureDbStart, FirstUseCreatesTablesAndLaterStartsKeepThem)
{
    TempDir dir("exposure-db-start");
    std::filesystem::create_directories(dir.path() / "DataBase");

    std::string output;
    ASSERT_EQ(RunChildStep(dir, "1", &output), 0) << output;
    EXPECT_EQ(CountOf(output, "CDBManager is being deleted\n"), 1u) << output;
    // A skipped test also ends with exit code 0, so a child that never got its variables would
    // pass the check of the return code.
    EXPECT_EQ(CountOf(output, "[  SKIPPED ]"), 0u) << output;

    {
        // The enclosing block closes this connection before the file is altered and the second
        // child starts.
        SQLite::Database db((dir.path() / "DataBase" / "travine.db").string(), SQLite::OPEN_READONLY);
        // Closing columns of every table here except t_stage_custom_position, which has its two
        // time columns first and NOT NULL.
        const std::string exposureTimes = "createTime INTEGER, updateTime INTEGER";
        const std::map<std::string, std::string> columns = {
            {"t_exposure_layer",
             "id INTEGER PK, layerId INTEGER, layerName TEXT, dataUnit TEXT, chipSizeX INTEGER, chipSizeY INTEGER, "
             "mainSizeX INTEGER, mainSizeY INTEGER, mainBitNum INTEGER, subSizeX INTEGER, subSizeY INTEGER, "
             "subBitNum INTEGER, mainNum INTEGER, subNum INTEGER, graphicNum INTEGER, graphicArea INTEGER, "
             "failedJobs INTEGER NOT NULL DEFAULT 0, " +
                 exposureTimes},
            {"t_exposure_mainfield",
             "id INTEGER PK, layerId INTEGER, rowIndex INTEGER, colIndex INTEGER, startX INTEGER, startY INTEGER, "
             "sizeX INTEGER, sizeY INTEGER, graphicNum INTEGER, " + exposureTimes},
            {"t_exposure_subfield",
             "id INTEGER PK, layerId INTEGER, mainId INTEGER, rowIndex INTEGER, colIndex INTEGER, startX INTEGER, "
             "startY INTEGER, sizeX INTEGER, sizeY INTEGER, graphicNum INTEGER, " + exposureTimes},
            {"t_exposure_graphic",
             "id INTEGER PK, layerId INTEGER, mainId INTEGER, mainRow INTEGER, mainCol INTEGER, subId INTEGER, "
             "subRow INTEGER, subCol INTEGER, type INTEGER, dose INTEGER, X INTEGER, Y INTEGER, insideRadius INTEGER, "
             "outsideRadius INTEGER, X1 INTEGER, Y1 INTEGER, X2 INTEGER, Y2 INTEGER, " + exposureTimes},
            {"t_exposure_point",
             "id INTEGER PK, fileName TEXT, exposureStatus TEXT, rowIndex INTEGER, colIndex INTEGER, fieldX REAL, "
             "fieldY REAL, currentU REAL, currentV REAL, destU REAL, destV REAL, differenceU REAL, differenceV REAL, " +
                 exposureTimes},
            {"t_stage_speed",
             "id INTEGER, m_ucAxis INTEGER PK, m_uiRange1 INTEGER, m_uiRange3 INTEGER, m_uiSpeed1 INTEGER, "
             "m_uiSpeed2 INTEGER, m_uiSpeed3 INTEGER, m_uiDS1 INTEGER, m_uiDS2 INTEGER, m_uiDS3 INTEGER, "
             "m_uiDB1 INTEGER, m_uiDB2 INTEGER, m_uiDB3 INTEGER, " + exposureTimes},
            {"t_stage_point",
             "id INTEGER PK, time TEXT, curGX REAL, curGY REAL, tarGX REAL, tarGY REAL, difGX REAL, difGY REAL, "
             "curLX REAL, curLY REAL, tarLX REAL, tarLY REAL, difLX REAL, difLY REAL, " + exposureTimes},
            {"t_stage_custom_position",
             "createTime INTEGER NOT NULL, updateTime INTEGER NOT NULL, m_strPositionName TEXT PK, "
             "m_dbX REAL DEFAULT 0.0, m_dbY REAL DEFAULT 0.0"},
            {"t_config", "id INTEGER PK, domain TEXT, module TEXT, key TEXT, value TEXT, " + exposureTimes},
            {"t_sem_field_combo",
             "id INTEGER PK, m_iMagnification INTEGER NOT NULL, m_iMainWriteFieldSize INTEGER NOT NULL, "
             "m_iSubWriteFieldSize INTEGER NOT NULL, m_iIsCurrent INTEGER DEFAULT 0, " + exposureTimes},
        };
        // t_stage_speed and t_stage_custom_position are left out because their keys are the axis
        // and the position name. The comparison below works both ways: these two must not have
        // AUTOINCREMENT.
        const std::set<std::string> autoIncrement = {"t_exposure_layer", "t_exposure_mainfield", "t_exposure_subfield",
                                                     "t_exposure_graphic", "t_exposure_point", "t_stage_point",
                                                     "t_config", "t_sem_field_combo"};
        const std::map<std::string, std::set<std::string>> indexes = {
            {"t_config", {"UNIQUE (domain,module,key)", "index_domain_module (domain,module)"}},
            {"t_sem_field_combo", {"UNIQUE (m_iMagnification,m_iMainWriteFieldSize,m_iSubWriteFieldSize)"}},
        };
        for (const auto& [table, expected] : columns) {
            SCOPED_TRACE(table);
            EXPECT_EQ(ColumnsOf(db, table), expected);
            const std::string sql = TableSql(db, table);
            EXPECT_EQ(sql.find("AUTOINCREMENT") != std::string::npos, autoIncrement.count(table) == 1) << sql;
            std::set<std::string> found = IndexesOf(db, table);
            // erase returns 1 only if the index was there, so the check requires it and also takes
            // it out of the set. The comparison that follows can then expect no indexes for this
            // table, as for any other without an entry in the map.
            if (table == "t_exposure_graphic") {
                // The read path's index; not part of the table's declared layout.
                EXPECT_EQ(found.erase(std::string(ExposureGraphicDao::kSubFieldIndexName) + " (subId,id)"), 1u);
            }
            const auto want = indexes.find(table);
            EXPECT_EQ(found, want == indexes.end() ? std::set<std::string>() : want->second);
        }
        // IndexesOf reports a unique constraint without its name, so the names are looked up in
        // the stored SQL.
        EXPECT_NE(TableSql(db, "t_config").find("\"unique_key\""), std::string::npos);
        EXPECT_NE(TableSql(db, "t_sem_field_combo").find("\"unique_sem_field_combo\""), std::string::npos);
    }

    // A graphic table from before the (subId, id) index gets the index at the next start, and a
    // layer table from before failedJobs the column (its rows read 0 there).
    const std::string path = (dir.path() / "DataBase" / "travine.db").string();
    {
        SQLite::Database old(path, SQLite::OPEN_READWRITE);
        old.exec(std::string("DROP INDEX \"") + ExposureGraphicDao::kSubFieldIndexName + "\"");
        old.exec("ALTER TABLE t_exposure_layer DROP COLUMN failedJobs");
    }

    // Emptied so that the count below can't include the first child's message.
    output.clear();
    ASSERT_EQ(RunChildStep(dir, "2", &output), 0) << output;
    EXPECT_EQ(CountOf(output, "CDBManager is being deleted\n"), 1u) << output;
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    EXPECT_EQ(IndexesOf(db, "t_exposure_graphic"),
              std::set<std::string>{std::string(ExposureGraphicDao::kSubFieldIndexName) + " (subId,id)"});
    // Searches for the column instead of comparing the whole list, since a column added to an
    // existing table with ALTER TABLE comes last and not in front of createTime.
    EXPECT_NE(ColumnsOf(db, "t_exposure_layer").find("failedJobs INTEGER NOT NULL DEFAULT 0"), std::string::npos);
}

TEST(ExposureDbTrace, WritesOneLineWithCodeNameAtTheMatchingLevel)
{
    TempDir dir("exposure-db-trace");
    SetAppDirectoryForTesting(dir.dirText());
    ASSERT_TRUE(CKernelLog::GetInstance()->Open("Travine", 0, 0x0F));
    struct Case {
        Orm::ErrorLevel level;
        int code;
        std::string message;
        std::string sql;
        std::string expectedLine;  // empty: nothing written
        std::string expectedLevel;
    };
    // The cases cover one code per level, a code without a name (4242), which is written as its
    // number, and an empty statement, which still leaves "sql=" at the end. The text with percent
    // signs must arrive unchanged, which it would not if it were used as a printf format. An
    // ignored error must leave no line.
    const Case cases[] = {
        {Orm::ErrorLevel::Error, 19, "UNIQUE constraint failed: t_config.domain", "INSERT INTO t_config",
         "db[100] error=Constraint:UNIQUE constraint failed: t_config.domain,sql=INSERT INTO t_config", "[Error]"},
        {Orm::ErrorLevel::Warning, 18, "too big", "", "db[100] error=Exceed:too big,sql=", "[Warn]"},
        {Orm::ErrorLevel::Notice, 26, "file is not a database", "PRAGMA x",
         "db[100] error=NotADatabase:file is not a database,sql=PRAGMA x", "[Info]"},
        {Orm::ErrorLevel::Debug, 101, "done", "", "db[100] error=Done:done,sql=", "[Debug]"},
        {Orm::ErrorLevel::Fatal, 1000, "zstd", "", "db[100] error=ZstdError:zstd,sql=", "[Fatal]"},
        {Orm::ErrorLevel::Error, 4242, "odd", "", "db[100] error=4242:odd,sql=", "[Error]"},
        {Orm::ErrorLevel::Error, 1, "100% %s %n", "SELECT '%d'", "db[100] error=Error:100% %s %n,sql=SELECT '%d'",
         "[Error]"},
        {Orm::ErrorLevel::Ignore, 1, "ignored message", "", "", ""},
    };
    for (const Case& c : cases)
        CDBManager::TraceError(Orm::Error{100, c.code, c.level, c.message, c.sql});
    const std::string log = ReadFile(CKernelLog::GetInstance()->GetFilePath());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        if (c.expectedLine.empty()) {
            EXPECT_EQ(log.find(c.message), std::string::npos);
            continue;
        }
        const std::string line = LineWith(log, c.expectedLine);
        ASSERT_FALSE(line.empty()) << log;
        EXPECT_NE(line.find(c.expectedLevel), std::string::npos) << line;
        // The level stands in front of the message, so it is looked for separately, while the
        // trace text must end the line with nothing after it. The subtraction can't wrap, because
        // the line was found by containing that text.
        EXPECT_EQ(line.substr(line.size() - c.expectedLine.size()), c.expectedLine);
    }
    SetAppDirectoryForTesting("");
}

TEST_F(ExposureDbTest, OperationOnDroppedTableFailsWithTraceLine)
{
    // A row goes in before the table is dropped, so the empty result of SelectAll below comes from
    // the failure and not from an empty table.
    ExposureLayerTable row;
    ASSERT_TRUE(ExposureLayerDao::GetInstance()->Insert(row));
    ASSERT_TRUE(ExposureLayerDao::GetInstance()->DropTable());

    EXPECT_TRUE(ExposureLayerDao::GetInstance()->SelectAll().empty());
    // The count is 0 for an existing empty table and again after the drop. The return value can't
    // tell the two apart; only the trace line checked below does.
    EXPECT_EQ(ExposureMainFieldDao::GetInstance()->CountByLayer(1), 0);
    ASSERT_TRUE(ExposureMainFieldDao::GetInstance()->DropTable());
    EXPECT_EQ(ExposureMainFieldDao::GetInstance()->CountByLayer(1), 0);
    ExposureLayerTable again;
    EXPECT_FALSE(ExposureLayerDao::GetInstance()->Insert(again));
    // A failed insert must leave the row id at 0, the value that stands for no row written.
    EXPECT_EQ(*again.lastInsertedRowID, 0);

    const std::string log = LogText();
    EXPECT_FALSE(LineWith(log, "db[100] error=Error:no such table: t_exposure_layer,sql=SELECT ").empty()) << log;
    EXPECT_FALSE(LineWith(log, "db[100] error=Error:no such table: t_exposure_mainfield,sql=SELECT count(*)").empty())
        << log;
    EXPECT_FALSE(LineWith(log, "db[100] error=Error:no such table: t_exposure_layer,sql=INSERT INTO").empty()) << log;
}

TEST_F(ExposureDbTest, UnusableDatabaseFolderOrFileFailsWithTraceAndLeavesFileAlone)
{
    // An empty fileBytes means that no file is written. folderIsFile needs removeFolder as well,
    // since the plain file takes the folder's name and the path has to be free.
    struct Case {
        const char* name;
        std::string fileBytes;  // written at the database path when not empty
        bool folderIsFile;
        bool removeFolder;
        const char* codeName;
    };
    // The text lacks the header that starts every SQLite file, so SQLite refuses it as not a
    // database.
    const std::string garbage = std::string("This is not a database file, it is a text file.\n") + std::string(4096, 'x');
    const Case cases[] = {
        {"missing DataBase folder", "", false, true, "CantOpen"},
        {"a file where the DataBase folder must be", "", true, true, "CantOpen"},
        {"a file that is not a database", garbage, false, false, "NotADatabase"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDBManager::GetInstance()->Open();  // releases the file
        std::filesystem::remove_all(m_dir.path() / "DataBase");
        if (!c.removeFolder)
            std::filesystem::create_directories(m_dir.path() / "DataBase");
        if (c.folderIsFile)
            m_dir.writeFile("DataBase", "not a folder");
        if (!c.fileBytes.empty())
            m_dir.writeFile("DataBase/travine.db", c.fileBytes);
        // Rebuilds the database object on the folder just prepared. The result of Open isn't
        // looked at; the failure has to show in the operations that follow, each returning false,
        // an empty result or an unchanged id.
        CDBManager::GetInstance()->Open();

        ExposureLayerTable row;
        EXPECT_FALSE(ExposureLayerDao::GetInstance()->Insert(row));
        EXPECT_EQ(*row.lastInsertedRowID, 0);
        EXPECT_TRUE(ExposureLayerDao::GetInstance()->SelectAll().empty());
        EXPECT_FALSE(CConfigDao::GetInstance()->SetValue("TRV", "SCAN", "SCAN_SPEED_PARAMS", "{}"));
        EXPECT_EQ(CConfigDao::GetInstance()->GetValue("TRV", "SCAN", "SCAN_SPEED_PARAMS"), "");
        EXPECT_FALSE(CSemFieldComboDao().SetCurrent(1));

        EXPECT_NE(LogText().find(std::string("db[100] error=") + c.codeName + ":"), std::string::npos);
        if (!c.fileBytes.empty()) {
            // The foreign file must keep its bytes: neither the failed open nor the attempted
            // writes may replace it with a new database.
            EXPECT_EQ(ReadFile(m_dir.path() / "DataBase" / "travine.db"), c.fileBytes);
        }
    }
}

}  // namespace travine::test

namespace travine::test {

// A table object whose first use failed because the DataBase folder was missing makes its table
// at the next operation once the folder exists, instead of failing with "no such table" for the
// rest of the run.
TEST_F(ExposureDbTest, TableObjectsRecoverOnceTheDataBaseFolderExists)
{
    // Each operation writes one row and returns whether that worked. The same list runs three
    // times: on the working folder, without the folder, and after the folder is back.
    struct Case {
        const char* table;
        std::function<bool()> operation;
    };
    const std::vector<Case> cases = {
        {ExposureLayerDao::kTableName, [] { ExposureLayerTable row; return ExposureLayerDao::GetInstance()->Insert(row); }},
        {ExposureMainFieldDao::kTableName,
         [] { ExposureMainFieldTable row; return ExposureMainFieldDao::GetInstance()->Insert(row); }},
        {ExposureSubFieldDao::kTableName,
         [] { ExposureSubFieldTable row; return ExposureSubFieldDao::GetInstance()->Insert(row); }},
        {ExposureGraphicDao::kTableName,
         [] { ExposureGraphicTable row; return ExposureGraphicDao::GetInstance()->Insert(row); }},
        {CExposurePointDao::kTableName,
         [] { CExposurePointTable row; return CExposurePointDao::GetInstance()->Insert(row); }},
        {CStageSpeedDao::kTableName, [] {
             CStageSpeedTable row;
             // m_ucAxis is this table's primary key, so the row gets an explicit value.
             row.m_ucAxis = 88;
             return CStageSpeedDao::GetInstance()->Insert(row);
         }},
        {CStagePointDao::kTableName, [] { CStagePointTable row; return CStagePointDao::GetInstance()->Insert(row); }},
        {CCustomPositionDao::kTableName, [] {
             std::vector<CCustomPositionTable> rows{CCustomPositionTable("home", 1.0, 2.0)};
             return CCustomPositionDao::GetInstance()->Save(rows);
         }},
        {CConfigDao::kTableName, [] { return CConfigDao::GetInstance()->SetValue("TRV", "SCAN", "KEY", "1"); }},
        {CSemFieldComboDao::kTableName, [] {
             CSemFieldComboTable row;
             row.m_iMagnification = 100;
             return CSemFieldComboDao().Insert(row);
         }},
    };
    for (const Case& c : cases)
        ASSERT_TRUE(c.operation()) << c.table;  // every object has been used once before

    CDBManager::GetInstance()->Open();  // releases the file
    std::filesystem::remove_all(m_dir.path() / "DataBase");
    // This second rebuild happens while the folder is missing, so the table objects meet a
    // database that can't be opened.
    CDBManager::GetInstance()->Open();
    for (const Case& c : cases)
        EXPECT_FALSE(c.operation()) << c.table;

    // Only the folder comes back here. Open isn't called again, so each operation has to reach the
    // database and make its table by itself.
    std::filesystem::create_directories(m_dir.path() / "DataBase");
    for (const Case& c : cases)
        EXPECT_TRUE(c.operation()) << c.table;
    auto raw = Raw();
    for (const Case& c : cases) {
        // Counts through a separate connection, so the result doesn't rest on the objects under
        // test. The row from the first pass went with the deleted folder and the second pass wrote
        // nothing, which leaves exactly the one from the last pass.
        SQLite::Statement count(*raw, std::string("SELECT count(*) FROM \"") + c.table + "\"");
        ASSERT_TRUE(count.executeStep()) << c.table;
        EXPECT_EQ(count.getColumn(0).getInt(), 1) << c.table;
    }
}

}  // namespace travine::test
