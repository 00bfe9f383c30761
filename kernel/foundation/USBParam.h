#pragma once
// USBParam: the settings a serial link to a stage controller is opened with. On this platform
// the device name is a device path such as /dev/ttyS0 or /dev/ttyUSB0.

#include <cstdint>
#include <string>

namespace Travine {

struct USBParam {
    std::string DeviceName;     // device path the transport opens; empty until configured
    uint32_t BaudRate = 9600;
    uint8_t IsParity = 0;
    uint8_t Parity = 0;
    uint8_t ByteSize = 8;       // data bits per character
    uint8_t StopBits = 0;
};

// The device path for a configured port: a path under /dev/ is taken as it stands; a port
// number n (or "COMn") names the n-th serial port, /dev/ttyS<n-1>. Empty for anything else
// (other paths, "..", port 0).
std::string SerialDevicePath(const std::string& port);

// "USB Param{DeviceName:<name>,BaudRate:<n>,IsParity:<n>,Parity:<n>,ByteSize:<n>,StopBits:<n>}",
// the record as log lines show it.
std::string USBParamText(const USBParam& param);

}  // namespace Travine
