#pragma once
// A timed two-axis stage (X, Y) as a Galil controller with a KDT105 stage would report it.
// Positions are in counts; 200 counts make one micrometre. Time advances only through advance().

#include <QPointF>

#include <cstdint>

namespace mockrig {

struct StageAxis {
    double position = 0;          // counts
    double target = 0;            // counts
    double speed = 2000;          // counts per second, speed cap
    double acceleration = 120000; // counts per second squared; below 1024 acts as 1024
    double deceleration = 120000; // stored by DC, read by nothing else
    double velocity = 0;          // counts per second
    bool moving = false;
    bool findIndexPending = false;
    std::int32_t stopCode = 1;    // 0 moving, 1 arrived, 2/3 forward/reverse limit, 4 ST, 7 AB, 10 after find index
    // The target was cut to the travel's edge ("PA" beyond it): arriving there is the limit
    // switch's stop, code 2 (forward) or 3 (reverse), as a controller reports it. 0: a target within.
    std::int32_t limitCode = 0;
};

enum class StageAxisId { X, Y };

struct SimulatedStage {
    StageAxis x;
    StageAxis y;
    double countsPerMicrometre = 200.0;
    bool limitsOn = false;
    double travelWidth = 0;   // micrometres
    double travelHeight = 0;  // micrometres

    // Steps both axes by max(ms, 0) milliseconds: X first, then Y.
    void advance(int ms);
    // One step of the motion model: acceleration ramp and speed cap, no deceleration ramp.
    void stepAxis(StageAxis& axis, double dtSeconds);
    bool isMoving() const { return x.moving || y.moving; }
    QPointF rawPosition() const { return {x.position, y.position}; }
    // Positions in millimetres.
    QPointF positionMm() const;
    // Switches the limits on and clamps both positions and targets at once.
    void setTravelLimits(double widthUm, double heightUm);
    // A value for the axis within its travel while limits are on; unchanged otherwise.
    double clampToTravel(StageAxisId axis, double counts) const;
    // Sets the axis's target ("PA"): a target beyond the travel becomes its edge, and the axis
    // then stops there as on a limit switch.
    void setTarget(StageAxisId axis, double counts);

    StageAxis& axis(StageAxisId id) { return id == StageAxisId::X ? x : y; }
};

}  // namespace mockrig
