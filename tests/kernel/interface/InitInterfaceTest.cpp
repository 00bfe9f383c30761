// Kernel start-up and shut-down, one start-up per process, on a temporary program folder with
// the simulator's peers in-process.
#include "StartUpTestSupport.h"

#include "editor/EntityOperationMgr.h"
#include "exposure/ExposureControl.h"
#include "exposure/MarkFieldMgr.h"
#include "exposure/PGNetwork.h"
#include "exposure/ScanFieldAdjust.h"
#include "exposure/ScanLineTimeCache.h"
#include "files/DataFileMgr.h"
#include "files/DataFileTask.h"
#include "files/ConversionFolder.h"
#include "files/EDFTransMgr.h"
#include "files/TRVDataFile.h"
#include "entity/LayerTable.h"
#include "entity/WorkAreaInfo.h"
#include "savefile/SaveFile.h"
#include "foundation/SystemConfig.h"
#include "files/DataBaseMgr.h"
#include "stage/StageControlMgr.h"
#include "stage/StageControlUtils.h"
#include "interface/ExposureInterface.h"
#include "interface/ScanFieldAdjustInterface.h"
#include "interface/StageControlInterface.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>

using namespace Travine;
using interfacetest::CountOf;
using interfacetest::IniOptions;
using interfacetest::StartUpTest;
namespace fs = std::filesystem;

namespace {

class ScanFieldEvents : public ITravineScanFieldAdjustUIEvent {
public:
    void UpdateScanFieldAdjustParamEvent(const std::string&) override { ++params; }
    std::atomic<int> params{0};
};

// What the managers show of having been started.
struct Started {
    bool edf = false;          // 4: conversion worker
    bool entity = false;       // 5: registered for the link's replies
    bool scanField = false;    // 8: sent (and announced) both adjustments
    bool markField = false;    // 9: registered with the scan-field adjustment
    bool writeField = false;   // 10: line-time store registered with the link
    bool exposure = false;     // 6: registered for the exposure replies
};

Started Probe(const ScanFieldEvents& events)
{
    CPGNetworkEventCache& cache = CPGNetwork::GetInstance()->GetNetworkEventCache();
    Started s;
    s.edf = CEDFTransMgr::GetInstance()->IsInit();
    s.entity = cache.GetNetworkEventCustomParam({1, 1}).has_value();
    s.scanField = events.params.load() > 0;
    s.markField = CMarkFieldMgr::GetInstance() != nullptr;
    s.writeField = CScanLineTimeCache::GetInstance() != nullptr;
    s.exposure = cache.GetNetworkEventCustomParam({0x6301, 0xA011}).has_value();
    return s;
}

// Every step runs whatever an earlier one met: all but the failing one started.
void ExpectStartedAllBut(const Started& s, uint16_t failing)
{
    EXPECT_EQ(s.edf, failing != 4);
    EXPECT_EQ(s.entity, failing != 5);
    EXPECT_EQ(s.scanField, failing != 8);
    EXPECT_EQ(s.markField, failing != 9);
    EXPECT_EQ(s.writeField, failing != 10);
    EXPECT_EQ(s.exposure, failing != 6);
}

const char* FailureLine(uint16_t code)
{
    switch (code) {
    case 1: return "CTravineInitInterface::Init InitNetworkModel Failed!";
    case 2: return "CTravineInitInterface::Init DataFileMgr Init Failed!";
    case 3: return "CTravineInitInterface::Init DataBaseMgr Init Failed!";
    case 4: return "CTravineInitInterface::Init EDFTransMgr Init Failed!";
    case 5: return "CTravineInitInterface::Init EntityOperationMgr Init Failed!";
    case 6: return "CTravineInitInterface::Init ExposureControl Init Failed!";
    case 7: return "CTravineInitInterface::Init StageControlMgr Init Failed!";
    case 8: return "CTravineInitInterface::Init ScanFieldAdjust Init Failed!";
    case 9: return "CTravineInitInterface::Init MarkFieldMgr Init Failed!";
    case 10: return "CTravineInitInterface::Init WriteFieldImageMgr Init Failed!";
    default: return "";
    }
}

// Each failure line of the start-up appears once, and only the failing step's.
void ExpectOnlyFailureLine(const std::string& log, uint16_t failing)
{
    for (uint16_t code = 1; code <= 10; ++code)
        EXPECT_EQ(CountOf(log, FailureLine(code)), code == failing ? 1u : 0u) << FailureLine(code);
    EXPECT_EQ(CountOf(log, "CTravineInitInterface::Init Success!"), failing == 0 ? 1u : 0u);
}

class KernelStartUp : public StartUpTest {
protected:
    void SetUp() override
    {
        StartUpTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;  // run in a process of its own
        CTravineScanFieldAdjustInterface::GetInstance()->SetTravineScanFieldAdjustUIEvent(events);
    }
    void TearDown() override
    {
        CTravineScanFieldAdjustInterface::GetInstance()->SetTravineScanFieldAdjustUIEvent(nullptr);
        StartUpTest::TearDown();
    }
    std::string AddressLine(uint16_t port, const std::string& ip = "127.0.0.1") const
    {
        return "SvrAddr[" + ip + ":" + std::to_string(port) + "]";
    }

