#include <algorithm>
// Cutting batches and the exposure-database export on real layer databases.
#include <ctime>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ConvertBatch.h"
#include "InterruptedRuns.h"
#include "SegToolFixture.h"
#include "db/ZRDBUtils.h"
#include "geomseg/FigureLayouts.h"
#include "support/FullDisk.h"
#include "support/TextFixture.h"

namespace {

class Recorder : public ProgressCallbackPercents {
public:
    void OnProgress(double percent) override {
        std::lock_guard<std::mutex> lock(mutex);
        values.push_back(percent);
    }
    std::mutex mutex;
    std::vector<double> values;
};

ZRGeomSegConvertOptions Field(int64_t originX, int64_t width) {
    ZRGeomSegConvertOptions o;
    o.mainFieldWidth = width;
    o.mainFieldHeight = 4000000;
    o.subFieldWidth = o.subFieldHeight = 1000000;
    o.fieldOriginX = originX;
    o.fieldOriginY = 0;
    o.subFieldCountX = o.subFieldCountY = 4;
    return o;
}

class CutTest : public SegToolFixture {
protected:
    static int64_t Count(const std::string& file, const std::string& sql) { return std::stoll(FileScalar(file, sql)); }
    // Project "chip" with layers 1 and 2: shapes of every kind spread over 4 000 000 square.
    void MakeProject() {
        for (int layer : {1, 2}) {
            ZRGeomSegShapes set("chip", "chip_Layer_" + std::to_string(layer));
            for (int64_t i = 0; i < 4; ++i) {
                const int64_t x = 200000 + i * 950000, y = 300000 + i * 900000 + layer * 10000;
                set.AddPolygon({{x, y}, {x + 400000, y}, {x + 400000, y + 300000}, {x, y + 300000}, {x, y}}, 1.5, "");
                set.AddPolygon({{x, y + 500000}, {x + 300000, y + 500000}, {x + 100000, y + 700000}, {x, y + 500000}}, 2, "");
                set.AddCircle({x + 600000, y + 200000}, 100000, 1, "");
                set.AddRing({x + 200000, y + 200000}, 40000, 90000, 1, "");
                set.AddEllipse({x + 500000, y + 600000}, 120000, 60000, 0.3, 1, "");
                set.AddPoint({x + 10000, y + 10000}, 1, "");
                set.AddPolygonLine({{x, y + 800000}, {x + 300000, y + 800000}}, 1, "");
            }
            ASSERT_TRUE(set.SaveMemoryDb());
        }
    }
    // The jobs of main fields w x h in `columns` x `rows` from the origin, of each layer item,
    // with square sub-fields of side sub, as the cut dialog builds them.
    static std::vector<ConvertJob> Grid(std::initializer_list<const char*> items, int columns, int rows, int64_t w,
                                        int64_t h, int64_t sub) {
        std::vector<ConvertJob> jobs;
        for (const char* item : items)
            for (int col = 0; col < columns; ++col)
                for (int row = 0; row < rows; ++row) {
                    ZRGeomSegConvertOptions o = Field(col * w, w);
                    o.mainFieldHeight = h;
                    o.fieldOriginY = row * h;
                    o.subFieldWidth = o.subFieldHeight = sub;
                    o.mainFieldCountX = static_cast<int16_t>(columns);
                    o.mainFieldCountY = static_cast<int16_t>(rows);
                    o.subFieldCountX = static_cast<int16_t>(columns * (w / sub));
                    o.subFieldCountY = static_cast<int16_t>(rows * (h / sub));
                    jobs.push_back(ConvertJob::Make("chip", "chip", item, o, true, row, col));
                }
        return jobs;
    }
    std::vector<ConvertJob> Jobs(bool split) {
        std::vector<ConvertJob> jobs;
        for (const char* item : {"Layer_1", "Layer_2"}) {
            if (!split) {
                jobs.push_back(ConvertJob::Make("chip", "chip", item, Field(0, 4000000), false, 0, 0));
                continue;
            }
            for (int col = 0; col < 2; ++col)
                jobs.push_back(ConvertJob::Make("chip", "chip", item, Field(col * 2000000, 2000000), true, 0, col));
        }
        return jobs;
    }
    // What a cut of Jobs leaves in a database, as one text: its tables' names, the rows of the
    // first layer's result in one main field, the export's figures and its layers.
    static constexpr const char* kCutState =
        "SELECT (SELECT group_concat(name) FROM (SELECT name FROM sqlite_master ORDER BY name)) || '|' || "
        "(SELECT group_concat(id || ':' || hex(geometry)) FROM Cut_chipLLayer1) || '|' || "
        "(SELECT group_concat(X || ',' || Y || ',' || X1 || ',' || Y1 || ',' || X2 || ',' || Y2) FROM t_exposure_graphic) "
        "|| '|' || (SELECT group_concat(layerName || numSubX) FROM t_exposure_layer);";
    // The project cut once, each layer in one main field; state: what the cut left (kCutState).
    void CutOnce(std::string& state) {
        MakeProject();
        ASSERT_EQ(ConvertBatch(Jobs(false), nullptr, "chip", 2).Run().exported.code, 0);
        state = FileScalar(DbFile("chip"), kCutState);
    }
    // The file is sound and every job's result has its eight triggers and a spatial index that
    // matches its rows.
    static void ExpectResultsWhole(const std::string& file, const std::vector<ConvertJob>& jobs) {
        EXPECT_EQ(FileScalar(file, "PRAGMA integrity_check;"), "ok");
        for (const ConvertJob& job : jobs) {
            EXPECT_EQ(Count(file, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = '" +
                                      job.resultTable + "';"),
                      8)
                << job.resultTable;
            // Its index's tables are read as the index's shadow tables, wherever the schema holds them.
            EXPECT_EQ(FileScalar(file, "SELECT group_concat(type) FROM pragma_table_list WHERE name GLOB 'idx_" +
                                           job.resultTable + "_geometry_*';"),
                      "shadow,shadow,shadow")
                << job.resultTable;
            ZRGeomSegShapes cut("chip", job.resultTable);
            std::string valid;
            ASSERT_EQ(cut.GetDBLib()->QueryScalar("SELECT CheckSpatialIndex('" + job.resultTable + "', 'geometry');", valid), 0);
            EXPECT_EQ(valid, "1") << job.resultTable;
        }
    }
};

TEST_F(CutTest, TwoLayersOneAndTwoMainFields) {
    MakeProject();
    const std::string file = DbFile("chip");
    for (bool split : {false, true}) {
        SCOPED_TRACE(split);
        std::vector<ConvertJob> jobs = Jobs(split);
        std::reverse(jobs.begin(), jobs.end());  // the export orders them itself
        BatchResult result = ConvertBatch(jobs, nullptr, "chip", 2).Run();
        for (const JobResult& r : result.jobs) EXPECT_EQ(r.code, 0) << r.job.resultTable << " " << r.message;
        EXPECT_EQ(result.exported.code, 0);
        EXPECT_EQ(Count(file, "SELECT count(*) FROM t_exposure_layer;"), 2);
        EXPECT_EQ(FileScalar(file, "SELECT group_concat(layerName) FROM (SELECT layerName FROM t_exposure_layer ORDER BY id);"),
                  "chipL1,chipL2");
        EXPECT_EQ(FileScalar(file, "SELECT group_concat(layerId || ':' || rowIndex || ':' || colIndex || ':' || startX, ' ') FROM "
                                   "(SELECT * FROM t_exposure_mainfield ORDER BY id);"),
                  split ? "1:0:0:0 1:0:1:2000000 2:0:0:0 2:0:1:2000000" : "1:0:0:0 2:0:0:0");

        // Per sub-field, figures written plus those left out make the result table's shapes.
        int64_t shapes = 0;
        for (const ConvertJob& job : jobs) {
            shapes += Count(file, "SELECT count(*) FROM " + job.resultTable + " WHERE xNum IS NOT NULL;");
            ZRRowList perSub;
            {
                ZRGeomSegShapes table("chip", job.resultTable);
                table.GetDBLib()->QueryRows("SELECT xNum, yNum, count(*) FROM " + job.resultTable +
                                                " WHERE xNum IS NOT NULL GROUP BY xNum, yNum;",
                                            3, perSub);
            }
            for (const ZRRow& r : perSub) {
                const int64_t written = Count(
                    file, "SELECT count(*) FROM t_exposure_graphic g JOIN t_exposure_mainfield m ON g.mainId = m.id WHERE "
                          "m.layerId = " + std::to_string(job.options.layerId) + " AND m.colIndex = " +
                              std::to_string(job.mainCol) + " AND g.subCol = " + r[0] + " AND g.subRow = " + r[1] + ";");
                EXPECT_LE(written, std::stoll(r[2]));
                EXPECT_GT(written, 0);
            }
        }
        EXPECT_EQ(Count(file, "SELECT count(*) FROM t_exposure_graphic;") + result.exported.figuresLeftOut +
                      result.exported.piecesWithoutArea,
                  shapes);
        EXPECT_EQ(Count(file, "SELECT count(*) FROM t_exposure_graphic;"), result.exported.figuresWritten);
        EXPECT_EQ(Count(file, "SELECT count(*) FROM t_exposure_graphic WHERE type NOT IN (0, 40978, 40979, 40980, 40981, "
                              "40982, 40983, 40984);"),
                  0);
        EXPECT_GT(Count(file, "SELECT count(DISTINCT type) FROM t_exposure_graphic;"), 3);
        EXPECT_EQ(Count(file, "SELECT count(*) FROM t_exposure_subfield s LEFT JOIN t_exposure_mainfield m ON s.mainId = "
                              "m.id WHERE m.id IS NULL;"),
                  0);
    }

    // Cut in one main field again (which replaces the cut in two), then once more: the result
    // tables replace the first ones with their registration, spatial index and triggers under
    // their own names, and nothing of the temporary names stays.
    ASSERT_EQ(ConvertBatch(Jobs(false), nullptr, "chip", 2).Run().exported.code, 0);
    const int64_t before = Count(file, "SELECT count(*) FROM Cut_chipLLayer1;");
    ASSERT_EQ(ConvertBatch(Jobs(false), nullptr, "chip", 2).Run().exported.code, 0);
    EXPECT_EQ(Count(file, "SELECT count(*) FROM Cut_chipLLayer1;"), before);
    EXPECT_EQ(Count(file, "SELECT count(*) FROM sqlite_master WHERE instr(name, 'Cutting_') > 0 OR instr(sql, 'Cutting_') > 0;"), 0);
    EXPECT_EQ(Count(file, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'Cut_chipLLayer1' AND "
                          "instr(name, '_Cut_chipLLayer1_geometry') > 0;"),
              8);
    EXPECT_EQ(Count(file, "SELECT count(*) FROM geometry_columns WHERE f_table_name = 'cut_chipllayer1';"), 1);
    ZRGeomSegShapes cut("chip", "Cut_chipLLayer1");
    std::string valid;
    ASSERT_EQ(cut.GetDBLib()->QueryScalar("SELECT CheckSpatialIndex('Cut_chipLLayer1', 'geometry');", valid), 0);
    EXPECT_EQ(valid, "1");
    // The index follows new rows: the region query finds a piece added far away.
    ASSERT_GT(cut.AddPoint({90000000, 90000000}, 1, ""), 0);
    EXPECT_EQ(cut.GetDBLib()->CountIntersecting({89999000, 89999000, 90001000, 90001000}), 1);

    // Its schema and registration are those SpatiaLite's own set-up of the table writes.
    auto layout = [](sqlite3* db) {
        ZRRowList rows;
        ZRDBUtils::QueryRows(db,
                             "SELECT type || ' ' || name || ' ' || tbl_name || ' ' || sql FROM sqlite_master WHERE "
                             "instr(lower(name), 'cut_chipllayer1') > 0 UNION ALL SELECT 'columns ' || f_table_name || ' ' || "
                             "geometry_type || ' ' || coord_dimension || ' ' || srid || ' ' || spatial_index_enabled FROM "
                             "geometry_columns WHERE f_table_name = 'cut_chipllayer1' UNION ALL SELECT 'auth ' || "
                             "f_table_name || ' ' || read_only || ' ' || hidden FROM geometry_columns_auth WHERE f_table_name "
                             "= 'cut_chipllayer1' UNION ALL SELECT 'time ' || f_table_name FROM geometry_columns_time WHERE "
                             "f_table_name = 'cut_chipllayer1' UNION ALL SELECT 'statistics ' || f_table_name FROM "
                             "geometry_columns_statistics WHERE f_table_name = 'cut_chipllayer1';",
                             1, rows);
        std::vector<std::string> out;
        for (const ZRRow& r : rows) out.push_back(r[0]);
        std::sort(out.begin(), out.end());
        return out;
    };
    sqlite3* own = nullptr;
    void* cache = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &own), SQLITE_OK);
    ASSERT_EQ(ZRDBUtils::LoadSpatialite(own, cache), 0);
    ASSERT_EQ(ZRDBUtils::CreateShapeTableWith(own, "Cut_chipLLayer1", ",xNum integer,yNum integer"), 0);
    const std::vector<std::string> expected = layout(own);
    sqlite3_close(own);
    ZRDBUtils::ReleaseSpatialite(cache);
    sqlite3* cutFile = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &cutFile, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(layout(cutFile), expected);
    sqlite3_close(cutFile);
    EXPECT_EQ(expected.size(), 17u);

    // Cut over both forms again, each replacing the other: the file is sound, every result has
    // its index and triggers once, and nothing of the tables dropped stays.
    for (bool split : {true, false, true}) ASSERT_EQ(ConvertBatch(Jobs(split), nullptr, "chip", 2).Run().exported.code, 0);
    EXPECT_EQ(FileScalar(file, "PRAGMA integrity_check;"), "ok");
    EXPECT_EQ(FileScalar(file, "SELECT group_concat(n, ' ') FROM (SELECT tbl_name || ':' || count(*) AS n FROM sqlite_master "
                               "WHERE type = 'trigger' AND (tbl_name LIKE 'Cut_%' OR tbl_name LIKE 'chipL%') GROUP BY "
                               "tbl_name ORDER BY tbl_name);"),
              "chipL1R0C0:8 chipL1R0C1:8 chipL2R0C0:8 chipL2R0C1:8");
    EXPECT_EQ(Count(file, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'idx_Cut_%' OR tbl_name LIKE 'Cut_%';"), 0);
    EXPECT_EQ(Count(file, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'idx_chipL%';"), 16);
    EXPECT_EQ(Count(file, "SELECT count(*) FROM geometry_columns WHERE f_table_name LIKE 'cut_%';"), 0);
    EXPECT_EQ(Count(file, "SELECT count(*) FROM geometry_columns WHERE f_table_name LIKE 'chipl%';"), 4);
    for (const ConvertJob& job : Jobs(true)) {
        ZRGeomSegShapes result("chip", job.resultTable);
        ASSERT_EQ(result.GetDBLib()->QueryScalar("SELECT CheckSpatialIndex('" + job.resultTable + "', 'geometry');", valid), 0);
        EXPECT_EQ(valid, "1") << job.resultTable;
    }
}

// A cut of two layers over 2 x 2 main fields, with shapes across the fields' borders: the result
// tables' rows and the export (joined through their ids, sorted where the order is free) are
// those kept in the fixture.
TEST_F(CutTest, AMultiFieldCutWritesTheRowsItAlwaysWrote) {
    MakeProject();
    {
        ZRGeomSegShapes set("chip", "chip_Layer_1");
        set.AddPolygon({{100000, 1500000}, {3900000, 1500000}, {3900000, 2500000}, {2500000, 2500000}, {2500000, 3800000},
                        {100000, 3800000}, {100000, 1500000}},
                       1.25, "");
        set.AddCircle({2000000, 2000000}, 300000, 1, "");
        ASSERT_TRUE(set.SaveMemoryDb());
    }
    const std::vector<ConvertJob> jobs = Grid({"Layer_1", "Layer_2"}, 2, 2, 2000000, 2000000, 1000000);
    // The second cut empties the first one's tables and fills them again: the same rows, ids
    // and export.
    for (int cut = 0; cut < 2; ++cut) {
        SCOPED_TRACE(cut);
        const BatchResult result = ConvertBatch(jobs, nullptr, "chip", 3).Run();
        ASSERT_EQ(result.exported.code, 0);
        ASSERT_TRUE(result.commitError.empty()) << result.commitError;
        std::string dump;
        ZRGeomSegShapes any("chip", "chip_Layer_1");
        ZRDBLib* lib = any.GetDBLib();
        auto rows = [&](const std::string& sql, int columns, bool sorted) {
            ZRRowList list;
            EXPECT_EQ(lib->QueryRows(sql, columns, list), 0) << sql;
            std::vector<std::string> lines;
            for (const ZRRow& r : list) {
                std::string line;
                for (const std::string& v : r) line += (line.empty() ? "" : " ") + v;
                lines.push_back(line);
            }
            if (sorted) std::sort(lines.begin(), lines.end());
            for (const std::string& l : lines) dump += l + "\n";
        };
        for (const ConvertJob& job : jobs) {
            dump += "table " + job.resultTable + "\n";
            rows("SELECT id, type, dose, centerX, centerY, radius1, radius2, angle1, angle2, orgID, groupID, extra, "
                 "hex(geometry), xNum, yNum FROM " + job.resultTable + " ORDER BY id;",
                 15, false);
        }
        dump += "layers\n";
        rows("SELECT layerId, layerName, mainSize, subSize, numMainX, numMainY, numSubX, numSubY FROM t_exposure_layer;", 8, true);
        dump += "main fields\n";
        rows("SELECT layerId, rowIndex, colIndex, startX, startY, size FROM t_exposure_mainfield;", 6, true);
        dump += "sub fields\n";
        rows("SELECT m.layerId, m.rowIndex, m.colIndex, s.rowIndex, s.colIndex, s.dwellX, s.dwellY, s.size, s.layerId FROM "
             "t_exposure_subfield s JOIN t_exposure_mainfield m ON s.mainId = m.id;",
             9, true);
        dump += "figures\n";
        rows("SELECT g.layerId, m.rowIndex, m.colIndex, g.mainRow, g.mainCol, s.rowIndex, s.colIndex, g.subRow, g.subCol, "
             "g.type, g.X, g.Y, g.X1, g.Y1, g.X2, g.Y2, g.insideRadius, g.outsideRadius, g.dose FROM t_exposure_graphic g JOIN "
             "t_exposure_mainfield m ON g.mainId = m.id JOIN t_exposure_subfield s ON g.subId = s.id;",
             19, true);
        travine::test::ExpectTextFixture(dump, std::filesystem::path(SEGTOOL_FIXTURES) / "multi_field_cut.txt");
    }
}

TEST_F(CutTest, ExportKeptByLaterWriteBacksAndBadJobsLeftOut) {
    MakeProject();
    const std::string file = DbFile("chip");
    ZRGeomSegShapes open("chip", "chip_Layer_1");  // a view holding the in-memory copy
    std::vector<ConvertJob> jobs = Jobs(false);
    ConvertJob bigLayer = ConvertJob::Make("chip", "chip", "Layer_300", Field(0, 4000000), false, 0, 0);
    ConvertJob again = jobs[0];
    again.resultTable = "Cut_again";
    // A source table that is not a shape table: its rows cannot be read for the conversion.
    ASSERT_TRUE(ZRGeomSegShapes("chip", "chip_Layer_1").GetDBLib()->Exec("CREATE TABLE chip_Layer_9 (x);") == SQLITE_OK);
    ConvertJob failing = ConvertJob::Make("chip", "chip", "Layer_9", Field(0, 4000000), true, 5, 5);
    ConvertJob throwing = ConvertJob::Make("chip", "chip", "Layer_2", Field(0, 4000000), true, 6, 6);
    jobs.insert(jobs.end(), {bigLayer, again, failing, throwing});

    ConvertBatch batch(jobs, nullptr, "chip", 3);
    batch.stepHookForTesting = [&](const ConvertJob& job, int32_t step) {
        if (job.resultTable == throwing.resultTable && step == 3) throw std::runtime_error("job blew up");
    };
    BatchResult result = batch.Run();
    ASSERT_EQ(result.jobs.size(), 6u);
    EXPECT_EQ(result.jobs[0].code, 0);
    EXPECT_EQ(result.jobs[1].code, 0);
    EXPECT_TRUE(result.jobs[2].refused);
    EXPECT_NE(result.jobs[2].message.find("outside 0 to 254"), std::string::npos);
    EXPECT_TRUE(result.jobs[3].refused);
    EXPECT_NE(result.jobs[4].code, 0);
    EXPECT_FALSE(result.jobs[4].refused);
    EXPECT_EQ(result.jobs[5].code, ZRErrConverter);
    EXPECT_EQ(result.jobs[5].message, "job blew up");
    EXPECT_EQ(result.exported.code, 0);
    EXPECT_EQ(Count(file, "SELECT count(*) FROM t_exposure_mainfield;"), 2);
    EXPECT_EQ(Count(file, "SELECT count(*) FROM sqlite_master WHERE name = 'Cut_chipLLayer300' OR name = 'Cut_again';"), 0);

    // A dose change through the open set writes the copy back: the export stays in the file.
    std::set<ShapeKey> keys = open.GetIntersectShapes({0, 0, 4000000, 4000000});
    ASSERT_FALSE(keys.empty());
    open.SetShapeDose(*keys.begin(), 4.0);
    EXPECT_EQ(Count(file, "SELECT count(*) FROM sqlite_master WHERE name LIKE 't_exposure_%';"), 4);
    EXPECT_EQ(Count(file, "SELECT count(*) FROM t_exposure_mainfield;"), 2);
}

// A re-cut whose job for one main field fails: that field's result stays as the first cut left
// it, its spatial index and triggers too, and the other fields' results are replaced.
TEST_F(CutTest, AReCutKeepsTheResultOfAFailedJobWhole) {
    MakeProject();
    const std::string file = DbFile("chip");
    const std::vector<ConvertJob> jobs = Jobs(true);
    ASSERT_EQ(ConvertBatch(jobs, nullptr, "chip", 2).Run().exported.code, 0);
    const ConvertJob& failing = jobs[1];
    auto state = [&](const std::string& table) {
        return FileScalar(file, "SELECT (SELECT group_concat(type || ' ' || name || ' ' || sql, char(10)) FROM (SELECT * FROM "
                                "sqlite_master WHERE tbl_name = '" + table + "' OR name LIKE 'idx_" + table +
                                    "_geometry%' ORDER BY type, name)) || '|' || (SELECT group_concat(id || hex(geometry)) "
                                    "FROM " + table + ") || '|' || (SELECT count(*) FROM idx_" + table + "_geometry);");
    };
    const std::string before = state(failing.resultTable);
    // The others' rows change: a shape added in their fields.
    {
        ZRGeomSegShapes set("chip", "chip_Layer_1");
        set.AddPolygon({{100000, 100000}, {200000, 100000}, {200000, 200000}, {100000, 200000}, {100000, 100000}}, 1, "");
        ASSERT_TRUE(set.SaveMemoryDb());
    }
    const int64_t others = Count(file, "SELECT count(*) FROM " + jobs[0].resultTable + ";");
    ConvertBatch batch(jobs, nullptr, "chip", 2);
    batch.stepHookForTesting = [&](const ConvertJob& job, int32_t step) {
        if (job.resultTable == failing.resultTable && step == 3) throw std::runtime_error("job blew up");
    };
    const BatchResult result = batch.Run();
    ASSERT_EQ(result.exported.code, 0);
    EXPECT_EQ(result.jobs[1].code, ZRErrConverter);
    EXPECT_EQ(state(failing.resultTable), before);
    EXPECT_GT(Count(file, "SELECT count(*) FROM " + jobs[0].resultTable + ";"), others);
    ExpectResultsWhole(file, jobs);
}

// A re-cut of results beside which older cuts left their step tables ("<step>_<result>"): those
// go with the old result, which is made anew; a table whose name only ends in the result's stays.
TEST_F(CutTest, AReCutDropsTheStepTablesOlderCutsLeftBesideAResult) {
    MakeProject();
    const std::string file = DbFile("chip");
    const std::vector<ConvertJob> jobs = Jobs(true);
    ASSERT_EQ(ConvertBatch(jobs, nullptr, "chip", 2).Run().exported.code, 0);
    const std::string& left = jobs[0].resultTable;
    ASSERT_TRUE(FileExec(file, "CREATE TABLE mergedshapes_" + left + " (id INTEGER PRIMARY KEY);"));
    ASSERT_TRUE(FileExec(file, "CREATE TABLE notes" + left + " (id INTEGER PRIMARY KEY);"));
    const int64_t rows = Count(file, "SELECT count(*) FROM " + left + ";");
    ASSERT_EQ(ConvertBatch(jobs, nullptr, "chip", 2).Run().exported.code, 0);
    EXPECT_EQ(Count(file, "SELECT count(*) FROM sqlite_master WHERE name = 'mergedshapes_" + left + "';"), 0);
    EXPECT_EQ(Count(file, "SELECT count(*) FROM sqlite_master WHERE name = 'notes" + left + "';"), 1);
    EXPECT_EQ(Count(file, "SELECT count(*) FROM " + left + ";"), rows);
    ExpectResultsWhole(file, jobs);
}

// The results of the jobs that have ended are put in place while the last one still runs, also
// while it still holds the source rows it read (small results need not wait for every job to
// have read its rows); the re-cut then holds the same tables, schema, index entries and export
// as one put in place after all jobs.
TEST_F(CutTest, ResultsArePutInPlaceWhileTheLastJobRuns) {
    MakeProject();
    const std::string file = DbFile("chip");
    const std::vector<ConvertJob> jobs = Jobs(true);
    std::string snapshot =
        "SELECT (SELECT group_concat(type || ' ' || name || ' ' || ifnull(sql, ''), char(10)) FROM (SELECT * FROM "
        "sqlite_master ORDER BY type, name)) || '|' || (SELECT group_concat(X || ',' || Y || ',' || X1 || ',' || Y1, ' ') "
        "FROM (SELECT * FROM t_exposure_graphic ORDER BY id))";
    for (const ConvertJob& job : jobs)
        snapshot += " || '|' || (SELECT count(*) || ':' || group_concat(id || hex(geometry)) FROM " + job.resultTable +
                    ") || '/' || (SELECT count(*) FROM idx_" + job.resultTable + "_geometry)";
    snapshot += ";";
    ASSERT_EQ(ConvertBatch(jobs, nullptr, "chip", 1).Run().exported.code, 0);
    const std::string once = FileScalar(file, snapshot);

    // Held at its first report (its source rows just read, their hold still taken), or at step 3.
    for (const bool atFirstReport : {true, false}) {
        SCOPED_TRACE(atFirstReport ? "held while holding its source rows" : "held at step 3");
        ConvertBatch batch(jobs, nullptr, "chip", jobs.size());
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> placed;
        bool placedWhileRunning = false, held = false;
        batch.stepHookForTesting = [&](const ConvertJob& job, int32_t step) {
            if (job.resultTable != jobs.back().resultTable || (!atFirstReport && step != 3) || held) return;
            held = true;
            std::unique_lock<std::mutex> lock(mutex);
            placedWhileRunning = changed.wait_for(lock, std::chrono::seconds(60), [&] { return !placed.empty(); });
        };
        batch.placedHookForTesting = [&](const ConvertJob& job) {
            std::lock_guard<std::mutex> lock(mutex);
            placed.push_back(job.resultTable);
            changed.notify_all();
        };
        const BatchResult r = batch.Run();
        for (const JobResult& j : r.jobs) EXPECT_EQ(j.code, 0) << j.job.resultTable << " " << j.message;
        ASSERT_EQ(r.exported.code, 0);
        EXPECT_TRUE(placedWhileRunning) << "no result was put in place before the last job ended";
        ASSERT_EQ(placed.size(), jobs.size());
        // Released by the first result placed, the held job may end before results of jobs that
        // ended earlier are placed: only its being not the first is certain.
        EXPECT_NE(placed.front(), jobs.back().resultTable);
        EXPECT_EQ(FileScalar(file, snapshot), once);
    }
}

// A cut of 20 main fields makes 80 tables, most of which leave the schema table as they are made
// and come back at the end with the index and the triggers: the file holds every result whole,
// as a re-cut that empties them leaves it; a cut cancelled after some were set aside leaves no
// trace of its new tables, in the file or in the copy the program holds.
TEST_F(CutTest, TablesSetAsideFromTheSchemaWhileACutRunsComeBackWhole) {
    MakeProject();
    const std::string file = DbFile("chip");
    const std::vector<ConvertJob> others = Grid({"Layer_2"}, 5, 4, 800000, 1000000, 200000);
    {
        ConvertBatch batch(others, nullptr, "chip", 4);
        int placed = 0;
        batch.placedHookForTesting = [&](const ConvertJob&) {
            if (++placed == 17) {
                EXPECT_TRUE(batch.Cancel());
            }
        };
        EXPECT_TRUE(batch.Run().cancelled);
        EXPECT_GE(placed, 17);  // those that had ended with the 17th are placed too
        ZRGeomSegShapes copy("chip", "chip_Layer_1");
        std::string count;
        for (const ConvertJob& job : others) {
            EXPECT_NE(copy.GetDBLib()->QueryScalar("SELECT count(*) FROM " + job.resultTable + ";", count), 0) << job.resultTable;
            EXPECT_EQ(Count(file, "SELECT count(*) FROM sqlite_master WHERE name LIKE '%" + job.resultTable + "%';"), 0);
        }
    }
    const std::vector<ConvertJob> jobs = Grid({"Layer_1"}, 5, 4, 800000, 1000000, 200000);
    std::string snapshot =
        "SELECT (SELECT group_concat(type || ' ' || name || ' ' || tbl_name || ' ' || ifnull(sql, ''), char(10)) FROM (SELECT "
        "* FROM sqlite_master ORDER BY type, name))";
    for (const ConvertJob& job : jobs)
        snapshot += " || '|' || (SELECT count(*) || ':' || group_concat(id || hex(geometry) || xNum || yNum) FROM " +
                    job.resultTable + ") || '/' || (SELECT count(*) FROM idx_" + job.resultTable + "_geometry)";
    snapshot += ";";
    std::string first;
    for (int cut = 0; cut < 2; ++cut) {
        SCOPED_TRACE(cut == 0 ? "first cut" : "re-cut");
        const BatchResult r = ConvertBatch(jobs, nullptr, "chip", 4).Run();
        ASSERT_EQ(r.exported.code, 0);
        ASSERT_TRUE(r.commitError.empty()) << r.commitError;
        ExpectResultsWhole(file, jobs);
        if (cut == 0) {
            first = FileScalar(file, snapshot);
        } else {
            EXPECT_EQ(FileScalar(file, snapshot), first);
        }
    }
    EXPECT_GT(Count(file, "SELECT count(*) FROM " + jobs.front().resultTable + ";") +
                  Count(file, "SELECT count(*) FROM " + jobs.back().resultTable + ";"),
              0);
}

// A cut that runs out of memory while its results are put in place says so and rolls them back: the file and the copy the program holds keep the previous cut and export, the copy's
// connection is left with no transaction open, and the next cut is written.
TEST_F(CutTest, ACutThatFailsWhilePuttingItsResultsInPlaceKeepsThePreviousCut) {
    std::string before;
    ASSERT_NO_FATAL_FAILURE(CutOnce(before));
    const std::string file = DbFile("chip"), snapshot = kCutState;
    ASSERT_GT(Count(file, "SELECT count(*) FROM Cut_chipLLayer1;"), 0);
    ZRGeomSegShapes view("chip", "chip_Layer_1");  // holds the copy the cut works in
    ZRDBLib* copy = view.GetDBLib();
    ASSERT_NE(copy, nullptr);
    std::string held;
    ASSERT_EQ(copy->QueryScalar(snapshot, held), 0);
    ASSERT_EQ(held, before);

    ConvertBatch batch(Jobs(true), nullptr, "chip", 2);
    int placed = 0;
    batch.placedHookForTesting = [&](const ConvertJob&) {
        if (++placed == 2) throw std::bad_alloc();
    };
    const BatchResult failed = batch.Run();
    EXPECT_EQ(placed, 2);
    // Running out of memory is said as such.
    EXPECT_EQ(failed.refusal.rfind("切割需要的内存超过当前可用 ", 0), 0u) << failed.refusal;
    EXPECT_NE(failed.exported.code, 0);
    EXPECT_EQ(failed.exported.figuresWritten, 0u);
    EXPECT_EQ(FileScalar(file, snapshot), before);
    ASSERT_EQ(copy->QueryScalar(snapshot, held), 0);
    EXPECT_EQ(held, before);
    EXPECT_NE(sqlite3_get_autocommit(copy->GetDb()), 0);

    const BatchResult next = ConvertBatch(Jobs(true), nullptr, "chip", 2).Run();
    ASSERT_EQ(next.exported.code, 0) << next.commitError;
    EXPECT_GT(next.exported.figuresWritten, 0u);
    EXPECT_NE(FileScalar(file, snapshot), before);
    ExpectResultsWhole(file, Jobs(true));
}

// A second cut killed in its middle, after its first result was put in place and an open view
// tried to write the shared copy back (refused while the cut's transaction is open): the first
// cut's tables and export stay whole. The next start removes the unfinished tables an earlier
// version's cut left (Cutting_...), and the temporary file of a save whose process is gone, and
// nothing else.
TEST_F(CutTest, AnInterruptedCutLeavesThePreviousCutWhole) {
    MakeProject();
    const std::string file = DbFile("chip");
    BatchResult first = ConvertBatch(Jobs(false), nullptr, "chip", 2).Run();
    ASSERT_EQ(first.exported.code, 0);
    const std::string snapshot =
        "SELECT (SELECT count(*) FROM Cut_chipLLayer1) || ',' || (SELECT count(*) FROM Cut_chipLLayer2) || ',' || "
        "(SELECT count(*) FROM t_exposure_graphic) || ',' || (SELECT group_concat(layerName) FROM t_exposure_layer);";
    const std::string before = FileScalar(file, snapshot);
    ASSERT_NE(before.substr(0, 4), "0,0,");

    const travine::test::ChildOutcome killed = travine::test::RunWithFileSizeLimit(
        [&] {
            ZRGeomSegShapes view("chip", "chip_Layer_1");
            std::vector<ConvertJob> jobs;
            for (const char* item : {"Layer_1", "Layer_2"})
                jobs.push_back(ConvertJob::Make("chip", "chip", item, Field(0, 2000000), false, 0, 0));
            ConvertBatch batch(jobs, nullptr, "chip", 1);
            batch.placedHookForTesting = [&](const ConvertJob&) {
                std::set<ShapeKey> keys = view.GetIntersectShapes({0, 0, 4000000, 4000000});
                if (!keys.empty()) view.SetShapeDose(*keys.begin(), 3.0);  // tries to write the copy back
                ::raise(SIGKILL);
            };
            batch.Run();
            return true;
        },
        travine::test::kNoFileSizeLimit);
    ASSERT_EQ(killed.kind, travine::test::ChildOutcome::Crashed) << killed.detail;
    EXPECT_EQ(FileScalar(file, snapshot), before);
    EXPECT_EQ(Count(file, "SELECT count(*) FROM sqlite_master WHERE name LIKE '%Cutting_%';"), 0);
    ASSERT_TRUE(FileExec(file, "CREATE TABLE Cutting_Cut_chipLLayer2 (id INTEGER PRIMARY KEY);"));

    // Left by saves: one of a process that has ended, one of this (running) process.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ::waitpid(ended, nullptr, 0);
    const std::string gone = file + ".saving-" + std::to_string(ended);
    const std::string running = DbFile("other") + ".saving-" + std::to_string(::getpid());
    std::ofstream(gone) << "partial";
    std::ofstream(running) << "in progress";
    const LeftoverReport report = RemoveInterruptedRunLeftovers((m_dir.path() / "db").string());
    EXPECT_TRUE(report.problems.empty());
    EXPECT_FALSE(report.tablesDropped.empty());
    EXPECT_EQ(report.filesRemoved, std::vector<std::string>{gone});
    EXPECT_FALSE(std::filesystem::exists(gone));
    EXPECT_TRUE(std::filesystem::exists(running));
    EXPECT_EQ(Count(file, "SELECT count(*) FROM sqlite_master WHERE name LIKE '%Cutting_%';"), 0);
    EXPECT_EQ(FileScalar(file, snapshot), before);
    EXPECT_TRUE(RemoveInterruptedRunLeftovers((m_dir.path() / "db").string()).tablesDropped.empty());
}

// A second cut on a full disk: its result tables and export reach the file together or not at
// all; the old file stays byte for byte and no temporary file is left.
TEST_F(CutTest, ACutOnAFullDiskKeepsThePreviousCut) {
    MakeProject();
    const std::string file = DbFile("chip");
    ASSERT_EQ(ConvertBatch(Jobs(false), nullptr, "chip", 2).Run().exported.code, 0);
    const std::string snapshot =
        "SELECT (SELECT count(*) FROM Cut_chipLLayer1) || ',' || (SELECT count(*) FROM t_exposure_mainfield) || ',' || "
        "(SELECT group_concat(size) FROM t_exposure_mainfield);";
    const std::string before = FileScalar(file, snapshot);
    std::string after;
    travine::test::FullDiskCase c;
    c.name = "cut and export";
    c.files = {file};
    c.newBytes = false;  // the export's rows carry the time of writing
    c.save = [&] {
        std::vector<ConvertJob> jobs;
        for (const char* item : {"Layer_1", "Layer_2"})
            jobs.push_back(ConvertJob::Make("chip", "chip", item, Field(0, 2000000), false, 0, 0));
        const BatchResult r = ConvertBatch(jobs, nullptr, "chip", 1).Run();
        return r.exported.code == 0 && r.commitError.empty();
    };
    c.expectOld = [&] { EXPECT_EQ(FileScalar(file, snapshot), before); };
    c.expectNew = [&] {
        after = FileScalar(file, snapshot);
        EXPECT_NE(after, before);
        EXPECT_NE(after.find("2000000"), std::string::npos) << after;
    };
    travine::test::ExpectSafeOnFullDisk(c);
}

TEST_F(CutTest, AMissingOrForeignDatabaseFileIsRefusedAndLeftAsItWas) {
    const std::string file = DbFile("chip");
    for (const char* content : {static_cast<const char*>(nullptr), "not a database\n", ""}) {
        SCOPED_TRACE(content ? content : "(missing)");
        std::filesystem::remove(file);
        if (content) std::ofstream(file, std::ios::binary) << content;
        BatchResult result = ConvertBatch(Jobs(false), nullptr, "chip", 2).Run();
        ASSERT_EQ(result.jobs.size(), 2u);
        for (const JobResult& r : result.jobs) {
            EXPECT_EQ(r.code, ZRErrDatabase);
            EXPECT_NE(r.message.find(content ? " 不是数据库文件" : " 不存在"), std::string::npos) << r.message;
        }
        EXPECT_EQ(result.exported.code, ZRErrInvalidArgument);
        EXPECT_EQ(result.exported.rowsWritten, 0);
        EXPECT_EQ(std::filesystem::exists(file), content != nullptr);
        if (content) {
            EXPECT_EQ(travine::test::ReadFile(file), content);
        }
        EXPECT_NE(DBIndexManager::DatabaseFileProblem("chip"), "");
    }
    MakeProject();
    EXPECT_EQ(DBIndexManager::DatabaseFileProblem("chip"), "");
}

// "取消" during the first job: the jobs stop, the previous cut and export stay
// as they were (tables and rows), a second cancel changes nothing, and one after the commit
// neither.
// A cut of a layer replaces the layer's earlier cut whatever its main fields were: the tables
// of an earlier cut in other main fields (or in one where there are several now) go, with
// their registration, spatial index, triggers and rows in the project index; the cuts of layers
// not cut again stay, and a cut cancelled leaves every table where it was.
TEST_F(CutTest, ACutReplacesTheEarlierCutOfItsLayersInOtherMainFields) {
    MakeProject();
    const std::string file = DbFile("chip");
    ASSERT_EQ(ConvertBatch(Jobs(true), nullptr, "chip", 2).Run().exported.code, 0);
    DBIndexManager::Instance().IndexDbFile(file);
    auto listed = [] {
        std::vector<DBIndexEntry> rows;
        DBIndexManager::Instance().LoadAll(rows);
        std::vector<std::string> names;
        for (const DBIndexEntry& e : rows)
            if (e.Name == "chip" && e.desc.mType == MultilayersTypeSingle) names.push_back(e.baseName);
        std::sort(names.begin(), names.end());
        std::string text;
        for (const std::string& n : names) text += (text.empty() ? "" : ",") + n;
        return text;
    };
    ASSERT_EQ(listed(), "chipL1R0C0,chipL1R0C1,chipL2R0C0,chipL2R0C1");
    std::vector<ConvertJob> layer1;
    for (const ConvertJob& job : Jobs(false))
        if (job.options.layerId == 1) layer1.push_back(job);
    ASSERT_EQ(layer1.size(), 1u);
    const std::string tables = "SELECT count(*) FROM sqlite_master WHERE tbl_name GLOB 'chipL1R0C*' OR tbl_name GLOB "
                               "'idx_chipL1R0C*';";
    const int64_t before = Count(file, tables);
    EXPECT_GT(before, 0);
    {
        ConvertBatch batch(layer1, nullptr, "chip", 2);
        batch.placedHookForTesting = [&](const ConvertJob&) { batch.Cancel(); };
        EXPECT_TRUE(batch.Run().cancelled);
    }
    EXPECT_EQ(Count(file, tables), before);
    EXPECT_EQ(listed(), "chipL1R0C0,chipL1R0C1,chipL2R0C0,chipL2R0C1");

    const BatchResult r = ConvertBatch(layer1, nullptr, "chip", 2).Run();
    ASSERT_EQ(r.exported.code, 0) << r.commitError;
    EXPECT_EQ(r.replaced, (std::vector<std::string>{"chipL1R0C0", "chipL1R0C1"}));
    EXPECT_EQ(Count(file, tables), 0);
    EXPECT_EQ(Count(file, "SELECT count(*) FROM geometry_columns WHERE f_table_name GLOB 'chipl1r0c*';"), 0);
    EXPECT_EQ(listed(), "chipL2R0C0,chipL2R0C1");
    std::vector<ConvertJob> kept = layer1;
    for (const ConvertJob& job : Jobs(true))
        if (job.options.layerId == 2) kept.push_back(job);
    ExpectResultsWhole(file, kept);
    {
        ZRGeomSegShapes other("chip", "chipL2R0C1");
        EXPECT_GT(other.GetDBLib()->CountIntersecting({0, 0, 4000000, 4000000}), 0);
    }
}

TEST_F(CutTest, ACancelledCutKeepsThePreviousCut) {
    std::string before;
    ASSERT_NO_FATAL_FAILURE(CutOnce(before));
    const std::string file = DbFile("chip"), snapshot = kCutState;
    ZRGeomSegShapes open("chip", "chip_Layer_1");
    std::string copyBefore;
    ASSERT_EQ(open.GetDBLib()->QueryScalar(snapshot, copyBefore), 0);

    std::vector<ConvertJob> jobs = Jobs(true);  // other tables than the first cut's, and its export
    ConvertBatch batch(jobs, nullptr, "chip", 1);
    int placed = 0, cancels = 0;
    bool again = true;
    batch.stepHookForTesting = [&](const ConvertJob& job, int32_t step) {
        if (job.resultTable == jobs.front().resultTable && step >= 10 && cancels++ == 0) {
            EXPECT_TRUE(batch.Cancel());
            again = batch.Cancel();
        }
    };
    batch.placedHookForTesting = [&](const ConvertJob&) { ++placed; };
    const BatchResult r = batch.Run();
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(again);
    EXPECT_EQ(placed, 0);
    EXPECT_TRUE(r.commitError.empty());
    EXPECT_EQ(r.exported.figuresWritten, 0);
    EXPECT_EQ(FileScalar(file, snapshot), before);
    std::string copyAfter;
    ASSERT_EQ(open.GetDBLib()->QueryScalar(snapshot, copyAfter), 0);
    EXPECT_EQ(copyAfter, copyBefore);
    int cancelledJobs = 0;
    for (const JobResult& j : r.jobs) cancelledJobs += j.code == ConvertBatch::kCancelled;
    EXPECT_GT(cancelledJobs, 0);

    // Cancelled before it runs: nothing is cut. After its commit: the cut stands.
    ConvertBatch early(jobs, nullptr, "chip", 1);
    EXPECT_TRUE(early.Cancel());
    EXPECT_TRUE(early.Run().cancelled);
    EXPECT_EQ(FileScalar(file, snapshot), before);
    ConvertBatch done(jobs, nullptr, "chip", 2);
    const BatchResult cut = done.Run();
    EXPECT_FALSE(done.Cancel());
    EXPECT_FALSE(cut.cancelled);
    EXPECT_EQ(cut.exported.code, 0);
    EXPECT_NE(FileScalar(file, snapshot), before);
}

// Squares of a layer "edge", one of them across the right edge of a 4 x 4 um region in 1 um
// sub-fields: the estimate counts it and the figures the cut makes (those of a rectangle), the
// operator is asked before any job starts and may stop the cut, which then leaves the previous
// one whole; the result names the count. A region that holds every shape asks nothing.
TEST_F(CutTest, ShapesOutsideTheRegionAreCountedBeforeTheCut) {
    auto square = [](int64_t x, int64_t y, int64_t s) { return ZRPath64{{x, y}, {x + s, y}, {x + s, y + s}, {x, y + s}, {x, y}}; };
    {
        ZRGeomSegShapes set("edge", "edge_Layer_1");
        ASSERT_GT(set.AddPolygon(square(500000, 500000, 1000000), 1, ""), 0);   // 4 sub-fields
        ASSERT_GT(set.AddPolygon(square(2000000, 2000000, 1000000), 1, ""), 0);  // exactly 1
        ASSERT_GT(set.AddPolygon(square(3500000, 500000, 1000000), 1, ""), 0);   // 2 inside, half outside
        ASSERT_GT(set.AddCircle({2500000, 3500000}, 200000, 1, ""), 0);         // inside, 1
        ASSERT_TRUE(set.SaveMemoryDb());
    }
    auto jobs = [](int64_t width) {
        ZRGeomSegConvertOptions o = Field(0, width);
        o.subFieldCountX = static_cast<int16_t>(width / 1000000);
        return std::vector<ConvertJob>{ConvertJob::Make("edge", "edge", "Layer_1", o, false, 0, 0)};
    };
    const std::string file = DbFile("edge");
    // The whole layer in 5 um: nothing is asked.
    std::vector<uint64_t> asked;
    auto run = [&](const std::vector<ConvertJob>& list, bool go) {
        ConvertBatch batch(list, nullptr, "edge", 2);
        batch.outsideQuestion = [&](uint64_t n) {
            asked.push_back(n);
            return go;
        };
        return batch.Run();
    };
    const CutEstimate whole = ConvertBatch::Estimate(jobs(5000000), "edge");
    EXPECT_EQ(whole.shapes, 4u);
    EXPECT_EQ(whole.outside, 0u);
    BatchResult r = run(jobs(5000000), true);
    ASSERT_EQ(r.exported.code, 0);
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(r.shapesOutside, 0u);
    const std::string before = travine::test::ReadFile(file);

    const CutEstimate e = ConvertBatch::Estimate(jobs(4000000), "edge");
    EXPECT_EQ(e.shapes, 4u);
    EXPECT_EQ(e.outside, 1u);
    EXPECT_EQ(e.figures, 4 + 1 + 2 + 1);
    EXPECT_DOUBLE_EQ(e.memory, e.figures * ConvertBatch::kMemoryPerFigure);
    EXPECT_GE(e.disk, e.figures * ConvertBatch::kDiskPerFigure + static_cast<double>(before.size()));
    EXPECT_EQ(ConvertBatch::RoomRefusal(e), "");

    // Stopped: the previous cut stays byte for byte.
    r = run(jobs(4000000), false);
    EXPECT_EQ(asked, std::vector<uint64_t>{1});
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.shapesOutside, 1u);
    EXPECT_TRUE(travine::test::ReadFile(file) == before) << "the database file changed";
    // Gone on with: the part inside is cut, and the rectangles make the figures estimated.
    r = run(jobs(4000000), true);
    EXPECT_EQ(asked, (std::vector<uint64_t>{1, 1}));
    ASSERT_EQ(r.exported.code, 0);
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(r.shapesOutside, 1u);
    EXPECT_EQ(Count(file, "SELECT count(*) FROM t_exposure_graphic WHERE type = 40980;"), 7);
    EXPECT_EQ(Count(file, "SELECT max(X1 + X2) FROM t_exposure_graphic WHERE type = 40980 AND mainRow = 0;"), 1000);
}

// The typo of a cut: sub-fields of 50,000 pm (0.05 um) for 50,000,000 over 3,000 squares of 2 um
// across 1.1 mm would make 4.8 x 10^6 figures and need some 12 GB: under an address-space limit
// of 1 GB above what the process maps it is refused before any job starts, with the figures,
// and the previous cut (in 1 um sub-fields, which fits there too) stays whole.
TEST_F(CutTest, ACutThatCannotFitIsRefusedBeforeItStarts) {
    {
        ZRGeomSegShapes set("typo", "typo_Layer_1");
        set.GetDBLib()->Exec("BEGIN;");
        for (int64_t i = 0; i < 3000; ++i) {
            const int64_t x = (i % 55) * 20000000, y = (i / 55) * 20000000;
            set.AddPolygon({{x, y}, {x + 2000000, y}, {x + 2000000, y + 2000000}, {x, y + 2000000}, {x, y}}, 1, "");
        }
        set.GetDBLib()->Exec("COMMIT;");
        ASSERT_TRUE(set.SaveMemoryDb());
    }
    auto jobs = [](int64_t sub) {
        ZRGeomSegConvertOptions o;
        o.mainFieldWidth = o.mainFieldHeight = 1100000000;
        o.subFieldWidth = o.subFieldHeight = sub;
        o.subFieldCountX = o.subFieldCountY = static_cast<int16_t>(1100000000 / sub);
        return std::vector<ConvertJob>{ConvertJob::Make("typo", "typo", "Layer_1", o, false, 0, 0)};
    };
    const std::string said = (m_dir.path() / "refusal.txt").string();
    auto underLimit = [&](const std::vector<ConvertJob>& list) {
        return travine::test::RunWithFileSizeLimit(
            [&] {
                std::ifstream statm("/proc/self/statm");
                uint64_t pages = 0;
                statm >> pages;
                const rlimit limit{pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) + (uint64_t(1) << 30),
                                   RLIM_INFINITY};
                if (::setrlimit(RLIMIT_AS, &limit) != 0) return false;
                const BatchResult r = ConvertBatch(list, nullptr, "typo", 2).Run();
                std::ofstream(said) << r.refusal;
                return r.exported.code == 0 && r.refusal.empty();
            },
            travine::test::kNoFileSizeLimit, 120000);
    };
    travine::test::ChildOutcome first = underLimit(jobs(1000000));
    ASSERT_EQ(first.kind, travine::test::ChildOutcome::Succeeded) << first.detail << travine::test::ReadFile(said);
    const std::string file = DbFile("typo");
    const std::string before = travine::test::ReadFile(file);
    EXPECT_EQ(Count(file, "SELECT count(*) FROM t_exposure_graphic;"), 12000);

    const CutEstimate e = ConvertBatch::Estimate(jobs(50000), "typo");
    EXPECT_EQ(e.shapes, 3000u);
    EXPECT_EQ(e.outside, 0u);
    EXPECT_EQ(e.figures, 3000.0 * 40 * 40);
    travine::test::ChildOutcome typo = underLimit(jobs(50000));
    EXPECT_EQ(typo.kind, travine::test::ChildOutcome::Failed) << typo.detail;
    const std::string refusal = travine::test::ReadFile(said);
    EXPECT_EQ(refusal.rfind("切割需要约 12.00 GB 内存，当前可用 ", 0), 0u) << refusal;
    const std::string end = " GB，未切割";
    EXPECT_TRUE(refusal.size() > end.size() && refusal.substr(refusal.size() - end.size()) == end) << refusal;
    EXPECT_TRUE(travine::test::ReadFile(file) == before) << "the previous cut changed";
    ZRGeomSegShapes cut("typo", "Cut_typoLLayer1");
    EXPECT_EQ(cut.GetShapeCount(), 12000);
}

// A cut's progress reaches 100 once, last, when the file holds its export; until then it stays
// below (the commit and the save follow the last export).
TEST_F(CutTest, ProgressReaches100OnlyOnceTheFileIsWritten) {
    std::string first;
    ASSERT_NO_FATAL_FAILURE(CutOnce(first));
    const std::string file = DbFile("chip");
    class Probe : public ProgressCallbackPercents {
    public:
        explicit Probe(std::string f) : file(std::move(f)) {}
        void OnProgress(double percent) override {
            std::lock_guard<std::mutex> lock(mutex);
            // The sub-field size the file's export holds when 100 arrives.
            seen.emplace_back(percent, percent < 100 ? "" : FileScalar(file, "SELECT max(subSize) FROM t_exposure_layer;"));
        }
        std::string file;
        std::mutex mutex;
        std::vector<std::pair<double, std::string>> seen;
    } probe(file);
    const std::string firstSub = FileScalar(file, "SELECT max(subSize) FROM t_exposure_layer;");
    std::vector<ConvertJob> jobs = Jobs(true);
    for (ConvertJob& j : jobs) {
        j.options.subFieldWidth = j.options.subFieldHeight = 500000;
        j.options.subFieldCountX = static_cast<int16_t>(j.options.mainFieldWidth / 500000);
        j.options.subFieldCountY = static_cast<int16_t>(j.options.mainFieldHeight / 500000);
    }
    ASSERT_EQ(ConvertBatch(jobs, &probe, "chip", 2).Run().exported.code, 0);
    ASSERT_FALSE(probe.seen.empty());
    EXPECT_EQ(probe.seen.back().first, 100.0);
    EXPECT_EQ(probe.seen.back().second, FileScalar(file, "SELECT max(subSize) FROM t_exposure_layer;"));
    EXPECT_NE(probe.seen.back().second, firstSub);
    for (size_t i = 0; i + 1 < probe.seen.size(); ++i) EXPECT_LT(probe.seen[i].first, 100.0) << i;
}

// The figure is over every job of the cut: 200 small jobs on 2 workers pass each tenth before
// the end, rising all the way (the mean over the jobs started so far stood at 90 from the end of
// the first jobs on).
TEST_F(CutTest, MergedProgress) {
    MakeProject();
    {
        Recorder rec;
        const std::vector<ConvertJob> jobs = Grid({"Layer_1"}, 10, 20, 400000, 200000, 200000);
        const BatchResult r = ConvertBatch(jobs, &rec, "chip", 2).Run();
        ASSERT_EQ(r.exported.code, 0);
        ASSERT_GE(rec.values.size(), 11u);
        EXPECT_EQ(rec.values.back(), 100.0);
        EXPECT_TRUE(std::is_sorted(rec.values.begin(), rec.values.end()));
        for (int tenth = 1; tenth <= 9; ++tenth) {
            const auto at = std::find_if(rec.values.begin(), rec.values.end(), [&](double v) { return v >= tenth * 10.0; });
            ASSERT_NE(at, rec.values.end()) << tenth;
            EXPECT_LT(*at, (tenth + 1) * 10.0) << "a jump over " << tenth * 10 + 10;
        }
    }
    {
        Recorder rec;
        ConvertBatch batch({}, &rec, "chip", 1);
        ConverterCallBack* cb = batch.RegisterCallback();
        cb->OnProgress(1, 0.005 / ConvertBatch::kConvertShare);
        EXPECT_TRUE(rec.values.empty());
        cb->OnProgress(1, 0.02 / ConvertBatch::kConvertShare);
        cb->OnProgress(1, 0.025 / ConvertBatch::kConvertShare);  // 0.005 above the last report
        cb->OnProgress(1, 0.031 / ConvertBatch::kConvertShare);
        ASSERT_EQ(rec.values.size(), 2u);
        EXPECT_NEAR(rec.values[0], 0.02, 1e-12);
        EXPECT_NEAR(rec.values[1], 0.031, 1e-12);
    }
    {
        // No job: no export (code 3), no file, and 100.
        Recorder rec;
        BatchResult r = ConvertBatch({}, &rec, "nothing", 2).Run();
        EXPECT_EQ(r.exported.code, 3);
        EXPECT_FALSE(std::filesystem::exists(DbFile("nothing")));
        EXPECT_EQ(rec.values, (std::vector<double>{100.0}));
    }
    {
        m_dir.writeFile("db/junk.db", "not a database");
        BatchResult r = ConvertBatch(Jobs(false), nullptr, "junk", 2).Run();
        EXPECT_EQ(r.jobs[0].code, ZRErrDatabase);
        EXPECT_EQ(r.exported.code, 3);
        EXPECT_EQ(travine::test::ReadFile(DbFile("junk")), "not a database");
    }
}

// A result table written by the test: shapes in chosen sub-fields, numbered as the converter does.
class ExportTableTest : public CutTest {
protected:
    int64_t Put(ZRGeomSegShapes& set, int64_t id, int64_t xNum, int64_t yNum) {
        EXPECT_GT(id, 0);
        set.GetDBLib()->Exec("UPDATE R SET xNum = " + std::to_string(xNum) + ", yNum = " + std::to_string(yNum) +
                             " WHERE id = " + std::to_string(id) + ";");
        return id;
    }
};

TEST_F(ExportTableTest, SubFieldOrderDwellAndFigures) {
    const int64_t s = 1000000;
    {
        ZRGeomSegShapes set("exp", "R");
        ZRDBLib* lib = set.GetDBLib();
        ASSERT_EQ(lib->Exec("ALTER TABLE R ADD COLUMN xNum INTEGER;"), SQLITE_OK);
        ASSERT_EQ(lib->Exec("ALTER TABLE R ADD COLUMN yNum INTEGER;"), SQLITE_OK);
        auto rect = [](int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
            return ZRPath64{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}};
        };
        Put(set, set.AddPolygon(rect(2 * s + 1000, 2000, 2 * s + 5000, 3000), 0.0000004, ""), 2, 0);
        Put(set, set.AddPolygon({{0, s}, {4000, s}, {1000, s + 3000}, {0, s}}, 1, ""), 0, 1);
        // Parallelograms: with horizontal sides an x trapezoid, with vertical sides a y trapezoid.
        Put(set, set.AddPolygon({{0, s}, {4000, s}, {5000, s + 2000}, {1000, s + 2000}, {0, s}}, 1, ""), 0, 1);
        Put(set, set.AddPolygon({{0, s}, {10000, s + 5000}, {10000, s + 15000}, {0, s + 10000}, {0, s}}, 1, ""), 0, 1);
        Put(set, set.AddPolygon({{s + 4000, s}, {s + 4000, s + 3000}, {s, s + 1000}, {s + 4000, s}}, 1, ""), 1, 1);
        // Row 1, column 2: a turned square (left out) and an ellipse (no geometry).
        Put(set, set.AddPolygon({{2 * s + 2000, s}, {2 * s + 4000, s + 2000}, {2 * s + 2000, s + 4000}, {2 * s, s + 2000},
                                 {2 * s + 2000, s}},
                                1, ""),
            2, 1);
        Put(set, set.AddEllipse({2 * s + 500000, s + 500000}, 200000, 100000, 0.5, 1, ""), 2, 1);
        set.AddPoint({5, 5}, 1, "");  // no sub-field numbers: not exported
        ASSERT_TRUE(set.SaveMemoryDb());
    }
    ConvertJob job = ConvertJob::Make("exp", "exp", "Layer_4", Field(0, 4000000), false, 0, 0);
    job.resultTable = "R";
    ExportResult r = ExposureExporter({job}).Run();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.figuresLeftOut, 1);
    // It is named by layer, main field, sub-field and first point.
    ASSERT_EQ(r.leftOut.size(), 1u);
    EXPECT_EQ((std::vector<int64_t>{r.leftOut[0].layerId, r.leftOut[0].mainCol, r.leftOut[0].subCol, r.leftOut[0].subRow,
                                    r.leftOut[0].x, r.leftOut[0].y}),
              (std::vector<int64_t>{4, 0, 2, 1, 2 * s + 2000, s}));
    EXPECT_EQ(r.figuresPerLayer, (std::map<int64_t, int64_t>{{4, 6}}));
    const std::string file = DbFile("exp");
    EXPECT_EQ(FileScalar(file, "SELECT group_concat(rowIndex || ':' || colIndex || ':' || dwellX || ':' || dwellY || ':' || size, "
                               "' ') FROM (SELECT * FROM t_exposure_subfield ORDER BY id);"),
              "0:2:2500000:500000:1000000 1:0:500000:1500000:1000000 1:1:1500000:1500000:1000000 "
              "1:2:2500000:1500000:1000000");
    EXPECT_EQ(FileScalar(file, "SELECT group_concat(type || ' ' || X || ' ' || Y || ' ' || X1 || ' ' || Y1 || ' ' || X2 || ' ' || "
                               "Y2 || ' ' || subRow || subCol || ' ' || dose, ', ') FROM (SELECT * FROM t_exposure_graphic ORDER BY id);"),
              std::to_string(FigureCode::Rectangle) + " 0 0 1 2 4 1 02 0, " + std::to_string(FigureCode::XTrapezoid) +
                  " 4 1 0 0 1 3 10 1, " + std::to_string(FigureCode::XTrapezoid) + " 4 5 0 0 1 2 10 1, " +
                  std::to_string(FigureCode::YTrapezoid) + " 10 15 0 0 10 5 10 1, " +
                  std::to_string(FigureCode::YTrapezoid) + " 1 3 0 1 4 0 11 1, 0 0 0 0 0 0 0 12 1");

    // Sub-fields that are not square: rows are placed by the height, as the converter numbers
    // them; the main field starts at the field origin.
    job.options.subFieldHeight = 500000;
    job.options.fieldOriginX = 7000;
    ASSERT_EQ(ExposureExporter({job}).Run().code, 0);
    EXPECT_EQ(FileScalar(file, "SELECT dwellY FROM t_exposure_subfield WHERE rowIndex = 1 AND colIndex = 0;"), "750000");
    EXPECT_EQ(FileScalar(file, "SELECT startX || ' ' || startY FROM t_exposure_mainfield;"), "7000 0");
    const int64_t now = std::time(nullptr);
    for (const char* table : {"t_exposure_layer", "t_exposure_mainfield", "t_exposure_subfield", "t_exposure_graphic"}) {
        EXPECT_EQ(FileScalar(file, std::string("SELECT count(*) FROM ") + table + " WHERE createTime != updateTime OR typeof(createTime) != 'integer';"), "0") << table;
        EXPECT_NEAR(std::stoll(FileScalar(file, std::string("SELECT min(createTime) FROM ") + table + ";")), now, 5) << table;
    }
}

