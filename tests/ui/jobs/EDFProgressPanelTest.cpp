// The EDF conversion progress popup fed message by message: the overall line, the rows, the
// totals switch, the work's own counts, the height that grows up to eight rows, 64-bit sums,
// and its end only when the work ends.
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
    };
    const std::vector<Case> cases = {
        {"conversion opens: 0 / 0 and totals on", {kOpen}, "0 / 0", 0, 214, true},
        {"overall counts", {{"导出", "整体", "ALL", true, 40, 4, 10}}, "4 / 10", 40, 214, false},
        {"overall maximum 0, current 5 hides counts", {{"导出", "整体", "ALL", true, 7, 5, 0}}, std::nullopt, 7, 214, false},
        {"two rows keep the height", {kOpen, Row("A", 10, 100), Row("B", 30, 100)}, "40 / 200", 20, 214, true},
        {"a third row: 264", {kOpen, Row("A", 10, 100), Row("B", 30, 100), Row("C", 0, 100)}, "40 / 300", 13, 264, true},
        {"a fourth row: 314", {kOpen, Row("A", 1, 100), Row("B", 1, 100), Row("C", 1, 100), Row("D", 1, 100)},
         "4 / 400", 1, 314, true},
        {"twenty rows: the panel stops growing at eight", twenty, "20 / 40", 50, 514, true},
        {"rows without totals show no overall figure", {Row("A", 100, 100), Row("B", 100, 100)}, std::nullopt, 0, 214,
         false},
        {"the work's own counts win over the rows' sums", {kOpen, Row("A", 100, 100), own, Row("B", 100, 100), kOpen},
         "1 / 4", 25, 214, true},
        {"a row with maximum 0 adds nothing to the maxima", {kOpen, Row("A", 100, 100), Row("B", 0, 0)}, "100 / 100",
         100, 214, true},
        {"sums beyond 32 bits", {kOpen, Row("A", 1500000000, 2000000000), Row("B", 2000000000, 2000000000)},
         "3500000000 / 4000000000", 87, 214, true},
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
    EXPECT_EQ(label(&panel, "lblMsg")->text(), "正在转换EDF...");
    EXPECT_EQ(label(&panel, "label")->text(), "整体进度");
    ASSERT_EQ(panel.rowCount(), 2);
    QLabel* base = label(&panel, "label");
    const QWidget* line = panel.findChild<QFrame*>("frame");
    const QPoint first = panel.rowLabel("T0")->mapTo(&panel, QPoint(0, 0));
    EXPECT_EQ(first.x(), base->x());
    EXPECT_GT(first.y(), line->y());
    EXPECT_EQ(panel.rowLabel("T1")->mapTo(&panel, QPoint(0, 0)), first + QPoint(0, 50));
    EXPECT_EQ(panel.rowBar("T1")->x(), panel.findChild<QProgressBar*>("progressBarAll")->x());
    EXPECT_EQ(panel.rowBar("T0")->value(), 70);
    EXPECT_EQ(panel.rowCountLabel("T0")->text(), "7 / 10");
    EXPECT_TRUE(panel.rowCountLabel("T0")->isVisible());
    EXPECT_FALSE(panel.rowCountLabel("T1")->isVisible());
    EXPECT_EQ(panel.rowCountLabel("T0")->y(), panel.rowLabel("T0")->y() + 20);
    EXPECT_EQ(label(&panel, "lblRealNum")->text(), "7 / 10");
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