    std::shared_ptr<ScanFieldEvents> events = std::make_shared<ScanFieldEvents>();
};

TEST_F(KernelStartUp, NetworkAndStageOnStartEveryManagerAndShutDownCleanly)
{
    IniOptions o;
    StartPeers(o, true, true);
    o.network = true;
    o.stage = true;
    o.stageType = 2;
    WriteIni(o);
    Construct();
    ASSERT_EQ(Init(), TRAVINE_INIT_OK);
    connectedTrv = connectedGalil = true;

    const std::string log = LogText();
    EXPECT_EQ(CountOf(log, "----------Log Start----------"), 1u);
    EXPECT_EQ(CountOf(log, "CTravineInitInterface::InitNetworkModel " + AddressLine(o.trvPort) + ", DelayTime[11:22]"),
              1u);
    EXPECT_EQ(CountOf(log, "CTravineInitInterface::Init Success!"), 1u);
    for (uint16_t code = 1; code <= 10; ++code)
        EXPECT_EQ(CountOf(log, FailureLine(code)), 0u);
    ExpectStartedAllBut(Probe(*events), 0);
    EXPECT_EQ(CTravineStageControlInterface::GetInstance()->GetStageControlType(), 2);

    // The handshake is the first frame the pattern generator sees, the blanker delays the next.
    ASSERT_TRUE(PeerLogged("sub=0XA000"));
    const std::vector<std::string> received = TrvReceived();
    ASSERT_GE(received.size(), 2u);
    EXPECT_EQ(received[0], "cmd=0X6100 sub=0X0000");
    EXPECT_EQ(received[1], "cmd=0X6200 sub=0XA000");
    EXPECT_TRUE(PeerLogged("KDT105 client connected"));
    EXPECT_NE(CCoordinateAdjustInfo::GetInstance(), nullptr);

    UnInitAndCheck();
    EXPECT_FALSE(CPGNetwork::GetInstance()->IsConnected());
    // What the start-up installed is gone again; the mark fields have no release step.
    CPGNetworkEventCache& cache = CPGNetwork::GetInstance()->GetNetworkEventCache();
    EXPECT_FALSE(cache.GetNetworkEventCustomParam({1, 1}).has_value());
    EXPECT_EQ(CScanLineTimeCache::GetInstance(), nullptr);
    EXPECT_EQ(CCoordinateAdjustInfo::GetInstance(), nullptr);
    EXPECT_NE(CMarkFieldMgr::GetInstance(), nullptr);
}

TEST_F(KernelStartUp, MachineWaitsOfTheSettingsFileReachTheExposureAndTheStage)
{
    IniOptions o;
    StartPeers(o, false, true);
    o.stage = true;
    o.stageType = 2;
    o.extra = "[ExposureInfo]\nStageMoveMarginTime=0\nPGSilenceTime=240000\nOffTargetWaitTime=3000\n"
              "[Workstage]\nStageSilenceTime=8000\n";
    WriteIni(o);
    Construct();
    ASSERT_EQ(Init(), TRAVINE_INIT_OK);
    connectedGalil = true;

    const ExposureWorkerTimings timings = CExposureControl::GetInstance()->GetTimings();
    EXPECT_EQ(timings.StageMoveMarginMs, 60000u);  // zero would end every field step at once
    EXPECT_EQ(timings.PGSilenceMs, 240000u);
    EXPECT_EQ(timings.OffTargetWaitMs, 3000u);
    StageControlBase* driver = CStageControlMgr::GetInstance()->CreateStageControl();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->GetSilenceLimit(), 8000u);
    EXPECT_EQ(CountOf(LogText(), "CSystemConfig::ReadSystemIni [ExposureInfo] StageMoveMarginTime=0 refused"), 1u);
    UnInitAndCheck();
}

