/*
 * Turns a configured port into a device path, and a link's settings into log text.
 */
#include "foundation/USBParam.h"

#include <charconv>

namespace Travine {

std::string SerialDevicePath(const std::string& port)
{
    if (port.rfind("/dev/", 0) == 0) {
        // Length 5 is "/dev/" with no device name; a path such as "/dev/../x" would lead out of
        // /dev/.
        if (port.size() == 5 || port.find("/..") != std::string::npos || port.find("/./") != std::string::npos)
            return std::string();
        return port;
    }
    std::string digits = port;
    if (digits.size() > 3 && (digits.compare(0, 3, "COM") == 0 || digits.compare(0, 3, "com") == 0))
        digits.erase(0, 3);
    unsigned number = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Parsing stops at the first non-digit, so the end-pointer test refuses "3a"; a number too
    // large for unsigned sets ec.
    if (digits.empty() || res.ec != std::errc() || res.ptr != digits.data() + digits.size() || number == 0 ||
        number > 256)
        return std::string();
    // COM1 gives /dev/ttyS0; 256, the highest number accepted, gives /dev/ttyS255.
    return "/dev/ttyS" + std::to_string(number - 1);
}

std::string USBParamText(const USBParam& p)
{
    return "USB Param{DeviceName:" + p.DeviceName + ",BaudRate:" + std::to_string(p.BaudRate) +
           ",IsParity:" + std::to_string(unsigned(p.IsParity)) + ",Parity:" + std::to_string(unsigned(p.Parity)) +
           ",ByteSize:" + std::to_string(unsigned(p.ByteSize)) + ",StopBits:" + std::to_string(unsigned(p.StopBits)) +
           "}";
}

}  // namespace Travine
