#pragma once
// A PPX50 controller on the master side of a pseudo-terminal: two axes that move toward their
// targets by a step at each position query, replies "#value\n\r" (or "\r#value\n"), stored
// parameters read back, and switches for a wrong value, silence and garbage.

#include "../../platform/serial/PtyPair.h"

#include <poll.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace stagetest {

class FakePPX50 {
public:
    FakePPX50()
    {
        m_thread = std::thread([this] { Run(); });
    }
    ~FakePPX50()
    {
        m_stop = true;
        m_thread.join();
    }
    FakePPX50(const FakePPX50&) = delete;
    FakePPX50& operator=(const FakePPX50&) = delete;

    bool ok() const { return m_pty.ok(); }
    const std::string& path() const { return m_pty.slavePath(); }

    // Behaviour switches.
    std::atomic<bool> silent{false};
    // Set: the controller's end of the line closes (the device went away); the line stays gone.
    std::atomic<bool> hangup{false};
    std::atomic<bool> crFirst{false};
    std::atomic<bool> garbage{false};
    std::atomic<bool> oversized{false};
    std::atomic<double> step{0.5};  // mm per position query
    // What a command found and left: its text, when it was read (before it was handled) and
    // the axes' positions and targets after it.
    struct Handled {
        std::string command;
        std::chrono::steady_clock::time_point readAt;
        double x = 0, y = 0, targetX = 0, targetY = 0;
    };
    // Called on the fake's thread after each command (set before the fake's first command).
    std::function<void(const Handled&)> onCommand;

    // The axes' positions and targets (a controller that was moving when its line was
    // plugged again).
    void SetState(double x, double y, double targetX, double targetY)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pos[1] = x, m_pos[2] = y, m_target[1] = targetX, m_target[2] = targetY;
    }

    void SetVersion(const std::string& v)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_version = v;
    }
    // The read-back of this keyword ("AMX") answers this text instead.
    void SetWrongValue(const std::string& keyword, const std::string& value)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_wrong[keyword] = value;
    }
    // Back to a fresh controller at (0, 0) with nothing received.
    void Reset()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_commands.clear();
        m_wrong.clear();
        m_version = "PPX-50.X3 v1.4.55";
        for (auto& p : m_params)
            p.clear();
        for (int i = 0; i < 3; ++i)
            m_pos[i] = m_target[i] = 0.0;
        m_hold.clear();
        silent = crFirst = garbage = oversized = false;
        step = 0.5;
    }
    // The next reply to this command ("2STA?\n\r") waits until Release: the answer is taken
    // when the command arrives, and nothing else is read meanwhile.
    void HoldReplyTo(const std::string& command)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = command;
        m_holding = false;
    }
    bool WaitUntilHolding(int timeoutMs = 20000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_holding; });
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_hold.clear();
        }
        m_cond.notify_all();
    }
    std::vector<std::string> Commands()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_commands;
    }
    size_t CountOf(const std::string& command)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const auto& c : m_commands)
            n += c == command ? 1 : 0;
        return n;
    }
    bool WaitForCommand(const std::string& command, size_t count = 1, int timeoutMs = 20000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            size_t n = 0;
            for (const auto& c : m_commands)
                n += c == command ? 1 : 0;
            return n >= count;
        });
    }
    double Position(int axis)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pos[axis];
    }

private:
    static std::string Fixed(double v, int digits)
    {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
        return std::string(buf, r.ptr);
    }

    void Reply(const std::string& value)
    {
        if (silent)
            return;
        if (oversized) {
            m_pty.Write("#" + std::string(3000, '7'));
            return;
        }
        if (garbage) {
            m_pty.Write(std::string("\x01zz?\xff", 5));
            return;
        }
        m_pty.Write(crFirst ? "\r#" + value + "\n" : "#" + value + "\n\r");
    }

    // One command without its terminator; m_mutex is held.
    std::string Handle(const std::string& c, bool& reply)
    {
        reply = false;
        if (c.size() < 4)
            return std::string();
        const int axis = c[0] - '0';
        const std::string kw = c.substr(1, 3);
        const std::string rest = c.substr(4);
        if (axis < 0 || axis > 2)
            return std::string();
        if (kw == "VER" && rest == "?") {
            reply = true;
            return m_version;
        }
        if (kw == "MVA") {
            double v = 0;
            std::from_chars(rest.data(), rest.data() + rest.size(), v);
            m_target[axis] = v;
            return std::string();
        }
        if (kw == "EST") {
            m_target[1] = m_pos[1];
            m_target[2] = m_pos[2];
            return std::string();
        }
        if (kw == "POS" && rest == "?") {
            const double d = m_target[axis] - m_pos[axis];
            m_pos[axis] = std::fabs(d) <= step ? m_target[axis] : m_pos[axis] + (d > 0 ? step.load() : -step.load());
            reply = true;
            return Fixed(m_pos[axis], 4) + "," + Fixed(m_pos[axis], 4);
        }
        if (kw == "STA" && rest == "?") {
            reply = true;
            return m_pos[axis] == m_target[axis] ? "8" : "0";
        }
        if (rest == "?") {
            reply = true;
            auto w = m_wrong.find(kw);
            if (w != m_wrong.end())
                return w->second;
            return m_params[axis][kw];
        }
        for (int a : axis == 0 ? std::vector<int>{1, 2} : std::vector<int>{axis})
            m_params[a][kw] = rest;
        return std::string();
    }

    void Run()
    {
        std::string pending;
        while (!m_stop) {
            if (hangup.exchange(false))
                m_pty.CloseMaster();
            if (m_pty.master() < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            pollfd pfd{m_pty.master(), POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0 || !(pfd.revents & POLLIN))
                continue;
            char buf[512];
            const ssize_t n = ::read(m_pty.master(), buf, sizeof buf);
            if (n <= 0)
                continue;
            pending.append(buf, size_t(n));
            const auto readAt = std::chrono::steady_clock::now();
            for (size_t end; (end = pending.find("\n\r")) != std::string::npos;) {
                const std::string command = pending.substr(0, end);
                pending.erase(0, end + 2);
                bool reply = false;
                std::string value;
                Handled seen{command, readAt};
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_commands.push_back(command + "\n\r");
                    value = Handle(command, reply);
                    seen.x = m_pos[1], seen.y = m_pos[2], seen.targetX = m_target[1], seen.targetY = m_target[2];
                }
                m_cond.notify_all();
                if (onCommand)
                    onCommand(seen);
                HoldIfAsked(command + "\n\r");
                if (reply)
                    Reply(value);
            }
        }
    }

    void HoldIfAsked(const std::string& command)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_hold.empty() || m_hold != command)
            return;
        m_holding = true;
        m_cond.notify_all();
        while (!m_hold.empty() && !m_stop)
            m_cond.wait_for(lock, std::chrono::milliseconds(20));
        m_holding = false;
    }

    serialtest::PtyPair m_pty;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::string> m_commands;
    std::string m_version = "PPX-50.X3 v1.4.55";
    std::map<std::string, std::string> m_wrong;
    std::string m_hold;
    bool m_holding = false;
    std::map<std::string, std::string> m_params[3];
    double m_pos[3] = {0, 0, 0};
    double m_target[3] = {0, 0, 0};
};

}  // namespace stagetest
