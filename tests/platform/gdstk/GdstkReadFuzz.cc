// libFuzzer entry for the segmentation tool's GDSII reader: arbitrary bytes as a ".gds" file,
// read in millimetres as the tool's import reads it; the cells read are walked (references,
// polygon areas) and written back out. Every step must fail cleanly or succeed. Run with
// -close_fd_mask=1: the record writer reports every file it writes on standard output.
#include "gdstk/gdstk.h"
#include "FuzzFile.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1u << 20)
        return 0;
    static const std::string path = travine::fuzz::TempPath("gdstk_read_fuzz", ".gds");
    static const std::string out = travine::fuzz::TempPath("gdstk_read_fuzz", "_out.gds");
    if (!travine::fuzz::WriteInput(path, data, size))
        return 0;
    gdstk::ErrorCode error = gdstk::ErrorCode::NoError;
    std::string message;
    gdstk::Library library = gdstk::read_gds(path, 1e-3, 1e-2, nullptr, &error, &message);
    double sum = 0;
    for (const gdstk::Cell& cell : library.cell_array) {
        for (const gdstk::Polygon& polygon : cell.polygon_array)
            sum += polygon.area();
        for (const gdstk::Reference& reference : cell.reference_array)
            if (reference.cell)
                sum += double(reference.cell->polygon_array.size()) * reference.magnification;
    }
    if (error == gdstk::ErrorCode::NoError)
        library.write_gds(out);
    library.free_all();
    (void)sum;
    return 0;
}
