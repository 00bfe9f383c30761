/*
 * Reads and builds small flat JSON objects, keeping the RapidJSON types inside the Impl structs.
 * The reader parses a text into a document once, and its typed getters then look members up there
 * without converting between kinds of number. The writers open the root object in their
 * constructor, append members as they are called and close the object in Finish, so Finish belongs
 * once, after the last member.
 */
#include "imaging/ImagingJson.h"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace Travine {

struct JsonObjectReader::Impl {
    rapidjson::Document doc;
    bool ok = false;

    // RapidJSON allows FindMember only on an object, so ok is tested first; before Parse or after
    // a failed one a lookup yields null.
    const rapidjson::Value* Member(const char* name) const
    {
        if (!ok)
            return nullptr;
        auto it = doc.FindMember(name);
        return it == doc.MemberEnd() ? nullptr : &it->value;
    }
};

JsonObjectReader::JsonObjectReader() : m_impl(std::make_unique<Impl>()) {}
JsonObjectReader::~JsonObjectReader() = default;

bool JsonObjectReader::Parse(const std::string& text)
{
    // Full precision rounds a decimal text to the nearest double, which the shortest-form doubles
    // of CompactJsonWriter need to come back unchanged.
    m_impl->doc.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseNanAndInfFlag>(text.data(), text.size());
    m_impl->ok = !m_impl->doc.HasParseError() && m_impl->doc.IsObject();
    return m_impl->ok;
}

bool JsonObjectReader::Fraction(const char* name, double& value) const
{
    const rapidjson::Value* v = m_impl->Member(name);
    if (!v || !v->IsDouble())
        return false;
    value = v->GetDouble();
    return true;
}

std::optional<uint64_t> JsonObjectReader::Unsigned(const char* name) const
{
    const rapidjson::Value* v = m_impl->Member(name);
    if (!v || !v->IsUint64())
        return std::nullopt;
    return v->GetUint64();
}

std::optional<int64_t> JsonObjectReader::Integer(const char* name) const
{
    const rapidjson::Value* v = m_impl->Member(name);
    // 9223372036854775808 is one above the signed range: it yields nothing here, while Unsigned
    // returns it.
    if (!v || !v->IsInt64())
        return std::nullopt;
    return v->GetInt64();
}

struct CompactJsonWriter::Impl {
    // Declared before writer, which is constructed on it.
    rapidjson::StringBuffer buffer;
    // Non-finite values are written as NaN / Infinity, which the reader accepts back.
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                      rapidjson::kWriteNanAndInfFlag>
        writer{buffer};
};

CompactJsonWriter::CompactJsonWriter() : m_impl(std::make_unique<Impl>())
{
    m_impl->writer.StartObject();
}
CompactJsonWriter::~CompactJsonWriter() = default;

void CompactJsonWriter::Double(const char* name, double value)
{
    m_impl->writer.Key(name);
    m_impl->writer.Double(value);
}

void CompactJsonWriter::Unsigned(const char* name, uint64_t value)
{
    m_impl->writer.Key(name);
    m_impl->writer.Uint64(value);
}

std::string CompactJsonWriter::Finish()
{
    // Closes the object opened in the constructor; the text is incomplete JSON until then.
    m_impl->writer.EndObject();
    return std::string(m_impl->buffer.GetString(), m_impl->buffer.GetSize());
}

struct PrettyJsonWriter::Impl {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer{buffer};
};

PrettyJsonWriter::PrettyJsonWriter() : m_impl(std::make_unique<Impl>())
{
    m_impl->writer.SetIndent(' ', 4);
    m_impl->writer.StartObject();
}
PrettyJsonWriter::~PrettyJsonWriter() = default;

void PrettyJsonWriter::Integer(const char* name, int64_t value)
{
    m_impl->writer.Key(name);
    m_impl->writer.Int64(value);
}

std::string PrettyJsonWriter::Finish()
{
    m_impl->writer.EndObject();
    return std::string(m_impl->buffer.GetString(), m_impl->buffer.GetSize());
}

}  // namespace Travine
