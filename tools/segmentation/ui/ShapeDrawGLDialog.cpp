/*
 * Draws the visible shapes and the view's overlays with fixed-function OpenGL, and the texts with
 * QPainter on the same widget. A paint resets the GL state, fits the transform to the widget's
 * aspect, refreshes the view region, walks the source's shapes and then lays the overlays on top.
 * Almost all positions go through the transform in the shared view state to NDC, which the
 * identity matrices pass on unchanged. Vertices carry no depth of their own, so with GL_LESS the
 * first geometry to claim a pixel keeps it, and drawing order decides what is seen. QPainter
 * disturbs the GL state, so each text ends with a reset, after which line width and colour must be
 * set again.
 */
#include "ShapeDrawGLDialog.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QLabel>
#include <QMetaObject>
#include <QOpenGLContext>
#include <QOpenGLFunctions_2_1>
#include <QOpenGLVersionFunctionsFactory>
#include <QPainter>
#include <QSurfaceFormat>

#include <algorithm>

#include "GeomSegCommon.h"
#include "Triangulate.h"

QString formatCoordinate(double value) { return QString::number(value, 'f', 1); }

// ---------------------------------------------------------------------------------------------
// PaintSmallShapeCollector

bool PaintSmallShapeCollector::TryAdd(const ZRShapeInterface* shape) {
    // Points are refused because paintGL draws them itself. The state check here also covers
    // AddPoint, which uses the state without testing it.
    if (!shape || shape->GetType() == ZRShapePoint || !m_state) return false;
    int64_t minX, minY, maxX, maxY;
    shape->GetBounds(minX, minY, maxX, maxY);
    const ShapeViewTransform& t = m_state->transform;
    // Both extents must be under one pixel, so long thin shapes keep their real outline. In a 400
    // pixel wide view spanning 800000 units a pixel is 2000 units: a shape of 1500 x 1500 becomes
    // a point, one of 1500 x 50000 does not.
    if (t.lengthToNdcX(static_cast<double>(maxX - minX)) < pixelsToNdc(1, m_w) &&
        t.lengthToNdcY(static_cast<double>(maxY - minY)) < pixelsToNdc(1, m_h)) {
        // The lower corner of the bounds stands for the whole shape.
        AddPoint(shape->GetLayer(), minX, minY);
        return true;
    }
    return false;
}

void PaintSmallShapeCollector::AddPoint(uint8_t layer, int64_t x, int64_t y) {
    const ShapeViewTransform& t = m_state->transform;
    // The set drops exact repeats, so many tiny shapes of one layer with the same corner cost one
    // square. Corners that differ stay separate even inside one pixel.
    m_points[layer].insert({t.toNdcX(x), t.toNdcY(y)});
}

// ---------------------------------------------------------------------------------------------
// ShapeDrawGLDialog

ShapeDrawGLDialog::ShapeDrawGLDialog(ZRGeomSegPaintApdaptInterface* source, ShapeViewState* state, QWidget* parent)
    : QOpenGLWidget(parent), m_source(source), m_state(state) {
    // The format has to be set before the widget's context is created. The calls used below, such
    // as glBegin, are gone from core profiles, hence the 2.1 compatibility request.
    QSurfaceFormat format;
    format.setVersion(2, 1);
    format.setProfile(QSurfaceFormat::CompatibilityProfile);
    format.setDepthBufferSize(24);
    format.setStencilBufferSize(8);
    setFormat(format);
    if (objectName().isEmpty()) setObjectName("ShapeDrawGLDialog");
    resize(400, 300);
    m_mousePoint = new QLabel(this);
    m_mousePoint->setObjectName("mousePoint");
    m_mousePoint->setGeometry(0, 0, 381, 16);
    m_mousePoint->setText(QCoreApplication::translate("ShapeDrawGLDialog", "坐标：（--，--）单位nm"));
    setWindowTitle(QCoreApplication::translate("ShapeDrawGLDialog", "图形显示"));
    QMetaObject::connectSlotsByName(this);
}

ShapeDrawGLDialog::~ShapeDrawGLDialog() = default;

