/*
 * Settles a close event: accepted at once when idle, otherwise ignored after the warning box has
 * been run, so the window stays open.
 */
#include "ScanningClosePrompt.h"

#include "PromptService.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <QObject>

void CloseUnlessScanning(QCloseEvent* event, bool scanning) {
    if (!scanning) {
        event->accept();
        return;
    }
    QMessageBox box(QMessageBox::Warning, QObject::tr("提示"), QObject::tr("正在扫描中，请稍后再关闭!"), QMessageBox::Ok);
    box.setWindowFlags(box.windowFlags() | Qt::WindowStaysOnTopHint);
    PromptService::instance().execDialog(&box);
    event->ignore();
}
