#include "interface/InitInterface.h"

#include "Common/Log/KernelLog.h"
#include "editor/EntityOperationMgr.h"
#include "exposure/EntityOperationNetwork.h"
#include "exposure/ExposureControl.h"
#include "exposure/PGNetwork.h"
#include "exposure/SEMControl.h"
#include "exposure/ScanFieldAdjust.h"
#include "files/DataBaseFile.h"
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

// Codes of the steps of the last Init that failed, one bit each.
std::atomic<uint32_t> g_failedSteps{0};
// The start-up found no pattern generator, and the link has not opened since.
std::atomic<bool> g_linkWaiting{false};

// What the start-up sends once the link's threads run, again after each (re)opening: the beam
// blanker delays and the compensation switch as it stands.
void SendStartUpFrames()
{
    // The first opening of a link the start-up waited for: what the scan-field step would have
    // sent goes first.
    if (g_linkWaiting.exchange(false))
        CScanFieldAdjust::GetInstance()->Init();
    const BeamBlankerConfig* b = CSystemConfig::GetInstance()->GetBeamBlankerSetting();
    CPGNetwork::GetInstance()->SendBeamBlankerDelay(b->BeamBlankerOpenDelayTime, b->BeamBlankerCloseDelayTime);
    CStageControlMgr* stage = CStageControlMgr::GetInstance();
    if (CStageControlInfoCache* cache = stage->GetExistingInfoCache())
        stage->SetLbcOpen(cache->GetLBCSettingInfo().m_bLBCEnable);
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
    m_failed.clear();
    m_notices.clear();
    g_failedSteps = 0;
    g_linkWaiting = false;

    // Every step runs whatever an earlier one met: a module that failed leaves the others
    // working (the layouts need no pattern generator), and says so when it is asked for.
    const auto step = [this](uint16_t code, const char* name, const char* failLine, const std::function<bool()>& init) {
        if (!RunStep(code, name, failLine, init)) {
            m_failed.push_back(code);
            g_failedSteps |= 1u << code;
        }
    };
    step(TRAVINE_INIT_NETWORK, "Network", "CTravineInitInterface::Init InitNetworkModel Failed!",
         [this] { return InitNetworkModel(); });
    step(TRAVINE_INIT_DATA_FILE, "DataFileMgr", "CTravineInitInterface::Init DataFileMgr Init Failed!",
         [] { return CDataFileMgr::GetInstance()->Init(); });
    step(TRAVINE_INIT_DATA_BASE, "DataBaseMgr", "CTravineInitInterface::Init DataBaseMgr Init Failed!",
         [this] { return InitDataBase(); });
    step(TRAVINE_INIT_EDF_TRANS, "EDFTransMgr", "CTravineInitInterface::Init EDFTransMgr Init Failed!", [] {
        // The conversion reports and asks for field sizes through the exposure control.
        SetEDFConversionHost(CExposureControl::GetInstance()->GetEDFConversionHost());
        return CEDFTransMgr::GetInstance()->Init();
    });
    step(TRAVINE_INIT_ENTITY_OPERATION, "EntityOperationMgr",
         "CTravineInitInterface::Init EntityOperationMgr Init Failed!", [] {
             InstallEditorServices(true);
             return CEntityOperationMgr::GetInstance()->Init();
         });
    step(TRAVINE_INIT_STAGE, "StageControlMgr", "CTravineInitInterface::Init StageControlMgr Init Failed!", [] {
        // Stage moves in U/V go through the coordinate correction.
        CCoordinateAdjustInfo::SetInstance(CCoordinateAdjustInfoImpl::GetInstance());
        return CStageControlMgr::GetInstance()->Init();
    });
    step(TRAVINE_INIT_SCAN_FIELD, "ScanFieldAdjust", "CTravineInitInterface::Init ScanFieldAdjust Init Failed!", [] {
        // The adjustments go to the pattern generator: one that is not up yet gets them once it
        // is (SendStartUpFrames), and without a link (its own step failed) there is nothing to
        // send them on; only sizes that can never be sent fail the step then.
        if (CSystemConfig::GetInstance()->GetBaseSetting()->OpenNetworkModel && !CPGNetwork::GetInstance()->IsConnected()) {
            CScanFieldAdjustInfo& info = CScanFieldAdjust::GetInstance()->GetScanFieldAdjustInfo();
            return info.GetFieldAdjustParam(true).WriteFieldSize > 0.0f &&
                   info.GetFieldAdjustParam(false).WriteFieldSize > 0.0f;
        }
        return CScanFieldAdjust::GetInstance()->Init();
    });
    step(TRAVINE_INIT_MARK_FIELD, "MarkFieldMgr", "CTravineInitInterface::Init MarkFieldMgr Init Failed!",
         [] { return CMarkFieldMgrImpl::GetInstance()->Init(); });
    step(TRAVINE_INIT_WRITE_FIELD_IMAGE, "WriteFieldImageMgr", "CTravineInitInterface::Init WriteFieldImageMgr Init Failed!",
         [] { return CWriteFieldImageMgr::GetInstance()->Init(); });
    step(TRAVINE_INIT_EXPOSURE, "ExposureControl", "CTravineInitInterface::Init ExposureControl Init Failed!",
         [] { return CExposureControl::GetInstance()->Init(); });

    if (!m_failed.empty())
        return m_failed.front();
    Log()->Write(LOG_INFO, "CTravineInitInterface::Init Success!");
    return TRAVINE_INIT_OK;
}

