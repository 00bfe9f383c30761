#pragma once
// GDSII stream writing (HEADER version 600): records, elements, structures, and the copying of
// whole structures out of other GDSII files. Numbers are big-endian; coordinates are signed
// 32-bit database units (1 nm; user unit 1 um). Progress and refusal lines go to standard
// output, one line each. The file is written under a temporary name and renamed to its final
// name by AppendEnd when every record was accepted and written.

#include "savefile/OutputFile.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Travine {

// Boundary, node (DataType is the node type) or box (DataType is the box type).
struct GdsBoundary {
    int32_t Layer = 0;
    int32_t DataType = 0;
    std::vector<int32_t> X;
    std::vector<int32_t> Y;
    GdsBoundary() = default;
    GdsBoundary(int32_t layer, std::vector<int32_t> x, std::vector<int32_t> y)
        : Layer(layer), X(std::move(x)), Y(std::move(y)) {}
};

struct GdsPath {
    int32_t Layer = 0;
    int32_t DataType = 0;
    int32_t PathType = 2;
    int32_t Width = 0;
    std::vector<int32_t> X;
    std::vector<int32_t> Y;
    GdsPath() = default;
    GdsPath(int32_t layer, int32_t width, std::vector<int32_t> x, std::vector<int32_t> y)
        : Layer(layer), Width(width), X(std::move(x)), Y(std::move(y)) {}
};

struct GdsSRef {
    std::string Name;
    bool Reflection = false;
    double Magnification = 1.0;
    double Angle = 0.0;  // degrees
    int32_t X = 0;
    int32_t Y = 0;
};

struct GdsARef {
    std::string Name;
    bool Reflection = false;
    double Magnification = 1.0;
    double Angle = 0.0;
    int32_t Columns = 1;
    int32_t Rows = 1;
    int32_t X1 = 0, Y1 = 0, X2 = 0, Y2 = 0, X3 = 0, Y3 = 0;
};

struct GdsText {
    std::string Text;
    int32_t Layer = 0;
    int32_t TextType = 0;
    int32_t Width = 0;
    double Magnification = 1.0;
    double Angle = 0.0;
    int32_t X = 0;
    int32_t Y = 0;
};

struct GdsStructure {
    std::string Name;
    std::vector<GdsBoundary> Boundaries;
    std::vector<GdsPath> Paths;
    std::vector<GdsSRef> SRefs;
    std::vector<GdsARef> ARefs;
    std::vector<GdsText> Texts;
    std::vector<GdsBoundary> Nodes;
    std::vector<GdsBoundary> Boxes;

    // Empties the element lists; the name stays.
    void Clear();
};

// Record words (record type x 256 + data type).
enum GdsRecord : uint16_t {
    GDS_HEADER = 0x0002, GDS_BGNLIB = 0x0102, GDS_LIBNAME = 0x0206, GDS_UNITS = 0x0305,
    GDS_ENDLIB = 0x0400, GDS_BGNSTR = 0x0502, GDS_STRNAME = 0x0606, GDS_ENDSTR = 0x0700,
    GDS_BOUNDARY = 0x0800, GDS_PATH = 0x0900, GDS_SREF = 0x0A00, GDS_AREF = 0x0B00,
    GDS_TEXT = 0x0C00, GDS_LAYER = 0x0D02, GDS_DATATYPE = 0x0E02, GDS_WIDTH = 0x0F03,
    GDS_XY = 0x1003, GDS_ENDEL = 0x1100, GDS_SNAME = 0x1206, GDS_COLROW = 0x1302,
    GDS_NODE = 0x1500, GDS_TEXTTYPE = 0x1602, GDS_PRESENTATION = 0x1701, GDS_STRING = 0x1906,
    GDS_STRANS = 0x1A01, GDS_MAG = 0x1B05, GDS_ANGLE = 0x1C05, GDS_PATHTYPE = 0x2102,
    GDS_NODETYPE = 0x2A02, GDS_BOX = 0x2D00, GDS_BOXTYPE = 0x2E02, GDS_BGNEXTN = 0x3003, GDS_ENDEXTN = 0x3103,
};

// The 8-byte GDSII real (excess-64, base 16) of x, most significant byte first. Finite values
// of magnitude below 2^64 only (see IsGdsRealSupported).
std::array<uint8_t, 8> ToGdsReal(double x);
bool IsGdsRealSupported(double x);

