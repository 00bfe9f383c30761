// CIF import benchmark on files of N boxes and N four-point polygons in one symbol, one line per
// size: the reader alone and the whole import (read, insert, write-back), with peak memory.
// Usage: segtool_cif_import_bench [N ...] (default 100000).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "CifImportJob.h"
#include "DBIndexManager.h"
#include "ImportTestSupport.h"
#include "db/ZRDBUtils.h"

namespace fs = std::filesystem;

namespace {

using importtest::PeakMb;
using importtest::Seconds;

// Lays the shapes on a grid of 1000 columns, 4000 units apart, so that none overlap. For i = 1234,
// x is 936000 and y is 4000: the box spans y 3500 to 4500, the polygon 6000 to 7000, and the next
// row's box starts at 7500.
void WriteFile(const std::string& path, size_t n) {
    std::ofstream out(path, std::ios::binary);
    out << "DS 1 2 40;\n9 TOP;\nL CPG;\n";
    for (size_t i = 0; i < n; ++i) {
        const long x = static_cast<long>(i % 1000) * 4000, y = static_cast<long>(i / 1000) * 4000;
        out << "B 1000 1000 " << x << ',' << y << ";\n";
        out << "P " << x << ',' << y + 2000 << ' ' << x + 1000 << ',' << y + 2000 << ' ' << x + 1000 << ','
            << y + 3000 << ' ' << x << ',' << y + 3000 << ";\n";
    }
    out << "DF;\nE\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> sizes;
    // Text that is not a number reads as 0, which makes a file without shapes.
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes.push_back(100000);
    // The process id keeps runs at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("segtool-cif-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    SetProgramDirectoryForTesting(dir.string());
    for (size_t n : sizes) {
        const std::string path = (dir / ("b" + std::to_string(n) + ".cif")).string();
        WriteFile(path, n);
        auto t = std::chrono::steady_clock::now();
        CifSymbolTable table;
        CifTextReader(table, path);
        const double read = Seconds(t);
        // Drops the shapes just read, so they do not take up memory beside the import, which reads
        // the file again itself.
        table.clear();
        t = std::chrono::steady_clock::now();
        ImportResult r = DBIndexManager::Instance().ImportCif(path, nullptr);
        const double import = Seconds(t);
        std::printf("N=%zu shapes=%zu file=%.1f MB read=%.3fs import=%.3fs written=%llu peak=%ld MB\n", n, 2 * n,
                    fs::file_size(path) / 1e6, read, import, static_cast<unsigned long long>(r.shapesWritten),
                    PeakMb());
        // Shows each finished size at once, even through a pipe, so it is not lost if a larger one
        // fails.
        std::fflush(stdout);
    }
    fs::remove_all(dir);
    return 0;
}
