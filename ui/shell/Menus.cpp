/*
 * Builds the application's menus and keeps their entries in step with the active window and the
 * current commands. Each constructor creates its actions and stores them in m_entries in a fixed
 * order, connected to a manager or to the menu's own slots. Later the module signal drives
 * funcModuleChanged, which greys or enables a menu or a group of entries, while aboutToShow
 * refreshes command states in several menus. Both paths address entries by position, so inserting
 * or moving an entry means correcting the numbers used with that menu.
 */
#include "Menus.h"

#include "AboutDialog.h"
#include "FuncModuleMgr.h"
#include "OperateManager.h"
#include "PromptService.h"
#include "ShellActions.h"
#include "TravineMain.h"
#include "calibration/CreateTargetFieldPanel.h"
#include "calibration/LineScanPanel.h"
#include "editor/CellTabWidget.h"
#include "interface/EntityOperationInterface.h"
#include "interface/MarkFieldInterface.h"

#include <QAction>
#include <QtDebug>

using ShellActions::make;

namespace {

FuncModuleMgr* Modules() { return FuncModuleMgr::instance(); }
OperateManager* Operations() { return OperateManager::instance(); }

// Connects the function-module manager's module changes to the menu's slot.
template <typename Menu>
void FollowModules(Menu* menu) {
    // Resolved at compile time for each menu class, so a menu passed here needs an accessible
    // funcModuleChanged taking the event type and the module name.
    QObject::connect(Modules(), &FuncModuleMgr::signalFuncModuleChanged, menu, &Menu::funcModuleChanged);
}

// Enables or disables the whole menu by the rule of its own module. Menus and entries never
// hide: the bar and every menu keep their places, so a title or an entry is always where the
// operator saw it last; what does not apply to the active window is greyed.
void ApplyOwnModuleRule(QMenu* menu, QEvent::Type type, const QString& module, const char* own) {
    // The rule may give no answer for an event; the menu then keeps its present state. The enabled
    // flag is set on the menu's title action, so the states of the single entries are not touched.
    if (auto applies = ShellActions::ownModuleRule(type, module, own)) menu->menuAction()->setEnabled(*applies);
}

// Orders count from 1 and both ends are included: 4 to 13 switches the list positions 3 to 12.
// Separators are not in the list and do not count. The caller must keep the range within the list,
// as nothing is checked here.
void SetEnabled(const QList<QAction*>& entries, int firstOrder, int lastOrder, bool enabled) {
    for (int order = firstOrder; order <= lastOrder; ++order) entries[order - 1]->setEnabled(enabled);
}

// Shared by the whole process: MenuFile::funcModuleChanged writes both flags, and the two static
// getters of MenuFile let other code read them.
bool g_markFieldListActive = false;
bool g_markLibraryActive = false;

}  // namespace

// ---- 文件 ----

MenuFile::MenuFile(const QString& title, QWidget* parent, TravineMain* m) : QMenu(title, parent) {
    FuncModuleMgr* f = Modules();
    OperateManager* o = Operations();
    // Receiver and slot are left generic because the entries of this menu go to three different
    // objects: the main window, the operation manager and the module manager. Each call also
    // appends the action to m_entries, so the sequence of calls below fixes the orders 1 to 21
    // used by funcModuleChanged.
    auto add = [this](QAction* action, auto* receiver, auto slot) {
        ShellActions::add(this, m_entries, action, receiver, slot);
    };
    add(make(this, "新建", ":/icon/res/icon/app.jpg", "Ctrl+N"), m, &TravineMain::newFile);
    add(make(this, "打开", ":/icon/res/icon/open.jpg", "Ctrl+O"), m, &TravineMain::openFile);
    add(make(this, "关闭"), m, &TravineMain::closeFile);
    add(make(this, "保存", ":/icon/res/icon/save.jpg", "Ctrl+S"), m, &TravineMain::saveFile);
    add(make(this, "另存为..."), m, &TravineMain::saveToAnother);
    // back() is the entry just added, so this line has to follow directly after its add call.
    m_entries.back()->setEnabled(false);  // it has no effect
    add(make(this, "保存为标记", ":/icon/res/icon/save.jpg", "Ctrl+F"), m, &TravineMain::saveToMark);
    addSeparator();
    add(make(this, "导入CIF文件", ":/icon/res/icon/cif.jpg"), m, &TravineMain::loadCIFFile);
    add(make(this, "导入GDSII文件", ":/icon/res/icon/gds.jpg"), m, &TravineMain::loadGDSIIFile);
    add(make(this, "导入BMP文件"), o, &OperateManager::importBmpFile);
    add(make(this, "EDF文件转CIF文件", ":/icon/res/icon/transfor5.jpg"), o, &OperateManager::EDF2CIFFile);
    add(make(this, "EDF文件转GDSII文件", ":/icon/res/icon/transfor5.jpg"), o, &OperateManager::EDF2GDSIIFile);
    addSeparator();
    // The image entries start at order 12: new 12, open 13, close 14, save 15. The print entries
    // follow as 16 to 18 and the database imports as 19 to 21.
    add(make(this, "新建图像(&I)"), f, &FuncModuleMgr::newImgFile);
    add(make(this, "打开图像(&P)..."), f, &FuncModuleMgr::openImgFile);
    add(make(this, "关闭图像(&C)"), f, &FuncModuleMgr::closeImgFile);
    add(make(this, "保存图像(&V)..."), f, &FuncModuleMgr::saveImgFile);
    addSeparator();
    add(make(this, "打印", nullptr, "Ctrl+P"), m, &TravineMain::printFile);
    add(make(this, "打印预览"), m, &TravineMain::printReview);
    add(make(this, "打印设置..."), m, &TravineMain::openAlignSetting);
    add(make(this, "Database导入TRV文件"), f, &FuncModuleMgr::slotImportTRVFile);
    add(make(this, "Database导入CIF文件"), f, &FuncModuleMgr::slotImportCIFFile);
    add(make(this, "Database导入GDS文件"), f, &FuncModuleMgr::slotImportGDSFile);
    connect(this, &QMenu::aboutToShow, this, &MenuFile::aboutToShowSlot);
    FollowModules(this);
}

