#pragma once
// Listen addresses and ports of the two peers, kept in "simulator.ini" beside the program
// (groups TRV and KDT105, keys IP and Port). Both peers listen on the loopback address unless
// the file says otherwise.

#include <QString>

namespace mockrig {

inline const QString kDefaultListenIp = QStringLiteral("127.0.0.1");

struct SimulatorConfig {
    QString trvListenIp = kDefaultListenIp;
    quint16 trvPort = 7003;
    QString kdt105ListenIp = kDefaultListenIp;
    quint16 kdt105Port = 5001;
};

// "simulator.ini" in the program's folder (the current folder when that is unknown).
QString simulatorIniPath();

// Reads the four keys; a missing, empty or out-of-range value keeps its default. An empty path
// gives the defaults without touching any file.
SimulatorConfig loadSimulatorConfig(const QString& path);

// Writes the four keys (other keys stay), creating missing folders. False on an empty path,
// a folder that cannot be made, or a file that cannot be written.
bool saveSimulatorConfig(const QString& path, const SimulatorConfig& config);

}  // namespace mockrig
