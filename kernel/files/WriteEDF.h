#pragma once
// CWriteEDF writes one EDF file (one main field): ID module and offset table as placeholders,
// one TX per sub field with shapes, then the ID module and the offset table again with the
// final values. The file is written under a temporary name and appears under its final name
// only when CloseEDFFile follows a complete final pass; a writer stopped before that leaves
// nothing behind. One writer per file and thread.

#include "files/EDFLayerParam.h"
#include "files/EdfFormat.h"
#include "savefile/OutputFile.h"
#include "exposure_db/ExposureGraphicTable.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct ZRGeomSegConvertOptions;

namespace Travine {

// One graphic of a sub field: a kind and up to eight DAC words (see CWriteEDF::WriteEDFElement
// for which words each kind writes) and a dose in hundredths.
struct EdfGraphic {
    int16_t Kind = -2;
    uint16_t W1 = 0, W2 = 0, W3 = 0, W4 = 0, W5 = 0, W6 = 0, W7 = 0, W8 = 0;
    uint16_t Dose = 100;
};

// One sub field as the conversion hands it to the writer. The writer reads only the origin
// (nm, lower-left corner) and the graphics; the exposure rows stay empty when the filler
// stores each row at once.
struct EdfSubFieldInfo {
    std::string Name;
    EDFLayerParam Param;
    double OriginX = 0.0;
    double OriginY = 0.0;
    double EndX = 0.0;
    double EndY = 0.0;
    std::vector<ExposureGraphicTable> GraphicRows;
    std::vector<EdfGraphic> Graphics;
};

// Field geometry of one EDF file, as the converter's option record carries it: sizes in
// thousandths of a nanometre, sub fields per main field along X (a) and Y (b).
struct EdfFieldLayout {
    int64_t MainFieldSizeX = 0;
    int64_t MainFieldSizeY = 0;
    int64_t SubFieldSizeX = 0;
    int64_t SubFieldSizeY = 0;
    int16_t SubFieldsX = 0;
    int16_t SubFieldsY = 0;
};

// The field geometry of the converter's option record (sizes and sub-field counts).
EdfFieldLayout EdfFieldLayoutFromOptions(const ::ZRGeomSegConvertOptions& options);

class CWriteEDF {
public:
    CWriteEDF() = default;
    ~CWriteEDF();  // an open, uncommitted file is discarded
    CWriteEDF(const CWriteEDF&) = delete;
    CWriteEDF& operator=(const CWriteEDF&) = delete;

    // Opens <program folder>/Dest/<name>.edf; name may hold sub folders (which must exist)
    // but no ".." part and no leading '/'.
    bool OpenEDFFile(const std::string& name);
    // Opens the given path (tests, tools).
    bool OpenEDFFileAt(const std::string& path);

    // Placeholder pass (before the first TX) or final pass (after the last). Refuses a x b of
    // 0 or above 65535 and sizes outside 0 .. 2147483647 thousandths of a nanometre.
    bool WriteEDFIDAndTXOffsetInfo(std::string name, const EdfFieldLayout& layout);
    bool WriteEDFIDAndTXOffsetInfo(std::string name, const ::ZRGeomSegConvertOptions& options);

    // Writes one TX; txCounter (0 before the first TX) is advanced by one. False for a sub
    // field without graphics (nothing written), when the offset table has no room for another
    // TX, for an origin outside the 32-bit range, or on a write error.
    bool WriteEDFTXInfo(const EdfSubFieldInfo& subField, uint16_t& txCounter);

    // Writes the record of one graphic: kinds 0 and 1 rectangle, 2 and 3 trapezoids, 4 circle,
    // 5 torus, 6 line, 8 dot; 7 and unknown kinds write nothing (true); -1 and -2 nothing (false).
    bool WriteEDFElement(const EdfGraphic& graphic);

    // Closes the file. True when the final pass was written and every write succeeded: the
    // file then stands under its final name. Otherwise the temporary file is removed.
    bool CloseEDFFile();
    // When the closed file reaches the disk (see SaveSync); set before opening.
    void SetSync(SaveSync sync) { m_file.SetSync(sync); }

    bool IsOpen() const { return m_bOpen; }
    const std::string& GetFilePath() const { return m_file.GetFinalPath(); }
    // Why the file's last write or commit failed ("<what> <path>: <errno text>"); empty when
    // nothing failed there.
    const std::string& GetError() const { return m_file.GetError(); }

private:
    void WriteU16(uint16_t value);
    void WriteWords(uint16_t flag, std::initializer_list<uint16_t> words);

    bool m_bOpen = false;
    bool m_bFinalWritten = false;
    COutputFile m_file;
    std::map<int32_t, uint32_t> m_txPositions;
    uint32_t m_uiTableEntries = 0;  // 64 x d
};

}  // namespace Travine
