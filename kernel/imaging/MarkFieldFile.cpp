/*
 * Saves and restores the current SEM field sizes, the scan field adjustment, the exposure
 * parameters and the mark list as one JSON file. Writing builds the complete text in memory,
 * section by section, and touches the disk only once that has succeeded. Reading loads and parses
 * the file, checks the sections, and only then hands them to the managers in a fixed order: SEM,
 * adjustment, exposure, marks. The order matters because applying the SEM sizes changes the values
 * the next two sections start from. Key tables shared by both directions keep the member names in
 * step.
 */
#include "imaging/MarkFieldFile.h"

#include "Common/Log/KernelLog.h"
#include "exposure/ExposureControl.h"
#include "exposure/ExposureControlInfo.h"
#include "exposure/SEMControl.h"
#include "exposure/ScanFieldAdjust.h"
#include "imaging/MarkFieldMgrImpl.h"
#include "savefile/OutputFile.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

namespace Travine {

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;
using JsonValue = rapidjson::Value;

// Writes members and remembers the first number that was not finite.
class SectionWriter {
public:
    explicit SectionWriter(JsonWriter& w) : m_w(w) {}
    void Key(const char* name) { m_w.Key(name); }
    void Uint(const char* name, uint32_t v)
    {
        m_w.Key(name);
        m_w.Uint(v);
    }
    void Int(const char* name, int32_t v)
    {
        m_w.Key(name);
        m_w.Int(v);
    }
    void Int64(const char* name, int64_t v)
    {
        m_w.Key(name);
        m_w.Int64(v);
    }
    // A non-finite value does not stop the writing at once; the caller asks Bad after a section.
    // With ShiftU NaN and RotateV infinite, Bad gives "ShiftU".
    void Double(const char* name, double v)
    {
        m_w.Key(name);
        if (!std::isfinite(v)) {
            if (m_bad.empty())
                m_bad = name;
            m_w.Double(0.0);  // keeps the text well formed; the write fails anyway
            return;
        }
        m_w.Double(v);
    }
    void String(const char* name, const std::string& v)
    {
        m_w.Key(name);
        // The length is passed along, so a text holding a zero character is not cut there.
        m_w.String(v.data(), rapidjson::SizeType(v.size()));
    }
    // Empty as long as each number so far was finite. It is never reset, so one bad value condemns
    // the whole text.
    const std::string& Bad() const { return m_bad; }

private:
    // The same writer the caller uses directly for objects and arrays, so both kinds of call land
    // in one stream and their order is the file order.
    JsonWriter& m_w;
    std::string m_bad;
};

// Typed reads: the value changes only when the member is present and of the type.
struct SectionReader {
    // Refers into the parsed document, which must outlive the reader. It must be a JSON object,
    // because FindMember may not be called on anything else; callers test this first.
    const JsonValue& o;
    const JsonValue* Find(const char* name) const
    {
        auto it = o.FindMember(name);
        return it == o.MemberEnd() ? nullptr : &it->value;
    }
    void Uint(const char* name, uint32_t& v) const
    {
        // A negative number, a fraction or a value above 4294967295 is not a Uint and leaves v as
        // it was.
        if (const JsonValue* m = Find(name); m && m->IsUint())
            v = m->GetUint();
    }
    void Int(const char* name, int32_t& v) const
    {
        if (const JsonValue* m = Find(name); m && m->IsInt())
            v = m->GetInt();
    }
    void Int64(const char* name, int64_t& v) const
    {
        if (const JsonValue* m = Find(name); m && m->IsInt64())
            v = m->GetInt64();
    }
    void Double(const char* name, double& v) const
    {
        // Accepts only numbers parsed as floating point: 5.0 is taken, a plain 5 is ignored. Files
        // written here qualify, since RapidJSON writes the double 5 as 5.0.
        if (const JsonValue* m = Find(name); m && m->IsDouble())
            v = m->GetDouble();
    }
    // Seeds the double with the current float, so a missing member passes through both conversions
    // and leaves v unchanged.
    void Float(const char* name, float& v) const
    {
        double d = v;
        Double(name, d);
        v = float(d);
    }
    void String(const char* name, std::string& v) const
    {
        if (const JsonValue* m = Find(name); m && m->IsString())
            v.assign(m->GetString(), m->GetStringLength());
    }
};

// The floating-point members of the sections, in file order.
template <typename T>
struct DoubleKey {
    // Ties a JSON name to a struct member. Writer and reader loop over the same tables, so a new
    // entry extends both directions at once.
    const char* name;
    double T::*member;
};
constexpr DoubleKey<ScanFieldModifyParam> kModifyKeys[] = {
    {"ModifyGainU", &ScanFieldModifyParam::ModifyGainU},     {"ModifyGainV", &ScanFieldModifyParam::ModifyGainV},
    {"ModifyShiftU", &ScanFieldModifyParam::ModifyShiftU},   {"ModifyShiftV", &ScanFieldModifyParam::ModifyShiftV},
    {"ModifyRotateU", &ScanFieldModifyParam::ModifyRotateU}, {"ModifyRotateV", &ScanFieldModifyParam::ModifyRotateV},
};
constexpr DoubleKey<ScanFieldAdjustParam> kAdjustKeys[] = {
    {"GainU", &ScanFieldAdjustParam::GainU},     {"GainV", &ScanFieldAdjustParam::GainV},
    {"ShiftU", &ScanFieldAdjustParam::ShiftU},   {"ShiftV", &ScanFieldAdjustParam::ShiftV},
    {"RotateU", &ScanFieldAdjustParam::RotateU}, {"RotateV", &ScanFieldAdjustParam::RotateV},
};
// ExposureControlInfo: doubles, with the two signed members at their places.
struct ExposureKey {
    // Exactly one of the two member pointers is set in each entry. The loops test integer and
    // otherwise dereference real, so an entry with neither would go through a null member pointer.
    const char* name;
    double ExposureControlInfo::*real;
    int32_t ExposureControlInfo::*integer;
};
constexpr ExposureKey kExposureKeys[] = {
    {"MinStepSize", &ExposureControlInfo::MinStepSize, nullptr},
    {"BeamCurrent", &ExposureControlInfo::BeamCurrent, nullptr},
    {"AreaPixel", nullptr, &ExposureControlInfo::AreaPixel},
    {"AreaStepSize", &ExposureControlInfo::AreaStepSize, nullptr},
    {"AreaDwellTime", &ExposureControlInfo::AreaDwellTime, nullptr},
    {"AreaDose", &ExposureControlInfo::AreaDose, nullptr},
    {"AreaBeamSpeed", &ExposureControlInfo::AreaBeamSpeed, nullptr},
    {"LinePixel", nullptr, &ExposureControlInfo::LinePixel},
    {"LineStepSize", &ExposureControlInfo::LineStepSize, nullptr},
    {"LineDwellTime", &ExposureControlInfo::LineDwellTime, nullptr},
    {"LineDose", &ExposureControlInfo::LineDose, nullptr},
    {"LineBeamSpeed", &ExposureControlInfo::LineBeamSpeed, nullptr},
    {"DotDwellTime", &ExposureControlInfo::DotDwellTime, nullptr},
    {"DotDose", &ExposureControlInfo::DotDose, nullptr},
};

// A member that exists but is no object counts as missing, which lets callers build a
// SectionReader on the result after a null test alone. The root itself must already be known to be
// an object.
const JsonValue* Section(const JsonValue& root, const char* name)
{
    auto it = root.FindMember(name);
    return it != root.MemberEnd() && it->value.IsObject() ? &it->value : nullptr;
}

}  // namespace

