/*
 * Runs the image and calibration windows of the MDI area and turns menu actions and kernel
 * mark-field events into work on them. Kernel notifications may come on any thread, so each is
 * re-emitted as a signal and handled in a queued slot on the GUI thread. Menu actions that need an
 * image first resolve the active window through activeImageWindow, then pass its image id to the
 * kernel and show a prompt if the kernel refuses. Mark scans open their window first and start one
 * turn of the event loop later, holding window and panel weakly in between. The end of the code
 * arranges the open windows as a cascade or a grid.
 */
#include "FuncModuleMgr.h"

#include "GlobalManager.h"
#include "ImageTree.h"
#include "MyMdiWindow.h"
#include "PromptService.h"
#include "ShellSingleton.h"
#include "WindowPlacement.h"
#include "calibration/CalibrateFieldPanel.h"
#include "calibration/ImageAdjustWidget.h"
#include "calibration/ImageDrawWidget.h"
#include "calibration/MarkFieldImagePanel.h"
#include "calibration/MarkFieldManage.h"
#include "calibration/ScanMarkPopPanel.h"
#include "calibration/ScanSpeedWidget.h"
#include "foundation/FileHelpers.h"
#include "interface/DataFileInterface.h"
#include "interface/MarkFieldInterface.h"
#include "interface/WriteFieldImageInterface.h"
#include "savefile/SaveFileQt.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMainWindow>
#include <QMdiArea>
#include <QStyle>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>

using Travine::CTravineMarkFieldInterface;
using Travine::CTravineWriteFieldImageInterface;

namespace {

CTravineWriteFieldImageInterface* Images() { return CTravineWriteFieldImageInterface::GetInstance(); }
CTravineMarkFieldInterface* Marks() { return CTravineMarkFieldInterface::GetInstance(); }

const QString kMarkFieldImage = QStringLiteral("markFieldImage");
const QString kCalibrateField = QStringLiteral("calibrateField");

// Read when a warning is shown, so a change applies from the next warning on and not to one
// already on screen.
std::atomic<int> s_warningDelayMs{3000};

// The program folder's Image folder (the kernel's program folder).
QString ImageFolder() {
    // cleanPath normalises the separators and removes redundant ones, so a program folder given
    // with a trailing slash does not yield a double slash before Image.
    return QDir::cleanPath(QString::fromStdString(Travine::GetAppDirectory())) + QStringLiteral("/Image");
}

}  // namespace

FuncModuleMgr* FuncModuleMgr::instance() {
    // Never destroyed: the kernel keeps a pointer to the listener part for the whole run.
    return GuardedInstance<FuncModuleMgr>([] { return new FuncModuleMgr; });
}

FuncModuleMgr::FuncModuleMgr() : QObject(nullptr) {
    // The empty deleter keeps the kernel from deleting this object when it lets go of its
    // listener.
    Marks()->SetTravineMarkFieldMgrUIEvent(
        std::shared_ptr<Travine::ITravineMarkFieldMgrUIEvent>(this, [](Travine::ITravineMarkFieldMgrUIEvent*) {}));
    // The queued connection is stated rather than left automatic. Even an event raised on the GUI
    // thread, inside a kernel call made from this class, is then handled only after that call has
    // returned to the event loop.
    connect(this, &FuncModuleMgr::sigOpenWriteFieldImageEvent, this, &FuncModuleMgr::slotOpenWriteFieldImageEvent,
            Qt::QueuedConnection);
    connect(this, &FuncModuleMgr::sigRefreshMarkFieldListEvent, this, &FuncModuleMgr::slotRefreshMarkFieldListEvent,
            Qt::QueuedConnection);
    connect(this, &FuncModuleMgr::sigHighlightSelectedMarkEvent, this,
            &FuncModuleMgr::slotHighlightSelectedMarkEvent, Qt::QueuedConnection);
    connect(this, &FuncModuleMgr::sigInterruptScanEvent, this, &FuncModuleMgr::slotInterruptScanEvent,
            Qt::QueuedConnection);
    connect(this, &FuncModuleMgr::sigCloseWriteFieldImageEvent, this, &FuncModuleMgr::slotCloseWriteFieldImageEvent,
            Qt::QueuedConnection);
}

// ---- listener (any thread) ----

void FuncModuleMgr::OpenWriteFieldImageEvent(int aiMarkFieldScanID) { emit sigOpenWriteFieldImageEvent(aiMarkFieldScanID); }

void FuncModuleMgr::RefreshMarkFieldListEvent() { emit sigRefreshMarkFieldListEvent(); }

void FuncModuleMgr::HighlightSelectedMarkEvent(unsigned aiMarkID) { emit sigHighlightSelectedMarkEvent(aiMarkID); }

void FuncModuleMgr::InterruptScanEvent() { emit sigInterruptScanEvent(); }

void FuncModuleMgr::CloseWriteFieldImageEvent() { emit sigCloseWriteFieldImageEvent(); }

// ---- relayed work (GUI thread) ----

