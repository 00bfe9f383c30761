#include "SqlitePageHeap.h"

#include <malloc.h>
#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

constexpr size_t kBlock = size_t(2) << 20;
// Address space only: nothing of it is committed until a block is used. Past its end the
// allocations go to malloc.
constexpr size_t kReserve = size_t(128) << 30;
// The sizes taken: a page of a power-of-two size from 4 KB to 64 KB with SQLite's header to it
// (a 16 KB page takes 16648 bytes in all), in slots that grow in steps of 64 bytes. Other sizes
// are rare and go to malloc, so that no block is held for a few odd allocations.
constexpr size_t kSmallestPage = 4096, kLargestPage = 65536, kPageHeader = 512, kStep = 64;
constexpr size_t kClassesPerPage = kPageHeader / kStep + 1;
constexpr size_t kPageSizes = 5;  // 4, 8, 16, 32 and 64 KB
constexpr size_t kClasses = kPageSizes * kClassesPerPage;
constexpr size_t kHeader = 64;

// At the start of every block; the slots follow.
struct Block {
    uint32_t slotSize;
    uint32_t sizeClass;
    uint32_t used;
    uint32_t bump;  // offset of the first slot never handed out
    void* free;     // slots freed, linked through their first bytes
    Block* prev;    // in the class's list of blocks with a slot to give
    Block* next;
    bool listed;
};
static_assert(sizeof(Block) <= kHeader, "block header");

struct SizeClass {
    std::mutex lock;
    Block* room = nullptr;
    // An empty block kept back, so that a database growing and shrinking by a page at a block's
    // edge does not give a block to the kernel and fault it in again each time.
    Block* spare = nullptr;
};

struct Heap {
    char* base = nullptr;
    size_t size = 0;
    std::mutex blocksLock;  // taken inside a class's lock, never the other way round
    size_t handedOut = 0;   // blocks taken from the range so far
    std::vector<char*> released;  // blocks given back to the kernel, for reuse
    std::atomic<size_t> held{0};
    SizeClass classes[kClasses];
};

// Made once and never freed: SQLite may release memory until the process ends.
Heap* g_heap = nullptr;

// The page size n is made of, or 0.
size_t PageOf(size_t n) {
    if (n < kSmallestPage || n > kLargestPage + kPageHeader) return 0;
    size_t page = kSmallestPage;
    while (page * 2 <= n && page < kLargestPage) page *= 2;
    return n - page <= kPageHeader ? page : 0;
}
bool InBand(size_t n) { return PageOf(n) != 0; }
size_t PageIndex(size_t page) {
    size_t k = 0;
    while ((kSmallestPage << k) < page) ++k;
    return k;
}
// Only for a size in the band.
size_t ClassOf(size_t n) {
    const size_t page = PageOf(n);
    return PageIndex(page) * kClassesPerPage + (n - page + kStep - 1) / kStep;
}
size_t SlotSize(size_t sizeClass) {
    return (kSmallestPage << (sizeClass / kClassesPerPage)) + (sizeClass % kClassesPerPage) * kStep;
}

bool Pooled(const void* p) {
    const char* c = static_cast<const char*>(p);
    return g_heap && c >= g_heap->base && c < g_heap->base + g_heap->size;
}

Block* BlockOf(const void* p) { return reinterpret_cast<Block*>(reinterpret_cast<uintptr_t>(p) & ~(kBlock - 1)); }

void Unlink(SizeClass& c, Block* b) {
    if (!b->listed) return;
    if (b->prev) b->prev->next = b->next;
    else c.room = b->next;
    if (b->next) b->next->prev = b->prev;
    b->prev = b->next = nullptr;
    b->listed = false;
}

void LinkFirst(SizeClass& c, Block* b) {
    if (b->listed) Unlink(c, b);
    b->prev = nullptr;
    b->next = c.room;
    if (c.room) c.room->prev = b;
    c.room = b;
    b->listed = true;
}

// A fresh block of the range, its pages faulted in at once; null when the range is used up.
char* TakeBlock() {
    char* block = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_heap->blocksLock);
        if (!g_heap->released.empty()) {
            block = g_heap->released.back();
            g_heap->released.pop_back();
        } else if ((g_heap->handedOut + 1) * kBlock <= g_heap->size) {
            block = g_heap->base + g_heap->handedOut++ * kBlock;
        }
    }
    if (!block) return nullptr;
    // One call instead of a fault per page as the slots are first written; where the kernel
    // cannot (before Linux 5.14, or short of memory) the pages come one by one as before.
    madvise(block, kBlock, MADV_POPULATE_WRITE);
    g_heap->held += kBlock;
    return block;
}

