/*
 * Takes protocol frames from TCP clients, looks them up in the command table and acts on them,
 * with timers that spread scan lines and exposure figures over simulated time. Bytes collect per
 * client in m_buffers, are cut into frames and pass through handleTrvPacket to executeTrvPacket,
 * unless an exposure-family frame has to wait in m_queue. One image scan and one exposure packet
 * run at a time, whichever client asked for them. m_packetId tells a late timer callback whether
 * its packet is still the current one, and the normal end of a packet calls drainExposureQueue so
 * that waiting frames move on.
 */
#include "TrvTcpServer.h"
#include "TcpListen.h"

#include "SimulatedStage.h"

#include <QTcpSocket>

#include <algorithm>
#include <cmath>

namespace mockrig {
namespace {

constexpr std::uint32_t kExposureFamilyCmd = 0x6200;

}  // namespace

// The listener and the scan timer are connected once for the object's lifetime. The exposure timer
// stays unconnected here because each block packet connects it anew with its own packet id.
TrvTcpServer::TrvTcpServer(ScanSource* scanSource, ExposureModel* exposureModel, SimulatedStage* stage,
                           QObject* parent)
    : QObject(parent),
      m_table(trvCommandTable()),
      m_scanSource(scanSource),
      m_exposureModel(exposureModel),
      m_stage(stage)
{
    connect(&m_server, &TcpListener::newConnection, this, &TrvTcpServer::onNewConnection);
    m_server.setLog(QStringLiteral("TRV"), [this](const QString& line) { emit logMessage(line); });
    connect(&m_scanTimer, &QTimer::timeout, this, &TrvTcpServer::onScanTick);
}

TrvTcpServer::~TrvTcpServer()
{
    // The sockets are children of m_server, which is declared before m_buffers and so destroyed
    // after it. A socket that reports disconnected() while dying must not reach onDisconnected,
    // which would touch members already gone.
    for (auto it = m_buffers.begin(); it != m_buffers.end(); ++it)
        it.key()->disconnect(this);
}

bool TrvTcpServer::start(const QString& address, quint16 port)
{
    QString logLine;
    const bool ok = listenOn(m_server, QStringLiteral("TRV"), address, port, &logLine);
    // Emitted for failure too, so a receiver hears false when the address or port could not be
    // used.
    emit listeningChanged(ok);
    emit logMessage(logLine);
    return ok;
}

void TrvTcpServer::stop()
{
    // Running work and the queue are cleared before the sockets close, so a disconnect delivered
    // during the loop below finds no packet to end and no frame to start.
    stopImageScan();
    stopExposure();
    m_queue.clear();
    m_queuedBytes = 0;
    // The keys are copied because disconnectFromHost() can deliver disconnected() at once, and
    // onDisconnected removes entries from m_buffers.
    const auto sockets = m_buffers.keys();
    m_buffers.clear();
    for (QTcpSocket* socket : sockets)
        socket->disconnectFromHost();
    m_server.close();
    emit listeningChanged(false);
    emit logMessage(QStringLiteral("TRV stopped"));
}

bool TrvTcpServer::isBusy() const
{
    return m_scanTimer.isActive() || m_packetRunning || !m_queue.empty();
}

void TrvTcpServer::onNewConnection()
{
    // One signal can stand for several pending connections, so the loop takes them until none is
    // left.
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        m_buffers[socket] = QByteArray();
        emit logMessage(QStringLiteral("TRV client connected from %1:%2")
                            .arg(socket->peerAddress().toString()).arg(socket->peerPort()));
        // Both lambdas use this object as their context, which lets socket->disconnect(this)
        // remove them together later.
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { onDisconnected(socket); });
    }
}

void TrvTcpServer::onDisconnected(QTcpSocket* socket)
{
    m_buffers.remove(socket);
    // From here on the socket can no longer call back into this object, so the clean-up is not
    // entered a second time by its signals.
    socket->disconnect(this);
    bool removedQueued = false;
    // The client's waiting frames go before its running packet is stopped; otherwise the drain at
    // the end would have to step over them. Entries whose socket object has already been deleted
    // are dropped as well.
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        if (it->client == socket || it->client.isNull()) {
            m_queuedBytes -= it->frame.payload.size();
            it = m_queue.erase(it);
            removedQueued = true;
        } else {
            ++it;
        }
    }
    if (m_scanClient == socket)
        stopImageScan();
    // Read before stopExposure, which clears both fields. A packet owned by another client keeps
    // running.
    const bool ownedPacket = m_exposureClient == socket && m_packetRunning;
    if (ownedPacket)
        stopExposure();
    socket->deleteLater();
    emit logMessage(QStringLiteral("TRV client disconnected"));
    // Stopping a packet does not start the next one by itself, so frames from other clients would
    // stay in the queue without this call.
    if (ownedPacket || removedQueued)
        drainExposureQueue();
}

