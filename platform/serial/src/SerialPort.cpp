/*
 * Runs a serial line with blocking, time-limited reads and writes that another thread can cut
 * short by closing the port. Boost.Asio opens, configures and closes the device, while the
 * transfers use poll, read and write directly on its descriptor. Each transfer is counted in
 * through Enter and out through Leave, and holds no lock while it waits. Close sets m_closing,
 * wakes the waiters through a pipe and lets the count fall to zero before the descriptor goes
 * away. Open must come first, and a closed port can be opened again.
 */
#include "serial/SerialPort.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace platform {

namespace asio = boost::asio;

struct SerialPort::Impl {
    asio::io_context io;
    // Built from io, so it has to be declared after it; members are destroyed in reverse, port
    // first.
    asio::serial_port port{io};
};

namespace {

// Either pointer may be null when the caller doesn't want that detail. Successful calls leave both
// untouched.
void SetError(std::string* error, int* errorCode, const std::string& text, int code)
{
    if (error)
        *error = text;
    if (errorCode)
        *errorCode = code;
}

void SetError(std::string* error, int* errorCode, const boost::system::error_code& ec)
{
    SetError(error, errorCode, ec.message(), ec.value());
}

}  // namespace

SerialPort::SerialPort() : m_impl(std::make_unique<Impl>())
{
    // Non-blocking, so that the draining loop in Open ends on an empty pipe instead of hanging. If
    // no pipe can be made, the -1 marks tell the other methods to do without it.
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        m_wake[0] = m_wake[1] = -1;
}

SerialPort::~SerialPort()
{
    // Must precede closing the pipe, because Close writes to it to release waiting transfers.
    Close();
    for (int fd : m_wake)
        if (fd >= 0)
            ::close(fd);
}

bool SerialPort::Open(const std::string& path, std::string* error, int* errorCode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (path.empty()) {
        SetError(error, errorCode, "empty device path", EINVAL);
        return false;
    }
    // Also refuses while a Close is still waiting for transfers, since the port stays open until
    // they have left.
    if (m_impl->port.is_open()) {
        SetError(error, errorCode, "already open", EBUSY);
        return false;
    }
    boost::system::error_code ec;
    m_impl->port.open(path, ec);
    if (ec) {
        SetError(error, errorCode, ec);
        return false;
    }
    const int fd = m_impl->port.native_handle();
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The line is this program's alone: a second open of it (another copy, a terminal program)
    // is refused with EBUSY while it is open here. Not a terminal (a test's pipe): nothing to do.
    ::ioctl(fd, TIOCEXCL);
    // Empty the wake pipe of an earlier close.
    char drain[16];
    while (m_wake[0] >= 0 && ::read(m_wake[0], drain, sizeof drain) > 0) {
    }
    m_closing = false;
    return true;
}

bool SerialPort::SetLine(uint32_t baudRate, uint8_t dataBits, Parity parity, uint8_t stopBits, std::string* error,
                         int* errorCode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_impl->port.is_open()) {
        SetError(error, errorCode, "not open", EBADF);
        return false;
    }
    using sp = asio::serial_port_base;
    boost::system::error_code ec;
    auto& port = m_impl->port;
    // Each option is set only if the previous ones succeeded. A failure midway leaves the earlier
    // ones in force.
    port.set_option(sp::baud_rate(baudRate), ec);
    if (!ec)
        port.set_option(sp::character_size(dataBits), ec);
    if (!ec)
        port.set_option(sp::parity(parity == Parity::None  ? sp::parity::none
                                   : parity == Parity::Odd ? sp::parity::odd
                                                           : sp::parity::even),
                        ec);
    if (!ec)
        port.set_option(sp::stop_bits(stopBits == 2 ? sp::stop_bits::two : sp::stop_bits::one), ec);
    if (!ec)
        port.set_option(sp::flow_control(sp::flow_control::none), ec);
    if (ec) {
        SetError(error, errorCode, ec);
        return false;
    }
    return true;
}

bool SerialPort::Purge()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_impl->port.is_open())
        return false;
    // Drops both received bytes not yet read and written bytes not yet sent. Holding the mutex
    // keeps Close from closing the descriptor meanwhile.
    return ::tcflush(m_impl->port.native_handle(), TCIOFLUSH) == 0;
}

