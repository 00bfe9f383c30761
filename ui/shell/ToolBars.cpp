/*
 * Fills each toolbar with actions wired to menu, main-window, manager or kernel-interface calls,
 * then keeps their enabled state current. Two levels work together: refreshCommandState() sets
 * single buttons from numbered editor commands, while funcModuleChanged() reacts to the module of
 * a newly activated window, in most bars by enabling or greying the whole bar. Buttons are
 * addressed by their position in m_buttons, so the order of the add calls in a constructor is a
 * contract: inserting or moving a button means updating the StartOff ranges, the index and command
 * pairs and the index limits of that class.
 */
#include "ToolBars.h"

#include "FuncModuleMgr.h"
#include "Menus.h"
#include "OperateManager.h"
#include "ShellActions.h"
#include "TravineMain.h"
#include "interface/EntityOperationInterface.h"
#include "interface/StageControlInterface.h"
#include "interface/SystemConfigInterface.h"

#include <QAction>
#include <QIcon>

using ShellActions::make;

namespace {

FuncModuleMgr* Modules() { return FuncModuleMgr::instance(); }
OperateManager* Operations() { return OperateManager::instance(); }

// Buttons that wait for the first refresh.
void StartOff(const QList<QAction*>& buttons, int firstOrder, int lastOrder) {
    // Orders count from 1 and include both ends, while the list counts from 0; separators are not
    // in the list. StartOff(b, 7, 9) therefore disables b[6], b[7] and b[8].
    for (int order = firstOrder; order <= lastOrder; ++order) {
        buttons[order - 1]->setEnabled(false);
        buttons[order - 1]->setChecked(false);
    }
}

// The toolbar works only while a drawing window is active, and keeps its place (greyed) while
// another window is: hiding it moved the work area under the operator's next click.
// Deactivations change nothing.
void FollowDrawWindow(QToolBar* bar, QEvent::Type type, const QString& module) {
    // The bar's enabled flag is separate from that of its actions, so refreshCommandState() can go
    // on updating the buttons while the bar is grey, and they are current when a drawing window
    // returns.
    if (type == QEvent::WindowActivate) bar->setEnabled(module == QLatin1String("draw"));
}

}  // namespace

// ---- File ----

ToolBarFile::ToolBarFile(QWidget* parent, TravineMain* m, MenuEdit* edit)
    : QToolBar(parent), m_pMainWindow(m), m_pMenuEdit(edit) {
    QList<QAction*>& b = m_buttons;
    ShellActions::add(this, b, make(this, "新建", ":/icon/res/icon/app.jpg"), m, &TravineMain::newFile);
    ShellActions::add(this, b, make(this, "打开", ":/icon/res/icon/open.jpg"), m, &TravineMain::openFile);
    ShellActions::add(this, b, make(this, "保存", ":/icon/res/icon/save.jpg"), m, &TravineMain::saveFile);
    ShellActions::add(this, b, make(this, "导入CIF文件", ":/icon/res/icon/cif.jpg"), m, &TravineMain::loadCIFFile);
    ShellActions::add(this, b, make(this, "导入GDSII文件", ":/icon/res/icon/gds.jpg"), m, &TravineMain::loadGDSIIFile);
    ShellActions::add(this, b, make(this, "任意曲线曝光", ":/icon/res/icon/database_sref.png"), Operations(),
              &OperateManager::slotArbtraForm);
    addSeparator();
    ShellActions::add(this, b, make(this, "复制", ":/icon/res/icon/copy.jpg"), edit, &MenuEdit::editCopy);
    ShellActions::add(this, b, make(this, "粘贴", ":/icon/res/icon/post.jpg"), edit, &MenuEdit::editPaste);
    ShellActions::add(this, b, make(this, "剪切", ":/icon/res/icon/cut.jpg"), edit, &MenuEdit::editCut);
    // Only copy, paste and cut start disabled. The file commands before them must stay usable
    // without a drawing; greying the whole bar through FollowDrawWindow() would take them away.
    StartOff(b, 7, 9);
}

