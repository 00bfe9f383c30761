#pragma once
// The cell list as JSON: the "CellList" member of project files and the single-cell undo and
// redo snapshots {"Cell":{...}}. Compact RapidJSON text; members in a fixed order; doubles in
// RapidJSON's shortest form (always with a fraction or exponent); polyline and polygon vertices
// as one "%f"-style text "x,y x,y " written and read in the classic locale whatever the process
// locale. Neither class looks cells up or changes the entity model; diagnostics go to the kernel
// log at error level.

#include "entity/EntityStruct.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Travine {

// RapidJSON's own allocator hands back null when memory runs out, and the library then writes
// through that null pointer. This one throws std::bad_alloc instead, so a text too large for the
// memory left is a failure the caller can catch and refuse.
class JsonAllocator {
public:
    static const bool kNeedFree = true;
    void* Malloc(size_t size);
    void* Realloc(void* originalPtr, size_t originalSize, size_t newSize);
    static void Free(void* ptr);
};

// Every kernel JSON text of the entity model and the project file is written and parsed through
// these, which allocate with JsonAllocator.
using JsonBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, JsonAllocator>;
using JsonWriter = rapidjson::Writer<JsonBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, JsonAllocator>;
using JsonDocument =
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<JsonAllocator>, JsonAllocator>;
using JsonValue = JsonDocument::ValueType;

// RapidJSON's own flags for kernel JSON texts that are parsed by Document::Parse: strict JSON,
// without recursion, numbers at full precision (the default parser may miss the last digit:
// "250.00000000000038" came back as 250.0000000000004). Texts that a file or a user gives go
// through ParseJsonText below instead, whose numbers are right for every spelling.
constexpr unsigned kKernelJsonParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;

// Parses size bytes of text as strict JSON into document, without recursion. Numbers with a
// fraction or an exponent are converted by std::from_chars, correctly rounded, so every spelling
// of a value reads as that value: every spelling of zero is 0.0 (-0.0 with a minus sign), and a
// double written in its shortest form reads back bit for bit. (RapidJSON's own conversion read
// "0.0000000000000000e300" as 1.8e-15 and refused "0e400" and "0E-64".) A value beyond the double
// range is a parse error; one too small for it reads as zero of its sign. Integers are typed as
// RapidJSON types them (Int, Uint, Int64, Uint64; beyond 64 bits a Double). A UTF-8 byte-order
// mark is skipped, as RapidJSON's length-taking parse does.
rapidjson::ParseResult ParseJsonText(JsonDocument& document, const char* text, size_t size);
// The value of one JSON number token as ParseJsonText reads a number with a fraction or an
// exponent; none when it lies beyond the double range or is no number.
std::optional<double> ConvertJsonDouble(std::string_view text);

class CCellWrite {
public:
    // Writes the member "CellList" (the writer is inside an open object). False, with nothing
    // written, for an empty sequence; false after the first cell that cannot be written.
    bool WriteAllCell(const std::vector<STRUCT_CELL>& cells, JsonWriter& writer) const;
    bool ImportAllCell(const std::vector<std::unique_ptr<STRUCT_CELL>>& cells, JsonWriter& writer) const;
    bool ImportAllCell(const std::vector<STRUCT_CELL*>& cells, JsonWriter& writer) const;
    // Replaces text with a complete snapshot {"Cell":{...}}; text is unchanged on failure.
    bool SaveCellInfoToString(const STRUCT_CELL* cell, std::string& text) const;
    // Writes the nine members of the cell object; the caller opens and closes the object.
    // A value that is not finite cannot be written: the cell fails.
    bool WriteSingleCell(const STRUCT_CELL* cell, JsonWriter& writer) const;
    bool WriteEntityInfo(const STRUCT_ENTITY* entity, JsonWriter& writer) const;
    // One entity of the list as its object, by kind; false for a kind the list cannot hold.
    bool WriteRecord(const STRUCT_ENTITY* entity, JsonWriter& writer) const;

    bool WritePoint(const STRUCT_POINT2D* entity, JsonWriter& writer) const;
    bool WriteLine(const STRUCT_LINE* entity, JsonWriter& writer) const;
    bool WriteRectangle(const STRUCT_RECTANGLE* entity, JsonWriter& writer) const;
    bool WritePolygonLine(const STRUCT_POLYGON_LINE* entity, JsonWriter& writer) const;
    bool WritePolygonRegion(const STRUCT_POLYGON_REGION* entity, JsonWriter& writer) const;
    bool WriteEllipse(const STRUCT_ELLIPSE* entity, JsonWriter& writer) const;
    bool WriteCircle(const STRUCT_CIRCLE* entity, JsonWriter& writer) const;
    bool WriteTorus(const STRUCT_TORUS* entity, JsonWriter& writer) const;
    bool WriteArc(const STRUCT_ARC* entity, JsonWriter& writer) const;
    bool WriteTorusArc(const STRUCT_TORUS_ARC* entity, JsonWriter& writer) const;
    bool WriteInstance(const STRUCT_INSTANCE* entity, JsonWriter& writer) const;

