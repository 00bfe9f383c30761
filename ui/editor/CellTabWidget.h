#pragma once
// CellTabWidget: the drawing canvas of a "draw" window. It shows one cell of one layout document
// (operation object id and cell handle), draws nothing itself and keeps no layout data: the
// kernel paints the cell view into the canvas's DrawSurface, an ARGB image of the client area in
// device pixels, and paintEvent only copies that image to the screen. Mouse, wheel and arrow-key
// input goes to the kernel's command manager as one UIOperationParam record; the returned error
// text goes to a message box, the prompt and cursor texts to the main window's status bar.
//
// The shell builds the canvas (OperateManager::createCellWindow) with the drawing sub-window as
// parent, binds it (setOperationCell), hands it the status bar (setStatusBar) and shows it; the
// destructor tells the shell (closeCellWindow), which ends the cell view and, with the last one,
// the document.
//
// Repaints: slotRepaint only marks the canvas; a timer on the canvas's own thread ticks every
// 100 ms, and the tick (delivered to the GUI thread) has the kernel rebuild and draw the view
// once, however many repaints were asked for. Input and doPaint draw at once.
//
// Threads: everything but the timer runs on the GUI thread. After closeEvent the canvas counts
// as closed: a tick queued before the close, input and doPaint no longer call the kernel.

#include "DrawSurface.h"

#include <QImage>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class MainStatusBar;
class QThread;
class QTimer;

namespace Travine {
struct UIOperationParam;
}

class CellTabWidget : public QWidget {
    Q_OBJECT
public:
    explicit CellTabWidget(QWidget* parent = nullptr);
    ~CellTabWidget() override;

    // Binds the canvas to the document and cell, files it with the shell and titles the parent
    // "图形绘制-Operation<id> <cell name>".
    void setOperationCell(uint32_t objectId, uint32_t cellId, const QString& cellName);
    // The status bar that shows prompts and the cursor position; none: they are skipped.
    void setStatusBar(MainStatusBar* bar);
    MainStatusBar* mainStatusBar() const { return m_pStatusBar; }

    uint32_t operationObjectId() const { return m_uObjectID; }
    uint32_t cellId() const { return m_uCellID; }
    int documentId() const { return int(m_uObjectID); }
    int cellHandle() const { return int(m_uCellID); }
    QString cellName() const { return m_strCellName; }

    // The kernel's cursor position text (UTF-8) of the last left-button press; empty before the
    // first one. The BMP import dialog takes its position from it.
    const std::string& lastPressText() const { return m_strLastPress; }

    // The surface the kernel draws into and its rectangle (device pixels); null while the canvas
    // is closed or has no area.
    platform::DrawSurface* surface();
    platform::SurfaceRect clientRect() const { return m_rect; }
    // The image behind the surface (device pixels).
    const QImage& image() const { return m_image; }
    // Device pixels per widget pixel: the device-pixel ratio, at least 1.
    double scaleFactor() const;
    bool isClosed() const { return m_bClosed; }
    // How often slotRepaint was asked for.
    int repaintCount() const { return m_iRepaints; }

    // Rebuilds the kernel's display buffer and draws it into the surface now.
    void doPaint();

    // The tick of canvases built afterwards, in milliseconds (100 unless changed).
    static void setTickInterval(int ms);
    static int tickInterval();
    // First fits of new drawing windows to their whole cell that have not run yet. Each runs a
    // short while after its window was built and replaces the kernel's current command.
    static int pendingFits();
    // Sees every record just before it goes to the kernel (tests); empty: none.
    using OperationHook = std::function<void(const Travine::UIOperationParam&)>;
    static void setOperationHook(OperationHook hook);

signals:
    void sigShowPropertyPanel();

public slots:
    // Requests a repaint at the next tick.
    void slotRepaint();
    // The tick: paints once when a repaint was requested.
    void onTimeout();

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void moveEvent(QMoveEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    // (Re)allocates the image for the current size; false when the canvas has no area.
    bool ensureSurface();
    // Hands the record to the kernel and shows what it drew; false when no call was made.
    bool sendOperation(Travine::UIOperationParam& param);
    void sendMouse(QMouseEvent* e, int16_t operationType);
    void handleOperationResult(Travine::UIOperationParam param);
    // Stops the timer thread and lets go of the surface; the canvas counts as closed.
    void shutDown();

    MainStatusBar* m_pStatusBar = nullptr;
    uint32_t m_uObjectID = 0;
    uint32_t m_uCellID = 0;
    QString m_strCellName;
    QImage m_image;
    std::unique_ptr<platform::DrawSurface> m_surface;
    platform::SurfaceRect m_rect;
    QTimer* m_pTimer = nullptr;
    bool m_bRepaint = false;
    QThread* m_pThread = nullptr;
    std::string m_strLastPress;
    bool m_bClosed = false;
    int m_iRepaints = 0;
};
