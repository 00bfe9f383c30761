// Mouse, key and wheel handling of a shape view on a real widget, with a real project as the
// paint source, and the work-area operations that store into the project index.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>

#include <cmath>
#include <map>
#include <memory>

#include "Multilayers.h"
#include "SegToolFixture.h"
#include "SegUiTestApp.h"
#include "ShapeEventDialog.h"
#include "ShapeViewState.h"
#include "support/TestSupport.h"

namespace {

// The view's event filter: forwards to the dialog and remembers what it answered.
class Forwarder : public QObject {
public:
    // The dialog is borrowed and must outlive this filter. The fixture ensures that by declaring
    // m_dialog before m_forwarder, since members are destroyed in reverse order.
    explicit Forwarder(ShapeEventDialog* d) : dialog(d) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        const bool used = dialog->eventFilter(watched, event);
        // The map keeps the latest answer for each event type, so a later event of the same type
        // overwrites it. Returning the dialog's own answer lets Qt stop an event the dialog used
        // and pass on one it did not.
        answers[event->type()] = used;
        return used;
    }
    ShapeEventDialog* dialog;
    std::map<QEvent::Type, bool> answers;
};

// World lengths are in picometres, so M is one micrometre.
constexpr int64_t M = 1000000;

class ShapeInteractionTest : public SegToolFixture {
protected:
    // Builds the chain from the database up, and each step needs the one before: the layers are
    // saved before the folder scan, the scan yields the index row, the row's description makes the
    // project, and state, dialog, filter and widget follow.
    void SetUp() override {
        SegToolFixture::SetUp();
        EnsureSegUiApp();
        {
            ZRGeomSegShapes l1("chip", "Orig_Layer_1");
            m_inside = l1.AddPolygon({{10 * M, 10 * M}, {20 * M, 10 * M}, {20 * M, 20 * M}, {10 * M, 20 * M}, {10 * M, 10 * M}}, 1, "");
            m_touching = l1.AddPolygon({{30 * M, 10 * M}, {40 * M, 10 * M}, {40 * M, 20 * M}, {30 * M, 20 * M}, {30 * M, 10 * M}}, 1, "");
            ASSERT_GT(m_inside, 0);
            ASSERT_GT(m_touching, 0);
            ASSERT_TRUE(l1.SaveMemoryDb());
            ZRGeomSegShapes l2("chip", "Orig_Layer_2");
            ASSERT_GT(l2.AddPoint({60 * M, 30 * M}, 1, ""), 0);
            ASSERT_TRUE(l2.SaveMemoryDb());
            ZRGeomSegShapes l3("chip", "Orig_Layer_3");  // hidden below
            ASSERT_GT(l3.AddPoint({-50 * M, -70 * M}, 1, ""), 0);
            ASSERT_TRUE(l3.SaveMemoryDb());
        }
        DBIndexManager::Instance().ScanDbFolder();
        const DBIndexEntry* entry = Row("Orig");
        ASSERT_TRUE(entry);
        MultilayersDesc desc = entry->desc;
        // Layer 3 is hidden in a copy of the row's description, and this has to happen before the
        // project is built from that copy.
        desc.SetLayerState(3, 2);
        m_project = std::make_unique<Multilayers>(desc);
        m_project->BuildPaintIndex();
        ASSERT_EQ(m_project->GetState(), 0);
        m_state = std::make_unique<ShapeViewState>(m_project.get(), &m_project->Description(), entry->Name,
                                                   entry->baseName);
        m_dialog = std::make_unique<ShapeEventDialog>(m_state.get());
        m_forwarder = std::make_unique<Forwarder>(m_dialog.get());
        m_widget = std::make_unique<QWidget>();
        // Without tracking, Qt delivers mouse moves only while a button is held, and the mouse
        // point test moves the pointer with no button down.
        m_widget->setMouseTracking(true);
        m_widget->setFocusPolicy(Qt::StrongFocus);
        m_widget->installEventFilter(m_forwarder.get());
        m_widget->resize(1000, 500);
        m_widget->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_widget.get()));
        m_widget->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_widget.get()));
        // The tests give positions in pixels and WorldUnder has 1000 by 500 built in, so a window
        // system that grants another size has to stop the test here.
        ASSERT_EQ(m_widget->size(), QSize(1000, 500));
        // This view makes one pixel 0.1 M on both axes. Pixel y counts downwards and world y
        // upwards, so pixel (50, 450) is world (5 M, (500 - 450) * 0.1 M = 5 M).
        View(100 * M, 50 * M, 0, 0);
    }
    void TearDown() override {
        // The widget goes before the base fixture tears down, while the filter, dialog and state
        // its last events may reach are still alive.
        m_widget.reset();
        SegToolFixture::TearDown();
    }

    // Reloads all rows from the index on each call, so a test sees what was really stored. The
    // result points into m_rows and dangles after the next call; it is null when no row has that
    // base name.
    const DBIndexEntry* Row(const std::string& baseName) {
        m_rows.clear();
        DBIndexManager::Instance().LoadAll(m_rows);
        for (const DBIndexEntry& e : m_rows)
            if (e.baseName == baseName) return &e;
        return nullptr;
    }
    void View(uint64_t w, uint64_t h, int64_t left, int64_t bottom) { m_state->transform = ShapeViewTransform(w, h, left, bottom); }
    QWindow* Win() { return m_widget->windowHandle(); }
    // Throws when no event of this type has been recorded, so an event that did not reach the
    // filter fails the test instead of reading as false.
    bool Answer(QEvent::Type type) { return m_forwarder->answers.at(type); }
    // A drag as a user makes it; returns what the release answered.
    bool Drag(Qt::MouseButton button, QPoint from, QPoint to) {
        // Drops the answer of an earlier drag, which could otherwise pass for this one if the
        // release got lost.
        m_forwarder->answers.erase(QEvent::MouseButtonRelease);
        QTest::mousePress(Win(), button, Qt::NoModifier, from);
        if (to != from) QTest::mouseMove(Win(), to);
        QTest::mouseRelease(Win(), button, Qt::NoModifier, to);
        return Answer(QEvent::MouseButtonRelease);
    }
    bool Wheel(QPoint at, int deltaY) {
        m_forwarder->answers.erase(QEvent::Wheel);
        // The angle delta is in eighths of a degree, and 120 is one notch of a common wheel. The
        // pixel delta stays empty, so the angle is the one source for the zoom.
        QWheelEvent event(QPointF(at), QPointF(Win()->mapToGlobal(at)), QPoint(), QPoint(0, deltaY), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(Win(), &event);
        return Answer(QEvent::Wheel);
    }
    std::pair<double, double> WorldUnder(QPoint p) const {
        const ShapeViewTransform& t = m_state->transform;
        return {static_cast<double>(t.toWorldX(pixelToNdcX(p.x(), 1000))),
                static_cast<double>(t.toWorldY(pixelToNdcY(p.y(), 500)))};
    }

    int64_t m_inside = 0, m_touching = 0;
    std::vector<DBIndexEntry> m_rows;
    std::unique_ptr<Multilayers> m_project;
    std::unique_ptr<ShapeViewState> m_state;
    std::unique_ptr<ShapeEventDialog> m_dialog;
    std::unique_ptr<Forwarder> m_forwarder;
    std::unique_ptr<QWidget> m_widget;
};

