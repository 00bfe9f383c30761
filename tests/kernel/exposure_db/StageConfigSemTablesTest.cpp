// Exposure points, stage speeds and points, named positions, configuration and SEM field
// combinations.

#include "ExposureDbFixture.h"

#include <SQLiteCpp/Statement.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

using namespace Travine;

namespace travine::test {
namespace {

// Exercises the exposure database's DAOs: a test writes rows through a DAO, then reads them back
// through the DAO or with plain SQL on Raw(), so ids, stamps and row counts are also checked apart
// from the class that wrote them. Raw SQL stages conditions too, such as an old createTime or a
// trigger that refuses a row. Steps within a test build on each other: later expectations name ids
// and counts left by earlier writes, so adding or moving an insert shifts them. The racing test
// instead runs several threads against one table.
int64_t CountRows(SQLite::Database& raw, const std::string& table)
{
    // The table name is joined into the text because SQL parameters can stand for values only, not
    // for identifiers.
    SQLite::Statement st(raw, "SELECT count(*) FROM " + table);
    st.executeStep();
    return st.getColumn(0).getInt64();
}

// Keeps the order of the rows, so one comparison covers both which names exist and the order in
// which SelectAll returned them.
std::vector<std::string> NamesOf(const std::vector<CCustomPositionTable>& rows)
{
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(r.m_strPositionName);
    return out;
}

// Fills in the three numbers and the mark only; id and the time stamps keep their defaults, as in
// a row not yet saved.
CSemFieldComboTable Combo(uint32_t mag, uint32_t mainSize, uint32_t subSize, int32_t current = 0)
{
    CSemFieldComboTable c;
    c.m_iMagnification = mag;
    c.m_iMainWriteFieldSize = mainSize;
    c.m_iSubWriteFieldSize = subSize;
    c.m_iIsCurrent = current;
    return c;
}

}  // namespace

TEST_F(ExposureDbTest, ExposurePointIdsContinueAfterTheHighestEverUsed)
{
    auto* dao = CExposurePointDao::GetInstance();
    for (const char* status : {"start", "end", "start"}) {
        CExposurePointTable p;
        p.fileName = "Layer12";
        p.exposureStatus = status;
        p.differenceU = -1.5e-3;
        ASSERT_TRUE(dao->Insert(p));
    }
    // Removes the highest id on purpose: a table that takes the largest present id plus one would
    // hand out 3 again, and the next insert has to get 4.
    Raw()->exec("DELETE FROM t_exposure_point WHERE id = 3");
    CExposurePointTable p;
    p.fileName = "Layer12";
    ASSERT_TRUE(dao->Insert(p));
    EXPECT_EQ(*p.lastInsertedRowID, 4);

    auto raw = Raw();
    // Row 2 is the only one saved with "end", so a wrong row or a swapped column shows up.
    SQLite::Statement st(*raw, "SELECT fileName, exposureStatus, differenceU FROM t_exposure_point WHERE id = 2");
    ASSERT_TRUE(st.executeStep());
    EXPECT_EQ(st.getColumn(0).getString(), "Layer12");
    EXPECT_EQ(st.getColumn(1).getString(), "end");
    EXPECT_EQ(st.getColumn(2).getDouble(), -1.5e-3);
}

TEST_F(ExposureDbTest, StageSpeedRowIsReplacedPerAxisAndStagePointsAccumulate)
{
    auto* speeds = CStageSpeedDao::GetInstance();
    // An axis without a row gives an empty optional, not a default row.
    EXPECT_FALSE(speeds->SelectByAxis(88).has_value());

    CStageSpeedTable x;
    x.id = 0;
    x.m_ucAxis = 88;
    x.m_uiRange1 = 500;
    x.m_uiSpeed1 = 20;
    ASSERT_TRUE(speeds->Insert(x));
    Raw()->exec("UPDATE t_stage_speed SET createTime = 1");  // tells the first save from the second
    x.m_uiSpeed1 = 25;
    // Larger than 2147483647, so the value would come back wrong if it passed through a signed
    // 32-bit integer on the way.
    x.m_uiDB3 = 4000000000u;
    ASSERT_TRUE(speeds->Insert(x));
    CStageSpeedTable y;
    y.id = 0;  // id is an ordinary column: 0 twice is fine
    y.m_ucAxis = 89;
    ASSERT_TRUE(speeds->Insert(y));

    // Three inserts leave two rows, since the second one for axis 88 took the place of the first.
    EXPECT_EQ(CountRows(*Raw(), "t_stage_speed"), 2);
    const auto back = speeds->SelectByAxis(88);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->m_uiSpeed1, 25u);
    EXPECT_EQ(back->m_uiRange1, 500u);
    EXPECT_EQ(back->m_uiDB3, 4000000000u);
    // The UPDATE above left 1 in the stored row, so the second insert has to rewrite createTime as
    // well for the row to match x.
    EXPECT_EQ(back->createTime, x.createTime);
    ASSERT_TRUE(speeds->SelectByAxis(89).has_value());
    EXPECT_EQ(speeds->SelectByAxis(89)->id, 0);

