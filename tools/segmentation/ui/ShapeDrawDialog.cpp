/*
 * Ties the OpenGL drawing base and the input-handling base to one view state and one project copy,
 * both owned by the dialog. Input arrives through an event filter the dialog installs on itself,
 * menu commands through its slots, and edits from outside through the apply and set methods. They
 * all change the state or the project description that the drawing reads. Changes made in the view
 * are announced with the activated signal, and repaints asked for here go through the state's
 * repaint gate. Work area and layer looks are also saved in the project index.
 */
#include "ShapeDrawDialog.h"

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFocusEvent>
#include <QMenu>
#include <QMouseEvent>

#include "PromptService.h"

namespace {
// Runs at static initialisation, before any dialog exists, so the event type is known by name when
// the first signal is sent.
const int kMetaTypeRegistered = qRegisterMetaType<DrawDailogUIOperatedEventType>("DrawDailogUIOperatedEventType");

// The Chinese texts are the source strings; translate returns them unchanged when no translation
// is installed.
QString Tr(const char* text) { return QCoreApplication::translate("ShapeDrawDialog", text); }
}  // namespace

// Works on a copy of the caller's project. The state is given pointers to that copy and its
// description, so the project has to be created first.
ShapeDrawDialog::Owned ShapeDrawDialog::makeOwned(const Multilayers& project, const std::string& databaseName,
                                                  const std::string& baseName) {
    Owned owned;
    owned.project = std::make_unique<Multilayers>(project);
    owned.state = std::make_unique<ShapeViewState>(owned.project.get(), &owned.project->Description(), databaseName,
                                                   baseName);
    return owned;
}

// Delegates because both base classes need the project and state pointers before the members that
// own them are constructed.
ShapeDrawDialog::ShapeDrawDialog(const DBIndexEntry& entry, const Multilayers& project,
                                 const std::string& databaseName, const std::string& baseName, QWidget* parent)
    : ShapeDrawDialog(makeOwned(project, databaseName, baseName), entry, databaseName, baseName, parent) {}

// The bases receive raw pointers first and the members take ownership afterwards. Moving a
// unique_ptr does not move the object it points to, so the pointers held by the bases stay valid.
ShapeDrawDialog::ShapeDrawDialog(Owned&& owned, const DBIndexEntry& entry, const std::string& databaseName,
                                 const std::string& baseName, QWidget* parent)
    : ShapeDrawGLDialog(owned.project.get(), owned.state.get(), parent),
      ShapeEventDialog(owned.state.get()),
      m_project(std::move(owned.project)),
      m_viewState(std::move(owned.state)),
      m_databaseName(databaseName),
      m_baseName(baseName),
      m_title(QString::fromStdString(databaseName) + ":" + QString::fromStdString(baseName)) {
    (void)kMetaTypeRegistered;
    // Replaces an empty name or the base's name but keeps any other.
    if (objectName().isEmpty() || objectName() == "ShapeDrawGLDialog") setObjectName("ShapeDrawDialog");
    resize(400, 300);
    QMetaObject::connectSlotsByName(this);
    setWindowTitle(m_title);

    ShapeViewState& s = *m_viewState;
    // Written straight into the state: the values come from the index entry, so there is nothing
    // to save or announce.
    s.useWorkArea = entry.useWorkArea;
    s.MainFieldHeight = entry.MainFieldHeight;
    s.MainFieldWidth = entry.MainFieldWidth;
    s.MainFieldStartX = entry.MainFieldStartX;
    s.MainFieldStartY = entry.MainFieldStartY;

    // Strong focus lets both a click and the Tab key focus the view, and focusInEvent reports that
    // as activation.
    setFocusPolicy(Qt::StrongFocus);
    // Without tracking, move events would arrive only while a button is held down.
    setMouseTracking(true);
    // The dialog filters its own events, so eventFilter sees them before the normal handlers do.
    installEventFilter(this);
    connect(this, &ShapeDrawGLDialog::tryToUpdate, this, &ShapeDrawDialog::ToUpdate);
}

// The OpenGL base goes last (it may still paint from the state until its destructor ran), so
// its context is released while the project and state exist; the members then close the tables.
ShapeDrawDialog::~ShapeDrawDialog() {
    // Taken off while the object is still whole, so that events during the rest of the destruction
    // do not enter the filter.
    removeEventFilter(this);
    makeCurrent();
    doneCurrent();
}

