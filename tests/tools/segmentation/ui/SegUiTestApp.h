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

#include <string>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

// The same for tests that draw: Qt 6.4's offscreen platform gives a QOpenGLWidget no context
// (and then crashes in its flush), so these draw through xcb on a private X server.
inline void EnsureSegUiGlApp(const char* appName) {
    static int argc = 1;
    static std::string name;
    static char* argv[] = {nullptr, nullptr};
    if (QApplication::instance()) return;
    std::string why;
    ASSERT_TRUE(travine::test::EnsureXDisplay(&why)) << why;
    qputenv("QT_QPA_PLATFORM", "xcb");
    name = appName;
    argv[0] = name.data();
    new QApplication(argc, argv);
    travine::test::InstallQtMessageGuard();
}
