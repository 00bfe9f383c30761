/*
 * Reads GDSII layout files into layout entities with one reading thread and a set of workers. The
 * reading thread walks the mapped file record by record, checks order and form, numbers every
 * structure name and every finished element in one sequence, and cuts the bytes into pieces.
 * Workers walk each piece again, turn its elements into entities and put them in the slots of
 * those numbers, so both walks must count alike. After Init, OpenGDSFile reads the main file and
 * the libraries it names, waits for all numbers, then merges. The pieces point into the mapped
 * files, so the mappings stay until that wait is over.
 */
#include "files/GDSDataFile.h"

#include "Common/Log/KernelLog.h"
#include "db/ProcessHeap.h"
#include "entity/EntityLimits.h"
#include "files/Statistics.h"
#include "foundation/DataBuffer.h"
#include "gdsii/GdsRecordWriter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <utility>

namespace Travine {

namespace {

CKernelLog* Log() { return CKernelLog::GetInstance(); }

// The text goes through "%s" rather than as the format itself, so a percent sign in it is printed
// and not taken as a conversion.
void KernelLogSink(int level, const char* text) { Log()->Write(static_cast<uint16_t>(level), "%s", text); }

// Compares the whole code, data type included. A BOUNDARY type with a wrong data type is therefore
// no element start here, and CheckRecord refuses it before this matters.
bool IsElementStart(uint16_t code)
{
    switch (code) {
    case GDS_BOUNDARY: case GDS_PATH: case GDS_SREF: case GDS_AREF: case GDS_TEXT: case GDS_NODE: case GDS_BOX:
        return true;
    default:
        return false;
    }
}

// Codes the reading thread handles itself (library and structure records).
enum : uint16_t {
    // The high byte is the record type and the low byte its data type: 0x1F06 is type 0x1F, which
    // RecordName gives as REFLIBS, with data type 0x06.
    GDS_REFLIBS = 0x1F06, GDS_FONTS = 0x2006, GDS_GENERATIONS = 0x2202, GDS_ATTRTABLE = 0x2306,
    GDS_FORMAT = 0x3602, GDS_MASK = 0x3706, GDS_ENDMASKS = 0x3800,
};

// Both threads use this to tell records outside elements from those of elements. Adding a code
// here changes how CmdDeal and ParsePiece walk the file alike, and LibraryRecord must then handle
// it too, or it falls to its default and is accepted without being read.
bool IsLibraryRecord(uint16_t code)
{
    switch (code) {
    case GDS_HEADER: case GDS_BGNLIB: case GDS_LIBNAME: case GDS_UNITS: case GDS_ENDLIB: case GDS_BGNSTR:
    case GDS_STRNAME: case GDS_ENDSTR: case GDS_REFLIBS: case GDS_FONTS: case GDS_GENERATIONS:
    case GDS_ATTRTABLE: case GDS_FORMAT: case GDS_MASK: case GDS_ENDMASKS:
        return true;
    default:
        return false;
    }
}

// GDSII's record names by record type (the high byte of the code); null past the last.
const char* RecordName(uint8_t type)
{
    // Indexed by type, so the order is fixed and no entry may be left out: index 0x10 must be XY.
    // The 60 names cover types 0 to 59, and CheckRecord refuses a type past them as unknown.
    static const char* const kNames[] = {
        "HEADER",   "BGNLIB",    "LIBNAME",  "UNITS",    "ENDLIB",    "BGNSTR",       "STRNAME",   "ENDSTR",
        "BOUNDARY", "PATH",      "SREF",     "AREF",     "TEXT",      "LAYER",        "DATATYPE",  "WIDTH",
        "XY",       "ENDEL",     "SNAME",    "COLROW",   "TEXTNODE",  "NODE",         "TEXTTYPE",  "PRESENTATION",
        "SPACING",  "STRING",    "STRANS",   "MAG",      "ANGLE",     "UINTEGER",     "USTRING",   "REFLIBS",
        "FONTS",    "PATHTYPE",  "GENERATIONS", "ATTRTABLE", "STYPTABLE", "STRTYPE",  "ELFLAGS",   "ELKEY",
        "LINKTYPE", "LINKKEYS",  "NODETYPE", "PROPATTR", "PROPVALUE", "BOX",          "BOXTYPE",   "PLEX",
        "BGNEXTN",  "ENDEXTN",   "TAPENUM",  "TAPECODE", "STRCLASS",  "RESERVED",     "FORMAT",    "MASK",
        "ENDMASKS", "LIBDIRSIZE", "SRFNAME", "LIBSECUR"};
    return type < std::size(kNames) ? kNames[type] : nullptr;
}

// PROPATTR and PROPVALUE, which elements, structures and the library may carry.
bool IsProperty(uint8_t type) { return type == 0x2B || type == 0x2C; }

// Whether an element of the kind elementCode may hold a record of the type: its own records and
// the optional ones every element may carry (ELFLAGS, PLEX, properties). One bit per type.
bool AllowedInElement(uint16_t elementCode, uint8_t type)
{
    constexpr auto bits = [](std::initializer_list<int> types) {
        uint64_t mask = 0;
        for (int t : types)
            mask |= uint64_t(1) << t;
        // Type 0x0D sets bit 13, so LAYER and DATATYPE together give bits 13 and 14.
        return mask;
    };
    // XY, ELFLAGS, PLEX, PROPATTR, PROPVALUE
    constexpr uint64_t kAny = bits({0x10, 0x26, 0x2F, 0x2B, 0x2C});
    uint64_t allowed = kAny;
    switch (elementCode) {
    case GDS_BOUNDARY: allowed |= bits({0x0D, 0x0E}); break;                          // LAYER DATATYPE
    case GDS_PATH: allowed |= bits({0x0D, 0x0E, 0x21, 0x0F, 0x30, 0x31}); break;      // PATHTYPE WIDTH BGN/ENDEXTN
    case GDS_SREF: allowed |= bits({0x12, 0x1A, 0x1B, 0x1C}); break;                  // SNAME STRANS MAG ANGLE
    case GDS_AREF: allowed |= bits({0x12, 0x1A, 0x1B, 0x1C, 0x13}); break;            // and COLROW
    case GDS_TEXT: allowed |= bits({0x0D, 0x16, 0x17, 0x21, 0x0F, 0x1A, 0x1B, 0x1C, 0x19}); break;
    case GDS_NODE: allowed |= bits({0x0D, 0x2A}); break;                              // LAYER NODETYPE
    case GDS_BOX: allowed |= bits({0x0D, 0x2E}); break;                               // LAYER BOXTYPE
    default: return false;
    }
    // The test against 64 must come first, as shifting a 64-bit value by 64 or more is undefined.
    return type < 64 && (allowed >> type & 1) != 0;
}

// The data type GDSII gives each record the reader takes (0xFF: any); one of another data type
// would be skipped as no record of its kind.
uint8_t ExpectedDataType(uint8_t type)
{
    // Built once, on the first call, and only read afterwards.
    static const auto kTable = [] {
        std::array<uint8_t, 64> table{};
        table.fill(0xFF);
        for (const auto& [recordType, dataType] : std::initializer_list<std::pair<uint8_t, uint8_t>>{
                 {0x0D, 0x02}, {0x0E, 0x02}, {0x0F, 0x03}, {0x10, 0x03}, {0x12, 0x06}, {0x13, 0x02}, {0x1A, 0x01},
                 {0x1B, 0x05}, {0x1C, 0x05}, {0x21, 0x02}, {0x2E, 0x02}, {0x30, 0x03}, {0x31, 0x03}, {0x11, 0x00},
                 {0x08, 0x00}, {0x09, 0x00}, {0x0A, 0x00}, {0x0B, 0x00}, {0x0C, 0x00}, {0x15, 0x00}, {0x2D, 0x00}})
            table[recordType] = dataType;
        return table;
    }();
    return type < kTable.size() ? kTable[type] : 0xFF;
}

// Reads the records of one element after its element record; fn handles each (code, data,
// length) and returns false to fail. The element's bytes are whole records (the reading thread
// cut them), so the walk ends exactly at the end.
template <class Fn>
bool ForEachRecord(CGDSReader& reader, const char* name, Fn&& fn)
{
    while (!reader.IsEnd()) {
        uint16_t length = 0;
        uint16_t code = 0;
        if (!reader.GetChunkType(length, code)) {
            Log()->Write(LOG_ERROR, "CGDSElementParse::%s GetChunkInfo Error!", name);
            return false;
        }
        const uint8_t* data = reader.GetReaderPos();
        // The record length counts its own 4-byte header: an XY record of length 44 has 40 bytes
        // of data, which are five points.
        const int dataLen = length - 4;
        if (!fn(code, data, dataLen))
            return false;
        reader.Skip(static_cast<uint32_t>(dataLen));
    }
    return true;
}

}  // namespace

// ---- CGDSElementParse ----

bool CGDSElementParse::ParseCmd(const uint8_t* data, uint32_t size)
{
    if (!data) {
        Log()->Write(LOG_ERROR, "CGDSElementParse::ParseCmd apCmd Is Empty!");
        return false;
    }
    CGDSReader reader(data, size);
    if (reader.IsEnd())
        return false;
    while (!reader.IsEnd()) {
        uint16_t length = 0;
        uint16_t code = 0;
        if (!reader.GetChunkType(length, code)) {
            Log()->Write(LOG_ERROR, "CGDSElementParse::ParseCmd GetChunkInfo Error!");
            return false;
        }
        // An element record has no data in GDSII, so after its header the reader already stands at
        // the element's first own record. The parser called here reads on to the end, so the loop
        // goes round again only after a code that starts no element.
        switch (code) {
        case GDS_BOUNDARY: return PolygonRegionParse(reader);
        case GDS_PATH: return PolygonLineParse(reader);
        case GDS_SREF: return SRefParse(reader);
        case GDS_AREF: return ARefParse(reader);
        case GDS_TEXT: return TextParse(reader);
        case GDS_NODE: return NodeParse(reader);
        case GDS_BOX: return RectangleParse(reader);
        default:
            Log()->Write(LOG_ERROR, "CGDSElementParse::ParseCmd Element Type Error! ChunkType:%d", code);
            reader.Skip(static_cast<uint32_t>(length - 4));
            break;
        }
    }
    return true;
}

bool CGDSElementParse::GetLayerID(const uint8_t* data, int len)
{
    int16_t layer = 0;
    if (!CGDSUtils::GetLayerID(data, len, layer)) {
        Log()->Write(LOG_ERROR, "CGDSElementParse::GetLayerID DataLen Error! DataLen:%d", len);
        return false;
    }
    // Kept raw, as the file has it; ParsePiece passes the number on with the entity, and the layer
    // map is applied at the merge.
    m_iRawLayer = layer;
    return true;
}

// Shared by DATATYPE and BOXTYPE. Data of another length leaves the field as it was and does not
// fail the element, unlike a bad LAYER.
bool CGDSElementParse::NoteDatatype(const uint8_t* data, int len)
{
    if (len == 2)
        m_iRawDatatype = static_cast<int16_t>(CGDSUtils::GetShortData(data, len));
    return true;
}

// A WIDTH of -20 at a scale of 0.5 gives a LineWidth of 10 with IsAbsoluteWidth set; 20 gives the
// same width with the flag clear.
bool CGDSElementParse::GetWidth(const uint8_t* data, int len, STRUCT_POLYGON_LINE& line)
{
    int32_t width = 0;
    if (!CGDSUtils::GetWidth(data, len, width)) {
        Log()->Write(LOG_ERROR, "CGDSElementParse::GetWidth DataLen Error! DataLen:%d", len);
        return false;
    }
    // Its magnitude would not fit the coordinates' 32 bits.
    if (width == INT32_MIN) {
        Log()->Write(LOG_ERROR, "CGDSElementParse::GetWidth Width Out Of Range! Width:%d", width);
        return false;
    }
    // A negative width is an absolute width: its magnitude, kept as it is by placing references.
    line.LineWidth = std::fabs(width * m_dbScale);
    line.IsAbsoluteWidth = width < 0;
    return true;
}

// Decoded as a width is, since both are one 32-bit integer, but the sign is kept: a negative
// extension stays negative.
bool CGDSElementParse::GetExtension(const uint8_t* data, int len, double& extension)
{
    int32_t value = 0;
    if (!CGDSUtils::GetWidth(data, len, value)) {
        Log()->Write(LOG_ERROR, "CGDSElementParse::GetExtension DataLen Error! DataLen:%d", len);
        return false;
    }
    extension = value * m_dbScale;
    return true;
}

// Adds to the points already there, so an element whose points run over several XY records gets
// them all in file order. An XY record with no points fails the element even when another one has
// some.
bool CGDSElementParse::GetPoints(const uint8_t* data, int len, std::vector<STRUCT_POINT2D>& points, const char* what)
{
    const int count = CGDSUtils::GetXYPointCount(len);
    if (count < 0)
        return false;
    if (count == 0) {
        Log()->Write(LOG_ERROR, "CGDSElementParse::%s DataArray Is Empty! DataLen:%d", what, len);
        return false;
    }
    points.reserve(points.size() + static_cast<size_t>(count));
    // The coordinates alternate, X at the even index and Y at the odd one: point 3 is made of
    // values 6 and 7. The scale turns database units into the layout's.
    for (int i = 0; i < count; ++i)
        points.emplace_back(CGDSUtils::GetXYValue(data, 2 * i) * m_dbScale, CGDSUtils::GetXYValue(data, 2 * i + 1) * m_dbScale);
    return true;
}

// Records it has no use for, such as properties, are passed over. The point count is checked after
// the walk, because one XY record may hold only part of the outline. The points are stored as
// read, with a closing point left in if the file has one.
bool CGDSElementParse::PolygonRegionParse(CGDSReader& reader)
{
    auto region = std::make_unique<STRUCT_POLYGON_REGION>();
    bool ok = !reader.IsEnd() && ForEachRecord(reader, "PolygonRegionParse", [&](uint16_t code, const uint8_t* d, int n) {
        if (code == GDS_LAYER)
            return GetLayerID(d, n);
        if (code == GDS_XY)
            return GetPoints(d, n, region->PointArray, "GetPolygonRegionXY");
        if (code == GDS_DATATYPE)
            return NoteDatatype(d, n);
        return true;
    });
    if (ok && region->PointArray.size() < 3) {
        Log()->Write(LOG_ERROR, "CGDSElementParse::GetPolygonRegionXY Point < 3!");
        ok = false;
    }
    if (!ok) {
        Log()->Write(LOG_ERROR, "CGDSElementParse::PolygonRegionParse Failed!");
        return false;
    }
    m_pEntity = std::move(region);
    return true;
}

// One point is enough for a path. WIDTH, PATHTYPE and the extensions are optional, and a missing
// one keeps the value the line started with; the order they come in does not matter, as each sets
// its own field.
bool CGDSElementParse::PolygonLineParse(CGDSReader& reader)
{
    auto line = std::make_unique<STRUCT_POLYGON_LINE>();
    // A path without WIDTH is a line of no width, as GDSII and KLayout take it.
    line->LineWidth = 0.0;
    bool ok = !reader.IsEnd() && ForEachRecord(reader, "PolygonLineParse", [&](uint16_t code, const uint8_t* d, int n) {
        switch (code) {
        case GDS_LAYER: return GetLayerID(d, n);
        case GDS_DATATYPE: return NoteDatatype(d, n);
        case GDS_WIDTH: return GetWidth(d, n, *line);
        case GDS_XY: return GetPoints(d, n, line->PointArray, "GetPolygonLineXY");
        case GDS_PATHTYPE: {
            int16_t type = 0;
            if (!CGDSUtils::GetPathType(d, n, type))
                return false;
            line->LineType = type;
            return true;
        }
        case GDS_BGNEXTN: return GetExtension(d, n, line->BeginExtension);
        case GDS_ENDEXTN: return GetExtension(d, n, line->EndExtension);
        default: return true;
        }
    });
    if (ok && line->PointArray.empty()) {
        Log()->Write(LOG_ERROR, "CGDSElementParse::GetPolygonLineXY DataArray Is Empty! DataLen:0");
        ok = false;
    }
    if (!ok) {
        Log()->Write(LOG_ERROR, "CGDSElementParse::PolygonLineParse Failed!");
        return false;
    }
    m_pEntity = std::move(line);
    return true;
}

// Unlike the other parsers, this returns true for a box it cannot use. The caller then finds no
// entity but no failure either, and the box still uses up its sequence number, so those after it
// keep theirs.
bool CGDSElementParse::RectangleParse(CGDSReader& reader)
{
    auto box = std::make_unique<STRUCT_RECTANGLE>();
    box->IsWideLine = true;
    box->IsFill = true;
    std::vector<STRUCT_POINT2D> points;
    bool ok = !reader.IsEnd() && ForEachRecord(reader, "RectangleParse", [&](uint16_t code, const uint8_t* d, int n) {
        if (code == GDS_LAYER)
            return GetLayerID(d, n);
        if (code == GDS_XY)
            return GetPoints(d, n, points, "GetRectangleXY");
        if (code == GDS_BOXTYPE)
            return NoteDatatype(d, n);
        return true;
    });
    // A box is written as four corners and the first one again, hence five points.
    if (ok && points.size() < 5) {
        Log()->Write(LOG_ERROR, "CGDSElementParse::GetRectangleXY DataArray Error! DataLen:%d",
                     static_cast<int>(points.size() * 8));
        ok = false;
    }
    if (!ok) {
        // A bad box is dropped; the read goes on.
        Log()->Write(LOG_ERROR, "CGDSElementParse::RectangleParse Failed!");
        // The layer may have been read before the box proved bad; it is taken back so that a
        // dropped box does not report one.
        m_iRawLayer = ImportResult::kNoLayer;
        return true;
    }
    // The rectangle is the extent of all the points, so it does not matter at which corner or in
    // which direction they start. Points (0,0), (100,0), (100,50), (0,50), (0,0) give the centre
    // (50,25), width 100 and height 50.
    EntityBox extent = EntityBox::Empty();
    for (const STRUCT_POINT2D& p : points)
        extent.Add(p.X, p.Y);
    box->CenterPoint = STRUCT_POINT2D((extent.MinX + extent.MaxX) / 2, (extent.MinY + extent.MaxY) / 2);
    box->Width = extent.MaxX - extent.MinX;
    box->Height = extent.MaxY - extent.MinY;
    box->Angle = 0.0;
    m_pEntity = std::move(box);
    return true;
}

namespace {

// The placement records SREF and AREF share.
bool PlacementRecord(uint16_t code, const uint8_t* d, int n, STRUCT_INSTANCE& ref)
{
    switch (code) {
    case GDS_SNAME: return CGDSUtils::GetSName(d, n, ref.InstanceName);
    case GDS_STRANS: return CGDSUtils::GetTrans(d, n, ref.IsMirror);
    case GDS_MAG: return CGDSUtils::GetMag(d, n, ref.Scale);
    case GDS_ANGLE: return CGDSUtils::GetAngle(d, n, ref.Angle);
    default: return true;
    }
}

}  // namespace

// The placement goes straight into the instance as the records come, while the points are gathered
// aside, since only the first one is kept, as the place of the reference. The structure is known
// here by name only, as it may come later in the file or in a library.
bool CGDSElementParse::SRefParse(CGDSReader& reader)
{
    auto ref = std::make_unique<STRUCT_INSTANCE>();
    ref->IsInstance = true;
    std::vector<STRUCT_POINT2D> points;
    bool ok = !reader.IsEnd() && ForEachRecord(reader, "SRefParse", [&](uint16_t code, const uint8_t* d, int n) {
        if (code == GDS_LAYER)
            return GetLayerID(d, n);
        if (code == GDS_XY)
            return GetPoints(d, n, points, "GetSRefXY");
        return PlacementRecord(code, d, n, *ref);
    });
    if (ok && points.empty()) {
        Log()->Write(LOG_ERROR, "CGDSElementParse::GetSRefXY DataArray Error! DataLen:0");
        ok = false;
    }
    if (!ok) {
        Log()->Write(LOG_ERROR, "CGDSElementParse::SRefParse Failed!");
        return false;
    }
    ref->DesPoint = STRUCT_POINT2D(points[0].X, points[0].Y);
    m_pEntity = std::move(ref);
    return true;
}

// Needs three points and a COLROW. The points are the origin, the origin displaced by all columns,
// and the origin displaced by all rows. The records can come in any order, so the spacing is
// worked out only after the walk.
bool CGDSElementParse::ARefParse(CGDSReader& reader)
{
    auto ref = std::make_unique<STRUCT_INSTANCE>();
    ref->IsInstance = true;
    std::vector<STRUCT_POINT2D> points;
    bool haveColRow = false;
    bool ok = !reader.IsEnd() && ForEachRecord(reader, "ARefParse", [&](uint16_t code, const uint8_t* d, int n) {
        if (code == GDS_LAYER)
            return GetLayerID(d, n);
        if (code == GDS_XY)
            return GetPoints(d, n, points, "GetARefXY");
        if (code == GDS_COLROW) {
            int16_t columns = 0;
            int16_t rows = 0;
            if (!CGDSUtils::GetColRow(d, n, columns, rows))
                return false;
            // The counts are divisors below, so zero is refused as well as a negative count.
            if (columns <= 0 || rows <= 0) {
                Log()->Write(LOG_ERROR, "CGDSElementParse::ARefParse COLROW Error! Columns:%d, Rows:%d", columns, rows);
                return false;
            }
            ref->ColumnCount = columns;
            ref->RowCount = rows;
            haveColRow = true;
            return true;
        }
        return PlacementRecord(code, d, n, *ref);
    });
    if (ok && points.size() < 3) {
        Log()->Write(LOG_ERROR, "CGDSElementParse::GetARefXY DataArray Error! DataLen:%d",
                     static_cast<int>(points.size() * 8));
        ok = false;
    }
    if (ok && !haveColRow) {
        Log()->Write(LOG_ERROR, "CGDSElementParse::ARefParse COLROW Missing!");
        ok = false;
    }
    if (!ok) {
        Log()->Write(LOG_ERROR, "CGDSElementParse::ARefParse Failed!");
        return false;
    }
    const STRUCT_POINT2D origin(0.0, 0.0);
    ref->DesPoint = STRUCT_POINT2D(points[0].X, points[0].Y);
    // DirCol and DirRow span the whole array, not one step. With 4 columns, an origin of (0,0) and
    // a second point of (400,0), DirCol is (400,0) and IntervalX is 400 / 4 = 100.
    ref->DirCol = STRUCT_POINT2D(points[1].X - points[0].X, points[1].Y - points[0].Y);
    ref->DirRow = STRUCT_POINT2D(points[2].X - points[0].X, points[2].Y - points[0].Y);
    ref->IntervalX = ref->DirCol.Distance(origin) / ref->ColumnCount;
    ref->IntervalY = ref->DirRow.Distance(origin) / ref->RowCount;
    // A single column (row) may give its displacement point as the origin: the direction then
    // spreads nothing, and the reference keeps the default one, as a direction of zero length
    // is no direction.
    if (ref->IntervalX == 0.0)
        ref->DirCol = STRUCT_POINT2D(1.0, 0.0);
    if (ref->IntervalY == 0.0)
        ref->DirRow = STRUCT_POINT2D(0.0, 1.0);
    m_pEntity = std::move(ref);
    return true;
}

// Walks the records without keeping anything, so a broken record length is still noticed.
// m_pEntity stays empty, and the element takes a sequence number with no entity behind it.
bool CGDSElementParse::SkipElement(CGDSReader& reader, const char* name)
{
    if (reader.IsEnd())
        return false;
    return ForEachRecord(reader, name, [](uint16_t, const uint8_t*, int) { return true; });
}

// Texts and nodes are read past and give no entity.
bool CGDSElementParse::TextParse(CGDSReader& reader) { return SkipElement(reader, "TextParse"); }

bool CGDSElementParse::NodeParse(CGDSReader& reader) { return SkipElement(reader, "NodeParse"); }

// ---- CGDSDataFile ----

CGDSDataFile::CGDSDataFile()
    : m_workers("CGDSDataFile", m_cache, m_flow,
                [this](const ImportPiece& piece, std::vector<ImportResult>& results) {
                    // Runs on the workers' threads. ParsePiece therefore keeps its state in locals
                    // and, besides the piece and its results, touches only m_cache and m_layerMap;
                    // the reading thread's members, such as m_dbScale, may already belong to a
                    // later piece or file.
                    return ParsePiece(piece, results);
                })
{
    SetGdsReadLog(&KernelLogSink);
}

// The workers call back into this object, so they are shut down before its members go.
CGDSDataFile::~CGDSDataFile() { UnInit(); }

// Has to succeed before OpenGDSFile, which refuses to read while the workers are not started.
bool CGDSDataFile::Init()
{
    if (!m_workers.Init()) {
        Log()->Write(LOG_ERROR, "CGDSDataFile::Init Start Workers Failed!");
        return false;
    }
    return true;
}

void CGDSDataFile::UnInit() { m_workers.UnInit(); }

// Repeats the reading thread's walk over one piece and fills one result for each STRNAME and each
// ENDEL. A failed element sets ok to false but the walk goes on, so the results after it stay in
// their slots; only a broken record header ends it early.
bool CGDSDataFile::ParsePiece(const ImportPiece& piece, std::vector<ImportResult>& results)
{
    // Slot i belongs to the sequence number firstSequence + i. Slots exist for elements that give
    // no entity too.
    results.resize(piece.count);
    CGDSReader reader(piece.data, piece.size);
    const uint8_t* element = piece.data;  // first record of the element being gathered
    uint32_t index = 0;
    bool ok = true;
    std::vector<std::pair<int16_t, int16_t>> datatypes;  // distinct (layer, datatype) of the piece
    while (!reader.IsEnd()) {
        const uint8_t* record = piece.data + reader.GetPos();
        uint16_t length = 0;
        uint16_t code = 0;
        if (!reader.GetChunkType(length, code))
            return false;
        // Skipped before the record is looked at, so from here on GetPos is the start of the next
        // record, which is what element is moved to below.
        reader.Skip(length - 4u);
        if (IsLibraryRecord(code)) {
            // The reading thread checked and numbered the structure names; records between an
            // ENDEL and a library record belong to no element.
            if (code == GDS_STRNAME) {
                auto cell = std::make_unique<STRUCT_CELL>();
                if (!CGDSUtils::GetStructName(record + 4, length - 4, cell->CellName))
                    ok = false;
                // Guards the vector if this walk counts more than the reading thread did; the
                // difference itself is caught at the end, where index must equal piece.count.
                if (index < piece.count)
                    results[index].entity = std::move(cell);
                ++index;
            }
            // The next element can start after this record at the earliest.
            element = piece.data + reader.GetPos();
            continue;
        }
        if (code != GDS_ENDEL) {
            // Properties of the structure before its first element are no element's.
            if (record == element && !IsElementStart(code))
                element = piece.data + reader.GetPos();
            continue;
        }
        CGDSElementParse parse(piece.scale);
        // The range stops before the ENDEL, which the element parsers do not expect.
        if (!parse.ParseCmd(element, static_cast<uint32_t>(record - element))) {
            ok = false;
            // The offset counts from the start of the file, not of the piece, so that the message
            // points to a place in the file.
            const uint64_t offset = piece.file ? static_cast<uint64_t>(element - piece.file->GetData()) : 0;
            m_cache.SetFailure("偏移 " + std::to_string(offset) + "：元素无效", offset);
        }
        if (index < piece.count) {
            // Empty after a failed parse, since the parsers store the entity as their last step;
            // the range check is then skipped and the first failure is not followed by a second.
            results[index].entity = parse.TakeEntity();
            // Database units above 1 nm can carry a coordinate past what the layout holds, as can
            // a MAG far beyond any layout: refused as where such a value is typed.
            if (const char* field = results[index].entity ? FindInvalidField(*results[index].entity) : nullptr) {
                Log()->Write(LOG_ERROR, "CGDSElementParse::ParseCmd Value Out Of Range! Field:%s", field);
                ok = false;
                const uint64_t offset = piece.file ? static_cast<uint64_t>(element - piece.file->GetData()) : 0;
                m_cache.SetFailure("偏移 " + std::to_string(offset) + "：数值超出范围（" + field + "）", offset);
            }
            results[index].rawLayer = parse.GetRawLayer();
            // Only elements that became entities count here, so texts, nodes and dropped boxes add
            // no pair.
            if (results[index].entity && parse.GetRawLayer() != ImportResult::kNoLayer &&
                parse.GetRawDatatype() != ImportResult::kNoLayer) {
                const std::pair<int16_t, int16_t> pair(static_cast<int16_t>(parse.GetRawLayer()),
                                                       static_cast<int16_t>(parse.GetRawDatatype()));
                // Each pair is kept once, so the layer map is called once for a piece with a short
                // list instead of once for every element.
                if (std::find(datatypes.begin(), datatypes.end(), pair) == datatypes.end())
                    datatypes.push_back(pair);
            }
        }
        ++index;
        element = piece.data + reader.GetPos();
    }
    if (!datatypes.empty())
        m_layerMap.NoteDatatypes(datatypes);
    // The pages of the piece are not read again.
    if (piece.file)
        piece.file->Release(piece.data, piece.size);
    // A count that differs means the two walks disagreed about the piece, and the entities could
    // sit under wrong numbers.
    return ok && index == piece.count;
}

// Returns false in every case, so a caller can record the failure and leave in one statement.
bool CGDSDataFile::FailAt(const uint8_t* record, const std::string& what)
{
    uint64_t offset = 0;
    if (m_pFile && record >= m_pFile->GetData())
        offset = static_cast<uint64_t>(record - m_pFile->GetData());
    m_cache.SetFailure("偏移 " + std::to_string(offset) + "：" + what, offset);
    return false;
}

// Goes from the form of the record to its place: known type, even length, data type, then whether
// it may stand here. It reads m_bElementHasType and m_uiElementKind but does not change them;
// ElementRecord does that after the check, so the record is judged by the state before it.
bool CGDSDataFile::CheckRecord(const uint8_t* record, uint16_t length, uint16_t code)
{
    // Code 0x1003 splits into type 0x10, XY, and data type 0x03.
    const uint8_t type = static_cast<uint8_t>(code >> 8);
    const uint8_t dataType = static_cast<uint8_t>(code & 0xFF);
    const char* name = RecordName(type);
    if (!name) {
        Log()->Write(LOG_ERROR, "CGDSDataFile::CmdDeal Unknown Record Type! ChunkType:%d", code);
        return FailAt(record, "未知记录类型 " + std::to_string(type));
    }
    if (length % 2 != 0) {
        Log()->Write(LOG_ERROR, "CGDSDataFile::CmdDeal Odd Record Length! ChunkType:%d, Length:%u", code, length);
        return FailAt(record, std::string(name) + "记录长度为奇数（" + std::to_string(length) + "）");
    }
    if (const uint8_t expected = ExpectedDataType(type); expected != 0xFF && expected != dataType) {
        Log()->Write(LOG_ERROR, "CGDSDataFile::CmdDeal Record Data Type Error! ChunkType:%d", code);
        return FailAt(record, std::string(name) + "的数据类型错误（" + std::to_string(dataType) + "）");
    }
    // These pass here because their order is checked later: library records in CmdDeal and
    // LibraryRecord, ENDEL and element records in ElementRecord.
    if (IsLibraryRecord(code) || code == GDS_ENDEL || IsElementStart(code))
        return true;
    if (!m_bElementHasType) {
        // Outside an element, only the properties of a structure or of the library may stand.
        if (IsProperty(type))
            return true;
        Log()->Write(LOG_ERROR, "CGDSDataFile::CmdDeal Record Outside Element! ChunkType:%d", code);
        return FailAt(record, std::string("元素之外不允许 ") + name);
    }
    if (!AllowedInElement(m_uiElementKind, type)) {
        Log()->Write(LOG_ERROR, "CGDSDataFile::CmdDeal Record Not Allowed In Element! ChunkType:%d, ElementType:%d", code,
                     m_uiElementKind);
        return FailAt(record, std::string(RecordName(static_cast<uint8_t>(m_uiElementKind >> 8))) + "中不允许 " + name);
    }
    return true;
}

// Gives the next sequence number to a finished element or a structure name, and stretches the
// piece to end, the first byte after its last record. With m_uiSequence at 10 and an empty piece,
// the number is 11 and the piece starts at 11.
void CGDSDataFile::CountInPiece(const uint8_t* end)
{
    ++m_uiSequence;
    if (m_uiPieceCount++ == 0)
        m_uiPieceFirst = m_uiSequence;
    m_pPieceEnd = end;
}

// Queues what was counted since the last flush and starts the next piece at next, which is null at
// the end of a file. A piece that counted nothing is not queued, so the header records before
// UNITS cost the workers no work.
void CGDSDataFile::FlushPiece(const uint8_t* next)
{
    // Records gathered after the last ENDEL that no element record followed stay out.
    m_bElementOpen = false;
    m_bElementHasType = false;
    m_uiElementBytes = 0;
    m_uiElementXY = 0;
    if (m_uiPieceCount > 0) {
        ImportPiece piece;
        piece.firstSequence = m_uiPieceFirst;
        piece.count = m_uiPieceCount;
        piece.scale = m_dbScale;
        piece.data = m_pPieceStart;
        // Runs to the end of the last counted record, not to next, so the workers do not see bytes
        // that belong to no counted element.
        piece.size = static_cast<uint32_t>(m_pPieceEnd - m_pPieceStart);
        piece.file = m_pFile;
        m_workers.Queue(piece);
    }
    m_pPieceStart = next;
    m_pPieceEnd = next;
    m_uiPieceCount = 0;
}

// Takes element records, the records inside an element, and ENDEL; CheckRecord has passed each of
// them first. Bytes are not copied: the element is counted at its ENDEL, and until then only its
// size and its XY records are followed.
bool CGDSDataFile::ElementRecord(uint16_t code, const uint8_t* record, uint32_t length)
{
    if (code == GDS_ENDEL) {
        if (!m_bElementHasType) {
            Log()->Write(LOG_ERROR, "CGDSDataFile::CmdDeal ENDEL Without Element!");
            return FailAt(record, "ENDEL之前没有元素");
        }
        // Every element has its points: one without is a damaged element, refused with the file
        // rather than dropped. Points may run over several XY records (gdspy writes a long
        // polygon so, KLayout with its multi-XY option): they are one element's, in order.
        if (m_uiElementXY == 0) {
            Log()->Write(LOG_ERROR, "CGDSDataFile::CmdDeal Element Without XY!");
            return FailAt(record, "元素缺少XY");
        }
        // The ENDEL belongs to the piece, as the worker ends the element on it.
        CountInPiece(record + length);
        m_bElementOpen = false;
        m_bElementHasType = false;
        m_uiElementXY = 0;
        // Pieces are cut by size only here, after a whole element, so no element is ever split
        // between two workers. A piece can therefore run past kPieceBytes by part of its last
        // element.
        if (m_pPieceEnd - m_pPieceStart >= kPieceBytes) {
            FlushPiece(m_pPieceEnd);
            // The reading thread waits here after handing over a piece, and gives up the read if
            // the wait reports false. The piece already queued is still counted.
            if (!m_flow.WaitReadable()) {
                Log()->Write(LOG_ERROR, "CGDSDataFile::GDSFileDeal Workers Stopped! FilePath:%s", m_strPath.c_str());
                return false;
            }
        }
        return true;
    }
    if (IsElementStart(code)) {
        if (m_bElementHasType) {
            Log()->Write(LOG_ERROR, "CGDSDataFile::CmdDeal Element Record Inside Element! ChunkType:%d", code);
            return FailAt(record, std::string(RecordName(static_cast<uint8_t>(code >> 8))) + "出现在未结束的元素中");
        }
        // The kind is kept until the ENDEL, as CheckRecord needs it to judge each record that
        // follows.
        m_bElementHasType = true;
        m_uiElementKind = code;
    }
    if (!m_bElementOpen) {
        m_uiElementBytes = 0;
        m_uiElementXY = 0;
        m_bElementOpen = true;
    }
    // Counts XY records, not points; the ENDEL only needs to know that there was one.
    if (code == GDS_XY)
        ++m_uiElementXY;
    // Tested before adding, so m_uiElementBytes never passes the limit. The headers count as well,
    // since length includes them.
    if (m_uiElementBytes + length > kMaxElementBytes) {
        Log()->Write(LOG_ERROR, "CGDSDataFile::CmdDeal Element Too Large! Limit:%u", kMaxElementBytes);
        // The shift by 20 turns bytes into MB for the message.
        return FailAt(record, "元素超过 " + std::to_string(kMaxElementBytes >> 20) + " MB");
    }
    m_uiElementBytes += length;
    return true;
}

// A referenced library writes its header into a local that is dropped, so m_info keeps describing
// the main file. This also means that the libraries a library names are not followed, and that the
// RefLibs list OpenGDSFile is going through does not change under it.
bool CGDSDataFile::LibraryRecord(uint16_t code, const uint8_t* data, int len, bool isMain)
{
    GdsLibraryInfo other;
    GdsLibraryInfo& info = isMain ? m_info : other;
    switch (code) {
    case GDS_HEADER: return CGDSUtils::GetFileVersion(data, len, info.Version);
    case GDS_BGNLIB: return CGDSUtils::GetBgnLib(data, len, info.LastModify, info.LastAccess);
    case GDS_LIBNAME: return CGDSUtils::GetLibName(data, len, info.LibName);
    case GDS_REFLIBS: return CGDSUtils::GetRefLibs(data, len, info.RefLibs);
    case GDS_FONTS: return CGDSUtils::GetFonts(data, len, info.Fonts);
    case GDS_GENERATIONS: return CGDSUtils::GetGenetations(data, len, info.Generations);
    case GDS_ATTRTABLE: return CGDSUtils::GetAttrtable(data, len, info.AttrTable);
    case GDS_FORMAT: return CGDSUtils::GetFormat(data, len, info.Format);
    case GDS_MASK: return CGDSUtils::GetMask(data, len, info.Mask);
    case GDS_UNITS: {
        if (!data || len <= 0) {
            Log()->Write(LOG_ERROR, "CGDSDataFile::GetUnits Param Error!");
            return false;
        }
        double userUnit = 0.0;
        double dbUnit = 0.0;
        if (!CGDSUtils::GetUnits(data, len, userUnit, dbUnit)) {
            Log()->Write(LOG_ERROR, "CGDSDataFile::GetUnits DataLen Error! DataLen:%d", len);
            return false;
        }
        // Written as a negated comparison so that NaN is refused too; the second test catches
        // infinity.
        if (!(dbUnit > 0.0) || !std::isfinite(dbUnit)) {
            Log()->Write(LOG_ERROR, "CGDSDataFile::GetUnits Unit Error! DbUnit:%g", dbUnit);
            return false;
        }
        info.UserUnit = userUnit;
        info.DbUnit = dbUnit;
        // Pieces carry the scale they were cut with.
        FlushPiece(data + len);
        // The scale gives nanometres, for the main file and for a library alike: a database unit
        // of 2.5e-10 m makes it 0.25, and a raw coordinate of 400 becomes 100. The flush has to
        // come first, or elements cut before this UNITS would be scaled by it.
        m_dbScale = dbUnit * 1e9;
        return true;
    }
    case GDS_ENDLIB:
        // A structure still open at the end would lose what it held.
        if (m_bInStructure) {
            Log()->Write(LOG_ERROR, "CGDSDataFile::CmdDeal Structure Not Ended! ChunkType:%d", code);
            return false;
        }
        // Ends CmdDeal and the window loop, so bytes after ENDLIB are not read.
        m_bEndLib = true;
        return true;
    case GDS_ENDSTR:
        if (!m_bInStructure) {
            Log()->Write(LOG_ERROR, "CGDSDataFile::CmdDeal ENDSTR Without Structure!");
            return false;
        }
        m_bInStructure = false;
        return true;
    case GDS_BGNSTR: {
        if (m_bInStructure) {
            Log()->Write(LOG_ERROR, "CGDSDataFile::CmdDeal Structure Not Ended! ChunkType:%d", code);
            return false;
        }
        m_bInStructure = true;
        std::string created;
        std::string modified;
        if (!CGDSUtils::GetBgnStruct(data, len, created, modified)) {
            Log()->Write(LOG_ERROR, "CGDSDataFile::GetBgnStruct DataLen Error! DataLen:%d", len);
            return false;
        }
        Log()->Write(LOG_DEBUG, "CGDSDataFile::GetBgnStruct CreateTime:%s, ModifyTime:%s", created.c_str(),
                     modified.c_str());
        return true;
    }
    case GDS_STRNAME: {
        // Checked here, so a bad name stops the read at once; the workers make the cell, which
        // takes the next number after every element before it.
        thread_local std::string name;
        // The string is kept between calls to reuse its memory, so the last name has to be cleared
        // out. The name itself is not passed on; the worker decodes it again from the piece.
        name.clear();
        if (!CGDSUtils::GetStructName(data, len, name)) {
            Log()->Write(LOG_ERROR, "CGDSDataFile::GetStructName Failed!");
            return false;
        }
        m_bElementOpen = false;
        m_uiElementBytes = 0;
        // Names and elements share one sequence: a structure with two elements after the start
        // takes 1 for its name and 2 and 3 for them. This order is what ties elements to their
        // cell.
        CountInPiece(data + len);
        return true;
    }
    default:  // ENDMASKS
        return true;
    }
}

// Reads one window of the file. Each record is checked, then goes to LibraryRecord or
// ElementRecord, or is passed over as a property outside an element. It returns true at ENDLIB and
// also when the window runs out, so the caller has to look at m_bEndLib to tell the two apart.
bool CGDSDataFile::CmdDeal(CGDSReader& reader, bool isMain)
{
    while (!reader.IsEnd()) {
        const uint8_t* record = reader.GetReaderPos();
        uint16_t length = 0;
        uint16_t code = 0;
        if (!reader.GetChunkType(length, code)) {
            // The loop stops before a record that runs past the end: only a length below the
            // header's own 4 bytes is left, which no record can be stepped over by.
            Log()->Write(LOG_ERROR, "CGDSDataFile::CmdDeal GetChunkInfo Error!");
            // Lengths are stored high byte first, so bytes 0x00 0x02 are a length of 2.
            return FailAt(record, "记录长度无效（" + std::to_string(record[0] << 8 | record[1]) + "）");
        }
        const int dataLen = length - 4;
        if (!CheckRecord(record, length, code))
            return false;
        if (IsLibraryRecord(code)) {
            // A library record inside an element means that its ENDEL is missing. Caught here,
            // before LibraryRecord could count a structure name in the middle of the element.
            if (m_bElementHasType) {
                Log()->Write(LOG_ERROR, "CGDSDataFile::CmdDeal Element Not Ended! ChunkType:%d", code);
                return FailAt(record, std::string("元素缺少ENDEL，遇到 ") + RecordName(static_cast<uint8_t>(code >> 8)));
            }
            if (!LibraryRecord(code, reader.GetReaderPos(), dataLen, isMain)) {
                Log()->Write(LOG_ERROR, "CGDSDataFile::CmdDeal Chunk Parse Error! ChunkType:%d", code);
                return FailAt(record, std::string(RecordName(static_cast<uint8_t>(code >> 8))) + "记录无效");
            }
        } else if (!m_bElementHasType && IsProperty(static_cast<uint8_t>(code >> 8))) {
            // A property of the library or of a structure (KLayout writes a cell's so, after
            // its STRNAME): nothing the layout holds.
        } else if (!ElementRecord(code, record, length)) {
            // ElementRecord has already recorded why it failed, so no second failure is set here.
            return false;
        }
        // Done after the handlers, because LibraryRecord gets its data from the reader's position.
        reader.Skip(static_cast<uint32_t>(dataLen));
        if (m_bEndLib)
            return true;
    }
    return true;
}

// Reads one file to its ENDLIB and queues all of its pieces, but does not wait for the workers.
// The main file and each library go through here one after the other, carrying on the same
// sequence.
bool CGDSDataFile::GDSFileDeal(const std::string& path, bool isMain)
{
    CStatistics statistics;
    statistics.Start();
    auto file = std::make_unique<CMappedFile>();
    const CMappedFile::Result opened = file->Open(path);
    // The raw pointer stays good after the move, as moving the unique_ptr does not move the file
    // it owns. m_files keeps the mapping alive for the pieces that point into it.
    m_pFile = file.get();
    m_files.push_back({path, std::move(file)});
    m_strPath = path;
    m_pPieceStart = m_pPieceEnd = m_pFile->GetData();
    bool result = true;
    if (opened == CMappedFile::Result::OpenFailed) {
        Log()->Write(LOG_ERROR, "CGDSDataFile::GDSFileDeal Open File Failed! FilePath:%s", path.c_str());
        result = false;
    } else if (opened == CMappedFile::Result::ReadFailed) {
        Log()->Write(LOG_ERROR, "CGDSDataFile::GDSFileDeal Read Failed! FilePath:%s, errno:%d", path.c_str(),
                     m_pFile->Errno());
        result = false;
    } else if (m_pFile->GetSize() == 0) {
        Log()->Write(LOG_ERROR, "CGDSDataFile::GDSFileDeal GDS READ Failed! iRealReadLen:%d", 0);
        m_cache.SetFailure("文件为空");
        result = false;
    } else {
        // The entities take about ten times the file's bytes (a five-point boundary: 64 bytes in
        // the file, about 600 as records; a reference 13 times, a cell with its undo lists 30
        // times); the allocator gets that much ready in huge pages. The readied memory the
        // entities leave untouched is preferred by later reads to the memory the entities free,
        // and faulted in then: the flat layouts that need the most memory set the ratio.
        constexpr uint64_t kEntityBytesPerFileByte = 10;
        // A file of 100 MB has about 1000 MB made ready.
        ProcessHeap::PrepareForBurst(static_cast<size_t>(m_pFile->GetSize() * kEntityBytesPerFileByte));
        // The record walk takes the file in windows that 32-bit positions can address; a window
        // ends where its last whole record does.
        constexpr uint64_t kWindowBytes = 1u << 30;
        const uint8_t* at = m_pFile->GetData();
        uint64_t left = m_pFile->GetSize();
        for (;;) {
            // At most 1 GiB, so the cast to 32 bits loses nothing even for a larger file.
            const uint32_t window = static_cast<uint32_t>(std::min(left, kWindowBytes));
            CGDSReader reader(at, window);
            result = CmdDeal(reader, isMain);
            // Stops on a failure, at ENDLIB, after the last window, or when a window held no whole
            // record; without that last test the loop would come back to the same place forever.
            if (!result || m_bEndLib || window == left || reader.GetPos() == 0)
                break;
            // The next window starts with the record that the last one could not hold whole. An
            // element or piece may cross from one window to the next, as the mapping is one
            // stretch of memory and the gathering state lives in members.
            at += reader.GetPos();
            left -= reader.GetPos();
        }
        // Reaching the end of the bytes without ENDLIB means the file is incomplete, even if every
        // record so far was good.
        if (result && !m_bEndLib) {
            Log()->Write(LOG_ERROR, "CGDSDataFile::GDSFileDeal File Ends Before ENDLIB! FilePath:%s", path.c_str());
            m_cache.SetFailure("文件在ENDLIB之前结束");
            result = false;
        }
    }
    if (!result)
        Log()->Write(LOG_ERROR, "CGDSDataFile::GDSFileDeal CmdDeal Failed! FilePath:%s", path.c_str());
    // Also done after a failure: the elements already counted are in m_uiSequence, and OpenGDSFile
    // waits for that many, so they must all reach the workers.
    FlushPiece(nullptr);
    statistics.FileFinish(path, result);
    // The next file starts outside any structure and does not take over this one's scale; its own
    // UNITS sets it.
    m_bEndLib = false;
    m_bInStructure = false;
    m_dbScale = 1e9;
    return result;
}

// Accepts only a plain file name and looks for it beside the main file: with the main file
// /data/chip.gds, the name cells.gds gives /data/cells.gds. path is set only on success.
bool CGDSDataFile::ResolveRefLib(const std::string& mainPath, const std::string& name, std::string& path)
{
    namespace fs = std::filesystem;
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == ".." ||
        name == ".") {
        Log()->Write(LOG_ERROR, "CGDSDataFile::OpenGDSFile RefLib Name Refused! Name:%s", name.c_str());
        return false;
    }
    std::error_code ec;
    const fs::path folder = fs::weakly_canonical(fs::absolute(fs::path(mainPath), ec).parent_path(), ec);
    // Links are resolved before the folders are compared, so a link in the folder that leads
    // elsewhere is refused. A file that does not exist gets through here and fails when it is
    // opened.
    const fs::path full = fs::weakly_canonical(folder / name, ec);
    if (ec || full.parent_path() != folder) {
        Log()->Write(LOG_ERROR, "CGDSDataFile::OpenGDSFile RefLib Outside Folder! Name:%s", name.c_str());
        return false;
    }
    path = full.string();
    return true;
}

