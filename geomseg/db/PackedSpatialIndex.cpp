#include "PackedSpatialIndex.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <utility>

#include "GeomSegCommon.h"
#include "GeometryBlob.h"
#include "RowRunInsert.h"
#include "ZRDBLib.h"
#include "ZRDBStepSql.h"
#include "ZRDBUtils.h"

namespace {

// The R*Tree's own rounding of a bound to single precision: lower bounds down, upper bounds up,
// so that the stored box contains the given one.
float Down(double d) {
    float f = static_cast<float>(d);
    if (f > d) f = static_cast<float>(d * (d < 0 ? (1.0 + 1.0 / 8388608.0) : (1.0 - 1.0 / 8388608.0)));
    return f;
}
float Up(double d) {
    float f = static_cast<float>(d);
    if (f < d) f = static_cast<float>(d * (d < 0 ? (1.0 - 1.0 / 8388608.0) : (1.0 + 1.0 / 8388608.0)));
    return f;
}

void PutBig(unsigned char* at, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        at[i] = static_cast<unsigned char>(v & 0xFF);
        v >>= 8;
    }
}

struct Cell {
    int64_t id;  // row id in a leaf, child node number above
    float box[4];
    float CentreX() const { return box[0] / 2 + box[1] / 2; }
    float CentreY() const { return box[2] / 2 + box[3] / 2; }
};

// Groups the cells of one level into nodes of at most `per` cells: sorted by x into vertical
// slices, each slice sorted by y and cut into nodes.
std::vector<std::vector<Cell>> Pack(std::vector<Cell> cells, size_t per, unsigned workers) {
    const size_t nodes = (cells.size() + per - 1) / per;
    const size_t slices = static_cast<size_t>(std::ceil(std::sqrt(static_cast<double>(nodes))));
    const size_t perSlice = slices * per;
    std::sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) { return a.CentreX() < b.CentreX(); });
    // The slices are sorted each on its own, so sorting them on several threads gives the same
    // nodes as one after the other.
    const size_t count = (cells.size() + perSlice - 1) / perSlice;
    ZRDBStepSql::ParallelFor(count, workers, [&](size_t s) {
        const auto first = cells.begin() + static_cast<std::ptrdiff_t>(s * perSlice);
        const auto last = cells.begin() + static_cast<std::ptrdiff_t>(std::min(cells.size(), (s + 1) * perSlice));
        std::sort(first, last, [](const Cell& a, const Cell& b) { return a.CentreY() < b.CentreY(); });
    });
    std::vector<std::vector<Cell>> out;
    for (size_t s = 0; s < cells.size(); s += perSlice) {
        const auto first = cells.begin() + static_cast<std::ptrdiff_t>(s);
        const auto last = cells.begin() + static_cast<std::ptrdiff_t>(std::min(cells.size(), s + perSlice));
        for (auto it = first; it < last; it += static_cast<std::ptrdiff_t>(std::min<size_t>(per, last - it)))
            out.emplace_back(it, it + static_cast<std::ptrdiff_t>(std::min<size_t>(per, last - it)));
    }
    return out;
}

// Entries packed into leaves: the leaves' cells, and the row id links in row id order, each
// naming its leaf by its place among the leaves.
struct PackedLeaves {
    std::vector<std::vector<Cell>> groups;
    std::vector<std::pair<int64_t, int64_t>> links;
};

PackedLeaves PackLeaves(std::vector<Cell> cells, size_t per, unsigned workers) {
    PackedLeaves out;
    out.links.reserve(cells.size());
    out.groups = Pack(std::move(cells), per, workers);
    for (size_t g = 0; g < out.groups.size(); ++g)
        for (const Cell& c : out.groups[g]) out.links.emplace_back(c.id, static_cast<int64_t>(g));
    // Written in row id order: appended to the row id table's b-tree rather than inserted all
    // over it.
    std::sort(out.links.begin(), out.links.end());
    return out;
}

// The cell that stands for a node one level up: its number and the box around its cells.
Cell Summary(int64_t number, const std::vector<Cell>& cells) {
    Cell up{number, {cells[0].box[0], cells[0].box[1], cells[0].box[2], cells[0].box[3]}};
    for (const Cell& c : cells) {
        up.box[0] = std::min(up.box[0], c.box[0]);
        up.box[1] = std::max(up.box[1], c.box[1]);
        up.box[2] = std::min(up.box[2], c.box[2]);
        up.box[3] = std::max(up.box[3], c.box[3]);
    }
    return up;
}

}  // namespace