// No pattern generator at the address: every step starts, and the link waits for one to
// answer there.
TEST_F(KernelStartUp, ClosedPortStartsEveryStepAndLeavesTheLinkWaiting)
{
    IniOptions o;
    o.network = true;
    o.trvPort = travine::test::FreeTcpPort();
    WriteIni(o);
    Construct();
    ASSERT_EQ(Init(), TRAVINE_INIT_OK);
    EXPECT_TRUE(kernel->FailedSteps().empty());
    EXPECT_TRUE(CTravineInitInterface::IsPatternGeneratorWaiting());

    const std::string log = LogText();
    EXPECT_NE(log.find("CTravineInitInterface::InitNetworkModel OpenNetwork Failed! " + AddressLine(o.trvPort)),
              std::string::npos);
    EXPECT_NE(log.find("CPGNetwork waiting for the pattern generator! " + AddressLine(o.trvPort)), std::string::npos);
    ExpectOnlyFailureLine(log, 0);
    // The scan-field adjustments wait for the link to open.
    Started started = Probe(*events);
    EXPECT_FALSE(started.scanField);
    started.scanField = true;
    ExpectStartedAllBut(started, 0);
    UnInitAndCheck();
}

TEST_F(KernelStartUp, PeerThatNeverAnswersTheHandshakeIsWaitedFor)
{
    // Accepts connections (the backlog does) but never reads or answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    IniOptions o;
    o.network = true;
    o.trvPort = ntohs(addr.sin_port);
    WriteIni(o);
    Construct();
    CPGNetwork::GetInstance()->SetHandshakeTimeout(300);
    EXPECT_EQ(Init(), TRAVINE_INIT_OK);
    EXPECT_TRUE(CTravineInitInterface::IsPatternGeneratorWaiting());
    const std::string log = LogText();
    EXPECT_EQ(CountOf(log, "CTravineInitInterface::InitNetworkModel Handshake Failed! " + AddressLine(o.trvPort)), 1u);
    ExpectOnlyFailureLine(log, 0);
    // The scan-field adjustments wait for the link to open.
    Started started = Probe(*events);
    EXPECT_FALSE(started.scanField);
    started.scanField = true;
    ExpectStartedAllBut(started, 0);
    UnInitAndCheck();
    ::close(silent);
}

