/*
 * Plays a motion controller on the loopback address: it cuts the bytes of each connection into
 * frames and answers them from a small model of four axes and named variables, or misbehaves as
 * the chosen fault says. One thread runs the io_context, and the sessions' fields are used there
 * alone, so they need no lock. The model, the frame log and the counters are shared with the
 * test's threads under m_mutex; new frames and connection changes notify m_changed. A frame passes
 * from startRead through handleFrame and answer to send, which queues the reply for writeNext.
 */
#include "FakeACSController.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <charconv>
#include <cstring>
#include <algorithm>
#include <deque>
#include <future>

namespace acstest {

using boost::asio::ip::tcp;

// Kept alive by the shared_ptr in its pending handlers; m_sessions is locked entry by entry before
// use, so a session ends when its last handler is gone.
struct FakeACSController::Session {
    explicit Session(boost::asio::io_context& context) : socket(context) {}
    tcp::socket socket;
    char buffer[4096];
    // Bytes received but not yet cut into a frame.
    std::string inbox;
    // The front element is the one being written and has to stay until that write ends. A deque
    // keeps it in place while replies are added at the back.
    std::deque<std::string> outbox;
    // True while an async_write is under way; a second one started meanwhile could mix its bytes
    // into the first.
    bool writing = false;
    // Set by whichever side ends the connection first, so that m_open is lowered once for each
    // session.
    bool closed = false;
};

namespace {

// Adds byte i at position i % 4 of a word, which equals summing little-endian words with a
// zero-filled tail, modulo 2^32. "abc" gives 0x00636261.
uint32_t Checksum(const std::string& payload)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < payload.size(); ++i)
        sum += uint32_t(uint8_t(payload[i])) << (8 * (i % 4));
    return sum;
}

// Bytes above the given count are dropped, so a negative value widened to 64 bits still comes out
// right in four bytes.
void PutLe(std::string& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(char(uint8_t(value >> (8 * i))));
}

// The cast to uint8_t keeps a char above 0x7F from being sign-extended over the higher bytes. The
// caller makes sure that enough bytes are there.
uint64_t GetLe(const char* p, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= uint64_t(uint8_t(p[i])) << (8 * i);
    return value;
}

// Puts the body length and the flag for more to follow (bit 15) into one field: 1400 bytes, not
// final, give 0x8578. The body size is not checked, which lets handleFrame build an oversized
// frame.
std::string Reply(uint8_t prefix, uint8_t id, const std::string& body, bool final = true)
{
    std::string out;
    out.push_back(char(prefix));
    out.push_back(char(id));
    PutLe(out, body.size() | (final ? 0 : 0x8000), 2);
    out += body;
    out.push_back(char(0xD6));
    if (prefix == 0xEC || prefix == 0xEE || prefix == 0xDC)
        PutLe(out, Checksum(body), 4);
    return out;
}

// The last four digits of the code go out, zero-padded: 1234 becomes "?1234\r". With the NUL that
// is seven of the eight bytes.
std::string ErrorBody(int code)
{
    char text[8];
    std::snprintf(text, sizeof text, "?%04d\r", code % 10000);
    return text;
}

// Spaces around the number are allowed, but the rest has to be a number to its last character. On
// false, value may already have been changed, as with "12x".
bool ParseInt(std::string_view text, int& value)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// Follows the rules of ParseInt; from_chars reads the decimal point the same way in every locale.
bool ParseDouble(std::string_view text, double& value)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// "NAME", "NAME(i)" or "NAME(i,j)".
bool SplitName(const std::string& name, std::string& base, int& first, int& last)
{
    first = 0;
    // A last of -1 tells readVariable that no index was given and the whole variable is meant.
    last = -1;
    const size_t open = name.find('(');
    if (open == std::string::npos) {
        base = name;
        return !base.empty();
    }
    if (name.back() != ')')
        return false;
    base = name.substr(0, open);
    // Leaves out both parentheses: for "V(2,5)" open is 1 and the size 6, so three characters,
    // "2,5", remain.
    const std::string inner = name.substr(open + 1, name.size() - open - 2);
    const size_t comma = inner.find(',');
    if (comma == std::string::npos) {
        if (!ParseInt(inner, first))
            return false;
        last = first;
    } else if (!ParseInt(inner.substr(0, comma), first) || !ParseInt(inner.substr(comma + 1), last)) {
        return false;
    }
    // Both ends are inclusive; negative and reversed ranges are refused.
    return first >= 0 && last >= first;
}

