/*
 * Writes a proposed set of layer export parameters as JSON and reads such a text back into
 * parameters. Most real numbers travel as JSON strings with a fixed '.' separator, so the process
 * locale cannot change them. The reading side starts from the defaults and replaces a value when
 * its key is present with a usable type and range. Text that holds no number fails the whole read,
 * but only after the remaining keys have been looked at. The export area and layer size are
 * derived last, from the values accepted before.
 */
#include "files/EDFLayerParam.h"

#include "Common/Log/KernelLog.h"
#include "files/ConversionUtils.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace Travine {

namespace {

constexpr double kPi = 3.14159265358979323846;

// "%f" without the process locale: six decimals, '.' as the separator.
std::string FixedText(double value)
{
    // Room for the longest result: the largest double has 309 digits before the point, plus a
    // sign, the point and six decimals.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, 6);
    if (res.ec != std::errc())
        return "0.000000";
    return std::string(buf, res.ptr);
}

// std::from_chars accepts neither leading blanks nor a plus sign, so both are taken off first: "
// +5" becomes "5".
std::string TrimmedNumberText(const std::string& text)
{
    std::string t = text;
    TrimSpaces(t);
    if (!t.empty() && t[0] == '+')
        t.erase(0, 1);
    return t;
}

// A field size under 1 nm has an integer part of 0, which the grid counts divide by.
bool IsFieldSize(double value)
{
    return value >= 1.0;
}

// The number must fill the whole text: "1e3" gives 1000, while "12abc", an empty text and a value
// too large for a double give nullopt. from_chars also reads "inf" and "nan", which the isfinite
// test refuses.
std::optional<double> ParseReal(const std::string& text)
{
    std::string t = TrimmedNumberText(text);
    double value = 0.0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), value);
    if (t.empty() || res.ec != std::errc() || res.ptr != t.data() + t.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Accepts whole decimal numbers only: "100.0" is refused because parsing stops at the point. The
// 64-bit result lets the caller see values above the 32-bit range and judge them itself.
std::optional<int64_t> ParseInteger(const std::string& text)
{
    std::string t = TrimmedNumberText(text);
    int64_t value = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), value, 10);
    if (t.empty() || res.ec != std::errc() || res.ptr != t.data() + t.size())
        return std::nullopt;
    return value;
}

// Reads members of one JSON object and remembers whether any text failed to parse. It keeps
// references, so the object and the text must outlive it. An absent key or another JSON type is no
// failure and leaves the field alone.
class ParamReader {
public:
    ParamReader(const rapidjson::Value& object, const std::string& text) : m_object(object), m_text(text) {}

    bool Failed() const { return m_failed; }

    template <typename T>
    void Bool(const char* key, T& field)
    {
        auto it = m_object.FindMember(key);
        if (it != m_object.MemberEnd() && it->value.IsBool())
            field = it->value.GetBool();
    }

    void Unsigned(const char* key, uint32_t& field)
    {
        auto it = m_object.FindMember(key);
        // A negative number, a fraction or a number above 4294967295 is not a Uint and leaves the
        // field unchanged.
        if (it != m_object.MemberEnd() && it->value.IsUint())
            field = it->value.GetUint();
    }

    // A real given as text; nullopt when absent or of another JSON type, a failure when the
    // text holds no number.
    std::optional<double> RealText(const char* key)
    {
        auto it = m_object.FindMember(key);
        if (it == m_object.MemberEnd() || !it->value.IsString())
            return std::nullopt;
        auto value = ParseReal(it->value.GetString());
        if (!value)
            Fail(key);
        return value;
    }

    std::optional<int64_t> IntegerText(const char* key)
    {
        auto it = m_object.FindMember(key);
        if (it == m_object.MemberEnd() || !it->value.IsString())
            return std::nullopt;
        auto value = ParseInteger(it->value.GetString());
        if (!value)
            Fail(key);
        return value;
    }

private:
    void Fail(const char* key)
    {
        // Stays set once raised; reading goes on, so each bad key gets its own log line.
        m_failed = true;
        CKernelLog::GetInstance()->Write(LOG_ERROR, "EDFLayerParamFromJson Value Is Not A Number! Key:%s, Json:%s",
                                         key, m_text.c_str());
    }

    const rapidjson::Value& m_object;
    const std::string& m_text;
    bool m_failed = false;
};

}  // namespace