bool MenuFile::markFieldListActive() { return g_markFieldListActive; }
bool MenuFile::markLibraryActive() { return g_markLibraryActive; }

// Takes orders counted from 1, like SetEnabled, but as a list, so that groups with gaps can be
// switched in one call. An order outside 1 to 21 would index past the entries.
void MenuFile::setEntriesEnabled(std::initializer_list<int> orders, bool enabled) {
    // 另存为... (5) has no effect: it stays greyed whatever the window.
    for (int order : orders) m_entries[order - 1]->setEnabled(enabled && order != 5);
}

// Switches groups of entries by the module whose window gained or lost activation. A branch mostly
// handles its own group and relies on the previous window's deactivation event to grey the rest.
// Orders 1, 2, 3, 7, 8, 10 and 11 appear in no group, so they keep their state whatever window is
// active.
void MenuFile::funcModuleChanged(QEvent::Type type, const QString& module) {
    const bool activate = type == QEvent::WindowActivate;
    const bool deactivate = type == QEvent::WindowDeactivate;
    const bool list = module == QLatin1String("signfield");
    if (list || module == QLatin1String("sign")) {
        // The image entries stay while the other of the two windows is the active one: the
        // area activates the new window before the old one's deactivation arrives.
        (list ? g_markFieldListActive : g_markLibraryActive) = activate;
        // Going from signfield to sign runs as follows: the activation sets the library flag and
        // enables 12 and 13, then the deactivation of signfield clears the list flag, finds the
        // library flag still set and leaves both entries enabled. They are greyed when neither
        // flag remains.
        if (activate) {
            setEntriesEnabled({12, 13}, true);
            setEntriesEnabled({14, 15}, false);
        } else if (!(list ? g_markLibraryActive : g_markFieldListActive)) {
            setEntriesEnabled({12, 13}, false);
        }
    } else if (module == QLatin1String("draw")) {
        // Order 9, the BMP import, belongs to the drawing window together with saving and
        // printing. Order 5 is in the list too, but setEntriesEnabled keeps it greyed. The test on
        // activate or deactivate keeps other event types from disabling the group.
        if (activate || deactivate) setEntriesEnabled({4, 5, 6, 16, 17, 18, 9}, activate);
    } else if (module == QLatin1String("database")) {
        if (activate || deactivate) setEntriesEnabled({19, 20, 21}, activate);
    } else if (module == QLatin1String("markFieldImage") || module == QLatin1String("calibrateField")) {
        if (activate || deactivate) setEntriesEnabled({14, 15}, activate);
    } else if (activate) {
        // A window of any other module greys all the window-dependent entries at once, without
        // waiting for deactivation events. The two mark window flags are not changed here.
        setEntriesEnabled({4, 5, 6, 9, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}, false);
    }
}

// ---- 编辑 ----

