#pragma once
// The one process-wide source of cell and entity handles, shared by all documents.

#include <cstdint>
#include <mutex>

namespace Travine {

class CEntityHandleCounter {
public:
    // Created on first use (thread-safe); lives until process exit.
    static CEntityHandleCounter* GetInstance();

    // Increments the last issued handle and returns it. Never returns a handle twice: when the
    // 32-bit range is used up it logs an error and returns 0 (no handle).
    uint32_t NextHandle();
    // Issues count consecutive handles at once and returns the first (count 0 gives 0 and issues
    // none). When fewer than count are left it logs an error, issues none and returns 0.
    uint32_t NextHandles(uint32_t count);

    // Moves the counter up to value when value is larger; never moves it down, so a document
    // that is created or opened never re-issues a handle another open document holds.
    void SetHandle(uint32_t value);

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
