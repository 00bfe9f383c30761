// The stage, exposure, scan-field and SEM facades on the real managers, one kernel per process:
// a real exposure database in a temporary program folder and the simulator's peers in-process.
#include "StartUpTestSupport.h"

#include "exposure_db/DBManager.h"
#include "exposure_db/StageSpeedDao.h"
#include "exposure_db/orm/OrmDatabase.h"
#include "interface/ExposureInterface.h"
#include "interface/SEMInterface.h"
#include "interface/ScanFieldAdjustInterface.h"
#include "interface/StageControlInterface.h"

#include <atomic>
#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

using namespace Travine;
using interfacetest::CountOf;
using interfacetest::IniOptions;
using interfacetest::StartUpTest;

namespace {

// Drives the four interface singletons through a kernel's life: options written, Construct, Init,
// calls, UnInitAndCheck. The accessors below fetch the singletons, two listeners record the events
// that come back, and each test checks a result where it lands: in the facade's getters, the
// managers, a table row, the log text or the peers' record of what they received. The ini options
// must be written before Construct. Tests that attach a listener detach it before shutting down.
CTravineStageControlInterface* Stage()
{
    return CTravineStageControlInterface::GetInstance();
}

CTravineExposureInterface* Exposure()
{
    return CTravineExposureInterface::GetInstance();
}

CTravineScanFieldAdjustInterface* ScanField()
{
    return CTravineScanFieldAdjustInterface::GetInstance();
}

CTravineSEMInterface* Sem()
{
    return CTravineSEMInterface::GetInstance();
}

// Keeps events as strings in order of arrival, so a test can compare both which events came and
// their sequence. The mutex lets an event arrive on a thread other than the test's.
class ScanFieldCalls : public ITravineScanFieldAdjustUIEvent {
public:
    // The prefix keeps an event with empty text visible: it is recorded as "param:".
    void UpdateScanFieldAdjustParamEvent(const std::string& text) override { Add("param:" + text); }
    void UpdateBeamParkPositionEvent() override { Add("park"); }
    // Returns the recorded calls and empties the list under one lock, so no event is lost or seen
    // twice. Each comparison therefore covers only the events since the previous Take.
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(calls, {});
    }

private:
    void Add(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    std::mutex mutex;
    std::vector<std::string> calls;
};

// Only the number of events matters here. The counter is atomic because the listener may be called
// from a thread other than the one reading it.
class SemCalls : public ITravineSEMUIEvent {
public:
    void UpdateSEMParamEvent() override { ++count; }
    std::atomic<int> count{0};
};

// Everything the user interface may call while no manager runs: false, 0 or nothing.
void ExpectConstructedOrReleasedAnswers()
{
    CTravineStageControlInterface* stage = Stage();
    EXPECT_FALSE(stage->FindHome());
    EXPECT_FALSE(stage->FindHomeAbort());
    EXPECT_FALSE(stage->StopStageControl());
    EXPECT_FALSE(stage->StageControlMoveByCustomUI(1.0, 1.0));
    EXPECT_FALSE(stage->StageControlMoveByDestinationUI());
    EXPECT_FALSE(stage->StageControlMoveByStepUI());
    // This call also leaves one line in the log, which ResetLines counts. A second SetStageReset
    // in this helper would break the counts its caller expects.
    EXPECT_FALSE(stage->SetStageReset());
    EXPECT_EQ(stage->GetStageControlType(), 0);
    // The getters hand back the pointer they were given, so null comes back as null here and the
    // address of a record comes back as that address below.
    EXPECT_EQ(stage->GetCurrentStagePosition(nullptr), nullptr);
    EXPECT_FALSE(Exposure()->SingleFieldExposure());
    EXPECT_FALSE(Exposure()->MultipleFieldExposure());
    // Returns nothing to compare; the check is that the call comes back at all without a running
    // manager.
    Exposure()->StopExposure();
    ExposureLoopInfo loop;
    EXPECT_EQ(Exposure()->GetExposureParam(&loop), &loop);
    EXPECT_EQ(Exposure()->GetExposureControlInfo(nullptr), nullptr);
    SEMParam sem;
    EXPECT_EQ(Sem()->ReadSEMParam(&sem), &sem);
    EXPECT_EQ(Sem()->DeleteScaleSizeGroup(-1), 0);
    EXPECT_EQ(ScanField()->GetScanFieldAdjustInfo(nullptr), nullptr);
}

class Facades : public StartUpTest {
protected:
    // Counts over the whole log so far, so the number grows through a test. The text must match
    // exactly, including the full-width colon after "failed".
    size_t ResetLines() const
    {
        return CountOf(LogText(), "CStageControlMgr::setStageReset failed：stageControl_ is null !");
    }
};

TEST_F(Facades, CallsBeforeStartUpAndAfterShutDownFindManagersIdle)
{
    WriteIni(IniOptions{});
    Construct();
    ExpectConstructedOrReleasedAnswers();
    EXPECT_EQ(ResetLines(), 1u);
    ASSERT_EQ(Init(), TRAVINE_INIT_OK);
    UnInitAndCheck();
    ExpectConstructedOrReleasedAnswers();
    // The log runs on across start-up and shutdown: one line from the first pass of the helper and
    // one from the second make 2.
    EXPECT_EQ(ResetLines(), 2u);
}

TEST_F(Facades, StageNamedPositionsSpeedsAndLbcOnTheExposureDatabase)
{
    WriteIni(IniOptions{});
    Construct();
    ASSERT_EQ(Init(), TRAVINE_INIT_OK);
    CTravineStageControlInterface* stage = Stage();

    // Named positions: saved to the table, deleted by name, reloaded from the table.
    ASSERT_TRUE(stage->AddCustomPosition({{"load", 1.5, -2.0}, {"centre", 0.0, 0.0}, {"load", 9.0, 9.0}}));
    EXPECT_EQ(stage->SaveCustomPosition(), 1);
    // Deleting a name that is not there counts as success, and the two stored positions stay.
    EXPECT_TRUE(stage->DeleteCustomPosition("no such position"));
    std::vector<StagePosition> list = stage->GetCustomPositionList();
    ASSERT_EQ(list.size(), 2u);  // the second "load" replaced the first row
    list.clear();                // a copy: the cache's list stays
    EXPECT_TRUE(stage->DeleteCustomPosition("load"));
    list = stage->GetCustomPositionList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].m_strPositionName, "centre");

    // Speeds: stored in the cache, then written as the axis's row.
    STRUCT_STAGE_SPEED_PARAM speed;
    // Two different values in two different fields, so that swapped or dropped columns would show
    // up in the row read back.
    speed.m_uiSpeed2 = 77;
    speed.m_uiDB3 = 333;
    ASSERT_TRUE(stage->SetStageSpeedY(speed));
    // A fresh record, so the 77 found in it below can only have come from the getter.
    STRUCT_STAGE_SPEED_PARAM back;
    ASSERT_EQ(stage->GetStageSpeedY(&back), &back);
    EXPECT_EQ(back.m_uiSpeed2, 77u);
    ASSERT_TRUE(stage->SaveStageSpeedY());
    // Asks the DAO for the row instead of the facade, so the check is on what was saved and not on
    // the facade's own copy.
    const auto row = CStageSpeedDao::GetInstance()->SelectByAxis('Y');
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->m_uiSpeed2, 77u);
    EXPECT_EQ(row->m_uiDB3, 333u);
    // A table that cannot be written is reported, not hidden.
    ASSERT_TRUE(CDBManager::GetInstance()->GetHandle()->DropTable(CStageSpeedDao::kTableName));
    // The speed table is gone from here to the end of the test, so checks that need a stored speed
    // belong above this point.
    EXPECT_FALSE(stage->SaveStageSpeedX());

    // Records round-trip through the cache.
    STRUCT_STAGE_DESTINATION_UI_PARAM destination;
    destination.m_bIsRelativePosition = true;
    destination.m_dbXU = 0.25;
    stage->SetStageDestination(destination);
    STRUCT_STAGE_DESTINATION_UI_PARAM destinationBack;
    // The getter returns the pointer it was given, so the result can be read in the same
    // expression. 0.25 and 0.5 are exact in binary, which makes the plain equality checks on these
    // doubles sound.
    EXPECT_EQ(stage->GetStageDestination(&destinationBack)->m_dbXU, 0.25);
    EXPECT_TRUE(destinationBack.m_bIsRelativePosition);
    STRUCT_STAGE_LBC_SETTING lbc;
    lbc.m_bGainVReverse = true;
    lbc.m_dbLBCRotU = 0.5;
    EXPECT_EQ(stage->SetStageReverseParam(lbc), 1);
    STRUCT_STAGE_LBC_SETTING lbcBack;
    stage->GetStageReverseParam(&lbcBack);
    EXPECT_TRUE(lbcBack.m_bGainVReverse);
    EXPECT_EQ(lbcBack.m_dbLBCRotU, 0.5);

    // With the network off every LBC call answers true and tries to send nothing.
    const size_t refusedBefore = CountOf(LogText(), "CPGNetwork::AsynSendData Failed!");
    EXPECT_TRUE(stage->SetLbcOpen(1));
    EXPECT_TRUE(stage->LbcApplyParam(0.1, 1.0, 0.2, 1.0));
    EXPECT_TRUE(stage->LbcReset());
    EXPECT_TRUE(stage->LbcGetAdjustParam());
    EXPECT_TRUE(stage->LbcGetOrigin());
    EXPECT_TRUE(stage->GetLbcStatus());
    // Compared with the count taken before the calls, not with zero, so lines logged earlier do
    // not matter.
    EXPECT_EQ(CountOf(LogText(), "CPGNetwork::AsynSendData Failed!"), refusedBefore);
    UnInitAndCheck();
}

