// The shape view window on a real three-layer project, built as the database manager builds
// it: index scan, Multilayers from the entry, paint index on a pool thread, then shown in the
// GL test host. Mouse, key and focus events go through the window as a user's do; the context
// menu is answered through the prompt service.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <functional>
#include <memory>
#include <mutex>

#include "Multilayers.h"
#include "PromptService.h"
#include "SegToolFixture.h"
#include "SegUiTestApp.h"
#include "SegUiViewFixture.h"
#include "ShapeDrawDialog.h"
#include "support/EventDrain.h"

namespace {

// World coordinates in these tests are pixel counts times K, so 90 * K lies under pixel 90 while
// the view stands as Open() sets it.
constexpr int64_t K = kSegUiPixel;

// Keeps each reported percentage in order of arrival. The reports may come from a pool thread,
// hence the lock around the push. The tests read values without it, which is sound only because
// Open() waits for the load to end before returning.
struct ProgressRecorder : ProgressCallbackPercents {
    void OnProgress(double percent) override {
        std::lock_guard<std::mutex> lock(mutex);
        values.push_back(percent);
    }
    std::mutex mutex;
    std::vector<double> values;
};

// Compares channel by channel, the tolerance included: with 40, a red of 215 still passes for 255
// and 214 does not.
bool Near(QColor c, int r, int g, int b, int tol = 40) {
    return std::abs(c.red() - r) <= tol && std::abs(c.green() - g) <= tol && std::abs(c.blue() - b) <= tol;
}
// QRect's bottom() and right() are the last row and column inside the area, so both loops run up
// to and including them. Lightness is the mean of the strongest and weakest channel: pure red has
// about 127 and counts as dark, white has 255 and does not.
int DarkPixels(const QImage& img, QRect area) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) n += img.pixelColor(x, y).lightness() < 200 ? 1 : 0;
    return n;
}
// World y grows upwards and image rows grow downwards, so the row is counted from the view height
// of 300: y = 90 * K gives row 210. This holds only for the transform that Open() sets.
int PixelRow(int64_t worldY) { return 300 - static_cast<int>(worldY / K); }

using Events = std::vector<DrawDailogUIOperatedEventType>;

// Each test starts with an open view on three squares, one per layer, and a matching row in the
// project index. m_entry is the fixture's own copy of that row and the source for each view Open()
// makes; Row() reads the index afresh, so a test can tell what was stored from what only the view
// holds.
class ShapeDrawDialogTest : public SegToolFixture {
protected:
    void SetUp() override {
        SegToolFixture::SetUp();
        EnsureSegUiGlApp("segtool-ui-view-tests");
        FailOnUnansweredPrompts();
        const auto square = AddSquare;
        {
            // The squares span x 60-120, 160-220 and 260-320, all at y 60-120. Tests sample their
            // centres at x 90, 190 and 290, and the smallest box around them starts at 60 and is
            // 260 wide, which the menu test expects. The inner block destroys the shape sets
            // before the folder is scanned.
            ZRGeomSegShapes l1("db1", "Orig_Layer_1");
            ASSERT_GT(square(l1, 60, 60, 120, 120), 0);
            ASSERT_TRUE(l1.SaveMemoryDb());
            ZRGeomSegShapes l3("db1", "Orig_Layer_3");
            ASSERT_GT(square(l3, 160, 60, 220, 120), 0);
            ASSERT_TRUE(l3.SaveMemoryDb());
            ZRGeomSegShapes l200("db1", "Orig_Layer_200");
            ASSERT_GT(square(l200, 260, 60, 320, 120), 0);
            ASSERT_TRUE(l200.SaveMemoryDb());
        }
        DBIndexManager& index = DBIndexManager::Instance();
        // The index has to take in the saved database first: the row looked up next comes from
        // this scan.
        index.ScanDbFolder();
        const DBIndexEntry* row = Row("Orig");
        ASSERT_NE(row, nullptr);
        // A stored work area, which the view takes from the entry.
        index.SaveWorkArea("db1", "Orig", row->desc.mType, 50 * K, 70 * K, 10 * K, 20 * K);
        // The flag is a field of its own beside the four numbers. The numbers are passed as
        // height, width, start x, start y, the order the first test checks them in.
        index.UpdateFields("db1", "Orig", row->desc.mType, "useWorkArea", 1);
        // Read again, since the earlier row was loaded before the work area was stored, and this
        // call empties the list that pointer leads into.
        row = Row("Orig");
        ASSERT_NE(row, nullptr);
        // A copy by value, because the next Row() call clears m_rows. The colours below go into
        // this copy alone and are not written to the index here.
        m_entry = *row;
        m_entry.desc.SetLayerColor(1, {1, 0, 0});
        m_entry.desc.SetLayerColor(3, {0, 1, 0});
        m_entry.desc.SetLayerColor(200, {0, 0, 1});
        m_view = Open();
        ASSERT_TRUE(m_view);
    }
    void TearDown() override {
        // The view goes first, while the prompt hook is still set and the project folder still
        // belongs to the test, so a prompt raised on closing would fail the test too.
        m_view.reset();
        PromptService::instance().setUnansweredHook({});
        PromptService::instance().clearRecord();
        SegToolFixture::TearDown();
    }

