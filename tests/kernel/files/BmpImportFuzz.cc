// libFuzzer entry for the bitmap import: arbitrary bytes as a ".bmp" file, loaded as the layout
// import loads it (set pixels black) and, when loaded, written as a GDSII cell of traced
// outlines. Either must fail cleanly or succeed.
#include "files/BmpImage.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1u << 20)
        return 0;
    static const std::string path = "/tmp/bmp_import_fuzz_" + std::to_string(getpid()) + ".bmp";
    static const std::string gds = "/tmp/bmp_import_fuzz_" + std::to_string(getpid()) + ".gds";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    Travine::CBmpImage image;
    if (Travine::ReadBmpFile(path, image, 0) != Travine::BMP_OK)
        return 0;
    // One micrometre per pixel, the picture's top left corner at the origin.
    image.WriteGDS(gds, "BMP", 0, 0, image.GetColumnCount(), image.GetRowCount(), 1, 0);
    return 0;
}
