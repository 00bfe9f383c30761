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
// shows the sums over every sub flag. Any other message updates the state of its sub flag.
//
// A conversion of a wafer sends some 100 messages for each of 10^4 and more main fields, so the
// panel stays bounded whatever the work sends: a message only records its figures (sums kept
// as they change, in 64 bits), and the window shows them at most a few times a second
// (kRefreshMs): the overall line, a summary line ("已完成 3 / 10 项，进行中 2 项") and one row for
// each of the first kVisibleRows sub flags still running, in the order they started. The row
// widgets are made once and reused; the panel grows with them up to kVisibleRows rows. Closing,
// however it happens, emits sigClosed; the panel deletes itself.

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <map>
#include <vector>

class QCloseEvent;
class QFrame;
class QLabel;
class QProgressBar;
class QTimer;

class EDFProgressPanel : public QWidget {
    Q_OBJECT
public:
    explicit EDFProgressPanel(QWidget* parent = nullptr);

    // Rows shown at most: the running sub flags beyond them are counted in the summary only.
    static constexpr int kVisibleRows = 8;
    // Least time between two refreshes of the window.
    static constexpr int kRefreshMs = 250;

    bool totalsOn() const { return m_totals; }
    // Sub flags seen so far, and those of them still running (below their maximum).
    int flagCount() const { return int(m_flags.size()); }
    int runningCount() const { return int(m_running.size()); }
    // Rows on show (at most kVisibleRows).
    int rowCount() const { return m_shownRows; }
    // The row widgets on show for a sub flag (nullptr when it has none on show).
    QLabel* rowLabel(const QString& subFlag) const;
    QProgressBar* rowBar(const QString& subFlag) const;
    QLabel* rowCountLabel(const QString& subFlag) const;
    QLabel* summaryLabel() const { return m_lblSummary; }
    // Times the window has been brought up to date.
    int refreshCount() const { return m_refreshes; }
    // Brings the window up to date now (a refresh otherwise waits for its timer).
    void refreshNow();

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
    struct FlagState {
        QByteArray subMsg;  // UTF-8, made text when shown
        int percentage = 0;
        int64_t current = 0;
        int64_t maximum = 0;
        uint64_t order = 0;  // when the flag was first seen
        bool running = false;
    };
    struct Overall {
        QString progressMsg;  // null until an overall message came
        QString subMsg;
        int percentage = 0;
        QString counts;
        bool countsShown = false;
    };
    struct Row {
        QLabel* label = nullptr;
        QProgressBar* bar = nullptr;
        QLabel* counts = nullptr;
        QString flag;  // empty when the row is hidden
    };

    void updateOverall(const QString& progressMsg, const QString& subMsg, int percentage,
                       int current, int maximum);
    void updateFlag(const QByteArray& subMsg, const QByteArray& subFlag, int percentage, int current,
                    int maximum);
    void scheduleRefresh();
    void refresh();
    Row makeRow(int k);
    const Row* shownRow(const QString& subFlag) const;

    QLabel* m_lblMsg = nullptr;
    QLabel* m_label = nullptr;
    QProgressBar* m_progressBarAll = nullptr;
    QLabel* m_lblRealNum = nullptr;
    QFrame* m_frame = nullptr;
    QLabel* m_lblSummary = nullptr;
    QTimer* m_refreshTimer = nullptr;

    Overall m_overall;
    QHash<QString, FlagState> m_flags;
    std::map<uint64_t, QString> m_running;  // running flags by the order they were first seen
    std::vector<Row> m_rowWidgets;          // made on first need, never more than kVisibleRows
    int m_shownRows = 0;
    int m_tallestRows = 0;  // the panel never shrinks while it is up
    uint64_t m_nextOrder = 0;
    int64_t m_currentSum = 0;
    int64_t m_maximumSum = 0;
    int64_t m_finished = 0;  // flags at their maximum
    bool m_totals = false;
    bool m_ownCounts = false;  // the work sends overall counts of its own
    bool m_dirty = false;
    int m_refreshes = 0;
};
