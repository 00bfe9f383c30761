#pragma once
// CTravineNonlinearCalibrationInterface: the calibration menu's door to the nonlinear field
// calibration CNonlinearCalibration. Stateless; both operations forward.

#include <string>

namespace Travine {

class CTravineNonlinearCalibrationInterface {
public:
    static CTravineNonlinearCalibrationInterface* GetInstance();

    // Reads the grid file (UTF-8 path) and sends it to the pattern generator; true when sent.
    // Refused (reason, UTF-8, for the operator) while the link is switched off or down, and
    // for a file that cannot be read or holds no complete grid.
    bool NonlinearCalibration(const std::string& path, std::string* reason = nullptr);
    // Switches the pattern generator's nonlinear correction on or off; refused like a grid.
    bool SendNonlinearCalibration(bool on, std::string* reason = nullptr);
};

}  // namespace Travine
