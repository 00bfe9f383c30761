#pragma once
// The request objects behind ACSClient's three calls. Internal to the library.
//
// A request lives in the client's request table while pending and may need several frame
// exchanges (calls): a read whose data comes in several replies, a write sent in chunks. Every
// field except the completion flag is touched only under the client mutex.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "ACSData.h"

struct ACSCallContext {
    uint8_t callId = 0;
    uint8_t requestId = 0;
};

class ACSRequestContext {
public:
    ACSRequestContext(int requestId, std::string text, bool checksum, bool async);
    virtual ~ACSRequestContext();
    ACSRequestContext(const ACSRequestContext&) = delete;
    ACSRequestContext& operator=(const ACSRequestContext&) = delete;

    // True while the request needs a further exchange after the reply just parsed.
    virtual bool hasNextCall() const { return false; }
    // Builds the frame of the next exchange; 0, or a result code that ends the request.
    virtual int packCall(const ACSCallContext& call, std::string& frame) = 0;
    // Interprets a reply frame; 0 or a result code.
    virtual int parseFrame(const std::string& body, unsigned char prefix, unsigned char callId,
                           bool final) = 0;
    // Delivers the result: an asynchronous request calls its done function (at most once), a
    // synchronous one wakes its waiting caller. Runs on a pool thread, never under the client
    // mutex.
    virtual void complete();

    // Waits until complete() ran or timeoutMs passed (a time-out of 0 or less does not wait).
    void waitDone(int timeoutMs);

    const int requestId;
    const std::string text;
    const bool checksum;
    const bool async;
    int result;
    uint8_t currentCallId = 0;
    uint64_t timerId = 0;  // loop timer of an asynchronous request; 0 when none

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::atomic<bool> m_done{false};
};

// The controller's error reply "?nnnn\r": its number when the body is one and the number is
// above 0, otherwise 0.
int ACSErrorNumber(const std::string& body);

class ACSCommandContext : public ACSRequestContext {
public:
    ACSCommandContext(int requestId, std::string text, bool checksum,
                      std::function<void(int)> done);
    int packCall(const ACSCallContext& call, std::string& frame) override;
    int parseFrame(const std::string& body, unsigned char prefix, unsigned char callId,
                   bool final) override;
    void complete() override;

private:
    std::function<void(int)> m_done;
};

class ACSReadDataContext : public ACSRequestContext {
public:
    // maxBytes: most bytes collected over all replies; more fails the read with -60012.
    ACSReadDataContext(int requestId, std::string name, bool checksum, int typeCode,
                       size_t maxBytes, std::function<void(int, ACSData&)> done);
    bool hasNextCall() const override { return !m_final; }
    int packCall(const ACSCallContext& call, std::string& frame) override;
    int parseFrame(const std::string& body, unsigned char prefix, unsigned char callId,
                   bool final) override;
    void complete() override;

    ACSData values;  // empty until a successful read

private:
    int convert();

    const int m_typeCode;
    const size_t m_maxBytes;
    std::function<void(int, ACSData&)> m_done;
    std::string m_received;
    int m_replyCount = 0;
    bool m_final = true;
};

class ACSWriteDataContext : public ACSRequestContext {
public:
    ACSWriteDataContext(int requestId, std::string name, bool checksum, ACSData data,
                        std::function<void(int)> done);
    bool hasNextCall() const override { return !m_last; }
    int packCall(const ACSCallContext& call, std::string& frame) override;
    int parseFrame(const std::string& body, unsigned char prefix, unsigned char callId,
                   bool final) override;
    void complete() override;

private:
    const ACSData m_data;
    std::function<void(int)> m_done;
    const int m_typeCode;
    size_t m_cursor = 0;
    int m_chunkIndex = -1;
    bool m_last = false;
};