bool CTravineInitInterface::InitDataBase()
{
    if (CDataBaseMgr::GetInstance()->Init())
        return true;
    // A damaged index (cut short, not JSON) would keep the whole design library away: it is
    // set aside, never overwritten, and the library starts empty. An index that cannot be read
    // at all (no regular file, no permission) is left as it is, and the step fails.
    if (!CDataBaseFile::IsIndexDamaged())
        return false;
    const std::string index = CDataBaseFile::GetDataBaseInfoPath();
    std::string aside, why;
    if (!CDataBaseFile::SetAsideDamagedIndex(&aside, &why)) {
        Log()->Write(LOG_ERROR, "CTravineInitInterface::Init DataBaseInfo Not Set Aside! FilePath:%s, %s", index.c_str(),
                     why.c_str());
        return false;
    }
    Log()->Write(LOG_ERROR, "CTravineInitInterface::Init DataBaseInfo Damaged, Set Aside! FilePath:%s, Aside:%s",
                 index.c_str(), aside.c_str());
    m_notices.push_back("设计库索引文件已损坏：" + index + "\n已另存为：" + aside + "\n设计库为空");
    return CDataBaseMgr::GetInstance()->Init();
}

bool CTravineInitInterface::IsStepStarted(uint16_t code)
{
    return code < 32 && (g_failedSteps.load() & (1u << code)) == 0;
}

bool CTravineInitInterface::IsPatternGeneratorWaiting()
{
    const BaseConfig* base = CSystemConfig::GetInstance()->GetBaseSetting();
    return base->OpenNetworkModel && IsStepStarted(TRAVINE_INIT_NETWORK) && !CPGNetwork::GetInstance()->IsConnected();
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
    // Such a setting, or port 0, can never connect: the step fails.
    in_addr numeric{};
    if (inet_pton(AF_INET, ip.c_str(), &numeric) != 1 || port == 0) {
        Log()->Write(LOG_ERROR, "CTravineInitInterface::InitNetworkModel OpenNetwork Failed! SvrAddr[%s:%u]", ip.c_str(),
                     port);
        return false;
    }
    link->SetMaxSendCount(base->MaxSendCount);
    const char* failed = nullptr;
    if (!link->OpenNetwork(ip, uint16_t(port)))
        failed = "CTravineInitInterface::InitNetworkModel OpenNetwork Failed! SvrAddr[%s:%u]";
    else if (!link->Handshake())
        failed = "CTravineInitInterface::InitNetworkModel Handshake Failed! SvrAddr[%s:%u]";
    else if (!link->InitAllFuncs())
        failed = "CTravineInitInterface::InitNetworkModel InitAllFuncs Failed! SvrAddr[%s:%u]";
    if (failed) {
        // A pattern generator that is not up yet (switched on after Travine, still booting) is
        // connected as soon as it answers, as a lost link is reconnected.
        Log()->Write(LOG_ERROR, failed, ip.c_str(), port);
        link->CloseNetwork();
        g_linkWaiting = true;
        link->ConnectWhenUp(ip, uint16_t(port), CPGNetwork::DEFAULT_REOPEN_FIRST_MS, CPGNetwork::DEFAULT_REOPEN_LAST_MS,
                            SendStartUpFrames);
        return true;
    }
    link->SendBeamBlankerDelay(blanker->BeamBlankerOpenDelayTime, blanker->BeamBlankerCloseDelayTime);
    // A lost link is opened again by itself; what the start-up sent after the threads goes out
    // again.
    link->EnableReconnect(CPGNetwork::DEFAULT_REOPEN_FIRST_MS, CPGNetwork::DEFAULT_REOPEN_LAST_MS, SendStartUpFrames);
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
