#pragma once
// The field databases the main-field jobs of conversions cut on (geomseg/db/ZRFieldDatabase.h),
// kept between conversions: making one costs SpatiaLite's set-up of a new database, and every
// conversion runs its jobs on new threads. A job thread takes one database for all its jobs
// (CFieldDatabaseScope) and gives it back when its jobs end; the pool keeps what was given back
// for the next threads, so it never holds more databases than were in use at once, and never
// more than its bound (the processors the process may use). A database whose last conversion
// failed, that could not be made, that grew large or that is still in the middle of a statement
// or a transaction is dropped instead of kept; a conversion that fails drops every idle one
// (DropIdle) before it reports, so that the next one starts on new databases: a copy into a
// database a failed cut left reading ("destination database is in use") failed that one too.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class ZRFieldDatabase;

namespace Travine {

class CFieldDatabasePool {
public:
    explicit CFieldDatabasePool(size_t bound);
    ~CFieldDatabasePool();
    CFieldDatabasePool(const CFieldDatabasePool&) = delete;
    CFieldDatabasePool& operator=(const CFieldDatabasePool&) = delete;

    // The process's pool, bound to the processors it may use; never destroyed (its databases
    // would otherwise be closed after SQLite's allocator has gone at exit).
    static CFieldDatabasePool& Shared();

    // An idle database, or a new one (whose State() tells whether it could be made).
    std::unique_ptr<ZRFieldDatabase> Take();
    // Keeps field for a later Take when it is sound, failed is false, no statement or
    // transaction of it is open, it holds at most kKeepBytes and fewer than the bound are idle;
    // drops it otherwise.
    void GiveBack(std::unique_ptr<ZRFieldDatabase> field, bool failed);

    // Closes every idle database.
    void DropIdle();

    size_t Idle() const;
    // Databases this pool has made so far.
    uint64_t Made() const;

    // A database larger than this is not kept idle: a field's tables stay in its pages until the
    // next conversion on it (a main field of 1000 shapes leaves about 1 MB), and a field that
    // large takes far longer to cut than a new database takes to make.
    static constexpr int64_t kKeepBytes = int64_t(8) << 20;
    // The bytes of pages a field database keeps in memory when databases keep only some
    // (ZRDBMemory::SetPagesHeld); the rest goes to its temporary file.
    static constexpr size_t kPagesHeld = size_t(4) << 20;

private:
    const size_t m_bound;
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<ZRFieldDatabase>> m_idle;  // guarded by m_mutex
    uint64_t m_made = 0;                                  // guarded by m_mutex
};

// The field database of the jobs the calling thread runs while the scope is open (the
// innermost open scope is Current()): taken from the pool at its first use and given back when
// the scope ends. After Failed() the database is dropped, not given back: at the next use (when
// what was cut on it is gone), for a new one, or when the scope ends.
class CFieldDatabaseScope {
public:
    explicit CFieldDatabaseScope(CFieldDatabasePool& pool = CFieldDatabasePool::Shared());
    ~CFieldDatabaseScope();
    CFieldDatabaseScope(const CFieldDatabaseScope&) = delete;
    CFieldDatabaseScope& operator=(const CFieldDatabaseScope&) = delete;

    // The scope open on the calling thread, or null.
    static CFieldDatabaseScope* Current();

    ZRFieldDatabase& Database();
    // The last use of the database failed.
    void Failed() { m_failed = true; }

private:
    CFieldDatabasePool& m_pool;
    CFieldDatabaseScope* m_outer;
    std::unique_ptr<ZRFieldDatabase> m_field;
    bool m_failed = false;
};

}  // namespace Travine