// The result is all or nothing: the cache holds merged entities when this returns true, and is
// cleared when it returns false after the read has begun. The steps after the reads run in a fixed
// order: wait for the workers, check the mappings, let them go, then merge.
bool CGDSDataFile::OpenGDSFile(const std::string& path)
{
    if (!m_workers.IsStarted()) {
        Log()->Write(LOG_ERROR, "CGDSDataFile::OpenGDSFile Not Init! FilePath:%s", path.c_str());
        return false;
    }
    CStatistics statistics;
    statistics.Start();
    m_cache.Clear();
    // Numbers start again with the emptied cache, so the first structure or element of this read
    // is 1.
    m_uiSequence = 0;
    m_files.clear();
    bool ok = GDSFileDeal(path, true);
    // Libraries join the main file's sequence and merge, so references into them resolve.
    for (size_t i = 0; ok && i < m_info.RefLibs.size(); ++i) {
        const std::string& name = m_info.RefLibs[i];
        // Empty entries in the list name no library and are passed over without an error.
        if (name.empty())
            continue;
        std::string libPath;
        // The first library that cannot be resolved or read ends the loop and fails the whole
        // read.
        ok = ResolveRefLib(path, name, libPath) && GDSFileDeal(libPath, false);
    }
    // Waits after a failed read too, since the workers may still be reading from the mappings that
    // are released below.
    m_cache.WaitEntityCount(m_uiSequence);
    // Bytes read after another program cut a file short read as zeros: whatever they gave is
    // not the file. Said also when the zeros already failed the read, as they are its cause.
    for (const MappedGds& mapped : m_files) {
        if (mapped.file->WasCut()) {
            Log()->Write(LOG_ERROR, "CGDSDataFile::OpenGDSFile File Cut Short While Read! FilePath:%s",
                         mapped.path.c_str());
            ok = false;
        }
    }
    // Cleared with m_files, which owns what it points to.
    m_pFile = nullptr;
    m_files.clear();
    // Failures found by the workers show up only after the wait above, so a read that the reading
    // thread found good can still fail here.
    if (ok && m_cache.IsParseFailed()) {
        Log()->Write(LOG_ERROR, "CGDSDataFile::OpenGDSFile Element Parse Failed! FilePath:%s", path.c_str());
        ok = false;
    }
    if (ok && !m_cache.MergeEntity(m_layerMap))
        ok = false;
    // Leaves no part of a failed read behind for the caller to pick up.
    if (!ok)
        m_cache.Clear();
    // Merged layers are a warning and not a failure; they are reported only when the read
    // succeeded.
    if (const ImportLayerMerges merges = m_layerMap.GetMerges(); ok && merges.Any())
        Log()->Write(LOG_WARN, "CGDSDataFile::OpenGDSFile Layers Merged! FilePath:%s, %s", path.c_str(),
                     merges.Text().c_str());
    statistics.FunctionFinish("CGDSDataFile::OpenGDSFile");
    return ok;
}

}  // namespace Travine
