/*
 * Hosts one kernel write-field image in a widget: it creates or adopts the image, shows it through
 * an ImageDrawWidget and tears it down in a fixed order. Two constructors and
 * createWriteFieldImage lead to buildImageView, which wires the signals, registers the listener,
 * fixes the sizes and fetches the surface that initWriteFieldImage later hands to the kernel.
 * Kernel events go from Relay, as queued calls, to the panel's own signals and on to its slots or
 * the picture; broadcasts of FuncModuleMgr enter at the slots directly. An image id of 0 stands
 * for no image, a null picture pointer for no view.
 */
#include "MarkFieldImagePanel.h"

#include "CustomScrollArea.h"
#include "ImageDrawWidget.h"
#include "PromptService.h"
#include "ScanningClosePrompt.h"
#include "jobs/RectWidget.h"
#include "shell/FuncModuleMgr.h"
#include "shell/GlobalManager.h"
#include "shell/IdealMark.h"
#include "shell/ImageTree.h"

#include <QCloseEvent>
#include <QDebug>
#include <QMessageBox>
#include <QScrollBar>
#include <QShowEvent>

#include <algorithm>
#include <mutex>

using Travine::CTravineWriteFieldImageInterface;

namespace {
CTravineWriteFieldImageInterface* Images() { return CTravineWriteFieldImageInterface::GetInstance(); }

constexpr int kScaleBarWidth = 17;
}  // namespace

// What the kernel holds as the image's listener. Each call posts the emission of the panel's
// signal to the GUI thread; the posted call dies with the panel, and once cleared the relay
// posts nothing, so a late kernel call never reaches a panel being destroyed.
class MarkFieldImagePanel::Relay : public Travine::ITravineWriteFieldImageUIEvent {
public:
    explicit Relay(MarkFieldImagePanel* panel) : m_panel(panel) {}

    // Waits for a post in progress, because both take the mutex; afterwards post finds null and
    // leaves.
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_panel = nullptr;
    }

    // sigScanOverEvent leads to the picture's imageScanOver, not to slotScanOverEvent, which
    // listens to the manager's signal of the same name.
    void ScanOverEvent() override { post([](MarkFieldImagePanel* p) { emit p->sigScanOverEvent(); }); }
    void CloseWriteFieldImageEvent() override {
        post([](MarkFieldImagePanel* p) { emit p->sigCloseWriteFieldImageEvent(); });
    }
    void RefreshWriteFieldImageEvent() override {
        post([](MarkFieldImagePanel* p) { emit p->sigRefreshWriteFieldImageEvent(); });
    }
    void FlashWriteFieldImageEvent(unsigned markID) override {
        post([markID](MarkFieldImagePanel* p) { emit p->sigFlashWriteFieldImageEvent(markID); });
    }

private:
    template <typename Emit>
    void post(Emit emitter) {
        // The lock covers the posting too, so clear cannot return, and destruction cannot go on,
        // while a kernel thread still uses the pointer. No slot runs under the lock: a queued call
        // only places an event.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_panel) return;
        MarkFieldImagePanel* panel = m_panel;
        QMetaObject::invokeMethod(panel, [panel, emitter] { emitter(panel); }, Qt::QueuedConnection);
    }

    std::mutex m_mutex;
    MarkFieldImagePanel* m_panel;
};

// The index is stored before setTitle, which reads it. The result of createImage is dropped, so
// after a failure only isReady (false) and the image id (0) tell of it.
MarkFieldImagePanel::MarkFieldImagePanel(int markIndex, QWidget* parent) : QWidget(parent) {
    setupUi();
    m_iMarkIndex = markIndex;
    setTitle();
    createImage(markIndex, GlobalManager::instance()->calibrateKind(), markIndex < 0);
}

// buildImageView reads the id and the window info, so both are stored first. The destructor
// destroys this image just like one made by createImage.
MarkFieldImagePanel::MarkFieldImagePanel(int markIndex, uint32_t imageId, const Travine::WindowInfo& info,
                                         QWidget* parent)
    : QWidget(parent) {
    setupUi();
    m_iMarkIndex = markIndex;
    setTitle();
    m_uiImageId = imageId;
    m_windowInfo = info;
    buildImageView(false);
}

