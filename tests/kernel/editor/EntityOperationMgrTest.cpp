// Documents, cell views and the registry, with fakes for the pattern-generator side and the
// converter (the real ones live in higher libraries).
#include "EditorTestSupport.h"

#include "editor/EntityOperationMgr.h"
#include "foundation/SystemConfig.h"

#include <atomic>
#include <filesystem>
#include <thread>

using namespace Travine;
using namespace travine::test;

namespace {

// Replaces the pattern-generator link. A send appends its sub-command to sent, or, with online
// false, returns false and records nothing, so sent holds exactly what would have gone out and in
// which order.
class FakeNetwork : public IEntityOperationNetwork {
public:
    void RegisterReplies() override { registered = true; }
    void UnregisterReplies() override { registered = false; }
    bool SendBeamBlankerSwitch() override { return Send(0xA001); }
    bool SendSEMExternSwitch() override { return Send(0xA002); }
    bool Send(uint16_t sub)
    {
        if (!online)
            return false;
        sent.push_back(sub);
        return true;
    }
    bool online = true;
    bool registered = false;
    std::vector<uint16_t> sent;
};

// Keeps each state report as a (type, success) pair in order of arrival, so that comparing the
// whole vector also catches a report too many. Database results are dropped.
class RecordingReceiver : public ITravineEntityOperationUIEvent {
public:
    void NetworkStateUpdateEvent(uint16_t type, bool success) override { states.emplace_back(type, success); }
    void Graphic2DatabaseResultEvent(bool) override {}
    std::vector<std::pair<uint16_t, bool>> states;
};

// Only records what is posted to it. TakeFinished answers false each time, so no conversion ever
// counts as done and the tests look at the posting alone.
class FakeConverter : public IGeomSegConverter {
public:
    void SetListener(std::shared_ptr<ITravineEntityOperationUIEvent> l) override { listener = l; }
    void PostTask(uint32_t id, uint32_t cell) override { tasks.emplace_back(id, cell); }
    bool TakeFinished() override { return false; }
    std::shared_ptr<ITravineEntityOperationUIEvent> listener;
    std::vector<std::pair<uint32_t, uint32_t>> tasks;
};

class EntityOperationMgrTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EnsureGuiApp(); }
    void SetUp() override
    {
        // The manager is a member and so already exists when SetUp runs. The tests therefore rely
        // on it using a network and a converter that were installed after its construction.
        SetEntityOperationNetwork(network);
        SetGeomSegConverter(converter);
        manager.SetUIEvent(receiver);
        // These flags live in the system configuration singleton and outlast a test. They are
        // cleared here and again in TearDown, because accepted replies change them and the tests
        // below assume they begin as false.
        switches->BeamBlankerSwitch = false;
        switches->SEMExtern = false;
    }
    void TearDown() override
    {
        // TearDown runs before the fixture's members are destroyed, so the fakes are taken out
        // while the manager and the log capture still exist.
        SetEntityOperationNetwork(nullptr);
        SetGeomSegConverter(nullptr);
        switches->BeamBlankerSwitch = false;
        switches->SEMExtern = false;
    }

    LogCapture log;
    std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
    std::shared_ptr<FakeConverter> converter = std::make_shared<FakeConverter>();
    std::shared_ptr<RecordingReceiver> receiver = std::make_shared<RecordingReceiver>();
    // Points into the singleton's settings and is not owned here. The manager writes the same
    // object, which is how a test sees the effect of a reply.
    BeamBlankerConfig* switches = CSystemConfig::GetInstance()->GetBeamBlankerSetting();
    // Declared last, so it is destroyed first, while the log capture, the fakes and the receiver
    // are still alive.
    CEntityOperationMgr manager;
};

