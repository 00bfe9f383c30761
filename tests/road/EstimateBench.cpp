// The exposure-time estimate against the time a job really takes on the simulator's peers: a
// layer of K x K main fields with the same content in every field is converted and exposed
// through the facades (settings as shipped: the Galil ramp, the stage panel's speed bands,
// the job's waits), its estimate taken from the statistics files the conversion wrote, as the
// exposure dialog and the task editor take it. Prints the estimate's terms, the time measured,
// their ratio, the time still needed as the task window shows it when half the sub fields are
// sent against the time the job really took from there, the part of the time the job's own
// waits account for, and both figures scaled to a layer of 51 x 51 fields with the same
// per-field content (the estimate from 51 x 51 statistics files with the counts of an average
// field of the layer beside its first field's EDF file, the time as K x K fields' time per
// field).
//
// Without arguments it runs the two cases below, each in a process of its own, and fails when
// one takes more than 1.5 times its estimate or less than its estimate over 1.5, or when the
// time still needed at half-way is off by more than that:
//   sparse: 2 x 2 main fields of 200 um, sub fields of 20 um (400), 4 squares in each;
//   dense:  the same fields, 100 squares in each sub field.
// The squares are 0.16 um wide: 105 pixels at the shipped area step and dwell, 0.85 ms of beam.
// The simulator draws every figure for its dwell time but at least 1 ms and a packet for at least
// 8 ms whatever its size, where a machine takes its pixels' dwell: only with figures of about a
// millisecond do the two agree, and only then does the run measure the estimate (larger ones
// the simulator draws far faster than any machine could).
//
//   estimate_bench [fields per side=3] [main field um=1000] [sub field um=100]
//                  [leaves per sub field side=2] [stage speed um/s, 0: the panel's bands=0]
//                  [simulator speed factor=1] [leaf side um=1]
#include "RoadSupport.h"

#include "exposure/ExposureTimeCompute.h"
#include "jobs/TrvTaskExecProgress.h"
#include "exposure_db/ExposureGraphicDao.h"
#include "exposure_db/ExposureMainFieldDao.h"
#include "exposure_db/ExposureSubFieldDao.h"

#include "PeerHost.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

int Fail(const std::string& step, const std::string& what)
{
    std::fprintf(stderr, "estimate_bench: %s: %s\n", step.c_str(), what.c_str());
    return 1;
}

double Arg(int argc, char** argv, int i, double fallback)
{
    double value = fallback;
    if (argc > i)
        std::from_chars(argv[i], argv[i] + std::strlen(argv[i]), value);
    return value;
}

void PrintEstimate(const char* what, const ExposureTimeEstimate& e)
{
    std::printf("estimate  %s: total %.1f s = effective %.1f + interval %.1f + stage %.1f + computation %.1f + "
                "transfer %.1f (%lld shapes)\n",
                what, e.totalTime, e.effectiveTime, e.intervalTime, e.stageTime, e.computeTime, e.transferTime,
                (long long)e.shapeCount);
}

}  // namespace

// The two cases, each in a child process of this program; the exit code says whether both held.
int RunCases(const char* self)
{
    struct Case {
        const char* name;
        const char* args;
    };
    int rc = 0;
    for (const Case& c : {Case{"sparse", "2 200 20 2 0 1 0.16"}, Case{"dense", "2 200 20 10 0 1 0.16"}}) {
        std::printf("case      %s\n", c.name);
        std::fflush(stdout);
        const std::string command = std::string("'") + self + "' " + c.args;
        if (std::system(command.c_str()) != 0) {
            std::printf("case      %s: outside 1.5x\n", c.name);
            rc = 1;
        }
        std::fflush(stdout);
    }
    return rc;
}

