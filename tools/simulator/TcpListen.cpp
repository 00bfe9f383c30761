#include "TcpListen.h"

#include <QHostAddress>

namespace mockrig {

bool listenOn(QTcpServer& server, const QString& label, const QString& address, quint16 port, QString* logLine)
{
    const QString trimmed = address.trimmed();
    QHostAddress host;
    if (trimmed.isEmpty() || !host.setAddress(trimmed)) {
        *logLine = QStringLiteral("%1 invalid listen IP: %2").arg(label, trimmed);
        return false;
    }
    if (server.isListening())
        server.close();
    const bool ok = server.listen(host, port);
    if (ok)
        *logLine = QStringLiteral("%1 listening on %2:%3").arg(label, trimmed).arg(server.serverPort());
    else
        *logLine = QStringLiteral("%1 listen failed on %2:%3: %4")
                       .arg(label, trimmed).arg(port).arg(server.errorString());
    return ok;
}

}  // namespace mockrig
