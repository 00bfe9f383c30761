#pragma once
// CReadEDF reads an EDF file: the ID module, the TX offset table, and per TX the fixed module
// and the record stream. Both exports (EDF to CIF, EDF to GDSII) read through it. Every step checks what it reads against the file (magic words,
// version, TX count against the table's room, offsets inside the file) and fails with a log
// line rather than reading past what the file holds. One reader per file and thread.

#include "files/EdfFormat.h"
#include "gdsii/BinaryFileReader.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Travine {

// The largest sub-field size and TX origin (nanometres, in magnitude) the exports take: within
// them every coordinate either export computes fits its 32-bit output (CIF counts half
// nanometres), so a damaged size or origin is refused the same way by both instead of one
// wrapping and the other refusing.
constexpr int32_t kEdfMaxSubFieldNm = 250000000;
constexpr int32_t kEdfMaxOriginNm = 500000000;

// One record of a TX as both exports take it: its flag, the words after it (for a path or a
// polygon the point count, then x and y per point) and its place among the TX's records (0 for
// the first after the fixed module).
struct EdfRecord {
    uint16_t Flag = 0;
    std::vector<uint16_t> Words;
    size_t Number = 0;
};

class CReadEDF {
public:
    // Opens the file (which must exist).
    bool OpenEDFFile(const std::string& path);

    // Reads the 256-byte ID module and checks magic, version, block count and that the TX
    // count fits the offset table.
    bool ReadEDFIDInfo(EdfIdModule& out);

    // Reads ceil(count / 64) blocks of the offset table and appends their entries to out; the
    // first count entries must lie inside the file, behind the table. A count of 0 reads
    // nothing. Needs ReadEDFIDInfo first.
    bool SkipEDFTXOffset(std::vector<uint32_t>& out, uint32_t count);

    // Positions the input at the TX of entry index of table (from SkipEDFTXOffset).
    bool SeekEDFTX(const std::vector<uint32_t>& table, size_t index);

    // Reads the 20-byte TX fixed module at the current position and checks its magic word.
    bool ReadEDFTXFixedInfo(EdfTxFixed& out);

    // The TX of entry index: positioned there and its fixed module read and checked. False,
    // logged with the TX's index, when its offset or module is wrong.
    bool OpenTX(const std::vector<uint32_t>& table, size_t index, EdfTxFixed& out);
    // Whether a record of this flag counts in a TX's ShapeCount (every shape record but the
    // three-point one, as CWriteEDF counts).
    static bool IsCountedShape(uint16_t flag);
    // The shapes read from the TX of entry index against its ShapeCount; false, logged, when
    // they differ.
    bool CheckShapeCount(const EdfTxFixed& tx, size_t index, uint32_t counted) const;

    // The file as both exports check it before either writes anything: the ID module (and a
    // sub-field size of 1 to kEdfMaxSubFieldNm), the offset table and the fixed module of every
    // TX (an origin within kEdfMaxOriginNm), the modules appended to txs in table order. False,
    // logged by the step that refused, at the first fault.
    bool OpenForExport(const std::string& path, EdfIdModule& id, std::vector<uint32_t>& table,
                       std::vector<EdfTxFixed>& txs);

    enum class RecordResult { Record, End, Refused };
    // The next record of the TX of entry index, opened by OpenTX: Record with it in record; End
    // at its end record when the shapes read match its ShapeCount; Refused, with one log line
    // "CReadEDF::ReadRecord Record Refused! FilePath:%s, TX:%zu, Record:%zu, Flag:0x%04X,
    // Reason:%s" (the same for both exports), for a word that is no record flag, a record cut
    // short by the end of the file, a path under 2 or a polygon under 3 points, a circle whose
    // radii differ (EdfRecordFault), a TX without its end record or a wrong ShapeCount.
    RecordResult ReadRecord(const EdfTxFixed& tx, size_t index, EdfRecord& record);

    // Reads one record flag; false at the end of the file (no log line) or when not open.
    bool ReadFlag(uint16_t& flag);

    // Reads count words of a record; false (logged) when the file ends first.
    bool ReadWords(uint16_t* words, size_t count);

    void CloseEDFFile();

    bool IsOpen() const { return m_bOpen; }
    const std::string& GetFilePath() const { return m_strPath; }

private:
    bool m_bOpen = false;
    std::string m_strPath;
    CBinaryFileReader m_reader;
    uint32_t m_uiTableEnd = 0;  // 256 x (d + 1), known after ReadEDFIDInfo
    // Of the TX opened last: records read and the shapes among them.
    size_t m_records = 0;
    uint32_t m_shapes = 0;
};

}  // namespace Travine