TEST_F(ExportTableTest, AFailedInsertKeepsThePreviousExport) {
    ZRGeomSegShapes set("fail", "R");
    ZRDBLib* lib = set.GetDBLib();
    ASSERT_EQ(lib->Exec("ALTER TABLE R ADD COLUMN xNum INTEGER; ALTER TABLE R ADD COLUMN yNum INTEGER;"), SQLITE_OK);
    Put(set, set.AddPoint({10, 10}, 1, ""), 0, 0);
    ConvertJob job = ConvertJob::Make("fail", "fail", "Layer_1", Field(0, 4000000), false, 0, 0);
    job.resultTable = "R";
    ASSERT_EQ(ExposureExporter({job}).Run().code, 0);
    Put(set, set.AddPoint({20, 20}, 1, ""), 0, 0);
    // Figure rows can no longer be written on this connection.
    auto deny = [](void*, int action, const char* table, const char*, const char*, const char*) {
        return action == SQLITE_INSERT && table && std::string(table) == "t_exposure_graphic" ? SQLITE_DENY : SQLITE_OK;
    };
    sqlite3_set_authorizer(lib->GetDb(), deny, nullptr);
    ExportResult failed = ExposureExporter({job}).Run();
    sqlite3_set_authorizer(lib->GetDb(), nullptr, nullptr);
    EXPECT_EQ(failed.code, ZRErrInsert);
    EXPECT_EQ(FileScalar(DbFile("fail"), "SELECT count(*) FROM t_exposure_graphic;"), "1");
    std::string inCopy;
    ASSERT_EQ(lib->QueryScalar("SELECT count(*) FROM t_exposure_graphic;", inCopy), 0);
    EXPECT_EQ(inCopy, "1");
    EXPECT_EQ(ExposureExporter({job}).Run().code, 0);
    EXPECT_EQ(FileScalar(DbFile("fail"), "SELECT count(*) FROM t_exposure_graphic;"), "2");
}

