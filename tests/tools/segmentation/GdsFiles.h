#pragma once
// GDSII files for the import tests, written with the project's record writer.
#include <string>
#include <vector>

#include "gdsii/GdsRecordWriter.h"

namespace gdsfiles {

inline Travine::GdsBoundary Boundary(int layer, int datatype, std::vector<int32_t> x, std::vector<int32_t> y) {
    Travine::GdsBoundary b(layer, std::move(x), std::move(y));
    b.DataType = datatype;
    b.X.push_back(b.X.front());  // closing point
    b.Y.push_back(b.Y.front());
    return b;
}
// An axis-parallel square of side s at (x, y).
inline Travine::GdsBoundary Square(int layer, int32_t x, int32_t y, int32_t s, int datatype = 0) {
    return Boundary(layer, datatype, {x, x + s, x + s, x}, {y, y, y + s, y + s});
}

// dbInMetres: the database unit (user unit 1 um).
inline bool Write(const std::string& path, const std::vector<Travine::GdsStructure>& cells, double dbInMetres = 1e-9) {
    Travine::GdsRecordWriter writer;
    writer.SetUnits(dbInMetres / 1e-6, dbInMetres);
    if (!writer.Open(path)) return false;
    writer.AppendBody(cells, true, true);
    return writer.AppendEnd();
}

}  // namespace gdsfiles
