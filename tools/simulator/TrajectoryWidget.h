#pragma once
// Draws the figures the main program exposed: mode 0 is the global view (mosaic micrometres
// over the whole specimen, with field outlines and beam markers), any other mode the field
// view (sub-field micrometres). Keeps every figure until cleared; exports PNG and CSV.

#include "ExposureModel.h"

#include <QList>
#include <QPointF>
#include <QWidget>

class QPainter;

namespace mockrig {

class TrajectoryWidget : public QWidget {
public:
    explicit TrajectoryWidget(int mode, QWidget* parent = nullptr);

    QSize sizeHint() const override { return {360, 360}; }
    int heightForWidth(int width) const override { return width; }
    bool hasHeightForWidth() const override { return true; }

    int mode() const { return m_mode; }
    const QList<ExposureShape>& shapes() const { return m_shapes; }

    void addShape(const ExposureShape& shape);
    void clearShapes();
    // The size, in micrometres, that the drawing square stands for (each at least 1).
    void setExtent(double width, double height);
    // Normalised outlines; one with fewer than 3 points is stored empty and not drawn.
    void setFieldOutlines(const QList<QPointF>& mainOutline, const QList<QPointF>& subOutline);
    void setMainBeamMarker(QPointF normalised);
    void setSubBeamMarker(QPointF normalised);

    // Renders the view at its current size and writes a PNG through a temporary file that
    // replaces the target only when complete. False when nothing was written.
    bool exportPng(const QString& path) const;
    // One line per figure point and per figure rectangle; written through a temporary file.
    bool exportCsv(const QString& path) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect drawingSquare(const QRect& area) const;
    void drawContent(QPainter& painter, const QRect& square) const;

    QList<ExposureShape> m_shapes;
    int m_mode;
    double m_extentWidth = 100;
    double m_extentHeight = 100;
    QList<QPointF> m_mainOutline;
    QList<QPointF> m_subOutline;
    QPointF m_mainMarker;
    QPointF m_subMarker;
    bool m_mainMarkerShown = false;
    bool m_subMarkerShown = false;
};

}  // namespace mockrig