void ShapeDrawGLDialog::initializeGL() {
    // Qt can call this again when the context is recreated, so the old function pointer is dropped
    // before a new one is looked up.
    m_gl = nullptr;
    QOpenGLContext* ctx = context();
    // Profiles exist only from OpenGL 3.2 on, so a 2.1 context need not report the compatibility
    // profile. The test therefore rejects the core profile instead of demanding the compatibility
    // one.
    if (ctx && !ctx->isOpenGLES() && ctx->format().profile() != QSurfaceFormat::CoreProfile) {
        auto* f = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_2_1>(ctx);
        if (f && f->initializeOpenGLFunctions()) m_gl = f;
    }
    if (!m_gl) {
        if (!m_loggedNoGl) ZRLOG(3, "shape view: the OpenGL context lacks the fixed-function calls; nothing is drawn");
        m_loggedNoGl = true;
    } else {
        m_gl->glClearColor(1, 1, 1, 0);
        m_gl->glEnable(GL_DEPTH_TEST);
    }
    if (m_state) m_state->updateViewRegion();
}

void ShapeDrawGLDialog::resizeGL(int w, int h) {
    if (m_gl) m_gl->glViewport(0, 0, w, h);
}

void ShapeDrawGLDialog::resetGlState() {
    QOpenGLFunctions_2_1& gl = *m_gl;
    // Without a bound program, buffers or attribute arrays, glVertex2d and glColor4d feed the
    // fixed pipeline again. Needs a non-null m_gl and the current context. The depth test, line
    // width and current colour are not touched here; callers set them afterwards.
    gl.glUseProgram(0);
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
    gl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    for (GLuint i = 0; i < 3; ++i) gl.glDisableVertexAttribArray(i);
    gl.glActiveTexture(GL_TEXTURE0);
    gl.glBindTexture(GL_TEXTURE_2D, 0);
    gl.glDisable(GL_TEXTURE_2D);
    gl.glDisable(GL_BLEND);
    gl.glDisable(GL_SCISSOR_TEST);
    gl.glDisable(GL_STENCIL_TEST);
    gl.glDisable(GL_LINE_STIPPLE);
    gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl.glDepthMask(GL_TRUE);
    gl.glStencilMask(0xFF);
    gl.glDepthFunc(GL_LESS);
    const qreal dpr = devicePixelRatioF();
    // The framebuffer is measured in device pixels and the widget in logical ones: 400 x 300 at a
    // ratio of 2 needs a viewport of 800 x 600.
    gl.glViewport(0, 0, static_cast<GLsizei>(width() * dpr), static_cast<GLsizei>(height() * dpr));
    // With both matrices at identity, vertex coordinates are NDC directly, from -1 to 1 in both
    // directions.
    gl.glMatrixMode(GL_PROJECTION);
    gl.glLoadIdentity();
    gl.glMatrixMode(GL_MODELVIEW);
    gl.glLoadIdentity();
}

LayerColor ShapeDrawGLDialog::layerColor(uint8_t layer) const {
    // Without a state or a layer description a default LayerColor is used.
    LayerColor c = m_state && m_state->desc ? m_state->desc->GetLayerColor(layer) : LayerColor{};
    return c;
}

void ShapeDrawGLDialog::setColor(const LayerColor& c, double alpha) {
    // NaN is the one value not equal to itself, so it becomes 0 here; 1.2 becomes 1 and -0.5
    // becomes 0.
    auto clamp = [](double v) { return v == v ? std::clamp(v, 0.0, 1.0) : 0.0; };
    m_gl->glColor4d(clamp(c.red), clamp(c.green), clamp(c.blue), alpha);
}

void ShapeDrawGLDialog::vertex(double u, double v) { m_gl->glVertex2d(u, v); }

