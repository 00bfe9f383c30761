// The exposure job: a layer written into a real exposure database, exposed offline, against
// the simulator's pattern generator (in-process) and against a scripted raw peer that sends
// what the simulator never does.
#include "exposure/ExposureControl.h"
#include "exposure_db/ExposureTableSet.h"
#include "exposure/ExposureGraphicDataLog.h"
#include "exposure/ExposureStage.h"
#include "files/EDFConversionHost.h"
#include "exposure/PGNetwork.h"
#include "exposure/ScanFieldAdjust.h"
#include "foundation/SystemConfig.h"
#include "stage/KDT105StageControl.h"
#include "stage/StageControlMgr.h"
#include "stage/StageControlUtils.h"

#include "kernel/exposure_db/ExposureDbFixture.h"
#include "kernel/exposure_db/ExposureLayerWriter.h"

#include "PGTestPeer.h"
#include "PeerHost.h"
#include "SimulatedStage.h"
#include "TrvTcpServer.h"
#include "platform/galil/GalilRelay.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

using namespace Travine;

namespace {

constexpr int64_t kSub = 100000000;   // 100 um in the layer's unit
constexpr int64_t kMain = 2 * kSub;   // 2 x 2 sub fields per main field

struct Tips : ITravineExposureUIEvent {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::string> tips;
    void ExposureTipEvent(const std::string& tip) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        tips.push_back(tip);
        cond.notify_all();
    }
    bool WaitFor(const std::string& tip, size_t n = 1, int ms = 20000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::milliseconds(ms),
                             [&] { return size_t(std::count(tips.begin(), tips.end(), tip)) >= n; });
    }
    size_t Count(const std::string& tip)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return size_t(std::count(tips.begin(), tips.end(), tip));
    }
    // Every tip so far, for a wait that ran out.
    std::string Text()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string out;
        for (const auto& t : tips)
            out += "[" + t + "] ";
        return out;
    }
    // Tips that begin with prefix ("曝光失败：" and a reason).
    size_t CountPrefix(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return size_t(std::count_if(tips.begin(), tips.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }));
    }
    bool WaitForPrefix(const std::string& prefix, int ms = 20000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            return std::any_of(tips.begin(), tips.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
        });
    }
    // Field reports of multi-field jobs; each is released at once through the release set
    // with SetRelease (the worker reads it while the test sets it).
    std::vector<std::array<int, 4>> fields;
    std::function<void()> release;
    void SetRelease(std::function<void()> fn)
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = std::move(fn);
    }
    void ExposureFieldChangeEvent(int x, int y, int width, int height) override
    {
        std::function<void()> releaseNow;
        {
            std::lock_guard<std::mutex> lock(mutex);
            fields.push_back({x, y, width, height});
            cond.notify_all();
            releaseNow = release;
        }
        if (releaseNow)
            releaseNow();
    }
    // The last progress event: element count and index.
    std::pair<int32_t, int32_t> lastProgress{0, 0};
    int progressEvents = 0;
    // File count, file index, transfer count and transfer index of every progress event.
    std::vector<std::array<int, 4>> counters;
    void ExposureProgressEvent(int16_t fileNum, int16_t fileIndex, int16_t txNum, int16_t txIndex, int32_t elementNum,
                               int32_t elementIndex, int16_t, int16_t, int16_t, int16_t) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        lastProgress = {elementNum, elementIndex};
        counters.push_back({fileNum, fileIndex, txNum, txIndex});
        ++progressEvents;
    }
    // Whether the worker waits for a release at each field.
    std::atomic<bool> releases{true};
    bool ReleasesExposureField() const override { return releases; }
    bool WaitForFields(size_t n, int ms = 20000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return fields.size() >= n; });
    }
};

using travine::test::WriteExposureLayer;

std::vector<ExposureGraphicTable> EveryKind() { return travine::test::EveryRecordKind(kSub); }

// Shapes of one kind, count per sub field, spread over the sub field.
std::vector<ExposureGraphicTable> Dots(size_t count)
{
    std::vector<ExposureGraphicTable> rows(count);
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].type = 0xA018;
        rows[i].X = uint32_t(i % 1000) * 1000;
        rows[i].Y = uint32_t(i / 1000) * 1000;
        rows[i].dose = 1;
    }
    return rows;
}


class ExposureWorker : public travine::test::ExposureDbTest {
protected:
    void SetUp() override
    {
        ExposureDbTest::SetUp();
        config.GetBaseSetting()->OpenExposureModel = false;
        CExposureStage::SetInstance(nullptr);
        exposure.SetExposureUIEvent(tips);
        ExposureWorkerTimings t;
        t.DwellSettleMs = 1;
        t.ReplyPollMs = 10;
        t.OfflineSubFieldMs = 1;
        t.StoppedReplyWaitMs = 60000;  // the peers answer what they drew; the wait ends with the last answer
        t.StagePollMs = 5;
        t.OffTargetWaitMs = 200;
        exposure.SetTimings(t);
    }
    void TearDown() override
    {
        exposure.UnInit();
        ExposureDbTest::TearDown();
    }

    // A layer of mains x mains main fields of 2 x 2 sub fields; rows(main, sub) gives each sub
    // field's shapes. Returns the number of rows written.
    int64_t MakeLayer(uint64_t layerId, int mains,
                      const std::function<std::vector<ExposureGraphicTable>(int, int)>& rows,
                      int64_t subSize = kSub)
    {
        return WriteExposureLayer(layerId, mains, rows, subSize);
    }

    void Select(int32_t layerId)
    {
        exposure.GetExposureControlInfo().InitExposureLayers();
        exposure.GetExposureControlInfo().SetSelectLayerId(layerId);
    }

