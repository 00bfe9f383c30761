#pragma once
// The simulator's pattern generator: a TCP listener (7003 by default) that cuts each client's
// bytes into frames, answers the 40 known commands, streams simulated image scans, runs
// exposure packets against the exposure model and echoes parameter commands.
//
// Frames of the exposure family (Cmd 0x6200) are executed in arrival order: while a block or
// arbitrary-curve packet runs, later frames of that family wait in a queue and are executed
// and answered after it, so "stop exposure" closes a sub field after its blocks and every block
// and curve frame is acknowledged. Other families (status, scans, LBC) are answered at once.
//
// All calls, timers and signals belong to the thread the object lives on.

#include "ExposureModel.h"
#include "ScanSource.h"
#include "TrvCommandTable.h"
#include "TrvPacket.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QPolygonF>
#include <QRectF>
#include <QString>
#include <QStringList>
#include "TcpListen.h"

#include <QTcpSocket>
#include <QTimer>

#include <cstdint>
#include <deque>

class QTcpSocket;

namespace mockrig {

struct SimulatedStage;

class TrvTcpServer : public QObject {
    Q_OBJECT
public:
    // Bounds of the queue of exposure-family frames waiting behind a running packet; a frame
    // beyond them is refused with 0xB005.
    static constexpr int kMaxQueuedFrames = 1024;
    static constexpr qint64 kMaxQueuedBytes = 64ll * 1024 * 1024;

    // Each collaborator may be null and must outlive the peer.
    TrvTcpServer(ScanSource* scanSource, ExposureModel* exposureModel, SimulatedStage* stage,
                 QObject* parent = nullptr);
    ~TrvTcpServer() override;

    // Listens on a literal IPv4/IPv6 address (trimmed) and port (0 picks a free port).
    // A server that already listens is closed first; connected clients stay.
    bool start(const QString& address, quint16 port);
    // Ends the scan and the packet, drops the queue and every client, stops listening.
    void stop();
    bool isListening() const { return m_server.isListening(); }
    quint16 serverPort() const { return m_server.isListening() ? m_server.serverPort() : 0; }
    // The listener; the accepted clients are its children (tests).
    const TcpListener& listener() const { return m_server; }

    // Divides every simulated duration; values are used within 0.01..100.
    double speedFactor() const { return m_speedFactor; }
    void setSpeedFactor(double factor) { m_speedFactor = factor; }

    // True while a scan runs, a packet runs or frames wait behind it.
    bool isBusy() const;

signals:
    void logMessage(QString message);
    void listeningChanged(bool listening);
    void scanLineReady(int row, int resolution, QList<std::uint16_t> data);
    void scanRegionChanged(QPolygonF normalizedRegion);
    void scanProgressChanged(double progress);
    void scanMainFieldRegionChanged(QRectF normalizedRegion);
    void scanSubFieldRegionChanged(QRectF normalizedRegion);
    void dwellParameterAccepted(std::uint32_t subCmd, std::uint32_t rawXCode, std::uint32_t rawYCode);
    void parameterEchoAccepted(std::uint32_t cmd, std::uint32_t subCmd, QString name,
                               QList<std::uint32_t> params, QStringList labels, QString statusText);
    void exposureShapeReady(mockrig::ExposureShape shape);
    void exposurePacketStarted(int blockCount, int durationMs);
    void exposurePacketFinished(int blockCount);

private:
    struct QueuedFrame {
        QPointer<QTcpSocket> client;
        TrvCommandInfo row;
        TrvPacket frame;
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    void onDisconnected(QTcpSocket* socket);
    void handleTrvPacket(QTcpSocket* socket, const TrvPacket& frame);
    void executeTrvPacket(QTcpSocket* socket, const TrvCommandInfo& row, const TrvPacket& frame);
    void drainExposureQueue();
    void sendTrvReply(QTcpSocket* socket, const TrvCommandInfo& row, std::uint32_t result, std::uint32_t value);
    void writeTrvPacket(QTcpSocket* socket, const TrvPacket& packet);
    void closeClient(QTcpSocket* socket, const QString& reason);

    void storeExposureParam(const TrvPacket& frame);
    void storeFieldAdjust(const TrvPacket& frame);
    void storeBrightContrast(const TrvPacket& frame);
    void storeDwell(QTcpSocket* socket, const TrvCommandInfo& row, const TrvPacket& frame);
    void echoParameters(QTcpSocket* socket, const TrvCommandInfo& row, const TrvPacket& frame);
    void handleImageScan(QTcpSocket* socket, const TrvPacket& frame);
    void stopImageScan();
    void onScanTick();
    void handleBlockExposure(QTcpSocket* socket, const TrvCommandInfo& row, const TrvPacket& frame);
    void handleArbtraExposure(QTcpSocket* socket, const TrvCommandInfo& row, const TrvPacket& frame);
    void stopExposure();
    void onExposureTick(std::uint64_t id);
    void finishExposurePacket(const TrvCommandInfo& row, std::int32_t ackCount, std::uint64_t id);
    void onArbtraDone(QPointer<QTcpSocket> socket, const TrvCommandInfo& row, const TrvPacket& request,
                      std::int32_t blockCount, std::uint64_t id);
    QPointF stagePositionMm() const;
    double clampedSpeed() const;

    TcpListener m_server;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QList<TrvCommandInfo> m_table;
    ScanSource* m_scanSource;
    ExposureModel* m_exposureModel;
    SimulatedStage* m_stage;

    QTimer m_scanTimer;
    QPointer<QTcpSocket> m_scanClient;
    ImageScanParams m_scanParams;
    std::int32_t m_scanRow = 0;
    std::uint32_t m_scanSubCmd = 0xA052;
    double m_speedFactor = 1.0;

    bool m_packetRunning = false;
    std::uint64_t m_packetId = 0;
    QTimer m_exposureTimer;
    QPointer<QTcpSocket> m_exposureClient;
    QList<ExposureShape> m_packetShapes;
    std::int32_t m_nextShapeIndex = 0;
    std::int32_t m_packetDurationMs = 1;
    QElapsedTimer m_packetClock;
    TrvCommandInfo m_packetRow;
    std::int32_t m_packetAck = 0;

    std::deque<QueuedFrame> m_queue;
    qint64 m_queuedBytes = 0;
    bool m_draining = false;
};

}  // namespace mockrig
