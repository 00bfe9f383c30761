#pragma once
// EDFProgressPanel: the popup that follows one piece of the kernel's EDF work (a conversion to
// EDF files, a drawing stored in the design database) to its end. The exposure settings panel
// creates it on the first progress message, forwards every message to slotEDFExportMsgEvent on
// the GUI thread and calls finish() when the work has ended; nothing else closes it but the
// operator.
//
// Every figure is the work's own: the overall line starts at 0 with no counts shown. An overall
// message (all-statistics flag set) with a maximum of 1 or more sets the top line to its
// counts, and from then on the top line follows those messages only; one with current -1 and
// maximum 0 switches the panel to totals: until the work sends counts of its own, the top line
// shows the sums over the rows. Any other message updates (or creates) the row of its sub flag.
// The rows lie in a scrolling area: the panel grows with them up to eight rows. Sums and the
// percentage are computed in 64 bits. Closing, however it happens, emits sigClosed; the panel
// deletes itself.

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

class EDFProgressPanel : public QWidget {
    Q_OBJECT
public:
    explicit EDFProgressPanel(QWidget* parent = nullptr);

    // Rows shown without scrolling.
    static constexpr int kVisibleRows = 8;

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
    // The work has ended: the panel closes.
    void finish();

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

    QLabel* m_lblMsg = nullptr;
    QLabel* m_label = nullptr;
    QProgressBar* m_progressBarAll = nullptr;
    QLabel* m_lblRealNum = nullptr;
    QFrame* m_frame = nullptr;
    QScrollArea* m_rowArea = nullptr;
    QWidget* m_rows = nullptr;

    std::map<QString, QLabel*> m_rowLabels;
    std::map<QString, QProgressBar*> m_rowBars;
    std::map<QString, QLabel*> m_rowCounts;
    std::map<QString, int64_t> m_rowCurrent;
    std::map<QString, int64_t> m_rowMaximum;
    bool m_totals = false;
    bool m_ownCounts = false;  // the work sends overall counts of its own
};
