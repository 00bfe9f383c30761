// A stand-in for the hardware server TravineServer: the service runner around an RPC server
// that serves the stage events over a small motion model. Its [Fake] settings make it refuse
// moves ("refuse = 1"), answer every position read as invalid ("invalid = 1") or not serve
// position reads at all ("noPosition = 1"), answer the first n position reads as invalid
// ("invalidReads = n"); "step = 0.001" sets the millimetres the stage goes
// per position read (0.25 unless set). The port it listens on is written to standard output
// first ("port N"; [RpcServer] port 0 lets the system choose it), then every move and stop.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "StageRpc.pb.h"
#include "ZRUtils/Cfg.h"
#include "ZRUtils/EventTransport.h"
#include "ZRUtils/RpcServer.h"
#include "ZRUtils/Service.h"

using namespace Zerra::Utils;
using namespace TRVServer::ProtoRpc;

namespace {

struct Motion {
    std::mutex mutex;
    double x = 0, y = 0, tx = 0, ty = 0;
    int reads = 0;

    static double Toward(double v, double t, double step)
    {
        return std::fabs(t - v) <= step ? t : v + (t > v ? step : -step);
    }
};

Motion& Model()
{
    static Motion m;
    return m;
}

int Fake(const char* key)
{
    return CCfg::instance()->getCfg<int>(key, "Fake", 0);
}

// Millimetres per position read.
double Step()
{
    const float step = CCfg::instance()->getCfg<float>("step", "Fake", 0.25f);
    return step > 0.0f ? double(step) : 0.25;
}

class StatusEvent : public CProtobufEvent<NoneRequest, NoneResponse> {
public:
    void run() override
    {
        m_response = std::make_shared<NoneResponse>();
        m_response->set_ok(true);
        done();
    }
};

class PositionEvent : public CProtobufEvent<NoneRequest, AcsPositionResponse> {
public:
    void run() override
    {
        Motion& m = Model();
        std::lock_guard<std::mutex> lock(m.mutex);
        const double step = Step();
        m.x = Motion::Toward(m.x, m.tx, step);
        m.y = Motion::Toward(m.y, m.ty, step);
        m_response = std::make_shared<AcsPositionResponse>();
        m_response->set_valid(Fake("invalid") == 0 && ++m.reads > Fake("invalidReads"));
        m_response->set_x(m.x);
        m_response->set_y(m.y);
        m_response->set_xmoving(m.x != m.tx);
        m_response->set_ymoving(m.y != m.ty);
        done();
    }
};

class MoveEvent : public CProtobufEvent<AcsMoveRequest, NoneResponse> {
public:
    void run() override
    {
        const bool refuse = Fake("refuse") != 0;
        {
            Motion& m = Model();
            std::lock_guard<std::mutex> lock(m.mutex);
            if (!refuse) {
                m.tx = m_request->x();
                m.ty = m_request->y();
            }
        }
        std::printf("move x=%g y=%g option=%lld%s\n", m_request->x(), m_request->y(),
                    static_cast<long long>(m_request->option()), refuse ? " refused" : "");
        std::fflush(stdout);
        m_response = std::make_shared<NoneResponse>();
        m_response->set_ok(!refuse);
        done();
    }
};

class StopEvent : public CProtobufEvent<NoneRequest, NoneResponse> {
public:
    void run() override
    {
        {
            Motion& m = Model();
            std::lock_guard<std::mutex> lock(m.mutex);
            m.tx = m.x;
            m.ty = m.y;
        }
        std::printf("stopmove\n");
        std::fflush(stdout);
    }
};

class FakeServer : public CRpcServer {
protected:
    void onWorkerStart() override
    {
        std::printf("port %d\n", boundPort());
        std::fflush(stdout);
        auto h = CEventTransport::instance()->assemble("Server");
        h->registerEvent("hw/status/ACS", [] { return std::make_shared<StatusEvent>(); });
        if (Fake("noPosition") == 0)  // else position reads are answered 404
            h->registerEvent("hw/ACS/position", [] { return std::make_shared<PositionEvent>(); });
        h->registerEvent("hw/ACS/xyAbsMove", [] { return std::make_shared<MoveEvent>(); });
        h->registerEvent("hw/ACS/stopmove", [] { return std::make_shared<StopEvent>(); });
    }
};

class FakeService : public CService {
public:
    using CService::CService;

protected:
    int getLongOptions(const option_s** options) override { return getDefaultLongOptions(options); }
    int checkOptions() override { return 0; }
    std::string getHelp() override { return "Usage: fake_travine_server [options]\n" + getDefaultHelp(); }
    std::string getVersion() override { return "fake_travine_server 1.0"; }
};

}  // namespace

int main(int argc, char** argv)
{
    FakeServer server;
    FakeService service(server);
    return service.start(argc, argv);
}
