#pragma once
// ImageDrawWidget: the surface on which one kernel write-field image is shown and worked on.
//
// The kernel draws the image, its mark markers and temporary rubber bands into the widget's
// drawing surface (a picture of the widget's size, made when first asked for, after the owner
// fixed the size, and kept for the widget's life); paintEvent only copies that picture to the
// screen. Mouse input becomes facade calls in device pixels of the surface (D below), a context
// menu moves the stage to a clicked point or leaves a zoomed view, and mask rectangles
// (RectWidget) are drawn with Alt and the left button, typed in DAddRect or laid out from the
// ideal marks. Entering a rectangle zooms the kernel image into it; the levels are kept in the
// widget's ImageTree (root and one child per rectangle), which stores each level's files.
//
// For the overlay workflow the widget scans a mask once zoom-in's scan (or its own) has ended
// (imageScanOver, called by the owner), finds the mark centre in the scanned picture on a worker
// thread and moves the image's mark there. One centre search runs at a time in the process; the
// worker holds copies of what it needs and a guarded rectangle, so the widget or the rectangle
// may go while it runs (its result is then dropped).
//
// Device pixels: with f = max(1, dpi / 96) of the surface per axis (single precision), a widget
// position (x, y) becomes (int(x * fx), int(y * fy)). The surface is 96 dpi, so D is the
// identity on screen.
//
// GUI thread only, apart from WorkerThread::run.

#include "shell/IdealMark.h"

#include <DrawSurface.h>

#include <QImage>
#include <QList>
#include <QPoint>
#include <QPointer>
#include <QThread>
#include <QWidget>

#include <cstdint>
#include <memory>

class ImageTree;
class QAction;
class QMenu;
class RectWidget;

class ImageDrawWidget : public QWidget {
    Q_OBJECT
public:
    explicit ImageDrawWidget(int imageId, QWidget* parent = nullptr);
    ~ImageDrawWidget() override;

    int32_t writeFieldImageId() const { return m_iImageId; }
    // The drawing surface of the widget's current size, made on the first call and kept; null
    // when it cannot be made.
    platform::DrawSurface* surface();
    ImageTree* imageTree() const { return m_pImageTree.get(); }

    // D of a point for the dots per inch given.
    static QPoint devicePoint(const QPoint& p, int dpiX, int dpiY);
    // D of a point on this widget's surface.
    QPoint toDevice(const QPoint& p);

    void repaintImage();
    void flashMark(uint markId);
    // A mask rectangle from an overlay layout, placed but not shown.
    RectWidget* createRectFromLayout(const CoverIdealMarkLayoutParam& layout);
    void enterMaskAndScan(RectWidget* r);
    void placeZoomInMark();
    void hideMaskRects();
    bool loadImageFile(const QString& path);
    // Saves the current level and runs the centre search on its picture (blocking, retried
    // once after the retry wait); true with a centre inside the picture.
    bool findMarkCenter(int& x, int& y);

    const QList<RectWidget*>& maskRects() const { return m_rects; }
    RectWidget* currentZoomInRect() const;
    QAction* zoomOutAction() const { return m_pZoomOutAction; }
    QMenu* contextMenu() const { return m_pMenu; }
    bool isSelecting() const { return m_bSelecting; }

    // The wait before the one retry of a failed centre search (3000 ms).
    static void setRetryWaitMs(int ms);
    static int retryWaitMs();
    // True while a centre search runs anywhere in the process.
    static bool isSearching();

signals:
    void sigScanMask(RectWidget* widget);
    void sigLookupCenter(RectWidget* widget);
    void sigDraw(RectWidget* widget, QPoint pt);
    void sigScanImageDone();
    void sigStepChange(QString newStep);
    void sigScanMaskAndDrawDone(bool is_success, RectWidget* widget);
    void sigAutoLookupCenterOnly();

public slots:
    void slotScanMask(RectWidget* widget);
    void slotLookupCenter(RectWidget* widget);
    void slotDraw(RectWidget* widget, QPoint pt);
    void slotShowPopMenu(const QPoint& pos);
    void moveHere();
    void createRect(ulong x, ulong y);
    void paintHere();
    void finishSelection(QMouseEvent* event);
    bool isMarkFieldImage();
    void zoomin(RectWidget* r);
    void zoomout();
    void removerect(RectWidget* r);
    void slotScanImage();
    void slotAutoLookupCenterOnly();
    // The owner's call when this image's scan has ended.
    void imageScanOver();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // The rectangle's geometry into its tree node.
    void storeRectGeometry(RectWidget* r);
    // Saves the current level's file; the box on failure.
    bool saveCurrentLevel();
    // Loads the file, or clears the image's file names (box on failure).
    bool loadLevel(bool hasImage, const QString& path);
    RectWidget* addRect(double x, double y, double width, double height);
    // Draws (or, drawn again, erases) the rubber band with its corner at the selection start.
    void drawBand(const QRect& band);
    void eraseBand();
    void stepChange(RectWidget* r, const char* ending);
    void searchResult(QPointer<RectWidget> r, bool found, int x, int y);

    int32_t m_iImageId = -1;
    QImage m_picture;
    std::unique_ptr<platform::DrawSurface> m_surface;
    bool m_bSurfaceTried = false;
    QMenu* m_pMenu = nullptr;
    QPoint m_menuPos;
    std::unique_ptr<ImageTree> m_pImageTree;
    QList<RectWidget*> m_rects;
    QAction* m_pZoomOutAction = nullptr;
    QPointer<RectWidget> m_pCurrentZoomIn;
    QPoint m_selectionStart;
    QRect m_band;  // the outline on the picture, device pixels (corners as drawn)
    bool m_bBandShown = false;
    bool m_bSelecting = false;
    bool m_bMaskScanPending = false;
    bool m_bLButtonHeld = false;
    bool m_bImageScanWanted = false;  // slotScanImage waits for its scan's end
};

// The centre search of one mask on its own thread. It gets copies of the image id and of the
// level's file paths (the widget keeps the guarded rectangle on its side of the queued result);
// it reports through its own signal and deletes itself when finished. It touches no widget.
class WorkerThread : public QThread {
    Q_OBJECT
public:
    WorkerThread(int32_t imageId, QString fscPath, QString bmpPath);

    // The search itself (any thread): saves the image, analyses the BMP (one retry after the
    // wait); true with a centre inside the picture.
    static bool search(int32_t imageId, const QString& fscPath, const QString& bmpPath, int& x, int& y);

signals:
    void searchDone(bool found, int x, int y);

protected:
    void run() override;

private:
    int32_t m_iImageId;
    QString m_fscPath;
    QString m_bmpPath;
};