    // Reloads the whole index on each call, so the result shows what is stored now. The pointer
    // leads into m_rows and is valid only until the next call; it is null when no "db1" row has
    // this base name.
    const DBIndexEntry* Row(const std::string& baseName) {
        m_rows.clear();
        DBIndexManager::Instance().LoadAll(m_rows);
        for (const DBIndexEntry& e : m_rows)
            if (e.baseName == baseName && e.Name == "db1") return &e;
        return nullptr;
    }
    // Constructed hidden, loaded on a pool thread, then shown over a 400 x 300 pm*1000 view.
    std::unique_ptr<ShapeDrawDialog> Open(ProgressRecorder* progress = nullptr) {
        Multilayers prepared(m_entry.desc);
        auto view = std::make_unique<ShapeDrawDialog>(m_entry, prepared, "db1", "Orig");
        // Showing is left to the code below, after the load, so the first picture already has the
        // shapes.
        EXPECT_FALSE(view->isVisible());
        ProgressRecorder local;
        ProgressRecorder* p = progress ? progress : &local;
        // A value no load can leave behind: the first test expects at least 0 here, which proves
        // that the load wrote its time.
        view->viewState()->loadMs = -1;
        // The lambda holds references to locals of this function, so the wait must stay. It also
        // makes the recorded progress complete before anyone reads it.
        QtConcurrent::run(QThreadPool::globalInstance(), [&] { view->loadShapes(p); }).waitForFinished();
        // 400 by 300 pixels at K units each, from the origin: one pixel is exactly K, which the
        // sampled pixels and the pan distance rely on.
        view->viewState()->transform = ShapeViewTransform(400 * K, 300 * K, 0, 0);
        // Both off keeps their lines out of the sampled pixels, and the menu test expects its
        // entries to offer switching them on.
        view->viewState()->showGrid = view->viewState()->showCoord = false;
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        // Recording starts empty and only after the view is up, so events from loading and showing
        // never reach a test. With the view as context object, the connection ends with the view.
        m_events.clear();
        QObject::connect(view.get(), &ShapeDrawDialog::activated, view.get(),
                         [this](ShapeDrawDialog*, DrawDailogUIOperatedEventType t) { m_events.push_back(t); });
        return view;
    }
    // The native window exists once the view has been shown, so this is for use after Open().
    // Sending input to it rather than to the widget takes the route through Qt's window handling.
    QWindow* Win() { return m_view->windowHandle(); }
    QImage Grab() { return m_view->grabFramebuffer(); }
    void Click(Qt::MouseButton button, QPoint at, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QTest::mousePress(Win(), button, mods, at);
        QTest::mouseRelease(Win(), button, mods, at);
    }
    // A right click answered by choosing entry (or -1: dismissed); returns the menu's entries.
    QStringList RightClickChoosing(int entry) {
        QStringList seen;
        int menus = 0;
        // Answers any prompt raised while this helper runs, but counts only menus; the check at
        // the end demands exactly one.
        ScopedPromptHandler h([&](const PromptRequest& r) {
            if (r.kind == PromptKind::Menu) {
                ++menus;
                seen = r.entries;
            }
            return PromptAnswer::Entry(entry);
        });
        // The handled press says BasePropertyUpdated itself; only what the menu adds is kept.
        QTest::mousePress(Win(), Qt::RightButton, Qt::NoModifier, {200, 200});
        m_events.clear();
        QTest::mouseRelease(Win(), Qt::RightButton, Qt::NoModifier, {200, 200});
        EXPECT_EQ(menus, 1);
        return seen;
    }