// Each argument left null falls back to the shared instance on its own, so a caller can substitute
// one manager and keep the others.
CMarkFieldFile::CMarkFieldFile(CMarkFieldMgrImpl* marks, CSEMControl* sem, CScanFieldAdjust* adjust,
                               CExposureControl* exposure)
    : m_pMarks(marks ? marks : CMarkFieldMgrImpl::GetInstance().get()),
      m_pSEM(sem ? sem : CSEMControl::GetInstance()),
      m_pAdjust(adjust ? adjust : CScanFieldAdjust::GetInstance()),
      m_pExposure(exposure ? exposure : CExposureControl::GetInstance())
{
}

// Leaves text untouched on failure and uses path only for the log. The first section that fails
// puts its name in failed, and the remaining ones are then skipped.
bool CMarkFieldFile::BuildMarkFieldText(const std::string& path, std::string& text)
{
    CKernelLog* log = CKernelLog::GetInstance();
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    SectionWriter s(w);
    const char* failed = nullptr;
    w.StartObject();

    // WriteSEMInfo
    const SEMParam sem = m_pSEM->GetSEMInfo();
    // The cursor must index an existing item. An empty array fails as well, since 0 >= 0 holds for
    // cursor 0.
    if (sem.m_iCursorNumber < 0 || sem.m_iCursorNumber >= int32_t(sem.m_SEMItemArray.size())) {
        log->Write(LOG_ERROR, "CMarkFieldFile::WriteMarkFieldFile CursorNumber Cross The Border!");
        failed = "WriteSEMInfo";
    } else {
        const SEMItem& item = sem.m_SEMItemArray[size_t(sem.m_iCursorNumber)];
        s.Key("SEMInfo");
        w.StartObject();
        s.Uint("WriteFieldSize", uint32_t(item.WriteFieldSize));
        s.Uint("MainWriteFieldSize", uint32_t(item.MainWriteFieldSize));
        s.Uint("SubWriteFieldSize", uint32_t(item.SubWriteFieldSize));
        s.Uint("Magnification", uint32_t(item.Magnification));
        w.EndObject();
    }

    // WriteScanFieldAdjustInfo
    if (!failed) {
        const ScanFieldModifyParam m = m_pAdjust->GetScanFieldAdjustInfo().GetModifyParam();
        const ScanFieldAdjustParam a = m_pAdjust->GetScanFieldAdjustInfo().GetAdjustParam();
        s.Key("ScanFieldAdjustInfo");
        w.StartObject();
        for (const auto& k : kModifyKeys)
            s.Double(k.name, m.*k.member);
        for (const auto& k : kAdjustKeys)
            s.Double(k.name, a.*k.member);
        w.EndObject();
        // Tested after each section that writes doubles, so the bad key belongs to the section
        // named in failed; nothing further is written once one is found.
        if (!s.Bad().empty())
            failed = "WriteScanFieldAdjustInfo";
    }

    // WriteExposureControlInfo
    if (!failed) {
        const ExposureControlInfo e = m_pExposure->GetExposureControlInfo().GetExposureControlInfo();
        s.Key("ExposureControlInfo");
        w.StartObject();
        for (const auto& k : kExposureKeys) {
            if (k.integer)
                s.Int(k.name, e.*k.integer);
            else
                s.Double(k.name, e.*k.real);
        }
        w.EndObject();
        if (!s.Bad().empty())
            failed = "WriteExposureControlInfo";
    }

    // WriteMarkFieldInfo
    if (!failed) {
        CMarkFieldInfo& info = m_pMarks->GetMarkFieldInfo();
        // A copy of the map, so the loop below works on its own set of points.
        const MarkFieldMap points = info.GetUIMarkInfoArray();
        s.Key("MarkFieldInfo");
        w.StartObject();
        // The cast to 16 bits first keeps a negative mode short: -1 is stored as 65535 rather than
        // 4294967295, and the reader's casts turn 65535 back into -1.
        s.Uint("MarkMode", uint32_t(uint16_t(info.GetMarkMode())));
        s.Key("MarkFieldList");
        w.StartArray();
        // The map key is not written. The reader rebuilds its map from the ID inside each item, so
        // that ID has to be unique for the entry to survive a round trip.
        for (const auto& [id, p] : points) {
            w.StartObject();
            s.Uint("ID", p.ID);
            s.Uint("PointID", p.PointID);
            s.Double("IdealU", p.IdealU);
            s.Double("IdealV", p.IdealV);
            s.Double("RealU", p.RealU);
            s.Double("RealV", p.RealV);
            // Widening a float is exact, so the text may look long (0.1f becomes
            // 0.10000000149011612), but narrowing it on reading gives the same float again.
            s.Double("SizeU", double(p.SizeU));
            s.Double("SizeV", double(p.SizeV));
            s.Uint("Resolution", p.Resolution);
            s.String("Attribute", p.Attribute);
            s.String("Comment", p.Comment);
            s.String("Options", p.Options);
            s.Uint("MarkType", p.MarkType);
            s.String("FilePath", p.FilePath);
            s.Uint("LayerID", p.LayerID);
            s.Double("Area", p.Area);
            s.Double("DoseFactor", p.DoseFactor);
            s.Int64("ShowType", p.ShowType);
            w.EndObject();
        }
        w.EndArray();
        w.EndObject();
        if (!s.Bad().empty())
            failed = "WriteMarkFieldInfo";
    }

    // A cursor failure has no bad key and logs one line; a non-finite value logs the key first and
    // then the section. The root object stays open here, so the buffer is simply dropped.
    if (failed) {
        if (!s.Bad().empty())
            log->Write(LOG_ERROR, "CMarkFieldFile::WriteMarkFieldFile Value Not Finite! Key:%s", s.Bad().c_str());
        log->Write(LOG_ERROR, "CMarkFieldFile::WriteMarkFieldFile %s Failed! FilePath:%s", failed, path.c_str());
        return false;
    }
    // Closes the root object; only now is the buffer a complete JSON text.
    w.EndObject();
    text.assign(buffer.GetString(), buffer.GetSize());
    return true;
}

