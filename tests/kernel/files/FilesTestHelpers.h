#pragma once
// Shared pieces of the file-format tests: a kernel-log capture, a pinned clock, raw EDF
// building blocks for malformed files, and an independent GDSII record walker.

#include "entity/EntityStruct.h"
#include "support/TestSupport.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace filestest {

// Writes the GDSII bytes to path and reads them with the program's reader: its cells, empty
// (and *ok false) when the file is refused.
std::vector<std::unique_ptr<Travine::STRUCT_CELL>> ReadGdsCells(const std::filesystem::path& path,
                                                               const std::string& bytes, bool* ok = nullptr);

// Bytes on disk of the regular files this process holds open in folder, deleted ones included
// (SQLite's temporary files are unlinked as they are opened: only their descriptors lead to them).
double OpenFileBytesIn(const std::string& folder);

// Bytes in use on the file system of folder (statvfs), -1 when it cannot be read.
double UsedDiskBytes(const std::string& folder);

// Points the program folder and the kernel log at a fresh temporary folder (with Dest/), pins
// the file clock to 2024-05-31 12:34:56 and resets the GDSII process state; undoes it all on
// destruction.
class FilesEnvironment {
public:
    FilesEnvironment();
    ~FilesEnvironment();

    const std::filesystem::path& dir() const { return m_dir.path(); }
    std::filesystem::path dest() const { return m_dir.path() / "Dest"; }
    // The kernel log's text written since construction.
    std::string LogText() const;
    bool LogHas(const std::string& text) const { return LogText().find(text) != std::string::npos; }

private:
    travine::test::TempDir m_dir;
};

std::tm PinnedTime();

void Put16(std::string& bytes, uint16_t v);
void Put32(std::string& bytes, uint32_t v);
std::string Hex(const std::string& bytes);
std::string FromHex(const std::string& hex);

// A raw EDF file: ID module for a x b sub fields, the offset table, and the given TX bodies
// (each a TX fixed module plus records, as bytes), with the table filled from their offsets.
std::string BuildEdf(uint16_t a, uint16_t b, int32_t subFieldSize, const std::vector<std::string>& txs,
                     uint16_t version = 32);
// A TX fixed module followed by the record bytes.
std::string BuildTx(uint16_t index, int32_t originX, int32_t originY, const std::string& records);
// A record: flag and words, big-endian.
std::string Record(uint16_t flag, std::vector<uint16_t> words);

// Independent GDSII reading for the tests.
struct GdsRec {
    uint16_t word = 0;  // record type x 256 + data type
    std::string payload;
    std::vector<int32_t> Ints() const;  // 2- or 4-byte integers by data type
    std::string Text() const;           // string payload without a padding zero
};
std::vector<GdsRec> WalkGds(const std::string& bytes, bool* ok = nullptr);

struct GdsElem {
    uint16_t kind = 0;  // BOUNDARY 0x0800, PATH 0x0900, ...
    int32_t layer = -1;
    int32_t datatype = -1;
    int32_t width = 0;
    std::vector<int32_t> xy;
};
struct GdsStruct {
    std::string name;
    std::vector<GdsElem> elements;
};
// Structures of a walked file, in order; ok is false when BGNSTR/ENDSTR or elements do not pair.
std::vector<GdsStruct> GdsStructures(const std::vector<GdsRec>& records, bool* ok = nullptr);

struct Rgb {
    uint8_t r, g, b;
};
// A BMP file: 14-byte file header, 40-byte info header, rows bottom first (top first when the
// height is stored negative), each padded to 4 bytes with junk bytes.
std::string MakeBmp(int width, int height, const std::function<Rgb(int row, int col)>& pixel, int bits = 24,
                    bool topDown = false, uint32_t compression = 0);

// Fills polygons (non-zero winding, each point an (x, y) pair) on a cols x rows grid without
// antialiasing, one cell per pixelSize, the grid's top-left corner at (0, top) with y going up.
// Row-major, 1 where filled.
std::vector<uint8_t> RenderPolygons(const std::vector<std::vector<std::pair<double, double>>>& polygons, int cols,
                                    int rows, double pixelSize, double top);

}  // namespace filestest
