// The shell widgets on real widgets: tool and canvas sub-windows collapsing and expanding, their
// module signals from real activations, the context menu, the information box's sizing, the
// status bar, the busy indicator's rendering, the about box, the title bar and the icons.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include "shell/AboutDialog.h"
#include "shell/InformationDialog.h"
#include "shell/LoadingWidget.h"
#include "shell/MainStatusBar.h"
#include "shell/MyMdiWindow.h"
#include "shell/TitleBar.h"
#include "support/UiHost.h"

namespace {

using travine::test::EnsureUiApplication;
using travine::test::PromptRecorder;

class ShellWidgetsTest : public ::testing::Test {
protected:
    void SetUp() override { EnsureUiApplication(); }
};

// A sub-window in an area, as the main window and the operation manager make them.
MyMdiWindow* AddWindow(QMdiArea& area, const QString& module, QWidget* panel = nullptr) {
    auto* w = new MyMdiWindow(&area);
    w->setAttribute(Qt::WA_DeleteOnClose);
    w->m_strFuncModule = module;
    w->setWidget(panel ? panel : new QWidget);
    area.addSubWindow(w);
    w->show();
    return w;
}

TEST_F(ShellWidgetsTest, ToolWindowExpandsOnMaximiseAndCollapsesOnClose) {
    QMdiArea area;
    area.resize(1000, 800);
    area.show();
    MyMdiWindow* w = AddWindow(area, "coordinateAdjust");
    w->m_iExpandWidth = 380;
    w->m_iExpandHeight = 300;
    w->m_iFoldX = 50;
    w->m_iFoldY = 110;
    w->setFixedSize(200, 30);
    w->move(50, 110);

    struct Step {
        const char* action;
        QSize size;
        bool expanded;
    };
    const Step steps[] = {
        {"maximise", {380, 300}, true}, {"maximise", {380, 300}, true}, {"close", {200, 30}, false},
        {"close", {200, 30}, false},    {"maximise", {380, 300}, true}, {"close", {200, 30}, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.action);
        if (QByteArray(s.action) == "maximise") {
            w->showNormal();  // a new request each time: the state toggles as a click would
            w->showMaximized();
        } else {
            EXPECT_FALSE(w->close());
        }
        QPointer<MyMdiWindow> alive(w);
        ASSERT_TRUE(alive);
        EXPECT_EQ(w->size(), s.size);
        EXPECT_EQ(w->m_bExpanded, s.expanded);
        if (!s.expanded) {
            EXPECT_EQ(w->pos(), QPoint(50, 110));
        }
        EXPECT_TRUE(area.subWindowList().contains(w));
        // Fixed size: minimum and maximum follow.
        EXPECT_EQ(w->minimumSize(), s.size);
        EXPECT_EQ(w->maximumSize(), s.size);
    }
}

// A resizable canvas window maximises over the area and restores as often as asked; an image
// window takes its stored size once.
TEST_F(ShellWidgetsTest, CanvasWindowMaximisesAndRestoresAndCloses) {
    QMdiArea area;
    area.resize(1000, 800);
    area.show();
    MyMdiWindow* draw = AddWindow(area, "draw");
    draw->m_bFixedSize = false;
    draw->m_iExpandWidth = 420;
    draw->m_iExpandHeight = 310;
    draw->resize(420, 310);
    for (int round = 0; round < 2; ++round) {
        draw->showMaximized();
        EXPECT_EQ(draw->geometry(), area.viewport()->rect());
        EXPECT_TRUE(draw->isVisible());
        draw->showNormal();
        EXPECT_EQ(draw->size(), QSize(420, 310));
    }
    draw->resize(200, 150);
    EXPECT_EQ(draw->size(), QSize(200, 150));  // resized, not fixed
    EXPECT_LT(draw->minimumWidth(), 200);

    // A maximise request without a stored size changes nothing.
    MyMdiWindow* image = AddWindow(area, "markFieldImage");
    image->resize(160, 120);
    image->showMaximized();
    EXPECT_EQ(image->size(), QSize(160, 120));
    EXPECT_FALSE(image->m_bExpanded);

    for (MyMdiWindow* w : {draw, image}) {
        QPointer<MyMdiWindow> alive(w);
        EXPECT_TRUE(w->close());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(alive);
    }
    EXPECT_TRUE(area.subWindowList().isEmpty());
}

// funcModuleChanged goes out on activation and deactivation when the module is "draw" or
// "coordinate" or the window's focus widget is not the window itself; signWindowActivated on
// every activation. An activated window has no focus widget yet (the change goes out); a window
// without a focusable child then holds the focus itself, so its deactivation sends none, while
// one whose editor holds the focus sends both.
TEST_F(ShellWidgetsTest, ActivationsEmitModuleChangesUnderTheCondition) {
    QMdiArea area;
    area.resize(1000, 800);
    area.show();
    area.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&area));

    struct Case {
        const char* module;
        bool editor;  // the panel holds a focused editor
        bool onDeactivation;
    };
    const Case cases[] = {
        {"draw", false, true},  {"coordinate", false, true}, {"sign", false, false},
        {"sign", true, true},   {"log", false, false},       {"calibrateField", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.module) + (c.editor ? " with editor" : ""));
        MyMdiWindow* other = AddWindow(area, "other");
        QWidget* panel = new QWidget;
        QLineEdit* editor = nullptr;
        if (c.editor) {
            auto* layout = new QVBoxLayout(panel);
            layout->addWidget(editor = new QLineEdit);
        }
        MyMdiWindow* w = AddWindow(area, c.module, panel);
        area.setActiveSubWindow(other);
        QSignalSpy changed(w, &MyMdiWindow::funcModuleChanged);
        QSignalSpy activated(w, &MyMdiWindow::signWindowActivated);

        area.setActiveSubWindow(w);
        if (editor) editor->setFocus();
        ASSERT_EQ(activated.count(), 1);
        EXPECT_EQ(activated.at(0).at(0).toString(), QString(c.module));
        ASSERT_EQ(changed.count(), 1);
        EXPECT_EQ(changed.at(0).at(0).value<QEvent::Type>(), QEvent::WindowActivate);
        EXPECT_EQ(changed.at(0).at(1).toString(), QString(c.module));

        changed.clear();
        area.setActiveSubWindow(other);
        EXPECT_EQ(activated.count(), 1);
        if (c.onDeactivation) {
            ASSERT_EQ(changed.count(), 1);
            EXPECT_EQ(changed.at(0).at(0).value<QEvent::Type>(), QEvent::WindowDeactivate);
            EXPECT_EQ(changed.at(0).at(1).toString(), QString(c.module));
        } else {
            EXPECT_EQ(changed.count(), 0);
        }
        delete w;
        delete other;
    }
}