void FuncModuleMgr::slotOpenWriteFieldImageEvent(int aiMarkFieldScanID) {
    // An event still queued when the main window went opens nothing.
    if (!m_pMdiArea) return;
    const uint16_t mode = Marks()->GetMarkFieldCreateMode();
    // The mode was read when this queued slot ran, not when the kernel raised the event. Modes 1,
    // 2, 3 and 11 get a new window for each mark, mode 12 puts its marks one after another into a
    // shared window, and other values are only logged.
    switch (mode) {
    case 1:
    case 2:
    case 3:
    case 11: openMarkFieldScanWindow(aiMarkFieldScanID); break;
    case 12: openMarkMatrixScanWindow(aiMarkFieldScanID); break;
    default: qDebug("FuncModuleMgr::slotOpenWriteFieldImageEvent MarkMode:%u opens nothing", unsigned(mode)); break;
    }
}

void FuncModuleMgr::slotRefreshMarkFieldListEvent() {
    if (m_pMarkFieldManage) m_pMarkFieldManage->refreshMarkFieldList();
}

void FuncModuleMgr::slotHighlightSelectedMarkEvent(unsigned int aiMarkID) {
    if (m_pMarkFieldManage) m_pMarkFieldManage->highlightMarkField(aiMarkID);
}

// Reaches the scan prompts through the connection that openMarkFieldScanWindow makes for each of
// them.
void FuncModuleMgr::slotInterruptScanEvent() { emit sigScaningFinish(); }

void FuncModuleMgr::slotCloseWriteFieldImageEvent() {
    if (!m_pMarkMatrixWindow) return;
    MyMdiWindow* window = m_pMarkMatrixWindow;
    // Forgotten before it is closed: deletion on close takes effect only later in the event loop,
    // and a mark opened meanwhile must get a new window instead of being put into this one.
    m_pMarkMatrixWindow.clear();
    // This only takes the window out of the area and unparents it. The close() that follows is
    // what deletes it, through WA_DeleteOnClose.
    if (m_pMdiArea) m_pMdiArea->removeSubWindow(window);
    window->close();
}

// The argument goes unused here and in slotContinueScaning, since the kernel calls take none and
// act on the mark scan as a whole.
void FuncModuleMgr::slotStopScaning(unsigned int) { Marks()->StopScaning(); }

void FuncModuleMgr::slotContinueScaning(unsigned int) { Marks()->ContinueScaning(); }

void FuncModuleMgr::slotMarkFieldImagePanelClose(QWidget* pWidget) {
    if (!pWidget) return;
    if (m_pMdiArea) m_pMdiArea->removeSubWindow(pWidget);
    pWidget->close();
}

// ---- module switching ----

void FuncModuleMgr::funcModuleChanged(QEvent::Type type, const QString& module) {
    // The first event seeds the memory with itself. It therefore cannot look like the deactivation
    // that follows an activation, and it is passed on below.
    if (!m_bModuleSeen) {
        m_bModuleSeen = true;
        m_strLastModule = module;
        m_lastType = type;
    }
    // Raised on each activation of an image or calibration window, ahead of the filter below,
    // which drops only deactivations.
    if ((module == kMarkFieldImage || module == kCalibrateField) && type == QEvent::WindowActivate)
        emit sigActiveWFIPanel();
    // Swallows the deactivation that directly follows the same module's activation, so listeners
    // keep that module until another event arrives. For A activated, A deactivated, B activated,
    // they hear of A's activation and then of B's. The type is still remembered, so a second
    // deactivation of A in a row would be passed on.
    if (module == m_strLastModule && m_lastType == QEvent::WindowActivate && type == QEvent::WindowDeactivate) {
        m_lastType = type;
        return;
    }
    qDebug("FuncModuleMgr::funcModuleChanged module:%s->%s type:%d->%d", qUtf8Printable(m_strLastModule),
           qUtf8Printable(module), int(m_lastType), int(type));
    emit signalFuncModuleChanged(type, module);
    // Only an activation changes the remembered module; after a deactivation it still names the
    // module activated last.
    if (type == QEvent::WindowActivate) m_strLastModule = module;
    m_lastType = type;
}

// ---- unsupported-window warning ----

void FuncModuleMgr::setInvalidUiWarningDelay(int ms) { s_warningDelayMs = std::max(0, ms); }

int FuncModuleMgr::invalidUiWarningDelay() { return s_warningDelayMs; }

void FuncModuleMgr::showInvalidUiWarning(QMdiArea* area, const QString& operation) {
    if (!area) return;
    const QString text = operation.isEmpty() ? tr("当前窗口不支持该操作") : tr("当前窗口不支持%1").arg(operation);
    const QString name = QString::fromLatin1(kWarningLabelName);
    // One label per area is found again by its object name, so repeated warnings replace each
    // other's text instead of piling up.
    auto* label = area->findChild<QLabel*>(name, Qt::FindDirectChildrenOnly);
    if (!label) {
        label = new QLabel(area);
        label->setObjectName(name);
        // Clicks pass through the label to the windows that lie beneath it.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        label->setAlignment(Qt::AlignCenter);
        // The # selector matches by object name, so the name in this text and kWarningLabelName
        // have to agree or the label loses its style.
        label->setStyleSheet(QStringLiteral(
            "QLabel#__travine_invalid_ui_warning {background-color: rgba(255, 244, 204, 235);color: rgb(98, 65, "
            "0);border: 1px solid rgb(214, 161, 0);border-radius: 4px;padding: 6px 10px;}"));
    }
    label->setText(text);
    label->adjustSize();
    // Sits at the top right with a margin of 12 pixels. An area 800 wide with a label of 200 gives
    // x = 588; an area of 150 would give -62, so x becomes 12 and the start of the text stays
    // visible.
    label->move(std::max(12, area->width() - label->width() - 12), 12);
    label->raise();
    label->show();
    // Numbers each showing, so that only the newest timer hides the label. With a delay of 3000 ms
    // and warnings at 0 s and 2 s, the timer at 3 s holds token 1, finds 2 and does nothing; the
    // one at 5 s hides the label. A property not yet set reads as 0.
    const int token = label->property("_warningToken").toInt() + 1;
    label->setProperty("_warningToken", token);
    // The label is the timer's context: a label gone meanwhile cancels the hide.
    QTimer::singleShot(s_warningDelayMs.load(), label, [label, token] {
        if (label->property("_warningToken").toInt() == token) label->hide();
    });
}

