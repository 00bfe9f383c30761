#pragma once
// EDFProgressPanel: the popup that follows the kernel's EDF work (a conversion to EDF files, a
// drawing stored in the design database). The exposure settings panel creates it on the first
// progress message and forwards every message to slotEDFExportMsgEvent on the GUI thread.
//
// An overall message (all-statistics flag set) updates the top line; one with current -1 and
// maximum 0 switches the panel to totals, after which the top line shows the sums over the rows
// and the panel closes itself closeDelay() ms (500 unless set) after every row is complete.
// Any other message updates (or creates) the row of its sub flag. Sums and the percentage are
// computed in 64 bits. Closing, however it happens, emits sigClosed; the panel deletes itself.
// From the third row on the panel grows by a row's height, up to the screen's height; beyond it
// the rows scroll.

#include <QByteArray>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <map>

class QCloseEvent;
class QFrame;
class QLabel;
class QProgressBar;
class QScrollArea;
class QTimer;

class EDFProgressPanel : public QWidget {
    Q_OBJECT
public:
    explicit EDFProgressPanel(QWidget* parent = nullptr);

    void setCloseDelay(int milliseconds);
    int closeDelay() const;
    bool totalsOn() const { return m_totals; }
    int rowCount() const { return int(m_rowLabels.size()); }
    // The row widgets of a sub flag (nullptr when it has none).
    QLabel* rowLabel(const QString& subFlag) const;
    QProgressBar* rowBar(const QString& subFlag) const;
    QLabel* rowCountLabel(const QString& subFlag) const;

public slots:
    void slotEDFExportMsgEvent(const QByteArray& progressMsg, const QByteArray& subMsg,
                               const QByteArray& subFlag, bool allStatistics, int percentage,
                               int current, int maximum);
    void closePopup();

signals:
    void sigClosed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void updateOverall(const QString& progressMsg, const QString& subMsg, int percentage,
                       int current, int maximum);
    void updateRow(const QString& subMsg, const QString& subFlag, int percentage, int current,
                   int maximum);
    void showTotals();

    QScrollArea* m_scroll = nullptr;
    QWidget* m_form = nullptr;  // the lines, at fixed places
    QLabel* m_lblMsg = nullptr;
    QLabel* m_label = nullptr;
    QProgressBar* m_progressBarAll = nullptr;
    QLabel* m_lblRealNum = nullptr;
    QFrame* m_frame = nullptr;
    QTimer* m_closeTimer = nullptr;

    std::map<QString, QLabel*> m_rowLabels;
    std::map<QString, QProgressBar*> m_rowBars;
    std::map<QString, QLabel*> m_rowCounts;
    std::map<QString, int64_t> m_rowCurrent;
    std::map<QString, int64_t> m_rowMaximum;
    bool m_totals = false;
};
