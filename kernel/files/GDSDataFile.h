#pragma once
// GDSII import: CGDSDataFile reads a GDSII stream file (and the reference libraries its REFLIBS
// names) into cells of the layout model. The file is mapped, not copied: the calling thread walks
// its record headers once, checks the structure (elements closed, records whole, library records
// in place), handles the library records and cuts the bytes into pieces of whole elements and
// structure names; the import workers build the entities straight from the mapped bytes with
// CGDSElementParse; the cache merges everything in file order. References stay references. A
// file another program cuts short during the read is refused (see CMappedFile).
//
// Use: construct, Init, OpenGDSFile, then GetCellList (the caller takes the cells) or
// ClearCache, UnInit, destroy. One object serves one open.

#include "files/ImportWorkers.h"
#include "foundation/MappedFile.h"
#include "gdsii/GdsReader.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Travine {

// Library records of the main file (texts appended when a record comes twice).
struct GdsLibraryInfo {
    int16_t Version = 0;
    std::string LastModify;
    std::string LastAccess;
    std::string LibName;
    std::vector<std::string> RefLibs;  // one name per REFLIBS field, read in this order
    std::string Fonts[4];
    std::string AttrTable;
    int16_t Generations = 0;
    int16_t Format = 0;
    std::string Mask;
    double UserUnit = 0.0;
    double DbUnit = 0.0;  // metres
};

// Parses one element (its records, ENDEL not included) into an entity. Coordinates and widths
// are file units times the scale (nanometres per unit). The entity carries no handle and its
// LayerID is still 0: the file's layer number is kept apart (GetRawLayer) for the merge.
class CGDSElementParse {
public:
    explicit CGDSElementParse(double scale) : m_dbScale(scale) {}

    // False (logged) for a failed element; a failed BOX is dropped and still gives true.
    bool ParseCmd(const uint8_t* data, uint32_t size);

    std::unique_ptr<STRUCT_ENTITY> TakeEntity() { return std::move(m_pEntity); }
    int32_t GetRawLayer() const { return m_iRawLayer; }
    // The DATATYPE (BOXTYPE of a box) of a boundary, path or box; kNoLayer when it had none.
    int32_t GetRawDatatype() const { return m_iRawDatatype; }

    bool PolygonRegionParse(CGDSReader& reader);
    bool PolygonLineParse(CGDSReader& reader);
    bool RectangleParse(CGDSReader& reader);
    bool SRefParse(CGDSReader& reader);
    bool ARefParse(CGDSReader& reader);
    bool TextParse(CGDSReader& reader);
    bool NodeParse(CGDSReader& reader);

private:
    bool GetLayerID(const uint8_t* data, int len);
    // Never fails: the datatype only feeds the warning about merged datatypes.
    bool NoteDatatype(const uint8_t* data, int len);
    bool GetWidth(const uint8_t* data, int len, STRUCT_POLYGON_LINE& line);
    // BGNEXTN or ENDEXTN: a 4-byte signed length in database units.
    bool GetExtension(const uint8_t* data, int len, double& extension);
    bool GetPoints(const uint8_t* data, int len, std::vector<STRUCT_POINT2D>& points, const char* what);
    bool SkipElement(CGDSReader& reader, const char* name);

    double m_dbScale = 1e9;
    std::unique_ptr<STRUCT_ENTITY> m_pEntity;
    int32_t m_iRawLayer = ImportResult::kNoLayer;
    int32_t m_iRawDatatype = ImportResult::kNoLayer;
};

class CGDSDataFile {
public:
    // Largest element (all its records) the reader accepts.
    static constexpr uint32_t kMaxElementBytes = 8u * 1024 * 1024;
    // Elements are gathered into pieces of about this size for the workers.
    static constexpr uint32_t kPieceBytes = 256 * 1024;

    CGDSDataFile();
    ~CGDSDataFile();
    CGDSDataFile(const CGDSDataFile&) = delete;
    CGDSDataFile& operator=(const CGDSDataFile&) = delete;

    bool Init();
    void UnInit();

    // Reads the file and its reference libraries. True when every file was read to ENDLIB,
    // every element parsed and the merge succeeded; the cells then wait in the cache.
    bool OpenGDSFile(const std::string& path);
    void GetCellList(std::vector<std::unique_ptr<STRUCT_CELL>>& cells) { m_cache.GetCellList(cells); }
    void ClearCache() { m_cache.Clear(); }
    // Why the last open failed, for the user (short, UTF-8, the line, offset or name at fault);
    // empty when it did not fail or the reason is only in the log.
    std::string GetFailure() const { return m_cache.GetFailure(); }

    const GdsLibraryInfo& GetLibraryInfo() const { return m_info; }
    // What the layer ids of the last open merged (also logged as a warning by OpenGDSFile).
    ImportLayerMerges GetLayerMerges() { return m_layerMap.GetMerges(); }

    // Test hooks: a lower pause limit, and the pauses seen.
    void SetPauseLimitForTesting(uint32_t bytes) { m_flow.SetMaxLen(bytes); }
    uint32_t GetPauseCount() const { return m_flow.GetPauseCount(); }

private:
    bool GDSFileDeal(const std::string& path, bool isMain);
    bool CmdDeal(CGDSReader& reader, bool isMain);
    bool LibraryRecord(uint16_t code, const uint8_t* data, int len, bool isMain);
    bool ElementRecord(uint16_t code, const uint8_t* record, uint32_t length);
    // The next sequence number goes to the piece, which then reaches up to end.
    void CountInPiece(const uint8_t* end);
    // Queues the piece being gathered (if it holds anything); the next one starts at next.
    void FlushPiece(const uint8_t* next);
    bool ParsePiece(const ImportPiece& piece, std::vector<ImportResult>& results);
    // Notes why the read fails for the user, told by the record's offset in its file; false.
    bool FailAt(const uint8_t* record, const std::string& what);
    // A record's own faults: an odd length, a type GDSII does not define, the wrong data type for
    // a record the reader takes, or a record the open element (or no element) may not hold.
    bool CheckRecord(const uint8_t* record, uint16_t length, uint16_t code);
    bool ResolveRefLib(const std::string& mainPath, const std::string& name, std::string& path);

    GdsLibraryInfo m_info;
    bool m_bEndLib = false;
    double m_dbScale = 1e9;

    // The files of this open, mapped until every piece cut from them is parsed.
    struct MappedGds {
        std::string path;
        std::unique_ptr<CMappedFile> file;
    };
    std::vector<MappedGds> m_files;
    const CMappedFile* m_pFile = nullptr;  // the one being walked
    std::string m_strPath;

    // Reading state of the current file.
    uint32_t m_uiSequence = 0;      // last number given (shared by the main file and libraries)
    const uint8_t* m_pPieceStart = nullptr;  // piece being gathered: its bytes so far
    const uint8_t* m_pPieceEnd = nullptr;
    uint32_t m_uiPieceFirst = 0;
    uint32_t m_uiPieceCount = 0;
    uint32_t m_uiElementBytes = 0;  // bytes of the open element's records
    bool m_bElementOpen = false;    // records gathered since the last ENDEL
    bool m_bElementHasType = false; // and one of them started an element
    uint16_t m_uiElementKind = 0;   // the code of the record that started it
    uint32_t m_uiElementXY = 0;     // XY records of the open element
    bool m_bInStructure = false;    // between BGNSTR and its ENDSTR

    CReadFlowControl m_flow;
    CImportLayerMap m_layerMap;
    CGDSCache m_cache;
    CImportWorkerSet m_workers;
};

}  // namespace Travine
