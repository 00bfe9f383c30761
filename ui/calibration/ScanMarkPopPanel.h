#pragma once
// ScanMarkPopPanel: the small popup of a running mark scan: "Scaning Mark<n>" with a stop
// button; once the kernel paused the scan, "可以手动赋值，然后按键继续" with a continue button.

#include <QWidget>

class QLabel;
class QPushButton;

class ScanMarkPopPanel : public QWidget {
    Q_OBJECT
public:
    explicit ScanMarkPopPanel(QWidget* parent = nullptr);

    void setScanningMark(unsigned int markNumber);
    unsigned int scanningMark() const { return m_uiMark; }
    QString text() const;
    QPushButton* stopButton() const { return m_pBtnStop; }
    QPushButton* continueButton() const { return m_pBtnContinue; }

signals:
    void sigStopScaning(unsigned int markNumber);
    void sigContinueScaning(unsigned int markNumber);

public slots:
    void OnScaningFinish();

private:
    unsigned int m_uiMark = 0;
    QLabel* m_pLabel = nullptr;
    QPushButton* m_pBtnStop = nullptr;
    QPushButton* m_pBtnContinue = nullptr;
};
