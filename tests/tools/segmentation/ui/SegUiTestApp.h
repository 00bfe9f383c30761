#pragma once
// One QApplication for every test of the binary (widgets need it, not a QCoreApplication). Qt
// 6.4's offscreen platform gives a QOpenGLWidget no context (and then crashes in its flush), so
// the views draw through xcb on a private X server. It is the same application whichever test
// comes first: the binary also runs all its cases in one process.
#include <QApplication>

#include <string>

#include <gtest/gtest.h>

#include "support/QtMessageGuard.h"
#include "support/TestSupport.h"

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

inline void EnsureSegUiApp() { EnsureSegUiGlApp("segtool-ui-tests"); }
