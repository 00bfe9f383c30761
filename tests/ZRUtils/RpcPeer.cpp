// A ZRUtils server program for the RPC tests: the service runner around an RPC server that
// serves a few test events on the event handler "Server".
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <sys/resource.h>

#include "StageRpc.pb.h"
#include "ZRUtils/Cfg.h"
#include "ZRUtils/EventTransport.h"
#include "ZRUtils/RpcServer.h"
#include "ZRUtils/Service.h"

using namespace Zerra::Utils;
using TRVServer::ProtoRpc::AcsMoveRequest;
using TRVServer::ProtoRpc::AcsPositionResponse;

namespace {

// Answers a move request with the position it asked for.
class MoveEvent : public CProtobufEvent<AcsMoveRequest, AcsPositionResponse> {
public:
    void run() override {
        // The response must exist before its fields are set, and done() comes last, when it is
        // complete.
        m_response = std::make_shared<AcsPositionResponse>();
        m_response->set_valid(true);
        m_response->set_x(m_request->x());
        m_response->set_y(m_request->y());
        done();
    }
};

// A notification that notifies the sending client back.
class NotifyEvent : public CProtobufEvent<AcsMoveRequest, AcsPositionResponse> {
public:
    void run() override {
        // The handler can be null, so it is tested before use. The call back passes no caller
        // object, as a notification has no reply to deliver.
        if (auto handler = rpcHandler()) {
            handler->invoke("client/notified", nullptr, true, 0);
        }
    }
};

// Works without protobuf messages; each flag, when false, makes one stage go wrong: reading the
// request, writing the response, or finishing. The two overrides return 0 for success and 1 for
// failure.
class PlainEvent : public CEvent {
public:
    PlainEvent(bool readable, bool writable, bool finishes) : m_readable(readable), m_writable(writable), m_finishes(finishes) {}
    void run() override {
        // Without done() the event returns from run() but is never reported as finished.
        if (m_finishes) done();
    }

protected:
    int deserializeRpcRequest(const std::string&) override { return m_readable ? 0 : 1; }
    int serializeRpcResponse(std::string& data) override {
        data = "ok";
        return m_writable ? 0 : 1;
    }

private:
    bool m_readable, m_writable, m_finishes;
};

class PeerServer : public CRpcServer {
public:
    // The result comes from the configuration, so a test can choose what init() returns; without
    // the setting it is 0.
    int init() override { return CCfg::instance()->getCfg<int>("initCode", "Peer", 0); }

protected:
    // Each key stands for one case a client can provoke. "test/two" is registered twice on
    // purpose, giving one key two events, and the factory of "test/none" yields a null pointer.
    // The PlainEvent arguments are readable, writable, finishes, so "test/badreq" fails on
    // reading, "test/badresp" on writing, and "test/silent" never finishes.
    void onWorkerStart() override {
        auto h = CEventTransport::instance()->assemble("Server");
        h->registerEvent("test/move", [] { return std::make_shared<MoveEvent>(); });
        h->registerEvent("test/notify", [] { return std::make_shared<NotifyEvent>(); });
        h->registerEvent("test/two", [] { return std::make_shared<PlainEvent>(true, true, true); });
        h->registerEvent("test/two", [] { return std::make_shared<PlainEvent>(true, true, true); });
        h->registerEvent("test/none", [] { return std::shared_ptr<CEvent>(); });
        h->registerEvent("test/badreq", [] { return std::make_shared<PlainEvent>(false, true, true); });
        h->registerEvent("test/badresp", [] { return std::make_shared<PlainEvent>(true, false, true); });
        h->registerEvent("test/silent", [] { return std::make_shared<PlainEvent>(true, true, false); });
    }
};

class PeerService : public CService {
public:
    using CService::CService;

protected:
    int getLongOptions(const option_s** options) override { return getDefaultLongOptions(options); }
    int checkOptions() override { return 0; }
    std::string getHelp() override { return "Usage: zrutils_rpc_peer [options]\n" + getDefaultHelp(); }
    std::string getVersion() override { return "zrutils_rpc_peer 1.0"; }
};

}  // namespace

int main(int argc, char** argv) {
    // "--max-files=N" first: lowers this process's descriptor limit, for the tests of
    // running out of descriptors.
    if (argc > 1 && std::strncmp(argv[1], "--max-files=", 12) == 0) {
        rlimit limit{};
        // Reads the current limits first so that the hard limit is passed back unchanged and only
        // the soft one moves.
        getrlimit(RLIMIT_NOFILE, &limit);
        // The prefix is 12 characters long, so "--max-files=64" gives 64; text that is not a
        // number gives 0.
        limit.rlim_cur = static_cast<rlim_t>(std::atoi(argv[1] + 12));
        setrlimit(RLIMIT_NOFILE, &limit);
        // Drops the option before the service sees the arguments: {"peer", "--max-files=64", "-x"}
        // becomes {"peer", "-x"}, with the program name still first.
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    // Declared before the service that is constructed with it, so it is destroyed after it.
    PeerServer server;
    PeerService service(server);
    return service.start(argc, argv);
}