TEST_F(ShellWidgetsTest, OnlyCanvasWindowsOfferInsertMark) {
    QMdiArea area;
    area.show();
    PromptRecorder prompts([](const PromptRequest& r) {
        if (r.kind == PromptKind::Menu) return PromptAnswer::Entry(0);
        if (r.kind == PromptKind::Dialog) return PromptAnswer::Result(QDialog::Rejected);
        return PromptAnswer::Button(QMessageBox::Ok);
    });
    MyMdiWindow* tool = AddWindow(area, "sign");
    emit tool->customContextMenuRequested(QPoint(5, 5));
    EXPECT_TRUE(prompts.requests().empty());

    MyMdiWindow* draw = AddWindow(area, "draw");
    emit draw->customContextMenuRequested(QPoint(5, 5));
    auto rec = prompts.requests();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].kind, PromptKind::Menu);
    EXPECT_EQ(rec[0].title, "Context Menu");
    EXPECT_EQ(rec[0].entries, QStringList{"插入组件"});
    EXPECT_EQ(rec[0].position, draw->mapToGlobal(QPoint(5, 5)));
    // The entry runs the mark choice; closed without a choice, nothing is inserted or shown.
    EXPECT_EQ(rec[1].kind, PromptKind::Dialog);
    EXPECT_EQ(rec[1].title, "选择标记");
}