// Document numbers start at 1 and are not given out again: after 1 and 2 are created and 1 is
// destroyed, the next document is 3. A number kept from a closed document therefore finds nothing
// instead of a stranger, and 0 finds nothing either.
TEST_F(EntityOperationMgrTest, DocumentsAreNumberedAndFound)
{
    EXPECT_EQ(manager.CreateEntityOperationObject(), 1u);
    EXPECT_EQ(manager.CreateEntityOperationObject(), 2u);
    manager.DestroyEntityOperationObject(1);
    EXPECT_EQ(manager.CreateEntityOperationObject(), 3u);
    EXPECT_EQ(manager.GetEntityOperationObject(1), nullptr);
    EXPECT_EQ(manager.GetEntityOperationObject(0), nullptr);
    EXPECT_EQ(log.Count("CEntityOperationMgr::GetEntityOperationObject Not Find EntityOperationObjectID! "
                        "EntityOperationObjectID:1"),
              1u);
    manager.DestroyEntityOperationObject(9);
    EXPECT_EQ(log.Count("CEntityOperationMgr::DestroyEntityOperationObject Not Find EntityOperationObjectID! "
                        "EntityOperationObjectID:9"),
              1u);

    auto doc = manager.GetEntityOperationObject(2);
    ASSERT_NE(doc, nullptr);
    uint32_t cell = 0;
    std::string name;
    ASSERT_TRUE(doc->CreateCell(cell, name));
    EXPECT_NE(cell, 0u);
    auto view = doc->GetCellView(cell);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->GetEntityDisplay()->GetCellHandle(), cell);
    EXPECT_EQ(view->GetEntityDisplay()->GetEntityOperationObjectID(), 2u);
    // cell still holds the handle from the first call, so this makes another view of the same cell
    // and not another cell. The cell count of 1 further down confirms it.
    ASSERT_TRUE(doc->CreateCell(cell, name));  // a second view replaces the first
    EXPECT_NE(doc->GetCellView(cell), view);
    doc->SetEDFLayerName(cell, "L1");
    EXPECT_TRUE(doc->DeleteCell(cell, false));  // the view goes, the cell stays
    EXPECT_EQ(doc->GetCellView(cell), nullptr);
    std::string edf;
    // The EDF layer name belongs to the view's side of the document: it went with the view
    // although the cell's data is still there.
    EXPECT_FALSE(doc->GetEDFLayerName(cell, edf));
    EXPECT_EQ(doc->GetEntityDataMgr()->GetCellCount(), 1u);
    // With its view gone the handle is unknown to DeleteCell, which fails and logs even though the
    // data manager still holds the cell. The data would have had to be deleted together with the
    // view.
    EXPECT_FALSE(doc->DeleteCell(cell, true));
    EXPECT_EQ(log.Count("CEntityOperation::DeleteCell Not Find CellHandle! CellHandle:" + std::to_string(cell)), 1u);

    // Reading a file into the document keeps the views but resets them.
    ASSERT_TRUE(doc->CreateCell(cell, name));
    // Scale 3 differs from the 100 that a reset view reports, so the check after the reset can
    // tell that the view was really set back.
    doc->GetCellView(cell)->GetCoordinateTrans()->SetView(5, 5, 3);
    doc->ResetDataAndViews();
    ASSERT_NE(doc->GetCellView(cell), nullptr);
    EXPECT_EQ(doc->GetCellView(cell)->GetCoordinateTrans()->GetScale(), 100);
    EXPECT_EQ(doc->GetEntityDataMgr()->GetCellCount(), 0u);
}

