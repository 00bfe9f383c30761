// The main window's menus and toolbars on the started kernel with mockrig's peers: titles and
// icons, what shows for which active window, the command states, the machine buttons, and the
// work the actions do. Windows are activated for real in the MDI area.
#include "DrawCommandsFixture.h"

#include "PeerHost.h"
#include "calibration/CreateTargetFieldPanel.h"
#include "calibration/LineScanPanel.h"
#include "calibration/MarkFieldManage.h"
#include "editor/DatabaseWidget.h"
#include "interface/MarkFieldInterface.h"
#include "interface/StageControlInterface.h"
#include "jobs/TrvTaskManagement.h"
#include "shell/AboutDialog.h"
#include "shell/GlobalManager.h"
#include "shell/Menus.h"
#include "shell/ToolBars.h"
#include "stage/KDT105StageControl.h"
#include "stage/StageControlMgr.h"
#include "SimulatedStage.h"
#include "GalilTcpServer.h"

#include <QDir>
#include <QImageReader>
#include <QMenuBar>
#include <QPainter>
#include <QStatusBar>
#include <QStandardItemModel>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace drawtest;

// The titles are compared as whole strings and in this order, so mnemonics and blanks count: "块 "
// ends in a space. The same strings serve as keys for menu(), so a renamed menu has to change here
// and at each lookup.
const char* const kTitles[] = {"文件(F)", "编辑(&E)", "视图",       "绘制",       "修改",       "块 ",        "工具",
                               "格式转换", "窗口",     "标记场(&M)", "扫描(&S)", "刻写场(&W)", "刻写场校准", "帮助(&H)"};

// Every icon of the menus and toolbars by its action's text (the beam and SEM icons apart).
const std::map<QString, QString> kIcons = {
    {"新建", "app.jpg"},           {"打开", "open.jpg"},
    {"保存", "save.jpg"},          {"保存为标记", "save.jpg"},
    {"导入CIF文件", "cif.jpg"},    {"导入GDSII文件", "gds.jpg"},
    {"EDF文件转CIF文件", "transfor5.jpg"}, {"EDF文件转GDSII文件", "transfor5.jpg"},
    {"取消操作", "view_too10.jpg"}, {"重复操作", "view_too11.jpg"},
    {"复制", "copy.jpg"},          {"粘贴", "post.jpg"},
    {"剪切", "cut.jpg"},           {"显示平移", "toolbar21.jpg"},
    {"显示窗口", "toolbar22.jpg"}, {"动态缩放  ", "toolbar23.jpg"},
    {"动态缩放 ", "toolbar23.jpg"}, {"显示放大", "toolbar24.jpg"},
    {"显示缩小", "toolbar25.jpg"}, {"显示全部", "toolbar26.jpg"},
    {"显示回溯", "toolbar27.jpg"}, {"重绘", "toolbar28.jpg"},
    {"图像同步", "toolbar_img_sync.ico"}, {"图像清除", "toolbar_img_clear.ico"},
    {"直线", "view_too1.jpg"},     {"矩形", "view_too3.jpg"},
    {"圆 ", "view_too4.jpg"},      {"扇形", "view_too7.jpg"},
    {"椭圆", "view_too5.jpg"},     {"折线", "view_too2.jpg"},
    {"多边形 ", "view_too8.jpg"},  {"圆环", "view_too6.jpg"},
    {"点 ", "view_too9.jpg"},      {"拾取", "toolbar31.jpg"},
    {"移动", "toolbar32.jpg"},     {"旋转", "toolbar33.jpg"},
    {"缩放", "toolbar34.jpg"},     {"镜像", "toolbar35.jpg"},
    {"属性  ", "toolbar36.jpg"},   {"属性 ", "toolbar36.jpg"},
    {"删除", "toolbar37.jpg"},     {"新建块 ", "new.jpg"},
    {"删除块 ", "delete.jpg"},     {"块管理 ", "cell_mgr.jpg"},
    {"块引用 ", "quote.jpg"},      {"组合", "cell_group.jpg"},
    {"打散", "cell_too6.jpg"},     {"设置转换规则", "transfor3.jpg"},
    {"开始转换 ", "transfor4.jpg"}, {"当前标记(&C)", "hwcontro3.jpg"},
    {"上一标记(&P)", "hwcontro2.jpg"}, {"下一标记(&N)", "hwcontro4.jpg"},
    {"所有标记(&A)", "hwcontro5.jpg"}, {"单次扫描(&S)", "hwcontro6.jpg"},
    {"连续扫描(&C)", "hwcontro7.jpg"}, {"停止扫描(&N)", "hwcontro8.jpg"},
    {"寻找标记(&B)", "cur00001.cur"}, {"任意曲线曝光", "database_sref.png"},
    {"停止所有电机", "StageStop.bmp"},
};

// The keys are action texts and blanks count: "动态缩放  " with two spaces is another key than "动态缩放 "
// with one. The sequences are expected only on actions that a menu owns; a toolbar button with the
// same text must have none.
const std::map<QString, QString> kShortcuts = {
    {"新建", "Ctrl+N"},      {"打开", "Ctrl+O"},      {"保存", "Ctrl+S"},       {"保存为标记", "Ctrl+F"},
    {"打印", "Ctrl+P"},      {"取消操作", "Ctrl+Z"},  {"复制", "Ctrl+C"},       {"粘贴", "Ctrl+V"},
    {"剪切", "Ctrl+X"},      {"显示平移", "Ctrl+M"},  {"显示窗口", "Ctrl+W"},   {"动态缩放  ", "Ctrl+D"},
    {"显示放大", "Ctrl+Up"}, {"显示缩小", "Ctrl+Down"}, {"显示全部", "Ctrl+Right"}, {"显示回溯", "Ctrl+Left"},
    {"删除", "Delete"},
};

// Expected and actual icons both pass through the same 24x24 size and the same pixel format, so
// two results can be compared with == on their pixels, whatever size the source picture has.
QImage Rendered(const QIcon& icon) {
    return icon.pixmap(QSize(24, 24)).toImage().convertToFormat(QImage::Format_ARGB32);
}

// A name that is not in the resources yields a null image rather than an error, so a caller has to
// rule that out before it compares.
QImage Resource(const QString& name) { return Rendered(QIcon(":/icon/res/icon/" + name)); }