TEST_F(ShellWidgetsTest, InformationDialogWidensForLongTexts) {
    {
        InformationDialog plain(nullptr);
        EXPECT_EQ(plain.label->text(), "信息");
        EXPECT_TRUE(plain.windowFlags().testFlag(Qt::Dialog));
        EXPECT_FALSE(plain.lblIcon->pixmap().isNull());
        EXPECT_EQ(plain.lblIcon->pixmap().size(), QSize(32, 32));
    }
    const QString texts[] = {"完成", "短", QString(40, QChar(u'宽')), "EDF conversion finished without errors"};
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        auto* box = new InformationDialog(nullptr, "提示", text);
        QPointer<InformationDialog> alive(box);
        const int w = box->label->fontMetrics().boundingRect(text).width();
        EXPECT_EQ(box->windowTitle(), "提示");
        EXPECT_EQ(box->label->text(), text);
        if (w <= 80) {
            EXPECT_EQ(box->width(), 187);
            EXPECT_EQ(box->pushButton->pos(), QPoint(50, 70));
        } else {
            EXPECT_EQ(box->label->width(), w + 20);
            EXPECT_EQ(box->width(), w + 127);
            EXPECT_EQ(box->groupBox->width(), w + 127);
            EXPECT_EQ(box->pushButton->pos(), QPoint((w + 127) / 2 - 45, 70));
        }
        // OK: the signal first, then the box closes and deletes itself.
        box->show();
        bool aliveAtSignal = false;
        QObject::connect(box, &InformationDialog::sigMessageOkButtonClick,
                         [&] { aliveAtSignal = alive && alive->isVisible(); });
        QTest::mouseClick(box->pushButton, Qt::LeftButton);
        EXPECT_TRUE(aliveAtSignal);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(alive);
    }
    // A text exactly 200 pixels wide: label 220, box and group box 327, button at x 118.
    const QFontMetrics metrics = InformationDialog(nullptr).label->fontMetrics();
    QString text200;  // a run of one character, then a run of another, as wide as needed
    const QString chars = QStringLiteral("iIl1.mnoWX宽");
    for (QChar a : chars) {
        for (QChar b : chars) {
            for (int n = 1; n <= 100 && text200.isEmpty(); ++n) {
                for (int m = 0; m <= 100; ++m) {
                    const QString t = QString(n, a) + QString(m, b);
                    const int width = metrics.boundingRect(t).width();
                    if (width == 200) text200 = t;
                    if (width >= 200) break;
                }
            }
        }
    }
    ASSERT_FALSE(text200.isEmpty()) << "no test text of 200 pixels in this font";
    InformationDialog* box = new InformationDialog(nullptr, "提示", text200);
    EXPECT_EQ(box->label->width(), 220);
    EXPECT_EQ(box->width(), 327);
    EXPECT_EQ(box->groupBox->width(), 327);
    EXPECT_EQ(box->pushButton->pos(), QPoint(118, 70));
    delete box;

    // A failure far wider than the screen (a reason holding a long path) wraps inside it, the
    // reason first line, the box grown down and its button below the text.
    const QString path = QStringLiteral("/opt/travine/Dest/.") + QString(90, QChar(u'晶')) +
                         QStringLiteral(".converting-4242: File name too long");
    InformationDialog* failure = new InformationDialog(nullptr, "提示", "EDF转换失败：原因：temporary folder " + path);
    const int screenWidth = QGuiApplication::primaryScreen()->availableGeometry().width();
    EXPECT_LE(failure->width(), screenWidth - 40);
    EXPECT_TRUE(failure->label->wordWrap());
    EXPECT_GE(failure->label->height(), failure->label->heightForWidth(failure->label->width()));
    EXPECT_GT(failure->height(), 110);
    EXPECT_GE(failure->pushButton->y(), failure->label->geometry().bottom());
    EXPECT_LE(failure->pushButton->geometry().bottom(), failure->height());
    delete failure;
}

TEST_F(ShellWidgetsTest, StatusBarStartsWithTheUnitOnly) {
    MainStatusBar bar;
    EXPECT_EQ(bar.objectName(), "MainStatusBar");
    EXPECT_EQ(bar.noticeLab->text(), "");
    EXPECT_EQ(bar.posLab->text(), "");
    EXPECT_EQ(bar.contentLab->text(), "");
    EXPECT_EQ(bar.unitLab->text(), "微米");
    bar.setNoticeAndTip("绘制矩形", "请点击第一个点");
    bar.setCursorPos("(1.000,2.000)");
    bar.setNotice("就绪");
    EXPECT_EQ(bar.noticeLab->text(), "就绪");
    EXPECT_EQ(bar.contentLab->text(), "请点击第一个点");
    EXPECT_EQ(bar.posLab->text(), "(1.000,2.000)");
    EXPECT_EQ(bar.unitLab->text(), "微米");
}

