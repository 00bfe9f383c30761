// mockrig: stands in for the pattern generator and the Galil/KDT105 stage controller so that
// the main program runs without hardware. MOCKRIG_AUTOSTART=<non-zero> starts both peers; when
// either cannot listen (its port taken by another program), the program ends with exit code 3
// and the reason on the error output, so no caller goes on to talk to whatever holds the port.
#include "MainWindow.h"

#include <QApplication>
#include <QTimer>

#include <csignal>
#include <cstdio>

namespace mockrig {

int main(int argc, char* argv[])
{
    // A file-size limit then fails the write, which the save reports, instead of ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    QApplication app(argc, argv);
    MainWindow window;
    window.show();
    if (autostartRequested())
        QTimer::singleShot(0, &window, [&window] {
            QString reason;
            if (!window.startAllServers(&reason)) {
                std::fprintf(stderr, "mockrig: %s\n", qPrintable(reason));
                std::fflush(stderr);
                QCoreApplication::exit(3);
            }
        });
    return app.exec();
}

}  // namespace mockrig

int main(int argc, char* argv[])
{
    return mockrig::main(argc, argv);
}
