/*
 * Listens on a raw non-blocking socket and wraps accepted clients in QTcpSocket objects. A socket
 * notifier calls acceptReady, which queues each client and emits newConnection, and the receiver
 * collects it with nextPendingConnection. When accept fails for lack of resources the notifier is
 * switched off and a single-shot timer resumes the work. The listener owns queued sockets as their
 * parent.
 */
#include "TcpListen.h"

#include <QSocketNotifier>
#include <QTcpSocket>

#include <utility>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mockrig {

namespace {

// Accepts handled per wake-up, so one busy port cannot starve the event loop.
constexpr int kAcceptsPerWakeUp = 64;

}  // namespace

void TcpListener::setLog(QString label, std::function<void(const QString&)> log)
{
    m_label = std::move(label);
    m_log = std::move(log);
}

TcpListener::TcpListener(QObject* parent) : QObject(parent)
{
    m_retry.setSingleShot(true);
    m_retry.setInterval(kAcceptRetryMs);
    // The notifier may be gone by the time the timer fires. Accepting is tried at once, and a new
    // failure switches the notifier off and restarts the pause.
    connect(&m_retry, &QTimer::timeout, this, [this] {
        if (m_notifier)
            m_notifier->setEnabled(true);
        acceptReady();
    });
}

TcpListener::~TcpListener()
{
    close();
}

bool TcpListener::listen(const QHostAddress& address, quint16 port)
{
    // Listening again drops the previous socket and its untaken clients, even if the new attempt
    // then fails.
    close();
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        family = AF_INET6;
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&a->sin6_addr, bytes.c, 16);
        a->sin6_scope_id = address.scopeId().toUInt();
        length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof(sockaddr_in);
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 50) != 0) {
        // errno is turned into text before the descriptor is closed, since close() can overwrite
        // it.
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    // Asking the socket gives the real port, which differs from the requested one when that was 0
    // and the system picked one.
    m_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    m_fd = fd;
    m_error.clear();
    m_failing = false;
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { acceptReady(); });
    return true;
}

void TcpListener::close()
{
    m_retry.stop();
    // The notifier goes before its descriptor is closed, so it never watches a closed number or
    // one the system has already reused.
    delete m_notifier;
    m_notifier = nullptr;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_port = 0;
    // Accepted clients not yet taken go with the listener.
    const QList<QTcpSocket*> pending = std::exchange(m_pending, {});
    // deleteLater() lets close() be called from a handler of one of these sockets' signals.
    for (QTcpSocket* socket : pending)
        socket->deleteLater();
}

QTcpSocket* TcpListener::nextPendingConnection()
{
    return m_pending.isEmpty() ? nullptr : m_pending.takeFirst();
}

void TcpListener::acceptReady()
{
    // m_fd is checked on each turn because a newConnection handler may close the listener. Clients
    // beyond the limit stay queued in the kernel and wake the notifier again.
    for (int i = 0; i < kAcceptsPerWakeUp && m_fd >= 0; ++i) {
        const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            const int error = errno;
            // An interrupted call or a client that gave up while queued concerns that one attempt
            // only, so the loop moves on to the next.
            if (error == EINTR || error == ECONNABORTED)
                continue;
            // The queue is empty. m_failing is left alone here, so "accepting again" is logged
            // only after a client has really been accepted.
            if (error == EAGAIN || error == EWOULDBLOCK)
                return;
            // Out of descriptors or memory: the client stays queued. Watching the socket now
            // would wake at once again; look again after a pause.
            if (!m_failing && m_log)
                m_log(QStringLiteral("%1 accept failed: %2").arg(m_label, QString::fromLocal8Bit(std::strerror(error))));
            // Set after the log test, so a run of failures is logged once and not at every retry.
            m_failing = true;
            if (m_notifier)
                m_notifier->setEnabled(false);
            m_retry.start();
            return;
        }
        if (m_failing && m_log)
            m_log(QStringLiteral("%1 accepting again").arg(m_label));
        m_failing = false;
        // Answers go out as they are written: with Nagle's rule a second answer written right
        // after the first waits for the client's delayed acknowledgement (about 40 ms), so a
        // client polling faster than that always reads the answer of its command before.
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto* socket = new QTcpSocket(this);
        // The QTcpSocket owns the descriptor only if this succeeds; otherwise it must be closed
        // here or it would leak.
        if (!socket->setSocketDescriptor(client)) {
            ::close(client);
            delete socket;
            continue;
        }
        // Queued before the signal, so a directly connected handler can already take it.
        m_pending.append(socket);
        emit newConnection();
    }
}

bool listenOn(TcpListener& server, const QString& label, const QString& address, quint16 port, QString* logLine)
{
    const QString trimmed = address.trimmed();
    QHostAddress host;
    // Host names are not resolved: setAddress() accepts only a literal IP address. On such an
    // error the server keeps its present state.
    if (trimmed.isEmpty() || !host.setAddress(trimmed)) {
        *logLine = QStringLiteral("%1 invalid listen IP: %2").arg(label, trimmed);
        return false;
    }
    if (server.isListening())
        server.close();
    const bool ok = server.listen(host, port);
    if (ok)
        *logLine = QStringLiteral("%1 listening on %2:%3").arg(label, trimmed).arg(server.serverPort());
    else
        *logLine = QStringLiteral("%1 listen failed on %2:%3: %4")
                       .arg(label, trimmed).arg(port).arg(server.errorString());
    return ok;
}

}  // namespace mockrig
