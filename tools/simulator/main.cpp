// mockrig: stands in for the pattern generator and the Galil/KDT105 stage controller so that
// the main program runs without hardware. MOCKRIG_AUTOSTART=<non-zero> starts both peers.
#include "MainWindow.h"

#include <QApplication>
#include <QTimer>

#include <csignal>

namespace mockrig {

int main(int argc, char* argv[])
{
    // A file-size limit then fails the write, which the save reports, instead of ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    QApplication app(argc, argv);
    MainWindow window;
    window.show();
    if (autostartRequested())
        QTimer::singleShot(0, &window, [&window] { window.startAllServers(); });
    return app.exec();
}

}  // namespace mockrig

int main(int argc, char* argv[])
{
    return mockrig::main(argc, argv);
}
