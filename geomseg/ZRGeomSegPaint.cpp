// The paint side of a shape set (the segmentation tool's viewer): the quadtree of shape copies,
// the view region and paint walk, region queries, counts and the dose update.

#include <limits>

#include "ZRGeomSegShapes.h"

namespace {
// Spans -max/4 to +max/4. These fractions keep x + w finite in Meets (-max/4 + max/2 = max/4), so
// a query with it reaches every node and entry.
const QuadEntry kEverywhere{-std::numeric_limits<double>::max() / 4, -std::numeric_limits<double>::max() / 4,
                            std::numeric_limits<double>::max() / 2, std::numeric_limits<double>::max() / 2, nullptr};

QuadEntry RectEntry(const WorldRect& r) {
    return {static_cast<double>(r.minX), static_cast<double>(r.minY), static_cast<double>(r.maxX - r.minX),
            static_cast<double>(r.maxY - r.minY), nullptr};
}

// GetBounds yields low x, low y, high x, high y in that order. The differences are taken in
// integers before the conversion: bounds 10 to 30 give x = 10 and w = 20.
QuadEntry ShapeEntry(ZRShapeInterface* s) {
    int64_t a, b, c, d;
    s->GetBounds(a, b, c, d);
    return {static_cast<double>(a), static_cast<double>(b), static_cast<double>(c - a), static_cast<double>(d - b), s};
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Quadtree

ShapeQuadTree::ShapeQuadTree(int depth, const QuadEntry& bounds) : m_depth(depth), m_bounds(bounds) {
    m_bounds.shape = nullptr;
    m_entries.reserve(8);
}

// A box that touches a midline belongs to no quarter. In a node 0,0,100,100 a box with x 10, w 20,
// y 60, h 10 is left (30 < 50) and above (60 > 50), so 2; with x = 50 it gives -1. The node's
// outer edges are not tested.
int ShapeQuadTree::QuarterOf(const QuadEntry& e) const {
    const double midX = m_bounds.x + m_bounds.w * 0.5;
    const double midY = m_bounds.y + m_bounds.h * 0.5;
    const bool right = e.x > midX, left = e.x + e.w < midX;
    const bool below = e.y + e.h < midY, above = e.y > midY;
    if (right && below) return 0;
    if (left && below) return 1;
    if (left && above) return 2;
    if (right && above) return 3;
    return -1;
}

// The order of the children must match the numbers QuarterOf returns, where below means smaller y.
// Entries stay where they are until Insert moves them. A second call would replace the children
// and lose their entries.
void ShapeQuadTree::Split() {
    const double hw = m_bounds.w / 2, hh = m_bounds.h / 2;
    const double x = m_bounds.x, y = m_bounds.y;
    m_children[0] = std::make_unique<ShapeQuadTree>(m_depth + 1, QuadEntry{x + hw, y, hw, hh, nullptr});
    m_children[1] = std::make_unique<ShapeQuadTree>(m_depth + 1, QuadEntry{x, y, hw, hh, nullptr});
    m_children[2] = std::make_unique<ShapeQuadTree>(m_depth + 1, QuadEntry{x, y + hh, hw, hh, nullptr});
    m_children[3] = std::make_unique<ShapeQuadTree>(m_depth + 1, QuadEntry{x + hw, y + hh, hw, hh, nullptr});
}

void ShapeQuadTree::Insert(const QuadEntry& entry) {
    ShapeQuadTree* node = this;
    while (node->HasChildren()) {
        int q = node->QuarterOf(entry);
        if (q < 0) break;
        node = node->m_children[q].get();
    }
    node->m_entries.push_back(entry);
    if (node->m_entries.size() <= 8 || node->m_depth >= 8) return;
    // A node that is already split comes here too, when more than 8 boxes straddle its midlines,
    // and must keep its children.
    if (!node->HasChildren()) node->Split();
    // Move every entry that fits a quarter down, keeping the order of those that stay.
    std::vector<QuadEntry> stay;
    stay.reserve(node->m_entries.size());
    std::vector<QuadEntry> moving;
    // The swap empties the node first, so each entry ends up in one place, either in stay or in a
    // child. ReleasePaintIndex depends on that, as it deletes once per entry.
    moving.swap(node->m_entries);
    for (const QuadEntry& e : moving) {
        int q = node->QuarterOf(e);
        if (q < 0) stay.push_back(e);
        else node->m_children[q]->Insert(e);
    }
    node->m_entries = std::move(stay);
}

// Boxes are apart when one starts beyond the other's end on either axis. 0..10 and 10..20 meet,
// and a point with w = h = 0 can meet a rectangle too.
bool ShapeQuadTree::Meets(const QuadEntry& r, const QuadEntry& n) {
    return !(r.x > n.x + n.w) && !(n.x > r.x + r.w) && !(r.y > n.y + n.h) && !(n.y > r.y + r.h);
}

void ShapeQuadTree::Query(const QuadEntry& rect, std::vector<QuadEntry>& out) const {
    if (!Meets(rect, m_bounds)) return;
    for (const QuadEntry& e : m_entries)
        if (Meets(rect, e)) out.push_back(e);
    // Split creates all four children and Clear drops all four, so no child needs a null test
    // here.
    if (HasChildren())
        for (const auto& child : m_children) child->Query(rect, out);
}

std::vector<QuadEntry> ShapeQuadTree::Query(const QuadEntry& rect) const {
    std::vector<QuadEntry> out;
    Query(rect, out);
    return out;
}

void ShapeQuadTree::Clear() {
    m_entries.clear();
    for (auto& child : m_children) {
        if (child) child->Clear();
        child.reset();
    }
}

// ---------------------------------------------------------------------------------------------
// Shape set: copies and the paint index

ZRGeomSegShapes::ZRGeomSegShapes(const ZRGeomSegShapes& other)
    : ZRGeomSegPaintApdaptInterface(other),
      dbName(other.dbName),
      lastError(other.lastError),
      m_layer(other.m_layer),
      m_viewRegion(other.m_viewRegion),
      m_viewRegionSet(other.m_viewRegionSet) {
    // The progress receiver, the selection flag and the paint list are not taken over. The copy's
    // paint walk is empty until SetViewRegion is called on it.
    if (!other.m_db) {
        lastError = ZRErrDatabase;
        return;
    }
    try {
        ZRDBMemory* unbound = other.m_db->UnboundMemory();
        m_db = unbound ? std::make_unique<ZRDBLib>(*unbound, other.m_db->GetDbName(), other.m_db->GetTableName())
                       : std::make_unique<ZRDBLib>(other.m_db->GetDbName(), other.m_db->GetTableName());
        if (m_viewRegionSet) m_db->SetRegion(m_viewRegion);
        if (other.m_paintRoot) {
            WorldRect e;
            GetExtent(e);
            m_paintRoot = std::make_unique<ShapeQuadTree>(0, RectEntry(e));
            for (const QuadEntry& entry : other.m_paintRoot->Query(kEverywhere)) {
                if (!entry.shape) continue;
                QuadEntry copy = entry;
                // Both sets delete the shapes of their own index, so a shared pointer would be
                // deleted twice.
                copy.shape = ZRDBLib::MakePaintShape(entry.shape);
                if (copy.shape) m_paintRoot->Insert(copy);
            }
        }
    } catch (...) {
        ZRLOG(3, "ZRGeomSegShapes: copy of " + dbName + " failed");
        // The tree does not delete shapes, so the copies made so far have to be released here
        // before the set is left without a database.
        ReleasePaintIndex();
        m_db.reset();
        lastError = ZRErrDatabase;
    }
}

void ZRGeomSegShapes::ReleasePaintIndex() {
    // The paint list points at the same shapes as the tree and must not outlive them. Pointers
    // handed out by the paint walk end here as well.
    m_paintList.clear();
    m_paintCursor = 0;
    if (!m_paintRoot) return;
    for (const QuadEntry& entry : m_paintRoot->Query(kEverywhere)) delete entry.shape;
    m_paintRoot->Clear();
    m_paintRoot.reset();
}

void ZRGeomSegShapes::BuildPaintIndex() {
    // A rebuild frees the old copies and empties the paint list, which is not refilled below. Call
    // SetViewRegion afterwards, even if a region was set before, or the paint walk finds nothing.
    ReleasePaintIndex();
    if (!m_db) return;
    WorldRect extent;
    GetBoundingBox(extent);
    m_paintRoot = std::make_unique<ShapeQuadTree>(0, RectEntry(extent));
    if (m_progress) m_progress->OnProgress(0.0);
    int64_t count = 0;
    if (m_db->CountRows(count) == 0 && count > 0) {
        // Progress is passed on when it rose by at least 0.01, not once per shape.
        double reported = 0.0;
        int64_t done = 0;
        const std::string head =
            "SELECT id, type, dose,centerX, centerY, radius1, radius2, angle1, angle2, extra, ST_AsText(geometry), "
            "ST_MinX(ST_Envelope(geometry)),ST_MinY(ST_Envelope(geometry)), ST_MaxX(ST_Envelope(geometry)),"
            "ST_MaxY(ST_Envelope(geometry)) FROM " +
            QuoteIdent(m_db->GetTableName()) + " where id > ";
        ZRRowList rows;
        // Pages are cut by id, not by offset: if the first page ends at id 20000, the next asks
        // for id > 20000. An empty page ends the loop.
        for (int64_t after = std::numeric_limits<int64_t>::min();;) {
            rows.clear();
            if (m_db->QueryRows(head + std::to_string(after) + " ORDER BY id LIMIT 20000;", 15, rows) != 0 || rows.empty())
                break;
            for (const ZRRow& row : rows) {
                int64_t id = 0;
                // Moved on before the row is parsed, so a row that yields no shape is passed over
                // and not fetched again.
                if (ParseInt64(row[0], id)) after = std::max(after, id);
                ZRShapeInterface* shape = ZRDBLib::ParseShapeRow(row);  // a fresh copy, owned by the index
                if (!shape) continue;
                m_paintRoot->Insert(ShapeEntry(shape));
                ++done;
                const double percent = static_cast<double>(done) * 100.0 / static_cast<double>(count);
                // With 1000000 rows a shape adds 0.0001 percent, so about every 100th is reported.
                // 100 is held back for the call after the loop.
                if (m_progress && percent - reported >= 0.01 && percent < 100.0) {
                    reported = percent;
                    m_progress->OnProgress(percent);
                }
            }
        }
    }
    if (m_progress) m_progress->OnProgress(100.0);
}

void ZRGeomSegShapes::SetViewRegion(const WorldRect& rect) {
    m_viewRegion = rect;
    m_viewRegionSet = true;
    if (m_db) m_db->SetRegion(rect);
    // The list is chosen by bounding boxes, so it can hold shapes whose outline misses the region.
    // It is cleared first because Query appends.
    if (m_paintRoot) {
        m_paintList.clear();
        m_paintRoot->Query(RectEntry(rect), m_paintList);
        m_paintCursor = 0;
    }
}

ZRShapeInterface* ZRGeomSegShapes::FirstPaintShape() {
    m_paintCursor = 0;
    if (m_paintList.empty()) return ZRInvalid::Instance();
    return m_paintList.front().shape;
}

ZRShapeInterface* ZRGeomSegShapes::NextPaintShape() {
    // The cursor stops at the list's size, so further calls keep returning ZRInvalid. Without
    // FirstPaintShape before it, the first call skips entry 0.
    if (m_paintCursor < m_paintList.size()) ++m_paintCursor;
    if (m_paintCursor >= m_paintList.size()) return ZRInvalid::Instance();
    return m_paintList[m_paintCursor].shape;
}

std::set<ShapeKey> ZRGeomSegShapes::GetIntersectShapes(const WorldRect& rect) {
    std::set<ShapeKey> keys;
    if (m_db)
        for (int64_t id : m_db->SelectIdsIntersecting(rect)) keys.insert({m_layer, id});
    return keys;
}

std::set<ShapeKey> ZRGeomSegShapes::GetContainShapes(const WorldRect& rect) {
    std::set<ShapeKey> keys;
    if (m_db)
        for (int64_t id : m_db->SelectIdsContainedIn(rect)) keys.insert({m_layer, id});
    return keys;
}

ZRShapeInterface* ZRGeomSegShapes::GetShapeById(const ShapeKey& key) {
    // The key's layer is not compared with this set's; picking the right set is up to the caller.
    return m_db ? m_db->SelectShapeById(key.id) : nullptr;
}

int64_t ZRGeomSegShapes::GetShapeCount() {
    if (!m_db) return 0;
    if (!m_viewRegionSet) {
        int64_t count = 0;
        return m_db->CountRows(count) == 0 ? count : 0;
    }
    return m_db->CountIntersecting(m_viewRegion);
}

int64_t ZRGeomSegShapes::GetShapeCountInRegion(const WorldRect& rect) { return m_db ? m_db->CountIntersecting(rect) : 0; }

void ZRGeomSegShapes::SetShapeDose(const ShapeKey& key, double dose) {
    // Writes to the database alone. The copies in the paint index keep their old dose until
    // BuildPaintIndex runs again.
    if (m_db) m_db->UpdateShapeDose(key.id, dose);
}
