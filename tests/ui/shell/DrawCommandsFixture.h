/*
 * Brings up the user interface host and the main window for each test and gives the test short
 * ways to draw, to read the outcome and to answer prompts. A test takes a canvas from newDrawing
 * and hands it to the other helpers, which find the kernel's data by its document id and cell
 * handle. Drawing goes in through command, click and rectangle; entities, view and picture bring
 * the state back. Prompts go to onPrompt first and then to the defaults, which use files, so a
 * test sets both before it starts an action.
 */
#pragma once
// The main window on the started kernel for the drawing-command tests: a user's clicks reach
// the kernel through UIOperation on the window's cell as the canvas sends them; results are
// read from the kernel's records and the canvas's pixels. Every prompt is answered here.
#include <gtest/gtest.h>

#include "kernel/files/FilesTestHelpers.h"
#include "kernel/files/RecordingDataFileListener.h"

#include "editor/CellReferenceWidget.h"
#include "editor/CellTabWidget.h"
#include "editor/ChunkManagerWidget.h"
#include "editor/DMarkSelection.h"
#include "editor/DsaveMark.h"
#include "editor/EntityOperationMgr.h"
#include "editor/ImportBMPWidget.h"
#include "editor/LayerManagerPanel.h"
#include "editor/MarkManage.h"
#include "editor/MatrixCopyWidget.h"
#include "editor/PropertyPanelBase.h"
#include "editor/WorkareaWidget.h"
#include "entity/EntityStruct.h"
#include "exposure/ArbtraForm.h"
#include "exposure/EDFExportPanel.h"
#include "files/BmpImage.h"
#include "jobs/SelectGetMarkLayerPanel.h"
#include "foundation/SystemConfig.h"
#include "interface/EntityOperationInterface.h"
#include "shell/FuncModuleMgr.h"
#include "shell/MarkFileManage.h"
#include "shell/MyMdiWindow.h"
#include "shell/OperateManager.h"
#include "shell/TravineMain.h"
#include "support/KernelRecords.h"
#include "support/UiHost.h"
#include "DrawSurface.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMdiArea>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <filesystem>
#include <memory>

