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

    // Hands back count handles from first that NextHandles issued and nothing holds: the
    // counter steps back to first - 1 when the block is still the last issued; otherwise (others
    // drew handles since) they stay issued, unused. False when it could not step back.
    bool ReturnHandles(uint32_t first, uint32_t count);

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

// The handles of one whole request (an array copy, an ungrouping, an import), issued together
// before anything is made, so that a request the counter cannot serve is refused before it
// starts ("实体句柄已用尽"), and handed back when the request is refused later on: a refused
// request leaves the counter where it was.
class CHandleBlock {
public:
    explicit CHandleBlock(uint64_t count);
    ~CHandleBlock();
    CHandleBlock(const CHandleBlock&) = delete;
    CHandleBlock& operator=(const CHandleBlock&) = delete;

    // Whether the whole block was issued (always for a block of 0).
    bool IsIssued() const { return m_bIssued; }
    // The next handle of the block; 0 once all are taken.
    uint32_t Next() { return m_uiNext < m_uiCount ? m_uiFirst + m_uiNext++ : 0; }
    // The request went through: the handles stay issued, those not taken too.
    void Keep() { m_bKept = true; }

private:
    uint32_t m_uiFirst = 0;
    uint32_t m_uiCount = 0;
    uint32_t m_uiNext = 0;
    bool m_bIssued = false;
    bool m_bKept = false;
};

}  // namespace Travine
