#pragma once
// The state of one open shape view: display switches, work area, mouse state, selection, the
// repaint gate and the view's transform (ShapeViewTransform.h). Everything runs on the GUI
// thread; the selection and the gate still carry their own mutexes.

#include <QPoint>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "ProjectDesc.h"
#include "PropertyData.h"
#include "ShapeViewTransform.h"
#include "ZRGeomSegPaint.h"

// Repaint requests folded into at most one pending paint.
// 0 idle, 1 requested, 2 painting, 3 painting with a request pending, 4 repaint due.
class RepaintGate {
public:
    // true: the caller asks the widget for an update.
    bool request();
    void beginPaint();
    // true: a request came during the paint; the caller asks again (tryToUpdate).
    bool endPaint();
    int state() const;

private:
    mutable std::mutex m_mutex;
    int m_state = 0;
};

class ShapeViewState {
public:
    ShapeViewState(ZRGeomSegPaintApdaptInterface* source, const MultilayersDesc* desc, std::string databaseName,
                   std::string baseName);
    ShapeViewState(const ShapeViewState&) = delete;
    ShapeViewState& operator=(const ShapeViewState&) = delete;

    // Ctrl swaps the two left-drag modes while held.
    bool isMagnifierActive() const { return ctrlDown ? selectMode : !selectMode; }
    bool isSelected(const ShapeKey& key) const;
    std::set<ShapeKey> selectionCopy() const;
    void setSelection(std::set<ShapeKey> keys);
    // Replace the selection by the shapes wholly inside / touching rect.
    void selectContained(const WorldRect& rect);
    void selectIntersecting(const WorldRect& rect);
    void jumpToOrigin();
    void jumpToWorkArea();
    // The work area becomes the bounding box of the source's visible shapes (not saved).
    void setWorkAreaToBounds();
    void updateViewRegion();
    // The origin the grid is anchored at: the work-area start while it is in use.
    int64_t gridOriginX() const { return useWorkArea ? MainFieldStartX : 0; }
    int64_t gridOriginY() const { return useWorkArea ? MainFieldStartY : 0; }
    int projectType() const { return desc ? desc->mType : MultilayersTypeIllegal; }

    std::string databaseName;
    std::string baseName;
    const MultilayersDesc* desc;
    bool pressed = false;
    QPoint pressPoint;
    QPoint currentPoint;
    bool rightDown = false;
    bool ctrlDown = false;
    bool leftDown = false;
    RepaintGate repaintGate;
    ZRGeomSegPaintApdaptInterface* source;

private:
    mutable std::mutex m_selectionMutex;
    std::set<ShapeKey> m_selection;

public:
    int64_t loadMs = 0;
    bool selectMode = true;
    bool showCoord = true;
    bool showLegend = true;
    bool showGrid = true;
    bool showMousePoint = false;
    bool showId = false;
    bool showTime = false;
    bool useWorkArea = false;
    int64_t MainFieldHeight = 100000000;
    int64_t MainFieldWidth = 100000000;
    int64_t MainFieldStartX = 0;
    int64_t MainFieldStartY = 0;
    ShapeViewTransform transform{100000000, 100000000, 0, 0};
};

// The record the property dock shows for a view; without a view, hasView false and the defaults.
BasePropertyData PropertyDataOf(const ShapeViewState* state);
