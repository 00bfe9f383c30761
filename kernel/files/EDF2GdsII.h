#pragma once
// EDF to GDSII export: one or several EDF files become one GDSII file with one structure,
// "cell1". Each file's shapes go on the layer of its position in the list (0 for the first);
// with several files the shapes are written sub field by sub field, in the merged order of
// the files' sub-field origins. Each file's DAC words are scaled by its own sub-field size, so
// files of different sub-field sizes merge true to size. Coordinates are whole nanometres. The
// output appears under its name only when the whole conversion succeeded; a file whose sub-field
// size is 0 or cannot be read stops the conversion before anything is created. Polygon and
// three-point records become boundaries, path records paths of kEdfPathWidthNm, as the CIF
// export writes them.

#include "files/EdfFormat.h"
#include "files/GdsLibrary.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Travine {

class CReadEDF;

// The width of a path record's path (it has no width word): the CIF export's wire width.
constexpr int32_t kEdfPathWidthNm = 100;

struct GdsPoint {
    int32_t x = 0;
    int32_t y = 0;
};

// The writer interface the converter feeds, one call per shape.
class MultipleEDFConverWriter {
public:
    virtual ~MultipleEDFConverWriter() = default;
    virtual bool BeginFile(const std::string& path) = 0;
    // Finishes the file; true when it stands complete under its name.
    virtual bool EndFile() = 0;
    virtual void BeginPart(int32_t layer, bool firstPart, bool lastPart) = 0;
    virtual void EndPart() = 0;
    virtual void Reserved() {}
    virtual void AddLine(GdsPoint start, GdsPoint end, int32_t width) = 0;
    // A path through the points (at least two) of that width, nanometres.
    virtual void AddPath(const std::vector<GdsPoint>& points, int32_t width) = 0;
    virtual void PutText(const std::string& text) = 0;
    virtual void AddRectangle(GdsPoint p1, GdsPoint p2) = 0;
    virtual void AddPolygon(const std::vector<GdsPoint>& points) = 0;
    virtual void AddCircle(GdsPoint centre, int32_t radius) = 0;
    virtual void AddDot(GdsPoint p) = 0;
    virtual void AddEllipse(GdsPoint centre, int32_t radiusX, int32_t radiusY) = 0;
    virtual void AddTorus(GdsPoint centre, int32_t insideRadius, int32_t outsideRadius) = 0;
    // Drops an unfinished file: nothing stays under its name.
    virtual void AbortFile() = 0;
};

// Writes the calls as GDSII boundaries and paths through a GdsLibrary. Boundary vertex lists
// are closed (the first vertex repeated at the end).
class EDF2GdsIIWriter : public MultipleEDFConverWriter {
public:
    bool BeginFile(const std::string& path) override;
    bool EndFile() override;
    void BeginPart(int32_t layer, bool firstPart, bool lastPart) override;
    void EndPart() override;
    void AddLine(GdsPoint start, GdsPoint end, int32_t width) override;
    void AddPath(const std::vector<GdsPoint>& points, int32_t width) override;
    void PutText(const std::string& text) override;
    void AddRectangle(GdsPoint p1, GdsPoint p2) override;
    void AddPolygon(const std::vector<GdsPoint>& points) override;
    void AddCircle(GdsPoint centre, int32_t radius) override;
    void AddDot(GdsPoint p) override;
    void AddEllipse(GdsPoint centre, int32_t radiusX, int32_t radiusY) override;
    void AddTorus(GdsPoint centre, int32_t insideRadius, int32_t outsideRadius) override;
    void AbortFile() override;
    // Why the file could not be written, for the user (GdsRecordWriter::GetSaveFailure).
    std::string GetSaveFailure();

private:
    void AddBoundary(std::vector<int32_t> x, std::vector<int32_t> y, bool close);

    GdsLibrary m_library;
    GdsStructure m_current;
    bool m_bFirstPart = false;
    bool m_bLastPart = false;
    int32_t m_iLayer = 0;
};

class EdfGdsConverter {
public:
    explicit EdfGdsConverter(MultipleEDFConverWriter& writer) : m_writer(writer) {}

    bool Convert(const std::vector<std::string>& paths, const std::string& out);
    void ReadFieldSize(const std::vector<std::string>& paths);
    bool MergeSubFieldOrigins(const std::vector<std::string>& paths, std::vector<EdfTxFixed>& merged);
    bool ConvertBySubField(const std::vector<std::string>& paths, const std::vector<EdfTxFixed>& merged);
    bool EdfToGdsLoop(const std::string& path);

    // The sub-field size (nanometres) the last converted file was scaled by.
    int32_t GetFieldSize() const { return m_iFieldSize; }

private:
    struct OpenedEdf;
    bool OpenEdf(const std::string& path, OpenedEdf& file);
    // The records of the TX of entry index up to its end, checked against its ShapeCount.
    bool ConvertTx(CReadEDF& reader, const EdfTxFixed& tx, size_t index);
    // One record's element; false when a coordinate leaves 32 bits. words as EdfRecord holds them.
    bool ConvertRecord(uint16_t flag, const uint16_t* words, const EdfTxFixed& tx);
    bool Length(uint32_t word, int32_t& out) const;
    bool Coord(uint32_t word, int32_t origin, int32_t& out) const;
    // True when every file's sub-field size was read and is above 0 (else logged).
    bool CheckFieldSizes(const std::vector<std::string>& paths) const;

    MultipleEDFConverWriter& m_writer;
    int32_t m_iFieldSize = 0;           // of the file being converted
    std::vector<int32_t> m_fieldSizes;  // per file of the last ReadFieldSize, in list order
    // Per file of the last MergeSubFieldOrigins: the TX fixed modules in TX order.
    std::vector<std::vector<EdfTxFixed>> m_fileTx;
};

class EDF2GdsII {
public:
    // Converts the EDF files (each ending in .edf, any case) into the GDSII file named after the
    // first one (extension .gds). True when every file was converted and the file written;
    // else *reason (when given) says why the file could not be written, for the user
    // ("磁盘空间不足"; empty when the disk was not the cause).
    static bool EDF2GSD(const std::vector<std::string>& paths, std::string* reason = nullptr);
};

}  // namespace Travine
