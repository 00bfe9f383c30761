#include "ExposureSettingPanel.h"

#include "shell/DataMgr.h"
#include "shell/EventDispatch.h"
#include "shell/OperateManager.h"

ExposureSettingPanel::ExposureSettingPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("ExposureSettingPanel"));
    resize(360, 260);
    connect(this, &ExposureSettingPanel::sigExposureTip, this, &ExposureSettingPanel::slotExposureTip,
            Qt::QueuedConnection);
    connect(DataMgr::instance(), &DataMgr::syncWriteField, this, &ExposureSettingPanel::onWriteFieldChanged);
    EventDispatch::instance()->setExposureListener(this);
}

// Returns only when no delivery to this panel runs any more.
ExposureSettingPanel::~ExposureSettingPanel() { EventDispatch::instance()->removeExposureListener(this); }

void ExposureSettingPanel::ExposureTipEvent(const std::string& tip) { emit sigExposureTip(QString::fromStdString(tip)); }

void ExposureSettingPanel::ExposureProgressEvent(int16_t, int16_t, int16_t, int16_t, int32_t elementNum,
                                                 int32_t elementIndex, int16_t, int16_t, int16_t, int16_t) {
    emit sigExposureProgress(elementIndex, elementNum);
}

void ExposureSettingPanel::onWriteFieldChanged() {
    m_dbWriteFieldSize = EventDispatch::instance()->GetExposureControlInfo().WriteFieldSize;
    ++m_iWriteFieldChanges;
}

void ExposureSettingPanel::slotExposureTip(const QString& tip) { m_strLastTip = tip; }

void ExposureSettingPanel::TRV2EDFOverEvent() { OperateManager::instance()->closeExportEDFPanel(); }
