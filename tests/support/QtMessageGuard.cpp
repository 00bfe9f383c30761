/*
 * Feeds Qt's log lines through two message handlers. One prints each line to stderr and adds a
 * test failure when a line above debug and info level contains a listed pattern. The other records
 * lines for a QtMessageLog and hands non-debug ones to the handler it replaced. Qt takes a plain
 * function here, so the second finds its object through g_currentLog, and the guard must be
 * installed before a log for warnings to reach both.
 */
#include "support/QtMessageGuard.h"

#include <gtest/gtest.h>

#include <QtGlobal>
#include <QString>

#include <cstdio>

namespace travine::test {
namespace {

const char* const kFatalPatterns[] = {
    "No such signal",
    "No such slot",
    "QObject::connect: Cannot",
    "Cannot create children for a parent that is in a different thread",
    "QObject::killTimer: Timers cannot be stopped from another thread",
    "QObject::startTimer: Timers cannot be started from another thread",
    "QSocketNotifier: Socket notifiers cannot be enabled or disabled from another thread",
    "QPainter::begin",
    "QPainter::end",
    "Painter not active",
    "A paint device can only be painted by one painter at a time",
};

void Handler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    const QByteArray text = message.toLocal8Bit();
    std::fprintf(stderr, "%s\n", text.constData());
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    for (const char* pattern : kFatalPatterns) {
        if (message.contains(QLatin1String(pattern))) {
            ADD_FAILURE() << "Qt reported: " << text.constData();
            // One failure per message is enough, even if further patterns would match.
            return;
        }
    }
}

}  // namespace

void InstallQtMessageGuard()
{
    qInstallMessageHandler(Handler);
}

namespace {
QtMessageLog* g_currentLog = nullptr;
}  // namespace

QtMessageLog::QtMessageLog()
{
    // Set before the handler goes in, so the first message already finds its log.
    g_currentLog = this;
    m_previous = qInstallMessageHandler(&QtMessageLog::handle);
}

QtMessageLog::~QtMessageLog()
{
    qInstallMessageHandler(m_previous);
    g_currentLog = nullptr;
}

int QtMessageLog::count(const QString& text) const
{
    int n = 0;
    for (const QString& line : m_lines)
        n += line.contains(text) ? 1 : 0;
    return n;
}

void QtMessageLog::handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (!g_currentLog)
        return;
    g_currentLog->m_lines.append(text);
    if (g_currentLog->m_previous && type != QtDebugMsg)
        g_currentLog->m_previous(type, context, text);
}

}  // namespace travine::test
