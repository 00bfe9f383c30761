// libFuzzer entry for the segmentation tool's CIF reader: arbitrary bytes as a CIF file, read
// into the symbol table; every box read is turned into its ring as the import does.
#include "CifImportJob.h"
#include "FuzzFile.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1u << 20)
        return 0;
    static const std::string path = travine::fuzz::TempPath("cif_text_fuzz", ".cif");
    if (!travine::fuzz::WriteInput(path, data, size))
        return 0;
    CifSymbolTable table;
    CifReadReport report;
    CifTextReader(table, path, &report);
    std::vector<CifPoint> ring;
    size_t points = 0;
    for (const auto& [name, symbol] : table) {
        for (const CifBox& box : symbol.boxes)
            if (CifBoxCorners(box, ring))
                points += ring.size();
        for (const CifPolygon& polygon : symbol.polygons)
            points += polygon.points.size();
        for (const CifWire& wire : symbol.wires)
            points += wire.points.size();
    }
    return points == size_t(-1);
}
