#pragma once
// The two sides of one keyed-event exchange: CEvent serves it, CEventCaller asks for it.
// Requests and responses cross as std::any values in-process and as serialised bytes over RPC.

#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

#include "ZRUtils/Export.h"
#include "eventloop/EventLoopThread.h"

namespace Zerra::Utils {

class CEventHandler;
class CRpcHandler;

// The library's one event-loop thread (created and started on first use): completion links,
// invocation time-outs, timer kills and RPC client connections run on it.
platform::EventLoopThread* sharedLoopThread();
// Stops, joins and deletes the shared loop thread (library exit). A handler still running on it
// that calls sharedLoopThread() gets the loop being released (other threads wait for the release
// and then get a new loop).
void releaseSharedLoopThread();

class ZRUTILS_EXPORT CEvent : public std::enable_shared_from_this<CEvent> {
public:
    CEvent() = default;
    CEvent(const CEvent& other);
    CEvent& operator=(const CEvent& other);
    virtual ~CEvent();

    // Does the event's work; ends, at once or later from any thread, with done().
    virtual void run() = 0;

    static std::shared_ptr<spdlog::logger> _logger_;

protected:
    // Request bytes from RPC; 0 when read.
    virtual int deserializeRpcRequest(const std::string& data);
    // Request object from an in-process caller; 0 when accepted.
    virtual int anyObjRequest(const std::any& request);
    // Response bytes for RPC; 0 when written.
    virtual int serializeRpcResponse(std::string& data);
    // Response object for an in-process caller; 0 when given.
    virtual int anyObjResponse(std::any& response);

    // Reports the end of the work. Only the first done() of an invocation has an effect.
    // Throws std::bad_weak_ptr when no shared_ptr owns the event.
    void done();

    std::any m_eventData;  // copy of the registration data, set before the request arrives

    // For an event served over RPC: the handler of the connection that sent the call (empty
    // in-process or once the connection is gone).
    std::shared_ptr<CRpcHandler> rpcHandler() const { return m_rpcHandler.lock(); }
    // For an event served over RPC: close the connection once the response has been sent.
    void closeConnectionAfterReply() { m_closeAfterReply = true; }

private:
    friend class CEventHandler;
    friend class CRpcHandler;
    void setEventData(const std::any& data) { m_eventData = data; }
    std::weak_ptr<CRpcHandler> m_rpcHandler;
    std::atomic<bool> m_closeAfterReply{false};
    // Sets the completion link; false when the invocation has timed out already.
    bool setCompletionLink(std::function<void()> link);
    // Time-out of the invocation: clears the link. True when the link had not been taken by
    // done() yet (the completion will then never come).
    bool cancelCompletionLink();
    std::function<void()> takeCompletionLink();

    mutable std::mutex m_linkMutex;
    std::function<void()> m_completion;
    bool m_linkCancelled = false;
};

enum EnumEventCallerMode : int32_t {
    EventCallerAsync = 0,
    EventCallerBlocking = 1,
};

class ZRUTILS_EXPORT CEventCaller : public std::enable_shared_from_this<CEventCaller> {
public:
    CEventCaller() = default;
    CEventCaller(const CEventCaller&) = delete;
    CEventCaller& operator=(const CEventCaller&) = delete;
    virtual ~CEventCaller();

    // Called by the owner before the caller is handed to an invocation.
    void setBlocking(EnumEventCallerMode mode, std::function<void(int)> callback);

    EnumEventCallerMode mode() const { return m_mode.load(); }
    // The result code: -1 until notified.
    int result() const { return m_result.load(); }

    static std::shared_ptr<spdlog::logger> _logger_;

protected:
    virtual int serializeRpcRequest(std::string& data);
    virtual int anyObjRequest(std::any& request);
    virtual int deserializeRpcResponse(const std::string& data);
    virtual int anyObjResponse(const std::any& response);
    // Completion hook of an asynchronous caller without callback.
    virtual void done(int code);

private:
    friend class CEventHandler;
    friend class CRpcHandler;
    // Only the first notification counts. Blocking: stores the code and wakes the waiter.
    // Asynchronous: kills the armed time-out and calls the callback (or done) on this thread.
    void notify(int code);
    // Blocking mode only: waits until notified or timeoutMs passed (<= 0: no limit).
    void wait(int timeoutMs);

    std::mutex m_waitMutex;
    std::condition_variable m_cv;
    std::atomic<bool> m_ready{false};
    std::mutex m_notifyMutex;
    std::function<void(int)> m_callback;
    std::atomic<EnumEventCallerMode> m_mode{EventCallerAsync};
    std::atomic<int> m_result{-1};
    std::atomic<platform::TimerId> m_timerId{platform::kInvalidTimerId};
    bool m_notified = false;
};

// A caller whose request and response are protobuf (lite) messages.
template <class Req, class Resp>
class CProtobufEventCaller : public CEventCaller {
public:
    CProtobufEventCaller() = default;
    explicit CProtobufEventCaller(std::shared_ptr<Req> request) : m_request(std::move(request)) {}

    const std::shared_ptr<Req>& request() const { return m_request; }
    // The response after a successful completion (may be empty).
    const std::shared_ptr<Resp>& response() const { return m_response; }

protected:
    int serializeRpcRequest(std::string& data) override {
        if (!m_request) return 1;
        return m_request->SerializeToString(&data) ? 0 : 1;
    }
    int anyObjRequest(std::any& request) override {
        request = m_request;
        return 0;
    }
    int deserializeRpcResponse(const std::string& data) override {
        m_response = std::make_shared<Resp>();
        return m_response->ParseFromString(data) ? 0 : 1;
    }
    int anyObjResponse(const std::any& response) override {
        const auto* p = std::any_cast<std::shared_ptr<Resp>>(&response);
        if (!p) return 1;
        m_response = *p;
        return 0;
    }

    std::shared_ptr<Req> m_request;
    std::shared_ptr<Resp> m_response;
};

// An event whose request and response are protobuf (lite) messages; run() creates the response.
template <class Req, class Resp>
class CProtobufEvent : public CEvent {
public:
    const std::shared_ptr<Req>& request() const { return m_request; }
    const std::shared_ptr<Resp>& response() const { return m_response; }

protected:
    int deserializeRpcRequest(const std::string& data) override {
        auto req = std::make_shared<Req>();
        if (!req->ParseFromString(data)) return 1;
        m_request = std::move(req);
        return 0;
    }
    int anyObjRequest(const std::any& request) override {
        const auto* p = std::any_cast<std::shared_ptr<Req>>(&request);
        if (!p) return 1;
        m_request = *p;
        return 0;
    }
    int serializeRpcResponse(std::string& data) override {
        if (!m_response) return 1;
        return m_response->SerializeToString(&data) ? 0 : 1;
    }
    int anyObjResponse(std::any& response) override {
        if (!m_response) return 1;
        response = m_response;
        return 0;
    }

    std::shared_ptr<Req> m_request;
    std::shared_ptr<Resp> m_response;
};

}  // namespace Zerra::Utils
