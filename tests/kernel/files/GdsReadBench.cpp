// Reads generated flat GDSII files of 10^5 and 10^6 rectangular boundaries (one layer, 1 nm
// unit) from OpenGDSFile to GetCellList, next to a plain single-threaded walk of the same file
// in the same run (read(2) in 1 MiB blocks, every record header and XY integer decoded into a
// sum). One line per case: MB/s of the first read and of the median of five reads after it,
// peak memory, and the ratio of the median read's time to the walk's.

#include "GdsTestBuilder.h"
#include "ReadBenchSupport.h"

#include "Common/Log/KernelLog.h"
#include "files/GDSDataFile.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

using namespace Travine;

namespace {

void WriteFlatFile(const std::string& path, int count)
{
    gdstest::GdsBuilder head;
    head.Head().Struct("TOP");
    std::ofstream out(path, std::ios::binary);
    out << head.bytes;
    for (int i = 0; i < count; ++i) {
        const int32_t x = (i % 1000) * 200;
        const int32_t y = (i / 1000) * 200;
        gdstest::GdsBuilder b;
        b.Boundary(1, {x, y, x + 100, y, x + 100, y + 50, x, y + 50, x, y});
        out << b.bytes;
    }
    gdstest::GdsBuilder tail;
    tail.EndStr().EndLib();
    out << tail.bytes;
}

// The plain walk: every header and every XY integer, summed.
uint64_t Walk(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<uint8_t> block(1 << 20);
    std::vector<uint8_t> carry;
    uint64_t sum = 0;
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n <= 0)
            break;
        carry.insert(carry.end(), block.begin(), block.begin() + n);
        size_t at = 0;
        while (carry.size() - at >= 4) {
            const uint16_t length = static_cast<uint16_t>((carry[at] << 8) | carry[at + 1]);
            if (length < 4 || carry.size() - at < length)
                break;
            const uint16_t code = static_cast<uint16_t>((carry[at + 2] << 8) | carry[at + 3]);
            sum += length + code;
            if (code == 0x1003)
                for (size_t k = at + 4; k + 4 <= at + length; k += 4)
                    sum += static_cast<uint32_t>((carry[k] << 24) | (carry[k + 1] << 16) | (carry[k + 2] << 8) | carry[k + 3]);
            at += length;
        }
        carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(at));
    }
    ::close(fd);
    return sum;
}

double PeakMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

}  // namespace

int main()
{
    CKernelLog::GetInstance()->Open("gds_bench", LOG_ERROR, 0);  // no log lines in the figures
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("gds_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    for (int count : {100000, 1000000}) {
        const std::string path = (dir / ("flat" + std::to_string(count) + ".gds")).string();
        WriteFlatFile(path, count);
        const double mb = std::filesystem::file_size(path) / 1e6;

        uint64_t sum = 0;
        const std::vector<double> walks = readbench::FiveSortedRuns([&] { sum += Walk(path); });
        size_t entities = 0;
        const double first = readbench::ReadOnce(path, &CGDSDataFile::OpenGDSFile, entities);
        std::vector<double> reads;
        for (int i = 0; i < 5; ++i)
            reads.push_back(readbench::ReadOnce(path, &CGDSDataFile::OpenGDSFile, entities));
        std::sort(reads.begin(), reads.end());
        const double walk = walks[2];
        const double read = reads[2];
        std::printf("gds_read boundaries=%d size=%.1fMB entities=%zu walk=%.0fMB/s first_read=%.0fMB/s "
                    "median_read=%.0fMB/s peak=%.0fMiB ratio=%.1f (target <= 10) [sum %llu]\n",
                    count, mb, entities, mb / walk, mb / first, mb / read, PeakMiB(), read / walk,
                    static_cast<unsigned long long>(sum % 1000));
        std::fflush(stdout);
        std::filesystem::remove(path);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
