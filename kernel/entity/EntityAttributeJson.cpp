/*
 * Converts one entity record to the attribute text {"Data":{...}} and back. Going out,
 * PackAttribute fetches the entity from its cell and picks the pack method by kind, and
 * AttributeWriter emits the shared members followed by the shape's own. Coming in, each unpack
 * method hands a small read function to Unpack, which works on a copy of the record and commits it
 * only when the whole text was accepted. Records hold nanometres and radians while the texts hold
 * micrometres and degrees as decimal strings, so a member's name and scale must be changed in both
 * directions together. Dose, reference scale and line width travel unscaled.
 */
#include "entity/EntityAttributeJson.h"

#include "Common/Log/KernelLog.h"
#include "entity/CellInstanceMath.h"
#include "entity/CellListJson.h"
#include "entity/EntityDataMgr.h"
#include "entity/EntityLimits.h"
#include "entity/LayerTable.h"

#include <rapidjson/document.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <numbers>

namespace Travine {

namespace {

constexpr double kPi = std::numbers::pi;

CKernelLog* Log()
{
    return CKernelLog::GetInstance();
}

// Space and the range tab, line feed, vertical tab, form feed, carriage return: what isspace
// accepts in the classic locale, whatever the process locale is.
bool IsBlank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads a double from the start of text as a classic-locale stream does; false when no finite
// number can be read.
bool ReadLeadingNumber(std::string_view text, double& value)
{
    size_t pos = 0;
    while (pos < text.size() && IsBlank(text[pos]))
        ++pos;
    // from_chars takes no leading '+', so a single one is stepped over. Before a second sign it
    // stays in place, which makes "+-5" unreadable.
    if (pos + 1 < text.size() && text[pos] == '+' && text[pos + 1] != '-' && text[pos + 1] != '+')
        ++pos;
    double parsed = 0.0;
    const auto result = std::from_chars(text.data() + pos, text.data() + text.size(), parsed);
    // from_chars also accepts "inf" and "nan", hence the finite test; a number beyond the double
    // range comes back as an error. Text after the number is ignored, so "12.5um" reads as 12.5.
    // On failure value is left untouched.
    if (result.ec != std::errc() || !std::isfinite(parsed))
        return false;
    value = parsed;
    return true;
}

// ---- writing ----

class AttributeWriter {
public:
    // Opens the outer object and Data together, so that whatever is written before Finish lands
    // inside Data.
    AttributeWriter() : m_writer(m_buffer)
    {
        m_writer.StartObject();
        m_writer.Key("Data");
        m_writer.StartObject();
    }
    void Uint(const char* key, uint32_t value)
    {
        m_writer.Key(key);
        m_writer.Uint(value);
    }
    void Uint64(const char* key, uint64_t value)
    {
        m_writer.Key(key);
        m_writer.Uint64(value);
    }
    void Int(const char* key, int32_t value)
    {
        m_writer.Key(key);
        m_writer.Int(value);
    }
    void Bool(const char* key, bool value)
    {
        m_writer.Key(key);
        m_writer.Bool(value);
    }
    void String(const char* key, const std::string& value)
    {
        m_writer.Key(key);
        // The explicit length keeps characters that follow an embedded zero byte.
        m_writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    }
    // A value that is not finite ends up as an empty string, because that is what FormatValue
    // returns for it.
    void Decimal(const char* key, double value) { String(key, CEntityAttributeToJson::FormatValue(value)); }
    // Three decimals of a micrometre are whole nanometres, so a finer fraction is rounded away:
    // 1234567.4 becomes "1,234.567".
    void Length(const char* key, double nanometres) { Decimal(key, nanometres / 1000.0); }
    // The members shared by the kinds, written first. AttributeReader::Common looks them up under
    // the same names.
    void Common(const STRUCT_ENTITY& entity, uint32_t order)
    {
        Uint("Handle", entity.Handle);
        // The signed layer number goes out as an unsigned one; the reader accepts nothing else for
        // this member.
        Uint("LayerID", static_cast<uint32_t>(entity.LayerID));
        String("LayerName", entity.LayerName);
        Decimal("Dose", entity.Dose);
        Bool("IsInstance", entity.IsInstance);
        Bool("IsPick", entity.IsPick);
        Uint("Order", order);
    }
    void Points(const std::vector<STRUCT_POINT2D>& points)
    {
        m_writer.Key("PointArray");
        m_writer.StartArray();
        for (const auto& point : points) {
            m_writer.StartObject();
            Length("X", point.X);
            Length("Y", point.Y);
            m_writer.EndObject();
        }
        m_writer.EndArray();
    }
    // For arrays that the helpers do not cover. Whatever the caller opens through it must be
    // closed again before the next member or Finish.
    JsonWriter& Raw() { return m_writer; }
    // Must be the last call, and made once. The caller's string is assigned only after both
    // objects are closed, so it keeps its old content while the JSON is being built.
    void Finish(std::string& text)
    {
        m_writer.EndObject();
        m_writer.EndObject();
        text.assign(m_buffer.GetString(), m_buffer.GetSize());
    }

private:
    // Must stay declared before m_writer, whose constructor takes it: members are built in the
    // order of declaration.
    JsonBuffer m_buffer;
    JsonWriter m_writer;
};

// ---- reading ----

class AttributeReader {
public:
    // Keeps only a reference and a pointer, so the parsed document and the operation text must
    // outlive the reader.
    AttributeReader(const JsonValue& data, const char* operation) : m_data(data), m_operation(operation) {}

