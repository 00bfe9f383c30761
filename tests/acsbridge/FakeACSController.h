#pragma once
// A stand-in ACS controller on 127.0.0.1 for the acsbridge tests: a TCP server on a free port
// that speaks the binary frames, keeps a small motion model and can be told to misbehave.
//
// Commands it knows (axes 0 to 3): "ENABLE n", "DISABLE n", "PTP n, pos" (moves at once),
// "KILL n", "FCLEAR n"; the axis-list forms of the stage driver: "ENABLE (0,1)", "KILL (0,1)",
// "HALT (0,1)", "FCLEAR(0,1)", "FCLEAR(n)", "VEL(n)=v" and "PTP (0,1), x, y", which moves over
// the time setMoveTime gives (at once by default). Variables: FPOS and RPOS (doubles per
// axis), MST (motor state per axis: bit 0 enabled, bit 3 settable, bit 4 in position, bit 5
// moving), FAULT (fault bits per axis), and any array a client writes, also one element at a
// time ("TARGRAD(1)"). A command beginning with "?" is a query ("?FPOS(0)") answered with text. Names may carry an element range: "FPOS(1)", "FPOS(0,3)".

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace acstest {

// Controller error numbers the fake answers with.
inline constexpr int kErrUnknownCommand = 1024;
inline constexpr int kErrUnknownVariable = 1046;
inline constexpr int kErrMotorDisabled = 3269;
inline constexpr int kErrAxisFault = 3270;

enum class Fault {
    None,
    Silent,          // takes frames, answers nothing
    WrongId,         // answers with another id
    BadPrefix,       // answers with a byte that starts no frame
    BadSuffix,       // answers with a suffix whose bit 0 is set
    OversizedBody,   // answers with a 1401-byte body
    DropConnection,  // closes the connection instead of answering
    AckOnly,         // acknowledges every frame without a body, reads included
    EndlessRead,     // answers every read with a full reply that announces more to come
    BadChecksum,     // answers with a checksummed reply whose checksum does not match its body
    NoChecksum,      // answers a checksummed request without checksum
};

// One frame the fake received.
struct ReceivedFrame {
    uint8_t prefix = 0;
    uint8_t id = 0;
    std::string payload;
    bool checksumOk = true;  // frames without checksum count as ok
};

class FakeACSController {
public:
    // Listens on the port given (0: a free one), as a controller started again at its address.
    explicit FakeACSController(uint16_t port = 0);
    ~FakeACSController();
    FakeACSController(const FakeACSController&) = delete;
    FakeACSController& operator=(const FakeACSController&) = delete;

    uint16_t port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

    void setFault(Fault fault);
    // Answers the next `frames` frames as the current fault says, then falls silent.
    void setSilentAfter(int frames);
    // Largest body of one read reply; longer data goes out in several exchanges.
    void setReplyChunk(size_t bytes);
    // Sends an unsolicited message (prefix 0xE5) on every open connection.
    void sendUnsolicited(const std::string& text);
    // Sends raw bytes on every open connection.
    void sendRaw(const std::string& bytes);
    void dropConnections();
    // Closes and reopens the listening socket (on the same port).
    // False when the fake's thread did not do it within 20 s.
    bool stopListening();
    bool startListening();

    int connectionsAccepted() const;
    int openConnections() const;
    std::vector<ReceivedFrame> frames() const;
    void clearFrames();
    // Waits until pred() (checked under the fake's lock) holds or the time is up.
    bool waitFor(const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool waitForFrames(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits until exactly `open` connections are open on the fake's side and, when `accepted`
    // is given, exactly that many were accepted so far.
    bool waitForOpenConnections(int open, int accepted = -1,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Motion model.
    double position(int axis) const;
    void setPosition(int axis, double value);
    bool enabled(int axis) const;
    bool moving(int axis) const;
    double velocity(int axis) const;  // the last "VEL(n)=v"
    // How long each later "PTP (0,1), x, y" takes; 0 moves at once.
    void setMoveTime(std::chrono::milliseconds time);
    void setStateBit3(int axis, bool on);
    // The commands run and the variable writes, in order: a command as its text, a write of one
    // 64-bit float as "NAME=value" (shortest form, "TARGRAD(0)=0.0002").
    std::vector<std::string> history() const;
    void clearHistory();
    void setAxisFault(int axis, int bits);
    // Raw little-endian elements of a variable as the fake holds it ("" when unknown).
    std::string variableBytes(const std::string& name) const;
    // Stores raw little-endian elements of elementSize bytes as a variable (any byte count).
    void setRaw(const std::string& name, int elementSize, const std::string& raw);

private:
    struct Session;
    struct Variable {
        int elementSize = 8;
        bool integer = false;
        std::string raw;  // little-endian elements
    };

    void accept();
    void startRead(const std::shared_ptr<Session>& session);
    void handleFrame(const std::shared_ptr<Session>& session, const ReceivedFrame& frame);
    std::string answer(const ReceivedFrame& frame);  // under m_mutex
    std::string runCommand(const std::string& text);
    std::string readVariable(const std::string& name, int size, int continuation, bool& final);
    std::string writeVariable(const std::string& name, int size, int chunk, const std::string& data);
    bool modelVariable(const std::string& base, Variable& out) const;
    void send(const std::shared_ptr<Session>& session, std::string bytes);
    void writeNext(const std::shared_ptr<Session>& session);

    boost::asio::io_context m_context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work{
        m_context.get_executor()};
    boost::asio::ip::tcp::acceptor m_acceptor;
    uint16_t m_port = 0;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Fault m_fault = Fault::None;
    int m_answersLeft = -1;  // frames still answered before falling silent; -1 no limit
    size_t m_replyChunk = 1400;
    std::vector<ReceivedFrame> m_frames;
    std::vector<std::weak_ptr<Session>> m_sessions;
    int m_accepted = 0;
    int m_open = 0;
    double m_position[4] = {};
    bool m_enabled[4] = {};
    int m_faults[4] = {};
    std::map<std::string, Variable> m_variables;
    // Motion of the axis-list "PTP": position goes from m_from to m_position until m_arrival.
    void advance() const;  // under m_mutex
    double m_from[4] = {};
    double m_target[4] = {};
    mutable bool m_moving[4] = {};
    std::chrono::steady_clock::time_point m_start[4];
    std::chrono::steady_clock::time_point m_arrival[4];
    std::chrono::milliseconds m_moveTime{0};
    double m_velocity[4] = {};
    bool m_bit3[4] = {};
    std::vector<std::string> m_history;
    std::string runAxisCommand(const std::string& text);
};

}  // namespace acstest