// Command 602 sends 0xA001 and 603 sends 0xA002, but neither changes its flag by itself. The flag
// is inverted only when a reply with that sub-command and the value 0xB004 arrives while the
// request is pending; 0xB005 ends the request and leaves the flag alone.
TEST_F(EntityOperationMgrTest, GlobalCommandsAndPatternGeneratorReplies)
{
    // 601 and 700 are refused, 650 and 604 are accepted. None of the four sends anything, so a
    // result of true does not mean that a message went out.
    struct Global {
        uint32_t code;
        bool result;
    } globals[] = {{601, false}, {700, false}, {650, true}, {604, true}};
    for (const Global& g : globals)
        EXPECT_EQ(manager.SetGlobalCommand(g.code), g.result) << g.code;
    EXPECT_TRUE(network->sent.empty());
    network->online = false;
    EXPECT_TRUE(manager.SetGlobalCommand(602));  // the network is off: nothing sent, nothing awaited
    EXPECT_TRUE(network->sent.empty());
    // Since the send failed, no request is pending and even a well-formed acceptance must change
    // nothing: no flag, no report to the receiver, only a log line.
    manager.CommonResponse(0x6301, 0xA001, 0, 0xB004);
    EXPECT_FALSE(switches->BeamBlankerSwitch);
    EXPECT_TRUE(receiver->states.empty());
    EXPECT_EQ(log.Count("CEntityOperationMgr::CommonResponse Unasked Reply!"), 1u);

    network->online = true;
    EXPECT_TRUE(manager.SetGlobalCommand(602));
    manager.CommonResponse(0x6301, 0xA001, 0, 0xB004);
    EXPECT_TRUE(switches->BeamBlankerSwitch);
    EXPECT_TRUE(manager.SetGlobalCommand(602));
    manager.CommonResponse(0x6301, 0xA001, 0, 0xB005);  // refused: the flag stays
    EXPECT_TRUE(switches->BeamBlankerSwitch);
    // The refusal before this already used up the request. If this reply were taken as an answer,
    // it would invert the flag from true to false.
    manager.CommonResponse(0x6301, 0xA001, 0, 0xB004);  // a repeat answers nothing
    EXPECT_TRUE(switches->BeamBlankerSwitch);
    EXPECT_TRUE(manager.SetGlobalCommand(603));
    manager.CommonResponse(0x6301, 0xA002, 0, 0xB004);
    EXPECT_TRUE(switches->SEMExtern);
    manager.CommonResponse(1, 2, 0, 0);
    manager.CommonResponse(0x6301, 0xA003, 0, 0xB004);
    EXPECT_TRUE(manager.SetGlobalCommand(603));
    // If the lost link left the request pending, the next reply would invert SEMExtern back to
    // false and add a further report for type 3.
    manager.CommonResponse(1, 1, 0, 0);  // link lost: the request is dropped
    manager.CommonResponse(0x6301, 0xA002, 0, 0xB004);
    EXPECT_TRUE(switches->SEMExtern);
    // Type 2 stands for the beam blanker, 3 for the SEM switch and 1 for the link. The unasked
    // replies, the 0xA003 reply and the (1, 2) message leave no entry.
    EXPECT_EQ(receiver->states,
              (std::vector<std::pair<uint16_t, bool>>{{2, true}, {2, false}, {3, true}, {1, false}}));
    // Only four sends for five requests, because the 602 given while the network was off never
    // reached the list.
    EXPECT_EQ(network->sent, (std::vector<uint16_t>{0xA001, 0xA001, 0xA002, 0xA002}));
    EXPECT_GE(log.Count("CEntityOperationMgr::CommonResponse! Cmd:0x00006301, SubCmd:0x0000A001, Value:0x0000B004"), 1u);

    EXPECT_TRUE(manager.Init());
    EXPECT_TRUE(network->registered);
    // The pair is stored and also posted to the converter as one task, in the same order, here (4,
    // 17).
    EXPECT_TRUE(manager.SetGeomSegConvertParam(4, 17));
    EXPECT_EQ(manager.GetGeomSegConvertParam(), std::make_pair(4, 17));
    EXPECT_EQ(converter->tasks, (std::vector<std::pair<uint32_t, uint32_t>>{{4, 17}}));
    EXPECT_EQ(converter->listener, receiver);
    manager.UnInit();
    EXPECT_FALSE(network->registered);
}

TEST_F(EntityOperationMgrTest, ShutDownWaitsForPendingSavesWithALimit)
{
    const uint32_t id = manager.CreateEntityOperationObject();
    manager.CreateEntityOperationObject();
    // UnInit has to keep this document until its pending flag is cleared; the second document has
    // no save pending.
    manager.GetEntityOperationObject(id)->SetSavePending(true);
    std::thread worker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the data-file worker writing
        // This lookup runs 200 ms after the thread starts and yields the document only because
        // UnInit is still waiting for it. The worker then destroys the document itself, so the
        // wait must also cope with one that disappears meanwhile.
        manager.GetEntityOperationObject(id)->SetSavePending(false);
        manager.DestroyEntityOperationObject(id);
    });
    manager.UnInit();
    worker.join();
    EXPECT_EQ(manager.GetDocumentCount(), 0u);

    const uint32_t stuck = manager.CreateEntityOperationObject();
    manager.GetEntityOperationObject(stuck)->SetSavePending(true);
    // Nobody clears the flag of this document, so the limit is cut to 100 ms to keep the test
    // short. When it runs out the document is kept and logged, not destroyed under a save that may
    // still be running.
    manager.SetSaveWait(std::chrono::milliseconds(100));
    manager.ClearEntityOperationObject();
    EXPECT_EQ(manager.GetDocumentCount(), 1u);
    EXPECT_EQ(log.Count("CEntityOperationMgr::ClearEntityOperationObject Save Still Pending! EntityOperationObjectID:" +
                        std::to_string(stuck)),
              1u);
}

