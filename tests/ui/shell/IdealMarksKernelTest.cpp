// The ideal marks on the started kernel: a layout whose mark layer holds crosses is converted
// by the kernel, its marks and work area are stored, and the marks of a field come back at the
// crosses' drawn places; the masks follow the write-field size the SEM combination sets.
#include <gtest/gtest.h>

#include "RelayRecorder.h"
#include "editor/EntityOperationMgr.h"
#include "entity/EntityHandleCounter.h"
#include "entity/EntityStruct.h"
#include "interface/EntityOperationInterface.h"
#include "interface/InitInterface.h"
#include "interface/SEMInterface.h"
#include "shell/EventDispatch.h"
#include "shell/IdealMarks.h"
#include "WarningBoxRecorder.h"
#include "support/UiHost.h"
#include "support/KernelRecords.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace Travine;
using travine::test::UiHost;

// The editor's receiver of the design-database conversion results.
class ConversionResults : public ITravineEntityOperationUIEvent {
public:
    void NetworkStateUpdateEvent(uint16_t, bool) override {}
    void Graphic2DatabaseResultEvent(bool success) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_results.push_back(success);
        m_cond.notify_all();
    }
    // The first result, or false when none came within the (generous) limit.
    bool first() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait_for(lock, std::chrono::seconds(30), [&] { return !m_results.empty(); });
        return !m_results.empty() && m_results.front();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<bool> m_results;
};

class IdealMarksOnKernel : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_unique<UiHost>();
        kernel = std::make_unique<CTravineInitInterface>();
        ASSERT_EQ(kernel->Init(), 0) << host->kernelLog();
        relay = EventDispatch::instance();
        relay->setExposureListener(&panel);
        facade->SetTravineEntityOperationUIEvent(results);
    }
    void TearDown() override {
        if (relay) relay->removeExposureListener(&panel);
        facade->SetTravineEntityOperationUIEvent(nullptr);
        if (document) facade->DestroyEntityOperationObject(document, false);
        if (kernel) kernel->UnInit();
        kernel.reset();
        travine::test::ForgetKernelRecordsOfTheCase();
        host.reset();
    }

    void AddRect(int32_t layer, double x1, double y1, double x2, double y2) {
        auto rect = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(x1, y1), STRUCT_POINT2D(x2, y2), layer);
        rect->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        rect->LayerID = layer;
        ASSERT_TRUE(CEntityOperationMgr::GetInstance()->GetEntityOperationObject(document)->GetEntityDataMgr()->AddEntityToCell(
            cell, std::move(rect)));
    }
    // A cross of two 6 um bars, 1 um wide, centred on (x, y) nanometres.
    void AddCross(int32_t layer, double x, double y) {
        AddRect(layer, x - 3000, y - 500, x + 3000, y + 500);
        AddRect(layer, x - 500, y - 3000, x + 500, y + 3000);
    }

    std::unique_ptr<UiHost> host;
    std::unique_ptr<CTravineInitInterface> kernel;
    CTravineEntityOperationInterface* facade = CTravineEntityOperationInterface::GetInstance();
    EventDispatch* relay = nullptr;
    std::shared_ptr<relaytest::Journal> journal = std::make_shared<relaytest::Journal>();
    relaytest::Recorder panel{"panel", journal};
    std::shared_ptr<ConversionResults> results = std::make_shared<ConversionResults>();
    uint32_t document = 0;
    uint32_t cell = 0;
};

