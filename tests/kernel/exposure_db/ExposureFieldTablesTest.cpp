// Layers, main fields, sub fields and shapes of a converted layer.

#include "ExposureDbFixture.h"
#include "support/FullDisk.h"

#include "exposure_db/ExposureFieldRows.h"
#include "exposure_db/ExposureTableSet.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

using namespace Travine;

namespace travine::test {
namespace {

using Cell = std::pair<uint64_t, uint64_t>;  // (rowIndex, colIndex)

const std::vector<Cell> kSerpentine3x3 = {{0, 0}, {0, 1}, {0, 2}, {1, 2}, {1, 1}, {1, 0}, {2, 0}, {2, 1}, {2, 2}};

std::vector<Cell> Shuffled3x3(unsigned seed)
{
    std::vector<Cell> cells = kSerpentine3x3;
    std::shuffle(cells.begin(), cells.end(), std::mt19937(seed));
    return cells;
}

template <class Row>
std::vector<Cell> CellsOf(const std::vector<Row>& rows)
{
    std::vector<Cell> out;
    for (const Row& r : rows)
        out.emplace_back(r.rowIndex, r.colIndex);
    return out;
}

ExposureGraphicTable Shape(uint64_t layerId, uint64_t subId, uint32_t x)
{
    ExposureGraphicTable g;
    g.layerId = layerId;
    g.subId = subId;
    g.type = EXPOSURE_GRAPHIC_DOT;
    g.X = x;
    g.Y = x + 1;
    return g;
}

// Makes every insert into the table whose column holds value fail, as a full disk would.
void RefuseInserts(SQLite::Database& raw, const std::string& table, const std::string& column, int64_t value)
{
    raw.exec("CREATE TRIGGER refuse_" + table + " BEFORE INSERT ON " + table + " WHEN NEW." + column +
             " = " + std::to_string(value) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
}

}  // namespace

// The indexes of the table over (subId, id), by any name.
int SubFieldIndexes(const std::string& table)
{
    SQLite::Database file(CDBManager::GetDatabasePath(), SQLite::OPEN_READONLY);
    SQLite::Statement list(file, "SELECT name FROM pragma_index_list(?)");
    list.bind(1, table);
    int found = 0;
    while (list.executeStep()) {
        SQLite::Statement info(file, "SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_info(?) ORDER BY seqno)");
        info.bind(1, list.getColumn(0).getString());
        found += info.executeStep() && info.getColumn(0).getString() == "subId,id" ? 1 : 0;
    }
    return found;
}

// The four tables of a conversion are replaced as a whole: the staged ones in place of those in
// use in one transaction, or none of them.
TEST_F(ExposureDbTest, StagedTablesReplaceTheTablesInUseAsAWholeOrNotAtAll)
{
    auto names = [] {
        std::vector<std::string> out;
        for (const auto& l : ExposureLayerDao::GetInstance()->SelectAll())
            out.push_back(l.layerName + ":" + std::to_string(ExposureGraphicDao::GetInstance()->CountByLayer(l.layerId)));
        return out;
    };
    auto stage = [](const std::string& layerName, uint64_t layerId, int shapes) {
        ExposureLayerTable layer;
        layer.layerName = layerName;
        layer.layerId = layerId;
        ASSERT_TRUE(ExposureLayerDao::GetStaged()->Insert(layer));
        std::vector<ExposureGraphicTable> rows(static_cast<size_t>(shapes));
        for (auto& r : rows)
            r.layerId = layerId;
        ASSERT_TRUE(ExposureGraphicDao::GetStaged()->InsertBatch(rows));
    };
    ExposureLayerTable old;
    old.layerName = "OLD";
    ASSERT_TRUE(ExposureLayerDao::GetInstance()->Insert(old));

    ASSERT_TRUE(BeginStagedExposureTables());
    stage("NEW", 3, 2);
    EXPECT_EQ(names(), (std::vector<std::string>{"OLD:0"}));  // staged rows are not in use yet
    ASSERT_TRUE(PutStagedExposureTablesInPlace());
    EXPECT_EQ(names(), (std::vector<std::string>{"NEW:2"}));
    auto db = CDBManager::GetInstance()->GetHandle();
    EXPECT_FALSE(db->TableExists(std::string(ExposureLayerDao::kTableName) + kStagedSuffix));
    EXPECT_EQ(SubFieldIndexes(ExposureGraphicDao::kTableName), 1);

    // Discarded: nothing changes. A staged set that cannot go in place (one table missing)
    // leaves every table in use as it was.
    ASSERT_TRUE(BeginStagedExposureTables());
    stage("THROWN", 4, 1);
    DiscardStagedExposureTables();
    EXPECT_EQ(names(), (std::vector<std::string>{"NEW:2"}));
    ASSERT_TRUE(BeginStagedExposureTables());
    stage("HALF", 5, 1);
    ASSERT_TRUE(ExposureSubFieldDao::GetStaged()->DropTable());
    EXPECT_FALSE(PutStagedExposureTablesInPlace());
    EXPECT_EQ(names(), (std::vector<std::string>{"NEW:2"}));
    EXPECT_TRUE(db->TableExists(ExposureSubFieldDao::kTableName));

    // The layers of a conversion that failed are marked in the rows in use, and cleared again.
    ASSERT_TRUE(MarkExposureLayersConverted({"NEW", "ABSENT"}, 3));
    EXPECT_EQ(ExposureLayerDao::GetInstance()->SelectAll().at(0).failedJobs, 3u);
    ASSERT_TRUE(MarkExposureLayersConverted({"NEW"}, 0));
    EXPECT_EQ(ExposureLayerDao::GetInstance()->SelectAll().at(0).failedJobs, 0u);
}

// The staged shape table has its (subId, id) index from the moment it is made, while the table
// in use holds the index's name, so that putting it in place builds no index over all its
// rows; conversion after conversion the table in use has that one index.
TEST_F(ExposureDbTest, TheStagedShapeTableIsIndexedAsItIsMade)
{
    const std::string staged = std::string(ExposureGraphicDao::kTableName) + kStagedSuffix;
    for (int conversion = 0; conversion < 3; ++conversion) {
        SCOPED_TRACE(conversion);
        ASSERT_TRUE(BeginStagedExposureTables());
        EXPECT_EQ(SubFieldIndexes(staged), 1);
        std::vector<ExposureGraphicTable> rows = {Shape(1, 7, 1), Shape(1, 7, 2)};
        ASSERT_TRUE(ExposureGraphicDao::GetStaged()->InsertBatch(rows));
        ASSERT_TRUE(PutStagedExposureTablesInPlace());
        EXPECT_EQ(SubFieldIndexes(ExposureGraphicDao::kTableName), 1);
        EXPECT_EQ(ExposureGraphicDao::GetInstance()->SelectBySubField(7).size(), 2u);
    }
    // The next start finds the index, whatever it is named, and adds none.
    ASSERT_TRUE(ExposureGraphicDao::GetInstance()->CreateTable());
    EXPECT_EQ(SubFieldIndexes(ExposureGraphicDao::kTableName), 1);
}

TEST_F(ExposureDbTest, InsertHandsNewIdsThroughTheSharedCellAndUpdateWritesByIdOnly)
{
    auto* dao = ExposureLayerDao::GetInstance();
    ExposureLayerTable first;
    first.layerId = 3;
    first.layerName = "metal \"1\" 100%\nend";
    first.dataUnit = "PM";
    first.graphicArea = UINT64_MAX;  // unsigned columns keep all 64 bits
    ExposureLayerTable copy = first;
    ASSERT_TRUE(dao->Insert(first));
    EXPECT_EQ(*first.lastInsertedRowID, 1);
    EXPECT_EQ(*copy.lastInsertedRowID, 1);
    EXPECT_EQ(first.id, 0u);  // the id comes through the cell
    ExposureLayerTable second;
    second.layerId = 4;
    ASSERT_TRUE(dao->Insert(second));
    EXPECT_EQ(*second.lastInsertedRowID, 2);

    auto rows = dao->SelectAll();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, 1u);
    EXPECT_EQ(rows[0].layerName, first.layerName);
    EXPECT_EQ(rows[0].graphicArea, UINT64_MAX);
    EXPECT_EQ(rows[0].createTime, first.createTime);
    EXPECT_GE(rows[0].updateTime, rows[0].createTime);
    EXPECT_EQ(rows[1].layerId, 4u);

