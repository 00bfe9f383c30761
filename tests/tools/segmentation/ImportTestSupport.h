#pragma once
// Helpers shared by the GDSII and CIF import tests and benchmarks: a layer table's rows as sorted
// texts, their extent, the layer databases in a db folder, and the timing and peak-memory readings.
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

// The extent of points given in picometres, in nanometres.
struct Extent {
    double left = 1e300, bottom = 1e300, right = -1e300, top = -1e300;
    void Add(const ZRPoint64& p) {
        left = std::min(left, p.x / 1e3), right = std::max(right, p.x / 1e3);
        bottom = std::min(bottom, p.y / 1e3), top = std::max(top, p.y / 1e3);
    }
};

// The extent of every shape of a layer table.
inline Extent TableExtent(const std::string& db, const std::string& table) {
    ZRGeomSegShapes set(db, table);
    Extent e;
    for (ZRShapeInterface* s = set.FirstShape(); s->GetType() != ZRShapeInvalid; s = set.NextShape()) {
        ZRPath64 pts;
        s->GetPoints(pts);
        for (const auto& p : pts) e.Add(p);
    }
    return e;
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
// A "<key> <n> kB" line of /proc/self/status in MB; -1 when it has none.
inline long StatusMb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size())) / 1024;
    return -1;
}
inline long PeakResidentMb() { return StatusMb("VmHWM:"); }
inline long ResidentMb() { return StatusMb("VmRSS:"); }

inline long PeakMb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

}  // namespace importtest
