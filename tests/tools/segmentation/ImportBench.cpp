// GDSII import benchmark on files of N five-point boundaries in one cell, one line per size:
//   read_gds against a plain sequential read that decodes every XY record;
//   the whole import (read, insert, write-back) against a yardstick: the same polygons as WKB
//   through one prepared INSERT into a library shape table with its spatial index on an
//   in-memory SpatiaLite connection, then one backup to a file.
//   a top cell placing L leaf cells of a few shapes (a database per cell): the import's peak
//   memory and the db folder's disk per cell.
// Usage: segtool_import_bench [N ...] (default 100000); segtool_import_bench cells [L ...]
//        (default 500 3000).
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "DBIndexManager.h"
#include "GdsFiles.h"
#include "ImportTestSupport.h"
#include "db/ZRDBUtils.h"
#include "gdsii/GdsReader.h"
#include "gdstk/gdstk.h"

namespace fs = std::filesystem;

namespace {

using importtest::PeakMb;
using importtest::Seconds;

// Lays the squares on a grid of 1000 per row with a pitch of 2000 and a side of 1000, so that no
// two of them touch. Square 2500 gets x = 500 * 2000 = 1000000 and y = 2 * 2000 = 4000.
void WriteFile(const std::string& path, size_t n) {
    Travine::GdsStructure cell;
    cell.Name = "TOP";
    cell.Boundaries.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const int32_t x = static_cast<int32_t>(i % 1000) * 2000, y = static_cast<int32_t>(i / 1000) * 2000;
        cell.Boundaries.push_back(gdsfiles::Square(1, x, y, 1000));
    }
    gdsfiles::Write(path, {cell});
}

// Reads the file and decodes every XY record; the number of values decoded.
size_t PlainRead(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Travine::CGDSReader reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
    std::vector<int32_t> xy;
    size_t values = 0;
    uint16_t length = 0, code = 0;
    while (!reader.IsEnd() && reader.GetChunkType(length, code)) {
        const uint8_t* p = reader.GetReaderPos();
        // The high byte of the code is the GDSII record type, 0x10 being XY, and the low byte is
        // the data type. The length counts the four header bytes, so the payload is length - 4: a
        // five-point boundary has length 44, 40 bytes of payload and ten values, which makes the
        // result 10 * N for a file from WriteFile.
        if ((code >> 8) == 0x10) {
            xy.clear();
            Travine::CGDSUtils::GetXYData(p, length - 4, xy);
            values += xy.size();
        }
        reader.Skip(length - 4u);
    }
    return values;
}

// PutLE32 and PutDouble copy the bytes in host order, so the little endian mark that Yardstick
// writes into the WKB is true on a little-endian machine only.
void PutLE32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void PutDouble(std::string& s, double v) { s.append(reinterpret_cast<const char*>(&v), 8); }

// Takes the polygons of the library's first cell only. The time returned covers the whole life of
// the database, from opening it and loading SpatiaLite to the backup and the closing, to match
// what an import has to do.
double Yardstick(const gdstk::Library& lib, const std::string& file) {
    const auto start = std::chrono::steady_clock::now();
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    void* cache = nullptr;
    ZRDBUtils::LoadSpatialite(db, cache);
    ZRDBUtils::CreateShapeTable(db, "shapes");
    // One transaction around the inserts, so that no row pays for a commit of its own.
    ZRDBUtils::Exec(db, "BEGIN");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO shapes (type, dose, geometry) VALUES ('Polygon', 1.0, GeomFromWKB(?, 3857))", -1,
                       &st, nullptr);
    std::string wkb;
    for (const auto& poly : lib.cell_array[0].polygon_array) {
        wkb.clear();
        wkb.push_back(1);  // little endian
        PutLE32(wkb, 3);   // polygon
        PutLE32(wkb, 1);
        // The ring must end on its first point, which the loop adds by wrapping the index: a
        // square of 4 points is written as 5, the last being 4 % 4 = 0. That makes 13 + 5 * 16 =
        // 93 bytes. A polygon needs at least one point here, or the modulo divides by zero.
        PutLE32(wkb, static_cast<uint32_t>(poly.point_array.size() + 1));
        for (size_t i = 0; i <= poly.point_array.size(); ++i) {
            const auto& p = poly.point_array[i % poly.point_array.size()];
            // The library was read with a unit of 0.001 m, so a factor of 1e9 gives picometres: 1
            // µm is 0.001 in the library and 1000000 here. Rounding takes off the noise of the
            // scaling.
            PutDouble(wkb, static_cast<double>(std::llround(p.x * 1e9)));
            PutDouble(wkb, static_cast<double>(std::llround(p.y * 1e9)));
        }
        // SQLITE_TRANSIENT has SQLite copy the bytes, as the next polygon overwrites the buffer.
        sqlite3_bind_blob(st, 1, wkb.data(), static_cast<int>(wkb.size()), SQLITE_TRANSIENT);
        sqlite3_step(st);
        // Without the reset the next bind on this statement would be refused.
        sqlite3_reset(st);
    }
    // The statement must go before sqlite3_close, which refuses to close a connection that still
    // has one.
    sqlite3_finalize(st);
    ZRDBUtils::Exec(db, "COMMIT");
    sqlite3* out = nullptr;
    sqlite3_open(file.c_str(), &out);
    ZRDBUtils::Backup(db, out);
    sqlite3_close(out);
    sqlite3_close(db);
    // Released after the connection it was loaded for has been closed.
    ZRDBUtils::ReleaseSpatialite(cache);
    return Seconds(start);
}