// The index being written: its statements, the node size it was made with, and the leaves
// written so far.
struct PackedSpatialIndex::Tree {
    ZRDBLib& lib;
    int64_t nodeSize = 0;
    size_t capacity = 0;
    size_t per = 0;
    int64_t next = 2;  // nodes are numbered from 2 as made; the root is node 1
    sqlite3_stmt* node = nullptr;
    std::unique_ptr<RowRunInsert> rowid, parent;
    std::vector<Cell> leaves;  // one cell per leaf written
    std::vector<unsigned char> data;
    std::future<PackedLeaves> pending;  // the last full chunk, being packed on a thread of its own

    explicit Tree(ZRDBLib& l) : lib(l) {}
    ~Tree() {
        if (pending.valid()) pending.wait();
        std::lock_guard<std::recursive_mutex> lock(lib.StatementLock());
        rowid.reset();
        parent.reset();
        sqlite3_finalize(node);
    }

    // Reads the node size from the (empty) root, empties the index's tables and prepares the
    // writes. Under the statement lock.
    bool Start(const std::string& indexTable) {
        const std::string nodeTable = QuoteIdent(indexTable + "_node"), rowidTable = QuoteIdent(indexTable + "_rowid"),
                          parentTable = QuoteIdent(indexTable + "_parent");
        std::string sizeText;
        if (lib.QueryScalar("SELECT length(data) FROM " + nodeTable + " WHERE nodeno = 1;", sizeText) != 0 ||
            !ParseInt64(sizeText, nodeSize) || nodeSize < 4 + 24 * 4)
            return false;
        capacity = static_cast<size_t>((nodeSize - 4) / 24);
        per = std::max<size_t>(2, capacity - capacity / 10);  // room for later inserts
        data.resize(static_cast<size_t>(nodeSize));
        if (lib.Exec("DELETE FROM " + nodeTable + ";") != SQLITE_OK || lib.Exec("DELETE FROM " + rowidTable + ";") != SQLITE_OK ||
            lib.Exec("DELETE FROM " + parentTable + ";") != SQLITE_OK)
            return false;
        if (sqlite3_prepare_v2(lib.GetDb(), ("INSERT INTO " + nodeTable + " (nodeno, data) VALUES (?, ?);").c_str(), -1,
                               &node, nullptr) != SQLITE_OK)
            return false;
        // The links go in a few hundred to a statement.
        rowid = std::make_unique<RowRunInsert>(lib, "INSERT INTO " + rowidTable + " (rowid, nodeno) VALUES ", 2, 256);
        parent = std::make_unique<RowRunInsert>(lib, "INSERT INTO " + parentTable + " (nodeno, parentnode) VALUES ", 2, 256);
        return true;
    }

    static bool Link(RowRunInsert& links, int64_t from, int64_t to) {
        links.Int(from);
        links.Int(to);
        if (!links.Full()) return true;
        return Flush(links);
    }
    static bool Flush(RowRunInsert& links) {
        int64_t id;
        size_t rows;
        return links.Flush(id, rows) == SQLITE_OK;
    }

