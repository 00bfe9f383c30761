/*
 * Shows one write-field image and carries a mask rectangle through zoom, scan, centre search and
 * mark placement. Mouse input goes to the kernel, which draws on a surface over m_picture, and
 * paintEvent copies that picture to the screen. Zooming saves the current level, switches the
 * kernel and the image tree, loads the other level and asks for a scan. In automatic mode the end
 * of a mask scan starts a worker's centre search, whose result comes back to the GUI thread,
 * places the mark and zooms out. The image tree, m_rects and m_pCurrentZoomIn must stay in step
 * throughout.
 */
#include "ImageDrawWidget.h"

#include "PromptService.h"
#include "interface/WriteFieldImageInterface.h"
#include "savefile/SaveFileQt.h"
#include "jobs/DAddRect.h"
#include "jobs/RectWidget.h"
#include "shell/FuncModuleMgr.h"
#include "shell/IdealMarks.h"
#include "shell/ImageTree.h"
#include "shell/MarkCenterFinder.h"
#include "shell/OperateManager.h"

#include <QAction>
#include <QCursor>
#include <QDebug>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <atomic>

using Travine::CTravineWriteFieldImageInterface;

namespace {

CTravineWriteFieldImageInterface* Images() { return CTravineWriteFieldImageInterface::GetInstance(); }

// Atomic because the waiting time is set through the widget's interface while a worker thread may
// be reading it.
std::atomic<int> g_retryWaitMs{3000};
// One centre search at a time in the process: the analysis record is shared.
std::atomic<bool> g_searching{false};

// 96 dots per inch in dots per metre.
constexpr int kScreenDotsPerMeter = 3780;

constexpr const char* kSearchFailed = "寻找中心点失败,请手动完成..";

// The kernel's form of a rectangle's mark record.
Travine::TaskMark KernelMark(const RectWidget* r) {
    const Travine::STRUCT_TASK_MARK m = r->markRect();
    return Travine::TaskMark{m.markUInNm, m.markVInNm, m.markWidth, m.markHeight, m.markid};
}

void Warn(const QString& title, const QString& text) {
    PromptService::instance().message(nullptr, QMessageBox::Warning, title, text);
}

}  // namespace

ImageDrawWidget::ImageDrawWidget(int imageId, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("ImageDrawWidget"));
    resize(390, 390);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setMinimumSize(0, 0);
    setStyleSheet(QStringLiteral("color: rgb(83, 83, 83);\nbackground-color: rgb(68, 68, 68);"));
    setWindowTitle(QStringLiteral("ImageDrawWidget"));
    m_iImageId = imageId;

    m_pImageTree = std::make_unique<ImageTree>();
    m_pImageTree->setwriteFieldImageId(imageId);
    // Moves arrive with no button held too, and mouseMoveEvent passes them to the kernel as well.
    setAttribute(Qt::WA_MouseTracking);

    m_pMenu = new QMenu(this);
    QAction* moveAction = m_pMenu->addAction(tr("工作台运行到这里"));
    connect(moveAction, &QAction::triggered, this, &ImageDrawWidget::moveHere);
    m_pZoomOutAction = m_pMenu->addAction(tr("返回上一层"));
    m_pZoomOutAction->setEnabled(false);
    connect(m_pZoomOutAction, &QAction::triggered, this, &ImageDrawWidget::zoomout);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &ImageDrawWidget::slotShowPopMenu);

    // The widget listens to its own signals. Emitted on its own thread they act as direct calls,
    // so an emit of sigDraw returns after slotDraw has finished.
    connect(this, &ImageDrawWidget::sigDraw, this, &ImageDrawWidget::slotDraw);
    connect(this, &ImageDrawWidget::sigLookupCenter, this, &ImageDrawWidget::slotLookupCenter);
    connect(this, &ImageDrawWidget::sigScanMask, this, &ImageDrawWidget::slotScanMask);
    connect(this, &ImageDrawWidget::sigAutoLookupCenterOnly, this, &ImageDrawWidget::slotAutoLookupCenterOnly);

    setStyleSheet(OperateManager::instance()->GetUIStyle());
}