TEST(FigureClassification, Cases) {
    struct Case {
        const char* name;
        std::shared_ptr<ZRShapeInterface> shape;
        bool placed;
        int64_t type, X, Y, X1, Y1, X2, Y2, inside, outside;
    };
    auto poly = [](ZRPath64 p) { return std::make_shared<ZRPolygon>(p, 1.0); };
    const Case cases[] = {
        {"rectangle", poly({{1000, 2000}, {5000, 2000}, {5000, 3000}, {1000, 3000}, {1000, 2000}}), true,
         FigureCode::Rectangle, 0, 0, 1, 2, 4, 1, 0, 0},
        {"triangle, horizontal side", poly({{0, 0}, {4000, 0}, {1000, 3000}, {0, 0}}), true, FigureCode::XTrapezoid, 4, 1, 0,
         0, 1, 3, 0, 0},
        {"triangle, vertical side", poly({{4000, 0}, {4000, 3000}, {0, 1000}, {4000, 0}}), true, FigureCode::YTrapezoid, 1,
         3, 0, 1, 4, 0, 0, 0},
        {"parallelogram, horizontal sides", poly({{0, 0}, {4000, 0}, {5000, 2000}, {1000, 2000}, {0, 0}}), true,
         FigureCode::XTrapezoid, 4, 5, 0, 0, 1, 2, 0, 0},
        {"parallelogram, vertical sides", poly({{0, 0}, {10000, 5000}, {10000, 15000}, {0, 10000}, {0, 0}}), true,
         FigureCode::YTrapezoid, 10, 15, 0, 0, 10, 5, 0, 0},
        {"turned square", poly({{2000, 0}, {4000, 2000}, {2000, 4000}, {0, 2000}, {2000, 0}}), false, 0, 0, 0, 0, 0, 0, 0, 0,
         0},
        {"pentagon", poly({{0, 0}, {4000, 0}, {5000, 2000}, {2000, 4000}, {0, 2000}, {0, 0}}), false, 0, 0, 0, 0, 0, 0, 0, 0,
         0},
        // Two corners 0.7 nm apart meet in whole nanometres: the triangle they leave.
        {"corners 0.7 nm apart", poly({{0, 0}, {10000000, 0}, {10000500, 500}, {5000000, 10000000}, {0, 0}}), true,
         FigureCode::XTrapezoid, 10000, 5000, 0, 0, 5000, 10000, 0, 0},
        // A corner 0.3 nm beside a side lies on it in whole nanometres: it is dropped.
        {"corner on a side after rounding",
         poly({{0, 0}, {10000000, 0}, {5000300, 5000000}, {0, 10000000}, {0, 0}}), true, FigureCode::XTrapezoid, 10000, 0,
         0, 0, 0, 10000, 0, 0},
        {"dot", std::make_shared<ZRPoint>(ZRPoint64(3500, 7900), 1.0), true, FigureCode::Dot, 3, 7, 0, 0, 0, 0, 0, 0},
        {"line", std::make_shared<ZRPolygonLine>(ZRPath64{{1000, 1000}, {9000, 2000}}, 1.0), true, FigureCode::PolygonLine,
         0, 0, 1, 1, 9, 2, 0, 0},
        {"polyline of 3", std::make_shared<ZRPolygonLine>(ZRPath64{{0, 0}, {1000, 0}, {1000, 1000}}, 1.0), false, 0, 0, 0, 0,
         0, 0, 0, 0, 0},
        {"circle", std::make_shared<ZRCircle>(ZRPoint64(50000, 60000), 25000.0, 1.0), true, FigureCode::Ellipse, 50, 60, 0,
         0, 0, 0, 0, 25},
        {"ring", std::make_shared<ZRRing>(ZRPoint64(50000, 60000), 10000.0, 25000.0, 1.0), true, FigureCode::CircleArc, 50,
         60, 0, 0, 0, 0, 10, 25},
        {"ellipse", std::make_shared<ZREllipse>(ZRPoint64(50000, 60000), 30000.0, 10000.0, 0.2, 1.0), true, 0, 0, 0, 0, 0, 0,
         0, 0, 0},
    };
    for (const Case& c : cases) {
        GraphicRow row;
        EXPECT_EQ(ClassifyFigure(*c.shape, row), c.placed) << c.name;
        if (!c.placed) continue;
        EXPECT_EQ(std::vector<int64_t>({row.type, row.X, row.Y, row.X1, row.Y1, row.X2, row.Y2, row.insideRadius,
                                        row.outsideRadius}),
                  std::vector<int64_t>({c.type, c.X, c.Y, c.X1, c.Y1, c.X2, c.Y2, c.inside, c.outside}))
            << c.name;
    }
    // A piece 0.03 nm high has no area in whole nanometres; a pentagon has, but no record.
    bool noArea = false;
    GraphicRow sliver;
    EXPECT_FALSE(ClassifyFigure(ZRPolygon({{164666, 266368}, {90795, 266368}, {90693, 266338}, {164713, 266338},
                                           {164666, 266368}}, 1.0),
                                sliver, &noArea));
    EXPECT_TRUE(noArea);
    EXPECT_FALSE(ClassifyFigure(*cases[6].shape, sliver, &noArea));
    EXPECT_FALSE(noArea);

    // Coordinates are relative to the sub-field corner.
    GraphicRow row;
    row.subOriginX = 1000000;
    row.subOriginY = 2000000;
    ASSERT_TRUE(ClassifyFigure(ZRPoint(ZRPoint64(1003000, 2004999), 1.0), row));
    EXPECT_EQ(row.X, 3);
    EXPECT_EQ(row.Y, 4);
}