TEST_F(Facades, SemGroupsLiveInTheSemTableAndSetTheFieldSizes)
{
    WriteIni(IniOptions{});
    Construct();
    ASSERT_EQ(Init(), TRAVINE_INIT_OK);
    auto listener = std::make_shared<SemCalls>();
    Sem()->SetTravineSEMUIEvent(listener);
    ASSERT_TRUE(Sem()->UpdateSEMAlignment());  // an empty table gets the default group
    SEMParam sem;
    Sem()->ReadSEMParam(&sem);
    ASSERT_EQ(sem.m_SEMItemArray.size(), 1u);
    EXPECT_EQ(sem.m_iCursorNumber, 0);
    // Reads the size from the scan-field manager on every call, so it shows whether a change made
    // through the SEM facade has arrived there.
    auto mainSize = [] {
        return CScanFieldAdjust::GetInstance()->GetScanFieldAdjustInfo().GetFieldAdjustParam(true).WriteFieldSize;
    };
    EXPECT_EQ(mainSize(), 200.0f);

    EXPECT_TRUE(Sem()->AddScaleSizeGroup(400000, 20000, 10));
    EXPECT_FALSE(Sem()->AddScaleSizeGroup(400000, 20000, 10));  // exists
    EXPECT_FALSE(Sem()->AddScaleSizeGroup(400000, 20000, 0));   // no magnification
    // One successful add gives one event; the two refused adds raise none.
    EXPECT_EQ(listener->count.load(), 1);
    ASSERT_TRUE(Sem()->UpdateSEMAlignment());  // re-read from the table
    Sem()->ReadSEMParam(&sem);
    // The default group and the added one. The refused adds left no row behind.
    ASSERT_EQ(sem.m_SEMItemArray.size(), 2u);

    EXPECT_EQ(Sem()->SetSEMParam(1), 1);
    // Indices start at 0, so with two groups 2 is just past the end. The refusal leaves group 1
    // current, as the size on the next line shows.
    EXPECT_EQ(Sem()->SetSEMParam(2), 0);
    // The group's first value comes out divided by 1000: 400000 gives 400.
    EXPECT_EQ(mainSize(), 400.0f);
    EXPECT_FALSE(Sem()->EditScaleSizeGroup(200000, 10000, 20));  // the other group's values
    // No index is passed: the edit goes to the current group, here index 1, and the field size
    // follows at once, 300000 giving 300.
    EXPECT_TRUE(Sem()->EditScaleSizeGroup(300000, 15000, 12));
    EXPECT_EQ(mainSize(), 300.0f);
    Sem()->ReadSEMParam(&sem);
    EXPECT_EQ(sem.m_iCursorNumber, 1);
    EXPECT_EQ(sem.m_SEMItemArray[1].Magnification, 12);

    EXPECT_EQ(Sem()->DeleteScaleSizeGroup(5), 0);
    EXPECT_EQ(Sem()->DeleteScaleSizeGroup(1), 1);  // the current one: the first becomes current
    EXPECT_EQ(mainSize(), 200.0f);
    // The baseline for the refused delete below, which must not raise an event.
    const int before = listener->count.load();
    EXPECT_EQ(Sem()->DeleteScaleSizeGroup(0), 0);  // the only group stays
    EXPECT_EQ(listener->count.load(), before);
    Sem()->ReadSEMParam(&sem);
    EXPECT_EQ(sem.m_SEMItemArray.size(), 1u);
    Sem()->SetTravineSEMUIEvent(nullptr);
    UnInitAndCheck();
}

