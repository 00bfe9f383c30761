// libFuzzer entry for the RPC message handler: arbitrary WebSocket messages on one connection,
// before and after authentication, served with the authentication event, an event that
// answers, and pending calls that the messages may answer.
#include "StageRpc.pb.h"
#include "ZRUtils/Cfg.h"
#include "ZRUtils/EventTransport.h"
#include "ZRUtils/Log.h"
#include "ZRUtils/RpcAuthentication.h"
#include "ZRUtils/RpcHandler.h"
#include "eventloop/ThreadPool.h"

#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <string>

using namespace Zerra::Utils;
using TRVServer::ProtoRpc::AcsMoveRequest;
using TRVServer::ProtoRpc::AcsPositionResponse;

namespace {

// Swallows whatever the handler sends back.
class NullChannel : public CRpcChannel {
public:
    bool isConnected() const override { return true; }
    int send(std::string message) override { return message.empty() ? -1 : 0; }
    void close() override {}
};

class Handler : public CRpcHandler {
public:
    void onOpen() override {}
    void onClose() override {}
    void onAuthed(bool authed) override { setAuthed(authed); }
};

class MoveEvent : public CProtobufEvent<AcsMoveRequest, AcsPositionResponse> {
public:
    void run() override {
        m_response = std::make_shared<AcsPositionResponse>();
        m_response->set_x(m_request->x());
        done();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1u << 16)
        return 0;
    static const bool ready = [] {
        google::protobuf::SetLogHandler(nullptr);  // malformed input is expected; keep quiet
        LogCfg_t cfg;
        cfg.console = 0;
        cfg.level = "off";
        CLog::instance()->initialize(cfg);
        platform::GlobalThreadPool::instance().start(2);
        auto events = CEventTransport::instance()->assemble("Fuzz");
        events->registerEvent(kRpcAuthenticationKey, [] { return std::make_shared<CRpcAuthenticationEvent>(); });
        events->registerEvent("test/move", [] { return std::make_shared<MoveEvent>(); });
        events->registerEvent("test/two", [] { return std::make_shared<MoveEvent>(); });
        events->registerEvent("test/two", [] { return std::make_shared<MoveEvent>(); });
        return true;
    }();
    (void)ready;
    auto channel = std::make_shared<NullChannel>();
    auto handler = std::make_shared<Handler>();
    handler->setTags("Fuzz", "Peer");
    handler->assembleEventHandler("Fuzz");
    handler->setChannel(channel);
    // Bit 0 of the first byte: authenticated from the start. The rest: messages, each behind a
    // one-byte length (0 to 255), the last one taking what remains.
    handler->setAuthed(data[0] & 1);
    // Calls of our own that replies in the input may answer ("id" followed by a digit).
    for (int i = 0; i < 2; ++i) {
        auto caller = std::make_shared<CProtobufEventCaller<AcsMoveRequest, AcsPositionResponse>>(
            std::make_shared<AcsMoveRequest>());
        caller->setBlocking(EventCallerAsync, nullptr);
        handler->invoke("test/move", caller, false, 60000);
    }
    size_t at = 1;
    while (at < size) {
        size_t length = data[at++];
        if (at + length > size || length == 0)
            length = size - at;
        handler->onMessage(std::string(reinterpret_cast<const char*>(data + at), length));
        at += length;
    }
    platform::GlobalThreadPool::instance().wait();
    handler->failPendingCalls();
    platform::GlobalThreadPool::instance().wait();
    return 0;
}
