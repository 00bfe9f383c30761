/*
 * Passes the two calibration requests unchanged to the calibration singleton, whose result is
 * returned as it is and which receives the caller's reason pointer, null included.
 */
#include "interface/NonlinearCalibrationInterface.h"

#include "imaging/NonlinearCalibration.h"

namespace Travine {

CTravineNonlinearCalibrationInterface* CTravineNonlinearCalibrationInterface::GetInstance()
{
    // Built at the first call and kept until the program ends; callers must not delete it.
    static CTravineNonlinearCalibrationInterface instance;
    return &instance;
}

bool CTravineNonlinearCalibrationInterface::NonlinearCalibration(const std::string& path, std::string* reason)
{
    return CNonlinearCalibration::GetInstance()->NonlinearCalibration(path, reason);
}

bool CTravineNonlinearCalibrationInterface::SendNonlinearCalibration(bool on, std::string* reason)
{
    return CNonlinearCalibration::GetInstance()->SendNonlinearCalibration(on, reason);
}

}  // namespace Travine
