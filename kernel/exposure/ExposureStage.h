#pragma once
// What the exposure worker needs of the stage: the field step, the moving and arrival tests,
// the busy flag, the positions for the exposure-point rows and the run state. The stage
// manager lives above this library and registers its implementation when it is created
// (SetInstance); while none is registered the worker exposes where the stage stands.

#include <cstdint>
#include <memory>

namespace Travine {

// The positions an exposure-point row records, in the stage's U and V.
struct ExposureStagePosition {
    double CurrentU = 0.0;
    double CurrentV = 0.0;
    // The LBC target when the LBC position mode is on, else the controller target.
    double DestU = 0.0;
    double DestV = 0.0;
};

class CExposureStage {
public:
    virtual ~CExposureStage() = default;

    // The registered stage, or null while none is registered. Thread-safe.
    static std::shared_ptr<CExposureStage> GetInstance();
    // Registers the implementation (null removes it). Thread-safe.
    static void SetInstance(std::shared_ptr<CExposureStage> instance);

    // One field step in U and V; false when the stage refused it.
    virtual bool StageControlMoveDeltaUV(double du, double dv) = 0;
    // A moving flag of either axis is set.
    virtual bool IsMoving() = 0;
    // The stage stands at its target (within tolerance).
    virtual bool IsStageControlStop() = 0;
    // The position held was asked of the controller after the stage reported it stands, so a
    // stage found off target really stands there. A stage that reads its position when asked
    // keeps the default.
    virtual bool IsPositionReadSinceRest() { return true; }
    // The controller link is down: what the stage shows is stale and no move can end.
    virtual bool IsLinkDown() { return false; }
    // The link is up but the controller has answered nothing for its silence limit.
    virtual bool IsNotAnswering() { return false; }
    // The speed a step of (du, dv) runs at, in millimetres per second; 0 when not known.
    virtual double StepSpeed(double du, double dv) { return (void)du, (void)dv, 0.0; }
    // Gives up a move that did not end: the stage is told to stop and the move counts as ended.
    virtual void AbandonMove() {}
    // The stage stood off the target of its move: the next step starts from where it stands.
    virtual void TargetMissed() {}
    // Stops the move under way with the stage's own stop; the move ends when the stage reports
    // it stands (IsMoving and the run state clear).
    virtual void StopMove() {}
    virtual void SetStageBusyFlag(bool busy) = 0;
    virtual ExposureStagePosition GetStagePosition() = 0;
    // 0 when the controller runs no motion program.
    virtual int16_t GetRunState() = 0;
};

}  // namespace Travine
