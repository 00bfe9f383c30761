#pragma once
// The exposure dialogs' tests run on the started kernel (temporary program folder, mockrig's
// peers in-process), with every prompt answered and recorded and a listener registered with the
// event relay that counts parameter updates.
#include <gtest/gtest.h>

#include "exposure_db/ExposureGraphicDao.h"
#include "exposure_db/ExposureLayerDao.h"
#include "exposure_db/ExposureMainFieldDao.h"
#include "exposure_db/ExposureSubFieldDao.h"
#include "interface/InitInterface.h"
#include "shell/EventDispatch.h"
#include "support/UiHost.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace exposuretest {

constexpr uint64_t kSub = 100000000;  // 100 um in picometres

// A layer in the exposure database: one main field of side x side sub fields, each holding the
// given number of rectangles.
inline void MakeLayer(uint64_t layerId, int shapes, int side = 1) {
    using namespace Travine;
    ExposureLayerTable layer;
    layer.layerId = layerId;
    layer.layerName = "L" + std::to_string(layerId);
    layer.dataUnit = "PM";
    layer.chipSizeX = layer.chipSizeY = kSub * uint64_t(side);
    layer.mainSizeX = layer.mainSizeY = kSub * uint64_t(side);
    layer.subSizeX = layer.subSizeY = kSub;
    layer.mainBitNum = 20;
    layer.subBitNum = 16;
    ASSERT_TRUE(ExposureLayerDao::GetInstance()->Insert(layer));
    ExposureMainFieldTable m;
    m.layerId = layerId;
    m.sizeX = m.sizeY = kSub * uint64_t(side);
    ASSERT_TRUE(ExposureMainFieldDao::GetInstance()->Insert(m));
    m.id = uint64_t(*m.lastInsertedRowID);
    for (int i = 0; i < side * side; ++i) {
        ExposureSubFieldTable s;
        s.layerId = layerId;
        s.mainId = m.id;
        s.rowIndex = uint64_t(i / side);
        s.colIndex = uint64_t(i % side);
        s.startX = uint64_t(i % side) * kSub;
        s.startY = uint64_t(i / side) * kSub;
        s.sizeX = s.sizeY = kSub;
        ASSERT_TRUE(ExposureSubFieldDao::GetInstance()->Insert(s));
        s.id = uint64_t(*s.lastInsertedRowID);
        std::vector<ExposureGraphicTable> rects;
        for (int k = 0; k < shapes; ++k) {
            ExposureGraphicTable g;
            g.layerId = layerId;
            g.mainId = m.id;
            g.subId = s.id;
            g.type = 0xA011;
            g.dose = 100;
            g.X1 = g.Y1 = uint32_t(1000 * k);
            g.X2 = g.Y2 = uint32_t(1000 * k + 500);
            rects.push_back(g);
        }
        ASSERT_TRUE(ExposureGraphicDao::GetInstance()->InsertBatch(rects));
    }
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
