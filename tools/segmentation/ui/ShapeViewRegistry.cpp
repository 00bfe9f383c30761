/*
 * Keeps a map from view title to view, plus the titles of the current and the previous view. The
 * current view is looked up by title on each use, so a title without an entry yields none. Methods
 * ending in Locked expect the mutex to be held; the others take it, and since it is not recursive
 * they must not call one another.
 */
#include "ShapeViewRegistry.h"

#include <QRegularExpression>

#include <vector>

#include "ShapeDrawDialog.h"

void ShapeViewRegistry::addView(ShapeDrawDialog* view) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!view) return;
    const QString key = view->title();
    // emplace leaves an existing entry alone, so currentView() then returns the older view of that
    // title.
    m_views.emplace(key, view);
    m_previous = m_current;
    m_current = key;
}

void ShapeViewRegistry::removeView(ShapeDrawDialog* view) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!view) return;
    const QString key = view->title();
    auto it = m_views.find(key);
    // A second view of a project was never entered: closing it leaves the first registered.
    if (it == m_views.end() || it->second != view) return;
    m_views.erase(it);
    // m_previous may be the title just closed; because the erase came first, the count test
    // notices and the fallback runs.
    if (!m_previous.isEmpty() && m_views.count(m_previous)) {
        m_current = m_previous;
    } else {
        resetCurrentLocked();
    }
}

bool ShapeViewRegistry::activateView(ShapeDrawDialog* view) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!view) return false;
    const QString key = view->title();
    // Returning early keeps m_previous; re-activating the same view would otherwise make both
    // titles equal.
    if (key == m_current) return false;
    m_previous = m_current;
    m_current = key;
    return true;
}

void ShapeViewRegistry::resetCurrent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    resetCurrentLocked();
}

void ShapeViewRegistry::resetCurrentLocked() {
    if (m_views.empty()) {
        m_current.clear();
        m_previous.clear();
    } else {
        // The map is sorted by title, so with B and C left both titles become B.
        m_current = m_previous = m_views.begin()->first;
    }
}

ShapeDrawDialog* ShapeViewRegistry::currentLocked() const {
    auto it = m_views.find(m_current);
    return it == m_views.end() ? nullptr : it->second;
}

bool ShapeViewRegistry::isCurrentOriginalLocked() const {
    ShapeDrawDialog* view = currentLocked();
    if (!view) return false;
    const MultilayersDesc* desc = view->layersDesc();
    return desc && desc->mType == MultilayersTypeOrg;
}

ShapeViewState* ShapeViewRegistry::currentViewState() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ShapeDrawDialog* view = currentLocked();
    return view ? view->viewState() : nullptr;
}

bool ShapeViewRegistry::isCurrentOriginal() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return isCurrentOriginalLocked();
}

void ShapeViewRegistry::currentLayers(QList<Layer>& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cleared before the check, so the caller gets an empty list instead of old rows when the view
    // is not an original.
    out.clear();
    if (!isCurrentOriginalLocked()) return;
    std::vector<LayerDesc> layers;
    // Neither pointer can be null here: isCurrentOriginalLocked has just tested both under the
    // same lock.
    currentLocked()->layersDesc()->GetLayerDescs(layers);
    for (const LayerDesc& d : layers) {
        Layer row;
        row.name = QStringLiteral("Layer_") + QString::number(static_cast<unsigned>(d.layer));
        // State 0 is visible and editable, 1 visible only, others neither; applyLayer maps back to
        // 0, 1 and 2.
        row.visible = d.state == 0 || d.state == 1;
        row.editable = d.state == 0;
        row.color = QColor::fromRgbF(static_cast<float>(d.color.red), static_cast<float>(d.color.green),
                                     static_cast<float>(d.color.blue), 1.0f);
        out.append(row);
    }
}

void ShapeViewRegistry::applyBaseProperty(const BasePropertyData& data) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (ShapeDrawDialog* view = currentLocked()) view->applyBaseProperty(data);
}

void ShapeViewRegistry::applyLayer(const Layer& layer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ShapeDrawDialog* view = currentLocked();
    if (!view) return;
    static const QRegularExpression pattern(QStringLiteral("^Layer_(\\d+)$"));
    const QRegularExpressionMatch match = pattern.match(layer.name);
    if (!match.hasMatch()) return;
    bool ok = false;
    const uint number = match.captured(1).toUInt(&ok, 10);
    // toUInt reports overflow through ok. Without the 255 limit the uint8_t cast would turn
    // Layer_256 into layer 0.
    if (!ok || number > 255) return;
    // Editable wins: a row marked editable but not visible still gives 0.
    const int state = layer.editable ? 0 : (layer.visible ? 1 : 2);
    view->setLayerColorAndState(static_cast<uint8_t>(number), state, layer.color);
}

QString ShapeViewRegistry::currentTitle() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_current;
}

QString ShapeViewRegistry::previousTitle() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_previous;
}

ShapeDrawDialog* ShapeViewRegistry::currentView() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return currentLocked();
}
