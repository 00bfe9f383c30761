#include "jobs/EDFProgressPanel.h"

#include <QCloseEvent>

#include <algorithm>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>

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

    m_rowArea = new QScrollArea(this);
    m_rowArea->setObjectName(QStringLiteral("rowArea"));
    m_rowArea->setFrameShape(QFrame::NoFrame);
    m_rowArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_rows = new QWidget;
    m_rows->setObjectName(QStringLiteral("rows"));
    m_rows->resize(width() - 20, 0);
    m_rowArea->setWidget(m_rows);
    m_rowArea->setGeometry(0, 116, width(), height() - 116);

    setWindowFlags(windowFlags() | Qt::Dialog);
    setAttribute(Qt::WA_DeleteOnClose);
}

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
    if (rows > 2)
        setFixedHeight(50 * std::min(rows, kVisibleRows) + 114);
    m_rowArea->setGeometry(0, 116, width(), height() - 116);
    if (m_totals && !m_ownCounts)
        showTotals();
}

void EDFProgressPanel::updateOverall(const QString& progressMsg, const QString& subMsg, int percentage,
                                     int current, int maximum)
{
    m_lblMsg->setText(progressMsg);
    m_label->setText(subMsg);
    if (maximum >= 1) {
        m_ownCounts = true;
        m_progressBarAll->setValue(percentage);
        m_lblRealNum->setText(countsText(current, maximum));
        m_lblRealNum->show();
        return;
    }
    if (m_ownCounts)
        return;  // a message without counts does not undo the work's own
    m_progressBarAll->setValue(percentage);
    if (current == -1) {
        m_totals = true; // the totals step runs after every message, this one included
    } else {
        m_lblRealNum->hide();
    }
}

void EDFProgressPanel::updateRow(const QString& subMsg, const QString& subFlag, int percentage, int current,
                                 int maximum)
{
    if (m_rowLabels.find(subFlag) == m_rowLabels.end()) {
        // Row k lies 50 * k below the first, in the scrolling area under the line.
        const int k = rowCount();
        const int y = 4 + 50 * k;
        m_rows->resize(m_rows->width(), y + 50);

        auto* label = new QLabel(m_rows);
        label->resize(m_label->size());
        label->setAlignment(m_label->alignment());
        label->move(m_label->x(), y);
        label->show();

        auto* bar = new QProgressBar(m_rows);
        bar->setRange(0, 100);
        bar->resize(m_progressBarAll->size());
        bar->move(m_progressBarAll->x(), y);
        bar->show();

        auto* counts = new QLabel(m_rows);
        counts->resize(m_lblRealNum->size());
        counts->move(m_lblRealNum->x(), y + 20);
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
    if (maximumSum > 0)
        m_progressBarAll->setValue(int(currentSum * 100 / maximumSum));
}

void EDFProgressPanel::closePopup() { close(); }

void EDFProgressPanel::finish() { close(); }

void EDFProgressPanel::closeEvent(QCloseEvent* event)
{
    emit sigClosed();
    event->accept();
}