TEST_F(Facades, ExposureParametersAndScanFieldKindsOnTheirManagers)
{
    WriteIni(IniOptions{});
    Construct();
    ASSERT_EQ(Init(), TRAVINE_INIT_OK);

    // A parameter record made consistent by the solver is accepted; one whose dose is off by
    // 10 is refused and the stored record stays.
    ExposureControlInfo info;
    // Starts from the stored record, so fields not set below keep values the manager already
    // holds.
    Exposure()->GetExposureControlInfo(&info);
    info.BeamCurrent = 1.0;
    info.AreaStepSize = 0.01;
    info.AreaDwellTime = 0.001;
    // The solver writes its result into info. Current times dwell time over the step squared is
    // 1.0 * 0.001 / (0.01 * 0.01) = 10; the expected dose of 1000 is that with a further unit
    // factor of 100.
    Exposure()->ComputeExposureParam(EXPOSURE_KIND_AREA, EXPOSURE_QTY_AREA_DOSE, info);
    EXPECT_NEAR(info.AreaDose, 1000.0, 1e-6);
    ASSERT_EQ(Exposure()->CalculateExposureParam(EXPOSURE_KIND_AREA, info), 1);
    // Accepting an area record does not switch on loop exposure; storing a loop record further
    // down does.
    EXPECT_FALSE(Exposure()->IsLoopExposure());
    ExposureControlInfo refused = info;
    refused.AreaDose += 10.0;
    EXPECT_EQ(Exposure()->CalculateExposureParam(EXPOSURE_KIND_AREA, refused), 0);
    ExposureControlInfo stored;
    // Expects the accepted dose of about 1000, not the refused 1010.
    EXPECT_EQ(Exposure()->GetExposureControlInfo(&stored)->AreaDose, info.AreaDose);

    // The loop record: stored with its derived step (frames are off here: true at once).
    ExposureLoopInfo loop;
    Exposure()->GetExposureParam(&loop);
    loop.TechnologyValue = 100.0;
    loop.Overlap = 0.5;
    ASSERT_TRUE(Exposure()->SetExposureParam(loop));
    EXPECT_TRUE(Exposure()->IsLoopExposure());
    Exposure()->GetExposureParam(&loop);
    // Half of the 100 overlaps, which leaves a step of 100 * (1 - 0.5) = 50.
    EXPECT_DOUBLE_EQ(loop.StepSize, 50.0);
    EXPECT_GT(loop.StepPixel, 0);
    EXPECT_TRUE(Exposure()->ResetExposureFlag());
    // Starts with one entry, so finding the list empty afterwards proves that the getter cleared
    // it.
    std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> layers{STRUCT_EXPOSURE_LAYER_UI_INFO{}};
    EXPECT_TRUE(Exposure()->GetExposureLayers(&layers)->empty());  // no layer in the database

    // Scan field: the flag selects the current kind; the listener hears park, then parameters.
    auto calls = std::make_shared<ScanFieldCalls>();
    ScanField()->SetTravineScanFieldAdjustUIEvent(calls);
    EXPECT_TRUE(ScanField()->SetBeamParkPosition(true));
    // Take compares order as well as content. The parameter event carries no text, hence the bare
    // "param:".
    EXPECT_EQ(calls->Take(), (std::vector<std::string>{"park", "param:"}));
    ScanFieldAdjustParam adjust;
    EXPECT_EQ(ScanField()->GetScanFieldAdjustParam(&adjust)->WriteFieldSize, 1000.0f);
    ScanFieldModifyParam modify;
    modify.ModifyShiftU = 0.5;
    modify.ModifyGainV = 3.0;
    ScanField()->SetScanFieldModifyParam(modify);
    ScanFieldAdjustBlock block;
    // Setting a modification only stores it; the adjustment itself changes with the send below.
    EXPECT_EQ(ScanField()->GetScanFieldAdjustInfo(&block)->Modify.ModifyShiftU, 0.5);
    ASSERT_TRUE(ScanField()->SendScanFieldAdjust());  // folds the main field's modification
    ScanField()->GetScanFieldAdjustInfo(&block);
    // After the send the shift of 0.5 has moved into the adjustment, the gain of 3.0 has been cut
    // to 2.0, and the modification is back at 0, so a second send would not apply the shift again.
    EXPECT_EQ(block.Adjust.ShiftU, 0.5);
    EXPECT_EQ(block.Adjust.GainV, 2.0);  // clamped
    EXPECT_EQ(block.Modify.ModifyShiftU, 0.0);
    // The other field kind keeps its own record and is untouched by the send.
    EXPECT_EQ(CScanFieldAdjust::GetInstance()->GetScanFieldAdjustInfo().GetFieldAdjustParam(false).ShiftU, 0.0);
    ScanField()->ResetScanFieldAdjust();
    ScanField()->GetScanFieldAdjustInfo(&block);
    EXPECT_EQ(block.Adjust.ShiftU, 0.0);
    // The reset clears the shift but keeps the field size.
    EXPECT_EQ(block.Adjust.WriteFieldSize, 1000.0f);
    EXPECT_EQ(ScanField()->CalculateScanFieldAdjust(), 0);  // no scanned marks
    // Throws away events raised since the last Take, so the next comparison sees only those of
    // SetScanFieldAdjustInfo.
    calls->Take();
    ScanField()->SetScanFieldAdjustInfo(block);
    EXPECT_EQ(calls->Take(), (std::vector<std::string>{"param:"}));
    EXPECT_TRUE(ScanField()->SetBeamParkPosition(false));
    // Each kind has its own size: 1000 with the flag true, 100 with it false.
    EXPECT_EQ(ScanField()->GetScanFieldAdjustParam(&adjust)->WriteFieldSize, 100.0f);
    ScanField()->SetTravineScanFieldAdjustUIEvent(nullptr);
    UnInitAndCheck();
}