void ShapeDrawGLDialog::paintGL() {
    ++m_paints;
    ShapeViewState& s = *m_state;
    // Pairs with endPaint, which both ways out of this method call. When endPaint returns true,
    // tryToUpdate asks for another paint.
    s.repaintGate.beginPaint();
    if (s.rightDown && s.currentPoint != s.pressPoint) setCursor(Qt::SizeAllCursor);
    else if (s.leftDown && s.isMagnifierActive()) setCursor(Qt::PointingHandCursor);
    else setCursor(Qt::ArrowCursor);
    // The read-out is a child label, not GL drawing, so it is refreshed before the test for m_gl
    // and works without a usable context.
    CheckShowMousePoint();
    if (!m_gl) {
        if (!m_loggedNoGl) ZRLOG(3, "shape view: no usable OpenGL context; nothing is drawn");
        m_loggedNoGl = true;
        if (s.repaintGate.endPaint()) emit tryToUpdate();
        return;
    }
    resetGlState();
    m_gl->glEnable(GL_DEPTH_TEST);
    m_gl->glClearDepth(1.0);
    m_gl->glClearColor(1, 1, 1, 0);
    m_gl->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // The height is fitted first, so that the region update and the NDC conversions below see the
    // same transform.
    s.transform.fitHeightToAspect(width(), height());

    QElapsedTimer clock;
    clock.start();
    s.updateViewRegion();
    const qint64 filterMs = clock.elapsed();
    PaintSmallShapeCollector small(m_source, m_state, width(), height());
    clock.restart();
    if (m_source) {
        // The walk ends at a null pointer or at a shape of type ZRShapeInvalid. The position is
        // kept in the source, so nothing called inside the loop may restart it.
        for (ZRShapeInterface* shape = m_source->FirstPaintShape(); shape && shape->GetType() != ZRShapeInvalid;
             shape = m_source->NextPaintShape()) {
            if (small.TryAdd(shape)) continue;
            // The id comes before the line width and colour because its QPainter may change both
            // and resetGlState does not bring them back.
            drawShapeId(shape);
            const bool selected = s.isSelected(ShapeKey{static_cast<int8_t>(shape->GetLayer()), shape->GetId()});
            m_gl->glLineWidth(selected ? 3.0f : 1.0f);
            const double alpha = selected ? 1.0 : 0.5;
            const LayerColor color = layerColor(shape->GetLayer());
            setColor(color, alpha);
            const int type = shape->GetType();
            if (type == ZRShapePoint) {
                ZRPath64 pts;
                shape->GetPoints(pts);
                if (!pts.empty()) drawPoint(s.transform.toNdcX(pts[0].x), s.transform.toNdcY(pts[0].y));
            } else if (type == ZRShapePolygonLine) {
                drawOutline(shape);
            } else {
                // The black edge is drawn before the fill. Both lie at the same depth and GL_LESS
                // rejects equal values, so the fill cannot cover the edge; in the reverse order
                // the fill would hide the part of the edge lying over it.
                setColor(LayerColor{0, 0, 0}, alpha);
                drawOutline(shape);
                setColor(color, alpha);
                fillShape(shape);
            }
        }
    }
    drawSmallShapePoints(small);
    m_gl->glLineWidth(1.0f);

    if (s.showTime) {
        const QFont font;
        drawText(-0.9, 0.6, QString("加载图形耗时：%1ms").arg(s.loadMs), Qt::black, font);
        drawText(-0.9, 0.7, QString("筛选数据耗时：%1ms").arg(filterMs), Qt::black, font);
        // The clock has been running since just before the shape loop, so this time includes the
        // small squares as well as the loop.
        drawText(-0.9, 0.9, QString("遍历渲染图总形耗时：%1ms").arg(clock.elapsed()), Qt::black, font);
        clock.restart();
        // A second walk that only calls drawShapeId. With showId off that returns at once, and the
        // time is roughly the cost of stepping through the source.
        if (m_source)
            for (ZRShapeInterface* shape = m_source->FirstPaintShape(); shape && shape->GetType() != ZRShapeInvalid;
                 shape = m_source->NextPaintShape())
                drawShapeId(shape);
        drawText(-0.9, 0.8, QString("空遍历总形耗时：%1ms").arg(clock.elapsed()), Qt::black, font);
    }
    // A right press without movement shows no drag line.
    if (s.rightDown && s.currentPoint != s.pressPoint) {
        m_gl->glColor4d(0, 1, 0, 0.5);
        drawPixelLine(s.pressPoint, s.currentPoint);
        drawPixelMarker(s.pressPoint, 10);
        drawPixelMarker(s.currentPoint, 10);
    }
    if (s.leftDown) drawSelectionBox(s.pressPoint, s.currentPoint);
    if (s.showGrid) drawGrid();
    // drawAxes takes a world position, so the fixed spot near the lower left corner is converted
    // to world units here and back to NDC there. The legend thus stays put while the view moves.
    if (s.showLegend) drawAxes(s.transform.toWorldX(-0.95), s.transform.toWorldY(-0.9), Qt::black, true);
    if (s.showCoord) drawAxes(0, 0, QColor::fromRgbF(1, 0, 0), false);
    if (s.useWorkArea) drawWorkArea();
    if (s.repaintGate.endPaint()) emit tryToUpdate();
}