// ---- active image window ----

FuncModuleMgr::ActiveImage FuncModuleMgr::activeImageWindow(const QString& operation) const {
    ActiveImage result;
    if (!m_pMdiArea) return result;
    // The cast gives null both when no sub-window is active and when the active one is of another
    // class; either way the user gets the warning.
    auto* window = qobject_cast<MyMdiWindow*>(m_pMdiArea->activeSubWindow());
    if (!window) {
        showInvalidUiWarning(m_pMdiArea, operation);
        return result;
    }
    // The module name selects the panel type to look for, and the cast must succeed as well. At
    // most one of the two pointers is ever set, which lets imageIdOf and the helpers below test
    // image first and then calibrate.
    if (window->m_strFuncModule == kMarkFieldImage)
        result.image = qobject_cast<MarkFieldImagePanel*>(window->widget());
    else if (window->m_strFuncModule == kCalibrateField)
        result.calibrate = qobject_cast<CalibrateFieldPanel*>(window->widget());
    if (!result.found()) {
        showInvalidUiWarning(m_pMdiArea, operation);
        // A fresh result is returned and window is filled in only on success, so a caller sees
        // either a panel together with its window or nothing at all.
        return ActiveImage();
    }
    result.window = window;
    return result;
}

// Gives -1 when neither panel is set. Callers check found() first, so that value is not sent to
// the kernel as an image id.
int32_t FuncModuleMgr::imageIdOf(const ActiveImage& a) {
    if (a.image) return a.image->writeFieldImageId();
    if (a.calibrate) return a.calibrate->writeFieldImageId();
    return -1;
}

namespace {
// This and the next two helpers give null when neither panel is set, which is why FindMarkSign can
// test the draw widget alone instead of found().
platform::DrawSurface* DcOf(MarkFieldImagePanel* image, CalibrateFieldPanel* calibrate) {
    if (image) return image->imageDC();
    return calibrate ? calibrate->imageDC() : nullptr;
}
ImageTree* TreeOf(MarkFieldImagePanel* image, CalibrateFieldPanel* calibrate) {
    if (image) return image->imageTree();
    return calibrate ? calibrate->imageTree() : nullptr;
}
ImageDrawWidget* DrawWidgetOf(MarkFieldImagePanel* image, CalibrateFieldPanel* calibrate) {
    if (image) return image->imageDrawWidget();
    return calibrate ? calibrate->imageDrawWidget() : nullptr;
}
}  // namespace

// Takes the first image or calibration panel in order of creation, whichever window is active. The
// order is stated because the answer depends on it.
int32_t FuncModuleMgr::currentImageScanId() const {
    if (!m_pMdiArea) return -1;
    for (QMdiSubWindow* sub : m_pMdiArea->subWindowList(QMdiArea::CreationOrder)) {
        auto* window = qobject_cast<MyMdiWindow*>(sub);
        if (!window) continue;
        if (window->m_strFuncModule == kMarkFieldImage) {
            // A window whose panel has closed, as can happen to the shared matrix window between
            // two marks, fails the cast and the search goes on.
            if (auto* panel = qobject_cast<MarkFieldImagePanel*>(window->widget())) return panel->writeFieldImageId();
        } else if (window->m_strFuncModule == kCalibrateField) {
            if (auto* panel = qobject_cast<CalibrateFieldPanel*>(window->widget())) return panel->writeFieldImageId();
        }
    }
    return -1;
}

// ---- windows ----

MyMdiWindow* FuncModuleMgr::newModuleWindow(const QString& module) {
    // The window has no parent until placeInArea adds it to the area, so a caller that gives up
    // before then must delete it itself.
    auto* window = new MyMdiWindow;
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->m_strFuncModule = module;
    connect(window, &MyMdiWindow::funcModuleChanged, this, &FuncModuleMgr::funcModuleChanged);
    return window;
}

void FuncModuleMgr::placeInArea(MyMdiWindow* window, QWidget* panel) {
    // Taken before setWidget, after which the window's layout decides the panel's size.
    const QSize panelSize = panel->size();
    window->setWindowFlags(Qt::WindowMaximizeButtonHint);
    window->setWidget(panel);
    // A panel of 600 by 400 gives a window fixed at 620 by 440. The window, not the panel, carries
    // the fixed size.
    window->m_iExpandWidth = panelSize.width() + 20;
    window->m_iExpandHeight = panelSize.height() + 40;
    window->m_bFixedSize = true;
    window->setFixedSize(window->m_iExpandWidth, window->m_iExpandHeight);
    m_pMdiArea->addSubWindow(window);
    window->show();
}

