/*
 * Tries two translation names in turn in the folder Qt reports and installs the first that loads,
 * so one call never installs both.
 */
#include "qttranslation/QtTranslation.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include <cstdio>

namespace platform {

bool InstallQtChineseTranslation(QApplication& app, QTranslator& translator) {
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const char* name : {"qt_zh_CN", "qtbase_zh_CN"}) {
        // The same translator serves both attempts, since a load discards what it held before.
        if (translator.load(QString::fromLatin1(name), folder)) {
            app.installTranslator(&translator);
            return true;
        }
    }
    std::fprintf(stderr, "Qt's zh_CN translation not found in %s: Qt's own texts stay English\n",
                 folder.toUtf8().constData());
    return false;
}

}  // namespace platform
