// The signals that end the program (a closed terminal's SIGHUP, SIGQUIT, SIGTERM, SIGINT) end it
// as its close button does while no exposure runs: edited layouts are asked about first. Each
// case raises the signal in its own process (CTest runs every case alone), where the program's
// handler is installed. A signal during an exposure is tested on the program as its own process
// (QuitProcessTest.cpp).
#include "DrawCommandsFixture.h"

#include "shell/TravineApp.h"

#include <csignal>

namespace {

using drawtest::DrawCommandsTest;
using drawtest::kWaitMs;

constexpr int kSignals[] = {SIGHUP, SIGQUIT, SIGTERM, SIGINT};

bool IsSaveQuestion(const PromptRequest& r) { return r.kind == PromptKind::Message && (r.buttons & QMessageBox::Discard); }

TEST_F(DrawCommandsTest, EverySignalThatEndsTheProgramAsksAboutEditedLayoutsFirst)
{
    CloseOnSignals closer(window.get());
    ASSERT_TRUE(closer.ok());
    for (int signal : kSignals) {
        SCOPED_TRACE(signal);
        window->show();
        CellTabWidget* canvas = newDrawing();
        ASSERT_NE(canvas, nullptr);
        rectangle(canvas, {100, 100}, {160, 150});
        ASSERT_TRUE(mgr->hasUnsavedEdits(canvas->documentId()));

        // Cancelled: the program and its drawing stay.
        QMessageBox::StandardButton answer = QMessageBox::Cancel;
        int questions = 0;
        onPrompt = [&](const PromptRequest& r) -> std::optional<PromptAnswer> {
            if (!IsSaveQuestion(r)) return std::nullopt;
            ++questions;
            return PromptAnswer::Button(answer);
        };
        ASSERT_EQ(::raise(signal), 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return questions == 1; }, kWaitMs)) << "no question about the edits";
        QCoreApplication::processEvents();
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(mgr->objects().size(), 1u);

        // Discarded: the window closes.
        answer = QMessageBox::Discard;
        ASSERT_EQ(::raise(signal), 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, kWaitMs)) << "the window stayed";
        EXPECT_EQ(questions, 2);
        EXPECT_TRUE(mgr->objects().empty());
        onPrompt = nullptr;
    }
}

}  // namespace
