#pragma once
// The replies a controller's line owes. A controller answers each command once and in order,
// and its replies name no command, so a command whose reply did not come within the reply
// time-out is owed it: the replies that come next are the owed commands', oldest first, never
// the answer of a later command. Each transport keeps one per line, on the thread that reads
// the line, and follows its rule:
//  - a reply wait's deadline moves on to a reply time-out after each owed reply that comes
//    during it, and at most a second reply time-out past its own: a controller back from a
//    freeze just before the deadline answers the waiting command a little after the owed ones;
//  - a wait that runs out on a silent controller leaves its command owed;
//  - a wait that runs out while the controller answered (owed commands, or with what fits no
//    command) leaves nothing owed: more replies were counted than it sends, or this command's
//    answer is held up; the quiet awaited before the next command is then a whole reply time-out;
//  - a controller silent for more time-outs than the cap has no working line any more.
// How the line is read until the owed replies came or it went quiet is the transport's own.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

namespace platform {

class OwedReplies {
public:
    enum class Verdict {
        Owed,         // the command is owed its reply
        NothingOwed,  // nothing is owed; the next quiet lasts a reply time-out
        Lost,         // owed more than the cap: the line is taken as lost (nothing owed)
    };

    explicit OwedReplies(size_t cap) : m_cap(cap) {}

    // The wait for command's reply ran out; answered: the controller sent replies meanwhile.
    Verdict TimedOut(const std::string& command, bool answered);
    // A command that may have reached the controller (a write that ran out with part of it
    // sent, a reply wait cut short): owed, up to the cap.
    void MayOwe(const std::string& command);
    // Takes the oldest owed command, whose reply has just come; false when none is owed.
    bool Settle(std::string& command);
    // Nothing owed (the stream is not the controller's answers any more).
    void Clear() { m_owed.clear(); }
    // Nothing owed and no long quiet (a new or failed line).
    void Reset();
    bool Empty() const { return m_owed.empty(); }
    size_t Size() const { return m_owed.size(); }
    // Whether the next quiet lasts a whole reply time-out; Take clears it.
    bool QuietLong() const { return m_quietLong; }
    bool TakeQuietLong();

    // The deadline of one reply wait.
    class Wait {
    public:
        using Clock = std::chrono::steady_clock;
        explicit Wait(std::chrono::milliseconds timeout);
        // An owed reply came during the wait.
        void LateCame();
        Clock::time_point Deadline() const { return m_deadline; }
        bool LateTaken() const { return m_late > 0; }

    private:
        std::chrono::milliseconds m_timeout;
        Clock::time_point m_deadline;
        Clock::time_point m_lastDeadline;
        size_t m_late = 0;
    };

private:
    size_t m_cap;
    std::deque<std::string> m_owed;
    bool m_quietLong = false;
};

}  // namespace platform
