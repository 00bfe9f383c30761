#include "SpatialWorkers.h"

#include <spatialite.h>

#include <algorithm>
#include <atomic>

#include "GeometryBlob.h"
#include "ZRDBStepSql.h"

namespace {
constexpr size_t kDefaultMergePartSize = 1024;
std::atomic<size_t> g_mergePartSize{0};
}  // namespace

size_t MergePartSize() {
    const size_t n = g_mergePartSize.load(std::memory_order_relaxed);
    return n == 0 ? kDefaultMergePartSize : n;
}

void SetMergePartSizeForTesting(size_t members) { g_mergePartSize.store(members, std::memory_order_relaxed); }

SpatialWorkers::Connection::~Connection() {
    for (sqlite3_stmt* stmt : {m_intersects, m_clear, m_add, m_union}) sqlite3_finalize(stmt);
    if (m_db) sqlite3_close_v2(m_db);
    if (m_cache) spatialite_cleanup_ex(m_cache);
}

bool SpatialWorkers::Connection::Open() {
    // Used by one thread at a time: SQLite's own mutexes are not needed.
    if (sqlite3_open_v2(":memory:", &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        ZRLOG(3, "SpatialWorkers: cannot open a connection");
        return false;
    }
    m_cache = spatialite_alloc_connection();
    if (!m_cache) {
        ZRLOG(3, "SpatialWorkers: spatialite_alloc_connection failed");
        return false;
    }
    // Only SpatiaLite's functions are used here: no spatial metadata tables.
    spatialite_init_ex(m_db, m_cache, 0);
    if (sqlite3_exec(m_db, "PRAGMA journal_mode = OFF; CREATE TABLE members (g BLOB);", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
        ZRLOG(3, "SpatialWorkers: cannot set up a connection");
        return false;
    }
    return true;
}

sqlite3_stmt* SpatialWorkers::Connection::Prepare(sqlite3_stmt*& stmt, const char* sql) {
    if (!stmt && sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
    }
    return stmt;
}

namespace {
int BindGeometry(sqlite3_stmt* stmt, int at, const std::string& blob) {
    return blob.empty() ? sqlite3_bind_null(stmt, at)
                        : sqlite3_bind_blob(stmt, at, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
}
}  // namespace

int SpatialWorkers::Connection::Intersects(const std::string& a, const std::string& b) {
    sqlite3_stmt* stmt = Prepare(m_intersects, "SELECT ST_Intersects(?1, ?2);");
    if (!stmt) return -1;
    int result = -1;
    if (BindGeometry(stmt, 1, a) == SQLITE_OK && BindGeometry(stmt, 2, b) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_INTEGER)
        result = sqlite3_column_int(stmt, 0);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return result == 0 || result == 1 ? result : -1;
}

bool SpatialWorkers::Connection::Union(const std::vector<const std::string*>& geometries, std::string& out) {
    out.clear();
    sqlite3_stmt* clear = Prepare(m_clear, "DELETE FROM members;");
    sqlite3_stmt* add = Prepare(m_add, "INSERT INTO members (g) VALUES (?1);");
    sqlite3_stmt* unite = Prepare(m_union, "SELECT ST_UnaryUnion(ST_Collect(g)) FROM members;");
    if (!clear || !add || !unite) return false;
    bool ok = sqlite3_step(clear) == SQLITE_DONE;
    sqlite3_reset(clear);
    for (size_t k = 0; ok && k < geometries.size(); ++k) {
        ok = BindGeometry(add, 1, *geometries[k]) == SQLITE_OK && sqlite3_step(add) == SQLITE_DONE;
        sqlite3_reset(add);
        sqlite3_clear_bindings(add);
    }
    if (ok && sqlite3_step(unite) == SQLITE_ROW && sqlite3_column_type(unite, 0) == SQLITE_BLOB) {
        const void* blob = sqlite3_column_blob(unite, 0);
        out.assign(static_cast<const char*>(blob), static_cast<size_t>(sqlite3_column_bytes(unite, 0)));
    } else {
        ok = false;
    }
    sqlite3_reset(unite);
    // The members' blobs are not kept beyond the call.
    sqlite3_step(clear);
    sqlite3_reset(clear);
    return ok && !out.empty();
}

SpatialWorkers::Lease SpatialWorkers::Take() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_free.empty()) {
            std::unique_ptr<Connection> connection = std::move(m_free.back());
            m_free.pop_back();
            return Lease(*this, std::move(connection));
        }
    }
    auto connection = std::make_unique<Connection>();
    if (!connection->Open()) connection.reset();
    return Lease(*this, std::move(connection));
}

