#include "TravineApp.h"

#include "TravineMain.h"
#include "foundation/FileHelpers.h"
#include "foundation/SystemConfig.h"
#include "foundation/USBParam.h"
#include "instancelock/InstanceLock.h"
#include "qttranslation/QtTranslation.h"
#include "PromptService.h"

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QLocale>
#include <QSocketNotifier>
#include <QTranslator>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

int g_signalFds[2] = {-1, -1};

// A closed terminal or a dropped ssh connection (SIGHUP) and the terminal's quit key (SIGQUIT)
// end the program as SIGTERM and SIGINT do: by default they would kill it with its edits
// unasked and an exposure running on with no stop sent.
constexpr int kCloseSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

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

// The machine an address names: IPv4 in any spelling inet_aton takes (127.1, 0x7f.0.0.1),
// IPv6, or a name resolved; every loopback address and the unspecified one (a connect to
// 0.0.0.0 or :: reaches this host) is 127.0.0.1. A name that does not resolve stays as written,
// in lower case (names are case-blind).
std::string MachineAddress(const std::string& host) {
    const auto v4 = [](in_addr a) {
        const uint32_t h = ntohl(a.s_addr);
        if ((h >> 24) == 127 || h == 0) return std::string("127.0.0.1");
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a, text, sizeof text);
        return std::string(text);
    };
    const auto v6 = [&](const in6_addr& a) {
        if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return std::string("127.0.0.1");
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            in_addr mapped{};
            std::memcpy(&mapped.s_addr, a.s6_addr + 12, 4);
            return v4(mapped);
        }
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, &a, text, sizeof text);
        return std::string(text);
    };
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    in_addr a4{};
    if (::inet_aton(bare.c_str(), &a4) != 0) return v4(a4);
    in6_addr a6{};
    if (::inet_pton(AF_INET6, bare.c_str(), &a6) == 1) return v6(a6);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string key;
    if (::getaddrinfo(bare.c_str(), nullptr, &hints, &found) == 0 && found) {
        // IPv4 first: the links connect over it.
        for (const addrinfo* p = found; p && key.empty(); p = p->ai_next)
            if (p->ai_family == AF_INET) key = v4(reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr);
        for (const addrinfo* p = found; p && key.empty(); p = p->ai_next)
            if (p->ai_family == AF_INET6) key = v6(reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr);
        ::freeaddrinfo(found);
    }
    if (key.empty())
        for (unsigned char c : bare) key += char(std::tolower(c));
    return key;
}

// A port as its number ("033759" and "33759" are one port); text that is no number stays as it is.
std::string PortNumber(const std::string& text) {
    if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return text;
    return std::to_string(std::stoull(text));
}

// "host[:port][ options]" as the Galil link reads it (port 23 unless given).
std::string GalilMachine(const std::string& address) {
    std::string host = address.substr(0, address.find(' '));
    std::string port = "23";
    if (const size_t colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
        port = PortNumber(host.substr(colon + 1));
        host.erase(colon);
    }
    return MachineAddress(host) + "-" + port;
}

// The serial line a device setting names: the device number of the file its path resolves to
// (links followed, "//" and "." gone), so two spellings of one line give one key; the path
// itself when there is no such device (yet).
std::string SerialMachine(const Travine::PPX50Config& p) {
    const std::string path = Travine::SerialDevicePath(p.Device.empty() ? std::to_string(p.COM) : p.Device);
    const std::string given = path.empty() ? (p.Device.empty() ? "COM" + std::to_string(p.COM) : p.Device) : path;
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(given, ec);
    struct stat st {};
    if (!ec && ::stat(resolved.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
        return "dev-" + std::to_string(major(st.st_rdev)) + "-" + std::to_string(minor(st.st_rdev));
    return ec ? std::filesystem::path(given).lexically_normal().string() : resolved.string();
}

}  // namespace

bool InstallQtTranslation(QApplication& app, QTranslator& translator) {
    return platform::InstallQtChineseTranslation(app, translator);
}

bool HoldTravineInstance(platform::InstanceLock& lock, const std::string& folder) {
    return HoldLock(lock, folder, "Travine.lock");
}

std::vector<std::string> MachineLockNames(Travine::CSystemConfig& config) {
    std::vector<std::string> names;
    const Travine::BaseConfig* base = config.GetBaseSetting();
    if (base->OpenNetworkModel && !base->IP.empty())
        names.push_back("Travine-pg-" + LockNamePart(MachineAddress(base->IP)) + "-" + std::to_string(base->Port) +
                        ".lock");
    if (!base->OpenWorkstageModel)
        return names;
    std::string stage;
    switch (base->Type) {
    case 1:
        if (const auto* p = config.GetPPX50Setting(); p->OpenModel)
            stage = "serial-" + LockNamePart(SerialMachine(*p));
        break;
    case 2:
        // The address may carry its port ("host:port").
        if (const auto* k = config.GetKDT105Setting(); k->OpenModel && !k->IP.empty())
            stage = "galil-" + LockNamePart(GalilMachine(k->IP));
        break;
    case 3:
        if (const auto* a = config.GetACSPLSetting(); a->OpenModel && !a->IP.empty())
            stage = "acs-" + LockNamePart(MachineAddress(a->IP)) + "-" + std::to_string(a->Port);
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

std::string MachineLockFolder(const std::string& programFolder) {
    // One folder for every copy whatever its environment (TMPDIR, a private /tmp): open to every
    // user as /tmp is (sticky), so copies of different users see each other's locks too.
    const std::string fixed = "/run/lock/travine";
    std::error_code ec;
    std::filesystem::create_directories(fixed, ec);
    struct stat st {};
    if (::stat(fixed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 01777) ::chmod(fixed.c_str(), 01777);
        if (::access(fixed.c_str(), W_OK | X_OK) == 0) return fixed;
    }
    // Where it cannot be had: the folder the program folders of one installation lie in.
    std::filesystem::path folder = std::filesystem::path(programFolder).lexically_normal();
    if (!folder.empty() && !folder.has_filename()) folder = folder.parent_path();
    return folder.parent_path().string();
}

bool HoldTravineMachine(std::vector<std::unique_ptr<platform::InstanceLock>>& locks, const std::string& folder) {
    Travine::CSystemConfig config;
    config.ReadSystemIni(folder);
    const std::string shared = MachineLockFolder(folder);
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
    // The end does not wait for the last window: a box or progress window still up (or one a
    // nested loop would open) keeps nothing running, and the kernel stops with the window.
    QObject::connect(&window, &TravineMain::quitAccepted, &app, [] { QCoreApplication::exit(0); });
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
    for (int signal : kCloseSignals) ::sigaction(signal, &sa, nullptr);
}

CloseOnSignals::~CloseOnSignals() {
    if (!m_notifier) return;
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int signal : kCloseSignals) ::sigaction(signal, &sa, nullptr);
    delete m_notifier;
    ::close(g_signalFds[0]);
    ::close(g_signalFds[1]);
    g_signalFds[0] = g_signalFds[1] = -1;
}

void CloseOnSignals::onSignal() {
    char buffer[16];
    while (::read(g_signalFds[1], buffer, sizeof buffer) > 0) {
    }
    if (!m_window) return;
    // The main window stops a running exposure at once and ends the program.
    if (auto* main = qobject_cast<TravineMain*>(m_window.data())) {
        main->quitAtOnce();
        return;
    }
    // A signal while the close asks about edits (its box runs a loop of its own) is the same
    // request: the question stays, and is not asked a second time over the first.
    if (m_closing) return;
    m_closing = true;
    m_window->close();
    m_closing = false;
}
