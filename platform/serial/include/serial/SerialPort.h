#pragma once
// SerialPort: one serial line on a device path (a tty, a USB adapter, a pseudo-terminal).
// Open and the line settings go through Boost.Asio's serial_port (termios); reads and writes
// poll the descriptor together with a wake pipe, so Close, from any thread, ends a read or a
// write that is waiting and returns only once none runs any more.
//
// One thread reads and writes at a time (the owner's I/O thread); Close may come from another.
// Errors come back as text; the port logs nothing itself.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

class SerialPort {
public:
    enum class Parity { None, Odd, Even };

    SerialPort();
    ~SerialPort();  // Close
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens the device for reading and writing. False with *error (system text and code) for
    // an empty path, a missing device or one that is already open here.
    bool Open(const std::string& path, std::string* error = nullptr, int* errorCode = nullptr);
    // Raw mode with the given speed, data bits (5..8), parity and stop bits (1 or 2). False
    // with *error when the device refuses it (a file that is not a terminal does).
    bool SetLine(uint32_t baudRate, uint8_t dataBits, Parity parity, uint8_t stopBits, std::string* error = nullptr,
                 int* errorCode = nullptr);
    // Drops what the driver holds in both directions.
    bool Purge();
    bool IsOpen() const;

    // Writes every byte, waiting up to timeoutMs in all. False on an error, a time-out, or
    // when Close ends the wait.
    bool Write(const void* data, size_t length, int timeoutMs, std::string* error = nullptr, int* errorCode = nullptr);
    // Waits up to timeoutMs for bytes and reads at most capacity of them. The count read, 0
    // on a time-out, -1 on an error, when the line hung up, or when Close ended the wait.
    long Read(void* buffer, size_t capacity, int timeoutMs, std::string* error = nullptr, int* errorCode = nullptr);

    // Wakes a waiting read or write, waits until it has left, then closes the device. Safe to
    // call more than once and from any thread.
    void Close();

private:
    struct Impl;
    // Waits for the descriptor (events POLLIN or POLLOUT) or the wake pipe; 1 ready, 0 time-out,
    // -1 error or closing.
    int WaitFor(short events, int timeoutMs, std::string* error, int* errorCode);
    bool Enter();
    void Leave();

    std::unique_ptr<Impl> m_impl;
    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    int m_busy = 0;
    bool m_closing = false;
    int m_wake[2] = {-1, -1};
};

}  // namespace platform
