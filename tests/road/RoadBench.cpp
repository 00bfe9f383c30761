// The road on a layer of more than 10^5 shapes: open the GDSII layout, convert its first layer
// and expose it on the simulator's peers (started in-process, exposure time divided by 100),
// through the facades. Prints the time of each stage and the
// records per second of the exposure; when given the path of pglink_bench, runs it and sets
// the exposure's rate against its raw loopback TCP figure.
//
//   road_bench [path/to/pglink_bench]
#include "RoadSupport.h"

#include "exposure_db/ExposureGraphicDao.h"
#include "exposure_db/ExposureMainFieldDao.h"
#include "exposure_db/ExposureSubFieldDao.h"
#include "foundation/FileHelpers.h"

#include "PeerHost.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double Seconds(Clock::time_point from)
{
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// The records per second of pglink_bench's "rawtcp" line, or 0.
double RawLoopbackRate(const std::string& program)
{
    FILE* out = ::popen(("'" + program + "'").c_str(), "r");
    if (!out)
        return 0;
    double rate = 0;
    char line[512];
    while (std::fgets(line, sizeof line, out)) {
        std::fputs(line, stdout);
        const std::string text(line);
        if (text.rfind("rawtcp", 0) != 0)
            continue;
        const size_t at = text.find(" records/s");
        const size_t from = text.rfind(", ", at);
        if (at != std::string::npos && from != std::string::npos)
            rate = std::strtod(text.c_str() + from + 2, nullptr);
    }
    ::pclose(out);
    return rate;
}

int Fail(const std::string& step, const std::string& what)
{
    std::fprintf(stderr, "road_bench: %s: %s\n", step.c_str(), what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    // 5 x 4 arrays of 80 x 80 leaves at 5 um: 128000 squares of 2 um on the first layer (and
    // as many smaller boxes on the second) over 2.0 x 1.6 mm, cut into 4 x 4 main fields of
    // 500 um with 2 x 2 sub fields each. Leaves never straddle a field border.
    constexpr uint32_t kLayer = road::kFirstLayerId;
    constexpr double kMainField = 500000, kSubField = 250000;
    road::LayoutPlan plan;
    plan.topColumns = 5;
    plan.topRows = 4;
    plan.topPitch = 400000;
    plan.midColumns = 80;
    plan.midRows = 80;
    plan.midPitch = 5000;
    plan.midOrigin = 1500;
    plan.leafSide = 2000;
    plan.topShapes = false;

    travine::test::TempDir dir("road-bench");
    Travine::SetAppDirectoryForTesting(dir.dirText());
    mockrig::PeerHost host;
    mockrig::PeerHostOptions peerOptions;
    peerOptions.speedFactor = 100;
    const mockrig::PeerPorts ports = host.startPeers(peerOptions);
    if (!ports.ok)
        return Fail("peers", ports.error.toStdString());
    dir.writeFile("System/System.ini", road::RoadIni(ports.trvPort, ports.galilPort));
    const std::string gds = (dir.path() / "road.gds").string();
    if (!road::WriteLayout(gds, plan))
        return Fail("layout", "not written");

    Travine::CTravineInitInterface kernel;
    if (const uint16_t code = kernel.Init(); code != Travine::TRAVINE_INIT_OK)
        return Fail("start-up", "code " + std::to_string(code));
    int rc = 0;
    {
        road::Road run;
        run.conversionWait = std::chrono::minutes(30);
        road::SetStageSpeeds(5000);
        auto t = Clock::now();
        std::string error = run.Open(gds, "TOP");
        const double openSec = Seconds(t);
        t = Clock::now();
        if (error.empty())
            error = run.Convert(kLayer, plan.topColumns * double(plan.topPitch), plan.topRows * double(plan.topPitch),
                                kMainField, kSubField);
        const double convertSec = Seconds(t);
        t = Clock::now();
        if (error.empty())
            error = run.Start(kLayer);
        if (error.empty() && !run.exposure->events.WaitFor(road::kTipFinished, 1, std::chrono::minutes(20)))
            error = "the exposure did not finish";
        const double exposeSec = Seconds(t);
        if (!error.empty()) {
            rc = Fail("road", error);
        } else {
            const int64_t records = Travine::ExposureGraphicDao::GetInstance()->CountByLayer(kLayer);
            const int64_t subFields = Travine::ExposureSubFieldDao::GetInstance()->CountByLayer(kLayer);
            const double rate = double(records) / exposeSec;
            std::printf("road  layout of %lld shapes on the converted layer (and as many on the other)\n",
                        (long long)road::FirstLayerShapes(plan));
            std::printf("road  open %.3f s, convert %.3f s, expose %.3f s (%lld records in %lld sub fields, "
                        "%d figures drawn)\n",
                        openSec, convertSec, exposeSec, (long long)records, (long long)subFields,
                        int(host.exposedShapes().size()));
            const Travine::ExposureWorkerTimings waits;
            std::printf("road  exposure %.0f records/s (fixed waits in it: %lld sub fields x %u ms settle, "
                        "%lld field steps polled every %u ms, replies polled every %u ms)\n",
                        rate, (long long)subFields, waits.DwellSettleMs,
                        (long long)Travine::ExposureMainFieldDao::GetInstance()->GetMainFields(kLayer).size() - 1,
                        waits.StagePollMs, waits.ReplyPollMs);
            if (argc > 1) {
                const double raw = RawLoopbackRate(argv[1]);
                if (raw > 0)
                    std::printf("road  exposure rate is %.4f%% of the raw loopback rate (%.0f records/s)\n",
                                100.0 * rate / raw, raw);
            }
        }
    }
    kernel.UnInit();
    host.stopPeers();
    Travine::SetAppDirectoryForTesting("");
    return rc;
}
