/*
 * Puts the simulated stage, scan source, exposure model and both servers on one worker thread and
 * lets other threads drive and observe them. Work goes in through State::invoke, which blocks
 * until the worker has run the function; results come out through signal handlers that fill lists
 * under one mutex, and the wait functions sleep on a condition variable until their condition
 * holds. startPeers builds the machine on the worker, and stopPeers takes it down there before
 * ending the thread.
 */
#include "PeerHost.h"

#include "GalilTcpServer.h"
#include "ScanSource.h"
#include "SimulatedStage.h"
#include "TrvTcpServer.h"

#include <algorithm>
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mockrig {
namespace {

constexpr int kMaxLogLines = 10000;

void ensureApplication()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (QCoreApplication::instance())
            return;
        // QCoreApplication keeps references to argc and argv, so they are static and live as long
        // as the object does.
        static int argc = 1;
        static char name[] = "mockrig-peers";
        static char* argv[] = {name, nullptr};
        // Deliberately never destroyed: other Qt objects may outlive any scope we could pick.
        new QCoreApplication(argc, argv);
    });
}

}  // namespace

struct PeerHost::State {
    // Owned by the peer thread between startPeers and stopPeers.
    struct Machine {
        // Declared before the servers, which receive pointers to these objects: members are
        // destroyed in reverse order, so the servers go first.
        SimulatedStage stage;
        ScanSource scanSource;
        ExposureModel exposureModel;
        std::unique_ptr<TrvTcpServer> trv;
        std::unique_ptr<GalilTcpServer> galil;
    };

    std::unique_ptr<QThread> thread;
    std::unique_ptr<QObject> context;  // lives on the thread; target of invocations
    std::unique_ptr<Machine> machine;  // touched only on the thread

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    QList<ExposureShape> shapes;
    int finishedPackets = 0;
    QStringList log;
    qint64 logTotal = 0;  // lines logged since the start, those no longer kept among them
    QList<PacketStagePlace> packetPlaces;
    qint64 packetStarts = 0;  // packets begun since the start, the places no longer kept among them

    void invoke(const std::function<void()>& fn)
    {
        // A blocking queued call from the thread to itself would deadlock, so nested use runs fn
        // at once. Because the caller otherwise waits, fn may capture its locals by reference.
        if (QThread::currentThread() == thread.get())
            fn();
        else
            QMetaObject::invokeMethod(context.get(), fn, Qt::BlockingQueuedConnection);
    }

    void appendLog(const QString& line)
    {
        std::lock_guard lock(mutex);
        log.append(line);
        ++logTotal;
        if (log.size() > kMaxLogLines)
            log.removeFirst();
        changed.notify_all();
    }

    template <typename Pred>
    bool waitFor(int timeoutMs, Pred pred) const
    {
        // pred runs with the mutex held: it reads the guarded fields directly and must not call
        // the public getters, which would lock the same non-recursive mutex.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
    }
};

PeerHost::PeerHost() : m_state(std::make_unique<State>()) {}

PeerHost::~PeerHost()
{
    // A QThread destroyed while still running aborts the process.
    stopPeers();
}

bool PeerHost::isRunning() const
{
    // Stays true after a startPeers that returned ok = false, since the thread is kept until
    // stopPeers.
    return m_state->thread != nullptr;
}

PeerPorts PeerHost::startPeers(const PeerHostOptions& options)
{
    stopPeers();
    ensureApplication();
    State& s = *m_state;
    {
        std::lock_guard lock(s.mutex);
        s.shapes.clear();
        s.finishedPackets = 0;
        s.log.clear();
        s.packetPlaces.clear();
        s.packetStarts = 0;
    }
    s.thread = std::make_unique<QThread>();
    s.thread->setObjectName(QStringLiteral("mockrig-peers"));
    s.context = std::make_unique<QObject>();
    s.context->moveToThread(s.thread.get());
    s.thread->start();

    PeerPorts ports;
    s.invoke([&] {
        // Built here rather than on the caller's thread so that the servers, as QObjects, belong
        // to the thread whose event loop serves them.
        auto m = std::make_unique<State::Machine>();
        if (!options.scanImagePath.isEmpty())
            m->scanSource.loadImage(options.scanImagePath);
        // Figures and scans share one specimen, as in the window with its start settings.
        m->exposureModel.setMosaicSize(m->scanSource.mosaicWidth(), m->scanSource.mosaicHeight());
        m->trv = std::make_unique<TrvTcpServer>(&m->scanSource, &m->exposureModel, &m->stage);
        m->galil = std::make_unique<GalilTcpServer>(&m->stage);
        m->galil->setStageClockEnabled(options.stageClock);
        m->trv->setSpeedFactor(options.speedFactor);
        QObject* ctx = s.context.get();
        QObject::connect(m->trv.get(), &TrvTcpServer::logMessage, ctx, [&s](const QString& l) { s.appendLog(l); });
        QObject::connect(m->galil.get(), &GalilTcpServer::logMessage, ctx, [&s](const QString& l) { s.appendLog(l); });
        QObject::connect(m->trv.get(), &TrvTcpServer::exposureShapeReady, ctx, [&s](const ExposureShape& shape) {
            std::lock_guard lock(s.mutex);
            s.shapes.append(shape);
            s.changed.notify_all();
        });
        QObject::connect(m->trv.get(), &TrvTcpServer::exposurePacketFinished, ctx, [&s](int) {
            std::lock_guard lock(s.mutex);
            ++s.finishedPackets;
            s.changed.notify_all();
        });
        SimulatedStage* stage = &m->stage;
        QObject::connect(m->trv.get(), &TrvTcpServer::exposurePacketStarted, ctx, [&s, stage](int figures, int) {
            PacketStagePlace place;
            // The end is preset to the start, so a packet that is cut off shows equal places;
            // ended tells the two cases apart.
            place.startCounts = place.endCounts = stage->rawPosition();
            place.movingAtStart = place.movingAtEnd = stage->isMoving();
            place.figures = figures;
            std::lock_guard lock(s.mutex);
            s.packetPlaces.append(place);
            ++s.packetStarts;
            if (s.packetPlaces.size() > kMaxLogLines)
                s.packetPlaces.removeFirst();
        });
        QObject::connect(m->trv.get(), &TrvTcpServer::exposurePacketFinished, ctx, [&s, stage](int) {
            std::lock_guard lock(s.mutex);
            if (s.packetPlaces.isEmpty() || s.packetPlaces.last().ended)
                return;
            PacketStagePlace& place = s.packetPlaces.last();
            place.endCounts = stage->rawPosition();
            place.movingAtEnd = stage->isMoving();
            place.ended = true;
        });
        bool ok = true;
        if (options.startTrv) {
            ok = m->trv->start(options.listenAddress, options.trvPort) && ok;
            ports.trvPort = m->trv->serverPort();
        }
        if (options.startGalil) {
            // start stands left of && so that this peer is tried even when the first one failed;
            // ok then stays false whatever the result here.
            ok = m->galil->start(options.listenAddress, options.galilPort) && ok;
            ports.galilPort = m->galil->serverPort();
        }
        ports.ok = ok;
        s.machine = std::move(m);
    });
    // A failed start tears nothing down: the thread and any peer that does listen stay up until
    // stopPeers.
    if (!ports.ok)
        ports.error = logLines().join(QLatin1Char('\n'));
    return ports;
}