    // The PointArray text: for each vertex "x,y " with six decimals.
    static std::string FormatPointArray(const std::vector<STRUCT_POINT2D>& points);
};

// True when the two records are written alike, kind and handle included: a change from one to the
// other is no change a snapshot or a file could hold. False when either cannot be written.
bool SameStoredRecord(const STRUCT_ENTITY& a, const STRUCT_ENTITY& b);

// One reader per read (one file or one snapshot): it remembers the largest handle met.
class CCellRead {
public:
    // A new cell from a snapshot text, or null (logged).
    std::unique_ptr<STRUCT_CELL> LoadCellInfoFromString(const std::string& text);
    // Appends the cells of root["CellList"] in order; true when every cell was read. Numbers are
    // taken as the file holds them, integers and doubles alike (10 reads as 10.0, 3.0 as 3); a
    // shape's field that is missing, of another JSON kind or out of range (a dose at or below 0,
    // a width at or below 0 ...) is noted for GetValueWarnings, naming cell, shape and field, and
    // keeps its default (the value, when only out of range). A shape whose handle is 0, missing
    // or that of an earlier shape of its cell takes a new handle above every handle read (noted
    // per cell), so that an edit of a shape finds that shape: projects written by scripts hold
    // them. Cells read
    // before a failure stay in the list, except that a list holding one cell handle twice, a
    // handle above CEntityHandleCounter::kMaxHandle, or a reference to no cell of the list or
    // under another name than its cell's, is refused whole (logged, GetFailure says why) and
    // appends nothing. A cell whose name an earlier cell of the list holds is renamed
    // "<name>_2" (the first free number; GetRenamedCells lists it) and the references to it
    // follow it by handle. A value the layout cannot hold
    // (EntityLimits.h) fails its cell. A reference that would close a cycle among the cells read
    // is removed from its cell with a log line. Linear in the size of the list.
    bool ReadAllCell(const JsonValue& root, std::vector<std::unique_ptr<STRUCT_CELL>>& cells);
    // As above; name receives the CellName of the (last) cell whose Handle is cellHandle.
    bool ReadAllCell(const JsonValue& root, uint32_t cellHandle, std::string& name,
                     std::vector<std::unique_ptr<STRUCT_CELL>>& cells);
    // A mark's read: a reference to no cell of the list, or one that would close a cycle, is
    // kept as written (logged) rather than refusing the list or being removed, so that the
    // insertion refuses the whole mark with its own text.
    void SetMarkRead(bool mark) { m_bMarkRead = mark; }
    std::unique_ptr<STRUCT_CELL> ReadSingleCell(const JsonValue& value);
    bool ReadInfo(const JsonValue& item, STRUCT_CELL& cell);
    bool ReadEntity(const JsonValue& value, STRUCT_ENTITY* entity);

    bool ReadPoint(const JsonValue& value, STRUCT_POINT2D* entity);
    bool ReadLine(const JsonValue& value, STRUCT_LINE* entity);
    bool ReadRectangle(const JsonValue& value, STRUCT_RECTANGLE* entity);
    bool ReadPolygonLine(const JsonValue& value, STRUCT_POLYGON_LINE* entity);
    bool ReadPolygonRegion(const JsonValue& value, STRUCT_POLYGON_REGION* entity);
    bool ReadEllipse(const JsonValue& value, STRUCT_ELLIPSE* entity);
    bool ReadCircle(const JsonValue& value, STRUCT_CIRCLE* entity);
    bool ReadTorus(const JsonValue& value, STRUCT_TORUS* entity);
    bool ReadArc(const JsonValue& value, STRUCT_ARC* entity);
    bool ReadTorusArc(const JsonValue& value, STRUCT_TORUS_ARC* entity);
    bool ReadInstance(const JsonValue& value, STRUCT_INSTANCE* entity);

    // Appends the vertices of a PointArray text; an unpaired last number is dropped.
    static void ParsePointArray(const std::string& text, std::vector<STRUCT_POINT2D>& points);

