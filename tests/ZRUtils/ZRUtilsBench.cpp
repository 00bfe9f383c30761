// Latency of the keyed event bus in-process and of an RPC round trip over loopback WebSocket.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "StageRpc.pb.h"
#include "ZRUtils/Cfg.h"
#include "ZRUtils/EventTransport.h"
#include "ZRUtils/Log.h"
#include "ZRUtils/RpcClient.h"
#include "ZRUtils/RpcHandlerTransport.h"
#include "ZRUtils/RpcServer.h"

using namespace Zerra::Utils;
using TRVServer::ProtoRpc::AcsMoveRequest;
using TRVServer::ProtoRpc::AcsPositionResponse;

namespace {

// Measures a blocking call through the in-process event bus and then the same call over an RPC
// connection to a server in this process. MoveEvent answers both: it is registered as
// "bench"/"move" for the bus and as "Server"/"move" for the RPC side. Each timed pass builds a new
// caller with NewCaller, so that cost is part of both figures. ConnectOnce sets up the server and
// the client before the RPC loop starts, and later runs reuse them.
class MoveEvent : public CProtobufEvent<AcsMoveRequest, AcsPositionResponse> {
public:
    void run() override {
        m_response = std::make_shared<AcsPositionResponse>();
        // An event without a request answers x = 0 instead of reading through a null pointer; y is
        // left alone.
        m_response->set_x(m_request ? m_request->x() : 0);
        done();
    }
};

using MoveCaller = CProtobufEventCaller<AcsMoveRequest, AcsPositionResponse>;

std::shared_ptr<MoveCaller> NewCaller() {
    auto req = std::make_shared<AcsMoveRequest>();
    req->set_x(1.5);
    auto c = std::make_shared<MoveCaller>(req);
    c->setBlocking(EventCallerBlocking, nullptr);
    return c;
}

// Raises the level to warn and turns the console off, so that routine log output does not weigh on
// the timings.
void Quiet() {
    LogCfg_t cfg;
    cfg.console = 0;
    cfg.level = "warn";
    CLog::instance()->initialize(cfg);
}

void BM_EventInvokeBlocking(benchmark::State& state) {
    Quiet();
    CEventTransport::instance()->registerEvent("bench", "move", [] { return std::make_shared<MoveEvent>(); });
    for (auto _ : state) {
        if (CEventTransport::instance()->invoke("bench", "move", NewCaller(), false, 5000) != 0) {
            state.SkipWithError("invoke failed");
            break;
        }
    }
}
// Real time, because the calling thread may spend much of a blocking call asleep, which its CPU
// time would not show.
BENCHMARK(BM_EventInvokeBlocking)->UseRealTime();

// One server (in this process, on a thread of its own) and one authenticated client
// connection, made on first use and kept until the process ends: stopping a server takes the
// library's shared loop down with it.
bool ConnectOnce() {
    // The static's initialiser runs once, and its result is kept even when it is false: a failed
    // set-up is not tried again.
    static bool ok = [] {
        auto dir = std::filesystem::temp_directory_path() / ("zrutils-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        auto conf = dir / "bench.ini";
        // The temporary stream closes at the end of the statement, so the file is complete before
        // load reads it.
        std::ofstream(conf) << "[RpcServer]\nport = 0\nrequirepass = bench\n[ThreadPool]\nmin_threads = 4\n";
        CCfg::instance()->load(conf.c_str());
        static CRpcServer server;
        if (server.run(false) != 0) return false;
        // The client's url needs the port that the system chose for port 0, known only after run.
        // The file is therefore rewritten and loaded a second time.
        std::ofstream(conf) << "[RpcServer]\nrequirepass = bench\n[Peer]\nurl = ws://127.0.0.1:" << server.boundPort()
                            << "/\nrpcauth = bench\ntag = bench\n";
        CCfg::instance()->load(conf.c_str());
        std::filesystem::remove_all(dir);
        CEventTransport::instance()->registerEvent("Server", "move", [] { return std::make_shared<MoveEvent>(); });
        CRpcClientTransport::instance()->assemble("Peer", "bench");
        // Looks up to 500 times, 10 ms apart, so about 5 s at most; the handler may be missing at
        // first or not yet authenticated.
        for (int i = 0; i < 500; ++i) {
            auto h = CRpcHandlerTransport::instance()->getHandler("Peer", RpcHandlerClient);
            if (h && h->isAuthed()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }();
    return ok;
}

void BM_RpcRoundTripBlocking(benchmark::State& state) {
    Quiet();
    if (!ConnectOnce()) {
        state.SkipWithError("no authenticated connection");
        return;
    }
    for (auto _ : state) {
        if (CRpcHandlerTransport::instance()->invoke("Peer", RpcHandlerClient, "move", NewCaller(), false, 5000) != 0) {
            state.SkipWithError("rpc failed");
            break;
        }
    }
}
BENCHMARK(BM_RpcRoundTripBlocking)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