TEST_F(KernelStartUp, AddressThatIsNoAddressOrPortZeroEndsWithCodeOneAtOnce)
{
    IniOptions o;
    o.network = true;
    WriteIni(o);
    Construct();
    const struct {
        std::string ip;
        uint16_t port;
    } cases[] = {{"not.an.address", 4000}, {"300.1.2.3", 4000}, {"", 4000}, {"127.0.0.1", 0}};
    for (const auto& c : cases) {
        BaseConfig* base = CSystemConfig::GetInstance()->GetBaseSetting();
        base->IP = c.ip;
        base->Port = c.port;
        EXPECT_FALSE(kernel->InitNetworkModel()) << c.ip << ":" << c.port;
        // At once: refused before any connect that could wait for the connect time-out.
        EXPECT_EQ(CountOf(LogText(), "CPGNetwork::ConnectServer connect Failed!"), 0u) << c.ip << ":" << c.port;
        EXPECT_EQ(CountOf(LogText(), "CTravineInitInterface::InitNetworkModel OpenNetwork Failed! " +
                                         AddressLine(c.port, c.ip)),
                  1u)
            << c.ip << ":" << c.port;
    }
    // The whole start-up names the step, the others start all the same, and nothing waits
    // for a pattern generator there.
    EXPECT_EQ(Init(), TRAVINE_INIT_NETWORK);
    EXPECT_EQ(kernel->FailedSteps(), std::vector<uint16_t>{TRAVINE_INIT_NETWORK});
    EXPECT_FALSE(CTravineInitInterface::IsStepStarted(TRAVINE_INIT_NETWORK));
    EXPECT_FALSE(CTravineInitInterface::IsPatternGeneratorWaiting());
    EXPECT_EQ(CountOf(LogText(), FailureLine(1)), 1u);
    Started started = Probe(*events);
    EXPECT_FALSE(started.scanField);  // nothing to send the adjustments on
    started.scanField = true;
    ExpectStartedAllBut(started, 1);
    UnInitAndCheck();
}

// A damaged index (cut short, or not JSON) is set aside, never overwritten, and the library
// starts empty, with a notice naming both files; one that cannot be read at all is left alone
// and its step fails.
TEST_F(KernelStartUp, DamagedDesignLibraryIndexIsSetAsideAndTheLibraryStartsEmpty)
{
    IniOptions o;
    WriteIni(o);
    std::string whole = "{\"MasterList\":[";
    for (int i = 0; i < 20; ++i)
        whole += std::string(i ? "," : "") + "{\"MasterName\":\"M" + std::to_string(i) +
                 "\",\"EntityFilePath\":\"" + dir.dirText() + "DataBase/M" + std::to_string(i) + ".trv\",\"ChildList\":[]}";
    whole += "]}";
    ASSERT_GT(whole.size(), 500u);
    const std::string cut = whole.substr(0, 500);
    const auto index = dir.writeFile("DataBase/DataBaseInfo.json", cut);
    Construct();
    ASSERT_EQ(Init(), TRAVINE_INIT_OK) << LogText();
    ASSERT_EQ(kernel->StartUpNotices().size(), 1u);
    const std::string notice = kernel->StartUpNotices()[0];
    EXPECT_NE(notice.find(index.string()), std::string::npos) << notice;
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(index.parent_path()))
        if (entry.path().filename().string().rfind("DataBaseInfo.json.damaged-", 0) == 0)
            aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(travine::test::ReadFile(aside[0]), cut);
    EXPECT_NE(notice.find(aside[0].string()), std::string::npos) << notice;
    EXPECT_TRUE(CDataBaseMgr::GetInstance()->GetCache().GetAllMasterStructs().empty());
    ExpectStartedAllBut(Probe(*events), 0);
    UnInitAndCheck();
    // The new, empty index was written; the damaged one is still aside.
    EXPECT_EQ(travine::test::ReadFile(aside[0]), cut);
    EXPECT_TRUE(fs::exists(index));
}

