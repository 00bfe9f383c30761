#pragma once
// The entries of a SpatiaLite spatial index (an SQLite R*Tree of boxes by row id) gathered
// while a step writes the rows, then packed into the empty index in one go: sorted into full
// nodes level by level (sort-tile-recursive) and written straight into the R*Tree's node, row id
// and parent tables. Inserting millions of entries one by one costs several times more than
// writing the rows they index.

#include <cstdint>
#include <string>
#include <vector>

class ZRDBLib;

class PackedSpatialIndex {
public:
    // One entry: the row id and its box (minX, maxX, minY, maxY).
    void Add(int64_t id, const double box[4]);
    // Writes the entries into the R*Tree `indexTable`, which must be empty. False when the
    // index could not be written.
    bool Write(ZRDBLib& lib, const std::string& indexTable);

private:
    struct Entry {
        int64_t id;
        float box[4];
    };
    std::vector<Entry> m_entries;
};
