#pragma once
// Draws the figures the main program exposed: mode 0 is the global view (mosaic micrometres
// over the whole specimen, with field outlines and beam markers), any other mode the field
// view (sub-field micrometres). Exports PNG and CSV.
//
// Each figure is drawn once, when it is next painted, onto a kept picture of the widget's size
// (figures only; the frame, outlines and markers are drawn over and under it at every paint), so
// painting costs the same however many figures came before. The picture is drawn again whole
// only when the widget's size, pixel ratio or extent changes. The view keeps the last
// figureLimit() figures (in its own coordinate space only) for that and for the CSV export;
// older ones stay in the picture until it is drawn again whole and are counted by droppedFigures().

#include "ExposureModel.h"

#include <QImage>
#include <QList>
#include <QPointF>
#include <QWidget>

#include <cstdint>
#include <deque>

class QPainter;

namespace mockrig {

// One figure as a view draws and exports it, in the view's coordinate spaces.
struct TrajectoryFigure {
    enum Space : std::uint8_t { Field, Mosaic, Global };
    std::int32_t kind = Dot;
    Space pointSpace = Field;
    Space rectSpace = Field;
    QList<QPointF> points;
    QRectF rect;   // valid when both sides are above 0
    QRectF inner;  // a circle arc's inner rectangle
    double dose = 0;
};

class TrajectoryWidget : public QWidget {
public:
    static constexpr qsizetype kDefaultFigureLimit = 500000;

    explicit TrajectoryWidget(int mode, QWidget* parent = nullptr);

    QSize sizeHint() const override { return {360, 360}; }
    int heightForWidth(int width) const override { return width; }
    bool hasHeightForWidth() const override { return true; }

    int mode() const { return m_mode; }
    // The figures kept, oldest first; the first is number droppedFigures() since the last clear.
    const std::deque<TrajectoryFigure>& figures() const { return m_figures; }
    qint64 droppedFigures() const { return m_firstNumber; }
    qsizetype figureLimit() const { return m_figureLimit; }
    // At least 1; dropping the oldest figures at once when more are kept.
    void setFigureLimit(qsizetype limit);
    // Times the kept picture was drawn whole (each new one, each size or extent change).
    int wholeRedraws() const { return m_wholeRedraws; }

    void addShape(const ExposureShape& shape);
    void clearShapes();
    // The size, in micrometres, that the drawing square stands for (each at least 1).
    void setExtent(double width, double height);
    // Normalised outlines; one with fewer than 3 points is stored empty and not drawn.
    void setFieldOutlines(const QList<QPointF>& mainOutline, const QList<QPointF>& subOutline);
    void setMainBeamMarker(QPointF normalised);
    void setSubBeamMarker(QPointF normalised);

    // Renders the view as the screen shows it at its current size and writes a PNG with
    // saveWholeFile. False with *reason when it was not written; the old file then stays.
    bool exportPng(const QString& path, QString* reason = nullptr) const;
    // One line per figure point and per figure rectangle, the index being the figure's number
    // since the last clear; written with saveWholeFile, false with *reason when it was not.
    bool exportCsv(const QString& path, QString* reason = nullptr) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect drawingSquare(const QRect& area) const;
    // Frame, outlines, the kept picture (brought up to date) and the markers.
    void render(QPainter& painter) const;
    const QImage& keptPicture() const;
    void drawFigure(QPainter& painter, const QRectF& square, const TrajectoryFigure& figure) const;

    std::deque<TrajectoryFigure> m_figures;
    qint64 m_firstNumber = 0;  // number of m_figures.front() since the last clear
    qsizetype m_figureLimit = kDefaultFigureLimit;
    int m_mode;
    double m_extentWidth = 100;
    double m_extentHeight = 100;
    QList<QPointF> m_mainOutline;
    QList<QPointF> m_subOutline;
    QPointF m_mainMarker;
    QPointF m_subMarker;
    bool m_mainMarkerShown = false;
    bool m_subMarkerShown = false;

    // The kept picture: what it was drawn for and how many figures (by number) it holds.
    mutable QImage m_picture;
    mutable double m_pictureExtent[2] = {0, 0};
    mutable qint64 m_drawnUpTo = 0;
    mutable int m_wholeRedraws = 0;
};

}  // namespace mockrig