MenuEdit::MenuEdit(const QString& title, QWidget* parent) : QMenu(title, parent) {
    // The positions that result are undo 0, redo 1, select all 2, copy 3, paste 4 and cut 5. The
    // hide handler and aboutToShowSlot below both rely on them.
    auto add = [this](QAction* action, void (MenuEdit::*slot)()) {
        ShellActions::add(this, m_entries, action, this, slot);
    };
    add(make(this, "取消操作", ":/icon/res/icon/view_too10.jpg", "Ctrl+Z"), &MenuEdit::editCancel);
    add(make(this, "重复操作", ":/icon/res/icon/view_too11.jpg"), &MenuEdit::editRedo);
    add(make(this, "全选 "), &MenuEdit::editSelectAll);
    m_entries.back()->setEnabled(false);  // it has no effect
    add(make(this, "复制", ":/icon/res/icon/copy.jpg", "Ctrl+C"), &MenuEdit::editCopy);
    add(make(this, "粘贴", ":/icon/res/icon/post.jpg", "Ctrl+V"), &MenuEdit::editPaste);
    add(make(this, "剪切", ":/icon/res/icon/cut.jpg", "Ctrl+X"), &MenuEdit::editCut);
    connect(this, &QMenu::aboutToShow, this, &MenuEdit::aboutToShowSlot);
    // The states shown in the open menu must not outlive it: an entry greyed then would keep
    // its shortcut (Ctrl+Z in a drawing window) dead until the menu is opened again. The
    // commands themselves do nothing when there is nothing to undo, copy or paste.
    connect(this, &QMenu::aboutToHide, this, [this] {
        // Position 2 is the select-all entry, which has to stay greyed; the other five are enabled
        // again.
        for (QAction* entry : m_entries) entry->setEnabled(entry != m_entries[2]);
    });
    FollowModules(this);
}

void MenuEdit::aboutToShowSlot() {
    const QList<QAction*>& e = m_entries;
    // Pairs entries with view command numbers. They must match the numbers the slots below pass to
    // runViewCommand, for example 405 for undo at position 0; otherwise an entry would show the
    // state of a different command. Select all has no number and is left out.
    ShellActions::applyCommandStates({{e[5], 402}, {e[3], 403}, {e[4], 404}, {e[0], 405}, {e[1], 406}});
}

void MenuEdit::funcModuleChanged(QEvent::Type type, const QString& module) {
    ApplyOwnModuleRule(this, type, module, "draw");
}

void MenuEdit::editCancel() { Operations()->runViewCommand(405); }
void MenuEdit::editRedo() { Operations()->runViewCommand(406); }
void MenuEdit::editCopy() { Operations()->runViewCommand(403); }
void MenuEdit::editPaste() { Operations()->runViewCommand(404); }
void MenuEdit::editCut() { Operations()->runViewCommand(402); }

// ---- 视图 ----

MenuView::MenuView(const QString& title, QWidget* parent) : QMenu(title, parent) {
    // The first three entries are built by hand, since the standard toolbar switch sits in a
    // submenu and two of them are checkable. They take orders 1 to 3 in m_entries, so the drawing
    // commands added afterwards start at order 4.
    OperateManager* o = Operations();
    QAction* toolbars = make(this, "工具条 ");
    connect(toolbars, &QAction::triggered, this, &MenuView::toolSlot);
    // Setting a menu on an action does not pass on ownership, so the submenu is given this menu's
    // parent widget as its owner.
    auto* toolbarMenu = new QMenu(parentWidget());
    toolbars->setMenu(toolbarMenu);
    QAction* standard = make(this, "标准工具条 ");
    QAction* status = make(this, "状态栏");
    for (QAction* a : {standard, status}) {
        a->setCheckable(true);
        a->setChecked(true);
    }
    connect(standard, &QAction::triggered, this, &MenuView::standardTool);
    connect(status, &QAction::triggered, this, &MenuView::statusSlot);
    // Assigned before the add calls, which append to the same list; assigning later would throw
    // their entries away.
    m_entries = {toolbars, standard, status};
    addAction(toolbars);
    toolbarMenu->addAction(standard);
    addAction(status);
    addSeparator();
    auto add = [this, o](QAction* action, void (OperateManager::*slot)()) {
        ShellActions::add(this, m_entries, action, o, slot);
    };
    add(make(this, "显示平移", ":/icon/res/icon/toolbar21.jpg", "Ctrl+M"), &OperateManager::showMove);
    add(make(this, "显示窗口", ":/icon/res/icon/toolbar22.jpg", "Ctrl+W"), &OperateManager::showWindow);
    add(make(this, "动态缩放  ", ":/icon/res/icon/toolbar23.jpg", "Ctrl+D"), &OperateManager::dynScale);
    add(make(this, "显示放大", ":/icon/res/icon/toolbar24.jpg", "Ctrl+Up"), &OperateManager::scaleAdd);
    add(make(this, "显示缩小", ":/icon/res/icon/toolbar25.jpg", "Ctrl+Down"), &OperateManager::scaleDec);
    add(make(this, "显示全部", ":/icon/res/icon/toolbar26.jpg", "Ctrl+Right"), &OperateManager::showAll);
    add(make(this, "显示回溯", ":/icon/res/icon/toolbar27.jpg", "Ctrl+Left"), &OperateManager::showBack);
    add(make(this, "重绘", ":/icon/res/icon/toolbar28.jpg"), &OperateManager::redraw);
    addSeparator();
    add(make(this, "图像同步", ":/icon/res/icon/toolbar_img_sync.ico"), &OperateManager::syncImage);
    add(make(this, "图像清除", ":/icon/res/icon/toolbar_img_clear.ico"), &OperateManager::clearImage);
    connect(this, &QMenu::aboutToShow, this, &MenuView::aboutToShowSlot);
    FollowModules(this);
}

