/*
 * Builds conditions as SQL text plus bound values, keeping both in step: the n-th '?' of the text
 * belongs to the n-th entry of params.
 */
#include "exposure_db/orm/OrmValue.h"

namespace Travine::Orm {

int64_t ToInt64(const Value& v)
{
    if (const auto* i = std::get_if<int64_t>(&v))
        return *i;
    if (const auto* d = std::get_if<double>(&v))
        return static_cast<int64_t>(*d);
    return 0;
}

std::string ToText(const Value& v)
{
    if (const auto* s = std::get_if<std::string>(&v))
        return *s;
    return {};
}

Expr operator&&(const Expr& a, const Expr& b)
{
    if (a.Empty())
        return b;
    if (b.Empty())
        return a;
    Expr out;
    out.sql = "(" + a.sql + ") AND (" + b.sql + ")";
    out.params = a.params;
    // b's values go behind a's because its placeholders stand behind a's in the joined text.
    out.params.insert(out.params.end(), b.params.begin(), b.params.end());
    return out;
}

Expr Col::Compare(const char* op, Value v) const
{
    Expr out;
    out.sql = QuoteName(m_name) + " " + op + " ?";
    out.params.push_back(std::move(v));
    return out;
}

std::string QuoteName(const std::string& name)
{
    std::string out = "\"";
    for (char c : name) {
        // An inner quote is written twice, so a"b comes out as "a""b".
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace Travine::Orm