void ToolBarFile::refreshCommandState() {
    const QList<QAction*>& b = m_buttons;
    // The command numbers do not follow the button order: cut (b[8]) takes 402, copy (b[6]) 403
    // and paste (b[7]) 404.
    ShellActions::applyCommandStates({{b[8], 402}, {b[6], 403}, {b[7], 404}});
    // Must come after applyCommandStates(), which may have enabled these three from the editor's
    // state. m_bDrawActive starts false, so they stay grey until a drawing window is activated,
    // whatever the editor reports.
    if (!m_bDrawActive)
        for (int i = 6; i < 9; ++i) b[i]->setEnabled(false);
}

void ToolBarFile::funcModuleChanged(QEvent::Type type, const QString& module) {
    if (type != QEvent::WindowActivate) return;
    m_bDrawActive = module == QLatin1String("draw");
    // Refreshing at once applies the new window's state without waiting for the main window's next
    // periodic call.
    refreshCommandState();
}

// ---- Global ----

ToolBarGlobal::ToolBarGlobal(QWidget* parent) : QToolBar(parent) {
    QList<QAction*>& b = m_buttons;
    ShellActions::add(this, b, make(this, "停止所有电机", ":/icon/res/icon/StageStop.bmp"), this,
              &ToolBarGlobal::stopStageControl);
    ShellActions::add(this, b, make(this, "电子束开关"), this, &ToolBarGlobal::switchBeam);
    ShellActions::add(this, b, make(this, "SEM内外部切换"), this, &ToolBarGlobal::switchSEM);
    // Both helpers index m_buttons, so they can run only after the three buttons have been added.
    chooseBeamIcon();
    chooseSemIcon();
    connect(Operations(), &OperateManager::sigNetworkStateUpdateEvent, this,
            &ToolBarGlobal::slotNetworkStateUpdateEvent);
}

void ToolBarGlobal::chooseBeamIcon() {
    // The icon is chosen from the configured switch, not from the event that led here, so it shows
    // the setting even after a failed switch. The path is kept for beamIconPath().
    m_beamIcon = Travine::CTravineSystemConfigInterface::GetInstance()->GetBeamBlankerSwitch()
                     ? QStringLiteral(":/icon/res/icon/beamOpen.jpg")
                     : QStringLiteral(":/icon/res/icon/beamClose.jpg");
    m_buttons[1]->setIcon(QIcon(m_beamIcon));
}

void ToolBarGlobal::chooseSemIcon() {
    m_semIcon = Travine::CTravineSystemConfigInterface::GetInstance()->GetSEMExtern()
                    ? QStringLiteral(":/icon/res/icon/semInner.jpg")
                    : QStringLiteral(":/icon/res/icon/semOuter.jpg");
    m_buttons[2]->setIcon(QIcon(m_semIcon));
}

void ToolBarGlobal::stopStageControl() { Travine::CTravineStageControlInterface::GetInstance()->StopStageControl(); }

// Only issues the command; the icon is left to slotNetworkStateUpdateEvent(), which chooses it
// again on type 2. switchSEM() works the same way with type 3.
void ToolBarGlobal::switchBeam() { Travine::CTravineEntityOperationInterface::GetInstance()->SetGlobalCommand(602); }

void ToolBarGlobal::switchSEM() { Travine::CTravineEntityOperationInterface::GetInstance()->SetGlobalCommand(603); }

void ToolBarGlobal::slotNetworkStateUpdateEvent(ushort aNetworkStateType, bool) {
    if (aNetworkStateType == 2) chooseBeamIcon();
    if (aNetworkStateType == 3) chooseSemIcon();
}

// ---- SignField ----