// Builds the paint index and records how many milliseconds that took.
void ShapeDrawDialog::loadShapes(ProgressCallbackPercents* progress) {
    QElapsedTimer timer;
    timer.start();
    m_project->SetProgressCallback(progress);
    m_project->BuildPaintIndex();
    // The project outlives this call, so it must not keep a pointer to the caller's progress
    // object.
    m_project->SetProgressCallback(nullptr);
    m_viewState->loadMs = timer.elapsed();
}

MultilayersDesc* ShapeDrawDialog::layersDesc() const {
    // The project's own description (a non-const object): the drawing and the selection
    // queries read layer states and colours from it, so changes must land there.
    return const_cast<MultilayersDesc*>(&m_project->Description());
}

// Call this instead of update(), which would go past the gate.
void ShapeDrawDialog::requestRepaint() {
    if (m_viewState->repaintGate.request()) update();
}

// For changes made in the view itself: listeners are told first, then the repaint is requested.
void ShapeDrawDialog::propertyChanged() {
    emit activated(this, BasePropertyUpdated);
    requestRepaint();
}

// Takes over an edit made outside the view. This method emits no activated signal itself, unlike
// the menu commands.
void ShapeDrawDialog::applyBaseProperty(const BasePropertyData& data) {
    ShapeViewState& s = *m_viewState;
    setUseWorkArea(data.useWorkArea);
    s.MainFieldHeight = data.MainFieldHeight;
    s.MainFieldWidth = data.MainFieldWidth;
    s.MainFieldStartX = data.MainFieldStartX;
    s.MainFieldStartY = data.MainFieldStartY;
    // Saves from the state, so the four assignments above must come first. It runs on every call,
    // even when only a display option such as the grid was changed.
    DBIndexManager::Instance().SaveWorkArea(m_databaseName, m_baseName, s.projectType(), s.MainFieldHeight,
                                            s.MainFieldWidth, s.MainFieldStartX, s.MainFieldStartY);
    s.selectMode = data.selectMode;
    s.showCoord = data.showCoord;
    s.showLegend = data.showLegend;
    s.showGrid = data.showGrid;
    s.showMousePoint = data.showMousePoint;
    s.showId = data.showId;
    s.showTime = data.showTime;
    requestRepaint();
}

// State and colour are both set before the description is saved, so one write covers them. The
// colour channels are stored as fractions, 255 as 1.0 and 51 as 0.2, and the alpha value is not
// kept.
void ShapeDrawDialog::setLayerColorAndState(uint8_t layer, int state, const QColor& color) {
    MultilayersDesc* desc = layersDesc();
    desc->SetLayerState(layer, state);
    desc->SetLayerColor(layer, LayerColor{color.redF(), color.greenF(), color.blueF()});
    DBIndexManager::Instance().UpdateDesc(m_databaseName, m_baseName, *desc);
    requestRepaint();
}

void ShapeDrawDialog::ToUpdate() { requestRepaint(); }
// The commands from here on change the state first and announce it afterwards, so that receivers
// of the signal read the new values.
void ShapeDrawDialog::jumpToCoord() { jumpToOrigin(); propertyChanged(); }
// The base class must be named in this call and the next: the plain name would be the slot itself
// and recurse without end.
void ShapeDrawDialog::jumpToWorkArea() { ShapeEventDialog::jumpToWorkArea(); propertyChanged(); }
void ShapeDrawDialog::setMinBoundAsWorkArea() { ShapeEventDialog::setMinBoundAsWorkArea(); propertyChanged(); }
void ShapeDrawDialog::useOrCancelsWorkArea() { toggleWorkArea(); propertyChanged(); }
void ShapeDrawDialog::showOrHideMousePoint() { toggleMousePoint(); propertyChanged(); }
void ShapeDrawDialog::showOrHideCoord() { toggleCoord(); propertyChanged(); }
void ShapeDrawDialog::showOrHideGrid() { toggleGrid(); propertyChanged(); }
void ShapeDrawDialog::showOrHideID() { toggleId(); propertyChanged(); }
void ShapeDrawDialog::showOrHideTime() { toggleTime(); propertyChanged(); }
void ShapeDrawDialog::showOrHideLegend() { toggleLegend(); emit activated(this, BasePropertyUpdated); }
void ShapeDrawDialog::selectOrMagnifier() { toggleSelectMode(); emit activated(this, BasePropertyUpdated); }

