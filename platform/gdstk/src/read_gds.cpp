// GDSII reading into the gdstk-shaped Library, on travine_gdsii's record cursor and decoders.

#include "gdstk/gdstk.h"

#include "gdsii/GdsReader.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <unordered_map>

namespace gdstk {

namespace {

// Record types (the high byte of a record's code).
enum : uint8_t {
    // A record's code is two bytes: read_gds keeps the high one (code >> 8) to compare with these
    // values and drops the low one, the data type. Code 0x1003, for example, gives 0x10, kXY.
    kHeader = 0x00, kBgnLib = 0x01, kUnits = 0x03, kEndLib = 0x04, kBgnStr = 0x05, kStrName = 0x06,
    kEndStr = 0x07, kBoundary = 0x08, kPath = 0x09, kSRef = 0x0A, kARef = 0x0B, kText = 0x0C,
    kLayer = 0x0D, kDataType = 0x0E, kXY = 0x10, kEndEl = 0x11, kSName = 0x12, kNode = 0x15,
    kWidth = 0x0F, kColRow = 0x13, kSTrans = 0x1A, kMag = 0x1B, kAngle = 0x1C, kPathType = 0x21, kBox = 0x2D,
    kBoxType = 0x2E, kBgnExtn = 0x30, kEndExtn = 0x31, kLibName = 0x02, kRefLibs = 0x1F, kFonts = 0x20,
    kGenerations = 0x22, kAttrTable = 0x23, kFormat = 0x36,
};

// The library records the main program's reader decodes, decoded alike so that a record it
// refuses (a REFLIBS of 50 bytes, a FONTS of 100) is refused here too; the values are not kept.
bool LibraryRecordReads(uint8_t type, const uint8_t* data, int len)
{
    // Scratch outputs: only the decoder's success or failure leaves this function.
    std::string text, other;
    std::string fonts[4];
    std::vector<std::string> names;
    int16_t value = 0;
    switch (type) {
    case kHeader: return Travine::CGDSUtils::GetFileVersion(data, len, value);
    case kBgnLib: return Travine::CGDSUtils::GetBgnLib(data, len, text, other);
    case kLibName: return Travine::CGDSUtils::GetLibName(data, len, text);
    case kBgnStr: return Travine::CGDSUtils::GetBgnStruct(data, len, text, other);
    case kRefLibs: return Travine::CGDSUtils::GetRefLibs(data, len, names);
    case kFonts: return Travine::CGDSUtils::GetFonts(data, len, fonts);
    case kGenerations: return Travine::CGDSUtils::GetGenetations(data, len, value);
    case kAttrTable: return Travine::CGDSUtils::GetAttrtable(data, len, text);
    case kFormat: return Travine::CGDSUtils::GetFormat(data, len, value);
    // Passing here means only that this check does not apply. read_gds calls it for every record,
    // then handles the type in its own switch.
    default: return true;
    }
}

// The element now open in read_gds. Skipped is kept apart from None so that a TEXT or NODE still
// counts as open: another element inside it is refused, its XY records are still decoded and
// range-checked, and its ENDEL closes it.
enum class Element { None, Polygon, Path, Reference, Skipped };

// Type 0 and any value without a case, 3 for example, become Flush, so an unknown path type does
// not refuse the file.
EndType PathEndType(int16_t type)
{
    switch (type) {
    case 1: return EndType::Round;
    case 2: return EndType::HalfWidth;
    case 4: return EndType::Extended;
    default: return EndType::Flush;
    }
}

// Thrown from inside the record loop of read_gds and caught at its end, where the file's path is
// put before the text and the code becomes InvalidFile.
struct ReadFault {
    std::string text;
};

}  // namespace

// The name, unit and precision stay as they are. Reference::cell pointers into this library dangle
// afterwards.
void Library::free_all()
{
    cell_array.clear();
    // clear() alone keeps the vector's capacity; this asks for that memory back too.
    cell_array.shrink_to_fit();
    texts_skipped = 0;
}

// Loads the whole file, then walks its records once as a state machine: an opening record sets
// element, the records after it fill polygon, flexPath or reference, and ENDEL moves the finished
// object into the current cell. References get their cell pointers only after the loop.
Library read_gds(const std::string& path, double unit, double tolerance, const std::vector<Tag>* tags,
                 ErrorCode* error, std::string* message)
{
    (void)tolerance;
    Library library;
    // Hands back a fresh Library rather than the one being filled, so cells read before the fault
    // never reach the caller.
    auto fail = [&](ErrorCode code, const std::string& text) {
        if (error)
            *error = code;
        if (message)
            *message = text;
        return Library{};
    };
    if (error)
        *error = ErrorCode::NoError;
    if (message)
        message->clear();

    std::ifstream in(path, std::ios::binary);
    if (!in)
        return fail(ErrorCode::InputFileOpenError, "cannot open " + path);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return fail(ErrorCode::InputFileOpenError, "cannot read " + path);
    // The record reader takes a 32-bit size; a larger file would be cut short by the cast below.
    if (bytes.size() > UINT32_MAX)
        return fail(ErrorCode::InvalidFile, "file too large");
    // Written as a negation so that NaN is refused as well as zero and negative values; unit is
    // the divisor of factor.
    if (!(unit > 0))
        return fail(ErrorCode::InvalidFile, "unit must be positive");

    Travine::CGDSReader reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // Zero doubles as the sign that no UNITS record has come yet, which BGNSTR and the element
    // records test.
    double factor = 0;    // file integer to user unit; 0 until UNITS
    double fileUnit = 0;  // metres per file integer
    // The half leaves room for rounding in the product it is compared with. At 1 nm per file
    // integer, 2147483647 passes and -2147483648 is refused.
    constexpr double kLayoutNm = 2147483647.5;
    bool first = true, ended = false;
    Cell* cell = nullptr;
    Element element = Element::None;
    Polygon polygon;
    FlexPath flexPath;
    Reference reference;
    bool array = false;
    int16_t columns = 1, rows = 1;
    std::vector<int32_t> xy;
    std::string text;
    try {
        // ENDLIB ends the loop, so bytes after it, such as null padding, are not parsed as
        // records.
        while (!ended) {
            if (reader.IsEnd())
                throw ReadFault{bytes.empty() ? "empty file"
                                : first       ? "not a GDSII file"
                                              : "truncated file (no ENDLIB)"};
            uint16_t length = 0, code = 0;
            if (!reader.GetChunkType(length, code))
                throw ReadFault{first ? "not a GDSII file" : "corrupt record at byte " + std::to_string(reader.GetPos())};
            // Taken before Skip moves on, since the decoders need the start of the record's data.
            // The 4 bytes taken off the length are the record's own length and code fields.
            const uint8_t* data = reader.GetReaderPos();
            const int len = length - 4;
            reader.Skip(len);
            const uint8_t type = code >> 8;
            if (first) {
                if (type != kHeader)
                    throw ReadFault{"not a GDSII file"};
                first = false;
            }
            // The reader already stands past the record when this runs, so length is taken off to
            // report where the record starts.
            auto need = [&](bool ok, const char* what) {
                if (!ok)
                    throw ReadFault{std::string("bad ") + what + " record at byte " +
                                    std::to_string(reader.GetPos() - length)};
            };
            need(LibraryRecordReads(type, data, len), "library");
            if (type == kHeader)
                continue;
            switch (type) {
            case kUnits: {
                double userUnit = 0, dbUnit = 0;
                need(Travine::CGDSUtils::GetUnits(data, len, userUnit, dbUnit) && dbUnit > 0, "UNITS");
                // The file's own user unit is decoded but plays no part: coordinates go straight
                // from database units to the caller's unit. With dbUnit 1e-9 and unit 1e-6 the
                // factor is 0.001, and file integer 2500 becomes 2.5.
                factor = dbUnit / unit;
                fileUnit = dbUnit;
                break;
            }
            case kEndLib:
                // An element still open would be dropped without a word.
                need(element == Element::None, "ENDLIB");
                ended = true;
                break;
            case kBgnStr:
                // An element still open would be finished inside the next structure.
                need(element == Element::None, "BGNSTR");
                if (factor == 0)
                    throw ReadFault{"structure before UNITS"};
                library.cell_array.emplace_back();
                // Adding a cell may move the earlier ones in memory, so this pointer is taken anew
                // for each structure, and no other pointer to a cell is kept during the loop.
                cell = &library.cell_array.back();
                break;
            case kStrName:
                need(cell != nullptr, "STRNAME");
                cell->name.clear();
                need(Travine::CGDSUtils::GetStructName(data, len, cell->name), "STRNAME");
                break;
            case kEndStr:
                // An element left open would be finished by an ENDEL outside any structure.
                need(element == Element::None, "ENDSTR");
                cell = nullptr;
                break;
            case kBoundary:
            case kBox:
            case kSRef:
            case kARef:
            case kPath:
            case kText:
            case kNode:
                if (factor == 0)
                    throw ReadFault{"element before UNITS"};
                need(cell != nullptr && element == Element::None, "element");
                // Each element starts from a default object; otherwise a tag, width or
                // magnification of the previous one would carry over when the file omits the
                // record.
                if (type == kBoundary || type == kBox) {
                    element = Element::Polygon;
                    polygon = Polygon{};
                } else if (type == kPath) {
                    element = Element::Path;
                    flexPath = FlexPath{};
                } else if (type == kSRef || type == kARef) {
                    element = Element::Reference;
                    reference = Reference{};
                    array = type == kARef;
                    columns = rows = 1;
                } else {
                    element = Element::Skipped;
                }
                if (type == kText) ++library.texts_skipped;
                // Cleared when an element opens, not at each XY record, so that the points of
                // several XY records gather in one list.
                xy.clear();
                break;
            case kLayer:
            case kDataType:
            case kBoxType:
                if (element == Element::Polygon || element == Element::Path) {
                    Tag& tag = element == Element::Polygon ? polygon.tag : flexPath.tag;
                    // The 16-bit value is sign-extended before it becomes unsigned: layer -1 is
                    // held as 4294967295, which write_gds casts back to -1. Entries in tags must
                    // use the same form to match.
                    const auto value = static_cast<uint32_t>(
                        static_cast<int32_t>(static_cast<int16_t>(Travine::CGDSUtils::GetShortData(data, len))));
                    (type == kLayer ? tag.layer : tag.type) = value;
                }
                break;
            case kWidth:
                if (element == Element::Path) {
                    int32_t width = 0;
                    need(Travine::CGDSUtils::GetWidth(data, len, width), "WIDTH");
                    flexPath.absolute_width = width < 0;
                    // Converted to double before fabs, because the smallest int32_t has no
                    // positive counterpart. With factor 0.001, a file width of -200 gives 0.2 with
                    // absolute_width set.
                    flexPath.width = std::fabs(static_cast<double>(width)) * factor;
                }
                break;
            case kPathType:
                if (element == Element::Path) {
                    int16_t pathType = 0;
                    need(Travine::CGDSUtils::GetPathType(data, len, pathType), "PATHTYPE");
                    flexPath.end_type = PathEndType(pathType);
                }
                break;
            case kBgnExtn:
            case kEndExtn:
                if (element == Element::Path) {
                    // Hides the record's length inside this block only; need still reports
                    // positions with the outer one it captured.
                    int32_t length = 0;
                    need(Travine::CGDSUtils::GetWidth(data, len, length), type == kBgnExtn ? "BGNEXTN" : "ENDEXTN");
                    (type == kBgnExtn ? flexPath.end_extensions.x : flexPath.end_extensions.y) = length * factor;
                }
                break;
            case kColRow:
                if (element == Element::Reference && array)
                    need(Travine::CGDSUtils::GetColRow(data, len, columns, rows), "COLROW");
                break;
            case kSName:
                if (element == Element::Reference)
                    need(Travine::CGDSUtils::GetSName(data, len, reference.name), "SNAME");
                break;
            case kSTrans:
                if (element == Element::Reference)
                    need(Travine::CGDSUtils::GetTrans(data, len, reference.x_reflection), "STRANS");
                break;
            case kMag:
                if (element == Element::Reference)
                    need(Travine::CGDSUtils::GetMag(data, len, reference.magnification), "MAG");
                break;
            case kAngle:
                if (element == Element::Reference)
                    need(Travine::CGDSUtils::GetAngle(data, len, reference.rotation), "ANGLE");
                break;
            case kXY:
                if (element == Element::None)
                    break;
                need(Travine::CGDSUtils::GetXYData(data, len, xy), "XY");
                // The main program holds coordinates up to 2^31 - 1 nm either way: a file past
                // that is refused here too, not read by one program alone.
                if (std::any_of(xy.begin(), xy.end(), [&](int32_t v) { return std::fabs(v * (fileUnit * 1e9)) > kLayoutNm; }))
                    throw ReadFault{"coordinate beyond 2147483647 nm at byte " + std::to_string(reader.GetPos() - length)};
                break;
            case kEndEl:
                // cell cannot be null here: an element opens only inside a structure, and BGNSTR
                // and ENDSTR are refused while one is open.
                if (element == Element::Polygon) {
                    // xy holds x and y in turn. A square stored as five points has ten values: n
                    // is 5, xy[0] and xy[1] equal xy[8] and xy[9], and four points remain. The n
                    // >= 2 test keeps a single point from being matched with itself and dropped.
                    size_t n = xy.size() / 2;
                    if (n >= 2 && xy[0] == xy[2 * n - 2] && xy[1] == xy[2 * n - 1])
                        --n;  // the closing repeat
                    polygon.point_array.reserve(n);
                    for (size_t i = 0; i < n; ++i)
                        polygon.point_array.push_back({xy[2 * i] * factor, xy[2 * i + 1] * factor});
                    // A null tags keeps everything, while an empty list keeps no polygon or path.
                    if (!tags || std::find(tags->begin(), tags->end(), polygon.tag) != tags->end())
                        cell->polygon_array.push_back(std::move(polygon));
                } else if (element == Element::Path) {
                    // A path keeps a last point equal to its first, since its spine is not
                    // implicitly closed as a polygon is.
                    const size_t n = xy.size() / 2;
                    flexPath.point_array.reserve(n);
                    for (size_t i = 0; i < n; ++i)
                        flexPath.point_array.push_back({xy[2 * i] * factor, xy[2 * i + 1] * factor});
                    if (!tags || std::find(tags->begin(), tags->end(), flexPath.tag) != tags->end())
                        cell->path_array.push_back(std::move(flexPath));
                } else if (element == Element::Reference) {
                    // An AREF needs three points, six values: the origin, the far end of the
                    // columns and the far end of the rows. The check must come before xy is
                    // indexed below.
                    need(xy.size() >= (array ? 6u : 2u), "reference XY");
                    reference.origin = {xy[0] * factor, xy[1] * factor};
                    if (array) {
                        Repetition& rep = reference.repetition;
                        rep.type = RepetitionType::Regular;
                        // Zero or negative counts become 0, and the tests below then skip the
                        // division, leaving that step at (0, 0).
                        rep.columns = columns > 0 ? uint64_t(columns) : 0;
                        rep.rows = rows > 0 ? uint64_t(rows) : 0;
                        // Steps of whole file integers, scaled afterwards like every coordinate.
                        if (rep.columns)
                            rep.v1 = {(double(xy[2]) - xy[0]) / double(rep.columns) * factor,
                                      (double(xy[3]) - xy[1]) / double(rep.columns) * factor};
                        // The subtraction is done in double, as the difference of two 32-bit
                        // coordinates may not fit 32 bits. With origin (0, 0), third point (0,
                        // 6000), 3 rows and factor 0.001, v2 is (0, 2).
                        if (rep.rows)
                            rep.v2 = {(double(xy[4]) - xy[0]) / double(rep.rows) * factor,
                                      (double(xy[5]) - xy[1]) / double(rep.rows) * factor};
                    }
                    cell->reference_array.push_back(std::move(reference));
                }
                element = Element::None;
                break;
            default:
                // Records without a case are passed over; the reader has already moved beyond
                // them.
                break;
            }
        }
    } catch (const ReadFault& fault) {
        return fail(ErrorCode::InvalidFile, path + ": " + fault.text);
    }

    // A name given twice leaves references to it meaning either structure: refused, as the
    // main program refuses it.
    std::unordered_map<std::string, Cell*> byName;
    // The cell array no longer grows from here on, so the addresses stored in the map stay valid.
    // Two structures left without a name also count as a repeat.
    for (Cell& c : library.cell_array)
        if (!byName.emplace(c.name, &c).second)
            return fail(ErrorCode::InvalidFile, path + ": 结构名重复：" + c.name);
    for (Cell& c : library.cell_array)
        for (Reference& r : c.reference_array) {
            // Waiting until now lets a reference name a structure that stands later in the file.
            auto it = byName.find(r.name);
            r.cell = it == byName.end() ? nullptr : it->second;
        }
    // Returning moves or elides the library, so the cells stay where they are in memory and the
    // pointers just set remain good.
    return library;
}

}  // namespace gdstk