MarkFieldImagePanel* FuncModuleMgr::openNewImageWindow() {
    if (!m_pMdiArea) return nullptr;
    MyMdiWindow* window = newModuleWindow(kMarkFieldImage);
    // The -1 stands where the mark scans pass a mark number: this image belongs to no mark.
    auto* panel = new MarkFieldImagePanel(-1, window);
    if (panel->isReady()) {
        connect(panel, &MarkFieldImagePanel::sigScanOverEvent, this, &FuncModuleMgr::slotScanOverEvent,
                Qt::QueuedConnection);
        panel->setAttribute(Qt::WA_DeleteOnClose);
        if (panel->initWriteFieldImage(false)) {
            placeInArea(window, panel);
            return panel;
        }
    }
    // Both failures end here, a panel that is not ready and one that fails to initialise. The
    // window was never shown or added to the area, so close() is not needed.
    window->deleteLater();
    return nullptr;
}

void FuncModuleMgr::newImgFile() {
    GlobalManager::instance()->setCalibrateKind(0);
    MarkFieldImagePanel* panel = openNewImageWindow();
    // Assigned even when opening failed, so an earlier panel is forgotten and the matrix scan
    // finds nothing to refresh.
    m_pNewImagePanel = panel;
    if (panel) connect(this, &FuncModuleMgr::sigActiveWFIPanel, panel, &MarkFieldImagePanel::slotActiveWFIPanel);
}

// Differs from newImgFile in that it leaves the calibrate kind and m_pNewImagePanel alone and
// announces the new panel by signal.
void FuncModuleMgr::slotNewMarkFieldImagePanel() {
    if (MarkFieldImagePanel* panel = openNewImageWindow()) emit sigImageCreated(panel);
}

// Called only from slotOpenWriteFieldImageEvent, which has checked m_pMdiArea. placeInArea uses
// the area without testing it, so a new caller would have to make the same check.
void FuncModuleMgr::openMarkFieldScanWindow(int markNumber) {
    MyMdiWindow* window = newModuleWindow(kMarkFieldImage);
    auto* panel = new MarkFieldImagePanel(markNumber, window);
    if (!panel->isReady()) {
        window->deleteLater();
        return;
    }
    connect(panel, &MarkFieldImagePanel::sigScanOverEvent, this, &FuncModuleMgr::slotScanOverEvent,
            Qt::QueuedConnection);
    connect(panel, &MarkFieldImagePanel::sigClose, this, &FuncModuleMgr::slotMarkFieldImagePanelClose);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    placeInArea(window, panel);

    // The scan starts on the next turn of the event loop, when the window is in place; the
    // user may have closed it meanwhile.
    QTimer::singleShot(0, this, [this, markNumber, w = QPointer<MyMdiWindow>(window),
                                 p = QPointer<MarkFieldImagePanel>(panel)] {
        if (!w || !p) return;
        // The prompt is built and connected before the scan is started, so an interrupt that comes
        // early already finds it.
        auto* popup = new ScanMarkPopPanel(p);
        // Queued: the prompt has closed before the kernel hears of the decision.
        connect(popup, &ScanMarkPopPanel::sigStopScaning, this, &FuncModuleMgr::slotStopScaning, Qt::QueuedConnection);
        connect(popup, &ScanMarkPopPanel::sigContinueScaning, this, &FuncModuleMgr::slotContinueScaning,
                Qt::QueuedConnection);
        connect(this, &FuncModuleMgr::sigScaningFinish, popup, &ScanMarkPopPanel::OnScaningFinish);
        popup->setAttribute(Qt::WA_DeleteOnClose);
        // The flags make the prompt a window of its own, so the move below is in screen
        // coordinates and not relative to the panel.
        popup->setWindowFlags(Qt::Tool);
        popup->setScanningMark(unsigned(markNumber));
        popup->move(200, 200);
        if (!p->initWriteFieldImage(true)) {
            // The prompt has not been shown or closed yet, so WA_DeleteOnClose does not act and it
            // has to be deleted explicitly.
            popup->deleteLater();
            w->close();
            return;
        }
        popup->show();
        // A start the kernel refused leaves the mark scan at this mark: the popup stops it.
        const int32_t id = int32_t(p->writeFieldImageId());
        if (!Images()->GetScanRefusal(id).empty()) showScanRefusal(id);
    });
}

