#pragma once
// One QApplication for every test of the binary (widgets need it, not a QCoreApplication).
#include <QApplication>

#include "support/QtMessageGuard.h"

inline void EnsureSegUiApp() {
    static int argc = 1;
    static char name[] = "segtool-ui-tests";
    static char* argv[] = {name, nullptr};
    // Headless by default, whatever the caller's environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!QApplication::instance()) new QApplication(argc, argv);
    travine::test::InstallQtMessageGuard();
}
