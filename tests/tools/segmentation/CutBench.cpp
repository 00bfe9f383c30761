// Cut benchmark, one line per case:
//   a batch of one job with its export against the converter alone on the same layer, and how
//   many of the cut's pieces the export left out (none is the target);
//   the export of 10^5 figures in 10^4 sub-fields against a plain read plus an insert loop;
//   four layers on four workers against four conversions one after another.
// Usage: segtool_cut_bench [shapes per layer] [one|export|four] (default 10000, every case).
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>

#include "ConvertBatch.h"
#include "Converter/ZRGeomSegConverter.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

ZRPath64 Rect(int64_t x0, int64_t y0, int64_t x1, int64_t y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}}; }

// The mixed layer of the library's conversion benchmark: one shape per 1e5 x 1e5.
int64_t Generate(ZRGeomSegShapes& set, int n, uint64_t seed) {
    const int64_t field = static_cast<int64_t>(std::sqrt(static_cast<double>(n)) * 100000.0) + 200000;
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int64_t> pos(0, field - 120000), size(20000, 100000);
    set.GetDBLib()->Exec("BEGIN;");
    for (int i = 0; i < n; ++i) {
        int64_t x = pos(rng), y = pos(rng), s = size(rng);
        switch (i % 8) {
        case 0: case 1: case 2: set.AddPolygon(Rect(x, y, x + s, y + s / 2), 1.0, ""); break;
        case 3: set.AddCircle({x + s, y + s}, static_cast<double>(s / 2), 1.0, ""); break;
        case 4: set.AddPolygon({{x, y}, {x + s, y + s / 3}, {x + s / 2, y + s}, {x, y}}, 1.0, ""); break;
        case 5: set.AddRing({x + s, y + s}, static_cast<double>(s / 4), static_cast<double>(s / 2), 1.0, ""); break;
        case 6: set.AddSector({x + s, y + s}, static_cast<double>(s), 0.2, 2.0, 1.0, ""); break;
        case 7: set.AddPolygonLine({{x, y}, {x + s, y + s / 2}, {x + s, y + s}}, 1.0, ""); break;
        }
    }
    set.GetDBLib()->Exec("COMMIT;");
    set.SaveMemoryDb();
    return field;
}

ZRGeomSegConvertOptions Options(int64_t field, int64_t layer) {
    ZRGeomSegConvertOptions o;
    o.mainFieldWidth = o.mainFieldHeight = field;
    o.subFieldWidth = o.subFieldHeight = 1000000;
    o.layerId = layer;
    return o;
}