TEST_F(KernelStartUp, DesignLibraryIndexThatCannotBeReadFailsItsStepAndIsLeftAlone)
{
    IniOptions o;
    WriteIni(o);
    fs::create_directories(dir.path() / "DataBase" / "DataBaseInfo.json");  // a folder where the file should be
    Construct();
    ASSERT_EQ(Init(), TRAVINE_INIT_DATA_BASE);
    EXPECT_EQ(kernel->FailedSteps(), std::vector<uint16_t>{TRAVINE_INIT_DATA_BASE});
    EXPECT_TRUE(kernel->StartUpNotices().empty());
    ExpectOnlyFailureLine(LogText(), 3);
    ExpectStartedAllBut(Probe(*events), 3);
    UnInitAndCheck();
    EXPECT_TRUE(fs::is_directory(dir.path() / "DataBase" / "DataBaseInfo.json"));
}

TEST_F(KernelStartUp, UnknownStageTypeEndsWithCodeSeven)
{
    IniOptions o;
    o.stage = true;
    o.stageType = 9;
    WriteIni(o);
    Construct();
    ASSERT_EQ(Init(), TRAVINE_INIT_STAGE);
    ExpectOnlyFailureLine(LogText(), 7);
    ExpectStartedAllBut(Probe(*events), 7);
    EXPECT_EQ(CTravineStageControlInterface::GetInstance()->GetStageControlType(), 0);
    UnInitAndCheck();
}

TEST_F(KernelStartUp, StoppedGalilPeerEndsWithCodeSeven)
{
    IniOptions o;
    StartPeers(o, false, true);
    o.stage = true;
    o.stageType = 2;
    host.stopPeers();
    WriteIni(o);
    Construct();
    ASSERT_EQ(Init(), TRAVINE_INIT_STAGE);
    ExpectOnlyFailureLine(LogText(), 7);
    ExpectStartedAllBut(Probe(*events), 7);
    UnInitAndCheck();
}

TEST_F(KernelStartUp, FieldSizeZeroEndsWithCodeEight)
{
    IniOptions o;
    WriteIni(o);
    Construct();
    CScanFieldAdjustInfo& fields = CScanFieldAdjust::GetInstance()->GetScanFieldAdjustInfo();
    ScanFieldAdjustParam main = fields.GetFieldAdjustParam(true);
    main.WriteFieldSize = 0.0f;
    fields.SetFieldAdjustParam(main, true);
    ASSERT_EQ(Init(), TRAVINE_INIT_SCAN_FIELD);
    const std::string log = LogText();
    ExpectOnlyFailureLine(log, 8);
    EXPECT_EQ(CountOf(log, "CScanFieldAdjust::Init SendScanFieldAdjustInfo Failed!"), 1u);
    // The sub field's adjustment was still sent and announced; nothing after the step ran.
    Started s = Probe(*events);
    s.scanField = false;
    ExpectStartedAllBut(s, 8);
    UnInitAndCheck();
}

// Steps that only fail or throw through the test hook, with the network on.
class KernelStartUpFault : public KernelStartUp,
                           public ::testing::WithParamInterface<std::tuple<uint16_t, InitStepFault>> {};

TEST_P(KernelStartUpFault, StepFailsOrThrowsAndTheOthersStartAllTheSame)
{
    const auto [code, fault] = GetParam();
    IniOptions o;
    StartPeers(o, true, false);
    o.network = true;
    WriteIni(o);
    Construct();
    CTravineInitInterface::SetInitStepFaultForTesting(code, fault);
    ASSERT_EQ(Init(), code);
    CTravineInitInterface::SetInitStepFaultForTesting(code, InitStepFault::None);
    connectedTrv = true;

    const std::string log = LogText();
    ExpectOnlyFailureLine(log, code);
    EXPECT_EQ(CountOf(log, " Init Threw! "), fault == InitStepFault::Throw ? 1u : 0u);
    ExpectStartedAllBut(Probe(*events), code);

    // Calls that reach managers left in their constructed state answer and do not crash.
    EXPECT_FALSE(CTravineStageControlInterface::GetInstance()->FindHome());
    EXPECT_FALSE(CTravineExposureInterface::GetInstance()->SingleFieldExposure());
    UnInitAndCheck();
    // The design-library index is written back only when it was read.
    EXPECT_EQ(CountOf(LogText(), "CDataBaseMgr::UnInit DataBaseInfo Was Not Read!"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Steps, KernelStartUpFault,
                         ::testing::Combine(::testing::Values<uint16_t>(2, 4, 5, 6, 9, 10),
                                            ::testing::Values(InitStepFault::Fail, InitStepFault::Throw)),
                         [](const auto& info) {
                             return "Code" + std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) == InitStepFault::Throw ? "Throws" : "Fails");
                         });

