// The tab "自定义" of the stage control panel and its position window, on the started kernel
// with a real exposure database and mockrig's Galil peer.
#include "StageTabsFixture.h"

#include "exposure_db/CustomPositionDao.h"
#include "SimulatedStage.h"
#include "support/QtMessageGuard.h"
#include "ui_AddWorkTablePosPanel.h"

#include <QStandardItemModel>

#include <string>
#include <utility>
#include <vector>

namespace {

using travine::test::PromptRecorder;

// One table row reduced to its name and coordinates. The defaulted comparison is exact on the
// doubles, which holds because the tests use values such as 1.5, -0.25 and 3.125 that binary
// floating point stores without rounding.
struct Row {
    std::string name;
    double x, y;
    bool operator==(const Row&) const = default;
};

// Lets a failed comparison of rows print names and coordinates instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.name << " (" << r.x << ", " << r.y << ")"; }

// t_stage_custom_position in table order.
std::vector<Row> TableRows() {
    std::vector<Row> out;
    // A false result from SelectAll yields the same empty vector as a table without rows.
    if (auto rows = Travine::CCustomPositionDao::GetInstance()->SelectAll())
        for (const auto& r : *rows) out.push_back({r.m_strPositionName, r.m_dbX, r.m_dbY});
    return out;
}

// Reads the display text through the view's model, so it reports what the list shows, in list
// order and independent of the selection.
QStringList ListNames(const WorkTableControllPanel& panel) {
    QStringList out;
    const QAbstractItemModel* model = panel.form()->posList->model();
    for (int r = 0; r < model->rowCount(); ++r) out << model->index(r, 0).data().toString();
    return out;
}

class StagePositionsTest : public travine::test::StageTabsFixture {
protected:
    void SetUp() override {
        // A fatal failure in Start returns from SetUp here, so no panel is built on a kernel that
        // did not start.
        ASSERT_NO_FATAL_FAILURE(Start());
        // Prompts offering Yes are treated as questions and get the current value of answer;
        // others get Ok. The member is read when the prompt appears, so a test can change it
        // between clicks.
        prompts = std::make_unique<PromptRecorder>([this](const PromptRequest& r) {
            if (r.buttons & QMessageBox::Yes) return PromptAnswer::Button(answer);
            return PromptAnswer::Button(QMessageBox::Ok);
        });
        panel = MakePanel();
        ui = panel->form();
        ui->tabWidget->setCurrentWidget(ui->userTab);
    }

    // The base teardown goes first, so the recorder is still in place for prompts raised while it
    // runs.
    void TearDown() override {
        StageTabsFixture::TearDown();
        prompts.reset();
    }

    // Opens the add window, fills it and presses "添加"; the window is left to the caller when
    // it stays open.
    AddWorkTablePosPanel* Enter(const QString& name, double x, double y) {
        QTest::mouseClick(ui->addPosBtn, Qt::LeftButton);
        const auto windows = PositionWindows();
        // A function that returns a value cannot use ASSERT, so the count is expected and then
        // checked again before front() is used.
        EXPECT_EQ(windows.size(), 1u);
        if (windows.size() != 1) return nullptr;
        AddWorkTablePosPanel* window = windows.front();
        window->form()->NameEdit->setText(name);
        window->form()->XBox->setValue(x);
        window->form()->YBox->setValue(y);
        QTest::mouseClick(window->form()->addBtn, Qt::LeftButton);
        // After an accepted entry this window is already closed and waits for its deferred delete.
        // A caller that processes such events must hold it in a QPointer.
        return window;
    }

    void ClickRow(int row, bool twice = false) {
        const QModelIndex index = ui->posList->model()->index(row, 0);
        // visualRect is in viewport coordinates, so the clicks below go to the viewport and not to
        // the list widget itself.
        const QPoint at = ui->posList->visualRect(index).center();
        // A user's double click: a click, then the double-click press and its release.
        QTest::mouseClick(ui->posList->viewport(), Qt::LeftButton, {}, at);
        if (twice) {
            QTest::mouseDClick(ui->posList->viewport(), Qt::LeftButton, {}, at);
            QTest::mouseRelease(ui->posList->viewport(), Qt::LeftButton, {}, at);
        }
    }

