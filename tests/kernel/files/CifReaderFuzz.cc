// libFuzzer entry for the CIF reader: arbitrary bytes parsed as one command by the command
// parser, and read as a whole file (cutting, workers, merge). Either must fail cleanly.
#include "files/CIFDataFile.h"
#include "FuzzFile.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1u << 20)
        return 0;
    // A copy of exactly size bytes, so reading one byte too far is caught.
    std::vector<char> text(data, data + size);
    {
        Travine::CCIFParse parse;
        parse.ParseOneCmd(text.empty() ? nullptr : text.data(), static_cast<uint32_t>(text.size()));
    }
    static const std::string path = travine::fuzz::TempPath("cif_reader_fuzz", ".cif");
    if (travine::fuzz::WriteInput(path, data, size)) {
        Travine::CCIFDataFile reader;
        if (reader.Init()) {
            reader.SetReadSizeForTesting(7);  // commands cut across reads
            reader.OpenCIFFile(path);
            reader.ClearCache();
            reader.UnInit();
        }
    }
    return 0;
}