void TrvTcpServer::closeClient(QTcpSocket* socket, const QString& reason)
{
    emit logMessage(reason);
    // abort() delivers disconnected() at once, which does the clean-up.
    socket->abort();
    // The entry is still there only if abort() delivered no disconnected(), for instance because
    // the socket was already unconnected; the clean-up is then done by hand.
    if (m_buffers.contains(socket))
        onDisconnected(socket);
}

void TrvTcpServer::onReadyRead(QTcpSocket* socket)
{
    auto it = m_buffers.find(socket);
    if (it == m_buffers.end())
        it = m_buffers.insert(socket, QByteArray());
    it->append(socket->readAll());
    for (;;) {
        // Looked up again for every frame: handling the previous one may have removed this client
        // or changed the hash, which would leave the old iterator invalid.
        it = m_buffers.find(socket);
        if (it == m_buffers.end())
            return;
        TrvPacket frame;
        std::uint32_t badSize = 0;
        const TrvTakeStatus status = takeTrvPacket(*it, frame, &badSize);
        if (status == TrvTakeStatus::Wait)
            return;
        if (status == TrvTakeStatus::BadSize) {
            closeClient(socket, QStringLiteral("TRV frame size %1 out of range (96..%2), connection closed")
                                    .arg(badSize).arg(kTrvMaxFrameSize));
            // The rest of the buffer is abandoned, since the entry behind the iterator is gone
            // after closeClient.
            return;
        }
        handleTrvPacket(socket, frame);
    }
}

void TrvTcpServer::handleTrvPacket(QTcpSocket* socket, const TrvPacket& frame)
{
    TrvCommandInfo row;
    const bool found = findTrvCommand(m_table, frame.cmd, frame.subCmd, &row);
    emit logMessage(QStringLiteral("TRV recv cmd=%1 sub=%2 size=%3")
                        .arg(formatTrvCode(frame.cmd), formatTrvCode(frame.subCmd)).arg(frame.msgSize));
    if (!found) {
        TrvPacket reply;
        // With no table row there is no reply code to take, so it is derived from the request:
        // 0x6200 is answered as 0x6400, with the sub-command unchanged.
        reply.cmd = frame.cmd + 0x200;
        reply.subCmd = frame.subCmd;
        reply.params[0] = kTrvResultFail;
        writeTrvPacket(socket, reply);
        emit logMessage(QStringLiteral("TRV unknown source command ignored with FAIL"));
        return;
    }
    // A non-empty queue also makes a frame wait, even when no packet runs at that moment, so it
    // cannot overtake frames that arrived earlier.
    if (row.requestCmd == kExposureFamilyCmd && (m_packetRunning || !m_queue.empty())) {
        // Both bounds are tested before the frame is stored, and the byte bound counts payloads
        // only. A refused frame is answered at once, ahead of those still waiting, with its first
        // parameter sent back.
        if (int(m_queue.size()) >= kMaxQueuedFrames || m_queuedBytes + frame.payload.size() > kMaxQueuedBytes) {
            emit logMessage(QStringLiteral("TRV exposure queue full, %1 refused").arg(row.name));
            sendTrvReply(socket, row, kTrvResultFail, frame.params[0]);
            return;
        }
        m_queuedBytes += frame.payload.size();
        m_queue.push_back({QPointer<QTcpSocket>(socket), row, frame});
        return;
    }
    executeTrvPacket(socket, row, frame);
}

