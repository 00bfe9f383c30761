#include "interface/NonlinearCalibrationInterface.h"

#include "imaging/NonlinearCalibration.h"

namespace Travine {

CTravineNonlinearCalibrationInterface* CTravineNonlinearCalibrationInterface::GetInstance()
{
    static CTravineNonlinearCalibrationInterface instance;
    return &instance;
}

bool CTravineNonlinearCalibrationInterface::NonlinearCalibration(const std::string& path)
{
    return CNonlinearCalibration::GetInstance()->NonlinearCalibration(path);
}

void CTravineNonlinearCalibrationInterface::SendNonlinearCalibration(bool on)
{
    CNonlinearCalibration::GetInstance()->SendNonlinearCalibration(on);
}

}  // namespace Travine