    // Filters the recorded prompts down to questions, formatted as title/text, and checks the
    // buttons of each on every call. The result accumulates over the test, so callers compare
    // against a running count.
    std::vector<std::string> Questions() const {
        std::vector<std::string> out;
        for (const PromptRequest& r : PromptService::instance().requests())
            if (r.buttons & QMessageBox::Yes) {
                EXPECT_EQ(r.buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
                EXPECT_EQ(r.defaultButton, QMessageBox::NoButton);
                out.push_back((r.title + "/" + r.text).toStdString());
            }
        return out;
    }

    std::unique_ptr<PromptRecorder> prompts;
    // No is the default, so a test must opt in before a question can replace or delete anything.
    QMessageBox::StandardButton answer = QMessageBox::No;
    WorkTableControllPanel* panel = nullptr;
    // The form of panel, valid only as long as panel is.
    Ui::WorkTableControllPanel* ui = nullptr;
};

TEST_F(StagePositionsTest, EnteredPositionsAreStoredListedSelectedAndRun) {
    EXPECT_TRUE(ListNames(*panel).isEmpty());
    // Right after construction "运行" aims at 0, 0.
    QTest::mouseClick(ui->runBtn, Qt::LeftButton);
    RunStage();

    // The QPointer turns null when the window is destroyed, which separates a window that is
    // merely closed from one that is deleted.
    QPointer<AddWorkTablePosPanel> first = Enter("P1", 1.5, -0.25);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->windowTitle(), "添加工件台位置");
    EXPECT_EQ(first->size(), QSize(284, 197));
    EXPECT_EQ(first->windowModality(), Qt::WindowModal);
    EXPECT_EQ(first->form()->addBtn->text(), "添加");
    EXPECT_FALSE(first->isVisible());
    // Closing only posts the deletion. It is delivered explicitly here, as no event loop does so
    // between these lines.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first) << "a closed window is deleted";
    Enter("位置一", -2.0, 3.125);

    const std::vector<Row> expected = {{"P1", 1.5, -0.25}, {"位置一", -2.0, 3.125}};
    EXPECT_EQ(TableRows(), expected);
    EXPECT_EQ(ListNames(*panel), (QStringList{"P1", "位置一"}));
    EXPECT_TRUE(prompts->requests().empty());
    // Items are not renamed in place: the name is the key of the kernel's entry.
    EXPECT_FALSE(qobject_cast<QStandardItemModel*>(ui->posList->model())->item(0)->isEditable());

    // A new panel reads the list from the database again.
    WorkTableControllPanel* second = MakePanel();
    EXPECT_EQ(ListNames(*second), (QStringList{"P1", "位置一"}));

    // Row 1 is clicked before row 0 so that both clicks have to change the fields.
    ClickRow(1);
    EXPECT_DOUBLE_EQ(ui->CX->value(), -2.0);
    EXPECT_DOUBLE_EQ(ui->CY->value(), 3.125);
    ClickRow(0);
    EXPECT_DOUBLE_EQ(ui->CX->value(), 1.5);
    EXPECT_DOUBLE_EQ(ui->CY->value(), -0.25);
    QTest::mouseClick(ui->runBtn, Qt::LeftButton);
    // The command carries the millimetres times 200000: 1.5 becomes 300000 and -0.25 becomes
    // -50000.
    ASSERT_TRUE(host->peers().waitForLog("KDT105 PA 300000,-50000 ->", 20000));
    RunStage();
    QPointF at;
    // The simulated stage is read on the peer's own thread. The lambda writes to a local by
    // reference, so the call has to finish before that local is used.
    host->peers().runOnPeerThread([&](mockrig::SimulatorPeers& p) { at = p.stage.positionMm(); });
    EXPECT_NEAR(at.x(), 1.5, 1e-6);
    EXPECT_NEAR(at.y(), -0.25, 1e-6);