// Re-encodes elements of fromSize bytes into elements of toSize bytes.
std::string Convert(const std::string& raw, int fromSize, bool integer, int toSize)
{
    if (fromSize == toSize)
        return raw;
    std::string out;
    // Bytes at the end that do not fill an element are left out.
    for (size_t at = 0; at + size_t(fromSize) <= raw.size(); at += size_t(fromSize)) {
        const uint64_t bits = GetLe(raw.data() + at, fromSize);
        if (integer) {
            // A four-byte value goes through int32_t to keep its sign: 0xFFFFFFFE becomes -2 and
            // not 4294967294.
            const int64_t value = fromSize == 8 ? int64_t(bits) : int64_t(int32_t(uint32_t(bits)));
            PutLe(out, uint64_t(value), toSize);
        } else if (fromSize == 8) {
            // memcpy turns the bits into a double without breaking the aliasing rules.
            // readVariable lets through only sizes 4 and 8, so an eight-byte source here means a
            // four-byte target.
            double d;
            std::memcpy(&d, &bits, 8);
            const float f = float(d);
            uint32_t fb;
            std::memcpy(&fb, &f, 4);
            PutLe(out, fb, 4);
        } else {
            float f;
            const uint32_t fb = uint32_t(bits);
            std::memcpy(&f, &fb, 4);
            const double d = f;
            uint64_t db;
            std::memcpy(&db, &d, 8);
            PutLe(out, db, 8);
        }
    }
    return out;
}

}  // namespace

FakeACSController::FakeACSController(uint16_t port) : m_acceptor(m_context)
{
    tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    m_acceptor.open(endpoint.protocol());
    // Has to come before bind. It lets a restarted listener take the port while old connections
    // still linger in the system.
    m_acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_acceptor.bind(endpoint);
    m_acceptor.listen();
    // Port 0 makes the system choose one; the real number is read back here and used again by
    // startListening.
    m_port = m_acceptor.local_endpoint().port();
    // Queued before the thread starts, because run() returns as soon as a context has no work.
    accept();
    m_thread = std::thread([this] { m_context.run(); });
}

FakeACSController::~FakeACSController()
{
    // Makes run() return without waiting for pending reads or accepts. The join then ensures that
    // no handler is still using the members when they are destroyed.
    m_context.stop();
    m_thread.join();
}

// Keeps one accept pending, and its handler starts the next. An error ends the chain, so
// startListening has to call this again.
void FakeACSController::accept()
{
    auto session = std::make_shared<Session>(m_context);
    m_acceptor.async_accept(session->socket, [this, session](const boost::system::error_code& ec) {
        if (ec)
            return;  // closed by stopListening
        // Small replies leave at once instead of waiting to be joined with later ones.
        session->socket.set_option(tcp::no_delay(true));
        {
            std::lock_guard lock(m_mutex);
            ++m_accepted;
            ++m_open;
            // Entries of ended sessions stay in the list; their lock() gives null and the loops
            // pass over them.
            m_sessions.push_back(session);
            m_changed.notify_all();
        }
        startRead(session);
        accept();
    });
}

// Keeps one read pending per session and starts the next when the received bytes are dealt with.
void FakeACSController::startRead(const std::shared_ptr<Session>& session)
{
    session->socket.async_read_some(
        boost::asio::buffer(session->buffer),
        [this, session](const boost::system::error_code& ec, size_t count) {
            if (ec) {
                // A session closed by dropConnections or by the DropConnection fault also ends up
                // here when its read is aborted; it has been counted out already.
                if (!session->closed) {
                    session->closed = true;
                    boost::system::error_code ignored;
                    session->socket.close(ignored);
                    std::lock_guard lock(m_mutex);
                    --m_open;
                    m_changed.notify_all();
                }
                return;
            }
            session->inbox.append(session->buffer, count);
            // One read may bring part of a frame or several frames. The closed test stops the loop
            // when handleFrame has dropped the connection, so frames queued behind that one are
            // not handled.
            while (session->inbox.size() >= 4 && !session->closed) {
                const auto prefix = uint8_t(session->inbox[0]);
                const size_t length = GetLe(session->inbox.data() + 2, 2);
                // Header, payload, suffix and, for 0xDC, the checksum: "abc" with a checksum makes
                // 4 + 3 + 1 + 4 = 12.
                const size_t total = 4 + length + 1 + (prefix == 0xDC ? 4 : 0);
                if (session->inbox.size() < total)
                    break;
                ReceivedFrame frame;
                frame.prefix = prefix;
                frame.id = uint8_t(session->inbox[1]);
                frame.payload = session->inbox.substr(4, length);
                // The checksum starts right after the suffix, at 5 + length. A frame without one
                // passes only under the prefix 0xD3.
                if (prefix == 0xDC)
                    frame.checksumOk =
                        GetLe(session->inbox.data() + 5 + length, 4) == Checksum(frame.payload);
                else
                    frame.checksumOk = prefix == 0xD3;
                // The result is only recorded for the test; a frame that fails is logged and
                // answered like the others.
                frame.checksumOk = frame.checksumOk && uint8_t(session->inbox[4 + length]) == 0xD6;
                session->inbox.erase(0, total);
                handleFrame(session, frame);
            }
            if (!session->closed)
                startRead(session);
        });
}