    ExposureLayerTable updated = rows[0];
    updated.graphicNum = 77;
    ASSERT_TRUE(dao->Update(updated));
    ExposureLayerTable stranger = rows[1];
    stranger.id = 99;
    stranger.graphicNum = 5;
    EXPECT_TRUE(dao->Update(stranger));  // no row 99: nothing changes, still success
    rows = dao->SelectAll();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].graphicNum, 77u);
    EXPECT_EQ(rows[0].createTime, first.createTime);
    EXPECT_GE(rows[0].updateTime, rows[0].createTime);
    EXPECT_EQ(rows[1].graphicNum, 0u);

    // A conversion recreates the tables; ids start again at 1.
    ASSERT_TRUE(dao->DropTable());
    ASSERT_TRUE(dao->CreateTable());
    EXPECT_TRUE(dao->SelectAll().empty());
    ExposureLayerTable fresh;
    ASSERT_TRUE(dao->Insert(fresh));
    EXPECT_EQ(*fresh.lastInsertedRowID, 1);
}

TEST_F(ExposureDbTest, FailedInsertIsRolledBackAndLeavesTheCellAtZero)
{
    RefuseInserts(*Raw(), "t_exposure_subfield", "mainId", 13);
    ExposureSubFieldTable refused;
    refused.mainId = 13;
    EXPECT_FALSE(ExposureSubFieldDao::GetInstance()->Insert(refused));
    EXPECT_EQ(*refused.lastInsertedRowID, 0);
    EXPECT_EQ(ExposureSubFieldDao::GetInstance()->CountByLayer(0), 0);
    EXPECT_NE(LogText().find("db[100] error=Constraint:refused,sql=INSERT INTO \"t_exposure_subfield\""),
              std::string::npos);

    ExposureSubFieldTable accepted;
    accepted.mainId = 12;
    EXPECT_TRUE(ExposureSubFieldDao::GetInstance()->Insert(accepted));
    EXPECT_EQ(ExposureSubFieldDao::GetInstance()->CountByLayer(0), 1);
}

