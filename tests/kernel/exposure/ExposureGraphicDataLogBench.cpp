// The graphic-data log's cost on the job thread: formatting and queueing blocks of 60000
// exposure records, and the time until the writer has put them on disk. One line per case:
// records/s and MB of text/s.
#include "Common/Log/KernelLog.h"
#include "exposure/ExposureGraphicDataLog.h"
#include "exposure/PGFrame.h"
#include "foundation/FileHelpers.h"
#include "foundation/SystemConfig.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace Travine;
using Clock = std::chrono::steady_clock;

// Fills one synthetic block, hands that same block to the log kBlocks times and reads the clock
// before the first append, after the last one and after Close, so both rates share one starting
// point. The program folder is pointed at an emptied scratch directory before the kernel log
// opens, and is reset before that directory is deleted.
int main()
{
    constexpr int kBlocks = 20;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "graphic-log-bench";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    SetAppDirectoryForTesting(dir.string() + "/");
    CKernelLog::GetInstance()->Open("Bench", 3, 0x01);

    std::vector<std::vector<uint16_t>> block(PG_MAX_BLOCK_RECORDS);
    // Word 0 cycles through eight consecutive record kinds and words 1 to 7 vary with the index,
    // wrapping at 16 bits. Record 9 gets kind PG_SUB_LINE + 1 and 9 * 7 + 1000 = 1063 in word 1.
    for (size_t i = 0; i < block.size(); ++i) {
        block[i].assign(PG_RECORD_WORDS, 0);
        block[i][0] = uint16_t(PG_SUB_LINE + i % 8);
        for (int w = 1; w < 8; ++w)
            block[i][size_t(w)] = uint16_t(i * 7 + size_t(w) * 1000);
    }
    CSystemConfig config;
    config.GetBaseSetting()->ExposureGraphicDataLogEnable = true;
    CExposureGraphicDataLog log(&config);
    log.Start();
    const std::string source = "src:EGT LId:1 MFId:12 MF:3,4 SFId:345 SF:6,7";
    const auto t0 = Clock::now();
    // Block indices start at 1, and the first record index continues from the block before; b is
    // widened first so the product is 64-bit.
    for (int b = 0; b < kBlocks; ++b)
        log.AppendBlock(source, b + 1, int64_t(b) * PG_MAX_BLOCK_RECORDS + 1, block);
    const auto t1 = Clock::now();
    log.Close();
    const auto t2 = Clock::now();
    const double records = double(kBlocks) * PG_MAX_BLOCK_RECORDS;
    // The size is read only after Close, when the queued text has reached the file.
    const double mb = double(std::filesystem::file_size(log.GetFilePath())) / 1e6;
    const double format = std::chrono::duration<double>(t1 - t0).count();
    const double total = std::chrono::duration<double>(t2 - t0).count();
    std::printf("graphic_log_format_and_queue records/s=%.0f MB/s=%.1f\n", records / format, mb / format);
    std::printf("graphic_log_written_to_disk  records/s=%.0f MB/s=%.1f\n", records / total, mb / total);
    SetAppDirectoryForTesting("");
    std::filesystem::remove_all(dir);
    return 0;
}
