#pragma once
// The calibration panels' test host: the UI host (program folder, prompt recorder, mockrig's
// pattern generator in-process) with the kernel started on it, and a few ways to look at what
// the pattern generator peer received.

#include "FieldGeometry.h"
#include "PeerHost.h"
#include "ScanSource.h"
#include "interface/InitInterface.h"
#include "support/KernelRecords.h"
#include "support/UiHost.h"

#include <QCoreApplication>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

namespace calibrationtest {

// Runs the GUI thread's events until the condition holds (true) or the bound has passed.
inline bool WaitUntil(const std::function<bool()>& condition, int ms = 20000) { return QTest::qWaitFor(condition, ms); }

template <typename T>
T* Child(QWidget* w, const char* name) {
    T* child = w->findChild<T*>(QLatin1String(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
}

class KernelHost : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_unique<travine::test::UiHost>();
        kernel = std::make_unique<Travine::CTravineInitInterface>();
        ASSERT_EQ(kernel->Init(), 0) << host->kernelLog();
    }
    void TearDown() override {
        QCoreApplication::processEvents();
        if (kernel) kernel->UnInit();
        kernel.reset();
        travine::test::ForgetKernelRecordsOfTheCase();
        host.reset();
    }

    // Lines of the peers' log that contain the fragment.
    int PeerLines(const char* fragment) const {
        int n = 0;
        for (const QString& line : host->peers().logLines()) n += line.contains(QLatin1String(fragment));
        return n;
    }
    bool PeerLinesReach(const char* fragment, int count) const {
        return WaitUntil([&] { return PeerLines(fragment) >= count; });
    }
    // The pattern generator's field geometry (corrections, park positions) as it stands now.
    mockrig::FieldGeometry PeerGeometry() {
        mockrig::FieldGeometry g;
        host->peers().runOnPeerThread([&](mockrig::SimulatorPeers& p) { g = p.scanSource.geometry(); });
        return g;
    }

    // Waits until the pattern generator's field geometry satisfies the condition.
    bool PeerReaches(const std::function<bool(const mockrig::FieldGeometry&)>& condition) {
        return WaitUntil([&] { return condition(PeerGeometry()); });
    }
    bool PeerScales(mockrig::FieldKind kind, double x, double y) {
        return PeerReaches([&](const mockrig::FieldGeometry& g) {
            return std::abs(g.correction(kind).scaleX - x) < 1e-3 && std::abs(g.correction(kind).scaleY - y) < 1e-3;
        });
    }

    std::unique_ptr<travine::test::UiHost> host;
    std::unique_ptr<Travine::CTravineInitInterface> kernel;
    // Information boxes are acknowledged; the reset question gets resetAnswer.
    QMessageBox::StandardButton resetAnswer = QMessageBox::Ok;
    travine::test::PromptRecorder prompts{[this](const PromptRequest& r) {
        return PromptAnswer::Button(r.buttons.testFlag(QMessageBox::Cancel) ? resetAnswer : QMessageBox::Ok);
    }};
};

}  // namespace calibrationtest