void ShapeDrawGLDialog::drawShapeId(const ZRShapeInterface* shape) {
    // Tested before the points are fetched, since this runs for each shape drawn at full size and
    // every text costs a QPainter and a state reset.
    if (!m_state->showId) return;
    ZRPath64 pts;
    shape->GetPoints(pts);
    if (pts.empty()) return;
    drawText(m_state->transform.toNdcX(pts[0].x), m_state->transform.toNdcY(pts[0].y), QString::number(shape->GetId()),
             Qt::black, QFont());
}

void ShapeDrawGLDialog::drawPoint(double u, double v) {
    // These are half sides: two pixels each way from the centre give the square of four.
    const double a = pixelsToNdc(2, width()), b = pixelsToNdc(2, height());
    m_gl->glBegin(GL_QUADS);
    vertex(u - a, v - b);
    vertex(u + a, v - b);
    vertex(u + a, v + b);
    vertex(u - a, v + b);
    m_gl->glEnd();
}

void ShapeDrawGLDialog::drawOutline(const ZRShapeInterface* shape) {
    ZRPath64 pts;
    shape->GetPoints(pts);
    const ShapeViewTransform& t = m_state->transform;
    if (shape->IsClosed()) {
        // GL_LINE_LOOP adds the edge from the last point back to the first by itself.
        m_gl->glBegin(GL_LINE_LOOP);
        for (const auto& p : pts) vertex(t.toNdcX(p.x), t.toNdcY(p.y));
        m_gl->glEnd();
        return;
    }
    // An open path of n points gives n - 1 separate segments, so 4 points send 6 vertices. An
    // empty path or a single point draws nothing.
    m_gl->glBegin(GL_LINES);
    for (size_t i = 1; i < pts.size(); ++i) {
        vertex(t.toNdcX(pts[i - 1].x), t.toNdcY(pts[i - 1].y));
        vertex(t.toNdcX(pts[i].x), t.toNdcY(pts[i].y));
    }
    m_gl->glEnd();
}

namespace {
// A contour's ring in NDC, without the closing repeat of its first point.
std::vector<TriPoint> RingNdc(const ShapeContour& c, const ShapeViewTransform& t) {
    std::vector<TriPoint> ring;
    ring.reserve(c.points.size());
    for (const auto& p : c.points) ring.push_back({t.toNdcX(p.x), t.toNdcY(p.y)});
    // The exact comparison is enough because equal integer coordinates convert to equal doubles. A
    // closed square stored as 5 points leaves with 4; a ring of one point is kept as it is.
    if (ring.size() > 1 && ring.front() == ring.back()) ring.pop_back();
    return ring;
}
}  // namespace

