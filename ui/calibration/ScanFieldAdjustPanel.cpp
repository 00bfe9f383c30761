#include "ScanFieldAdjustPanel.h"

#include "shell/EventDispatch.h"

ScanFieldAdjustPanel::ScanFieldAdjustPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("ScanFieldAdjustPanel"));
    resize(360, 260);
    connect(this, &ScanFieldAdjustPanel::sigUpdateScanFieldAdjustParam, this,
            &ScanFieldAdjustPanel::slotUpdateScanFieldAdjustParam, Qt::QueuedConnection);
    EventDispatch::instance()->setScanFieldListener(this);
}

// Returns only when no delivery to this panel runs any more.
ScanFieldAdjustPanel::~ScanFieldAdjustPanel() { EventDispatch::instance()->removeScanFieldListener(this); }

void ScanFieldAdjustPanel::UpdateScanFieldAdjustParamEvent(const std::string& text) {
    emit sigUpdateScanFieldAdjustParam(QString::fromStdString(text));
}

void ScanFieldAdjustPanel::UpdateBeamParkPositionEvent() { emit sigUpdateBeamParkPosition(); }

void ScanFieldAdjustPanel::slotUpdateScanFieldAdjustParam(const QString& text) { m_strLastParamText = text; }
