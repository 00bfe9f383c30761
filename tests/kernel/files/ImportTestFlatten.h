#pragma once
// Flattening of imported cells for comparison with the polygons an independent tool flattened:
// references placed with CInstanceMath::PlaceCell (widths follow the magnification), shapes as
// Clipper paths per layer key, wires by centre line and width, as rectangles or as the outline
// the conversion exposes.

#include "entity/EntityStruct.h"

#include <polyclipping/clipper.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace importtest {

constexpr double kClip = 1000.0;  // Clipper units per nanometre

ClipperLib::IntPoint Pt(double x, double y);

struct FlatPath {
    std::string layer;
    double width = 0;
    std::vector<std::pair<double, double>> points;
};

struct FlatShapes {
    std::map<std::string, ClipperLib::Paths> polygons;
    std::vector<FlatPath> paths;  // only when wires are kept as centre lines
};

using LayerKey = std::function<std::string(const Travine::STRUCT_ENTITY&)>;

enum class Wires {
    CentreLines,  // listed in paths
    Rectangles,   // two-point wires: extended by half the width for path type 2
    Outlines,     // the area BuildPathOutline gives them, as the conversion outlines them
};
void Flatten(const Travine::STRUCT_CELL& cell, const std::map<uint32_t, const Travine::STRUCT_CELL*>& cells,
             const LayerKey& key, Wires wires, FlatShapes& out);

double Area(const ClipperLib::Paths& paths);
// Area of the union of the paths (non-zero), in square nanometres.
double MergedArea(const ClipperLib::Paths& paths);
// Area of the symmetric difference of the unions of a and b, in square nanometres.
double XorArea(const ClipperLib::Paths& a, const ClipperLib::Paths& b, double* areaOfA = nullptr);

}  // namespace importtest
