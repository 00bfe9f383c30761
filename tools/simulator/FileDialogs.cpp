/*
 * Routes file choices and warnings either to one process-wide handler or to the real Qt dialogs.
 * Each call checks the handler slot anew, so installing or clearing a handler takes effect from
 * the next dialog.
 */
#include "FileDialogs.h"

#include <QFileDialog>
#include <QMessageBox>

namespace mockrig {
namespace {

FileDialogHandler& handlerSlot()
{
    // Created on first use, so it does not depend on the initialisation order of other statics.
    static FileDialogHandler handler;
    return handler;
}

}  // namespace

void setFileDialogHandler(FileDialogHandler handler)
{
    handlerSlot() = std::move(handler);
}

QString askOpenFileName(QWidget* parent, const QString& caption, const QString& directory, const QString& filter)
{
    if (handlerSlot())
        return handlerSlot()({FileDialogRequest::Open, caption, directory, filter});
    return QFileDialog::getOpenFileName(parent, caption, directory, filter);
}

QString askSaveFileName(QWidget* parent, const QString& caption, const QString& proposed, const QString& filter)
{
    if (handlerSlot())
        return handlerSlot()({FileDialogRequest::Save, caption, proposed, filter});
    return QFileDialog::getSaveFileName(parent, caption, proposed, filter);
}

void showWarning(QWidget* parent, const QString& caption, const QString& text)
{
    if (handlerSlot()) {
        handlerSlot()({FileDialogRequest::Warning, caption, text, QString()});
        // Without this return the modal box would still open and wait for a click.
        return;
    }
    QMessageBox::warning(parent, caption, text);
}

}  // namespace mockrig