namespace drawtest {

using namespace Travine;
using travine::test::PromptRecorder;
using travine::test::UiHost;
namespace fs = std::filesystem;

// Upper limit in milliseconds for work that ends in the event loop. A wait returns as soon as its
// condition holds, so the full time is spent only when a test fails.
constexpr int kWaitMs = 20000;

class DrawCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        travine::test::EnsureUiApplication();
        host = std::make_unique<UiHost>();
        window = std::make_unique<TravineMain>();
        ASSERT_EQ(window->initCode(), 0) << host->kernelLog();
        window->show();
        QApplication::setActiveWindow(window.get());
        mgr = OperateManager::instance();
        // The space and the non-ASCII letter pass into each path built from dir, so the file code
        // is run on such names.
        dir = host->folder().path() / "work dir ü";
        fs::create_directories(dir);
        // The handler reads onPrompt and files when the prompt comes up, so a test can change them
        // between two actions. An empty optional from onPrompt leads on to the defaults.
        prompts.answer([this](const PromptRequest& r) {
            if (onPrompt) {
                if (auto answer = onPrompt(r))
                    return *answer;
            }
            // An empty list stands for a cancelled file dialog, which is how each test starts.
            if (r.kind == PromptKind::OpenFile || r.kind == PromptKind::SaveFile)
                return PromptAnswer::Files(files);
            // Zero is QDialog::Rejected, so the dialog ends as if dismissed.
            if (r.kind == PromptKind::Dialog)
                return PromptAnswer::Result(0);
            // Unsaved drawings are dropped when the case closes the window.
            if (r.buttons & QMessageBox::Discard)
                return PromptAnswer::Button(QMessageBox::Discard);
            return PromptAnswer::Button(QMessageBox::Ok);
        });
    }
    void TearDown() override
    {
        // Closing can still raise the question about unsaved drawings, so this must come while the
        // prompt handler works; afterwards the manager must hold no document.
        if (window)
            window->close();
        EXPECT_TRUE(mgr->objects().empty());
        window.reset();
        // Objects released with deleteLater die only when this event is delivered, and no event
        // loop runs here to do it. It has to happen before the host goes.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        travine::test::ForgetKernelRecordsOfTheCase();
        host.reset();
    }

    std::vector<std::string> boxes() const { return prompts.messageBoxes(); }
    bool waitForBoxes(size_t count)
    {
        // Passes with more boxes than asked for, so a caller who cares about surplus ones checks
        // the list itself.
        return QTest::qWaitFor([&] { return boxes().size() >= count; }, kWaitMs);
    }
    QString warningText() const
    {
        // A hidden label may still hold an old text; it counts as no warning, which is what makes
        // hideWarning work as a reset.
        auto* label = window->mdiArea()->findChild<QLabel*>(QString::fromLatin1(FuncModuleMgr::kWarningLabelName));
        return label && label->isVisible() ? label->text() : QString();
    }
    void hideWarning() const
    {
        if (auto* label = window->mdiArea()->findChild<QLabel*>(QString::fromLatin1(FuncModuleMgr::kWarningLabelName)))
            label->hide();
    }

    // A new drawing in front; its canvas.
    CellTabWidget* newDrawing()
    {
        window->newFile();
        CellTabWidget* canvas = mgr->activeCanvas();
        EXPECT_NE(canvas, nullptr);
        if (canvas) {
            // The size is set before the fits are awaited, so the view a test starts from belongs
            // to this size.
            canvas->parentWidget()->resize(840, 660);
            QCoreApplication::processEvents();
            // The window's first fit changes the view and the kernel's command: let it run first.
            EXPECT_TRUE(QTest::qWaitFor([] { return CellTabWidget::pendingFits() == 0; }, 20000));
        }
        return canvas;
    }
    std::shared_ptr<CCellView> view(CellTabWidget* canvas) const
    {
        return CEntityOperationMgr::GetInstance()
            ->GetEntityOperationObject(uint32_t(canvas->documentId()))
            ->GetCellView(uint32_t(canvas->cellHandle()));
    }
    std::vector<std::unique_ptr<STRUCT_ENTITY>> entities(CellTabWidget* canvas) const
    {
        // Collects clones, so the result stays readable after the kernel changes or deletes the
        // originals. Later edits show only in a new call.
        std::vector<std::unique_ptr<STRUCT_ENTITY>> out;
        CEntityOperationMgr::GetInstance()
            ->GetEntityOperationObject(uint32_t(canvas->documentId()))
            ->GetEntityDataMgr()
            ->ReadCell(uint32_t(canvas->cellHandle()), [&](const STRUCT_CELL& c) {
                for (const auto& e : c.EntityList)
                    out.push_back(CloneEntity(e.get()));
            });
        return out;
    }
    // A left click as the canvas sends it.
    bool click(CellTabWidget* canvas, int x, int y) const
    {
        // Goes straight to the kernel interface and sends no Qt mouse event, so the canvas's own
        // mouse handling does not run.
        UIOperationParam p;
        p.m_sOperationType = UI_LBUTTON_DOWN;
        p.m_iPosX = x;
        p.m_iPosY = y;
        return CTravineEntityOperationInterface::GetInstance()->UIOperation(
            uint32_t(canvas->documentId()), uint32_t(canvas->cellHandle()), canvas->surface(),
            platform::SurfaceRect{0, 0, canvas->width(), canvas->height()}, p);
    }
    bool command(CellTabWidget* canvas, uint32_t code) const
    {
        return CTravineEntityOperationInterface::GetInstance()->SetCommand(
            uint32_t(canvas->documentId()), uint32_t(canvas->cellHandle()), canvas->surface(),
            platform::SurfaceRect{0, 0, canvas->width(), canvas->height()}, code);
    }
    void rectangle(CellTabWidget* canvas, QPoint a, QPoint b) const
    {
        // Starts the rectangle command and clicks two opposite corners in canvas pixels; the size
        // in the drawing depends on the scale at that moment. A failed ASSERT leaves only this
        // helper, not the calling test.
        ASSERT_TRUE(command(canvas, 4));
        ASSERT_TRUE(click(canvas, a.x(), a.y()));
        ASSERT_TRUE(click(canvas, b.x(), b.y()));
    }
    // The kernel's current picture of the cell, drawn now.
    static QImage picture(CellTabWidget* canvas)
    {
        canvas->doPaint();
        return canvas->grab().toImage();
    }
    // Pixels of the picture that are not white.
    static int inked(const QImage& image)
    {
        // Anything but pure white counts, grid pixels too, so callers subtract the count of a
        // picture without the shape.
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                n += image.pixel(x, y) != qRgb(255, 255, 255);
        return n;
    }

    // Declared before window, because members are destroyed in reverse order and the window needs
    // the host.
    std::unique_ptr<UiHost> host;
    std::unique_ptr<TravineMain> window;
    // Borrowed from OperateManager::instance(), not owned.
    OperateManager* mgr = nullptr;
    fs::path dir;
    PromptRecorder prompts;
    std::function<std::optional<PromptAnswer>(const PromptRequest&)> onPrompt;
    // Answer for open and save dialogs alike, so it has to be set anew between opening one file
    // and saving another.
    QStringList files;
};

}  // namespace drawtest
