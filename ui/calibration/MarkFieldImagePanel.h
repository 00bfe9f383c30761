#pragma once
// MarkFieldImagePanel: the window content of one kernel write-field image (with mark index -1
// the whole write field, otherwise the image of one mark-field scan id). It owns the kernel side
// of the image: it creates it (or takes one the kernel already holds), registers a listener
// for it and destroys it when the panel goes. The picture is an ImageDrawWidget (which owns
// the image tree) inside a scroll area the user cannot scroll; a whole-field image also gets a
// vertical scan-scale bar (1 to 120 %, values above 100 scan at 100 %).
//
// Sizes, with S the image side from the kernel's window info and W = 17 with the bar, 0
// without: the panel is fixed at (S + W + 5) x (S + 5), the scroll area at (S + 4) x (S + 4),
// the picture at S x S at the area's corner.
//
// The kernel calls the listener on its own threads. The listener is a small relay held by
// shared pointer: under its own mutex it only posts queued calls that emit this panel's
// signals on the GUI thread, and the destructor empties it under that mutex, so no call reaches
// the panel once destruction began. The device context is the picture's DrawSurface (kept by
// the picture widget); the panel is ready once it exists.
//
// GUI thread only (apart from the relay).

#include "interface/WriteFieldImageInterface.h"

#include <DrawSurface.h>

#include <QWidget>

#include <cstdint>
#include <memory>

class CustomScrollArea;
class ImageDrawWidget;
class ImageTree;
class QScrollBar;
class RectWidget;
struct CoverIdealMarkLayoutParam;

class MarkFieldImagePanel : public QWidget {
    Q_OBJECT
public:
    // A new kernel image for the mark index and GlobalManager's calibration kind. The parent's
    // title becomes "刻写场图像" (index -1) or "标记场图像 - Mark<index>" (index 0 or more). A
    // failure shows "新建图像" / "创建图像失败" or "获取图像信息失败" (that image is destroyed
    // again) and leaves the panel without image and without view.
    explicit MarkFieldImagePanel(int markIndex = -1, QWidget* parent = nullptr);
    // An image the kernel already holds (the panel owns it from now on); no scan-scale bar.
    MarkFieldImagePanel(int markIndex, uint32_t imageId, const Travine::WindowInfo& info, QWidget* parent = nullptr);
    // The form only; createWriteFieldImage adds the image.
    explicit MarkFieldImagePanel(QWidget* parent);
    // Unregisters the listener, empties the relay and destroys the kernel image, before any
    // child goes. An image id of 0 calls the kernel not at all.
    ~MarkFieldImagePanel() override;

    // A whole-field image (mark index -1) of the calibration kind (1 main field, 0 sub field)
    // with the scan-scale bar; the boxes of the first constructor on failure. False without
    // image.
    bool createWriteFieldImage(int kind);
    // Binds the kernel image to the picture; startScan 1 starts a single scan at once. False,
    // without a kernel call, when the panel is not ready.
    bool initWriteFieldImage(int startScan);

    platform::DrawSurface* imageDC() const { return m_pImageDC; }
    ImageTree* imageTree() const;
    ImageDrawWidget* imageDrawWidget() const { return m_pDrawWidget; }
    bool isReady() const { return m_bReady; }
    int markIndex() const { return m_iMarkIndex; }
    // 0 when the panel has no kernel image.
    uint32_t writeFieldImageId() const { return m_uiImageId; }
    const Travine::WindowInfo& windowInfo() const { return m_windowInfo; }
    QScrollBar* scanScaleBar() const { return verticalScrollBar; }
    CustomScrollArea* imageScrollArea() const { return scrollArea; }

signals:
    void RectCreated(RectWidget* rect);
    void MaskScanned(RectWidget* rect);
    void sigRefreshWriteFieldImageEvent();
    void sigCloseWriteFieldImageEvent();
    void sigFlashWriteFieldImageEvent(unsigned int aiMarkID);
    void sigScanOverEvent();
    void sigClose(QWidget* pWidget);

public slots:
    void slotScanOverEvent();
    // Repaints; a refresh that finds the image idle also ends a scan for the picture (the
    // kernel reports a single scan that ends by itself only through a refresh).
    void slotRefreshWriteFieldImageEvent();
    void slotClose();
    // Overlay hooks.
    void createRectDirect(CoverIdealMarkLayoutParam layoutParam);
    void scanMaskAndDraw(RectWidget* widget);
    void slotScanMaskAndDrawDone(bool is_success, RectWidget* widget);
    void slotOverlayNextStep();
    // Makes a ready whole-field image the kernel's active one.
    void slotActiveWFIPanel();
    void slotCloseWriteFieldImageEvent();
    void slotFlashWriteFieldImageEvent(unsigned int aiMarkID);
    // The scan scale in percent of the following scans (values above 100 give 100).
    void slotScanScaleChanged(int value);

protected:
    void showEvent(QShowEvent* event) override;
    // Refused with "提示" / "正在扫描中，请稍后再关闭!" while the image scans.
    void closeEvent(QCloseEvent* event) override;

private:
    class Relay;

    void setupUi();
    void setTitle();
    // Creation steps of a new image; true with an image and its view.
    bool createImage(int markIndex, int kind, bool scaleBar);
    void buildImageView(bool scaleBar);

    // The form.
    QScrollBar* verticalScrollBar = nullptr;
    CustomScrollArea* scrollArea = nullptr;
    QWidget* scrollAreaWidgetContents = nullptr;

    platform::DrawSurface* m_pImageDC = nullptr;  // the picture's surface, owned by the picture
    ImageDrawWidget* m_pDrawWidget = nullptr;
    int m_iMarkIndex = -1;
    uint32_t m_uiImageId = 0;
    Travine::WindowInfo m_windowInfo;
    bool m_bReady = false;
    std::shared_ptr<Relay> m_pRelay;
};
