#pragma once
// The square picture of the "Scan" page: the specimen preview with the field outlines, the
// region of the current image scan (a band that grows with its progress) and the beam markers.
// Points are normalised to the mosaic (0..1, y down on screen).

#include <QImage>
#include <QList>
#include <QPointF>
#include <QWidget>

namespace mockrig {

class ScanPreviewWidget : public QWidget {
public:
    explicit ScanPreviewWidget(QWidget* parent = nullptr);

    QSize sizeHint() const override { return {360, 360}; }
    int heightForWidth(int width) const override { return width; }
    bool hasHeightForWidth() const override { return true; }

    void setPreviewImage(const QImage& image);
    // A region with fewer than 3 points is not shown; a new region restarts the band at 0.
    void setScanRegion(const QList<QPointF>& region);
    void setScanProgress(double progress);
    void setMainFieldOutline(const QList<QPointF>& outline);
    void setSubFieldOutline(const QList<QPointF>& outline);
    void setMainBeamMarker(QPointF normalised);
    void setSubBeamMarker(QPointF normalised);

    double scanProgress() const { return m_progress; }
    const QImage& previewImage() const { return m_image; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_image;
    QList<QPointF> m_region;
    QList<QPointF> m_mainOutline;
    QList<QPointF> m_subOutline;
    QPointF m_mainMarker;
    QPointF m_subMarker;
    bool m_mainMarkerShown = false;
    bool m_subMarkerShown = false;
    double m_progress = 1;
};

}  // namespace mockrig
