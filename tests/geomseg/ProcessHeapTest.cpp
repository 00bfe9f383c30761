// The programs that contain the segmentation library run on the thread-caching allocator, and
// the free memory it holds after a step can be handed back to the system.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "db/ProcessHeap.h"

TEST(ProcessHeap, MallocIsTheThreadCachingAllocatorAndItsFreeMemoryGoesBack) {
#ifndef GEOMSEG_THREAD_CACHING_MALLOC
    GTEST_SKIP() << "a sanitizer build runs on the sanitizer's allocator";
#endif
    // Left off the link line (a linker dropping libraries nothing names), the conversion would
    // quietly run on glibc's arenas again.
    ASSERT_STREQ(ProcessHeap::Name(), "tcmalloc");

    constexpr size_t kBlock = size_t(1) << 20;
    std::vector<char*> blocks;
    for (int i = 0; i < 80; ++i) {
        char* p = static_cast<char*>(std::malloc(kBlock));
        ASSERT_NE(p, nullptr);
        std::memset(p, i, kBlock);
        blocks.push_back(p);
    }
    for (char* p : blocks) std::free(p);
    EXPECT_GE(ProcessHeap::FreeBytes(), 64 * kBlock);
    ProcessHeap::ReleaseFree();
    EXPECT_LT(ProcessHeap::FreeBytes(), 8 * kBlock);
}

namespace {

// The mappings of the process whose flags say "advised for transparent huge pages" (hg), as
// [begin, end) address ranges.
std::vector<std::pair<uintptr_t, uintptr_t>> HugePageAdvisedRanges() {
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    uintptr_t begin = 0;
    uintptr_t end = 0;
    while (std::getline(smaps, line)) {
        unsigned long long b = 0;
        unsigned long long e = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx ", &b, &e) == 2) {
            begin = b;
            end = e;
        } else if (line.rfind("VmFlags:", 0) == 0 && (" " + line + " ").find(" hg ") != std::string::npos) {
            ranges.emplace_back(begin, end);
        }
    }
    return ranges;
}

}  // namespace

TEST(ProcessHeap, BlocksOfAPreparedBurstComeFromHugePageMemory) {
#ifndef GEOMSEG_THREAD_CACHING_MALLOC
    GTEST_SKIP() << "a sanitizer build runs on the sanitizer's allocator";
#endif
    // Small bursts are not worth it.
    EXPECT_FALSE(ProcessHeap::PrepareForBurst(size_t(1) << 20));

    // Earlier work left more free memory with the allocator than the burst needs, most of it
    // given back to the system (which would be faulted in again page by page). The burst uses it
    // first, so it is advised too.
    constexpr size_t kEarlier = 96;
    std::vector<char*> earlier;
    for (size_t i = 0; i < kEarlier; ++i) {
        earlier.push_back(static_cast<char*>(std::malloc(size_t(1) << 20)));
        std::memset(earlier.back(), static_cast<int>(i), size_t(1) << 20);
    }
    for (size_t i = 0; i < kEarlier; ++i) {
        if (i % 12 != 0) std::free(earlier[i]);
    }
    ProcessHeap::ReleaseFree();
    for (size_t i = 0; i < kEarlier; i += 12) std::free(earlier[i]);

    // The block sizes of a boundary as the GDSII reader makes it (the record, its points).
    constexpr size_t kBytes = size_t(64) << 20;
    ASSERT_TRUE(ProcessHeap::PrepareForBurst(kBytes));
    std::vector<void*> blocks;
    for (size_t made = 0; made < kBytes; made += 96 + 440) {
        blocks.push_back(std::malloc(96));
        blocks.push_back(std::malloc(440));
    }
    const auto advised = HugePageAdvisedRanges();
    auto countAdvised = [&](const auto& pointers) {
        size_t count = 0;
        for (const void* p : pointers) {
            const auto at = reinterpret_cast<uintptr_t>(p);
            for (const auto& [begin, end] : advised) {
                if (at >= begin && at < end) {
                    ++count;
                    break;
                }
            }
        }
        return count;
    };
    // Free spans too small for the allocator's 1 MiB blocks may stay as they were.
    EXPECT_GE(countAdvised(earlier), kEarlier * 7 / 8);
    const size_t inAdvised = countAdvised(blocks);
    for (void* block : blocks) std::free(block);
    // A few blocks come from what the thread's cache and the size classes' spans held already.
    EXPECT_GT(inAdvised, blocks.size() * 3 / 4) << inAdvised << " of " << blocks.size() << " blocks";
}

// Free memory still resident (a second layout read after the first was closed) costs no faults:
// the heap neither grows nor is that memory taken and freed again, which had the allocator give
// it back to the system and the burst fault it in anew.
TEST(ProcessHeap, ABurstThatResidentFreeMemoryCoversIsLeftToIt) {
#ifndef GEOMSEG_THREAD_CACHING_MALLOC
    GTEST_SKIP() << "a sanitizer build runs on the sanitizer's allocator";
#endif
    constexpr size_t kBlock = size_t(1) << 20;
    std::vector<char*> earlier;
    for (int i = 0; i < 64; ++i) {
        earlier.push_back(static_cast<char*>(std::malloc(kBlock)));
        std::memset(earlier.back(), i, kBlock);
    }
    for (char* p : earlier) std::free(p);
    const size_t free = ProcessHeap::FreeBytes();
    ASSERT_GE(free, 64 * kBlock);
    EXPECT_FALSE(ProcessHeap::PrepareForBurst(96 * kBlock));
    EXPECT_EQ(ProcessHeap::FreeBytes(), free);
}