    // Null stands both for a missing member and for data that is no object, which lets the typed
    // readers treat either as nothing to change.
    const JsonValue* Find(const char* key) const
    {
        if (!m_data.IsObject())
            return nullptr;
        const auto it = m_data.FindMember(key);
        return it == m_data.MemberEnd() ? nullptr : &it->value;
    }
    // A missing member, or one of another JSON type, leaves the field as it was; the other
    // integer, Bool and String readers do the same. -1 and 1.0 are not Uint for RapidJSON and are
    // passed over silently.
    void Uint(const char* key, uint32_t& field) const
    {
        const auto* value = Find(key);
        if (value && value->IsUint())
            field = value->GetUint();
    }
    // Reverses the unsigned casts made when packing: 4294967295 comes back as -1.
    void UintAsInt(const char* key, int32_t& field) const
    {
        const auto* value = Find(key);
        if (value && value->IsUint())
            field = static_cast<int32_t>(value->GetUint());
    }
    void Int(const char* key, int32_t& field) const
    {
        const auto* value = Find(key);
        if (value && value->IsInt())
            field = value->GetInt();
    }
    void Bool(const char* key, bool& field) const
    {
        const auto* value = Find(key);
        if (value && value->IsBool())
            field = value->GetBool();
    }
    void String(const char* key, std::string& field) const
    {
        const auto* value = Find(key);
        // A JSON string may contain an escaped zero character; the copy ends at the first one.
        if (value && value->IsString())
            field.assign(value->GetString(), std::strlen(value->GetString()));
    }
    // A length text in micrometres into nanometres. A text that is no such length (no '.', no
    // number) marks the whole text as refused (Failed), logged with its key.
    void Scaled(const char* key, double& field, bool absolute = false) const
    {
        const auto* value = Find(key);
        if (!value || !value->IsString())
            return;
        double nanometres = 0.0;
        if (!CJsonToEntityAttribute::ReadScaledValue(value->GetString(), nanometres)) {
            Log()->Write(LOG_ERROR, "%s Length Text Invalid! Key:%s, Value:%s", m_operation, key, value->GetString());
            // Remembered instead of returned, so that a read function can list its lengths without
            // testing each one. UnpackText asks Failed() once at the end.
            m_failed = true;
            return;
        }
        // absolute is used for radii, whose sign is dropped: "-2.500" gives 2500. The field is
        // written only after the text was read, so a refused one keeps its value.
        field = absolute ? std::fabs(nanometres) : nanometres;
    }
    bool Failed() const { return m_failed; }
    // A plain number text; false (logged) when it holds no finite number.
    bool Plain(const char* key, double& field) const
    {
        const auto* value = Find(key);
        // An absent member, or one that is no string, counts as success and leaves the field
        // alone. Callers that convert the number afterwards must therefore test for the member
        // themselves.
        if (!value || !value->IsString())
            return true;
        double number = 0.0;
        if (!CJsonToEntityAttribute::ParsePlainNumber(value->GetString(), number)) {
            Log()->Write(LOG_ERROR, "%s Number Text Invalid! Key:%s, Value:%s", m_operation, key, value->GetString());
            return false;
        }
        field = number;
        return true;
    }
    // The sign is dropped even when the text holds no such member, so a negative value already in
    // the record turns positive too.
    bool PlainAbs(const char* key, double& field) const
    {
        const bool ok = Plain(key, field);
        field = std::fabs(field);
        return ok;
    }
    bool Common(STRUCT_ENTITY& entity, uint32_t& order) const
    {
        Uint("Handle", entity.Handle);
        uint32_t layer = 0;
        if (const auto* value = Find("LayerID"); value && value->IsUint()) {
            layer = value->GetUint();
            // Keeps the low six bits, so the layer stays within 0 to 63: 64 becomes 0 and 70
            // becomes 6. Without the member the record's layer is kept.
            entity.LayerID = static_cast<int32_t>(layer & 63u);
        }
        String("LayerName", entity.LayerName);
        // A refused dose does not stop the members after it from being read; the false result
        // makes UnpackText drop the whole copy.
        const bool ok = PlainAbs("Dose", entity.Dose);
        Bool("IsInstance", entity.IsInstance);
        Bool("IsPick", entity.IsPick);
        Uint("Order", order);
        return ok;
    }
    // Appends to what points already holds. Array elements that are no objects are skipped, and a
    // vertex without X or Y gets 0 for it.
    void Points(std::vector<STRUCT_POINT2D>& points) const
    {
        const auto* value = Find("PointArray");
        if (!value || !value->IsArray())
            return;
        points.reserve(points.size() + value->Size());
        for (const auto& element : value->GetArray()) {
            if (!element.IsObject())
                continue;
            STRUCT_POINT2D point(0.0, 0.0);
            // Find searches a single object, so each vertex needs a reader of its own. Its failure
            // is carried over by hand, because UnpackText asks only the outer reader.
            AttributeReader item(element, m_operation);
            item.Scaled("X", point.X);
            item.Scaled("Y", point.Y);
            m_failed = m_failed || item.Failed();
            points.push_back(point);
        }
    }
    const char* Operation() const { return m_operation; }

private:
    const JsonValue& m_data;
    const char* m_operation;
    // Mutable because the read functions receive the reader as const and still have to record a
    // refused length.
    mutable bool m_failed = false;
};

// Parses the text and runs read on a copy of the record; the record and the order change only
// when everything could be read.
template <typename Record, typename Read>
bool UnpackText(const char* operation, const std::string& text, Record& entity, uint32_t& order, Read read,
                std::string* invalidField)
{
    JsonDocument document;
    if (ParseJsonText(document, text.data(), text.size()).IsError() || !document.IsObject()) {
        Log()->Write(LOG_ERROR, "%s JSON Parse Failed! Json:%s", operation, text.c_str());
        return false;
    }
    // A text without Data is read as an empty object: the record's values stay and still go
    // through the checks below.
    static const JsonValue kEmpty(rapidjson::kObjectType);
    const auto it = document.FindMember("Data");
    // Refers into document, which must therefore live until the reader is done.
    const JsonValue& data = it == document.MemberEnd() ? kEmpty : it->value;
    AttributeReader reader(data, operation);
    // Work starts from the present values, which is why members missing from the text keep what
    // the record had.
    Record work(entity);
    uint32_t workOrder = order;
    // Failed() has to come last: Scaled and Points only record a refusal, so asking before read
    // has run would miss the shape's own lengths.
    if (!reader.Common(work, workOrder) || !read(reader, work) || reader.Failed())
        return false;
    // Counted on the finished copy, so points the record held before the read count as well.
    if (HasTooFewPoints(work)) {
        Log()->Write(LOG_ERROR, "%s Too Few Points! Minimum:%zu, Json:%s", operation,
                     MinimumPointCount(work.EntityType), text.c_str());
        return false;
    }
    // Checked as stored (after the micrometres became nanometres): "1e306" typed as a position
    // is no position, and would make every later save of the document fail.
    if (const char* field = FindInvalidField(work)) {
        Log()->Write(LOG_ERROR, "%s Value Out Of Range! Field:%s, Json:%s", operation, field, text.c_str());
        if (invalidField)
            *invalidField = field;
        return false;
    }
    // The first writes to the caller's record and order, placed after the last test that can
    // refuse the text.
    entity = std::move(work);
    order = workOrder;
    return true;
}

// As UnpackText; running out of memory on the way is a text that could not be read.
template <typename Record, typename Read>
bool Unpack(const char* operation, const std::string& text, Record& entity, uint32_t& order, Read read,
            std::string* invalidField = nullptr)
{
    // Cleared before anything can fail, so a name found here after a failure comes from this
    // call's range check and not from an earlier call.
    if (invalidField)
        invalidField->clear();
    // The document, the copy of the record and the growing point array all allocate, so the whole
    // read sits inside the try. The copy is lost on the way out and the caller's record stays as
    // it was.
    try {
        return UnpackText(operation, text, entity, order, read, invalidField);
    } catch (const std::exception&) {  // bad_alloc, or length_error past a vector's size
        Log()->Write(LOG_ERROR, "%s Out Of Memory!", operation);
        return false;
    }
}

}  // namespace

// ---- CEntityAttributeToJson ----

std::string CEntityAttributeToJson::FormatValue(double value)
{
    // Infinity and NaN have no digits to group and give an empty text.
    if (!std::isfinite(value)) {
        Log()->Write(LOG_ERROR, "CEntityAttributeToJson::FormatValue Not Find '.'!");
        return {};
    }
    // Fits the longest result: a sign, the 309 integer digits of the largest double, the point and
    // three decimals make 314 characters.
    char buffer[400];
    // to_chars does not consult the locale, so the decimal separator searched for below is a '.'
    // wherever the program runs.
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 3);
    const std::string printed(buffer, result.ptr);
    const size_t dot = printed.find('.');
    if (dot == std::string::npos) {
        Log()->Write(LOG_ERROR, "CEntityAttributeToJson::FormatValue Not Find '.'!");
        return {};
    }
    // The sign is set aside so that only digits are counted. Left in, a value of -123456 would be
    // grouped as "-,123,456.000".
    const bool negative = printed[0] == '-';
    const std::string digits = printed.substr(negative ? 1 : 0, dot - (negative ? 1 : 0));
    // The integer digits grouped as ThousandthFormat punctuates them, for any number of digits
    // (a value beyond the integer types included).
    static const std::locale kGrouping(std::locale::classic(), new ThousandthFormat);
    // The facet belongs to kGrouping, which is static, so the reference stays valid. grouping()
    // holds sizes as char values, not as digit characters; its first size is used for all groups
    // and must be above 0, as it divides below.
    const auto& punctuation = std::use_facet<std::numpunct<char>>(kGrouping);
    const size_t group = static_cast<size_t>(punctuation.grouping().front());
    const char separator = punctuation.thousands_sep();
    std::string grouped;
    grouped.reserve(digits.size() + digits.size() / group);
    for (size_t i = 0; i < digits.size(); ++i) {
        // A separator goes in front of a digit when the digits from there to the end fill whole
        // groups, but not in front of the first digit. With groups of three, 1234567 gets one at i
        // = 1 (six left) and at i = 4 (three left), which gives 1,234,567.
        if (i > 0 && (digits.size() - i) % group == 0)
            grouped.push_back(separator);
        grouped.push_back(digits[i]);
    }
    // The tail from the point on is taken over as printed. The sign survives rounding to zero:
    // -0.0001 becomes "-0.000".
    return (negative ? "-" : "") + grouped + printed.substr(dot);
}