ImageDrawWidget::~ImageDrawWidget() {
    // The rectangles go with the widget as its children; their destroyed signals must not reach
    // this half-destroyed widget.
    for (RectWidget* r : std::as_const(m_rects)) disconnect(r, nullptr, this, nullptr);
    // The surface was built on a pointer to m_picture, so it is released here, before any member
    // is destroyed and whatever order they are declared in.
    m_surface.reset();
}

// Creates the picture and its drawing surface on first use, at the widget's size of that moment; a
// later resize does not change them. The attempt is made once: after a failure this keeps
// returning null. The widget owns the surface, so callers must not keep or delete it.
platform::DrawSurface* ImageDrawWidget::surface() {
    if (!m_bSurfaceTried) {
        m_bSurfaceTried = true;
        const int w = width(), h = height();
        if (w > 0 && h > 0 && w <= platform::kMaxBitmapSide && h <= platform::kMaxBitmapSide) {
            m_picture = QImage(w, h, QImage::Format_ARGB32_Premultiplied);
            if (!m_picture.isNull()) {
                m_picture.fill(Qt::black);
                m_picture.setDotsPerMeterX(kScreenDotsPerMeter);
                m_picture.setDotsPerMeterY(kScreenDotsPerMeter);
                auto dc = std::make_unique<platform::DrawSurface>(&m_picture);
                if (dc->IsValid()) m_surface = std::move(dc);
            }
        }
    }
    return m_surface.get();
}

// Scales a widget point by dpi / 96, but never below 1, and truncates. At 144 dpi the factor is
// 1.5 and (100, 51) becomes (150, 76); at 72 dpi the point stays as it is.
QPoint ImageDrawWidget::devicePoint(const QPoint& p, int dpiX, int dpiY) {
    const float fx = std::max(1.0f, float(dpiX) / 96.0f);
    const float fy = std::max(1.0f, float(dpiY) / 96.0f);
    return QPoint(int(float(p.x()) * fx), int(float(p.y()) * fy));
}

QPoint ImageDrawWidget::toDevice(const QPoint& p) {
    // The call also creates m_picture, whose resolution the next line reads. The 3780 dots per
    // metre set there come to 96 dpi, which makes the factor 1.
    if (!surface()) return p;
    return devicePoint(p, m_picture.logicalDpiX(), m_picture.logicalDpiY());
}

RectWidget* ImageDrawWidget::currentZoomInRect() const { return m_pCurrentZoomIn.data(); }

void ImageDrawWidget::setRetryWaitMs(int ms) { g_retryWaitMs = std::max(0, ms); }
int ImageDrawWidget::retryWaitMs() { return g_retryWaitMs; }
bool ImageDrawWidget::isSearching() { return g_searching; }

// ---- painting ----

void ImageDrawWidget::paintEvent(QPaintEvent*) {
    // Copies the finished picture and draws nothing new, so whatever changes m_picture must call
    // update() to become visible.
    if (m_picture.isNull()) return;
    QPainter painter(this);
    painter.drawImage(QPoint(0, 0), m_picture);
}

void ImageDrawWidget::repaintImage() {
    if (platform::DrawSurface* dc = surface()) {
        Images()->DrawWriteFieldImage(m_iImageId, dc, platform::SurfaceRect{0, 0, dc->Width(), dc->Height()});
        m_band = QRect();  // the picture was drawn afresh: no outline on it any more
        m_bBandShown = false;
    }
    // Geometry flows from the rectangle widgets to the tree, so the tree holds their current
    // positions after each redraw.
    for (RectWidget* r : std::as_const(m_rects)) {
        r->moveToPos(r->posX(), r->posY());
        storeRectGeometry(r);
    }
    update();
}

void ImageDrawWidget::flashMark(uint markId) {
    Images()->DrawMarkFlash(m_iImageId, surface(), markId);
    update();
}

void ImageDrawWidget::storeRectGeometry(RectWidget* r) {
    m_pImageTree->setChildGeometry(r->id(), r->posX(), r->posY(), r->rectWidth(), r->rectHeight());
}

void ImageDrawWidget::hideMaskRects() {
    for (RectWidget* r : std::as_const(m_rects)) r->hide();
}

bool ImageDrawWidget::loadImageFile(const QString& path) {
    const bool ok = Images()->LoadWriteFieldFile(m_iImageId, surface(), path.toStdString());
    update();
    return ok;
}

// ---- mouse ----

