/*
 * Loads and saves the simulator's settings in an ini file. Loading goes through QSettings, with
 * each reader overwriting a default only when the text is acceptable. Saving does not use
 * QSettings: it reads the old bytes, lets withIniEntries replace or add the six entries in that
 * text, and hands the result to saveWholeFile. Values are therefore quoted by iniValue so that
 * QSettings reads them back unchanged.
 */
#include "SimulatorConfig.h"

#include "SaveFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <array>
#include <charconv>
#include <cmath>

namespace mockrig {
namespace {

// applicationDirPath() needs an application object, so without one the folder comes from the
// /proc/self/exe link, and from the current folder if that cannot be resolved.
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
    // Text such as "abc", "0" or "70000" leaves the default in place; the range check must precede
    // the narrowing to quint16.
    if (ok && port >= 1 && port <= 65535)
        into = quint16(port);
}

void readTravel(const QSettings& ini, const QString& key, double& into)
{
    const QByteArray text = ini.value(key).toString().trimmed().toLatin1();
    double value = 0;
    // from_chars ignores the locale, so the decimal separator is always a point. It stops at the
    // first character it cannot use, and the check on end rejects text with a tail such as
    // "100mm".
    const auto [end, ec] = std::from_chars(text.constData(), text.constData() + text.size(), value);
    if (ec == std::errc() && end == text.constData() + text.size() && std::isfinite(value) && value > 0 &&
        value <= kMaxStageTravelMm)
        into = value;
}

QByteArray formatNumber(double value)
{
    char text[32];
    // Without a precision to_chars writes the shortest text that reads back as the same double,
    // and 32 characters are enough for that.
    const auto result = std::to_chars(text, text + sizeof text, value);
    return QByteArray(text, int(result.ptr - text));
}

// A value as QSettings reads it back: plain when it holds nothing it would take apart.
QByteArray iniValue(const QByteArray& value)
{
    static const QByteArray plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.:-_";
    // An empty value is quoted as well. Characters outside the plain set, such as a comma or
    // semicolon, need quotes because QSettings would split a list or start a comment there.
    bool safe = !value.isEmpty();
    for (char c : value)
        safe = safe && plain.contains(c);
    if (safe)
        return value;
    QByteArray quoted = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

struct IniEntry {
    QByteArray group;
    QByteArray key;
    QByteArray value;
    bool written = false;
};

// The file's text with each entry's key set in its group: an existing line is replaced, a
// missing key is added at the end of its group, a missing group at the end of the file. Every
// other line stays as it was.
QByteArray withIniEntries(const QByteArray& text, std::array<IniEntry, 6>& entries)
{
    QByteArray out;
    QByteArray group;
    // Appends the entries of the current group that are still missing. It has to run before group
    // changes, or they would land under the next header.
    auto closeGroup = [&] {
        for (IniEntry& e : entries) {
            if (!e.written && e.group == group) {
                out += e.key + '=' + e.value + '\n';
                e.written = true;
            }
        }
    };
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        // Splitting "a\n" gives "a" and an empty piece; writing that piece would add a blank line
        // on each save. A last line without a line feed gains one.
        if (i == lines.size() - 1 && line.isEmpty())
            break;  // the text ended with a line feed
        // The trimmed copy serves only for matching, so indentation and carriage returns in lines
        // that are kept survive.
        const QByteArray bare = line.trimmed();
        if (bare.startsWith('[') && bare.endsWith(']')) {
            // If [TRV] holds no Port, the Port line goes out here, just ahead of the next header.
            closeGroup();
            group = bare.mid(1, bare.size() - 2);
            out += line + '\n';
            continue;
        }
        const qsizetype equals = bare.indexOf('=');
        IniEntry* entry = nullptr;
        if (equals > 0) {
            const QByteArray key = bare.left(equals).trimmed();
            for (IniEntry& e : entries) {
                // Group and key must match exactly, including case.
                if (e.group == group && e.key == key)
                    entry = &e;
            }
        }
        if (!entry) {
            out += line + '\n';
        } else if (!entry->written) {
            out += entry->key + '=' + entry->value + '\n';
            entry->written = true;
        }  // a second line with the same key would override the first: dropped
    }
    closeGroup();
    // What remains belongs to groups the text never had. The first such entry writes the header
    // and closeGroup() then writes every entry of that group, so the following ones are skipped as
    // written. An empty file thus becomes three groups separated by blank lines.
    for (IniEntry& e : entries) {
        if (e.written)
            continue;
        if (group != e.group) {
            group = e.group;
            if (!out.isEmpty() && !out.endsWith("\n\n"))
                out += '\n';
            out += '[' + group + "]\n";
        }
        closeGroup();
    }
    return out;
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
    readTravel(ini, QStringLiteral("Stage/TravelWidth"), config.stageTravelWidthMm);
    readTravel(ini, QStringLiteral("Stage/TravelHeight"), config.stageTravelHeightMm);
    return config;
}

bool saveSimulatorConfig(const QString& path, const SimulatorConfig& config, QString* reason)
{
    if (path.trimmed().isEmpty()) {
        if (reason)
            *reason = QStringLiteral("no file name");
        return false;
    }
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) {
        if (reason)
            *reason = QStringLiteral("cannot make folder %1").arg(info.absolutePath());
        return false;
    }
    QByteArray old;
    QFile file(path);
    if (file.exists()) {
        // An existing file that cannot be read stops the save; going on with empty text would
        // discard its other lines.
        if (!file.open(QIODevice::ReadOnly)) {
            if (reason)
                *reason = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
            return false;
        }
        old = file.readAll();
        file.close();
    }
    std::array<IniEntry, 6> entries{{
        {"TRV", "IP", iniValue(config.trvListenIp.trimmed().toUtf8())},
        {"TRV", "Port", QByteArray::number(config.trvPort)},
        {"KDT105", "IP", iniValue(config.kdt105ListenIp.trimmed().toUtf8())},
        {"KDT105", "Port", QByteArray::number(config.kdt105Port)},
        {"Stage", "TravelWidth", formatNumber(config.stageTravelWidthMm)},
        {"Stage", "TravelHeight", formatNumber(config.stageTravelHeightMm)},
    }};
    return saveWholeFile(path, withIniEntries(old, entries), reason);
}

}  // namespace mockrig