void ShapeDrawGLDialog::fillShape(const ZRShapeInterface* shape) {
    std::vector<ShapeContour> contours;
    shape->GetContours(contours);
    if (contours.empty()) return;
    QOpenGLFunctions_2_1& gl = *m_gl;
    const ShapeViewTransform& t = m_state->transform;
    // Filling takes three passes: outer contours write 1 into the stencil, holes write 0, then
    // colour is drawn where the stencil holds 1. The first two passes leave colour and depth
    // alone; a depth written there would make the colour pass fail GL_LESS.
    gl.glEnable(GL_STENCIL_TEST);
    gl.glStencilMask(0xFF);
    gl.glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    gl.glDepthMask(GL_FALSE);
    gl.glStencilFunc(GL_ALWAYS, 1, 0xFF);
    // REPLACE also applies when the depth test fails, so the mask is complete even where an
    // earlier shape already holds the pixel.
    gl.glStencilOp(GL_REPLACE, GL_REPLACE, GL_REPLACE);
    for (const ShapeContour& c : contours) {
        if (c.isHole) continue;
        const std::vector<TriPoint> ring = RingNdc(c, t);
        if (ring.size() < 3) continue;
        gl.glBegin(GL_TRIANGLES);
        if (ring.size() == 3) {
            for (const TriPoint& p : ring) vertex(p[0], p[1]);
        } else {
            // The indices refer to the points returned with them, so vertices are taken from
            // tri.points and not from ring.
            const Triangulation tri = Triangulate({ring});
            for (uint32_t i : tri.indices) vertex(tri.points[i][0], tri.points[i][1]);
        }
        gl.glEnd();
    }
    // The reference value is now 0 and the operation is still REPLACE. Holes must follow the outer
    // contours, or the 1 written by those would fill them again.
    gl.glStencilFunc(GL_ALWAYS, 0, 0xFF);
    for (const ShapeContour& c : contours) {
        if (!c.isHole) continue;
        const std::vector<TriPoint> ring = RingNdc(c, t);
        if (ring.size() < 3) continue;
        gl.glBegin(GL_POLYGON);
        for (const TriPoint& p : ring) vertex(p[0], p[1]);
        gl.glEnd();
    }
    gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl.glDepthMask(GL_TRUE);
    // From here the stencil is only read. Colour and depth writes are back on, so the filled
    // pixels are claimed against shapes drawn later.
    gl.glStencilFunc(GL_EQUAL, 1, 0xFF);
    gl.glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
    fillContours(contours);
    gl.glDisable(GL_STENCIL_TEST);
}

// Relies on the stencil test and colour set up by the caller. Each outer contour is triangulated
// together with all holes of the shape: two outer contours and one hole give two runs, each with
// its outer ring first and the hole second.
void ShapeDrawGLDialog::fillContours(const std::vector<ShapeContour>& contours) {
    const ShapeViewTransform& t = m_state->transform;
    std::vector<std::vector<TriPoint>> holes;
    for (const ShapeContour& c : contours)
        if (c.isHole) holes.push_back(RingNdc(c, t));
    for (const ShapeContour& c : contours) {
        if (c.isHole) continue;
        std::vector<std::vector<TriPoint>> rings{RingNdc(c, t)};
        if (rings[0].size() < 3) continue;
        rings.insert(rings.end(), holes.begin(), holes.end());
        const Triangulation tri = Triangulate(rings);
        m_gl->glBegin(GL_TRIANGLES);
        for (uint32_t i : tri.indices) vertex(tri.points[i][0], tri.points[i][1]);
        m_gl->glEnd();
    }
}

void ShapeDrawGLDialog::drawSmallShapePoints(const PaintSmallShapeCollector& collector) {
    for (const auto& [layer, points] : collector.points()) {
        // Points are grouped by layer, so one colour call serves all squares of that layer.
        setColor(layerColor(layer), 0.5);
        for (const auto& [u, v] : points) drawPoint(u, v);
    }
}

void ShapeDrawGLDialog::drawPixelLine(QPoint p1, QPoint p2) {
    // Sets the width itself but draws in the caller's current colour.
    m_gl->glLineWidth(1.0f);
    m_gl->glBegin(GL_LINES);
    vertex(pixelToNdcX(p1.x(), width()), pixelToNdcY(p1.y(), height()));
    vertex(pixelToNdcX(p2.x(), width()), pixelToNdcY(p2.y(), height()));
    m_gl->glEnd();
}

void ShapeDrawGLDialog::drawPixelMarker(QPoint p, int size) {
    // For p = (100, 50) and size 10 the box runs from 95 to 104 and from 45 to 54, with integer
    // centre (99, 49). The marker is a horizontal, a vertical and one diagonal stroke through that
    // box.
    const int left = p.x() - size / 2, top = p.y() - size / 2;
    const int right = left + size - 1, bottom = top + size - 1;
    const int cx = (left + right) / 2, cy = (top + bottom) / 2;
    drawPixelLine({left, cy}, {right, cy});
    drawPixelLine({cx, top}, {cx, bottom});
    drawPixelLine({left, top}, {right, bottom});
}