// The first mark creates the shared window and later marks only exchange the panel inside it. Both
// branches call connectPanel once the panel is ready, and they meet again at the deferred start.
void FuncModuleMgr::openMarkMatrixScanWindow(int markNumber) {
    MyMdiWindow* window = m_pMarkMatrixWindow;
    MarkFieldImagePanel* panel = nullptr;
    // In the shared window a closed field closes only its panel; the window stays for the next.
    auto connectPanel = [this](MarkFieldImagePanel* p) {
        connect(p, &MarkFieldImagePanel::sigScanOverEvent, this, &FuncModuleMgr::slotScanOverEvent,
                Qt::QueuedConnection);
        connect(p, &MarkFieldImagePanel::sigClose, this, [this](QWidget* pWidget) {
            // The image opened last through newImgFile is refreshed each time a matrix field
            // closes, provided it is still there.
            if (m_pNewImagePanel) m_pNewImagePanel->slotRefreshWriteFieldImageEvent();
            if (auto* w = qobject_cast<MyMdiWindow*>(pWidget))
                if (QWidget* inner = w->widget()) inner->close();
        });
        p->setAttribute(Qt::WA_DeleteOnClose);
    };
    if (window) {
        panel = new MarkFieldImagePanel(markNumber, window);
        // Only the new panel is given up here; the shared window and what it shows stay as they
        // were.
        if (!panel->isReady()) {
            panel->deleteLater();
            return;
        }
        connectPanel(panel);
        // placeInArea is not run again, so the window keeps the fixed size that its first panel
        // gave it.
        window->setWidget(panel);
    } else {
        window = newModuleWindow(kMarkFieldImage);
        m_pMarkMatrixWindow = window;
        panel = new MarkFieldImagePanel(markNumber, window);
        if (!panel->isReady()) {
            window->deleteLater();
            // deleteLater acts only once control is back in the event loop. Without the clear, a
            // further mark event could find the dying window and put its panel there.
            m_pMarkMatrixWindow.clear();
            return;
        }
        connectPanel(panel);
        placeInArea(window, panel);
    }
    // Deferred by one turn like the single-mark scan, but without a prompt to stop or continue: a
    // refusal is only reported. If the start fails altogether, the shared window closes and the
    // next mark builds a new one.
    QTimer::singleShot(0, this, [this, w = QPointer<MyMdiWindow>(window), p = QPointer<MarkFieldImagePanel>(panel)] {
        if (!w || !p) return;
        if (!p->initWriteFieldImage(true)) {
            w->close();
            m_pMarkMatrixWindow.clear();
            return;
        }
        const int32_t id = int32_t(p->writeFieldImageId());
        if (!Images()->GetScanRefusal(id).empty()) showScanRefusal(id);
    });
}

void FuncModuleMgr::openCalibrationWindow(int fieldKind) {
    if (!m_pMdiArea) return;
    MyMdiWindow* window = newModuleWindow(kCalibrateField);
    auto* panel = new CalibrateFieldPanel(fieldKind, window);
    placeInArea(window, panel);
}

// The two numbers run opposite to each other: the main field sets calibrate kind 1 and opens field
// kind 0, the sub field sets 0 and opens 1. They cannot be exchanged for one another.
void FuncModuleMgr::slotCalibrateMainField() {
    GlobalManager::instance()->setCalibrateKind(1);
    openCalibrationWindow(0);
}

void FuncModuleMgr::slotCalibrateSubField() {
    GlobalManager::instance()->setCalibrateKind(0);
    openCalibrationWindow(1);
}

void FuncModuleMgr::closeImgFile() {
    const ActiveImage a = activeImageWindow(tr("关闭图像文件"));
    QWidget* panel = a.image ? static_cast<QWidget*>(a.image) : a.calibrate;
    if (!panel) return;
    // A panel that refuses its close (a calibration scanning) keeps its window.
    QPointer<MyMdiWindow> window = a.window;
    // Closing the panel can run handlers that take the window away, so the weak pointer is tested
    // again before the window is closed.
    if (panel->close() && window) window->close();
}

// ---- files ----

void FuncModuleMgr::openImgFile() {
    GlobalManager::instance()->setCalibrateKind(0);
    PromptService& prompt = PromptService::instance();
    const QString title = tr("打开图像文件");
    const QString path = prompt.openFileName(m_pMainWindow, title, ImageFolder(), tr("扫描图像文件(*.FSC)"));
    // Nothing has been created yet, so a cancelled dialog leaves nothing to undo.
    if (path.isEmpty() || !m_pMdiArea) return;
    int32_t id = -1;
    // Only the value 1 counts as success; the id is filled in by the call and used from here on.
    if (Images()->CreateWriteFieldImage(-1, 0, id) != 1) {
        prompt.message(m_pMainWindow, QMessageBox::Information, title, tr("创建图像失败"));
        return;
    }
    Travine::WindowInfo info;
    if (!Images()->GetWindowInfo(id, &info)) {
        prompt.message(m_pMainWindow, QMessageBox::Information, title, tr("获取窗口信息失败"));
        // No panel owns the image yet, so this path has to destroy it itself. Later failures leave
        // that to the panel.
        Images()->DestoryWriteFieldImage(id);
        return;
    }
    MyMdiWindow* window = newModuleWindow(kMarkFieldImage);
    // The panel owns the image from here on.
    auto* panel = new MarkFieldImagePanel(-1, id, info, window);
    if (!panel->isReady() || !panel->initWriteFieldImage(false)) {
        window->deleteLater();
        return;
    }
    connect(panel, &MarkFieldImagePanel::sigScanOverEvent, this, &FuncModuleMgr::slotScanOverEvent,
            Qt::QueuedConnection);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    placeInArea(window, panel);
    // The load is given the panel's draw surface, so it has to come after the panel is
    // initialised. The path is passed as UTF-8, as it is when saving.
    if (!Images()->LoadWriteFieldFile(id, panel->imageDC(), path.toUtf8().toStdString())) {
        prompt.message(m_pMainWindow, QMessageBox::Information, title, tr("创建图像失败"));
        return;
    }
    // The root of the new window's tree shows the file's image.
    if (ImageTree* tree = panel->imageTree()) tree->setLoadedFromFile(true);
    panel->slotRefreshWriteFieldImageEvent();
}

