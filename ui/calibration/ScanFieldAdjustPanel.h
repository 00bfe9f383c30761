#pragma once
// ScanFieldAdjustPanel: the scan-field panel. Its constructor builds the event relay (and with
// it the relay's kernel registrations) on first use and registers as the relay's scan-field
// listener; its destructor removes it. Its requests pass requester false. Relay callbacks come
// on kernel threads and only emit queued signals.

#include "exposure/ScanFieldAdjust.h"

#include <QString>
#include <QWidget>

class ScanFieldAdjustPanel : public QWidget, public Travine::ITravineScanFieldAdjustUIEvent {
    Q_OBJECT
public:
    explicit ScanFieldAdjustPanel(QWidget* parent = nullptr);
    ~ScanFieldAdjustPanel() override;

    // The marks' comments of the last recalculation (empty after a store or a send).
    QString lastParamText() const { return m_strLastParamText; }

    // Relay callbacks (any thread).
    void UpdateScanFieldAdjustParamEvent(const std::string& text) override;
    void UpdateBeamParkPositionEvent() override;

signals:
    void sigUpdateScanFieldAdjustParam(const QString& text);
    void sigUpdateBeamParkPosition();

private slots:
    void slotUpdateScanFieldAdjustParam(const QString& text);

private:
    QString m_strLastParamText;
};
