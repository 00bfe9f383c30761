#include "interface/InitInterface.h"

#include "Common/Log/KernelLog.h"
#include "editor/EntityOperationMgr.h"
#include "exposure/EntityOperationNetwork.h"
#include "exposure/ExposureControl.h"
#include "exposure/PGNetwork.h"
#include "exposure/SEMControl.h"
#include "exposure/ScanFieldAdjust.h"
#include "files/DataBaseMgr.h"
#include "files/DataFileMgr.h"
#include "files/EDFConversionHost.h"
#include "files/EDFTransMgr.h"
#include "foundation/FileHelpers.h"
#include "foundation/SystemConfig.h"
#include "imaging/CoordinateAdjustInfo.h"
#include "imaging/MarkFieldMgrImpl.h"
#include "imaging/WriteFieldImageMgr.h"
#include "stage/StageControlMgr.h"
#include "stage/StageControlUtils.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <thread>
#include "savefile/Leftovers.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Travine {
namespace {

// Created under the program's folder in this order.
const char* const kWorkFolders[] = {"Dest",  "Dest/Bmp", "ImageTree", "System",  "System/Exposure",
                                    "System/Exposure/Technology", "Mark", "Image", "DataBase"};

std::atomic<uint16_t> g_faultCode{0};
std::atomic<InitStepFault> g_fault{InitStepFault::None};

CKernelLog* Log()
{
    return CKernelLog::GetInstance();
}

// Runs one start-up step. The test hook stands in for the step's manager when it names this
// code; a step that throws counts as failed. The failure line is written once, here.
bool RunStep(uint16_t code, const char* name, const char* failLine, const std::function<bool()>& init)
{
    bool ok = false;
    try {
        if (g_faultCode.load() == code && g_fault.load() != InitStepFault::None) {
            if (g_fault.load() == InitStepFault::Throw)
                throw std::runtime_error("start-up step fault for testing");
            ok = false;
        } else {
            ok = init();
        }
    } catch (const std::exception& e) {
        Log()->Write(LOG_ERROR, "CTravineInitInterface::Init %s Init Threw! %s", name, e.what());
        ok = false;
    } catch (...) {
        Log()->Write(LOG_ERROR, "CTravineInitInterface::Init %s Init Threw!", name);
        ok = false;
    }
    if (!ok)
        Log()->Write(LOG_ERROR, "%s", failLine);
    return ok;
}

// The editor's link and write-field size: over the kernel's objects, or removed (null link).
void InstallEditorServices(bool install)
{
    if (install)
        InstallEntityOperationServices(CSystemConfig::GetInstance(), CPGNetwork::GetInstance(),
                                       CScanFieldAdjust::GetInstance(), CSEMControl::GetInstance());
    else
        InstallEntityOperationServices(CSystemConfig::GetInstance(), nullptr, nullptr, nullptr);
}

// A release step that throws must not keep the later ones from running.
void Release(const char* name, const std::function<void()>& release)
{
    try {
        release();
    } catch (const std::exception& e) {
        Log()->Write(LOG_ERROR, "CTravineInitInterface::UnInit %s UnInit Threw! %s", name, e.what());
    } catch (...) {
        Log()->Write(LOG_ERROR, "CTravineInitInterface::UnInit %s UnInit Threw!", name);
    }
}

// How long a shut-down waits for the frames queued before it (a stop among them) to leave.
constexpr int kStopFrameWaitMs = 5000;

// Waits, at most timeoutMs, until the link has handed every queued frame to the socket or is
// no longer connected.
void WaitForQueuedFrames(CPGNetwork* link, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (link->IsConnected() && link->HasPendingSend() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (link->IsConnected() && link->HasPendingSend())
        Log()->Write(LOG_ERROR, "CTravineInitInterface::UnInit Frames Still Queued! %llu bytes dropped",
                     (unsigned long long)link->QueuedBytes());
}

}  // namespace

void CTravineInitInterface::SetInitStepFaultForTesting(uint16_t code, InitStepFault fault)
{
    g_fault = InitStepFault::None;
    g_faultCode = code;
    g_fault = fault;
}

CTravineInitInterface::CTravineInitInterface()
{
    const std::string appDirectory = GetAppDirectory();
    CSystemConfig* config = CSystemConfig::GetInstance();
    config->ReadSystemIni(appDirectory);
    Log()->Open("Travine", config->GetBaseSetting()->LogLevel, 0);
    Log()->Write(LOG_INFO, "----------Log Start----------");
    config->LogRefusedSettings();
    CreateWorkDirectory();
    RemoveLeftovers();
}

void CTravineInitInterface::RemoveLeftovers()
{
    // Saves and conversions killed mid-way leave temporary files and folders named after their
    // process; those of processes that are gone are removed here. Unmarked ones of earlier
    // versions only once they have rested ten minutes: another copy may have started before this.
    const std::string appDirectory = GetAppDirectory();
    for (const char* folder : {"DataBase", "Dest", "System"}) {
        std::string error;
        std::vector<std::string> names;
        const size_t removed = RemoveDeadWritersLeftovers(appDirectory + folder, {}, 600, &error, &names);
        if (removed > 0) {
            std::string list;
            for (const std::string& name : names)
                list += (list.empty() ? "" : ", ") + name;
            Log()->Write(LOG_INFO, "CTravineInitInterface::RemoveLeftovers Removed! Folder:%s, Count:%zu, Names:%s",
                         folder, removed, list.c_str());
        }
        if (!error.empty())
            Log()->Write(LOG_WARN, "CTravineInitInterface::RemoveLeftovers Failed! Folder:%s, %s", folder,
                         error.c_str());
    }
}

void CTravineInitInterface::CreateWorkDirectory()
{
    const std::string appDirectory = GetAppDirectory();
    for (const char* folder : kWorkFolders) {
        const std::string path = appDirectory + folder;
        try {
            if (!IsPathExists(path))
                CreateDirectories(path);
            else if (!std::filesystem::is_directory(path))
                Log()->Write(LOG_ERROR, "CTravineInitInterface::CreateWorkDirectory Not A Folder! Path:%s",
                             path.c_str());
        } catch (const std::exception& e) {
            Log()->Write(LOG_ERROR, "CTravineInitInterface::CreateWorkDirectory Failed! Path:%s, %s", path.c_str(),
                         e.what());
        }
    }
}

uint16_t CTravineInitInterface::Init()
{
    std::puts("CTravineInitInterface::Init");
    std::fflush(stdout);

    if (!RunStep(TRAVINE_INIT_NETWORK, "Network", "CTravineInitInterface::Init InitNetworkModel Failed!",
                 [this] { return InitNetworkModel(); }))
        return TRAVINE_INIT_NETWORK;
    if (!RunStep(TRAVINE_INIT_DATA_FILE, "DataFileMgr", "CTravineInitInterface::Init DataFileMgr Init Failed!",
                 [] { return CDataFileMgr::GetInstance()->Init(); }))
        return TRAVINE_INIT_DATA_FILE;
    if (!RunStep(TRAVINE_INIT_DATA_BASE, "DataBaseMgr", "CTravineInitInterface::Init DataBaseMgr Init Failed!",
                 [] { return CDataBaseMgr::GetInstance()->Init(); }))
        return TRAVINE_INIT_DATA_BASE;
    if (!RunStep(TRAVINE_INIT_EDF_TRANS, "EDFTransMgr", "CTravineInitInterface::Init EDFTransMgr Init Failed!", [] {
            // The conversion reports and asks for field sizes through the exposure control.
            SetEDFConversionHost(CExposureControl::GetInstance()->GetEDFConversionHost());
            return CEDFTransMgr::GetInstance()->Init();
        }))
        return TRAVINE_INIT_EDF_TRANS;
    if (!RunStep(TRAVINE_INIT_ENTITY_OPERATION, "EntityOperationMgr",
                 "CTravineInitInterface::Init EntityOperationMgr Init Failed!", [] {
                     InstallEditorServices(true);
                     return CEntityOperationMgr::GetInstance()->Init();
                 }))
        return TRAVINE_INIT_ENTITY_OPERATION;
    if (!RunStep(TRAVINE_INIT_STAGE, "StageControlMgr", "CTravineInitInterface::Init StageControlMgr Init Failed!",
                 [] {
                     // Stage moves in U/V go through the coordinate correction.
                     CCoordinateAdjustInfo::SetInstance(CCoordinateAdjustInfoImpl::GetInstance());
                     return CStageControlMgr::GetInstance()->Init();
                 }))
        return TRAVINE_INIT_STAGE;
    if (!RunStep(TRAVINE_INIT_SCAN_FIELD, "ScanFieldAdjust", "CTravineInitInterface::Init ScanFieldAdjust Init Failed!",
                 [] { return CScanFieldAdjust::GetInstance()->Init(); }))
        return TRAVINE_INIT_SCAN_FIELD;
    if (!RunStep(TRAVINE_INIT_MARK_FIELD, "MarkFieldMgr", "CTravineInitInterface::Init MarkFieldMgr Init Failed!",
                 [] { return CMarkFieldMgrImpl::GetInstance()->Init(); }))
        return TRAVINE_INIT_MARK_FIELD;
    if (!RunStep(TRAVINE_INIT_WRITE_FIELD_IMAGE, "WriteFieldImageMgr",
                 "CTravineInitInterface::Init WriteFieldImageMgr Init Failed!",
                 [] { return CWriteFieldImageMgr::GetInstance()->Init(); }))
        return TRAVINE_INIT_WRITE_FIELD_IMAGE;
    if (!RunStep(TRAVINE_INIT_EXPOSURE, "ExposureControl", "CTravineInitInterface::Init ExposureControl Init Failed!",
                 [] { return CExposureControl::GetInstance()->Init(); }))
        return TRAVINE_INIT_EXPOSURE;

    Log()->Write(LOG_INFO, "CTravineInitInterface::Init Success!");
    return TRAVINE_INIT_OK;
}

bool CTravineInitInterface::InitNetworkModel()
{
    CSystemConfig* config = CSystemConfig::GetInstance();
    const BaseConfig* base = config->GetBaseSetting();
    const BeamBlankerConfig* blanker = config->GetBeamBlankerSetting();
    const std::string ip = base->IP;
    const unsigned port = base->Port;
    Log()->Write(LOG_INFO, "CTravineInitInterface::InitNetworkModel SvrAddr[%s:%u], DelayTime[%u:%u]", ip.c_str(), port,
                 unsigned(blanker->BeamBlankerOpenDelayTime), unsigned(blanker->BeamBlankerCloseDelayTime));
    if (!base->OpenNetworkModel)
        return true;

    CPGNetwork* link = CPGNetwork::GetInstance();
    // The setting names an IPv4 address; a name would be looked up and could hold the start-up.
    in_addr numeric{};
    if (inet_pton(AF_INET, ip.c_str(), &numeric) != 1 || !link->OpenNetwork(ip, uint16_t(port))) {
        Log()->Write(LOG_ERROR, "CTravineInitInterface::InitNetworkModel OpenNetwork Failed! SvrAddr[%s:%u]", ip.c_str(),
                     port);
        return false;
    }
    link->SetMaxSendCount(base->MaxSendCount);
    if (!link->Handshake()) {
        Log()->Write(LOG_ERROR, "CTravineInitInterface::InitNetworkModel Handshake Failed! SvrAddr[%s:%u]", ip.c_str(),
                     port);
        return false;
    }
    if (!link->InitAllFuncs()) {
        Log()->Write(LOG_ERROR, "CTravineInitInterface::InitNetworkModel InitAllFuncs Failed! SvrAddr[%s:%u]",
                     ip.c_str(), port);
        return false;
    }
    link->SendBeamBlankerDelay(blanker->BeamBlankerOpenDelayTime, blanker->BeamBlankerCloseDelayTime);
    // A lost link is opened again by itself; what the start-up sent after the threads goes out
    // again: the beam blanker delays and the compensation switch as it stands.
    link->EnableReconnect(CPGNetwork::DEFAULT_REOPEN_FIRST_MS, CPGNetwork::DEFAULT_REOPEN_LAST_MS, [] {
        const BeamBlankerConfig* b = CSystemConfig::GetInstance()->GetBeamBlankerSetting();
        CPGNetwork::GetInstance()->SendBeamBlankerDelay(b->BeamBlankerOpenDelayTime, b->BeamBlankerCloseDelayTime);
        CStageControlMgr* stage = CStageControlMgr::GetInstance();
        if (CStageControlInfoCache* cache = stage->GetExistingInfoCache())
            stage->SetLbcOpen(cache->GetLBCSettingInfo().m_bLBCEnable);
    });
    return true;
}

void CTravineInitInterface::UnInit()
{
    // A job under way is stopped as the stop button stops it: the pattern generator gets its
    // stop frame, and the link stays until that frame has left (or the link is gone), so the
    // beam does not go on drawing the queue of a program that has ended.
    Release("ExposureControl", [] {
        CExposureControl* exposure = CExposureControl::GetInstance();
        const bool running = exposure->IsExposureRunning();
        if (running)
            exposure->StopExposure();
        exposure->UnInit();
        if (running)
            WaitForQueuedFrames(CPGNetwork::GetInstance(), kStopFrameWaitMs);
    });
    Release("WriteFieldImageMgr", [] { CWriteFieldImageMgr::GetInstance()->UnInit(); });
    Release("StageControlMgr", [] {
        CStageControlMgr::GetInstance()->UnInit();
        if (std::dynamic_pointer_cast<CCoordinateAdjustInfoImpl>(CCoordinateAdjustInfo::GetInstance()))
            CCoordinateAdjustInfo::SetInstance(nullptr);
    });
    // Waits for design-library documents still being saved; the data-file worker runs until
    // its own release below.
    Release("EntityOperationMgr", [] {
        CEntityOperationMgr::GetInstance()->UnInit();
        InstallEditorServices(false);
    });
    Release("EDFTransMgr", [] {
        CEDFTransMgr::GetInstance()->UnInit();
        SetEDFConversionHost(nullptr);
    });
    Release("DataBaseMgr", [] { CDataBaseMgr::GetInstance()->UnInit(); });
    Release("DataFileMgr", [] { CDataFileMgr::GetInstance()->UnInit(); });
    Release("PGNetwork", [] { CPGNetwork::GetInstance()->CloseNetwork(); });
    Log()->Write(LOG_INFO, "CTravineInitInterface::UnInit Success!");
}

}  // namespace Travine
