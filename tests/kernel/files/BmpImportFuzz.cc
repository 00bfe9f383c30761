// libFuzzer entry for the bitmap import: arbitrary bytes as a ".bmp" file, loaded as the layout
// import loads it (set pixels black) and, when loaded, written as a GDSII cell of traced
// outlines. Either must fail cleanly or succeed.
#include "files/BmpImage.h"
#include "FuzzFile.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1u << 20)
        return 0;
    static const std::string path = travine::fuzz::TempPath("bmp_import_fuzz", ".bmp");
    static const std::string gds = travine::fuzz::TempPath("bmp_import_fuzz", ".gds");
    if (!travine::fuzz::WriteInput(path, data, size))
        return 0;
    Travine::CBmpImage image;
    if (Travine::ReadBmpFile(path, image, 0) != Travine::BMP_OK)
        return 0;
    // One micrometre per pixel, the picture's top left corner at the origin.
    image.WriteGDS(gds, "BMP", 0, 0, image.GetColumnCount(), image.GetRowCount(), 1, 0);
    return 0;
}
