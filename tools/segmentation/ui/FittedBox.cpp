/*
 * Cuts a long message to an estimated kBoxRows rows and moves the full text to the details area.
 * SayFitted passes both parts from FitBoxText to PromptService; rows are estimated from character
 * counts, not measured from the font.
 */
#include "FittedBox.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>

#include "PromptService.h"

namespace {
QString Tr(const char* text) { return QCoreApplication::translate("FittedBox", text); }
// Rounds up, and an empty line still takes a row: 0 and 40 characters give 1, 41 give 2.
int Rows(const QString& line) { return std::max<int>(1, static_cast<int>((line.size() + kRowChars - 1) / kRowChars)); }
}  // namespace

FittedText FitBoxText(const QString& text) {
    const QStringList lines = text.split('\n');
    int rows = 0;
    for (const QString& line : lines) rows += Rows(line);
    if (rows <= kBoxRows) return {text, QString()};
    QStringList shown;
    int used = 0;
    for (const QString& line : lines) {
        const int left = kBoxRows - used;
        if (left <= 0) break;
        if (Rows(line) <= left) {
            shown << line;
            used += Rows(line);
            continue;
        }
        // A line that no longer fits is cut to the rows left: with 28 of 30 used, it keeps its
        // first 80 characters.
        shown << line.left(left * kRowChars) + Tr("……");
        break;
    }
    // The lines not shown whole.
    const qsizetype whole = shown.isEmpty() || !shown.last().endsWith(Tr("……")) ? shown.size() : shown.size() - 1;
    const QString more = Tr("……另有 %1 行，见详细信息").arg(lines.size() - whole);
    return {shown.join('\n') + "\n" + more, text};
}

QMessageBox::StandardButton SayFitted(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
    const FittedText fitted = FitBoxText(text);
    return PromptService::instance().message(parent, icon, title, fitted.shown, QMessageBox::Ok, QMessageBox::NoButton,
                                             fitted.details);
}
