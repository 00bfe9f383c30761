#pragma once
// The one process-wide source of cell and entity handles, shared by all documents.

#include <cstdint>
#include <mutex>

namespace Travine {

class CEntityHandleCounter {
public:
    // Created on first use (thread-safe); lives until process exit.
    static CEntityHandleCounter* GetInstance();

    // The largest handle issued or read: handles cross the user interface as int, and projects
    // number from 1, so 2^31 - 1. A project that holds a larger one is refused.
    static constexpr uint32_t kMaxHandle = 0x7FFFFFFF;
    // What the user is told when a cell or shape cannot be made for want of a handle.
    static constexpr const char* kExhaustedText = "实体句柄已用尽";

    // Increments the last issued handle and returns it. Never returns a handle twice and never 0
    // as a handle: when kMaxHandle has been issued it logs an error and returns 0 (no handle),
    // and the caller creates nothing.
    uint32_t NextHandle();
    // Issues count consecutive handles at once and returns the first (count 0 gives 0 and issues
    // none). When fewer than count are left it logs an error, issues none and returns 0.
    uint32_t NextHandles(uint32_t count);

    // Moves the counter up to value when value is larger; never moves it down, so a document
    // that is created or opened never re-issues a handle another open document holds. A value
    // above kMaxHandle moves it to kMaxHandle.
    void SetHandle(uint32_t value);
    // True when NextHandle would give no handle.
    bool IsExhausted() const;

    // The last issued handle.
    uint32_t GetHandle() const;

    CEntityHandleCounter(const CEntityHandleCounter&) = delete;
    CEntityHandleCounter& operator=(const CEntityHandleCounter&) = delete;

private:
    CEntityHandleCounter() = default;

    mutable std::mutex m_mutex;
    uint32_t m_uiLastHandle = 0;
};

}  // namespace Travine
