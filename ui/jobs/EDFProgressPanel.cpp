/*
 * Collects progress messages and draws them on a throttled timer. The slot sends each message to
 * the overall record or to its sub flag's state, marks the panel dirty and asks for a refresh.
 * While the single-shot timer runs, that request does nothing, and the timeout draws whatever
 * gathered. Only refresh() carries the recorded figures into the widgets, so the update methods
 * stay cheap however fast messages arrive. The running sums, the finished count and the map of
 * running flags must change together with the flag states.
 */
#include "jobs/EDFProgressPanel.h"

#include <QCloseEvent>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>

#include <algorithm>

namespace {

QString countsText(int64_t current, int64_t maximum)
{
    return QString::number(current) + QStringLiteral(" / ") + QString::number(maximum);
}

// Sets a label's text only when it changes: a label that is set asks for a new layout.
void setTextIfNew(QLabel* label, const QString& text)
{
    if (label->text() != text)
        label->setText(text);
}

// QProgressBar ignores a value outside its range, so the value is clamped first: 130 shows as 100
// instead of leaving the old figure.
void setValueIfNew(QProgressBar* bar, int value)
{
    value = std::clamp(value, bar->minimum(), bar->maximum());
    if (bar->value() != value)
        bar->setValue(value);
}

// Counts decide when there is a maximum, whatever the percentage says: 3 of 3 is finished even at
// 0 percent. Without a maximum, 100 percent ends the flag.
bool isFinished(int percentage, int64_t current, int64_t maximum)
{
    return maximum >= 1 ? current >= maximum : percentage >= 100;
}

// Rows start below the summary line, 50 pixels apart.
constexpr int kFirstRowY = 148;
// A row takes the 24 pixel bar and, from 20 pixels below its top, the 20 pixel count line, so a
// smaller step than 44 would make rows overlap.
constexpr int kRowStep = 50;

} // namespace

EDFProgressPanel::EDFProgressPanel(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("EDFProgressPanel"));
    resize(565, 214);
    setWindowTitle(QString());

    m_lblMsg = new QLabel(QStringLiteral("正在进行EDF导出..."), this);
    m_lblMsg->setObjectName(QStringLiteral("lblMsg"));
    QFont bold = m_lblMsg->font();
    bold.setBold(true);
    bold.setPointSize(12);
    m_lblMsg->setFont(bold);
    m_lblMsg->setGeometry(20, 15, 525, 30);

    m_label = new QLabel(QStringLiteral("整体进度: "), this);
    m_label->setObjectName(QStringLiteral("label"));
    m_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_label->setGeometry(20, 60, 110, 24);

    m_progressBarAll = new QProgressBar(this);
    m_progressBarAll->setObjectName(QStringLiteral("progressBarAll"));
    m_progressBarAll->setRange(0, 100);
    m_progressBarAll->setValue(0);
    m_progressBarAll->setGeometry(140, 60, 400, 24);

    m_lblRealNum = new QLabel(this);
    m_lblRealNum->setObjectName(QStringLiteral("lblRealNum"));
    m_lblRealNum->setGeometry(140, 88, 400, 20);
    m_lblRealNum->hide();

    m_frame = new QFrame(this);
    m_frame->setObjectName(QStringLiteral("frame"));
    m_frame->setFrameShape(QFrame::HLine);
    m_frame->setFrameShadow(QFrame::Sunken);
    m_frame->setGeometry(20, 112, 525, 4);

    m_lblSummary = new QLabel(this);
    m_lblSummary->setObjectName(QStringLiteral("lblSummary"));
    m_lblSummary->setGeometry(20, 120, 525, 22);
    m_lblSummary->hide();

    m_refreshTimer = new QTimer(this);
    m_refreshTimer->setSingleShot(true);
    m_refreshTimer->setInterval(kRefreshMs);
    // The timer is started again only after a refresh that had something to show, so an idle panel
    // causes no wakeups.
    connect(m_refreshTimer, &QTimer::timeout, this, [this] {
        // What came in meanwhile is shown now, and the next messages wait another interval;
        // with nothing new the next message is shown at once.
        if (m_dirty) {
            refresh();
            m_refreshTimer->start();
        }
    });

    // Qt::Dialog makes the panel a window of its own even when it has a parent.
    setWindowFlags(windowFlags() | Qt::Dialog);
    setAttribute(Qt::WA_DeleteOnClose);
}