void SpatialWorkers::Return(std::unique_ptr<Connection> connection) {
    if (!connection) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_free.push_back(std::move(connection));
}

namespace {

struct PartNode {
    size_t first = 0, last = 0;  // the members [first, last) of the ordered list
    int left = -1, right = -1;   // child nodes; none for a part united from its members
    int height = 0;
    std::string unionBlob;
};

struct Centre {
    size_t member;  // position in the id-ordered member list
    double x, y;
};

// Splits centres [first, last) into nodes until each part holds at most `part` members; returns
// the node's index. A part's members are put back into id order.
int Split(std::vector<Centre>& centres, size_t first, size_t last, size_t part, std::vector<PartNode>& nodes) {
    const int index = static_cast<int>(nodes.size());
    PartNode node;
    node.first = first;
    node.last = last;
    nodes.push_back(std::move(node));
    const auto begin = centres.begin() + static_cast<std::ptrdiff_t>(first);
    const auto end = centres.begin() + static_cast<std::ptrdiff_t>(last);
    if (last - first <= part) {
        std::sort(begin, end, [](const Centre& a, const Centre& b) { return a.member < b.member; });
        return index;
    }
    double minX = begin->x, maxX = minX, minY = begin->y, maxY = minY;
    for (auto it = begin; it != end; ++it) {
        minX = std::min(minX, it->x);
        maxX = std::max(maxX, it->x);
        minY = std::min(minY, it->y);
        maxY = std::max(maxY, it->y);
    }
    const bool alongX = maxX - minX >= maxY - minY;
    // Ties by member so that the halves depend on the members alone.
    auto before = [alongX](const Centre& a, const Centre& b) {
        const double ka = alongX ? a.x : a.y, kb = alongX ? b.x : b.y;
        return ka < kb || (ka == kb && a.member < b.member);
    };
    const size_t mid = first + (last - first) / 2;
    std::nth_element(begin, centres.begin() + static_cast<std::ptrdiff_t>(mid), end, before);
    const int left = Split(centres, first, mid, part, nodes);
    const int right = Split(centres, mid, last, part, nodes);
    nodes[static_cast<size_t>(index)].left = left;
    nodes[static_cast<size_t>(index)].right = right;
    nodes[static_cast<size_t>(index)].height =
        1 + std::max(nodes[static_cast<size_t>(left)].height, nodes[static_cast<size_t>(right)].height);
    return index;
}

}  // namespace

bool UnionInParts(SpatialWorkers& pool, unsigned workers, const std::vector<const std::string*>& members,
                  std::string& out) {
    const size_t part = MergePartSize();
    if (members.size() <= part) {
        SpatialWorkers::Lease lease = pool.Take();
        return lease && lease->Union(members, out);
    }
    std::vector<Centre> centres;
    centres.reserve(members.size());
    for (size_t k = 0; k < members.size(); ++k) {
        double box[4] = {0, 0, 0, 0};
        // A member that cannot be read adds nothing to the union; where it goes does not matter.
        if (!ReadBlobBox(*members[k], box)) box[0] = box[1] = box[2] = box[3] = 0;
        centres.push_back({k, box[0] / 2 + box[2] / 2, box[1] / 2 + box[3] / 2});
    }
    std::vector<PartNode> nodes;
    const int root = Split(centres, 0, centres.size(), part, nodes);
    std::atomic<bool> failed{false};
    for (int height = 0; height <= nodes[static_cast<size_t>(root)].height && !failed; ++height) {
        std::vector<size_t> level;
        for (size_t k = 0; k < nodes.size(); ++k)
            if (nodes[k].height == height) level.push_back(k);
        ZRDBStepSql::ParallelFor(level.size(), workers, [&](size_t k) {
            if (failed) return;
            PartNode& node = nodes[level[k]];
            std::vector<const std::string*> geometries;
            if (node.left < 0) {
                for (size_t m = node.first; m < node.last; ++m) geometries.push_back(members[centres[m].member]);
            } else {
                geometries = {&nodes[static_cast<size_t>(node.left)].unionBlob,
                              &nodes[static_cast<size_t>(node.right)].unionBlob};
            }
            SpatialWorkers::Lease lease = pool.Take();
            if (!lease || !lease->Union(geometries, node.unionBlob)) failed = true;
            if (node.left >= 0) {
                std::string().swap(nodes[static_cast<size_t>(node.left)].unionBlob);
                std::string().swap(nodes[static_cast<size_t>(node.right)].unionBlob);
            }
        });
    }
    if (failed) return false;
    out = std::move(nodes[static_cast<size_t>(root)].unionBlob);
    return true;
}