bool ShapeDrawDialog::eventFilter(QObject* watched, QEvent* event) {
    // Both bases have an eventFilter. Events of other objects go to the drawing base, the dialog's
    // own go to the input base below.
    if (watched != this) return ShapeDrawGLDialog::eventFilter(watched, event);
    ShapeViewState& s = *m_viewState;
    // A right press that is still the pending drag: its release without movement is a click.
    const bool rightClickPending = s.pressed && s.rightDown;
    // The right-button flags are read before this call because the handler may reset them at the
    // release. A false result means that it did not consume the event.
    if (!ShapeEventDialog::eventFilter(watched, event)) {
        // Press and release at the same point open the menu. If currentPoint has left pressPoint,
        // the gesture was a drag and no menu appears.
        if (event->type() == QEvent::MouseButtonRelease &&
            static_cast<QMouseEvent*>(event)->button() == Qt::RightButton && rightClickPending &&
            s.currentPoint == s.pressPoint) {
            openContextMenu(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
            return true;
        }
        // Lets Qt deliver the event to the ordinary handlers, such as the focus and context-menu
        // ones below.
        return false;
    }
    // Any consumed event may have changed values the property panel shows, so it is always
    // reported.
    emit activated(this, BasePropertyUpdated);
    // A left release can end a box selection, so the selection is announced as well, except while
    // the magnifier is active.
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && !s.isMagnifierActive())
        emit activated(this, SelectionUpdated);
    requestRepaint();
    return true;
}

void ShapeDrawDialog::focusInEvent(QFocusEvent* event) {
    qDebug() << "Widget 获得焦点";
    emit activated(this, DialogActivated);
    ShapeDrawGLDialog::focusInEvent(event);
}

// Sends no signal: moving the focus to another panel is not reported as a change of view.
void ShapeDrawDialog::focusOutEvent(QFocusEvent* event) {
    qDebug() << "Widget 失去焦点";
    ShapeDrawGLDialog::focusOutEvent(event);
}

// Qt sends the mouse's context-menu event at the right press, before a drag is known: the menu
// there would open at every pan. The mouse menu opens at the release instead (eventFilter);
// only the keyboard's menu key opens it here.
void ShapeDrawDialog::contextMenuEvent(QContextMenuEvent* event) {
    if (event->reason() != QContextMenuEvent::Keyboard) {
        // Accepting the event keeps it from travelling on to the parent widget.
        event->accept();
        return;
    }
    openContextMenu(event->globalPos());
    event->accept();
}

// Made anew for each opening, because the texts name the opposite of the current state: with the
// grid shown, the entry offers to hide it. The caller deletes the menu.
QMenu* ShapeDrawDialog::buildContextMenu() {
    const ShapeViewState& s = *m_viewState;
    auto* menu = new QMenu(this);
    auto add = [&](const char* text, void (ShapeDrawDialog::*slot)()) {
        QAction* a = menu->addAction(Tr(text));
        connect(a, &QAction::triggered, this, slot);
    };
    add("跳转至坐标系原点", &ShapeDrawDialog::jumpToCoord);
    // Offered only while the work area is in use.
    if (s.useWorkArea) add("跳转至工作区域", &ShapeDrawDialog::jumpToWorkArea);
    add(s.showTime ? "隐藏统计时间" : "显示统计时间", &ShapeDrawDialog::showOrHideTime);
    add(s.selectMode ? "切换为放大" : "切换为选中", &ShapeDrawDialog::selectOrMagnifier);
    add(s.showLegend ? "隐藏图例" : "显示图例", &ShapeDrawDialog::showOrHideLegend);
    add(s.showId ? "隐藏图形id" : "显示图形id", &ShapeDrawDialog::showOrHideID);
    add(s.showGrid ? "隐藏刻录网格" : "显示刻录网格", &ShapeDrawDialog::showOrHideGrid);
    add(s.showCoord ? "隐藏坐标系" : "显示坐标系", &ShapeDrawDialog::showOrHideCoord);
    add(s.showMousePoint ? "隐藏鼠标坐标" : "显示鼠标坐标", &ShapeDrawDialog::showOrHideMousePoint);
    add(s.useWorkArea ? "取消工作区域" : "启用工作区域", &ShapeDrawDialog::useOrCancelsWorkArea);
    add("将最小包围框设为工作区域", &ShapeDrawDialog::setMinBoundAsWorkArea);
    return menu;
}

void ShapeDrawDialog::openContextMenu(const QPoint& globalPos) {
    QMenu* menu = buildContextMenu();
    // The menu is deleted right after this call, so execMenu must be done with it on return.
    PromptService::instance().execMenu(menu, globalPos);
    // The dialog is the menu's parent and would free it only at its own end, so without this each
    // opening would leave one more menu behind.
    delete menu;
}