void FuncModuleMgr::saveImgFile() {
    const ActiveImage a = activeImageWindow(tr("保存图像文件"));
    if (!a.found()) return;
    PromptService& prompt = PromptService::instance();
    const QString title = tr("保存文件");
    QString path = prompt.saveFileName(m_pMainWindow, title, ImageFolder(),
                                       tr("扫描图像文件(*.FSC);;扫描图像文件(*.BMP)"));
    if (path.isEmpty()) return;
    qDebug("%s", path.toLocal8Bit().constData());
    // A BMP name saves the FSC file of its stem, with the picture beside it under that name
    // (the kernel writes the picture as <stem>.bmp).
    const QFileInfo chosen(path);
    QString bmpName;
    // Without regard to case, so .bmp, .BMP and .Bmp all take this way; any other name is handed
    // to the kernel unchanged.
    if (chosen.suffix().compare(QLatin1String("bmp"), Qt::CaseInsensitive) == 0) {
        bmpName = path;
        // For D:/a/scan.BMP the suffix has 3 characters, so D:/a/scan. is kept and the path
        // becomes D:/a/scan.FSC. The kernel's picture is then D:/a/scan.bmp, which differs from
        // the chosen name and is renamed below; a choice of scan.bmp needs no rename.
        path = path.left(path.size() - chosen.suffix().size()) + QStringLiteral("FSC");
    }
    std::string reason;
    bool ok = Images()->SaveWriteFieldFile(imageIdOf(a), path.toUtf8().toStdString(), &reason);
    if (ok && !bmpName.isEmpty()) {
        const QString written = path.left(path.size() - 3) + QStringLiteral("bmp");
        if (written != bmpName) {
            // One rename replaces the file of the chosen name: it is never removed first.
            std::error_code error;
            // This overload reports a failed rename through the error code instead of throwing.
            // The failure then goes into ok and reason and reaches the same message as a failed
            // save.
            std::filesystem::rename(written.toStdString(), bmpName.toStdString(), error);
            ok = !error;
            if (error) reason = Travine::SaveFailureReason(error.value(), error.message());
        }
    }
    if (!ok)
        prompt.message(m_pMainWindow, QMessageBox::Warning, title,
                       Travine::WithFailureReason(tr("保存文件失败"), reason));
}

void FuncModuleMgr::importFile(const QString& extension) {
    PromptService& prompt = PromptService::instance();
    // arg replaces both occurrences of %1 at once, so trv gives the filter trv(*.trv).
    const QString path = prompt.openFileName(nullptr, tr("打开%1文件").arg(extension), QString(),
                                             QStringLiteral("%1(*.%1)").arg(extension));
    if (path.isEmpty()) return;
    // The import is queued; its result comes through the data-file listener. A request the
    // data files refuse at once (the file is busy) fails as a failed import does.
    if (!Travine::CTravineDataFileInterface::GetInstance()->ImportDataBase(path.toLocal8Bit().toStdString()))
        prompt.message(nullptr, QMessageBox::Information, tr("导入"), tr("导入失败"));
}

// The signal follows in every case, also after a cancelled dialog or a refused request, and before
// a queued import has finished. Listeners cannot take it as a sign of success; the same holds for
// the CIF and GDS slots.
void FuncModuleMgr::slotImportTRVFile() {
    importFile(QStringLiteral("trv"));
    emit sigImportTRVFile();
}

void FuncModuleMgr::slotImportCIFFile() {
    importFile(QStringLiteral("cif"));
    emit sigImportCIFFile();
}

void FuncModuleMgr::slotImportGDSFile() {
    importFile(QStringLiteral("gds"));
    emit sigImportGDSFile();
}

// ---- dialogs ----

namespace {
// The dialog must come from new, since it deletes itself on close. The Qt::Dialog flag turns a
// widget with a parent into a window of its own.
void ShowModal(QWidget* dialog) {
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowFlags(Qt::Dialog);
    PromptService::instance().showModalWindow(dialog);
}
}  // namespace

void FuncModuleMgr::slotAdjustImage() { ShowModal(new ImageAdjustWidget(m_pMainWindow)); }

void FuncModuleMgr::slotScanSpeedSet() { ShowModal(new ScanSpeedWidget(m_pMainWindow)); }

// ---- scans and marks ----

QString FuncModuleMgr::imageName(int32_t imageId) const {
    // Looks for the window whose panel shows this image and prefers its title. Windows holding
    // neither panel type keep -1 as their id. If no window matches, or the matching one has no
    // title, image 7 is called 图像7.
    if (m_pMdiArea)
        for (QMdiSubWindow* sub : m_pMdiArea->subWindowList()) {
            auto* window = qobject_cast<MyMdiWindow*>(sub);
            if (!window) continue;
            int32_t shown = -1;
            if (auto* image = qobject_cast<MarkFieldImagePanel*>(window->widget()))
                shown = int32_t(image->writeFieldImageId());
            else if (auto* calibrate = qobject_cast<CalibrateFieldPanel*>(window->widget()))
                shown = calibrate->writeFieldImageId();
            if (shown == imageId && !window->windowTitle().isEmpty()) return window->windowTitle();
        }
    return tr("图像%1").arg(imageId);
}

// Returns true only after it has told the user which image is scanning, so callers can leave
// without a message of their own. Here 0 means that nothing scans, unlike the -1 that other
// methods use for no image.
bool FuncModuleMgr::refuseScan() const {
    const int32_t scanning = Images()->GetScanningWriteFieldImageID();
    if (scanning == 0) return false;
    PromptService::instance().message(m_pMainWindow, QMessageBox::Warning, tr("提示"),
                                      tr("%1正在扫描中，请先停止扫描!").arg(imageName(scanning)));
    return true;
}