void Cells(const fs::path& dir, const std::vector<size_t>& counts) {
    std::vector<long> peaks;
    for (size_t leaves : counts) {
        std::vector<Travine::GdsStructure> cells;
        Travine::GdsStructure top;
        top.Name = "TOP";
        for (size_t i = 0; i < leaves; ++i) {
            Travine::GdsStructure leaf;
            leaf.Name = "LEAF" + std::to_string(i);
            // Two squares on layer 1 and two on layer 2. The row ends at 3 * 2000 + 1000 = 7000,
            // within the pitch of 10000 at which the leaves are placed, so neighbours stay apart.
            for (int k = 0; k < 4; ++k) leaf.Boundaries.push_back(gdsfiles::Square(1 + k % 2, k * 2000, 0, 1000));
            cells.push_back(leaf);
            Travine::GdsSRef ref;
            ref.Name = leaf.Name;
            ref.X = static_cast<int32_t>(i % 100) * 10000;
            ref.Y = static_cast<int32_t>(i / 100) * 10000;
            top.SRefs.push_back(ref);
        }
        cells.push_back(top);
        const fs::path folder = dir / ("cells" + std::to_string(leaves));
        fs::create_directories(folder);
        // The directory is set first, so that the reopened index belongs to this count's own
        // folder and the disk figure below takes in no databases of another count.
        SetProgramDirectoryForTesting(folder.string());
        DBIndexManager::Instance().ReopenForTesting();
        const std::string path = (folder / "c.gds").string();
        gdsfiles::Write(path, cells);
        // Reset right before the import, so that an earlier count's peak does not carry over. The
        // cells built above are still alive and are part of the reading.
        importtest::ResetPeakResident();
        const auto t = std::chrono::steady_clock::now();
        const ImportResult r = DBIndexManager::Instance().ImportGds(path, nullptr);
        const double seconds = Seconds(t);
        const long peak = importtest::PeakResidentMb();
        uintmax_t bytes = 0;
        for (const auto& e : fs::directory_iterator(folder / "db"))
            if (e.path().extension() == ".db" && e.path().filename() != "DBIndex.db") bytes += e.file_size();
        peaks.push_back(peak);
        // The cell count is leaves + 1 because TOP is a cell too: 500 leaves are reported as 501.
        std::printf("cells=%zu file=%.0f KB import=%.2f s written=%llu%s peak=%ld MB disk=%.1f MB per cell=%.1f KB (target <= 100)\n",
                    leaves + 1, fs::file_size(path) / 1e3, seconds, static_cast<unsigned long long>(r.shapesWritten),
                    r.readError.empty() ? "" : (" error: " + r.readError).c_str(), peak, bytes / 1e6,
                    bytes / 1e3 / static_cast<double>(leaves + 1));
        std::fflush(stdout);
    }
    // A ratio needs two counts, and a first peak above zero also rules out the -1 that stands for
    // no reading.
    if (peaks.size() >= 2 && peaks.front() > 0)
        std::printf("peak ratio %zu / %zu cells = %.2f (target <= 1.5)\n", counts.back(), counts.front(),
                    static_cast<double>(peaks.back()) / static_cast<double>(peaks.front()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "cells") {
        std::vector<size_t> counts;
        for (int i = 2; i < argc; ++i) counts.push_back(std::strtoull(argv[i], nullptr, 10));
        if (counts.empty()) counts = {500, 3000};
        const fs::path dir = fs::temp_directory_path() / ("segtool-import-cells-" + std::to_string(::getpid()));
        std::system("uptime");
        Cells(dir, counts);
        SetProgramDirectoryForTesting("");
        fs::remove_all(dir);
        return 0;
    }
    std::vector<size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes.push_back(100000);
    const fs::path dir = fs::temp_directory_path() / ("segtool-import-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    SetProgramDirectoryForTesting(dir.string());
    for (size_t n : sizes) {
        const std::string path = (dir / ("b" + std::to_string(n) + ".gds")).string();
        WriteFile(path, n);
        auto t = std::chrono::steady_clock::now();
        const size_t values = PlainRead(path);
        const double plain = Seconds(t);
        t = std::chrono::steady_clock::now();
        gdstk::ErrorCode code{};
        gdstk::Library lib = gdstk::read_gds(path, 0.001, 0.001, nullptr, &code);
        const double read = Seconds(t);
        // The yardstick works on the polygons just read, so it must run before free_all. Parsing
        // the file is not part of its time, while the import's time includes it.
        const double yard = Yardstick(lib, (dir / "yard.db").string());
        lib.free_all();
        t = std::chrono::steady_clock::now();
        ImportResult r = DBIndexManager::Instance().ImportGds(path, nullptr);
        const double import = Seconds(t);
        // PeakMb is the peak of the whole process and never falls, so with several sizes a line
        // also reflects the sizes, the read and the yardstick that ran before it.
        std::printf("N=%zu file=%.1f MB values=%zu plain=%.3fs read_gds=%.3fs (x%.2f, limit 4) import=%.3fs "
                    "yardstick=%.3fs (x%.2f, limit 1.5) written=%llu peak=%ld MB\n",
                    n, fs::file_size(path) / 1e6, values, plain, read, read / plain, import, yard, import / yard,
                    static_cast<unsigned long long>(r.shapesWritten), PeakMb());
        std::fflush(stdout);
    }
    fs::remove_all(dir);
    return 0;
}
