#pragma once
// Values and conditions of the table-binding layer. A condition is SQL text with '?' in place of
// every value plus the list of values: values are always bound, never spliced into the text.

#include <concepts>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace Travine::Orm {

// NULL, a 64-bit integer (unsigned members are stored bit for bit), a double or a text.
using Value = std::variant<std::monostate, int64_t, double, std::string>;

template <std::integral T>
Value MakeValue(T v)
{
    return Value(static_cast<int64_t>(v));
}
inline Value MakeValue(double v) { return Value(v); }
inline Value MakeValue(std::string v) { return Value(std::move(v)); }
inline Value MakeValue(const char* v) { return Value(std::string(v)); }
inline Value MakeValue(Value v) { return v; }

// Integer content of a value: integers as they are, doubles truncated, texts and NULL 0.
int64_t ToInt64(const Value& v);
// Text content of a value: texts as they are, anything else empty.
std::string ToText(const Value& v);

// A WHERE clause. An empty condition matches every row.
struct Expr {
    std::string sql;
    std::vector<Value> params;

    bool Empty() const { return sql.empty(); }
};

// Both conditions must hold.
Expr operator&&(const Expr& a, const Expr& b);

// A column of a table, named by one of the code's own literals (quoted in the SQL).
class Col {
public:
    explicit Col(std::string name) : m_name(std::move(name)) {}

    template <class T>
    Expr operator==(T v) const { return Compare("=", MakeValue(std::move(v))); }
    template <class T>
    Expr operator!=(T v) const { return Compare("!=", MakeValue(std::move(v))); }
    template <class T>
    Expr operator>(T v) const { return Compare(">", MakeValue(std::move(v))); }

private:
    Expr Compare(const char* op, Value v) const;
    std::string m_name;
};

// Quotes an identifier for SQL ("name", with inner quotes doubled).
std::string QuoteName(const std::string& name);

}  // namespace Travine::Orm