void TrvTcpServer::executeTrvPacket(QTcpSocket* socket, const TrvCommandInfo& row, const TrvPacket& frame)
{
    // Picked out by code before the switch, whatever kind its row has. Because it passes through
    // the queue, new timing applies to the blocks sent after it and not to the one running.
    if (frame.cmd == kExposureFamilyCmd && frame.subCmd == 0xA010) {
        storeExposureParam(frame);
        sendTrvReply(socket, row, kTrvResultOk, 0);
        return;
    }
    switch (row.kind) {
    case Accept:
        sendTrvReply(socket, row, kTrvResultOk, 0);
        break;
    case RunningStatus:
        sendTrvReply(socket, row, isBusy() ? kTrvStatusBusy : kTrvStatusIdle, 0);
        break;
    case FieldAdjust:
        storeFieldAdjust(frame);
        sendTrvReply(socket, row, kTrvResultOk, 0);
        break;
    case ImageScan:
        handleImageScan(socket, frame);
        break;
    case StopScan:
        // There is one scan for the whole server, so this ends it even if another client started
        // it.
        stopImageScan();
        sendTrvReply(socket, row, kTrvResultOk, 0);
        break;
    case BrightContrast:
        storeBrightContrast(frame);
        sendTrvReply(socket, row, kTrvResultOk, 0);
        break;
    case Dwell:
        storeDwell(socket, row, frame);
        break;
    case ParameterEcho:
        echoParameters(socket, row, frame);
        break;
    case BlockExposure:
        handleBlockExposure(socket, row, frame);
        break;
    case StopExposure:
        stopExposure();
        sendTrvReply(socket, row, kTrvResultOk, 0);
        break;
    case ArbtraExposure:
        handleArbtraExposure(socket, row, frame);
        break;
    case LbcPosition: {
        const QPointF raw = m_stage ? m_stage->rawPosition() : QPointF();
        TrvPacket reply;
        reply.cmd = row.replyCmd;
        reply.subCmd = row.replySubCmd;
        // Rounded to the nearest integer and sent as two's complement, so a raw position of -5.4
        // travels as 0xFFFFFFFB.
        reply.params[0] = std::uint32_t(std::int32_t(std::lround(raw.x())));
        reply.params[1] = std::uint32_t(std::int32_t(std::lround(raw.y())));
        writeTrvPacket(socket, reply);
        break;
    }
    }
}

void TrvTcpServer::drainExposureQueue()
{
    // Executing a frame can lead back here, for instance when its client drops during the reply.
    // The outer loop then carries on, so frames are not nested or reordered.
    if (m_draining)
        return;
    m_draining = true;
    // Frames that finish at once are worked off in a row; the loop stops at the first that starts
    // a packet, and the end of that packet calls this method again.
    while (!m_packetRunning && !m_queue.empty()) {
        // The frame is moved out and its bytes are subtracted before it runs, because executing it
        // may erase other entries from the queue.
        QueuedFrame next = std::move(m_queue.front());
        m_queue.pop_front();
        m_queuedBytes -= next.frame.payload.size();
        if (next.client.isNull() || next.client->state() != QAbstractSocket::ConnectedState)
            continue;
        executeTrvPacket(next.client, next.row, next.frame);
    }
    m_draining = false;
}

void TrvTcpServer::sendTrvReply(QTcpSocket* socket, const TrvCommandInfo& row, std::uint32_t result,
                                std::uint32_t value)
{
    TrvPacket reply;
    reply.cmd = row.replyCmd;
    reply.subCmd = row.replySubCmd;
    reply.params[0] = result;
    reply.params[1] = value;
    writeTrvPacket(socket, reply);
}

void TrvTcpServer::writeTrvPacket(QTcpSocket* socket, const TrvPacket& packet)
{
    // A reply to a client that has gone is dropped silently; delayed replies rely on this, as
    // their socket pointer may have become null.
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    socket->write(serializeTrvPacket(packet));
    socket->flush();
}

QPointF TrvTcpServer::stagePositionMm() const
{
    return m_stage ? m_stage->positionMm() : QPointF();
}

double TrvTcpServer::clampedSpeed() const
{
    // Keeps the divisor above zero: a factor of 0 counts as 0.01 and stretches a duration a
    // hundredfold.
    return std::clamp(m_speedFactor, 0.01, 100.0);
}

// ---- parameter stores and echoes ----

void TrvTcpServer::storeExposureParam(const TrvPacket& frame)
{
    if (m_exposureModel)
        m_exposureModel->setTiming(decodeExposureTiming(frame.params));
}

