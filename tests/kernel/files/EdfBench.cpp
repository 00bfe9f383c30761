// Writes and reads an EDF file of 10^6 shape records (1000 sub fields of 1000 rectangles) and
// compares the rates with a plain sequential write of the same bytes. One line per case.

#include "files/ReadEDF.h"
#include "files/WriteEDF.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Travine;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The sub field extent is 31250000 and 32 * 31250000 = 1000000000, so 32 by 32 sub fields tile the
// main field exactly; change these values together. The id and offset block is written before the
// sub fields and again after them, with the same name and layout both times.
bool WriteEdf(const std::string& path, const std::vector<EdfSubFieldInfo>& subFields)
{
    EdfFieldLayout layout;
    layout.MainFieldSizeX = layout.MainFieldSizeY = 1000000000;
    layout.SubFieldSizeX = layout.SubFieldSizeY = 31250000;
    layout.SubFieldsX = layout.SubFieldsY = 32;
    CWriteEDF writer;
    if (!writer.OpenEDFFileAt(path) || !writer.WriteEDFIDAndTXOffsetInfo("bench", layout))
        return false;
    uint16_t counter = 0;
    for (const auto& sf : subFields)
        if (!writer.WriteEDFTXInfo(sf, counter))
            return false;
    return writer.WriteEDFIDAndTXOffsetInfo("bench", layout) && writer.CloseEDFFile();
}

// Returns the number of shape records, or 0 when a step before or between the records fails, which
// main turns into a non-zero exit code.
uint64_t ReadEdf(const std::string& path)
{
    CReadEDF reader;
    EdfIdModule id;
    std::vector<uint32_t> table;
    if (!reader.OpenEDFFile(path) || !reader.ReadEDFIDInfo(id) || !reader.SkipEDFTXOffset(table, id.TxCount))
        return 0;
    uint64_t records = 0;
    // The flag decides how many words follow, so no record kind read here may have more than
    // eight.
    uint16_t words[8];
    for (size_t i = 0; i < id.TxCount; ++i) {
        EdfTxFixed tx;
        if (!reader.SeekEDFTX(table, i) || !reader.ReadEDFTXFixedInfo(tx))
            return 0;
        uint16_t flag = 0;
        while (reader.ReadFlag(flag) && flag != EDF_TX_END_FLAG) {
            if (!reader.ReadWords(words, static_cast<size_t>(EdfRecordWordCount(flag))))
                return 0;
            // Adds one for a shape and nothing for a dose record, so the total can be compared
            // with the number of rectangles written.
            records += flag != EDF_DOSE_FLAG;
        }
    }
    return records;
}

bool PlainWrite(const std::string& path, const std::string& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const size_t chunk = 1 << 16;
    for (size_t pos = 0; pos < bytes.size(); pos += chunk)
        std::fwrite(bytes.data() + pos, 1, std::min(chunk, bytes.size() - pos), f);
    // Closing flushes what stdio still buffers, so that work is part of the measured time.
    return std::fclose(f) == 0;
}

}  // namespace

int main()
{
    // The process id keeps runs at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("travine-edf-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string edfPath = (dir / "bench.edf").string();
    const std::string plainPath = (dir / "plain.bin").string();

    std::vector<EdfSubFieldInfo> subFields(1000);
    // Sub fields fill rows of 32: s = 999 gives column 7, row 31, origin (218750, 968750), still
    // inside the grid.
    for (size_t s = 0; s < subFields.size(); ++s) {
        subFields[s].OriginX = 31250.0 * (s % 32);
        subFields[s].OriginY = 31250.0 * (s / 32);
        subFields[s].Graphics.resize(1000);
        for (size_t g = 0; g < 1000; ++g) {
            EdfGraphic& e = subFields[s].Graphics[g];
            e.Kind = 0;
            // The largest values, 999 * 61 = 60939 and 999 * 37 = 36963, fit in 16 bits, so no
            // coordinate wraps.
            e.W1 = static_cast<uint16_t>(g * 61);
            e.W2 = static_cast<uint16_t>(g * 37);
            e.W3 = 100;
            e.W4 = 200;
        }
    }

    // Each time starts far above any real run, so the first round replaces it and the fastest of
    // three remains.
    double bestWrite = 1e9, bestRead = 1e9, bestPlain = 1e9;
    uint64_t records = 0;
    for (int round = 0; round < 3; ++round) {
        auto t = Clock::now();
        if (!WriteEdf(edfPath, subFields)) {
            std::fprintf(stderr, "EDF write failed\n");
            return 1;
        }
        bestWrite = std::min(bestWrite, Seconds(t));
        t = Clock::now();
        records = ReadEdf(edfPath);
        bestRead = std::min(bestRead, Seconds(t));
    }
    // Loaded outside the timed part, so the plain rate covers writing alone.
    std::ifstream in(edfPath, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (int round = 0; round < 3; ++round) {
        auto t = Clock::now();
        if (!PlainWrite(plainPath, bytes))
            return 1;
        bestPlain = std::min(bestPlain, Seconds(t));
    }
    const double mb = bytes.size() / 1048576.0;
    std::printf("edf_write  records=%llu bytes=%zu time=%.3fs rate=%.1f MB/s\n", static_cast<unsigned long long>(records),
                bytes.size(), bestWrite, mb / bestWrite);
    std::printf("edf_read   records=%llu bytes=%zu time=%.3fs rate=%.1f MB/s\n", static_cast<unsigned long long>(records),
                bytes.size(), bestRead, mb / bestRead);
    std::printf("plain_write bytes=%zu time=%.3fs rate=%.1f MB/s\n", bytes.size(), bestPlain, mb / bestPlain);
    std::filesystem::remove_all(dir);
    // Only the count from the last round is checked; the speeds never affect the exit code.
    return records == 1000000 ? 0 : 1;
}
