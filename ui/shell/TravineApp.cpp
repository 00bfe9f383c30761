#include "TravineApp.h"

#include "TravineMain.h"
#include "foundation/FileHelpers.h"
#include "instancelock/InstanceLock.h"
#include "PromptService.h"

#include <QApplication>
#include <QFont>
#include <QLocale>
#include <QSocketNotifier>
#include <QTranslator>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalFds[2] = {-1, -1};

void OnSignal(int) {
    const char byte = 1;
    // Only async-signal-safe work here; the event loop does the rest.
    [[maybe_unused]] ssize_t n = ::write(g_signalFds[0], &byte, 1);
}

}  // namespace

bool SetupTravineApplication(QApplication& app, QTranslator& translator) {
    QApplication::setFont(QFont(QStringLiteral("Microsoft YaHei UI"), 10, -1, false));
    const QStringList languages = QLocale::system().uiLanguages();
    for (const QString& language : languages) {
        const QString name = QLocale(language).name();
        if (translator.load(QStringLiteral(":/i18n/Travine_") + name)) {
            app.installTranslator(&translator);
            return true;
        }
    }
    return false;
}

bool HoldTravineInstance(platform::InstanceLock& lock, const std::string& folder) {
    std::string error;
    pid_t holder = 0;
    const auto result = lock.Acquire(folder, "Travine.lock", &error, &holder);
    if (result == platform::InstanceLock::Result::Acquired)
        return true;
    QString text;
    if (result == platform::InstanceLock::Result::Held) {
        text = QStringLiteral("Travine已在运行");
        if (holder > 0)
            text += QStringLiteral("（进程 %1）").arg(static_cast<qlonglong>(holder));
    } else {
        text = QStringLiteral("无法确认Travine是否已在运行：") + QString::fromStdString(error);
    }
    std::fprintf(stderr, "RunTravine %s, not started: %s\n", text.toUtf8().constData(),
                 (folder + "Travine.lock").c_str());
    PromptService::instance().message(nullptr, QMessageBox::Warning, QStringLiteral("Travine"), text);
    return false;
}

int RunTravine(int argc, char** argv) {
    QApplication app(argc, argv);
    QTranslator translator;
    SetupTravineApplication(app, translator);
    // Two copies in one folder would share its databases and command one beam and one stage.
    platform::InstanceLock instance;
    if (!HoldTravineInstance(instance, Travine::GetAppDirectory()))
        return 1;
    // Installed first: a signal during the kernel's start-up closes the window once it is up.
    CloseOnSignals closer;
    TravineMain window;
    closer.setWindow(&window);
    window.showMaximized();
    return app.exec();
}

CloseOnSignals::CloseOnSignals(QWidget* window) : m_window(window) {
    if (g_signalFds[0] >= 0) return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalFds) != 0) return;
    ::fcntl(g_signalFds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(g_signalFds[1], F_SETFL, O_NONBLOCK);
    m_notifier = new QSocketNotifier(g_signalFds[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &CloseOnSignals::onSignal);
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

CloseOnSignals::~CloseOnSignals() {
    if (!m_notifier) return;
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    delete m_notifier;
    ::close(g_signalFds[0]);
    ::close(g_signalFds[1]);
    g_signalFds[0] = g_signalFds[1] = -1;
}

void CloseOnSignals::onSignal() {
    char buffer[16];
    while (::read(g_signalFds[1], buffer, sizeof buffer) > 0) {
    }
    if (m_window) m_window->close();
}
