#pragma once
// ImageDrawWidget: the picture of one write-field image. It owns the picture (a square ARGB
// image of the image's side) and the drawing surface on it that the kernel draws into; it
// paints that picture. Ready once the surface is valid.

#include <DrawSurface.h>

#include <QImage>
#include <QWidget>

#include <memory>

class ImageDrawWidget : public QWidget {
    Q_OBJECT
public:
    ImageDrawWidget(int side, QWidget* parent = nullptr);
    ~ImageDrawWidget() override;

    // The surface (device context) of the picture; null when it could not be made.
    platform::DrawSurface* imageDC() const;
    int side() const { return m_iSide; }

signals:
    // Asks for the automatic mark-centre search in this picture.
    void sigAutoLookupCenterOnly();

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    int m_iSide = 0;
    QImage m_picture;
    std::unique_ptr<platform::DrawSurface> m_surface;
};