ToolBarSignField::ToolBarSignField(QWidget* parent) : QToolBar(parent) {
    FuncModuleMgr* f = Modules();
    QList<QAction*>& b = m_buttons;
    // The first four buttons navigate marks and the last four scan or search; funcModuleChanged()
    // splits them at index 4, so a button added to the first group moves that limit. None is
    // started off, so all eight are enabled until the first window activation.
    ShellActions::add(this, b, make(this, "当前标记(&C)", ":/icon/res/icon/hwcontro3.jpg"), f, &FuncModuleMgr::curSign);
    ShellActions::add(this, b, make(this, "上一标记(&P)", ":/icon/res/icon/hwcontro2.jpg"), f, &FuncModuleMgr::lastSign);
    ShellActions::add(this, b, make(this, "下一标记(&N)", ":/icon/res/icon/hwcontro4.jpg"), f, &FuncModuleMgr::nextsign);
    addSeparator();
    ShellActions::add(this, b, make(this, "所有标记(&A)", ":/icon/res/icon/hwcontro5.jpg"), f, &FuncModuleMgr::allSign);
    addSeparator();
    ShellActions::add(this, b, make(this, "单次扫描(&S)", ":/icon/res/icon/hwcontro6.jpg"),
                      f, &FuncModuleMgr::SingleScanSign);
    ShellActions::add(this, b, make(this, "连续扫描(&C)", ":/icon/res/icon/hwcontro7.jpg"),
                      f, &FuncModuleMgr::CircelScanSign);
    addSeparator();
    ShellActions::add(this, b, make(this, "停止扫描(&N)", ":/icon/res/icon/hwcontro8.jpg"),
                      f, &FuncModuleMgr::StopScanSign);
    ShellActions::add(this, b, make(this, "寻找标记(&B)", ":/icon/res/icon/cur00001.cur"), f, &FuncModuleMgr::FindMarkSign);
}

void ToolBarSignField::funcModuleChanged(QEvent::Type type, const QString& module) {
    if (type != QEvent::WindowActivate) return;
    // Calibration windows get both groups. Module "sign" gives marks true and scans false, so
    // buttons 0 to 3 work and 4 to 7 are grey; "markFieldImage" gives the reverse, and "draw"
    // greys all eight.
    const bool calibration = module == QLatin1String("calibrateField");
    const bool marks = calibration || module == QLatin1String("signfield") || module == QLatin1String("sign");
    const bool scans = calibration || module == QLatin1String("markFieldImage");
    // The buttons keep their places, greyed where they do not apply.
    for (int i = 0; i < m_buttons.size(); ++i) m_buttons[i]->setEnabled(i < 4 ? marks : scans);
}

// ---- Draw ----

ToolBarDraw::ToolBarDraw(QWidget* parent, MenuDraw* draw, MenuEdit* edit)
    : QToolBar(parent), m_pMenuDraw(draw), m_pMenuEdit(edit) {
    QList<QAction*>& b = m_buttons;
    ShellActions::add(this, b, make(this, "直线", ":/icon/res/icon/view_too1.jpg"), draw, &MenuDraw::drawLine);
    ShellActions::add(this, b, make(this, "折线", ":/icon/res/icon/view_too2.jpg"), draw, &MenuDraw::drawBrokenLine);
    ShellActions::add(this, b, make(this, "矩形", ":/icon/res/icon/view_too3.jpg"), draw, &MenuDraw::drawRect);
    ShellActions::add(this, b, make(this, "圆 ", ":/icon/res/icon/view_too4.jpg"), draw, &MenuDraw::drawCircle);
    ShellActions::add(this, b, make(this, "扇形", ":/icon/res/icon/view_too7.jpg"), draw, &MenuDraw::drawSector);
    ShellActions::add(this, b, make(this, "椭圆", ":/icon/res/icon/view_too5.jpg"), draw, &MenuDraw::drawOval);
    ShellActions::add(this, b, make(this, "多边形 ", ":/icon/res/icon/view_too8.jpg"), draw, &MenuDraw::drawPolygon);
    ShellActions::add(this, b, make(this, "圆环", ":/icon/res/icon/view_too6.jpg"), draw, &MenuDraw::drawAnnulus);
    ShellActions::add(this, b, make(this, "点 ", ":/icon/res/icon/view_too9.jpg"), draw, &MenuDraw::drawPoint);
    addSeparator();
    // Undo and redo are buttons 10 and 11, outside both the StartOff range and the refresh list,
    // so in this class they are greyed only with the whole bar.
    ShellActions::add(this, b, make(this, "取消操作", ":/icon/res/icon/view_too10.jpg"), edit, &MenuEdit::editCancel);
    ShellActions::add(this, b, make(this, "重复操作", ":/icon/res/icon/view_too11.jpg"), edit, &MenuEdit::editRedo);
    StartOff(b, 1, 9);
}