TEST_F(ExposureDbTest, MainAndSubFieldsComeBackInSerpentineOrder)
{
    auto* mains = ExposureMainFieldDao::GetInstance();
    auto* subs = ExposureSubFieldDao::GetInstance();
    for (const Cell& c : Shuffled3x3(7)) {
        ExposureMainFieldTable m;
        m.layerId = 5;
        m.rowIndex = c.first;
        m.colIndex = c.second;
        ASSERT_TRUE(mains->Insert(m));
    }
    ExposureMainFieldTable otherLayer;
    otherLayer.layerId = 6;
    ASSERT_TRUE(mains->Insert(otherLayer));
    EXPECT_EQ(CellsOf(mains->GetMainFields(5)), kSerpentine3x3);
    EXPECT_EQ(mains->CountByLayer(5), 9);
    EXPECT_EQ(mains->SelectByLayer(5).size(), 9u);
    EXPECT_EQ(mains->CountByLayer(7), 0);
    EXPECT_TRUE(mains->GetMainFields(7).empty());

    const uint64_t mainId = 4;
    for (const Cell& c : Shuffled3x3(11)) {
        ExposureSubFieldTable s;
        s.layerId = 5;
        s.mainId = mainId;
        s.rowIndex = c.first;
        s.colIndex = c.second;
        ASSERT_TRUE(subs->Insert(s));
        ExposureSubFieldTable neighbour = s;  // same grid under another main field
        neighbour.mainId = mainId + 1;
        neighbour.lastInsertedRowID = std::make_shared<int64_t>(0);
        ASSERT_TRUE(subs->Insert(neighbour));
    }
    EXPECT_EQ(CellsOf(subs->SelectByMainField(5, mainId)), kSerpentine3x3);
    EXPECT_TRUE(subs->SelectByMainField(6, mainId).empty());  // the main field of another layer
    EXPECT_EQ(subs->CountByLayer(5), 18);

    // One row of sub fields ascends; a second row descends.
    ExposureSubFieldTable s;
    s.layerId = 8;
    s.mainId = 1;
    for (const Cell& c : std::vector<Cell>{{1, 0}, {0, 2}, {1, 2}, {0, 0}, {1, 1}, {0, 1}}) {
        s.rowIndex = c.first;
        s.colIndex = c.second;
        ASSERT_TRUE(subs->Insert(s));
    }
    EXPECT_EQ(CellsOf(subs->SelectByMainField(8, 1)),
              (std::vector<Cell>{{0, 0}, {0, 1}, {0, 2}, {1, 2}, {1, 1}, {1, 0}}));
}

