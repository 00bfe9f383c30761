#pragma once
// The entries of a SpatiaLite spatial index (an SQLite R*Tree of boxes by row id) gathered
// while a step writes the rows, then packed into the empty index: sorted into full nodes level by
// level (sort-tile-recursive) and written straight into the R*Tree's node, row id and parent
// tables. Inserting millions of entries one by one costs several times more than writing the rows
// they index.
//
// With WriteAlong, the leaves are packed and written a chunk of entries at a time while the rows
// are still being written (the entries of one chunk share leaves, entries of different chunks
// never do), and Write adds only the last chunk and the levels above the leaves.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ZRDBLib;

class PackedSpatialIndex {
public:
    // chunk: the entries packed together into leaves once WriteAlong is on.
    explicit PackedSpatialIndex(size_t chunk = 65536);
    ~PackedSpatialIndex();
    PackedSpatialIndex(const PackedSpatialIndex&) = delete;
    PackedSpatialIndex& operator=(const PackedSpatialIndex&) = delete;

    // One entry: the row id and its box (minX, maxX, minY, maxY). Ids are added in ascending
    // order. Once WriteAlong is on, a full chunk is written here, under the copy's statement
    // lock; a failure shows in Write.
    void Add(int64_t id, const double box[4]);
    // From here on, full chunks of entries are written into the R*Tree `indexTable`, which must
    // be empty until then, as they fill.
    void WriteAlong(ZRDBLib& lib, const std::string& indexTable);
    // Writes the entries not yet written and the levels above the leaves into the R*Tree
    // `indexTable`, which must be empty unless WriteAlong has begun to fill it. False when the
    // index could not be written.
    bool Write(ZRDBLib& lib, const std::string& indexTable);
    // The box (minX, maxX, minY, maxY) SpatiaLite's RTreeAlign enters for one of its geometry
    // blobs of a point, line or polygon, worked out here instead of through a statement SpatiaLite
    // writes, prepares and runs for every row: RTreeAlign writes the numbers of the blob's box into
    // the statement with SQLite's printf as %1.12f, SQLite reads them back from that text (large
    // whole numbers come back a little below themselves, 1e-30 as 0) and its R*Tree rounds the
    // minima down and the maxima up to single precision. False for any other blob (RTreeAlign
    // must then be asked).
    static bool AlignedBox(const std::string& blob, double box[4]);

private:
    struct Entry {
        int64_t id;
        float box[4];
    };
    struct Tree;
    bool WriteChunk();

    size_t m_chunk;
    std::vector<Entry> m_entries;
    ZRDBLib* m_alongLib = nullptr;
    std::string m_alongTable;
    std::unique_ptr<Tree> m_tree;  // the index being written, once the first leaves are
    bool m_failed = false;
};