// The estimate reads a box from every form a layer's geometry takes: a polygon's blob, a
// circle's centre and radius, and a point in SpatiaLite's short form, whose blob has no box
// in it (asked of SpatiaLite).
TEST_F(CutTest, TheEstimateReadsTheBoxOfEveryGeometryForm) {
    {
        ZRGeomSegShapes set("forms", "forms_Layer_1");
        ASSERT_GT(set.AddPolygon({{500000, 500000}, {1500000, 500000}, {1500000, 1500000}, {500000, 500000}}, 1, ""), 0);
        ASSERT_GT(set.AddCircle({2500000, 2500000}, 200000, 1, ""), 0);
        ZRDBLib& lib = *set.GetDBLib();
        std::string tiny;
        ASSERT_EQ(lib.Exec("SELECT EnableTinyPoint();"), SQLITE_OK);
        ASSERT_EQ(lib.Exec("INSERT INTO forms_Layer_1 (type, dose, centerX, centerY, geometry) VALUES ('Point', 1, "
                           "4500000, 3500000, MakePoint(4500000, 3500000, 3857));"),
                  SQLITE_OK);
        ASSERT_EQ(lib.QueryScalar("SELECT hex(substr(geometry, 1, 2)) FROM forms_Layer_1 WHERE type = 'Point';", tiny), 0);
        ASSERT_EQ(tiny, "0081");  // no box in the blob
        ASSERT_TRUE(set.SaveMemoryDb());
    }
    for (const auto& [width, outside] : {std::pair{int64_t{5000000}, 0u}, {int64_t{4000000}, 1u}, {int64_t{2000000}, 2u}}) {
        SCOPED_TRACE(width);
        ZRGeomSegConvertOptions o = Field(0, width);
        o.subFieldCountX = static_cast<int16_t>(width / 1000000);
        const CutEstimate e = ConvertBatch::Estimate({ConvertJob::Make("forms", "forms", "Layer_1", o, false, 0, 0)}, "forms");
        EXPECT_TRUE(e.complete);
        EXPECT_EQ(e.shapes, 3u);
        EXPECT_EQ(e.outside, outside);
    }
}

}  // namespace