// Logs the frame, settles the fault and makes the answer under one lock, so a test sees the frame
// and its effect together. The lock is released before the switch because DropConnection takes it
// again.
void FakeACSController::handleFrame(const std::shared_ptr<Session>& session,
                                    const ReceivedFrame& frame)
{
    std::string reply;
    Fault fault;
    {
        std::lock_guard lock(m_mutex);
        m_frames.push_back(frame);
        fault = m_fault;
        // 0 means silence, a positive number counts down and a negative one sets no limit. After
        // setSilentAfter(2) two frames are treated as usual and the third gets no reply.
        if (m_answersLeft == 0)
            fault = Fault::Silent;
        else if (m_answersLeft > 0)
            --m_answersLeft;
        // Under the other faults the command is not run at all, so the model stays as it was.
        if (fault == Fault::None || fault == Fault::WrongId || fault == Fault::BadChecksum || fault == Fault::NoChecksum)
            reply = answer(frame);
        m_changed.notify_all();
    }
    switch (fault) {
    case Fault::None:
        break;
    case Fault::Silent:
        return;
    case Fault::AckOnly:
        reply = std::string{char(0xE9), char(frame.id)};
        break;
    case Fault::WrongId:
        // Steps to the next id and passes over 0: 7 becomes 8, and 255 becomes 1. The reply has at
        // least two bytes, as an acknowledgement does.
        reply[1] = char(frame.id == 255 ? 1 : frame.id + 1);
        break;
    case Fault::BadPrefix:
        reply = "\x41";
        break;
    case Fault::BadSuffix:
        reply = Reply(0xE3, frame.id, "x");
        // With a body of one byte the suffix is at 4 + 1 = 5.
        reply[5] = char(0xD7);
        break;
    case Fault::OversizedBody:
        reply = Reply(0xE3, frame.id, std::string(1401, 'o'));
        break;
    case Fault::EndlessRead:
        if (frame.payload.find("%??") == std::string::npos)
            return;
        // With a checksum when the request had one, as every honest reply does.
        reply = Reply(frame.prefix == 0xDC ? 0xEC : 0xE3, frame.id, std::string(1400, 'r'), false);
        break;
    case Fault::BadChecksum:
    case Fault::NoChecksum:
        // The reply it would send, made again with (or without) a checksum; two-byte frames
        // carry none and go as they are.
        if (reply.size() >= 5 && (uint8_t(reply[0]) == 0xE3 || uint8_t(reply[0]) == 0xEC)) {
            // Takes the honest reply apart again; the body, the id and the final flag carry over,
            // and only the prefix and checksum change.
            const uint16_t field = uint16_t(GetLe(reply.data() + 2, 2));
            const std::string body = reply.substr(4, field & 0x07FF);
            reply = Reply(fault == Fault::BadChecksum ? 0xEC : 0xE3, frame.id, body, (field & 0x8000) == 0);
            // XOR with a non-zero value always changes the byte, so the checksum cannot match by
            // chance.
            if (fault == Fault::BadChecksum)
                reply.back() = char(reply.back() ^ 0x5A);
        }
        break;
    case Fault::DropConnection: {
        // Set before the socket is closed, so that the aborted read does not lower m_open a second
        // time.
        session->closed = true;
        boost::system::error_code ignored;
        session->socket.shutdown(tcp::socket::shutdown_both, ignored);
        session->socket.close(ignored);
        std::lock_guard lock(m_mutex);
        --m_open;
        m_changed.notify_all();
        return;
    }
    }
    send(session, std::move(reply));
}

