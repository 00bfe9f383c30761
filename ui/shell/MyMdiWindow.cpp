/*
 * Turns the state changes of an MDI sub-window into module signals and replaces maximise and close
 * for windows that fold or keep a fixed size. Qt hands each event to event() first; what that lets
 * through reaches changeEvent(), which compares the activation before and after. Expanding and
 * folding share m_bExpanded, so neither is repeated before the other has undone it. The context
 * menu works in drawing windows alone and passes the chosen mark to the operation manager.
 */
#include "MyMdiWindow.h"

#include "OperateManager.h"
#include "PromptService.h"
#include "WindowPlacement.h"
#include "editor/CellTabWidget.h"
#include "editor/DMarkSelection.h"

#include <QAction>
#include <QMenu>
#include <QWindowStateChangeEvent>

#include <memory>

MyMdiWindow::MyMdiWindow(QWidget* parent) : QMdiSubWindow(parent, Qt::WindowFlags()) {
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &MyMdiWindow::showContextMenu);
    setWindowIcon(QIcon(QStringLiteral(":/icon/res/icon/TraVine.ico")));
}

bool MyMdiWindow::isToolWindow() const {
    return m_strFuncModule != QLatin1String("draw") && m_strFuncModule != QLatin1String("markFieldImage") &&
           m_strFuncModule != QLatin1String("calibrateField");
}

bool MyMdiWindow::isDrawWindow() const { return m_strFuncModule == QLatin1String("draw"); }

// setFixedSize also pins the minimum and maximum size, so the border can't be dragged; resize
// leaves those limits open for a layout window.
void MyMdiWindow::applySize(int width, int height) {
    if (m_bFixedSize)
        setFixedSize(width, height);
    else
        resize(width, height);
}

void MyMdiWindow::changeEvent(QEvent* e) {
    if (e->type() == QEvent::WindowStateChange) {
        // Comparing both states filters out a plain minimise or maximise, where WindowActive is
        // the same before and after and nothing is emitted.
        const bool wasActive = static_cast<QWindowStateChangeEvent*>(e)->oldState().testFlag(Qt::WindowActive);
        const bool isActive = windowState().testFlag(Qt::WindowActive);
        // Draw and coordinate windows report in any case; another module is left out only while
        // the window is its own focus widget. signWindowActivated below does not depend on this.
        const bool emitModule = m_strFuncModule == QLatin1String("draw") ||
                                m_strFuncModule == QLatin1String("coordinate") || focusWidget() != this;
        if (wasActive && !isActive) {
            if (emitModule) emit funcModuleChanged(QEvent::WindowDeactivate, m_strFuncModule);
        } else if (!wasActive && isActive) {
            if (emitModule) emit funcModuleChanged(QEvent::WindowActivate, m_strFuncModule);
            emit signWindowActivated(m_strFuncModule);
        }
    }
    QMdiSubWindow::changeEvent(e);
}

bool MyMdiWindow::event(QEvent* e) {
    // A drawing window that may be resized maximises and restores as any window does: swallowing
    // the state change left it maximised in name only, drawn nowhere and no longer resizable.
    if (e->type() == QEvent::WindowStateChange && isMaximized() && !(isDrawWindow() && !m_bFixedSize)) {
        e->ignore();
        // Without a stored size (0 = unset) there is nothing to expand to.
        if (!m_bExpanded && m_iExpandWidth > 0 && m_iExpandHeight > 0) {
            applySize(m_iExpandWidth, m_iExpandHeight);
            m_bExpanded = true;
            WindowPlacement::FitInArea(this);
        }
        // Consumed even when nothing was expanded, so QMdiSubWindow never handles the change and
        // changeEvent() is not called for it.
        return true;
    }
    // The last drawing of a layout with unsaved edits asks first; its answer may keep it open.
    if (e->type() == QEvent::Close && isDrawWindow() &&
        !OperateManager::instance()->mayCloseDrawing(qobject_cast<CellTabWidget*>(widget()))) {
        e->ignore();
        return true;
    }
    if (e->type() == QEvent::Close && isToolWindow()) {
        e->ignore();
        // A tool window already folded ignores the close; an expanded one shrinks to 200 x 30, and
        // clearing the flag lets the next maximise expand it again.
        if (m_bExpanded) {
            applySize(kFoldWidth, kFoldHeight);
            move(m_iFoldX, m_iFoldY);
            m_bExpanded = false;
        }
        return true;
    }
    if (e->type() == QEvent::Wheel) e->ignore();
    return QMdiSubWindow::event(e);
}

void MyMdiWindow::showContextMenu(QPoint pos) {
    if (m_strFuncModule != QLatin1String("draw")) return;
    auto menu = std::make_unique<QMenu>(tr("Context Menu"), this);
    QAction* insert = menu->addAction(tr("插入组件"));
    connect(insert, &QAction::triggered, this, &MyMdiWindow::handleInsertMark);
    PromptService::instance().execMenu(menu.get(), mapToGlobal(pos));
}

void MyMdiWindow::handleInsertMark() {
    DMarkSelection dialog(this);
    PromptService::instance().execDialog(&dialog);
    setFocus(Qt::OtherFocusReason);
    // A dialog closed without a choice inserts nothing and says nothing.
    if (!dialog.m_bSelected) return;
    if (!OperateManager::instance()->insertMark(dialog.m_strMarkFilePath, dialog.m_iLayerID))
        PromptService::instance().message(this, QMessageBox::Warning, tr("提示"), tr("读取标记库失败"),
                                          QMessageBox::Ok);
}
