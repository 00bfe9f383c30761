#pragma once
// LineScanPanel: the line-scan window ("直线扫描") over one write-field image; an image id of
// -1 means no image yet. GUI thread only.

#include <QWidget>

class LineScanPanel : public QWidget {
    Q_OBJECT
public:
    LineScanPanel(int imageId, QWidget* parent = nullptr);

    int imageId() const { return m_iImageId; }

private:
    int m_iImageId = -1;
};
