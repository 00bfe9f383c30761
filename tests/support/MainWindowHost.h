#pragma once
// The main window started on mockrig's peers, as the calibration and shell tests use it:
//
//   MainWindowOnPeers   the few values that vary (image side, peer speed, stage, extra keys, a
//                       specimen for the scan source); start() makes the UiHost, loads the
//                       specimen, constructs TravineMain, checks its start, makes the stage
//                       driver's moves immediate and shows the window
//   StopMainWindow      the window (and with it the kernel) goes, the process-wide image
//                       settings are put back, then the host goes
//   Images() Marks() Mgr()   the kernel facades and the function-module manager
//   PeerLogCount        how many of the peers' log lines start with a fragment
//   TwoAutomaticMarks   the kernel's mark field: two automatic 64-pixel marks
//   BrightestColumnAndRow   where a picture's bright cross runs
//
// Header-only: it needs the main program's UI library, which only the UI tests link.

#include "PeerHost.h"
#include "ScanSource.h"
#include "interface/MarkFieldInterface.h"
#include "interface/WriteFieldImageInterface.h"
#include "shell/FuncModuleMgr.h"
#include "shell/TravineMain.h"
#include "stage/StageControlMgr.h"
#include "support/KernelRecords.h"
#include "support/UiHost.h"

#include <QImage>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace travine::test {

inline Travine::CTravineWriteFieldImageInterface* Images() { return Travine::CTravineWriteFieldImageInterface::GetInstance(); }
inline Travine::CTravineMarkFieldInterface* Marks() { return Travine::CTravineMarkFieldInterface::GetInstance(); }
inline FuncModuleMgr* Mgr() { return FuncModuleMgr::instance(); }

// Destroys the window (which stops the kernel), puts back what the case changed of the
// process-wide image settings, then destroys the host. Either may be null.
inline void StopMainWindow(std::unique_ptr<UiHost>& host, std::unique_ptr<TravineMain>& window) {
    const bool started = window != nullptr;
    window.reset();
    if (started) ForgetKernelRecordsOfTheCase();
    host.reset();
}

struct MainWindowOnPeers {
    std::string resolution = "64";  // ScanImage/Resolution: the side of field images in pixels
    double peerSpeedFactor = 100.0;
    // false: the workstage model off and the stage driver's simulated steps without waiting.
    bool stageOn = false;
    IniKeys keys{};  // further System.ini keys
    // When set, the scan source shows it as one 1000 um tile without noise (2 um a pixel for a
    // 500-pixel picture; the field image's sub-field has its lower left corner at the tile's
    // centre and is 100 um wide).
    QImage specimen{};

    UiHostOptions hostOptions() const {
        UiHostOptions o;
        o.peerSpeedFactor = peerSpeedFactor;
        o.keys = keys;
        o.keys["ScanImage/Resolution"] = resolution;
        o.keys["ScanImage/ADCBit"] = "3";
        if (!stageOn) o.keys["Workstage/OpenWorkstageModel"] = "0";
        return o;
    }

    // Replaces host and window; the window is destroyed first. Failures carry the kernel log.
    ::testing::AssertionResult start(std::unique_ptr<UiHost>& host, std::unique_ptr<TravineMain>& window) const {
        StopMainWindow(host, window);
        host = std::make_unique<UiHost>(hostOptions());
        if (!specimen.isNull()) {
            const QString path = QString::fromStdString(host->programDir() + "specimen.png");
            if (!specimen.save(path)) return ::testing::AssertionFailure() << "cannot save " << path.toStdString();
            bool loaded = false;
            host->peers().runOnPeerThread([&](mockrig::SimulatorPeers& p) {
                loaded = p.scanSource.loadImage(path);
                p.scanSource.setGrid(1, 1);
                p.scanSource.setTileSize(1000, 1000);
                p.scanSource.setNoise(0);
            });
            if (!loaded) return ::testing::AssertionFailure() << "the scan source refused " << path.toStdString();
        }
        window = std::make_unique<TravineMain>();
        if (window->initCode() != 0)
            return ::testing::AssertionFailure() << "initCode " << window->initCode() << "\n" << host->kernelLog();
        if (!stageOn) Travine::CStageControlMgr::GetInstance()->SetSimulatedStepTime(0);
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get())) return ::testing::AssertionFailure() << "the window never showed";
        return ::testing::AssertionSuccess();
    }
};

inline long PeerLogCount(UiHost& host, const char* fragment) {
    long n = 0;
    for (const QString& line : host.peers().logLines()) n += line.startsWith(QLatin1String(fragment));
    return n;
}

// Waits up to 10 s for the count to become n.
inline bool PeerLogCountBecomes(UiHost& host, const char* fragment, long n) {
    return QTest::qWaitFor([&] { return PeerLogCount(host, fragment) == n; }, 10000);
}

// Only the first two directions switched on, 64 x 64 pixels, created automatically (the scans
// pause for the operator).
inline ::testing::AssertionResult TwoAutomaticMarks() {
    Travine::MarkCreateParam p;
    Marks()->GetMarkFieldCreateParam(&p);
    std::fill(std::begin(p.Switch), std::end(p.Switch), uint8_t(0));
    p.Switch[0] = p.Switch[1] = 1;
    p.ResolutionU = p.ResolutionV = 64;
    Marks()->SetMarkFieldCreateParam(p);
    const int created = Marks()->AutoCreateMarkField(2);
    if (created != 1) return ::testing::AssertionFailure() << "AutoCreateMarkField gave " << created;
    return ::testing::AssertionSuccess();
}

// The column and the row with the largest sums of grey.
inline QPoint BrightestColumnAndRow(const QImage& picture) {
    std::vector<double> columns(picture.width()), rows(picture.height());
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            columns[x] += qGray(picture.pixel(x, y));
            rows[y] += qGray(picture.pixel(x, y));
        }
    return QPoint(int(std::max_element(columns.begin(), columns.end()) - columns.begin()),
                  int(std::max_element(rows.begin(), rows.end()) - rows.begin()));
}

}  // namespace travine::test