    // Writes one node; depth is that of the tree, stored in the root only.
    bool WriteNode(int64_t number, const std::vector<Cell>& cells, int depth) {
        std::fill(data.begin(), data.end(), 0);
        PutBig(data.data(), number == 1 ? static_cast<uint64_t>(depth) : 0, 2);
        PutBig(data.data() + 2, cells.size(), 2);
        unsigned char* at = data.data() + 4;
        for (const Cell& c : cells) {
            PutBig(at, static_cast<uint64_t>(c.id), 8);
            for (int k = 0; k < 4; ++k) {
                uint32_t bits;
                std::memcpy(&bits, &c.box[k], 4);
                PutBig(at + 8 + 4 * k, bits, 4);
            }
            at += 24;
        }
        sqlite3_bind_int64(node, 1, number);
        sqlite3_bind_blob(node, 2, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
        const bool done = sqlite3_step(node) == SQLITE_DONE;
        sqlite3_reset(node);
        return done;
    }

    // Writes packed leaves, numbered on from the leaves written before, and their row id links.
    bool WriteLeaves(PackedLeaves packed) {
        const int64_t first = next;
        bool ok = true;
        for (const std::vector<Cell>& group : packed.groups) {
            const int64_t number = next++;
            if (!WriteNode(number, group, 0)) ok = false;
            leaves.push_back(Summary(number, group));
        }
        for (size_t k = 0; ok && k < packed.links.size(); ++k)
            if (!Link(*rowid, packed.links[k].first, first + packed.links[k].second)) ok = false;
        return ok && Flush(*rowid);
    }

    // A root that holds the entries itself, and their row id links.
    bool WriteRootLeaf(const std::vector<Cell>& cells) {
        bool ok = WriteNode(1, cells, 0);
        std::vector<int64_t> ids;
        ids.reserve(cells.size());
        for (const Cell& c : cells) ids.push_back(c.id);
        std::sort(ids.begin(), ids.end());
        for (size_t k = 0; ok && k < ids.size(); ++k)
            if (!Link(*rowid, ids[k], 1)) ok = false;
        return ok && Flush(*rowid);
    }

    // Writes the chunk packed beside the cutting, if there is one. False when it or its packing
    // failed.
    bool WritePending() {
        if (!pending.valid()) return true;
        try {
            return WriteLeaves(pending.get());
        } catch (const std::exception&) {
            return false;
        }
    }

    // Writes the levels above the leaves, the root last.
    bool WriteUpperLevels(unsigned workers) {
        std::vector<Cell> cells = std::move(leaves);
        bool ok = true;
        for (int depth = 1; ok; ++depth) {
            if (cells.size() <= capacity) {
                for (const Cell& c : cells)
                    if (!Link(*parent, c.id, 1)) ok = false;
                ok = ok && WriteNode(1, cells, depth);
                break;
            }
            std::vector<Cell> up;
            for (std::vector<Cell>& group : Pack(std::move(cells), per, workers)) {
                const int64_t number = next++;
                for (const Cell& c : group)
                    if (!Link(*parent, c.id, number)) ok = false;
                if (!WriteNode(number, group, 0)) ok = false;
                up.push_back(Summary(number, group));
            }
            cells = std::move(up);
        }
        return ok && Flush(*parent);
    }
};

PackedSpatialIndex::PackedSpatialIndex(size_t chunk) : m_chunk(std::max<size_t>(1, chunk)) {}
PackedSpatialIndex::~PackedSpatialIndex() = default;

void PackedSpatialIndex::Add(int64_t id, const double box[4]) {
    m_entries.push_back(Entry{id, {Down(box[0]), Up(box[1]), Down(box[2]), Up(box[3])}});
    if (m_alongLib && m_entries.size() >= m_chunk && !WriteChunk()) m_failed = true;
}

void PackedSpatialIndex::WriteAlong(ZRDBLib& lib, const std::string& indexTable) {
    m_alongLib = &lib;
    m_alongTable = indexTable;
}

bool PackedSpatialIndex::WriteChunk() {
    if (m_failed) {
        m_entries.clear();
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(m_alongLib->StatementLock());
    if (!m_tree) {
        m_tree = std::make_unique<Tree>(*m_alongLib);
        if (!m_tree->Start(m_alongTable)) return false;
    }
    // The chunk before goes in now; this one is packed on a thread of its own meanwhile, sorted
    // there on that thread alone.
    const bool ok = m_tree->WritePending();
    std::vector<Cell> cells;
    cells.reserve(m_entries.size());
    for (const Entry& e : m_entries) cells.push_back(Cell{e.id, {e.box[0], e.box[1], e.box[2], e.box[3]}});
    m_entries.clear();
    m_tree->pending = std::async(std::launch::async, [cells = std::move(cells), per = m_tree->per]() mutable {
        return PackLeaves(std::move(cells), per, 1);
    });
    return ok;
}

bool PackedSpatialIndex::Write(ZRDBLib& lib, const std::string& indexTable) {
    if (!m_tree && m_entries.empty()) return !m_failed;
    std::lock_guard<std::recursive_mutex> lock(lib.StatementLock());
    // All of it in one savepoint: one commit instead of one per written row, and on failure
    // what this writes is taken back.
    if (lib.Exec("SAVEPOINT packed_spatial_index;") != SQLITE_OK) return false;
    bool ok = !m_failed;
    const bool fresh = !m_tree;
    if (ok && fresh) {
        m_tree = std::make_unique<Tree>(lib);
        ok = m_tree->Start(indexTable);
    }
    std::vector<Cell> cells;
    cells.reserve(m_entries.size());
    for (const Entry& e : m_entries) cells.push_back(Cell{e.id, {e.box[0], e.box[1], e.box[2], e.box[3]}});
    m_entries.clear();
    m_entries.shrink_to_fit();
    const unsigned workers = ZRGeomSegSettings::GetWorkerThreads();
    if (ok && fresh && cells.size() <= m_tree->capacity) {
        // Few entries: the root holds them.
        ok = m_tree->WriteRootLeaf(cells);
    } else if (ok) {
        ok = m_tree->WritePending();
        if (ok && !cells.empty()) ok = m_tree->WriteLeaves(PackLeaves(std::move(cells), m_tree->per, workers));
        ok = ok && m_tree->WriteUpperLevels(workers);
    }
    m_tree.reset();
    if (!ok) lib.Exec("ROLLBACK TO packed_spatial_index;");
    return lib.Exec("RELEASE packed_spatial_index;") == SQLITE_OK && ok;
}

namespace {
// SQLite's R*Tree keeps a coordinate as the nearest float unless that lies on the wrong side,
// then as the float of the value moved by one part in 2^23 outward.
double RTreeDown(double d) {
    float f = static_cast<float>(d);
    if (static_cast<double>(f) > d) f = static_cast<float>(d * (d < 0 ? 1.0 + 1.0 / 8388608.0 : 1.0 - 1.0 / 8388608.0));
    return f;
}
double RTreeUp(double d) {
    float f = static_cast<float>(d);
    if (static_cast<double>(f) < d) f = static_cast<float>(d * (d < 0 ? 1.0 - 1.0 / 8388608.0 : 1.0 + 1.0 / 8388608.0));
    return f;
}

// A plain connection of the thread that reads numbers back from text as SQLite reads them.
class TextNumbers {
public:
    TextNumbers() {
        if (sqlite3_open_v2(":memory:", &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
                SQLITE_OK ||
            sqlite3_prepare_v2(m_db, "SELECT CAST(?1 AS REAL), CAST(?2 AS REAL), CAST(?3 AS REAL), CAST(?4 AS REAL);", -1,
                               &m_cast, nullptr) != SQLITE_OK) {
            sqlite3_finalize(m_cast);
            m_cast = nullptr;
        }
    }
    ~TextNumbers() {
        sqlite3_finalize(m_cast);
        sqlite3_close(m_db);
    }
    TextNumbers(const TextNumbers&) = delete;
    TextNumbers& operator=(const TextNumbers&) = delete;

    // The numbers SQLite reads from texts[0..3].
    bool Read(char texts[4][400], double out[4]) {
        if (!m_cast) return false;
        for (int k = 0; k < 4; ++k) sqlite3_bind_text(m_cast, k + 1, texts[k], -1, SQLITE_STATIC);
        const bool ok = sqlite3_step(m_cast) == SQLITE_ROW;
        for (int k = 0; ok && k < 4; ++k) out[k] = sqlite3_column_double(m_cast, k);
        sqlite3_reset(m_cast);
        sqlite3_clear_bindings(m_cast);
        return ok;
    }

private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_cast = nullptr;
};
}  // namespace

bool PackedSpatialIndex::AlignedBox(const std::string& blob, double box[4]) {
    double header[4];  // minX, minY, maxX, maxY
    if (!ReadBlobBox(blob, header)) return false;
    // A point, line or polygon of two dimensions.
    const bool little = blob[1] == 0x01;
    uint32_t kind = 0;
    for (int b = 0; b < 4; ++b)
        kind |= static_cast<uint32_t>(static_cast<unsigned char>(blob[static_cast<size_t>(little ? 39 + b : 42 - b)])) << (8 * b);
    if (kind < 1 || kind > 3) return false;
    for (double v : header)
        if (!std::isfinite(v)) return false;
    thread_local TextNumbers numbers;
    char texts[4][400];
    for (int k = 0; k < 4; ++k) sqlite3_snprintf(sizeof texts[k], texts[k], "%1.12f", header[k]);
    double read[4];
    if (!numbers.Read(texts, read)) return false;
    box[0] = RTreeDown(read[0]);
    box[1] = RTreeUp(read[2]);
    box[2] = RTreeDown(read[1]);
    box[3] = RTreeUp(read[3]);
    return true;
}
