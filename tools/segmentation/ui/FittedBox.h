#pragma once
// Message boxes of texts that may be long (a line per database of a large import, a list of
// names on one line), kept on the screen: a box grows with its text, and one of 1,876 px stood
// taller than the screen, its OK button beneath it. The box shows the text's first kBoxRows rows
// (a line of more than kRowChars characters counts as several); the whole text then goes to the
// box's details area, which scrolls.

#include <QMessageBox>
#include <QString>

class QWidget;

struct FittedText {
    QString shown;
    QString details;  // empty when the text is shown whole
};

// Rows a box shows at most, and the characters that make one row of it.
constexpr int kBoxRows = 30;
constexpr int kRowChars = 40;

// What a box of text shows and what its details hold.
FittedText FitBoxText(const QString& text);
// A box of text through the prompt service, fitted as above; the button pressed.
QMessageBox::StandardButton SayFitted(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);