TEST_F(Facades, MovesFramesAndGroupsReachThePeers)
{
    IniOptions o;
    // Comes before WriteIni because it is handed the options that are then written to the ini
    // file.
    StartPeers(o, true, true);
    o.network = true;
    o.stage = true;
    o.stageType = 2;
    o.exposureFrames = true;
    WriteIni(o);
    Construct();
    ASSERT_EQ(Init(), TRAVINE_INIT_OK);
    connectedTrv = connectedGalil = true;

    // Stage on the Galil peer.
    CStageControlInfoCache* cache = CStageControlMgr::GetInstance()->GetStageControlInfoCache();
    // The stage must have come to rest before the first move is asked for.
    ASSERT_TRUE(interfacetest::WaitUntil([&] { return cache->IsStageControlStop(); }));
    EXPECT_EQ(Stage()->GetStageControlType(), 2);
    ASSERT_TRUE(Stage()->StageControlMoveByCustomUI(1.5, -0.25));
    // Positions reach the peer as 200000 counts per unit: 1.5 gives 300000 and -0.25 gives -50000.
    // The begin command checked next starts the motion towards that target.
    EXPECT_TRUE(PeerLogged("KDT105 PA 300000,-50000 -> :"));
    EXPECT_TRUE(PeerLogged("KDT105 BGXY -> :"));
    EXPECT_TRUE(Stage()->StopStageControl());  // aborts the move and switches the motors off
    EXPECT_TRUE(PeerLogged("KDT105 AB -> :"));
    EXPECT_TRUE(Stage()->FindHome());
    EXPECT_TRUE(PeerLogged("KDT105 ST -> :"));
    EXPECT_TRUE(Stage()->FindHomeAbort());

    // The loop exposure record goes out as the exposure parameter frame.
    ExposureLoopInfo loop;
    Exposure()->GetExposureParam(&loop);
    loop.TechnologyValue = 100.0;
    loop.Overlap = 0.5;
    ASSERT_TRUE(Exposure()->SetExposureParam(loop));
    EXPECT_TRUE(PeerLogged("cmd=0X6200 sub=0XA010"));

    // Scan-field sends: the current kind's frame only.
    ASSERT_TRUE(ScanField()->SetBeamParkPosition(true));
    const auto countOf = [&](const std::string& frame) {
        // One local copy, so begin and end belong to the same list while the peer goes on
        // receiving.
        const auto r = TrvReceived();
        return std::count(r.begin(), r.end(), frame);
    };
    // Baselines for both kinds, since the peer's list covers the whole run and may already hold
    // such frames.
    const auto mainBefore = countOf("cmd=0X6201 sub=0XC015");
    const auto subBefore = countOf("cmd=0X6201 sub=0XA050");
    ASSERT_TRUE(ScanField()->SendScanFieldAdjust());
    // Frames arrive some time after the call returns, so the count is waited for and not read
    // once.
    ASSERT_TRUE(interfacetest::WaitUntil([&] { return countOf("cmd=0X6201 sub=0XC015") == mainBefore + 1; }));
    ASSERT_TRUE(ScanField()->SetBeamParkPosition(false));
    // The reset sends the current kind's frame by itself; no separate send is needed for the count
    // below.
    ScanField()->ResetScanFieldAdjust();
    ASSERT_TRUE(interfacetest::WaitUntil([&] { return countOf("cmd=0X6201 sub=0XA050") == subBefore + 1; }));
    // Checked only after the other kind's frame has arrived, so a main-field frame sent ahead of
    // it would have had time to show.
    EXPECT_EQ(countOf("cmd=0X6201 sub=0XC015"), mainBefore + 1);

    // SEM alignment with the network on: the default group sets both field sizes.
    EXPECT_TRUE(Sem()->UpdateSEMAlignment());
    UnInitAndCheck();
}

}  // namespace