void ToolBarDraw::refreshCommandState() {
    const QList<QAction*>& b = m_buttons;
    // Commands 2 to 10 run in a different order from the buttons: point, line, rectangle, broken
    // line, polygon, ellipse, circle, ring, sector. Point, the ninth button, is therefore b[8]
    // with command 2, and line, the first, is b[0] with 3.
    ShellActions::applyCommandStates({{b[8], 2}, {b[0], 3}, {b[2], 4}, {b[1], 5}, {b[6], 6}, {b[5], 7}, {b[3], 8},
                                      {b[7], 9}, {b[4], 10}});
}

void ToolBarDraw::funcModuleChanged(QEvent::Type type, const QString& module) {
    FollowDrawWindow(this, type, module);
}

// ---- Modify ----

ToolBarModify::ToolBarModify(QWidget* parent, MenuModify* modify) : QToolBar(parent), m_pMenuModify(modify) {
    QList<QAction*>& b = m_buttons;
    ShellActions::add(this, b, make(this, "拾取", ":/icon/res/icon/toolbar31.jpg"), modify, &MenuModify::modifyPick);
    ShellActions::add(this, b, make(this, "移动", ":/icon/res/icon/toolbar32.jpg"), modify, &MenuModify::modifyMove);
    ShellActions::add(this, b, make(this, "旋转", ":/icon/res/icon/toolbar33.jpg"), modify, &MenuModify::modifyRotate);
    ShellActions::add(this, b, make(this, "缩放", ":/icon/res/icon/toolbar34.jpg"), modify, &MenuModify::modifyScale);
    ShellActions::add(this, b, make(this, "镜像", ":/icon/res/icon/toolbar35.jpg"), modify, &MenuModify::modifyMirror);
    ShellActions::add(this, b, make(this, "属性 ", ":/icon/res/icon/toolbar36.jpg"), Operations(),
              &OperateManager::showPropertyPanel);
    ShellActions::add(this, b, make(this, "删除", ":/icon/res/icon/toolbar37.jpg"), modify, &MenuModify::modifyDelete);
    // The range stops before the property and delete buttons (b[5] and b[6]);
    // refreshCommandState() has no command for them either, so they stay enabled whenever the bar
    // is.
    StartOff(b, 1, 5);
}

void ToolBarModify::refreshCommandState() {
    const QList<QAction*>& b = m_buttons;
    ShellActions::applyCommandStates({{b[0], 102}, {b[1], 202}, {b[2], 203}, {b[3], 204}, {b[4], 205}});
}

void ToolBarModify::funcModuleChanged(QEvent::Type type, const QString& module) {
    FollowDrawWindow(this, type, module);
}

// ---- View ----

ToolBarView::ToolBarView(QWidget* parent) : QToolBar(parent) {
    OperateManager* o = Operations();
    QList<QAction*>& b = m_buttons;
    ShellActions::add(this, b, make(this, "显示平移", ":/icon/res/icon/toolbar21.jpg"), o, &OperateManager::showMove);
    ShellActions::add(this, b, make(this, "显示窗口", ":/icon/res/icon/toolbar22.jpg"), o, &OperateManager::showWindow);
    ShellActions::add(this, b, make(this, "动态缩放 ", ":/icon/res/icon/toolbar23.jpg"), o, &OperateManager::dynScale);
    ShellActions::add(this, b, make(this, "显示放大", ":/icon/res/icon/toolbar24.jpg"), o, &OperateManager::scaleAdd);
    ShellActions::add(this, b, make(this, "显示缩小", ":/icon/res/icon/toolbar25.jpg"), o, &OperateManager::scaleDec);
    ShellActions::add(this, b, make(this, "显示全部", ":/icon/res/icon/toolbar26.jpg"), o, &OperateManager::showAll);
    addSeparator();
    ShellActions::add(this, b, make(this, "显示回溯", ":/icon/res/icon/toolbar27.jpg"), o, &OperateManager::showBack);
    ShellActions::add(this, b, make(this, "重绘", ":/icon/res/icon/toolbar28.jpg"), o, &OperateManager::redraw);
    addSeparator();
    ShellActions::add(this, b, make(this, "图像同步", ":/icon/res/icon/toolbar_img_sync.ico"),
                      o, &OperateManager::syncImage);
    ShellActions::add(this, b, make(this, "图像清除", ":/icon/res/icon/toolbar_img_clear.ico"),
                      o, &OperateManager::clearImage);
    // Two ranges are used to leave out redraw, the eighth button: it has no command in
    // refreshCommandState(), so nothing there would enable it again.
    StartOff(b, 1, 7);
    StartOff(b, 9, 10);
}