TEST_F(EntityOperationMgrTest, ClosingADocumentWhileTheViewDraws)
{
    const uint32_t id = manager.CreateEntityOperationObject();
    auto doc = manager.GetEntityOperationObject(id);
    uint32_t cell = 0;
    std::string name;
    ASSERT_TRUE(doc->CreateCell(cell, name));
    for (int i = 0; i < 300; ++i) {
        auto c = std::make_unique<STRUCT_CIRCLE>(STRUCT_POINT2D(i * 10, 0), 20, 0);
        c->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        doc->GetEntityDataMgr()->AddEntityToCell(cell, std::move(c));
    }
    auto view = doc->GetCellView(cell);
    // Gives up the test's own reference. Otherwise the document would live on through the loop,
    // and the destroy in the other thread would not release it while the view draws.
    doc.reset();
    DrawSurface window(400, 300);
    const SurfaceRect rect{0, 0, 400, 300};
    // Nothing orders the two threads, so the destroy may fall before, between or inside the 20
    // repaints; the view has to stay usable in each case.
    std::thread closer([&] { manager.DestroyEntityOperationObject(id); });
    for (int i = 0; i < 20; ++i)
        view->GetEntityDisplay()->UpdateDisplayBuffer(&window, rect);
    closer.join();
    EXPECT_EQ(manager.GetEntityOperationObject(id), nullptr);
}