// At 0.1 M per pixel, 100 pixels to the right move the left edge from 0 to -10 M, and 50 pixels
// down raise the bottom to 5 M: the content follows the pointer, so the view's corner moves the
// opposite way.
TEST_F(ShapeInteractionTest, RightDragPans) {
    EXPECT_TRUE(Drag(Qt::RightButton, {500, 250}, {600, 250}));
    EXPECT_EQ(m_state->transform.left, -10 * M);
    EXPECT_EQ(m_state->transform.bottom, 0);
    EXPECT_TRUE(Drag(Qt::RightButton, {500, 250}, {500, 300}));
    EXPECT_EQ(m_state->transform.left, -10 * M);
    EXPECT_EQ(m_state->transform.bottom, 5 * M);
    EXPECT_FALSE(m_state->rightDown || m_state->pressed);

    EXPECT_FALSE(Drag(Qt::RightButton, {321, 123}, {321, 123}));  // a click: the context menu's
    EXPECT_EQ(m_state->transform.left, -10 * M);
    EXPECT_EQ(m_state->transform.bottom, 5 * M);
    EXPECT_EQ(m_state->transform.width, 100u * M);
}

// The direction of the drag picks the rule: left to right selects shapes that lie wholly in the
// box, right to left also those it cuts. The second square spans x 30..40 M and the box ends at 35
// M, so it is taken only on the way back.
TEST_F(ShapeInteractionTest, LeftDragSelectsOrZoomsWithCtrl) {
    const std::set<ShapeKey> inside{{1, m_inside}};
    const std::set<ShapeKey> touching{{1, m_inside}, {1, m_touching}};
    // Box over world x 5..35 M, y 5..25 M: the first square inside, the second cut by it.
    EXPECT_TRUE(Drag(Qt::LeftButton, {50, 450}, {350, 250}));
    EXPECT_EQ(m_state->selectionCopy(), inside);
    EXPECT_TRUE(Drag(Qt::LeftButton, {350, 250}, {50, 450}));
    EXPECT_EQ(m_state->selectionCopy(), touching);
    // A box without width has no direction to choose a rule by, so the selection stays as it was.
    EXPECT_TRUE(Drag(Qt::LeftButton, {50, 450}, {50, 250}));  // straight up: kept
    EXPECT_EQ(m_state->selectionCopy(), touching);
    EXPECT_TRUE(m_state->isSelected({1, m_touching}));
    // A selection key is the pair of layer and shape id, so the same id on another layer is not
    // selected.
    EXPECT_FALSE(m_state->isSelected({2, m_touching}));
    EXPECT_FALSE(m_state->leftDown);

    QTest::keyPress(Win(), Qt::Key_Control);
    EXPECT_TRUE(Answer(QEvent::KeyPress));
    EXPECT_TRUE(m_state->ctrlDown);
    EXPECT_TRUE(Drag(Qt::LeftButton, {50, 450}, {350, 250}));
    // The reference stays valid to the end of the test, because View assigns into the same
    // transform object. The box is 30 M by 20 M; its width and lower left corner are taken, and
    // the height becomes 30 M * 500 / 1000 = 15 M.
    const ShapeViewTransform& t = m_state->transform;
    EXPECT_NEAR(t.left, 5 * M, 1);
    EXPECT_NEAR(t.bottom, 5 * M, 1);
    EXPECT_NEAR(static_cast<double>(t.width), 30.0 * M, 1);
    EXPECT_NEAR(static_cast<double>(t.height), 15.0 * M, 1);  // the widget's aspect
    EXPECT_EQ(m_state->selectionCopy(), touching);

    // A box narrower than 1000 pm gives the wheel's floor.
    EXPECT_TRUE(Drag(Qt::LeftButton, {100, 100}, {100, 300}));
    EXPECT_EQ(t.width, 1000u);
    EXPECT_EQ(t.height, 500u);

    QTest::keyRelease(Win(), Qt::Key_Control);
    EXPECT_TRUE(Answer(QEvent::KeyRelease));
    EXPECT_FALSE(m_state->ctrlDown);
    QTest::keyPress(Win(), Qt::Key_Shift);
    EXPECT_FALSE(Answer(QEvent::KeyPress));
    QTest::keyRelease(Win(), Qt::Key_Shift);
    View(100 * M, 50 * M, 0, 0);
    // With Ctrl released the same drag selects again, and the unchanged width below shows that it
    // no longer zooms.
    EXPECT_TRUE(Drag(Qt::LeftButton, {50, 450}, {350, 250}));
    EXPECT_EQ(m_state->selectionCopy(), inside);
    EXPECT_EQ(t.width, 100u * M);
}

