// Mask rectangles over a small owner widget that has the drawing widget's two slots: look,
// placement, drag, the edit dialog and its check, the context menu, and owners that lack the
// slots or vanish while the dialog or the menu is open.
#include <gtest/gtest.h>

#include "jobs/DAddRect.h"
#include "jobs/RectWidget.h"
#include "support/QtMessageGuard.h"
#include "support/UiHost.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QImage>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>

#include <functional>
#include <memory>
#include <vector>

// Stands in for the image drawing widget: records what its two slots receive.
class MaskOwner : public QWidget {
    Q_OBJECT
public:
    // Raw pointers in call order, none of them owned. The tests compare the whole vector, so a
    // second call or a call for another rectangle fails too.
    std::vector<RectWidget*> zoomed;
    std::vector<RectWidget*> removed;
public slots:
    // No test connects these slots. The rectangle has to reach them itself from the parent it is
    // given, so the name and signature must stay as they are.
    void zoomin(RectWidget* rect) { zoomed.push_back(rect); }
    void removerect(RectWidget* rect) { removed.push_back(rect); }
};

namespace {

using travine::test::PromptRecorder;

// Looks the child up by its object name, which ties the tests to the names "x", "y", "width" and
// "height" in the dialog.
QLineEdit* Field(QWidget* dialog, const char* name) {
    auto* edit = dialog->findChild<QLineEdit*>(QString::fromLatin1(name));
    EXPECT_NE(edit, nullptr) << name;
    return edit;
}

// Returns void because ASSERT_NE needs that, and a failed assertion leaves only this helper, not
// the calling test.
void Press(QWidget* dialog, const char* button) {
    auto* b = dialog->findChild<QPushButton*>(QString::fromLatin1(button));
    ASSERT_NE(b, nullptr) << button;
    b->click();
}

// Takes text rather than numbers so that a case can also type an empty field, letters or a value
// too large for the image.
void Fill(QWidget* dialog, const QString& x, const QString& y, const QString& w, const QString& h) {
    Field(dialog, "x")->setText(x);
    Field(dialog, "y")->setText(y);
    Field(dialog, "width")->setText(w);
    Field(dialog, "height")->setText(h);
}

// A mouse event at a point of the rectangle, with the matching screen point, as the window
// system would deliver it.
void SendMouse(QWidget* w, QEvent::Type type, Qt::MouseButton button, QPoint local) {
    // Qt reports the buttons still down after the event, so a release carries none, while a press,
    // a double click or a move carries the one in use.
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    // The local point also serves as the window point because the rectangle is a window of its
    // own. A move names no button as its cause, only the held one.
    QMouseEvent event(type, QPointF(local), QPointF(local), QPointF(w->mapToGlobal(local)),
                      type == QEvent::MouseMove ? Qt::NoButton : button, held, Qt::NoModifier);
    // Delivery is synchronous: the event can live on the stack, and a double click that opens the
    // dialog returns only after the dialog has been answered.
    QApplication::sendEvent(w, &event);
}

// A mouse drag by the given screen travel, in two steps.
void Drag(QWidget* w, Qt::MouseButton button, QPoint grab, QPoint travel) {
    // Fixed once before the press. The widget moves during the drag, so mapping the grab point
    // again later would give a different screen point.
    const QPoint grabGlobal = w->mapToGlobal(grab);
    SendMouse(w, QEvent::MouseButtonPress, button, grab);
    // Both steps are measured from the grab point, not from each other: a travel of (36, -22) goes
    // to (18, -11) and then to (36, -22).
    for (QPoint step : {travel / 2, travel}) {
        const QPoint global = grabGlobal + step;
        // Mapped anew at each step, since the window may have followed the previous move and the
        // same screen point then has another local position.
        SendMouse(w, QEvent::MouseMove, button, w->mapFromGlobal(global));
    }
    SendMouse(w, QEvent::MouseButtonRelease, button, w->mapFromGlobal(grabGlobal + travel));
}

// The menu request is an event of its own. Mouse events sent straight to the widget do not produce
// one, so a right button drag alone asks for no menu here.
void ContextMenu(QWidget* w) {
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2), w->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(w, &event);
}