TEST_F(ExposureDbTest, ShapesComeBackPerSubFieldInInsertionOrderWithEveryColumn)
{
    auto* dao = ExposureGraphicDao::GetInstance();
    for (uint32_t i = 0; i < 6; ++i) {
        ExposureGraphicTable g = Shape(2, i % 2 == 0 ? 10 : 20, 100 - i);
        ASSERT_TRUE(dao->Insert(g));
    }
    ExposureGraphicTable circle;
    circle.layerId = 2;
    circle.mainId = 1;
    circle.mainRow = 2;
    circle.mainCol = 3;
    circle.subId = 30;
    circle.subRow = 4;
    circle.subCol = 5;
    circle.type = EXPOSURE_GRAPHIC_CIRCLE;
    circle.dose = static_cast<uint64_t>(int64_t{-3});  // a negative 16-bit dose widened with its sign
    circle.X = 4000000000u;
    circle.Y = 7;
    circle.outsideRadius = 250;
    ASSERT_TRUE(dao->Insert(circle));

    const auto even = dao->SelectBySubField(10);
    const auto odd = dao->SelectBySubField(20);
    ASSERT_EQ(even.size(), 3u);
    ASSERT_EQ(odd.size(), 3u);
    EXPECT_EQ((std::vector<uint32_t>{even[0].X, even[1].X, even[2].X}), (std::vector<uint32_t>{100, 98, 96}));
    EXPECT_EQ((std::vector<uint32_t>{odd[0].X, odd[1].X, odd[2].X}), (std::vector<uint32_t>{99, 97, 95}));
    EXPECT_TRUE(dao->SelectBySubField(40).empty());

    const auto back = dao->SelectBySubField(30);
    ASSERT_EQ(back.size(), 1u);
    const ExposureGraphicTable& c = back[0];
    EXPECT_EQ(c.id, 7u);
    EXPECT_EQ((std::vector<uint64_t>{c.layerId, c.mainId, c.mainRow, c.mainCol, c.subId, c.subRow, c.subCol, c.type}),
              (std::vector<uint64_t>{2, 1, 2, 3, 30, 4, 5, 0xA012}));
    EXPECT_EQ(static_cast<int64_t>(c.dose), -3);
    EXPECT_EQ((std::vector<uint32_t>{c.X, c.Y, c.insideRadius, c.outsideRadius, c.X1, c.Y1, c.X2, c.Y2}),
              (std::vector<uint32_t>{4000000000u, 7, 0, 250, 0, 0, 0, 0}));
    EXPECT_EQ(c.createTime, circle.createTime);

    EXPECT_EQ(dao->CountByLayer(2), 7);
    EXPECT_EQ(dao->SelectByLayer(2).size(), 7u);
    EXPECT_EQ(dao->CountByLayer(3), 0);
}

TEST_F(ExposureDbTest, BatchInsertWritesAllRowsOrNone)
{
    auto* dao = ExposureGraphicDao::GetInstance();
    std::vector<ExposureGraphicTable> rows;
    for (uint32_t i = 0; i < 1000; ++i)
        rows.push_back(Shape(1, 1 + i % 4, i));
    ASSERT_TRUE(dao->InsertBatch(rows));
    for (size_t i = 0; i < rows.size(); ++i)
        ASSERT_EQ(*rows[i].lastInsertedRowID, static_cast<int64_t>(i + 1));
    const auto sub3 = dao->SelectBySubField(3);
    ASSERT_EQ(sub3.size(), 250u);
    for (size_t k = 0; k < sub3.size(); ++k) {
        EXPECT_EQ(sub3[k].X, 4 * k + 2);
        EXPECT_EQ(sub3[k].id, 4 * k + 3);
    }

    RefuseInserts(*Raw(), "t_exposure_graphic", "X", 500);
    std::vector<ExposureGraphicTable> more;
    for (uint32_t i = 0; i < 1000; ++i)
        more.push_back(Shape(9, 9, i));
    EXPECT_FALSE(dao->InsertBatch(more));
    EXPECT_EQ(dao->CountByLayer(9), 0);
    EXPECT_EQ(*more[0].lastInsertedRowID, 0);
    EXPECT_EQ(dao->CountByLayer(1), 1000);
}

