#pragma once
// The sent and answered shape counts of an exposure job. Every call is one critical section of
// its own mutex, so what is sent and what is answered may be counted on different threads.

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace Travine {

// Sent and answered counts of shapes (the whole layer) and of the shapes of one sub field's
// blocks; they decide when an exposure is over.
class CExposureStatistics {
public:
    // Adds to the sent (isSend) or answered shape counter, with a log line.
    void AddStatisticsInfo(bool isSend, int64_t count);
    // The same on the block pair.
    void AddTXStatisticsInfo(bool isSend, int64_t count);
    // One sent or answered shape, without a log line.
    void AddStatisticsCount(bool isSend);
    // True when answered equals sent; both are then reset to 0. False changes nothing.
    bool IsAllAnswered();
    bool IsTXAllAnswered();
    void ResetStatistics();
    void ResetTXStatistics();
    // (sent, answered) of the shape pair.
    std::pair<int64_t, int64_t> GetStatisticsInfo() const;
    // "[InputCount:<sent>,OutputCount:<answered>]"
    std::string GetStatisticsText() const;

private:
    mutable std::mutex m_mutex;
    int64_t m_llSend = 0;
    int64_t m_llRecv = 0;
    int64_t m_llTXSend = 0;
    int64_t m_llTXRecv = 0;
};

}  // namespace Travine
