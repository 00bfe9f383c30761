#pragma once
// ImageAdjustWidget: the image brightness and contrast dialog; the function-module manager
// shows it application-modal.

#include <QWidget>

class ImageAdjustWidget : public QWidget {
    Q_OBJECT
public:
    explicit ImageAdjustWidget(QWidget* parent = nullptr);
};