// Searches only the rows on show, so a flag that is finished or waits beyond the last visible row
// gives nullptr. The pointer is into m_rowWidgets and does not outlast its growth.
const EDFProgressPanel::Row* EDFProgressPanel::shownRow(const QString& subFlag) const
{
    for (int k = 0; k < m_shownRows; ++k) {
        if (m_rowWidgets[size_t(k)].flag == subFlag)
            return &m_rowWidgets[size_t(k)];
    }
    return nullptr;
}

QLabel* EDFProgressPanel::rowLabel(const QString& subFlag) const
{
    const Row* row = shownRow(subFlag);
    return row ? row->label : nullptr;
}

QProgressBar* EDFProgressPanel::rowBar(const QString& subFlag) const
{
    const Row* row = shownRow(subFlag);
    return row ? row->bar : nullptr;
}

QLabel* EDFProgressPanel::rowCountLabel(const QString& subFlag) const
{
    const Row* row = shownRow(subFlag);
    return row ? row->counts : nullptr;
}

void EDFProgressPanel::slotEDFExportMsgEvent(const QByteArray& progressMsg, const QByteArray& subMsg,
                                             const QByteArray& subFlag, bool allStatistics,
                                             int percentage, int current, int maximum)
{
    if (allStatistics)
        updateOverall(QString::fromUtf8(progressMsg), QString::fromUtf8(subMsg), percentage, current, maximum);
    else
        updateFlag(subMsg, subFlag, percentage, current, maximum);
    // Set before the refresh is scheduled, because an immediate refresh clears it again. Set
    // afterwards, it would cause a needless second refresh at the timeout.
    m_dirty = true;
    scheduleRefresh();
}

void EDFProgressPanel::updateOverall(const QString& progressMsg, const QString& subMsg, int percentage,
                                     int current, int maximum)
{
    // Recorded here, shown at the next refresh.
    m_overall.progressMsg = progressMsg;
    m_overall.subMsg = subMsg;
    // From the first message with a maximum, m_ownCounts stays set, which also turns off the
    // totals in refresh().
    if (maximum >= 1) {
        m_ownCounts = true;
        m_overall.percentage = percentage;
        m_overall.counts = countsText(current, maximum);
        m_overall.countsShown = true;
        return;
    }
    if (m_ownCounts)
        return;  // a message without counts does not undo the work's own
    m_overall.percentage = percentage;
    // Totals stay on once set. A later message without counts may clear countsShown, but refresh()
    // sets it again as long as the work sent no counts of its own.
    if (current == -1)
        m_totals = true;
    else
        m_overall.countsShown = false;
}

// Keeps the sums right without walking all flags: the flag's old figures are taken out before the
// new ones go in. A flag going from 3 of 10 to 5 of 10 takes 3 and 10 off the sums, then adds 5
// and 10.
void EDFProgressPanel::updateFlag(const QByteArray& subMsg, const QByteArray& subFlag, int percentage, int current,
                                  int maximum)
{
    const QString flag = QString::fromUtf8(subFlag);
    auto it = m_flags.find(flag);
    if (it == m_flags.end()) {
        it = m_flags.insert(flag, FlagState{});
        it->order = m_nextOrder++;
    } else {
        // This must come before the state is overwritten. A known flag that is not running was
        // counted as finished, so it leaves that count here and rejoins it below if it is still
        // finished.
        m_currentSum -= it->current;
        m_maximumSum -= it->maximum;
        if (!it->running)
            --m_finished;
    }
    FlagState& state = *it;
    state.subMsg = subMsg;
    state.percentage = percentage;
    state.current = current;
    state.maximum = maximum;
    m_currentSum += current;
    m_maximumSum += maximum;
    const bool running = !isFinished(percentage, current, maximum);
    // The map changes only when the flag starts or stops running. The key is the order of first
    // sight, so a finished flag that runs again returns to its old place among the rows.
    if (running && !state.running)
        m_running.emplace(state.order, flag);
    else if (!running && state.running)
        m_running.erase(state.order);
    state.running = running;
    if (!running)
        ++m_finished;
}

void EDFProgressPanel::scheduleRefresh()
{
    // The first message is shown at once, the next ones together when the timer fires.
    if (m_refreshTimer->isActive())
        return;
    refresh();
    m_refreshTimer->start();
}

// With the timer stopped, the next message is drawn at once and starts a new interval.
void EDFProgressPanel::refreshNow()
{
    m_refreshTimer->stop();
    refresh();
}