    // Waits until the kernel log holds the text.
    bool WaitUntilLogged(const std::string& text, int ms = 20000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (LogText().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    bool WaitIdle(int ms = 20000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (exposure.IsExposureRunning()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Starts a job on the selected layer and waits for its ends-th "曝光结束" and for the
    // worker to go idle.
    ::testing::AssertionResult ExposeToTheEnd(size_t ends = 1, int ms = 20000)
    {
        if (!exposure.SingleFieldExposure())
            return ::testing::AssertionFailure() << "the job did not start";
        if (!tips->WaitFor("曝光结束", ends, ms))
            return ::testing::AssertionFailure() << "no end number " << ends << " within " << ms << " ms";
        if (!WaitIdle())
            return ::testing::AssertionFailure() << "the worker did not go idle after its end";
        return ::testing::AssertionSuccess();
    }

    CSystemConfig config;
    CPGNetwork link;
    CScanFieldAdjust adjust{&config, &link};
    CExposureGraphicDataLog graphicLog{&config};
    CExposureControl exposure{&config, &link, &adjust, &graphicLog};
    std::shared_ptr<Tips> tips = std::make_shared<Tips>();
};

// ---- paged reads ----

TEST_F(ExposureWorker, PagedReadGivesTheSubFieldsRowsInOrderABlockAtATime)
{
    MakeLayer(1, 1, [](int, int sub) {
        std::vector<ExposureGraphicTable> rows(sub == 1 ? 7 : 2);
        for (size_t i = 0; i < rows.size(); ++i) {
            rows[i].type = 0xA018;
            rows[i].X = uint32_t(i);
        }
        return rows;
    });
    const auto mains = ExposureMainFieldDao::GetInstance()->GetMainFields(1);
    ASSERT_EQ(mains.size(), 1u);
    const auto subs = ExposureSubFieldDao::GetInstance()->SelectByMainField(1, mains[0].id);
    ASSERT_EQ(subs.size(), 4u);
    auto* dao = ExposureGraphicDao::GetInstance();
    const auto all = dao->SelectBySubField(subs[1].id);
    std::vector<ExposureGraphicTable> paged;
    uint64_t after = 0;
    std::vector<size_t> pages;
    for (;;) {
        auto page = dao->SelectBySubFieldPage(subs[1].id, after, 3);
        if (page.empty())
            break;
        pages.push_back(page.size());
        after = page.back().id;
        paged.insert(paged.end(), page.begin(), page.end());
    }
    EXPECT_EQ(pages, (std::vector<size_t>{3, 3, 1}));
    ASSERT_EQ(paged.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(paged[i].id, all[i].id);
    EXPECT_TRUE(dao->SelectBySubFieldPage(subs[1].id, 0, 0).empty());
}

// ---- offline ----

TEST_F(ExposureWorker, OfflineDryRunEndsWithTheCountsAndSendsNothing)
{
    const int64_t shapes = MakeLayer(12, 1, [](int, int sub) { return sub < 2 ? EveryKind() : std::vector<ExposureGraphicTable>{}; });
    ASSERT_TRUE(exposure.Init());
    Select(12);
    ASSERT_TRUE(ExposeToTheEnd());
    EXPECT_EQ(tips->Count("曝光开始"), 1u);
    EXPECT_EQ(tips->Count("曝光停止"), 0u);
    EXPECT_EQ(exposure.GetExposureProgressInfo().GetProgress().ElementIndex, shapes - 1);
    EXPECT_EQ(exposure.GetExposureProgressInfo().GetProgress().TXNum, 4);
    EXPECT_FALSE(exposure.GetExposureControlInfo().IsExposureStart());
    EXPECT_FALSE(exposure.GetExposureControlInfo().IsStopExposure());
    EXPECT_FALSE(link.IsConnected());
}

TEST_F(ExposureWorker, RefusalsAndEdgeCases)
{
    ASSERT_TRUE(exposure.Init());
    // Nothing selected.
    EXPECT_FALSE(exposure.SingleFieldExposure());
    EXPECT_NE(LogText().find("SingleFieldExposure ExposureLayerInfo Is Empty!"), std::string::npos);
    // A start while running gives the tip and queues nothing.
    MakeLayer(3, 1, [](int, int) { return EveryKind(); });
    Select(3);
    exposure.GetExposureControlInfo().SetExposureStart(true);
    EXPECT_FALSE(exposure.SingleFieldExposure());
    EXPECT_FALSE(exposure.MultipleFieldExposure());
    EXPECT_EQ(tips->Count("已开始曝光,请等待曝光结束"), 2u);
    exposure.GetExposureControlInfo().SetExposureStart(false);
    EXPECT_EQ(tips->Count("曝光开始"), 0u);
    // A sub field without extent is refused before anything starts.
    MakeLayer(4, 1, [](int, int) { return EveryKind(); }, 0);
    Select(4);
    ASSERT_TRUE(exposure.SingleFieldExposure());
    ASSERT_TRUE(tips->WaitFor("曝光失败：子场大小为0"));
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(tips->Count("曝光开始"), 0u);
    EXPECT_EQ(tips->Count("曝光停止"), 0u) << "a failure is no stop";
    EXPECT_NE(LogText().find("Sub Field Without Extent!"), std::string::npos);
    EXPECT_FALSE(exposure.GetExposureControlInfo().IsExposureStart());
}

// A start reads its layer again: one the database no longer holds (or holds without main fields)
// and one whose latest conversion failed are refused with their tips, and nothing is exposed.
TEST_F(ExposureWorker, StartsRefuseLayersGoneFromTheDatabaseOrNotConverted)
{
    ASSERT_TRUE(exposure.Init());
    MakeLayer(5, 1, [](int, int) { return EveryKind(); });
    MakeLayer(6, 1, [](int, int) { return EveryKind(); });
    ExposureLayerTable bare;
    bare.layerId = 7;
    bare.layerName = "L7";
    ASSERT_TRUE(ExposureLayerDao::GetInstance()->Insert(bare));
    Select(5);
    ASSERT_TRUE(MarkExposureLayersConverted({"L6"}, 2));

    // L5 selected, then gone from the database.
    auto& info = exposure.GetExposureControlInfo();
    ASSERT_TRUE(ExposureLayerDao::GetInstance()->DropTable());
    ASSERT_TRUE(ExposureLayerDao::GetInstance()->CreateTable());
    EXPECT_FALSE(exposure.SingleFieldExposure());
    EXPECT_EQ(tips->Count("曝光图层不存在：L5"), 1u);

    MakeLayer(6, 1, [](int, int) { return EveryKind(); });
    ASSERT_TRUE(ExposureLayerDao::GetInstance()->Insert(bare));
    ASSERT_TRUE(MarkExposureLayersConverted({"L6"}, 2));
    Select(6);
    EXPECT_FALSE(exposure.SingleFieldExposure());
    EXPECT_EQ(tips->Count("图层转换未完成：L6"), 1u);
    Select(7);
    EXPECT_FALSE(exposure.SingleFieldExposure());
    EXPECT_EQ(tips->Count("曝光图层不存在：L7"), 1u);

    // A multi-field start with one refused layer among the checked ones starts none.
    MakeLayer(8, 1, [](int, int) { return EveryKind(); });
    auto items = info.InitExposureLayers();
    for (auto& item : items)
        item.m_bSelect = item.m_iLayerID == 8 || item.m_iLayerID == 6;
    info.SetExposureLayers(items);
    EXPECT_FALSE(exposure.MultipleFieldExposure());
    EXPECT_EQ(tips->Count("图层转换未完成：L6"), 2u);
    EXPECT_EQ(tips->Count("曝光开始"), 0u);
    EXPECT_FALSE(exposure.IsExposureRunning());

    // Converted again (mark cleared), the layer starts and ends.
    ASSERT_TRUE(MarkExposureLayersConverted({"L6"}, 0));
    Select(6);
    EXPECT_TRUE(ExposeToTheEnd());
}

// A multi-field job reports each main field (lower-left corner and size in nanometres) and
// exposes it only once released; a stop during the wait ends the job with that field unexposed.
// A single-field job reports nothing.
TEST_F(ExposureWorker, MultiFieldWaitsAtEachReportedField)
{
    const int64_t shapes = MakeLayer(5, 2, [](int, int) { return EveryKind(); });
    ASSERT_TRUE(exposure.Init());
    auto items = exposure.GetExposureControlInfo().InitExposureLayers();
    ASSERT_EQ(items.size(), 1u);
    items[0].m_bSelect = true;
    exposure.GetExposureControlInfo().SetExposureLayers(items);
    const int main = int(2 * kSub / 1000);

    ASSERT_TRUE(exposure.MultipleFieldExposure());
    ASSERT_TRUE(tips->WaitForFields(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(exposure.IsWaitingForField());
    EXPECT_EQ(exposure.GetExposureProgressInfo().GetProgress().ElementIndex, -1);
    EXPECT_EQ(tips->fields.size(), 1u);
    exposure.ResetExposureFlag();
    ASSERT_TRUE(tips->WaitForFields(2));
    tips->SetRelease([this] { exposure.ResetExposureFlag(); });
    exposure.ResetExposureFlag();
    ASSERT_TRUE(tips->WaitFor("曝光结束"));
    ASSERT_TRUE(WaitIdle());
    std::vector<std::array<int, 4>> expected;
    for (const auto& m : ExposureMainFieldDao::GetInstance()->GetMainFields(5))
        expected.push_back({int(m.startX / 1000), int(m.startY / 1000), main, main});
    EXPECT_EQ(tips->fields, expected);
    using Field = std::array<int, 4>;
    const std::set<Field> grid{Field{0, 0, main, main}, Field{main, 0, main, main}, Field{0, main, main, main},
                               Field{main, main, main, main}};
    EXPECT_EQ(std::set<Field>(expected.begin(), expected.end()), grid);
    EXPECT_EQ(exposure.GetExposureProgressInfo().GetProgress().ElementIndex, shapes - 1);

    // Stopped while the first field waits.
    tips->SetRelease(nullptr);
    tips->fields.clear();
    ASSERT_TRUE(exposure.MultipleFieldExposure());
    ASSERT_TRUE(tips->WaitForFields(1));
    exposure.StopExposure();
    ASSERT_TRUE(tips->WaitFor("曝光停止"));
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(tips->fields.size(), 1u);
    EXPECT_FALSE(exposure.IsWaitingForField());
    EXPECT_EQ(exposure.GetExposureProgressInfo().GetProgress().ElementIndex, -1);

    // A single field exposes the selected layer without reports.
    Select(5);
    ASSERT_TRUE(ExposeToTheEnd(2));
    EXPECT_EQ(tips->fields.size(), 1u);
}

// The worker waits at a field only while a listener that releases fields is registered: none,
// one that does not release, or one that stops releasing during the wait, and the job goes on.
TEST_F(ExposureWorker, MultiFieldWaitsOnlyWhileAListenerReleases)
{
    MakeLayer(5, 2, [](int, int) { return EveryKind(); });
    ASSERT_TRUE(exposure.Init());
    auto items = exposure.GetExposureControlInfo().InitExposureLayers();
    ASSERT_EQ(items.size(), 1u);
    items[0].m_bSelect = true;
    exposure.GetExposureControlInfo().SetExposureLayers(items);

    tips->releases = false;
    ASSERT_TRUE(exposure.MultipleFieldExposure());
    ASSERT_TRUE(tips->WaitFor("曝光结束")) << "a listener that does not release held the job";
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(tips->fields.size(), 4u);

    exposure.SetExposureUIEvent(nullptr);
    ASSERT_TRUE(exposure.MultipleFieldExposure());
    ASSERT_TRUE(WaitIdle()) << "no listener, yet the job waited";
    EXPECT_FALSE(exposure.IsWaitingForField());
    exposure.SetExposureUIEvent(tips);

    tips->releases = true;
    ASSERT_TRUE(exposure.MultipleFieldExposure());
    ASSERT_TRUE(tips->WaitForFields(5));
    ASSERT_TRUE(tips->WaitFor("曝光开始", 2));
    tips->releases = false;  // the releasing panel went away during the wait
    ASSERT_TRUE(tips->WaitFor("曝光结束", 2)) << "the wait outlived its releasing listener";
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(tips->fields.size(), 8u);
}

// A stage that records its steps and answers as told.
struct FakeStage : CExposureStage {
    std::mutex mutex;
    std::vector<std::pair<double, double>> steps;
    std::atomic<bool> refuse{false};
    std::atomic<bool> arrived{true};
    // A refused step that lost the link, or met a controller gone silent, in the call.
    std::atomic<bool> loseLinkOnStep{false};
    std::atomic<bool> silentOnStep{false};
    std::atomic<bool> linkDown{false};
    std::atomic<bool> silent{false};
    bool StageControlMoveDeltaUV(double du, double dv) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        steps.emplace_back(du, dv);
        if (refuse) {
            linkDown = linkDown || loseLinkOnStep;
            silent = silent || silentOnStep;
        }
        return !refuse;
    }
    bool IsLinkDown() override { return linkDown; }
    bool IsNotAnswering() override { return silent; }
    bool IsMoving() override { return false; }
    bool IsStageControlStop() override { return arrived; }
    // Whether the position held was read after the stop; when the worker first asked while it
    // was not (steady-clock ticks, 0 before). A stale position is held from the step after
    // MakeStale on, as after a move that ended, or at once when `now` says so, as after a move
    // given up on a controller that did not answer.
    std::atomic<bool> fresh{true};
    std::atomic<size_t> staleFromSteps{0};
    std::atomic<int64_t> staleSince{0};
    void MakeStale(bool now = false)
    {
        std::lock_guard<std::mutex> lock(mutex);
        staleFromSteps = now ? 0 : steps.size() + 1;
        staleSince = 0;
        fresh = false;
    }
    bool IsPositionReadSinceRest() override
    {
        size_t stepsGiven = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stepsGiven = steps.size();
        }
        if (fresh || stepsGiven < staleFromSteps)
            return true;
        int64_t none = 0;
        staleSince.compare_exchange_strong(none, std::chrono::steady_clock::now().time_since_epoch().count());
        return false;
    }
    void SetStageBusyFlag(bool) override {}
    ExposureStagePosition GetStagePosition() override { return {1.0, 2.0, 1.5, 2.0}; }
    int16_t GetRunState() override { return 0; }
};

TEST_F(ExposureWorker, StageStepsAndPointRows)
{
    // Far starts: the step is the exact difference of whole units.
    ExposureLayerTable layer;
    layer.layerId = 12;
    layer.subSizeX = layer.subSizeY = uint64_t(kSub);
    ASSERT_TRUE(ExposureLayerDao::GetInstance()->Insert(layer));
    const int64_t starts[3][3] = {{0, 0, 500000000}, {0, 1, 2000000000}, {0, 2, 9000000000000000001}};
    for (const auto& s : starts) {
        ExposureMainFieldTable m;
        m.layerId = 12;
        m.rowIndex = uint64_t(s[0]);
        m.colIndex = uint64_t(s[1]);
        m.startX = s[2];
        m.sizeX = m.sizeY = uint64_t(kMain);
        ASSERT_TRUE(ExposureMainFieldDao::GetInstance()->Insert(m));
    }
    auto stage = std::make_shared<FakeStage>();
    CExposureStage::SetInstance(stage);
    config.GetBaseSetting()->SaveExposurePositionEnable = true;
    ASSERT_TRUE(exposure.Init());
    Select(12);
    ASSERT_TRUE(ExposeToTheEnd());
    {
        std::lock_guard<std::mutex> lock(stage->mutex);
        ASSERT_EQ(stage->steps.size(), 2u);  // none at row 0, column 0
        EXPECT_DOUBLE_EQ(stage->steps[0].first, 1.5);
        EXPECT_DOUBLE_EQ(stage->steps[1].first, double(9000000000000000001 - 2000000000) / 1e9);
    }
    SQLite::Database db(DatabasePath());
    SQLite::Statement q(db, "SELECT fileName, exposureStatus, differenceU FROM t_exposure_point ORDER BY id");
    int rows = 0;
    while (q.executeStep()) {
        EXPECT_EQ(q.getColumn(0).getString(), "Layer12");
        EXPECT_EQ(q.getColumn(1).getString(), rows % 2 ? "end" : "start");
        EXPECT_NEAR(q.getColumn(2).getDouble(), 500000.0, 1e-6);
        ++rows;
    }
    EXPECT_EQ(rows, 6);

    // A refused step and a stage standing off target each end the job, saying why.
    for (int c = 0; c < 2; ++c) {
        stage->refuse = c == 0;   // the step refused
        stage->arrived = c == 0;  // or the stage standing still off target
        ASSERT_TRUE(exposure.SingleFieldExposure()) << c;
        ASSERT_TRUE(tips->WaitFor(c == 0 ? "曝光失败：工件台拒绝了移动" : "曝光失败：工件台未到达目标位置")) << c;
        ASSERT_TRUE(WaitIdle()) << c;
        EXPECT_FALSE(exposure.GetExposureControlInfo().IsExposureStart()) << c;
    }
    EXPECT_NE(LogText().find("StageControlMoveDeltaUV Failed!"), std::string::npos);
    EXPECT_NE(LogText().find("Stage Stopped Off Target!"), std::string::npos);
    CExposureStage::SetInstance(nullptr);
}

// A field step the stage did not take names why: the link lost in the call, a controller that
// answered nothing, and only otherwise the driver's refusal. A start with the link down is
// refused before anything begins.
TEST_F(ExposureWorker, AFailedFieldStepNamesItsCause)
{
    MakeLayer(14, 2, [](int, int) { return Dots(1); });
    auto stage = std::make_shared<FakeStage>();
    CExposureStage::SetInstance(stage);
    ASSERT_TRUE(exposure.Init());
    Select(14);
    struct Case {
        const char* name;
        bool loseLink;
        bool goSilent;
        const char* tip;
        const char* log;
    };
    const Case cases[] = {
        {"link lost", true, false, "曝光失败：与工件台的连接断开", "StageControlMoveDeltaUV Failed, Stage Link Lost!"},
        {"no answer", false, true, "曝光失败：工件台无应答", "StageControlMoveDeltaUV Failed, Stage Not Answering!"},
        {"refused", false, false, "曝光失败：工件台拒绝了移动", "StageControlMoveDeltaUV Failed!"},
    };
    for (const Case& c : cases) {
        stage->linkDown = false;
        stage->silent = false;
        stage->refuse = true;
        stage->loseLinkOnStep = c.loseLink;
        stage->silentOnStep = c.goSilent;
        ASSERT_TRUE(exposure.SingleFieldExposure()) << c.name;
        ASSERT_TRUE(tips->WaitFor(c.tip)) << c.name;
        ASSERT_TRUE(WaitIdle()) << c.name;
        EXPECT_NE(LogText().find(c.log), std::string::npos) << c.name;
    }
    EXPECT_EQ(tips->Count("曝光失败：工件台拒绝了移动"), 1u);
    EXPECT_EQ(tips->Count("曝光开始"), 3u);

    // The link still down: the next start is refused, with the reason kept for the caller.
    stage->linkDown = true;
    EXPECT_FALSE(exposure.SingleFieldExposure());
    EXPECT_EQ(tips->Count("与工件台的连接断开,曝光被拒绝"), 1u);
    EXPECT_EQ(exposure.GetStartRefusal(), "与工件台的连接断开,曝光被拒绝");
    EXPECT_EQ(tips->Count("曝光开始"), 3u);
    EXPECT_FALSE(exposure.IsExposureRunning());
    stage->linkDown = false;
    stage->refuse = false;
    EXPECT_TRUE(ExposeToTheEnd());
    EXPECT_EQ(exposure.GetStartRefusal(), "");
    CExposureStage::SetInstance(nullptr);
}

// A stage found standing off target on a position polled during its move (the poll after the
// stop is late) is waited for beyond the off-target wait; once its position is read after the
// stop and lies at the target, the field step goes on and the job ends. A position after the
// stop that never comes ends the job once the move's bound has passed.
TEST_F(ExposureWorker, OffTargetIsJudgedOnlyOnAPositionReadAfterTheStop)
{
    MakeLayer(13, 2, [](int, int) { return Dots(1); });
    auto stage = std::make_shared<FakeStage>();
    stage->arrived = false;
    stage->MakeStale();
    CExposureStage::SetInstance(stage);
    ASSERT_TRUE(exposure.Init());
    Select(13);
    ASSERT_TRUE(exposure.SingleFieldExposure());
    // Three off-target waits (200 ms in this fixture) pass on the stale position.
    ASSERT_TRUE(travine::test::WaitUntilTrue([&] {
        const int64_t since = stage->staleSince.load();
        return since != 0 && std::chrono::steady_clock::now().time_since_epoch().count() - since >=
                                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::milliseconds(600)).count();
    }));
    EXPECT_EQ(tips->CountPrefix("曝光失败"), 0u) << "failed on a position read during the move";
    stage->arrived = true;
    stage->fresh = true;
    ASSERT_TRUE(tips->WaitFor("曝光结束"));
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(tips->CountPrefix("曝光失败"), 0u);
    EXPECT_EQ(LogText().find("Stage Stopped Off Target!"), std::string::npos);

    stage->arrived = false;
    stage->MakeStale();
    ExposureWorkerTimings t;
    t.DwellSettleMs = 1;
    t.ReplyPollMs = 10;
    t.StagePollMs = 5;
    t.OffTargetWaitMs = 200;
    t.StageMoveMarginMs = 300;  // the stage has no speed: the bound is the margin
    exposure.SetTimings(t);
    ASSERT_TRUE(exposure.SingleFieldExposure());
    ASSERT_TRUE(tips->WaitFor("曝光失败：工件台无应答"));
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(tips->Count("曝光结束"), 1u);
    EXPECT_EQ(LogText().find("Stage Stopped Off Target!"), std::string::npos);
    EXPECT_NE(LogText().find("No Stage Position Read After The Stop Within"), std::string::npos);
    CExposureStage::SetInstance(nullptr);
}

// A stage that counts as standing with no position read since it stood (a move given up on a
// controller that stopped answering) is not written on: the first field of a start waits for a
// read, and sends nothing before; none within the stage's margin fails the job with the
// stage's silence. A start once a read came writes the layer.
TEST_F(ExposureWorker, TheFirstFieldWaitsForAPositionReadSinceTheStageStood)
{
    MakeLayer(14, 1, [](int, int) { return Dots(1); });
    auto stage = std::make_shared<FakeStage>();
    stage->MakeStale(true);
    CExposureStage::SetInstance(stage);
    ExposureWorkerTimings t = exposure.GetTimings();
    t.StageMoveMarginMs = 300;
    exposure.SetTimings(t);
    ASSERT_TRUE(exposure.Init());
    Select(14);
    ASSERT_TRUE(exposure.SingleFieldExposure());
    ASSERT_TRUE(tips->WaitFor("曝光失败：工件台无应答"));
    ASSERT_TRUE(WaitIdle());
    EXPECT_NE(stage->staleSince.load(), 0);
    const std::string log = LogText();
    EXPECT_NE(log.find("No Stage Position Read Since It Stood, Main Field R0C0 Waits!"), std::string::npos);
    EXPECT_NE(log.find("No Stage Position Read Within 300 ms!"), std::string::npos);
    EXPECT_EQ(log.find("DealMainField rowMF"), std::string::npos) << "the field was written on an unread stage";
    EXPECT_EQ(tips->Count("曝光结束"), 0u);

    stage->fresh = true;
    ASSERT_TRUE(ExposeToTheEnd());
    EXPECT_NE(LogText().find("DealMainField rowMF = 0, colMF = 0!"), std::string::npos);
    CExposureStage::SetInstance(nullptr);
}

// ---- against the simulator ----

class ExposureWorkerMockrig : public ExposureWorker {
protected:
    void SetUp() override
    {
        ExposureWorker::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartPeersAndLink(false));
        config.GetBaseSetting()->OpenNetworkModel = true;
        config.GetBaseSetting()->OpenExposureModel = true;
        config.GetBaseSetting()->ExposureGraphicDataLogEnable = true;
    }
    void TearDown() override
    {
        exposure.UnInit();
        link.CloseNetwork();
        host.stopPeers();
        ExposureWorker::TearDown();
    }
    std::string GraphicLogText() const { return travine::test::ReadFile(graphicLog.GetFilePath()); }
    // Starts the simulator's peers (the stage's too with galil) and opens, greets and
    // initialises the link to its pattern generator.
    void StartPeersAndLink(bool galil)
    {
        mockrig::PeerHostOptions options;
        options.startGalil = galil;
        options.speedFactor = 100.0;
        ports = host.startPeers(options);
        ASSERT_TRUE(ports.ok) << ports.error.toStdString();
        ASSERT_TRUE(link.OpenNetwork("127.0.0.1", ports.trvPort));
        link.SetMaxSendCount(10);
        ASSERT_TRUE(link.Handshake());
        ASSERT_TRUE(link.InitAllFuncs());
    }

    mockrig::PeerHost host;
    mockrig::PeerPorts ports;
};

TEST_F(ExposureWorkerMockrig, LayerOfEveryKindIsDrawnAndAcknowledged)
{
    const int64_t rows = MakeLayer(7, 2, [](int, int) { return EveryKind(); });
    const int64_t drawable = rows - 16;  // one unknown kind per sub field
    ASSERT_TRUE(exposure.Init());
    Select(7);
    ASSERT_TRUE(ExposeToTheEnd());
    EXPECT_EQ(tips->Count("曝光开始"), 1u);
    EXPECT_EQ(tips->Count("曝光结束"), 1u);
    EXPECT_EQ(exposure.GetExposureProgressInfo().GetProgress().ElementIndex, rows - 16 - 1);
    EXPECT_EQ(exposure.GetExposureStatistics().GetStatisticsInfo(), (std::pair<int64_t, int64_t>{0, 0}));
    EXPECT_FALSE(exposure.GetExposureControlInfo().IsExposureStart());
    // One graphic-log line per record sent.
    const std::string text = GraphicLogText();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), drawable);
    EXPECT_NE(LogText().find("Shape Of Unknown Kind Not Sent!"), std::string::npos);
    EXPECT_TRUE(host.waitForLog(QStringLiteral("sub=0XA020"), 20000));
}

// The last progress event comes after the last reply was counted: the shape counter of a
// finished job (index + 1 of the count) is full. Then a stop while mockrig still draws: its
// end is reported once the blocks sent are answered.
TEST_F(ExposureWorkerMockrig, ProgressEndsFullAndAStopWaitsForTheDrawnBlocks)
{
    MakeLayer(10, 1, [](int, int) { return Dots(4); });
    ASSERT_TRUE(exposure.Init());
    Select(10);
    ASSERT_TRUE(ExposeToTheEnd());
    {
        std::lock_guard<std::mutex> lock(tips->mutex);
        EXPECT_EQ(tips->lastProgress, (std::pair<int32_t, int32_t>{16, 15}));
    }

    MakeLayer(11, 2, [](int, int) { return Dots(3000); });
    Select(11);
    ASSERT_TRUE(exposure.SingleFieldExposure());
    ASSERT_TRUE(host.waitForFinishedPackets(1, 10000));
    exposure.StopExposure();
    ASSERT_TRUE(tips->WaitFor("曝光停止", 1, 60000));
    EXPECT_EQ(LogText().find("Stopped Job Ends With Frames Unanswered!"), std::string::npos);
    ASSERT_TRUE(WaitIdle());
}

TEST_F(ExposureWorkerMockrig, LargeSubFieldGoesOutInBlocksOf60000)
{
    MakeLayer(8, 1, [](int, int sub) { return sub == 0 ? Dots(150000) : std::vector<ExposureGraphicTable>{}; });
    ASSERT_TRUE(exposure.Init());
    Select(8);
    ASSERT_TRUE(ExposeToTheEnd(1, 40000));
    EXPECT_EQ(exposure.GetExposureProgressInfo().GetProgress().ElementIndex, 149999);
    const std::string text = GraphicLogText();
    for (const char* part : {"BIdx:1 GIdx:1\n", "BIdx:2 GIdx:60001\n", "BIdx:3 GIdx:120001\n", "BIdx:3 GIdx:150000\n"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    EXPECT_EQ(text.find("BIdx:4"), std::string::npos);
}

TEST_F(ExposureWorkerMockrig, StopMidLayerThenAStartExposesTheWholeLayer)
{
    const int64_t rows = MakeLayer(9, 2, [](int, int) {
        std::vector<ExposureGraphicTable> r(2000);
        for (auto& g : r)
            g.type = 0xA014, g.X1 = 10, g.Y1 = 10, g.X2 = 5000000, g.Y2 = 5000000, g.dose = 1;
        return r;
    });
    ASSERT_TRUE(exposure.Init());
    Select(9);
    ASSERT_TRUE(exposure.SingleFieldExposure());
    ASSERT_TRUE(host.waitForFinishedPackets(1, 20000));
    exposure.StopExposure();
    EXPECT_FALSE(exposure.GetExposureControlInfo().IsExposureStart());
    ASSERT_TRUE(ExposeToTheEnd(1, 40000));
    EXPECT_EQ(tips->Count("曝光停止"), 1u);
    EXPECT_EQ(tips->Count("曝光开始"), 2u);
    EXPECT_EQ(exposure.GetExposureProgressInfo().GetProgress().ElementIndex, rows - 1);
    EXPECT_FALSE(exposure.GetExposureControlInfo().IsStopExposure());
}

TEST_F(ExposureWorkerMockrig, MultiFieldRunsTheCheckedLayersInItemOrder)
{
    const int64_t a = MakeLayer(1, 1, [](int, int) { return EveryKind(); });
    MakeLayer(2, 1, [](int, int) { return EveryKind(); });
    const int64_t c = MakeLayer(3, 1, [](int, int sub) { return sub == 0 ? EveryKind() : std::vector<ExposureGraphicTable>{}; });
    ASSERT_TRUE(exposure.Init());
    auto items = exposure.GetExposureControlInfo().InitExposureLayers();
    ASSERT_EQ(items.size(), 3u);
    items[0].m_bSelect = true;
    items[2].m_bSelect = true;
    exposure.GetExposureControlInfo().SetExposureLayers(items);
    tips->SetRelease([this] { exposure.ResetExposureFlag(); });
    ASSERT_TRUE(exposure.MultipleFieldExposure());
    ASSERT_TRUE(tips->WaitFor("曝光结束", 2, 40000));
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(tips->Count("曝光开始"), 2u);
    (void)a;
    EXPECT_EQ(tips->fields.size(), 2u);  // one main field per layer
    // The last job is layer 3: one sub field's drawable shapes.
    EXPECT_EQ(exposure.GetExposureProgressInfo().GetProgress().ElementNum, c);
    EXPECT_EQ(exposure.GetExposureProgressInfo().GetProgress().ElementIndex, c - 1 - 1);
    // The counters are the start's: two layers ("曝光文件" 1/2, then 2/2) and the sub fields of
    // both (4 each), counted on across the layers, never back. Each layer's start and every sub
    // field raise an event, those without shapes too: the counters reach the start's last sub
    // field (they stopped at layer 3's first, 5/8, its three empty sub fields unreported).
    std::lock_guard<std::mutex> lock(tips->mutex);
    ASSERT_FALSE(tips->counters.empty());
    int lastTx = 0;
    int lastFile = 0;
    std::set<int> seen;
    for (const auto& [fileNum, fileIndex, txNum, txIndex] : tips->counters) {
        EXPECT_EQ(fileNum, 2);
        EXPECT_EQ(txNum, 8);
        EXPECT_GE(txIndex, lastTx);
        EXPECT_GE(fileIndex, lastFile);
        if (txIndex != 4) {
            EXPECT_EQ(fileIndex, txIndex > 4 ? 1 : 0) << txIndex;
        }
        seen.insert(txIndex);
        lastTx = txIndex;
        lastFile = fileIndex;
    }
    EXPECT_EQ(lastFile, 1);
    EXPECT_EQ(lastTx, 8);
    EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

// The stage on: the KDT105 driver on the simulator's Galil peer steps between main fields.
struct IdentityAdjust : CCoordinateAdjustInfo {
    CStageControlUtils GetAdjustMatrix() override { return Identity(); }
    CStageControlUtils GetStageControlUtils() override { return Identity(); }
    static CStageControlUtils Identity()
    {
        CStageControlUtils t;
        t.A = 0, t.B = 1, t.C = 0, t.E = 0, t.F = 0, t.G = 1;
        return t;
    }
};

class ExposureWorkerStage : public ExposureWorkerMockrig {
protected:
    void SetUp() override
    {
        ExposureWorker::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartPeersAndLink(true));
        BaseConfig* b = config.GetBaseSetting();
        b->OpenNetworkModel = true;
        b->OpenExposureModel = true;
        b->ExposureGraphicDataLogEnable = true;
        b->SaveExposurePositionEnable = true;
        b->OpenWorkstageModel = true;
        b->Type = 2;
        b->MaxFTValue = 200.0;
        b->MinFTValue = -200.0;
        KDT105Config* k = config.GetKDT105Setting();
        k->OpenModel = true;
        if (relayed)
            relay = std::make_unique<galiltest::GalilRelay>(ports.galilPort);
        k->IP = relay ? relay->address() : "127.0.0.1:" + std::to_string(ports.galilPort);
        k->DL = 200;
        k->AC = k->DC = "256000000";
        k->SP = "2000000";
        k->PosDelay = 10;
        k->PosMaxLimit = 25.0;
        k->PosMinLimit = -25.0;
        for (uint8_t axis : {uint8_t(88), uint8_t(89)}) {
            CStageSpeedTable row;
            row.m_ucAxis = axis;
            row.m_uiRange1 = 1000000000;
            row.m_uiRange3 = 1000000000;
            row.m_uiSpeed1 = row.m_uiSpeed2 = row.m_uiSpeed3 = 10000;
            row.m_uiDS1 = row.m_uiDS2 = row.m_uiDS3 = 256000000;
            row.m_uiDB1 = row.m_uiDB2 = row.m_uiDB3 = 256000000;
            ASSERT_TRUE(CStageSpeedDao::GetInstance()->Insert(row));
        }
        CCoordinateAdjustInfo::SetInstance(std::make_shared<IdentityAdjust>());
        mgr = std::make_unique<CStageControlMgr>(&config, &link);
        auto* driver = dynamic_cast<KDT105StageControl*>(mgr->CreateStageControl());
        ASSERT_NE(driver, nullptr);
        driver->SetIdleExtraDelay(0);
        driver->SetNotifyDelay(0);
        driver->m_stageInfo.SetArrivalPause(0);
        if (replyTimeoutMs > 0)
            driver->SetReplyTimeout(replyTimeoutMs);
        ASSERT_TRUE(mgr->Init());
        ASSERT_NE(CExposureStage::GetInstance(), nullptr);
    }
    void TearDown() override
    {
        exposure.UnInit();
        mgr.reset();
        relay.reset();
        CCoordinateAdjustInfo::SetInstance(nullptr);
        ExposureWorkerMockrig::TearDown();
    }
    // What the stage cache holds, for a wait that ran out.
    std::string StageState()
    {
        CStageControlInfoCache* cache = mgr->GetStageControlInfoCache();
        const STRUCT_STAGE_STATE_INFO s = cache->GetStageStateInfo();
        return "stage: moving " + std::to_string(cache->IsMoving()) + ", run state " +
               std::to_string(cache->GetRunState()) + ", at " + std::to_string(s.m_dbCurGX) + "," +
               std::to_string(s.m_dbCurGY) + ", target " + std::to_string(s.m_dbTarGX) + "," +
               std::to_string(s.m_dbTarGY);
    }
    std::unique_ptr<CStageControlMgr> mgr;
    // Set in a subclass's constructor: the driver reaches the peer through a relay, with this
    // reply time-out (0: the driver's own).
    bool relayed = false;
    int replyTimeoutMs = 0;
    std::unique_ptr<galiltest::GalilRelay> relay;
};

TEST_F(ExposureWorkerStage, MainFieldsAreReachedByStageStepsAndDrawnOnce)
{
    const int64_t rows = MakeLayer(11, 2, [](int, int) { return EveryKind(); });
    const int64_t drawable = rows - 16;
    ASSERT_TRUE(exposure.Init());
    Select(11);
    ASSERT_TRUE(ExposeToTheEnd(1, 40000)) << StageState();
    EXPECT_EQ(tips->Count("曝光开始"), 1u);
    EXPECT_EQ(tips->Count("曝光停止"), 0u);
    EXPECT_EQ(exposure.GetExposureProgressInfo().GetProgress().ElementIndex, drawable - 1);
    // Main fields come in serpentine order; each is reached from the last by the difference of
    // starts, none for row 0, column 0 (200 um main fields, 200 counts per um).
    std::vector<std::string> moves;
    for (const auto& l : host.logLines())
        if (l.startsWith(QStringLiteral("KDT105 PA ")))
            moves.push_back(l.toStdString());
    EXPECT_EQ(moves, (std::vector<std::string>{"KDT105 PA 40000,0 -> :", "KDT105 PA 40000,40000 -> :",
                                               "KDT105 PA 0,40000 -> :"}));
    const STRUCT_STAGE_STATE_INFO s = mgr->GetStageControlInfoCache()->GetStageStateInfo();
    EXPECT_NEAR(s.m_dbCurU, 0.0, 1e-6);
    EXPECT_NEAR(s.m_dbCurV, 0.2, 1e-6);
    // A start and an end row per main field.
    SQLite::Database db(DatabasePath());
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM t_exposure_point").getInt(), 8);
    const auto drawn = host.exposedShapes();
    EXPECT_EQ(drawn.size(), drawable);
    // The one dot of each sub field lands on a place of its own on the specimen.
    std::set<std::pair<long long, long long>> dots;
    for (const auto& shape : drawn)
        if (shape.kind == mockrig::Dot && !shape.globalPoints.isEmpty())
            dots.insert({std::llround(shape.globalPoints[0].x() * 1e4), std::llround(shape.globalPoints[0].y() * 1e4)});
    EXPECT_EQ(dots.size(), 16u);
}

// A multi-field start over two layers of one layout: the second layer's first field is reached
// from where the first layer's last field left the stage, at its own place in the layout (100 um
// to the right of the first layer's); a later single start exposes its first field where the
// stage stands.
TEST_F(ExposureWorkerStage, LayersOfOneStartShareTheStage)
{
    MakeLayer(21, 2, [](int, int) { return EveryKind(); });
    MakeLayer(22, 2, [](int, int) { return EveryKind(); });
    for (auto m : ExposureMainFieldDao::GetInstance()->GetMainFields(22)) {
        m.startX += kSub;
        ASSERT_TRUE(ExposureMainFieldDao::GetInstance()->Update(m));
    }
    ASSERT_TRUE(exposure.Init());
    auto items = exposure.GetExposureControlInfo().InitExposureLayers();
    ASSERT_EQ(items.size(), 2u);
    for (auto& item : items)
        item.m_bSelect = true;
    exposure.GetExposureControlInfo().SetExposureLayers(items);
    tips->SetRelease([this] { exposure.ResetExposureFlag(); });
    auto moves = [this](size_t from) {
        std::vector<std::string> out;
        const QStringList lines = host.logLines();
        for (qsizetype i = qsizetype(from); i < lines.size(); ++i)
            if (lines[i].startsWith(QStringLiteral("KDT105 PA ")))
                out.push_back(lines[i].toStdString());
        return out;
    };

    ASSERT_TRUE(exposure.MultipleFieldExposure());
    ASSERT_TRUE(tips->WaitFor("曝光结束", 2, 40000)) << StageState();
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(tips->Count("曝光停止"), 0u);
    EXPECT_EQ(moves(0), (std::vector<std::string>{"KDT105 PA 40000,0 -> :", "KDT105 PA 40000,40000 -> :",
                                                  "KDT105 PA 0,40000 -> :", "KDT105 PA 20000,0 -> :",
                                                  "KDT105 PA 60000,0 -> :", "KDT105 PA 60000,40000 -> :",
                                                  "KDT105 PA 20000,40000 -> :"}));
    EXPECT_EQ(tips->fields.size(), 8u);

    const size_t from = size_t(host.logLines().size());
    Select(21);
    ASSERT_TRUE(ExposeToTheEnd(3, 40000)) << StageState();
    EXPECT_EQ(moves(from), (std::vector<std::string>{"KDT105 PA 60000,40000 -> :", "KDT105 PA 60000,80000 -> :",
                                                     "KDT105 PA 20000,80000 -> :"}));
}

// The pattern generator's link goes while the job steps the stage to its second field: the job
// fails for the lost link and stops the step with the stage's own stop first, so no move is left
// running after "曝光失败".
TEST_F(ExposureWorkerStage, AJobThatFailsDuringAFieldStepStopsTheStep)
{
    MakeLayer(41, 2, [](int, int) { return EveryKind(); });
    CStageControlInfoCache* cache = mgr->GetStageControlInfoCache();
    for (bool x : {true, false}) {
        STRUCT_STAGE_SPEED_PARAM speed = x ? cache->GetStageSpeedX() : cache->GetStageSpeedY();
        speed.m_uiSpeed1 = speed.m_uiSpeed2 = speed.m_uiSpeed3 = 10;  // um/s: the 200 um step takes 20 s
        x ? cache->SetStageSpeedX(speed) : cache->SetStageSpeedY(speed);
    }
    ASSERT_TRUE(exposure.Init());
    Select(41);
    ASSERT_TRUE(exposure.SingleFieldExposure());
    ASSERT_TRUE(host.waitForLog(QStringLiteral("KDT105 PA "), 20000));
    auto peerStageMoving = [&] {
        bool moving = false;
        host.runOnPeerThread([&](mockrig::SimulatorPeers& peers) { moving = peers.stage.isMoving(); });
        return moving;
    };
    ASSERT_TRUE(travine::test::WaitUntilTrue(peerStageMoving)) << StageState();
    host.runOnPeerThread([](mockrig::SimulatorPeers& peers) { peers.trv.stop(); });
    ASSERT_TRUE(tips->WaitForPrefix("曝光失败：", 60000)) << tips->Text();
    EXPECT_EQ(tips->Count("曝光失败：与图形发生器的连接断开"), 1u) << tips->Text();
    EXPECT_FALSE(cache->IsMoving()) << "the step was left running; " << StageState();
    mockrig::SimulatedStage stage;
    host.runOnPeerThread([&](mockrig::SimulatorPeers& peers) { stage = peers.stage; });
    EXPECT_FALSE(stage.isMoving());
    EXPECT_GT(std::fabs(stage.x.target - stage.x.position), 1.0) << "the stage reached the field: nothing stopped it";
    ASSERT_TRUE(WaitIdle());
}

// The stage's controller behind a relay that holds answers back.
class ExposureWorkerStageRelayed : public ExposureWorkerStage {
protected:
    // Each held position poll costs the driver this reply time-out; a real answer of the
    // in-process peer takes milliseconds.
    ExposureWorkerStageRelayed() { relayed = true, replyTimeoutMs = 2000; }
    // Where a job stands that did not get as far as expected: its tips, the stage, what the
    // controller was sent and the end of the kernel's log.
    std::string RelayedState()
    {
        std::string commands;
        for (const auto& a : relay->Answered())
            commands += "[" + a + "] ";
        const std::string log = LogText();
        return StageState() + "\ntips: " + tips->Text() + "\nanswered: " + commands + "\nlog end:\n" +
               log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
    }
};

// From the first field step's "BGXY" on, the controller's position answers are held back
// (the driver gives up on each) while its stop codes say the stage stands, until the stop codes
// have said so twice and three off-target waits have passed: the step is judged on a position
// asked for after the stage stood, so neither the driver ends the move short of its target nor
// the worker fails it, and the job ends "曝光结束".
TEST_F(ExposureWorkerStageRelayed, PositionAnswersHeldBackFailNoFieldStepThatArrived)
{
    const int64_t drawable = MakeLayer(31, 2, [](int, int) { return EveryKind(); }) - 16;
    galiltest::GalilRelay* r = relay.get();
    auto windowEnd = std::make_shared<std::atomic<int64_t>>(0);  // steady ticks once the stop codes said it twice
    r->SetHold([r, windowEnd](const std::string& command) {
        if (command != "TPXY")
            return false;
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        const int64_t end = windowEnd->load();
        if (end != 0)
            return now.count() < end;
        const auto answered = r->Answered();
        size_t stopCodes = 0;
        bool begun = false;
        for (const auto& a : answered) {
            begun = begun || a.rfind("BGXY ->", 0) == 0;
            stopCodes += begun && a.rfind("SCXY -> 1,1", 0) == 0;
        }
        if (!begun)
            return false;
        if (stopCodes >= 2)
            windowEnd->store((now + std::chrono::milliseconds(600)).count());
        return true;
    });
    ASSERT_TRUE(exposure.Init());
    Select(31);
    ASSERT_TRUE(ExposeToTheEnd(1, 40000)) << StageState();
    EXPECT_NE(windowEnd->load(), 0) << "the stop codes never said twice that the stage stood";
    EXPECT_EQ(tips->Count("曝光停止"), 0u);
    const std::string log = LogText();
    EXPECT_NE(log.find("SEND:TPXY  RECV ERROR"), std::string::npos) << "no position answer was held back";
    EXPECT_EQ(log.find("Stopped Short Of The Target"), std::string::npos);
    EXPECT_EQ(log.find("Stage Stopped Off Target!"), std::string::npos);
    EXPECT_EQ(host.exposedShapes().size(), size_t(drawable));
}

// The first field step's move never ends (every answer of the controller held back from its
// "BGXY" on), or its link goes during the move: either ends the job as failed, with the reason,
// and the move counts as ended.
TEST_F(ExposureWorkerStageRelayed, AStepThatNeverEndsOrLosesItsLinkFailsTheJob)
{
    MakeLayer(32, 2, [](int, int) { return EveryKind(); });
    for (int c = 0; c < 2; ++c) {
        auto begun = std::make_shared<std::atomic<bool>>(false);
        galiltest::GalilRelay* r = relay.get();
        r->SetHold([begun](const std::string& command) {
            if (command == "BGXY")
                begun->store(true);
            return begun->load() && command != "BGXY";
        });
        ExposureWorkerTimings t;
        t.DwellSettleMs = 1;
        t.ReplyPollMs = 10;
        t.StagePollMs = 5;
        t.StageMoveMarginMs = c == 0 ? 300 : 600000;  // the held move never ends: any bound is passed
        exposure.SetTimings(t);
        ASSERT_TRUE(exposure.Init()) << c;
        Select(32);
        tips->tips.clear();
        ASSERT_TRUE(exposure.SingleFieldExposure()) << c;
        ASSERT_TRUE(travine::test::WaitUntilTrue([&] { return begun->load(); })) << c << " " << RelayedState();
        if (c == 1)
            r->Cut(true);
        ASSERT_TRUE(tips->WaitForPrefix("曝光失败：")) << c << " " << StageState();
        ASSERT_TRUE(WaitIdle()) << c;
        EXPECT_EQ(tips->Count(c == 0 ? "曝光失败：工件台移动超时" : "曝光失败：与工件台的连接断开"), 1u) << c;
        EXPECT_EQ(tips->Count("曝光结束"), 0u) << c;
        EXPECT_FALSE(mgr->GetStageControlInfoCache()->IsMoving()) << c << " the move was left running; " << StageState();
        EXPECT_EQ(mgr->GetStageControlInfoCache()->GetRunState(), 0) << c;
        exposure.UnInit();
        r->SetHold(nullptr);
        if (c == 1)
            break;
        // The next case starts from a stage at rest again.
        ASSERT_TRUE(travine::test::WaitUntilTrue([&] { return mgr->GetStageControlInfoCache()->IsStageControlStop(); }))
            << StageState();
    }
}

// ---- against a raw peer ----

// Answers every frame with the replies answer(header) gives (P0, P1 each; none: silent); a
// P0 of 0xFFFFFFFF drops the link instead.
using Replies = std::vector<std::pair<uint32_t, uint32_t>>;
class ScriptedPeer {
public:
    using Answer = std::function<Replies(const OutFrameHeader&)>;
    explicit ScriptedPeer(Answer answer) : m_answer(std::move(answer)) {}
    ~ScriptedPeer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    uint16_t port() const { return m_peer.port(); }
    void Run()
    {
        m_thread = std::thread([this] {
            if (!m_peer.Accept())
                return;
            while (!m_stop) {
                auto h = m_peer.ReadFrame(nullptr, 100);
                if (!h) {
                    if (m_peer.Silent(0))
                        continue;
                    return;
                }
                if (h->Cmd == PG_CMD_HANDSHAKE) {
                    m_peer.Write(pgtest::MakeFrame(PG_REPLY_HANDSHAKE, 0));
                    continue;
                }
                for (const auto& a : m_answer(*h)) {
                    if (a.first == 0xFFFFFFFFu) {
                        m_peer.CloseClient();
                        return;
                    }
                    m_peer.Write(pgtest::MakeFrame(PG_REPLY_EXPOSURE, h->SubCmd, {a.first, a.second}));
                }
            }
        });
    }

private:
    pgtest::RawPeer m_peer;
    Answer m_answer;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST_F(ExposureWorker, FaultsFromThePeerEndTheJob)
{
    struct Case {
        const char* name;
        uint32_t subCmd;  // the frame answered otherwise
        std::function<Replies(uint32_t p0)> replies;
        bool ends;  // true: "曝光失败：..."; false: the job finishes
    };
    const Case cases[] = {
        {"block failed 0xB005", PG_SUB_BLOCK_EXPOSURE, [](uint32_t n) { return Replies{{PG_RESULT_FAILED, n}}; }, true},
        {"block failed 0xB007", PG_SUB_BLOCK_EXPOSURE, [](uint32_t n) { return Replies{{PG_RESULT_FAILED2, n}}; }, true},
        {"closing frame failed 0xB005", PG_SUB_STOP_EXPOSURE, [](uint32_t) { return Replies{{PG_RESULT_FAILED, 0}}; },
         true},
        {"count below the block's", PG_SUB_BLOCK_EXPOSURE,
         [](uint32_t n) { return Replies{{PG_RESULT_SUCCESS, n - 1}}; }, true},
        {"link dropped", PG_SUB_BLOCK_EXPOSURE, [](uint32_t) { return Replies{{0xFFFFFFFFu, 0}}; }, true},
        {"count above the block's", PG_SUB_BLOCK_EXPOSURE,
         [](uint32_t n) { return Replies{{PG_RESULT_SUCCESS, n + 5}}; }, false},
        {"0xB006 first", PG_SUB_BLOCK_EXPOSURE,
         [](uint32_t n) { return Replies{{PG_RESULT_NOT_FINAL, n}, {PG_RESULT_SUCCESS, n}}; }, false},
    };
    const int64_t rows = MakeLayer(5, 1, [](int, int) { return EveryKind(); });
    const int64_t drawable = rows - 4;
    config.GetBaseSetting()->OpenExposureModel = true;
    for (const Case& c : cases) {
        ScriptedPeer peer([&](const OutFrameHeader& h) {
            if (h.SubCmd == c.subCmd)
                return c.replies(h.ParamArray[0]);
            return Replies{{PG_RESULT_SUCCESS, h.ParamArray[0]}};
        });
        CPGNetwork caseLink;
        CExposureControl control(&config, &caseLink, &adjust, &graphicLog);
        auto caseTips = std::make_shared<Tips>();
        control.SetExposureUIEvent(caseTips);
        ExposureWorkerTimings t;
        t.DwellSettleMs = 1;
        t.ReplyPollMs = 10;
        t.StoppedReplyWaitMs = 500;
        control.SetTimings(t);
        peer.Run();
        ASSERT_TRUE(caseLink.OpenNetwork("127.0.0.1", peer.port())) << c.name;
        ASSERT_TRUE(caseLink.Handshake()) << c.name;
        ASSERT_TRUE(caseLink.InitAllFuncs()) << c.name;
        ASSERT_TRUE(control.Init()) << c.name;
        control.GetExposureControlInfo().InitExposureLayers();
        control.GetExposureControlInfo().SetSelectLayerId(5);
        ASSERT_TRUE(control.SingleFieldExposure()) << c.name;
        if (c.ends) {
            ASSERT_TRUE(caseTips->WaitForPrefix("曝光失败：")) << c.name;
            {
                std::lock_guard<std::mutex> lock(caseTips->mutex);
                const auto failure = std::find_if(caseTips->tips.begin(), caseTips->tips.end(),
                                                  [](const std::string& t) { return t.rfind("曝光失败：", 0) == 0; });
                EXPECT_NE(failure->find("图形发生器"), std::string::npos) << c.name << ": " << *failure;
            }
            EXPECT_EQ(caseTips->Count("曝光结束"), 0u) << c.name;
        } else {
            ASSERT_TRUE(caseTips->WaitFor("曝光结束", 1, 20000)) << c.name;
            EXPECT_EQ(caseTips->CountPrefix("曝光失败"), 0u) << c.name;
        }
        EXPECT_EQ(caseTips->Count("曝光停止"), 0u) << c.name;
        EXPECT_FALSE(control.GetExposureControlInfo().IsExposureStart()) << c.name;
        if (!c.ends) {
            EXPECT_EQ(control.GetExposureProgressInfo().GetProgress().ElementIndex, drawable - 1) << c.name;
        }
        EXPECT_TRUE(control.UnInit()) << c.name;
        caseLink.CloseNetwork();
    }
}

// Answers every frame at once but the blocks, which it never answers.
Replies AllButBlocks(const OutFrameHeader& h)
{
    if (h.SubCmd == PG_SUB_BLOCK_EXPOSURE)
        return Replies{};
    return Replies{{PG_RESULT_SUCCESS, 0u}};
}

// Runs the peer and opens, greets and starts the link to it.
::testing::AssertionResult RunAndLink(ScriptedPeer& peer, CPGNetwork& link)
{
    peer.Run();
    if (!link.OpenNetwork("127.0.0.1", peer.port()) || !link.Handshake() || !link.InitAllFuncs())
        return ::testing::AssertionFailure() << "the link to the scripted peer did not start";
    return ::testing::AssertionSuccess();
}

TEST_F(ExposureWorker, UnInitDuringAJobReturns)
{
    // A peer that never answers a block: the job waits until UnInit ends it.
    ScriptedPeer peer(AllButBlocks);
    MakeLayer(6, 1, [](int, int) { return EveryKind(); });
    config.GetBaseSetting()->OpenExposureModel = true;
    ASSERT_TRUE(RunAndLink(peer, link));
    ASSERT_TRUE(exposure.Init());
    Select(6);
    ASSERT_TRUE(exposure.SingleFieldExposure());
    ASSERT_TRUE(tips->WaitFor("曝光开始"));
    // The conversion asks the job state: tables in use must not be rebuilt.
    EXPECT_TRUE(exposure.GetEDFConversionHost()->IsExposureRunning());
    EXPECT_TRUE(exposure.UnInit());
    EXPECT_FALSE(exposure.IsExposureRunning());
    EXPECT_FALSE(exposure.GetEDFConversionHost()->IsExposureRunning());
    EXPECT_EQ(tips->Count("曝光停止"), 1u);
    link.CloseNetwork();
}

// A pattern generator that stops answering the blocks fails the job once its silence passed
// the set bound, with a tip naming it; while the link is down a start is refused at once.
TEST_F(ExposureWorker, SilentOrLostPatternGeneratorIsReported)
{
    ScriptedPeer peer(AllButBlocks);
    MakeLayer(6, 1, [](int, int) { return EveryKind(); });
    config.GetBaseSetting()->OpenExposureModel = true;
    ExposureWorkerTimings t;
    t.DwellSettleMs = 1;
    t.ReplyPollMs = 10;
    t.PGSilenceMs = 300;  // the peer never answers a block: any bound is reached
    exposure.SetTimings(t);
    ASSERT_TRUE(RunAndLink(peer, link));
    ASSERT_TRUE(exposure.Init());
    Select(6);
    ASSERT_TRUE(exposure.SingleFieldExposure());
    ASSERT_TRUE(tips->WaitFor("曝光失败：图形发生器无应答"));
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(tips->Count("曝光停止"), 0u);
    EXPECT_NE(LogText().find("Pattern Generator Silent For 300 ms!"), std::string::npos);

    link.CloseNetwork();
    EXPECT_FALSE(exposure.SingleFieldExposure());
    EXPECT_FALSE(exposure.MultipleFieldExposure());
    EXPECT_EQ(tips->Count("图形发生器未连接,曝光被拒绝"), 2u);
    EXPECT_EQ(tips->Count("曝光开始"), 1u);
    EXPECT_FALSE(exposure.IsExposureRunning());
}

// A frame the job cannot send because the link has just dropped fails the job for the lost
// link, also before the link's own report of the loss has come through.
TEST_F(ExposureWorker, AFrameOnADroppedLinkFailsTheJobForTheLostLink)
{
    // The peer answers a main-field dwell and then drops the link.
    ScriptedPeer peer([](const OutFrameHeader& h) {
        if (h.SubCmd == PG_SUB_MAINFIELD_DWELL)
            return Replies{{PG_RESULT_SUCCESS, 0u}, {0xFFFFFFFFu, 0u}};
        return Replies{{PG_RESULT_SUCCESS, h.ParamArray[0]}};
    });
    // Holds the link's dispatch thread in the dwell's reply until opened, so the loss that the
    // receive thread notes after it is not reported meanwhile.
    struct HeldDispatch : IPGNetworkEvent {
        std::mutex mutex;
        std::condition_variable cond;
        bool entered = false;
        bool open = false;
        void CommonResponse(uint16_t, uint16_t, int, int) override
        {
            std::unique_lock<std::mutex> lock(mutex);
            entered = true;
            cond.notify_all();
            cond.wait(lock, [&] { return open; });
        }
        void Open()
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
            cond.notify_all();
        }
    } held;
    MakeLayer(6, 1, [](int, int) { return EveryKind(); });
    config.GetBaseSetting()->OpenExposureModel = true;
    ASSERT_TRUE(RunAndLink(peer, link));
    ASSERT_TRUE(exposure.Init());
    auto items = exposure.GetExposureControlInfo().InitExposureLayers();
    ASSERT_EQ(items.size(), 1u);
    items[0].m_bSelect = true;
    exposure.GetExposureControlInfo().SetExposureLayers(items);
    ASSERT_TRUE(exposure.MultipleFieldExposure());
    ASSERT_TRUE(tips->WaitForFields(1));  // the job waits at its field, nothing sent yet

    link.RegisterNetworkEvent(&held, {{uint16_t(PG_REPLY_EXPOSURE), uint16_t(PG_SUB_MAINFIELD_DWELL)}});
    struct Release {
        CPGNetwork& link;
        HeldDispatch& held;
        ~Release()
        {
            held.Open();
            link.UnregisterNetworkEvent(&held);
        }
    } release{link, held};
    InFrameHeader dwell;
    dwell.Cmd = PG_CMD_EXPOSURE;
    dwell.SubCmd = PG_SUB_MAINFIELD_DWELL;
    ASSERT_TRUE(link.AsynSendData(dwell));
    {
        std::unique_lock<std::mutex> lock(held.mutex);
        ASSERT_TRUE(held.cond.wait_for(lock, std::chrono::seconds(20), [&] { return held.entered; }));
    }
    const bool dropped = travine::test::WaitUntilTrue([&] { return !link.IsConnected(); });
    // The field is released: its first frame meets the dropped link.
    exposure.ResetExposureFlag();
    const bool failed = tips->WaitForPrefix("曝光失败：");
    held.Open();
    ASSERT_TRUE(dropped) << "the peer's drop was not noticed";
    ASSERT_TRUE(failed);
    ASSERT_TRUE(WaitIdle());
    std::lock_guard<std::mutex> lock(tips->mutex);
    EXPECT_EQ(std::count(tips->tips.begin(), tips->tips.end(), "曝光失败：与图形发生器的连接断开"), 1)
        << ::testing::PrintToString(tips->tips);
}

// A peer that holds the block replies until Open, then answers every block it held and every
// later one; other frames are answered at once.
class GatedPeer {
public:
    GatedPeer()
        : m_peer([this](const OutFrameHeader& h) {
              if (h.SubCmd != PG_SUB_BLOCK_EXPOSURE)
                  return Replies{{PG_RESULT_SUCCESS, h.ParamArray[0]}};
              std::unique_lock<std::mutex> lock(m_mutex);
              ++m_blocks;
              m_cond.notify_all();
              m_cond.wait(lock, [&] { return m_open || m_closing; });
              return Replies{{PG_RESULT_SUCCESS, h.ParamArray[0]}};
          })
    {
        m_peer.Run();
    }
    ~GatedPeer()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
        m_cond.notify_all();
    }
    uint16_t port() const { return m_peer.port(); }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cond.notify_all();
    }
    bool WaitForBlocks(int n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::seconds(20), [&] { return m_blocks >= n; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_blocks = 0;
    bool m_open = false;
    bool m_closing = false;
    ScriptedPeer m_peer;  // last: its thread ends before the members it uses
};

// A stopped job's end is reported once the frames it sent are answered, or when the set wait
// has passed without their replies: the generator may still be writing them.
TEST_F(ExposureWorker, StoppedJobEndsAfterItsFramesAreAnsweredOrTheWaitHasPassed)
{
    MakeLayer(6, 1, [](int, int) { return EveryKind(); });
    config.GetBaseSetting()->OpenExposureModel = true;
    ExposureWorkerTimings t;
    t.DwellSettleMs = 1;
    t.ReplyPollMs = 10;
    t.StoppedReplyWaitMs = 60000;
    exposure.SetTimings(t);
    {
        GatedPeer peer;
        ASSERT_TRUE(link.OpenNetwork("127.0.0.1", peer.port()));
        ASSERT_TRUE(link.Handshake());
        ASSERT_TRUE(link.InitAllFuncs());
        ASSERT_TRUE(exposure.Init());
        Select(6);
        ASSERT_TRUE(exposure.SingleFieldExposure());
        ASSERT_TRUE(peer.WaitForBlocks(1));
        exposure.StopExposure();
        EXPECT_FALSE(tips->WaitFor("曝光停止", 1, 500)) << "ended with its block unanswered";
        EXPECT_TRUE(exposure.IsExposureRunning());
        peer.Open();
        ASSERT_TRUE(tips->WaitFor("曝光停止")) << "the answered block did not end the job";
        ASSERT_TRUE(WaitIdle());
        EXPECT_EQ(LogText().find("Stopped Job Ends With Frames Unanswered!"), std::string::npos);
        exposure.UnInit();
        link.CloseNetwork();
    }

    // A silent peer: the job ends when the set wait has passed, not before.
    t.StoppedReplyWaitMs = 600;
    exposure.SetTimings(t);
    tips->tips.clear();
    std::atomic<bool> blockSent{false};
    ScriptedPeer silent([&](const OutFrameHeader& h) {
        if (h.SubCmd != PG_SUB_BLOCK_EXPOSURE)
            return Replies{{PG_RESULT_SUCCESS, 0u}};
        blockSent = true;
        return Replies{};
    });
    silent.Run();
    CPGNetwork silentLink;
    CExposureControl control(&config, &silentLink, &adjust, &graphicLog);
    control.SetExposureUIEvent(tips);
    control.SetTimings(t);
    ASSERT_TRUE(silentLink.OpenNetwork("127.0.0.1", silent.port()));
    ASSERT_TRUE(silentLink.Handshake());
    ASSERT_TRUE(silentLink.InitAllFuncs());
    ASSERT_TRUE(control.Init());
    control.GetExposureControlInfo().InitExposureLayers();
    control.GetExposureControlInfo().SetSelectLayerId(6);
    ASSERT_TRUE(control.SingleFieldExposure());
    for (int i = 0; i < 4000 && !blockSent; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(blockSent) << "no block reached the peer";
    const auto stop = std::chrono::steady_clock::now();
    control.StopExposure();
    ASSERT_TRUE(tips->WaitFor("曝光停止"));
    EXPECT_GE(std::chrono::steady_clock::now() - stop, std::chrono::milliseconds(600));
    EXPECT_NE(LogText().find("Stopped Job Ends With Frames Unanswered!"), std::string::npos);
    control.UnInit();
    silentLink.CloseNetwork();
}

// The worker queues a sub field's blocks only while the link's send queue has room, and goes
// on as the queue drains: memory does not grow with the sub field.
TEST_F(ExposureWorker, BlocksWaitForRoomOnTheLink)
{
    MakeLayer(7, 1, [](int, int sub) { return sub == 0 ? Dots(130000) : std::vector<ExposureGraphicTable>{}; });
    config.GetBaseSetting()->OpenExposureModel = true;
    GatedPeer peer;
    ASSERT_TRUE(link.OpenNetwork("127.0.0.1", peer.port()));
    link.SetMaxSendCount(1);
    link.SetMaxQueuedBytes(1);  // room only while nothing waits in the queue
    ASSERT_TRUE(link.Handshake());
    ASSERT_TRUE(link.InitAllFuncs());
    ASSERT_TRUE(exposure.Init());
    Select(7);
    ASSERT_TRUE(exposure.SingleFieldExposure());
    ASSERT_TRUE(peer.WaitForBlocks(1));
    ASSERT_TRUE(WaitUntilLogged("Send Queue Full, Waiting For The Link!"));
    // One block on the peer's side, one queued, the third not built into a frame.
    EXPECT_GT(link.QueuedBytes(), 0u);
    EXPECT_LE(link.QueuedBytes(), uint64_t(PG_FRAME_HEADER_SIZE + PG_MAX_BLOCK_RECORDS * PG_RECORD_WORDS * 2));
    peer.Open();
    ASSERT_TRUE(tips->WaitFor("曝光结束", 1, 60000));
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(exposure.GetExposureProgressInfo().GetProgress().ElementIndex, 130000 - 1);
    exposure.UnInit();
    link.CloseNetwork();
}

}  // namespace
