// Converts one of the benchmark's layers and writes a digest of every column of every row of the
// result table, for comparing the tables two builds write (not a CTest test):
//   geomseg_final_table_dump <sparse|dense> <shapes> <folder>
// writes <folder>/db/<layer>.db and <folder>/<layer>.digest (layer Bench<shapes> or
// Dense<shapes>). The digest holds the table's schema, its row count, one hash per block of
// 1000 rows (ordered by id) and the hash of the whole table; values are hashed with their
// storage class.
// GEOMSEG_BENCH_WORKERS=<n> sets the worker count as for the benchmark.
#define main ConvertBenchMain
#include "ConvertBench.cpp"
#undef main

#include <sqlite3.h>

#include <fstream>

namespace {

struct Fnv {
    uint64_t h = 1469598103934665603ull;
    void Add(const void* data, size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    }
    void Add(const std::string& s) { Add(s.data(), s.size()); }
};

std::string Hex(uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: geomseg_final_table_dump <sparse|dense> <shapes> <folder>\n";
        return 2;
    }
    const bool dense = std::string(argv[1]) == "dense";
    const int n = std::atoi(argv[2]);
    const std::string folder = argv[3];
    // The folder is the program folder of the run and is kept: its db folder holds the layer
    // database with the result table.
    std::filesystem::create_directories(folder);
    SetProgramDirectoryForTesting(folder);
    ZRGeomSegSettings::SetCutStep(1000);
    ZRGeomSegSettings::SetMaxCutGap(10000);
    if (const char* workers = std::getenv("GEOMSEG_BENCH_WORKERS"))
        ZRGeomSegSettings::SetWorkerThreads(static_cast<uint32_t>(std::max(1, std::atoi(workers))));
    int64_t pieces = 0;
    std::string steps;
    double seconds;
    {
        Silence quiet;
        seconds = ConvertLayer(n, dense, pieces, steps);
    }
    std::cerr << "converted in " << seconds << " s:" << steps << "\n";
    // The conversion's last save wrote the result table to the layer database file.
    const std::string name = std::string(dense ? "Dense" : "Bench") + std::to_string(n);
    const std::string file = folder + "/db/" + name + ".db", table = "Cut_" + name;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
    std::ofstream out(folder + "/" + name + ".digest");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?;", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) out << reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) << "\n";
    sqlite3_finalize(st);
    if (sqlite3_prepare_v2(db, ("SELECT * FROM \"" + table + "\" ORDER BY id;").c_str(), -1, &st, nullptr) != SQLITE_OK)
        return 1;
    Fnv all, block;
    int64_t rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
            const int type = sqlite3_column_type(st, c);
            const std::string tag = std::to_string(type) + ":";
            std::string value;
            if (type == SQLITE_INTEGER) value = std::to_string(sqlite3_column_int64(st, c));
            else if (type == SQLITE_FLOAT) {
                const double d = sqlite3_column_double(st, c);
                value.assign(reinterpret_cast<const char*>(&d), sizeof d);
            } else if (type != SQLITE_NULL)
                value.assign(static_cast<const char*>(sqlite3_column_blob(st, c)), static_cast<size_t>(sqlite3_column_bytes(st, c)));
            for (Fnv* h : {&all, &block}) {
                h->Add(tag);
                h->Add(value);
                h->Add("|");
            }
        }
        if (++rows % 1000 == 0) {
            out << "rows " << rows << " " << Hex(block.h) << "\n";
            block = Fnv{};
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    out << "rows " << rows << " " << Hex(block.h) << "\n";
    out << "table rows=" << rows << " hash=" << Hex(all.h) << "\n";
    std::cout << table << " rows=" << rows << " hash=" << Hex(all.h) << " seconds=" << seconds << "\n";
    return 0;
}