void TrvTcpServer::storeFieldAdjust(const TrvPacket& frame)
{
    if (m_scanSource)
        m_scanSource->applyFieldAdjust(frame.params, frame.subCmd == 0xC015 ? FieldKind::Main : FieldKind::Sub);
}

void TrvTcpServer::storeBrightContrast(const TrvPacket& frame)
{
    if (m_scanSource)
        m_scanSource->applyBrightnessContrast(frame.params);
}

void TrvTcpServer::storeDwell(QTcpSocket* socket, const TrvCommandInfo& row, const TrvPacket& frame)
{
    const std::uint32_t x = frame.params[0];
    const std::uint32_t y = frame.params[1];
    // Sub-command 0xC000 sets the main-field DAC pair; other sub-commands routed here set the
    // sub-field pair. Scan source and exposure model get the same values so that both work from
    // one deflection.
    if (frame.subCmd == 0xC000) {
        if (m_scanSource)
            m_scanSource->setMainDac(x, y);
        if (m_exposureModel)
            m_exposureModel->setMainDac(x, y);
    } else {
        if (m_scanSource)
            m_scanSource->setSubDac(x, y);
        if (m_exposureModel)
            m_exposureModel->setSubDac(x, y);
    }
    emit dwellParameterAccepted(frame.subCmd, x, y);
    emit parameterEchoAccepted(frame.cmd, frame.subCmd, row.name, trvParamList(frame.params),
                               trvParameterLabels(frame.subCmd), QStringLiteral("Accepted"));
    sendTrvReply(socket, row, kTrvResultOk, 0);
}

void TrvTcpServer::echoParameters(QTcpSocket* socket, const TrvCommandInfo& row, const TrvPacket& frame)
{
    const QStringList labels = trvParameterLabels(frame.subCmd);
    // The number of labels decides how many parameters are formatted. The values are only reported
    // through the signal and are not stored here.
    const QString status = formatTrvParameterValues(frame.subCmd, frame.params, int(labels.size()));
    emit parameterEchoAccepted(frame.cmd, frame.subCmd, row.name, trvParamList(frame.params), labels, status);
    sendTrvReply(socket, row, kTrvResultOk, 0);
}

// ---- image scan ----

void TrvTcpServer::handleImageScan(QTcpSocket* socket, const TrvPacket& frame)
{
    // A new request replaces the running scan. This comes before the fields are set, because
    // stopImageScan resets the client, row and sub-command.
    stopImageScan();
    if (!m_scanSource)
        return;
    const FieldKind kind = frame.subCmd == 0xC017 ? FieldKind::Main : FieldKind::Sub;
    m_scanParams = ScanSource::decodeImageScanParams(frame.params, kind);
    m_scanSubCmd = frame.subCmd;
    m_scanRow = 0;
    m_scanClient = socket;
    emit scanRegionChanged(QPolygonF(m_scanSource->scanRegionOutline(m_scanParams, stagePositionMm())));
    emit scanProgressChanged(0.0);

    const double res = m_scanParams.resolution;
    const double w6 = frame.params[6];
    // The low 16 bits count, and 0 is taken as 1. Holding the factors as doubles keeps the product
    // below from wrapping at 32 bits.
    const double w7 = std::max<std::uint32_t>(frame.params[7] & 0xFFFF, 1);
    const double w8 = frame.params[8];
    // Time for one line, from nanoseconds to whole milliseconds. With w6 = 10000, resolution 1000,
    // w7 = 1 and w8 = 0 the product is 10,000,000, giving 10 ms, or 5 ms at speed factor 2. The
    // clamp keeps the timer between 1 ms and one minute.
    const double raw = std::ceil((w6 * res * w7 + w8) / 1000000.0 / clampedSpeed());
    const int interval = int(std::clamp(raw, 1.0, 60000.0));
    m_scanTimer.start(interval);
    emit logMessage(QStringLiteral("TRV image scan started resolution=%1 interval=%2ms adcBits=%3 pointTime=%4ns "
                                   "lineDelay=%5ns")
                        .arg(m_scanParams.resolution).arg(interval).arg(m_scanSource->adcBits())
                        .arg(m_scanParams.pointTimeNs).arg(m_scanParams.lineExtraNs));
}