void FuncModuleMgr::showScanRefusal(int32_t imageId) const {
    const int32_t scanning = Images()->GetScanningWriteFieldImageID();
    // A scan in another window is the more useful answer and is named first. If nothing scans, or
    // this very image does, the kernel's own text is shown, and an empty text becomes 原因不明.
    const QString reason = scanning != 0 && scanning != imageId
                               ? tr("%1正在扫描中").arg(imageName(scanning))
                               : QString::fromStdString(Images()->GetScanRefusal(imageId));
    PromptService::instance().message(m_pMainWindow, QMessageBox::Warning, tr("提示"),
                                      tr("扫描未开始：%1").arg(reason.isEmpty() ? tr("原因不明") : reason));
}

void FuncModuleMgr::fieldScan(bool continuous, const QString& operation) {
    // Comes before the window check, so during a scan the user hears of that scan and not that the
    // active window is unsuitable.
    if (refuseScan()) return;
    const ActiveImage a = activeImageWindow(operation);
    if (!a.found()) return;
    const int32_t id = imageIdOf(a);
    ImageTree* tree = TreeOf(a.image, a.calibrate);
    bool started = false;
    // At the root of the image tree, or without a tree, the whole field is scanned. Deeper in the
    // tree the scan covers only the rectangle of the node currently shown, through the ZoomIn
    // calls.
    if (!tree || tree->isAtRoot()) {
        started = continuous ? Images()->WriteFieldImageContinuousFieldScan(id) : Images()->WriteFieldImageSingleFieldScan(id);
    } else {
        const ImageTreeRect r = tree->currentGeometry();
        started = continuous ? Images()->WriteFieldImageContinuousFieldScanZoomIn(id, r.x, r.y, r.width, r.height)
                             : Images()->WriteFieldImageSingleFieldScanZoomIn(id, r.x, r.y, r.width, r.height);
    }
    if (!started) showScanRefusal(id);
}

void FuncModuleMgr::SingleScanSign() { fieldScan(false, tr("单次扫描")); }

void FuncModuleMgr::CircelScanSign() { fieldScan(true, tr("连续扫描")); }

// Sends the stop for the active window's image; which image is actually scanning is not looked up
// here.
void FuncModuleMgr::StopScanSign() {
    const ActiveImage a = activeImageWindow(tr("停止扫描"));
    if (a.found()) Images()->WriteFieldImageStopScan(imageIdOf(a));
}

void FuncModuleMgr::FindMarkSign() {
    const ActiveImage a = activeImageWindow(tr("查找标记"));
    // Emits the draw widget's own signal on its behalf, so the lookup runs in whatever is
    // connected to that widget. If the window was unsuitable, activeImageWindow has already shown
    // the warning.
    if (ImageDrawWidget* draw = DrawWidgetOf(a.image, a.calibrate)) emit draw->sigAutoLookupCenterOnly();
}

void FuncModuleMgr::showMarkRefusal(const QString& operation, int32_t imageId) const {
    const QString reason = QString::fromStdString(Images()->GetMarkRefusal(imageId));
    // The form of arg with two arguments fills both places in one pass, so a percent sign inside
    // the operation's name is not taken for a place holder.
    PromptService::instance().message(m_pMainWindow, QMessageBox::Warning, tr("提示"),
                                      tr("%1失败：%2").arg(operation, reason.isEmpty() ? tr("原因不明") : reason));
}

void FuncModuleMgr::AutoGetMarkSign() {
    const QString operation = tr("自动获取标记");
    const ActiveImage a = activeImageWindow(operation);
    if (!a.found()) return;
    // The image id and the draw surface must belong to the same panel, which is why both are taken
    // from a.
    if (!Images()->WriteFieldImageAutoGetMark(imageIdOf(a), DcOf(a.image, a.calibrate)))
        showMarkRefusal(operation, imageIdOf(a));
}

void FuncModuleMgr::CalculatePosSign() {
    const QString operation = tr("计算标记位置");
    const ActiveImage a = activeImageWindow(operation);
    if (!a.found()) return;
    if (!Images()->WriteFieldImageCalculateMarkPosition(imageIdOf(a), DcOf(a.image, a.calibrate)))
        showMarkRefusal(operation, imageIdOf(a));
}

// Common path of the four mark commands. The entry tells the kernel which step is wanted: lastSign
// sends 1, curSign 2, nextsign 3 and allSign 4.
void FuncModuleMgr::scanMark(uint16_t entry, bool first) {
    if (!m_pMarkFieldManage) return;
    // A mark image started now would wait behind the scan that runs.
    if (refuseScan()) return;
    // Entry 4 is the only one that begins at the list's first mark; the other three work from the
    // mark that is current in the list.
    Marks()->MarkFieldScanMark(entry, first ? m_pMarkFieldManage->firstMarkFieldId() : m_pMarkFieldManage->getCurMarkId());
}

void FuncModuleMgr::curSign() { scanMark(2, false); }

void FuncModuleMgr::lastSign() { scanMark(1, false); }

void FuncModuleMgr::nextsign() { scanMark(3, false); }

void FuncModuleMgr::allSign() { scanMark(4, true); }

// ---- relays to the panels ----

void FuncModuleMgr::openMFImgFile() { emit sigOpenMFImgFile(); }

