/*
 * Builds an R-tree in a private in-memory SQLite database on a thread of its own, then moves it
 * into an index table of another database. Start opens the database and the thread, Add and Flush
 * pass entries from m_local through m_queue to Run, and Finish stops the thread and copies the
 * result. m_lock guards m_queue and m_done. The connection is opened without SQLite's mutex, so
 * one thread at a time may use it: the worker, from Start until it is joined.
 */
#include "SideSpatialIndex.h"

#include "ZRDBLib.h"
#include "ZRDBUtils.h"

namespace {
// Entries gathered before a hand-over, so that 4096 calls of Add cost one lock and one wake-up.
constexpr size_t kHandOver = 4096;
constexpr const char* kAttached = "zr_side_index";
}  // namespace

// Without Finish, Run still inserts what is in m_queue before the join returns; entries left in
// m_local are dropped.
SideSpatialIndex::~SideSpatialIndex() {
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_done = true;
        }
        m_ready.notify_all();
        m_thread.join();
    }
    sqlite3_finalize(m_insert);
    if (m_db) sqlite3_close(m_db);
}

bool SideSpatialIndex::Start() {
    if (sqlite3_open_v2(":memory:", &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK ||
        sqlite3_exec(m_db, "CREATE VIRTUAL TABLE r USING rtree(pkid, xmin, xmax, ymin, ymax); BEGIN;", nullptr, nullptr,
                     nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(m_db, "INSERT INTO r (pkid, xmin, xmax, ymin, ymax) VALUES (?, ?, ?, ?, ?);", -1, &m_insert,
                           nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can leave a handle even when it fails, so it is closed here; the null
        // m_db then makes Finish return false.
        sqlite3_finalize(m_insert);
        m_insert = nullptr;
        if (m_db) sqlite3_close(m_db);
        m_db = nullptr;
        return false;
    }
    m_thread = std::thread([this] { Run(); });
    return true;
}

void SideSpatialIndex::Add(int64_t id, const double box[4]) {
    m_local.push_back(Entry{id, {box[0], box[1], box[2], box[3]}});
    if (m_local.size() >= kHandOver) Flush();
}

void SideSpatialIndex::Flush() {
    if (m_local.empty()) return;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Swapping hands the whole buffer over without copying and takes back the empty one that
        // Run left.
        if (m_queue.empty()) m_queue.swap(m_local);
        else m_queue.insert(m_queue.end(), m_local.begin(), m_local.end());
    }
    m_local.clear();
    m_ready.notify_all();
}

void SideSpatialIndex::Run() {
    std::vector<Entry> work;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(m_lock);
            m_ready.wait(guard, [this] { return m_done || !m_queue.empty(); });
            if (m_queue.empty() && m_done) return;
            work.swap(m_queue);
        }
        for (const Entry& e : work) {
            sqlite3_bind_int64(m_insert, 1, e.id);
            // The box is xmin, xmax, ymin, ymax: box[0] goes to parameter 2 and box[3] to
            // parameter 5, after the id.
            for (int k = 0; k < 4; ++k) sqlite3_bind_double(m_insert, k + 2, e.box[k]);
            if (sqlite3_step(m_insert) != SQLITE_DONE) m_failed = true;
            sqlite3_reset(m_insert);
        }
        work.clear();
    }
}

bool SideSpatialIndex::Finish(ZRDBLib& lib, const std::string& indexTable) {
    if (!m_db) return false;
    Flush();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_done = true;
    }
    m_ready.notify_all();
    if (m_thread.joinable()) m_thread.join();
    sqlite3_finalize(m_insert);
    m_insert = nullptr;
    if (m_failed || sqlite3_exec(m_db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) return false;

    // The side index's pages are attached to the copy and its three tables copied over those of
    // the (empty) index; if the copy cannot attach them, the entries are inserted one by one.
    std::lock_guard<std::recursive_mutex> lock(lib.StatementLock());
    sqlite3_int64 size = 0;
    // With flags 0 this is a separate buffer from SQLite's allocator, as FREEONCLOSE needs; once
    // deserialized it belongs to the attached database.
    unsigned char* image = sqlite3_serialize(m_db, "main", &size, 0);
    bool attached = image && lib.Exec(std::string("ATTACH ':memory:' AS ") + kAttached + ";") == SQLITE_OK;
    if (attached &&
        sqlite3_deserialize(lib.GetDb(), kAttached, image, size, size,
                            SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) != SQLITE_OK) {
        image = nullptr;  // freed by SQLite
        lib.Exec(std::string("DETACH ") + kAttached + ";");
        attached = false;
    } else if (!attached) {
        sqlite3_free(image);
    }
    if (!attached) return CopyByRows(lib, indexTable);
    bool ok = true;
    // An empty R-tree already has its root row in _node, so the old rows go first, or the copied
    // root would clash with it.
    for (const char* part : {"_node", "_rowid", "_parent"}) {
        const std::string target = QuoteIdent(indexTable + part);
        if (lib.Exec("DELETE FROM main." + target + ";") != SQLITE_OK ||
            lib.Exec("INSERT INTO main." + target + " SELECT * FROM " + kAttached + ".r" + part + ";") != SQLITE_OK)
            ok = false;
    }
    lib.Exec(std::string("DETACH ") + kAttached + ";");
    return ok;
}

bool SideSpatialIndex::CopyByRows(ZRDBLib& lib, const std::string& indexTable) {
    sqlite3_stmt* read = nullptr;
    sqlite3_stmt* write = nullptr;
    bool ok = sqlite3_prepare_v2(m_db, "SELECT pkid, xmin, xmax, ymin, ymax FROM r;", -1, &read, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(lib.GetDb(),
                                 ("INSERT INTO " + QuoteIdent(indexTable) +
                                  " (pkid, xmin, xmax, ymin, ymax) VALUES (?, ?, ?, ?, ?);").c_str(),
                                 -1, &write, nullptr) == SQLITE_OK;
    while (ok && sqlite3_step(read) == SQLITE_ROW) {
        sqlite3_bind_int64(write, 1, sqlite3_column_int64(read, 0));
        // The R-tree stores coordinates as 32-bit floats, which a double holds exactly, so the
        // boxes go in unchanged.
        for (int k = 1; k < 5; ++k) sqlite3_bind_double(write, k + 1, sqlite3_column_double(read, k));
        ok = sqlite3_step(write) == SQLITE_DONE;
        sqlite3_reset(write);
    }
    sqlite3_finalize(read);
    sqlite3_finalize(write);
    return ok;
}
