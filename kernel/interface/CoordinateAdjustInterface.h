#pragma once
// CTravineCoordinateAdjustInterface: the coordinate-adjust panel's door to the coordinate-system
// correction CCoordinateAdjustInfoImpl (three-point, angle and origin corrections, each for a
// global and a local mode). Stateless; every operation forwards. Getters taking a record fill
// the caller's record with a copy and return the same pointer (null in, null out).

#include "imaging/CoordinateAdjustInfo.h"

#include <string>

namespace Travine {

class CTravineCoordinateAdjustInterface {
public:
    static CTravineCoordinateAdjustInterface* GetInstance();

    // Kind 1 three-point, 2 angle, 3 origin: the current mode's correction from its marks.
    bool Adjust(short kind);
    // Why the last Adjust was refused (UTF-8, for the operator); empty after a success.
    std::string GetAdjustError();
    // Flips between the global and the local mode.
    void SetGlobalLocal();
    // True in the global mode.
    bool GetGlobalLocal();
    void ResetAdjust();
    // The current mode's marks of the kind from / into the exposure database: 1 done, else 0.
    int LoadAdjustParam(short kind);
    int SaveAdjustParam(short kind);

    // The stage's current position becomes mark 1 to 3.
    void ReadThreePointMark(short mark);
    // Moves mark 1 to 3 by the offsets (um).
    void AddThreePointOffset(short mark, float uOffset, float vOffset);
    ThreePointAdjustParam* GetThreePointAdjustParam(ThreePointAdjustParam* out);
    bool SetThreePointAdjustParam(const ThreePointAdjustParam& param);

    void ReadAngleMark(short mark);
    AngleAdjustParam* GetAngleAdjustParam(AngleAdjustParam* out);
    // The current, global and local angles (radians). The setters refuse values that are not
    // finite (false, nothing changed).
    bool SetAngleAdjustParam(double currentAngle, double globalAngle, double localAngle);
    AngleAdjustMarks* GetAngleAdjustMarks(AngleAdjustMarks* out);
    bool SetAngleAdjustMarks(const AngleAdjustMarks& marks);

    void ReadOriginMark();
    OriginAdjustParam* GetOriginAdjustParam(OriginAdjustParam* out);
    bool SetOriginAdjustParam(const OriginAdjustParam& param);
};

}  // namespace Travine
