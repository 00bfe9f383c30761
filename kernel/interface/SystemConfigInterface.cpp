/*
 * Passes single settings between the user interface and the shared blocks held by CSystemConfig,
 * and reads the style sheet from disk. It keeps no settings of its own: each accessor fetches the
 * block anew, so a grid switch set here is in the shared block when the call returns. Only
 * GetUIStyle does more, as it checks the configured name before it builds a path from it.
 */
#include "interface/SystemConfigInterface.h"

#include "Common/Log/KernelLog.h"
#include "foundation/FileHelpers.h"
#include "foundation/SystemConfig.h"

#include <fstream>
#include <iostream>

namespace Travine {

CTravineSystemConfigInterface* CTravineSystemConfigInterface::GetInstance()
{
    static CTravineSystemConfigInterface instance;
    return &instance;
}

uint8_t CTravineSystemConfigInterface::GetBeamBlankerSwitch()
{
    return CSystemConfig::GetInstance()->GetBeamBlankerSetting()->BeamBlankerSwitch.load() ? 1 : 0;
}

uint8_t CTravineSystemConfigInterface::GetSEMExtern()
{
    return CSystemConfig::GetInstance()->GetBeamBlankerSetting()->SEMExtern.load() ? 1 : 0;
}

uint16_t CTravineSystemConfigInterface::GetMarkAdjustType()
{
    return static_cast<uint16_t>(CSystemConfig::GetInstance()->GetBaseSetting()->MarkAdjustType);
}

void CTravineSystemConfigInterface::SetAttachGridPoint(bool on)
{
    CSystemConfig::GetInstance()->GetGridSetting()->AttachGridPoint = on;
}

void CTravineSystemConfigInterface::SetShowGridLine(bool on)
{
    CSystemConfig::GetInstance()->GetGridSetting()->ShowGridLine = on;
}

void CTravineSystemConfigInterface::SetShowGridPoint(bool on)
{
    CSystemConfig::GetInstance()->GetGridSetting()->ShowGridPoint = on;
}

std::string& CTravineSystemConfigInterface::GetUIStyle(std::string& style)
{
    // Cleared first, so that a refused name or an unopened file leaves the empty text and not what
    // the caller passed in.
    style.clear();
    // Copied once, so the text that is checked is the text the path is built from.
    const std::string name = CSystemConfig::GetInstance()->GetBaseSetting()->CssFileName;
    // The name is one file in the css folder; nothing may lead the read elsewhere.
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find("..") != std::string::npos) {
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CTravineSystemConfigInterface::GetUIStyle CssFileName Refused! CssFileName:%s",
                                         name.c_str());
        return style;
    }
    std::ifstream file(GetAppDirectory() + "/System/css/" + name + ".css");
    if (!file.is_open()) {
        std::cerr << "无法打开文件" << std::endl;
        return style;
    }
    // getline drops the line break and nothing is put in its place: "a {" and "}" become "a {}".
    // Words parted only by a line break run together.
    std::string line;
    while (std::getline(file, line))
        style += line;
    return style;
}

}  // namespace Travine
