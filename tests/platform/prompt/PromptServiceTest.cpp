// The prompt service answered by a test handler: each kind of request, the record, and
// requests that nobody answers (cancelled at once, never blocking).
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QMenu>

#include "PromptService.h"
#include "support/QtMessageGuard.h"

namespace {

class PromptServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "prompt-tests";
        static char* argv[] = {name, nullptr};
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        if (!QApplication::instance()) new QApplication(argc, argv);
        travine::test::InstallQtMessageGuard();
        PromptService::instance().clearRecord();
    }
    void TearDown() override { PromptService::instance().clearRecord(); }
};

TEST_F(PromptServiceTest, HandlerAnswersEachKindAndRequestsAreRecorded) {
    ScopedPromptHandler h([](const PromptRequest& r) {
        switch (r.kind) {
        case PromptKind::Message: return PromptAnswer::Button(QMessageBox::Yes);
        case PromptKind::TextInput: return PromptAnswer::Text(r.initialText + "-2");
        case PromptKind::Dialog: return PromptAnswer::Result(QDialog::Accepted);
        case PromptKind::Menu: return PromptAnswer::Entry(1);
        }
        return PromptAnswer();
    });
    PromptService& s = PromptService::instance();
    EXPECT_EQ(s.message(nullptr, QMessageBox::Question, "T", "Sure?", QMessageBox::Yes | QMessageBox::No),
              QMessageBox::Yes);
    EXPECT_EQ(s.textInput(nullptr, "Name", "name:", "a"), std::optional<QString>("a-2"));

    QDialog dialog;
    int finished = -1;
    QObject::connect(&dialog, &QDialog::finished, [&](int r) { finished = r; });
    dialog.setWindowTitle("Options");
    EXPECT_EQ(s.execDialog(&dialog), QDialog::Accepted);
    EXPECT_EQ(finished, QDialog::Accepted);

    // Hidden actions and separators are not entries: entry 1 is "c".
    QMenu menu;
    menu.addAction("a");
    menu.addAction("b")->setVisible(false);
    menu.addSeparator();
    QAction* c = menu.addAction("c");
    int cTriggered = 0;
    QObject::connect(c, &QAction::triggered, [&] { ++cTriggered; });
    EXPECT_EQ(s.execMenu(&menu, QPoint(10, 20)), c);
    EXPECT_EQ(cTriggered, 1);

    auto rec = s.requests();
    ASSERT_EQ(rec.size(), 4u);
    EXPECT_EQ(rec[0].kind, PromptKind::Message);
    EXPECT_EQ(rec[0].text, "Sure?");
    EXPECT_EQ(rec[0].buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(rec[1].caption, "name:");
    EXPECT_EQ(rec[2].dialog, &dialog);
    EXPECT_EQ(rec[2].title, "Options");
    EXPECT_EQ(rec[3].entries, QStringList({"a", "c"}));
    EXPECT_EQ(rec[3].position, QPoint(10, 20));
    for (const auto& r : rec) EXPECT_TRUE(r.answered);
    EXPECT_EQ(s.unansweredCount(), 0);
}

// Declined or unhandled requests return the cancelling answer at once and reach the hook.
TEST_F(PromptServiceTest, UnansweredRequestsCancelInsteadOfBlocking) {
    PromptService& s = PromptService::instance();
    std::vector<PromptKind> hooked;
    s.setUnansweredHook([&](const PromptRequest& r) { hooked.push_back(r.kind); });
    {
        ScopedPromptHandler h([](const PromptRequest&) { return PromptAnswer(); });
        EXPECT_EQ(s.message(nullptr, QMessageBox::Warning, "W", "x", QMessageBox::Ok | QMessageBox::Cancel),
                  QMessageBox::Cancel);
        EXPECT_EQ(s.message(nullptr, QMessageBox::Warning, "W", "x", QMessageBox::Yes | QMessageBox::No),
                  QMessageBox::No);
        EXPECT_EQ(s.textInput(nullptr, "T", "c"), std::nullopt);
        QDialog dialog;
        EXPECT_EQ(s.execDialog(&dialog), QDialog::Rejected);
        QMenu menu;
        int triggered = 0;
        QObject::connect(menu.addAction("a"), &QAction::triggered, [&] { ++triggered; });
        EXPECT_EQ(s.execMenu(&menu, QPoint()), nullptr);
        EXPECT_EQ(triggered, 0);
    }
    // No handler at all on a platform without a screen: the same, never a real modal run.
    EXPECT_FALSE(s.hasHandler());
    EXPECT_EQ(s.message(nullptr, QMessageBox::Information, "I", "y"), QMessageBox::NoButton);
    s.setUnansweredHook({});
    EXPECT_EQ(s.unansweredCount(), 6);
    EXPECT_EQ(hooked.size(), 6u);
    for (const auto& r : s.requests()) EXPECT_FALSE(r.answered);

    // A button the box does not offer counts as its cancel; a menu entry out of range as dismissed.
    ScopedPromptHandler h([](const PromptRequest& r) {
        return r.kind == PromptKind::Menu ? PromptAnswer::Entry(5) : PromptAnswer::Button(QMessageBox::Abort);
    });
    EXPECT_EQ(s.message(nullptr, QMessageBox::Warning, "W", "x", QMessageBox::Ok | QMessageBox::Cancel),
              QMessageBox::Cancel);
    QMenu menu;
    menu.addAction("a");
    EXPECT_EQ(s.execMenu(&menu, QPoint()), nullptr);
}

}  // namespace