class MenusToolBarsTest : public DrawCommandsTest {
protected:
    // Matches the whole title. When nothing matches it records a failure and returns null without
    // ending the test, so a caller that uses the result directly would then crash on the null
    // pointer.
    QMenu* menu(const QString& title) const {
        for (QAction* a : window->menuBar()->actions())
            if (a->menu() && a->menu()->title() == title) return a->menu();
        ADD_FAILURE() << "no menu " << title.toStdString();
        return nullptr;
    }
    // A menu that applies to the active window: enabled (menus never hide).
    bool menuShown(const QString& title) const {
        // Visibility is an expectation made on each call, while the enabled state is the answer. A
        // hidden menu therefore fails the test even when the caller expects the menu not to apply.
        EXPECT_TRUE(menu(title)->menuAction()->isVisible()) << title.toStdString();
        return menu(title)->menuAction()->isEnabled();
    }
    // Where each menu title stands in the bar, and each entry in the File menu.
    std::vector<QRect> places() const {
        std::vector<QRect> out;
        for (QAction* a : window->menuBar()->actions()) out.push_back(window->menuBar()->actionGeometry(a));
        QMenu* file = menu("文件(F)");
        // The File menu is not popped up here, so it is polished and given its size by hand before
        // its entries are asked for their rectangles.
        file->ensurePolished();
        file->adjustSize();
        for (QAction* a : file->actions()) out.push_back(file->actionGeometry(a));
        return out;
    }
    // The entry of the menu (or of one of its sub-menus) with the text.
    static QAction* entry(QMenu* m, const QString& text) {
        // Depth first, and the text is compared before the sub-menu is entered, so a sub-menu's
        // own title can be the match and the first of several equal texts wins. No match gives
        // null with no failure recorded; the overload that takes a title adds that check.
        for (QAction* a : m->actions()) {
            if (a->text() == text) return a;
            if (a->menu())
                if (QAction* inner = entry(a->menu(), text)) return inner;
        }
        return nullptr;
    }
    // Looks only in menus of the main window's bar. A menu built separately, such as the fresh
    // File menu in the module test, has to use the overload that takes a pointer. The null check
    // does not stop the test.
    QAction* entry(const QString& title, const QString& text) const {
        QAction* a = entry(menu(title), text);
        EXPECT_NE(a, nullptr) << text.toStdString();
        return a;
    }
    // The class of the toolbar is the key: findChild searches the main window's whole object tree
    // and returns one object of that type, or null, which is recorded as a failure but still
    // returned.
    template <typename Bar>
    Bar* bar() const {
        auto* b = window->findChild<Bar*>();
        EXPECT_NE(b, nullptr);
        return b;
    }
    // Takes the bar as a parameter and uses no fixture state, so it also works on a ToolBarGlobal
    // that is not in the main window. Trailing blanks in the text count, as in "圆 ".
    static QAction* button(QToolBar* b, const QString& text) {
        for (QAction* a : b->actions())
            if (a->text() == text) return a;
        ADD_FAILURE() << "no button " << text.toStdString();
        return nullptr;
    }
    // A window of the module in the area, made active.
    MyMdiWindow* moduleWindow(const QString& module) {
        auto* w = new MyMdiWindow;
        w->setAttribute(Qt::WA_DeleteOnClose);
        // The module name and the connection to FuncModuleMgr must both be in place before the
        // window is added and activated, otherwise the first activation would go unreported or
        // carry no module name.
        w->m_strFuncModule = module;
        QObject::connect(w, &MyMdiWindow::funcModuleChanged, FuncModuleMgr::instance(),
                         &FuncModuleMgr::funcModuleChanged);
        w->setWidget(new QWidget);
        window->mdiArea()->addSubWindow(w);
        w->show();
        activate(w);
        return w;
    }
    // The events are processed before returning, so that what follows from the activation has
    // reached the menus and toolbars when the caller checks them.
    void activate(QMdiSubWindow* w) const {
        window->mdiArea()->setActiveSubWindow(w);
        QCoreApplication::processEvents();
    }
    // Does nothing and reports nothing when no tool window has the module name, so a misspelt name
    // leaves the previous window active.
    void activateTool(const char* module) const {
        for (int i = 0; i < TravineMain::kToolWindowCount; ++i)
            if (window->toolWindow(i)->m_strFuncModule == QLatin1String(module)) activate(window->toolWindow(i));
    }
    // Activates a window of the module: a real drawing, a tool window, or a module window.
    void activateModule(const QString& module) {
        // The order decides what is opened: "draw" gets a real drawing, a name that a tool window
        // carries activates that existing window, and the rest get an empty window. The first and
        // last cases open another window on each call, while tool windows are reused.
        if (module == "draw") {
            newDrawing();
            return;
        }
        for (int i = 0; i < TravineMain::kToolWindowCount; ++i)
            if (window->toolWindow(i)->m_strFuncModule == module) return activate(window->toolWindow(i));
        moduleWindow(module);
    }
    int topLevelCount(const char* className) const {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets()) n += w->inherits(className) && w->isVisible();
        return n;
    }
};

// ---- the bar, the icons and the shortcuts ----

TEST_F(MenusToolBarsTest, FourteenTitlesInOrderAndEveryIconIsItsResourcePicture) {
    QStringList titles;
    for (QAction* a : window->menuBar()->actions()) titles << a->text();
    QStringList expected;
    for (const char* t : kTitles) expected << QString::fromUtf8(t);
    EXPECT_EQ(titles, expected);

    std::vector<QAction*> actions;
    // findChildren searches recursively, so the entries of sub-menus are collected as well as
    // those of the top menus.
    for (QMenu* m : window->menuBar()->findChildren<QMenu*>())
        for (QAction* a : m->actions()) actions.push_back(a);
    // The global bar is left out because its beam and SEM icons change with the settings and have
    // no fixed picture in the table. Its stop button is compared separately at the end.
    for (QToolBar* b : window->findChildren<QToolBar*>())
        if (!qobject_cast<ToolBarGlobal*>(b))
            for (QAction* a : b->actions()) actions.push_back(a);
    int withIcon = 0;
    for (QAction* a : actions) {
        // Separators and the titles of sub-menus are no commands, so neither table speaks of them.
        if (a->isSeparator() || a->menu()) continue;
        SCOPED_TRACE(a->text().toStdString());
        // An action that is missing from the table must have no icon at all, so an icon added to a
        // menu or toolbar needs an entry in kIcons as well.
        const auto icon = kIcons.find(a->text());
        if (icon == kIcons.end()) {
            EXPECT_TRUE(a->icon().isNull());
        } else {
            const QImage want = Resource(icon->second);
            // Without this check a misspelt file name would give a null image on both sides, and
            // two null images compare equal.
            ASSERT_FALSE(want.isNull());
            EXPECT_EQ(Rendered(a->icon()), want);
            ++withIcon;
        }
        const auto shortcut = kShortcuts.find(a->text());
        // The action's parent tells a menu entry from a toolbar button. For 复制 the menu entry must
        // have Ctrl+C and a button of that text an empty sequence: Qt treats one sequence on two
        // active actions as ambiguous and triggers neither.
        const bool inMenu = qobject_cast<QMenu*>(a->parent()) != nullptr;
        EXPECT_EQ(a->shortcut(), QKeySequence(shortcut != kShortcuts.end() && inMenu ? shortcut->second : QString()));
    }
    // Guards against the loop passing with nothing compared, for instance when no action was
    // collected.
    EXPECT_GT(withIcon, 0);
    auto* global = bar<ToolBarGlobal>();
    EXPECT_EQ(Rendered(button(global, "停止所有电机")->icon()), Resource("StageStop.bmp"));
}