// The line fits any width down to a small screen's: the labels keep their order inside the bar,
// the unit stays whole, and a text longer than its label is cut with "…" (the whole text kept).
TEST_F(ShellWidgetsTest, StatusBarShrinksWithItsWindowAndCutsLongTexts) {
    MainStatusBar bar;
    const QString longNotice = QString("工件台未到达目标位置 ").repeated(8);
    bar.setNoticeAndTip(longNotice, "[Center=(12.345,67.890)]");
    bar.setCursorPos("[(123456.789,-98765.432)]");
    EXPECT_LE(bar.minimumSizeHint().width(), 300);
    for (const int width : {1920, 1024, 600}) {
        SCOPED_TRACE(width);
        bar.resize(width, 22);
        bar.show();
        QCoreApplication::processEvents();
        int right = 0;
        for (QLabel* l : {bar.noticeLab, bar.posLab, bar.contentLab, bar.unitLab}) {
            SCOPED_TRACE(l->objectName().toStdString());
            EXPECT_TRUE(bar.rect().contains(l->geometry()));
            EXPECT_GE(l->x(), right);
            right = l->geometry().right();
        }
        EXPECT_GE(bar.unitLab->width(), bar.unitLab->fontMetrics().horizontalAdvance("微米"));
        auto* notice = static_cast<ElidedLabel*>(bar.noticeLab);
        EXPECT_TRUE(notice->shownText().endsWith("…")) << notice->shownText().toStdString();
        EXPECT_LE(notice->fontMetrics().horizontalAdvance(notice->shownText()), notice->contentsRect().width());
        EXPECT_EQ(notice->text(), longNotice);
    }
    bar.resize(1920, 22);
    bar.setNotice("就绪");
    QCoreApplication::processEvents();
    EXPECT_EQ(static_cast<ElidedLabel*>(bar.noticeLab)->shownText(), "就绪");
}