// Tells a read, a write and a plain command apart by the payload's first characters; handleFrame
// calls it with m_mutex held. A write or command that succeeds is acknowledged with two bytes,
// while errors go out as a reply body.
std::string FakeACSController::answer(const ReceivedFrame& frame)
{
    const uint8_t replyPrefix = frame.prefix == 0xDC ? 0xEC : 0xE3;
    const std::string& p = frame.payload;
    size_t pos = 0;
    int index = -1;
    if (p.size() > 1 && p[0] == '%' && p[1] >= '0' && p[1] <= '9') {
        pos = 1;
        index = 0;
        while (pos < p.size() && p[pos] >= '0' && p[pos] <= '9')
            index = index * 10 + (p[pos++] - '0');
    }
    // After the marker and the size byte at least one character of the name has to follow.
    if (p.compare(pos, 3, "%??") == 0 && p.size() > pos + 4) {
        bool final = true;
        const std::string body =
            readVariable(p.substr(pos + 4), uint8_t(p[pos + 3]), index < 0 ? 0 : index, final);
        return Reply(replyPrefix, frame.id, body, final);
    }
    if (p.compare(pos, 3, "%>>") == 0 && p.size() > pos + 4) {
        // The first "/%" ends the name, so the same two bytes within the data do no harm.
        const size_t end = p.find("/%", pos + 4);
        if (end == std::string::npos)
            return Reply(replyPrefix, frame.id, ErrorBody(kErrUnknownCommand));
        const std::string error = writeVariable(p.substr(pos + 4, end - pos - 4), uint8_t(p[pos + 3]),
                                                index, p.substr(end + 2));
        return error.empty() ? std::string{char(0xE9), char(frame.id)}
                             : Reply(replyPrefix, frame.id, error);
    }
    const std::string error = runCommand(p);
    return error.empty() ? std::string{char(0xE9), char(frame.id)} : Reply(replyPrefix, frame.id, error);
}

// Returns an empty string for success, or else the reply body. The text enters the history before
// it is judged, so refused commands are found there too.
std::string FakeACSController::runCommand(const std::string& text)
{
    m_history.push_back(text);
    if (std::string error = runAxisCommand(text); error != "-")
        return error;
    // Takes a single digit as the axis: "?FPOS(2)" has eight characters with the digit at 6.
    if (text.rfind("?FPOS(", 0) == 0 && text.size() == 8 && text[7] == ')') {
        const int axis = text[6] - '0';
        if (axis < 0 || axis > 3)
            return ErrorBody(kErrUnknownVariable);
        char value[64];
            advance();
        const double now = m_position[axis];
        // Writes the shortest text that reads back as the same double, without a closing NUL.
        const auto end = std::to_chars(value, value + sizeof value, now).ptr;
        return std::string(value, end) + "\r";
    }
    const size_t space = text.find(' ');
    const std::string verb = text.substr(0, space);
    const std::string args = space == std::string::npos ? "" : text.substr(space + 1);
    const size_t comma = args.find(',');
    int axis = -1;
    // Without a space args is empty, the parse fails and the command counts as unknown.
    if (!ParseInt(args.substr(0, comma), axis) || axis < 0 || axis > 3)
        return ErrorBody(kErrUnknownCommand);
    if (verb == "ENABLE" && comma == std::string::npos) {
        if (m_faults[axis] != 0)
            return ErrorBody(kErrAxisFault);
        m_enabled[axis] = true;
    } else if ((verb == "DISABLE" || verb == "KILL") && comma == std::string::npos) {
        // Brings the position up to this moment before the motion ends; otherwise the axis would
        // stand where it was last looked at.
        advance();
        m_enabled[axis] = false;
        m_moving[axis] = false;
    } else if (verb == "FCLEAR" && comma == std::string::npos) {
        m_faults[axis] = 0;
    } else if (verb == "PTP" && comma != std::string::npos) {
        double target = 0;
        if (!ParseDouble(std::string_view(args).substr(comma + 1), target))
            return ErrorBody(kErrUnknownCommand);
        if (m_faults[axis] != 0)
            return ErrorBody(kErrAxisFault);
        if (!m_enabled[axis])
            return ErrorBody(kErrMotorDisabled);
        // This form jumps to the target at once; the form with parentheses in runAxisCommand takes
        // m_moveTime.
        m_position[axis] = target;
        m_moving[axis] = false;
    } else {
        return ErrorBody(kErrUnknownCommand);
    }
    return {};
}