void ShapeDrawGLDialog::drawSelectionBox(QPoint p1, QPoint p2) {
    QOpenGLFunctions_2_1& gl = *m_gl;
    gl.glEnable(GL_LINE_STIPPLE);
    // The pattern gives dashes of 8 pixels and gaps of 8. Stippling is switched off at the end, or
    // later lines would be dashed too.
    gl.glLineStipple(1, 0x00FF);
    gl.glColor4d(1, 0, 0, 0.5);
    gl.glLineWidth(0.2f);
    // Sorting the corners makes the loop start at the same corner whichever way the user drags.
    const int minX = std::min(p1.x(), p2.x()), maxX = std::max(p1.x(), p2.x());
    const int minY = std::min(p1.y(), p2.y()), maxY = std::max(p1.y(), p2.y());
    const double w = width(), h = height();
    gl.glBegin(GL_LINE_LOOP);
    vertex(pixelToNdcX(minX, w), pixelToNdcY(minY, h));
    vertex(pixelToNdcX(minX, w), pixelToNdcY(maxY, h));
    vertex(pixelToNdcX(maxX, w), pixelToNdcY(maxY, h));
    vertex(pixelToNdcX(maxX, w), pixelToNdcY(minY, h));
    gl.glEnd();
    gl.glDisable(GL_LINE_STIPPLE);
}

void ShapeDrawGLDialog::drawGrid() {
    QOpenGLFunctions_2_1& gl = *m_gl;
    const ShapeViewTransform& t = m_state->transform;
    gl.glColor4d(0.5, 0.5, 0.5, 0.8);
    gl.glLineWidth(0.2f);
    const int64_t ox = m_state->gridOriginX(), oy = m_state->gridOriginY();
    auto lines = [&](bool vertical, double offset, uint64_t step, uint64_t extent, bool stippled) {
        if (stippled) {
            gl.glEnable(GL_LINE_STIPPLE);
            // This pattern is 2 pixels on and 2 off, which sets the minor lines apart from the
            // solid major ones.
            gl.glLineStipple(1, 0x3333);
        }
        const double d = vertical ? t.lengthToNdcX(static_cast<double>(step)) : t.lengthToNdcY(static_cast<double>(step));
        // The offset counts from the left or lower edge, which lies at -1 in NDC.
        double pos = offset - 1.0;
        gl.glBegin(GL_LINES);
        // The count is taken in world units while pos advances in NDC: an extent of 1000 with step
        // 300 gives k = 0 to 3, four lines. A step of 0 must be excluded, because k * step would
        // then never reach the extent.
        for (uint64_t k = 0; step > 0 && k * step < extent; ++k, pos += d) {
            if (vertical) {
                vertex(pos, -1);
                vertex(pos, 1);
            } else {
                vertex(-1, pos);
                vertex(1, pos);
            }
        }
        gl.glEnd();
        if (stippled) gl.glDisable(GL_LINE_STIPPLE);
    };
    lines(true, t.majorOffsetX(ox), t.majorStep(), t.width, false);
    lines(true, t.minorOffsetX(ox), t.minorStep(), t.width, true);
    lines(false, t.majorOffsetY(oy), t.majorStep(), t.height, false);
    lines(false, t.minorOffsetY(oy), t.minorStep(), t.height, true);
}

