#pragma once
// For checks that something did NOT happen in a Qt event loop, without a fixed sleep: waits
// until every event posted so far has been delivered, and so on for a few rounds, so that
// what those events post in turn (a repaint asked for during a paint, a queued signal) has
// run too. Posted events of one priority are delivered in the order they were posted, and
// widget updates are posted at the lowest priority, so a marker posted at that priority
// arrives after them.

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTest>

namespace travine::test {

// False when a round's marker did not arrive within timeoutMs (the loop is stuck).
inline bool DrainPostedEvents(int rounds = 5, int timeoutMs = 20000)
{
    class Marker : public QObject {
    public:
        bool seen = false;
        bool event(QEvent* e) override
        {
            if (e->type() != QEvent::User)
                return QObject::event(e);
            seen = true;
            return true;
        }
    };
    for (int i = 0; i < rounds; ++i) {
        Marker marker;
        QCoreApplication::postEvent(&marker, new QEvent(QEvent::User), Qt::LowEventPriority);
        if (!QTest::qWaitFor([&] { return marker.seen; }, timeoutMs))
            return false;
    }
    return true;
}

}  // namespace travine::test