TEST_F(IdealMarksOnKernel, MarksOfAConvertedLayoutComeBackAtTheirDrawnPlaces) {
    document = facade->CreateEntityOperationObject();
    std::string cellName;
    ASSERT_TRUE(facade->CreateCell(document, cell, cellName));
    AddRect(1, 0, 0, 400000, 400000);
    // Four crosses around (200, 200) um, the centre of the work area.
    const std::pair<double, double> crosses[] = {
        {180000, 180000}, {220000, 180000}, {180000, 220000}, {230000, 230000}};
    for (auto [x, y] : crosses) AddCross(62, x, y);
    ASSERT_TRUE(facade->SetWorkAreaParam(document, cell, {true, 0, 0, 400, 400}));

    ASSERT_TRUE(facade->SetGeomSegConvertParam(int32_t(document), int32_t(cell)));
    ASSERT_TRUE(results->first()) << host->kernelLog();
    std::string layers;
    ASSERT_TRUE(facade->GetEDFLayerName(document, cell, layers)) << host->kernelLog();
    ASSERT_TRUE(facade->SetEDFSelectLayer(document, cell, R"({"Data":{"LayerArray":[{"LayerID":1},{"LayerID":62}]}})"));
    ASSERT_TRUE(facade->TRV2EDF(document, cell));
    ASSERT_TRUE(journal->waitForCount("panel", "TRV2EDFOverEvent", 1)) << host->kernelLog();
    EXPECT_TRUE(facade->GetLastEDFTaskResult().IsGood());

    std::vector<EDFIdealMark> found;
    ASSERT_EQ(facade->IdealMarksFormEDF(document, cell, found, {61, 62, 63}), 62) << host->kernelLog();
    STRUCT_WORK_AREA_PARAM area;
    ASSERT_TRUE(facade->GetWorkAreaParam(document, cell, area));
    std::vector<STRUCT_TASK_MARK> taskMarks;
    for (const EDFIdealMark& m : found) taskMarks.push_back({m.CenterX, m.CenterY, m.Width, m.Height, 0});
    IdealMarks* marks = IdealMarks::instance();
    marks->setMarks(62, taskMarks);
    marks->setWorkArea(area);
    EXPECT_TRUE(marks->isLayerMode());

    // A 55 um field centred on (197500, 197500) nm holds the first three crosses, in scan order.
    std::vector<STRUCT_TASK_MARK> inField;
    marks->getIdealMarksInFieldRect(inField, {170000, 225000, 225000, 170000});
    const std::pair<double, double> expected[] = {{180000, 220000}, {180000, 180000}, {220000, 180000}};
    ASSERT_EQ(inField.size(), 3u);
    for (size_t i = 0; i < inField.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(inField[i].markUInNm, expected[i].first - 197500, 1);
        EXPECT_NEAR(inField[i].markVInNm, expected[i].second - 197500, 1);
        EXPECT_NEAR(inField[i].markWidth, 6000, 1);
        EXPECT_NEAR(inField[i].markHeight, 6000, 1);
        EXPECT_EQ(inField[i].markid, 0);
    }

    // Masks over the stored marks (relative to the work area's centre) in the kernel's write
    // field: every cross fits.
    const double fieldUm = relay->GetExposureControlInfo().WriteFieldSize;
    ASSERT_GT(fieldUm, 60);
    idealmarkstest::BoxRecorder boxes;
    QList<CoverIdealMarkLayoutParam> masks;
    marks->toLayoutParams(masks);
    ASSERT_EQ(masks.size(), 4);
    for (int i = 0; i < masks.size(); ++i) EXPECT_GT(masks[i].width, 0) << i;
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(marks->writeFieldSize(), fieldUm);

    // Another SEM combination with a 50 um sub field: the next masks use it, and the cross at
    // (30, 30) um from the centre no longer fits.
    CTravineSEMInterface* sem = CTravineSEMInterface::GetInstance();
    ASSERT_TRUE(sem->UpdateSEMAlignment());
    ASSERT_TRUE(sem->AddScaleSizeGroup(400000, 50000, 10));
    ASSERT_TRUE(sem->UpdateSEMAlignment());
    ASSERT_EQ(sem->SetSEMParam(1), 1);
    ASSERT_EQ(relay->GetExposureControlInfo().WriteFieldSize, 50);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "toLayoutParams" : "layoutParamsFromMarks");
        masks.clear();
        if (pass == 0) {
            marks->toLayoutParams(masks);
        } else {
            std::vector<STRUCT_TASK_MARK> all;
            marks->getMarks(all);
            marks->layoutParamsFromMarks(masks, all);
        }
        EXPECT_EQ(marks->writeFieldSize(), 50);
        ASSERT_EQ(masks.size(), 4);
        CoverIdealMarkLayoutParam first;
        ASSERT_TRUE(first.setFromIdealMark(0, IdealMark::fromTaskMark(taskMarks[0]), 50));
        EXPECT_EQ(masks[0], first);
        EXPECT_EQ(masks[3].name, "Mark3");
        EXPECT_EQ(masks[3].width, 0);
        EXPECT_EQ(masks[3].left, 0);
        ASSERT_EQ(boxes.shown.size(), size_t(pass + 1));
        EXPECT_EQ(boxes.shown.back().text, "Mark 3 超出了子场范围");
    }
}

}  // namespace
