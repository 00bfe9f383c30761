#include "jobs/EDFProgressPanel.h"

#include "shell/WindowPlacement.h"

#include <QCloseEvent>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace {

QString countsText(int64_t current, int64_t maximum)
{
    return QString::number(current) + QStringLiteral(" / ") + QString::number(maximum);
}

template <class Map>
typename Map::mapped_type findOrNull(const Map& map, const QString& key)
{
    const auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
}

} // namespace

EDFProgressPanel::EDFProgressPanel(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("EDFProgressPanel"));
    resize(565, 214);
    setWindowTitle(QString());

    // The lines have fixed places on a form that grows a row at a time; a panel taller than the
    // screen scrolls through them.
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("scrollArea"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_form = new QWidget;
    m_form->setObjectName(QStringLiteral("form"));
    m_form->setFixedSize(size());
    m_scroll->setWidget(m_form);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_scroll);

    m_lblMsg = new QLabel(QStringLiteral("正在进行EDF导出..."), m_form);
    m_lblMsg->setObjectName(QStringLiteral("lblMsg"));
    QFont bold = m_lblMsg->font();
    bold.setBold(true);
    bold.setPointSize(12);
    m_lblMsg->setFont(bold);
    m_lblMsg->setGeometry(20, 15, 525, 30);

    m_label = new QLabel(QStringLiteral("整体进度: "), m_form);
    m_label->setObjectName(QStringLiteral("label"));
    m_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_label->setGeometry(20, 60, 110, 24);

    m_progressBarAll = new QProgressBar(m_form);
    m_progressBarAll->setObjectName(QStringLiteral("progressBarAll"));
    m_progressBarAll->setRange(0, 100);
    m_progressBarAll->setValue(24);
    m_progressBarAll->setGeometry(140, 60, 400, 24);

    m_lblRealNum = new QLabel(QStringLiteral("112346 / 78953114"), m_form);
    m_lblRealNum->setObjectName(QStringLiteral("lblRealNum"));
    m_lblRealNum->setGeometry(140, 88, 400, 20);

    m_frame = new QFrame(m_form);
    m_frame->setObjectName(QStringLiteral("frame"));
    m_frame->setFrameShape(QFrame::HLine);
    m_frame->setFrameShadow(QFrame::Sunken);
    m_frame->setGeometry(20, 112, 525, 4);

    m_closeTimer = new QTimer(this);
    m_closeTimer->setSingleShot(true);
    m_closeTimer->setInterval(500);
    connect(m_closeTimer, &QTimer::timeout, this, &EDFProgressPanel::closePopup);

    setWindowFlags(windowFlags() | Qt::Dialog);
    setAttribute(Qt::WA_DeleteOnClose);
}

void EDFProgressPanel::setCloseDelay(int milliseconds) { m_closeTimer->setInterval(milliseconds); }
int EDFProgressPanel::closeDelay() const { return m_closeTimer->interval(); }

QLabel* EDFProgressPanel::rowLabel(const QString& subFlag) const { return findOrNull(m_rowLabels, subFlag); }
QProgressBar* EDFProgressPanel::rowBar(const QString& subFlag) const { return findOrNull(m_rowBars, subFlag); }
QLabel* EDFProgressPanel::rowCountLabel(const QString& subFlag) const { return findOrNull(m_rowCounts, subFlag); }

void EDFProgressPanel::slotEDFExportMsgEvent(const QByteArray& progressMsg, const QByteArray& subMsg,
                                             const QByteArray& subFlag, bool allStatistics,
                                             int percentage, int current, int maximum)
{
    if (allStatistics)
        updateOverall(QString::fromUtf8(progressMsg), QString::fromUtf8(subMsg), percentage, current, maximum);
    else
        updateRow(QString::fromUtf8(subMsg), QString::fromUtf8(subFlag), percentage, current, maximum);

    const int rows = rowCount();
    if (rows > 2) {
        // As tall as its rows, at most as tall as the screen lets it be.
        const int wanted = 50 * rows + 114;
        m_form->setFixedHeight(wanted);
        setMaximumHeight(wanted);
        resize(width(), wanted);
        if (isWindow())
            WindowPlacement::FitOnScreen(this);
    }
    if (m_totals)
        showTotals();
}

void EDFProgressPanel::updateOverall(const QString& progressMsg, const QString& subMsg, int percentage,
                                     int current, int maximum)
{
    m_lblMsg->setText(progressMsg);
    m_label->setText(subMsg);
    m_progressBarAll->setValue(percentage);
    if (maximum >= 1) {
        m_lblRealNum->setText(countsText(current, maximum));
        m_lblRealNum->show();
    } else if (current == -1) {
        m_totals = true; // the totals step runs after every message, this one included
    } else {
        m_lblRealNum->hide();
    }
}

void EDFProgressPanel::updateRow(const QString& subMsg, const QString& subFlag, int percentage, int current,
                                 int maximum)
{
    if (m_rowLabels.find(subFlag) == m_rowLabels.end()) {
        const int k = rowCount();
        const int x = m_label->x();
        const int y = m_label->y();

        auto* label = new QLabel(m_form);
        label->resize(m_label->size());
        label->setAlignment(m_label->alignment());
        label->move(x, y + 60 + 50 * k);
        label->show();

        auto* bar = new QProgressBar(m_form);
        bar->setRange(0, 100);
        bar->resize(m_progressBarAll->size());
        bar->move(m_progressBarAll->x(), y + 60 + 50 * k);
        bar->show();

        auto* counts = new QLabel(m_form);
        counts->resize(m_lblRealNum->size());
        counts->move(m_lblRealNum->x(), y + 80 + 50 * k);
        counts->hide();

        m_rowLabels[subFlag] = label;
        m_rowBars[subFlag] = bar;
        m_rowCounts[subFlag] = counts;
    }
    m_rowLabels[subFlag]->setText(subMsg);
    m_rowBars[subFlag]->setValue(percentage);
    QLabel* counts = m_rowCounts[subFlag];
    if (maximum < 1) {
        counts->hide();
    } else {
        counts->setText(countsText(current, maximum));
        counts->show();
    }
    m_rowCurrent[subFlag] = current;
    m_rowMaximum[subFlag] = maximum;
}

void EDFProgressPanel::showTotals()
{
    int64_t currentSum = 0;
    int64_t maximumSum = 0;
    for (const auto& [flag, value] : m_rowCurrent)
        currentSum += value;
    for (const auto& [flag, value] : m_rowMaximum)
        maximumSum += value;
    m_lblRealNum->setText(countsText(currentSum, maximumSum));
    m_lblRealNum->show();
    if (maximumSum > 0) {
        m_progressBarAll->setValue(int(currentSum * 100 / maximumSum));
        if (currentSum == maximumSum)
            m_closeTimer->start();
    }
}

void EDFProgressPanel::closePopup() { close(); }

void EDFProgressPanel::closeEvent(QCloseEvent* event)
{
    m_closeTimer->stop();
    emit sigClosed();
    event->accept();
}
