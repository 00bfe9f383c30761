#pragma once
// mockrig's settings, kept in "simulator.ini" beside the program: the listen addresses and ports
// of the two peers (groups TRV and KDT105, keys IP and Port) and the simulated stage's travel
// (group Stage, keys TravelWidth and TravelHeight, millimetres, centred on 0). Both peers listen
// on the loopback address and the stage travels +-50 mm unless the file says otherwise.

#include <QString>

namespace mockrig {

inline const QString kDefaultListenIp = QStringLiteral("127.0.0.1");

struct SimulatorConfig {
    QString trvListenIp = kDefaultListenIp;
    quint16 trvPort = 7003;
    QString kdt105ListenIp = kDefaultListenIp;
    quint16 kdt105Port = 5001;
    // The whole travel of each axis in millimetres, from -travel/2 to +travel/2: a real stage's.
    double stageTravelWidthMm = 100;
    double stageTravelHeightMm = 100;
};

// A travel read from the file is used when it lies in (0, kMaxStageTravelMm].
constexpr double kMaxStageTravelMm = 10000;

// "simulator.ini" in the program's folder (the current folder when that is unknown).
QString simulatorIniPath();

// Reads the six keys; a missing, empty or out-of-range value keeps its default. An empty path
// gives the defaults without touching any file.
SimulatorConfig loadSimulatorConfig(const QString& path);

// Writes the six keys (other lines of the file stay as they are), creating missing folders,
// through saveWholeFile: a failed write leaves the old file as it was. False with *reason on an
// empty path, a folder that cannot be made or a file that cannot be written.
bool saveSimulatorConfig(const QString& path, const SimulatorConfig& config, QString* reason = nullptr);

}  // namespace mockrig
