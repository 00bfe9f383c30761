#pragma once
// ExposureSettingPanel: the exposure panel. It is the event relay's exposure listener while it
// lives (its single-field exposures pass requester false); the relay calls it on kernel threads
// and it only emits queued signals, handled on the GUI thread. A change of the SEM field size
// reaches onWriteFieldChanged through DataMgr.

#include "exposure/ExposureControl.h"

#include <QString>
#include <QWidget>

class ExposureSettingPanel : public QWidget, public Travine::ITravineExposureUIEvent {
    Q_OBJECT
public:
    explicit ExposureSettingPanel(QWidget* parent = nullptr);
    ~ExposureSettingPanel() override;

    // The write-field size shown (read again on every field-size change), and how often it was.
    double writeFieldSize() const { return m_dbWriteFieldSize; }
    int writeFieldChanges() const { return m_iWriteFieldChanges; }
    QString lastTip() const { return m_strLastTip; }

    // Relay callbacks (any thread). The end of a layout's conversion to EDF closes the EDF
    // export panel through the operation manager's sigCloseExportEDFPanel.
    void TRV2EDFOverEvent() override;
    void ExposureTipEvent(const std::string& tip) override;
    void ExposureProgressEvent(int16_t fileNum, int16_t fileIndex, int16_t txNum, int16_t txIndex, int32_t elementNum,
                               int32_t elementIndex, int16_t colNum, int16_t rowNum, int16_t currentRow,
                               int16_t currentCol) override;

public slots:
    void onWriteFieldChanged();

signals:
    void sigExposureTip(const QString& tip);
    void sigExposureProgress(int elementIndex, int elementNum);

private slots:
    void slotExposureTip(const QString& tip);

private:
    double m_dbWriteFieldSize = 0.0;
    int m_iWriteFieldChanges = 0;
    QString m_strLastTip;
};