MarkFieldImagePanel::MarkFieldImagePanel(QWidget* parent) : QWidget(parent) { setupUi(); }

MarkFieldImagePanel::~MarkFieldImagePanel() {
    m_pImageDC = nullptr;
    if (m_uiImageId != 0) {
        const auto id = int32_t(m_uiImageId);
        // The order matters: the kernel's listener is replaced by null, then the relay is emptied
        // for a call that may still be using it, and only then is the image destroyed.
        Images()->SetTravineWriteFieldImageUIEvent(id, nullptr);
        if (m_pRelay) m_pRelay->clear();
        Images()->DestoryWriteFieldImage(id);
        m_uiImageId = 0;
    }
    // The children (picture, rectangles) go after this body: nothing of theirs may reach the
    // half-destroyed panel, nor the manager's broadcasts.
    disconnect();
    // The plain disconnect above cuts the panel's outgoing signals; those coming in from the
    // manager and the picture must be cut at their senders.
    FuncModuleMgr::instance()->disconnect(this);
    if (m_pDrawWidget) m_pDrawWidget->disconnect(this);
}

void MarkFieldImagePanel::setupUi() {
    setObjectName(QStringLiteral("MarkFieldImagePanel"));
    setWindowTitle(QStringLiteral("MarkFieldImagePanel"));
    setWindowModality(Qt::NonModal);
    resize(284, 260);
    setMinimumSize(200, 200);
    setMaximumSize(300, 300);

    verticalScrollBar = new QScrollBar(Qt::Vertical, this);
    verticalScrollBar->setObjectName(QStringLiteral("verticalScrollBar"));
    verticalScrollBar->setRange(1, 150);

    scrollArea = new CustomScrollArea(this);
    scrollArea->setObjectName(QStringLiteral("scrollArea"));
    scrollArea->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    scrollArea->setMinimumSize(250, 250);
    // The bars are hidden but still work: showEvent moves them to the kernel's window offset.
    scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scrollArea->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    scrollArea->setWidgetResizable(false);
    scrollAreaWidgetContents = new QWidget;
    scrollAreaWidgetContents->setObjectName(QStringLiteral("scrollAreaWidgetContents"));
    scrollArea->setWidget(scrollAreaWidgetContents);
}

// Needs m_iMarkIndex set. Without a parent there is no window to name, and an index below -1, such
// as -2, leaves the title as it was.
void MarkFieldImagePanel::setTitle() {
    QWidget* owner = parentWidget();
    if (!owner) return;
    if (m_iMarkIndex == -1)
        owner->setWindowTitle(tr("刻写场图像"));
    else if (m_iMarkIndex >= 0)
        owner->setWindowTitle(tr("标记场图像 - Mark%1").arg(m_iMarkIndex));
}

// Leaves the parent's title alone. Call it on a panel that has no image yet, because
// buildImageView adds its connections and a new picture widget each time it runs.
bool MarkFieldImagePanel::createWriteFieldImage(int kind) {
    m_iMarkIndex = -1;
    return createImage(-1, kind, true);
}

bool MarkFieldImagePanel::createImage(int markIndex, int kind, bool scaleBar) {
    PromptService& prompt = PromptService::instance();
    int32_t id = 0;
    if (Images()->CreateWriteFieldImage(markIndex, kind, id) != 1) {
        prompt.message(this, QMessageBox::Information, tr("新建图像"), tr("创建图像失败"));
        return false;
    }
    Travine::WindowInfo info;
    if (!Images()->GetWindowInfo(id, &info)) {
        prompt.message(this, QMessageBox::Information, tr("新建图像"), tr("获取图像信息失败"));
        // The image already exists in the kernel, but no member holds its id, so the destructor
        // would not destroy it.
        Images()->DestoryWriteFieldImage(id);
        m_uiImageId = 0;
        return false;
    }
    m_uiImageId = uint32_t(id);
    m_windowInfo = info;
    buildImageView(scaleBar);
    return true;
}

