#pragma once
// Import of a CIF text file into layer databases. CifTextReader reads the file into a table of
// symbols: every "DS n [a b]" opens symbol n, "L" sets the layer ("L 5", "L L5D0" and "L5D0" layer
// 5; any other name a layer of its own, numbered after the file's read, the smallest numbers no
// numbered layer of the file has, in order of first use, its name kept in the layer's
// description of each project written, DBIndexManager::NameLayers), "P", "B" and "W" add polygons,
// boxes and wires (a box "B length width x y dx dy" turned so its length runs along dx dy, as
// KLayout and the main program turn it; 0 0 leaves it along x), "R" a round flash (a disc, kept as a round-ended wire of its diameter at its
// centre), "DF" closes the symbol; "C" adds a call; comments, labels and "E" are passed over.
// What follows a command may start right after its letter ("B10 10 20 20", "DS1", "LCPG"). A
// file with bytes no text has, or without any statement of CIF's commands, is not a CIF file:
// the read ends with that error and nothing is written.
// Coordinates are kept in picometres: one unit is 10 nm x a / b of its symbol's scale.
// A statement ends at its ";" outside comments; a comment runs to its matching ")" (nested),
// whatever it holds, and one never closed refuses the file naming its line. The file is cut as
// the main program's reader cuts it (CCifCommandScan).
// Each symbol is imported as the database
// "<stem><symbol number>": its own shapes and those of every symbol it calls ("C n" with its
// transformation, the steps "T x y", "M X", "M Y" and "R a b" applied in the order written,
// blanks or none between letters and numbers, as in "C1T10000,0"),
// flattened into its coordinates, as the GDSII import places references. Shapes and calls between
// symbols form the symbol CIF_TOP (kTopSymbol), imported as any other. A call of a missing
// symbol, or calls that lead back to a symbol, refuse the file in the main program's words
// (ImportJob::ReferenceRefusal): nothing is written. A wire
// ("W width x y ...") covers the area CIF gives it: the points joined by lines of its width
// with round ends and corners (a wire of width 0 stays a line), unless KLayout's "98 <type>"
// came before it in its symbol: 0 flush ends, 1 round, any other number ends half the width past
// its points, the corners mitred; the ends are round again at the next DS or DF.
// Before anything is written the import estimates the memory and db-folder disk the flattened
// shapes need (ImportJob::SpaceRefusal) and refuses a file that does not fit, with the figures;
// the walk that places the calls counts the memory of the placements it holds in the estimate
// and stops as soon as what it found would not fit, so a small file of deeply nested calls
// (with shapes at the bottom or none) is refused before its placements fill the memory. The
// shapes are written by the pool in runs of at most kShapesPerTask, a few runs per worker queued
// at a time.
//
// Each command is read by the main program's parser (CifParseCommand), and a file the main
// program's CIF reader refuses is refused, with its words after the path: a command it cannot read
// ("第N行：缺少数值", "第N行：坐标个数为奇数", ... told by the command's line, the first of them
// before every other fault, after "E" too), a symbol number given twice, a DS before the DF of the
// last, no E, a file cut off in a command, a shape or call beyond the main program's layout
// (2^31 - 1 nm either way). Nothing after "E" is taken. A statement longer than
// kMaxStatementBytes or a file that cannot be opened ends the read: nothing is written.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ImportJob.h"

struct CifPoint {
    int64_t x = 0, y = 0;  // picometres
};

struct CifPolygon {
    std::vector<CifPoint> points;
    int layer = 0;
};

struct CifBox {
    int64_t width = 0, height = 0, centreX = 0, centreY = 0;  // picometres
    int layer = 0;
    // Where its width (CIF's length) runs; 0 0 as 1 0, as the main program reads it.
    int32_t dx = 1, dy = 0;
};

struct CifWire {
    int64_t width = 0;  // picometres
    std::vector<CifPoint> points;
    int layer = 0;
    int32_t ends = 1;  // as a GDSII path type: 0 flush, 1 round, 2 half the width past the ends
};

// The transformation of a call: p' = (a x + b y + tx, c x + d y + ty), picometres.
struct CifTransform {
    double a = 1, b = 0, c = 0, d = 1;
    int64_t tx = 0, ty = 0;
    // This transformation, then `then`.
    CifTransform Then(const CifTransform& then) const;
    CifPoint Apply(const CifPoint& p) const;
};

struct CifCall {
    std::string symbol;  // the called symbol's key
    CifTransform transform;
};

struct CifSymbol {
    std::string name;  // its number in decimal, as its key
    size_t defined = SIZE_MAX;  // its place among the file's DS (CIF_TOP: after every one)
    std::vector<CifPolygon> polygons;
    std::vector<CifBox> boxes;
    std::vector<CifWire> wires;
    std::vector<CifCall> calls;
};

using CifSymbolTable = std::map<std::string, CifSymbol>;

// The key of what a file draws and calls between its symbols, a symbol of its own as the main
// program keeps it (a cell of that name): imported as the project "<stem>CIF_TOP".
inline constexpr const char* kTopSymbol = "CIF_TOP";

struct CifReadReport {
    std::string error;                  // why the read ended early; empty when read to the end
    uint64_t statementsIgnored = 0;     // commands the reader does not take (extensions, unknown ones)
    // Layers named, not numbered ("L CPG"), with the layer number each was given, in order of
    // first use.
    std::vector<std::pair<std::string, int>> namedLayers;
    uint64_t statementsRecognised = 0;  // statements of CIF's commands, taken or not
};

// Longest statement read; a longer one (a file without ";") ends the read.
constexpr size_t kMaxStatementBytes = 16u << 20;

// Reads the file into table; true when it was opened and read to its end. When it cannot be
// opened, "Cannot open CIF file\n" goes to standard error.
bool CifTextReader(CifSymbolTable& table, const std::filesystem::path& path, CifReadReport* report = nullptr);

// The picometres of v CIF units at scale a / b, rounded to nearest; false when out of 64 bits.
bool CifToPicometres(int64_t v, int64_t a, int64_t b, int64_t& out);

// The closed ring of a box (five points, the first repeated), turned about its centre so its
// width runs along its direction; false when a corner leaves 64 bits.
bool CifBoxCorners(const CifBox& box, std::vector<CifPoint>& ring);

class CifImportJob : public ImportJob {
public:
    // Reads the file; a read fault is kept in the result and Run writes nothing.
    explicit CifImportJob(std::filesystem::path path, size_t workers = 0);
    ~CifImportJob() override;
    void Run() override;

    static constexpr size_t kShapesPerTask = 64;
    // Bytes one placement holds while the import runs (its record in its project's list: 59
    // measured).
    static constexpr double kMemoryPerPlacement = 64;
    // The walk checks the space at each doubling of the placements it walked, then each time this
    // many more are walked.
    static constexpr uint64_t kPlacementsPerCheck = uint64_t(1) << 16;

    const CifSymbolTable& Symbols() const { return m_symbols; }
    // Layers named, not numbered, with the number each was imported as (CifReadReport).
    const std::vector<std::pair<std::string, int>>& NamedLayers() const { return m_namedLayers; }

private:
    // A symbol placed into a project, with the transformation that places it.
    struct Placed {
        const CifSymbol* symbol;
        CifTransform transform;
    };

    CifSymbolTable m_symbols;
    std::vector<std::pair<std::string, int>> m_namedLayers;
};