void CEntityAttributeToJson::PackPointAttribute(const STRUCT_POINT2D& entity, uint32_t order, std::string& text)
{
    // The pack methods share one pattern: a fresh writer, the shared members, the shape's own,
    // then Finish, which replaces text instead of appending to it.
    AttributeWriter writer;
    writer.Common(entity, order);
    writer.Length("X", entity.X);
    writer.Length("Y", entity.Y);
    writer.Finish(text);
}

void CEntityAttributeToJson::PackLineAttribute(const STRUCT_LINE& entity, uint32_t order, std::string& text)
{
    AttributeWriter writer;
    writer.Common(entity, order);
    writer.Length("StartPointX", entity.StartPoint.X);
    writer.Length("StartPointY", entity.StartPoint.Y);
    writer.Length("EndPointX", entity.EndPoint.X);
    writer.Length("EndPointY", entity.EndPoint.Y);
    // Not a Length: the width goes out in the record's own unit, and UnPackLineAttribute reads it
    // back unscaled through PlainAbs.
    writer.Decimal("LineWidth", entity.LineWidth);
    // Written as its bit pattern, so a negative type becomes a large unsigned number that
    // UintAsInt turns back.
    writer.Uint("LineType", static_cast<uint32_t>(entity.LineType));
    writer.Finish(text);
}