// A field's shape rows reach the staged table column for column, in order under their sub field,
// however many a sub field holds (rows go in many to a statement, a statement's rows running on
// from one sub field into the next), stamped; one refused row
// fails the whole field and leaves none of it.
TEST_F(ExposureDbTest, AStagedFieldKeepsEveryColumnOfItsShapesOrAnyNone)
{
    ASSERT_TRUE(BeginStagedExposureTables());
    const size_t counts[] = {0, 1, 31, 32, 33, 100, 300};
    auto field = [&](uint64_t layer) {
        std::vector<ExposureSubFieldRows> subs(std::size(counts));
        for (size_t k = 0; k < subs.size(); ++k) {
            subs[k].Row.layerId = layer;
            subs[k].Row.rowIndex = 7;
            subs[k].Row.colIndex = k;
            for (uint32_t i = 0; i < counts[k]; ++i) {
                const uint32_t v = static_cast<uint32_t>(k * 1000 + i) * 11;
                subs[k].Shapes.push_back({EXPOSURE_GRAPHIC_X_TRAPEZOID, -static_cast<int32_t>(i), v, v + 1, v + 2,
                                          v + 3, v + 4, v + 5, v + 6, 4000000000u - i});
            }
        }
        return subs;
    };
    ExposureMainFieldTable main;
    main.layerId = 3;
    main.rowIndex = 4;
    main.colIndex = 5;
    auto subs = field(3);
    ASSERT_TRUE(InsertStagedMainField(main, subs));
    auto* staged = ExposureGraphicDao::GetStaged();
    uint64_t lastId = 0;
    for (size_t k = 0; k < subs.size(); ++k) {
        const auto rows = staged->SelectBySubField(subs[k].Row.id);
        ASSERT_EQ(rows.size(), counts[k]) << k;
        for (size_t i = 0; i < rows.size(); ++i) {
            const ExposureGraphicTable& r = rows[i];
            const ExposureGraphicTable want = subs[k].Shapes[i].Row(main, subs[k].Row);
            EXPECT_GT(r.id, lastId);
            lastId = r.id;
            EXPECT_EQ(std::tie(r.layerId, r.mainId, r.mainRow, r.mainCol, r.subId, r.subRow, r.subCol),
                      std::tie(want.layerId, want.mainId, want.mainRow, want.mainCol, want.subId, want.subRow, want.subCol));
            EXPECT_EQ(std::tie(r.type, r.dose, r.X, r.Y, r.insideRadius, r.outsideRadius, r.X1, r.Y1, r.X2, r.Y2),
                      std::tie(want.type, want.dose, want.X, want.Y, want.insideRadius, want.outsideRadius, want.X1,
                               want.Y1, want.X2, want.Y2))
                << k << " " << i;
            EXPECT_EQ(static_cast<int64_t>(r.dose), -static_cast<int64_t>(i));
            EXPECT_GT(r.createTime, 0u);
            EXPECT_EQ(r.createTime, r.updateTime);
        }
    }

    const std::string shapes = std::string(ExposureGraphicDao::kTableName) + kStagedSuffix;
    // The 151st shape of the last sub field: inside a statement of many rows, after others.
    RefuseInserts(*Raw(), shapes, "X", static_cast<int64_t>((6 * 1000 + 150) * 11));
    ExposureMainFieldTable other;
    other.layerId = 8;
    auto refused = field(8);
    EXPECT_FALSE(InsertStagedMainField(other, refused));
    EXPECT_EQ(staged->CountByLayer(8), 0);
    EXPECT_EQ(staged->CountByLayer(3), 497);
}