void MenuView::aboutToShowSlot() {
    const QList<QAction*>& e = m_entries;
    // The numbers run on from 302, but the positions skip one: redraw at position 10 has no
    // command number, so sync at 11 takes 309 and clear at 12 takes 310.
    ShellActions::applyCommandStates({{e[3], 302}, {e[4], 303}, {e[5], 304}, {e[6], 305}, {e[7], 306},
                                      {e[8], 307}, {e[9], 308}, {e[11], 309}, {e[12], 310}});
}

void MenuView::funcModuleChanged(QEvent::Type type, const QString& module) {
    // Despite its name, the value enables or greys the entries and hides nothing. Orders 4 to 13
    // are the ten drawing view commands; the toolbar and status bar switches in orders 1 to 3 stay
    // usable in every window.
    if (auto visible = ShellActions::ownModuleRule(type, module, "draw")) SetEnabled(m_entries, 4, 13, *visible);
}

void MenuView::standardTool() {
    qDebug() << "sigChangeFileToolBarVisible";
    // The signal carries no checked state, so a receiver has to work out the new visibility for
    // itself. The status bar signal below works the same way.
    emit sigChangeFileToolBarVisible();
}

void MenuView::statusSlot() {
    qDebug() << "sigChangeStatusBarVisible";
    emit sigChangeStatusBarVisible();
}

// ---- 绘制 ----

MenuDraw::MenuDraw(const QString& title, QWidget* parent) : QMenu(title, parent) {
    auto add = [this](QAction* action, void (MenuDraw::*slot)()) {
        ShellActions::add(this, m_entries, action, this, slot);
    };
    add(make(this, "直线", ":/icon/res/icon/view_too1.jpg"), &MenuDraw::drawLine);
    add(make(this, "矩形", ":/icon/res/icon/view_too3.jpg"), &MenuDraw::drawRect);
    add(make(this, "圆 ", ":/icon/res/icon/view_too4.jpg"), &MenuDraw::drawCircle);
    add(make(this, "扇形", ":/icon/res/icon/view_too7.jpg"), &MenuDraw::drawSector);
    add(make(this, "椭圆", ":/icon/res/icon/view_too5.jpg"), &MenuDraw::drawOval);
    add(make(this, "折线", ":/icon/res/icon/view_too2.jpg"), &MenuDraw::drawBrokenLine);
    add(make(this, "多边形 ", ":/icon/res/icon/view_too8.jpg"), &MenuDraw::drawPolygon);
    add(make(this, "圆环", ":/icon/res/icon/view_too6.jpg"), &MenuDraw::drawAnnulus);
    add(make(this, "点 ", ":/icon/res/icon/view_too9.jpg"), &MenuDraw::drawPoint);
    connect(this, &QMenu::aboutToShow, this, &MenuDraw::aboutToShowSlot);
    FollowModules(this);
}

void MenuDraw::aboutToShowSlot() {
    const QList<QAction*>& e = m_entries;
    // The table follows the command codes from 2 to 10, not the order of the menu: circle is at
    // position 2 but has code 8, and the polyline at position 5 has code 5. Each code has to equal
    // the one its slot hands to sendDrawCode.
    ShellActions::applyCommandStates({{e[8], 2}, {e[0], 3}, {e[1], 4}, {e[5], 5}, {e[6], 6}, {e[4], 7}, {e[2], 8},
                                      {e[7], 9}, {e[3], 10}});
}

void MenuDraw::funcModuleChanged(QEvent::Type type, const QString& module) {
    ApplyOwnModuleRule(this, type, module, "draw");
}

