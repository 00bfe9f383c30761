#pragma once
// The main program's entry: the application settings (font, translation), the main window shown
// maximised, and SIGINT, SIGTERM, SIGHUP and SIGQUIT ending the program through that window
// (TravineMain::quitAtOnce): a running exposure is stopped at once, without a question, edited
// layouts are asked about only when no exposure forced the end, the kernel shuts down and
// writes what it keeps (a killed program would skip all of that). The program ends as soon as
// the main window's close goes through, whatever other window is still up.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

namespace platform {
class InstanceLock;
}
namespace Travine {
class CSystemConfig;
}

class QApplication;
class QSocketNotifier;
class QTranslator;

// Sets the application font ("Microsoft YaHei UI", 10 pt) and installs the first translation
// ":/i18n/Travine_<language_COUNTRY>" that loads for the system's UI languages, into translator.
// Returns whether one was installed. Qt takes UTF-8 as the local 8-bit text, so no codec is set.
bool SetupTravineApplication(QApplication& app, QTranslator& translator);

// Installs Qt's own zh_CN translation (Debian's qt6-translations-l10n, in Qt's translations
// folder) into translator, so the standard buttons and dialogs speak Chinese as the rest of the
// interface does. False, with a line on stderr, when it is not installed.
bool InstallQtTranslation(QApplication& app, QTranslator& translator);

// Takes the program folder's lock file "Travine.lock" for the life of lock. When another copy
// holds it (or it cannot be taken) says so on stderr and in a warning box, and returns false:
// the program must not start.
bool HoldTravineInstance(platform::InstanceLock& lock, const std::string& folder);

// The lock file names of the machine the settings drive: one for the pattern generator (its
// address and port) when the network is on, one for the stage (its driver's address: Galil
// address and port, ACS address and port, serial line) when the stage is on. Names key on the
// machine, not the text: addresses are parsed and names resolved, 0.0.0.0 and every loopback
// spelling are 127.0.0.1, ports are numbers (033759 is 33759), and a serial line is its device
// number (a lock file of it, which binds root too, where TIOCEXCL does not) (COM1 is /dev/ttyS0, links
// and doubled slashes resolved). Two copies whose names share one drive the same peer.
std::vector<std::string> MachineLockNames(Travine::CSystemConfig& config);

// The folder of the machine locks, the same for every copy whatever its environment (TMPDIR is
// not read): /run/lock/travine (made, open to every user as /tmp is), or, when that cannot be
// had, the parent of the program folder.
std::string MachineLockFolder(const std::string& programFolder);

// Reads folder's System/System.ini and takes each machine lock in MachineLockFolder (every
// copy, whatever its folder, looks there) into locks, for as long as they live.
// When another copy holds one, says "Travine已在运行（进程 N）" as HoldTravineInstance does and
// returns false with nothing held.
bool HoldTravineMachine(std::vector<std::unique_ptr<platform::InstanceLock>>& locks, const std::string& folder);

// Runs the program: application, main window, event loop; returns the loop's exit code.
int RunTravine(int argc, char** argv);

// While it lives, SIGINT, SIGTERM, SIGHUP and SIGQUIT close the window (through the event loop, never inside
// the signal handler); a TravineMain is ended through its quitAtOnce. A signal that comes before the window is set, or before the event loop
// runs, waits for both. One at a time per process.
class CloseOnSignals : public QObject {
    Q_OBJECT
public:
    explicit CloseOnSignals(QWidget* window = nullptr);
    void setWindow(QWidget* window) { m_window = window; }
    ~CloseOnSignals() override;
    bool ok() const { return m_notifier != nullptr; }

private:
    void onSignal();

    QPointer<QWidget> m_window;
    QSocketNotifier* m_notifier = nullptr;
    bool m_closing = false;
};