class MaskRectTest : public ::testing::Test {
protected:
    void SetUp() override {
        travine::test::EnsureUiApplication();
        owner = new MaskOwner;
        owner->resize(600, 600);
        // Away from the screen origin, so that owner coordinates and screen coordinates differ and
        // mixing them up shows in the checked positions.
        owner->move(100, 80);
        owner->show();
        prompts = std::make_unique<PromptRecorder>();
    }
    void TearDown() override {
        // Rectangles parented to the owner go with it. The close and the flush below take what is
        // left: no event loop runs here, so deletions posted by delete-on-close windows must be
        // delivered by hand.
        delete owner.data();
        QApplication::closeAllWindows();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        prompts.reset();
    }
    // Answers every dialog request with the function, message boxes with OK and menus with
    // the entry of the given text.
    void Answer(std::function<int(DAddRect*)> dialog, QString menuEntry = {}) {
        // The recorder keeps this function after Answer returns, hence the captures by copy.
        // Whatever the given dialog function itself captures by reference must live until the
        // prompt has come.
        prompts->answer([dialog, menuEntry](const PromptRequest& r) {
            if (r.kind == PromptKind::Message) return PromptAnswer::Button(QMessageBox::Ok);
            // An empty function, as from Answer(nullptr, ...), skips this branch, and a dialog
            // request then gets the default answer at the end.
            if (r.kind == PromptKind::Dialog && dialog) {
                auto* d = qobject_cast<DAddRect*>(r.dialog);
                EXPECT_NE(d, nullptr);
                return PromptAnswer::Result(d ? dialog(d) : QDialog::Rejected);
            }
            // Tests for null, not for empty, since the default argument is a null string. The
            // check also pins the order of the entries: "删除" is 0 and "进入区域" is 1.
            if (r.kind == PromptKind::Menu && !menuEntry.isNull()) {
                EXPECT_EQ(r.entries, (QStringList{QStringLiteral("删除"), QStringLiteral("进入区域")}));
                return PromptAnswer::Entry(r.entries.indexOf(menuEntry));
            }
            return PromptAnswer();
        });
    }
    // A 40 by 30 rectangle with id 7. With a parent, x and y are the parent's coordinates and the
    // parent deletes it; with none they are screen coordinates and the caller must delete it.
    RectWidget* Placed(QWidget* parent, int x = 30, int y = 40) {
        auto* rect = new RectWidget(parent, 40, 30, 7);
        rect->moveToPos(x, y);
        rect->show();
        return rect;
    }

    // Becomes null if the owner is destroyed early, which keeps the delete in TearDown harmless.
    QPointer<MaskOwner> owner;
    std::unique_ptr<PromptRecorder> prompts;
};