void MarkFieldImagePanel::buildImageView(bool scaleBar) {
    m_pImageDC = nullptr;
    m_bReady = false;

    FuncModuleMgr* mgr = FuncModuleMgr::instance();
    // The relay's call already runs on the GUI thread; the queued connection adds a second pass
    // through the event loop, so the slot runs after the emit has returned.
    connect(this, &MarkFieldImagePanel::sigRefreshWriteFieldImageEvent, this,
            &MarkFieldImagePanel::slotRefreshWriteFieldImageEvent, Qt::QueuedConnection);
    connect(mgr, &FuncModuleMgr::sigRefreshWriteFieldImageEvent, this,
            &MarkFieldImagePanel::slotRefreshWriteFieldImageEvent);
    connect(this, &MarkFieldImagePanel::sigCloseWriteFieldImageEvent, this,
            &MarkFieldImagePanel::slotCloseWriteFieldImageEvent, Qt::QueuedConnection);
    connect(this, &MarkFieldImagePanel::sigFlashWriteFieldImageEvent, this,
            &MarkFieldImagePanel::slotFlashWriteFieldImageEvent, Qt::QueuedConnection);
    connect(mgr, &FuncModuleMgr::sigScanOverEvent, this, &MarkFieldImagePanel::slotScanOverEvent);

    // The listener may be registered before the picture exists, because its calls are queued and
    // wait until control returns to the event loop.
    m_pRelay = std::make_shared<Relay>(this);
    Images()->SetTravineWriteFieldImageUIEvent(int32_t(m_uiImageId), m_pRelay);

    // A negative resolution counts as 0. With 256 and the bar, the panel is 256 + 17 + 5 = 278
    // wide and 261 high, and the scroll area 260 by 260. setFixedSize replaces the size limits
    // from setupUi.
    const int side = std::max(0, m_windowInfo.Resolution);
    const int barWidth = scaleBar ? kScaleBarWidth : 0;
    verticalScrollBar->setVisible(scaleBar);
    setFixedSize(side + barWidth + 5, side + 5);
    scrollArea->setFixedSize(side + 4, side + 4);
    if (scaleBar) {
        verticalScrollBar->setGeometry(side + 6, 0, barWidth, side + 4);
        verticalScrollBar->setFixedSize(barWidth, side + 4);
        verticalScrollBar->setRange(1, 120);
        verticalScrollBar->setValue(100);
        // Connected only now: the start value is no request of the operator.
        connect(verticalScrollBar, &QScrollBar::valueChanged, this, &MarkFieldImagePanel::slotScanScaleChanged);
    }

    m_pDrawWidget = new ImageDrawWidget(int32_t(m_uiImageId), scrollArea);
    m_pDrawWidget->setGeometry(0, 0, side, side);
    m_pDrawWidget->setFixedSize(side, side);
    m_pDrawWidget->show();
    // The surface takes the size fixed above.
    m_pImageDC = m_pDrawWidget->surface();

    connect(m_pDrawWidget, &ImageDrawWidget::sigScanMaskAndDrawDone, this,
            &MarkFieldImagePanel::slotScanMaskAndDrawDone);
    // The end of this image's scan goes on to the picture (a mask scan waits for it).
    connect(this, &MarkFieldImagePanel::sigScanOverEvent, m_pDrawWidget, &ImageDrawWidget::imageScanOver,
            Qt::QueuedConnection);
    m_bReady = m_pImageDC != nullptr;
}

ImageTree* MarkFieldImagePanel::imageTree() const { return m_pDrawWidget ? m_pDrawWidget->imageTree() : nullptr; }

bool MarkFieldImagePanel::initWriteFieldImage(int startScan) {
    if (!m_bReady || !m_pImageDC || m_uiImageId == 0) return false;
    return Images()->InitWriteFieldImage(int32_t(m_uiImageId), m_pImageDC, startScan != 0);
}

