// The event relay without a started kernel: every callback's route, the requester flag, the
// listener registry, and deliveries from kernel threads while the GUI thread sets, removes and
// destroys listeners (run this one under TSan and ASan too).
#include <gtest/gtest.h>

#include "RelayRecorder.h"
#include "exposure/ExposureControl.h"
#include "exposure/ScanFieldAdjust.h"
#include "calibration/ScanFieldAdjustPanel.h"
#include "exposure/ExposureSettingPanel.h"
#include "support/ExposurePanelProbe.h"
#include "shell/EventDispatch.h"
#include "support/UiHost.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <atomic>
#include <functional>
#include <thread>

namespace {

using relaytest::Call;
using relaytest::Journal;
using relaytest::Recorder;
using relaytest::Whos;

// EventDispatch::instance() hands out one shared relay, so whatever a case registers or sets there
// would still be in place for a later case in the same process. The fixture therefore fills the
// slots before a case and empties them after it. The relay is given raw pointers to the recorders,
// which belong to the fixture and die with it.
class EventDispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        relay = EventDispatch::instance();
        relay->setOverlayScanFieldListener(&overlayScan);
        relay->setScanFieldListener(&panelScan);
        relay->setOverlayExposureListener(&overlayExposure);
        relay->setExposureListener(&panelExposure);
        relay->setArbtraExposureListener(&arbtra);
        // The argument is the new value of the requester flag, not a request to clear it: false
        // makes the panel the requester, true the overlay.
        relay->ResetExposureFlag(false);
    }
    // Some cases also call this themselves to start with empty slots, and it then runs a second
    // time at their end. That works because removing a listener that is not in its slot changes
    // nothing.
    void TearDown() override {
        relay->removeOverlayScanFieldListener(&overlayScan);
        relay->removeScanFieldListener(&panelScan);
        relay->removeOverlayExposureListener(&overlayExposure);
        relay->removeExposureListener(&panelExposure);
        relay->removeArbtraExposureListener(&arbtra);
        relay->ResetExposureFlag(false);
    }

    EventDispatch* relay = nullptr;
    // Must stay above the recorders: members are initialised in declaration order, and each
    // recorder is built with this pointer. Sharing one journal is what makes the order of calls
    // across different recipients visible.
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    Recorder overlayScan{"overlayScan", journal};
    Recorder panelScan{"panelScan", journal};
    Recorder overlayExposure{"overlayExposure", journal};
    Recorder panelExposure{"panelExposure", journal};
    Recorder arbtra{"arbtra", journal};
};

