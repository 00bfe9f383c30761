#pragma once
// An exposure settings panel that records what reached its GUI-thread slots: how often the
// write field was read again and the last tip (shown or dropped).

#include "exposure/ExposureSettingPanel.h"

#include <QString>

namespace travine::test {

class ExposurePanelProbe : public ExposureSettingPanel {
public:
    using ExposureSettingPanel::ExposureSettingPanel;

    void onWriteFieldChanged() override {
        ExposureSettingPanel::onWriteFieldChanged();
        ++m_writeFieldChanges;
    }
    void slotExposureTipEvent(const QString& tip, bool jobsLeft) override {
        m_lastTip = tip;
        ExposureSettingPanel::slotExposureTipEvent(tip, jobsLeft);
    }

    int writeFieldChanges() const { return m_writeFieldChanges; }
    QString lastTip() const { return m_lastTip; }

private:
    int m_writeFieldChanges = 0;
    QString m_lastTip;
};

}  // namespace travine::test