    // "获取当前位置" takes the stage's position and leaves the typed name.
    QTest::mouseClick(ui->addPosBtn, Qt::LeftButton);
    ASSERT_EQ(PositionWindows().size(), 1u);
    AddWorkTablePosPanel* window = PositionWindows().front();
    window->form()->NameEdit->setText(" here ");
    QTest::mouseClick(window->form()->GetPosBtn, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(window->form()->XBox->value(), 1.5);
    EXPECT_DOUBLE_EQ(window->form()->YBox->value(), -0.25);
    // The surrounding spaces would reveal any rewriting of the name field.
    EXPECT_EQ(window->form()->NameEdit->text(), " here ");
    QTest::mouseClick(window->form()->cancelBtn, Qt::LeftButton);
    EXPECT_TRUE(PositionWindows().empty());
    EXPECT_EQ(TableRows(), expected);
}

TEST_F(StagePositionsTest, ReplacingAnExistingNameAsksAndSavesTheListEitherWay) {
    Enter("P1", 1.5, -0.25);
    Enter("P2", 0.5, 0.5);

    // Each x is what P1 must hold in the table after that answer. Yes comes last because it
    // changes the stored 1.5 to 4.0, which the refusing cases would then no longer find.
    const struct {
        QMessageBox::StandardButton answer;
        double x;
    } cases[] = {{QMessageBox::No, 1.5}, {QMessageBox::Cancel, 1.5}, {QMessageBox::Yes, 4.0}};
    size_t asked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.answer));
        answer = c.answer;
        ClickRow(0, true);
        ASSERT_EQ(PositionWindows().size(), 1u);
        AddWorkTablePosPanel* window = PositionWindows().front();
        EXPECT_EQ(window->windowTitle(), "修改工件台位置");
        EXPECT_EQ(window->form()->addBtn->text(), "修改");
        EXPECT_EQ(window->form()->NameEdit->text(), "P1");
        EXPECT_FALSE(window->form()->NameEdit->isEnabled());
        EXPECT_DOUBLE_EQ(window->form()->YBox->value(), -0.25);
        window->form()->XBox->setValue(4.0);
        QTest::mouseClick(window->form()->addBtn, Qt::LeftButton);
        EXPECT_TRUE(PositionWindows().empty());
        // One more question per round, so the count goes 1, 2, 3.
        ASSERT_EQ(Questions().size(), ++asked);
        EXPECT_EQ(Questions().back(), "消息框/位置信息已存在，是否替换？");
        EXPECT_EQ(TableRows(), (std::vector<Row>{{"P1", c.x, -0.25}, {"P2", 0.5, 0.5}}));
    }

    // Adding a name that exists asks the same instead of adding a second entry.
    answer = QMessageBox::Yes;
    Enter("P2", -1.0, -1.0);
    EXPECT_EQ(Questions().size(), asked + 1);
    // P2 keeps its place and takes the new coordinates, so the row count stays at two.
    EXPECT_EQ(TableRows(), (std::vector<Row>{{"P1", 4.0, -0.25}, {"P2", -1.0, -1.0}}));
    EXPECT_EQ(ListNames(*panel), (QStringList{"P1", "P2"}));
}

TEST_F(StagePositionsTest, DeletingAsksAndOnlyYesRemoves) {
    Enter("P1", 1.5, -0.25);
    Enter("P2", 0.5, 0.5);
    // No current item: nothing is asked or removed.
    QTest::mouseClick(ui->deletePosBtn, Qt::LeftButton);
    EXPECT_TRUE(Questions().empty());

    ClickRow(0);
    // Both refusals must leave the row current, since the loop presses delete again without
    // reselecting it.
    for (QMessageBox::StandardButton no : {QMessageBox::No, QMessageBox::Cancel}) {
        answer = no;
        QTest::mouseClick(ui->deletePosBtn, Qt::LeftButton);
    }
    ASSERT_EQ(Questions().size(), 2u);
    EXPECT_EQ(Questions().back(), "消息框/删除后位置信息将丢失，是否删除？");
    EXPECT_EQ(TableRows().size(), 2u);
    EXPECT_DOUBLE_EQ(ui->CX->value(), 1.5);

    answer = QMessageBox::Yes;
    QTest::mouseClick(ui->deletePosBtn, Qt::LeftButton);
    EXPECT_EQ(TableRows(), (std::vector<Row>{{"P2", 0.5, 0.5}}));
    EXPECT_EQ(ListNames(*panel), QStringList{"P2"});
    // With the entry gone, the target fields go back to zero instead of keeping 1.5 and -0.25.
    EXPECT_EQ(ui->CX->value(), 0.0);
    EXPECT_EQ(ui->CY->value(), 0.0);
    // The remaining row still selects its own entry.
    ClickRow(0);
    // P2 has moved from row 1 to row 0, so a stale link between rows and entries would show here.
    EXPECT_DOUBLE_EQ(ui->CX->value(), 0.5);
}

TEST_F(StagePositionsTest, EmptyNamesAreRefusedAndUnusualNamesRoundTrip) {
    AddWorkTablePosPanel* window = Enter("", 1.0, 1.0);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(prompts->messageBoxes(), std::vector<std::string>{"消息框/位置名称不能为空"});
    EXPECT_EQ(PromptService::instance().requests().back().icon, QMessageBox::Warning);
    EXPECT_TRUE(TableRows().empty());
    // The refused window is still open, and the next Enter expects exactly one, so it has to be
    // closed first.
    window->close();

    // Covers quotes and SQL text, a name of 1000 characters that takes 3000 bytes in UTF-8, and
    // mixed scripts.
    const QString names[] = {QStringLiteral("it's \"quoted\"; DROP TABLE t_stage_custom_position;--"),
                             QString(1000, QChar(u'坐')), QStringLiteral("Ωmega ü 位置")};
    for (const QString& name : names) Enter(name, 0.25, 0.75);
    std::vector<Row> expected;
    for (const QString& name : names) expected.push_back({name.toStdString(), 0.25, 0.75});
    EXPECT_EQ(TableRows(), expected);
    // A newly made panel is used so that the names have to come back from the database.
    EXPECT_EQ(ListNames(*MakePanel()), QStringList(std::begin(names), std::end(names)));
}

}  // namespace