void ReleaseBlock(Block* b) {
    char* block = reinterpret_cast<char*>(b);
    madvise(block, kBlock, MADV_DONTNEED);
    g_heap->held -= kBlock;
    std::lock_guard<std::mutex> guard(g_heap->blocksLock);
    g_heap->released.push_back(block);  // capacity reserved for every block of the range
}

void* TakeSlot(size_t sizeClass) {
    SizeClass& c = g_heap->classes[sizeClass];
    const uint32_t slot = static_cast<uint32_t>(SlotSize(sizeClass));
    std::lock_guard<std::mutex> guard(c.lock);
    Block* b = c.room;
    if (!b) {
        if (c.spare) {
            b = c.spare;
            c.spare = nullptr;
        } else {
            char* block = TakeBlock();
            if (!block) return nullptr;
            b = reinterpret_cast<Block*>(block);
        }
        *b = Block{slot, static_cast<uint32_t>(sizeClass), 0, static_cast<uint32_t>(kHeader), nullptr, nullptr, nullptr, false};
        LinkFirst(c, b);
    }
    void* p;
    if (b->free) {
        p = b->free;
        b->free = *static_cast<void**>(p);
    } else {
        p = reinterpret_cast<char*>(b) + b->bump;
        b->bump += slot;
    }
    ++b->used;
    if (!b->free && b->bump + slot > kBlock) Unlink(c, b);
    return p;
}

void GiveSlot(void* p) {
    Block* b = BlockOf(p);
    SizeClass& c = g_heap->classes[b->sizeClass];
    Block* release = nullptr;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        *static_cast<void**>(p) = b->free;
        b->free = p;
        if (--b->used > 0) {
            if (!b->listed) LinkFirst(c, b);
            return;
        }
        Unlink(c, b);
        if (!c.spare) {
            b->free = nullptr;
            b->bump = static_cast<uint32_t>(kHeader);
            c.spare = b;
            return;
        }
        release = b;
    }
    ReleaseBlock(release);
}

void* Malloc(int n) {
    if (n <= 0) return nullptr;
    const size_t size = static_cast<size_t>(n);
    if (InBand(size))
        if (void* p = TakeSlot(ClassOf(size))) return p;
    return std::malloc(size);
}

void Free(void* p) {
    if (!p) return;
    if (Pooled(p)) GiveSlot(p);
    else std::free(p);
}

int Size(void* p) {
    if (!p) return 0;
    if (Pooled(p)) return static_cast<int>(BlockOf(p)->slotSize);
    return static_cast<int>(malloc_usable_size(p));
}

void* Realloc(void* p, int n) {
    if (!p) return Malloc(n);
    if (n <= 0) return nullptr;
    const size_t size = static_cast<size_t>(n);
    const bool pooled = Pooled(p);
    if (!pooled && !InBand(size)) return std::realloc(p, size);
    if (pooled && InBand(size) && ClassOf(size) == BlockOf(p)->sizeClass) return p;
    void* q = Malloc(n);
    if (!q) return nullptr;
    std::memcpy(q, p, std::min(static_cast<size_t>(Size(p)), size));
    Free(p);
    return q;
}

int Roundup(int n) {
    if (n > 0 && InBand(static_cast<size_t>(n))) return static_cast<int>(SlotSize(ClassOf(static_cast<size_t>(n))));
    return (n + 7) & ~7;
}

int Init(void*) { return SQLITE_OK; }
void Shutdown(void*) {}

}  // namespace

namespace SqlitePageHeap {

bool Install() {
    if (g_heap) return true;
    void* range = mmap(nullptr, kReserve + kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) return false;
    auto* heap = new (std::nothrow) Heap();
    if (!heap) {
        munmap(range, kReserve + kBlock);
        return false;
    }
    const uintptr_t start = reinterpret_cast<uintptr_t>(range);
    heap->base = reinterpret_cast<char*>((start + kBlock - 1) & ~(kBlock - 1));
    heap->size = kReserve;
    try {
        heap->released.reserve(kReserve / kBlock);
    } catch (const std::bad_alloc&) {
        munmap(range, kReserve + kBlock);
        delete heap;
        return false;
    }
    // Huge pages where the kernel gives them on request: one fault per block.
    madvise(heap->base, heap->size, MADV_HUGEPAGE);
    g_heap = heap;
    sqlite3_mem_methods methods{Malloc, Free, Realloc, Size, Roundup, Init, Shutdown, nullptr};
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) {
        g_heap = nullptr;
        munmap(range, kReserve + kBlock);
        delete heap;
        return false;
    }
    return true;
}

bool Installed() { return g_heap != nullptr; }

size_t BlockBytes() { return g_heap ? g_heap->held.load() : 0; }

}  // namespace SqlitePageHeap