// Builds the bytes of the built-in names from the axes at each call. writeVariable uses the result
// to refuse writes to them. Needs m_mutex held, as advance does.
bool FakeACSController::modelVariable(const std::string& base, Variable& out) const
{
    out = Variable{};
    out.elementSize = 8;
    advance();
    if (base == "FPOS" || base == "RPOS") {
        for (double d : m_position) {
            uint64_t bits;
            std::memcpy(&bits, &d, 8);
            PutLe(out.raw, bits, 8);
        }
        return true;
    }
    out.integer = true;
    if (base == "MST") {
        // An enabled axis gives 0x21 moving and 0x11 standing, a disabled one 0. Bit 3 is added
        // apart from that, so standing with it set gives 0x19.
        for (int axis = 0; axis < 4; ++axis)
            PutLe(out.raw, uint64_t((m_enabled[axis] ? (m_moving[axis] ? 0x21 : 0x11) : 0) | (m_bit3[axis] ? 0x08 : 0)), 8);
        return true;
    }
    if (base == "FAULT") {
        for (int bits : m_faults)
            PutLe(out.raw, uint64_t(int64_t(bits)), 8);
        return true;
    }
    return false;
}

// Finds the variable, cuts out the range, converts the elements and then picks the chunk. Nothing
// is kept between requests: each continuation builds the data anew, and errors come back as a
// final body.
std::string FakeACSController::readVariable(const std::string& name, int size, int continuation,
                                            bool& final)
{
    final = true;
    std::string base;
    int first = 0, last = -1;
    if (!SplitName(name, base, first, last) || (size != 4 && size != 8))
        return ErrorBody(kErrUnknownVariable);
    Variable variable;
    // Built-in names are looked up first, so they hide a stored variable of the same name.
    if (!modelVariable(base, variable)) {
        auto it = m_variables.find(base);
        if (it == m_variables.end())
            return ErrorBody(kErrUnknownVariable);
        variable = it->second;
    }
    std::string data = variable.raw;
    if (last >= 0) {
        // For "V(2,3)" with four-byte elements this takes bytes 8 up to 16.
        const size_t from = size_t(first) * size_t(variable.elementSize);
        const size_t to = size_t(last + 1) * size_t(variable.elementSize);
        if (to > data.size())
            return ErrorBody(kErrUnknownVariable);
        data = data.substr(from, to - from);
    }
    data = Convert(data, variable.elementSize, variable.integer, size);
    // Counted in converted bytes. With 20 bytes and a chunk of 8, continuations 0 and 1 give eight
    // bytes each, and 2 gives the last four and is final.
    const size_t from = size_t(continuation) * m_replyChunk;
    // Past the end comes an empty body that is still marked final, so the reader stops.
    if (from >= data.size())
        return {};
    final = from + m_replyChunk >= data.size();
    return data.substr(from, m_replyChunk);
}

// Handles one element, "V(3)", or a whole variable that may come in chunks. An empty result means
// success.
std::string FakeACSController::writeVariable(const std::string& name, int size, int chunk,
                                             const std::string& data)
{
    Variable model;
    if (const size_t open = name.find('('); open != std::string::npos && chunk <= 0 && name.back() == ')') {
        int element = -1;
        const std::string base = name.substr(0, open);
        // Exactly one element of data is wanted, and the index limit keeps a variable written this
        // way within 1024 elements.
        if (!ParseInt(std::string_view(name).substr(open + 1, name.size() - open - 2), element) ||
            element < 0 || element > 1023 || modelVariable(base, model) || (size != 4 && size != 8) ||
            data.size() != size_t(size))
            return ErrorBody(kErrUnknownVariable);
        Variable& variable = m_variables[base];
        // A new variable takes its element size from the first write; later writes have to match
        // it.
        if (variable.raw.empty())
            variable.elementSize = size;
        if (variable.elementSize != size)
            return ErrorBody(kErrUnknownVariable);
        // Elements skipped over are filled with zeros: a first write to V(3) in four bytes makes
        // 16 bytes, 12 of them zero.
        if (variable.raw.size() < size_t(element + 1) * size_t(size))
            variable.raw.resize(size_t(element + 1) * size_t(size), '\0');
        variable.raw.replace(size_t(element) * size_t(size), size_t(size), data);
        std::string entry = name + "=";
        // Eight-byte data is logged as a double, as in "V(3)=2.5"; a four-byte write leaves
        // "V(3)=" without a value.
        if (size == 8) {
            double value;
            std::memcpy(&value, data.data(), 8);
            char text[64];
            entry.append(text, std::to_chars(text, text + sizeof text, value, std::chars_format::general).ptr);
        }
        m_history.push_back(entry);
        return {};
    }
    if (name.find('(') != std::string::npos || modelVariable(name, model) ||
        (size != 4 && size != 8) || data.size() % size_t(size) != 0)
        return ErrorBody(kErrUnknownVariable);
    Variable& variable = m_variables[name];
    // No index and index 0 both replace the variable. Later chunks are appended in order of
    // arrival; their number is not compared with what is stored.
    if (chunk <= 0) {
        // The false marks the elements as floating point, which is how Convert treats them when a
        // read asks for the other size.
        variable = Variable{size, false, data};
        return {};
    }
    if (variable.elementSize != size)
        return ErrorBody(kErrUnknownVariable);
    variable.raw += data;
    return {};
}

