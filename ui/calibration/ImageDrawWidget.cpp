#include "ImageDrawWidget.h"

#include <QPainter>

ImageDrawWidget::ImageDrawWidget(int side, QWidget* parent) : QWidget(parent), m_iSide(side) {
    setObjectName(QStringLiteral("ImageDrawWidget"));
    if (side > 0 && side <= platform::kMaxBitmapSide) {
        m_picture = QImage(side, side, QImage::Format_ARGB32_Premultiplied);
        if (!m_picture.isNull()) {
            m_picture.fill(Qt::black);
            auto surface = std::make_unique<platform::DrawSurface>(&m_picture);
            if (surface->IsValid()) m_surface = std::move(surface);
        }
    }
    setFixedSize(qMax(side, 1), qMax(side, 1));
}

ImageDrawWidget::~ImageDrawWidget() {
    // The surface paints on the picture: it goes first.
    m_surface.reset();
}

platform::DrawSurface* ImageDrawWidget::imageDC() const { return m_surface.get(); }

void ImageDrawWidget::paintEvent(QPaintEvent*) {
    if (m_picture.isNull()) return;
    QPainter painter(this);
    painter.drawImage(QPoint(0, 0), m_picture);
}
