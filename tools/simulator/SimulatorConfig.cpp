#include "SimulatorConfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace mockrig {
namespace {

QString programFolder()
{
    if (QCoreApplication::instance()) {
        const QString dir = QCoreApplication::applicationDirPath();
        if (!dir.isEmpty())
            return dir;
    }
    const QFileInfo self(QStringLiteral("/proc/self/exe"));
    const QString target = self.canonicalFilePath();
    if (!target.isEmpty())
        return QFileInfo(target).absolutePath();
    return QDir::currentPath();
}

void readAddress(const QSettings& ini, const QString& key, QString& into)
{
    const QString text = ini.value(key).toString().trimmed();
    if (!text.isEmpty())
        into = text;
}

void readPort(const QSettings& ini, const QString& key, quint16& into)
{
    bool ok = false;
    const int port = ini.value(key).toString().trimmed().toInt(&ok);
    if (ok && port >= 1 && port <= 65535)
        into = quint16(port);
}

}  // namespace

QString simulatorIniPath()
{
    return QDir(programFolder()).filePath(QStringLiteral("simulator.ini"));
}

SimulatorConfig loadSimulatorConfig(const QString& path)
{
    SimulatorConfig config;
    if (path.trimmed().isEmpty())
        return config;
    const QSettings ini(path, QSettings::IniFormat);
    readAddress(ini, QStringLiteral("TRV/IP"), config.trvListenIp);
    readPort(ini, QStringLiteral("TRV/Port"), config.trvPort);
    readAddress(ini, QStringLiteral("KDT105/IP"), config.kdt105ListenIp);
    readPort(ini, QStringLiteral("KDT105/Port"), config.kdt105Port);
    return config;
}

bool saveSimulatorConfig(const QString& path, const SimulatorConfig& config)
{
    if (path.trimmed().isEmpty())
        return false;
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        return false;
    QSettings ini(path, QSettings::IniFormat);
    ini.setValue(QStringLiteral("TRV/IP"), config.trvListenIp.trimmed());
    ini.setValue(QStringLiteral("TRV/Port"), int(config.trvPort));
    ini.setValue(QStringLiteral("KDT105/IP"), config.kdt105ListenIp.trimmed());
    ini.setValue(QStringLiteral("KDT105/Port"), int(config.kdt105Port));
    ini.sync();
    return ini.status() == QSettings::NoError;
}

}  // namespace mockrig