// Starts a drawing command on the active canvas by calling the entity interface directly, where
// the editing menus go through runViewCommand. Without a canvas or an active cell it does nothing,
// so a shortcut or click that comes too early has no effect.
void MenuDraw::sendDrawCode(int code) {
    CellTabWidget* canvas = Operations()->activeCanvas();
    if (!canvas) return;
    const auto [document, cell] = Operations()->activeDrawCell();
    // Negative numbers mean there is no active document or cell. They must be caught before the
    // casts below, where -1 would turn into 4294967295.
    if (document < 0 || cell < 0) return;
    // The right and bottom edges are inclusive: a canvas of 800 by 600 gives 0, 0, 799, 599.
    const platform::SurfaceRect rect{0, 0, canvas->width() - 1, canvas->height() - 1};
    Travine::CTravineEntityOperationInterface::GetInstance()->SetCommand(uint32_t(document), uint32_t(cell),
                                                                         canvas->surface(), rect, uint32_t(code));
}

void MenuDraw::drawLine() {
    qDebug() << "drawLine";
    sendDrawCode(3);
}
void MenuDraw::drawRect() { sendDrawCode(4); }
void MenuDraw::drawCircle() { sendDrawCode(8); }
void MenuDraw::drawSector() { sendDrawCode(10); }
void MenuDraw::drawOval() { sendDrawCode(7); }
void MenuDraw::drawBrokenLine() { sendDrawCode(5); }
void MenuDraw::drawPolygon() { sendDrawCode(6); }
void MenuDraw::drawAnnulus() { sendDrawCode(9); }
void MenuDraw::drawPoint() { sendDrawCode(2); }

// ---- 修改 ----

MenuModify::MenuModify(const QString& title, QWidget* parent) : QMenu(title, parent) {
    // Most entries go to this menu's own slots, but the property entry calls the operation manager
    // directly, hence the generic receiver.
    auto add = [this](QAction* action, auto* receiver, auto slot) {
        ShellActions::add(this, m_entries, action, receiver, slot);
    };
    add(make(this, "拾取", ":/icon/res/icon/toolbar31.jpg"), this, &MenuModify::modifyPick);
    add(make(this, "移动", ":/icon/res/icon/toolbar32.jpg"), this, &MenuModify::modifyMove);
    add(make(this, "旋转", ":/icon/res/icon/toolbar33.jpg"), this, &MenuModify::modifyRotate);
    add(make(this, "缩放", ":/icon/res/icon/toolbar34.jpg"), this, &MenuModify::modifyScale);
    add(make(this, "镜像", ":/icon/res/icon/toolbar35.jpg"), this, &MenuModify::modifyMirror);
    add(make(this, "属性  ", ":/icon/res/icon/toolbar36.jpg"), Operations(), &OperateManager::showPropertyPanel);
    add(make(this, "删除", ":/icon/res/icon/toolbar37.jpg", "Delete"), this, &MenuModify::modifyDelete);
    connect(this, &QMenu::aboutToShow, this, &MenuModify::aboutToShowSlot);
    FollowModules(this);
}

void MenuModify::aboutToShowSlot() {
    const QList<QAction*>& e = m_entries;
    // Covers the first five entries only. The property panel and delete, at positions 5 and 6,
    // have no state looked up here, although delete does run a view command, 407.
    ShellActions::applyCommandStates({{e[0], 102}, {e[1], 202}, {e[2], 203}, {e[3], 204}, {e[4], 205}});
}

void MenuModify::funcModuleChanged(QEvent::Type type, const QString& module) {
    ApplyOwnModuleRule(this, type, module, "draw");
}

void MenuModify::modifyPick() { Operations()->runViewCommand(102); }
void MenuModify::modifyMove() { Operations()->runViewCommand(202); }
void MenuModify::modifyRotate() { Operations()->runViewCommand(203); }
void MenuModify::modifyScale() { Operations()->runViewCommand(204); }
void MenuModify::modifyMirror() { Operations()->runViewCommand(205); }
void MenuModify::modifyDelete() {
    qDebug() << "modifyDelete";
    // Uses the same route as the other modify commands; the number is from the 400 range that the
    // edit menu also uses.
    Operations()->runViewCommand(407);
}

// ---- 块 ----