TEST_F(ShapeInteractionTest, WheelZoomsAroundThePointer) {
    const QPoint at(250, 125);
    // A view narrower than 4000 refuses to zoom in and leaves the event unused; the first case
    // below shows that exactly 4000 still zooms.
    View(3999, 2000, 0, 0);
    EXPECT_FALSE(Wheel(at, 120));
    EXPECT_EQ(m_state->transform.width, 3999u);
    EXPECT_EQ(m_state->transform.left, 0);

    // The width is divided by 1 + 0.1 per notch: 4000 / 1.1 = 3636, 12000 / 1.2 = 10000, 3000000 /
    // 0.9 = 3333333. Ten notches out would make the divisor 0 and a hundred would make it
    // negative, so it is held at 0.1 and both give 40000.
    struct Case {
        uint64_t width;
        int delta;
        uint64_t expectedWidth;
    } cases[] = {{4000, 120, 3636}, {12000, 240, 10000}, {3000000, -120, 3333333},
                 {4000, -1200, 40000}, {4000, -12000, 40000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " " << c.delta);
        // A corner away from the origin, negative in x, makes an anchor computed without left and
        // bottom show up as a shift of the world point under the pointer.
        View(c.width, c.width / 2, -7 * M, 3 * M);
        const auto before = WorldUnder(at);
        EXPECT_TRUE(Wheel(at, c.delta));
        const ShapeViewTransform& t = m_state->transform;
        EXPECT_EQ(t.width, c.expectedWidth);
        EXPECT_GT(t.height, 0u);
        const auto after = WorldUnder(at);
        // The corner is stored in whole picometres, so the point under the pointer may move by up
        // to one unit.
        EXPECT_NEAR(after.first, before.first, 1.0);
        EXPECT_NEAR(after.second, before.second, 1.0);
    }
    View(12000, 6000, 0, 0);
    EXPECT_FALSE(Wheel(at, 0));
    EXPECT_EQ(m_state->transform.width, 12000u);
}

