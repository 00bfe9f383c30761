// libFuzzer entry for the project file reader: arbitrary bytes as a ".trv" file, read with and
// without a cell handle to name; what was read is saved again and the saved file read back.
// Every step must fail cleanly or succeed.
#include "Common/Log/KernelLog.h"
#include "FuzzFile.h"
#include "files/TRVDataFile.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1u << 20)
        return 0;
    // Quiet: a level above every line, so millions of inputs write no log.
    static const bool quiet = Travine::CKernelLog::GetInstance()->Open("trv_project_fuzz", 5, 0);
    (void)quiet;
    static const std::string path = travine::fuzz::TempPath("trv_project_fuzz", ".trv");
    static const std::string saved = travine::fuzz::TempPath("trv_project_fuzz", "_saved.trv");
    if (!travine::fuzz::WriteInput(path, data, size))
        return 0;
    {
        Travine::CTRVDataFile reader;
        reader.LoadTRVMark(path);
    }
    Travine::CTRVDataFile reader;
    std::string name;
    if (!reader.OpenTRVFile(path, 1, name))
        return 0;
    std::vector<Travine::STRUCT_CELL> cells;
    for (const auto& cell : reader.GetCellList())
        cells.push_back(*cell);
    if (cells.empty())
        return 0;
    Travine::CTRVDataFile writer;
    if (writer.SaveTRVFile(saved, cells, reader.GetWorkAreaMap(), reader.GetLayerList())) {
        Travine::CTRVDataFile again;
        again.LoadTRVMark(saved);
    }
    return 0;
}
