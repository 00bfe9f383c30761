// The programs that contain the segmentation library run on the thread-caching allocator, and
// the free memory it holds after a step can be handed back to the system.

#include <gtest/gtest.h>

#include <cstring>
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
