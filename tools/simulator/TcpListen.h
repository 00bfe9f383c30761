#pragma once
// The listening socket of both peers (pattern generator and Galil).
//
// QTcpServer is not used: when accept fails for lack of descriptors (EMFILE, ENFILE) it either
// stops accepting for good or retries at once, holding a core busy. TcpListener accepts itself:
// on such an error it logs once ("<label> accept failed: <reason>"), stops watching the socket
// and tries again every kAcceptRetryMs, so queued clients get in as soon as descriptors are free
// ("<label> accepting again"). Accepted clients are set to low delay (TCP_NODELAY): every answer
// leaves as soon as it is written.

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class QSocketNotifier;
class QTcpSocket;

namespace mockrig {

// Waits before accepting again after a failed accept.
constexpr int kAcceptRetryMs = 200;

class TcpListener : public QObject {
    Q_OBJECT
public:
    explicit TcpListener(QObject* parent = nullptr);
    ~TcpListener() override;

    // label begins the log lines ("TRV", "KDT105/Galil"); log receives them.
    void setLog(QString label, std::function<void(const QString&)> log);

    // Listens on address:port (0: any free port); false with errorString() set when it cannot.
    bool listen(const QHostAddress& address, quint16 port);
    void close();
    bool isListening() const { return m_fd >= 0; }
    quint16 serverPort() const { return m_port; }
    QString errorString() const { return m_error; }
    // The next accepted client (a child of the listener), or null.
    QTcpSocket* nextPendingConnection();

signals:
    void newConnection();

private:
    void acceptReady();

    QString m_label;
    std::function<void(const QString&)> m_log;
    int m_fd = -1;
    quint16 m_port = 0;
    QString m_error;
    QSocketNotifier* m_notifier = nullptr;
    QTimer m_retry;
    bool m_failing = false;
    QList<QTcpSocket*> m_pending;
};

// Listens on address:port (port 0 lets the system choose), closing any earlier listener first.
// An empty or unparsable address listens nowhere. Returns whether the server listens; *logLine
// receives the line to log, beginning with label ("TRV", "KDT105/Galil").
bool listenOn(TcpListener& server, const QString& label, const QString& address, quint16 port, QString* logLine);

}  // namespace mockrig