    // Not refreshed when the index changes: a view reopened from it starts with the work area on,
    // whatever the index says by then.
    DBIndexEntry m_entry;
    // Backing store for the pointers Row() returns.
    std::vector<DBIndexEntry> m_rows;
    std::unique_ptr<ShapeDrawDialog> m_view;
    // Filled by the connection made in Open(), in order of emission. Tests clear it just before
    // the step they check.
    Events m_events;
};

TEST_F(ShapeDrawDialogTest, LoadTitleAndWorkAreaFromTheEntry) {
    // The view from SetUp reported its progress to a recorder that is gone, so this test loads
    // once more with its own.
    m_view.reset();
    ProgressRecorder progress;
    m_view = Open(&progress);
    ASSERT_FALSE(progress.values.empty());
    EXPECT_DOUBLE_EQ(progress.values.front(), 0.0);
    EXPECT_DOUBLE_EQ(progress.values.back(), 100.0);
    // Equal neighbours are allowed; only a step backwards fails.
    for (size_t i = 1; i < progress.values.size(); ++i) EXPECT_GE(progress.values[i], progress.values[i - 1]);
    EXPECT_GE(m_view->viewState()->loadMs, 0);
    EXPECT_EQ(m_view->title(), "db1:Orig");
    EXPECT_EQ(m_view->windowTitle(), "db1:Orig");
    EXPECT_EQ(m_view->objectName(), "ShapeDrawDialog");
    // Registered, so the signal also crosses threads in a queued connection.
    EXPECT_TRUE(QMetaType::fromName("DrawDailogUIOperatedEventType").isValid());
    const ShapeViewState& s = *m_view->viewState();
    EXPECT_TRUE(s.useWorkArea);
    EXPECT_EQ(s.MainFieldHeight, 50 * K);
    EXPECT_EQ(s.MainFieldWidth, 70 * K);
    EXPECT_EQ(s.MainFieldStartX, 10 * K);
    EXPECT_EQ(s.MainFieldStartY, 20 * K);
    EXPECT_EQ(m_view->project()->GetShapeCount(), 3);
    QImage img = Grab();
    // The centre of each square, well away from its outline: y = 90 * K is row 210.
    EXPECT_TRUE(Near(img.pixelColor(90, PixelRow(90 * K)), 255, 0, 0));
    EXPECT_TRUE(Near(img.pixelColor(190, PixelRow(90 * K)), 0, 255, 0));
    EXPECT_TRUE(Near(img.pixelColor(290, PixelRow(90 * K)), 0, 0, 255));
}