void PeerHost::stopPeers()
{
    State& s = *m_state;
    if (!s.thread)
        return;
    // The servers must be stopped and destroyed on the thread they were created on, while its
    // event loop still takes calls.
    s.invoke([&s] {
        if (s.machine) {
            s.machine->trv->stop();
            s.machine->galil->stop();
            s.machine.reset();
        }
    });
    s.thread->quit();
    // Blocks until the thread has ended, so stopPeers must not be called from a function running
    // on the peer thread, which cannot wait for itself.
    s.thread->wait();
    // The context object is deleted only after its thread ended, never from inside its own call.
    s.context.reset();
    s.thread.reset();
}

QList<ExposureShape> PeerHost::exposedShapes() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->shapes;
}

void PeerHost::clearExposedShapes()
{
    std::lock_guard lock(m_state->mutex);
    m_state->shapes.clear();
}

int PeerHost::finishedPacketCount() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->finishedPackets;
}

bool PeerHost::waitForShapes(int n, int timeoutMs) const
{
    return m_state->waitFor(timeoutMs, [&] { return m_state->shapes.size() >= n; });
}

bool PeerHost::waitForFinishedPackets(int n, int timeoutMs) const
{
    return m_state->waitFor(timeoutMs, [&] { return m_state->finishedPackets >= n; });
}

QList<PacketStagePlace> PeerHost::packetStagePlaces(qint64* begunTotal) const
{
    std::lock_guard lock(m_state->mutex);
    // Read under the same lock as the list, so the total minus the list's size is the number of
    // places dropped: 10003 begun with 10000 kept means three.
    if (begunTotal)
        *begunTotal = m_state->packetStarts;
    return m_state->packetPlaces;
}

QStringList PeerHost::logLines() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->log;
}

qint64 PeerHost::logLineCount() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->logTotal;
}

QStringList PeerHost::logLinesSince(qint64 count) const
{
    std::lock_guard lock(m_state->mutex);
    // first is the number of the oldest line kept. With 10050 logged and 10000 kept it is 50:
    // count 60 skips 10 lines, while count 20 gives -30, clamped to 0, and returns all that is
    // kept.
    const qint64 first = m_state->logTotal - m_state->log.size();
    return m_state->log.mid(qsizetype(std::max<qint64>(0, count - first)));
}

bool PeerHost::waitForLog(const QString& fragment, int timeoutMs) const
{
    return m_state->waitFor(timeoutMs, [&] {
        // Searches all lines kept, so one logged before the call satisfies the wait at once.
        for (const QString& line : m_state->log) {
            if (line.contains(fragment))
                return true;
        }
        return false;
    });
}

void PeerHost::advanceStage(int ms)
{
    runOnPeerThread([ms](SimulatorPeers& peers) { peers.stage.advance(ms); });
}

void PeerHost::runOnPeerThread(const std::function<void(SimulatorPeers&)>& fn)
{
    State& s = *m_state;
    if (!s.thread)
        return;
    s.invoke([&] {
        if (!s.machine)
            return;
        // These references die with the machine in stopPeers; fn must not keep them.
        SimulatorPeers peers{s.machine->stage, s.machine->scanSource, s.machine->exposureModel, *s.machine->trv,
                             *s.machine->galil};
        fn(peers);
    });
}

}  // namespace mockrig
