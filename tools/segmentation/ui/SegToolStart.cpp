#include "SegToolStart.h"

#include <QApplication>
#include <QTranslator>

#include <csignal>
#include <cstdio>

#include "FittedBox.h"
#include "GeomSegCommon.h"
#include "InterruptedRuns.h"
#include "MainWinView.h"
#include "PromptService.h"
#include "db/ZRDBLib.h"
#include "instancelock/InstanceLock.h"
#include "qttranslation/QtTranslation.h"

bool HoldZRGeomSegInstance(platform::InstanceLock& lock, const std::string& folder) {
    std::string error;
    pid_t holder = 0;
    const auto result = lock.Acquire(folder, "ZRGeomSeg.lock", &error, &holder);
    if (result == platform::InstanceLock::Result::Acquired) return true;
    QString text;
    if (result == platform::InstanceLock::Result::Held) {
        text = QStringLiteral("ZRGeomSeg已在运行");
        if (holder > 0) text += QStringLiteral("（进程 %1）").arg(static_cast<qlonglong>(holder));
    } else {
        text = QStringLiteral("无法确认ZRGeomSeg是否已在运行：") + QString::fromStdString(error);
    }
    std::fprintf(stderr, "HoldZRGeomSegInstance %s, not started: %s/ZRGeomSeg.lock\n", text.toUtf8().constData(),
                 folder.c_str());
    PromptService::instance().message(nullptr, QMessageBox::Warning, QStringLiteral("ZRGeomSeg"), text);
    return false;
}

bool InstallZRGeomSegTexts(QApplication& app, QTranslator& qtTranslator) {
    // Qt's own texts (the boxes' buttons, the file dialogs) in Chinese, as Travine has them.
    return platform::InstallQtChineseTranslation(app, qtTranslator);
}

int RunZRGeomSeg(int argc, char** argv) {
    // A file size limit fails the write that meets it, which the saves report, instead of
    // ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    QApplication app(argc, argv);
    QTranslator qtTranslator;
    InstallZRGeomSegTexts(app, qtTranslator);
    // Two copies on one folder would write over each other's databases and index.
    platform::InstanceLock instance;
    if (!HoldZRGeomSegInstance(instance, ProgramDirectory())) return 1;
    // The library log first (every level), and the db folder that holds the project index and
    // the layer databases; both folders are made beside the program when missing.
    GeomSegLogger::Instance().Open(ZRDBLib::MakeDbPath("log", "ZRGeomSeg.log"), 0);
    const std::string indexPath = ZRDBLib::MakeDbPath("db", "DBIndex.db");
    ZRLOG(1, "ZRGeomSeg starts; project index " + indexPath);
    const LeftoverReport leftovers = RemoveInterruptedRunLeftovers(ProgramDirectory() + "/db");
    MainWinView window;
    window.show();
    SayUnfinishedImports(&window, leftovers.unfinishedImports);
    return app.exec();
}

void SayUnfinishedImports(QWidget* window, const std::vector<std::string>& imports) {
    for (const std::string& text : imports)
        SayFitted(window, QMessageBox::Warning, QStringLiteral("警告"),
                  QStringLiteral("上次导入未完成：") + QString::fromStdString(text));
}
