#pragma once
// IEDFConversionHost: what the EDF conversion needs of the exposure control above it - the
// export progress messages, the end-of-conversion event, the current main- and sub-field sizes
// of the scan-field adjustment and whether an exposure runs. The exposure control implements it
// and registers itself when it is created; while none is registered, messages go nowhere, the
// field sizes are 1000 um (main) and 100 um (sub) and no exposure runs.
//
// Delivery and registration share one mutex: a host is never called after SetEDFConversionHost
// has replaced it. A host must not register or unregister from inside one of its calls.

#include <cstdint>
#include <string>

namespace Travine {

class IEDFConversionHost {
public:
    virtual ~IEDFConversionHost() = default;
    // Progress row of the EDF export window: message, sub message, sub flag (the row's key),
    // whether it is the overall row, percent, current count and maximum.
    virtual void EDFExportMsgEvent(std::string progressMsg, std::string subMsg, std::string subFlag,
                                   bool isAllStatistics, int32_t percent, int32_t current, int32_t maximum) = 0;
    // A conversion task has ended.
    virtual void TRV2EDFOverEvent() = 0;
    // Field size in micrometres: the main field for true, the sub field for false.
    virtual float GetFieldSize(bool isMainField) = 0;
    // True while an exposure runs: a conversion then must not rebuild the tables it reads.
    virtual bool IsExposureRunning() { return false; }
};

// Registers the host (null unregisters). The host is not owned.
void SetEDFConversionHost(IEDFConversionHost* host);

// Calls of the EDF code; each forwards to the registered host under the registration mutex.
void EDFHostExportMsg(const std::string& progressMsg, const std::string& subMsg, const std::string& subFlag,
                      bool isAllStatistics, int32_t percent, int32_t current, int32_t maximum);
void EDFHostConversionOver();
float EDFHostFieldSize(bool isMainField);
bool EDFHostIsExposureRunning();

}  // namespace Travine