TEST_F(KernelStartUp, WorkingFoldersAreCreatedWithParentsAndExistingOnesKept)
{
    dir.writeFile("System/Exposure/keep.txt", "kept");
    dir.writeFile("Dest", "a file where the folder belongs");
    WriteIni(IniOptions{});
    Construct();
    for (const char* folder : {"ImageTree", "System/Exposure/Technology", "Mark", "Image", "DataBase"})
        EXPECT_TRUE(std::filesystem::is_directory(dir.path() / folder)) << folder;
    EXPECT_EQ(travine::test::ReadFile(dir.path() / "System/Exposure/keep.txt"), "kept");
    const std::string log = LogText();
    EXPECT_EQ(CountOf(log, "CTravineInitInterface::CreateWorkDirectory Not A Folder! Path:" + dir.dirText() + "Dest\n"), 1u);
    EXPECT_EQ(CountOf(log, "CTravineInitInterface::CreateWorkDirectory Failed! Path:" + dir.dirText() + "Dest/Bmp"),
              1u);
}

TEST_F(KernelStartUp, DesignLibraryDocumentClosedJustBeforeShutDownIsStillWritten)
{
    WriteIni(IniOptions{});
    Construct();
    ASSERT_EQ(Init(), TRAVINE_INIT_OK);

    CEntityOperationMgr* documents = CEntityOperationMgr::GetInstance();
    const uint32_t id = documents->CreateEntityOperationObject();
    ASSERT_NE(id, 0u);
    uint32_t cell = 0;
    std::string cellName = "TOP";
    ASSERT_TRUE(documents->GetEntityOperationObject(id)->CreateCell(cell, cellName));
    documents->GetEntityOperationObject(id)->SetSavePending(true);

    const std::string path = dir.dirText() + "DataBase/closing.trv";
    ASSERT_TRUE(CDataFileMgr::GetInstance()->AddDataFile(path));
    DataFileTask task;
    task.TaskType = DATA_FILE_TASK_WRITE;
    task.EntityOperationObjectID = id;
    task.FilePath = path;
    task.IsDataBase = true;
    CDataFileMgr::GetInstance()->PostTask(task);

    UnInitAndCheck();
    EXPECT_GT(std::filesystem::file_size(path), 0u);
    EXPECT_EQ(documents->GetDocumentCount(), 0u);
    EXPECT_EQ(CountOf(LogText(), "Save Still Pending!"), 0u);
}

// Runs write in a child process that is killed with SIGKILL in the middle of it: the first write
// that takes a file beyond limit bytes raises SIGXFSZ, whose handler kills the process there.
// The child's pid, which no process has any more.
pid_t KilledMidWrite(const std::function<void()>& write, rlim_t limit)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, [](int) { ::kill(::getpid(), SIGKILL); });
        const struct rlimit size = {limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &size);
        write();
        ::_exit(0);  // the write ended before the limit: no kill mid-way
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    return child;
}

// The temporary files and folders (".<name>.tmp-...", ".<name>.converting-...") in a folder and
// its subfolders, relative to it.
std::set<std::string> Temporaries(const std::filesystem::path& root)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".tmp-") != std::string::npos || name.find(".converting-") != std::string::npos)
            names.insert(std::filesystem::relative(entry.path(), root).string());
    }
    return names;
}