// The reason is cleared at the start and filled only when the file itself fails. A text that could
// not be built therefore returns false with an empty reason, the details being in the log.
bool CMarkFieldFile::WriteMarkFieldFile(const std::string& path, std::string* reason)
{
    if (reason)
        reason->clear();
    std::string text;
    if (!BuildMarkFieldText(path, text))
        return false;
    COutputFile file;
    const bool opened = file.Open(path);
    // The steps stop at the first failure, and Commit comes last because it puts the finished file
    // in place. A failed Commit is logged as "Write", since opened only tells the opening apart.
    if (!opened || !file.Write(text.data(), text.size()) || !file.Commit()) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CMarkFieldFile::WriteMarkFieldFile %s File Failed! FilePath:%s, Reason:%s",
                                         opened ? "Write" : "Open", path.c_str(), file.GetError().c_str());
        if (reason)
            *reason = file.GetReason();
        return false;
    }
    return true;
}

// Each return of false comes before the first manager is changed, so a rejected file leaves the
// current settings and marks as they were. Keep new checks above the ApplySEMInfo call to preserve
// this.
bool CMarkFieldFile::ReadMarkFieldFile(const std::string& path)
{
    CKernelLog* log = CKernelLog::GetInstance();
    std::error_code ec;
    const bool regular = std::filesystem::is_regular_file(path, ec);
    // The size is asked only of a regular file, and an error lands in ec instead of being thrown;
    // the test below catches both cases together with a stream that did not open.
    const uint64_t bytes = regular ? std::filesystem::file_size(path, ec) : 0;
    std::ifstream file(path, std::ios::binary);
    if (!regular || ec || !file) {
        log->Write(LOG_ERROR, "CMarkFieldFile::ReadMarkFieldFile Open File Failed! FilePath:%s", path.c_str());
        return false;
    }
    // Must precede the string below, whose allocation is as large as the file claims to be.
    if (bytes > MAX_FILE_BYTES) {
        log->Write(LOG_ERROR, "CMarkFieldFile::ReadMarkFieldFile File Too Large! Size:%llu, FilePath:%s",
                   static_cast<unsigned long long>(bytes), path.c_str());
        return false;
    }
    std::string text(bytes, '\0');
    file.read(text.data(), std::streamsize(bytes));
    // Drops the zero padding if fewer bytes arrived than the size promised. An empty file gives an
    // empty text, which then fails as a parse error.
    text.resize(size_t(file.gcount()));
    file.close();

    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        log->Write(LOG_ERROR, "CMarkFieldFile::ReadMarkFieldFile JSON Parse Failed! FilePath:%s", path.c_str());
        return false;
    }
    // Logs the failing step and returns false, so a check can end with a single return statement.
    auto fail = [&](const char* step) {
        log->Write(LOG_ERROR, "CMarkFieldFile::ReadMarkFieldFile %s Failed! FilePath:%s", step, path.c_str());
        return false;
    };

    // Every section is checked before any is applied.
    const JsonValue* semSection = Section(doc, "SEMInfo");
    if (!semSection) {
        log->Write(LOG_ERROR, "CMarkFieldFile::ReadSEMInfo Not Find 'SEMInfo'!");
        return fail("ReadSEMInfo");
    }
    // Zero stands for "not given": a missing member, one of the wrong type and a literal 0 are
    // treated alike below.
    uint32_t writeField = 0, mainField = 0, subField = 0, magnification = 0;
    {
        const SectionReader r{*semSection};
        r.Uint("WriteFieldSize", writeField);
        r.Uint("MainWriteFieldSize", mainField);
        r.Uint("SubWriteFieldSize", subField);
        r.Uint("Magnification", magnification);
    }
    // WriteFieldSize fills in for whichever of the two sizes is absent. With WriteFieldSize 500,
    // MainWriteFieldSize 2000 and no SubWriteFieldSize, main stays 2000 and sub becomes 500; with
    // WriteFieldSize alone, both become 500.
    if (mainField == 0)
        mainField = writeField;
    if (subField == 0)
        subField = writeField;
    if (mainField == 0 || subField == 0 || magnification == 0) {
        log->Write(LOG_ERROR, "CMarkFieldFile::ReadSEMInfo SEMInfo Is 0!");
        return fail("ReadSEMInfo");
    }
    const JsonValue* adjustSection = Section(doc, "ScanFieldAdjustInfo");
    if (!adjustSection) {
        log->Write(LOG_ERROR, "CMarkFieldFile::ReadScanFieldAdjustInfo Not Find 'ScanFieldAdjustInfo'!");
        return fail("ReadScanFieldAdjustInfo");
    }
    const JsonValue* exposureSection = Section(doc, "ExposureControlInfo");
    if (!exposureSection) {
        log->Write(LOG_ERROR, "CMarkFieldFile::ReadExposureControlInfo Not Find 'ExposureControlInfo'!");
        return fail("ReadExposureControlInfo");
    }
    const JsonValue* markSection = Section(doc, "MarkFieldInfo");
    if (!markSection) {
        log->Write(LOG_ERROR, "CMarkFieldFile::ReadMarkFieldInfo Not Find 'MarkFieldInfo'!");
        return fail("ReadMarkFieldInfo");
    }
    const SectionReader markReader{*markSection};
    uint32_t mode = 0;
    markReader.Uint("MarkMode", mode);
    const JsonValue* list = markReader.Find("MarkFieldList");
    // A missing list, or one that is no array, is not an error: it is read as having no marks.
    if (list && !list->IsArray())
        list = nullptr;
    if (list && list->Size() > MAX_LIST_ENTRIES) {
        log->Write(LOG_ERROR, "CMarkFieldFile::ReadMarkFieldInfo MarkFieldList Too Long! Count:%u", unsigned(list->Size()));
        return fail("ReadMarkFieldInfo");
    }
    // Only the low 16 bits count, as in the final cast. A missing mode and 65536 both give 0 and
    // are refused, while 65537 passes as mode 1.
    if (uint16_t(mode) == 0) {
        log->Write(LOG_ERROR, "CMarkFieldFile::ReadMarkFieldInfo Failed!");
        return fail("ReadMarkFieldInfo");
    }

    // ReadSEMInfo: the combination becomes current (its field sizes reach the adjustment and
    // the exposure parameters, which the next sections then start from).
    SEMItem sem;
    // The sub field size is also applied as WriteFieldSize; the file's own WriteFieldSize has
    // served only as the fallback above.
    sem.WriteFieldSize = int32_t(subField);
    sem.MainWriteFieldSize = int32_t(mainField);
    sem.SubWriteFieldSize = int32_t(subField);
    sem.Magnification = int32_t(magnification);
    m_pSEM->ApplySEMInfo(sem);

    // ReadScanFieldAdjustInfo
    ScanFieldModifyParam modify = m_pAdjust->GetScanFieldAdjustInfo().GetModifyParam();
    ScanFieldAdjustParam adjust = m_pAdjust->GetScanFieldAdjustInfo().GetAdjustParam();
    {
        const SectionReader r{*adjustSection};
        for (const auto& k : kModifyKeys)
            r.Double(k.name, modify.*k.member);
        for (const auto& k : kAdjustKeys)
            r.Double(k.name, adjust.*k.member);
    }
    m_pAdjust->SetScanFieldAdjustInfo(modify, adjust);

    // ReadExposureControlInfo
    ExposureControlInfo exposure = m_pExposure->GetExposureControlInfo().GetExposureControlInfo();
    {
        const SectionReader r{*exposureSection};
        for (const auto& k : kExposureKeys) {
            if (k.integer)
                r.Int(k.name, exposure.*k.integer);
            else
                r.Double(k.name, exposure.*k.real);
        }
    }
    m_pExposure->SetExposureControlInfo(exposure);

    // ReadMarkFieldInfo: entries by "ID", a later one replacing an earlier.
    MarkFieldMap points;
    if (list) {
        for (const JsonValue& element : list->GetArray()) {
            // One malformed entry is skipped rather than failing the file, because the managers
            // have already been changed at this point.
            if (!element.IsObject())
                continue;
            const SectionReader r{element};
            // A fresh item for each entry, so a member missing from the file keeps the default of
            // MarkFieldItem and not the value of the previous mark. Entries without a usable ID
            // share the default one, and the last of them remains.
            MarkFieldItem p;
            r.Uint("ID", p.ID);
            r.Uint("PointID", p.PointID);
            r.Double("IdealU", p.IdealU);
            r.Double("IdealV", p.IdealV);
            r.Double("RealU", p.RealU);
            r.Double("RealV", p.RealV);
            r.Float("SizeU", p.SizeU);
            r.Float("SizeV", p.SizeV);
            r.Uint("Resolution", p.Resolution);
            r.String("Attribute", p.Attribute);
            r.String("Comment", p.Comment);
            r.String("Options", p.Options);
            // Read through a 32-bit temporary, because Uint needs a uint32_t to store into. A
            // missing type becomes 0, and a larger value keeps its low 16 bits, so 65537 becomes
            // 1.
            uint32_t markType = 0;
            r.Uint("MarkType", markType);
            p.MarkType = uint16_t(markType);
            r.String("FilePath", p.FilePath);
            r.Uint("LayerID", p.LayerID);
            r.Double("Area", p.Area);
            r.Double("DoseFactor", p.DoseFactor);
            r.Int64("ShowType", p.ShowType);
            points[p.ID] = std::move(p);
        }
    }
    // Called even with an empty map, so a file without marks still passes on its mode.
    m_pMarks->LoadMarkField(int16_t(uint16_t(mode)), points);
    return true;
}

}  // namespace Travine