void ShapeDrawGLDialog::drawAxes(int64_t x, int64_t y, const QColor& color, bool labelled) {
    QOpenGLFunctions_2_1& gl = *m_gl;
    const ShapeViewTransform& t = m_state->transform;
    gl.glColor4d(color.redF(), color.greenF(), color.blueF(), 0.5);
    gl.glLineWidth(2.0f);
    const double ox = t.toNdcX(x), oy = t.toNdcY(y);
    // Both arms are one major grid step long, so they change length with the zoom.
    const double lx = t.lengthToNdcX(static_cast<double>(t.majorStep()));
    const double ly = t.lengthToNdcY(static_cast<double>(t.majorStep()));
    // Converts the arrowhead's size from the x to the y scale, so that it keeps its shape in a
    // view that is not square.
    const double h = t.ndcXToNdcY(0.01);
    // Vertices pair up into six segments: the y arm with two barbs, then the x arm with two barbs.
    gl.glBegin(GL_LINES);
    vertex(ox, oy);
    vertex(ox, oy + ly);
    vertex(ox - 0.01, oy + ly - h);
    vertex(ox, oy + ly);
    vertex(ox + 0.01, oy + ly - h);
    vertex(ox, oy + ly);
    vertex(ox, oy);
    vertex(ox + lx, oy);
    vertex(ox + lx - 0.01, oy - h);
    vertex(ox + lx, oy);
    vertex(ox + lx - 0.01, oy + h);
    vertex(ox + lx, oy);
    gl.glEnd();
    gl.glLineWidth(1.0f);
    if (labelled) {
        drawText(ox, oy, QString(14, ' ') + t.scaleLabel(), Qt::black, QFont());
        drawText(ox + 0.31, oy, QString(10, ' ') + "x", Qt::black, QFont());
        drawText(ox, oy + t.ndcXToNdcY(0.3), "y", Qt::black, QFont());
    } else {
        drawText(ox, oy, "(0pm, 0pm)", Qt::red, QFont());
    }
}

void ShapeDrawGLDialog::drawWorkArea() {
    QOpenGLFunctions_2_1& gl = *m_gl;
    const ShapeViewState& s = *m_state;
    const ShapeViewTransform& t = s.transform;
    gl.glEnable(GL_LINE_STIPPLE);
    gl.glLineStipple(1, 0x0F0F);
    gl.glColor4d(0, 0, 0, 0.5);
    gl.glLineWidth(1.0f);
    const int64_t x0 = s.MainFieldStartX, y0 = s.MainFieldStartY;
    // The area is stored as a start corner and a size, so the far corner is their sum.
    const int64_t x1 = x0 + s.MainFieldWidth, y1 = y0 + s.MainFieldHeight;
    gl.glBegin(GL_LINE_LOOP);
    vertex(t.toNdcX(x0), t.toNdcY(y0));
    vertex(t.toNdcX(x0), t.toNdcY(y1));
    vertex(t.toNdcX(x1), t.toNdcY(y1));
    vertex(t.toNdcX(x1), t.toNdcY(y0));
    gl.glEnd();
    gl.glDisable(GL_LINE_STIPPLE);
}

void ShapeDrawGLDialog::drawText(double u, double v, const QString& text, const QColor& color, const QFont& font) {
    m_gl->glDisable(GL_DEPTH_TEST);
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setFont(font);
        painter.setPen(color);
        QRect rect = QFontMetrics(font).boundingRect(text + " ");
        // Text starts 2 % of the width left of its anchor: in a 400 pixel wide widget u = -0.9 is
        // pixel 20 and the text begins at 12. The anchor's y is the top of the text box.
        const float x = static_cast<float>(ndcToPixelX(u, width())) - 0.02f * static_cast<float>(width());
        const float y = static_cast<float>(ndcToPixelY(v, height()));
        rect.moveTopLeft(QPoint(static_cast<int>(x), static_cast<int>(y)));
        painter.fillRect(rect.adjusted(-3, -3, 3, 3), QColor(0, 0, 0, 3));
        painter.drawText(rect, Qt::AlignLeft, text);
    }
    resetGlState();
    m_gl->glEnable(GL_DEPTH_TEST);
}

void ShapeDrawGLDialog::CheckShowMousePoint() {
    if (!m_state || !m_state->showMousePoint) {
        m_mousePoint->hide();
        return;
    }
    const ShapeViewTransform& t = m_state->transform;
    // World units are picometres and the label shows nanometres, hence the division: 1234500 is
    // shown as 1234.5.
    const double x = static_cast<double>(t.toWorldX(pixelToNdcX(m_state->currentPoint.x(), width()))) / 1000.0;
    const double y = static_cast<double>(t.toWorldY(pixelToNdcY(m_state->currentPoint.y(), height()))) / 1000.0;
    m_mousePoint->setText(QString("坐标：(%1,%2) 单位nm").arg(formatCoordinate(x), formatCoordinate(y)));
    m_mousePoint->show();
}
