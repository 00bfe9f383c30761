// Cut benchmark, one line per case:
//   a batch of one job with its export against the converter alone on the same layer, and how
//   many of the cut's pieces the export left out (none is the target);
//   the export of 10^5 figures in 10^4 sub-fields against a plain read plus an insert loop;
//   four layers on four workers against four conversions one after another;
//   a chip of many main fields: a GDSII file of N rectangles over 10 mm written for it, imported
//   through DBIndexManager::ImportGds and cut with 100 um sub-fields through ConvertBatch with
//   the jobs the cut dialog builds (ConvertParamWin::buildConvertJobs), its time, cores busy and
//   peak memory (each round's time with the processor time of the thread that puts the results
//   in place, the part of the cut that does not run in parallel), and, with klayout installed
//   (the bench installs it from Debian when missing), KLayout's cut of the same file in the same run (read + merge, per main field AND, per
//   sub-field AND, horizontal trapezoids) and the ratio, the two measured alternately.
// Usage: segtool_cut_bench [shapes per layer] [one|export|four] (default 10000, every case but
//        the chip); segtool_cut_bench multi [rectangles main-fields ...] (default 10000 4
//        10000 25 10000 100 10000 400 1000000 100). SEGTOOL_BENCH_NO_KLAYOUT set: KLayout is not
//        run; SEGTOOL_BENCH_DIR set: the chips are written and imported there and kept for the
//        next run (whose cut then replaces the previous one's). segtool_cut_bench estimate
//        [full|sweep]: the cut's estimate against the figures the cut makes (EstimateAgainstCut,
//        EstimateSweep).
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>

#include <sys/resource.h>
#include <sys/wait.h>

#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <fstream>
#include <sstream>

#include "ConvertBatch.h"
#include "ConvertParamWin.h"
#include "Converter/ZRGeomSegConverter.h"
#include "DBIndexManager.h"
#include "GdsFiles.h"
#include "ImportTestSupport.h"
#include "geomseg/FigureLayouts.h"
#include "PromptService.h"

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


// Processor seconds of the process so far (user and system).
// Of the process, or of the calling thread alone.
double CpuSeconds(int who = RUSAGE_SELF) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
constexpr int32_t kChipNm = 10000000;  // 10 mm in the file's nanometres
constexpr int64_t kSubPm = 100000000;  // 100 um

void WriteChip(const std::string& path, int n) {
    Travine::GdsStructure cell;
    cell.Name = "CHIP";
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int32_t> pos(0, kChipNm - 40000), size(500, 40000);
    for (int i = 0; i < n; ++i) {
        const int32_t x = pos(rng), y = pos(rng);
        cell.Boundaries.push_back(gdsfiles::Boundary(1, 0, {x, x + size(rng), 0, x}, {y, y, 0, 0}));
        Travine::GdsBoundary& b = cell.Boundaries.back();
        const int32_t w = b.X[1] - x, h = size(rng);
        b.X = {x, x + w, x + w, x, x};
        b.Y = {y, y, y + h, y + h, y};
    }
    gdsfiles::Write(path, {cell});
}

bool EnsureKLayout() {
    if (std::system("command -v klayout > /dev/null 2>&1") == 0) return true;
    std::puts("klayout missing: installing it from Debian");
    return std::system("apt-get install -y klayout > /dev/null 2>&1") == 0 &&
           std::system("command -v klayout > /dev/null 2>&1") == 0;
}

struct KLayoutTimes {
    bool ok = false;
    double readMerge = 0, mainAnd = 0, subAnd = 0, trapezoids = 0, total = 0;
    long pieces = 0;
};