void CEntityAttributeToJson::PackRectangleAttribute(const STRUCT_RECTANGLE& entity, uint32_t order, std::string& text)
{
    AttributeWriter writer;
    writer.Common(entity, order);
    // The record holds centre and size, the text two opposite corners that leave the rotation out:
    // centre 5000 with width 2000 gives "4.000" and "6.000". The key spelling RigthBottom is part
    // of the text format and has to match UnPackRectangleAttribute.
    writer.Length("LeftTopX", entity.CenterPoint.X - entity.Width * 0.5);
    writer.Length("LeftTopY", entity.CenterPoint.Y - entity.Height * 0.5);
    writer.Length("RigthBottomX", entity.CenterPoint.X + entity.Width * 0.5);
    writer.Length("RigthBottomY", entity.CenterPoint.Y + entity.Height * 0.5);
    // Three decimals of a degree do not bring an angle back bit for bit: 1 radian goes out as
    // "57.296".
    writer.Decimal("Angle", entity.Angle / kPi * 180.0);
    writer.Bool("IsFill", entity.IsFill);
    writer.Decimal("LineWidth", entity.LineWidth);
    writer.Uint("LineType", static_cast<uint32_t>(entity.LineType));
    writer.Finish(text);
}

void CEntityAttributeToJson::PackPolygonLineAttribute(const STRUCT_POLYGON_LINE& entity, uint32_t order,
                                                      std::string& text)
{
    AttributeWriter writer;
    writer.Common(entity, order);
    // Vertices keep the order of the record, and each coordinate is rounded to whole nanometres by
    // Length.
    writer.Points(entity.PointArray);
    writer.Decimal("LineWidth", entity.LineWidth);
    writer.Uint("LineType", static_cast<uint32_t>(entity.LineType));
    writer.Finish(text);
}

void CEntityAttributeToJson::PackPolygonRegionAttribute(const STRUCT_POLYGON_REGION& entity, uint32_t order,
                                                        std::string& text)
{
    AttributeWriter writer;
    writer.Common(entity, order);
    writer.Points(entity.PointArray);
    writer.Finish(text);
}

void CEntityAttributeToJson::PackEllipseAttribute(const STRUCT_ELLIPSE& entity, uint32_t order, std::string& text)
{
    AttributeWriter writer;
    writer.Common(entity, order);
    writer.Length("CenterPointX", entity.CenterPoint.X);
    writer.Length("CenterPointY", entity.CenterPoint.Y);
    writer.Length("Radius1", entity.Radius1);
    writer.Length("Radius2", entity.Radius2);
    // Multiplies before dividing, unlike the rectangle's angle; the two orders can differ in the
    // last bit.
    writer.Decimal("Angle", entity.Angle * 180.0 / kPi);
    writer.Finish(text);
}

void CEntityAttributeToJson::PackCircleAttribute(const STRUCT_CIRCLE& entity, uint32_t order, std::string& text)
{
    AttributeWriter writer;
    writer.Common(entity, order);
    writer.Length("CenterPointX", entity.CenterPoint.X);
    writer.Length("CenterPointY", entity.CenterPoint.Y);
    writer.Length("Radius", entity.Radius);
    writer.Finish(text);
}

void CEntityAttributeToJson::PackTorusAttribute(const STRUCT_TORUS& entity, uint32_t order, std::string& text)
{
    AttributeWriter writer;
    writer.Common(entity, order);
    writer.Length("CenterPointX", entity.CenterPoint.X);
    writer.Length("CenterPointY", entity.CenterPoint.Y);
    writer.Length("InsideRadius", entity.InsideRadius);
    writer.Length("OutsideRadius", entity.OutsideRadius);
    writer.Finish(text);
}

void CEntityAttributeToJson::PackArcAttribute(const STRUCT_ARC& entity, uint32_t order, std::string& text)
{
    AttributeWriter writer;
    writer.Common(entity, order);
    writer.Length("CenterPointX", entity.CenterPoint.X);
    writer.Length("CenterPointY", entity.CenterPoint.Y);
    writer.Length("Radius", entity.Radius);
    // Both angles go out as held, without being wrapped into one turn.
    writer.Decimal("StartAngle", entity.StartAngle * 180.0 / kPi);
    writer.Decimal("EndAngle", entity.EndAngle * 180.0 / kPi);
    writer.Finish(text);
}