int main(int argc, char** argv)
{
    if (argc == 1)
        return RunCases(argv[0]);
    const int fields = std::max(1, int(Arg(argc, argv, 1, 3)));
    const double mainUm = Arg(argc, argv, 2, 1000);
    const double subUm = Arg(argc, argv, 3, 100);
    const int leavesPerSub = std::max(1, int(Arg(argc, argv, 4, 2)));
    const uint32_t stageSpeed = uint32_t(Arg(argc, argv, 5, 0));
    const double factor = Arg(argc, argv, 6, 1);
    const double leafUm = Arg(argc, argv, 7, 1);
    constexpr uint32_t kLayer = road::kFirstLayerId;

    // One MID per main field; MID an array of leaves, leavesPerSub per sub-field side, each leaf
    // a square (at most a quarter of its pitch), none on a field border.
    const int subsPerSide = std::max(1, int(mainUm / subUm));
    road::LayoutPlan plan;
    plan.topColumns = plan.topRows = fields;
    plan.topPitch = int32_t(mainUm * 1000);
    plan.midColumns = plan.midRows = subsPerSide * leavesPerSub;
    plan.midPitch = int32_t(mainUm * 1000 / plan.midColumns);
    plan.midOrigin = plan.midPitch / 4;
    plan.leafSide = std::min(plan.midPitch / 4, int32_t(leafUm * 1000));
    plan.topShapes = false;

    travine::test::TempDir dir("estimate-bench");
    Travine::SetAppDirectoryForTesting(dir.dirText());
    mockrig::PeerHost host;
    mockrig::PeerHostOptions peerOptions;
    peerOptions.speedFactor = factor;
    const mockrig::PeerPorts ports = host.startPeers(peerOptions);
    if (!ports.ok)
        return Fail("peers", ports.error.toStdString());
    interfacetest::IniOptions o;
    o.network = true;
    o.trvPort = ports.trvPort;
    o.exposureFrames = true;
    o.stage = true;
    o.stageType = 2;
    o.galilPort = ports.galilPort;
    dir.writeFile("System/System.ini", interfacetest::SystemIni(o));
    const std::string gds = (dir.path() / "estimate.gds").string();
    if (!road::WriteLayout(gds, plan))
        return Fail("layout", "not written");

    Travine::CTravineInitInterface kernel;
    if (const uint16_t code = kernel.Init(); code != Travine::TRAVINE_INIT_OK)
        return Fail("start-up", "code " + std::to_string(code));
    int rc = 0;
    {
        road::Road run;
        run.conversionWait = std::chrono::minutes(30);
        if (stageSpeed > 0)
            road::SetStageSpeeds(stageSpeed);
        std::string error = run.Open(gds, "TOP");
        if (error.empty())
            error = run.Convert(kLayer, fields * mainUm * 1000, fields * mainUm * 1000, mainUm * 1000, subUm * 1000);
        // The estimate as the exposure dialog makes it for this layer alone.
        std::vector<Travine::STRUCT_EXPOSURE_LAYER_UI_INFO> layers;
        road::Road::Exposure()->GetExposureLayers(&layers);
        for (auto& l : layers)
            l.m_bSelect = l.m_iLayerID == int32_t(kLayer);
        Travine::ExposureControlInfo info;
        road::Road::Exposure()->GetExposureControlInfo(&info);
        const StageStepSpeeds speeds = ExposureTimeCompute::kernelStageSpeeds();
        const ExposureTimeEstimate small = ExposureTimeCompute::estimateOf(layers, info, nullptr, &speeds);
        const auto t = Clock::now();
        if (error.empty())
            error = run.Start(kLayer);
        // The time still needed as the task window shows it, when half the sub fields are sent.
        double halfAt = -1.0, shownLeft = 0.0;
        bool finished = false;
        while (error.empty() && !finished) {
            finished = run.exposure->events.WaitFor(road::kTipFinished, 1, std::chrono::milliseconds(50));
            const Travine::ExposureProgress p = road::Road::Exposure()->GetExposureProgress();
            const double share = p.TXNum > 0 ? double(int64_t(p.TXIndex) - 1) / double(p.TXNum) : 0.0;
            if (halfAt < 0.0 && !finished && share >= 0.5) {
                halfAt = Seconds(t);
                shownLeft = TrvTaskExecProgress::RemainingSeconds(small.totalTime, share);
            }
            if (Seconds(t) > 6 * 3600.0)
                error = "the exposure did not finish";
        }
        const double exposeSec = Seconds(t);
        if (!error.empty()) {
            rc = Fail("road", error);
        } else {
            const int64_t records = Travine::ExposureGraphicDao::GetInstance()->CountByLayer(kLayer);
            const int64_t subFields = Travine::ExposureSubFieldDao::GetInstance()->CountByLayer(kLayer);
            const int64_t mains = int64_t(Travine::ExposureMainFieldDao::GetInstance()->GetMainFields(kLayer).size());
            Travine::STRUCT_STAGE_SPEED_PARAM speed;
            Travine::CTravineStageControlInterface::GetInstance()->GetStageSpeedX(&speed);
            const Travine::ExposureWorkerTimings waits;
            std::printf("layer     %d x %d main fields of %.0f um, sub fields of %.0f um (%lld), %lld shapes; "
                        "stage bands %u/%u/%u um/s; simulator speed factor %.2f\n",
                        fields, fields, mainUm, subUm, (long long)subFields, (long long)records, speed.m_uiSpeed1,
                        speed.m_uiSpeed2, speed.m_uiSpeed3, factor);
            PrintEstimate("this layer", small);
            std::printf("measured  %.1f s, %.2f s per main field; of it %lld sub fields x %u ms settle = %.1f s\n",
                        exposeSec, exposeSec / double(mains), (long long)subFields, waits.DwellSettleMs,
                        double(subFields) * waits.DwellSettleMs / 1000.0);
            const double ratio = exposeSec / small.totalTime;
            const double actualLeft = exposeSec - halfAt;
            const double leftRatio = halfAt >= 0.0 && actualLeft > 0.0 ? shownLeft / actualLeft : 0.0;
            std::printf("result    estimated %.1f s, taken %.1f s, taken / estimated %.2f; at half-way (%.1f s) "
                        "shown left %.1f s, really left %.1f s, shown / real %.2f\n",
                        small.totalTime, exposeSec, ratio, halfAt, shownLeft, actualLeft, leftRatio);
            const auto within = [](double r) { return r >= 1.0 / 1.5 && r <= 1.5; };
            if (!within(ratio) || !within(leftRatio))
                rc = 1;
            // The same per-field content over 51 x 51 fields: a statistics file per main field
            // with the counts of an average field of this layer, and its first field's EDF file
            // (the main-field size).
            const double scale = 2601.0 / double(mains);
            std::string edf;
            for (const auto& l : layers)
                if (l.m_bSelect)
                    edf = l.m_strFilePath;
            double length = 0, area = 0;
            int64_t points = 0;
            for (const auto& entry : fs::directory_iterator(fs::path(edf).parent_path())) {
                EdfStatistics s;
                if (entry.path().extension() == ".sta" && ExposureTimeCompute::readEdfStatistics(entry.path().string(), s)) {
                    length += s.lineLength;
                    area += s.area;
                    points += s.pointCount;
                }
            }
            const fs::path big = dir.path() / "big";
            fs::create_directories(big);
            fs::copy_file(edf, big / "BR0C0.edf");
            {
                const auto number = [](double v) {
                    char text[64];
                    return std::string(text, std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 3).ptr);
                };
                const double perField = 1.0 / double(mains);
                std::string text = "total_shape_count=" + std::to_string(int64_t(double(records) * perField)) +
                                   "\nfield_count=2601\ntotal_line_length_with_dose=" + number(length * perField) +
                                   "\ntotal_area_with_dose=" + number(area * perField) +
                                   "\npoint_count_with_dose=" + std::to_string(int64_t(double(points) * perField)) + "\n";
                for (int r = 0; r < 51; ++r)
                    for (int c = 0; c < 51; ++c)
                        std::ofstream(big / ("BR" + std::to_string(r) + "C" + std::to_string(c) + ".sta")) << text;
            }
            Travine::STRUCT_EXPOSURE_LAYER_UI_INFO bigLayer;
            bigLayer.m_bSelect = true;
            bigLayer.m_strFilePath = (big / "BR0C0.edf").string();
            const ExposureTimeEstimate whole = ExposureTimeCompute::estimateOf({bigLayer}, info, nullptr, &speeds);
            PrintEstimate("51 x 51 fields", whole);
            const double scaled = exposeSec * scale;
            std::printf("scaled    51 x 51 fields take %.0f s (%.2f h), estimated %.0f s (%.2f h): measured / "
                        "estimate %.2f\n",
                        scaled, scaled / 3600, whole.totalTime, whole.totalTime / 3600, scaled / whole.totalTime);
        }
    }
    kernel.UnInit();
    host.stopPeers();
    Travine::SetAppDirectoryForTesting("");
    return rc;
}