KLayoutTimes RunKLayout(const std::filesystem::path& dir, const std::string& gds, int fieldsPerSide) {
    const std::filesystem::path script = dir / "cut.rb", out = dir / "klayout.txt";
    std::ofstream(script) << R"(
t0 = Time.now
ly = RBA::Layout.new
ly.read($gds)
r = RBA::Region.new(ly.top_cell.begin_shapes_rec(ly.layer(1, 0)))
r.merge
t1 = Time.now
n = $fields.to_i
size = (10000.0 / ly.dbu).round / n
sub = (100.0 / ly.dbu).round
mains = []
n.times { |c| n.times { |w| mains << [c, w, r & RBA::Region.new(RBA::Box.new(c * size, w * size, (c + 1) * size, (w + 1) * size))] } }
t2 = Time.now
subs = []
k = size / sub
mains.each do |c, w, m|
  next if m.is_empty?
  k.times { |i| k.times { |j|
    x = c * size + i * sub
    y = w * size + j * sub
    s = m & RBA::Region.new(RBA::Box.new(x, y, x + sub, y + sub))
    subs << s unless s.is_empty?
  } }
end
t3 = Time.now
pieces = 0
subs.each { |s| pieces += s.decompose_trapezoids_to_region(RBA::Polygon::TD_htrapezoids).count }
t4 = Time.now
File.write($out, "#{t1 - t0} #{t2 - t1} #{t3 - t2} #{t4 - t3} #{t4 - t0} #{pieces}\n")
)";
    std::filesystem::remove(out);
    const std::string cmd = "klayout -b -rd gds=" + gds + " -rd fields=" + std::to_string(fieldsPerSide) + " -rd out=" +
                            out.string() + " -r " + script.string() + " > /dev/null 2>&1";
    KLayoutTimes t;
    if (std::system(cmd.c_str()) != 0) return t;
    std::ifstream in(out);
    t.ok = static_cast<bool>(in >> t.readMerge >> t.mainAnd >> t.subAnd >> t.trapezoids >> t.total >> t.pieces);
    return t;
}

struct OurCut {
    double seconds = 0, cores = 0;
    double placing = 0;  // processor time of the thread that puts the results in place
    double estimate = 0; // the cut's estimate before its jobs start, timed alone
    long peakMb = 0;
    size_t jobs = 0;
    int64_t figures = 0;
    bool ok = false;
};

// One cut of the imported chip as the cut dialog sets it up: several main fields over the chip,
// 100 um sub-fields.
OurCut CutChip(const std::string& database, const std::string& base, int fieldsPerSide) {
    OurCut r;
    std::vector<DBIndexEntry> rows;
    DBIndexManager::Instance().LoadAll(rows);
    const DBIndexEntry* entry = nullptr;
    for (const DBIndexEntry& e : rows)
        if (e.Name == database && e.baseName == base) entry = &e;
    if (!entry) {
        for (const DBIndexEntry& e : rows) std::printf("index row: %s / %s\n", e.Name.c_str(), e.baseName.c_str());
        return r;
    }
    ConvertParamWin dialog(QString::fromStdString(base), QString::fromStdString(database), *entry);
    dialog.show();
    dialog.findChild<QCheckBox*>("useMultiMainField")->setChecked(true);
    const double chip = static_cast<double>(kChipNm) * 1000.0;
    for (const char* name : {"MainFieldHeight", "MainFieldWidth"}) dialog.findChild<QDoubleSpinBox*>(name)->setValue(chip);
    for (const char* name : {"MainFieldStartX", "MainFieldStartY"}) dialog.findChild<QDoubleSpinBox*>(name)->setValue(0);
    for (const char* name : {"m_iMainFieldCountX", "m_iMainFieldCountY"}) dialog.findChild<QSpinBox*>(name)->setValue(fieldsPerSide);
    const int subs = static_cast<int>(static_cast<int64_t>(kChipNm) * 1000 / kSubPm);
    for (const char* name : {"m_iSubFieldCountX", "m_iSubFieldCountY"}) dialog.findChild<QSpinBox*>(name)->setValue(subs);
    QTest::mouseClick(dialog.findChild<QPushButton*>("ok"), Qt::LeftButton);
    std::vector<ConvertJob> jobs;
    if (!dialog.buildConvertJobs(jobs)) return r;
    r.jobs = jobs.size();
    importtest::ResetPeakResident();
    const double cpu = CpuSeconds(), own = CpuSeconds(RUSAGE_THREAD);
    const auto t = std::chrono::steady_clock::now();
    BatchResult result;
    {
        std::unique_ptr<Quiet> q(std::getenv("SEGTOOL_BENCH_LOG") ? nullptr : new Quiet);
        result = ConvertBatch(jobs, nullptr, database).Run();
    }
    r.seconds = Seconds(t);
    r.cores = (CpuSeconds() - cpu) / r.seconds;
    r.placing = CpuSeconds(RUSAGE_THREAD) - own;
    r.peakMb = importtest::PeakResidentMb();
    r.figures = result.exported.figuresWritten;
    r.ok = result.exported.code == 0 && result.commitError.empty();
    // The estimate the cut makes before its jobs start, alone, on the in-memory copy of the file
    // held as the cut holds it then: the best of three.
    {
        ZRGeomSegShapes held(database, jobs.front().sourceTable);
        for (int i = 0; i < 3; ++i) {
            const auto e = std::chrono::steady_clock::now();
            ConvertBatch::Estimate(jobs, database);
            r.estimate = i == 0 ? Seconds(e) : std::min(r.estimate, Seconds(e));
        }
    }
    if (!r.ok) {
        std::printf("cut failed: export code %d, %s\n", result.exported.code, result.commitError.c_str());
        for (const JobResult& j : result.jobs)
            if (j.code != 0) {
                std::printf("  job %s: %d %s\n", j.job.resultTable.c_str(), j.code, j.message.c_str());
                break;
            }
    }
    return r;
}

