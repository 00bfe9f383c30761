#pragma once
// CTravineNonlinearCalibrationInterface: the calibration menu's door to the nonlinear field
// calibration CNonlinearCalibration. Stateless; both operations forward.

#include <string>

namespace Travine {

class CTravineNonlinearCalibrationInterface {
public:
    static CTravineNonlinearCalibrationInterface* GetInstance();

    // Reads the grid file (UTF-8 path) and sends it to the pattern generator; true at once
    // while the link is switched off, false for a file that cannot be read or is incomplete.
    bool NonlinearCalibration(const std::string& path);
    // Switches the pattern generator's nonlinear correction on or off.
    void SendNonlinearCalibration(bool on);
};

}  // namespace Travine