void ImageDrawWidget::mousePressEvent(QMouseEvent* event) {
    bool ctrl = false, alt = false;
    if (event->button() == Qt::LeftButton) {
        m_bLButtonHeld = true;
        ctrl = event->modifiers().testFlag(Qt::ControlModifier);
        alt = event->modifiers().testFlag(Qt::AltModifier);
    }
    const QPoint pt = toDevice(event->position().toPoint());
    qDebug() << "ImageDrawWidget::mousePressEvent bControlAndLButton=" << ctrl << " bAltLButton=" << alt
             << "point=" << pt.x() << "," << pt.y();
    // A call that answers true has copied the kernel's picture over the surface: no outline is
    // left on it.
    if (Images()->WriteFieldImageLButtonDown(m_iImageId, surface(), pt.x(), pt.y(), ctrl)) m_bBandShown = false;
    // A selection starts with Alt and the left button, at the root level of an ordinary image,
    // with nothing zoomed in and no selection open. The start is kept in widget coordinates and
    // converted whenever it is used.
    if (alt && !isMarkFieldImage() && m_pImageTree->isAtRoot() && !m_pCurrentZoomIn && !m_bSelecting) {
        m_selectionStart = event->position().toPoint();
        m_bSelecting = true;
    }
    update();
    QWidget::mousePressEvent(event);
}

void ImageDrawWidget::mouseMoveEvent(QMouseEvent* event) {
    bool ctrl = false, alt = false;
    if (m_bLButtonHeld) {
        ctrl = event->modifiers().testFlag(Qt::ControlModifier);
        alt = event->modifiers().testFlag(Qt::AltModifier);
    }
    const QPoint pt = toDevice(event->position().toPoint());
    if (ctrl) qDebug() << "ImageDrawWidget::mouseMoveEvent bControlAndLButton=" << ctrl << " point=" << pt.x() << "," << pt.y();
    if (Images()->WriteFieldImageMouseMove(m_iImageId, surface(), pt.x(), pt.y(), ctrl)) m_bBandShown = false;
    if (m_bSelecting) {
        if (alt) {
            const QPoint start = toDevice(m_selectionStart);
            // The smaller distance makes the band a square: from (10, 20) to a pointer at (60, 50)
            // the distances are 50 and 30, so the band ends at (40, 50).
            const int side = std::min(pt.x() - start.x(), pt.y() - start.y());
            // The old outline must go before the new one is drawn, because drawBand remembers just
            // one band to erase.
            eraseBand();
            drawBand(QRect(start, QPoint(start.x() + side, start.y() + side)));
        } else {
            // Letting go of Alt during the drag ends the selection without waiting for the button.
            finishSelection(event);
        }
    }
    update();
    QWidget::mouseMoveEvent(event);
}

void ImageDrawWidget::mouseReleaseEvent(QMouseEvent* event) {
    bool ctrl = false, alt = false;
    // The modifiers count just for the release of a left button whose press was seen here;
    // otherwise both flags stay false and no selection ends.
    if (event->button() == Qt::LeftButton && m_bLButtonHeld) {
        m_bLButtonHeld = false;
        ctrl = event->modifiers().testFlag(Qt::ControlModifier);
        alt = event->modifiers().testFlag(Qt::AltModifier);
    }
    qDebug() << "ImageDrawWidget::mouseReleaseEvent bControlAndLButton=" << ctrl << " bAltLButton=" << alt;
    if (Images()->WriteFieldImageLButtonUp(m_iImageId, surface(), ctrl)) m_bBandShown = false;
    if (alt && m_bSelecting) finishSelection(event);
    update();
    QWidget::mouseReleaseEvent(event);
}

void ImageDrawWidget::drawBand(const QRect& band) {
    // QRect keeps the corners as given, so a band with a negative side is drawn as it is.
    Images()->WriteFieldImageLButtonDown(m_iImageId, surface(), band.left(), band.top(), band.right(), band.bottom());
    m_band = band;
    m_bBandShown = true;
}

void ImageDrawWidget::eraseBand() {
    if (!m_bBandShown) return;
    m_bBandShown = false;
    // The outline is an XOR stroke: drawn again it is gone.
    Images()->WriteFieldImageLButtonDown(m_iImageId, surface(), m_band.left(), m_band.top(), m_band.right(),
                                         m_band.bottom());
    update();
}

