#pragma once
// The exposure dialogs' tests run on the started kernel (temporary program folder, mockrig's
// peers in-process), with every prompt answered and recorded and a listener registered with the
// event relay that counts parameter updates.
#include <gtest/gtest.h>

#include "interface/InitInterface.h"
#include "kernel/exposure_db/ExposureLayerWriter.h"
#include "shell/EventDispatch.h"
#include "shell/TRVTaskHandle.h"
#include "shell/TRVTaskStore.h"
#include "support/KernelRecords.h"
#include "support/UiHost.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace exposuretest {

constexpr uint64_t kSub = travine::test::kLayerSubField;  // 100 um in picometres

// A layer in the exposure database: one main field of side x side sub fields, each holding the
// given number of rectangles.
inline void MakeLayer(uint64_t layerId, int shapes, int side = 1) {
    travine::test::WriteExposureLayer(
        layerId, 1,
        [shapes](int, int) {
            std::vector<Travine::ExposureGraphicTable> rects;
            for (int k = 0; k < shapes; ++k) {
                Travine::ExposureGraphicTable g;
                g.type = 0xA011;
                g.dose = 100;
                g.X1 = g.Y1 = uint32_t(1000 * k);
                g.X2 = g.Y2 = uint32_t(1000 * k + 500);
                rects.push_back(g);
            }
            return rects;
        },
        int64_t(kSub), side);
}

struct UpdateCounter : Travine::ITravineExposureUIEvent {
    void ExposureUIParamUpdateEvent() override { ++updates; }
    std::atomic<int> updates{0};
};

class KernelDialogTest : public ::testing::Test {
protected:
    // peerSpeedFactor divides the simulated exposure times of mockrig's pattern generator.
    void StartKernel(const travine::test::IniKeys& keys = {}, double peerSpeedFactor = 1.0) {
        travine::test::UiHostOptions options;
        options.keys = keys;
        options.peerSpeedFactor = peerSpeedFactor;
        host = std::make_unique<travine::test::UiHost>(options);
        kernel = std::make_unique<Travine::CTravineInitInterface>();
        ASSERT_EQ(kernel->Init(), 0) << host->kernelLog();
        relay = EventDispatch::instance();
        relay->setExposureListener(&counter);
        prompts = std::make_unique<travine::test::PromptRecorder>(
            [](const PromptRequest&) { return PromptAnswer::Button(QMessageBox::Ok); });
    }
    void TearDown() override {
        if (relay) relay->removeExposureListener(&counter);
        QApplication::closeAllWindows();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        prompts.reset();
        if (kernel) kernel->UnInit();
        kernel.reset();
        travine::test::ForgetKernelRecordsOfTheCase();
        host.reset();
    }
    // A dialog as its openers make it: no parent, deleted on close, shown.
    template <typename Dialog>
    QPointer<Dialog> Open() {
        QPointer<Dialog> dialog = new Dialog(nullptr);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowFlags(dialog->windowFlags() | Qt::Dialog);
        dialog->show();
        return dialog;
    }
    // True when the dialog was closed and deleted.
    static bool Gone(const QPointer<QWidget>& dialog) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return dialog.isNull();
    }
    std::vector<PromptRequest> Prompts() const { return prompts->requests(); }

    // A batch run that stays in progress: its one task names a missing layout, so the sequencer
    // halts there until EndBatchRun.
    void StartHaltedBatchRun() {
        TRVTaskStore* store = TRVTaskStore::instance();
        Travine::STRUCT_TRV_TASK_PARAM task;
        task.m_strProjectName = "P";
        task.m_strTRVFilePath = (host->folder().path() / "missing.trv").string();
        store->m_tasks = {task};
        store->m_iCurrentIndex = 0;
        TRVTaskHandle::instance()->slotTaskStart();
        ASSERT_TRUE(TRVTaskHandle::instance()->isRunning());
    }
    static void EndBatchRun() {
        TRVTaskHandle* sequencer = TRVTaskHandle::instance();
        sequencer->slotStopAllTask();
        TRVTaskStore::instance()->m_tasks.clear();
        sequencer->slotTaskStart();
        EXPECT_FALSE(sequencer->isRunning());
    }

    std::unique_ptr<travine::test::UiHost> host;
    std::unique_ptr<Travine::CTravineInitInterface> kernel;
    EventDispatch* relay = nullptr;
    UpdateCounter counter;
    std::unique_ptr<travine::test::PromptRecorder> prompts;
};

template <typename T>
T* Child(QWidget* parent, const char* name) {
    T* child = parent->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
}

}  // namespace exposuretest
