#include "TravineApp.h"

#include "TravineMain.h"
#include "foundation/FileHelpers.h"
#include "foundation/SystemConfig.h"
#include "instancelock/InstanceLock.h"
#include "PromptService.h"

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QLibraryInfo>
#include <QLocale>
#include <QSocketNotifier>
#include <QTranslator>

#include <cctype>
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

namespace {

// Takes folder/name for the life of lock; says why on stderr and in a box when it cannot.
bool HoldLock(platform::InstanceLock& lock, const std::string& folder, const std::string& name) {
    std::string error;
    pid_t holder = 0;
    const auto result = lock.Acquire(folder, name, &error, &holder);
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
    const std::string path = folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
    std::fprintf(stderr, "RunTravine %s, not started: %s\n", text.toUtf8().constData(), path.c_str());
    PromptService::instance().message(nullptr, QMessageBox::Warning, QStringLiteral("Travine"), text);
    return false;
}

// Letters, digits, '.' and '-' as they are; every other byte as "_" and two hex digits, so two
// addresses never give one name and no name holds a separator.
std::string LockNamePart(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '.' || c == '-') {
            out += char(c);
        } else {
            out += '_';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

bool InstallQtTranslation(QApplication& app, QTranslator& translator) {
    // The user interface is Chinese whatever the system's language: Qt's own texts (the
    // buttons of every box, the file dialogs) are too.
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const char* name : {"qt_zh_CN", "qtbase_zh_CN"}) {
        if (translator.load(QString::fromLatin1(name), folder)) {
            app.installTranslator(&translator);
            return true;
        }
    }
    std::fprintf(stderr, "RunTravine Qt's zh_CN translation not found in %s: Qt's own texts stay English\n",
                 folder.toUtf8().constData());
    return false;
}

bool HoldTravineInstance(platform::InstanceLock& lock, const std::string& folder) {
    return HoldLock(lock, folder, "Travine.lock");
}

std::vector<std::string> MachineLockNames(Travine::CSystemConfig& config) {
    std::vector<std::string> names;
    const Travine::BaseConfig* base = config.GetBaseSetting();
    if (base->OpenNetworkModel && !base->IP.empty())
        names.push_back("Travine-pg-" + LockNamePart(base->IP) + "-" + std::to_string(base->Port) + ".lock");
    if (!base->OpenWorkstageModel)
        return names;
    std::string stage;
    switch (base->Type) {
    case 1:
        if (const auto* p = config.GetPPX50Setting(); p->OpenModel)
            stage = "serial-" + LockNamePart(p->Device.empty() ? "COM" + std::to_string(p->COM) : p->Device);
        break;
    case 2:
        // The address may carry its port ("host:port").
        if (const auto* k = config.GetKDT105Setting(); k->OpenModel && !k->IP.empty())
            stage = "galil-" + LockNamePart(k->IP);
        break;
    case 3:
        if (const auto* a = config.GetACSPLSetting(); a->OpenModel && !a->IP.empty())
            stage = "acs-" + LockNamePart(a->IP) + "-" + std::to_string(a->Port);
        break;
    default:
        // The RPC stage's server is named by the RPC client's own settings, not here: its
        // pattern generator's lock is the one that holds.
        break;
    }
    if (!stage.empty())
        names.push_back("Travine-stage-" + stage + ".lock");
    return names;
}

bool HoldTravineMachine(std::vector<std::unique_ptr<platform::InstanceLock>>& locks, const std::string& folder) {
    Travine::CSystemConfig config;
    config.ReadSystemIni(folder);
    const std::string shared = QDir::tempPath().toStdString();
    for (const std::string& name : MachineLockNames(config)) {
        locks.push_back(std::make_unique<platform::InstanceLock>());
        if (!HoldLock(*locks.back(), shared, name)) {
            locks.clear();
            return false;
        }
    }
    return true;
}

int RunTravine(int argc, char** argv) {
    QApplication app(argc, argv);
    QTranslator translator;
    SetupTravineApplication(app, translator);
    QTranslator qtTranslator;
    InstallQtTranslation(app, qtTranslator);
    // Two copies in one folder would share its databases and command one beam and one stage.
    platform::InstanceLock instance;
    if (!HoldTravineInstance(instance, Travine::GetAppDirectory()))
        return 1;
    // Copies in two folders would still drive one pattern generator and one stage.
    std::vector<std::unique_ptr<platform::InstanceLock>> machine;
    if (!HoldTravineMachine(machine, Travine::GetAppDirectory()))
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