// Ends a selection in one of three ways. A pointer left of or above the start cancels it, a
// distance under 5 on both axes leaves it open for the next event, and anything else creates a
// square mask and zooms into it. Distances of 50 and 30 give a side of 30.
void ImageDrawWidget::finishSelection(QMouseEvent* event) {
    if (!m_bSelecting || !event) return;
    const QPoint start = toDevice(m_selectionStart);
    const QPoint end = toDevice(event->position().toPoint());
    const int dx = end.x() - start.x(), dy = end.y() - start.y();
    if (dx < 0 || dy < 0) {
        m_bSelecting = false;
        eraseBand();
        return;
    }
    if (dx < 5 && dy < 5) return;
    // Closed before the zoom, which can show messages and handle further events; a mouse event
    // arriving then finds no selection left to finish.
    m_bSelecting = false;
    eraseBand();
    const int side = std::min(dx, dy);
    RectWidget* r = addRect(start.x(), start.y(), side, side);
    setCursor(Qt::ClosedHandCursor);
    r->show();
    zoomin(r);
}

// ---- context menu ----

void ImageDrawWidget::slotShowPopMenu(const QPoint& pos) {
    // Remembered in widget coordinates, because moveHere and paintHere need the clicked point
    // after the menu has closed.
    m_menuPos = pos;
    if (m_pMenu) PromptService::instance().execMenu(m_pMenu, QCursor::pos());
}

void ImageDrawWidget::moveHere() {
    const QPoint p = toDevice(m_menuPos);
    Images()->WriteFieldImageMoveHere(m_iImageId, p.x(), p.y());
}

// The call without a point serves as a query here; its answer decides whether Alt-dragging may
// start a selection.
bool ImageDrawWidget::isMarkFieldImage() { return Images()->WriteFieldImageMoveHere(m_iImageId); }

// ---- mask rectangles ----

RectWidget* ImageDrawWidget::addRect(double x, double y, double width, double height) {
    // The tree entry comes first because it supplies the id that ties the widget to its node in
    // later geometry, zoom and removal calls. The caller decides when to show the rectangle.
    const int32_t id = m_pImageTree->addChild(x, y, width, height);
    auto* r = new RectWidget(this, width, height, id);
    m_rects.append(r);
    // A rectangle that goes by other means leaves the list (and the zoom-in pointer is guarded).
    connect(r, &QObject::destroyed, this, [this, r] { m_rects.removeAll(r); });
    r->moveToPos(x, y);
    return r;
}

void ImageDrawWidget::createRect(ulong x, ulong y) {
    DAddRect dialog;
    dialog.setPosition(int(x), int(y));
    PromptService::instance().execDialog(&dialog);
    if (!dialog.m_bConfirmed) return;
    RectWidget* r = addRect(dialog.editX(), dialog.editY(), dialog.editWidth(), dialog.editHeight());
    r->show();
}

void ImageDrawWidget::paintHere() {
    const QPoint p = toDevice(m_menuPos);
    // Clamped before the conversion, since a negative coordinate turned into an unsigned one would
    // become a huge number.
    createRect(ulong(std::max(0, p.x())), ulong(std::max(0, p.y())));
}

RectWidget* ImageDrawWidget::createRectFromLayout(const CoverIdealMarkLayoutParam& layout) {
    RectWidget* r = addRect(layout.left, layout.top, layout.width, layout.height);
    r->setLayoutParam(layout);
    return r;
}

// Takes a rectangle out of the tree and the list; null and rectangles not in the list are ignored.
// One that is zoomed into is left first, while its tree node still exists, because zoomout() saves
// the current level and marks that node.
void ImageDrawWidget::removerect(RectWidget* r) {
    if (!r || !m_rects.contains(r)) return;
    if (r == m_pCurrentZoomIn) {
        zoomout();
        // zoomout() clears this pointer as its last step but one, so a pointer that is still set
        // means that it returned early.
        if (m_pCurrentZoomIn == r) {
            // The zoom-out stopped early: the kernel still goes back to the whole field.
            Images()->ZoomIn(m_iImageId);
            m_pCurrentZoomIn = nullptr;
            m_pZoomOutAction->setEnabled(false);
        }
    }
    m_pImageTree->removeChild(r->id());
    m_rects.removeAll(r);
    disconnect(r, nullptr, this, nullptr);
    r->close();
}

