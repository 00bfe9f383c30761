#pragma once
// Turns the Qt warnings that always mean a programming error (a missing signal or slot, an
// object used from the wrong thread, painter misuse) into test failures. Other warnings pass.

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace travine::test {

// Installs the handler for the rest of the process; safe to call more than once.
void InstallQtMessageGuard();

// Records Qt's log lines for its lifetime and passes every line but debug ones on to the handler
// it replaced (so the guard above still sees warnings). One at a time, on one thread.
class QtMessageLog {
public:
    QtMessageLog();
    ~QtMessageLog();
    QtMessageLog(const QtMessageLog&) = delete;
    QtMessageLog& operator=(const QtMessageLog&) = delete;

    // The number of recorded lines that contain text.
    int count(const QString& text) const;
    bool has(const QString& text) const { return count(text) > 0; }
    const QStringList& lines() const { return m_lines; }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text);
    QtMessageHandler m_previous = nullptr;
    QStringList m_lines;
};

}  // namespace travine::test