TEST_F(MaskRectTest, IsAFramelessTranslucentRedWindowPlacedOverTheOwnersPoint) {
    // The window size drops the fractions, 40.9 by 30.2 giving 40 by 30 where rounding would give
    // 41, while rectWidth and rectHeight keep the exact values.
    auto* rect = new RectWidget(owner, 40.9, 30.2, 7);
    EXPECT_TRUE(rect->windowFlags().testFlag(Qt::Tool));
    EXPECT_TRUE(rect->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(rect->isWindow());
    EXPECT_TRUE(rect->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(rect->size(), QSize(40, 30));
    EXPECT_EQ(rect->minimumSize(), rect->maximumSize());
    EXPECT_DOUBLE_EQ(rect->rectWidth(), 40.9);
    EXPECT_DOUBLE_EQ(rect->rectHeight(), 30.2);
    EXPECT_DOUBLE_EQ(rect->windowOpacity(), 0.8);
    EXPECT_EQ(rect->cursor().shape(), Qt::OpenHandCursor);
    EXPECT_EQ(rect->id(), 7);
    EXPECT_TRUE(rect->name().isEmpty());

    // Placement drops fractions as well: 12.7 and 5.2 land on the owner's point (12, 5), and posX
    // and posY keep what was passed.
    rect->moveToPos(12.7, 5.2);
    rect->show();
    EXPECT_EQ(rect->pos(), owner->mapToGlobal(QPoint(12, 5)));
    EXPECT_DOUBLE_EQ(rect->posX(), 12.7);
    EXPECT_DOUBLE_EQ(rect->posY(), 5.2);

    // grab() renders the widget without its window opacity, so the plain colour is expected in
    // spite of the 0.8 above. (39, 29) is the last pixel of the 40 by 30 area.
    const QImage picture = rect->grab().toImage();
    ASSERT_FALSE(picture.isNull());
    for (QPoint p : {QPoint(0, 0), QPoint(20, 15), QPoint(39, 29)})
        EXPECT_EQ(picture.pixelColor(p), QColor(245, 0, 0)) << p.x() << "," << p.y();

    // The layout it covers: every field but the name, and its mark as a task mark record.
    CoverIdealMarkLayoutParam layout;
    // Differs from the rectangle's own name on purpose of the check: setLayoutParam must neither
    // replace "Mark1" nor keep "Mark3" in the stored layout.
    layout.name = QStringLiteral("Mark3");
    layout.left = 10;
    layout.top = 11;
    layout.width = layout.height = 24;
    layout.U = -1500;
    layout.V = 2500;
    layout.markWidth = 8000;
    layout.markHeight = 6000;
    layout.index = 3;
    rect->setName(QStringLiteral("Mark1"));
    rect->setLayoutParam(layout);
    EXPECT_EQ(rect->name(), QStringLiteral("Mark1"));
    EXPECT_TRUE(rect->layoutParam().name.isEmpty());
    EXPECT_EQ(rect->layoutParam().index, 3);
    // The record takes U, V, markWidth and markHeight in that order. Its last member is 0 although
    // the index is 3 and the id is 7.
    EXPECT_EQ(rect->markRect(), (Travine::STRUCT_TASK_MARK{-1500, 2500, 8000, 6000, 0}));
}

TEST_F(MaskRectTest, LeftDragFollowsTheMouseAndKeepsTheStoredPosition) {
    RectWidget* rect = Placed(owner);
    const QPoint start = rect->pos();
    Drag(rect, Qt::LeftButton, QPoint(10, 10), QPoint(36, -22));
    EXPECT_EQ(rect->pos(), start + QPoint(36, -22));
    EXPECT_EQ(rect->cursor().shape(), Qt::OpenHandCursor);
    // A drag moves only the window. The stored position stays at (30, 40), which is what makes the
    // return to the start below possible.
    EXPECT_DOUBLE_EQ(rect->posX(), 30);
    EXPECT_DOUBLE_EQ(rect->posY(), 40);
    // The owner's repaint puts it back where it was placed.
    rect->moveToPos(rect->posX(), rect->posY());
    EXPECT_EQ(rect->pos(), start);

    // Other buttons neither drag nor open the dialog (an unanswered dialog fails the test).
    for (Qt::MouseButton button : {Qt::RightButton, Qt::MiddleButton}) {
        Drag(rect, button, QPoint(10, 10), QPoint(25, 25));
        SendMouse(rect, QEvent::MouseButtonDblClick, button, QPoint(10, 10));
        EXPECT_EQ(rect->pos(), start) << button;
    }
    // Covers the left drag as well: nothing in this whole test may have asked for a dialog, menu
    // or message box.
    EXPECT_TRUE(prompts->requests().empty());
}

TEST_F(MaskRectTest, DoubleClickEditsPositionAndSizeOnlyWhenConfirmed) {
    const struct {
        const char* name;
        bool refuseFirst;  // an OK with bad values comes before the final button
        const char* finalButton;
        bool applied;
    } cases[] = {{"confirmed", false, "ok", true},
                 {"cancelled", false, "cancel", false},
                 {"refused then cancelled", true, "cancel", false},
                 {"refused then confirmed", true, "ok", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Dropped before the next one is built, so two recorders never exist together and each
        // case starts with an empty record.
        prompts.reset();
        prompts = std::make_unique<PromptRecorder>();
        RectWidget* rect = Placed(owner);
        // Moves the window from (30, 40) to (34, 46) on the owner. The dialog must therefore offer
        // 34 and 46, not the stored position.
        Drag(rect, Qt::LeftButton, QPoint(5, 5), QPoint(4, 6));  // the dialog shows where it is now
        const QPoint before = rect->pos();
        // Capturing by reference works because the dialog is answered inside the SendMouse call
        // below, within the same pass of the loop.
        Answer([&](DAddRect* d) {
            EXPECT_EQ(Field(d, "x")->text(), QStringLiteral("34"));
            EXPECT_EQ(Field(d, "y")->text(), QStringLiteral("46"));
            EXPECT_EQ(Field(d, "width")->text(), QStringLiteral("40"));
            EXPECT_EQ(Field(d, "height")->text(), QStringLiteral("30"));
            if (c.refuseFirst) {
                // 500 + 20 is 520, beyond the 512 the dialog allows. The message box gets its OK
                // from Answer and the dialog stays open for the second attempt.
                Fill(d, "500", "0", "20", "20");
                Press(d, "ok");
            }
            Fill(d, "20", "30", "64", "48");
            Press(d, c.finalButton);
            return d->result();
        });
        SendMouse(rect, QEvent::MouseButtonDblClick, Qt::LeftButton, QPoint(5, 5));

        EXPECT_EQ(rect->size(), c.applied ? QSize(64, 48) : QSize(40, 30));
        EXPECT_EQ(rect->pos(), c.applied ? owner->mapToGlobal(QPoint(20, 30)) : before);
        EXPECT_DOUBLE_EQ(rect->posX(), c.applied ? 20 : 30);
        EXPECT_DOUBLE_EQ(rect->posY(), c.applied ? 30 : 40);
        // Even a confirmed edit resizes only the window, to 64 by 48. rectWidth and rectHeight
        // keep the values given at construction.
        EXPECT_DOUBLE_EQ(rect->rectWidth(), 40);
        EXPECT_DOUBLE_EQ(rect->rectHeight(), 30);
        delete rect;
    }
}

TEST_F(MaskRectTest, MenuEntriesReachTheOwnersSlotsWithTheRectangle) {
    RectWidget* rect = Placed(owner);
    QSignalSpy removed(rect, &RectWidget::snd_remove);
    Answer(nullptr, QStringLiteral("删除"));
    ContextMenu(rect);
    EXPECT_EQ(owner->removed, std::vector<RectWidget*>{rect});
    EXPECT_TRUE(owner->zoomed.empty());
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed[0][0].value<RectWidget*>(), rect);

    // The same rectangle is used again: choosing "删除" only announces the wish, and the widget
    // lives on until its owner acts. The removed count must still be 1 afterwards.
    Answer(nullptr, QStringLiteral("进入区域"));
    ContextMenu(rect);
    EXPECT_EQ(owner->zoomed, std::vector<RectWidget*>{rect});
    EXPECT_EQ(owner->removed.size(), 1u);
}

TEST_F(MaskRectTest, OwnerWithoutTheSlotsOrNoneLeavesTheRectangleWorking) {
    // Must exist before the first rectangle, because Qt prints its warning about a missing slot at
    // the moment of the connect call. The last line of the test searches for it.
    travine::test::QtMessageLog log;
    auto plain = std::make_unique<QWidget>();
    plain->move(50, 60);
    plain->show();
    // The cast gives both list elements one type, without which the loop's list could not be
    // deduced.
    for (QWidget* parent : {plain.get(), static_cast<QWidget*>(nullptr)}) {
        SCOPED_TRACE(parent ? "plain owner" : "no owner");
        RectWidget* rect = Placed(parent, 15, 25);
        EXPECT_EQ(rect->pos(), parent ? parent->mapToGlobal(QPoint(15, 25)) : QPoint(15, 25));
        QSignalSpy zoom(rect, &RectWidget::snd_zoomin);
        QSignalSpy remove(rect, &RectWidget::snd_remove);
        for (const QString& entry : {QStringLiteral("删除"), QStringLiteral("进入区域")}) {
            Answer(nullptr, entry);
            ContextMenu(rect);
        }
        EXPECT_EQ(zoom.count(), 1);
        EXPECT_EQ(remove.count(), 1);

        Answer([](DAddRect* d) {
            Fill(d, "100", "110", "50", "60");
            Press(d, "ok");
            return d->result();
        });
        SendMouse(rect, QEvent::MouseButtonDblClick, Qt::LeftButton, QPoint(3, 3));
        EXPECT_EQ(rect->size(), QSize(50, 60));
        EXPECT_EQ(rect->pos(), parent ? parent->mapToGlobal(QPoint(100, 110)) : QPoint(100, 110));
        // With no owner nothing else would delete it, and the next pass builds its own.
        delete rect;
    }
    EXPECT_TRUE(log.lines().filter(QStringLiteral("connect")).isEmpty()) << log.lines().join('\n').toStdString();
}

TEST_F(MaskRectTest, OwnerDestroyedWhileTheDialogOrMenuIsOpenLeavesNothingBehind) {
    for (bool dialog : {true, false}) {
        SCOPED_TRACE(dialog ? "dialog" : "menu");
        auto* doomed = new MaskOwner;
        doomed->show();
        QPointer<RectWidget> rect = Placed(doomed);
        if (dialog) {
            // The handler deletes the owner, and the rectangle with it, while the rectangle's
            // double click is still being handled. The dialog is used afterwards, so it must not
            // belong to either, and the confirmed values have no widget left to go to.
            Answer([doomed](DAddRect* d) {
                delete doomed;
                Fill(d, "10", "10", "20", "20");
                Press(d, "ok");
                return d->result();
            });
            SendMouse(rect, QEvent::MouseButtonDblClick, Qt::LeftButton, QPoint(3, 3));
        } else {
            // Entry 0 is chosen after the owner and the rectangle are gone, so the code that
            // opened the menu must notice this before it emits anything.
            prompts->answer([doomed](const PromptRequest& r) {
                EXPECT_EQ(r.kind, PromptKind::Menu);
                delete doomed;
                return PromptAnswer::Entry(0);
            });
            ContextMenu(rect);
        }
        EXPECT_TRUE(rect.isNull());
    }
}

TEST(DAddRectTest, OkConfirmsOnlyValuesInsideTheImage) {
    travine::test::EnsureUiApplication();
    PromptRecorder prompts([](const PromptRequest&) { return PromptAnswer::Button(QMessageBox::Ok); });
    // A size must be at least 1, and position plus size at most 512: 511 + 1 is accepted, 512 + 1
    // is not. In 32 bits 1 + 4294967295 would wrap to 0 and look valid.
    const struct {
        const char *x, *y, *width, *height;
        bool accepted;
    } cases[] = {
        {"512", "0", "1", "10", false},
        {"512", "0", "0", "10", false},
        {"0", "0", "512", "512", true},
        {"511", "511", "1", "1", true},
        {"0", "1", "10", "512", false},  // y + height 513
        {"1", "0", "512", "10", false},  // x + width 513
        {"0", "0", "0", "10", false},
        {"0", "0", "10", "0", false},
        {"0", "0", "", "10", false},
        {"0", "0", "10", "abc", false},
        {"", "", "10", "10", true},          // an empty position counts as 0
        {"1", "0", "4294967295", "10", false},  // the sum must not wrap into range
        {"0", "1", "10", "4294967295", false},
        {"4294967295", "0", "1", "10", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.x) + " " + c.y + " " + c.width + " " + c.height);
        DAddRect dialog;
        dialog.show();
        Fill(&dialog, c.x, c.y, c.width, c.height);
        Press(&dialog, "ok");
        EXPECT_EQ(dialog.m_bConfirmed, c.accepted);
        EXPECT_EQ(dialog.isVisible(), !c.accepted);
        // A copy, taken before the cancel press below, so it holds just what the OK press caused.
        const auto requests = prompts.requests();
        if (c.accepted) {
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
            EXPECT_TRUE(requests.empty());
        } else {
            // Guards the indexing below; a failure here ends the whole test, not only this case.
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].icon, QMessageBox::Warning);
            EXPECT_EQ(requests[0].title, QStringLiteral("提示"));
            EXPECT_EQ(requests[0].text, QStringLiteral("参数不正确"));
            EXPECT_EQ(Field(&dialog, "x")->text(), QString::fromLatin1(c.x));  // the typed values stay
            Press(&dialog, "cancel");
            EXPECT_FALSE(dialog.m_bConfirmed);
            EXPECT_EQ(dialog.result(), QDialog::Rejected);
        }
        // One recorder serves all cases, so the record is emptied for the next case to count from
        // zero.
        PromptService::instance().clearRecord();
    }

    // setPosition presets the size to 50 by 50; the fields read as unsigned numbers.
    DAddRect dialog;
    dialog.setPosition(3, 4);
    EXPECT_EQ(dialog.editX(), 3u);
    EXPECT_EQ(dialog.editY(), 4u);
    EXPECT_EQ(dialog.editWidth(), 50u);
    EXPECT_EQ(dialog.editHeight(), 50u);
    // Comes after setPosition, which would otherwise put the size back to 50 by 50.
    dialog.setSize(7, 8);
    EXPECT_EQ(dialog.editWidth(), 7u);
    EXPECT_EQ(dialog.editHeight(), 8u);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Dialog"));
}

}  // namespace

#include "MaskRectTest.moc"