TEST_F(MenusToolBarsTest, EveryIconLoadsAndNoTwoAreTheSamePicture) {
    QDir folder(QStringLiteral(":/icon/res/icon"));
    const QStringList names = folder.entryList(QDir::Files, QDir::Name);
    // A resource folder that was not linked in lists as empty, and the loops below would then pass
    // without having looked at a picture.
    ASSERT_GE(names.size(), 60);
    std::vector<std::pair<QString, QImage>> pictures;
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        QImageReader reader(folder.filePath(name));
        // The format is read from the file's bytes and not from its suffix, so a picture whose
        // suffix names another format still loads.
        reader.setDecideFormatFromContent(true);
        const QImage image = reader.read();
        ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
        EXPECT_FALSE(QIcon(folder.filePath(name)).pixmap(QSize(24, 24)).isNull());
        // On white, as the toolbar shows them.
        QImage flat(32, 32, QImage::Format_ARGB32);
        // The fill is also needed because a new QImage starts with undefined pixels, which would
        // show through transparent parts and make the comparison random.
        flat.fill(Qt::white);
        // Pictures of different sizes are stretched to one 32x32 grid so they can be compared
        // pixel by pixel. The painter is a temporary and ends with this statement, before the
        // image is copied into the list.
        QPainter(&flat).drawImage(QRect(0, 0, 32, 32), image);
        pictures.emplace_back(name, flat);
    }
    // Two pictures count as the same when fewer than 20 of their 1024 pixels differ visibly
    // (JPEG noise apart).
    for (size_t i = 0; i < pictures.size(); ++i)
        for (size_t j = i + 1; j < pictures.size(); ++j) {
            int differing = 0;
            for (int y = 0; y < 32; ++y)
                for (int x = 0; x < 32; ++x) {
                    const QColor a = pictures[i].second.pixelColor(x, y);
                    const QColor b = pictures[j].second.pixelColor(x, y);
                    // The comparison binds tighter than +=, so each pixel adds 0 or 1. Channel
                    // differences of 40, 30 and 20 sum to 90 and do not count; 40, 40 and 20 sum
                    // to 100 and do.
                    differing += std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
                                     std::abs(a.blue() - b.blue()) > 96;
                }
            EXPECT_GE(differing, 20) << pictures[i].first.toStdString() << " and " << pictures[j].first.toStdString()
                                     << " are the same picture";
        }
}

// ---- menus and the active window ----

