// Costs of the foundation on the start-up and logging paths: reading the whole System.ini
// (every key reopens and rescans the file), one kernel log line (open, append, close), a
// single key lookup, and the byte buffer's append-and-cut cycle of a receive loop.
#include "Common/Log/KernelLog.h"
#include "foundation/DataBuffer.h"
#include "foundation/FileHelpers.h"
#include "foundation/IniReader.h"
#include "foundation/SystemConfig.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

using namespace Travine;

namespace {

// A temporary program folder for the whole run.
const std::string& ProgramFolder()
{
    static const std::string folder = [] {
        const std::string dir = std::filesystem::temp_directory_path().string() + "/travine-bench-" +
                                std::to_string(::getpid()) + "/";
        std::filesystem::create_directories(dir + "System");
        std::filesystem::copy_file(FOUNDATION_FIXTURES "/system_ini/full/System/System.ini",
                                   dir + "System/System.ini",
                                   std::filesystem::copy_options::overwrite_existing);
        return dir;
    }();
    return folder;
}

void BM_ReadSystemIni(benchmark::State& state)
{
    CSystemConfig cfg;
    for (auto _ : state)
        cfg.ReadSystemIni(ProgramFolder());
}
BENCHMARK(BM_ReadSystemIni)->Unit(benchmark::kMicrosecond);

void BM_IniReadIntLastSection(benchmark::State& state)
{
    const std::string path = ProgramFolder() + "/System/System.ini";
    for (auto _ : state)
        benchmark::DoNotOptimize(IniReadInt("LBC", "Vc", 0, path.c_str()));
}
BENCHMARK(BM_IniReadIntLastSection)->Unit(benchmark::kMicrosecond);

void BM_KernelLogLine(benchmark::State& state)
{
    SetAppDirectoryForTesting(ProgramFolder());
    CKernelLog* log = CKernelLog::GetInstance();
    log->Open("Bench", 1, 0x0F);  // file only
    for (auto _ : state)
        log->Write(LOG_ERROR, "CBench::Run Not Find Entity! CellHandle:%u, EntityHandle:%u", 3u, 17u);
    SetAppDirectoryForTesting("");
}
BENCHMARK(BM_KernelLogLine)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8);

void BM_BufferAppendEraseFrame(benchmark::State& state)
{
    CDataBuffer buffer;
    const std::string frame(static_cast<size_t>(state.range(0)), 'f');
    for (auto _ : state) {
        buffer.Append(frame.data(), static_cast<uint32_t>(frame.size()));
        buffer.EraseFront(static_cast<uint32_t>(frame.size()), CDataBuffer::KIND_BYTE);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BufferAppendEraseFrame)->Arg(96)->Arg(4096);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::filesystem::remove_all(ProgramFolder());
    return 0;
}
