#include "MemoryReserve.h"

#include "ProcessHeap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>

extern "C" int tc_set_new_mode(int flag) __attribute__((weak));

namespace {

// 64 MiB: more than one row's SpatiaLite or GEOS call takes, and more than the cut's threads take
// between two checks of Short, so that the reserve is never used up before they stop.
constexpr size_t kBlockBytes = size_t(4) << 20;
constexpr size_t kBlocks = 16;

std::mutex g_lock;  // guards g_blocks
void* g_blocks[kBlocks] = {};
std::atomic<bool> g_short{false};

// Called by operator new, and in new mode by malloc, when the heap cannot grow: gives one block
// back, after which the allocation is tried again; with none left, allocations fail from now on.
void GiveBack()
{
    void* block = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        for (size_t k = kBlocks; k-- > 0;)
            if (g_blocks[k]) {
                block = g_blocks[k];
                g_blocks[k] = nullptr;
                break;
            }
    }
    g_short.store(true);
    if (block) {
        ::munmap(block, kBlockBytes);
        return;
    }
    std::set_new_handler(nullptr);
}

}  // namespace

namespace MemoryReserve {

bool Arm()
{
    static std::once_flag mode;
    std::call_once(mode, [] {
        if (tc_set_new_mode && ProcessHeap::Name() == std::string_view("tcmalloc"))
            tc_set_new_mode(1);
    });
    bool whole = true;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        for (void*& block : g_blocks) {
            if (block)
                continue;
            // Address space only: nothing is committed or resident, but it counts against an
            // address-space limit, and unmapped it makes room for the heap and for the
            // mappings of others (SQLite's WAL index).
            block = ::mmap(nullptr, kBlockBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (block == MAP_FAILED) {
                block = nullptr;
                whole = false;
                break;
            }
        }
    }
    if (whole)
        g_short.store(false);
    std::set_new_handler(GiveBack);
    return whole;
}

bool Short()
{
    return g_short.load(std::memory_order_relaxed);
}

namespace {
thread_local int t_cleaning = 0;
std::atomic<int> g_tasks{0};
}  // namespace

Task::Task()
{
    g_tasks.fetch_add(1);
}

Task::~Task()
{
    g_tasks.fetch_sub(1);
}

bool Interrupts()
{
    if (!Short() || t_cleaning != 0)
        return false;
    // Outside a task nobody else arms again: an allocation that drew on the reserve and has been
    // freed since would keep every statement stopped. Taken whole again, memory is back.
    return g_tasks.load() > 0 || !Arm();
}

CleanUp::CleanUp()
{
    ++t_cleaning;
}

CleanUp::~CleanUp()
{
    --t_cleaning;
}

size_t Size()
{
    return kBlocks * kBlockBytes;
}

void GiveAllBack()
{
    while (std::get_new_handler() == GiveBack)
        GiveBack();
}

bool IsOutOfMemory(const std::exception& e)
{
    if (dynamic_cast<const std::bad_alloc*>(&e))
        return true;
    if (const auto* system = dynamic_cast<const std::system_error*>(&e))
        return system->code() == std::errc::resource_unavailable_try_again ||
               system->code() == std::errc::not_enough_memory;
    return false;
}

}  // namespace MemoryReserve
