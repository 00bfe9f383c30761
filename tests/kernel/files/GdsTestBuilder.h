/*
 * Assembles a GDSII stream in memory by appending records to one string. The static encoders turn
 * values into big-endian payloads without touching that string; Rec puts a header in front of a
 * payload, and the element helpers chain Rec calls in the order the GDSII grammar expects. Order
 * and nesting are left to the caller: a well-formed library needs Head, then Struct, elements and
 * EndStr, then EndLib, while skipping or swapping calls gives a malformed stream.
 */
#pragma once
// Builds GDSII streams record by record for the reader's tests and benchmark, including records
// no writer would produce.

#include "gdsii/GdsRecordWriter.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace gdstest {

class GdsBuilder {
public:
    std::string bytes;

    // Keeps the low 16 bits of a value, so 600 becomes 02 58, and 40000 becomes 9C 40, which a
    // signed reader sees as -25536.
    static std::string I16(std::initializer_list<int> values)
    {
        std::string s;
        for (int v : values) {
            s += static_cast<char>((v >> 8) & 0xFF);
            s += static_cast<char>(v & 0xFF);
        }
        return s;
    }
    static std::string I32(const std::vector<int32_t>& values)
    {
        std::string s;
        s.reserve(values.size() * 4);
        for (int32_t v : values) {
            // Shifting the unsigned form makes negatives come out as two's complement: -2 gives FF
            // FF FF FE.
            const uint32_t u = static_cast<uint32_t>(v);
            s += static_cast<char>(u >> 24);
            s += static_cast<char>(u >> 16);
            s += static_cast<char>(u >> 8);
            s += static_cast<char>(u);
        }
        return s;
    }
    static std::string Real(double v)
    {
        const auto r = Travine::ToGdsReal(v);
        return std::string(r.begin(), r.end());
    }
    // GDSII records have even length, so "LIB" gains a zero byte while "ring" stays at four.
    static std::string Str(std::string text)
    {
        if (text.size() % 2)
            text += '\0';
        return text;
    }

    // The stored length includes the four header bytes: Rec(0x0D02, I16({3})) gives 00 06 0D 02 00
    // 03. Data must stay within 65531 bytes for the length to match, and odd data is not padded
    // here.
    GdsBuilder& Rec(uint16_t code, const std::string& data = {})
    {
        const size_t length = 4 + data.size();
        bytes += static_cast<char>(length >> 8);
        bytes += static_cast<char>(length & 0xFF);
        bytes += static_cast<char>(code >> 8);
        bytes += static_cast<char>(code & 0xFF);
        bytes += data;
        return *this;
    }

    // HEADER, BGNLIB (year value as stored, 5-31 12:34:56), LIBNAME, and UNITS unless dbUnit is 0.
    GdsBuilder& Head(double dbUnit = 1e-9, int year = 124)
    {
        Rec(0x0002, I16({600}));
        Rec(0x0102, I16({year, 5, 31, 12, 34, 56, year, 5, 31, 12, 34, 56}));
        Rec(0x0206, Str("LIB"));
        // UNITS holds the database unit in user units, then in metres; 1e-9 gives 0.001 and 1e-9.
        if (dbUnit > 0)
            Rec(0x0305, Real(dbUnit / 1e-6) + Real(dbUnit));
        return *this;
    }
    GdsBuilder& RefLibs(const std::string& first)
    {
        std::string data(90, '\0');
        // Overwrites the front of the zeros, so the payload stays at 90 bytes for names up to that
        // length.
        data.replace(0, first.size(), first);
        return Rec(0x1F06, data);
    }
    GdsBuilder& Struct(const std::string& name)
    {
        Rec(0x0502, I16({124, 5, 31, 12, 34, 56, 124, 5, 31, 12, 34, 56}));
        return Rec(0x0606, Str(name));
    }
    GdsBuilder& EndStr() { return Rec(0x0700); }
    GdsBuilder& EndLib() { return Rec(0x0400); }

    // The flat x, y list is written as given: the caller repeats the first point to close the
    // ring.
    GdsBuilder& Boundary(int layer, const std::vector<int32_t>& xy)
    {
        return Rec(0x0800).Rec(0x0D02, I16({layer})).Rec(0x0E02, I16({0})).Rec(0x1003, I32(xy)).Rec(0x1100);
    }
    GdsBuilder& Path(int layer, int32_t width, int type, const std::vector<int32_t>& xy)
    {
        return Rec(0x0900).Rec(0x0D02, I16({layer})).Rec(0x0E02, I16({0})).Rec(0x2102, I16({type}))
            .Rec(0x0F03, I32({width})).Rec(0x1003, I32(xy)).Rec(0x1100);
    }
    // A path of type 4 with its BGNEXTN and ENDEXTN.
    GdsBuilder& PathExt(int layer, int32_t width, int32_t begin, int32_t end, const std::vector<int32_t>& xy)
    {
        return Rec(0x0900).Rec(0x0D02, I16({layer})).Rec(0x0E02, I16({0})).Rec(0x2102, I16({4}))
            .Rec(0x0F03, I32({width})).Rec(0x3003, I32({begin})).Rec(0x3103, I32({end})).Rec(0x1003, I32(xy))
            .Rec(0x1100);
    }
    // Without boxType the BOXTYPE record, which the grammar requires, is left out.
    GdsBuilder& Box(int layer, const std::vector<int32_t>& xy, bool boxType = false)
    {
        Rec(0x2D00).Rec(0x0D02, I16({layer}));
        if (boxType)
            Rec(0x2E02, I16({0}));
        return Rec(0x1003, I32(xy)).Rec(0x1100);
    }
    GdsBuilder& SRef(const std::string& name, int32_t x, int32_t y, int strans = -1, double mag = 1.0,
                     double angle = 0.0)
    {
        Rec(0x0A00).Rec(0x1206, Str(name));
        Placement(strans, mag, angle);
        return Rec(0x1003, I32({x, y})).Rec(0x1100);
    }
    // The list holds the origin, then the points reached after all columns and after all rows: 2
    // columns 10 apart and 3 rows 20 apart from the origin give {0, 0, 20, 0, 0, 60}.
    GdsBuilder& ARef(const std::string& name, int columns, int rows, const std::vector<int32_t>& xy, int strans = -1,
                     double mag = 1.0, double angle = 0.0)
    {
        Rec(0x0B00).Rec(0x1206, Str(name));
        Placement(strans, mag, angle);
        return Rec(0x1302, I16({columns, rows})).Rec(0x1003, I32(xy)).Rec(0x1100);
    }
    GdsBuilder& Text(int layer, const std::string& text)
    {
        return Rec(0x0C00).Rec(0x0D02, I16({layer})).Rec(0x1602, I16({0})).Rec(0x1003, I32({0, 0}))
            .Rec(0x1906, Str(text)).Rec(0x1100);
    }
    GdsBuilder& Node(int layer, const std::vector<int32_t>& xy)
    {
        return Rec(0x1500).Rec(0x0D02, I16({layer})).Rec(0x2A02, I16({0})).Rec(0x1003, I32(xy)).Rec(0x1100);
    }

private:
    // Must run between the name and the coordinates. A negative strans drops all three records, so
    // the reflection bit is passed as 32768.
    void Placement(int strans, double mag, double angle)
    {
        if (strans < 0)
            return;
        Rec(0x1A01, I16({strans}));
        Rec(0x1B05, Real(mag));
        Rec(0x1C05, Real(angle));
    }
};

}  // namespace gdstest