// ---- zoom levels ----

bool ImageDrawWidget::saveCurrentLevel() {
    std::string reason;
    if (Images()->SaveWriteFieldFile(m_iImageId, m_pImageTree->fscPath().toStdString(), &reason)) return true;
    Warn(tr("保存文件"), Travine::WithFailureReason(tr("保存文件失败"), reason));
    return false;
}

bool ImageDrawWidget::loadLevel(bool hasImage, const QString& path) {
    if (hasImage) {
        qDebug() << "-----filepath :" << path;
        if (loadImageFile(path)) qDebug() << "---repaint--filepath :" << path;
        return true;
    }
    // A level with no stored image starts empty: the call without a path clears the kernel's
    // picture.
    if (!Images()->LoadWriteFieldFile(m_iImageId)) {
        Warn(tr("提示"), tr("清空图象失败"));
        return false;
    }
    return true;
}

// Enters a mask in a fixed order: save the level being left, record the geometry, switch the
// kernel, switch the tree, then load and redraw. Each step that fails ends the zoom there, with
// m_pCurrentZoomIn already set once the save has succeeded. The action for going back is enabled
// first, so it is available after an early end too.
void ImageDrawWidget::zoomin(RectWidget* r) {
    if (!r) return;
    m_pZoomOutAction->setEnabled(true);
    if (!saveCurrentLevel()) return;
    for (RectWidget* each : std::as_const(m_rects)) storeRectGeometry(each);
    m_pCurrentZoomIn = r;
    if (!Images()->ZoomIn(m_iImageId, r->posX(), r->posY(), r->rectWidth(), r->rectHeight())) {
        Warn(tr("提示"), tr("通知后台zoomin失败"));
        return;
    }
    // This moves the tree to the mask's level, so fscPath() on the next line already names the
    // mask's file.
    const bool hasImage = m_pImageTree->zoomin(r->id());
    if (!loadLevel(hasImage, m_pImageTree->fscPath())) return;
    m_pImageTree->markImageSaved(r->id());
    repaintImage();
    // The rectangles belong to the whole-field view and would cover the enlarged picture.
    hideMaskRects();
    FuncModuleMgr::instance()->SingleScanSign();
}

// Goes back to the root, not up by a single level. The tree and the picture are switched before
// the kernel's zoom, and m_pCurrentZoomIn is cleared after all of them have succeeded;
// removerect() relies on that to notice an incomplete return.
void ImageDrawWidget::zoomout() {
    m_pZoomOutAction->setEnabled(false);
    if (!saveCurrentLevel()) return;
    // Marked while the tree still stands on the level just saved; after backToRoot() the current
    // id would be another one.
    m_pImageTree->markImageSaved(m_pImageTree->currentId());
    const bool rootHasImage = m_pImageTree->backToRoot();
    if (!loadLevel(rootHasImage, m_pImageTree->fscPath())) return;
    if (!Images()->ZoomIn(m_iImageId)) {
        Warn(tr("提示"), tr("通知后台zoomin失败"));
        return;
    }
    repaintImage();
    m_pCurrentZoomIn = nullptr;
    FuncModuleMgr::instance()->SingleScanSign();
}

// ---- scans ----

void ImageDrawWidget::slotScanImage() {
    if (Images()->WriteFieldImageSingleFieldScan(m_iImageId)) {
        // Remembers that the end of this scan is awaited, so that imageScanOver() reports it once
        // and ignores other scans in this respect.
        m_bImageScanWanted = true;
        return;
    }
    // Nothing will end: the operator must learn why, and the flow waits for the next step.
    FuncModuleMgr::instance()->showScanRefusal(m_iImageId);
}

void ImageDrawWidget::enterMaskAndScan(RectWidget* r) {
    if (!r) return;
    zoomin(r);
    emit sigStepChange(QStringLiteral("进入蒙层") + r->name() + QStringLiteral("开始扫描"));
    emit sigScanMask(r);
}

