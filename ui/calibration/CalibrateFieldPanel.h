#pragma once
// CalibrateFieldPanel: the main- or sub-field calibration window's content: an image panel of
// the whole write field with the scan and mark buttons, which call the function-module
// manager. Its close is refused while its image scans.

#include <DrawSurface.h>

#include <QWidget>

#include <cstdint>

class ImageDrawWidget;
class ImageTree;
class MarkFieldImagePanel;
class QPushButton;

class CalibrateFieldPanel : public QWidget {
    Q_OBJECT
public:
    // Field kind 0 main field ("主场校准"), 1 sub field ("子场校准").
    explicit CalibrateFieldPanel(int fieldKind, QWidget* parent = nullptr);

    int fieldKind() const { return m_iFieldKind; }
    int32_t writeFieldImageId() const;
    platform::DrawSurface* imageDC() const;
    ImageTree* imageTree() const;
    ImageDrawWidget* imageDrawWidget() const;
    MarkFieldImagePanel* imagePanel() const { return m_pImagePanel; }

signals:
    void sigScanOver();
    void sigScanSpeedSet();

public slots:
    void slotActiveWFIPanel();
    void slotRefreshMarkFieldList();
    void slotHighlightSelectedMark(unsigned int markId);

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    int m_iFieldKind = 0;
    MarkFieldImagePanel* m_pImagePanel = nullptr;
    QPushButton* m_pBtnLast = nullptr;
    QPushButton* m_pBtnNext = nullptr;
    QPushButton* m_pBtnSingle = nullptr;
    QPushButton* m_pBtnCircle = nullptr;
    QPushButton* m_pBtnStop = nullptr;
};
