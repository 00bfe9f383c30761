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
            return;
        }
    }
}

}  // namespace

void InstallQtMessageGuard()
{
    qInstallMessageHandler(Handler);
}

}  // namespace travine::test