MenuChunk::MenuChunk(const QString& title, QWidget* parent) : QMenu(title, parent) {
    OperateManager* o = Operations();
    auto add = [this, o](QAction* action, void (OperateManager::*slot)()) {
        ShellActions::add(this, m_entries, action, o, slot);
    };
    // The first six entries, positions 0 to 5, correspond to commands 502 to 507 in
    // aboutToShowSlot. Matrix copy and work area come after them and have no state there, so a new
    // entry with a command number shifts the table if it is placed among the first six.
    add(make(this, "新建块 ", ":/icon/res/icon/new.jpg"), &OperateManager::newChunk);
    add(make(this, "删除块 ", ":/icon/res/icon/delete.jpg"), &OperateManager::deleteChunk);
    add(make(this, "块管理 ", ":/icon/res/icon/cell_mgr.jpg"), &OperateManager::manageChunk);
    add(make(this, "块引用 ", ":/icon/res/icon/quote.jpg"), &OperateManager::quoteChunk);
    add(make(this, "组合", ":/icon/res/icon/cell_group.jpg"), &OperateManager::groupChunk);
    add(make(this, "打散", ":/icon/res/icon/cell_too6.jpg"), &OperateManager::separateChunk);
    add(make(this, "矩阵复制"), &OperateManager::matrixCopy);
    addSeparator();
    add(make(this, "工作区域"), &OperateManager::workareaChunk);
    connect(this, &QMenu::aboutToShow, this, &MenuChunk::aboutToShowSlot);
    FollowModules(this);
}

void MenuChunk::aboutToShowSlot() {
    const QList<QAction*>& e = m_entries;
    ShellActions::applyCommandStates({{e[0], 502}, {e[1], 503}, {e[2], 504}, {e[3], 505}, {e[4], 506}, {e[5], 507}});
}

void MenuChunk::funcModuleChanged(QEvent::Type type, const QString& module) {
    ApplyOwnModuleRule(this, type, module, "draw");
}

// ---- 工具 ----

MenuTool::MenuTool(const QString& title, QWidget* parent) : QMenu(title, parent) {
    OperateManager* o = Operations();
    // Added by hand because it is a plain command, while the helper below makes checkable switches
    // whose slots take a bool.
    QAction* layers = make(this, "图层管理器 ");
    connect(layers, &QAction::triggered, o, &OperateManager::manageLayer);
    m_entries.append(layers);
    addAction(layers);
    auto addSwitch = [this, o](QAction* action, void (OperateManager::*slot)(bool)) {
        action->setCheckable(true);
        // setChecked does not emit triggered, so the manager is not told about this initial tick;
        // its own grid and snap settings have to start as on to agree with the menu. On a click,
        // triggered passes the new checked state to the slot.
        action->setChecked(true);
        connect(action, &QAction::triggered, o, slot);
        m_entries.append(action);
        addAction(action);
    };
    addSwitch(make(this, "显示网格点 "), &OperateManager::showGridPoint);
    addSwitch(make(this, "显示网格线 "), &OperateManager::showGridLine);
    addSwitch(make(this, "吸附到网格点"), &OperateManager::attach2GridPoint);
    FollowModules(this);
}

void MenuTool::funcModuleChanged(QEvent::Type type, const QString& module) {
    ApplyOwnModuleRule(this, type, module, "draw");
}

// ---- 格式转换 ----

MenumFormatConvert::MenumFormatConvert(const QString& title, QWidget* parent) : QMenu(title, parent) {
    OperateManager* o = Operations();
    // The four entries have operation manager slots without arguments, so one pointer type fits
    // them all.
    auto add = [this, o](QAction* action, void (OperateManager::*slot)()) {
        ShellActions::add(this, m_entries, action, o, slot);
    };
    add(make(this, "设置转换规则", ":/icon/res/icon/transfor3.jpg"), &OperateManager::setConvertRule);
    add(make(this, "开始转换 ", ":/icon/res/icon/transfor4.jpg"), &OperateManager::startConvert);
    add(make(this, "从图形中识别标记"), &OperateManager::openSelectMarkLayer);
    add(make(this, "导出EDF文件"), &OperateManager::openEDFExportPanel);
    connect(this, &QMenu::aboutToShow, this, &MenumFormatConvert::aboutToShowSlot);
    FollowModules(this);
}

void MenumFormatConvert::funcModuleChanged(QEvent::Type type, const QString& module) {
    ApplyOwnModuleRule(this, type, module, "draw");
}

// ---- 窗口 ----

MenuWindow::MenuWindow(const QString& title, QWidget* parent) : QMenu(title, parent) {
    FuncModuleMgr* f = Modules();
    QAction* stack = make(this, "层叠");
    QAction* tile = make(this, "平铺");
    connect(stack, &QAction::triggered, f, &FuncModuleMgr::stackWindow);
    connect(tile, &QAction::triggered, f, &FuncModuleMgr::tileWindow);
    m_pActDatabase = make(this, "数据库");
    m_pActTaskManager = make(this, "任务管理器");
    m_pActOverlay = make(this, "套刻管理");
    // The last three actions are kept as members as well, so they can be reached without knowing
    // their positions 2 to 4.
    m_entries = {stack, tile, m_pActDatabase, m_pActTaskManager, m_pActOverlay};
    addAction(stack);
    addAction(tile);
    addSeparator();
    addAction(m_pActDatabase);
    addAction(m_pActTaskManager);
    addAction(m_pActOverlay);
    FollowModules(this);
}

