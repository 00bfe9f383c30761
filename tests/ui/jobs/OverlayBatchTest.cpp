// The batch sequencer's jobs through the overlay panel: an exposure task and an overlay task of
// a project file (two main fields of 200 um, crosses of layer 63 near each field's centre) run
// to "已完成", the overlay task over both fields in automatic mode.

#include "OverlayFixture.h"
#include "TaskRecords.h"

#include "shell/TRVTaskHandle.h"

#include "support/RectLayout.h"
#include "support/StageSpeeds.h"

#include <QTextEdit>

#include <filesystem>

using namespace overlay_test;
using namespace Travine;

namespace {

class OverlayBatchTest : public OverlayTest {
protected:
    void TearDown() override
    {
        TRVTaskHandle::instance()->slotStopAllTask();
        OverlayTest::TearDown();
        jobs_test::FreshStore();
        TRVTaskHandle::instance()->slotTaskStart();  // idle on the empty list
    }

    // Cell "Top": a square of layer 1 in each field, two crosses of 1 um on layer 63 within
    // 3 um of each field's centre (100, 100) and (300, 100) um; work area 400 x 200 um.
    std::string WriteLayout()
    {
        std::vector<travine::test::LayoutRect> rects = {{1, 90000, 90000, 110000, 110000},
                                                        {1, 290000, 90000, 310000, 110000}};
        for (auto [x, y] : {std::pair{98.0, 98.0}, {102.0, 102.0}, {298.0, 102.0}, {302.0, 98.0}})
            travine::test::AddCross(rects, 63, x * 1000, y * 1000, 500, 100);
        const std::filesystem::path path = host->folder().path() / "Dest" / "overlay.trv";
        EXPECT_TRUE(travine::test::WriteRectLayout(path, rects, STRUCT_WORK_AREA_PARAM{true, 0, 0, 400, 200}));
        return path.string();
    }

    STRUCT_TRV_TASK_PARAM Task(const std::string& id, const char* type, const std::string& layout)
    {
        STRUCT_TRV_TASK_PARAM task;
        task.m_strID = id;
        task.m_strProjectName = "P" + id;
        task.m_strTaskType = type;
        task.m_strTRVFilePath = layout;
        task.m_exposureUIParam = EventDispatch::instance()->GetExposureControlInfo();
        task.m_exposureLayerIds = {1};
        if (std::string(type) == TRV_TASK_TYPE_OVERLAY)
            task.m_markLayerIds = {63};
        return task;
    }
};

TEST_F(OverlayBatchTest, ExposureAndOverlayTasksRunToDone)
{
    const std::string layout = WriteLayout();
    NoisySpecimen();
    TRVTaskStore& store = jobs_test::FreshStore();
    store.m_tasks = {Task("1000000001", TRV_TASK_TYPE_EXPOSURE, layout), Task("1000000002", TRV_TASK_TYPE_OVERLAY, layout)};
    // The exposure leaves the stage at its second field; the overlay task's start moves it back
    // to the first, and its job starts once the stage stands there (slow enough that the move
    // outlasts the steps before the job).
    ASSERT_TRUE(travine::test::SetStageSpeeds(200));
    QSignalSpy finished(overlay, &Overlay::sigExposureFinished);
    QSignalSpy fields(overlay, &Overlay::sigExposureFieldChangeEvent);
    QStringList log;
    QObject logReceiver;  // goes before the list: nothing is logged into it after the test
    QObject::connect(TRVTaskHandle::instance(), &TRVTaskHandle::sigLog, &logReceiver,
                     [&](const QString& line) { log << line; });
    TRVTaskHandle::instance()->slotTaskStart();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return store.m_tasks.size() == 2 && store.m_tasks[1].m_sStatus == TRV_TASK_DONE;
        },
        60000))
        << store.m_tasks[0].m_sStatus << "/" << store.m_tasks[1].m_sStatus << " step "
        << OverlayTaskState::instance()->step << " "
        << overlay->findChild<QTextEdit*>("currentStep")->toPlainText().toStdString() << " masks "
        << overlay->scanOrder().size() << " at " << overlay->currentMaskIndex() << "\n"
        << log.join("\n").toStdString();
    EXPECT_EQ(store.m_tasks[0].m_sStatus, TRV_TASK_DONE);
    EXPECT_EQ(finished.size(), 2);
    EXPECT_EQ(fields.size(), 2);  // the overlay task's two fields; the exposure task reports none
    EXPECT_EQ(OverlayTaskState::instance()->mode, 3);
    EXPECT_EQ(OverlayTaskState::instance()->running, 0);
    EXPECT_EQ(TRVTaskHandle::instance()->overlayPanel(), overlay);
}

