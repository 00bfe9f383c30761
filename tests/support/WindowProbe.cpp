// A window probe for tests that drive a program as its own process through the window system:
// loaded into the program with LD_PRELOAD, it lists, ten times a second, what is on its screen
// into $TRAVINE_PROBE_DIR/windows.txt (written whole, then renamed over the last list), so the
// test can find a button and click it with xdotool, as a user would. The program itself is not
// changed: the probe starts with its QApplication (Qt's start-up routines) and only reads.
//
// One line per item, fields separated by tabs:
//   W  window id (X, hex) | title | class | object name | x y w h (frame, global) | modality | active
//   B  window id | object name | class | text ('&' taken out) | x y w h (global) | enabled
//   M  window id | menu title ('&' out) | x y w h   a menu bar's entry, or an entry of an open menu
//   L  window id | object name | text               a label with an object name
//   S  window id | title | x y w h                   an MDI sub-window (global)
//   C  window id | object name | row | column | text   a cell of a table view
//   P  window id | object name | value              a progress bar
// and a last line "E" when the list is complete.
#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QTableView>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {

QString Clean(QString text) {
    text.remove(QLatin1Char('&'));
    text.replace(QLatin1Char('\t'), QLatin1Char(' '));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

QString Rect(const QRect& r) { return QStringLiteral("%1 %2 %3 %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()); }

QRect Global(const QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

// Shown and not clipped away by a folded or hidden parent.
bool Seen(const QWidget* w) { return w->isVisible() && !w->visibleRegion().isEmpty(); }

void ListWindow(QWidget* window, QStringList& out) {
    const QString id = QString::number(quint64(window->winId()), 16);
    out << QStringLiteral("W\t%1\t%2\t%3\t%4\t%5\t%6\t%7")
               .arg(id, Clean(window->windowTitle()), QString::fromLatin1(window->metaObject()->className()),
                    window->objectName(), Rect(window->frameGeometry()))
               .arg(int(window->windowModality()))
               .arg(window->isActiveWindow() ? 1 : 0);
    for (QAbstractButton* b : window->findChildren<QAbstractButton*>()) {
        if (b->window() != window || !Seen(b)) continue;
        out << QStringLiteral("B\t%1\t%2\t%3\t%4\t%5\t%6")
                   .arg(id, b->objectName(), QString::fromLatin1(b->metaObject()->className()), Clean(b->text()),
                        Rect(Global(b)))
                   .arg(b->isEnabled() ? 1 : 0);
    }
    for (QMenuBar* bar : window->findChildren<QMenuBar*>()) {
        if (bar->window() != window || !Seen(bar)) continue;
        for (QAction* a : bar->actions())
            if (a->isVisible())
                out << QStringLiteral("M\t%1\t%2\t%3")
                           .arg(id, Clean(a->text()),
                                Rect(QRect(bar->mapToGlobal(bar->actionGeometry(a).topLeft()),
                                           bar->actionGeometry(a).size())));
    }
    if (auto* menu = qobject_cast<QMenu*>(window)) {
        for (QAction* a : menu->actions())
            if (a->isVisible() && !a->isSeparator())
                out << QStringLiteral("M\t%1\t%2\t%3")
                           .arg(id, Clean(a->text()),
                                Rect(QRect(menu->mapToGlobal(menu->actionGeometry(a).topLeft()),
                                           menu->actionGeometry(a).size())));
    }
    for (QLabel* l : window->findChildren<QLabel*>()) {
        if (l->window() != window || l->objectName().isEmpty() || !l->isVisible()) continue;
        out << QStringLiteral("L\t%1\t%2\t%3").arg(id, l->objectName(), Clean(l->text()));
    }
    for (QMdiSubWindow* s : window->findChildren<QMdiSubWindow*>()) {
        if (s->window() != window || !Seen(s)) continue;
        out << QStringLiteral("S\t%1\t%2\t%3").arg(id, Clean(s->windowTitle()), Rect(Global(s)));
    }
    for (QTableView* t : window->findChildren<QTableView*>()) {
        if (t->window() != window || !t->isVisible() || !t->model()) continue;
        const QAbstractItemModel* m = t->model();
        for (int r = 0; r < m->rowCount(); ++r)
            for (int c = 0; c < m->columnCount(); ++c)
                out << QStringLiteral("C\t%1\t%2\t%3\t%4\t%5")
                           .arg(id, t->objectName())
                           .arg(r)
                           .arg(c)
                           .arg(Clean(m->index(r, c).data().toString()));
    }
    for (QProgressBar* p : window->findChildren<QProgressBar*>()) {
        if (p->window() != window || !p->isVisible()) continue;
        out << QStringLiteral("P\t%1\t%2\t%3").arg(id, p->objectName()).arg(p->value());
    }
}

void Snapshot(const QString& folder) {
    QStringList out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->isWindow()) ListWindow(w, out);
    out << QStringLiteral("E");
    const QString path = folder + QStringLiteral("/windows.txt");
    QFile file(path + QStringLiteral(".new"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    file.write(out.join(QLatin1Char('\n')).toUtf8());
    file.write("\n");
    file.close();
    ::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData());
}

void StartProbe() {
    const QString folder = qEnvironmentVariable("TRAVINE_PROBE_DIR");
    if (folder.isEmpty() || !qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    auto* timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, timer, [folder] { Snapshot(folder); });
    timer->start(100);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(StartProbe)
