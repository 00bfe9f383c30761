#pragma once
// FindHomeDialog: the wait box of a homing run. It tells the operator to wait and offers "中止";
// while the busy flag is set it refuses to close, by its close button or by Escape, so only the
// stage's end-of-homing tip (through its opener) lets it go. Modal: application-modal once shown.
// Its opener sets the title and reuses one dialog for every homing.

#include <QDialog>

class QLabel;
class QPushButton;

class FindHomeDialog : public QDialog {
    Q_OBJECT
public:
    explicit FindHomeDialog(QWidget* parent);

    void setFinding(bool finding) { m_bFinding = finding; }
    bool isFinding() const { return m_bFinding; }
    void setTipText(const QString& text);
    QString tipText() const;
    QPushButton* abortButton() const { return m_pAbortBtn; }

signals:
    void signalFIAbort();

public slots:
    void on_btnAbort_clicked();
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool m_bFinding = false;
    QLabel* m_pTipLabel = nullptr;
    QPushButton* m_pAbortBtn = nullptr;
};