TEST_F(ShapeDrawDialogTest, RightDragPansRightClickOpensTheMenu) {
    int menus = 0;
    ScopedPromptHandler h([&](const PromptRequest&) {
        ++menus;
        return PromptAnswer::Dismissed();
    });
    const int64_t left = m_view->viewState()->transform.left;
    QTest::mousePress(Win(), Qt::RightButton, Qt::NoModifier, {200, 150});
    QTest::mouseMove(Win(), {150, 150});
    QTest::mouseRelease(Win(), Qt::RightButton, Qt::NoModifier, {150, 150});
    // The content follows the mouse: dragged 50 pixels to the left, the view's left edge moves 50
    // * K to the right. The release after a drag opens no menu.
    EXPECT_EQ(m_view->viewState()->transform.left, left + 50 * K);
    EXPECT_EQ(menus, 0);
    // The keyboard's menu key opens it too, a right click without movement opens it.
    // (The X platform plugin turns the menu key into this event; QTest's keys bypass it.)
    QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(5, 5), m_view->mapToGlobal(QPoint(5, 5)));
    // sendEvent delivers before it returns, so the count can be checked on the next line without
    // waiting.
    QCoreApplication::sendEvent(m_view.get(), &key);
    EXPECT_EQ(menus, 1);
    // The mouse's press-time event is ignored: the menu waits for the release.
    QContextMenuEvent mouse(QContextMenuEvent::Mouse, QPoint(5, 5), m_view->mapToGlobal(QPoint(5, 5)));
    QCoreApplication::sendEvent(m_view.get(), &mouse);
    EXPECT_EQ(menus, 1);
    Click(Qt::RightButton, {100, 100});
    EXPECT_EQ(menus, 2);
    // Still the value from the drag: the clicks and menus since then have not panned.
    EXPECT_EQ(m_view->viewState()->transform.left, left + 50 * K);
    // A dismissed menu changes nothing and says nothing beyond the press's own event.
    RightClickChoosing(-1);
    EXPECT_TRUE(m_events.empty());
    const ShapeViewState& s = *m_view->viewState();
    EXPECT_TRUE(s.useWorkArea);
    EXPECT_TRUE(s.selectMode);
    EXPECT_TRUE(s.showLegend);
    const DBIndexEntry* row = Row("Orig");
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->useWorkArea);
}

// Each entry of the menu (work area on: eleven), chosen by a right click.
TEST_F(ShapeDrawDialogTest, EveryMenuEntryChangesItsState) {
    using S = ShapeViewState;
    // The text expected at the menu position equal to the case's index, and a check that the state
    // differs from what Open() left.
    struct Case {
        QString text;
        std::function<bool(const S&)> changed;
    };
    // A left edge that neither jump leads to, so any move away from it shows that the jump
    // happened.
    const int64_t left0 = 123 * K;
    const std::vector<Case> cases = {
        {"跳转至坐标系原点", [&](const S& s) { return s.transform.left != left0; }},
        {"跳转至工作区域", [&](const S& s) { return s.transform.left != left0; }},
        {"显示统计时间", [](const S& s) { return s.showTime; }},
        {"切换为放大", [](const S& s) { return !s.selectMode; }},
        {"隐藏图例", [](const S& s) { return !s.showLegend; }},
        {"显示图形id", [](const S& s) { return s.showId; }},
        {"显示刻录网格", [](const S& s) { return s.showGrid; }},
        {"显示坐标系", [](const S& s) { return s.showCoord; }},
        {"显示鼠标坐标", [](const S& s) { return s.showMousePoint; }},
        {"取消工作区域", [](const S& s) { return !s.useWorkArea; }},
        {"将最小包围框设为工作区域", [](const S& s) { return s.MainFieldStartX == 60 * K && s.MainFieldWidth == 260 * K; }},
    };
    for (int i = 0; i < static_cast<int>(cases.size()); ++i) {
        SCOPED_TRACE(i);
        // Each pass gets a new view and a restored index row, because entries 9 and 10 write to
        // the row and would spoil the cases after them.
        m_view.reset();
        DBIndexManager::Instance().SaveWorkArea("db1", "Orig", m_entry.desc.mType, 50 * K, 70 * K, 10 * K, 20 * K);
        DBIndexManager::Instance().UpdateFields("db1", "Orig", m_entry.desc.mType, "useWorkArea", 1);
        m_view = Open();
        // Set after Open(), which puts the left edge at 0.
        m_view->viewState()->transform.left = left0;
        QStringList entries = RightClickChoosing(i);
        ASSERT_EQ(entries.size(), 11);
        EXPECT_EQ(entries[i], cases[i].text);
        EXPECT_TRUE(cases[i].changed(*m_view->viewState()));
        // Exactly one event from the menu; the one from the press was dropped by the helper.
        EXPECT_EQ(m_events, Events({BasePropertyUpdated}));
        const DBIndexEntry* row = Row("Orig");
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->useWorkArea, i != 9);
        // Only entry 10 rewrites the stored numbers. The squares reach from 60 to 320, hence start
        // 60 and width 260; in all other cases the values stored above remain.
        EXPECT_EQ(row->MainFieldStartX, i == 10 ? 60 * K : 10 * K);
        EXPECT_EQ(row->MainFieldWidth, i == 10 ? 260 * K : 70 * K);
        if (i == 9) {
            // Off: ten entries, no jump to the work area, entry 10 enables it again.
            entries = RightClickChoosing(-1);
            ASSERT_EQ(entries.size(), 10);
            EXPECT_FALSE(entries.contains("跳转至工作区域"));
            // Without the jump entry the later ones move up by one, so the work area toggle is now
            // at index 8 instead of 9.
            EXPECT_EQ(entries[8], "启用工作区域");
        }
        // Entry texts follow the state: choosing the same toggle again shows its other text.
        if (i >= 2 && i <= 8) { EXPECT_NE(RightClickChoosing(-1)[i], cases[i].text); }
    }
}

