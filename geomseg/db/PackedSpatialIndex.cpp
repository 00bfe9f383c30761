#include "PackedSpatialIndex.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "GeomSegCommon.h"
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
std::vector<std::vector<Cell>> Pack(std::vector<Cell> cells, size_t per) {
    const size_t nodes = (cells.size() + per - 1) / per;
    const size_t slices = static_cast<size_t>(std::ceil(std::sqrt(static_cast<double>(nodes))));
    const size_t perSlice = slices * per;
    std::sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) { return a.CentreX() < b.CentreX(); });
    // The slices are sorted each on its own, so sorting them on several threads gives the same
    // nodes as one after the other.
    const size_t count = (cells.size() + perSlice - 1) / perSlice;
    ZRDBStepSql::ParallelFor(count, ZRGeomSegSettings::GetWorkerThreads(), [&](size_t s) {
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

}  // namespace

void PackedSpatialIndex::Add(int64_t id, const double box[4]) {
    m_entries.push_back(Entry{id, {Down(box[0]), Up(box[1]), Down(box[2]), Up(box[3])}});
}

bool PackedSpatialIndex::Write(ZRDBLib& lib, const std::string& indexTable) {
    if (m_entries.empty()) return true;
    std::lock_guard<std::recursive_mutex> lock(lib.StatementLock());
    sqlite3* db = lib.GetDb();
    const std::string nodeTable = QuoteIdent(indexTable + "_node"), rowidTable = QuoteIdent(indexTable + "_rowid"),
                      parentTable = QuoteIdent(indexTable + "_parent");
    // The node size the index was made with: that of its (empty) root.
    std::string sizeText;
    int64_t nodeSize = 0;
    if (lib.QueryScalar("SELECT length(data) FROM " + nodeTable + " WHERE nodeno = 1;", sizeText) != 0 ||
        !ParseInt64(sizeText, nodeSize) || nodeSize < 4 + 24 * 4)
        return false;
    const size_t capacity = static_cast<size_t>((nodeSize - 4) / 24);
    const size_t per = std::max<size_t>(2, capacity - capacity / 10);  // room for later inserts

    // Levels from the leaves up; nodes are numbered from 2 as made, the root is node 1.
    struct Node {
        int64_t number;
        std::vector<Cell> cells;
    };
    std::vector<std::vector<Node>> levels;
    std::vector<Cell> cells;
    cells.reserve(m_entries.size());
    for (const Entry& e : m_entries) cells.push_back(Cell{e.id, {e.box[0], e.box[1], e.box[2], e.box[3]}});
    m_entries.clear();
    m_entries.shrink_to_fit();
    int64_t next = 2;
    for (;;) {
        const bool root = cells.size() <= capacity;
        std::vector<Node> level;
        if (root) {
            level.push_back(Node{1, std::move(cells)});
        } else {
            for (std::vector<Cell>& group : Pack(std::move(cells), per)) level.push_back(Node{next++, std::move(group)});
        }
        cells.clear();
        for (const Node& n : level) {
            Cell up{n.number, {n.cells[0].box[0], n.cells[0].box[1], n.cells[0].box[2], n.cells[0].box[3]}};
            for (const Cell& c : n.cells) {
                up.box[0] = std::min(up.box[0], c.box[0]);
                up.box[1] = std::max(up.box[1], c.box[1]);
                up.box[2] = std::min(up.box[2], c.box[2]);
                up.box[3] = std::max(up.box[3], c.box[3]);
            }
            cells.push_back(up);
        }
        levels.push_back(std::move(level));
        if (root) break;
    }
    const int depth = static_cast<int>(levels.size()) - 1;

    // All of it in one savepoint: one commit instead of one per written row, and on failure the
    // index is left as it was.
    if (lib.Exec("SAVEPOINT packed_spatial_index;") != SQLITE_OK) return false;
    bool ok = lib.Exec("DELETE FROM " + nodeTable + ";") == SQLITE_OK &&
              lib.Exec("DELETE FROM " + rowidTable + ";") == SQLITE_OK &&
              lib.Exec("DELETE FROM " + parentTable + ";") == SQLITE_OK;
    sqlite3_stmt* node = nullptr;
    ok = ok &&
         sqlite3_prepare_v2(db, ("INSERT INTO " + nodeTable + " (nodeno, data) VALUES (?, ?);").c_str(), -1, &node, nullptr) ==
             SQLITE_OK;
    // The links, one per entry, go in a few hundred to a statement.
    RowRunInsert rowid(lib, "INSERT INTO " + rowidTable + " (rowid, nodeno) VALUES ", 2, 256);
    RowRunInsert parent(lib, "INSERT INTO " + parentTable + " (nodeno, parentnode) VALUES ", 2, 256);
    auto link = [](RowRunInsert& links, int64_t from, int64_t to, bool last) {
        links.Int(from);
        links.Int(to);
        if (!last && !links.Full()) return true;
        int64_t id;
        size_t rows;
        return links.Flush(id, rows) == SQLITE_OK;
    };
    auto run = [&](sqlite3_stmt* stmt) {
        const bool done = sqlite3_step(stmt) == SQLITE_DONE;
        sqlite3_reset(stmt);
        return done;
    };
    std::vector<unsigned char> data(static_cast<size_t>(nodeSize));
    // The leaves' row id links, gathered and written in row id order: appended to the row id
    // table's b-tree rather than inserted all over it.
    std::vector<std::pair<int64_t, int64_t>> leafLinks;
    leafLinks.reserve(levels.empty() ? 0 : levels[0].size() * per);
    for (size_t l = 0; ok && l < levels.size(); ++l)
        for (const Node& n : levels[l]) {
            std::fill(data.begin(), data.end(), 0);
            PutBig(data.data(), n.number == 1 ? static_cast<uint64_t>(depth) : 0, 2);
            PutBig(data.data() + 2, n.cells.size(), 2);
            unsigned char* at = data.data() + 4;
            for (const Cell& c : n.cells) {
                PutBig(at, static_cast<uint64_t>(c.id), 8);
                for (int k = 0; k < 4; ++k) {
                    uint32_t bits;
                    std::memcpy(&bits, &c.box[k], 4);
                    PutBig(at + 8 + 4 * k, bits, 4);
                }
                at += 24;
                // A leaf's entries name their node; a node above names its children's parent.
                if (l == 0) {
                    leafLinks.emplace_back(c.id, n.number);
                    continue;
                }
                if (!link(parent, c.id, n.number, false)) ok = false;
            }
            sqlite3_bind_int64(node, 1, n.number);
            sqlite3_bind_blob(node, 2, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
            if (!run(node)) ok = false;
        }
    int64_t lastId;
    size_t rows;
    ok = ok && parent.Flush(lastId, rows) == SQLITE_OK;
    std::sort(leafLinks.begin(), leafLinks.end());
    for (size_t k = 0; ok && k < leafLinks.size(); ++k)
        if (!link(rowid, leafLinks[k].first, leafLinks[k].second, k + 1 == leafLinks.size())) ok = false;
    sqlite3_finalize(node);
    if (!ok) lib.Exec("ROLLBACK TO packed_spatial_index;");
    return lib.Exec("RELEASE packed_spatial_index;") == SQLITE_OK && ok;
}
