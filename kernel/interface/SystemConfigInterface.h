#pragma once
// CTravineSystemConfigInterface: the few settings the user interface reads or switches
// directly, and the program's style sheet. The grid switches are written without a lock; they
// are set and read on the user-interface thread only.

#include <cstdint>
#include <string>

namespace Travine {

class CTravineSystemConfigInterface {
public:
    // The facade object, created on first use; never null.
    static CTravineSystemConfigInterface* GetInstance();

    // 1 when the switch is on, else 0.
    uint8_t GetBeamBlankerSwitch();
    uint8_t GetSEMExtern();
    uint16_t GetMarkAdjustType();
    void SetAttachGridPoint(bool on);
    void SetShowGridLine(bool on);
    void SetShowGridPoint(bool on);
    // The style sheet <program folder>/System/css/<CssFileName>.css with its line breaks
    // removed. A file that cannot be opened gives the empty text ("无法打开文件" on standard
    // error); a CssFileName holding a separator or ".." is refused (logged) with the empty text.
    std::string& GetUIStyle(std::string& style);
};

}  // namespace Travine
