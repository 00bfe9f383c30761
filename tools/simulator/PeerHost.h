#pragma once
// Runs both simulated peers (pattern generator and Galil/KDT105 stage) in-process on a thread
// of their own, for tests that connect to them with blocking clients.
//
//   mockrig::PeerHost host;
//   mockrig::PeerPorts ports = host.startPeers();        // 127.0.0.1, free ports
//   ... connect a client to 127.0.0.1:ports.trvPort and 127.0.0.1:ports.galilPort ...
//   host.waitForShapes(3, 2000);                         // figures the client exposed
//   QList<mockrig::ExposureShape> drawn = host.exposedShapes();
//   host.stopPeers();                                    // also done by the destructor
//
// The simulated machine starts as the window's does (a 500 x 500 um specimen, fields of 1000 and
// 100 um) except that the stage has no travel limits. The peers, the stage, the scan source and
// the exposure model live on the host's thread; the host's functions may be called from any
// other thread. When no Qt application object exists, startPeers creates a QCoreApplication that
// lives until the process ends (Qt event loops need one); create your own application object
// first if you need a QApplication.

#include "ExposureModel.h"

#include <QList>
#include <QPointF>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace mockrig {

class GalilTcpServer;
class ScanSource;
class TrvTcpServer;
struct SimulatedStage;

// Where the simulated stage stood when an exposure packet began and when it was answered:
// raw positions in counts, and whether an axis was moving. A figure of a packet whose two
// places differ, or whose stage was moving, was drawn on a moving stage.
struct PacketStagePlace {
    QPointF startCounts;
    bool movingAtStart = false;
    QPointF endCounts;
    bool movingAtEnd = false;
    bool ended = false;   // the packet was answered (else it was cut off)
    int figures = 0;      // figures of the packet
};

struct PeerHostOptions {
    QString listenAddress = QStringLiteral("127.0.0.1");
    quint16 trvPort = 0;    // 0: a free port, read back from PeerPorts
    quint16 galilPort = 0;
    bool startTrv = true;
    bool startGalil = true;
    // false: the stage moves only through advanceStage(), which makes motion deterministic.
    bool stageClock = true;
    double speedFactor = 1.0;  // divides simulated exposure and scan times (0.01..100)
    QString scanImagePath;     // optional specimen image; empty: the flat default specimen
};

struct PeerPorts {
    bool ok = false;        // every requested peer listens
    quint16 trvPort = 0;    // bound ports; 0 for a peer not started or not listening
    quint16 galilPort = 0;
    QString error;          // the peers' log lines when a start failed
};

// The simulated machine as the peer thread owns it; handed to runOnPeerThread.
struct SimulatorPeers {
    SimulatedStage& stage;
    ScanSource& scanSource;
    ExposureModel& exposureModel;
    TrvTcpServer& trv;
    GalilTcpServer& galil;
};

class PeerHost {
public:
    PeerHost();
    ~PeerHost();
    PeerHost(const PeerHost&) = delete;
    PeerHost& operator=(const PeerHost&) = delete;

    // Starts the thread and the requested peers; a second call stops the first set first.
    PeerPorts startPeers(const PeerHostOptions& options = {});
    // Stops both peers, destroys the simulated machine and ends the thread. Idempotent.
    void stopPeers();
    bool isRunning() const;

    // The trajectory: every figure the pattern-generator peer has drawn since the start or the
    // last clear, in drawing order (field, mosaic and millimetre coordinates).
    QList<ExposureShape> exposedShapes() const;
    void clearExposedShapes();
    // Exposure packets finished (acknowledged) since the start.
    int finishedPacketCount() const;
    // Wait until at least n figures were drawn / n packets finished; false on time-out.
    bool waitForShapes(int n, int timeoutMs) const;
    bool waitForFinishedPackets(int n, int timeoutMs) const;

    // The stage's place at each exposure packet since the start (the newest 10000), in order;
    // begunTotal, when given, receives the number of packets begun since the start.
    QList<PacketStagePlace> packetStagePlaces(qint64* begunTotal = nullptr) const;

    // Every log line of both peers since the start (the newest 10000).
    QStringList logLines() const;
    // Lines logged since the start (those no longer kept among them), and the lines kept from
    // the one numbered count on: the log since a moment marked by logLineCount().
    qint64 logLineCount() const;
    QStringList logLinesSince(qint64 count) const;
    bool waitForLog(const QString& fragment, int timeoutMs) const;

    // Advances the simulated stage by ms milliseconds (use with stageClock = false).
    void advanceStage(int ms);
    // Runs fn on the peer thread with the simulated machine and waits for it to return.
    // Does nothing while the host is not running.
    void runOnPeerThread(const std::function<void(SimulatorPeers&)>& fn);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace mockrig
