#pragma once
// Small routines that the EDF conversion and the file workers share: text trimming, rounding
// and tolerant comparisons of parameter values, box merging for mark candidates, and the
// vertex ordering and quadrilateral tests that classify a cut polygon.

#include <cstdint>
#include <string>
#include <vector>

namespace Travine {

// The reason a shape step or a conversion that ran out of memory gives (UTF-8).
inline constexpr const char* kOutOfMemoryReason = "\xE5\x86\x85\xE5\xAD\x98\xE4\xB8\x8D\xE8\xB6\xB3";  // 内存不足
// The reason a shape step or a job whose database ran out of room in SQLite's temporary folder
// (ZRDBMemory::TemporaryFolder) gives: "磁盘空间不足（临时文件夹 <folder>）" (UTF-8).
std::string TemporaryFolderFullReason(const std::string& folder);

// A point of a shape set (thousandths of a nanometre).
struct EdfPoint64 {
    int64_t x = 0;
    int64_t y = 0;
};

// A point in nanometres, for the quadrilateral tests.
struct EdfPointD {
    double x = 0.0;
    double y = 0.0;
};

struct EdfBox {
    double minX = 0.0;
    double minY = 0.0;
    double maxX = 0.0;
    double maxY = 0.0;
};

// A mark candidate: centre, size and a fifth value (0 here).
struct EDFIdealMark {
    double CenterX = 0.0;
    double CenterY = 0.0;
    double Width = 0.0;
    double Height = 0.0;
    double Reserved = 0.0;
};

// Removes leading and trailing blanks (code 32 only; tabs stay).
void TrimSpaces(std::string& text);

// Adds 0.5 and truncates toward zero (2.5 gives 3, -0.7 gives 0). Values outside the int
// range are clamped to it.
int RoundHalfUp(double value);

// a exceeds b by more than 1e-4.
bool IsGreaterBeyondTolerance(double a, double b);
// a is above b, or within 1e-4 of it.
bool IsNotLessWithinTolerance(double a, double b);
// a is below b, or within 1e-4 of it.
bool IsNotGreaterWithinTolerance(double a, double b);

// Repeatedly merges boxes that touch within a margin of 10 units into their union, until a
// pass merges nothing. Input order decides which box absorbs which.
std::vector<EdfBox> MergeOverlappingBoxes(std::vector<EdfBox> boxes);

// Centre and size of each box, in order.
std::vector<EDFIdealMark> BoxesToCentreSize(const std::vector<EdfBox>& boxes);

// Orders the vertices of a closed polygon (last point equal to the first) counter-clockwise
// from the lowest, then leftmost vertex; the closing point is dropped. False, with the list
// cut, when fewer than three points remain.
bool SortPolygonVertices(std::vector<EdfPoint64>& points);

// Polar-angle order around pivot; on equal angles the point nearer the pivot comes first.
bool PolarAngleLess(const EdfPoint64& pivot, const EdfPoint64& a, const EdfPoint64& b);

// Exact test that four points in order form a rectangle.
bool IsRectangle(const EdfPointD& p0, const EdfPointD& p1, const EdfPointD& p2, const EdfPointD& p3);

// Two opposite edges are horizontal (y within 1e-9).
bool HasHorizontalPair(const EdfPointD& p0, const EdfPointD& p1, const EdfPointD& p2, const EdfPointD& p3);

// Two opposite edges are vertical with different signed lengths, and the other two are not
// parallel: a trapezoid with its parallel sides along Y.
bool IsVerticalTrapezoid(const EdfPointD& p0, const EdfPointD& p1, const EdfPointD& p2, const EdfPointD& p3);

}  // namespace Travine