struct Quiet {
    int saved = dup(1);
    Quiet() {
        std::fflush(stdout);
        if (!std::freopen("/dev/null", "w", stdout)) return;
    }
    ~Quiet() {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

void OneJob(int n) {
    // Two databases of the same layer, so neither run pays for the other's tables in its saves.
    int64_t field = 0;
    for (const char* name : {"alone", "batch"}) {
        ZRGeomSegShapes set(name, std::string(name) + "_Layer_1");
        field = Generate(set, n, 42);
    }
    double convert, batch, exportOnly;
    BatchResult cut;
    int64_t pieces = 0;
    {
        Quiet q;
        ZRGeomSegShapes set("alone", "alone_Layer_1");
        ZRGeomSegConverter conv(Options(field, 1));
        auto t = std::chrono::steady_clock::now();
        std::unique_ptr<ZRGeomSegShapes> result(conv.Convert(&set, "Cut_aloneLLayer1"));
        convert = Seconds(t);
        ConvertJob job = ConvertJob::Make("batch", "batch", "Layer_1", Options(field, 1), false, 0, 0);
        t = std::chrono::steady_clock::now();
        cut = ConvertBatch({job}, nullptr, "batch", 1).Run();
        batch = Seconds(t);
        ZRGeomSegShapes piecesOf("batch", job.resultTable);
        piecesOf.GetDBLib()->CountRows(pieces);
        t = std::chrono::steady_clock::now();
        ExposureExporter({job}).Run();
        exportOnly = Seconds(t);
    }
    std::printf("one job shapes=%d batch+export=%.3f s convert alone=%.3f s ratio=%.3f (target <= 1.1) export alone=%.3f s\n",
                n, batch, convert, batch / convert, exportOnly);
    // Every piece the cutter made is a figure of the export.
    std::printf("one job shapes=%d pieces=%lld exported=%lld thinner than 1 nm=%lld left out=%lld (target 0)%s\n", n,
                static_cast<long long>(pieces), static_cast<long long>(cut.exported.figuresWritten),
                static_cast<long long>(cut.exported.piecesWithoutArea), static_cast<long long>(cut.exported.figuresLeftOut),
                cut.exported.figuresLeftOut == 0 ? "" : " MISSED");
}

void Export() {
    const int figures = 100000, grid = 100;  // 10^4 sub-fields of 10 figures
    {
        ZRGeomSegShapes set("exp", "R");
        ZRDBLib* lib = set.GetDBLib();
        lib->Exec("ALTER TABLE R ADD COLUMN xNum INTEGER;");
        lib->Exec("ALTER TABLE R ADD COLUMN yNum INTEGER;");
        lib->Exec("BEGIN;");
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(lib->GetDb(),
                           "INSERT INTO R (type, dose, geometry, xNum, yNum) VALUES ('Polygon', 1.0, GeomFromText(?, 3857), ?, ?);",
                           -1, &st, nullptr);
        for (int i = 0; i < figures; ++i) {
            const int64_t xNum = (i / 10) % grid, yNum = (i / 10) / grid;
            const int64_t x = xNum * 1000000 + (i % 10) * 90000, y = yNum * 1000000 + 1000;
            const std::string wkt = "POLYGON((" + std::to_string(x) + " " + std::to_string(y) + ", " + std::to_string(x + 50000) +
                                    " " + std::to_string(y) + ", " + std::to_string(x + 50000) + " " + std::to_string(y + 80000) +
                                    ", " + std::to_string(x) + " " + std::to_string(y + 80000) + ", " + std::to_string(x) +
                                    " " + std::to_string(y) + "))";
            sqlite3_bind_text(st, 1, wkt.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(st, 2, xNum);
            sqlite3_bind_int64(st, 3, yNum);
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        lib->Exec("COMMIT;");
        set.SaveMemoryDb();
    }
    ConvertJob job = ConvertJob::Make("exp", "exp", "Layer_1", Options(100000000, 1), false, 0, 0);
    job.resultTable = "R";
    auto t = std::chrono::steady_clock::now();
    ExportResult r = ExposureExporter({job}).Run();
    const double exportSeconds = Seconds(t);

    // The plain work: one read of the rows and columns, and as many inserts in one transaction.
    ZRGeomSegShapes set("exp", "R");
    ZRDBLib* lib = set.GetDBLib();
    lib->Exec("CREATE TABLE bench_graphic(id INTEGER PRIMARY KEY AUTOINCREMENT, dose INTEGER, layerId INTEGER, mainId "
              "INTEGER, subId INTEGER, X INTEGER, Y INTEGER, X1 INTEGER, Y1 INTEGER, X2 INTEGER, Y2 INTEGER, createTime "
              "INTEGER, updateTime INTEGER, type INTEGER, insideRadius INTEGER, outsideRadius INTEGER, mainRow INTEGER, "
              "mainCol INTEGER, subRow INTEGER, subCol INTEGER);");
    t = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::recursive_mutex> lock(lib->StatementLock());
        sqlite3* db = lib->GetDb();
        sqlite3_stmt* sel = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT id, type, dose,centerX, centerY, radius1, radius2, angle1, angle2, extra, "
                           "ST_AsText(geometry), ST_MinX(ST_Envelope(geometry)),ST_MinY(ST_Envelope(geometry)), "
                           "ST_MaxX(ST_Envelope(geometry)),ST_MaxY(ST_Envelope(geometry)), xNum, yNum FROM R;",
                           -1, &sel, nullptr);
        size_t bytes = 0, rows = 0;
        while (sqlite3_step(sel) == SQLITE_ROW) {
            for (int i = 0; i < 17; ++i) bytes += static_cast<size_t>(sqlite3_column_bytes(sel, i));
            ++rows;
        }
        sqlite3_finalize(sel);
        sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO bench_graphic (dose, layerId, mainId, subId, X, Y, X1, Y1, X2, Y2, createTime, "
                           "updateTime, type, insideRadius, outsideRadius, mainRow, mainCol, subRow, subCol) VALUES (?, ?, ?, "
                           "?, ?, ?, ?, ?, ?, ?, strftime('%s', 'now'), strftime('%s', 'now'), ?, ?, ?, ?, ?, ?, ?);",
                           -1, &ins, nullptr);
        for (size_t i = 0; i < rows; ++i) {
            for (int p = 1; p <= 17; ++p) sqlite3_bind_int64(ins, p, static_cast<int64_t>(i + p));
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        if (bytes == 0) std::puts("nothing read");
    }
    const double plain = Seconds(t);
    std::printf("export figures=%d subfields=%d rows=%lld export=%.3f s plain read+insert=%.3f s ratio=%.2f (target <= 2)\n",
                figures, grid * grid, static_cast<long long>(r.rowsWritten), exportSeconds, plain, exportSeconds / plain);
}

void FourLayers(int n) {
    int64_t field = 0;
    for (int layer = 1; layer <= 4; ++layer) {
        ZRGeomSegShapes set("four", "four_Layer_" + std::to_string(layer));
        field = Generate(set, n, 100 + layer);
    }
    std::vector<ConvertJob> jobs;
    for (int layer = 1; layer <= 4; ++layer)
        jobs.push_back(ConvertJob::Make("four", "four", "Layer_" + std::to_string(layer), Options(field, layer), false, 0, 0));
    double serial, parallel;
    {
        Quiet q;
        auto t = std::chrono::steady_clock::now();
        for (const ConvertJob& job : jobs) {
            ZRGeomSegShapes set("four", job.sourceTable);
            ZRGeomSegConverter conv(job.options);
            std::unique_ptr<ZRGeomSegShapes> result(conv.Convert(&set, "Serial_" + job.resultTable));
        }
        serial = Seconds(t);
        t = std::chrono::steady_clock::now();
        ConvertBatch(jobs, nullptr, "four", 4).Run();
        parallel = Seconds(t);
    }
    std::printf("four layers shapes=%d four workers+export=%.3f s four conversions in a row=%.3f s speed-up=%.2f\n", n,
                parallel, serial, serial / parallel);
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("segtool-cut-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    SetProgramDirectoryForTesting(dir.string());
    ZRGeomSegSettings::SetCutStep(1000);
    ZRGeomSegSettings::SetMaxCutGap(10000);
    const std::string only = argc > 2 ? argv[2] : "";
    if (only.empty() || only == "one") OneJob(n);
    if (only.empty() || only == "export") Export();
    if (only.empty() || only == "four") FourLayers(n);
    SetProgramDirectoryForTesting("");
    std::filesystem::remove_all(dir);
    return 0;
}
