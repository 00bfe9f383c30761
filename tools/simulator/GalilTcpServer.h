#pragma once
// The simulator's Galil controller: a TCP listener (5001 by default) that answers the Galil
// command subset line by line and drives a SimulatedStage with a 20 ms stage clock.
// All calls and signals belong to the thread the object lives on.

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include "TcpListen.h"

#include <QTcpSocket>
#include <QTimer>

class QTcpSocket;

namespace mockrig {

struct SimulatedStage;

class GalilTcpServer : public QObject {
    Q_OBJECT
public:
    // Unterminated bytes beyond this size are dropped and answered "?:".
    static constexpr int kMaxPendingLine = 1024;
    static constexpr int kStageTickMs = 20;

    // stage may be null (then every command is answered "?:"); it must outlive the peer.
    explicit GalilTcpServer(SimulatedStage* stage, QObject* parent = nullptr);
    ~GalilTcpServer() override;

    // Listens on a literal IPv4/IPv6 address (trimmed) and port (0 picks a free port).
    // A server that already listens is closed first; connected clients stay.
    bool start(const QString& address, quint16 port);
    // Drops every client and stops listening; the stage and its clock are not touched.
    void stop();
    bool isListening() const { return m_server.isListening(); }
    // The bound port while listening, else 0.
    quint16 serverPort() const { return m_server.isListening() ? m_server.serverPort() : 0; }
    // The listener; the accepted clients are its children (tests).
    const TcpListener& listener() const { return m_server; }

    // The stage clock advances the stage by 20 ms per tick while enabled (the default). Tests
    // switch it off and advance the stage themselves.
    void setStageClockEnabled(bool enabled);

signals:
    void logMessage(QString message);
    void listeningChanged(bool listening);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    void onDisconnected(QTcpSocket* socket);
    void handleCommand(QTcpSocket* socket, const QString& command);
    void writeReply(QTcpSocket* socket, const QByteArray& bytes);

    TcpListener m_server;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    SimulatedStage* m_stage;
    QTimer m_stageTimer;
};

}  // namespace mockrig
