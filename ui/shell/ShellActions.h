#pragma once
// Helpers shared by the main window's menus and toolbars: an action built from one row of a
// menu or toolbar, the editor's command states applied to actions, and the show/hide rule that
// ties a menu or toolbar to one function module. GUI thread only.

#include <QAction>
#include <QEvent>
#include <QList>
#include <QString>
#include <QWidget>

#include <initializer_list>
#include <optional>

namespace ShellActions {

// A new action owned by `owner`. The text (trailing blanks are part of it) and the shortcut
// pass through the owner's class translation; the shortcut is read as a native key sequence
// and the icon is a resource path. Null icon or shortcut: none.
QAction* make(QObject* owner, const char* text, const char* icon = nullptr, const char* shortcut = nullptr);

// Connects the action's triggered signal to the receiver's slot, then appends the action to
// the menu or toolbar and to its list of entries.
template <typename Receiver, typename Slot>
QAction* add(QWidget* owner, QList<QAction*>& entries, QAction* action, Receiver* receiver, Slot slot) {
    QObject::connect(action, &QAction::triggered, receiver, slot);
    entries.append(action);
    owner->addAction(action);
    return action;
}

// An action that follows the editor's state of one command code.
struct CommandAction {
    QAction* action;
    int code;
};

// In the given order, asks the operation manager for each code's state in the active drawing
// window and sets the action's enabled and checked states from it.
void applyCommandStates(std::initializer_list<CommandAction> actions);

// The visibility a menu or entry tied to `own` module takes on a module change: shown when
// `own` is activated, hidden when it is deactivated or another module is activated; nullopt
// (no change) otherwise.
std::optional<bool> ownModuleRule(QEvent::Type type, const QString& module, const char* own);

}  // namespace ShellActions