// Takes its columns and sizes from the overall line, so rows align with it. Row 2 starts at 148 +
// 2 * 50 = 248. The widgets stay hidden until refresh() has filled them.
EDFProgressPanel::Row EDFProgressPanel::makeRow(int k)
{
    const int y = kFirstRowY + kRowStep * k;
    Row row;
    row.label = new QLabel(this);
    row.label->setGeometry(m_label->x(), y, m_label->width(), m_label->height());
    row.label->setAlignment(m_label->alignment());
    row.bar = new QProgressBar(this);
    row.bar->setRange(0, 100);
    row.bar->setGeometry(m_progressBarAll->x(), y, m_progressBarAll->width(), m_progressBarAll->height());
    row.counts = new QLabel(this);
    row.counts->setGeometry(m_lblRealNum->x(), y + 20, m_lblRealNum->width(), m_lblRealNum->height());
    row.label->hide();
    row.bar->hide();
    row.counts->hide();
    return row;
}

void EDFProgressPanel::refresh()
{
    ++m_refreshes;
    m_dirty = false;
    // Totals are worked out at drawing time from the sums: 30 of 120 gives 25 percent. While the
    // maximum sum is 0 the last percentage sent stands, which also avoids a division by zero.
    if (m_totals && !m_ownCounts) {
        m_overall.counts = countsText(m_currentSum, m_maximumSum);
        m_overall.countsShown = true;
        if (m_maximumSum > 0)
            m_overall.percentage = int(m_currentSum * 100 / m_maximumSum);
    }
    // A null text leaves the label as it is, so the caption from the constructor stays until a
    // message brings one. An empty text that is not null would blank it.
    if (!m_overall.progressMsg.isNull())
        setTextIfNew(m_lblMsg, m_overall.progressMsg);
    if (!m_overall.subMsg.isNull())
        setTextIfNew(m_label, m_overall.subMsg);
    setValueIfNew(m_progressBarAll, m_overall.percentage);
    setTextIfNew(m_lblRealNum, m_overall.counts);
    m_lblRealNum->setVisible(m_overall.countsShown);

    // Until the first sub flag arrives, the summary and the rows stay hidden.
    if (m_flags.isEmpty())
        return;
    setTextIfNew(m_lblSummary, QStringLiteral("已完成 %1 / %2 项，进行中 %3 项")
                                   .arg(m_finished)
                                   .arg(m_flags.size())
                                   .arg(m_running.size()));
    m_lblSummary->show();

    int k = 0;
    // The map is sorted by order of first sight, so the oldest running flags take the rows. When
    // one finishes, those after it move up a row at the next refresh.
    for (auto it = m_running.begin(); it != m_running.end() && k < kVisibleRows; ++it, ++k) {
        if (size_t(k) == m_rowWidgets.size())
            m_rowWidgets.push_back(makeRow(k));
        // Taken after the push_back, which may move the vector's elements and would leave an
        // earlier reference dangling.
        Row& row = m_rowWidgets[size_t(k)];
        const FlagState& state = m_flags[it->second];
        row.flag = it->second;
        setTextIfNew(row.label, QString::fromUtf8(state.subMsg));
        // The bar shows the percentage as sent; it is not worked out from the counts beside it.
        setValueIfNew(row.bar, state.percentage);
        if (state.maximum < 1) {
            row.counts->hide();
        } else {
            setTextIfNew(row.counts, countsText(state.current, state.maximum));
            row.counts->show();
        }
        row.label->show();
        row.bar->show();
    }
    m_shownRows = k;
    // Leftover rows lose their flag as well as their visibility, and their widgets are kept for
    // reuse.
    for (size_t r = size_t(k); r < m_rowWidgets.size(); ++r) {
        Row& row = m_rowWidgets[r];
        row.flag.clear();
        row.label->hide();
        row.bar->hide();
        row.counts->hide();
    }
    // The panel grows with the rows it has shown, up to kVisibleRows, and does not shrink back
    // while rows come and go.
    if (k > m_tallestRows) {
        m_tallestRows = k;
        // Three rows need 148 + 150 + 8 = 306 pixels. One row needs 206, which fits the initial
        // height of 214, so nothing changes then.
        const int tall = kFirstRowY + kRowStep * m_tallestRows + 8;
        if (tall > height())
            setFixedHeight(tall);
    }
}

void EDFProgressPanel::closePopup() { close(); }

// Figures recorded since the last refresh are not drawn any more; call refreshNow() first if they
// must be seen.
void EDFProgressPanel::finish()
{
    m_refreshTimer->stop();
    close();
}

// The operator's close, closePopup() and finish() all come through here, so the timer stop and the
// signal belong in this handler. Accepting the event lets WA_DeleteOnClose delete the panel, so
// receivers of sigClosed must not keep a pointer to it.
void EDFProgressPanel::closeEvent(QCloseEvent* event)
{
    m_refreshTimer->stop();
    emit sigClosed();
    event->accept();
}
