#pragma once
// ScanMarkPopPanel: the small tool window beside the image of a mark being scanned. While the
// mark scans it reads "Scaning Mark<id>" and offers "取消"; once the kernel paused the scan so
// that the operator can set the mark by hand, it reads "可以手动赋值，然后按键继续" and offers
// "继续". Either button emits its decision with the mark id and closes the prompt.
//
// Only the buttons close it: a close from the window frame is ignored, since the paused scan
// waits for a stop or a continue that only this prompt sends.

#include <QWidget>

class QLabel;
class QPushButton;

class ScanMarkPopPanel : public QWidget {
    Q_OBJECT
public:
    explicit ScanMarkPopPanel(QWidget* parent = nullptr);

    // The scanning state for the mark: its text, "取消" shown.
    void setScanningMark(unsigned int id);
    unsigned int scanningMark() const { return m_uiMarkId; }
    QString text() const;
    QPushButton* stopButton() const { return cancelBtn; }
    QPushButton* continueButton() const { return okBtn; }

signals:
    void sigStopScaning(unsigned int Id);
    void sigContinueScaning(unsigned int Id);
    // Declared for the owners; the prompt itself never emits it.
    void sigCloseMarkFieldImagePanel();

public slots:
    void on_cancelBtn_clicked();
    void on_okBtn_clicked();
    // The waiting state: the hand-setting text, "继续" shown.
    void OnScaningFinish();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void closeByButton();

    QLabel* msgLabel = nullptr;
    QPushButton* okBtn = nullptr;
    QPushButton* cancelBtn = nullptr;
    unsigned int m_uiMarkId = 0;
    bool m_bButtonClose = false;
};