void ImageDrawWidget::slotScanMask(RectWidget* widget) {
    // Set before the request, so a scan end reported during the call is already expected.
    m_bMaskScanPending = true;
    const ImageTreeRect g = m_pImageTree->currentGeometry();
    if (Images()->WriteFieldImageSingleFieldScanZoomIn(m_iImageId, g.x, g.y, g.width, g.height)) return;
    // Refused while zoom-in's own scan of this window runs: its end serves.
    if (Images()->IsWriteFieldImageScaning(m_iImageId)) return;
    m_bMaskScanPending = false;
    if (RectWidget* r = m_pCurrentZoomIn ? m_pCurrentZoomIn.data() : widget) stepChange(r, kSearchFailed);
    emit sigScanMaskAndDrawDone(false, widget);
}

// Handles the end of a scan for two independent waits, the whole image and the mask, and clears
// each flag before it acts. It does nothing while the kernel still reports a scan, and a mask wait
// stays open as long as no rectangle is zoomed into.
void ImageDrawWidget::imageScanOver() {
    if (Images()->IsWriteFieldImageScaning(m_iImageId)) return;
    if (m_bImageScanWanted) {
        m_bImageScanWanted = false;
        emit sigScanImageDone();
    }
    if (!m_bMaskScanPending || !m_pCurrentZoomIn) return;
    m_bMaskScanPending = false;
    RectWidget* c = m_pCurrentZoomIn;
    repaintImage();
    stepChange(c, "扫描完成，开始寻找中心点");
    // Outside automatic mode the flow pauses here until a search is started separately.
    if (IdealMarks::instance()->isAutoMode()) emit sigLookupCenter(c);
}

// ---- centre search ----

void ImageDrawWidget::stepChange(RectWidget* r, const char* ending) {
    emit sigStepChange(QStringLiteral("蒙层") + r->name() + QString::fromUtf8(ending));
}

void ImageDrawWidget::slotLookupCenter(RectWidget* widget) {
    if (!widget) return;
    bool idle = false;
    // Test and set are one atomic step, so two widgets cannot both start a search. The worker
    // clears the flag at the end of run(); a refused caller reports failure and does not wait.
    if (!g_searching.compare_exchange_strong(idle, true)) {
        stepChange(widget, kSearchFailed);
        return;
    }
    // The paths are handed over now, so a later change of level does not alter which files this
    // search uses.
    auto* worker = new WorkerThread(m_iImageId, m_pImageTree->fscPath(), m_pImageTree->bmpPath());
    const QPointer<RectWidget> guarded(widget);
    // The signal is emitted on the worker thread and must be queued to reach the GUI thread. With
    // this widget as context the call is dropped if the widget is gone, and the guarded pointer
    // covers the rectangle.
    connect(worker, &WorkerThread::searchDone, this,
            [this, guarded](bool found, int x, int y) { searchResult(guarded, found, x, y); }, Qt::QueuedConnection);
    // The worker has no parent and deletes itself once its thread has finished.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start(QThread::InheritPriority);
}

void ImageDrawWidget::searchResult(QPointer<RectWidget> r, bool found, int x, int y) {
    if (!r || !m_rects.contains(r.data())) return;  // the rectangle went while the search ran
    if (!found) {
        stepChange(r, kSearchFailed);
        return;
    }
    stepChange(r, "寻找中心点完成，开始绘制拉线");
    emit sigDraw(r, QPoint(x, y));
}

// Runs the search on the calling thread, which is blocked for the analysis and for the wait before
// a second attempt, 3000 ms unless set otherwise. The caller must hold g_searching.
bool ImageDrawWidget::findMarkCenter(int& x, int& y) {
    return WorkerThread::search(m_iImageId, m_pImageTree->fscPath(), m_pImageTree->bmpPath(), x, y);
}

void ImageDrawWidget::slotDraw(RectWidget* widget, QPoint pt) {
    if (!widget) return;
    const bool moved = Images()->WriteFieldImageMarkMove(m_iImageId, surface(), KernelMark(widget), pt.x(), pt.y());
    update();
    // Zooming out comes before the signal, so its receivers act after the return to the whole
    // field; a refused move leaves the mask open and is reported as false.
    if (moved) zoomout();
    emit sigScanMaskAndDrawDone(moved, widget);
}