TEST_F(ShapeInteractionTest, UnusedEventsAndCrossedButtons) {
    QTest::mousePress(Win(), Qt::MiddleButton, Qt::NoModifier, {10, 10});
    EXPECT_FALSE(Answer(QEvent::MouseButtonPress));
    QTest::mouseRelease(Win(), Qt::MiddleButton, Qt::NoModifier, {10, 10});
    EXPECT_FALSE(Answer(QEvent::MouseButtonRelease));
    EXPECT_FALSE(m_state->pressed);

    // A plain move is used only while the mouse point is switched on; it then also records the
    // pixel position in the state. The second toggle switches it off again for the steps that
    // follow.
    QTest::mouseMove(Win(), {40, 40});
    EXPECT_FALSE(Answer(QEvent::MouseMove));
    m_dialog->toggleMousePoint();
    QTest::mouseMove(Win(), {60, 70});
    EXPECT_TRUE(Answer(QEvent::MouseMove));
    EXPECT_EQ(m_state->currentPoint, QPoint(60, 70));
    m_dialog->toggleMousePoint();

    // Left press, right press, right release, left release: no button stays down.
    QTest::mousePress(Win(), Qt::LeftButton, Qt::NoModifier, {100, 100});
    QTest::mousePress(Win(), Qt::RightButton, Qt::NoModifier, {100, 100});
    EXPECT_TRUE(m_state->leftDown && m_state->rightDown);
    QTest::mouseRelease(Win(), Qt::RightButton, Qt::NoModifier, {100, 100});
    EXPECT_FALSE(Answer(QEvent::MouseButtonRelease));
    QTest::mouseRelease(Win(), Qt::LeftButton, Qt::NoModifier, {100, 100});
    EXPECT_FALSE(Answer(QEvent::MouseButtonRelease));
    EXPECT_FALSE(m_state->leftDown);
    EXPECT_FALSE(m_state->rightDown);
    EXPECT_FALSE(m_state->pressed);
}

