// libFuzzer entry for the INI reader: arbitrary bytes as the file text, looked up with a few
// section and key names, read into small and large buffers and converted to numbers.
#include "foundation/IniReader.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1u << 20)
        return 0;
    // A copy of exactly size bytes, so reading one byte too far is caught.
    std::vector<char> text(data, data + size);
    static const char* const kSections[] = {"S", "Log", "", " "};
    static const char* const kKeys[] = {"K", "LogLevel", "="};
    for (const char* section : kSections) {
        for (const char* key : kKeys) {
            char small[16];
            char large[Travine::INI_STRING_BUFFER];
            if (Travine::IniReadValueFromText(text.data(), uint32_t(text.size()), section, key, small, sizeof(small))) {
                int32_t i = 0;
                double d = 0;
                Travine::IniParseInt(small, i);
                Travine::IniParseDouble(small, d);
            }
            if (Travine::IniReadValueFromText(text.data(), uint32_t(text.size()), section, key, large, sizeof(large))) {
                double d = 0;
                Travine::IniParseDouble(large, d);
            }
        }
    }
    return 0;
}
