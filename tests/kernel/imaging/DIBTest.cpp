// CDIB: the bytes it writes, what it reads back, and the malformed files it refuses before
// taking memory for them.

#include "imaging/DIB.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

namespace Travine {
namespace {

// Reads four bytes with the lowest first, so 36 00 00 00 (hex) gives 54. The cast to uint8_t comes
// first because a signed char of 0x80 or more would otherwise spread its sign over the higher
// bytes. The caller must make sure that at + 3 lies inside the string.
uint32_t U32(const std::string& s, size_t at)
{
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}

// The inverse of U32: overwrites four bytes in place and never lengthens the string, so at + 4
// must not exceed its size.
void Put32(std::string& s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + size_t(i)] = char(uint8_t(v >> (8 * i)));
}

std::string Written(const CDIB& dib)
{
    std::ostringstream out;
    EXPECT_TRUE(dib.WriteFile(out));
    return out.str();
}

// A w x h image of the given bit count whose pixel bytes count up.
std::string Sample(int32_t w, int32_t h, uint16_t bits)
{
    CDIB dib;
    EXPECT_TRUE(dib.NewFile(w, h, bits));
    // Values wrap at 256, and neighbouring rows start 31 apart, so swapped or shifted rows change
    // the bytes. GetLineBit() serves here as the number of bytes in a row.
    for (int32_t r = 0; r < h; ++r)
        for (uint32_t i = 0; i < dib.GetLineBit(); ++i)
            dib.Row(r)[i] = uint8_t(r * 31 + int(i));
    return Written(dib);
}

TEST(DIB, WrittenBytesOfA32BitImage)
{
    const std::string bytes = Sample(512, 512, 32);
    // 54 header bytes plus 512 * 512 * 4 = 1048576 pixel bytes.
    ASSERT_EQ(bytes.size(), 1048630u);
    EXPECT_EQ(bytes.substr(0, 2), "BM");
    EXPECT_EQ(U32(bytes, 2), 1048630u);  // file size
    EXPECT_EQ(U32(bytes, 6), 0u);        // reserved
    EXPECT_EQ(U32(bytes, 10), 54u);      // pixel offset
    EXPECT_EQ(U32(bytes, 14), 40u);
    EXPECT_EQ(U32(bytes, 18), 512u);
    EXPECT_EQ(U32(bytes, 22), 512u);
    EXPECT_EQ(U32(bytes, 26), 1u | 32u << 16);  // planes, bit count
    for (size_t at = 30; at < 54; at += 4)
        EXPECT_EQ(U32(bytes, at), 0u) << at;   // compression, image size, resolutions, colours
}

TEST(DIB, ReadBackGivesTheSameBytesAndPalette)
{
    // Seven pixels make rows that need filling up to a multiple of four bytes: at 24 bits, 21
    // bytes become 24.
    for (const uint16_t bits : {1, 4, 8, 16, 24, 32}) {
        SCOPED_TRACE(bits);
        std::string bytes = Sample(7, 3, bits);
        const uint32_t entries = bits <= 8 ? 1u << bits : 0u;
        EXPECT_EQ(U32(bytes, 10), 54 + 4 * entries);
        EXPECT_EQ(U32(bytes, 46), entries);  // colours used
        // Entry 5 starts at 54 + 20 = 74 and is stored blue, green, red. Changing it before the
        // read shows that the palette comes from the file and survives rewriting.
        if (bits == 8)
            bytes[54 + 4 * 5 + 0] = 10, bytes[54 + 4 * 5 + 1] = 20, bytes[54 + 4 * 5 + 2] = 30;
        std::istringstream in(bytes);
        CDIB dib;
        ASSERT_TRUE(dib.ReadFile(in));
        EXPECT_EQ(dib.Width(), 7);
        EXPECT_EQ(dib.Height(), 3);
        EXPECT_EQ(dib.PaletteSize(), int32_t(entries));
        EXPECT_EQ(dib.Palette().Entries.size(), entries);
        EXPECT_EQ(Written(dib), bytes);
        if (bits == 8) {
            EXPECT_EQ(dib.Palette().Version, 0x300);
            EXPECT_EQ(dib.Palette().Entries[5].Red, 30);
            EXPECT_EQ(dib.Palette().Entries[5].Blue, 10);
        }
    }
    CDIB empty;
    std::ostringstream out;
    EXPECT_FALSE(empty.WriteFile(out));
    EXPECT_EQ(empty.GetLineBit(), 0u);
    EXPECT_FALSE(empty.NewFile(4, 4, 12));
    EXPECT_FALSE(empty.NewFile(0, 4, 24));
}

TEST(DIB, MalformedFilesAreRefused)
{
    const std::string good = Sample(4, 4, 24);
    auto with = [&](size_t at, uint32_t v) {
        std::string s = good;
        Put32(s, at, v);
        return s;
    };
    std::string notBm = good;
    notBm[1] = 'A';
    std::string v5 = good;  // a 124-byte info header
    // The 84 extra bytes grow the info header from 40 to 124, and the pixel offset moves along to
    // 14 + 124 = 138, so it still points at the pixels.
    Put32(v5, 14, 124);
    v5.insert(54, std::string(84, '\0'));
    Put32(v5, 10, 138);
    std::string eightBit = Sample(4, 4, 8);
    // 300 entries of four bytes would end at 54 + 1200 = 1254, far beyond the pixel offset.
    std::string bigTable = with(46, 300);  // 300 colours in a 24-bit file at offset 54
    std::string shortTable = eightBit;
    shortTable.resize(54 + 100);
    // Only 100 of the 1024 palette bytes remain. The offset is set to the new file size, so it
    // does not point past the end.
    Put32(shortTable, 10, 54 + 100);
    std::string shortPixels = good;
    shortPixels.resize(good.size() - 1);
    std::string bitsBig = good;
    Put32(bitsBig, 28, 1u | 12u << 16);
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"type", notBm},
        {"info 124", v5},
        {"offset 53", with(10, 53)},
        {"offset past end", with(10, uint32_t(good.size()) + 1)},
        {"compressed", with(30, 1)},
        {"bit count 12", bitsBig},
        {"8 bit table over 256", [&] { std::string s = eightBit; Put32(s, 46, 257); return s; }()},
        {"table past offset", bigTable},
        {"table cut", shortTable},
        {"pixels cut", shortPixels},
        {"image size past end", with(34, 1u << 30)},
        {"image size short", with(34, 4)},
        {"width 0", with(18, 0)},
        {"width negative", with(18, uint32_t(-4))},
        {"height 0", with(22, 0)},
        {"top-down", with(22, uint32_t(-4))},
        {"width huge", with(18, 0x7fffffff)},
        {"short", good.substr(0, 30)},
        {"empty", ""},
    };
    // A refused read must also leave the object without an image, hence the checks for size 0 and
    // a null row.
    for (const Case& c : cases) {
        std::istringstream in(c.bytes);
        CDIB dib;
        EXPECT_FALSE(dib.ReadFile(in)) << c.name;
        EXPECT_EQ(dib.ImageSize(), 0u) << c.name;
        EXPECT_EQ(dib.Row(0), nullptr) << c.name;
    }
    // The caller's limits: edge and expected size.
    std::istringstream small(good);
    // The same object takes all three reads, so the last also shows that a refusal does not block
    // a later success. Edge 3 is too small for a 4 x 4 image, 4 and 5 do not match its size, and
    // an edge of exactly 4 is accepted.
    CDIB dib;
    EXPECT_FALSE(dib.ReadFile(small, 3));
    std::istringstream wrong(good);
    EXPECT_FALSE(dib.ReadFile(wrong, 4096, 4, 5));
    std::istringstream right(good);
    EXPECT_TRUE(dib.ReadFile(right, 4, 4, 4));
}

}  // namespace
}  // namespace Travine