// Posting moves the work to the context's thread, the only one that uses outbox. It never runs
// inline, so callers may hold m_mutex.
void FakeACSController::send(const std::shared_ptr<Session>& session, std::string bytes)
{
    boost::asio::post(m_context, [this, session, bytes = std::move(bytes)]() mutable {
        if (session->closed)
            return;
        session->outbox.push_back(std::move(bytes));
        if (!session->writing)
            writeNext(session);
    });
}

// Writes one reply after another until the queue is empty, then clears writing so that the next
// send starts the chain again.
void FakeACSController::writeNext(const std::shared_ptr<Session>& session)
{
    if (session->outbox.empty() || session->closed) {
        session->writing = false;
        return;
    }
    session->writing = true;
    // The buffer only refers to the front string, which is therefore popped in the handler and not
    // before.
    boost::asio::async_write(session->socket, boost::asio::buffer(session->outbox.front()),
                             [this, session](const boost::system::error_code& ec, size_t) {
                                 session->outbox.pop_front();
                                 // Replies left after a failure are dropped, which ends the chain;
                                 // the read handler does the closing and counting.
                                 if (ec)
                                     session->outbox.clear();
                                 writeNext(session);
                             });
}

void FakeACSController::setFault(Fault fault)
{
    std::lock_guard lock(m_mutex);
    m_fault = fault;
}

// Any negative number lifts the limit.
void FakeACSController::setSilentAfter(int frames)
{
    std::lock_guard lock(m_mutex);
    m_answersLeft = frames < 0 ? -1 : frames;
}

void FakeACSController::setReplyChunk(size_t bytes)
{
    std::lock_guard lock(m_mutex);
    // A chunk of 0 would send empty bodies that are never final.
    m_replyChunk = bytes == 0 ? 1 : bytes;
}

void FakeACSController::sendUnsolicited(const std::string& text)
{
    sendRaw(Reply(0xE5, 0, text));
}

void FakeACSController::sendRaw(const std::string& bytes)
{
    std::lock_guard lock(m_mutex);
    for (const auto& weak : m_sessions)
        if (auto session = weak.lock())
            send(session, bytes);
}

// Returns before the sockets are closed; a test can wait for the end with waitForOpenConnections.
// The closing is posted because a socket must not be used from two threads at once.
void FakeACSController::dropConnections()
{
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& weak : m_sessions)
            if (auto session = weak.lock())
                sessions.push_back(session);
    }
    boost::asio::post(m_context, [this, sessions] {
        for (const auto& session : sessions) {
            if (session->closed)
                continue;
            session->closed = true;
            boost::system::error_code ignored;
            session->socket.shutdown(tcp::socket::shutdown_both, ignored);
            session->socket.close(ignored);
            std::lock_guard lock(m_mutex);
            --m_open;
            m_changed.notify_all();
        }
    });
}

