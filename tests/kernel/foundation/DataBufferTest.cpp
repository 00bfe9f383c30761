/*
 * Exercises a growable buffer that holds two separate arrays, one of bytes and one of 16-bit
 * words, chosen by a kind argument. Append adds bytes and enlarges the block when needed, Reserve
 * zeroes the contents and sets the count, SetSize changes the count or the block, and EraseFront
 * drops elements from the start. Count and capacity are checked separately because one can change
 * without the other.
 */
#include "foundation/DataBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace Travine;

namespace {

// The default fill is not zero, so appended data stands out from the zeroed rest of a block.
std::vector<uint8_t> Bytes(size_t n, uint8_t fill = 0xAB)
{
    return std::vector<uint8_t>(n, fill);
}

bool AllZero(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

}  // namespace

TEST(DataBuffer, FirstAppendTakesTheFirstAllocationSizeZeroFilled)
{
    CDataBuffer buffer;
    EXPECT_EQ(buffer.GetData(), nullptr);
    const auto data = Bytes(10);
    ASSERT_TRUE(buffer.Append(data.data(), 10));
    EXPECT_EQ(buffer.GetCapacity(), 2048u);
    EXPECT_EQ(buffer.GetSize(), 10u);
    EXPECT_EQ(std::memcmp(buffer.GetData(), data.data(), 10), 0);
    EXPECT_TRUE(AllZero(buffer.GetData() + 10, 2038));
}

TEST(DataBuffer, GrowthRule)
{
    // The size needed is doubled, not the old capacity: 100 bytes in a 64-byte buffer give 200.
    // With 60 + 2000 = 2060 the double, 4120, would pass the limit of 4096, so the block is
    // exactly 2060.
    const struct {
        const char* name;
        uint32_t first, limit;
        uint32_t before, append;
        uint32_t capacity;
    } cases[] = {
        {"past the capacity: exactly what is needed", 2048, 2048, 2000, 100, 2100},
        {"needed equal to the capacity also grows", 2048, 2048, 2000, 48, 2048},
        {"small buffer doubles below the limit", 64, 4096, 0, 100, 200},
        {"fits: no reallocation", 2048, 2048, 100, 100, 2048},
        {"doubling stops at the limit", 64, 4096, 60, 2000, 2060},
    };
    for (const auto& c : cases) {
        CDataBuffer buffer(c.first, c.limit);
        if (c.before) {
            // Head and tail have different fills, so the checks below show that the old bytes
            // survived the growth and the new ones follow them.
            const auto head = Bytes(c.before, 1);
            ASSERT_TRUE(buffer.Append(head.data(), c.before));
        }
        const auto tail = Bytes(c.append, 2);
        ASSERT_TRUE(buffer.Append(tail.data(), c.append)) << c.name;
        EXPECT_EQ(buffer.GetCapacity(), c.capacity) << c.name;
        ASSERT_EQ(buffer.GetSize(), c.before + c.append) << c.name;
        EXPECT_EQ(buffer.GetData()[0], c.before ? 1 : 2) << c.name;
        EXPECT_EQ(buffer.GetData()[c.before + c.append - 1], 2) << c.name;
    }
}

TEST(DataBuffer, AppendRefusesNullAndAcceptsNothing)
{
    CDataBuffer buffer;
    EXPECT_FALSE(buffer.Append(nullptr, 5));
    // Adding nothing succeeds without allocating, so the data pointer stays null.
    EXPECT_TRUE(buffer.Append("x", 0));
    EXPECT_EQ(buffer.GetData(), nullptr);
    EXPECT_EQ(buffer.GetSize(), 0u);
}

TEST(DataBuffer, ReserveZeroFillsAndSetsTheCount)
{
    CDataBuffer buffer;
    const auto data = Bytes(300);
    buffer.Append(data.data(), 300);
    // Reserving zero elements empties the buffer but keeps its block, which is zeroed over its
    // full capacity and not just over the 300 bytes used.
    ASSERT_TRUE(buffer.Reserve(0, CDataBuffer::KIND_BYTE));
    EXPECT_EQ(buffer.GetSize(), 0u);
    EXPECT_EQ(buffer.GetCapacity(), 2048u);
    EXPECT_TRUE(AllZero(buffer.GetData(), 2048));

    ASSERT_TRUE(buffer.Reserve(5000, CDataBuffer::KIND_BYTE));
    EXPECT_EQ(buffer.GetSize(), 5000u);
    EXPECT_EQ(buffer.GetCapacity(), 5000u);
    EXPECT_TRUE(AllZero(buffer.GetData(), 5000));

    CDataBuffer fresh;
    ASSERT_TRUE(fresh.Reserve(10, CDataBuffer::KIND_BYTE));
    EXPECT_EQ(fresh.GetCapacity(), 2048u);
    // 3 and 0 are not valid kinds, and both calls refuse them.
    EXPECT_FALSE(fresh.Reserve(10, 3));
    EXPECT_FALSE(fresh.SetSize(10, 0));
}

TEST(DataBuffer, EraseFrontMovesTheRest)
{
    CDataBuffer buffer;
    buffer.Append("abcdef", 6);
    buffer.EraseFront(0, CDataBuffer::KIND_BYTE);
    EXPECT_EQ(buffer.GetSize(), 6u);
    buffer.EraseFront(3, CDataBuffer::KIND_BYTE);
    ASSERT_EQ(buffer.GetSize(), 3u);
    EXPECT_EQ(std::memcmp(buffer.GetData(), "def", 3), 0);
    buffer.EraseFront(10, CDataBuffer::KIND_BYTE);  // more than held: empty, no wrap-around
    EXPECT_EQ(buffer.GetSize(), 0u);
}

TEST(DataBuffer, SetSizeShrinksOrGrowsTheBlock)
{
    CDataBuffer buffer;
    const auto data = Bytes(10);
    buffer.Append(data.data(), 10);
    // Within the capacity SetSize moves the count, up as well as down. Past it, as with 4096
    // below, it enlarges the block and leaves the count at 10.
    ASSERT_TRUE(buffer.SetSize(5, CDataBuffer::KIND_BYTE));
    EXPECT_EQ(buffer.GetSize(), 5u);
    ASSERT_TRUE(buffer.SetSize(10, CDataBuffer::KIND_BYTE));
    EXPECT_EQ(buffer.GetSize(), 10u);
    ASSERT_TRUE(buffer.SetSize(4096, CDataBuffer::KIND_BYTE));
    EXPECT_EQ(buffer.GetCapacity(), 4096u);
    EXPECT_EQ(buffer.GetSize(), 10u);
    // The tenth byte was cut off by the shrink to 5, yet it is still there after the count went
    // back up and the block grew.
    EXPECT_EQ(buffer.GetData()[9], 0xAB);
}

TEST(DataBuffer, WordArrayIsIndependent)
{
    CDataBuffer buffer(64, 4096);
    // Word counts are in elements but word capacities are in bytes: 10 words take 20 bytes and fit
    // the first block of 64.
    ASSERT_TRUE(buffer.Reserve(10, CDataBuffer::KIND_WORD));
    EXPECT_EQ(buffer.GetWordSize(), 10u);
    EXPECT_EQ(buffer.GetWordCapacity(), 64u);  // first allocation size, in bytes
    EXPECT_EQ(buffer.GetData(), nullptr);
    for (uint16_t i = 0; i < 10; ++i)
        buffer.GetWordData()[i] = uint16_t(1000 + i);
    // Each word holds 1000 plus its index, so after dropping four the first must be 1004 and the
    // last 1009.
    buffer.EraseFront(4, CDataBuffer::KIND_WORD);
    ASSERT_EQ(buffer.GetWordSize(), 6u);
    EXPECT_EQ(buffer.GetWordData()[0], 1004);
    EXPECT_EQ(buffer.GetWordData()[5], 1009);

    ASSERT_TRUE(buffer.Reserve(100, CDataBuffer::KIND_WORD));  // 200 bytes: block of 400
    EXPECT_EQ(buffer.GetWordCapacity(), 400u);
    // The 1004 that stood here is gone: Reserve zeroes the old contents too.
    EXPECT_EQ(buffer.GetWordData()[0], 0);
    ASSERT_TRUE(buffer.SetSize(50, CDataBuffer::KIND_WORD));
    EXPECT_EQ(buffer.GetWordSize(), 50u);
    ASSERT_TRUE(buffer.SetSize(3000, CDataBuffer::KIND_WORD));  // 6000 bytes, above the limit
    EXPECT_EQ(buffer.GetWordCapacity(), 6000u);
    EXPECT_EQ(buffer.GetWordSize(), 50u);

    buffer.Free();
    EXPECT_EQ(buffer.GetWordData(), nullptr);
    EXPECT_EQ(buffer.GetWordCapacity(), 0u);
    EXPECT_EQ(buffer.GetWordSize(), 0u);
}

TEST(DataBuffer, HugeRequestsFailWithoutWrapping)
{
    CDataBuffer buffer;
    buffer.Append("abc", 3);
    // In 32 bits the byte count, 0x80000000 * 2, would wrap to 0 and pass for a tiny request.
    EXPECT_FALSE(buffer.Reserve(0x80000000u, CDataBuffer::KIND_WORD));  // 4 GiB of words
    std::vector<uint8_t> one(1, 1);
    // A count that would pass 4 GiB is refused and leaves the contents as they were.
    CDataBuffer big(16, 16);
    big.Append(one.data(), 1);
    // 1 + 0xFFFFFFFF wraps to 0 in 32 bits. The source holds a single byte, so the refusal has to
    // come before any copying.
    EXPECT_FALSE(big.Append(one.data(), 0xFFFFFFFFu));
    EXPECT_EQ(big.GetSize(), 1u);
}