    auto* points = CStagePointDao::GetInstance();
    CStagePointTable a;
    a.time = "20260101_120000";
    a.curGX = 1.25;
    CStagePointTable b = a;
    // The copy of a shares its pointer. Without a pointer of its own, the id stored for b would
    // also show up in a, and the check for 1 below would see 2.
    b.lastInsertedRowID = std::make_shared<int64_t>(0);
    ASSERT_TRUE(points->Insert(a));
    ASSERT_TRUE(points->Insert(b));
    EXPECT_EQ(*a.lastInsertedRowID, 1);
    EXPECT_EQ(*b.lastInsertedRowID, 2);
    EXPECT_EQ(CountRows(*Raw(), "t_stage_point"), 2);
}

TEST_F(ExposureDbTest, CustomPositionsAreSavedByNameInOrderOfLastWrite)
{
    auto* dao = CCustomPositionDao::GetInstance();
    // Quotes, a percent sign and a line break would each upset a statement put together by text
    // formatting; the name has to come back unchanged.
    const std::string awkward = "it's \"home\" 100%\nsecond line";
    std::vector<CCustomPositionTable> list = {{"A", 1.0, 2.0}, {awkward, -3.5, 4.25}};
    // Save stamps the caller's rows: createTime is -1 before the call and positive after it.
    EXPECT_EQ(list[0].createTime, -1);
    ASSERT_TRUE(dao->Save(list));
    EXPECT_GT(list[0].createTime, 0);
    // Same names and coordinates in the opposite order: only the order of writing changes, and
    // SelectAll has to follow it.
    list = {{awkward, -3.5, 4.25}, {"A", 1.0, 2.0}};
    ASSERT_TRUE(dao->Save(list));
    auto rows = dao->SelectAll();
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(NamesOf(*rows), (std::vector<std::string>{awkward, "A"}));
    EXPECT_EQ((*rows)[0].m_dbX, -3.5);
    EXPECT_EQ((*rows)[0].m_dbY, 4.25);

    // Names are exact; a repeated name keeps its later coordinates; absent names stay.
    list = {{"a", 5.0, 5.0}, {"b", 1.0, 1.0}, {"b", 7.0, 8.0}};
    ASSERT_TRUE(dao->Save(list));
    rows = dao->SelectAll();
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(NamesOf(*rows), (std::vector<std::string>{awkward, "A", "a", "b"}));
    EXPECT_EQ(rows->back().m_dbX, 7.0);

    // Deleting a name that has no row counts as success.
    EXPECT_TRUE(dao->DeleteByName("nobody"));
    EXPECT_TRUE(dao->DeleteByName(awkward));
    std::vector<CCustomPositionTable> empty;
    // Save adds or rewrites the names it is given and does not replace the whole table, so an
    // empty list succeeds and removes nothing.
    EXPECT_TRUE(dao->Save(empty));
    EXPECT_EQ(NamesOf(*dao->SelectAll()), (std::vector<std::string>{"A", "a", "b"}));

    // A save that fails part way leaves nothing of itself.
    Raw()->exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON t_stage_custom_position WHEN NEW.m_strPositionName = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // "new" goes in before the trigger refuses "bad". ABORT undoes only the failing statement, so
    // "new" disappears only if the whole list is one transaction that is rolled back.
    list = {{"new", 1.0, 1.0}, {"bad", 2.0, 2.0}};
    EXPECT_FALSE(dao->Save(list));
    EXPECT_EQ(NamesOf(*dao->SelectAll()), (std::vector<std::string>{"A", "a", "b"}));
}