// An exposure task names two layers: both are exposed, one after the other, and the task ends
// once, after the second.
TEST_F(OverlayBatchTest, ExposureTaskExposesEveryLayerItNames)
{
    std::vector<travine::test::LayoutRect> rects = {{1, 90000, 90000, 100000, 100000},
                                                    {2, 100000, 100000, 110000, 110000}};
    const std::filesystem::path path = host->folder().path() / "Dest" / "two.trv";
    ASSERT_TRUE(travine::test::WriteRectLayout(path, rects, STRUCT_WORK_AREA_PARAM{true, 0, 0, 200, 200}));
    TRVTaskStore& store = jobs_test::FreshStore();
    STRUCT_TRV_TASK_PARAM task = Task("1000000003", TRV_TASK_TYPE_EXPOSURE, path.string());
    task.m_exposureLayerIds = {1, 2};
    store.m_tasks = {task};
    QSignalSpy finished(overlay, &Overlay::sigExposureFinished);
    TRVTaskHandle::instance()->slotTaskStart();
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.m_tasks[0].m_sStatus == TRV_TASK_DONE; }, 60000))
        << "waited for the task to end; status " << store.m_tasks[0].m_sStatus << "\n" << host->kernelLog();
    EXPECT_EQ(finished.size(), 1);
    const std::string log = host->kernelLog();
    size_t exposed = 0;
    for (size_t at = log.find("Exposure Over!"); at != std::string::npos; at = log.find("Exposure Over!", at + 1))
        ++exposed;
    EXPECT_EQ(exposed, 2u) << log;
}


// An exposure task of two layers on a 2 x 2 grid of main fields of 200 um: both layers' fields
// are written at the same four stage places, each layer's first field where the task's start
// point put the stage, on a stage that stands under every packet, and the task ends once.
TEST_F(OverlayBatchTest, EachLayerOfATaskStartsFromTheTasksStartPoint)
{
    std::vector<travine::test::LayoutRect> rects;
    for (int layer : {2, 4})
        for (double x : {90000, 290000})
            for (double y : {90000, 290000})
                rects.push_back({layer, x, y, x + 20000, y + 20000});
    const std::filesystem::path path = host->folder().path() / "Dest" / "layers.trv";
    ASSERT_TRUE(travine::test::WriteRectLayout(path, rects, STRUCT_WORK_AREA_PARAM{true, 0, 0, 400, 400}));
    TRVTaskStore& store = jobs_test::FreshStore();
    STRUCT_TRV_TASK_PARAM task = Task("1000000004", TRV_TASK_TYPE_EXPOSURE, path.string());
    task.m_exposureLayerIds = {2, 4};
    store.m_tasks = {task};
    QSignalSpy finished(overlay, &Overlay::sigExposureFinished);
    const qsizetype packetsBefore = host->peers().packetStagePlaces().size();
    TRVTaskHandle::instance()->slotTaskStart();
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.m_tasks[0].m_sStatus == TRV_TASK_DONE; }, 60000))
        << "waited for the task to end; status " << store.m_tasks[0].m_sStatus << "\n" << host->kernelLog();
    EXPECT_EQ(finished.size(), 1);

    // The stage places of the packets, one entry per field written (consecutive packets at one
    // place are one field).
    std::vector<QPointF> fields;
    const auto packets = host->peers().packetStagePlaces();
    for (qsizetype i = packetsBefore; i < packets.size(); ++i) {
        const mockrig::PacketStagePlace& p = packets[i];
        EXPECT_FALSE(p.movingAtStart || p.movingAtEnd) << "packet " << i << " on a moving stage";
        EXPECT_EQ(p.startCounts, p.endCounts) << "packet " << i;
        if (fields.empty() || fields.back() != p.startCounts)
            fields.push_back(p.startCounts);
    }
    ASSERT_EQ(fields.size(), 8u) << "four fields per layer";
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(fields[4 + i], fields[i]) << "field " << i << " of the second layer is not where the first layer's is";
    const std::string log = host->kernelLog();
    size_t exposed = 0;
    for (size_t at = log.find("Exposure Over!"); at != std::string::npos; at = log.find("Exposure Over!", at + 1))
        ++exposed;
    EXPECT_EQ(exposed, 2u);
}

}  // namespace