void FuncModuleMgr::saveMFImgFile() { emit sigSaveMFImgFile(); }

void FuncModuleMgr::scanSetting() { emit sigScanSetting(); }

void FuncModuleMgr::getSign() { emit sigGetSign(); }

void FuncModuleMgr::sendReviseParam() { emit sigSendReviseParam(); }

void FuncModuleMgr::resetReviseParam() { emit sigResetReviseParam(); }

// Joins the scan-over signals of the image panels into one, which does not say which panel it came
// from.
void FuncModuleMgr::slotScanOverEvent() { emit sigScanOverEvent(); }

namespace {

// The drawings and images that 层叠 and 平铺 arrange, in the area's order, shown normal; the tool
// windows stay where they are folded (their fixed title strips would otherwise take places of
// their own). Without any, the area's own arrangement (otherwise) has run and the list is empty.
QList<MyMdiWindow*> ArrangedWindows(QMdiArea* area, void (QMdiArea::*otherwise)()) {
    QList<MyMdiWindow*> documents;
    // An empty list makes both callers return before they touch m_pMdiArea, so a null area needs
    // no test there.
    if (!area) return documents;
    for (QMdiSubWindow* w : area->subWindowList())
        if (auto* window = qobject_cast<MyMdiWindow*>(w); window && window->isVisible() && !window->isToolWindow())
            documents.append(window);
    if (documents.isEmpty()) (area->*otherwise)();
    // Brought back first, because the geometry that the callers set is meant for the normal state.
    for (MyMdiWindow* w : documents)
        if (w->isMaximized() || w->isMinimized()) w->showNormal();
    return documents;
}

// A window of fixed size keeps its size at its place; the others take the rectangle.
void Place(MyMdiWindow* w, const QRect& r) {
    w->setGeometry(r);
    WindowPlacement::FitInArea(w);
}

// At most this many windows a row or column: each then keeps a quarter of the area at least.
constexpr int kMostPerSide = 4;

}  // namespace

// Cascaded, each drawing keeps three quarters of the area's width and height; the steps start
// again at the corner when the next would push a window out of the area. Without a drawing or
// image window every sub-window is cascaded.
void FuncModuleMgr::stackWindow() {
    const QList<MyMdiWindow*> documents = ArrangedWindows(m_pMdiArea, &QMdiArea::cascadeSubWindows);
    if (documents.isEmpty()) return;
    const QRect area = m_pMdiArea->viewport()->rect();
    const QSize size(area.width() * 3 / 4, area.height() * 3 / 4);
    // One step: the height of a title bar, so that each window's title stays in view.
    const int step = std::max(m_pMdiArea->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, documents.front()), 16);
    // Counts the offsets that fit, including the one at the corner. An area of 1200 by 800 gives
    // windows of 900 by 600 and leaves 300 and 200; with a step of 30 that is min(10, 6) + 1 = 7
    // places, so the offsets run from 0 to 180 and the eighth window starts at the corner again.
    // The lower bound of 16 on the step also rules out a division by zero.
    const int places = std::max(1, std::min((area.width() - size.width()) / step, (area.height() - size.height()) / step) + 1);
    for (int i = 0; i < documents.size(); ++i) {
        const int offset = (i % places) * step;
        Place(documents[i], QRect(area.topLeft() + QPoint(offset, offset), size));
        // Raised in list order, so each window lies above the one before it and the last ends on
        // top.
        documents[i]->raise();
    }
    // The topmost window also becomes the active one, so menu actions apply to what the user sees
    // in front.
    m_pMdiArea->setActiveSubWindow(documents.back());
}

// The drawings and images share the area in a grid of at most four by four cells; further
// windows take the cells again from the first. Without a drawing or image window every
// sub-window is tiled.
void FuncModuleMgr::tileWindow() {
    const QList<MyMdiWindow*> documents = ArrangedWindows(m_pMdiArea, &QMdiArea::tileSubWindows);
    if (documents.isEmpty()) return;
    const QRect area = m_pMdiArea->viewport()->rect();
    const int count = int(documents.size());
    // Five windows give ceil(2.24) = 3 columns and (5 + 2) / 3 = 2 rows, with one cell left empty.
    // Seventeen would give 5 columns and are held to 4 by 4, so the seventeenth goes to cell 0, on
    // top of the first.
    const int columns = std::min(int(std::ceil(std::sqrt(double(count)))), kMostPerSide);
    const int rows = std::min((count + columns - 1) / columns, kMostPerSide);
    for (int i = 0; i < count; ++i) {
        const int cell = i % (columns * rows);
        const int column = cell % columns;
        const int row = cell / columns;
        // Each edge is computed from the full width instead of by adding up a cell width, so
        // rounding does not accumulate and neighbours share an edge. A width of 1000 in 3 columns
        // has edges at 0, 333, 666 and 1000, and the last column takes the spare pixel.
        const int left = area.left() + area.width() * column / columns;
        const int top = area.top() + area.height() * row / rows;
        const int right = area.left() + area.width() * (column + 1) / columns;
        const int bottom = area.top() + area.height() * (row + 1) / rows;
        // A QRect built from two points includes both corners, so 1 is subtracted to keep a window
        // from covering the first pixel row and column of its neighbours.
        Place(documents[i], QRect(QPoint(left, top), QPoint(right - 1, bottom - 1)));
    }
}