// The ring is drawn: the largest dot (radius 5) sits on place step mod 20 and moves one place on
// with each paint; the smallest (0.5) trails it.
TEST_F(ShellWidgetsTest, LoadingWidgetDrawsTheRingAndAdvances) {
    LoadingWidget loading;
    loading.resize(100, 100);
    QResizeEvent resize(QSize(100, 100), QSize());
    QApplication::sendEvent(&loading, &resize);
    ASSERT_EQ(loading.m_dotRadii.size(), 20);
    EXPECT_FLOAT_EQ(loading.m_fRingRadius, 44.0f);
    EXPECT_FLOAT_EQ(loading.m_dotRadii.first(), 5.0f);
    EXPECT_FLOAT_EQ(loading.m_dotRadii.last(), 0.5f);
    EXPECT_NEAR(loading.m_dotCentres[0].x(), 94.0, 1e-4);
    EXPECT_NEAR(loading.m_dotCentres[0].y(), 50.0, 1e-4);
    EXPECT_NEAR(loading.m_dotCentres[5].x(), 50.0, 1e-4);  // a quarter turn on, below the centre
    EXPECT_NEAR(loading.m_dotCentres[5].y(), 94.0, 1e-4);

    const QColor dot(49, 177, 190);
    auto render = [&] {
        QImage image(100, 100, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        loading.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    };
    // A pixel 3.5 px from a centre, towards the ring's middle, is covered only by a large dot.
    auto largeAt = [&](const QImage& image, int place) {
        const QPointF c = loading.m_dotCentres[place];
        const QPointF towards = (QPointF(50, 50) - c) / 44.0 * 3.5;
        return image.pixelColor((c + towards).toPoint()).rgb() == dot.rgb();
    };
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        EXPECT_EQ(loading.m_iStep, step);
        const QImage image = render();
        EXPECT_TRUE(largeAt(image, step));
        EXPECT_FALSE(largeAt(image, step + 1));
        EXPECT_EQ(image.pixelColor(loading.m_dotCentres[step + 1].toPoint()).alpha() > 0, true);  // smallest dot
        EXPECT_EQ(image.pixelColor(50, 50).alpha(), 0);
    }

    loading.start();
    EXPECT_TRUE(loading.m_timer.isActive());
    EXPECT_EQ(loading.m_timer.interval(), 50);
    loading.stop();
    EXPECT_FALSE(loading.m_timer.isActive());
    EXPECT_TRUE(loading.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(loading.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(loading.minimumSize(), QSize(100, 100));
}

TEST_F(ShellWidgetsTest, AboutBoxShowsTheVersion) {
    AboutDialog about;
    EXPECT_EQ(about.windowTitle(), "关于Travine");
    EXPECT_EQ(about.label_version->text(), "软件版本: 1.5.0.702");
    EXPECT_EQ(about.label_name->text(), "软件名称: Travine");
    ASSERT_FALSE(about.label_logo->pixmap().isNull());
    EXPECT_EQ(about.label_logo->pixmap().size(), QSize(60, 60));
    EXPECT_EQ(about.size(), QSize(450, 200));
    about.show();
    QTest::mouseClick(about.OkBtm, Qt::LeftButton);
    EXPECT_EQ(about.result(), 1);
    EXPECT_FALSE(about.isVisible());
}

TEST_F(ShellWidgetsTest, TitleBarFollowsItsWindow) {
    QWidget window;
    window.resize(600, 300);
    auto* bar = new TitleBar(&window);
    window.installEventFilter(bar);
    window.show();
    EXPECT_EQ(bar->minBtn->objectName(), "minimizeButton");
    EXPECT_EQ(bar->maxBtn->objectName(), "maximizeButton");
    EXPECT_EQ(bar->closeBtn->objectName(), "closeButton");
    EXPECT_EQ(bar->height(), 30);

    window.setWindowTitle("刻写场图像");
    EXPECT_EQ(bar->titleLabel()->text(), "刻写场图像");
    bar->iconLabel()->resize(16, 16);
    window.setWindowIcon(QIcon(":/icon/res/icon/TraVine.ico"));
    EXPECT_FALSE(bar->iconLabel()->pixmap().isNull());

    window.resize(640, 300);
    QApplication::processEvents();
    EXPECT_EQ(bar->maxBtn->property("maximizeProperty").toString(), "maximize");
    EXPECT_EQ(bar->maxBtn->toolTip(), "Maximize");
    EXPECT_EQ(bar->horizontalWidget->width(), 640 - 5);

    QTest::mouseDClick(bar, Qt::LeftButton);
    EXPECT_TRUE(window.isMaximized());
    QTest::mouseClick(bar->maxBtn, Qt::LeftButton);
    EXPECT_FALSE(window.isMaximized());
    QTest::mouseClick(bar->closeBtn, Qt::LeftButton);
    EXPECT_FALSE(window.isVisible());
}

TEST_F(ShellWidgetsTest, EveryNamedIconLoads) {
    const char* const names[] = {
        "TraVine.ico", "app.jpg", "beamClose.jpg", "beamOpen.jpg", "cell_group.jpg", "cell_mgr.jpg",
        "cell_too6.jpg", "cif.jpg", "close.png", "copy.jpg", "cur00001.cur", "cut.jpg", "database_sref.png",
        "delete.jpg", "gds.jpg", "hwcontro2.jpg", "hwcontro3.jpg", "hwcontro4.jpg", "hwcontro5.jpg",
        "hwcontro6.jpg", "hwcontro7.jpg", "hwcontro8.jpg", "max.png", "min.png", "new.jpg", "open.jpg",
        "post.jpg", "quote.jpg", "save.jpg", "semInner.jpg", "semOuter.jpg", "StageStop.bmp", "toolbar21.jpg",
        "toolbar22.jpg", "toolbar23.jpg", "toolbar24.jpg", "toolbar25.jpg", "toolbar26.jpg", "toolbar27.jpg",
        "toolbar28.jpg", "toolbar31.jpg", "toolbar32.jpg", "toolbar33.jpg", "toolbar34.jpg", "toolbar35.jpg",
        "toolbar36.jpg", "toolbar37.jpg", "toolbar_img_clear.ico", "toolbar_img_sync.ico", "transfor3.jpg",
        "transfor4.jpg", "transfor5.jpg", "view_too1.jpg", "view_too2.jpg", "view_too3.jpg", "view_too4.jpg",
        "view_too5.jpg", "view_too6.jpg", "view_too7.jpg", "view_too8.jpg", "view_too9.jpg", "view_too10.jpg",
        "view_too11.jpg", "zoomin.cur", "zoomout.cur",
    };
    for (const char* name : names) {
        const QString path = QStringLiteral(":/icon/res/icon/") + QLatin1String(name);
        const QImage image(path);
        EXPECT_FALSE(image.isNull()) << name;
        EXPECT_EQ(image.size(), QSize(32, 32)) << name;
        EXPECT_FALSE(QIcon(path).pixmap(16, 16).isNull()) << name;
    }
}

}  // namespace