    uint32_t GetMaxHandle() const { return m_uiMaxHandle; }
    // Why the last ReadAllCell refused the list, for the user (short, UTF-8, naming cell, shape
    // and field where a value refused it); empty when it did not.
    const std::string& GetFailure() const { return m_strFailure; }
    // The (old, new) names of the cells renamed because an earlier cell held their name.
    const std::vector<std::pair<std::string, std::string>>& GetRenamedCells() const { return m_renamedCells; }
    // What the read found out of range or without area and kept as the file holds it (or, where
    // no value could be kept, as the record's default): one text for the user per cell and kind,
    // naming the cell and the first value ("单元 TOP：LayerID 超出范围(0-63)：第 1 个图形（矩形）为
    // 64"), and how many; at most 50 texts and one saying how many more (each logged).
    std::vector<std::string> GetValueWarnings() const;
    // The names of the cells read without an "EntityList" (read as empty, with a warning).
    const std::vector<std::string>& GetCellsWithoutList() const { return m_cellsWithoutList; }
    // Polygons of fewer than 3 points and polylines of fewer than 2 left out by the reads.
    size_t GetShortShapeCount() const { return m_shortShapes; }

private:
    bool ReadCells(const JsonValue& root, std::optional<uint32_t> cellHandle, std::string* name,
                   std::vector<std::unique_ptr<STRUCT_CELL>>& cells);
    void NoteHandle(uint32_t handle);
    void RenameDuplicateCells(std::vector<std::unique_ptr<STRUCT_CELL>>& cells, size_t first);
    // Every reference must place a cell of the list (by handle) and carry its name (or the
    // import's "instance" + name): false (logged) at the first that does not. With missingKept a
    // reference to no cell of the list is only logged.
    static bool CheckReferences(const std::vector<std::unique_ptr<STRUCT_CELL>>& cells, size_t first,
                                bool missingKept, std::string& why);
    // Removes the references among cells that would close a cycle, in list order.
    static void DropCyclicReferences(std::vector<std::unique_ptr<STRUCT_CELL>>& cells, size_t first);
    template <typename TargetOf>
    static bool HasReferenceCycle(const std::vector<std::unique_ptr<STRUCT_CELL>>& cells, size_t first,
                                  const TargetOf& targetOf);

    uint32_t m_uiMaxHandle = 0;
    // GetValueWarnings: the cell being read, and per (cell, what) the first value and a count.
    std::string m_readingCell;
    struct ValueNote {
        std::string Cell, What, Value;
        size_t Count = 0;
    };
    std::vector<ValueNote> m_valueNotes;
    std::unordered_map<std::string, size_t> m_noteIndex;  // cell and text -> note
    static constexpr size_t kMostValueWarnings = 50;
    void NoteValue(const std::string& what, const std::string& value);
    // The fields of shapes: taken as the file holds them (integers and doubles alike), or noted
    // (missing unless optional, another kind, out of range) while a shape is being read.
    enum class Range { Any, Positive, NotNegative, Dose };
    void Field(const JsonValue& object, const char* key, double& field, Range range = Range::Any,
               bool optional = false);
    void Field(const JsonValue& object, const char* key, uint32_t& field);
    // An unsigned 32-bit number kept as its bit pattern in a signed field.
    void FieldUintAsInt(const JsonValue& object, const char* key, int32_t& field);
    void Field(const JsonValue& object, const char* key, int32_t& field);
    template <typename Whole, typename Taker>
    void FieldWhole(const JsonValue& object, const char* key, Whole& field, Taker take);
    void Field(const JsonValue& object, const char* key, bool& field, bool optional = false);
    void Field(const JsonValue& object, const char* key, std::string& field);
    void FieldPoint(const JsonValue& object, const char* keyX, const char* keyY, STRUCT_POINT2D& point);
    // "第 3 个图形（矩形）": the shape being read, for the notes.
    std::string ShapeText() const;
    void NoteField(const char* key, const std::string& problem, const std::string& value);
    // Missing members are gathered per shape and noted together once it is read.
    void NoteMissing(const char* key);
    void NoteMissingFields();
    std::string m_shapeMissing;
    // Shapes of a cell without a handle of their own take new ones (ReadAllCell).
    void RenumberRepeatedHandles(std::vector<std::unique_ptr<STRUCT_CELL>>& cells, size_t first);
    size_t m_shapeIndex = 0;   // 1-based position of the shape being read in its cell; 0: none
    int32_t m_shapeKind = 0;
    bool m_shapeRangeNoted = false;  // a size of the shape was out of range (no second note)
    std::string m_strInvalid;        // why the last shape could not be read, for GetFailure
    std::vector<std::string> m_cellsWithoutList;
    std::string m_strFailure;
    std::vector<std::pair<std::string, std::string>> m_renamedCells;
    size_t m_shortShapes = 0;
    bool m_bMarkRead = false;
};

// Row and column counts that a reference may carry: 0 to this bound.
constexpr int32_t kMaxArrayCount = 100000;

}  // namespace Travine