TEST_F(ExposureDbTest, ConfigValuesAreAddressedExactlyAndStoredByteForByte)
{
    auto* dao = CConfigDao::GetInstance();
    // A key without a row reads as an empty string, the same result as a stored empty value.
    EXPECT_EQ(dao->GetValue("TRV", "COORDINATE_ADJUST", "THREE_ADJUST_GLOBAL"), "");

    // The zero byte is added as a counted string because a literal converted to std::string ends
    // at the first zero byte. Losing "tail" would show that the value was handled as a C string.
    const std::string value = std::string("{\"a\":\"it's 100% \\\"x\\\"\"}\n'); DROP TABLE t_config; --") +
                              std::string(1, '\0') + "tail";
    ASSERT_TRUE(dao->SetValue("TRV", "COORDINATE_ADJUST", "THREE_ADJUST_GLOBAL", value));
    ASSERT_TRUE(dao->SetValue("TRV", "COORDINATE_ADJUST", "THREE_ADJUST_LOCAL", "{\"local\":1}"));
    EXPECT_EQ(dao->GetValue("TRV", "COORDINATE_ADJUST", "THREE_ADJUST_GLOBAL"), value);
    EXPECT_EQ(dao->GetValue("TRV", "COORDINATE_ADJUST", "THREE_ADJUST_LOCAL"), "{\"local\":1}");
    // The lookup is case-sensitive: "trv" does not find the row of "TRV".
    EXPECT_EQ(dao->GetValue("trv", "COORDINATE_ADJUST", "THREE_ADJUST_LOCAL"), "");

    // A second write changes value and updateTime of the one row; id and createTime stay.
    Raw()->exec("UPDATE t_config SET createTime = 1, updateTime = 1");
    ASSERT_TRUE(dao->SetValue("TRV", "COORDINATE_ADJUST", "THREE_ADJUST_GLOBAL", ""));
    EXPECT_EQ(dao->GetValue("TRV", "COORDINATE_ADJUST", "THREE_ADJUST_GLOBAL"), "");
    // GetValue returns "" for a missing row too, so only plain SQL shows that the row still exists
    // with the empty value.
    auto raw = Raw();
    SQLite::Statement st(*raw, "SELECT id, createTime, updateTime FROM t_config WHERE key = 'THREE_ADJUST_GLOBAL'");
    ASSERT_TRUE(st.executeStep());
    // Deleting and reinserting the row would give it a new id; keeping 1 shows it was updated in
    // place.
    EXPECT_EQ(st.getColumn(0).getInt64(), 1);
    EXPECT_EQ(st.getColumn(1).getInt64(), 1);
    EXPECT_GT(st.getColumn(2).getInt64(), 1);
    EXPECT_FALSE(st.executeStep());
    EXPECT_EQ(CountRows(*raw, "t_config"), 2);

    // The two halves of a write on their own.
    EXPECT_FALSE(dao->InsertValue("TRV", "COORDINATE_ADJUST", "THREE_ADJUST_LOCAL", "dup"));
    EXPECT_NE(LogText().find("db[100] error=Constraint:"), std::string::npos);
    EXPECT_TRUE(dao->UpdateValue("TRV", "COORDINATE_ADJUST", "THREE_ADJUST_LOCAL", "{\"local\":2}"));
    EXPECT_EQ(dao->GetValue("TRV", "COORDINATE_ADJUST", "THREE_ADJUST_LOCAL"), "{\"local\":2}");
    // An update that matches no row is still a success and creates nothing, as the unchanged count
    // shows.
    EXPECT_TRUE(dao->UpdateValue("TRV", "NONE", "NONE", "x"));
    EXPECT_EQ(CountRows(*raw, "t_config"), 2);
}

TEST_F(ExposureDbTest, WritersRacingOnNewConfigKeysAllSucceedWithOneRowEach)
{
    constexpr int kThreads = 8;
    constexpr int kKeys = 200;
    std::atomic<int> failures{0};
    std::barrier sameKey(kThreads);  // every writer starts each new key together
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures, &sameKey] {
            for (int k = 0; k < kKeys; ++k) {
                // Without this meeting point a fast thread would run ahead and create most keys
                // alone, leaving the others plain updates.
                sameKey.arrive_and_wait();
                // A failure is counted and the loop goes on; a thread that left early would keep
                // the others waiting at the barrier for good.
                if (!CConfigDao::GetInstance()->SetValue("TRV", "RACE", "key" + std::to_string(k),
                                                         "writer" + std::to_string(t)))
                    ++failures;
            }
        });
    }
    // The threads hold references to failures and sameKey, so they must end before these are read
    // or destroyed.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    // 8 threads times 200 keys make 1600 writes, which have to end up as 200 rows.
    EXPECT_EQ(CountRows(*Raw(), "t_config"), kKeys);
    EXPECT_EQ(LogText().find("error="), std::string::npos);
}