void CEntityAttributeToJson::PackInstanceAttribute(CEntityDataMgr* dataMgr, const STRUCT_INSTANCE& entity,
                                                   uint32_t order, bool isNew, uint32_t cellHandle, std::string& text)
{
    // Fills CellNameArray. For an existing reference these are the names of the visited cells
    // other than the referenced one, whose name goes to InstanceCellName instead. For a new
    // reference they are the cells that may be placed in cellHandle. Without a data manager both
    // stay empty.
    std::vector<std::string> candidates;
    std::string referencedName;
    if (dataMgr) {
        dataMgr->ForEachCell([&](const STRUCT_CELL& cell) {
            if (!isNew) {
                if (cell.Handle == entity.CellHandle)
                    referencedName = cell.CellName;
                else
                    candidates.push_back(cell.CellName);
                return;
            }
            // A cell cannot be offered for placing in itself.
            if (cell.Handle == cellHandle)
                return;
            // Placing a cell that already places the current one would close a cycle, so such a
            // cell is left out. The test looks at direct references.
            const bool referencesCurrent =
                std::any_of(cell.EntityList.begin(), cell.EntityList.end(), [&](const auto& e) {
                    return e->EntityType == ENTITY_INSTANCE &&
                           static_cast<const STRUCT_INSTANCE&>(*e).CellHandle == cellHandle;
                });
            if (!referencesCurrent)
                candidates.push_back(cell.CellName);
        });
    }
    STRUCT_INSTANCE boxed(entity);  // the box refreshes the element box of a private copy
    const EntityBox box = CInstanceMath::GetBox(dataMgr, boxed);

    AttributeWriter writer;
    writer.Common(entity, order);
    JsonWriter& raw = writer.Raw();
    raw.Key("CellNameArray");
    raw.StartArray();
    for (const auto& name : candidates)
        raw.String(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    raw.EndArray();
    writer.String("InstanceCellName", referencedName);
    // Written through Uint64 although the handle has 32 bits; the unpack method accepts any
    // unsigned value here.
    writer.Uint64("CellHandle", entity.CellHandle);
    writer.Bool("IsMirror", entity.IsMirror);
    writer.Decimal("Angle", entity.Angle / kPi * 180.0);
    writer.Decimal("Scale", entity.Scale);
    writer.Length("DesPointX", entity.DesPoint.X);
    writer.Length("DesPointY", entity.DesPoint.Y);
    // The lower left corner and the centre are derived from the box. UnPackInstanceAttribute does
    // not read them, nor CellNameArray, so changing them in the text moves nothing; DesPoint is
    // what positions the reference.
    writer.Length("LeftdownX", box.MinX);
    writer.Length("LeftdownY", box.MinY);
    writer.Length("CenterX", (box.MinX + box.MaxX) * 0.5);
    writer.Length("CenterY", (box.MinY + box.MaxY) * 0.5);
    writer.Length("DirColX", entity.DirCol.X);
    writer.Length("DirColY", entity.DirCol.Y);
    writer.Length("DirRowX", entity.DirRow.X);
    writer.Length("DirRowY", entity.DirRow.Y);
    writer.Int("ColumnCount", entity.ColumnCount);
    writer.Int("RowCount", entity.RowCount);
    writer.Length("IntervalX", entity.IntervalX);
    writer.Length("IntervalY", entity.IntervalY);
    writer.Uint("ShowFlag", static_cast<uint32_t>(entity.ShowFlag));
    writer.Finish(text);
}

int CEntityAttributeToJson::PackAttribute(CEntityDataMgr* dataMgr, uint32_t cellHandle, uint32_t entityHandle,
                                          uint32_t order, std::string& text)
{
    // Returns the kind of the packed entity, which tells the caller what members to expect. 14 is
    // returned on the paths that produce no text: handle 0, no data manager, no such entity, or
    // too little memory.
    if (entityHandle == 0) {
        Log()->Write(LOG_ERROR, "CEntityAttributeToJson::PackAttribute EntityHandle Is 0!");
        return 14;
    }
    std::unique_ptr<STRUCT_ENTITY> entity = dataMgr ? dataMgr->GetEntityFromCell(cellHandle, entityHandle) : nullptr;
    if (!entity) {
        Log()->Write(LOG_ERROR, "CEntityAttributeToJson::PackAttribute Not Find Entity! CellHandle:%u, EntityHandle:%u",
                     cellHandle, entityHandle);
        return 14;
    }
    // A text too large for the memory left (a polygon of millions of vertices) is no attribute
    // text: the panels show nothing rather than the process ending.
    try {
        // The casts rely on EntityType naming the real type of the record, so a new kind needs its
        // case and its cast together. A kind without a case leaves text unchanged while its number
        // is still returned.
        switch (entity->EntityType) {
        case ENTITY_POINT: PackPointAttribute(static_cast<const STRUCT_POINT2D&>(*entity), order, text); break;
        case ENTITY_LINE: PackLineAttribute(static_cast<const STRUCT_LINE&>(*entity), order, text); break;
        case ENTITY_RECTANGLE: PackRectangleAttribute(static_cast<const STRUCT_RECTANGLE&>(*entity), order, text); break;
        case ENTITY_POLYGON_LINE:
            PackPolygonLineAttribute(static_cast<const STRUCT_POLYGON_LINE&>(*entity), order, text);
            break;
        case ENTITY_POLYGON_REGION:
            PackPolygonRegionAttribute(static_cast<const STRUCT_POLYGON_REGION&>(*entity), order, text);
            break;
        case ENTITY_ELLIPSE: PackEllipseAttribute(static_cast<const STRUCT_ELLIPSE&>(*entity), order, text); break;
        case ENTITY_CIRCLE: PackCircleAttribute(static_cast<const STRUCT_CIRCLE&>(*entity), order, text); break;
        case ENTITY_TORUS: PackTorusAttribute(static_cast<const STRUCT_TORUS&>(*entity), order, text); break;
        case ENTITY_ARC: PackArcAttribute(static_cast<const STRUCT_ARC&>(*entity), order, text); break;
        case ENTITY_INSTANCE:
            // isNew is false here, so the list of names is built around the referenced cell and
            // cellHandle plays no part in it.
            PackInstanceAttribute(dataMgr, static_cast<const STRUCT_INSTANCE&>(*entity), order, false, cellHandle, text);
            break;
        default: break;
        }
    } catch (const std::exception&) {  // bad_alloc, or length_error past a string's size
        Log()->Write(LOG_ERROR, "CEntityAttributeToJson::PackAttribute Out Of Memory! CellHandle:%u, EntityHandle:%u",
                     cellHandle, entityHandle);
        return 14;
    }
    return entity->EntityType;
}

void CEntityAttributeToJson::PackDefaultInstanceAttribute(const CLayerTable& layerTable, CEntityDataMgr* dataMgr,
                                                          uint32_t currentCellHandle, std::string& text)
{
    // Describes a reference that is yet to be placed. Fields not set here keep the defaults of
    // STRUCT_INSTANCE, and passing true for isNew makes the name list depend on currentCellHandle.
    STRUCT_INSTANCE instance;
    instance.LayerID = layerTable.GetCurrentLayerID();
    instance.Dose = 1.0;
    instance.IntervalX = 0.0;
    instance.IntervalY = 0.0;
    PackInstanceAttribute(dataMgr, instance, 0, true, currentCellHandle, text);
}

// ---- CJsonToEntityAttribute ----

double CJsonToEntityAttribute::FormatValue(const std::string& text)
{
    // Only the missing point is logged. A text that has a point but no number also gives 0.0, so a
    // caller that must tell a failure from a real zero uses ReadScaledValue.
    if (text.find('.') == std::string::npos) {
        Log()->Write(LOG_ERROR, "CJsonToEntityAttribute::FormatValue Not Find '.'! Value:%s", text.c_str());
        return 0.0;
    }
    double nanometres = 0.0;
    return ReadScaledValue(text, nanometres) ? nanometres : 0.0;
}

bool CJsonToEntityAttribute::ReadScaledValue(const std::string& text, double& nanometres)
{
    // The point is required: "12" is refused, while "12." and "12.0" both give 12000.
    const size_t dot = text.find('.');
    if (dot == std::string::npos)
        return false;
    std::string joined;
    joined.reserve(text.size());
    // Commas before the point are dropped wherever they stand, without checking the groups, so
    // "1,234.500" and "12,34.500" both give 1234500. After the point nothing is removed, and a ','
    // there ends the number.
    for (size_t i = 0; i < dot; ++i) {
        if (text[i] != ',')
            joined.push_back(text[i]);
    }
    joined.append(text, dot, std::string::npos);
    double value = 0.0;
    if (!ReadLeadingNumber(joined, value))
        return false;
    nanometres = value * 1000.0;
    return true;
}

bool CJsonToEntityAttribute::ParsePlainNumber(const std::string& text, double& value)
{
    // Integer digits grouped in threes ("1,500.000", "-12,345") lose their separators; any other
    // ',' ends the number as it does for the standard conversion.
    size_t pos = 0;
    while (pos < text.size() && IsBlank(text[pos]))
        ++pos;
    std::string cleaned = text.substr(0, pos);
    // pos marks the sign or first digit, at the first digit after a sign, lead the end of the
    // leading digits and end the end of the last group accepted.
    size_t at = pos;
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        ++at;
    size_t lead = at;
    while (lead < text.size() && IsDigit(text[lead]))
        ++lead;
    size_t end = lead;
    bool grouped = false;
    // A grouped number starts with one to three digits. "1234,567" starts with four, so it is not
    // treated as grouped and reads as 1234.
    if (lead - at >= 1 && lead - at <= 3) {
        // A group is a ',' followed by exactly three digits: "1,500.25" gives 1500.25, whereas the
        // four digits in "1,5000" make the number end at the comma and read as 1. The length test
        // comes first and keeps the digit tests inside the text.
        while (end + 3 < text.size() + 0 && text[end] == ',' && IsDigit(text[end + 1]) && IsDigit(text[end + 2]) &&
               IsDigit(text[end + 3]) && (end + 4 >= text.size() || !IsDigit(text[end + 4]))) {
            end += 4;
            grouped = true;
        }
    }
    if (grouped) {
        // Puts the number together again: the blanks are already in cleaned, then come the sign,
        // the digits without separators and the unchanged rest, so decimals and an exponent
        // survive.
        cleaned.append(text, pos, at - pos);
        for (size_t i = at; i < end; ++i) {
            if (text[i] != ',')
                cleaned.push_back(text[i]);
        }
        cleaned.append(text, end, std::string::npos);
    } else {
        cleaned = text;
    }
    return ReadLeadingNumber(cleaned, value);
}

bool CJsonToEntityAttribute::UnPackPointAttribute(const std::string& text, STRUCT_POINT2D& entity, uint32_t& order)
{
    // The unpack methods pass their own name for the log and a read function for the shape's
    // members; the shared members have been read by then. Coordinates missing from the text keep
    // the record's values.
    return Unpack("CJsonToEntityAttribute::UnPackPointAttribute", text, entity, order,
                  [](const AttributeReader& r, STRUCT_POINT2D& e) {
                      r.Scaled("X", e.X);
                      r.Scaled("Y", e.Y);
                      return true;
                  });
}

bool CJsonToEntityAttribute::UnPackLineAttribute(const std::string& text, STRUCT_LINE& entity, uint32_t& order)
{
    return Unpack("CJsonToEntityAttribute::UnPackLineAttribute", text, entity, order,
                  [](const AttributeReader& r, STRUCT_LINE& e) {
                      r.Scaled("StartPointX", e.StartPoint.X);
                      r.Scaled("StartPointY", e.StartPoint.Y);
                      r.Scaled("EndPointX", e.EndPoint.X);
                      r.Scaled("EndPointY", e.EndPoint.Y);
                      // Kept in ok so that LineType is still read; a refused width rejects the
                      // text through the return value.
                      const bool ok = r.PlainAbs("LineWidth", e.LineWidth);
                      r.UintAsInt("LineType", e.LineType);
                      return ok;
                  });
}

bool CJsonToEntityAttribute::UnPackRectangleAttribute(const std::string& text, STRUCT_RECTANGLE& entity,
                                                      uint32_t& order)
{
    return Unpack("CJsonToEntityAttribute::UnPackRectangleAttribute", text, entity, order,
                  [](const AttributeReader& r, STRUCT_RECTANGLE& e) {
                      // The corners start from 0 and not from the record, so the text has to carry
                      // all four for the rectangle to keep its place.
                      double left = 0.0;
                      double top = 0.0;
                      double right = 0.0;
                      double bottom = 0.0;
                      r.Scaled("LeftTopX", left);
                      r.Scaled("LeftTopY", top);
                      r.Scaled("RigthBottomX", right);
                      r.Scaled("RigthBottomY", bottom);
                      double angle = e.Angle * 180.0 / kPi;
                      bool ok = true;
                      // The angle is assigned only when the text carries one. An absent angle thus
                      // keeps its exact bits instead of passing through degrees and back.
                      if (r.Find("Angle") && r.Find("Angle")->IsString()) {
                          ok = r.Plain("Angle", angle);
                          e.Angle = angle / 180.0 * kPi;
                      }
                      r.Bool("IsFill", e.IsFill);
                      // PlainAbs stands before ok so that it runs, and logs a bad width, even when
                      // the angle was refused.
                      ok = r.PlainAbs("LineWidth", e.LineWidth) && ok;
                      r.UintAsInt("LineType", e.LineType);
                      // Back to centre and size, the inverse of PackRectangleAttribute: 4000 and
                      // 6000 give centre 5000 and width 2000. The corners are taken in the order
                      // given, so a left beyond the right makes the width negative.
                      e.CenterPoint.X = (left + right) * 0.5;
                      e.CenterPoint.Y = (top + bottom) * 0.5;
                      e.Width = right - left;
                      e.Height = bottom - top;
                      return ok;
                  });
}

bool CJsonToEntityAttribute::UnPackPolygonLineAttribute(const std::string& text, STRUCT_POLYGON_LINE& entity,
                                                        uint32_t& order)
{
    return Unpack("CJsonToEntityAttribute::UnPackPolygonLineAttribute", text, entity, order,
                  [](const AttributeReader& r, STRUCT_POLYGON_LINE& e) {
                      // Vertices are added after those the record already has, so the caller
                      // decides what the list starts from.
                      r.Points(e.PointArray);
                      const bool ok = r.PlainAbs("LineWidth", e.LineWidth);
                      r.UintAsInt("LineType", e.LineType);
                      return ok;
                  });
}

bool CJsonToEntityAttribute::UnPackPolygonRegionAttribute(const std::string& text, STRUCT_POLYGON_REGION& entity,
                                                          uint32_t& order)
{
    return Unpack("CJsonToEntityAttribute::UnPackPolygonRegionAttribute", text, entity, order,
                  [](const AttributeReader& r, STRUCT_POLYGON_REGION& e) {
                      r.Points(e.PointArray);
                      // True even after a bad vertex, because that is reported through Failed().
                      return true;
                  });
}

namespace {
// Degrees to radians, multiplying first (ellipses and sectors).
bool ReadDegreesMultiplyFirst(const AttributeReader& r, const char* key, double& field)
{
    // The test for a string has to come before Plain, which reports an absent member as success:
    // without it an absent angle would be overwritten with 0 degrees.
    const auto* value = r.Find(key);
    if (!value || !value->IsString())
        return true;
    double degrees = 0.0;
    if (!r.Plain(key, degrees))
        return false;
    // Written only after a successful read. The order of the operations mirrors the packing of
    // ellipse and arc angles, so 180 degrees give kPi.
    field = degrees * kPi / 180.0;
    return true;
}

// Degrees to radians, dividing first (rectangles and references).
bool ReadDegreesDivideFirst(const AttributeReader& r, const char* key, double& field)
{
    // The same guard as above, for the same reason.
    const auto* value = r.Find(key);
    if (!value || !value->IsString())
        return true;
    double degrees = 0.0;
    if (!r.Plain(key, degrees))
        return false;
    // Kept apart from the helper above because changing the order of the operations can change the
    // last bit of the result.
    field = degrees / 180.0 * kPi;
    return true;
}

// A plain number text in micrometres, times 1000.
bool ReadPlainMicrometres(const AttributeReader& r, const char* key, double& field)
{
    // Unlike Scaled, this goes through Plain, so a text without a point is accepted: "12" gives
    // 12000. Commas count as separators only in groups of three. The string test again keeps an
    // absent member from becoming 0.
    const auto* value = r.Find(key);
    if (!value || !value->IsString())
        return true;
    double micrometres = 0.0;
    if (!r.Plain(key, micrometres))
        return false;
    field = micrometres * 1000.0;
    return true;
}
}  // namespace

bool CJsonToEntityAttribute::UnPackEllipseAttribute(const std::string& text, STRUCT_ELLIPSE& entity, uint32_t& order)
{
    return Unpack("CJsonToEntityAttribute::UnPackEllipseAttribute", text, entity, order,
                  [](const AttributeReader& r, STRUCT_ELLIPSE& e) {
                      r.Scaled("CenterPointX", e.CenterPoint.X);
                      r.Scaled("CenterPointY", e.CenterPoint.Y);
                      // The flag drops the sign of the radii; the centre keeps its own.
                      r.Scaled("Radius1", e.Radius1, true);
                      r.Scaled("Radius2", e.Radius2, true);
                      return ReadDegreesMultiplyFirst(r, "Angle", e.Angle);
                  });
}

bool CJsonToEntityAttribute::UnPackCircleAttribute(const std::string& text, STRUCT_CIRCLE& entity, uint32_t& order)
{
    return Unpack("CJsonToEntityAttribute::UnPackCircleAttribute", text, entity, order,
                  [](const AttributeReader& r, STRUCT_CIRCLE& e) {
                      r.Scaled("CenterPointX", e.CenterPoint.X);
                      r.Scaled("CenterPointY", e.CenterPoint.Y);
                      r.Scaled("Radius", e.Radius, true);
                      // Lengths report a refusal through Failed(), so nothing is left to return
                      // here.
                      return true;
                  });
}

bool CJsonToEntityAttribute::UnPackTorusAttribute(const std::string& text, STRUCT_TORUS& entity, uint32_t& order)
{
    return Unpack("CJsonToEntityAttribute::UnPackTorusAttribute", text, entity, order,
                  [](const AttributeReader& r, STRUCT_TORUS& e) {
                      r.Scaled("CenterPointX", e.CenterPoint.X);
                      r.Scaled("CenterPointY", e.CenterPoint.Y);
                      r.Scaled("InsideRadius", e.InsideRadius, true);
                      r.Scaled("OutsideRadius", e.OutsideRadius, true);
                      return true;
                  });
}

bool CJsonToEntityAttribute::UnPackArcAttribute(const std::string& text, STRUCT_ARC& entity, uint32_t& order)
{
    return Unpack("CJsonToEntityAttribute::UnPackArcAttribute", text, entity, order,
                  [](const AttributeReader& r, STRUCT_ARC& e) {
                      r.Scaled("CenterPointX", e.CenterPoint.X);
                      r.Scaled("CenterPointY", e.CenterPoint.Y);
                      r.Scaled("Radius", e.Radius, true);
                      // A refused start angle skips the end angle, which makes no difference
                      // because the copy is dropped either way.
                      return ReadDegreesMultiplyFirst(r, "StartAngle", e.StartAngle) &&
                             ReadDegreesMultiplyFirst(r, "EndAngle", e.EndAngle);
                  });
}

bool CJsonToEntityAttribute::UnPackInstanceAttribute(const std::string& text, STRUCT_INSTANCE& entity,
                                                     uint32_t& order)
{
    // For callers that do not need to know which field was out of range.
    return UnPackInstanceAttribute(text, entity, order, nullptr);
}

bool CJsonToEntityAttribute::UnPackInstanceAttribute(const std::string& text, STRUCT_INSTANCE& entity,
                                                     uint32_t& order, std::string* invalidField)
{
    return Unpack("CJsonToEntityAttribute::UnPackInstanceAttribute", text, entity, order,
                  [](const AttributeReader& r, STRUCT_INSTANCE& e) {
                      r.String("InstanceCellName", e.InstanceName);
                      // Only the low 32 bits are kept, so 4294967297 becomes 1. A handle that is
                      // negative or no integer leaves the record's handle in place.
                      if (const auto* value = r.Find("CellHandle"); value && value->IsUint64())
                          e.CellHandle = static_cast<uint32_t>(value->GetUint64() & 0xFFFFFFFFu);
                      r.Bool("IsMirror", e.IsMirror);
                      // The chain stops at the first text that holds no number, so one refusal is
                      // logged and the members after it are not looked at.
                      bool ok = ReadDegreesDivideFirst(r, "Angle", e.Angle) && r.Plain("Scale", e.Scale) &&
                                ReadPlainMicrometres(r, "DesPointX", e.DesPoint.X) &&
                                ReadPlainMicrometres(r, "DesPointY", e.DesPoint.Y) &&
                                ReadPlainMicrometres(r, "DirColX", e.DirCol.X) &&
                                ReadPlainMicrometres(r, "DirColY", e.DirCol.Y) &&
                                ReadPlainMicrometres(r, "DirRowX", e.DirRow.X) &&
                                ReadPlainMicrometres(r, "DirRowY", e.DirRow.Y);
                      if (!ok)
                          return false;
                      r.Int("ColumnCount", e.ColumnCount);
                      r.Int("RowCount", e.RowCount);
                      // Tests the counts as they stand in the copy, so a count missing from the
                      // text is tested with the record's value. This refusal is logged with both
                      // counts but leaves invalidField empty.
                      if (!IsArrayCount(e.ColumnCount) || !IsArrayCount(e.RowCount)) {
                          Log()->Write(LOG_ERROR, "%s Count Out Of Range! ColumnCount:%d, RowCount:%d", r.Operation(),
                                       e.ColumnCount, e.RowCount);
                          return false;
                      }
                      ok = ReadPlainMicrometres(r, "IntervalX", e.IntervalX) &&
                           ReadPlainMicrometres(r, "IntervalY", e.IntervalY);
                      r.UintAsInt("ShowFlag", e.ShowFlag);
                      // ShowFlag is read even if an interval was refused; ok still rejects the
                      // text.
                      return ok;
                  },
                  invalidField);
}

}  // namespace Travine