namespace {

// The cut's estimate counts the sub fields each shape's outline and inside cross: a 45-degree
// path was estimated by its box (some 20 times the figures it makes here, a 4 mm frame 14 times),
// a hole array at a figure per hole and sub field (a 20th); each now lies within 2x of the
// figures the cut exports.
TEST_F(CutTest, TheEstimateFollowsTheFiguresTheCutMakes) {
    using namespace figure_layouts;
    struct Case {
        const char* item;
        std::function<Layout(ZRGeomSegShapes&)> make;
    } cases[] = {
        {"Layer_1", [](ZRGeomSegShapes& s) { return Diagonal(s, 150 * kUm); }},
        {"Layer_2", [](ZRGeomSegShapes& s) { return KeyholeFrame(s, 100 * kUm); }},
        {"Layer_3", [](ZRGeomSegShapes& s) { return Crystal(s, 12); }},
    };
    for (const Case& c : cases) {
        Layout layout;
        {
            ZRGeomSegShapes set("shapes", ConvertJob::SourceTableName("shapes", c.item));
            layout = c.make(set);
            ASSERT_TRUE(set.SaveMemoryDb());
        }
        SCOPED_TRACE(layout.name);
        const std::vector<ConvertJob> jobs{ConvertJob::Make("shapes", "shapes", c.item, layout.options, false, 0, 0)};
        const CutEstimate e = ConvertBatch::Estimate(jobs, "shapes");
        const BatchResult r = ConvertBatch(jobs, nullptr, "shapes", 2).Run();
        ASSERT_EQ(r.exported.code, 0) << r.refusal;
        const double made = static_cast<double>(r.exported.figuresWritten);
        EXPECT_GT(made, 0);
        EXPECT_LE(e.figures, 2 * made);
        EXPECT_GE(e.figures, made / 2);
        EXPECT_EQ(e.inside, 1u * static_cast<unsigned>(e.shapes));
    }
}

}  // namespace