TEST_F(ExposureDbTest, SemCombinationsAreUniqueAndTheMarkMovesInOneTransaction)
{
    // The SEM control's first load: an empty table gets the default combination, marked current.
    CSemFieldComboDao dao;
    EXPECT_TRUE(dao.SelectAll().empty());
    CSemFieldComboTable fallback = Combo(20, 200000, 10000, 1);
    ASSERT_TRUE(dao.Insert(fallback));
    EXPECT_EQ(*fallback.lastInsertedRowID, 1);
    EXPECT_EQ(fallback.createTime, fallback.updateTime);
    auto rows = dao.SelectAll();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].m_iMagnification, 20u);
    EXPECT_EQ(rows[0].m_iMainWriteFieldSize, 200000u);
    EXPECT_EQ(rows[0].m_iSubWriteFieldSize, 10000u);
    EXPECT_EQ(rows[0].m_iIsCurrent, 1);

    // Adding combinations (refused when they exist), choosing one and choosing the default again.
    for (uint32_t sub : {20000u, 30000u, 40000u, 50000u}) {
        // The four inserts get ids 2 to 5, so row 3 holds 30000 and row 5 holds 50000; the steps
        // below rely on this.
        ASSERT_FALSE(dao.Exists(20, 200000, sub, -1));
        CSemFieldComboTable c = Combo(20, 200000, sub);  // differs only in the sub size
        ASSERT_TRUE(CSemFieldComboDao().Insert(c));
    }
    // Differs from row 1 in the current mark alone and is still refused, so the mark is no part of
    // what must be unique.
    CSemFieldComboTable duplicate = Combo(20, 200000, 10000);
    EXPECT_TRUE(dao.Exists(20, 200000, 10000, -1));
    EXPECT_FALSE(dao.Insert(duplicate));
    EXPECT_NE(LogText().find("db[100] error=Constraint:"), std::string::npos);
    ASSERT_TRUE(dao.SetCurrent(3));
    ASSERT_TRUE(dao.SetCurrent(1));
    rows = dao.SelectAll();
    ASSERT_EQ(rows.size(), 5u);
    for (const auto& r : rows)
        EXPECT_EQ(r.m_iIsCurrent, r.id == 1 ? 1 : 0) << r.id;

    // Exists leaves out the excluded row, and only a positive id excludes.
    EXPECT_FALSE(dao.Exists(20, 200000, 50000, 5));
    EXPECT_TRUE(dao.Exists(20, 200000, 50000, 0));
    EXPECT_TRUE(dao.Exists(20, 200000, 50000, -1));

    // An unknown id fails and the mark stays where it was.
    EXPECT_FALSE(dao.SetCurrent(42));
    rows = dao.SelectAll();
    for (const auto& r : rows)
        EXPECT_EQ(r.m_iIsCurrent, r.id == 1 ? 1 : 0) << r.id;
    // Row 42 does not exist, so the mark cannot move and the deletion of row 1 must be undone with
    // it.
    EXPECT_FALSE(dao.DeleteAndSetCurrent(1, 42));
    EXPECT_EQ(dao.SelectAll().size(), 5u);
    EXPECT_TRUE(dao.DeleteById(42));
    EXPECT_EQ(dao.SelectAll().size(), 5u);

    // Changing a combination to another row's numbers fails and keeps the old values.
    CSemFieldComboTable changed = rows[1];
    changed.m_iSubWriteFieldSize = 30000;
    EXPECT_FALSE(dao.Update(changed));
    changed.m_iSubWriteFieldSize = 25000;
    changed.m_iIsCurrent = 0;
    EXPECT_TRUE(dao.Update(changed));
    EXPECT_EQ(dao.SelectAll()[1].m_iSubWriteFieldSize, 25000u);
    EXPECT_EQ(dao.SelectAll()[1].createTime, rows[1].createTime);

    // Deleting row 3 hands the mark to row 4; every row carries the same stamp.
    ASSERT_TRUE(dao.SetCurrent(3));
    ASSERT_TRUE(dao.DeleteAndSetCurrent(3, 4));
    rows = dao.SelectAll();
    ASSERT_EQ(rows.size(), 4u);
    for (const auto& r : rows) {
        EXPECT_NE(r.id, 3);
        EXPECT_EQ(r.m_iIsCurrent, r.id == 4 ? 1 : 0) << r.id;
        // One shared stamp shows that clearing the old mark and setting the new one used the same
        // time value for all the rows.
        EXPECT_EQ(r.updateTime, rows[2].updateTime) << r.id;
    }
}

}  // namespace travine::test