// Open connections stay; only the acceptor closes, which ends the pending accept with an error.
// The promise is shared, so a handler that runs after the timeout still finds it. False means 20
// seconds passed.
bool FakeACSController::stopListening()
{
    auto done = std::make_shared<std::promise<void>>();
    boost::asio::post(m_context, [this, done] {
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
        done->set_value();
    });
    return done->get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

// Closing released the socket, so it is opened and bound again, to the same port, and the accept
// chain is started anew.
bool FakeACSController::startListening()
{
    auto done = std::make_shared<std::promise<void>>();
    boost::asio::post(m_context, [this, done] {
        tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), m_port);
        m_acceptor.open(endpoint.protocol());
        m_acceptor.set_option(tcp::acceptor::reuse_address(true));
        m_acceptor.bind(endpoint);
        m_acceptor.listen();
        accept();
        done->set_value();
    });
    return done->get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

int FakeACSController::connectionsAccepted() const
{
    std::lock_guard lock(m_mutex);
    return m_accepted;
}

int FakeACSController::openConnections() const
{
    std::lock_guard lock(m_mutex);
    return m_open;
}

// Returns a copy, which stays valid when more frames arrive.
std::vector<ReceivedFrame> FakeACSController::frames() const
{
    std::lock_guard lock(m_mutex);
    return m_frames;
}

void FakeACSController::clearFrames()
{
    std::lock_guard lock(m_mutex);
    m_frames.clear();
}

// pred runs with m_mutex held, so it has to read the members directly and not call methods that
// lock. It is tested again when m_changed is notified, which the setters do not do.
bool FakeACSController::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, pred);
}

bool FakeACSController::waitForFrames(size_t count, std::chrono::milliseconds timeout)
{
    return waitFor([&] { return m_frames.size() >= count; }, timeout);
}

// A negative accepted leaves the total number of connections out of the test.
bool FakeACSController::waitForOpenConnections(int open, int accepted,
                                               std::chrono::milliseconds timeout)
{
    return waitFor([&] { return m_open == open && (accepted < 0 || m_accepted == accepted); },
                   timeout);
}

double FakeACSController::position(int axis) const
{
    std::lock_guard lock(m_mutex);
    advance();
    return m_position[axis];
}

void FakeACSController::setPosition(int axis, double value)
{
    std::lock_guard lock(m_mutex);
    m_position[axis] = value;
    // Ends a running move, which would otherwise overwrite the new position at the next advance.
    m_moving[axis] = false;
}

bool FakeACSController::moving(int axis) const
{
    std::lock_guard lock(m_mutex);
    advance();
    return m_moving[axis];
}

double FakeACSController::velocity(int axis) const
{
    std::lock_guard lock(m_mutex);
    return m_velocity[axis];
}

void FakeACSController::setMoveTime(std::chrono::milliseconds time)
{
    std::lock_guard lock(m_mutex);
    // Holds for moves started later; one under way keeps its arrival time.
    m_moveTime = time;
}

void FakeACSController::setStateBit3(int axis, bool on)
{
    std::lock_guard lock(m_mutex);
    m_bit3[axis] = on;
}

std::vector<std::string> FakeACSController::history() const
{
    std::lock_guard lock(m_mutex);
    return m_history;
}

void FakeACSController::clearHistory()
{
    std::lock_guard lock(m_mutex);
    m_history.clear();
}

// While an axis moves, m_position holds where it is now: the motion is advanced at every look.
void FakeACSController::advance() const
{
    // Needs m_mutex held. A move from 10 to 20 that takes 100 ms stands at 10 + 10 * 0.3 = 13
    // after 30 ms.
    const auto now = std::chrono::steady_clock::now();
    auto* self = const_cast<FakeACSController*>(this);
    for (int axis = 0; axis < 4; ++axis) {
        if (!m_moving[axis])
            continue;
        // Sets the exact target, free of rounding. Past this test the arrival lies after the
        // start, so total is not zero.
        if (now >= m_arrival[axis]) {
            self->m_position[axis] = self->m_target[axis];
            m_moving[axis] = false;
            continue;
        }
        const double total = std::chrono::duration<double>(m_arrival[axis] - m_start[axis]).count();
        const double done = std::chrono::duration<double>(now - m_start[axis]).count();
        self->m_position[axis] = m_from[axis] + (m_target[axis] - m_from[axis]) * (done / total);
    }
}