void TrvTcpServer::stopImageScan()
{
    if (m_scanTimer.isActive()) {
        m_scanTimer.stop();
        emit logMessage(QStringLiteral("TRV image scan stopped"));
    }
    // Reset even when no scan was active, so that callers can use this as a plain reset.
    m_scanClient = nullptr;
    m_scanRow = 0;
    m_scanSubCmd = 0xA052;
}

void TrvTcpServer::onScanTick()
{
    if (m_scanClient.isNull() || !m_scanSource) {
        stopImageScan();
        return;
    }
    const QList<std::uint16_t> samples = m_scanSource->scanLine(m_scanParams, m_scanRow, stagePositionMm());
    TrvPacket line;
    line.cmd = 0x6304;
    line.subCmd = m_scanSubCmd;
    line.params[0] = std::uint32_t(m_scanRow);
    line.params[1] = std::uint32_t(samples.size());
    line.payload.resize(samples.size() * 2);
    for (qsizetype i = 0; i < samples.size(); ++i) {
        // Samples go out low byte first: 0x1234 becomes 34 12.
        line.payload[2 * i] = char(samples[i] & 0xFF);
        line.payload[2 * i + 1] = char(samples[i] >> 8);
    }
    writeTrvPacket(m_scanClient, line);
    const int res = std::max<int>(m_scanParams.resolution, 1);
    emit scanLineReady(m_scanRow, res, samples);
    emit scanProgressChanged(double(m_scanRow + 1) / res);
    ++m_scanRow;
    // Rows run from 0 to res - 1, so the scan ends by itself after res lines and progress reaches
    // 1.0 on the last.
    if (m_scanRow >= res)
        stopImageScan();
}

// ---- exposure packets ----

void TrvTcpServer::handleBlockExposure(QTcpSocket* socket, const TrvCommandInfo& row, const TrvPacket& frame)
{
    // The queue normally keeps a second packet away, so this guards against a direct call while
    // one is running.
    if (m_packetRunning) {
        sendTrvReply(socket, row, kTrvResultFail, frame.params[0]);
        return;
    }
    stopExposure();
    m_packetRunning = true;
    // Taken after stopExposure, which raises the counter itself, so the id belongs to this packet
    // alone.
    const std::uint64_t id = ++m_packetId;
    m_exposureClient = socket;
    m_nextShapeIndex = 0;
    if (m_exposureModel)
        m_packetShapes = decodeExposureBlocks(*m_exposureModel, std::int32_t(frame.params[0]), frame.payload,
                                              stagePositionMm());
    const std::int32_t blockCount = std::int32_t(m_packetShapes.size());
    // Acknowledged with every record received, drawn or not, so the sender's count adds up.
    const std::int32_t ackCount = blockRecordCount(frame.params[0], frame.payload);
    const ExposureTiming timing = m_exposureModel ? m_exposureModel->timing : ExposureTiming{};
    const std::int32_t duration = exposureDurationMs(m_packetShapes, timing, m_speedFactor);
    emit exposurePacketStarted(blockCount, duration);

    m_packetRow = row;
    m_packetAck = ackCount;
    m_exposureTimer.disconnect(this);
    // At least 1 ms, because onExposureTick divides by it. An empty packet thus still runs through
    // the timer and gets its answer.
    m_packetDurationMs = std::max(duration, 1);
    // Figures are announced by the packet's clock, not by counting ticks: a tick that comes late
    // (the window busy drawing) announces every figure that is due, so a packet takes its
    // duration however the ticks fall.
    const int interval = std::clamp(m_packetDurationMs / std::max(blockCount, 1), 1, 10);
    connect(&m_exposureTimer, &QTimer::timeout, this, [this, id] { onExposureTick(id); });
    m_exposureTimer.setTimerType(Qt::PreciseTimer);
    m_packetClock.start();
    // The tick is the time per figure, held within 1 to 10 ms: 100 ms for 50 figures ticks every 2
    // ms, while 500 ms for 20 figures ticks every 10 ms instead of 25.
    m_exposureTimer.start(interval);
}

