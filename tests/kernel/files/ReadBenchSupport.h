#pragma once
// Timing helpers the layout-file read benchmarks share: seconds since a start point, the sorted
// times of five runs (median at index 2), and one full read of a file into its cell list.

#include "entity/EntityStruct.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace readbench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `run` five times; the times in seconds, sorted.
template <class Run>
std::vector<double> FiveSortedRuns(Run&& run)
{
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        run();
        times.push_back(Seconds(start));
    }
    std::sort(times.begin(), times.end());
    return times;
}

// One read from Init through `open` to GetCellList and UnInit, in seconds; `entities` gets the
// entity count of the first cell (0 when the file gave none).
template <class Reader>
double ReadOnce(const std::string& path, bool (Reader::*open)(const std::string&), size_t& entities)
{
    const auto start = Clock::now();
    Reader reader;
    reader.Init();
    std::vector<std::unique_ptr<Travine::STRUCT_CELL>> cells;
    if ((reader.*open)(path))
        reader.GetCellList(cells);
    reader.UnInit();
    const double seconds = Seconds(start);
    entities = cells.empty() ? 0 : cells[0]->EntityList.size();
    return seconds;
}

}  // namespace readbench
