#pragma once
// A SpatiaLite spatial index (an R*Tree of boxes by row id) filled on a thread of its own while
// a step writes the rows it indexes, then copied into the layer copy's index in one go. Inserts
// into an R*Tree cost several times more than the rows they index; built on the side they no
// longer hold up the writing thread.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

class ZRDBLib;

class SideSpatialIndex {
public:
    SideSpatialIndex() = default;
    ~SideSpatialIndex();
    SideSpatialIndex(const SideSpatialIndex&) = delete;
    SideSpatialIndex& operator=(const SideSpatialIndex&) = delete;

    // Opens the side index; false when it cannot be built (the caller then indexes directly).
    bool Start();
    // One entry: the row id and its box (minX, maxX, minY, maxY).
    void Add(int64_t id, const double box[4]);
    // Waits for the side index and puts its entries into the R*Tree `indexTable` of the copy,
    // which must be empty. False when an entry could not be placed.
    bool Finish(ZRDBLib& lib, const std::string& indexTable);

private:
    struct Entry {
        int64_t id;
        double box[4];
    };
    void Run();
    void Flush();
    bool CopyByRows(ZRDBLib& lib, const std::string& indexTable);

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_insert = nullptr;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::vector<Entry> m_local;   // filled by the writing thread
    std::vector<Entry> m_queue;   // handed over to the index thread
    bool m_done = false;
    bool m_failed = false;
};
