// The calibration menu on its own: its entries, that module changes leave them enabled, and
// that each entry sets the calibration kind through the function-module manager (without a
// main window no sub-window opens; the windows themselves are CalibrateFieldPanelTest's).
#include <gtest/gtest.h>

#include <QAction>

#include "calibration/MenuCalibrateField.h"
#include "shell/FuncModuleMgr.h"
#include "shell/GlobalManager.h"
#include "support/UiHost.h"

#include <memory>

namespace {

QStringList Texts(const QMenu& menu) {
    QStringList out;
    for (const QAction* a : menu.actions()) out << a->text();
    return out;
}

TEST(MenuCalibrateFieldTest, TwoEntriesStayEnabledAndSetTheCalibrationKind) {
    travine::test::EnsureUiApplication();
    auto menu = std::make_unique<MenuCalibrateField>(QStringLiteral("刻写场校准"));
    EXPECT_EQ(menu->title(), "刻写场校准");
    ASSERT_EQ(Texts(*menu), (QStringList{"主场校准", "子场校准"}));
    for (const QAction* a : menu->actions()) EXPECT_EQ(a->parent(), menu.get());

    FuncModuleMgr* mgr = FuncModuleMgr::instance();
    for (const char* module : {"draw", "markFieldImage", "calibrateField", "signfield"})
        for (QEvent::Type type : {QEvent::WindowActivate, QEvent::WindowDeactivate}) {
            emit mgr->signalFuncModuleChanged(type, QString::fromLatin1(module));
            for (const QAction* a : menu->actions()) EXPECT_TRUE(a->isEnabled()) << module << " " << a->text().toStdString();
        }

    menu->actions().at(0)->trigger();
    EXPECT_EQ(GlobalManager::instance()->calibrateKind(), 1);
    menu->actions().at(1)->trigger();
    EXPECT_EQ(GlobalManager::instance()->calibrateKind(), 0);
}

}  // namespace
