/*
 * Keeps one process-wide host pointer behind a mutex and forwards the conversion's calls to it,
 * with fixed answers while none is registered.
 */
#include "files/EDFConversionHost.h"

#include <mutex>

namespace Travine {

namespace {

std::mutex g_hostMutex;
IEDFConversionHost* g_host = nullptr;

}  // namespace

void SetEDFConversionHost(IEDFConversionHost* host)
{
    std::lock_guard<std::mutex> lock(g_hostMutex);
    g_host = host;
}

void EDFHostExportMsg(const std::string& progressMsg, const std::string& subMsg, const std::string& subFlag,
                      bool isAllStatistics, int32_t percent, int32_t current, int32_t maximum)
{
    // The lock is held through the call, so replacing the host waits until a running event has
    // returned. std::mutex is not recursive: a handler must not call back into these functions on
    // the same thread.
    std::lock_guard<std::mutex> lock(g_hostMutex);
    if (g_host)
        g_host->EDFExportMsgEvent(progressMsg, subMsg, subFlag, isAllStatistics, percent, current, maximum);
}

void EDFHostConversionOver()
{
    std::lock_guard<std::mutex> lock(g_hostMutex);
    if (g_host)
        g_host->TRV2EDFOverEvent();
}

float EDFHostFieldSize(bool isMainField)
{
    std::lock_guard<std::mutex> lock(g_hostMutex);
    if (g_host)
        return g_host->GetFieldSize(isMainField);
    return isMainField ? 1000.0f : 100.0f;
}

bool EDFHostIsExposureRunning()
{
    std::lock_guard<std::mutex> lock(g_hostMutex);
    return g_host && g_host->IsExposureRunning();
}

}  // namespace Travine