void TrvTcpServer::onExposureTick(std::uint64_t id)
{
    if (id != m_packetId || !m_packetRunning)
        return;
    // The client's socket has been deleted, so nobody awaits the answer. The packet is dropped and
    // the queue moves on.
    if (m_exposureClient.isNull()) {
        stopExposure();
        drainExposureQueue();
        return;
    }
    const std::int32_t count = std::int32_t(m_packetShapes.size());
    // Figure k is exposed by (k + 1) / count of the packet's duration.
    const qint64 elapsed = m_packetClock.elapsed();
    // For 4 figures in 100 ms, 50 ms elapsed gives 50 * 4 / 100 = 2 figures due. Past the end the
    // full count is used, so rounding down cannot hold back the last one.
    const std::int32_t due = elapsed >= m_packetDurationMs
                                 ? count
                                 : std::int32_t(elapsed * count / m_packetDurationMs);
    while (m_nextShapeIndex < due) {
        emit exposureShapeReady(m_packetShapes[m_nextShapeIndex++]);
        if (id != m_packetId || !m_packetRunning)
            return;  // a receiver ended the packet
    }
    // Both conditions are needed: a packet without figures has nothing left to announce from the
    // start but must still take its duration.
    if (m_nextShapeIndex >= count && elapsed >= m_packetDurationMs)
        finishExposurePacket(m_packetRow, m_packetAck, id);
}

void TrvTcpServer::finishExposurePacket(const TrvCommandInfo& row, std::int32_t ackCount, std::uint64_t id)
{
    if (!m_packetRunning || id != m_packetId)
        return;
    m_exposureTimer.stop();
    m_exposureTimer.disconnect(this);
    // Has to be false before drainExposureQueue, whose loop does not run while a packet is marked
    // as running.
    m_packetRunning = false;
    const std::int32_t blockCount = std::int32_t(m_packetShapes.size());
    // The packet is drawn before it is answered: whoever watches the drawing hears its end before
    // the main program can act on the answer (and move the stage on).
    const auto client = m_exposureClient;
    emit exposurePacketFinished(blockCount);
    sendTrvReply(client, row, kTrvResultOk, std::uint32_t(ackCount));
    m_exposureClient = nullptr;
    m_packetShapes.clear();
    m_nextShapeIndex = 0;
    drainExposureQueue();
}

void TrvTcpServer::stopExposure()
{
    // Raising the id disowns callbacks already on their way, including the single-shot timer of a
    // curve packet, which is not stopped here. No answer is sent for the ended packet.
    ++m_packetId;
    m_exposureTimer.stop();
    m_exposureTimer.disconnect(this);
    m_packetRunning = false;
    m_exposureClient = nullptr;
    m_packetShapes.clear();
    m_nextShapeIndex = 0;
}

void TrvTcpServer::handleArbtraExposure(QTcpSocket* socket, const TrvCommandInfo& row, const TrvPacket& frame)
{
    stopExposure();
    m_packetRunning = true;
    m_exposureClient = socket;
    const std::uint64_t id = ++m_packetId;
    const std::int32_t blockCount = m_exposureModel ? 1 : 0;
    // 50 ms at normal speed: factor 2 gives 25 ms, and factor 100 gives 0.5, which truncates to 0
    // and is lifted to 1 ms.
    const int duration = std::max(int(50.0 / clampedSpeed()), 1);
    emit exposurePacketStarted(blockCount, duration);
    if (m_exposureModel)
        emit exposureShapeReady(decodeArbtra(*m_exposureModel, frame.payload, stagePositionMm()));
    QPointer<QTcpSocket> client(socket);
    TrvPacket request = frame;
    request.payload.clear();  // only the parameters are needed for the acknowledgement
    // Everything the answer needs is captured by value, since the caller's frame and row may be
    // gone when the timer fires.
    QTimer::singleShot(duration, this, [this, client, row, request, blockCount, id] {
        onArbtraDone(client, row, request, blockCount, id);
    });
}

void TrvTcpServer::onArbtraDone(QPointer<QTcpSocket> socket, const TrvCommandInfo& row, const TrvPacket& request,
                                std::int32_t blockCount, std::uint64_t id)
{
    // The packet was stopped or replaced while the timer ran, so its end must not clear the state
    // of the current one.
    if (id != m_packetId)
        return;
    m_packetRunning = false;
    m_exposureClient = nullptr;
    emit exposurePacketFinished(blockCount);
    sendTrvReply(socket, row, kTrvResultOk, request.params[0]);
    drainExposureQueue();
}

}  // namespace mockrig
