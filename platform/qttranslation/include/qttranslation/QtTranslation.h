#pragma once
// The user interfaces are Chinese whatever the system's language: Qt's own texts (the buttons of
// every box, "Show Details...", the file dialogs) are too, from Qt's zh_CN translation.

class QApplication;
class QTranslator;

namespace platform {

// Loads Qt's zh_CN translation (qt_zh_CN, else qtbase_zh_CN, from Qt's translations folder) into
// translator, which must outlive its use, and installs it in app. False, with a line on stderr,
// when neither is found: Qt's texts then stay English.
bool InstallQtChineseTranslation(QApplication& app, QTranslator& translator);

}  // namespace platform