// Fields handed in from many job threads all reach the staged tables, each sub field under its
// main field and each shape under both, also when the writer holds so few rows that the jobs
// wait for it; a transaction that fails loses the fields it held, and Finish names every one
// of them with its shapes, and no other.
TEST_F(ExposureDbTest, HandedFieldsAreWrittenWholeOrNamedAsNotWritten)
{
    ASSERT_TRUE(BeginStagedExposureTables());
    auto field = [](uint64_t layer, uint64_t col, size_t subCount) {
        ExposureMainFieldTable main;
        main.layerId = layer;
        main.colIndex = col;
        std::vector<ExposureSubFieldRows> subs(subCount);
        for (size_t k = 0; k < subCount; ++k) {
            subs[k].Row.layerId = layer;
            subs[k].Row.colIndex = k;
            for (uint32_t i = 0; i <= k; ++i)
                subs[k].Shapes.push_back(
                    ExposureShapeColumns::Of(Shape(layer, 0, static_cast<uint32_t>(col * 100 + k * 10 + i))));
        }
        return std::make_pair(main, subs);
    };
    {
        StagedFieldWriter writer(3);  // fewer shapes than one field holds: every Hand waits its turn
        std::vector<std::thread> jobs;
        for (uint64_t t = 0; t < 4; ++t)
            jobs.emplace_back([&, t] {
                for (uint64_t c = 0; c < 5; ++c) {
                    auto [main, subs] = field(1, t * 5 + c, 3);
                    writer.Hand("F" + std::to_string(t * 5 + c), main, subs);
                }
            });
        for (auto& j : jobs)
            j.join();
        EXPECT_TRUE(writer.Finish().empty());
    }
    auto raw = Raw();
    auto count = [&](const std::string& sql) {
        SQLite::Statement q(*raw, sql);
        return q.executeStep() ? q.getColumn(0).getInt64() : -1;
    };
    const std::string mains = std::string(ExposureMainFieldDao::kTableName) + kStagedSuffix;
    const std::string subs = std::string(ExposureSubFieldDao::kTableName) + kStagedSuffix;
    const std::string shapes = std::string(ExposureGraphicDao::kTableName) + kStagedSuffix;
    EXPECT_EQ(count("SELECT count(*) FROM " + mains), 20);
    EXPECT_EQ(count("SELECT count(*) FROM " + subs + " s JOIN " + mains + " m ON s.mainId = m.id"), 60);
    // A shape's X tells its field and sub field (col * 100 + sub * 10 + i).
    EXPECT_EQ(count("SELECT count(*) FROM " + shapes + " g JOIN " + subs + " s ON g.subId = s.id JOIN " + mains +
                    " m ON g.mainId = m.id AND s.mainId = m.id WHERE g.X / 100 = m.colIndex AND (g.X / 10) % 10 = s.colIndex"),
              120);

    RefuseInserts(*raw, subs, "layerId", 2);
    StagedFieldWriter writer;
    for (uint64_t c = 0; c < 3; ++c) {
        auto [main, rows] = field(2, c, 2);
        writer.Hand("L2C" + std::to_string(c), main, rows);
    }
    const auto failed = writer.Finish();
    ASSERT_EQ(failed.size(), 3u);
    for (size_t k = 0; k < failed.size(); ++k) {
        EXPECT_EQ(failed[k].Name, "L2C" + std::to_string(k));
        EXPECT_EQ(failed[k].Shapes, 3u);
    }
    EXPECT_EQ(count("SELECT count(*) FROM " + mains + " WHERE layerId = 2"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM " + mains), 20);
}

// The writer makes a field's shape rows itself or has them made apart and copies them in: the
// rows, ids and every column but the times, are those the fields written one by one get, also
// after rows the database gave ids to and that are gone again (it never gives an id twice); a
// field that fails leaves the fields after it whole.
TEST_F(ExposureDbTest, HandedFieldsGetTheRowsAndIdsOfFieldsWrittenOneByOne)
{
    auto field = [](uint64_t layer, uint64_t col, std::vector<uint32_t> counts) {
        ExposureMainFieldTable main;
        main.layerId = layer;
        main.rowIndex = 3;
        main.colIndex = col;
        std::vector<ExposureSubFieldRows> subs(counts.size());
        for (size_t k = 0; k < subs.size(); ++k) {
            subs[k].Row.layerId = layer;
            subs[k].Row.rowIndex = 2;
            subs[k].Row.colIndex = k;
            for (uint32_t i = 0; i < counts[k]; ++i) {
                const uint32_t v = static_cast<uint32_t>(col * 100000 + k * 1000 + i);
                subs[k].Shapes.push_back({EXPOSURE_GRAPHIC_Y_TRAPEZOID, -static_cast<int32_t>(i), v, v + 1, v + 2,
                                          v + 3, v + 4, v + 5, 4000000000u - i, v + 7});
            }
        }
        return std::make_pair(main, subs);
    };
    const std::string mains = std::string(ExposureMainFieldDao::kTableName) + kStagedSuffix;
    const std::string subTable = std::string(ExposureSubFieldDao::kTableName) + kStagedSuffix;
    const std::string shapes = std::string(ExposureGraphicDao::kTableName) + kStagedSuffix;
    // Two fields written, the second one's rows deleted again: every counter is above every id.
    auto begin = [&] {
        ASSERT_TRUE(BeginStagedExposureTables());
        for (uint64_t col : {0, 1}) {
            auto [main, subs] = field(9, col, {2, 3});
            ASSERT_TRUE(InsertStagedMainField(main, subs));
        }
        auto raw = Raw();
        for (const std::string& table : {shapes, subTable, mains})
            raw->exec("DELETE FROM " + table + " WHERE " + (table == mains ? "id" : "mainId") +
                      " = (SELECT max(id) FROM " + mains + ")");
    };
    // Every row of the tables but the times, in id order.
    auto rows = [&] {
        std::vector<std::vector<int64_t>> all;
        auto raw = Raw();
        for (const std::string& table : {mains, subTable, shapes}) {
            SQLite::Statement q(*raw, "SELECT * FROM " + table + " ORDER BY id");
            while (q.executeStep()) {
                all.emplace_back();
                for (int c = 0; c < q.getColumnCount(); ++c)
                    if (std::string(q.getColumnName(c)).find("Time") == std::string::npos)
                        all.back().push_back(q.getColumn(c).getInt64());
            }
        }
        return all;
    };
    // The third field is refused; the fourth holds more rows than the writer has made apart.
    const std::vector<std::vector<uint32_t>> counts = {{5, 0, 300}, {0}, {40, 2}, {70000, 3}, {1, 129, 128, 127}};
    begin();
    // One by one, the refused field written and its rows deleted: its ids are not given again.
    for (size_t f = 0; f < counts.size(); ++f) {
        auto [main, subs] = field(f == 2 ? 2 : 1, f, counts[f]);
        ASSERT_TRUE(InsertStagedMainField(main, subs));
    }
    auto raw = Raw();
    for (const std::string& table : {shapes, subTable, mains})
        raw->exec("DELETE FROM " + table + " WHERE layerId = 2");
    const auto oneByOne = rows();
    // The first field of layer 9 (8 rows), then 4 main fields, 10 sub fields and their shapes.
    ASSERT_EQ(oneByOne.size(), 8u + 4u + 10u + (305u + 70003u + 385u));

    begin();
    RefuseInserts(*Raw(), mains, "layerId", 2);
    {
        StagedFieldWriter writer;
        // The writer waits on the database with the first field, which it makes itself: the
        // fields handed in meanwhile come as images, all but the one too large for it.
        SQLite::Database other(DatabasePath(), SQLite::OPEN_READWRITE);
        other.exec("BEGIN IMMEDIATE");
        for (size_t f = 0; f < counts.size(); ++f) {
            auto [main, subs] = field(f == 2 ? 2 : 1, f, counts[f]);
            writer.Hand("F" + std::to_string(f), main, subs);
        }
        other.exec("COMMIT");
        const auto failed = writer.Finish();
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].Name, "F2");
        EXPECT_EQ(failed[0].Shapes, 42u);
    }
    EXPECT_EQ(rows(), oneByOne);
}

