#pragma once
// The start of the ZRGeomSeg program: one running copy per program folder (ZRGeomSeg.lock in the
// folder, held while the program runs and dropped by the system when it ends in any way); a
// second start says so ("ZRGeomSeg已在运行（进程 N）", on standard error and in a warning box)
// and ends with 1. The running copy ignores SIGXFSZ, so a file size limit shows as a failed
// write; shows Qt's own texts in Chinese; opens its log; removes what an interrupted run left in its db folder; and shows the
// main window.

#include <string>
#include <vector>

class QApplication;
class QTranslator;
class QWidget;

namespace platform {
class InstanceLock;
}

// Takes the program folder's lock; false, after telling the user, when another copy holds it
// or it cannot be taken.
bool HoldZRGeomSegInstance(platform::InstanceLock& lock, const std::string& folder);

// Says over the window, a box each, which imports an interrupted run left unfinished and what
// they wrote; a long text scrolls in the box's details.
void SayUnfinishedImports(QWidget* window, const std::vector<std::string>& imports);

// Installs Qt's zh_CN translation in the program's application, as Travine does (the boxes'
// buttons, "Show Details...", the file dialogs in Chinese); translator must outlive the
// application's use of it. False when it is not there (Qt's texts stay English).
bool InstallZRGeomSegTexts(QApplication& app, QTranslator& translator);

// Runs the program; its exit code.
int RunZRGeomSeg(int argc, char** argv);