void ToolBarView::refreshCommandState() {
    const QList<QAction*>& b = m_buttons;
    // b[7] (redraw) is skipped, so index and number shift against each other after it: b[6] pairs
    // with 308, but b[8] with 309.
    ShellActions::applyCommandStates({{b[0], 302}, {b[1], 303}, {b[2], 304}, {b[3], 305}, {b[4], 306},
                                      {b[5], 307}, {b[6], 308}, {b[8], 309}, {b[9], 310}});
}

void ToolBarView::funcModuleChanged(QEvent::Type type, const QString& module) {
    FollowDrawWindow(this, type, module);
}

// ---- Chunk ----

ToobarChunk::ToobarChunk(QWidget* parent) : QToolBar(parent) {
    OperateManager* o = Operations();
    QList<QAction*>& b = m_buttons;
    ShellActions::add(this, b, make(this, "新建块 ", ":/icon/res/icon/new.jpg"), o, &OperateManager::newChunk);
    ShellActions::add(this, b, make(this, "删除块 ", ":/icon/res/icon/delete.jpg"), o, &OperateManager::deleteChunk);
    ShellActions::add(this, b, make(this, "块管理 ", ":/icon/res/icon/cell_mgr.jpg"), o, &OperateManager::manageChunk);
    ShellActions::add(this, b, make(this, "块引用 ", ":/icon/res/icon/quote.jpg"), o, &OperateManager::quoteChunk);
    ShellActions::add(this, b, make(this, "组合", ":/icon/res/icon/cell_group.jpg"), o, &OperateManager::groupChunk);
    ShellActions::add(this, b, make(this, "打散", ":/icon/res/icon/cell_too6.jpg"), o, &OperateManager::separateChunk);
    StartOff(b, 1, 6);
}

void ToobarChunk::refreshCommandState() {
    const QList<QAction*>& b = m_buttons;
    // Here the numbers do follow the buttons: index i pairs with command 502 + i, from new cell
    // (b[0], 502) to separate (b[5], 507). A button inserted in the middle would break this.
    ShellActions::applyCommandStates({{b[0], 502}, {b[1], 503}, {b[2], 504}, {b[3], 505}, {b[4], 506}, {b[5], 507}});
}

void ToobarChunk::funcModuleChanged(QEvent::Type type, const QString& module) {
    FollowDrawWindow(this, type, module);
}

// ---- Convert ----

ToolBarConvert::ToolBarConvert(QWidget* parent) : QToolBar(parent) {
    OperateManager* o = Operations();
    QList<QAction*>& b = m_buttons;
    // This class has no StartOff call and no refreshCommandState(): its buttons follow no editor
    // command and change only with the bar.
    ShellActions::add(this, b, make(this, "设置转换规则", ":/icon/res/icon/transfor3.jpg"),
                      o, &OperateManager::setConvertRule);
    ShellActions::add(this, b, make(this, "开始转换 ", ":/icon/res/icon/transfor4.jpg"), o, &OperateManager::startConvert);
    ShellActions::add(this, b, make(this, "从图形中识别标记"), o, &OperateManager::openSelectMarkLayer);
    ShellActions::add(this, b, make(this, "EDF文件转CIF文件", ":/icon/res/icon/transfor5.jpg"),
                      o, &OperateManager::EDF2CIFFile);
}

void ToolBarConvert::funcModuleChanged(QEvent::Type type, const QString& module) {
    // Until the first window activation this has not run, so the conversion buttons are enabled
    // from the start; afterwards they need an active drawing window.
    FollowDrawWindow(this, type, module);
}