// What the writer's transactions put in the database's log is copied into the file while it
// writes, by a connection of its own: once Finish returns, the file holds every page of the
// tables, though the writer's own commits would have left them in the log (fewer than 1000
// pages), and the rows read back whole.
TEST_F(ExposureDbTest, HandedFieldsReachTheDatabaseFileNotOnlyItsLog)
{
    ASSERT_TRUE(BeginStagedExposureTables());
    constexpr uint32_t kFields = 4, kShapes = 5000;
    {
        StagedFieldWriter writer;
        for (uint32_t f = 0; f < kFields; ++f) {
            ExposureMainFieldTable main;
            main.layerId = 1;
            main.colIndex = f;
            std::vector<ExposureSubFieldRows> subs(1);
            subs[0].Row.layerId = 1;
            for (uint32_t i = 0; i < kShapes; ++i)
                subs[0].Shapes.push_back(ExposureShapeColumns::Of(Shape(1, 0, f * kShapes + i)));
            writer.Hand("F" + std::to_string(f), main, subs);
        }
        EXPECT_TRUE(writer.Finish().empty());
    }
    auto raw = Raw();
    auto value = [&](const std::string& sql) {
        SQLite::Statement q(*raw, sql);
        return q.executeStep() ? q.getColumn(0).getInt64() : -1;
    };
    const std::string shapes = std::string(ExposureGraphicDao::kTableName) + kStagedSuffix;
    EXPECT_EQ(value("SELECT count(DISTINCT X) FROM " + shapes), kFields * kShapes);
    const int64_t pages = value("PRAGMA page_count");
    ASSERT_GT(pages, 100);
    EXPECT_GE(static_cast<int64_t>(std::filesystem::file_size(DatabasePath())), pages * value("PRAGMA page_size"));
}