namespace {

class CutRoomTest : public CutTest {
protected:
    // Layer 1 of "holes": a crystal of 64-vertex holes at 0.4 um over side x side, cut before over
    // a corner of 2 x 2 um only (a few holes): the previous cut a stopped cut must leave.
    void MakeHoles(int side) {
        {
            ZRGeomSegShapes set("holes", "holes_Layer_1");
            full = figure_layouts::Crystal(set, side).options;
            ASSERT_TRUE(set.SaveMemoryDb());
        }
        ZRGeomSegConvertOptions corner = full;
        corner.mainFieldSizeX = corner.mainFieldSizeY = 2 * figure_layouts::kUm;
        corner.subFieldCountX = corner.subFieldCountY = 2;
        ConvertBatch first({ConvertJob::Make("holes", "holes", "Layer_1", corner, false, 0, 0)}, nullptr, "holes", 2);
        first.outsideQuestion = [](uint64_t) { return true; };
        const BatchResult r = first.Run();
        ASSERT_EQ(r.exported.code, 0) << r.refusal << r.commitError;
        ASSERT_GT(r.exported.figuresWritten, 0);
        before = travine::test::ReadFile(DbFile("holes"));
    }
    // The whole crystal cut on the estimate's say-so whatever the room: true when it stopped with
    // the words that begin with `words` and left the file as it was; said holds what it said.
    bool CutStops(const std::string& words) {
        ConvertBatch batch({ConvertJob::Make("holes", "holes", "Layer_1", full, false, 0, 0)}, nullptr, "holes", 2);
        batch.estimateHookForTesting = [](CutEstimate& e) { e.memory = e.disk = 0; };
        const BatchResult r = batch.Run();
        std::ofstream(said()) << r.refusal << "|" << r.commitError << "|" << r.exported.code;
        const std::string end = " GB，未切割";
        return r.refusal.rfind(words, 0) == 0 && r.refusal.size() > end.size() &&
               r.refusal.compare(r.refusal.size() - end.size(), end.size(), end) == 0 && !r.cancelled &&
               r.exported.figuresWritten == 0 && travine::test::ReadFile(DbFile("holes")) == before;
    }
    std::string said() const { return (m_dir.path() / "said.txt").string(); }
    ZRGeomSegConvertOptions full;
    std::string before;
};

// A cut that outgrows the address space left to it (ulimit -v), whatever its estimate said, stops
// before an allocation fails, says so with the memory there was, and leaves the previous cut byte
// for byte: it ended on std::bad_alloc, the process with it. 10^4 holes make some 3 x 10^5
// figures, about 0.8 GB; the limit leaves 300 MB above what the process maps.
TEST_F(CutRoomTest, ACutThatOutgrowsTheMemoryStopsCleanly) {
    ASSERT_NO_FATAL_FAILURE(MakeHoles(100));
    const travine::test::ChildOutcome limited = travine::test::RunWithFileSizeLimit(
        [&] {
            std::ifstream statm("/proc/self/statm");
            uint64_t pages = 0;
            statm >> pages;
            const rlimit limit{pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) + (uint64_t(300) << 20), RLIM_INFINITY};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) return false;
            return CutStops("切割需要的内存超过当前可用 ");
        },
        travine::test::kNoFileSizeLimit, 170000);
    EXPECT_EQ(limited.kind, travine::test::ChildOutcome::Succeeded) << limited.detail << ": " << travine::test::ReadFile(said());
    EXPECT_TRUE(travine::test::ReadFile(DbFile("holes")) == before) << "the previous cut changed";
}

