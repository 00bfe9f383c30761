#pragma once
// LineScanDrawWidget: the drawing area of the line-scan window. No scan data reaches it yet, so
// it draws nothing; it is an ordinary widget (no native paint surface) so that it can be shown
// on every platform without warnings.

#include <QWidget>

class LineScanDrawWidget : public QWidget {
    Q_OBJECT
public:
    // 410 x 320 pixels, at least 256 x 256; object name "LineScanDrawWidget" unless it has one.
    explicit LineScanDrawWidget(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
