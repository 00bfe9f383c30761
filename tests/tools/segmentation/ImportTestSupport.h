#pragma once
// Helpers shared by the GDSII and CIF import tests and benchmarks: a layer table's rows as sorted
// texts, the layer databases in a db folder, and the timing and peak-memory readings.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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

inline long PeakMb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

}  // namespace importtest
