#pragma once
// Fixtures of the stage tests: a recording driver, a recording stage listener, a fake
// mark-field manager and coordinate correction, and a program folder with a fresh exposure
// database.

#include "Common/Log/KernelLog.h"
#include "exposure/MarkFieldMgr.h"
#include "exposure_db/CustomPositionDao.h"
#include "exposure_db/DBManager.h"
#include "exposure_db/StagePointDao.h"
#include "exposure_db/StageSpeedDao.h"
#include "exposure_db/orm/OrmDatabase.h"
#include "foundation/FileHelpers.h"
#include "foundation/SystemConfig.h"
#include "stage/StageControlBase.h"
#include "stage/StageControlMgr.h"
#include "stage/StageControlUtils.h"
#include "support/TestSupport.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace stagetest {

// Polls a condition until it holds or the time is up.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 20000)
{
    return travine::test::WaitUntilTrue(condition, timeoutMs);
}

// Times text holds the fragment.
inline size_t CountOf(const std::string& text, const std::string& fragment)
{
    size_t n = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++n;
    return n;
}

// The [ACSPL] section for the stand-in ACS controller at 127.0.0.1:port, polled every 10 ms:
// its waits lie far above any answer of the in-process fake (the tests of silence set their
// own).
inline void UseFakeAcsController(Travine::ACSPLConfig* a, uint16_t port)
{
    a->OpenModel = true;
    a->IP = "127.0.0.1";
    a->Port = port;
    a->ConnectTimeout = 5000;
    a->Requestimeout = 3000;
    a->ReconnDelayTime = 50;
    a->PosDelay = 10;
    a->PosMaxLimit = 25.0;
    a->PosMinLimit = -25.0;
}

// A driver that records doMove and check; their results are settable.
class TestDriver : public Travine::StageControlBase {
public:
    TestDriver(Travine::CSystemConfig* config, Travine::IStageLbcLoop* lbc, double maxLimit = 25.0,
               double minLimit = -25.0)
        : StageControlBase(config, lbc)
    {
        m_iStageType = 1;
        m_stageInfo.SetRangeLimits(maxLimit, minLimit);
    }
    bool Open() override
    {
        open = openResult.load();
        return open.load();
    }
    bool Close() override
    {
        open = false;
        return true;
    }
    bool IsOpen() override { return open.load(); }
    bool GoHome() override { return false; }
    bool GoHomeAbort() override { return false; }
    bool setStageReset() override { return false; }
    bool check() override
    {
        ++checks;
        if (checkResult) {
            m_stageInfo.SetRunState(3);
            // The controller's answer: at once (1), refused (-1) or left to the test (0).
            if (stopAnswer == 1)
                StopAcknowledged();
            else if (stopAnswer == -1)
                StopFailed("refused by the test");
        }
        return checkResult;
    }
    bool doMove(double x, double y) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        moves.push_back({x, y});
        m_stageInfo.SetRunState(1);
        return moveResult;
    }
    std::atomic<int> stopAnswer{1};
    std::vector<std::pair<double, double>> Moves()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return moves;
    }
    using StageControlBase::ReportMoveEnded;

    std::atomic<bool> open{false};
    std::atomic<bool> openResult{true};
    std::atomic<bool> moveResult{true};
    std::atomic<bool> checkResult{true};
    std::atomic<int> checks{0};

private:
    std::mutex mutex;
    std::vector<std::pair<double, double>> moves;
};

// The compensation loop as the cache and Move see it; SendLBCParam stores the LBC target in
// the cache given, as the real loop does.
class FakeLbcLoop : public Travine::IStageLbcLoop {
public:
    bool Start() override
    {
        ++starts;
        return true;
    }
    bool SetLbcOpen(bool on) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        switches.push_back(on);
        return true;
    }
    bool QueryLbcPosition() override
    {
        ++queries;
        return true;
    }
    bool SendLBCParam(double x, double y) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back({x, y});
        if (cache)
            cache->SetTarLXY(x, y);
        return true;
    }
    bool HasValidScale() const override { return validScale; }
    std::vector<std::pair<double, double>> Sent()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }

    Travine::CStageControlInfoCache* cache = nullptr;
    std::atomic<int> starts{0};
    std::atomic<int> queries{0};
    std::atomic<bool> validScale{true};
    std::vector<bool> switches;

private:
    std::mutex mutex;
    std::vector<std::pair<double, double>> sent;
};

class RecordingStageListener : public Travine::ITravineStageControlUIEvent {
public:
    void StageControlTipsEvent(const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        tips.push_back(text);
    }
    void StageControlMoveStateEvent(bool x, bool y) override
    {
        if (!x && !y)
            lastIdleAt = std::chrono::steady_clock::now().time_since_epoch().count();
        std::lock_guard<std::mutex> lock(mutex);
        states.push_back({x, y});
    }
    void StageControlCommandEvent(const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        commands.push_back(text);
    }
    void StageControlUpdateCoordinateInfoEvent() override { ++coordinateUpdates; }
    void StageControlUpdateLBCOriginParamEvent() override { ++originUpdates; }

