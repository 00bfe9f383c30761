/*
 * Implements the repaint gate, the selection, the work area and the record handed to the property
 * dock. The gate is a state machine that a repaint drives in the order request, beginPaint,
 * endPaint. Selecting by rectangle replaces the whole set with what the source returns, and the
 * methods that query the source do nothing when it is null. Jumps move only the lower-left corner
 * and leave the extent.
 */
#include "ShapeViewState.h"

// ---------------------------------------------------------------------------------------------
// RepaintGate

bool RepaintGate::request() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // In state 1 the coming paint covers further requests. In state 2 the frame may already have
    // missed the change, so 3 is recorded for endPaint.
    if (m_state == 0 || m_state == 4) {
        m_state = 1;
        return true;
    }
    if (m_state == 2) m_state = 3;
    return false;
}

void RepaintGate::beginPaint() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set from whatever state, so a paint that nobody requested is tracked too, and a request
    // waiting in 1 is met by this one.
    m_state = 2;
}

bool RepaintGate::endPaint() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state == 2) {
        m_state = 0;
        return false;
    }
    // 4 rather than 1, because the caller has to call request() again and that call must return
    // true.
    m_state = 4;
    return true;
}

int RepaintGate::state() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

// ---------------------------------------------------------------------------------------------
// ShapeViewState

ShapeViewState::ShapeViewState(ZRGeomSegPaintApdaptInterface* src, const MultilayersDesc* d, std::string dbName,
                               std::string base)
    : databaseName(std::move(dbName)), baseName(std::move(base)), desc(d), source(src) {}

bool ShapeViewState::isSelected(const ShapeKey& key) const {
    std::lock_guard<std::mutex> lock(m_selectionMutex);
    return m_selection.count(key) != 0;
}

std::set<ShapeKey> ShapeViewState::selectionCopy() const {
    std::lock_guard<std::mutex> lock(m_selectionMutex);
    return m_selection;
}

void ShapeViewState::setSelection(std::set<ShapeKey> keys) {
    std::lock_guard<std::mutex> lock(m_selectionMutex);
    m_selection = std::move(keys);
}

void ShapeViewState::selectContained(const WorldRect& rect) {
    if (!source) return;
    // The query finishes before setSelection takes the mutex, so the lock is held only for the
    // move.
    setSelection(source->GetContainShapes(rect));
}

void ShapeViewState::selectIntersecting(const WorldRect& rect) {
    if (!source) return;
    setSelection(source->GetIntersectShapes(rect));
}

void ShapeViewState::jumpToOrigin() {
    transform.left = 0;
    transform.bottom = 0;
}

void ShapeViewState::jumpToWorkArea() {
    transform.left = MainFieldStartX;
    transform.bottom = MainFieldStartY;
}

void ShapeViewState::setWorkAreaToBounds() {
    if (!source) return;
    WorldRect box;
    source->GetBoundingBox(box);
    MainFieldStartX = box.minX;
    MainFieldWidth = box.maxX - box.minX;
    MainFieldStartY = box.minY;
    MainFieldHeight = box.maxY - box.minY;
}

void ShapeViewState::updateViewRegion() {
    if (!source) return;
    // Left 500 with width 1000 gives 500 to 1500. The casts keep the sums signed; otherwise a
    // negative left would be converted to unsigned.
    source->SetViewRegion(WorldRect{transform.left, transform.bottom,
                                    transform.left + static_cast<int64_t>(transform.width),
                                    transform.bottom + static_cast<int64_t>(transform.height)});
}

// A snapshot by value: later changes of the state do not reach the record until it is built again.
BasePropertyData PropertyDataOf(const ShapeViewState* state) {
    BasePropertyData d;
    if (!state) return d;
    d.hasView = true;
    d.useWorkArea = state->useWorkArea;
    d.MainFieldHeight = state->MainFieldHeight;
    d.MainFieldWidth = state->MainFieldWidth;
    d.MainFieldStartX = state->MainFieldStartX;
    d.MainFieldStartY = state->MainFieldStartY;
    d.viewWidth = static_cast<int64_t>(state->transform.width);
    d.viewHeight = static_cast<int64_t>(state->transform.height);
    d.viewX = state->transform.left;
    d.viewY = state->transform.bottom;
    d.selectMode = state->selectMode;
    d.showCoord = state->showCoord;
    d.showLegend = state->showLegend;
    d.showGrid = state->showGrid;
    d.showMousePoint = state->showMousePoint;
    d.showId = state->showId;
    d.showTime = state->showTime;
    return d;
}
