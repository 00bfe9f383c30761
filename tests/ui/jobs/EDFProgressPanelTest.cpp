// The EDF conversion progress popup fed message by message: the overall line, the rows, the
// totals switch, the growing height, 64-bit sums and the self-closing once every row is done.
#include <gtest/gtest.h>

#include "jobs/EDFProgressPanel.h"
#include "jobs/GDSViewerPanel.h"
#include "support/UiHost.h"

#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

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
    static QTimer* closeTimer(QWidget* w) { return w->findChild<QTimer*>(); }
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
    EXPECT_EQ(label(panel, "lblRealNum")->text(), "112346 / 78953114");
    EXPECT_EQ(panel->findChild<QProgressBar*>("progressBarAll")->value(), 24);
    EXPECT_EQ(panel->closeDelay(), 500);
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
    struct Case {
        const char* name;
        std::vector<Msg> messages;
        std::optional<std::string> realNum;  // nullopt: lblRealNum hidden
        int overall;
        int height;
        bool totals;
        bool closing;
    };
    const std::vector<Case> cases = {
        {"conversion opens: 0 / 0 and totals on", {kOpen}, "0 / 0", 0, 214, true, false},
        {"overall counts", {{"导出", "整体", "ALL", true, 40, 4, 10}}, "4 / 10", 40, 214, false, false},
        {"overall maximum 0, current 5 hides counts", {{"导出", "整体", "ALL", true, 7, 5, 0}}, std::nullopt, 7, 214,
         false, false},
        {"two rows keep the height", {kOpen, Row("A", 10, 100), Row("B", 30, 100)}, "40 / 200", 20, 214, true, false},
        {"a third row: 264", {kOpen, Row("A", 10, 100), Row("B", 30, 100), Row("C", 0, 100)}, "40 / 300", 13, 264,
         true, false},
        {"a fourth row: 314", {kOpen, Row("A", 1, 100), Row("B", 1, 100), Row("C", 1, 100), Row("D", 1, 100)},
         "4 / 400", 1, 314, true, false},
        {"rows done without totals never close", {Row("A", 100, 100), Row("B", 100, 100)}, "112346 / 78953114", 24,
         214, false, false},
        {"rows done with totals close", {kOpen, Row("A", 100, 100), Row("B", 100, 100)}, "200 / 200", 100, 214, true,
         true},
        {"a row with maximum 0 adds nothing to the maxima", {kOpen, Row("A", 100, 100), Row("B", 0, 0)},
         "100 / 100", 100, 214, true, true},
        {"sums beyond 32 bits", {kOpen, Row("A", 1500000000, 2000000000), Row("B", 2000000000, 2000000000)},
         "3500000000 / 4000000000", 87, 214, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EDFProgressPanel panel;
        panel.setAttribute(Qt::WA_DeleteOnClose, false);
        panel.show();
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
        EXPECT_EQ(closeTimer(&panel)->isActive(), c.closing);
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
    EXPECT_EQ(panel.rowLabel("T0")->text(), "线程T0");
    EXPECT_EQ(panel.rowLabel("T0")->pos(), QPoint(base->x(), base->y() + 60));
    EXPECT_EQ(panel.rowLabel("T1")->pos(), QPoint(base->x(), base->y() + 110));
    EXPECT_EQ(panel.rowBar("T1")->x(), panel.findChild<QProgressBar*>("progressBarAll")->x());
    EXPECT_EQ(panel.rowBar("T0")->value(), 70);
    EXPECT_EQ(panel.rowCountLabel("T0")->text(), "7 / 10");
    EXPECT_TRUE(panel.rowCountLabel("T0")->isVisible());
    EXPECT_FALSE(panel.rowCountLabel("T1")->isVisible());
    EXPECT_EQ(panel.rowCountLabel("T0")->y(), base->y() + 80);
    EXPECT_EQ(label(&panel, "lblRealNum")->text(), "7 / 10");
}

// A conversion of many files grows the panel only up to the screen's height; every row stays
// reachable by scrolling.
TEST_F(EDFProgressPanelTest, ManyRowsStayOnTheScreenAndScrollIntoView)
{
    EDFProgressPanel panel;
    panel.setAttribute(Qt::WA_DeleteOnClose, false);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    std::vector<Msg> rows{kOpen};
    for (int i = 0; i < 40; ++i)
        rows.push_back(Row("layer" + std::to_string(i) + ".edf", i, 100));
    Feed(panel, rows);
    QCoreApplication::processEvents();
    const QRect screen = panel.screen()->availableGeometry();
    EXPECT_LT(panel.height(), 50 * 40 + 114);
    EXPECT_TRUE(screen.contains(panel.frameGeometry()))
        << panel.frameGeometry().height() << " high on a screen " << screen.height() << " high";
    auto* scroll = panel.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    for (const char* flag : {"layer0.edf", "layer39.edf"}) {
        SCOPED_TRACE(flag);
        QProgressBar* bar = panel.rowBar(QString::fromLatin1(flag));
        ASSERT_NE(bar, nullptr);
        scroll->ensureWidgetVisible(bar, 0, 0);
        QCoreApplication::processEvents();
        const QRect onPanel(bar->mapTo(&panel, QPoint(0, 0)), bar->size());
        EXPECT_TRUE(scroll->viewport()->geometry().contains(onPanel));
        EXPECT_EQ(panel.childAt(onPanel.center()), bar);
    }
}

TEST_F(EDFProgressPanelTest, ClosesOnceAfterTheDelayOrByHand)
{
    QPointer<EDFProgressPanel> panel = new EDFProgressPanel;
    panel->setCloseDelay(20);
    panel->show();
    QSignalSpy closed(panel.data(), &EDFProgressPanel::sigClosed);
    Feed(*panel, {kOpen, Row("A", 100, 100)});
    ASSERT_TRUE(closed.wait(20000));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(panel.isNull());
    EXPECT_EQ(closed.size(), 1);

    // Closed by hand mid-conversion: one sigClosed, a pending close timer dies with it.
    panel = new EDFProgressPanel;
    panel->show();
    QSignalSpy byHand(panel.data(), &EDFProgressPanel::sigClosed);
    Feed(*panel, {kOpen, Row("A", 100, 100)});
    panel->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(panel.isNull());
    EXPECT_EQ(byHand.size(), 1);

    // A fresh panel has its totals off: finished rows keep it open.
    panel = new EDFProgressPanel;
    panel->show();
    Feed(*panel, {Row("A", 100, 100)});
    EXPECT_FALSE(panel->totalsOn());
    EXPECT_FALSE(closeTimer(panel)->isActive());
    panel->closePopup();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(panel.isNull());
}

} // namespace
