#include "CalibrateFieldPanel.h"

#include "ImageDrawWidget.h"
#include "MarkFieldImagePanel.h"
#include "PromptService.h"
#include "interface/WriteFieldImageInterface.h"
#include "shell/FuncModuleMgr.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

CalibrateFieldPanel::CalibrateFieldPanel(int fieldKind, QWidget* parent) : QWidget(parent), m_iFieldKind(fieldKind) {
    setObjectName(QStringLiteral("CalibrateFieldPanel"));
    m_pImagePanel = new MarkFieldImagePanel(-1, this);
    if (m_pImagePanel->isReady()) m_pImagePanel->initWriteFieldImage(false);
    if (parentWidget()) parentWidget()->setWindowTitle(fieldKind == 0 ? tr("主场校准") : tr("子场校准"));

    FuncModuleMgr* mgr = FuncModuleMgr::instance();
    auto* buttons = new QHBoxLayout;
    auto addButton = [&](const QString& text, void (FuncModuleMgr::*slot)()) {
        auto* b = new QPushButton(text, this);
        connect(b, &QPushButton::clicked, mgr, slot);
        buttons->addWidget(b);
        return b;
    };
    m_pBtnLast = addButton(tr("上一个"), &FuncModuleMgr::lastSign);
    m_pBtnNext = addButton(tr("下一个"), &FuncModuleMgr::nextsign);
    m_pBtnSingle = addButton(tr("单次扫描"), &FuncModuleMgr::SingleScanSign);
    m_pBtnCircle = addButton(tr("连续扫描"), &FuncModuleMgr::CircelScanSign);
    m_pBtnStop = addButton(tr("停止扫描"), &FuncModuleMgr::StopScanSign);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_pImagePanel);
    layout->addLayout(buttons);
    adjustSize();

    connect(this, &CalibrateFieldPanel::sigScanOver, mgr, &FuncModuleMgr::slotScanOverEvent);
    connect(m_pImagePanel, &MarkFieldImagePanel::sigScanOverEvent, this, &CalibrateFieldPanel::sigScanOver,
            Qt::QueuedConnection);
    connect(this, &CalibrateFieldPanel::sigScanSpeedSet, mgr, &FuncModuleMgr::slotScanSpeedSet);
    connect(mgr, &FuncModuleMgr::sigActiveWFIPanel, this, &CalibrateFieldPanel::slotActiveWFIPanel);
    connect(mgr, &FuncModuleMgr::sigRefreshMarkFieldListEvent, this, &CalibrateFieldPanel::slotRefreshMarkFieldList);
    connect(mgr, &FuncModuleMgr::sigHighlightSelectedMarkEvent, this, &CalibrateFieldPanel::slotHighlightSelectedMark);
}

int32_t CalibrateFieldPanel::writeFieldImageId() const { return m_pImagePanel->writeFieldImageId(); }

platform::DrawSurface* CalibrateFieldPanel::imageDC() const { return m_pImagePanel->imageDC(); }

ImageTree* CalibrateFieldPanel::imageTree() const { return m_pImagePanel->imageTree(); }

ImageDrawWidget* CalibrateFieldPanel::imageDrawWidget() const { return m_pImagePanel->imageDrawWidget(); }

void CalibrateFieldPanel::slotActiveWFIPanel() {
    if (m_pImagePanel->writeFieldImageId() != 0)
        Travine::CTravineWriteFieldImageInterface::GetInstance()->ActivateWriteFieldImage(
            m_pImagePanel->writeFieldImageId());
}

void CalibrateFieldPanel::slotRefreshMarkFieldList() { m_pImagePanel->slotRefreshWriteFieldImageEvent(); }

void CalibrateFieldPanel::slotHighlightSelectedMark(unsigned int) { m_pImagePanel->slotRefreshWriteFieldImageEvent(); }

void CalibrateFieldPanel::closeEvent(QCloseEvent* e) {
    const int32_t id = m_pImagePanel->writeFieldImageId();
    if (id != 0 && Travine::CTravineWriteFieldImageInterface::GetInstance()->IsWriteFieldImageScaning(id)) {
        PromptService::instance().message(this, QMessageBox::Information, tr("提示"), tr("正在扫描中，请稍后再关闭!"));
        e->ignore();
        return;
    }
    QWidget::closeEvent(e);
}
