// The prompt service answered by a test handler: each kind of request (messages, text, dialogs,
// menus, file and folder dialogs, print dialogs), the record, and requests that nobody answers
// (cancelled at once, never blocking).
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QPainter>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrintPreviewWidget>
#include <QPrinter>

#include "PromptService.h"
#include "support/QtMessageGuard.h"

namespace {

// Drives the PromptService singleton without a user: a ScopedPromptHandler stands in for the
// person, receives each PromptRequest and returns a PromptAnswer, which the service turns into the
// return value of the call. A default PromptAnswer declines the request, which then counts as
// unanswered, while an explicit cancel counts as answered. The service's record outlives a single
// test, so the fixture clears it before and after each one. Handlers and hooks capture locals by
// reference, so they have to be gone before those locals are.
class PromptServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // QApplication keeps references to argc and argv for as long as it lives, so they must
        // outlast this call.
        static int argc = 1;
        static char name[] = "prompt-tests";
        static char* argv[] = {name, nullptr};
        // The platform is picked when QApplication is constructed, so this has to come first. A
        // value already set in the environment wins.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        // Qt allows one application object per process, so the first test creates it and later
        // ones share it.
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
        // The initial text travels in the request, so "a" comes back as "a-2" and shows that the
        // handler saw it.
        case PromptKind::TextInput: return PromptAnswer::Text(r.initialText + "-2");
        case PromptKind::Dialog: return PromptAnswer::Result(QDialog::Accepted);
        case PromptKind::Menu: return PromptAnswer::Entry(1);
        default: return PromptAnswer();
        }
    });
    PromptService& s = PromptService::instance();
    EXPECT_EQ(s.message(nullptr, QMessageBox::Question, "T", "Sure?", QMessageBox::Yes | QMessageBox::No),
              QMessageBox::Yes);
    EXPECT_EQ(s.textInput(nullptr, "Name", "name:", "a"), std::optional<QString>("a-2"));

    QDialog dialog;
    // -1 is neither Accepted nor Rejected, so the check below proves that the signal was emitted.
    // Code connected to finished must run just as after a real dialog.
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
    // Entry(1) has to return the action and also trigger it, since callers may rely on either.
    EXPECT_EQ(s.execMenu(&menu, QPoint(10, 20)), c);
    EXPECT_EQ(cTriggered, 1);

    // Requests are recorded in call order: message, text, dialog, menu.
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

