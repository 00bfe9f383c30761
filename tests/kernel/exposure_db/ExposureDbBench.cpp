// Writes 10^6 shape rows into t_exposure_graphic and reads them back sub field by sub field,
// through the table-access object and through a plain SQLite prepared-statement loop in one
// transaction on an identical table, in the same run. One line per case:
//   exposure_db <case>: <rows> rows <seconds> s <rows per second> rows/s

#include "exposure_db/DBManager.h"
#include "exposure_db/ExposureGraphicDao.h"
#include "exposure_db/orm/OrmBinding.h"
#include "foundation/FileHelpers.h"
#include "support/TestSupport.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace Travine;

namespace {

// Times the same shape rows going into and out of two SQLite databases and prints the best round
// of each side. MakeRows builds the input once; each round recreates both tables, fills them and
// reads the rows back one sub field at a time, the table-access object first. Rows carry
// consecutive subId values from 1 with this many rows to each, which main relies on when it works
// out how many sub fields to query. The first figures are printed only after every round has read
// the full count with equal checksums.
constexpr uint64_t kRowsPerSubField = 400;

// The members stand in the order of the SELECT list in PlainRead and share one type, because the
// loop there fills them by column position, 0 for id up to 19 for updateTime. Adding, moving or
// retyping one means changing that query and its count of 20 as well.
struct PlainShape {
    int64_t id, layerId, mainId, mainRow, mainCol, subId, subRow, subCol, type, dose;
    int64_t X, Y, insideRadius, outsideRadius, X1, Y1, X2, Y2, createTime, updateTime;
};

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A duration of 0 gives a rate of 0 instead of a division by zero. The flush gets each line out
// even when a later case ends the run.
void Report(const char* name, size_t rows, double seconds)
{
    std::printf("exposure_db %-34s %zu rows %.3f s %.0f rows/s\n", name, rows, seconds,
                seconds > 0 ? static_cast<double>(rows) / seconds : 0.0);
    std::fflush(stdout);
}

// Accepts the success codes of exec, prepare and step alike. sqlite3_errmsg describes the latest
// call on the connection, so a result has to be checked before db is used again.
bool Check(int rc, sqlite3* db, const char* what)
{
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW)
        return true;
    std::fprintf(stderr, "plain sqlite: %s: %s\n", what, sqlite3_errmsg(db));
    return false;
}

// Derives each value from the index, so repeated calls give equal rows. Index 123456 falls in sub
// 308: subId 309, subRow 0, subCol 8, and with 100 sub fields to a main field mainId 4, mainRow 0,
// mainCol 3.
std::vector<ExposureGraphicTable> MakeRows(size_t count)
{
    std::vector<ExposureGraphicTable> rows(count);
    for (size_t i = 0; i < count; ++i) {
        ExposureGraphicTable& g = rows[i];
        const uint64_t sub = i / kRowsPerSubField;
        g.layerId = 1;
        g.mainId = 1 + sub / 100;
        g.mainRow = (sub / 100) / 5;
        g.mainCol = (sub / 100) % 5;
        g.subId = 1 + sub;
        g.subRow = (sub % 100) / 10;
        g.subCol = sub % 10;
        g.type = 0xA014;
        g.dose = 100 + i % 7;
        g.X1 = static_cast<uint32_t>(i % 65536);
        g.Y1 = static_cast<uint32_t>((i * 7) % 65536);
        g.X2 = 120;
        g.Y2 = 80;
        g.createTime = g.updateTime = 1700000000000;
    }
    return rows;
}

// One transaction and one prepared statement serve the whole batch, so the measured time holds one
// commit, not one per row. The NULL for id makes SQLite assign it.
bool PlainWrite(sqlite3* db, const std::vector<ExposureGraphicTable>& rows)
{
    sqlite3_stmt* st = nullptr;
    const char* sql =
        "INSERT INTO t_exposure_graphic(id, layerId, mainId, mainRow, mainCol, subId, subRow, subCol, type, dose, X, "
        "Y, insideRadius, outsideRadius, X1, Y1, X2, Y2, createTime, updateTime) "
        "VALUES(NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    if (!Check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin") ||
        !Check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db, "prepare"))
        return false;
    bool ok = true;
    for (const ExposureGraphicTable& g : rows) {
        // The values follow the INSERT's column list after id; v[k] goes to parameter k + 1
        // because SQLite counts parameters from 1.
        const int64_t v[] = {static_cast<int64_t>(g.layerId), static_cast<int64_t>(g.mainId),
                             static_cast<int64_t>(g.mainRow), static_cast<int64_t>(g.mainCol),
                             static_cast<int64_t>(g.subId),   static_cast<int64_t>(g.subRow),
                             static_cast<int64_t>(g.subCol),  static_cast<int64_t>(g.type),
                             static_cast<int64_t>(g.dose),    g.X, g.Y, g.insideRadius, g.outsideRadius,
                             g.X1, g.Y1, g.X2, g.Y2, static_cast<int64_t>(g.createTime),
                             static_cast<int64_t>(g.updateTime)};
        for (int k = 0; k < 19; ++k)
            sqlite3_bind_int64(st, k + 1, v[k]);
        if (!Check(sqlite3_step(st), db, "step")) {
            ok = false;
            break;
        }
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    // A rollback that succeeds passes Check too, so ok is still needed to report the failed step.
    return Check(sqlite3_exec(db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr), db, "commit") && ok;
}