// ---- events ----

void MarkFieldImagePanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    QScrollBar* h = scrollArea->horizontalScrollBar();
    h->setValue(m_windowInfo.Left);
    h->setSliderPosition(m_windowInfo.Left);
    QScrollBar* v = scrollArea->verticalScrollBar();
    v->setValue(m_windowInfo.Top);
    v->setSliderPosition(m_windowInfo.Top);
}

void MarkFieldImagePanel::closeEvent(QCloseEvent* event) {
    CloseUnlessScanning(event, m_uiImageId != 0 && Images()->IsWriteFieldImageScaning(int32_t(m_uiImageId)));
}

// ---- slots ----

void MarkFieldImagePanel::slotScanOverEvent() {
    // The broadcast names no image to this slot, so the panel repaints and asks the kernel for a
    // failure under its own id.
    if (m_pDrawWidget) m_pDrawWidget->repaintImage();
    // A scan that ended because the pattern generator stopped sending lines says so, once.
    if (m_uiImageId == 0) return;
    const std::string failure = Images()->TakeScanFailure(int32_t(m_uiImageId));
    if (!failure.empty())
        PromptService::instance().message(this, QMessageBox::Warning, QStringLiteral("提示"),
                                          QString::fromStdString(failure));
}

void MarkFieldImagePanel::slotRefreshWriteFieldImageEvent() {
    if (!m_pDrawWidget) return;
    m_pDrawWidget->repaintImage();
    // The picture ignores this while its image still scans.
    m_pDrawWidget->imageScanOver();
}

void MarkFieldImagePanel::slotClose() {
    // Closes the parent window, not just the panel. slotCloseWriteFieldImageEvent instead emits
    // sigClose with the parent and leaves the closing to the receiver.
    if (QWidget* owner = parentWidget()) owner->close();
}

void MarkFieldImagePanel::createRectDirect(CoverIdealMarkLayoutParam layoutParam) {
    if (!m_pDrawWidget) return;
    RectWidget* rect = m_pDrawWidget->createRectFromLayout(layoutParam);
    // The name is set before RectCreated goes out, so receivers already see it.
    rect->setName(layoutParam.name);
    emit RectCreated(rect);
}

void MarkFieldImagePanel::scanMaskAndDraw(RectWidget* widget) {
    if (m_pDrawWidget) m_pDrawWidget->enterMaskAndScan(widget);
}

void MarkFieldImagePanel::slotScanMaskAndDrawDone(bool is_success, RectWidget* widget) {
    if (is_success) {
        emit MaskScanned(widget);
        return;
    }
    // After a failure MaskScanned is not emitted, so its receivers do not go on by themselves; the
    // message asks the operator to.
    PromptService::instance().message(nullptr, QMessageBox::Warning, tr("警告"), tr("扫描拉线失败，请手动继续"),
                                      QMessageBox::Ok);
}

void MarkFieldImagePanel::slotOverlayNextStep() {
    if (m_pDrawWidget) m_pDrawWidget->placeZoomInMark();
}

void MarkFieldImagePanel::slotActiveWFIPanel() {
    if (m_bReady && m_iMarkIndex == -1) Images()->ActivateWriteFieldImage(int32_t(m_uiImageId));
}

void MarkFieldImagePanel::slotCloseWriteFieldImageEvent() {
    if (QWidget* owner = parentWidget()) emit sigClose(owner);
}

void MarkFieldImagePanel::slotFlashWriteFieldImageEvent(unsigned int aiMarkID) {
    if (m_pDrawWidget) m_pDrawWidget->flashMark(aiMarkID);
}

void MarkFieldImagePanel::slotScanScaleChanged(int value) {
    qDebug() << "slotScanScaleChanged:" << value;
    if (m_uiImageId == 0) return;
    // The bar reaches 120, but the kernel gets at most 100: 60 passes as 60, 115 becomes 100.
    Images()->WriteFieldImageMoveHere(int32_t(m_uiImageId), std::min(value, 100));
}
