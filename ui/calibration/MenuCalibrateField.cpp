/*
 * Builds a two-entry menu whose actions run slots of the function-module manager directly, while
 * the manager's module-change signal comes back to a slot that does nothing.
 */
#include "MenuCalibrateField.h"

#include "shell/FuncModuleMgr.h"

#include <QAction>

MenuCalibrateField::MenuCalibrateField(const QString& title, QWidget* parent) : QMenu(title, parent) {
    FuncModuleMgr* mgr = FuncModuleMgr::instance();
    m_pActMainField = new QAction(tr("主场校准"), this);
    m_pActSubField = new QAction(tr("子场校准"), this);
    addAction(m_pActMainField);
    addAction(m_pActSubField);
    connect(m_pActMainField, &QAction::triggered, mgr, &FuncModuleMgr::slotCalibrateMainField);
    connect(m_pActSubField, &QAction::triggered, mgr, &FuncModuleMgr::slotCalibrateSubField);
    connect(mgr, &FuncModuleMgr::signalFuncModuleChanged, this, &MenuCalibrateField::funcModuleChanged);
}

MenuCalibrateField::~MenuCalibrateField() {
    disconnect();
    // The call above cuts only signals the menu itself sends; this one cuts those the manager
    // sends to it.
    disconnect(FuncModuleMgr::instance(), nullptr, this, nullptr);
}

void MenuCalibrateField::funcModuleChanged(QEvent::Type, QString) {}
