/*
 * Builds actions, copies command states onto them and decides visibility when the function module
 * changes.
 */
#include "ShellActions.h"

#include "OperateManager.h"

#include <QAction>
#include <QCoreApplication>
#include <QIcon>
#include <QKeySequence>

namespace ShellActions {

QAction* make(QObject* owner, const char* text, const char* icon, const char* shortcut) {
    // The owner's runtime class is the translation context, so a subclass with its own Q_OBJECT
    // looks texts up under its own name.
    const char* context = owner->metaObject()->className();
    auto* action = new QAction(QCoreApplication::translate(context, text), owner);
    if (icon) action->setIcon(QIcon(QString::fromLatin1(icon)));
    if (shortcut)
        action->setShortcut(QKeySequence(QCoreApplication::translate(context, shortcut), QKeySequence::NativeText));
    return action;
}

void applyCommandStates(std::initializer_list<CommandAction> actions) {
    OperateManager* mgr = OperateManager::instance();
    for (const CommandAction& entry : actions) {
        Travine::STRUCT_COMMAND_STATUS status;
        mgr->getCommandStatus(status, entry.code);
        entry.action->setEnabled(status.IsEnabled);
        // Qt ignores this on an action that is not checkable.
        entry.action->setChecked(status.IsChecked);
    }
}

std::optional<bool> ownModuleRule(QEvent::Type type, const QString& module, const char* own) {
    const bool isOwn = module == QLatin1String(own);
    if (type == QEvent::WindowActivate) return isOwn;
    // For own "B", activating B gives true and a later deactivation of "A" gives nullopt, so B
    // stays shown.
    if (type == QEvent::WindowDeactivate && isOwn) return false;
    return std::nullopt;
}

}  // namespace ShellActions
