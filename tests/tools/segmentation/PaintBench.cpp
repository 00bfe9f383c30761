// Paint-source benchmark: building the paint index of one large layer against one plain read of
// the same rows, and the view and count work over 1 % of the extent against the whole extent.
// Usage: segtool_paint_bench [polygons] (default 1000000). One line per case.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "ZRGeomSegShapes.h"

namespace {
double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Reads every row of the columns the index reads, touching each value.
double PlainSelect(ZRDBLib& lib, size_t& rows) {
    auto t0 = std::chrono::steady_clock::now();
    std::lock_guard<std::recursive_mutex> lock(lib.StatementLock());
    sqlite3_stmt* st = nullptr;
    // ST_AsText and the envelope calls make SQLite decode the geometry of each row, so the
    // baseline pays for more than fetching blobs.
    const std::string sql =
        "SELECT id, type, dose,centerX, centerY, radius1, radius2, angle1, angle2, extra, ST_AsText(geometry), "
        "ST_MinX(ST_Envelope(geometry)),ST_MinY(ST_Envelope(geometry)), ST_MaxX(ST_Envelope(geometry)),"
        "ST_MaxY(ST_Envelope(geometry)) FROM " + QuoteIdent(lib.GetTableName()) + " ORDER BY id;";
    sqlite3_prepare_v2(lib.GetDb(), sql.c_str(), -1, &st, nullptr);
    size_t bytes = 0;
    rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        // Both calls turn the value into text, and a value that is not NULL adds one more than its
        // length: an id of 7 adds 1 + 1 = 2. The sum is therefore zero only when no value was
        // read, and using it below keeps the reads from being idle.
        for (int i = 0; i < 15; ++i) bytes += static_cast<size_t>(sqlite3_column_bytes(st, i)) + (sqlite3_column_text(st, i) ? 1 : 0);
        ++rows;
    }
    sqlite3_finalize(st);
    if (bytes == 0) std::puts("no rows read");
    return Seconds(t0);
}

// Both figures are per round: the mean time of one view change with its walk, and the shapes met
// in one walk.
struct Walked {
    double seconds;
    size_t shapes;
};
// Sets the region anew in each round, so that building the paint list is timed along with walking
// it. The index must have been built before, and repeat must be at least 1 because both results
// are divided by it.
Walked ViewAndWalk(ZRGeomSegShapes& set, const WorldRect& r, int repeat) {
    auto t0 = std::chrono::steady_clock::now();
    size_t n = 0;
    for (int i = 0; i < repeat; ++i) {
        set.SetViewRegion(r);
        for (ZRShapeInterface* s = set.FirstPaintShape(); s->GetType() != ZRShapeInvalid; s = set.NextPaintShape()) ++n;
    }
    return {Seconds(t0) / repeat, n / static_cast<size_t>(repeat)};
}
}  // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 1000000;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("segtool-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    SetProgramDirectoryForTesting(dir.string());
    {
        // The set lives in an inner block, so that it is destroyed before the program directory is
        // reset and the folder removed.
        ZRGeomSegShapes set("bench", "layer");
        const int64_t side = 100000000;
        // A fixed seed gives the same rectangles on each run with the same library.
        std::mt19937_64 rng(1);
        // A corner lies at most at side - 20000 and a rectangle measures at most 20000, so none
        // reaches past the extent that the whole region covers.
        std::uniform_int_distribution<int64_t> pos(0, side - 20000);
        std::uniform_int_distribution<int64_t> size(1000, 20000);
        auto t0 = std::chrono::steady_clock::now();
        set.GetDBLib()->Exec("BEGIN;");
        for (long i = 0; i < count; ++i) {
            int64_t x = pos(rng), y = pos(rng), w = size(rng), h = size(rng);
            // The first point is repeated at the end, as AddPolygon expects a closed ring.
            set.AddPolygon({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}, {x, y}}, 1.0, "");
        }
        set.GetDBLib()->Exec("COMMIT;");
        std::printf("setup: %ld polygons written in %.2f s\n", count, Seconds(t0));

        size_t rows = 0;
        // Also sets rows, which is the shape count printed for the index build.
        const double select = PlainSelect(*set.GetDBLib(), rows);
        t0 = std::chrono::steady_clock::now();
        set.BuildPaintIndex();
        const double build = Seconds(t0);
        std::printf("BuildPaintIndex %zu shapes: %.3f s, plain SELECT %.3f s, ratio %.2f (target <= 2)\n", rows, build,
                    select, build / select);

        const WorldRect whole{0, 0, side, side};
        // A tenth of the side in both directions, from 50000000 to 60000000, is 0.1 * 0.1 = 1 % of
        // the area.
        const WorldRect part{side / 2, side / 2, side / 2 + side / 10, side / 2 + side / 10};
        Walked all = ViewAndWalk(set, whole, 3);
        // The small region takes far less time per round, so it gets 20 rounds against 3 to steady
        // its mean.
        Walked one = ViewAndWalk(set, part, 20);
        std::printf("SetViewRegion + paint walk: 1%% %.4f s (%zu shapes), whole %.4f s (%zu shapes), ratio %.3f (target < 0.1)\n",
                    one.seconds, one.shapes, all.seconds, all.shapes, one.seconds / all.seconds);

        t0 = std::chrono::steady_clock::now();
        int64_t c1 = 0;
        // The rounds give the same count, so keeping the last one is enough; only the time is
        // averaged.
        for (int i = 0; i < 5; ++i) c1 = set.GetShapeCountInRegion(part);
        const double count1 = Seconds(t0) / 5;
        t0 = std::chrono::steady_clock::now();
        int64_t c2 = set.GetShapeCountInRegion(whole);
        const double countAll = Seconds(t0);
        std::printf("GetShapeCountInRegion: 1%% %.4f s (%lld), whole %.4f s (%lld), ratio %.3f (target < 0.1)\n", count1,
                    static_cast<long long>(c1), countAll, static_cast<long long>(c2), count1 / countAll);
    }
    SetProgramDirectoryForTesting("");
    std::filesystem::remove_all(dir);
    return 0;
}