TEST_F(MenusToolBarsTest, MenusFollowTheActiveWindowsModule) {
    const QStringList drawMenus = {"块 ", "绘制", "编辑(&E)", "修改", "工具", "格式转换"};
    // "另存为..." is in the list so that its visibility is checked with the others, but expectEntries
    // expects it to be disabled even while a drawing is active.
    const QStringList fileDrawEntries = {"保存", "另存为...", "保存为标记", "导入BMP文件", "打印", "打印预览", "打印设置..."};
    const QStringList viewEntries = {"显示平移", "显示窗口", "动态缩放  ", "显示放大", "显示缩小", "显示全部",
                                     "显示回溯", "重绘", "图像同步", "图像清除"};
    const QStringList databaseEntries = {"Database导入TRV文件", "Database导入CIF文件", "Database导入GDS文件"};
    const QStringList markEntries = {"当前标记(&C)", "上一标记(&P)", "下一标记(&N)", "所有标记(&A)"};
    const QStringList scanEntries = {"单次扫描(&S)", "连续扫描(&C)", "停止扫描(&N)", "自动获取标志(&A)...",
                                     "计算标记位置(&U)...", "图像调整", "扫描速度设置"};
    // Both lambdas take the expected state as a flag, so the same list of texts serves the step
    // that enables it and the one that greys it.
    auto expectMenus = [&](const QStringList& titles, bool shown) {
        for (const QString& t : titles) EXPECT_EQ(menuShown(t), shown) << t.toStdString();
    };
    // Entries that apply are enabled, the others greyed; none hides.
    auto expectEntries = [&](const char* title, const QStringList& texts, bool shown) {
        for (const QString& t : texts) {
            EXPECT_TRUE(entry(title, t)->isVisible()) << t.toStdString();
            EXPECT_EQ(entry(title, t)->isEnabled(), shown && t != "另存为...") << t.toStdString();
        }
    };
    // The menus stay where they are: 窗口 does not jump, the same place in 文件 is the same entry.
    const std::vector<QRect> startPlaces = places();


    // The steps share one main window and run in the listed order, so each check sees the state
    // left by leaving the previous module and entering its own. Reordering them can change what a
    // step has to expect.
    struct Step {
        const char* module;
        std::function<void()> check;
    };
    const std::vector<Step> steps = {
        {"draw",
         [&] {
             expectMenus(drawMenus, true);
             expectEntries("文件(F)", fileDrawEntries, true);
             expectEntries("视图", viewEntries, true);
             expectMenus({"标记场(&M)", "扫描(&S)", "刻写场(&W)"}, false);
         }},
        {"signfield",
         [&] {
             expectMenus(drawMenus, false);
             expectEntries("文件(F)", fileDrawEntries, false);
             expectEntries("视图", viewEntries, false);
             // The Scan menu applies to the mark list and to the image, but with opposite halves:
             // here the four mark entries are enabled and the scan entries greyed, and for
             // markFieldImage it is the other way round.
             expectMenus({"标记场(&M)", "扫描(&S)"}, true);
             expectEntries("扫描(&S)", markEntries, true);
             expectEntries("扫描(&S)", scanEntries, false);
             expectEntries("文件(F)", {"新建图像(&I)", "打开图像(&P)..."}, true);
             expectEntries("文件(F)", {"关闭图像(&C)", "保存图像(&V)..."}, false);
         }},
        // The mark library follows the list: the list's deactivation comes after the library's
        // activation and leaves the two image entries.
        {"sign", [&] { expectEntries("文件(F)", {"新建图像(&I)", "打开图像(&P)..."}, true); }},
        {"markFieldImage",
         [&] {
             expectMenus({"标记场(&M)"}, false);
             expectMenus({"扫描(&S)"}, true);
             expectEntries("扫描(&S)", markEntries, false);
             expectEntries("扫描(&S)", scanEntries, true);
             expectEntries("文件(F)", {"关闭图像(&C)", "保存图像(&V)..."}, true);
         }},
        {"scanField",
         [&] {
             expectMenus({"刻写场(&W)"}, true);
             expectMenus({"扫描(&S)", "标记场(&M)"}, false);
             expectEntries("文件(F)", {"关闭图像(&C)", "保存图像(&V)..."}, false);
         }},
        {"calibrateField", [&] { expectMenus({"标记场(&M)", "扫描(&S)"}, true); }},
        {"sem",
         [&] {
             // Leaving for the sem window must also take back the new and open image entries,
             // which the signfield and sign steps found enabled.
             expectMenus({"刻写场(&W)", "标记场(&M)", "扫描(&S)"}, false);
             expectEntries("文件(F)", {"新建图像(&I)", "打开图像(&P)..."}, false);
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.module);
        activateModule(step.module);
        step.check();
        // Compares the rectangles exactly, so an entry that is hidden, or a text that grows and
        // pushes its neighbours, fails here even if the enabled states are right.
        EXPECT_EQ(places(), startPlaces);
    }
    // Menus the modules never touch.
    expectMenus({"文件(F)", "视图", "窗口", "刻写场校准", "帮助(&H)"}, true);

    // The design-library imports show until a window of a module other than the drawing, mark
    // and image modules is activated; nothing brings them back. (The main window's own File
    // menu lost them while the start-up activated its tool windows.)
    MenuFile fresh("文件(F)", nullptr, window.get());
    // Gives one digit per import entry in the order of databaseEntries, so "111" means all three
    // are enabled. It reads the separate menu, not the one in the bar.
    auto imports = [&] {
        std::string shown;
        for (const QString& t : databaseEntries) shown += entry(&fresh, t)->isEnabled() ? '1' : '0';
        return shown;
    };
    // The order of the rows is the point of the test. "draw" and "signfield" stand in it twice:
    // before "sem" they leave "111", after it they find "000" and do not restore it.
    const std::pair<const char*, const char*> imported[] = {
        {"draw", "111"}, {"signfield", "111"}, {"sign", "111"}, {"markFieldImage", "111"},
        {"calibrateField", "111"}, {"sem", "000"}, {"draw", "000"}, {"signfield", "000"},
    };
    // The starting value has to be checked before the first activation, since afterwards a wrong
    // start could not be told from a change made by a module.
    EXPECT_EQ(imports(), "111");
    for (const auto& [module, shown] : imported) {
        SCOPED_TRACE(module);
        activateModule(module);
        EXPECT_EQ(imports(), shown);
    }
}

TEST_F(MenusToolBarsTest, ToolBarsFollowTheActiveWindowsModule) {
    auto* file = bar<ToolBarFile>();
    auto* sign = bar<ToolBarSignField>();
    const std::vector<QToolBar*> drawBars = {bar<ToolBarDraw>(), bar<ToolBarModify>(), bar<ToolBarView>(),
                                             bar<ToobarChunk>(), bar<ToolBarConvert>()};
    // Every toolbar and button keeps its place; what does not apply to the active window is
    // greyed (the copy, paste and cut buttons follow their command states besides).
    auto drawBarsShown = [&](bool shown) {
        // Tests the enabled state of the toolbar itself, which is separate from that of its
        // buttons: a greyed bar can hold actions that are enabled on their own.
        for (QToolBar* b : drawBars) {
            EXPECT_TRUE(b->isVisible()) << b->metaObject()->className();
            EXPECT_EQ(b->isEnabled(), shown) << b->metaObject()->className();
        }
        for (const char* t : {"复制", "粘贴", "剪切"}) {
            EXPECT_TRUE(button(file, t)->isVisible()) << t;
            // With a drawing in front nothing is demanded of these three buttons, because their
            // state then depends on the drawing. Only the greyed case has a fixed answer.
            if (!shown) {
                EXPECT_FALSE(button(file, t)->isEnabled()) << t;
            }
        }
        EXPECT_TRUE(file->isVisible());
    };
    // Gives one digit per button from left to right, with separators skipped. The first four
    // digits go with the mark list and library and the last four with the image, so "11110000" and
    // "00001111" complement each other.
    auto signButtons = [&] {
        std::string shown;
        for (QAction* a : sign->actions())
            if (!a->isSeparator()) {
                EXPECT_TRUE(a->isVisible());
                shown += a->isEnabled() ? '1' : '0';
            }
        EXPECT_TRUE(sign->isVisible());
        return shown;
    };

    activateModule("draw");
    drawBarsShown(true);
    EXPECT_EQ(signButtons(), "00000000");
    // A deactivation of the drawing alone changes nothing.
    emit FuncModuleMgr::instance()->signalFuncModuleChanged(QEvent::WindowDeactivate, "draw");
    // The activation of the next window is what greys the bars, not the drawing's own
    // deactivation. That keeps them usable when the drawing loses its active state and no other
    // module takes over.
    drawBarsShown(true);

    const std::pair<const char*, const char*> cases[] = {
        {"calibrateField", "11111111"}, {"signfield", "11110000"}, {"sign", "11110000"},
        {"markFieldImage", "00001111"}, {"sem", "00000000"},
    };
    for (const auto& [module, buttons] : cases) {
        SCOPED_TRACE(module);
        activateModule(module);
        EXPECT_EQ(signButtons(), buttons);
        drawBarsShown(false);
    }
    activateModule("draw");
    drawBarsShown(true);
}

TEST_F(MenusToolBarsTest, CalibrationEntriesOpenCalibrationWindowsThatTheBarsFollow) {
    // The number is the calibration kind that GlobalManager must report after the entry was
    // chosen: 1 for the main field and 0 for the subfield.
    const std::pair<const char*, int> entries[] = {{"主场校准", 1}, {"子场校准", 0}};
    QStringList texts;
    for (QAction* a : menu("刻写场校准")->actions()) texts << a->text();
    EXPECT_EQ(texts, QStringList({"主场校准", "子场校准"}));
    for (const auto& [text, kind] : entries) {
        SCOPED_TRACE(text);
        entry("刻写场校准", text)->trigger();
        // The new window's activation has to be handled before the kind, the active window and the
        // bars are read.
        QCoreApplication::processEvents();
        EXPECT_EQ(GlobalManager::instance()->calibrateKind(), kind);
        auto* active = qobject_cast<MyMdiWindow*>(window->mdiArea()->activeSubWindow());
        ASSERT_NE(active, nullptr);
        EXPECT_EQ(active->m_strFuncModule, "calibrateField");
        EXPECT_TRUE(menuShown("标记场(&M)"));
        EXPECT_TRUE(entry("扫描(&S)", "单次扫描(&S)")->isEnabled());
        // The menu and the toolbar differ here: the Scan menu leaves its mark entries greyed for a
        // calibration window, while the mark toolbar enables all its buttons.
        EXPECT_FALSE(entry("扫描(&S)", "当前标记(&C)")->isEnabled());
        for (QAction* a : bar<ToolBarSignField>()->actions()) EXPECT_TRUE(a->isEnabled());
        EXPECT_FALSE(bar<ToolBarDraw>()->isEnabled());
    }
}

// ---- command states ----

TEST_F(MenusToolBarsTest, CommandStatesWithoutAndWithADrawingWindow) {
    // Right after the start: the buttons wait for their first refresh.
    auto* draw = bar<ToolBarDraw>();
    auto* view = bar<ToolBarView>();
    auto* file = bar<ToolBarFile>();
    auto* chunk = bar<ToobarChunk>();
    auto* modify = bar<ToolBarModify>();
    // Reads the actions' own flags, one digit per button without separators. It says nothing about
    // whether the toolbar around them is greyed.
    auto enabled = [](QToolBar* b) {
        std::string s;
        for (QAction* a : b->actions())
            if (!a->isSeparator()) s += a->isEnabled() ? '1' : '0';
        return s;
    };
    EXPECT_EQ(enabled(draw), "00000000011");
    EXPECT_EQ(enabled(view), "0000000100");
    EXPECT_EQ(enabled(chunk), "000000");
    EXPECT_EQ(enabled(modify), "0000011");
    EXPECT_EQ(enabled(file), "111111000");
    // Read before the test shortens the interval. With a whole second between refreshes the states
    // above are still those of the start.
    EXPECT_EQ(window->toolbarRefreshInterval(), 1000);

    // No drawing window: the Edit menu opens with nothing enabled; paste follows the copy board.
    // Select-all and save-as have no effect and stay disabled, also once the menu closes again.
    QMenu* edit = menu("编辑(&E)");
    // The signal is emitted by hand, which runs the slots that refresh the entries without popping
    // up a menu that would wait for input.
    emit edit->aboutToShow();
    auto editStates = [&] {
        std::string s;
        for (QAction* a : edit->actions()) s += a->isEnabled() ? '1' : '0';
        return s;
    };
    EXPECT_EQ(editStates(), "000000");
    emit edit->aboutToHide();
    // Closing the menu enables the entries again because Qt does not fire the shortcut of a
    // disabled action. If the states from the last opening stayed, Ctrl+Z or Ctrl+C would be dead
    // until the menu was opened again.
    EXPECT_EQ(editStates(), "110111");
    emit edit->aboutToShow();
    EXPECT_FALSE(entry("文件(F)", "另存为...")->isEnabled());
    // A refresh without a drawing window must leave the buttons in their starting states rather
    // than enable them.
    window->UpdateToolbarState();
    EXPECT_EQ(enabled(draw), "00000000011");
    EXPECT_EQ(enabled(file), "111111000");

    CellTabWidget* canvas = newDrawing();
    ASSERT_NE(canvas, nullptr);
    // The timer refreshes the toolbars from the drawing's states.
    window->setToolbarRefreshInterval(20);
    // Polls until a timer tick has set all eleven buttons. The checks on the other bars follow at
    // once, as they expect the same tick to have updated them.
    ASSERT_TRUE(QTest::qWaitFor([&] { return enabled(draw) == "11111111111"; }, kWaitMs));
    EXPECT_EQ(enabled(view), "1111111111");
    EXPECT_EQ(enabled(chunk), "111111");
    // Nothing selected: move, rotate, scale and mirror stay off.
    EXPECT_EQ(enabled(modify), "1000011");
    // The view menu's entries follow the same states when it opens.
    QMenu* viewMenu = menu("视图");
    // Everything is switched off first, so an entry found enabled afterwards can only have been
    // enabled by the slots of aboutToShow.
    for (QAction* a : viewMenu->actions()) a->setEnabled(false);
    emit viewMenu->aboutToShow();
    EXPECT_TRUE(entry("视图", "显示平移")->isEnabled());
    EXPECT_TRUE(entry("视图", "图像清除")->isEnabled());
    EXPECT_FALSE(entry("视图", "工具条 ")->isEnabled());  // no status code: left as it was

    // A project file loaded to the copy board enables paste without a drawing window.
    rectangle(canvas, {300, 200}, {340, 230});
    const std::string path = (dir / "板.trv").string();
    files = {QString::fromStdString(path)};
    window->saveFile();
    // The box is awaited before the file is read, so that loading does not start while saving is
    // still under way.
    ASSERT_TRUE(waitForBoxes(1));
    ASSERT_TRUE(CTravineEntityOperationInterface::GetInstance()->LoadTRVToCopyBoard(path, 3));
    window->closeFile();
    QTest::qWait(0);
    // The drawing must really be gone, otherwise paste could be enabled by its command states and
    // not by the copy board.
    ASSERT_EQ(mgr->activeCanvas(), nullptr);
    emit edit->aboutToShow();
    // Compared with the "000000" at the start only the fifth digit, paste, has changed. The other
    // entries still need a drawing.
    EXPECT_EQ(editStates(), "000010");
}

// ---- the machine buttons ----

TEST_F(MenusToolBarsTest, GlobalToolBarIconsFollowTheSettingsAndTheBeamSwitchReachesThePeer) {
    auto* switches = CSystemConfig::GetInstance()->GetBeamBlankerSetting();
    // All four combinations are run, so an icon wired to the wrong one of the two settings would
    // fail in at least two of them.
    const struct {
        bool beam, sem;
        const char *beamIcon, *semIcon;
    } cases[] = {
        {true, false, "beamOpen.jpg", "semOuter.jpg"},
        {false, true, "beamClose.jpg", "semInner.jpg"},
        {true, true, "beamOpen.jpg", "semInner.jpg"},
        {false, false, "beamClose.jpg", "semOuter.jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.beamIcon) + " " + c.semIcon);
        switches->BeamBlankerSwitch = c.beam;
        switches->SEMExtern = c.sem;
        // A new bar is built in each round because its first icons come from the settings at
        // construction, with no network event before.
        ToolBarGlobal global;
        EXPECT_EQ(Rendered(button(&global, "电子束开关")->icon()), Resource(c.beamIcon));
        EXPECT_EQ(Rendered(button(&global, "SEM内外部切换")->icon()), Resource(c.semIcon));
        // Types other than 2 and 3 change no icon; 3 re-reads the SEM setting only.
        switches->BeamBlankerSwitch = !c.beam;
        // Both settings are turned over behind the bar's back. In the first row the beam goes from
        // true to false and its icon must stay beamOpen, while the SEM goes from false to true and
        // must show semInner after the call with type 3.
        switches->SEMExtern = !c.sem;
        global.slotNetworkStateUpdateEvent(1, true);
        global.slotNetworkStateUpdateEvent(3, false);
        EXPECT_EQ(Rendered(button(&global, "电子束开关")->icon()), Resource(c.beamIcon));
        EXPECT_EQ(Rendered(button(&global, "SEM内外部切换")->icon()), Resource(c.sem ? "semOuter.jpg" : "semInner.jpg"));
    }

    // The main window's buttons: the pattern generator gets the switch, and once it answered
    // the icon shows the switched setting.
    switches->BeamBlankerSwitch = true;
    switches->SEMExtern = false;
    auto* global = bar<ToolBarGlobal>();
    // The two calls make the main window's bar read the settings just written, so that both switch
    // cases begin from a known icon.
    global->slotNetworkStateUpdateEvent(2, true);
    global->slotNetworkStateUpdateEvent(3, true);
    ASSERT_EQ(global->beamIconPath(), ":/icon/res/icon/beamOpen.jpg");
    ASSERT_EQ(global->semIconPath(), ":/icon/res/icon/semOuter.jpg");
    const struct {
        const char *button, *command, *icon;
        std::function<QString()> path;
    } switchCases[] = {
        {"电子束开关", "TRV recv cmd=0X6200 sub=0XA001", "beamClose.jpg", [&] { return global->beamIconPath(); }},
        {"SEM内外部切换", "TRV recv cmd=0X6200 sub=0XA002", "semInner.jpg", [&] { return global->semIconPath(); }},
    };
    for (const auto& c : switchCases) {
        SCOPED_TRACE(c.button);
        button(global, c.button)->trigger();
        // The two waits separate the halves of the round trip: first the peer must have received
        // the command, then the answer must have changed the icon. A timeout in the second one
        // prints the kernel's log.
        ASSERT_TRUE(host->peers().waitForLog(c.command, kWaitMs));
        ASSERT_TRUE(QTest::qWaitFor([&] { return c.path().endsWith(c.icon); }, kWaitMs)) << host->kernelLog();
        EXPECT_EQ(Rendered(button(global, c.button)->icon()), Resource(c.icon));
    }
    // Both flags must be the reverse of the values set before the clicks, which shows that the
    // settings were switched and not just the icons.
    EXPECT_FALSE(switches->BeamBlankerSwitch);
    EXPECT_TRUE(switches->SEMExtern);
    EXPECT_TRUE(boxes().empty());
}

TEST_F(MenusToolBarsTest, StopAllMotorsStopsAGalilMove) {
    // With its own clock off the simulated stage moves only when the test calls advanceStage, so
    // the stop falls in the middle of the move however fast the machine runs.
    host->peers().runOnPeerThread([](mockrig::SimulatorPeers& p) { p.galil.setStageClockEnabled(false); });
    auto* driver = dynamic_cast<KDT105StageControl*>(CStageControlMgr::GetInstance()->CreateStageControl());
    ASSERT_NE(driver, nullptr);
    // The move is sent only after the driver has seen the stage at rest, so that a state not yet
    // read cannot interfere with it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return driver->m_stageInfo.IsStageControlStop(); }, kWaitMs));
    ASSERT_TRUE(CTravineStageControlInterface::GetInstance()->StageControlMoveByCustomUI(20.0, 20.0));
    // The target of 20.0 arrives as 4000000 counts, which is 200000 counts per unit on both axes.
    // A changed scale in the settings would change this line.
    ASSERT_TRUE(host->peers().waitForLog("KDT105 PA 4000000,4000000 ->", kWaitMs));
    host->peers().advanceStage(200);

    button(bar<ToolBarGlobal>(), "停止所有电机")->trigger();
    // Time may advance only after the peer has handled the abort. Otherwise the stage would use
    // the next steps to carry on with the move.
    ASSERT_TRUE(host->peers().waitForLog("KDT105 AB ->", kWaitMs));
    host->peers().advanceStage(2000);
    // Starts as true so that the test fails if the peer's state was not read. The values are
    // fetched on the peer's thread, which owns the stage.
    bool moving = true;
    QPointF at;
    host->peers().runOnPeerThread([&](mockrig::SimulatorPeers& p) {
        moving = p.stage.isMoving();
        at = p.stage.positionMm();
    });
    EXPECT_FALSE(moving);
    // A stage at rest could also have arrived, so the position has to show that it stopped short
    // of the target.
    EXPECT_LT(at.x(), 20.0);
}

// ---- actions at work ----

TEST_F(MenusToolBarsTest, ShortcutAndDrawEntryDrawALine) {
    // Qt delivers shortcuts to the active window only, so the main window is made active before
    // the key is sent.
    QApplication::setActiveWindow(window.get());
    QTest::keyClick(window.get(), Qt::Key_N, Qt::ControlModifier);
    CellTabWidget* canvas = mgr->activeCanvas();
    ASSERT_NE(canvas, nullptr);
    // A fixed size keeps the click points (200,200) and (400,300) inside the canvas.
    canvas->parentWidget()->resize(840, 660);
    QCoreApplication::processEvents();
    // A fit still pending would change the view after the blank picture was taken, and the
    // comparison below would then measure the fit and not the line.
    ASSERT_TRUE(QTest::qWaitFor([] { return CellTabWidget::pendingFits() == 0; }, 20000));
    const int blank = inked(picture(canvas));

    entry("绘制", "直线")->trigger();
    STRUCT_COMMAND_STATUS status;
    // In these checks command 3 is the line and 4 the rectangle. IsChecked shows that the entry
    // has reached the drawing as its current command.
    EXPECT_TRUE(mgr->getCommandStatus(status, 3).IsChecked);
    ASSERT_TRUE(click(canvas, 200, 200));
    ASSERT_TRUE(click(canvas, 400, 300));
    const auto shapes = entities(canvas);
    ASSERT_EQ(shapes.size(), 1u);
    EXPECT_EQ(shapes[0]->EntityType, ENTITY_LINE);
    // The line spans 200 columns of the canvas, so a margin of 100 holds even if part of it falls
    // on pixels that already had ink.
    EXPECT_GT(inked(picture(canvas)), blank + 100);
    // The Draw toolbar's button, once refreshed, reaches the same slot.
    window->UpdateToolbarState();
    // The refresh before this is required: the button is disabled until then, and trigger() on a
    // disabled action does nothing.
    button(bar<ToolBarDraw>(), "矩形")->trigger();
    EXPECT_TRUE(mgr->getCommandStatus(status, 4).IsChecked);
}

// Ctrl+Z, the shortcut of 编辑 -> 取消操作, undoes while the drawing window has the focus,
// whatever state the menu showed when it was last opened; 重复操作 keeps no shortcut.
TEST_F(MenusToolBarsTest, CtrlZUndoesWhileTheDrawingHasTheFocus) {
    CellTabWidget* canvas = newDrawing();
    ASSERT_NE(canvas, nullptr);
    // The menu opened while there is nothing to undo greys the entry out.
    QMenu* edit = menu("编辑(&E)");
    QMetaObject::invokeMethod(edit, "aboutToShow");
    // The closing signal matters as much as the opening one, since it enables the entry again.
    // With the opening alone the undo action would stay disabled and the key presses below would
    // have no effect.
    QMetaObject::invokeMethod(edit, "aboutToHide");
    rectangle(canvas, {300, 200}, {340, 230});
    rectangle(canvas, {100, 100}, {140, 130});
    ASSERT_EQ(entities(canvas).size(), 2u);
    QApplication::setActiveWindow(window.get());
    canvas->setFocus();
    // The focus can arrive late, so it is awaited. A key sent earlier would not show that the
    // shortcut works from the canvas.
    ASSERT_TRUE(QTest::qWaitFor([&] { return canvas->hasFocus(); }, kWaitMs)) << "the canvas never took the focus";
    QTest::keyClick(canvas, Qt::Key_Z, Qt::ControlModifier);
    // Each key press must take back exactly one rectangle, so the count goes from 2 to 1 and then
    // to 0.
    EXPECT_EQ(entities(canvas).size(), 1u);
    QTest::keyClick(canvas, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(entities(canvas).size(), 0u);
    EXPECT_TRUE(entry("编辑(&E)", "重复操作")->shortcut().isEmpty());
}

TEST_F(MenusToolBarsTest, CommandsWithoutAFittingWindowSendNothing) {
    CellTabWidget* canvas = newDrawing();
    ASSERT_NE(canvas, nullptr);
    entry("绘制", "矩形")->trigger();
    STRUCT_COMMAND_STATUS status;
    // The rectangle command is the mark left on the drawing. It must still be set after the
    // attempts made with another window in front.
    ASSERT_TRUE(mgr->getCommandStatus(status, 4).IsChecked);
    MyMdiWindow* drawing = qobject_cast<MyMdiWindow*>(canvas->parentWidget());

    // Another window in front: the drawing entries send nothing, the Edit and Modify entries
    // warn.
    activateTool("sem");
    entry("绘制", "直线")->trigger();
    button(bar<ToolBarDraw>(), "圆 ")->trigger();
    EXPECT_EQ(warningText(), QString());
    // Greying the menu's title does not disable the entries in it, so trigger() still reaches the
    // slot, which has to check the active window itself.
    entry("修改", "拾取")->trigger();
    EXPECT_EQ(warningText(), "当前窗口不支持绘图操作");
    // The first warning is cleared so that the same text found next can only come from the undo
    // entry.
    hideWarning();
    entry("编辑(&E)", "取消操作")->trigger();
    EXPECT_EQ(warningText(), "当前窗口不支持绘图操作");
    activate(drawing);
    // Back in the drawing, command 4 is still set and 3 is not, so the line entry chosen in
    // between did not reach the drawing in the background.
    EXPECT_TRUE(mgr->getCommandStatus(status, 4).IsChecked);
    EXPECT_FALSE(mgr->getCommandStatus(status, 3).IsChecked);

    // A canvas whose document is out of the signed range sends nothing either.
    auto* odd = new MyMdiWindow;
    odd->setAttribute(Qt::WA_DeleteOnClose);
    odd->m_strFuncModule = "draw";
    auto* oddCanvas = new CellTabWidget(odd);
    odd->setWidget(oddCanvas);
    // 0x80000001 is 2147483649, two above the largest signed 32-bit value of 2147483647. The cell
    // handle is a real one, so the document number is the only odd part.
    oddCanvas->setOperationCell(0x80000001u, uint32_t(canvas->cellHandle()), "odd");
    window->mdiArea()->addSubWindow(odd);
    odd->show();
    activate(odd);
    // If the odd canvas were not the active one, the entry would act on another window and the
    // search in the log would prove nothing.
    ASSERT_EQ(mgr->activeCanvas(), oddCanvas);
    const std::string logged = "SetCommand EntityOperationObjectID:" + std::to_string(0x80000001u);
    entry("绘制", "直线")->trigger();
    EXPECT_EQ(host->kernelLog().find(logged), std::string::npos);
    odd->close();
    // Closing only queues the deletion. The queued deletions are carried out here, so the odd
    // window is gone before the test ends.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(MenusToolBarsTest, SwitchesTogglesAboutBoxAndWindowEntries) {
    // The grid snap entry hands its new state to the settings.
    GridConfig* grid = CSystemConfig::GetInstance()->GetGridSetting();
    QAction* snap = entry("工具", "吸附到网格点");
    // The entry and the setting are both checked before the first trigger, because the test
    // expects a toggle and a wrong start would turn all later results round. The second trigger
    // also restores the setting, which is shared.
    ASSERT_TRUE(snap->isChecked());
    ASSERT_TRUE(grid->AttachGridPoint);
    snap->trigger();
    EXPECT_FALSE(snap->isChecked());
    EXPECT_FALSE(grid->AttachGridPoint);
    snap->trigger();
    EXPECT_TRUE(grid->AttachGridPoint);

    // The View menu's switches hide and show the File toolbar and the status bar.
    auto* file = bar<ToolBarFile>();
    // Each switch is paired with the widget it governs, and each is triggered twice, so the
    // widgets end up visible again.
    const std::pair<QAction*, QWidget*> toggles[] = {{entry("视图", "标准工具条 "), file},
                                                     {entry("视图", "状态栏"), window->statusBar()}};
    for (const auto& [action, widget] : toggles) {
        SCOPED_TRACE(action->text().toStdString());
        ASSERT_TRUE(widget->isVisible());
        action->trigger();
        EXPECT_FALSE(widget->isVisible());
        action->trigger();
        EXPECT_TRUE(widget->isVisible());
    }

    // One about box, shown again.
    QAction* about = entry("帮助(&H)", "关于 Travine..");
    about->trigger();
    auto* box = window->findChild<AboutDialog*>();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    box->hide();
    about->trigger();
    EXPECT_TRUE(box->isVisible());
    // The count covers hidden dialogs too, so a second box created behind the first would be
    // found.
    EXPECT_EQ(window->findChildren<AboutDialog*>().size(), 1);

    // The window entries, chosen twice, each show one window.
    auto databaseWindows = [&] {
        // Counts the visible sub-windows that hold a DatabaseWidget, so choosing the entry a
        // second time must neither add a window nor hide the first.
        int n = 0;
        for (QMdiSubWindow* s : window->mdiArea()->subWindowList())
            n += qobject_cast<DatabaseWidget*>(s->widget()) != nullptr && s->isVisible();
        return n;
    };
    for (int i = 0; i < 2; ++i) entry("窗口", "数据库")->trigger();
    EXPECT_EQ(databaseWindows(), 1);
    for (int i = 0; i < 2; ++i) entry("窗口", "任务管理器")->trigger();
    EXPECT_EQ(window->findChildren<TrvTaskManagement*>().size(), 1);
    EXPECT_TRUE(window->findChild<TrvTaskManagement*>()->isVisible());
    // The overlay window's slot is looked up by name when chosen.
    if (window->metaObject()->indexOfSlot("openOverlayPanel()") >= 0) {
        for (int i = 0; i < 2; ++i) entry("窗口", "套刻管理")->trigger();
        QCoreApplication::processEvents();
        int overlays = 0;
        // All widgets are searched, not just top-level ones, because the panel may sit inside
        // another window. The class is matched by its name, so its header is not needed here.
        for (QWidget* w : QApplication::allWidgets()) overlays += w->inherits("Overlay") && w->isVisible();
        EXPECT_EQ(overlays, 1);
    }
}

TEST_F(MenusToolBarsTest, CreationPanelIsModalReloadsTheListAndIsFreedOnClose) {
    auto* list = window->findChild<MarkFieldManage*>();
    ASSERT_NE(list, nullptr);
    // Each entry is paired with the mode its panel must open in. The numbers do not follow the
    // menu order, so they cannot be derived from the position.
    const QStringList modes[] = {{"创建标记场组(&G)", "1"}, {"创建lbc校正标记(&L)", "11"}, {"创建标记阵列", "12"},
                                 {"单标记模式(&S)", "2"},   {"多标记模式(&U)", "3"}};
    for (const QStringList& m : modes) {
        SCOPED_TRACE(m[0].toStdString());
        entry("标记场(&M)", m[0])->trigger();
        QPointer<CreateTargetFieldPanel> panel;
        // The loop keeps the last panel it finds, which is the right one only because the previous
        // round's panel was already deleted.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* p = qobject_cast<CreateTargetFieldPanel*>(w)) panel = p;
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->createMode(), m[1].toInt());
        EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
        EXPECT_TRUE(panel->isVisible());
        EXPECT_NE(panel->parentWidget(), nullptr);  // modal to the main window
        if (m[1] == "11") {
            // The panel's signal reloads the mark-field list.
            ASSERT_TRUE(CTravineMarkFieldInterface::GetInstance()->ManualCreateMarkField(11));
            QCoreApplication::processEvents();
            // The rows are removed by hand, so rows found after the signal can only come from the
            // reload.
            list->model()->setRowCount(0);
            emit panel->sigRreshMarkField();
            EXPECT_GT(list->model()->rowCount(), 0);
        }
        panel->close();
        // Closing merely queues the deletion. It is carried out here, and the QPointer turns null
        // by itself when the panel is destroyed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(panel.isNull());
    }

    // The line scan: modal, no image, freed on close.
    auto* scan = menu("扫描(&S)");
    auto* scanMenu = qobject_cast<MenuScan*>(scan);
    ASSERT_NE(scanMenu, nullptr);
    QSignalSpy lineScan(scanMenu, &MenuScan::sigLineScanSign);
    // The method is called directly, and the spy shows that it emits its signal once. The panel is
    // looked for right after, so it has to be opened within this call.
    scanMenu->LineScanSign();
    EXPECT_EQ(lineScan.size(), 1);
    QPointer<LineScanPanel> line;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* p = qobject_cast<LineScanPanel*>(w)) line = p;
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->imageId(), -1);
    EXPECT_EQ(line->windowModality(), Qt::WindowModal);
    line->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(line.isNull());
}