// Saves and conversions of earlier runs of the program, killed half-way, leave temporary files
// and folders in DataBase, Dest and System; the next start removes every one of them and nothing
// else: not the files they were written for, not another running copy's temporary file.
TEST_F(KernelStartUp, WhatKilledSavesAndConversionsLeftIsGoneAfterTheNextStart)
{
    WriteIni(IniOptions{});
    const fs::path base = dir.path() / "DataBase", dest = dir.path() / "Dest", system = dir.path() / "System";
    fs::create_directories(base);
    fs::create_directories(dest / "export");
    // A project of 20000 rectangles, saved once whole.
    std::vector<STRUCT_CELL> cells(1);
    cells[0].CellName = "TOP";
    cells[0].Handle = 1;
    for (uint32_t i = 0; i < 20000; ++i) {
        auto rect = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(i, 0), STRUCT_POINT2D(10, 20), 3);
        rect->Handle = 2 + i;
        cells[0].EntityList.push_back(std::move(rect));
    }
    const std::string project = (base / "chip.trv").string();
    ASSERT_TRUE(CTRVDataFile().SaveTRVFile(project, cells, WorkAreaMap{}, BuildDefaultLayerList()));
    const std::string saved = travine::test::ReadFile(project);
    ASSERT_GT(saved.size(), 256u << 10);
    const std::string settings(512 << 10, 's');

    // Killed mid-save: the project again, a settings file, a statistics file beside the results.
    KilledMidWrite([&] { CTRVDataFile().SaveTRVFile(project, cells, WorkAreaMap{}, BuildDefaultLayerList()); }, 64 << 10);
    KilledMidWrite([&] { SaveWholeFile((system / "Stage.json").string(), settings); }, 64 << 10);
    KilledMidWrite([&] { SaveWholeFile((dest / "TOPL0R0C0.sta").string(), settings); }, 64 << 10);
    // Killed mid-conversion: its files wait in its temporary folder, in Dest and in an export's.
    for (const auto& [folder, name] : {std::pair{dest, std::string("TOP")}, std::pair{dest / "export", std::string("chip.edf")}})
        KilledMidWrite(
            [&, folder = folder, name = name] {
                CConversionFolder conversion(folder.string() + "/", ConvertingFolderName(name));
                std::string why;
                if (!conversion.Begin(why))
                    ::_exit(1);
                std::ofstream(conversion.Path() + "TOPL0R0C0.edf", std::ios::binary) << settings;
            },
            64 << 10);
    // A copy of the program that runs (this process) is writing its own.
    const std::string running = ".own.trv.tmp-" + std::to_string(::getpid()) + "-abcdefgh";
    std::ofstream(base / running) << "being written";

    // What the kills left: a temporary file of each save, each conversion's folder.
    EXPECT_EQ(Temporaries(base).size(), 2u);  // with the running one's
    EXPECT_EQ(Temporaries(system).size(), 1u);
    EXPECT_EQ(Temporaries(dest).size(), 3u);

    Construct();
    ASSERT_EQ(Init(), TRAVINE_INIT_OK);
    EXPECT_EQ(Temporaries(base), std::set<std::string>{running});
    EXPECT_EQ(Temporaries(system), std::set<std::string>{});
    EXPECT_EQ(Temporaries(dest), std::set<std::string>{});
    EXPECT_EQ(travine::test::ReadFile(project), saved);
    EXPECT_FALSE(fs::exists(system / "Stage.json"));
    EXPECT_FALSE(fs::exists(dest / "TOPL0R0C0.sta"));
    EXPECT_EQ(CountOf(LogText(), "CTravineInitInterface::RemoveLeftovers Removed!"), 3u);
    // Each named: the settings file's temporary file, for one.
    EXPECT_NE(LogText().find("Folder:System, Count:1, Names:.Stage.json.tmp-"), std::string::npos) << LogText();
    UnInitAndCheck();
}

}  // namespace
