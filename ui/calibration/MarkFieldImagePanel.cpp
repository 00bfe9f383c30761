#include "MarkFieldImagePanel.h"

#include "ImageDrawWidget.h"
#include "PromptService.h"
#include "shell/FuncModuleMgr.h"
#include "shell/GlobalManager.h"
#include "shell/ImageTree.h"

#include <QMdiSubWindow>
#include <QVBoxLayout>

#include <mutex>

using Travine::CTravineWriteFieldImageInterface;

namespace {
CTravineWriteFieldImageInterface* Images() { return CTravineWriteFieldImageInterface::GetInstance(); }
}  // namespace

// The kernel's receiver. It outlives the panel when a kernel thread still holds it: the panel
// detaches it under its mutex before it goes, so a late call reaches nothing.
class MarkFieldImagePanel::Listener : public Travine::ITravineWriteFieldImageUIEvent {
public:
    explicit Listener(MarkFieldImagePanel* panel) : m_panel(panel) {}
    void detach() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_panel = nullptr;
    }
    void ScanOverEvent() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_panel) emit m_panel->sigScanOverEvent();
    }
    void CloseWriteFieldImageEvent() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_panel) emit m_panel->sigCloseWriteFieldImageEvent();
    }
    void RefreshWriteFieldImageEvent() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_panel) emit m_panel->sigRefreshWriteFieldImageEvent();
    }
    void FlashWriteFieldImageEvent(unsigned markID) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_panel) emit m_panel->sigFlashWriteFieldImageEvent(markID);
    }

private:
    std::mutex m_mutex;
    MarkFieldImagePanel* m_panel;
};

MarkFieldImagePanel::MarkFieldImagePanel(int markNumber, QWidget* parent) : QWidget(parent), m_iMarkNumber(markNumber) {
    int32_t id = -1;
    if (Images()->CreateWriteFieldImage(markNumber, GlobalManager::instance()->calibrateKind(), id) != 1) {
        PromptService::instance().message(this, QMessageBox::Information, tr("新建图像"), tr("创建图像失败"));
        return;
    }
    Travine::WindowInfo info;
    if (!Images()->GetWindowInfo(id, &info)) {
        PromptService::instance().message(this, QMessageBox::Information, tr("新建图像"), tr("获取图像信息失败"));
        Images()->DestoryWriteFieldImage(id);
        return;
    }
    m_iImageId = id;
    setUp(info);
}

MarkFieldImagePanel::MarkFieldImagePanel(int markNumber, int32_t imageId, const Travine::WindowInfo& info,
                                         QWidget* parent)
    : QWidget(parent), m_iMarkNumber(markNumber), m_iImageId(imageId) {
    setUp(info);
}

MarkFieldImagePanel::~MarkFieldImagePanel() {
    if (m_iImageId < 0) return;
    Images()->SetTravineWriteFieldImageUIEvent(m_iImageId, nullptr);
    if (m_pListener) m_pListener->detach();
    Images()->DestoryWriteFieldImage(m_iImageId);
}

void MarkFieldImagePanel::setUp(const Travine::WindowInfo& info) {
    setObjectName(QStringLiteral("MarkFieldImagePanel"));
    if (parentWidget())
        parentWidget()->setWindowTitle(m_iMarkNumber == -1 ? tr("刻写场图像")
                                                           : tr("标记场图像 - Mark%1").arg(m_iMarkNumber));
    // The listener's signals come from kernel threads: the work is queued to this thread.
    // The scan-over signal goes out through the function-module manager to every panel.
    m_pListener = std::make_shared<Listener>(this);
    connect(this, &MarkFieldImagePanel::sigCloseWriteFieldImageEvent, this,
            &MarkFieldImagePanel::slotCloseWriteFieldImageEvent, Qt::QueuedConnection);
    connect(this, &MarkFieldImagePanel::sigRefreshWriteFieldImageEvent, this,
            &MarkFieldImagePanel::slotRefreshWriteFieldImageEvent, Qt::QueuedConnection);
    connect(this, &MarkFieldImagePanel::sigFlashWriteFieldImageEvent, this,
            &MarkFieldImagePanel::slotRefreshWriteFieldImageEvent, Qt::QueuedConnection);
    Images()->SetTravineWriteFieldImageUIEvent(m_iImageId, m_pListener);

    buildImageView(info.Resolution);
}

void MarkFieldImagePanel::buildImageView(int side) {
    // The picture widget owns the image tree; its surface takes the size fixed here.
    m_pDrawWidget = new ImageDrawWidget(m_iImageId, this);
    const bool sideOk = side > 0 && side <= platform::kMaxBitmapSide;
    if (sideOk) m_pDrawWidget->setFixedSize(side, side);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_pDrawWidget);
    resize(m_pDrawWidget->size());
    m_bReady = sideOk && m_pDrawWidget->surface() != nullptr;

    FuncModuleMgr* mgr = FuncModuleMgr::instance();
    connect(mgr, &FuncModuleMgr::sigRefreshWriteFieldImageEvent, this,
            &MarkFieldImagePanel::slotRefreshWriteFieldImageEvent);
    connect(mgr, &FuncModuleMgr::sigScanOverEvent, this, &MarkFieldImagePanel::slotScanOverEvent);
}

platform::DrawSurface* MarkFieldImagePanel::imageDC() const { return m_bReady ? m_pDrawWidget->surface() : nullptr; }

ImageTree* MarkFieldImagePanel::imageTree() const { return m_pDrawWidget ? m_pDrawWidget->imageTree() : nullptr; }

bool MarkFieldImagePanel::initWriteFieldImage(bool startScan) {
    if (!m_bReady || m_iImageId < 0 || !imageDC()) return false;
    return Images()->InitWriteFieldImage(m_iImageId, imageDC(), startScan);
}

void MarkFieldImagePanel::slotActiveWFIPanel() {
    if (m_iMarkNumber == -1 && m_iImageId >= 0) Images()->ActivateWriteFieldImage(m_iImageId);
}

void MarkFieldImagePanel::slotRefreshWriteFieldImageEvent() {
    if (!imageDC()) return;
    m_pDrawWidget->repaintImage();
    // A frame that ends the scan is shown through this refresh: the picture widget takes it as
    // the scan's end (it ignores the call while the image still scans).
    m_pDrawWidget->imageScanOver();
}

void MarkFieldImagePanel::slotScanOverEvent() {
    slotRefreshWriteFieldImageEvent();
    if (imageDC()) m_pDrawWidget->imageScanOver();
}

void MarkFieldImagePanel::slotCloseWriteFieldImageEvent() {
    // The sub-window around the panel (the panel's parent chain reaches it).
    QWidget* window = parentWidget();
    for (QWidget* w = parentWidget(); w; w = w->parentWidget())
        if (qobject_cast<QMdiSubWindow*>(w)) {
            window = w;
            break;
        }
    emit sigClose(window);
}
