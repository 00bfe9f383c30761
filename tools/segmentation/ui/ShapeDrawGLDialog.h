#pragma once
// The OpenGL widget of the shape view: on every paint it draws the shapes the paint source
// hands out for the visible region in their layer colours (outlined, filled by stencil, the
// selected ones with wide edges), shapes under one pixel as 4 x 4 squares, and the overlays of
// the view state: timing texts, drag feedback, grid, legend, origin axes, work-area frame and
// the mouse read-out. Fixed-function immediate mode through a 2.1 compatibility context; texts
// by QPainter on the same widget. Without the fixed-function calls it draws nothing (logged once).

#include <QOpenGLWidget>

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "ShapeViewState.h"
#include "ZRShapes.h"

class QLabel;
class QOpenGLFunctions_2_1;

// The world value as text, fixed with one decimal (1234.5, -0.4).
QString formatCoordinate(double value);

// Shapes under one pixel in both directions, reduced to one NDC point per layer and position.
class PaintSmallShapeCollector {
public:
    PaintSmallShapeCollector(ZRGeomSegPaintApdaptInterface* source, const ShapeViewState* state, int wPx, int hPx)
        : m_source(source), m_state(state), m_w(wPx), m_h(hPx) {}
    // true when the shape (not a point) was small and was recorded.
    bool TryAdd(const ZRShapeInterface* shape);
    void AddPoint(uint8_t layer, int64_t x, int64_t y);
    const std::map<uint8_t, std::set<std::pair<double, double>>>& points() const { return m_points; }

private:
    ZRGeomSegPaintApdaptInterface* m_source;
    const ShapeViewState* m_state;
    int m_w, m_h;
    std::map<uint8_t, std::set<std::pair<double, double>>> m_points;
};

class ShapeDrawGLDialog : public QOpenGLWidget {
    Q_OBJECT
public:
    ShapeDrawGLDialog(ZRGeomSegPaintApdaptInterface* source, ShapeViewState* state, QWidget* parent = nullptr);
    ~ShapeDrawGLDialog() override;

    // Paints so far (for watching the repaint gate).
    int paintCount() const { return m_paints; }
    // Whether the context offers the fixed-function calls the drawing needs.
    bool canDraw() const { return m_gl != nullptr; }

    void drawShapeId(const ZRShapeInterface* shape);
    void drawPoint(double u, double v);
    void drawOutline(const ZRShapeInterface* shape);
    void fillShape(const ZRShapeInterface* shape);
    void fillContours(const std::vector<ShapeContour>& contours);
    void drawSmallShapePoints(const PaintSmallShapeCollector& collector);
    void drawPixelLine(QPoint p1, QPoint p2);
    void drawPixelMarker(QPoint p, int size);
    void drawSelectionBox(QPoint p1, QPoint p2);
    void drawGrid();
    void drawAxes(int64_t x, int64_t y, const QColor& color, bool labelled);
    void drawWorkArea();
    void drawText(double u, double v, const QString& text, const QColor& color, const QFont& font);

signals:
    void tryToUpdate();

public slots:
    void CheckShowMousePoint();

protected:
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;

private:
    void setColor(const LayerColor& c, double alpha);
    LayerColor layerColor(uint8_t layer) const;
    // The fixed-function state the drawing expects (after a QPainter changed it).
    void resetGlState();
    void vertex(double u, double v);

    ZRGeomSegPaintApdaptInterface* m_source;
    ShapeViewState* m_state;
    QLabel* m_mousePoint;
    QOpenGLFunctions_2_1* m_gl = nullptr;
    bool m_loggedNoGl = false;
    int m_paints = 0;
};