// The integer input carries its range to the handler, keeps an answer inside it and cancels.
TEST_F(PromptServiceTest, IntegerInputRangeAndCancel) {
    PromptService& s = PromptService::instance();
    // What the handler answers next; no value makes it cancel.
    std::optional<int> next;
    ScopedPromptHandler h([&](const PromptRequest& r) {
        if (r.kind != PromptKind::IntInput) return PromptAnswer();
        return next ? PromptAnswer::Number(*next) : PromptAnswer::Cancel();
    });
    // 64 is pulled down to 63 and -3 up to 0. The plain 0 shows that a zero answer is not mistaken
    // for a cancel.
    const struct { std::optional<int> given, expected; } cases[] = {
        {5, 5}, {0, 0}, {63, 63}, {64, 63}, {-3, 0}, {std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        next = c.given;
        EXPECT_EQ(s.intInput(nullptr, "Dest", "id:", 0, 0, 63), c.expected);
    }
    const auto rec = s.requests();
    ASSERT_FALSE(rec.empty());
    EXPECT_EQ(rec[0].kind, PromptKind::IntInput);
    EXPECT_EQ(rec[0].title, "Dest");
    EXPECT_EQ(rec[0].caption, "id:");
    EXPECT_EQ(rec[0].intMin, 0);
    EXPECT_EQ(rec[0].intMax, 63);
    EXPECT_EQ(rec[0].intStep, 1);
    // The last case was cancelled by the handler, which is still an answer.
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
        // Without a Cancel button, No is the cancelling choice.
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
    // The hook refers to a local vector while the service lives on, so it must be removed before
    // the test returns.
    s.setUnansweredHook({});
    // Five requests were declined by the handler and one met no handler at all: 5 + 1 = 6.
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

namespace {

// File and folder dialogs: the handler sees caption, folder, filter and options; the answer comes
// back in the Qt static functions' shape; an empty answer is the user's cancel.
TEST_F(PromptServiceTest, FileAndFolderDialogsAnsweredByHandler) {
    PromptService& s = PromptService::instance();
    struct Case {
        PromptKind kind;
        QStringList answer;
        QStringList expected;  // what the call returns, as a list
    };
    const Case cases[] = {
        {PromptKind::OpenFile, {"/d/a.trv"}, {"/d/a.trv"}},
        {PromptKind::OpenFile, {"/d/a.trv", "/d/b.trv"}, {"/d/a.trv"}},  // one path only
        {PromptKind::OpenFiles, {"/d/a.gds", "/d/b.gds"}, {"/d/a.gds", "/d/b.gds"}},
        {PromptKind::SaveFile, {"/d/out.trv"}, {"/d/out.trv"}},
        {PromptKind::Folder, {"/d/sub"}, {"/d/sub"}},
        {PromptKind::OpenFile, {}, {}},  // cancelled
        {PromptKind::OpenFiles, {}, {}},
        {PromptKind::SaveFile, {}, {}},
        {PromptKind::Folder, {}, {}},
    };
    for (const Case& c : cases) {
        // Clearing here is what lets each round expect exactly one recorded request.
        s.clearRecord();
        ScopedPromptHandler h([&](const PromptRequest&) {
            PromptAnswer a = PromptAnswer::Files(c.answer);
            // The filter is set even when the file list is empty, so the cancelled cases can show
            // that it is then ignored.
            a.chosenFilter = "所有文件 (*.*)";
            return a;
        });
        // Used both ways: the call passes it on as the request's selectedFilter and may overwrite
        // it with the chosen one.
        QString filter = "TRV文件 (*.trv *.TRV)";
        QStringList got;
        switch (c.kind) {
        case PromptKind::OpenFile:
            got << s.openFileName(nullptr, "打开TRV文件", "/d/", "TRV文件 (*.trv *.TRV);;所有文件 (*.*)", &filter);
            break;
        case PromptKind::OpenFiles:
            got = s.openFileNames(nullptr, "打开TRV文件", "/d/", "TRV文件 (*.trv *.TRV);;所有文件 (*.*)", &filter);
            break;
        case PromptKind::SaveFile:
            got << s.saveFileName(nullptr, "打开TRV文件", "/d/", "TRV文件 (*.trv *.TRV);;所有文件 (*.*)", &filter,
                                  QFileDialog::DontConfirmOverwrite);
            break;
        default:
            got << s.existingDirectory(nullptr, "打开TRV文件", "/d/");
            break;
        }
        // A cancelled call for a single path adds an empty string to the list. Removing it makes
        // the result equal to the empty list expected.
        got.removeAll(QString());
        SCOPED_TRACE(static_cast<int>(c.kind));
        EXPECT_EQ(got, c.expected);
        ASSERT_EQ(s.requests().size(), 1u);
        const PromptRequest r = s.requests().front();
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.caption, "打开TRV文件");
        EXPECT_EQ(r.title, "打开TRV文件");
        EXPECT_EQ(r.folder, "/d/");
        EXPECT_TRUE(r.answered);
        if (c.kind == PromptKind::Folder) {
            EXPECT_TRUE(r.filter.isEmpty());
            // The call passed no options, so the folder request sets this flag by itself.
            EXPECT_TRUE(r.fileOptions.testFlag(QFileDialog::ShowDirsOnly));
            continue;
        }
        EXPECT_EQ(r.filter, "TRV文件 (*.trv *.TRV);;所有文件 (*.*)");
        EXPECT_EQ(r.selectedFilter, "TRV文件 (*.trv *.TRV)");
        // Of the calls above, the save alone passes this option, so the flag must be set there and
        // clear for the opening dialogs.
        EXPECT_EQ(r.fileOptions.testFlag(QFileDialog::DontConfirmOverwrite), c.kind == PromptKind::SaveFile);
        // The chosen filter comes back only with a chosen file.
        EXPECT_EQ(filter, c.expected.isEmpty() ? "TRV文件 (*.trv *.TRV)" : "所有文件 (*.*)");
    }

    // Unanswered: empty at once, counted.
    s.clearRecord();
    int hooked = 0;
    s.setUnansweredHook([&](const PromptRequest&) { ++hooked; });
    // The handlers of the loop are gone, so these four calls find nobody to answer and must return
    // without opening a dialog.
    EXPECT_TRUE(s.openFileName(nullptr, "c", "/d/", "*.cif").isEmpty());
    EXPECT_TRUE(s.openFileNames(nullptr, "c").isEmpty());
    EXPECT_TRUE(s.saveFileName(nullptr, "c").isEmpty());
    EXPECT_TRUE(s.existingDirectory(nullptr, "c").isEmpty());
    s.setUnansweredHook({});
    EXPECT_EQ(hooked, 4);
    EXPECT_EQ(s.unansweredCount(), 4);
}

// Print dialogs carry their printer; a preview has drawn its pages before the handler sees it.
TEST_F(PromptServiceTest, PrintAndPreviewDialogs) {
    PromptService& s = PromptService::instance();
    QPrinter printer(QPrinter::ScreenResolution);
    int painted = 0;
    int pagesSeen = -1;
    ScopedPromptHandler h([&](const PromptRequest& r) {
        if (r.kind == PromptKind::PrintPreview) {
            // The page count comes from the preview widget inside the dialog; -1 marks a widget
            // that was not found and fails the check for 2 pages.
            auto* preview = r.dialog->findChild<QPrintPreviewWidget*>();
            pagesSeen = preview ? preview->pageCount() : -1;
            // Checked inside the handler because the order matters: the paint callback must have
            // run once before the handler is asked.
            EXPECT_EQ(painted, 1);
        }
        // The two kinds get opposite results, so a fixed return value in the service could not
        // pass both checks.
        return PromptAnswer::Result(r.kind == PromptKind::Print ? QDialog::Accepted : QDialog::Rejected);
    });
    QPrintDialog printDialog(&printer);
    EXPECT_EQ(s.execPrintDialog(&printDialog), QDialog::Accepted);

    QPrintPreviewDialog preview(&printer);
    // Connected before execPrintPreview, because the pages are drawn during that call.
    QObject::connect(&preview, &QPrintPreviewDialog::paintRequested, [&](QPrinter* p) {
        ++painted;
        QPainter painter(p);
        painter.drawRect(10, 10, 100, 100);
        // One page break between the two rectangles makes two pages, the number the handler must
        // see.
        p->newPage();
        painter.drawRect(20, 20, 50, 50);
    });
    EXPECT_EQ(s.execPrintPreview(&preview), QDialog::Rejected);
    EXPECT_EQ(pagesSeen, 2);

    auto rec = s.requests();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].kind, PromptKind::Print);
    EXPECT_EQ(rec[0].dialog, &printDialog);
    EXPECT_EQ(rec[0].printer, &printer);
    EXPECT_EQ(rec[1].kind, PromptKind::PrintPreview);
    EXPECT_EQ(rec[1].printer, &printer);
    // The preview was rejected, but by the handler, so it is not counted here.
    EXPECT_EQ(s.unansweredCount(), 0);
}

}  // namespace
