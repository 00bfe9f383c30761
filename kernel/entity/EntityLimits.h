#pragma once
// What a layout may hold as numbers. Coordinates and lengths are nanometres; a layout is
// converted to picometres for the exposure data and written to GDSII in 32-bit database units of
// 1 nm, so a coordinate or length beyond 2^31 - 1 nm (or not finite) cannot be carried and is
// refused wherever a value enters a document: typed texts and dialogs, project files, the data
// manager's adds and sets. Factors and angles must be finite; a reference's scale must not be 0,
// its directions not of zero length, its show flag 0 to 2 and its counts 0 to kMaxArrayCount.

#include "entity/EntityStruct.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace Travine {

// The largest magnitude of a coordinate or length, in nanometres.
constexpr double kMaxLayoutNm = 2147483647.0;

// Finite and within kMaxLayoutNm.
bool IsLayoutLength(double nanometres);

// The name of the first field of the record whose value the layout cannot hold (as it is named
// in project files: "CenterPointX", "PointArray", "Scale", "ShowFlag" ...), or null when every
// field is usable. Cells are not walked; kinds 1 to 11 are checked, others give null.
const char* FindInvalidField(const STRUCT_ENTITY& entity);

// What a refused move, rotation, scale or mirror of a selection tells the user.
constexpr const char* kBeyondLayoutMessage = "图形将超出版图范围(±2147483.647um)，操作未执行";

// The box a shape covers where it lies (nanometres): its outline box, grown by half the width of
// a line, a polyline (and its extensions) or a rectangle's outline; arcs and rings by their own
// boxes. A reference's box needs its cell: see ReferenceExtent.
EntityBox ShapeExtent(const STRUCT_ENTITY& shape);
// The box a reference's whole array covers, given the box its cell covers in the cell's own
// coordinates (scale, mirror and turn applied to the box's corners: exact for turns by
// multiples of 90 degrees, a box holding the content otherwise).
EntityBox ReferenceExtent(const STRUCT_INSTANCE& reference, const EntityBox& cellExtent);
// Whether every corner of the box lies within +-kMaxLayoutNm; an inverted (empty) box does.
bool IsWithinLayout(const EntityBox& box);
// The field the record cannot hold (FindInvalidField), or "Extent" when what it covers or places
// reaches beyond the layout; null when it may be stored. cellExtent gives a referenced cell's
// extent in its own coordinates (asked for references only).
const char* FindBeyondLayout(const STRUCT_ENTITY& record, const std::function<EntityBox(uint32_t)>& cellExtent);

// The largest dose factor the exposure data can carry (hundredths in 16 bits).
constexpr double kMaxDose = 655.35;
// A dose a shape can be exposed with: above 0 and at most kMaxDose.
bool IsUsableDose(double dose);

// A row or column count a reference may hold: 0 to kMaxArrayCount.
bool IsArrayCount(int64_t count);

// An array direction: finite, within the layout, of a length above 0.
bool IsArrayDirection(const STRUCT_POINT2D& direction);

// The fewest points a shape of the kind needs to be drawn and exposed: 3 for a polygon, 2 for a
// polyline, 0 for every other kind.
size_t MinimumPointCount(int32_t entityType);
// True when the shape is a polygon or polyline with fewer points than MinimumPointCount.
bool HasTooFewPoints(const STRUCT_ENTITY& entity);

// A shape that should cover an area and covers none: a polygon whose points enclose nothing
// (fewer than 3, all on one line), a rectangle, circle or ellipse of size 0, a ring or ring
// sector whose inner radius is not below its outer one. Drawing and typing refuse such shapes
// (kNoAreaMessage); files that hold them open with a warning. Other kinds never count.
bool HasNoArea(const STRUCT_ENTITY& entity);
constexpr const char* kNoAreaMessage = "图形无面积";

// The shortest side, in nanometres, of a shape that covers an area, as the drawing commands
// measure it: a rectangle's width or height, an ellipse's or circle's (or sector's) radius, a
// ring's width or outer radius, a polygon's box; infinity for kinds that cover no area (points,
// lines, polylines, references). No shape is drawn with one below kMinimumSide, nor scaled to one.
double ShortestSide(const STRUCT_ENTITY& entity);
constexpr double kMinimumSide = 10.0;
constexpr const char* kSideTooShortMessage = "边长小于10nm,需要重新输入!";

// The name an import's reference ("instance" + name) carries after its prefix; the name itself
// when it has no such prefix.
std::string_view WithoutImportPrefix(std::string_view referenceName);
// The name an import gives a reference to the cell: "instance" + the cell's name.
std::string ImportReferenceName(std::string_view cellName);

// References name their cell: the cell's name, or as imports name them "instance" + the name.
bool ReferenceNamesCell(const std::string& referenceName, const std::string& cellName);

// The name a reference takes when the cell it places is named cellName. A reference in the
// form of an import ("instance" + the name it knew, knownName) keeps that form; a plain one
// takes the name itself. knownName is the name the cell had when the reference was named, or
// its current name when that is unknown.
std::string ReferenceNameFor(const std::string& referenceName, const std::string& knownName,
                             const std::string& cellName);

}  // namespace Travine