TEST_F(ShapeDrawDialogTest, LegendFlagFlipsAtOnceAndLeavesTheNextPicture) {
    m_view->viewState()->useWorkArea = false;  // its frame would share the corner
    // Columns 8 to 47 and rows 200 to 287, the lower left corner. The nearest square starts at
    // column 60, so no shape is counted here.
    const QRect legend(8, 200, 40, 88);
    ASSERT_GT(DarkPixels(Grab(), legend), 10);
    // Taken after the grab above, so that its painting is not put down to the toggle.
    const int paints = m_view->paintCount();
    m_view->showOrHideLegend();
    EXPECT_FALSE(m_view->viewState()->showLegend);
    EXPECT_EQ(m_events, Events({BasePropertyUpdated}));
    EXPECT_EQ(m_view->paintCount(), paints);  // no repaint of its own
    EXPECT_EQ(DarkPixels(Grab(), legend), 0);
}

TEST_F(ShapeDrawDialogTest, FocusAndMouseEmitTheirEvents) {
    // A widget gains keyboard focus only in an active window, so the wait comes before the focus
    // changes.
    m_view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_view.get()));
    m_events.clear();
    for (int i = 0; i < 2; ++i) {
        // Setting focus on a widget that already has it sends no event; clearing it first makes
        // each round a real gain, and the two rounds must give two events.
        m_view->clearFocus();
        m_view->setFocus(Qt::MouseFocusReason);
        EXPECT_TRUE(m_view->hasFocus());
    }
    EXPECT_EQ(std::count(m_events.begin(), m_events.end(), DialogActivated), 2);

    m_events.clear();
    // Pixel (50, 250) is world (50 * K, 50 * K), 10 pixels outside the first square on both axes:
    // a click on empty ground.
    QTest::mousePress(Win(), Qt::LeftButton, Qt::NoModifier, {50, 250});
    // Drops what the press emitted, so the check below covers the release alone.
    m_events.clear();
    QTest::mouseRelease(Win(), Qt::LeftButton, Qt::NoModifier, {50, 250});
    EXPECT_EQ(m_events, Events({BasePropertyUpdated, SelectionUpdated}));

    // Ctrl is given both as a key press and as the modifier of the mouse events. On empty ground
    // the Ctrl click reports no selection change, unlike the plain one before it.
    QTest::keyPress(Win(), Qt::Key_Control);
    QTest::mousePress(Win(), Qt::LeftButton, Qt::ControlModifier, {50, 250});
    m_events.clear();
    QTest::mouseRelease(Win(), Qt::LeftButton, Qt::ControlModifier, {50, 250});
    EXPECT_EQ(m_events, Events({BasePropertyUpdated}));
    QTest::keyRelease(Win(), Qt::Key_Control);

    // An unused event (a middle click) keeps its normal handling and emits nothing.
    m_events.clear();
    Click(Qt::MiddleButton, {50, 50});
    EXPECT_TRUE(m_events.empty());
}