// What a new user would try: a document and a cell view; a rectangle, a circle and a polyline
// by events; the circle picked, moved and copied; zooms; undo and redo; a PNG.
TEST_F(EntityOperationMgrTest, HeadlessSession)
{
    const uint32_t id = manager.CreateEntityOperationObject();
    auto doc = manager.GetEntityOperationObject(id);
    uint32_t cell = 0;
    std::string name;
    ASSERT_TRUE(doc->CreateCell(cell, name));
    auto view = doc->GetCellView(cell);
    CCommandMgr* commands = doc->GetCommandMgr();
    DrawSurface window(800, 600);
    const SurfaceRect rect{0, 0, 800, 600};
    CSelection* selection = view->GetSelection();
    CCoordinateTrans* trans = view->GetCoordinateTrans();
    CEntityDisplay* display = view->GetEntityDisplay();
    trans->SetView(0, 0, 10);
    display->UpdateDisplayBuffer(&window, rect);
    auto set = [&](uint32_t code) { return commands->SetCommand(&window, rect, code, selection, trans, display); };
    auto op = [&](int16_t type, int x, int y, int16_t key = 0) {
        UIOperationParam p;
        p.m_sOperationType = type;
        p.m_iPosX = x;
        p.m_iPosY = y;
        p.m_sKeyDownType = key;
        return commands->UIOperation(&window, rect, p, selection, trans, display);
    };
    // Clones the entities so they can be examined after ReadCell has returned. Each call gives a
    // new snapshot in list order, in which the rectangle is 0, the circle 1 and the polyline 2;
    // changing a clone does not touch the document.
    auto entities = [&] {
        std::vector<std::unique_ptr<STRUCT_ENTITY>> out;
        doc->GetEntityDataMgr()->ReadCell(cell, [&](const STRUCT_CELL& c) {
            for (const auto& e : c.EntityList)
                out.push_back(CloneEntity(e.get()));
        });
        return out;
    };
    // Pixel (x, y) is world ((x - 400) * 10, (300 - y) * 10).
    ASSERT_TRUE(set(4));
    EXPECT_TRUE(op(1, 100, 100));
    EXPECT_TRUE(op(1, 200, 200));
    ASSERT_TRUE(set(8));
    // The centre is world (1000, 0) and the second point (1500, 0), so the radius is 500 and the
    // rim passes through pixel (550, 300).
    EXPECT_TRUE(op(1, 500, 300));
    EXPECT_TRUE(op(1, 550, 300));
    ASSERT_TRUE(set(5));
    EXPECT_TRUE(op(1, 300, 450));
    EXPECT_TRUE(op(1, 400, 500));
    EXPECT_TRUE(op(1, 500, 450));
    // Type 3 ends the polyline. It repeats the last position, and the count of three entities
    // shows that the whole polyline became a single one.
    EXPECT_TRUE(op(3, 500, 450));
    ASSERT_EQ(entities().size(), 3u);
    EXPECT_EQ(PixelAt(display->GetBuffer()->Image(), 550, 300), kBlack);  // the circle's rim

    ASSERT_TRUE(set(102));
    EXPECT_TRUE(op(1, 500, 300));
    EXPECT_TRUE(op(2, 500, 300));
    const uint32_t circle = entities()[1]->Handle;
    EXPECT_EQ(selection->GetHandleList(), (std::vector<uint32_t>{circle}));
    EXPECT_EQ(PixelAt(display->GetBuffer()->Image(), 550, 300), kRed);

    ASSERT_TRUE(set(202));  // move the circle by (1000, 0)
    EXPECT_TRUE(op(1, 500, 300));
    EXPECT_TRUE(op(1, 600, 300));
    EXPECT_EQ(static_cast<STRUCT_CIRCLE&>(*entities()[1]).CenterPoint.X, 2000);
    // The command stays active after a move and takes the next two points as a new pair. With Ctrl
    // the original stays where it is and the copy is appended at index 3, 100 pixels lower, which
    // is 1000 in world units.
    EXPECT_TRUE(op(1, 600, 300));  // and a copy of it with Ctrl, by (0, -1000)
    EXPECT_TRUE(op(1, 600, 400, KEY_CTRL));
    ASSERT_EQ(entities().size(), 4u);
    EXPECT_EQ(static_cast<STRUCT_CIRCLE&>(*entities()[3]).CenterPoint.Y, -1000);

    ASSERT_TRUE(set(303));  // zoom window around the circle
    EXPECT_TRUE(op(1, 550, 250));
    EXPECT_TRUE(op(1, 650, 350));
    // The window is 100 x 100 pixels at scale 10, so 1000 x 1000. Fitting it needs 1000 / 800
    // across and 1000 / 600 down, and the larger scale wins so that all of it stays visible.
    EXPECT_DOUBLE_EQ(trans->GetScale(), 1000.0 / 600);
    ASSERT_TRUE(set(307));  // zoom all
    const double all = trans->GetScale();
    EXPECT_DOUBLE_EQ(all, 5500.0 * 1.1 / 800);  // x from -3000 to 2500, with 5 % on either side
    UIOperationParam wheel;
    wheel.m_sOperationType = UI_MOUSE_WHEEL;
    wheel.m_sWheelType = 2;
    EXPECT_TRUE(commands->UIOperation(&window, rect, wheel, selection, trans, display));
    EXPECT_NEAR(trans->GetScale(), all * 0.854, 1e-9);
    ASSERT_TRUE(set(308));
    EXPECT_DOUBLE_EQ(trans->GetScale(), all);

    // Several zooms lie between the edits and these two undos, yet the undos reach the copy and
    // the move directly: zooming leaves no step in the undo history.
    ASSERT_TRUE(set(405));  // undo the copy, then the move
    ASSERT_TRUE(set(405));
    EXPECT_EQ(entities().size(), 3u);
    EXPECT_EQ(static_cast<STRUCT_CIRCLE&>(*entities()[1]).CenterPoint.X, 1000);
    ASSERT_TRUE(set(406));
    EXPECT_EQ(static_cast<STRUCT_CIRCLE&>(*entities()[1]).CenterPoint.X, 2000);

    const auto path = std::filesystem::current_path() / "headless_session.png";
    ASSERT_TRUE(display->DrawDisplayBuffer(path.string()));
    const QImage png(QString::fromStdString(path.string()));
    EXPECT_EQ(png.size(), QSize(800, 600));
    EXPECT_GT(CountPixels(png, [](uint32_t p) { return p == kRed; }), 50);  // picked circle and axes
    std::printf("session: %s\n", path.c_str());
}

}  // namespace