    std::vector<std::string> Tips()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return tips;
    }
    std::vector<std::pair<bool, bool>> States()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return states;
    }
    std::vector<std::string> Commands()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return commands;
    }
    int Finished()
    {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const auto& s : states)
            n += (!s.first && !s.second) ? 1 : 0;
        return n;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        tips.clear();
        states.clear();
        commands.clear();
    }

    std::atomic<int> coordinateUpdates{0};
    std::atomic<int> originUpdates{0};
    std::atomic<int64_t> lastIdleAt{0};  // steady-clock ticks of the last (false, false)

private:
    std::mutex mutex;
    std::vector<std::string> tips;
    std::vector<std::pair<bool, bool>> states;
    std::vector<std::string> commands;
};

class FakeMarkFieldMgr : public Travine::CMarkFieldMgr {
public:
    std::vector<Travine::MarkFieldItem> GetMarkFieldList() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return marks;
    }
    void StageMoveFinished() override
    {
        lastFinishedAt = std::chrono::steady_clock::now().time_since_epoch().count();
        ++finished;
    }
    void SetMarks(std::vector<Travine::MarkFieldItem> m)
    {
        std::lock_guard<std::mutex> lock(mutex);
        marks = std::move(m);
    }
    std::atomic<int> finished{0};
    std::atomic<int64_t> lastFinishedAt{0};  // steady-clock ticks

private:
    std::mutex mutex;
    std::vector<Travine::MarkFieldItem> marks;
};

class FakeCoordinateAdjust : public Travine::CCoordinateAdjustInfo {
public:
    FakeCoordinateAdjust(Travine::CStageControlUtils adjust, Travine::CStageControlUtils stage)
        : adjust(adjust), stage(stage)
    {
    }
    Travine::CStageControlUtils GetAdjustMatrix() override { return adjust; }
    Travine::CStageControlUtils GetStageControlUtils() override { return stage; }
    Travine::CStageControlUtils adjust, stage;
};

// The inverse of an affine transform.
inline Travine::CStageControlUtils Inverse(const Travine::CStageControlUtils& t)
{
    const double det = t.B * t.G - t.C * t.F;
    Travine::CStageControlUtils r;
    r.B = t.G / det;
    r.C = -t.C / det;
    r.F = -t.F / det;
    r.G = t.B / det;
    r.A = -(r.B * t.A + r.C * t.E);
    r.E = -(r.F * t.A + r.G * t.E);
    return r;
}

// The transform that leaves X and Y as U and V.
inline Travine::CStageControlUtils IdentityTransform()
{
    Travine::CStageControlUtils t;
    t.A = 0, t.B = 1, t.C = 0, t.E = 0, t.F = 0, t.G = 1;
    return t;
}

// A non-trivial adjust matrix (U/V to X/Y), rotated, scaled and shifted.
inline Travine::CStageControlUtils SkewedAdjust()
{
    Travine::CStageControlUtils t;
    t.A = 1.0, t.B = 0.5, t.C = 0.25, t.E = -2.0, t.F = -0.1, t.G = 2.0;
    return t;
}

// A program folder with the stage tables in a fresh exposure database, the kernel log in it,
// the fake mark-field manager and the skewed coordinate correction registered.
class StageEnvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Travine::SetAppDirectoryForTesting(m_dir.dirText());
        std::filesystem::create_directories(m_dir.path() / "DataBase");
        ASSERT_TRUE(Travine::CKernelLog::GetInstance()->Open("Travine", 0, 0x0F));
        Travine::CDBManager::GetInstance()->Open();
        auto db = Travine::CDBManager::GetInstance()->GetHandle();
        using namespace Travine;
        ASSERT_TRUE(db->CreateTable(CStageSpeedDao::kTableName, CStageSpeedTable::GetBinding()));
        ASSERT_TRUE(db->CreateTable(CStagePointDao::kTableName, CStagePointTable::GetBinding()));
        ASSERT_TRUE(db->CreateTable(CCustomPositionDao::kTableName, CCustomPositionTable::GetBinding()));
        marks = std::make_shared<FakeMarkFieldMgr>();
        Travine::CMarkFieldMgr::SetInstance(marks);
        Travine::CCoordinateAdjustInfo::SetInstance(coordinates);
        // Defaults of the settings file that these tests rely on.
        config.GetBaseSetting()->MaxFTValue = 200.0;
        config.GetBaseSetting()->MinFTValue = -200.0;
        config.GetLBCSetting()->Vs = 5.0;
        config.GetLBCSetting()->Vm = 5.0;
        config.GetLBCSetting()->Vc = 1.0;
    }
    void TearDown() override
    {
        Travine::CMarkFieldMgr::SetInstance(nullptr);
        Travine::CCoordinateAdjustInfo::SetInstance(nullptr);
        Travine::CDBManager::GetInstance()->Open();
        Travine::SetAppDirectoryForTesting("");
    }
    std::string LogText() const { return travine::test::ReadFile(Travine::CKernelLog::GetInstance()->GetFilePath()); }

    travine::test::TempDir m_dir{"stage"};
    Travine::CSystemConfig config;
    std::shared_ptr<FakeMarkFieldMgr> marks = std::make_shared<FakeMarkFieldMgr>();
    std::shared_ptr<FakeCoordinateAdjust> coordinates =
        std::make_shared<FakeCoordinateAdjust>(SkewedAdjust(), Inverse(SkewedAdjust()));
};

}  // namespace stagetest
