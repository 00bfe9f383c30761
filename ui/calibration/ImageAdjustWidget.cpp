#include "ImageAdjustWidget.h"

ImageAdjustWidget::ImageAdjustWidget(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("ImageAdjustWidget"));
    setWindowTitle(tr("图像调节"));
    resize(320, 200);
}
