/*
 * Keeps a capped first-in, first-out queue of commands still owed replies and a one-shot flag for
 * a long quiet; timed-out commands join at the back, Settle takes from the front.
 */
#include "replies/OwedReplies.h"

#include <algorithm>
#include <utility>

namespace platform {

OwedReplies::Verdict OwedReplies::TimedOut(const std::string& command, bool answered)
{
    if (answered) {
        m_owed.clear();
        m_quietLong = true;
        return Verdict::NothingOwed;
    }
    if (m_owed.size() < m_cap) {
        m_owed.push_back(command);
        return Verdict::Owed;
    }
    Reset();
    return Verdict::Lost;
}

void OwedReplies::MayOwe(const std::string& command)
{
    // At the cap the command is dropped silently and the queue kept, whereas TimedOut empties it.
    if (m_owed.size() < m_cap)
        m_owed.push_back(command);
}

bool OwedReplies::Settle(std::string& command)
{
    if (m_owed.empty())
        return false;
    command = std::move(m_owed.front());
    m_owed.pop_front();
    return true;
}

void OwedReplies::Reset()
{
    m_owed.clear();
    m_quietLong = false;
}

bool OwedReplies::TakeQuietLong()
{
    return std::exchange(m_quietLong, false);
}

OwedReplies::Wait::Wait(std::chrono::milliseconds timeout)
    : m_timeout(timeout), m_deadline(Clock::now() + timeout), m_lastDeadline(m_deadline + timeout)
{
}

void OwedReplies::Wait::LateCame()
{
    ++m_late;
    // With a 100 ms time-out from 0, a late reply at 80 moves the deadline to 180; one at 150
    // gives 250, cut to 200.
    m_deadline = std::min(std::max(m_deadline, Clock::now() + m_timeout), m_lastDeadline);
}

}  // namespace platform