TEST_F(ShapeInteractionTest, WorkAreaIsStoredInTheProjectRow) {
    std::vector<DBIndexEntry> before;
    DBIndexManager::Instance().LoadAll(before);
    // Flattens the rows of all other projects into comparable strings, to show that storing the
    // work area of Orig leaves those rows alone.
    auto others = [](const std::vector<DBIndexEntry>& rows) {
        std::vector<std::string> out;
        for (const DBIndexEntry& e : rows)
            if (e.baseName != "Orig")
                out.push_back(e.baseName + "|" + std::to_string(e.useWorkArea) + "|" + std::to_string(e.MainFieldHeight) +
                              "|" + std::to_string(e.MainFieldStartX));
        return out;
    };
    ASSERT_FALSE(Row("Orig")->useWorkArea);

    // Each change has to show up both in the state, which the view reads, and in a freshly loaded
    // index row.
    m_dialog->toggleWorkArea();
    EXPECT_TRUE(m_state->useWorkArea);
    EXPECT_TRUE(Row("Orig")->useWorkArea);
    m_dialog->setUseWorkArea(false);
    EXPECT_FALSE(Row("Orig")->useWorkArea);
    m_dialog->setUseWorkArea(true);
    EXPECT_TRUE(Row("Orig")->useWorkArea);

    m_dialog->setMinBoundAsWorkArea();  // layers 1 and 2 only: layer 3 is hidden
    // The squares span x 10..40 M and y 10..20 M, and the point at (60, 30) M stretches that to 50
    // M by 20 M. Had the hidden layer counted, the area would start at (-50, -70) M.
    EXPECT_EQ(m_state->MainFieldStartX, 10 * M);
    EXPECT_EQ(m_state->MainFieldStartY, 10 * M);
    EXPECT_EQ(m_state->MainFieldWidth, 50 * M);
    EXPECT_EQ(m_state->MainFieldHeight, 20 * M);
    // This pointer survives the LoadAll below, which fills a separate vector, but not another call
    // of Row.
    const DBIndexEntry* row = Row("Orig");
    EXPECT_EQ(row->MainFieldStartX, 10 * M);
    EXPECT_EQ(row->MainFieldStartY, 10 * M);
    EXPECT_EQ(row->MainFieldWidth, 50 * M);
    EXPECT_EQ(row->MainFieldHeight, 20 * M);
    EXPECT_TRUE(row->useWorkArea);
    std::vector<DBIndexEntry> after;
    DBIndexManager::Instance().LoadAll(after);
    EXPECT_EQ(others(after), others(before));

    m_dialog->jumpToWorkArea();
    EXPECT_EQ(m_state->transform.left, 10 * M);
    EXPECT_EQ(m_state->transform.bottom, 10 * M);
    m_dialog->jumpToOrigin();
    EXPECT_EQ(m_state->transform.left, 0);
    EXPECT_EQ(m_state->transform.bottom, 0);
}

TEST_F(ShapeInteractionTest, MissingRowOrIndexStillChangesTheState) {
    // A second state over the same project, under a base name the index does not hold: the flag
    // still changes in memory, and the missing row is only logged.
    ShapeViewState gone(m_project.get(), &m_project->Description(), "chip", "gone");
    ShapeEventDialog dialog(&gone);
    testing::internal::CaptureStdout();
    dialog.toggleWorkArea();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(gone.useWorkArea);
    EXPECT_NE(log.find("no index row"), std::string::npos) << log;

    // Points the index at a directory that cannot be written, then reopens it, so the two calls
    // below have nowhere to store. The state must take the new work area all the same.
    const auto blocked = travine::test::MakeUnwritablePath(m_dir, "prog");
    SetProgramDirectoryForTesting(blocked.string());
    DBIndexManager::Instance().ReopenForTesting();
    m_dialog->setMinBoundAsWorkArea();
    m_dialog->setUseWorkArea(true);
    EXPECT_TRUE(m_state->useWorkArea);
    EXPECT_EQ(m_state->MainFieldWidth, 50 * M);
    // The real directory has to be back, and the index reopened, before Row can read what the
    // project's row holds.
    SetProgramDirectoryForTesting(m_dir.path().string());
    DBIndexManager::Instance().ReopenForTesting();
    EXPECT_FALSE(Row("Orig")->useWorkArea);  // nothing reached the real index
}

}  // namespace
