// libFuzzer entry for the EDF reader: arbitrary bytes as one ".edf" file, converted to GDSII
// (ID module, offset table, every TX and its records, the writer's shapes). The conversion
// must fail cleanly or succeed. Run with -close_fd_mask=1: the conversion prints every record.
#include "Common/Log/KernelLog.h"
#include "FuzzFile.h"
#include "files/EDF2GdsII.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1u << 20)
        return 0;
    // Quiet: a level above every line, so millions of inputs write no log.
    static const bool quiet = Travine::CKernelLog::GetInstance()->Open("edf_gds_fuzz", 5, 0);
    (void)quiet;
    static const std::string path = travine::fuzz::TempPath("edf_gds_fuzz", ".edf");
    static const std::string gds = travine::fuzz::TempPath("edf_gds_fuzz", ".gds");
    if (!travine::fuzz::WriteInput(path, data, size))
        return 0;
    Travine::EDF2GdsIIWriter writer;
    Travine::EdfGdsConverter converter(writer);
    converter.Convert({path}, gds);
    return 0;
}
