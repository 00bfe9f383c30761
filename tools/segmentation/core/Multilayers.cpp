/*
 * Makes several layer shape sets, each from its own database table, look like one set for
 * painting, picking and counting. m_layers owns the sets by database and table, while m_walk lists
 * pointers to them in the order of the description. Painting steps through m_walk with m_current
 * as its cursor; the other queries go over the sets in m_layers whose state is 0. BuildPaintIndex
 * opens the sets through ReloadLayers and indexes them, so it comes before any query. The mutex is
 * recursive because locked methods call one another.
 */
#include "Multilayers.h"

#include <algorithm>

namespace {
// A set can signal its end with a null pointer or with an invalid shape, and both are treated
// alike.
bool IsEnd(const ZRShapeInterface* s) { return !s || s->GetType() == ZRShapeInvalid; }
}  // namespace

// Only the description is stored; no table is opened until ReloadLayers runs.
Multilayers::Multilayers(const MultilayersDesc& desc) : m_desc(desc) {}

// Each set is duplicated, so the two objects share none. The walk's pointers lead into the other
// object's sets, so each one is traced back to its database and table there and replaced by the
// copy filed under the same names.
Multilayers::Multilayers(const Multilayers& other)
    : ZRGeomSegPaintApdaptInterface(other), ProgressCallbackPercents(other), m_desc(other.m_desc) {
    std::lock_guard<std::recursive_mutex> lock(const_cast<Multilayers&>(other).m_mutex);
    for (const auto& [db, tables] : other.m_layers)
        for (const auto& [table, set] : tables) m_layers[db][table] = std::make_unique<ZRGeomSegShapes>(*set);
    // The walk of the copy points at its own sets, in the same order.
    for (const Layer& l : other.m_walk)
        for (const auto& [db, tables] : other.m_layers)
            for (const auto& [table, set] : tables)
                if (set.get() == l.set) m_walk.push_back({l.number, m_layers[db][table].get()});
}

Multilayers::~Multilayers() = default;

// A set that is already open is left alone, along with the layer it was first opened for. The
// layer is handed over as a signed byte, so 200 becomes -56; readers cast it back to uint8_t to
// get 200 again.
void Multilayers::OpenLayer(const std::string& dbName, const std::string& table, uint8_t layer) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto& slot = m_layers[dbName][table];
    if (!slot) slot = std::make_unique<ZRGeomSegShapes>(dbName, table, static_cast<int8_t>(layer));
}

// Rebuilds the walk and puts the cursor back to its start. m_layers is not cleared, so a repeated
// call reuses the sets that are already open.
void Multilayers::ReloadLayers() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_walk.clear();
    m_current = 0;
    if (m_desc.mType == MultilayersTypeSingle) {
        if (m_desc.entries.empty()) return;
        SingleDesc s = m_desc.GetSingleDesc();
        OpenLayer(s.Name, s.tbName, 0);
        // A single table is always walked as layer 0, and layer states do not apply to it.
        m_walk.push_back({0, m_layers[s.Name][s.tbName].get()});
        return;
    }
    if (m_desc.mType != MultilayersTypeOrg) return;
    std::vector<LayerDesc> layers;
    m_desc.GetLayerDescs(layers);
    for (const LayerDesc& l : layers) {
        if (l.layer == kNoLayer) {
            ZRLOG(2, "layer 255 of " + l.Name + "/" + l.tbName + " is not a layer: not opened");
            continue;
        }
        // A layer number must lead to one set, because SetOfLayer finds sets by number alone. If
        // layer 5 is described with tables A and B, only A is opened.
        auto seen = std::find_if(m_walk.begin(), m_walk.end(), [&](const Layer& w) { return w.number == l.layer; });
        if (seen != m_walk.end()) {
            ZRLOG(2, "layer " + std::to_string(l.layer) + " repeats in the description (" + l.tbName +
                       "): only its first table is opened");
            continue;
        }
        OpenLayer(l.Name, l.tbName, l.layer);
        // With one table described for layers 7 and 9, the set stays on 7 and the entry for 9 does
        // not join the walk.
        ZRGeomSegShapes* set = m_layers[l.Name][l.tbName].get();
        // A table already opened for another layer keeps that layer.
        if (static_cast<uint8_t>(set->GetLayer()) != l.layer) continue;
        m_walk.push_back({l.layer, set});
    }
}

// State 2 takes a layer out of painting, counts and the bounding box. A layer in state 1 still
// takes part in them, but Selectable keeps it from being picked.
bool Multilayers::Included(const Layer& l) const {
    return m_desc.mType != MultilayersTypeOrg || m_desc.GetLayerState(l.number) != 2;
}

bool Multilayers::Selectable(const Layer& l) const {
    return m_desc.mType != MultilayersTypeOrg || m_desc.GetLayerState(l.number) == 0;
}

// Visits sets in database and table name order, not in walk order, and takes the layer number from
// the set itself. The caller must hold m_mutex.
template <typename F>
void Multilayers::ForEachUsable(F f) {
    for (auto& [db, tables] : m_layers)
        for (auto& [table, set] : tables)
            if (set->GetState() == 0) f(Layer{static_cast<uint8_t>(set->GetLayer()), set.get()});
}

