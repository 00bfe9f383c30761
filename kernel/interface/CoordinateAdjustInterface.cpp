/*
 * Passes the coordinate-adjust panel's calls to the one shared correction object, which
 * Correction() fetches anew for each call. Marks are read from the stage, loaded or set first, and
 * Adjust then computes a correction from them for the mode in force, so the mode has to be chosen
 * before the marks are taken. Results travel back as copies in records the caller owns. Refusals
 * come back as false or 0.
 */
#include "interface/CoordinateAdjustInterface.h"

namespace Travine {
namespace {

// Returned by value, so the temporary shared_ptr keeps the correction object alive until the
// calling statement ends.
std::shared_ptr<CCoordinateAdjustInfoImpl> Correction()
{
    return CCoordinateAdjustInfoImpl::GetInstance();
}

}  // namespace

CTravineCoordinateAdjustInterface* CTravineCoordinateAdjustInterface::GetInstance()
{
    static CTravineCoordinateAdjustInterface instance;
    return &instance;
}

bool CTravineCoordinateAdjustInterface::Adjust(short kind)
{
    return Correction()->Adjust(kind);
}

std::string CTravineCoordinateAdjustInterface::GetAdjustError()
{
    return Correction()->GetAdjustError();
}

// Takes no target mode: two calls in a row end where they began. To reach a given mode, ask
// GetGlobalLocal first and call this only when it differs.
void CTravineCoordinateAdjustInterface::SetGlobalLocal()
{
    Correction()->SwitchGlobalLocal();
}

bool CTravineCoordinateAdjustInterface::GetGlobalLocal()
{
    return Correction()->GetGlobalLocal();
}

void CTravineCoordinateAdjustInterface::ResetAdjust()
{
    Correction()->ResetAdjust();
}

int CTravineCoordinateAdjustInterface::LoadAdjustParam(short kind)
{
    return Correction()->LoadAdjustParam(kind) ? 1 : 0;
}

int CTravineCoordinateAdjustInterface::SaveAdjustParam(short kind)
{
    return Correction()->SaveAdjustParam(kind) ? 1 : 0;
}

void CTravineCoordinateAdjustInterface::ReadThreePointMark(short mark)
{
    Correction()->ReadThreePointMark(mark);
}

void CTravineCoordinateAdjustInterface::AddThreePointOffset(short mark, float uOffset, float vOffset)
{
    Correction()->AddThreePointOffset(mark, uOffset, vOffset);
}

ThreePointAdjustParam* CTravineCoordinateAdjustInterface::GetThreePointAdjustParam(ThreePointAdjustParam* out)
{
    // The null test comes before the copy, so a null pointer skips the read altogether.
    if (out)
        *out = Correction()->GetThreePointAdjustParam();
    return out;
}

bool CTravineCoordinateAdjustInterface::SetThreePointAdjustParam(const ThreePointAdjustParam& param)
{
    return Correction()->SetThreePointAdjustParam(param);
}

void CTravineCoordinateAdjustInterface::ReadAngleMark(short mark)
{
    Correction()->ReadAngleMark(mark);
}

AngleAdjustParam* CTravineCoordinateAdjustInterface::GetAngleAdjustParam(AngleAdjustParam* out)
{
    if (out)
        *out = Correction()->GetAngleAdjustParam();
    return out;
}

bool CTravineCoordinateAdjustInterface::SetAngleAdjustParam(double currentAngle, double globalAngle, double localAngle)
{
    // The angles go over as one record, so a single call accepts or refuses all three. They share
    // the type double, so swapped arguments would compile unnoticed.
    AngleAdjustParam param;
    param.CurrentAngle = currentAngle;
    param.GlobalAngle = globalAngle;
    param.LocalAngle = localAngle;
    return Correction()->SetAngleAdjustParam(param);
}

AngleAdjustMarks* CTravineCoordinateAdjustInterface::GetAngleAdjustMarks(AngleAdjustMarks* out)
{
    if (out)
        *out = Correction()->GetAngleAdjustMarks();
    return out;
}

bool CTravineCoordinateAdjustInterface::SetAngleAdjustMarks(const AngleAdjustMarks& marks)
{
    return Correction()->SetAngleAdjustMarks(marks);
}

void CTravineCoordinateAdjustInterface::ReadOriginMark()
{
    Correction()->ReadOriginMark();
}

OriginAdjustParam* CTravineCoordinateAdjustInterface::GetOriginAdjustParam(OriginAdjustParam* out)
{
    if (out)
        *out = Correction()->GetOriginAdjustParam();
    return out;
}

bool CTravineCoordinateAdjustInterface::SetOriginAdjustParam(const OriginAdjustParam& param)
{
    return Correction()->SetOriginAdjustParam(param);
}

}  // namespace Travine
