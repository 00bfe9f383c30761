/*
 * Serves Galil commands over TCP for the simulated stage. Each accepted socket has its own byte
 * buffer in m_buffers; onReadyRead cuts it into commands, handleCommand runs them on the stage and
 * writeReply sends the answer. A timer moves the same stage on, whether or not a client is
 * connected. An entry in m_buffers marks a socket as live; stop and onDisconnected remove it.
 */
#include "GalilTcpServer.h"
#include "TcpListen.h"

#include "GalilCommands.h"
#include "SimulatedStage.h"

#include <QTcpSocket>

namespace mockrig {

GalilTcpServer::GalilTcpServer(SimulatedStage* stage, QObject* parent)
    : QObject(parent), m_stage(stage)
{
    connect(&m_server, &TcpListener::newConnection, this, &GalilTcpServer::onNewConnection);
    m_server.setLog(QStringLiteral("KDT105/Galil"), [this](const QString& line) { emit logMessage(line); });
    m_stageTimer.setInterval(kStageTickMs);
    // The stage advances by the nominal tick, not by measured time, so late ticks slow the
    // simulated motion.
    connect(&m_stageTimer, &QTimer::timeout, this, [this] {
        if (m_stage)
            m_stage->advance(kStageTickMs);
    });
    m_stageTimer.start();
}

GalilTcpServer::~GalilTcpServer()
{
    // Sockets are children of the server; keep their signals from reaching a half-destroyed peer.
    for (auto it = m_buffers.begin(); it != m_buffers.end(); ++it)
        it.key()->disconnect(this);
}

void GalilTcpServer::setStageClockEnabled(bool enabled)
{
    if (enabled)
        m_stageTimer.start();
    else
        m_stageTimer.stop();
}

bool GalilTcpServer::start(const QString& address, quint16 port)
{
    QString logLine;
    const bool ok = listenOn(m_server, QStringLiteral("KDT105/Galil"), address, port, &logLine);
    emit listeningChanged(ok);
    emit logMessage(logLine);
    return ok;
}

void GalilTcpServer::stop()
{
    // The keys are copied and the hash emptied first because disconnectFromHost can emit
    // disconnected at once, and onDisconnected would then change the hash during the loop.
    const auto sockets = m_buffers.keys();
    m_buffers.clear();
    for (QTcpSocket* socket : sockets)
        socket->disconnectFromHost();
    m_server.close();
    emit listeningChanged(false);
    emit logMessage(QStringLiteral("KDT105/Galil stopped"));
}

void GalilTcpServer::onNewConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        m_buffers[socket] = QByteArray();
        emit logMessage(QStringLiteral("KDT105 client connected from %1:%2")
                            .arg(socket->peerAddress().toString()).arg(socket->peerPort()));
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { onDisconnected(socket); });
    }
}

void GalilTcpServer::onDisconnected(QTcpSocket* socket)
{
    m_buffers.remove(socket);
    socket->disconnect(this);
    socket->deleteLater();
    emit logMessage(QStringLiteral("KDT105 client disconnected"));
}

void GalilTcpServer::onReadyRead(QTcpSocket* socket)
{
    auto it = m_buffers.find(socket);
    if (it == m_buffers.end())
        it = m_buffers.insert(socket, QByteArray());
    it->append(socket->readAll());
    QByteArray& buffer = *it;

    for (;;) {
        // For TPX CR LF, the CR ends the command and the LF left behind gives an empty line,
        // skipped below. An empty line ended by CR is still run as a command.
        qsizetype end = buffer.indexOf('\r');
        if (end < 0)
            end = buffer.indexOf('\n');
        if (end < 0)
            break;
        const bool byLineFeed = buffer[end] == '\n';
        const QByteArray line = buffer.left(end);
        buffer.remove(0, end + 1);
        if (line.isEmpty() && byLineFeed)
            continue;
        handleCommand(socket, QString::fromLatin1(line));
        // Sending the reply or logging it can end with this socket's entry removed, which leaves
        // buffer dangling, so the loop must not touch it again.
        if (!m_buffers.contains(socket))
            return;
    }
    if (buffer.isEmpty())
        return;
    if (isCompleteGalilCommand(buffer)) {
        // Copied and cleared before the call, because buffer may no longer exist once
        // handleCommand returns.
        const QByteArray rest = buffer;
        buffer.clear();
        handleCommand(socket, QString::fromLatin1(rest));
    } else if (buffer.size() > kMaxPendingLine) {
        // A client that never ends its line would otherwise grow the buffer without bound.
        emit logMessage(QStringLiteral("KDT105 unterminated command of %1 bytes dropped").arg(buffer.size()));
        buffer.clear();
        writeReply(socket, QByteArrayLiteral("?:"));
    }
}

void GalilTcpServer::handleCommand(QTcpSocket* socket, const QString& command)
{
    if (!m_stage) {
        writeReply(socket, QByteArrayLiteral("?:\r\n"));
        return;
    }
    const QString reply = executeGalilCommand(*m_stage, command);
    writeReply(socket, reply.toLatin1());
    emit logMessage(QStringLiteral("KDT105 %1 -> %2").arg(command.trimmed(), reply.trimmed()));
}

void GalilTcpServer::writeReply(QTcpSocket* socket, const QByteArray& bytes)
{
    // A socket that is already closing gets no reply; the command has still taken effect on the
    // stage.
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    socket->write(bytes);
    socket->flush();
}

}  // namespace mockrig