void Multilayers::BuildPaintIndex() {
    ReloadLayers();
    std::vector<ZRGeomSegShapes*> sets;
    {
        // The lock covers only the gathering of pointers, so other callers are not held up while
        // the indexes are built. The pointers stay valid because nothing here removes a set from
        // m_layers.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        for (auto& [db, tables] : m_layers)
            for (auto& [table, set] : tables) sets.push_back(set.get());
    }
    // Every set gets an equal part of the progress range, whatever its size.
    if (!sets.empty()) m_share = 1.0 / static_cast<double>(sets.size()) * 100.0;
    if (m_outer) m_outer->OnProgress(m_base);
    for (ZRGeomSegShapes* set : sets) {
        set->SetProgressCallback(this);
        set->BuildPaintIndex();
        // The set must stop reporting to this object before m_base moves on to the next share.
        set->SetProgressCallback(nullptr);
        m_base += m_share;
        if (m_outer) m_outer->OnProgress(m_base);
    }
    // Sends exactly 100 even when there are no sets or the added shares are rounded, as with three
    // sets.
    if (m_outer) m_outer->OnProgress(100.0);
}

// Maps one set's percentage into its share: with four sets the share is 25, so 40 percent of the
// second set, with m_base at 25, is passed on as 35.
void Multilayers::OnProgress(double percent) {
    if (m_outer) m_outer->OnProgress(percent * m_share / 100.0 + m_base);
}

void Multilayers::SetViewRegion(const WorldRect& rect) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    ForEachUsable([&](const Layer& l) { l.set->SetViewRegion(rect); });
}

// m_current itself is the loop variable, so it stays on the set that supplied the shape, or ends
// at the size of the walk when none is left. The caller must hold m_mutex.
ZRShapeInterface* Multilayers::WalkFrom(size_t index) {
    for (m_current = index; m_current < m_walk.size(); ++m_current) {
        const Layer& l = m_walk[m_current];
        if (!Included(l) || l.set->GetState() != 0) continue;
        ZRShapeInterface* s = l.set->FirstPaintShape();
        if (IsEnd(s)) continue;
        s->SetLayer(l.number);
        return s;
    }
    return ZRInvalid::Instance();
}

ZRShapeInterface* Multilayers::FirstPaintShape() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return WalkFrom(0);
}

ZRShapeInterface* Multilayers::NextPaintShape() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Once the walk has ended, further calls keep returning the invalid shape until
    // FirstPaintShape or ReloadLayers resets the cursor.
    if (m_current >= m_walk.size()) return ZRInvalid::Instance();
    const Layer& l = m_walk[m_current];
    ZRShapeInterface* s = l.set->NextPaintShape();
    if (!IsEnd(s)) {
        s->SetLayer(l.number);
        return s;
    }
    // This set is used up, so the search goes on behind it; layers that are excluded, unusable or
    // empty are passed over.
    return WalkFrom(m_current + 1);
}

std::set<ShapeKey> Multilayers::GetIntersectShapes(const WorldRect& rect) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::set<ShapeKey> keys;
    ForEachUsable([&](const Layer& l) {
        // Picking is stricter than counting: only layers in state 0 are searched.
        if (!Selectable(l)) return;
        std::set<ShapeKey> part = l.set->GetIntersectShapes(rect);
        keys.insert(part.begin(), part.end());
    });
    return keys;
}

std::set<ShapeKey> Multilayers::GetContainShapes(const WorldRect& rect) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::set<ShapeKey> keys;
    ForEachUsable([&](const Layer& l) {
        if (!Selectable(l)) return;
        std::set<ShapeKey> part = l.set->GetContainShapes(rect);
        keys.insert(part.begin(), part.end());
    });
    return keys;
}

int64_t Multilayers::GetShapeCount() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    int64_t sum = 0;
    ForEachUsable([&](const Layer& l) {
        if (Included(l)) sum += l.set->GetShapeCount();
    });
    return sum;
}

int64_t Multilayers::GetShapeCountInRegion(const WorldRect& rect) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    int64_t sum = 0;
    ForEachUsable([&](const Layer& l) {
        if (Included(l)) sum += l.set->GetShapeCountInRegion(rect);
    });
    return sum;
}

// The first box is taken as it is, so no starting value can stretch the result; x ranges 0 to 10
// and 5 to 20 then give 0 to 20. Without any usable, included set, out keeps what the caller
// passed in.
void Multilayers::GetBoundingBox(WorldRect& out) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    bool first = true;
    ForEachUsable([&](const Layer& l) {
        if (!Included(l)) return;
        WorldRect r;
        l.set->GetBoundingBox(r);
        if (first) {
            out = r;
            first = false;
            return;
        }
        out.minX = std::min(out.minX, r.minX);
        out.minY = std::min(out.minY, r.minY);
        out.maxX = std::max(out.maxX, r.maxX);
        out.maxY = std::max(out.maxY, r.maxY);
    });
}

// Layer states are not consulted, so shapes of excluded layers can still be reached by key. Null
// means that no usable set has this number.
ZRGeomSegShapes* Multilayers::SetOfLayer(uint8_t layer) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    ZRGeomSegShapes* hit = nullptr;
    ForEachUsable([&](const Layer& l) {
        if (!hit && l.number == layer) hit = l.set;
    });
    return hit;
}

ZRShapeInterface* Multilayers::GetShapeById(const ShapeKey& key) {
    ZRGeomSegShapes* set = SetOfLayer(static_cast<uint8_t>(key.layer));
    return set ? set->GetShapeById(key) : nullptr;
}

// A key whose layer has no usable set is ignored without notice.
void Multilayers::SetShapeDose(const ShapeKey& key, double dose) {
    if (ZRGeomSegShapes* set = SetOfLayer(static_cast<uint8_t>(key.layer))) set->SetShapeDose(key, dose);
}

// Returns the first nonzero state in map order, so states 0, 3 and 5 give 3. The result is 0 when
// every set is usable, and also when none is open.
int Multilayers::GetState() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    int state = 0;
    for (auto& [db, tables] : m_layers)
        for (auto& [table, set] : tables)
            if (state == 0) state = set->GetState();
    return state;
}