void Chip(const std::filesystem::path& dir, int n, int mainFields) {
    const int side = static_cast<int>(std::lround(std::sqrt(static_cast<double>(mainFields))));
    const std::string gds = (dir / ("chip" + std::to_string(n) + ".gds")).string();
    if (!std::filesystem::exists(gds)) {
        WriteChip(gds, n);
        Quiet q;
        const ImportResult imported = DBIndexManager::Instance().ImportGds(gds, nullptr);
        if (!imported.readError.empty()) std::printf("import failed: %s\n", imported.readError.c_str());
    }
    // SEGTOOL_BENCH_NO_KLAYOUT: our cut alone, for profiling it.
    const bool klayout = !std::getenv("SEGTOOL_BENCH_NO_KLAYOUT") && EnsureKLayout();
    const int rounds = n <= 100000 ? 2 : 1;
    OurCut best;
    KLayoutTimes kbest;
    // Every round's time and its placing thread's processor time: the first round replaces the
    // results of an earlier run, if any.
    std::string each;
    for (int round = 0; round < rounds; ++round) {
        // The import names the database after the file and the cell.
        const OurCut ours = CutChip("chip" + std::to_string(n) + "CHIP", "Orig", side);
        if (round == 0 || ours.seconds < best.seconds) best = ours;
        char text[48];
        std::snprintf(text, sizeof text, "%s%.3f/%.3f", round == 0 ? "" : " ", ours.seconds, ours.placing);
        each += text;
        if (klayout) {
            const KLayoutTimes k = RunKLayout(dir, gds, side);
            if (k.ok && (!kbest.ok || k.total < kbest.total)) kbest = k;
        }
    }
    std::printf("chip rectangles=%d main fields=%d jobs=%zu cut=%.3f s (rounds, s/placing thread s: %s)%s cores busy=%.2f peak=%ld MB figures=%lld "
                "per main field=%.2f ms estimate=%.3f s (%.1f %% of the cut)",
                n, side * side, best.jobs, best.seconds, each.c_str(), best.ok ? "" : " FAILED", best.cores, best.peakMb,
                static_cast<long long>(best.figures), best.seconds * 1000.0 / (side * side), best.estimate,
                100.0 * best.estimate / best.seconds);
    if (kbest.ok)
        std::printf(" | klayout read+merge=%.3f main AND=%.3f sub AND=%.3f trapezoids=%.3f total=%.3f s pieces=%ld | "
                    "ratio to cut+trapezoids=%.2f (target <= 1.5)",
                    kbest.readMerge, kbest.mainAnd, kbest.subAnd, kbest.trapezoids, kbest.total, kbest.pieces,
                    best.seconds / (kbest.mainAnd + kbest.subAnd + kbest.trapezoids));
    else
        std::printf(" | klayout not run");
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

// The memory and disk a cut takes per figure, for its estimate before it starts: 1024 squares of
// 10 um at a 20 um pitch, each cut into k x k sub-fields, in a process of its own per k (so that
// no case reuses the heap of another): the peak resident memory above the level before the cut,
// and the growth of the database file, over the figures exported.
void FiguresCost(const std::vector<int>& splits) {
    constexpr int64_t kSide = 10000000, kPitch = 20000000;
    constexpr int kPerRow = 32;
    for (int k : splits) {
        std::fflush(stdout);
        const pid_t child = fork();
        if (child < 0) return;
        if (child == 0) {
            const std::string name = "figures" + std::to_string(k);
            {
                ZRGeomSegShapes set(name, "Orig_Layer_1");
                set.GetDBLib()->Exec("BEGIN;");
                for (int i = 0; i < kPerRow * kPerRow; ++i) {
                    const int64_t x = (i % kPerRow) * kPitch, y = (i / kPerRow) * kPitch;
                    set.AddPolygon(Rect(x, y, x + kSide, y + kSide), 1.0, "");
                }
                set.GetDBLib()->Exec("COMMIT;");
                set.SaveMemoryDb();
            }
            const std::string file = MakeProgramPath("db", name + ".db");
            const auto before = static_cast<double>(std::filesystem::file_size(file));
            ZRGeomSegConvertOptions o;
            o.mainFieldWidth = o.mainFieldHeight = kPitch * kPerRow;
            o.subFieldWidth = o.subFieldHeight = kSide / k;
            o.subFieldCountX = o.subFieldCountY = static_cast<int16_t>(o.mainFieldWidth / o.subFieldWidth);
            const ConvertJob job = ConvertJob::Make(name, "Orig", "Layer_1", o, false, 0, 0);
            importtest::ResetPeakResident();
            const long base = importtest::ResidentMb();
            BatchResult result;
            {
                Quiet q;
                result = ConvertBatch({job}, nullptr, name).Run();
            }
            const long peak = importtest::PeakResidentMb();
            const double figures = static_cast<double>(result.exported.figuresWritten);
            const double disk = static_cast<double>(std::filesystem::file_size(file)) - before;
            std::printf("figures k=%d figures=%.0f peak above start=%ld MB memory per figure=%.0f B disk per figure=%.0f B%s\n",
                        k, figures, peak - base, static_cast<double>(peak - base) * 1048576.0 / figures, disk / figures,
                        result.exported.code == 0 ? "" : " FAILED");
            std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
    }
}

// The cut's estimate against the figures the cut makes, on the layouts it is checked on
// (geomseg/FigureLayouts.h), each in a process of its own: both counts and their ratio (target
// 0.5 to 2), the estimate's time against the cut's (target a few per cent), and the peak
// resident memory above the start and the file's growth per figure (the estimate's figures per
// figure). full: the sizes the estimate was found wrong on (10^5 holes, dots 1 mm apart, a path
// and a frame of 4 mm, 300 x 300 rectangles); else a tenth of the holes, dots 300 um apart.
void EstimateAgainstCut(bool full) {
    using namespace figure_layouts;
    struct Case {
        const char* table;
        std::function<Layout(ZRGeomSegShapes&)> make;
    } cases[] = {
        {"Layer_1", [full](ZRGeomSegShapes& s) { return Crystal(s, full ? 316 : 100); }},
        {"Layer_2", [full](ZRGeomSegShapes& s) { return TwoDots(s, (full ? 1000 : 300) * kUm); }},
        {"Layer_3", [](ZRGeomSegShapes& s) { return Diagonal(s, 4000 * kUm); }},
        {"Layer_4", [](ZRGeomSegShapes& s) { return KeyholeFrame(s, 4000 * kUm); }},
        {"Layer_5", [full](ZRGeomSegShapes& s) { return Rectangles(s, full ? 300 : 100); }},
    };
    for (const Case& c : cases) {
        std::fflush(stdout);
        const pid_t child = fork();
        if (child < 0) return;
        if (child == 0) {
            const std::string name = std::string("estimate") + c.table;
            Layout layout;
            {
                ZRGeomSegShapes set(name, ConvertJob::SourceTableName(name, c.table));
                layout = c.make(set);
                set.SaveMemoryDb();
            }
            const std::string file = MakeProgramPath("db", name + ".db");
            const auto before = static_cast<double>(std::filesystem::file_size(file));
            const ConvertJob job = ConvertJob::Make(name, name, c.table, layout.options, false, 0, 0);
            // Timed on the database's in-memory copy, which a cut loads before its estimate.
            auto hold = std::make_unique<ZRGeomSegShapes>(name, job.sourceTable);
            auto t = std::chrono::steady_clock::now();
            const CutEstimate e = ConvertBatch::Estimate({job}, name);
            const double estimating = Seconds(t);
            hold.reset();
            importtest::ResetPeakResident();
            const long base = importtest::ResidentMb();
            BatchResult result;
            t = std::chrono::steady_clock::now();
            {
                Quiet q;
                ConvertBatch batch({job}, nullptr, name);
                result = batch.Run();
            }
            const double cutting = Seconds(t);
            const long peak = importtest::PeakResidentMb();
            const double made = static_cast<double>(result.exported.figuresWritten);
            const double disk = static_cast<double>(std::filesystem::file_size(file)) - before;
            std::printf("estimate %-40s estimated=%.0f made=%.0f ratio=%.2f (target 0.5 to 2) estimate=%.3f s cut=%.1f s "
                        "cost=%.1f%% memory per figure=%.0f B disk per figure=%.0f B%s\n",
                        layout.name.c_str(), e.figures, made, e.figures / made, estimating, cutting,
                        100.0 * estimating / cutting, static_cast<double>(peak - base) * 1048576.0 / made, disk / made,
                        result.exported.code == 0 ? "" : (" FAILED " + result.refusal + result.commitError).c_str());
            std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
    }
}

// The estimate against the cut over sub fields of 0.05 to 100 um, on holes, curves, a path, a
// frame, reverse tone and dense rectangles (a cut the estimate puts above 2 x 10^6 figures is
// not run): one line each, the ratio within 0.5 to 2 the target.
void EstimateSweep() {
    using namespace figure_layouts;
    struct Kind {
        const char* name;
        std::function<Layout(ZRGeomSegShapes&)> make;
    } kinds[] = {
        {"Holes", [](ZRGeomSegShapes& s) { return Crystal(s, 30); }},
        {"Curves", [](ZRGeomSegShapes& s) { return Curves(s, 8); }},
        {"Path", [](ZRGeomSegShapes& s) { return Diagonal(s, 200 * kUm); }},
        {"Frame", [](ZRGeomSegShapes& s) { return KeyholeFrame(s, 200 * kUm); }},
        {"Dots", [](ZRGeomSegShapes& s) { return TwoDots(s, 200 * kUm); }},
        {"Rects", [](ZRGeomSegShapes& s) { return Rectangles(s, 60); }},
        {"RevHoles", [](ZRGeomSegShapes& s) { return Reversed(Crystal(s, 30)); }},
    };
    int n = 0;
    for (const Kind& k : kinds)
        for (int64_t sub : {kUm / 20, kUm / 4, kUm, 10 * kUm, 100 * kUm}) {
            const std::string name = std::string("sweep") + std::to_string(n++);
            Layout layout;
            {
                ZRGeomSegShapes set(name, ConvertJob::SourceTableName(name, "Layer_1"));
                layout = AtSubField(k.make(set), sub);
                set.SaveMemoryDb();
            }
            const ConvertJob job = ConvertJob::Make(name, name, "Layer_1", layout.options, false, 0, 0);
            const CutEstimate e = ConvertBatch::Estimate({job}, name);
            if (e.figures > 2e6) {
                std::printf("sweep %-55s estimated=%.0f (not cut)\n", layout.name.c_str(), e.figures);
                continue;
            }
            BatchResult r;
            {
                Quiet q;
                ConvertBatch batch({job}, nullptr, name);
                batch.outsideQuestion = [](uint64_t) { return true; };
                batch.emptyQuestion = [] { return true; };
                r = batch.Run();
            }
            const double made = static_cast<double>(r.exported.figuresWritten);
            const double ratio = e.figures / made;
            std::printf("sweep %-55s estimated=%.0f made=%.0f ratio=%.2f%s\n", layout.name.c_str(), e.figures, made, ratio,
                        r.exported.code != 0 ? (" FAILED " + r.refusal).c_str() : ratio < 0.5 || ratio > 2 ? " OFF" : "");
            std::fflush(stdout);
        }
}

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
    // SEGTOOL_BENCH_DIR: a folder kept between runs, so that the chips are imported once.
    const char* keep = std::getenv("SEGTOOL_BENCH_DIR");
    const std::filesystem::path dir =
        keep ? std::filesystem::path(keep)
             : std::filesystem::temp_directory_path() / ("segtool-cut-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    SetProgramDirectoryForTesting(dir.string());
    ZRGeomSegSettings::SetCutStep(1000);
    ZRGeomSegSettings::SetMaxCutGap(10000);
    if (argc > 1 && std::string(argv[1]) == "multi") {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        int qargc = 1;
        QApplication app(qargc, argv);
        // The dialog's boxes are answered: a refusal would say the set-up is wrong.
        ScopedPromptHandler answer([](const PromptRequest& r) {
            std::printf("dialog said: %s\n", r.text.toStdString().c_str());
            return PromptAnswer::Button(QMessageBox::Ok);
        });
        std::vector<int> args;
        for (int i = 2; i < argc; ++i) args.push_back(std::atoi(argv[i]));
        if (args.empty()) args = {10000, 4, 10000, 25, 10000, 100, 10000, 400, 1000000, 100};
        std::system("uptime");
        for (size_t i = 0; i + 1 < args.size(); i += 2) Chip(dir, args[i], args[i + 1]);
        std::system("uptime");
        SetProgramDirectoryForTesting("");
        if (!keep) std::filesystem::remove_all(dir);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "estimate") {
        if (argc > 2 && std::string(argv[2]) == "sweep") EstimateSweep();
        else EstimateAgainstCut(argc > 2 && std::string(argv[2]) == "full");
        SetProgramDirectoryForTesting("");
        if (!keep) std::filesystem::remove_all(dir);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "figures") {
        std::vector<int> splits;
        for (int i = 2; i < argc; ++i) splits.push_back(std::atoi(argv[i]));
        if (splits.empty()) splits = {4, 8, 16, 20};
        FiguresCost(splits);
        SetProgramDirectoryForTesting("");
        if (!keep) std::filesystem::remove_all(dir);
        return 0;
    }
    const std::string only = argc > 2 ? argv[2] : "";
    if (only.empty() || only == "one") OneJob(n);
    if (only.empty() || only == "export") Export();
    if (only.empty() || only == "four") FourLayers(n);
    SetProgramDirectoryForTesting("");
    std::filesystem::remove_all(dir);
    return 0;
}
