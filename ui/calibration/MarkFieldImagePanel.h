#pragma once
// MarkFieldImagePanel: the window content of one kernel write-field image (a mark's image, or
// with mark number -1 the whole write field). It creates the kernel image (or takes an
// existing one), builds the picture widget (which owns the image tree) and is the image's
// listener: the kernel calls it on kernel threads and each call only emits a queued signal, so
// the work runs on the GUI thread. Each refresh repaints the picture widget and hands it the
// scan's end when the image no longer scans. When destroyed it first removes its listener and
// then destroys the kernel image.
//
// It is ready only when its picture widget has a surface; the function-module manager tests
// that before it places the panel.

#include "interface/WriteFieldImageInterface.h"

#include <QWidget>

#include <cstdint>
#include <memory>

class ImageDrawWidget;
class ImageTree;

class MarkFieldImagePanel : public QWidget {
    Q_OBJECT
public:
    // A new kernel image for the mark number and the calibration kind of GlobalManager. A
    // failure shows "新建图像" / "创建图像失败" or "获取图像信息失败" (the image is destroyed
    // again) and leaves the panel not ready.
    explicit MarkFieldImagePanel(int markNumber, QWidget* parent = nullptr);
    // An existing kernel image (the panel owns it from now on).
    MarkFieldImagePanel(int markNumber, int32_t imageId, const Travine::WindowInfo& info, QWidget* parent = nullptr);
    ~MarkFieldImagePanel() override;

    bool isReady() const { return m_bReady; }
    int markNumber() const { return m_iMarkNumber; }
    int32_t writeFieldImageId() const { return m_iImageId; }
    platform::DrawSurface* imageDC() const;
    ImageTree* imageTree() const;
    ImageDrawWidget* imageDrawWidget() const { return m_pDrawWidget; }

    // Binds the kernel image to the picture; with startScan a single scan starts (unless the
    // image scans already). False when not ready.
    bool initWriteFieldImage(bool startScan);

signals:
    void sigScanOverEvent();
    // The kernel closes the image: the sub-window the panel sits in.
    void sigClose(QWidget* pWidget);
    void sigCloseWriteFieldImageEvent();
    void sigRefreshWriteFieldImageEvent();
    void sigFlashWriteFieldImageEvent(unsigned int markId);

public slots:
    // Makes the image the kernel's active one (the whole-field image only).
    void slotActiveWFIPanel();
    void slotRefreshWriteFieldImageEvent();
    void slotScanOverEvent();
    void slotCloseWriteFieldImageEvent();

private:
    class Listener;

    void setUp(const Travine::WindowInfo& info);
    void buildImageView(int side);

    int m_iMarkNumber = -1;
    int32_t m_iImageId = -1;
    bool m_bReady = false;
    ImageDrawWidget* m_pDrawWidget = nullptr;
    std::shared_ptr<Listener> m_pListener;
};