TEST_F(ShapeDrawDialogTest, ApplyBasePropertyStoresTheWorkAreaEvenWhenOff) {
    // A copy, not a reference, since the state behind it is what might change.
    const ShapeViewTransform before = m_view->viewState()->transform;
    BasePropertyData d;
    d.useWorkArea = false;
    // Four different numbers, so that two swapped fields would show up in the view or in the index
    // row.
    d.MainFieldHeight = 11 * K;
    d.MainFieldWidth = 22 * K;
    d.MainFieldStartX = 33 * K;
    d.MainFieldStartY = 44 * K;
    d.selectMode = false;
    d.showCoord = true;
    d.showLegend = false;
    d.showGrid = true;
    d.showMousePoint = true;
    d.showId = true;
    d.showTime = true;
    // A view rectangle that would be plain to see if it were taken over; the transform must stay
    // as it was.
    d.viewWidth = 7;
    d.viewHeight = 7;
    d.viewX = 7;
    d.viewY = 7;
    m_view->applyBaseProperty(d);
    const ShapeViewState& s = *m_view->viewState();
    EXPECT_FALSE(s.useWorkArea);
    EXPECT_EQ(std::make_tuple(s.MainFieldHeight, s.MainFieldWidth, s.MainFieldStartX, s.MainFieldStartY),
              std::make_tuple(11 * K, 22 * K, 33 * K, 44 * K));
    // Each flag was given the opposite of its value after Open(), so a flag that is not passed on
    // fails here.
    EXPECT_EQ(std::make_tuple(s.selectMode, s.showCoord, s.showLegend, s.showGrid, s.showMousePoint, s.showId, s.showTime),
              std::make_tuple(false, true, false, true, true, true, true));
    EXPECT_EQ(s.transform.left, before.left);
    EXPECT_EQ(s.transform.width, before.width);
    const DBIndexEntry* row = Row("Orig");
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(row->useWorkArea);
    EXPECT_EQ(std::make_tuple(row->MainFieldHeight, row->MainFieldWidth, row->MainFieldStartX, row->MainFieldStartY),
              std::make_tuple(11 * K, 22 * K, 33 * K, 44 * K));
}

TEST_F(ShapeDrawDialogTest, LayerColourAndStateReachDrawingSelectionAndIndex) {
    // The second argument is the layer state: 2 hides the layer, 1 locks it and 0 leaves it
    // editable. All three are covered at once, one per layer.
    m_view->setLayerColorAndState(3, 2, Qt::black);
    m_view->setLayerColorAndState(1, 1, QColor(255, 0, 0));
    m_view->setLayerColorAndState(200, 0, QColor(255, 0, 255));
    QImage img = Grab();
    EXPECT_TRUE(Near(img.pixelColor(190, PixelRow(90 * K)), 255, 255, 255));  // hidden
    EXPECT_TRUE(Near(img.pixelColor(90, PixelRow(90 * K)), 255, 0, 0));       // locked, still drawn
    EXPECT_TRUE(Near(img.pixelColor(290, PixelRow(90 * K)), 255, 0, 255));    // recoloured
    // The hidden layer is left out of the count, the locked one is not: 3 - 1 = 2.
    EXPECT_EQ(m_view->project()->GetShapeCount(), 2);
    // A box over everything selects only the editable layer.
    m_view->viewState()->selectContained(WorldRect{0, 0, 400 * K, 300 * K});
    const auto selected = m_view->viewState()->selectionCopy();
    ASSERT_EQ(selected.size(), 1u);
    // Compared as an unsigned byte: as a signed one, 200 would read as -56.
    EXPECT_EQ(static_cast<uint8_t>(selected.begin()->layer), 200);

    const DBIndexEntry* row = Row("Orig");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->desc.GetLayerState(3), 2);
    EXPECT_EQ(row->desc.GetLayerState(1), 1);
    EXPECT_EQ(row->desc.GetLayerState(200), 0);
    // The index keeps colour parts from 0 to 1, so 255, 0, 255 comes back as 1, 0, 1.
    EXPECT_EQ(row->desc.GetLayerColor(200), (LayerColor{1, 0, 1}));
    EXPECT_EQ(row->desc.GetLayerColor(1), (LayerColor{1, 0, 0}));
}

