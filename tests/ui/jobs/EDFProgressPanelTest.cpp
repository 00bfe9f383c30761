// The EDF conversion progress popup fed message by message: the overall line, the summary and
// the rows of the running work, the totals switch, the work's own counts, the height that grows
// up to eight rows, 64-bit sums, its end only when the work ends, and a wafer of 2 x 10^4 main
// fields fed through it with its widgets and refreshes bounded.
#include <gtest/gtest.h>

#include "jobs/EDFProgressPanel.h"
#include "jobs/GDSViewerPanel.h"
#include "support/UiHost.h"

#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QFrame>
#include <QElapsedTimer>

#include <optional>
#include <string>
#include <vector>

namespace {

struct Msg {
    std::string progress, sub, flag;
    bool all;
    int percent, current, maximum;
};

const Msg kOpen{"正在转换EDF...", "整体进度", "ALL", true, 0, -1, 0};

void Feed(EDFProgressPanel& panel, const std::vector<Msg>& messages)
{
    for (const Msg& m : messages)
        panel.slotEDFExportMsgEvent(QByteArray::fromStdString(m.progress), QByteArray::fromStdString(m.sub),
                                    QByteArray::fromStdString(m.flag), m.all, m.percent, m.current, m.maximum);
    panel.refreshNow();
}

Msg Row(const std::string& flag, int current, int maximum)
{
    const int percent = maximum > 0 ? int(int64_t(current) * 100 / maximum) : 0;
    return {"", "线程" + flag, flag, false, percent, current, maximum};
}

class EDFProgressPanelTest : public ::testing::Test {
protected:
    void SetUp() override { travine::test::EnsureUiApplication(); }
    void TearDown() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    static QLabel* label(QWidget* w, const char* name) { return w->findChild<QLabel*>(QString::fromLatin1(name)); }
};

TEST_F(EDFProgressPanelTest, StartsWithItsFormTexts)
{
    QPointer<EDFProgressPanel> panel = new EDFProgressPanel;
    EXPECT_EQ(panel->size(), QSize(565, 214));
    EXPECT_TRUE(panel->windowTitle().isEmpty());
    EXPECT_TRUE(panel->isWindow());
    EXPECT_TRUE(panel->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(label(panel, "lblMsg")->text(), "正在进行EDF导出...");
    EXPECT_EQ(label(panel, "label")->text(), "整体进度: ");
    // No figure before the work sends its own.
    EXPECT_TRUE(label(panel, "lblRealNum")->isHidden());
    EXPECT_EQ(panel->findChild<QProgressBar*>("progressBarAll")->value(), 0);
    delete panel;

    GDSViewerPanel chooser;
    EXPECT_EQ(chooser.size(), QSize(400, 79));
    EXPECT_EQ(chooser.windowTitle(), "GDSViewerPanel");
    EXPECT_EQ(chooser.findChild<QComboBox*>("comboBox")->itemText(0), "cell1");
    EXPECT_EQ(chooser.findChild<QPushButton*>("okBtn")->text(), "确定");
    EXPECT_EQ(chooser.findChild<QPushButton*>("cancelBtn")->text(), "取消");
}

// One message sequence per case and what the panel shows after it.
TEST_F(EDFProgressPanelTest, MessageSequencesAsATable)
{
    const Msg own{"正在转换EDF...", "整体进度", "ALL", true, 25, 1, 4};
    std::vector<Msg> twenty = {kOpen};
    for (int k = 0; k < 20; ++k)
        twenty.push_back(Row("R" + std::to_string(k), 1, 2));
    struct Case {
        const char* name;
        std::vector<Msg> messages;
        std::optional<std::string> realNum;  // nullopt: lblRealNum hidden
        int overall;
        int height;
        bool totals;
        int rows;  // rows on show
    };
    const std::vector<Case> cases = {
        {"conversion opens: 0 / 0 and totals on", {kOpen}, "0 / 0", 0, 214, true, 0},
        {"overall counts", {{"导出", "整体", "ALL", true, 40, 4, 10}}, "4 / 10", 40, 214, false, 0},
        {"overall maximum 0, current 5 hides counts", {{"导出", "整体", "ALL", true, 7, 5, 0}}, std::nullopt, 7, 214, false,
         0},
        {"one running row keeps the height", {kOpen, Row("A", 10, 100)}, "10 / 100", 10, 214, true, 1},
        {"two running rows: 256", {kOpen, Row("A", 10, 100), Row("B", 30, 100)}, "40 / 200", 20, 256, true, 2},
        {"a third row: 306", {kOpen, Row("A", 10, 100), Row("B", 30, 100), Row("C", 0, 100)}, "40 / 300", 13, 306, true,
         3},
        {"twenty running rows: eight on show", twenty, "20 / 40", 50, 556, true, 8},
        {"finished rows leave the list, not the sums", {kOpen, Row("A", 100, 100), Row("B", 5, 10), Row("C", 10, 10)},
         "115 / 120", 95, 214, true, 1},
        {"rows without totals show no overall figure", {Row("A", 100, 100), Row("B", 100, 100)}, std::nullopt, 0, 214,
         false, 0},
        {"the work's own counts win over the rows' sums", {kOpen, Row("A", 100, 100), own, Row("B", 100, 100), kOpen},
         "1 / 4", 25, 214, true, 0},
        {"a row with maximum 0 adds nothing to the maxima", {kOpen, Row("A", 100, 100), Row("B", 0, 0)}, "100 / 100",
         100, 214, true, 1},
        {"sums beyond 32 bits", {kOpen, Row("A", 1500000000, 2000000000), Row("B", 2000000000, 2000000000)},
         "3500000000 / 4000000000", 87, 214, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EDFProgressPanel panel;
        panel.setAttribute(Qt::WA_DeleteOnClose, false);
        panel.show();
        QSignalSpy closed(&panel, &EDFProgressPanel::sigClosed);
        Feed(panel, c.messages);
        QLabel* realNum = label(&panel, "lblRealNum");
        if (c.realNum) {
            EXPECT_TRUE(realNum->isVisible());
            EXPECT_EQ(realNum->text().toStdString(), *c.realNum);
        } else {
            EXPECT_FALSE(realNum->isVisible());
        }
        EXPECT_EQ(panel.findChild<QProgressBar*>("progressBarAll")->value(), c.overall);
        EXPECT_EQ(panel.height(), c.height);
        EXPECT_EQ(panel.totalsOn(), c.totals);
        EXPECT_EQ(panel.rowCount(), c.rows);
        QCoreApplication::processEvents();
        EXPECT_EQ(closed.size(), 0);  // only the end of the work closes it
    }
}

TEST_F(EDFProgressPanelTest, RowsSitBelowTheOverallLineAndShowTheirOwnCounts)
{
    EDFProgressPanel panel;
    panel.setAttribute(Qt::WA_DeleteOnClose, false);
    panel.show();
    Feed(panel, {kOpen, Row("T0", 5, 10), Row("T1", 0, 0), Row("T0", 7, 10)});
    EXPECT_EQ(panel.summaryLabel()->text(), "已完成 0 / 2 项，进行中 2 项");
    EXPECT_TRUE(panel.summaryLabel()->isVisible());
    EXPECT_EQ(label(&panel, "lblMsg")->text(), "正在转换EDF...");
    EXPECT_EQ(label(&panel, "label")->text(), "整体进度");
    ASSERT_EQ(panel.rowCount(), 2);
    QLabel* base = label(&panel, "label");
    const QWidget* line = panel.findChild<QFrame*>("frame");
    const QPoint first = panel.rowLabel("T0")->mapTo(&panel, QPoint(0, 0));
    EXPECT_EQ(first.x(), base->x());
    EXPECT_GT(first.y(), panel.summaryLabel()->y());
    EXPECT_GT(panel.summaryLabel()->y(), line->y());
    EXPECT_EQ(panel.rowLabel("T1")->mapTo(&panel, QPoint(0, 0)), first + QPoint(0, 50));
    EXPECT_EQ(panel.rowBar("T1")->x(), panel.findChild<QProgressBar*>("progressBarAll")->x());
    EXPECT_EQ(panel.rowBar("T0")->value(), 70);
    EXPECT_EQ(panel.rowCountLabel("T0")->text(), "7 / 10");
    EXPECT_TRUE(panel.rowCountLabel("T0")->isVisible());
    EXPECT_FALSE(panel.rowCountLabel("T1")->isVisible());
    EXPECT_EQ(panel.rowCountLabel("T0")->y(), panel.rowLabel("T0")->y() + 20);
    EXPECT_EQ(label(&panel, "lblRealNum")->text(), "7 / 10");

    // T0 finishes: T1 moves up into the first row, the summary counts T0.
    Feed(panel, {Row("T0", 10, 10)});
    EXPECT_EQ(panel.rowCount(), 1);
    EXPECT_EQ(panel.rowLabel("T0"), nullptr);
    EXPECT_EQ(panel.rowLabel("T1")->mapTo(&panel, QPoint(0, 0)), first);
    EXPECT_EQ(panel.summaryLabel()->text(), "已完成 1 / 2 项，进行中 1 项");
}

// A wafer of 2 x 10^4 main fields, eight at a time, each sending its 100 steps and the overall
// count after it, as the conversion does; the event loop turns every 1,000 messages as it would
// between the kernel's queued messages. The window keeps a bounded set of widgets, refreshes a
// few times a second at most, answers between the messages and is gone at once after the end.
TEST_F(EDFProgressPanelTest, AWaferOfTwentyThousandMainFieldsStaysBounded)
{
    constexpr int kFields = 20000, kSteps = 100, kParallel = 8;
    QPointer<EDFProgressPanel> panel = new EDFProgressPanel;
    panel->show();
    const int widgetsAtFirst = int(panel->findChildren<QWidget*>().size());
    const QByteArray progress = QByteArrayLiteral("正在转换EDF..."), all = QByteArrayLiteral("整体进度");
    panel->slotEDFExportMsgEvent(progress, all, "ALL", true, 0, -1, 0);
    QElapsedTimer clock, turn;
    clock.start();
    turn.start();
    qint64 longestTurn = 0;
    int sinceTurn = 0;
    int widgetsMost = 0;
    auto message = [&](const QByteArray& sub, const QByteArray& flag, bool overall, int percent, int current,
                       int maximum) {
        panel->slotEDFExportMsgEvent(overall ? progress : QByteArray(), sub, flag, overall, percent, current, maximum);
        if (++sinceTurn < 1000)
            return;
        sinceTurn = 0;
        QCoreApplication::processEvents();
        longestTurn = std::max(longestTurn, turn.restart());
        widgetsMost = std::max(widgetsMost, int(panel->findChildren<QWidget*>().size()));
    };
    int done = 0;
    for (int first = 0; first < kFields; first += kParallel) {
        std::vector<QByteArray> names;
        for (int f = first; f < std::min(kFields, first + kParallel); ++f)
            names.push_back(QByteArray("CHIPL1_") + QByteArray::number(f / 141) + "_" + QByteArray::number(f % 141) +
                            ".edf");
        for (int step = 1; step <= kSteps; ++step)
            for (const QByteArray& name : names)
                message(name, name, false, step, step, kSteps);
        for (size_t k = 0; k < names.size(); ++k) {
            ++done;
            message(all, "ALL", true, int(int64_t(done) * 100 / kFields), done, kFields);
        }
    }
    const qint64 fedMs = clock.elapsed();
    EXPECT_EQ(panel->flagCount(), kFields);
    EXPECT_EQ(panel->runningCount(), 0);
    // Three widgets a row for the rows on show at most, beside the form's own.
    EXPECT_LE(widgetsMost, widgetsAtFirst + 3 * EDFProgressPanel::kVisibleRows) << "widgets grow with the fields";
    // One refresh at the first message, then at most one for each interval of the timer.
    EXPECT_LE(panel->refreshCount(), fedMs / EDFProgressPanel::kRefreshMs + 2) << "refreshes not coalesced";
    EXPECT_LT(longestTurn, 1000) << "LOUD: the window did not answer for " << longestTurn << " ms between messages";
    const int refreshes = panel->refreshCount();
    panel->refreshNow();
    EXPECT_EQ(panel->summaryLabel()->text(), "已完成 20000 / 20000 项，进行中 0 项");
    EXPECT_EQ(label(panel, "lblRealNum")->text(), "20000 / 20000");

    // The work's end frees the window at once.
    QElapsedTimer end;
    end.start();
    panel->finish();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(panel.isNull());
    EXPECT_LT(end.elapsed(), 2000) << "LOUD: the window took " << end.elapsed() << " ms to go after the end";
    std::printf("EDFProgressPanel: %d fields, %d messages fed in %lld ms, %d refreshes, longest turn %lld ms\n",
                kFields, kFields * (kSteps + 1), static_cast<long long>(fedMs), refreshes, static_cast<long long>(longestTurn));
}

TEST_F(EDFProgressPanelTest, ClosesWhenTheWorkEndsOrByHandNeverBefore)
{
    // Every row complete long before the work ends: the panel stays until finish().
    QPointer<EDFProgressPanel> panel = new EDFProgressPanel;
    panel->show();
    QSignalSpy closed(panel.data(), &EDFProgressPanel::sigClosed);
    Feed(*panel, {kOpen, Row("A", 100, 100)});
    QCoreApplication::processEvents();
    EXPECT_FALSE(panel.isNull());
    EXPECT_EQ(closed.size(), 0);
    panel->finish();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(panel.isNull());
    EXPECT_EQ(closed.size(), 1);

    // Closed by hand mid-conversion: one sigClosed.
    panel = new EDFProgressPanel;
    panel->show();
    QSignalSpy byHand(panel.data(), &EDFProgressPanel::sigClosed);
    Feed(*panel, {kOpen, Row("A", 50, 100)});
    panel->closePopup();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(panel.isNull());
    EXPECT_EQ(byHand.size(), 1);
}

} // namespace