// Table-driven: each row sets the requester flag, raises one callback on the relay and compares
// who was reached, in what order and with what text.
TEST_F(EventDispatchTest, EveryCallbackReachesItsListenersInOrderWithItsValues) {
    struct Case {
        const char* name;
        bool overlayRequest;
        std::function<void(EventDispatch*)> raise;
        std::vector<std::string> expected;  // recipients in order
        // Compared with the entry of each recipient, so a row with two recipients expects both to
        // see the same text.
        std::string text;                   // what each recipient saw
    };
    // Rows that come in pairs differ in the flag. Tips and progress change recipient with it,
    // while the scan-field parameter and the parameter update keep the same two recipients in the
    // same order. In the progress row, 70000 and -6 guard the argument types: cut to 16 bits,
    // 70000 would arrive as 4464, and an unsigned type would lose the minus sign.
    const Case cases[] = {
        {"scan-field param", false, [](EventDispatch* r) { r->UpdateScanFieldAdjustParamEvent("M1\r\nM2\r\n"); },
         {"overlayScan", "panelScan"}, "M1\r\nM2\r\n"},
        {"scan-field param, overlay asked", true, [](EventDispatch* r) { r->UpdateScanFieldAdjustParamEvent("x"); },
         {"overlayScan", "panelScan"}, "x"},
        {"beam park", true, [](EventDispatch* r) { r->UpdateBeamParkPositionEvent(); }, {"panelScan"}, ""},
        {"param update", false, [](EventDispatch* r) { r->ExposureUIParamUpdateEvent(); },
         {"panelExposure", "overlayExposure"}, ""},
        {"param update, overlay asked", true, [](EventDispatch* r) { r->ExposureUIParamUpdateEvent(); },
         {"panelExposure", "overlayExposure"}, ""},
        {"EDF over", true, [](EventDispatch* r) { r->TRV2EDFOverEvent(); }, {"panelExposure"}, ""},
        {"tip, panel asked", false, [](EventDispatch* r) { r->ExposureTipEvent("曝光开始"); }, {"panelExposure"},
         "曝光开始"},
        {"tip, overlay asked", true, [](EventDispatch* r) { r->ExposureTipEvent("曝光开始"); }, {"overlayExposure"},
         "曝光开始"},
        {"progress, panel asked", false,
         [](EventDispatch* r) { r->ExposureProgressEvent(1, 2, 3, 4, 70000, -6, 7, 8, 9, 10); }, {"panelExposure"},
         "1,2,3,4,70000,-6,7,8,9,10"},
        {"progress, overlay asked", true,
         [](EventDispatch* r) { r->ExposureProgressEvent(1, 2, 3, 4, 5, 6, 7, 8, 9, 10); }, {"overlayExposure"},
         "1,2,3,4,5,6,7,8,9,10"},
        {"field change", false, [](EventDispatch* r) { r->ExposureFieldChangeEvent(1, -2, 3, 4); },
         {"overlayExposure"}, "1,-2,3,4"},
        {"EDF export message", true,
         [](EventDispatch* r) { r->EDFExportMsgEvent("转换", "sub", "flag", true, 50, 3, 7); }, {"panelExposure"},
         "转换|sub|flag|1,50,3,7"},
        {"arbitrary curve", false, [](EventDispatch* r) { r->ArbtraExposureOverEvent(true, 3); }, {"arbtra"}, "1,3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the entries of the previous row would be counted as recipients of this one.
        journal->clear();
        relay->ResetExposureFlag(c.overlayRequest);
        EXPECT_EQ(relay->overlayRequest(), c.overlayRequest);
        c.raise(relay);
        const std::vector<Call> calls = journal->calls();
        EXPECT_EQ(Whos(calls), c.expected);
        for (const Call& call : calls) {
            EXPECT_EQ(call.text, c.text);
            // Delivery is a direct call on the raising thread, with no queue in between. A
            // listener with widgets has to move to the GUI thread by itself.
            EXPECT_EQ(call.thread, std::this_thread::get_id());
        }
    }
}

TEST_F(EventDispatchTest, RequesterFlagDropsHandsBackAndEmptySlotsDropQuietly) {
    // The overlay asked but has no listener: nobody, not even the panel.
    relay->removeOverlayExposureListener(&overlayExposure);
    // panelExposure is still registered, so the empty journal below shows that the relay does not
    // fall back to the panel when the requester's slot is empty.
    relay->ResetExposureFlag(true);
    relay->ExposureTipEvent("曝光结束");
    relay->ExposureProgressEvent(1, 1, 1, 1, 1, 1, 1, 1, 1, 1);
    EXPECT_TRUE(journal->calls().empty());

    // An overlay listener that hands the exposure back inside its handler: the panel gets the
    // same event right after it, and the relay is called again on the delivering thread.
    struct HandBack : Recorder {
        using Recorder::Recorder;
        // Records first, so the overlay's entry stands ahead of the panel's. The flag is then
        // changed from inside a delivery, which would hang if the relay held a non-recursive lock
        // here that ResetExposureFlag also takes.
        void note(const std::string& what, const std::string& text) override {
            Recorder::note(what, text);
            EventDispatch::instance()->ResetExposureFlag(false);
        }
    } handBack{"overlayExposure", journal};
    relay->setOverlayExposureListener(&handBack);
    relay->ResetExposureFlag(true);
    relay->ExposureTipEvent("t");
    // One tip gives two entries: the flag is true when the overlay is served and false once its
    // handler returns, so the panel is served as well.
    EXPECT_EQ(Whos(journal->calls()), (std::vector<std::string>{"overlayExposure", "panelExposure"}));
    EXPECT_FALSE(relay->overlayRequest());
    // handBack is a local object and TearDown only removes overlayExposure, so without this line
    // the relay would keep a pointer to a dead listener.
    relay->removeOverlayExposureListener(&handBack);

    // No exposure panel: conversion news are dropped.
    journal->clear();
    relay->removeExposureListener(&panelExposure);
    relay->EDFExportMsgEvent(std::string(1000, 'p'), "s", "f", false, 1, 2, 3);
    relay->TRV2EDFOverEvent();
    // This one would also go to the overlay's exposure slot, which has been empty since handBack
    // was removed.
    relay->ExposureUIParamUpdateEvent();
    relay->removeArbtraExposureListener(&arbtra);
    relay->ArbtraExposureOverEvent(false, 1);
    relay->removeScanFieldListener(&panelScan);
    // overlayScan is still registered, so the empty journal also shows that park positions are not
    // passed to the overlay instead.
    relay->UpdateBeamParkPositionEvent();
    EXPECT_EQ(Whos(journal->calls()), (std::vector<std::string>{}));
}

// Runs the same set, replace and remove sequence on each slot. The rule matters when a new
// listener registers before the old one is destroyed: the old one's late removal must not
// unregister its successor.
TEST_F(EventDispatchTest, RemoverClearsOnlyTheListenerItHolds) {
    struct Slot {
        const char* name;
        std::function<void(EventDispatch*, Recorder*)> set;
        std::function<void(EventDispatch*, Recorder*)> remove;
        // Raises an event that reaches the slot under test, which shows from outside who is
        // registered there.
        std::function<void(EventDispatch*)> probe;
    };
    // The parameter event used for the overlay scan-field slot goes to the scan-field panel's slot
    // too. It can serve as a probe only because that other slot is empty at this point.
    const Slot registry[] = {
        {"arbitrary curve", [](EventDispatch* r, Recorder* l) { r->setArbtraExposureListener(l); },
         [](EventDispatch* r, Recorder* l) { r->removeArbtraExposureListener(l); },
         [](EventDispatch* r) { r->ArbtraExposureOverEvent(true, 1); }},
        {"exposure panel", [](EventDispatch* r, Recorder* l) { r->setExposureListener(l); },
         [](EventDispatch* r, Recorder* l) { r->removeExposureListener(l); },
         [](EventDispatch* r) { r->TRV2EDFOverEvent(); }},
        {"overlay exposure", [](EventDispatch* r, Recorder* l) { r->setOverlayExposureListener(l); },
         [](EventDispatch* r, Recorder* l) { r->removeOverlayExposureListener(l); },
         [](EventDispatch* r) { r->ExposureFieldChangeEvent(0, 0, 1, 1); }},
        {"overlay scan field", [](EventDispatch* r, Recorder* l) { r->setOverlayScanFieldListener(l); },
         [](EventDispatch* r, Recorder* l) { r->removeOverlayScanFieldListener(l); },
         [](EventDispatch* r) { r->UpdateScanFieldAdjustParamEvent(""); }},
        {"scan-field panel", [](EventDispatch* r, Recorder* l) { r->setScanFieldListener(l); },
         [](EventDispatch* r, Recorder* l) { r->removeScanFieldListener(l); },
         [](EventDispatch* r) { r->UpdateBeamParkPositionEvent(); }},
    };
    TearDown();  // every slot empty
    Recorder older{"older", journal};
    Recorder newer{"newer", journal};
    Recorder stranger{"stranger", journal};
    for (const Slot& s : registry) {
        SCOPED_TRACE(s.name);
        auto reached = [&] {
            journal->clear();
            s.probe(relay);
            return Whos(journal->calls());
        };
        using Names = std::vector<std::string>;
        EXPECT_EQ(reached(), Names{});
        s.set(relay, &older);
        EXPECT_EQ(reached(), Names{"older"});
        s.set(relay, &newer);  // replaces
        EXPECT_EQ(reached(), Names{"newer"});
        s.remove(relay, &older);  // already replaced: the newer one stays
        s.remove(relay, &stranger);
        s.remove(relay, nullptr);
        EXPECT_EQ(reached(), Names{"newer"});
        s.remove(relay, &newer);
        // Leaving the slot empty matters beyond the check: the three recorders are locals that
        // TearDown does not know about.
        EXPECT_EQ(reached(), Names{});
    }
}

// The panels are the relay's listeners while they live: news from a kernel thread arrive at
// their slots on the GUI thread; once a panel is gone the relay delivers nothing to it.
TEST_F(EventDispatchTest, PanelsListenWhileTheyLive) {
    travine::test::EnsureUiApplication();
    // Takes the fixture's recorders out. Nothing below registers the panels, so the checks hold
    // only if the panels do that themselves when constructed.
    TearDown();
    auto scan = std::make_unique<ScanFieldAdjustPanel>();
    auto exposure = std::make_unique<travine::test::ExposurePanelProbe>();
    // A signal spy is connected directly, so it counts on the emitting thread without an event
    // loop. That is why the count is already 1 before processEvents, while the mark text is still
    // empty.
    QSignalSpy parks(scan.get(), &ScanFieldAdjustPanel::sigUpdateBeamParkPositionEvent);
    std::thread kernelThread([&] {
        relay->UpdateScanFieldAdjustParamEvent("M1\r\n");
        relay->UpdateBeamParkPositionEvent();
        relay->ExposureTipEvent("曝光开始");
    });
    // Joining first makes the spy's count readable here without a race and ensures that all three
    // events have been raised.
    kernelThread.join();
    EXPECT_EQ(parks.count(), 1);
    EXPECT_TRUE(scan->markText().isEmpty());  // not before the GUI thread ran it
    QCoreApplication::processEvents();
    EXPECT_EQ(scan->markText(), "M1\r\n");
    EXPECT_EQ(exposure->lastTip(), "曝光开始");

    // A newer panel replaces the older, whose destruction leaves the newer registered.
    auto newer = std::make_unique<travine::test::ExposurePanelProbe>();
    // The older panel is destroyed while the newer one holds the slot, so its removal must find a
    // different listener there and leave it alone.
    exposure.reset();
    relay->ExposureTipEvent("曝光结束");
    QCoreApplication::processEvents();
    EXPECT_EQ(newer->lastTip(), "曝光结束");
    newer.reset();
    scan.reset();
    // Nothing is compared after this: a delivery to a destroyed panel would show up as a crash or
    // a sanitizer report.
    relay->ExposureTipEvent("曝光结束");
    relay->UpdateBeamParkPositionEvent();
}

// A listener that writes into memory of its own on every call, so a delivery after its
// destruction is a use after free (ASan) and one racing with it a data race (TSan).
class Scribbler : public Travine::ITravineExposureUIEvent,
                  public Travine::ITravineScanFieldAdjustUIEvent,
                  public Travine::ITravineArbtraExposureUIEvent {
public:
    explicit Scribbler(std::atomic<long>& deliveries) : m_deliveries(deliveries), m_cells(16, 0) {}
    void TRV2EDFOverEvent() override { touch(); }
    void ExposureUIParamUpdateEvent() override { touch(); }
    void EDFExportMsgEvent(const std::string& progress, const std::string&, const std::string&, bool, int, int,
                           int) override {
        m_text = progress;
        touch();
    }
    void UpdateScanFieldAdjustParamEvent(const std::string& text) override {
        m_text = text;
        touch();
    }
    void UpdateBeamParkPositionEvent() override { touch(); }
    void ArbtraExposureOverEvent(bool, int frame) override {
        // The frame number picks one of the 16 cells, so frame 17 writes cell 1. The number must
        // not be negative.
        m_cells[size_t(frame) % m_cells.size()] += 1;
        touch();
    }

private:
    void touch() {
        ++m_cells[0];
        // Relaxed order is enough for a plain tally, and it adds no synchronisation between
        // threads that could hide a race on the cells from TSan.
        m_deliveries.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<long>& m_deliveries;
    std::vector<long> m_cells;
    std::string m_text;
};

// Three threads keep raising events while this thread registers, removes and destroys listeners.
// The real check is that no sanitizer reports anything; the count at the end only proves that
// deliveries took place.
TEST_F(EventDispatchTest, KernelThreadsDeliverWhileListenersComeAndGo) {
    TearDown();
    std::atomic<bool> stop{false};
    std::atomic<long> deliveries{0};
    // The kernel's own relays call the relay through the receivers it registered.
    Travine::CExposureControl* exposure = Travine::CExposureControl::GetInstance();
    Travine::CScanFieldAdjust* adjust = Travine::CScanFieldAdjust::GetInstance();
    std::vector<std::thread> kernelThreads;
    kernelThreads.emplace_back([&] {
        while (!stop.load()) {
            exposure->EDFExportMsgEvent("progress text long enough to live on the heap", "sub", "flag", true, 1, 2, 3);
            exposure->TRV2EDFOverEvent();
        }
    });
    kernelThreads.emplace_back([&] {
        for (bool main = false; !stop.load(); main = !main) adjust->SetCurrentFieldType(main);
    });
    kernelThreads.emplace_back([&] {
        for (int frame = 0; !stop.load(); ++frame) EventDispatch::instance()->ArbtraExposureOverEvent(true, frame);
    });

    // Runs at least 3000 rounds and goes on until 1000 deliveries were counted: with 400 after
    // round 3000 it continues. The listeners are new in each round, so a late delivery would hit
    // freed memory.
    for (int round = 0; round < 3000 || deliveries.load() < 1000; ++round) {
        auto exposurePanel = std::make_unique<Scribbler>(deliveries);
        auto scanPanel = std::make_unique<Scribbler>(deliveries);
        auto overlay = std::make_unique<Scribbler>(deliveries);
        auto form = std::make_unique<Scribbler>(deliveries);
        relay->setExposureListener(exposurePanel.get());
        relay->setScanFieldListener(scanPanel.get());
        relay->setOverlayScanFieldListener(overlay.get());
        // The same object sits in two slots, so it must be removed from both before it is
        // destroyed.
        relay->setOverlayExposureListener(overlay.get());
        relay->setArbtraExposureListener(form.get());
        // Gives the other threads a chance to deliver while the slots are filled.
        std::this_thread::yield();
        relay->removeExposureListener(exposurePanel.get());
        // Destruction follows the removal at once, so a remover may return only when no delivery
        // to that listener is still running.
        exposurePanel.reset();
        relay->removeScanFieldListener(scanPanel.get());
        scanPanel.reset();
        relay->removeOverlayScanFieldListener(overlay.get());
        relay->removeOverlayExposureListener(overlay.get());
        overlay.reset();
        relay->removeArbtraExposureListener(form.get());
        form.reset();
        if (round > 200000) break;  // the kernel threads never delivered: fails below
    }
    stop = true;
    // The threads use locals of this case by reference, and destroying a std::thread that is still
    // joinable ends the program.
    for (auto& t : kernelThreads) t.join();
    EXPECT_GE(deliveries.load(), 1000);
}

}  // namespace