// ---- 标记场 ----

MenuSignField::MenuSignField(const QString& title, QWidget* parent) : QMenu(title, parent) {
    QAction* manual = make(this, "创建手动(&M)");
    QAction* group = make(this, "创建标记场组(&G)");
    QAction* lbc = make(this, "创建lbc校正标记(&L)");
    QAction* matrix = make(this, "创建标记阵列");
    QAction* automatic = make(this, "创建自动(&A)");
    QAction* single = make(this, "单标记模式(&S)");
    QAction* multiple = make(this, "多标记模式(&U)");
    connect(manual, &QAction::triggered, this, &MenuSignField::createFieldManual);
    connect(group, &QAction::triggered, this, &MenuSignField::groupSignField);
    connect(lbc, &QAction::triggered, this, &MenuSignField::lbcSignField);
    connect(matrix, &QAction::triggered, this, &MenuSignField::markMatrixSignField);
    connect(automatic, &QAction::triggered, this, &MenuSignField::createFieldAuto);
    connect(single, &QAction::triggered, this, &MenuSignField::singleSignMode);
    connect(multiple, &QAction::triggered, this, &MenuSignField::multiSignMode);
    // A flat list over both submenus: the two titles at positions 0 and 4, each followed by its
    // own entries.
    m_entries = {manual, group, lbc, matrix, automatic, single, multiple};
    // As in the view menu, the submenus belong to the parent widget because setMenu takes no
    // ownership. The actions themselves are created with this menu and are merely shown in the
    // submenus.
    auto* manualMenu = new QMenu(parentWidget());
    manualMenu->addActions({group, lbc, matrix});
    manual->setMenu(manualMenu);
    auto* autoMenu = new QMenu(parentWidget());
    autoMenu->addActions({single, multiple});
    automatic->setMenu(autoMenu);
    addAction(manual);
    addAction(automatic);
    FollowModules(this);
}

void MenuSignField::funcModuleChanged(QEvent::Type type, const QString& module) {
    // Only activation counts. When a mark window is deactivated the menu keeps its state until the
    // next window is activated, which then decides anew, so passing between the three modules
    // below does not make it flicker.
    if (type != QEvent::WindowActivate) return;
    menuAction()->setEnabled(module == QLatin1String("signfield") || module == QLatin1String("sign") ||
                             module == QLatin1String("calibrateField"));
}

// Shared by the five create commands, which differ only in the mode number: 1, 11 and 12 from the
// manual submenu, 2 and 3 from the automatic one. The panel's refresh signal is passed on through
// refreshMarkField, so listeners need to connect to this menu alone.
void MenuSignField::openCreatePanel(int mode) {
    auto* panel = new CreateTargetFieldPanel(nullptr);
    // The panel deletes itself when it closes, so the pointer must not be kept or used after the
    // window has been shown.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    connect(panel, &CreateTargetFieldPanel::sigRreshMarkField, this, &MenuSignField::refreshMarkField);
    // Mode and connection are set up before the window appears, so the panel opens in the right
    // mode and no refresh is missed.
    panel->setCreateMode(mode);
    PromptService::instance().showModalWindow(panel);
}

void MenuSignField::groupSignField() { openCreatePanel(1); }
void MenuSignField::lbcSignField() { openCreatePanel(11); }
void MenuSignField::markMatrixSignField() { openCreatePanel(12); }
void MenuSignField::singleSignMode() { openCreatePanel(2); }
void MenuSignField::multiSignMode() { openCreatePanel(3); }

void MenuSignField::clearField() {
    Travine::CTravineMarkFieldInterface::GetInstance()->ClearMarkField();
    // Emitted after the clearing, so a listener that reloads sees the cleared field.
    emit sigRefreshMarkField();
}

void MenuSignField::resetField() {
    // Cancel is the preselected button, so pressing Enter by habit does not confirm the reset.
    const auto pressed = PromptService::instance().message(
        nullptr, QMessageBox::Warning, tr("提示"), tr("复位标记场将使标记场的当前位置恢复到初始状态，确定吗？"),
        QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Cancel);
    if (pressed == QMessageBox::Ok) emit sigRefreshMarkField();
}