bool SerialPort::IsOpen() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Turns false as soon as Close begins, even though the descriptor is still open then.
    return m_impl->port.is_open() && !m_closing;
}

// Checks and counts under one lock, so Close either sees this transfer in m_busy or the transfer
// is refused. Every true result needs exactly one Leave.
bool SerialPort::Enter()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closing || !m_impl->port.is_open())
        return false;
    ++m_busy;
    return true;
}

void SerialPort::Leave()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (--m_busy == 0)
        m_idle.notify_all();
}

// Returns 1 when the line is ready, 0 on timeout and -1 on error or close. Call it only between
// Enter and Leave, which keep the descriptor valid without the mutex.
int SerialPort::WaitFor(short events, int timeoutMs, std::string* error, int* errorCode)
{
    pollfd fds[2] = {{m_impl->port.native_handle(), events, 0}, {m_wake[0], POLLIN, 0}};
    for (;;) {
        // A negative timeout becomes 0, as poll would otherwise wait forever.
        const int n = ::poll(fds, m_wake[0] >= 0 ? 2 : 1, timeoutMs < 0 ? 0 : timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            SetError(error, errorCode, std::strerror(errno), errno);
            return -1;
        }
        if (n == 0)
            return 0;
        // Tested before the line itself, so closing wins even when data is ready. The byte is left
        // in the pipe to wake every other waiter too.
        if (fds[1].revents) {
            SetError(error, errorCode, "closed", ECANCELED);
            return -1;
        }
        // Data that arrives together with a hang-up still counts as ready; only a hang-up or error
        // alone fails below.
        if (fds[0].revents & events)
            return 1;
        SetError(error, errorCode, "line hung up", EIO);
        return -1;
    }
}

bool SerialPort::Write(const void* data, size_t length, int timeoutMs, std::string* error, int* errorCode)
{
    if (!Enter()) {
        SetError(error, errorCode, "not open", EBADF);
        return false;
    }
    // One deadline covers the whole buffer: with 100 ms, if the first wait takes 60, the next gets
    // at most 40.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto* p = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    bool ok = true;
    const int fd = m_impl->port.native_handle();
    while (sent < length) {
        const ssize_t n = ::write(fd, p + sent, length - sent);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        // A full output buffer or an interrupted call isn't a failure; both go on to wait for
        // room. After a real failure, part of the data may already be sent.
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            SetError(error, errorCode, std::strerror(errno), errno);
            ok = false;
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        const int r = left > 0 ? WaitFor(POLLOUT, int(left), error, errorCode) : 0;
        if (r <= 0) {
            if (r == 0)
                SetError(error, errorCode, "write timed out", ETIMEDOUT);
            ok = false;
            break;
        }
    }
    Leave();
    return ok;
}

long SerialPort::Read(void* buffer, size_t capacity, int timeoutMs, std::string* error, int* errorCode)
{
    if (!Enter()) {
        SetError(error, errorCode, "not open", EBADF);
        return -1;
    }
    long result = 0;
    const int r = WaitFor(POLLIN, timeoutMs, error, errorCode);
    if (r < 0) {
        result = -1;
    } else if (r > 0) {
        const ssize_t n = ::read(m_impl->port.native_handle(), buffer, capacity);
        if (n > 0) {
            result = long(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // Readiness without data is reported like a timeout, so the caller can simply read
            // again.
            result = 0;
        } else {
            SetError(error, errorCode, n == 0 ? "line hung up" : std::strerror(errno), n == 0 ? EIO : errno);
            result = -1;
        }
    }
    Leave();
    return result;
}

void SerialPort::Close()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_impl->port.is_open())
        return;
    m_closing = true;
    if (m_wake[1] >= 0) {
        const char one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_wake[1], &one, 1);
    }
    // The wait releases the mutex, which Leave needs to count down. Without a wake pipe, it lasts
    // until the running transfers finish or time out by themselves.
    m_idle.wait(lock, [this] { return m_busy == 0; });
    // Another descriptor of the line (one opened before this one) would keep it exclusive.
    ::ioctl(m_impl->port.native_handle(), TIOCNXCL);
    boost::system::error_code ec;
    m_impl->port.close(ec);
}

}  // namespace platform