// Box and field sizes come from the proposal, the remaining parameters from a default
// EDFLayerParam. Keys and value types must match what EDFLayerParamFromJson looks for, since it
// passes over a value of another type without an error.
std::string EDFLayerParamToJson(const EDFLayerParamProposal& proposal)
{
    const EDFLayerParam defaults;
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    auto text = [&](const char* key, const std::string& value) {
        w.Key(key);
        w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    };
    w.StartObject();
    w.Key("LayerID");
    w.Uint(proposal.LayerID);
    text("LayerName", "Layer" + std::to_string(proposal.LayerID));
    text("AllLayerBoxXMin", FixedText(proposal.BoxXMin));
    text("AllLayerBoxYMin", FixedText(proposal.BoxYMin));
    text("AllLayerBoxXMax", FixedText(proposal.BoxXMax));
    text("AllLayerBoxYMax", FixedText(proposal.BoxYMax));
    w.Key("MagnificationType");
    w.Uint(defaults.MagnificationType);
    text("Scale", FixedText(defaults.Scale));
    w.Key("MirrorType");
    w.Uint(defaults.MirrorType);
    text("Resize", FixedText(defaults.Resize));
    w.Key("Rotation");
    // Stored in radians but written as whole degrees, with any fraction cut off; the reader takes
    // this key as an unsigned integer.
    w.Int(static_cast<int>(std::trunc(defaults.Rotation * 180.0 / kPi)));
    w.Key("IsReverseTone");
    w.Bool(defaults.IsReverseTone);
    // The reader looks for exactly this spelling, so the key can change only in both places at
    // once.
    w.Key("IsShotModulatio");
    w.Bool(defaults.IsShotModulation);
    w.Key("IsOutline");
    w.Bool(defaults.IsOutline);
    text("MainFieldSizeX", FixedText(proposal.MainFieldSize));
    text("MainFieldSizeY", FixedText(proposal.MainFieldSize));
    text("MainFieldDAC", std::to_string(defaults.MainFieldDAC));
    text("SubFieldSizeX", FixedText(proposal.SubFieldSize));
    text("SubFieldSizeY", FixedText(proposal.SubFieldSize));
    text("SubFieldDAC", std::to_string(defaults.SubFieldDAC));
    text("TrapezoidBeamSize", FixedText(defaults.TrapezoidBeamSize));
    // DAC steps divided by field size: 50000 steps over a field of 100000 give 0.500000.
    text("MFStepPerNano", FixedText(static_cast<double>(defaults.MainFieldDAC) / proposal.MainFieldSize));
    text("SFStepPerNano", FixedText(static_cast<double>(defaults.SubFieldDAC) / proposal.SubFieldSize));
    w.Key("IsDataCompression");
    w.Bool(defaults.IsDataCompression);
    w.Key("CutDirection");
    w.Uint(defaults.CutDirection);
    w.Key("IsAutoResizeWindow");
    w.Bool(defaults.IsAutoResizeWindow);
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

bool EDFLayerParamFromJson(const std::string& text, EDFLayerParamText& out)
{
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "EDFLayerParamFromJson JSON Parse Failed! Json:%s", text.c_str());
        return false;
    }
    ParamReader r(doc, text);
    // Filled locally and copied to out at the very end, so a failed read leaves the caller's
    // parameters untouched.
    EDFLayerParamText result;
    EDFLayerParam& p = result.Param;
    bool isClipping = false;
    double box[4] = {0, 0, 0, 0};
    double window[4] = {0, 0, 0, 0};

    r.Unsigned("LayerID", result.LayerID);
    r.Bool("IsClippingWindow", isClipping);
    static const char* const kBoxKeys[] = {"LayerBoxXMin", "LayerBoxYMin", "LayerBoxXMax", "LayerBoxYMax"};
    // The proposal names its box "AllLayerBox...": a proposal handed back as it came keeps
    // its box, and an edited "LayerBox..." edge wins over it.
    static const char* const kProposalBoxKeys[] = {"AllLayerBoxXMin", "AllLayerBoxYMin", "AllLayerBoxXMax",
                                                   "AllLayerBoxYMax"};
    static const char* const kWindowKeys[] = {"WindowXMin", "WindowYMin", "WindowXMax", "WindowYMax"};
    for (int i = 0; i < 4; ++i) {
        // The proposal's key is tried when the edited one is absent or unusable. An edited text
        // that is no number has already marked the read as failed, so the fallback does not rescue
        // it.
        if (auto v = r.RealText(kBoxKeys[i]))
            box[i] = *v;
        else if (auto proposed = r.RealText(kProposalBoxKeys[i]))
            box[i] = *proposed;
    }
    for (int i = 0; i < 4; ++i)
        if (auto v = r.RealText(kWindowKeys[i]))
            window[i] = *v;
    r.Unsigned("MagnificationType", p.MagnificationType);
    // A number outside its range is not an error: the default stays and the read can still
    // succeed. Scale "0" is passed over this way, as is Resize "50", while Scale "abc" fails the
    // read.
    if (auto v = r.RealText("Scale"); v && IsGreaterBeyondTolerance(*v, 0.0))
        p.Scale = *v;
    r.Unsigned("MirrorType", p.MirrorType);
    if (auto v = r.RealText("Resize"); v && IsNotLessWithinTolerance(*v, -32.0) && IsNotGreaterWithinTolerance(*v, 32.0))
        p.Resize = *v;
    uint32_t degrees = 0;
    bool hasRotation = false;
    {
        auto it = doc.FindMember("Rotation");
        // Only whole, non-negative degrees count: 90 becomes about 1.5708 radians, while -90 or
        // 90.5 keeps the default.
        if (it != doc.MemberEnd() && it->value.IsUint()) {
            degrees = it->value.GetUint();
            hasRotation = true;
        }
    }
    if (hasRotation)
        p.Rotation = degrees * kPi / 180.0;
    r.Bool("IsReverseTone", p.IsReverseTone);
    r.Bool("IsShotModulatio", p.IsShotModulation);
    r.Bool("IsOutline", p.IsOutline);
    if (auto v = r.RealText("MainFieldSizeX"); v && IsFieldSize(*v))
        p.MainFieldWidth = *v;
    if (auto v = r.RealText("MainFieldSizeY"); v && IsFieldSize(*v))
        p.MainFieldHeight = *v;
    // The range is checked before the cast, which would otherwise wrap: "5000000000" fits int64_t
    // but not uint32_t, so the default stays.
    if (auto v = r.IntegerText("MainFieldDAC"); v && *v >= 1 && *v <= std::numeric_limits<uint32_t>::max())
        p.MainFieldDAC = static_cast<uint32_t>(*v);
    if (auto v = r.RealText("SubFieldSizeX"); v && IsFieldSize(*v))
        p.SubFieldWidth = *v;
    if (auto v = r.RealText("SubFieldSizeY"); v && IsFieldSize(*v))
        p.SubFieldHeight = *v;
    if (auto v = r.IntegerText("SubFieldDAC"); v && *v >= 1 && *v <= std::numeric_limits<uint32_t>::max())
        p.SubFieldDAC = static_cast<uint32_t>(*v);
    if (auto v = r.RealText("TrapezoidBeamSize"); v && IsNotLessWithinTolerance(*v, 0.5) && IsNotGreaterWithinTolerance(*v, 1.0))
        p.TrapezoidBeamSize = *v;
    if (auto v = r.RealText("MFStepPerNano"))
        p.MFStepPerNano = static_cast<float>(*v);
    if (auto v = r.RealText("SFStepPerNano"))
        p.SFStepPerNano = static_cast<float>(*v);
    r.Bool("IsDataCompression", p.IsDataCompression);
    r.Unsigned("CutDirection", p.CutDirection);
    r.Bool("IsAutoResizeWindow", p.IsAutoResizeWindow);
    r.Bool("IsAllParamSame", result.IsAllParamSame);
    // Checked once after all keys, and before anything is derived from the values.
    if (r.Failed())
        return false;

    // With clipping, the area is the overlap of box and window: 0 to 100 against 20 to 150 leaves
    // 20 to 100. Without it, the window values are ignored.
    if (isClipping) {
        p.AreaXMin = std::max(box[0], window[0]);
        p.AreaYMin = std::max(box[1], window[1]);
        p.AreaXMax = std::min(box[2], window[2]);
        p.AreaYMax = std::min(box[3], window[3]);
    } else {
        p.AreaXMin = box[0];
        p.AreaYMin = box[1];
        p.AreaXMax = box[2];
        p.AreaYMax = box[3];
    }
    // Comes after the area, magnification and scale are final: a width of 80 at magnification 2
    // and scale 1.5 gives 240.
    p.LayerWidth = (p.AreaXMax - p.AreaXMin) * p.MagnificationType * p.Scale;
    p.LayerHeight = (p.AreaYMax - p.AreaYMin) * p.MagnificationType * p.Scale;
    out = result;
    return true;
}

}  // namespace Travine
