#pragma once
// CIF import: CCIFDataFile reads a CIF text into cells of the layout model. The calling thread
// cuts the text into commands at each ';' outside comments (CCifCommandScan: a comment runs to its
// matching ')', nested, whatever it holds; a comment never closed refuses the file naming its
// line) and queues them in runs; the import workers parse each command with CCIFParse; the cache
// merges the results in file order.
//
// Units: "DS n a b;" makes every length merged into cell n worth 10 nm x a / b per CIF unit
// ("DS n;" 10 nm, the CIF standard's unit; the program's own export writes "DS n 2 40;", 0.5 nm).
// The parser keeps lengths in CIF units; the merge scales them by their cell's unit.
//
// Use: construct, Init, OpenCIFFile, then GetCellList (the caller takes the cells) or
// ClearCache, UnInit, destroy. One object serves one open.

#include "files/ImportWorkers.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Travine {

// Entity codes of the markers the parser hands to the merge; no shape uses them.
constexpr int32_t ENTITY_CIF_LAYER = 12;  // L: LayerName is the new current layer
constexpr int32_t ENTITY_CIF_DF = 14;     // DF: the definition ends
constexpr int32_t ENTITY_CIF_END = 15;    // E: the file ends
// 98 n (KLayout's extension): the LineType of the wires after it in the symbol (or outside every
// symbol), a STRUCT_POLYGON_LINE.
constexpr int32_t ENTITY_CIF_WIRE_ENDS = 16;

// Parses one command into an entity in CIF units (see the file comment).
class CCIFParse {
public:
    // False (logged, GetFailure says why) for a failed command: a missing number or one beyond
    // 32 bits, an odd number of coordinates, a missing terminator and the checks of each
    // command. Unknown commands and the numbers of user extensions (94 labels) only log. The
    // command is read by CifParseCommand, as ZRGeomSeg's CIF import reads it.
    bool ParseOneCmd(const char* data, uint32_t size);
    // Why the command failed, for the user ("数值超出范围"); null when it did not.
    const char* GetFailure() const { return m_pFailure; }

    std::unique_ptr<STRUCT_ENTITY> TakeEntity() { return std::move(m_pEntity); }
    // For a DS: nanometres per CIF unit in that cell.
    double GetUnit() const { return m_dbUnit; }

private:
    std::unique_ptr<STRUCT_ENTITY> m_pEntity;
    double m_dbUnit = 0.0;
    const char* m_pFailure = nullptr;
};

class CCIFCache : public CImportCache {
public:
    CCIFCache() : CImportCache("CCIFCache", "符号编号重复") {}
    // The name of the cell that holds what the file draws outside every definition.
    static constexpr const char* kTopCellName = "CIF_TOP";

    // As the base merge, and: a layer marker sets the current layer (carried across cells) of
    // the shapes that follow; instances take its name only and keep LayerID 62; lengths are
    // scaled by their cell's unit (outside definitions 10 nm). Shapes and calls between DS and
    // DF belong to that symbol; those outside every definition belong to no symbol: a lone call
    // there of a symbol no symbol calls (the file's closing call of its top symbol) is dropped
    // with a log line, anything else goes into a cell of its own, kTopCellName (with "_1", "_2"
    // ... should a symbol hold that name). A DS inside a definition, a definition without DF
    // and a file without E fail (GetFailure says why). Nothing after E is read.
    bool MergeEntity(CImportLayerMap& layers) override;
    // The file's last text, after its last ';', was an E: the file ends there.
    void SetEndAfterLastCommand(bool end) { m_bEndAfterLast = end; }

private:
    bool m_bEndAfterLast = false;
};

class CCIFDataFile {
public:
    // Longest command (text up to its ';') the reader accepts.
    static constexpr uint32_t kMaxCommandBytes = 4u * 1024 * 1024;
    static constexpr uint32_t kPieceBytes = 256 * 1024;
    static constexpr uint32_t kReadBytes = 1024 * 1024;

    CCIFDataFile();
    ~CCIFDataFile();
    CCIFDataFile(const CCIFDataFile&) = delete;
    CCIFDataFile& operator=(const CCIFDataFile&) = delete;

    bool Init();
    void UnInit();

    // True when the file was read, every command parsed and the merge succeeded (an empty file
    // gives no cells and true); the cells then wait in the cache.
    bool OpenCIFFile(const std::string& path);
    void GetCellList(std::vector<std::unique_ptr<STRUCT_CELL>>& cells) { m_cache.GetCellList(cells); }
    void ClearCache() { m_cache.Clear(); }
    // Why the last open failed, for the user (short, UTF-8, the line, offset or name at fault);
    // empty when it did not fail or the reason is only in the log.
    std::string GetFailure() const { return m_cache.GetFailure(); }
    // What the layer ids of the last open merged (also logged as a warning by OpenCIFFile).
    ImportLayerMerges GetLayerMerges() { return m_layerMap.GetMerges(); }

    // Test hooks: the read size (to cut commands at chunk borders), a lower pause limit, and
    // the pauses seen.
    void SetReadSizeForTesting(uint32_t bytes) { m_uiReadBytes = bytes == 0 ? 1 : bytes; }
    void SetPauseLimitForTesting(uint32_t bytes) { m_flow.SetMaxLen(bytes); }
    uint32_t GetPauseCount() const { return m_flow.GetPauseCount(); }

private:
    // Queues every complete command of the buffer and drops them from it. False (logged) when
    // a command is longer than kMaxCommandBytes or memory cannot be had.
    bool SplitDeal(CDataBuffer& pending);
    bool QueueCommands(const char* data, uint32_t size, uint32_t count);
    bool ParsePiece(const ImportPiece& piece, std::vector<ImportResult>& results);

    uint32_t m_uiSequence = 0;
    uint64_t m_ullLines = 0;  // line breaks in the text queued so far
    uint32_t m_uiReadBytes = kReadBytes;
    CReadFlowControl m_flow;
    CImportLayerMap m_layerMap;
    CCIFCache m_cache;
    CImportWorkerSet m_workers;
};

}  // namespace Travine
