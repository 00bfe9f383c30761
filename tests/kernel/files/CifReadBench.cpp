// Reads a generated CIF file of 10^6 boxes and polygons in one cell from OpenCIFFile to
// GetCellList, next to a plain single-threaded scan of the same file in the same run (read(2) in
// 1 MiB blocks, every ';' found and every integer parsed). One line: MB/s of the first read and
// of the median of five reads after it, and the ratio of the median read's time to the scan's.

#include "ReadBenchSupport.h"

#include "Common/Log/KernelLog.h"
#include "files/CIFDataFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace Travine;

namespace {

void WriteFile(const std::string& path, int shapes)
{
    std::ofstream out(path, std::ios::binary);
    out << "DS 1 2 40;\nL CPG;\n";
    std::string line;
    for (int i = 0; i < shapes; ++i) {
        const int x = (i % 1000) * 200;
        const int y = (i / 1000) * 200;
        if (i % 2 == 0)
            line = "B 100 50 " + std::to_string(x) + "," + std::to_string(y) + ";\n";
        else
            line = "P " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(x + 100) + "," +
                   std::to_string(y) + " " + std::to_string(x + 100) + "," + std::to_string(y + 60) + ";\n";
        out << line;
    }
    out << "DF;\nE\n";
}

uint64_t Scan(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<char> block(1 << 20);
    uint64_t sum = 0;
    uint64_t value = 0;
    bool inNumber = false;
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = block[i];
            if (c >= '0' && c <= '9') {
                value = value * 10 + static_cast<uint64_t>(c - '0');
                inNumber = true;
                continue;
            }
            if (inNumber) {
                sum += value;
                value = 0;
                inNumber = false;
            }
            if (c == ';')
                ++sum;
        }
    }
    ::close(fd);
    return sum;
}

}  // namespace

int main()
{
    CKernelLog::GetInstance()->Open("cif_bench", LOG_ERROR, 0);  // no log lines in the figures
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("cif_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const int shapes = 1000000;
    const std::string path = (dir / "flat.cif").string();
    WriteFile(path, shapes);
    const double mb = std::filesystem::file_size(path) / 1e6;
    uint64_t sum = 0;
    const std::vector<double> scans = readbench::FiveSortedRuns([&] { sum += Scan(path); });
    size_t entities = 0;
    const double first = readbench::ReadOnce(path, &CCIFDataFile::OpenCIFFile, entities);
    std::vector<double> reads;
    for (int i = 0; i < 5; ++i)
        reads.push_back(readbench::ReadOnce(path, &CCIFDataFile::OpenCIFFile, entities));
    std::sort(reads.begin(), reads.end());
    std::printf("cif_read shapes=%d size=%.1fMB entities=%zu scan=%.0fMB/s first_read=%.0fMB/s median_read=%.0fMB/s "
                "ratio=%.1f (target <= 10) [sum %llu]\n",
                shapes, mb, entities, mb / scans[2], mb / first, mb / reads[2], reads[2] / scans[2],
                static_cast<unsigned long long>(sum % 1000));
    std::filesystem::remove_all(dir);
    return 0;
}
