#pragma once
// A test fixture with the main window started on the host's default program folder, shown and
// active, every prompt answered with OK (unsaved drawings with discard) unless the test answers
// otherwise. TearDown closes the
// windows the test left open before the main window and the host go.

#include "shell/OperateManager.h"
#include "shell/TravineMain.h"
#include "support/UiHost.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <gtest/gtest.h>

#include <memory>

namespace travine::test {

class ActiveMainWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        EnsureUiApplication();
        host = std::make_unique<UiHost>();
        window = std::make_unique<TravineMain>();
        ASSERT_EQ(window->initCode(), 0) << host->kernelLog();
        window->show();
        QApplication::setActiveWindow(window.get());
        mgr = OperateManager::instance();
        prompts.answer([](const PromptRequest& r) {
            return PromptAnswer::Button(r.buttons & QMessageBox::Discard ? QMessageBox::Discard : QMessageBox::Ok);
        });
    }
    void TearDown() override
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w != window.get() && w->isVisible() && w->testAttribute(Qt::WA_DeleteOnClose))
                w->close();
        if (window)
            window->close();
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        host.reset();
    }

    std::unique_ptr<UiHost> host;
    std::unique_ptr<TravineMain> window;
    OperateManager* mgr = nullptr;
    PromptRecorder prompts;
};

}  // namespace travine::test