// On a full disk a batch fails as a whole: the live database keeps the rows it had, for this
// process and for the next one that opens the file.
TEST_F(ExposureDbTest, AFullDiskFailsTheBatchAndKeepsTheRows)
{
    auto* dao = ExposureGraphicDao::GetInstance();
    // A new database object opens the file afresh on its first use; the one before is closed.
    auto reconnect = [] { Travine::CDBManager::GetInstance()->Open(); };
    travine::test::FullDiskCase c;
    c.name = "exposure database";
    c.files = {DatabasePath()};
    c.oldBytes = c.newBytes = false;  // a live database: its rows are what counts
    c.prepare = [&] {
        reconnect();
        for (const char* tail : {"", "-wal", "-shm"})
            std::filesystem::remove(DatabasePath() + tail);
        ASSERT_TRUE(CDBManager::GetInstance()->GetHandle()->CreateTable(ExposureGraphicDao::kTableName,
                                                                        ExposureGraphicTable::GetBinding()));
        std::vector<ExposureGraphicTable> rows;
        for (uint32_t i = 0; i < 10; ++i)
            rows.push_back(Shape(1, 1, i));
        ASSERT_TRUE(dao->InsertBatch(rows));
        reconnect();
    };
    c.save = [&] {
        std::vector<ExposureGraphicTable> more;
        for (uint32_t i = 0; i < 20000; ++i)
            more.push_back(Shape(2, 2, i));
        return dao->InsertBatch(more);
    };
    c.expectOld = [&] {
        EXPECT_EQ(dao->CountByLayer(1), 10);
        EXPECT_EQ(dao->CountByLayer(2), 0);
        reconnect();
    };
    c.expectNew = [&] {
        EXPECT_EQ(dao->CountByLayer(1), 10);
        EXPECT_EQ(dao->CountByLayer(2), 20000);
        reconnect();
    };
    travine::test::ExpectSafeOnFullDisk(c);
}

TEST_F(ExposureDbTest, ConcurrentInsertsGetTheirOwnIdsAndKeepEachSubFieldInOrder)
{
    constexpr int kThreads = 8;
    constexpr int kRowsPerThread = 1250;  // 10,000 rows in all
    std::vector<std::vector<int64_t>> ids(kThreads);
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &ids, &failures] {
            auto* dao = ExposureGraphicDao::GetInstance();
            for (int i = 0; i < kRowsPerThread; ++i) {
                ExposureGraphicTable g = Shape(1, static_cast<uint64_t>(t + 1), static_cast<uint32_t>(i));
                if (!dao->Insert(g))
                    ++failures[t];
                ids[t].push_back(*g.lastInsertedRowID);
            }
        });
    }
    for (auto& th : threads)
        th.join();

    std::vector<int64_t> all;
    auto raw = Raw();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(failures[t], 0);
        const auto rows = ExposureGraphicDao::GetInstance()->SelectBySubField(static_cast<uint64_t>(t + 1));
        ASSERT_EQ(rows.size(), static_cast<size_t>(kRowsPerThread));
        SQLite::Statement byId(*raw, "SELECT id, X FROM t_exposure_graphic WHERE subId = ? ORDER BY id");
        byId.bind(1, t + 1);
        for (int i = 0; i < kRowsPerThread; ++i) {
            ASSERT_TRUE(byId.executeStep());
            ASSERT_EQ(rows[i].X, static_cast<uint32_t>(i));
            ASSERT_EQ(static_cast<int64_t>(rows[i].id), ids[t][i]);
            ASSERT_EQ(byId.getColumn(0).getInt64(), ids[t][i]);
            ASSERT_EQ(byId.getColumn(1).getInt64(), i);
        }
        all.insert(all.end(), ids[t].begin(), ids[t].end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.front(), 1);
    EXPECT_EQ(all.back(), kThreads * kRowsPerThread);
}

}  // namespace travine::test