TEST_F(MenusToolBarsTest, ResetAsksFirstAndClearEmptiesTheMarkFields) {
    auto* signField = qobject_cast<MenuSignField*>(menu("标记场(&M)"));
    ASSERT_NE(signField, nullptr);
    QSignalSpy refreshes(signField, &MenuSignField::sigRefreshMarkField);
    // Cancel comes first and Ok second, so the counts below can tell them apart: two questions but
    // a single refresh means that only Ok led to a reset.
    for (const auto answer : {QMessageBox::Cancel, QMessageBox::Ok}) {
        // The answer is captured by value because the handler is stored in the fixture and
        // outlives the loop variable.
        onPrompt = [answer](const PromptRequest& r) -> std::optional<PromptAnswer> {
            EXPECT_EQ(r.title, "提示");
            EXPECT_EQ(r.text, "复位标记场将使标记场的当前位置恢复到初始状态，确定吗？");
            EXPECT_EQ(r.buttons, QMessageBox::Ok | QMessageBox::Cancel);
            EXPECT_EQ(r.defaultButton, QMessageBox::Cancel);
            return PromptAnswer::Button(answer);
        };
        signField->resetField();
    }
    EXPECT_EQ(boxes().size(), 2u);
    EXPECT_EQ(refreshes.size(), 1);

    ASSERT_TRUE(CTravineMarkFieldInterface::GetInstance()->ManualCreateMarkField(1));
    // Makes sure there is something to clear, otherwise the check after clearField would pass on
    // fields that were empty from the start.
    ASSERT_FALSE(CTravineMarkFieldInterface::GetInstance()->IsMarkFieldEmpty());
    signField->clearField();
    EXPECT_TRUE(CTravineMarkFieldInterface::GetInstance()->IsMarkFieldEmpty());
    // One refresh came from the confirmed reset and one from the clearing, so the mark list is
    // told about both changes.
    EXPECT_EQ(refreshes.size(), 2);
}

}  // namespace
