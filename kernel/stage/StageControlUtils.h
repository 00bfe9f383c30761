#pragma once
// CStageControlUtils: one affine transform between stage coordinates X, Y (millimetres) and
// pattern coordinates U, V, as six doubles A, B, C, E, F, G:
//   first = A + B * in1 + C * in2,  second = E + F * in1 + G * in2.
// The coordinate correction owns two of them: the adjust matrix (U/V to X/Y) and the stage
// transform (X/Y to U/V). CCoordinateAdjustInfo is the interface through which the stage reads
// them; the coordinate correction registers its implementation with SetInstance. While none is
// registered both transforms are the initial one (0, -1, 0, 0, 0, -1).

#include <cstdint>
#include <memory>

namespace Travine {

struct CStageControlUtils {
    double A = 0.0;
    double B = -1.0;
    double C = 0.0;
    double E = 0.0;
    double F = 0.0;
    double G = -1.0;

    // x = A + B*u + C*v, y = E + F*u + G*v.
    void UV2XY(double u, double v, double& x, double& y) const;
    // The same formula on a record that holds the inverse transform.
    void XY2UV(double x, double y, double& u, double& v) const;
    // The linear part only: a step in U/V as a step in X/Y.
    void DeltaUV2DeltaXY(double du, double dv, double& dx, double& dy) const;
};

class CCoordinateAdjustInfo {
public:
    virtual ~CCoordinateAdjustInfo() = default;

    // The registered coordinate correction, or null while none is registered. Thread-safe.
    static std::shared_ptr<CCoordinateAdjustInfo> GetInstance();
    // Registers the implementation (null removes it). Thread-safe.
    static void SetInstance(std::shared_ptr<CCoordinateAdjustInfo> instance);

    // A copy, taken under the implementation's mutex, of the adjust matrix (U/V to X/Y).
    virtual CStageControlUtils GetAdjustMatrix() = 0;
    // A copy, taken under the implementation's mutex, of the stage transform (X/Y to U/V).
    virtual CStageControlUtils GetStageControlUtils() = 0;
};

// The registered transforms, or the initial one while no coordinate correction is registered.
CStageControlUtils CurrentAdjustMatrix();
CStageControlUtils CurrentStageTransform();

// Sleeps on the steady clock, in short slices, until ms milliseconds have passed.
void StagePauseMs(uint32_t ms);

}  // namespace Travine
