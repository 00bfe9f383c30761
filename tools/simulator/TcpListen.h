#pragma once
// Opening a peer's listening socket, shared by the pattern-generator and Galil peers.

#include <QString>
#include <QTcpServer>

namespace mockrig {

// Listens on address:port (port 0 lets the system choose), closing any earlier listener first.
// An empty or unparsable address listens nowhere. Returns whether the server listens; *logLine
// receives the line to log, beginning with label ("TRV", "KDT105/Galil").
bool listenOn(QTcpServer& server, const QString& label, const QString& address, quint16 port, QString* logLine);

}  // namespace mockrig
