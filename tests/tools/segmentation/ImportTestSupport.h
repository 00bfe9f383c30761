#pragma once
// Helpers shared by the GDSII and CIF import tests and benchmarks: a layer table's rows as sorted
// texts, the layer databases in a db folder, and the timing and peak-memory readings.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ZRGeomSegShapes.h"

namespace importtest {

// Every shape of the set as "<type> x,y x,y ..." in picometres, sorted.
inline std::vector<std::string> SortedShapeRows(ZRGeomSegShapes& set) {
    std::vector<std::string> out;
    for (ZRShapeInterface* s = set.FirstShape(); s->GetType() != ZRShapeInvalid; s = set.NextShape()) {
        std::ostringstream line;
        line << s->GetType();
        ZRPath64 pts;
        s->GetPoints(pts);
        for (const auto& p : pts) line << ' ' << p.x << ',' << p.y;
        out.push_back(line.str());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Stems of the layer databases in dbDir (the project index left out), sorted.
inline std::vector<std::string> LayerDatabaseStems(const std::filesystem::path& dbDir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dbDir, ec))
        if (e.path().extension() == ".db" && e.path().filename() != "DBIndex.db") out.push_back(e.path().stem().string());
    std::sort(out.begin(), out.end());
    return out;
}

inline double Seconds(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The peak resident size is set back to the current one (the kernel's clear_refs 5), so that
// PeakResidentMb reads the peak of what follows.
inline void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }
inline long PeakResidentMb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
    return -1;
}

inline long PeakMb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

}  // namespace importtest
