// libFuzzer entry for the GDSII reader: arbitrary bytes parsed as one element by the element
// parser, and read as a whole file (reading thread, workers, merge). Either must fail cleanly.
#include "files/GDSDataFile.h"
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
    std::vector<uint8_t> bytes(data, data + size);
    {
        Travine::CGDSElementParse parse(1.0);
        parse.ParseCmd(bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    static const std::string path = travine::fuzz::TempPath("gds_reader_fuzz", ".gds");
    if (travine::fuzz::WriteInput(path, data, size)) {
        Travine::CGDSDataFile reader;
        if (reader.Init()) {
            if (!reader.OpenGDSFile(path))
                reader.ClearCache();
            else
                reader.ClearCache();
            reader.UnInit();
        }
    }
    return 0;
}
