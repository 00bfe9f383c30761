#pragma once
// The simulator's file dialogs and warning boxes go through here so that tests can answer them.

#include <QString>

#include <functional>

class QWidget;

namespace mockrig {

struct FileDialogRequest {
    enum Kind { Open, Save, Warning };
    Kind kind = Open;
    QString caption;
    QString proposed;  // start directory (open), proposed file (save) or the text (warning)
    QString filter;
};

// Returns the chosen path, or an empty text when the dialog was cancelled.
using FileDialogHandler = std::function<QString(const FileDialogRequest&)>;

// Every later dialog is answered by handler instead of being shown; an empty handler restores
// the real dialogs. Call on the GUI thread.
void setFileDialogHandler(FileDialogHandler handler);

QString askOpenFileName(QWidget* parent, const QString& caption, const QString& directory, const QString& filter);
QString askSaveFileName(QWidget* parent, const QString& caption, const QString& proposed, const QString& filter);
// A modal warning box with an OK button (a handler's answer is ignored).
void showWarning(QWidget* parent, const QString& caption, const QString& text);

}  // namespace mockrig
