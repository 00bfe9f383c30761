#include "files/FieldDatabasePool.h"

#include "geomseg/GeomSegCommon.h"
#include "geomseg/db/ZRDBMemory.h"
#include "geomseg/db/ZRFieldDatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>

namespace Travine {

namespace {
thread_local CFieldDatabaseScope* t_scope = nullptr;

int64_t DatabaseBytes(ZRFieldDatabase& field)
{
    sqlite3* db = field.Memory() ? field.Memory()->db : nullptr;
    if (!db)
        return -1;
    int64_t bytes = -1;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size();", -1,
                           &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        bytes = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return bytes;
}
// A statement stepped and not reset, or a transaction left open: the connection holds a read or
// write transaction, and whatever comes next on it fails or sees half a step.
bool InUse(ZRFieldDatabase& field)
{
    sqlite3* db = field.Memory() ? field.Memory()->db : nullptr;
    if (!db || !sqlite3_get_autocommit(db))
        return true;
    for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st; st = sqlite3_next_stmt(db, st))
        if (sqlite3_stmt_busy(st))
            return true;
    return false;
}
// A field database whose pages go past its bound to a temporary file keeps fewer of them in
// memory than a layer's database: every job thread holds one at once, beside the document (at
// the layer's bound, 16 MB, a conversion of 3 x 10^5 mixed shapes on 8 processors held some
// 170 MB of field pages more, and peaked above the read and the shape step).
void BoundCache(ZRFieldDatabase& field)
{
    ZRDBMemory* memory = field.Memory();
    if (field.State() != 0 || !memory || !memory->db || memory->PagesHeldHere() == 0)
        return;
    const size_t kib = std::max<size_t>(1, std::min(memory->PagesHeldHere(), CFieldDatabasePool::kPagesHeld) >> 10);
    sqlite3_exec(memory->db, ("PRAGMA cache_size = -" + std::to_string(kib) + ";").c_str(), nullptr, nullptr, nullptr);
}
}  // namespace

CFieldDatabasePool::CFieldDatabasePool(size_t bound) : m_bound(bound) {}

CFieldDatabasePool::~CFieldDatabasePool() = default;

CFieldDatabasePool& CFieldDatabasePool::Shared()
{
    static CFieldDatabasePool* pool = new CFieldDatabasePool(std::max<uint32_t>(1, ZRGeomSegSettings::AvailableProcessors()));
    return *pool;
}

std::unique_ptr<ZRFieldDatabase> CFieldDatabasePool::Take()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_idle.empty()) {
            std::unique_ptr<ZRFieldDatabase> field = std::move(m_idle.back());
            m_idle.pop_back();
            return field;
        }
        ++m_made;
    }
    // Made outside the lock: it takes milliseconds.
    auto field = std::make_unique<ZRFieldDatabase>();
    BoundCache(*field);
    return field;
}

void CFieldDatabasePool::GiveBack(std::unique_ptr<ZRFieldDatabase> field, bool failed)
{
    if (!field || failed || field->State() != 0 || InUse(*field))
        return;
    const int64_t bytes = DatabaseBytes(*field);
    if (bytes < 0 || bytes > kKeepBytes)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_idle.size() < m_bound)
        m_idle.push_back(std::move(field));
}

void CFieldDatabasePool::DropIdle()
{
    std::vector<std::unique_ptr<ZRFieldDatabase>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped.swap(m_idle);
    }
    // Closed outside the lock: a Take meanwhile makes a new one.
}

size_t CFieldDatabasePool::Idle() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_idle.size();
}

uint64_t CFieldDatabasePool::Made() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_made;
}

CFieldDatabaseScope::CFieldDatabaseScope(CFieldDatabasePool& pool) : m_pool(pool), m_outer(t_scope)
{
    t_scope = this;
}

CFieldDatabaseScope::~CFieldDatabaseScope()
{
    t_scope = m_outer;
    m_pool.GiveBack(std::move(m_field), m_failed);
}

CFieldDatabaseScope* CFieldDatabaseScope::Current()
{
    return t_scope;
}

ZRFieldDatabase& CFieldDatabaseScope::Database()
{
    if (m_failed) {
        m_field.reset();
        m_failed = false;
    }
    if (!m_field)
        m_field = m_pool.Take();
    return *m_field;
}

}  // namespace Travine
