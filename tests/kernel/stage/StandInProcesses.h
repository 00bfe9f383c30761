#pragma once
// The stand-in controllers of the stage tests as processes of their own (stage_standin): the
// PPX50 on a pseudo-terminal and what it printed, the settings and waits that put the PPX50
// driver on it, and the tips of an exposure job.
#include "StageTestSupport.h"

#include "PeerProcess.h"
#include "exposure/ExposureControl.h"
#include "stage/PPX50StageControl.h"

#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace standin {

using namespace Travine;

constexpr uint32_t kReplyTimeoutMs = 300;
constexpr int32_t kPollMs = 100;
constexpr double kStep = 0.1;  // mm per position query of the stand-in

// What the stand-in PPX50 printed after a command: when it read it (steady-clock nanoseconds),
// and the axes and their targets after it.
struct PPX50State {
    long long at = 0;
    double x = 0, y = 0, targetX = 0, targetY = 0;
    bool Moving() const { return x != targetX || y != targetY; }
};

// A stand-in PPX50 on a pseudo-terminal in its own process (its axes at rest at 0, 0, or at the
// place given moving toward the target given).
class PPX50Process : public stagetest::PeerProcess {
public:
    explicit PPX50Process(const std::filesystem::path& output, double step = kStep,
                          const std::vector<double>& placeAndTarget = {})
        : PeerProcess(STAGE_STANDIN, Args(step, placeAndTarget), output, "pty")
    {
    }
    static std::vector<std::string> Args(double step, const std::vector<double>& placeAndTarget)
    {
        std::vector<std::string> args{"ppx50", std::to_string(step)};
        for (double v : placeAndTarget)
            args.push_back(std::to_string(v));
        return args;
    }
    // The controller's state after each command, in order.
    std::vector<PPX50State> States() const
    {
        std::vector<PPX50State> out;
        std::istringstream in(Output());
        for (std::string line; std::getline(in, line);) {
            const size_t at = line.find(" x ");
            PPX50State s;
            if (line.rfind("cmd ", 0) == 0 && at != std::string::npos &&
                std::sscanf(line.c_str() + at, " x %lf y %lf tx %lf ty %lf t %lld", &s.x, &s.y, &s.targetX,
                            &s.targetY, &s.at) == 5)
                out.push_back(s);
        }
        return out;
    }
    // The controller's position of the axis after the last position query it answered, and
    // how many it answered.
    std::pair<double, size_t> LastPosition(int axis) const
    {
        std::istringstream in(Output());
        double last = 0.0;
        size_t n = 0;
        const std::string query = "cmd " + std::to_string(axis) + "POS?";
        for (std::string line; std::getline(in, line);) {
            double x = 0, y = 0;
            if (line.rfind(query, 0) == 0 && std::sscanf(line.c_str() + query.size(), " x %lf y %lf", &x, &y) == 2) {
                last = axis == 1 ? x : y;
                ++n;
            }
        }
        return {last, n};
    }
};

// The stage on: the PPX50 on the stand-in's line, polled every kPollMs.
inline void UsePPX50StandIn(CSystemConfig& config, const std::string& device)
{
    BaseConfig* b = config.GetBaseSetting();
    b->OpenWorkstageModel = true;
    b->Type = 1;
    PPX50Config* p = config.GetPPX50Setting();
    p->OpenModel = true;
    p->Device = device;
    p->VER = "PPX-50.X3 v1.4.55";
    p->XAxisNo = 1;
    p->YAxisNo = 2;
    p->PID1 = p->PID2 = "0.500,0.000,0.000";
    p->SendDelay = 0;
    p->PosDelay = kPollMs;
}

// The driver's waits at the stand-in's pace: its short reply time-out, no pauses on arrival.
inline void TuneForTheStandIn(CPPX50StageControl* driver)
{
    driver->SetReplyTimeout(kReplyTimeoutMs);
    driver->SetQuietTime(50);
    driver->SetNotifyDelay(0);
    driver->m_stageInfo.SetArrivalPause(0);
    STRUCT_STAGE_LBC_SETTING s = driver->m_stageInfo.GetLBCSettingInfo();
    s.m_dbStableTime = 0.0;
    driver->m_stageInfo.SetLBCSettingInfo(s);
}


// The tips of an exposure job.
struct ExposureTips : ITravineExposureUIEvent {
    void ExposureTipEvent(const std::string& tip) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        tips.push_back(tip);
    }
    std::mutex mutex;
    std::vector<std::string> tips;
};

}  // namespace standin