// Searches without a worker and so returns after the result has been used. With a mask zoomed in,
// its mark is moved to the centre and the view stays zoomed; without one, the centre is fed to the
// kernel as a drag. It takes the same flag as the worker's search, so the two exclude each other.
void ImageDrawWidget::slotAutoLookupCenterOnly() {
    RectWidget* c = m_pCurrentZoomIn;
    bool idle = false;
    if (!g_searching.compare_exchange_strong(idle, true)) {
        if (c)
            stepChange(c, kSearchFailed);
        else
            Warn(tr("寻找中心点"), QString::fromUtf8(kSearchFailed));
        return;
    }
    int x = 0, y = 0;
    const bool found = findMarkCenter(x, y);
    // Released as soon as the coordinates are copied out, before the early returns below, which
    // would otherwise block every later search.
    g_searching = false;
    if (c) {
        if (!found) {
            stepChange(c, kSearchFailed);
            return;
        }
        stepChange(c, "寻找中心点完成，开始绘制拉线");
        const bool moved = Images()->WriteFieldImageMarkMove(m_iImageId, surface(), KernelMark(c), x, y);
        update();
        if (!moved) emit sigScanMaskAndDrawDone(false, c);
        return;
    }
    if (!found) {
        Warn(tr("寻找中心点"), QString::fromUtf8(kSearchFailed));
        return;
    }
    // The emulated drag sets the same state as a real one: the button counts as held, the move and
    // the release carry the Ctrl flag, and the state is cleared after the release.
    m_bLButtonHeld = true;
    qDebug() << "ImageDrawWidget::LookupCenter point=" << x << "," << y;
    platform::DrawSurface* dc = surface();
    Images()->WriteFieldImageMarkMove(m_iImageId, dc, x, y);
    Images()->WriteFieldImageMouseMove(m_iImageId, dc, x, y, true);
    Images()->WriteFieldImageLButtonUp(m_iImageId, dc, true);
    m_bLButtonHeld = false;  // the emulated drag has ended
    update();
}

void ImageDrawWidget::placeZoomInMark() {
    if (!m_pCurrentZoomIn) {
        qDebug() << "currentZoomInWidget is null";
        return;
    }
    // Passes the mark without a point, unlike the calls that follow a centre search.
    Images()->WriteFieldImageMarkMove(m_iImageId, surface(), KernelMark(m_pCurrentZoomIn));
    update();
}

// ---- worker ----

WorkerThread::WorkerThread(int32_t imageId, QString fscPath, QString bmpPath)
    : m_iImageId(imageId), m_fscPath(std::move(fscPath)), m_bmpPath(std::move(bmpPath)) {}

// Looks for a mark centre in the image and sets x and y on success alone. The image is saved
// first, and a failed save ends the search at once. The analysis works in one shared record, so
// the caller must hold g_searching throughout.
bool WorkerThread::search(int32_t imageId, const QString& fscPath, const QString& bmpPath, int& x, int& y) {
    if (!Images()->SaveWriteFieldFile(imageId, fscPath.toStdString())) return false;
    MarkCenterFinder& finder = MarkCenterFinder::instance();
    // Each attempt starts from a fresh record, so no earlier centre counts. The analysis puts a
    // centre on the first row or column only when it saw no line (a blank picture): that is no
    // centre either.
    const auto attempt = [&] {
        finder.x = finder.y = -1.0;
        const int result = findMarkCenterInImage(finder, bmpPath);
        // The last column and row are excluded like the first: with 390 columns, an x of 388.5
        // passes and 389 does not.
        return result != 0 && finder.x > 0.0 && finder.y > 0.0 && finder.x < finder.cols - 1 &&
               finder.y < finder.rows - 1;
    };
    // There are at most two attempts, with the configured wait between them; the second analyses
    // the same path again.
    if (!attempt()) {
        QThread::msleep(ulong(g_retryWaitMs.load()));
        if (!attempt()) return false;
    }
    // The fraction is cut off, so a centre at 120.9 is reported as 120.
    x = int(finder.x);
    y = int(finder.y);
    return true;
}

void WorkerThread::run() {
    // These values are what the signal carries after a failed search, since search() leaves them
    // untouched then.
    int x = -1, y = -1;
    const bool found = search(m_iImageId, m_fscPath, m_bmpPath, x, y);
    // Over before its result is handed on: the handling of the result goes on to the next
    // mask's scan and search, which must not find this one still running, however late this
    // thread gets to run again.
    g_searching = false;
    emit searchDone(found, x, y);
}