TEST_F(ShapeDrawDialogTest, RepaintBurstGivesOneMorePaintAndASecondViewPaintsTheSame) {
    QImage first = Grab();
    // Read after the grab, which does its painting before it returns the picture.
    const int paints = m_view->paintCount();
    RepaintGate& gate = m_view->viewState()->repaintGate;
    // While the gate counts a paint as running, the update requests below are only noted, so five
    // of them can melt into one.
    gate.beginPaint();  // as a paint in progress
    m_events.clear();
    for (int i = 0; i < 5; ++i) m_view->ToUpdate();
    EXPECT_TRUE(m_events.empty());
    // endPaint() tells whether a request came in meanwhile; the signal then asks for the single
    // repaint they share.
    if (gate.endPaint()) emit m_view->tryToUpdate();
    // At least one more ends the wait, even if there are too many; the exact count is checked once
    // the posted events have drained.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_view->paintCount() >= paints + 1; }, 20000))
        << "waited for the one paint the burst asks for";
    ASSERT_TRUE(travine::test::DrainPostedEvents()) << "the repaints did not settle";  // room for a paint too many
    EXPECT_EQ(m_view->paintCount(), paints + 1);

    m_view.reset();
    m_view = Open();
    // Compared pixel for pixel. Both views come from the same entry and the same transform, so
    // nothing may differ.
    EXPECT_EQ(Grab(), first);
}

TEST_F(ShapeDrawDialogTest, AProjectThatCannotBeOpenedStillDraws) {
    m_view.reset();
    {
        // Plain text under the name of a project database: the file exists, but SQLite cannot read
        // it.
        std::FILE* f = std::fopen(DbFile("bad").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("this is not a database", f);
        std::fclose(f);
    }
    m_entry.Name = "bad";
    MultilayersDesc desc = m_entry.desc;
    // With no entries the loop below would change nothing and the test would pass over its own
    // case.
    ASSERT_FALSE(desc.entries.empty());
    // Each layer entry names its own database, so changing only the entry's Name above would still
    // load the good one.
    for (auto& e : desc.entries) e->Name = "bad";
    m_entry.desc = desc;
    m_view = Open();
    m_view->viewState()->showCoord = true;
    QImage img = Grab();
    EXPECT_EQ(img.size(), QSize(400, 300));
    // Any state other than 0 means the project did not open; it then counts no shapes, yet the
    // picture above has its full size.
    EXPECT_NE(m_view->project()->GetState(), 0);
    EXPECT_EQ(m_view->project()->GetShapeCount(), 0);
}

TEST_F(ShapeDrawDialogTest, AMissingIndexRowChangesOnlyTheView) {
    // Empties the index behind the open view, which keeps the work area and layers it took from
    // its entry.
    ASSERT_TRUE(FileExec(DbFile("DBIndex"), "DELETE FROM DBIndex"));
    RightClickChoosing(9);  // useOrCancelsWorkArea
    EXPECT_FALSE(m_view->viewState()->useWorkArea);
    m_view->setLayerColorAndState(3, 2, Qt::black);
    EXPECT_EQ(m_view->layersDesc()->GetLayerState(3), 2);
    // The two changes above must not bring a row back: updating a missing row leaves it missing.
    EXPECT_EQ(Row("Orig"), nullptr);
}

// The index database unreadable: the slots change the view, the manager logs, nothing fails.
TEST_F(ShapeDrawDialogTest, AnUnreadableIndexChangesOnlyTheView) {
    {
        // Mode "wb" cuts the file to nothing first, so no part of the old index survives.
        std::FILE* f = std::fopen(DbFile("DBIndex").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("not an index", f);
        std::fclose(f);
    }
    // Without this the calls below could still go through the connection opened in SetUp.
    DBIndexManager::Instance().ReopenForTesting();
    m_view->useOrCancelsWorkArea();
    m_view->setMinBoundAsWorkArea();
    m_view->setLayerColorAndState(1, 2, Qt::black);
    BasePropertyData d;
    m_view->applyBaseProperty(d);
    const ShapeViewState& s = *m_view->viewState();
    // The property data is applied last, so its default height replaces the one set from the
    // smallest box.
    EXPECT_EQ(s.MainFieldHeight, d.MainFieldHeight);
    EXPECT_EQ(m_view->layersDesc()->GetLayerState(1), 2);
    // Layer 1 is hidden in the view although the change could not be stored, which leaves two of
    // the three squares.
    EXPECT_EQ(m_view->project()->GetShapeCount(), 2);
    EXPECT_EQ(Grab().size(), QSize(400, 300));
}

}  // namespace
