/*
 * Moves two independent axes towards their targets in time steps given by the caller. setTarget
 * stores the clamped target and its limit code but does not start the axis: stepAxis ignores an
 * axis until its moving flag is set.
 */
#include "SimulatedStage.h"

#include <algorithm>
#include <cmath>

namespace mockrig {

void SimulatedStage::advance(int ms)
{
    const double dt = std::max(ms, 0) / 1000.0;
    stepAxis(x, dt);
    stepAxis(y, dt);
}

void SimulatedStage::stepAxis(StageAxis& axis, double dt)
{
    if (!axis.moving)
        return;
    const double diff = axis.target - axis.position;
    auto arrive = [&axis] {
        axis.position = axis.target;
        axis.moving = false;
        // A pending index search wins over a limit stop, and a plain arrival gives 1.
        axis.stopCode = axis.findIndexPending ? 10 : axis.limitCode != 0 ? axis.limitCode : 1;
        axis.velocity = 0;
        axis.findIndexPending = false;
    };
    if (std::fabs(diff) < 0.5) {
        arrive();
        return;
    }
    const double a = std::max(axis.acceleration, 1024.0);
    // From rest with the default settings, a 10 ms step reaches 1200 counts/s and moves 12 counts;
    // the next is capped at 2000 and moves 20.
    axis.velocity = std::min(axis.velocity + a * dt, axis.speed);
    if (axis.velocity * dt >= std::fabs(diff)) {
        arrive();
        return;
    }
    axis.position += axis.velocity * dt * (diff >= 0 ? 1.0 : -1.0);
    axis.stopCode = 0;
}

QPointF SimulatedStage::positionMm() const
{
    const double scale = countsPerMicrometre * 1000.0;
    return {x.position / scale, y.position / scale};
}

double SimulatedStage::clampToTravel(StageAxisId id, double counts) const
{
    if (!limitsOn)
        return counts;
    const double h = (id == StageAxisId::X ? travelWidth : travelHeight) * countsPerMicrometre * 0.5;
    return std::clamp(counts, -h, h);
}

void SimulatedStage::setTarget(StageAxisId id, double counts)
{
    StageAxis& a = axis(id);
    a.target = clampToTravel(id, counts);
    // With a travel of 100 micrometres the edges are +-10000 counts, so a request for 12000
    // becomes 10000 with code 2.
    a.limitCode = a.target < counts ? 2 : a.target > counts ? 3 : 0;
}

void SimulatedStage::setTravelLimits(double widthUm, double heightUm)
{
    limitsOn = true;
    travelWidth = std::max(widthUm, 0.0);
    travelHeight = std::max(heightUm, 0.0);
    x.position = clampToTravel(StageAxisId::X, x.position);
    setTarget(StageAxisId::X, x.target);
    y.position = clampToTravel(StageAxisId::Y, y.position);
    setTarget(StageAxisId::Y, y.target);
}

}  // namespace mockrig
