#pragma once
// Geometry work of the conversion steps away from the layer database's connection: a pool of
// empty in-memory SQLite connections with SpatiaLite's functions, each used by one thread at a
// time, so that several threads run SpatiaLite's GEOS functions side by side. Geometries go in
// and out as SpatiaLite's own blobs (as stored in the step tables, SRID 3857); an empty text
// stands for NULL.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class SpatialWorkers {
public:
    // One connection; not thread-safe, held by one thread through a Lease.
    class Connection {
    public:
        Connection() = default;
        ~Connection();
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        // False when SpatiaLite could not be started on a new connection (logged).
        bool Open();
        // ST_Intersects of two geometries: 1 when they meet, 0 when not, -1 when either cannot
        // be read or GEOS fails.
        int Intersects(const std::string& a, const std::string& b);
        // Intersects of `a` with each of `others`, into out (one answer each, in their order),
        // with `a` prepared once for all of them by GEOS. A geometry that GeosFromBlob does not
        // read is tested by Intersects.
        void IntersectsEach(const std::string& a, const std::vector<const std::string*>& others, std::vector<int>& out);
        // ST_UnaryUnion(ST_Collect(...)) of the geometries, collected in the order given, into
        // out. False when the union is NULL (GEOS could not form it, or nothing could be read) or
        // a statement fails.
        bool Union(const std::vector<const std::string*>& geometries, std::string& out);
        // A spatial index entry as SpatiaLite's RTreeAlign makes it: the row id and the box
        // (minX, maxX, minY, maxY) in the R*Tree's single precision.
        struct IndexEntry {
            int64_t id = 0;
            double box[4] = {0, 0, 0, 0};
        };
        // The entries RTreeAlign gives the rows (id, geometry blob), ids ascending, read back
        // from a small R*Tree of this connection (a NULL or unreadable geometry gives none, as
        // in the index itself). False when a statement fails.
        bool IndexEntries(const std::vector<std::pair<int64_t, std::string>>& rows, std::vector<IndexEntry>& out);

    private:
        sqlite3_stmt* Prepare(sqlite3_stmt*& stmt, const char* sql);

        sqlite3* m_db = nullptr;
        void* m_cache = nullptr;
        void* m_geos = nullptr;  // GEOS context of IntersectsEach, made on first use
        sqlite3_stmt* m_intersects = nullptr;
        sqlite3_stmt* m_clear = nullptr;
        sqlite3_stmt* m_add = nullptr;
        sqlite3_stmt* m_union = nullptr;
        sqlite3_stmt* m_align = nullptr;
        sqlite3_stmt* m_aligned = nullptr;
        sqlite3_stmt* m_alignClear = nullptr;
    };

    // A connection of the pool held by the calling thread until the lease ends; null when none
    // could be opened.
    class Lease {
    public:
        Lease(SpatialWorkers& pool, std::unique_ptr<Connection> connection)
            : m_pool(pool), m_connection(std::move(connection)) {}
        ~Lease() { m_pool.Return(std::move(m_connection)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        explicit operator bool() const { return m_connection != nullptr; }
        Connection* operator->() const { return m_connection.get(); }
        Connection& operator*() const { return *m_connection; }

    private:
        SpatialWorkers& m_pool;
        std::unique_ptr<Connection> m_connection;
    };

    // A free connection, opened when none is free. Safe to call from any thread.
    Lease Take();

    // The process's pool, which the conversion steps share: its connections stay open between
    // steps and conversions, since starting SpatiaLite on a new connection takes milliseconds.
    static SpatialWorkers& Shared();
    // Closes the free connections (those in use close when they come back). For callers that
    // need every SQLite connection closed, such as a restart of SQLite itself.
    void CloseFree();

private:
    void Return(std::unique_ptr<Connection> connection);

    std::mutex m_mutex;
    std::vector<std::unique_ptr<Connection>> m_free;
};

// The union of a merge group's members, as SpatialWorkers::Connection::Union forms it for the
// whole group in one go, formed in parts when the group is large: the members are split
// spatially (halved at the median centre of their boxes along the wider side, again and again)
// into parts of at most MergePartSize() members, each part is united on its own, and the parts'
// unions are united pairwise up the same tree. Parts of one level run on up to `workers` threads
// of the pool. The split depends on the members alone, never on the worker count. Members whose
// edges all run parallel to the axes, at whole coordinates, are united in one go by a sweep
// (UniteRectilinear) into the rings GEOS gives them. members: the geometries in id order; false
// when any union fails.
bool UnionInParts(SpatialWorkers& pool, unsigned workers, const std::vector<const std::string*>& members,
                  std::string& out);
// Members per part of UnionInParts; a group of no more members is united in one go.
size_t MergePartSize();
// Test-only: sets the part size (0 restores the default).
void SetMergePartSizeForTesting(size_t members);
