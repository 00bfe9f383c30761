#pragma once
// The calibration panels' test host: the UI host (program folder, prompt recorder, mockrig's
// pattern generator in-process) with the kernel started on it, and a few ways to look at what
// the pattern generator peer received.

#include "FieldGeometry.h"
#include "PeerHost.h"
#include "ScanSource.h"
#include "interface/InitInterface.h"
#include "support/UiHost.h"

#include <QCoreApplication>
#include <QWidget>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>

namespace calibrationtest {

// Polls the condition, running the GUI thread's events in between.
inline bool WaitUntil(const std::function<bool()>& condition, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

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
        host.reset();
    }

    // Lines of the peers' log that contain the fragment.
    int PeerLines(const char* fragment) const {
        int n = 0;
        for (const QString& line : host->peers().logLines()) n += line.contains(QLatin1String(fragment));
        return n;
    }
    bool PeerLinesReach(const char* fragment, int count) const {
        return WaitUntil([&] { return PeerLines(fragment) >= count; }, 5000);
    }
    // The pattern generator's field geometry (corrections, park positions) as it stands now.
    mockrig::FieldGeometry PeerGeometry() {
        mockrig::FieldGeometry g;
        host->peers().runOnPeerThread([&](mockrig::SimulatorPeers& p) { g = p.scanSource.geometry(); });
        return g;
    }

    // Waits until the pattern generator's field geometry satisfies the condition.
    bool PeerReaches(const std::function<bool(const mockrig::FieldGeometry&)>& condition) {
        return WaitUntil([&] { return condition(PeerGeometry()); }, 5000);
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