// Runs one query per sub field, as main does through SelectBySubField. The checksum adds id + X1
// of each sub field's last row: with ids from 1, a full sub field 1 adds 400 + 399 = 799. It
// therefore depends on the row order and on both tables numbering their ids alike.
size_t PlainRead(sqlite3* db, uint64_t subFields, int64_t* checksum)
{
    sqlite3_stmt* st = nullptr;
    const char* sql =
        "SELECT id, layerId, mainId, mainRow, mainCol, subId, subRow, subCol, type, dose, X, Y, insideRadius, "
        "outsideRadius, X1, Y1, X2, Y2, createTime, updateTime FROM t_exposure_graphic WHERE subId = ? ORDER BY id";
    if (!Check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db, "prepare"))
        return 0;
    size_t total = 0;
    for (uint64_t sub = 1; sub <= subFields; ++sub) {
        std::vector<PlainShape> shapes;
        sqlite3_bind_int64(st, 1, static_cast<int64_t>(sub));
        while (sqlite3_step(st) == SQLITE_ROW) {
            PlainShape& s = shapes.emplace_back();
            int64_t* out = &s.id;
            for (int k = 0; k < 20; ++k)
                out[k] = sqlite3_column_int64(st, k);
        }
        sqlite3_reset(st);
        total += shapes.size();
        if (!shapes.empty())
            *checksum += shapes.back().id + static_cast<int64_t>(shapes.back().X1);
    }
    sqlite3_finalize(st);
    return total;
}

}  // namespace

int main(int argc, char** argv)
{
    const size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    // Rounds up so that a partly filled last sub field is read too: 1000 rows give 1399 / 400 = 3,
    // the third holding 200 rows.
    const uint64_t subFields = (count + kRowsPerSubField - 1) / kRowsPerSubField;
    travine::test::TempDir dir("exposure-db-bench");
    std::filesystem::create_directories(dir.path() / "DataBase");
    SetAppDirectoryForTesting(dir.dirText());
    CDBManager::GetInstance()->Open();
    auto* dao = ExposureGraphicDao::GetInstance();

    sqlite3* db = nullptr;
    const std::string plainPath = (dir.path() / "DataBase" / "plain.db").string();
    if (sqlite3_open(plainPath.c_str(), &db) != SQLITE_OK)
        return 1;
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    const auto& binding = ExposureGraphicTable::GetBinding();
    // Dropping a table also drops its indexes, so the whole script can run again in each round.
    std::string schema = "DROP TABLE IF EXISTS t_exposure_graphic; " + binding.CreateTableSql(ExposureGraphicDao::kTableName);
    for (const std::string& sql : binding.CreateIndexSql(ExposureGraphicDao::kTableName))
        schema += "; " + sql;

    // The machine is shared, so each case runs several rounds on fresh tables, alternating
    // between the two sides, and the best round counts.
    double oursWrite = 1e30, oursRead = 1e30, plainWrite = 1e30, plainRead = 1e30;
    const std::vector<ExposureGraphicTable> input = MakeRows(count);
    for (int round = 0; round < rounds; ++round) {
        std::vector<ExposureGraphicTable> rows = input;
        for (auto& row : rows)
            row.lastInsertedRowID = std::make_shared<int64_t>(0);
        if (!dao->DropTable() || !dao->CreateTable())
            return 1;
        auto start = std::chrono::steady_clock::now();
        if (!dao->InsertBatch(rows)) {
            std::fprintf(stderr, "batch insert failed\n");
            return 1;
        }
        oursWrite = std::min(oursWrite, Seconds(start));

        start = std::chrono::steady_clock::now();
        size_t read = 0;
        int64_t oursChecksum = 0;
        for (uint64_t sub = 1; sub <= subFields; ++sub) {
            const auto shapes = dao->SelectBySubField(sub);
            read += shapes.size();
            if (!shapes.empty())
                oursChecksum += static_cast<int64_t>(shapes.back().id) + shapes.back().X1;
        }
        oursRead = std::min(oursRead, Seconds(start));

        if (!Check(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), db, "schema"))
            return 1;
        start = std::chrono::steady_clock::now();
        if (!PlainWrite(db, input))
            return 1;
        plainWrite = std::min(plainWrite, Seconds(start));
        start = std::chrono::steady_clock::now();
        int64_t plainChecksum = 0;
        const size_t plainCount = PlainRead(db, subFields, &plainChecksum);
        plainRead = std::min(plainRead, Seconds(start));
        // Equal counts alone would let through rows with wrong ids or in a wrong order, so the
        // last row of each sub field is compared through the checksum.
        if (read != count || plainCount != count || plainChecksum != oursChecksum) {
            std::fprintf(stderr, "reads differ: ours %zu rows (checksum %lld), plain %zu rows (checksum %lld)\n", read,
                         static_cast<long long>(oursChecksum), plainCount, static_cast<long long>(plainChecksum));
            return 1;
        }
    }
    sqlite3_close(db);
    Report("graphic write ours (InsertBatch)", count, oursWrite);
    Report("graphic write plain sqlite", count, plainWrite);
    Report("graphic read ours (SelectBySubField)", count, oursRead);
    Report("graphic read plain sqlite", count, plainRead);

    // The one-row Insert, one transaction per shape, on a smaller count.
    const size_t single = std::min<size_t>(count, 20000);
    std::vector<ExposureGraphicTable> few = MakeRows(single);
    if (!dao->DropTable() || !dao->CreateTable())
        return 1;
    auto start = std::chrono::steady_clock::now();
    for (ExposureGraphicTable& g : few) {
        if (!dao->Insert(g))
            return 1;
    }
    // Timed in a single pass, not as the best of several rounds like the figures above.
    Report("graphic write ours (one-row Insert)", single, Seconds(start));

    // Rebuilds the database object so that it lets go of the file before the temporary folder
    // goes.
    CDBManager::GetInstance()->Open();
    SetAppDirectoryForTesting("");
    return 0;
}