// The time stamp of BGNLIB and BGNSTR: local date and time at first use in the process, twice
// (modification, access): year, month, day, hour, minute, second.
const std::array<int16_t, 12>& GdsTimeStamp();

// Test-only: forgets the process-wide time stamp and the names of copied structures.
void ResetGdsProcessStateForTesting();

class GdsRecordWriter {
public:
    GdsRecordWriter() = default;
    ~GdsRecordWriter();  // an unfinished file is discarded
    GdsRecordWriter(const GdsRecordWriter&) = delete;
    GdsRecordWriter& operator=(const GdsRecordWriter&) = delete;

    void SetCopyList(std::vector<std::string> paths) { m_copyPaths = std::move(paths); }
    // Library name written by the header ("Travine.db" unless set before Open).
    void SetLibraryName(std::string name) { m_strLibName = std::move(name); }
    // Stamps BGNLIB and BGNSTR with the time of Open instead of the process-wide stamp.
    void SetStampAtOpen(bool atOpen) { m_bStampAtOpen = atOpen; }
    // UNITS written by the header: database unit in user units and in metres (1e-3, 1e-9 unless
    // set before Open).
    void SetUnits(double dbInUserUnits, double dbInMetres)
    {
        m_units[0] = dbInUserUnits;
        m_units[1] = dbInMetres;
    }

    // Creates the file, writes the library header and copies the structures of the copy
    // list. False when the file cannot be created; every later write is then skipped.
    bool Open(const std::string& path);
    bool IsGood() const { return m_file.IsGood() && !m_bRefused; }

    // Record writers: 0 when written, 1 when refused (nothing written, a line printed). Besides
    // wrong data types and counts they refuse records longer than 65535 bytes and values that
    // do not fit a signed 2-byte field (-32768 .. 32767).
    int WriteBitArray(uint16_t record, uint16_t value);
    int WriteIntegers(uint16_t record, const int32_t* values, size_t count);
    int WriteReals(uint16_t record, const double* values, size_t count);
    int WriteString(uint16_t record, std::string text);

    // Element writers: 0 when written; 1 when the element is refused as a whole (no points,
    // X and Y lists of different lengths, more than 8191 points, a boundary with fewer than 4
    // points or whose last point is not its first, a refused record). A refused record or
    // element makes AppendEnd fail and discard the file.
    int WriteBoundary(const GdsBoundary& boundary);
    int WritePath(const GdsPath& path);
    int WriteSRef(const GdsSRef& ref);
    int WriteARef(const GdsARef& ref);
    int WriteText(const GdsText& text);
    int WriteNode(const GdsBoundary& node);
    int WriteBox(const GdsBoundary& box);

    void WriteHeader();
    void AppendBody(const std::vector<GdsStructure>& structures, bool writeBegin, bool writeEnd);

    // Writes ENDLIB and closes the file; true when it now stands complete under its name.
    bool AppendEnd();
    // Closes and removes the unfinished file.
    void Abandon();
    // Why the file could not be created or written, for the user ("磁盘空间不足"); empty when
    // nothing failed on the disk (a refused element is told by its own line).
    std::string GetSaveFailure() const { return m_file.GetSystemReason(); }

    // Copies every structure of another GDSII file not copied before in this process. 0 on
    // success, 1 when the file cannot be read or is malformed.
    int CopyGdsStructures(const std::string& path);

    const std::string& GetFileName() const { return m_strFileName; }

private:
    int Refuse(const char* text, uint16_t record);
    void WriteRecordHeader(uint16_t length, uint16_t record);
    // BGNLIB or BGNSTR with the process's time stamp.
    void WriteTimeStamp(uint16_t record);
    int WriteXY(const std::vector<int32_t>& x, const std::vector<int32_t>& y);
    bool CheckPoints(const std::vector<int32_t>& x, const std::vector<int32_t>& y);
    int WriteStrans(uint16_t record, bool reflection, double magnification, double angle, bool withMagAngle);

    std::string m_strFileName;
    COutputFile m_file;
    bool m_bRefused = false;
    std::vector<std::string> m_copyPaths;
    std::string m_strLibName = "Travine.db";
    bool m_bStampAtOpen = false;
    double m_units[2] = {1e-3, 1e-9};
    std::array<int16_t, 12> m_openStamp{};
};

}  // namespace Travine