// A cut whose results outgrow the db folder's disk (a small tmpfs) stops before the save runs
// out of room, says so with the room there is, and leaves the previous cut byte for byte: it
// failed after the cut with code 35. 1,600 holes make some 5 x 10^4 figures, about 15 MB of file.
TEST_F(CutRoomTest, ACutThatOutgrowsTheDiskStopsCleanly) {
    ASSERT_NO_FATAL_FAILURE(MakeHoles(40));
    const travine::test::ChildOutcome small =
        travine::test::RunOnFullTmpfs(m_dir.path() / "db", 6u << 20, [&] { return CutStops("切割需要的磁盘空间超过当前可用 "); });
    if (small.kind == travine::test::ChildOutcome::Refused) {
        std::puts(("tmpfs not available: " + small.detail).c_str());
    } else {
        EXPECT_EQ(small.kind, travine::test::ChildOutcome::Succeeded) << small.detail << ": " << travine::test::ReadFile(said());
    }
    EXPECT_TRUE(travine::test::ReadFile(DbFile("holes")) == before) << "the previous cut changed";
}

// A region that holds none of the layer's shapes says so before any job starts, and the previous
// cut and export stay unless the operator goes on; the question of shapes outside is not asked
// then. It asked only of the shapes outside, and 继续 wrote an empty export over the last one.
TEST_F(CutTest, AnEmptyRegionSaysSoAndKeepsThePreviousCut) {
    std::string first;
    ASSERT_NO_FATAL_FAILURE(CutOnce(first));
    const std::string file = DbFile("chip");
    const std::string bytes = travine::test::ReadFile(file);
    ZRGeomSegConvertOptions away = Field(50000000, 4000000);  // far right of every shape
    const std::vector<ConvertJob> jobs{ConvertJob::Make("chip", "chip", "Layer_1", away, false, 0, 0)};
    EXPECT_EQ(ConvertBatch::Estimate(jobs, "chip").inside, 0u);
    int emptyAsked = 0, outsideAsked = 0;
    auto run = [&](bool goOn) {
        ConvertBatch batch(jobs, nullptr, "chip", 2);
        batch.emptyQuestion = [&] {
            ++emptyAsked;
            return goOn;
        };
        batch.outsideQuestion = [&](uint64_t) {
            ++outsideAsked;
            return true;
        };
        return batch.Run();
    };
    BatchResult r = run(false);
    EXPECT_TRUE(r.emptyRegion);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(emptyAsked, 1);
    EXPECT_EQ(outsideAsked, 0);
    EXPECT_TRUE(travine::test::ReadFile(file) == bytes) << "the previous cut changed";
    // Without anyone to ask, nothing is cut either.
    r = ConvertBatch(jobs, nullptr, "chip", 2).Run();
    EXPECT_TRUE(r.emptyRegion && r.cancelled);
    EXPECT_TRUE(travine::test::ReadFile(file) == bytes) << "the previous cut changed";
    // Confirmed: the layer's export is empty.
    r = run(true);
    EXPECT_EQ(emptyAsked, 2);
    ASSERT_EQ(r.exported.code, 0);
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(r.exported.figuresWritten, 0);
    // A region with a shape in it asks nothing of the kind.
    emptyAsked = 0;
    ConvertBatch inside(Jobs(false), nullptr, "chip", 2);
    inside.emptyQuestion = [&] { return ++emptyAsked, false; };
    EXPECT_EQ(inside.Run().exported.code, 0);
    EXPECT_EQ(emptyAsked, 0);
}

}  // namespace
namespace {

// A job's progress moves on while its rows are gathered, its figures classified, put in place
// and exported, about half of a cut's time: it stood at 90 % from the end of the conversion,
// then jumped to 95 and 100.
TEST_F(CutTest, ProgressMovesThroughTheExport) {
    figure_layouts::Layout layout;
    {
        ZRGeomSegShapes set("holes", "holes_Layer_1");
        layout = figure_layouts::Crystal(set, 40);  // some 5 x 10^4 figures
        ASSERT_TRUE(set.SaveMemoryDb());
    }
    Recorder rec;
    ConvertBatch batch({ConvertJob::Make("holes", "holes", "Layer_1", layout.options, false, 0, 0)}, &rec, "holes", 2);
    size_t converted = 0;  // reports when the converter's last step ended
    batch.stepHookForTesting = [&](const ConvertJob&, int32_t) {
        std::lock_guard<std::mutex> lock(rec.mutex);
        converted = rec.values.size();
    };
    const BatchResult r = batch.Run();
    ASSERT_EQ(r.exported.code, 0);
    ASSERT_GT(r.exported.figuresWritten, 40000);
    ASSERT_FALSE(rec.values.empty());
    EXPECT_EQ(rec.values.back(), 100.0);
    EXPECT_TRUE(std::is_sorted(rec.values.begin(), rec.values.end()));
    const std::vector<double> after(rec.values.begin() + static_cast<std::ptrdiff_t>(converted), rec.values.end());
    EXPECT_GE(after.size(), 10u);
    for (size_t k = 1; k < after.size(); ++k) EXPECT_LE(after[k] - after[k - 1], 10.0) << "from " << after[k - 1];
}

}  // namespace
