#pragma once
// The figures a KLayout script wrote of its own flattening of a layout (the tests' fixture
// scripts, e.g. tests/kernel/files/fixtures/klayout/flatten_gds.py), one line each:
//   "count <cell> <layer> <datatype> <shapes>"
//   "ring <cell> <layer> <datatype> x1 y1 x2 y2 ..." (database units; holes run the other way)
// read as they stand, the ring's points scaled by the file's database unit.

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace travine::test {

struct KLayoutFlatLine {
    bool count = false;  // a shape count, else a ring
    std::string cell;
    int layer = 0;
    int datatype = 0;
    size_t shapes = 0;                               // of a count
    std::vector<std::pair<double, double>> points;   // of a ring, in the unit asked for
};

// Every line of path; unit is the length of one database unit in the caller's unit. Empty when
// the file cannot be read.
inline std::vector<KLayoutFlatLine> ReadKLayoutFlat(const std::string& path, double unit)
{
    std::vector<KLayoutFlatLine> lines;
    std::ifstream file(path);
    std::string text;
    while (std::getline(file, text)) {
        std::istringstream in(text);
        std::string kind;
        KLayoutFlatLine line;
        in >> kind >> line.cell >> line.layer >> line.datatype;
        line.count = kind == "count";
        if (line.count) {
            in >> line.shapes;
        } else {
            double x = 0, y = 0;
            while (in >> x >> y)
                line.points.emplace_back(x * unit, y * unit);
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace travine::test