void MenuSignField::refreshMarkField() { emit sigRefreshMarkField(); }

// ---- 扫描 ----

MenuScan::MenuScan(const QString& title, QWidget* parent) : QMenu(title, parent) {
    FuncModuleMgr* f = Modules();
    // The eleven entries get orders 1 to 11, separators not counted. The first four step through
    // marks, and the rest, from the single scan on, deal with scanning and images.
    auto add = [this, f](QAction* action, void (FuncModuleMgr::*slot)()) {
        ShellActions::add(this, m_entries, action, f, slot);
    };
    add(make(this, "当前标记(&C)", ":/icon/res/icon/hwcontro3.jpg"), &FuncModuleMgr::curSign);
    add(make(this, "上一标记(&P)", ":/icon/res/icon/hwcontro2.jpg"), &FuncModuleMgr::lastSign);
    add(make(this, "下一标记(&N)", ":/icon/res/icon/hwcontro4.jpg"), &FuncModuleMgr::nextsign);
    addSeparator();
    add(make(this, "所有标记(&A)", ":/icon/res/icon/hwcontro5.jpg"), &FuncModuleMgr::allSign);
    addSeparator();
    add(make(this, "单次扫描(&S)", ":/icon/res/icon/hwcontro6.jpg"), &FuncModuleMgr::SingleScanSign);
    add(make(this, "连续扫描(&C)", ":/icon/res/icon/hwcontro7.jpg"), &FuncModuleMgr::CircelScanSign);
    addSeparator();
    add(make(this, "停止扫描(&N)", ":/icon/res/icon/hwcontro8.jpg"), &FuncModuleMgr::StopScanSign);
    addSeparator();
    add(make(this, "自动获取标志(&A)..."), &FuncModuleMgr::AutoGetMarkSign);
    addSeparator();
    add(make(this, "计算标记位置(&U)..."), &FuncModuleMgr::CalculatePosSign);
    add(make(this, "图像调整"), &FuncModuleMgr::slotAdjustImage);
    add(make(this, "扫描速度设置"), &FuncModuleMgr::slotScanSpeedSet);
    FollowModules(this);
}

void MenuScan::funcModuleChanged(QEvent::Type type, const QString& module) {
    if (type != QEvent::WindowActivate) return;
    const bool marks = module == QLatin1String("signfield") || module == QLatin1String("sign");
    const bool images = module == QLatin1String("markFieldImage") || module == QLatin1String("calibrateField");
    menuAction()->setEnabled(marks || images);
    // With sign active, orders 1 to 4 are enabled and 5 to 11 greyed; with markFieldImage it is
    // the other way round. For any other module both values are false, so the title and all eleven
    // entries are greyed.
    SetEnabled(m_entries, 1, 4, marks);
    SetEnabled(m_entries, 5, 11, images);
}

void MenuScan::LineScanSign() {
    // Sent before the panel is created, so directly connected receivers have finished by the time
    // the panel opens.
    emit sigLineScanSign();
    auto* panel = new LineScanPanel(-1, nullptr);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    PromptService::instance().showModalWindow(panel);
}

// ---- 刻写场 ----

MenuWriteField::MenuWriteField(const QString& title, QWidget* parent) : QMenu(title, parent) {
    FuncModuleMgr* f = Modules();
    auto add = [this, f](QAction* action, void (FuncModuleMgr::*slot)()) {
        ShellActions::add(this, m_entries, action, f, slot);
    };
    add(make(this, "获得标记(&A)"), &FuncModuleMgr::getSign);
    add(make(this, "发送校验参数(&S)"), &FuncModuleMgr::sendReviseParam);
    add(make(this, "复位校正参数(R)"), &FuncModuleMgr::resetReviseParam);
    FollowModules(this);
}

void MenuWriteField::funcModuleChanged(QEvent::Type type, const QString& module) {
    // Tied to the module scanField, unlike the drawing menus, which pass draw to the same rule.
    ApplyOwnModuleRule(this, type, module, "scanField");
}

// ---- 帮助 ----

MenuHelp::MenuHelp(const QString& title, QWidget* parent) : QMenu(title, parent) {
    QAction* about = make(this, "关于 Travine..");
    connect(about, &QAction::triggered, this, &MenuHelp::aboutEB);
    m_entries = {about};
    addAction(about);
    // Created once with the menu and owned by the parent widget; aboutEB shows this same dialog
    // each time. The help menu does not follow module changes, so it stays available in every
    // window.
    m_pAboutDialog = new AboutDialog(parentWidget());
}

void MenuHelp::aboutEB() { m_pAboutDialog->show(); }