// The axis-list forms; "-" when the text is none of them.
std::string FakeACSController::runAxisCommand(const std::string& text)
{
    if (text.rfind("VEL(", 0) == 0) {
        // For "VEL(1)=50" close is 5: the axis is read from position 4 and the value from 7. The
        // value is kept for velocity() and does not change how long a move takes.
        const size_t close = text.find(")=");
        int axis = -1;
        double value = 0;
        if (close == std::string::npos || !ParseInt(std::string_view(text).substr(4, close - 4), axis) ||
            axis < 0 || axis > 3 || !ParseDouble(std::string_view(text).substr(close + 2), value))
            return ErrorBody(kErrUnknownCommand);
        m_velocity[axis] = value;
        return {};
    }
    const size_t open = text.find('(');
    const size_t close = text.find(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return "-";
    std::string verb = text.substr(0, open);
    while (!verb.empty() && verb.back() == ' ')
        verb.pop_back();
    // DISABLE is not among them, so it is left to the plain form in runCommand.
    static const char* const kVerbs[] = {"ENABLE", "KILL", "HALT", "FCLEAR", "PTP"};
    if (std::find(std::begin(kVerbs), std::end(kVerbs), verb) == std::end(kVerbs))
        return "-";
    std::vector<int> axes;
    std::string_view list = std::string_view(text).substr(open + 1, close - open - 1);
    // Reads at least one axis, so "()" is refused, as is an empty place between commas.
    while (true) {
        const size_t comma = list.find(',');
        int axis = -1;
        if (!ParseInt(list.substr(0, comma), axis) || axis < 0 || axis > 3)
            return ErrorBody(kErrUnknownCommand);
        axes.push_back(axis);
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    std::string_view rest = std::string_view(text).substr(close + 1);
    std::vector<double> targets;
    if (verb == "PTP") {
        // Each round starts at a comma: ",5,7.5" gives 5, then ",7.5" gives 7.5. A comma at the
        // end leaves an empty number and is refused.
        while (!rest.empty()) {
            if (rest.front() != ',')
                return ErrorBody(kErrUnknownCommand);
            rest.remove_prefix(1);
            const size_t comma = rest.find(',');
            double value = 0;
            if (!ParseDouble(rest.substr(0, comma), value))
                return ErrorBody(kErrUnknownCommand);
            targets.push_back(value);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma);
        }
        if (targets.size() != axes.size())
            return ErrorBody(kErrUnknownCommand);
    } else if (!rest.empty()) {
        return ErrorBody(kErrUnknownCommand);
    }
    advance();
    // All axes are checked before one is changed, so a refused command leaves no axis half done.
    for (int axis : axes) {
        if ((verb == "ENABLE" || verb == "PTP") && m_faults[axis] != 0)
            return ErrorBody(kErrAxisFault);
        if (verb == "PTP" && !m_enabled[axis])
            return ErrorBody(kErrMotorDisabled);
    }
    // One time for all axes, so they start and arrive together.
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < axes.size(); ++i) {
        const int axis = axes[i];
        if (verb == "ENABLE") {
            m_enabled[axis] = true;
        } else if (verb == "KILL" || verb == "HALT") {
            m_moving[axis] = false;  // stands where it is
            if (verb == "KILL")
                m_enabled[axis] = false;
        } else if (verb == "FCLEAR") {
            m_faults[axis] = 0;
        } else {
            // A new move during an old one starts from where the axis is now, which the advance
            // above has brought up to date.
            m_from[axis] = m_position[axis];
            m_target[axis] = targets[i];
            m_start[axis] = now;
            m_arrival[axis] = now + m_moveTime;
            // With a move time of zero the axis does not count as moving and stands at its target
            // at once.
            m_moving[axis] = m_moveTime.count() > 0;
            if (!m_moving[axis])
                m_position[axis] = targets[i];
        }
    }
    return {};
}

bool FakeACSController::enabled(int axis) const
{
    std::lock_guard lock(m_mutex);
    return m_enabled[axis];
}

// Neither stops nor disables the axis; ENABLE and PTP are refused until FCLEAR or a 0 here clears
// it.
void FakeACSController::setAxisFault(int axis, int bits)
{
    std::lock_guard lock(m_mutex);
    m_faults[axis] = bits;
}

// Looks only at stored variables: a built-in name that was never stored gives an empty string, as
// an unknown one does.
std::string FakeACSController::variableBytes(const std::string& name) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_variables.find(name);
    return it == m_variables.end() ? std::string() : it->second.raw;
}

// Replaces the variable as it is, without checking size or name; the elements count as floating
// point.
void FakeACSController::setRaw(const std::string& name, int elementSize, const std::string& raw)
{
    std::lock_guard lock(m_mutex);
    m_variables[name] = Variable{elementSize, false, raw};
}

}  // namespace acstest
