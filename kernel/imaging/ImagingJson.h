#pragma once
// The small JSON texts of the imaging settings and the coordinate correction: flat objects of
// numbers, read and written through RapidJSON (locale-independent in both directions).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Travine {

// Reads one flat JSON object. Parse is false for text that is no JSON or whose root is not
// an object; the getters then find nothing.
class JsonObjectReader {
public:
    JsonObjectReader();
    ~JsonObjectReader();
    bool Parse(const std::string& text);

    // Stores the member into value when it holds a number written with a fraction or an
    // exponent; an integer literal, another type or a missing member leaves value alone.
    bool Fraction(const char* name, double& value) const;
    // The member as an unsigned integer (a literal without sign, fraction or exponent that
    // fits 64 bits); nothing otherwise.
    std::optional<uint64_t> Unsigned(const char* name) const;
    // The member as a signed integer that fits 64 bits; nothing otherwise.
    std::optional<int64_t> Integer(const char* name) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Builds one flat JSON object, members in call order. Compact: no white space. Doubles are the
// shortest text that reads back to the same value and always carry a fraction or an exponent
// (0.0, 5.0, 1e30).
class CompactJsonWriter {
public:
    CompactJsonWriter();
    ~CompactJsonWriter();
    void Double(const char* name, double value);
    void Unsigned(const char* name, uint64_t value);
    std::string Finish();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Builds one flat object of integers as RapidJSON's pretty writer lays it out: one member per
// line, four spaces of indent, a blank after each colon.
class PrettyJsonWriter {
public:
    PrettyJsonWriter();
    ~PrettyJsonWriter();
    void Integer(const char* name, int64_t value);
    std::string Finish();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace Travine
