#pragma once
// Travine as its own process on the test's X server (RunUnderWindowManager.sh gives one with a
// window manager), driven as a user drives it: what is on its screen is read from the window
// probe loaded into it (WindowProbe.cpp, by LD_PRELOAD), and every click and key goes through
// the X server with xdotool. The program is the real one, unchanged; the test signals it by pid.
//
//   ProgramOnScreen travine(program, host.folder().path() / "probe");
//   ASSERT_TRUE(travine.waitFor([](const Screen& s) { return s.button("controlExpBtn"); }, ...));
//   travine.click(*travine.screen().button("controlExpBtn"));

#include "support/TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QRect>
#include <QStringList>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace travine::test {

// One line of the probe's list (see WindowProbe.cpp).
struct ScreenItem {
    QString kind;    // W B M L S C P
    QString window;  // X window id (hex)
    QStringList fields;  // the fields after the window id
    QRect rect;      // for W, B, M, S
    // The fields by kind: W title, class, name; B name, class, text; M text; L name, text; S title.
    QString field(int i) const { return fields.value(i); }
};

class Screen {
public:
    std::vector<ScreenItem> items;
    bool complete = false;

    const ScreenItem* window(const QString& title) const {
        for (const ScreenItem& i : items)
            if (i.kind == QLatin1String("W") && i.field(0) == title) return &i;
        return nullptr;
    }
    const ScreenItem* windowStartingWith(const QString& title) const {
        for (const ScreenItem& i : items)
            if (i.kind == QLatin1String("W") && i.field(0).startsWith(title)) return &i;
        return nullptr;
    }
    // A shown button by object name, or by text when byText; in the given window when one is named.
    const ScreenItem* button(const QString& key, bool byText = false, const QString& windowId = QString()) const {
        for (const ScreenItem& i : items)
            if (i.kind == QLatin1String("B") && i.field(byText ? 2 : 0) == key &&
                (windowId.isEmpty() || i.window == windowId))
                return &i;
        return nullptr;
    }
    const ScreenItem* menuEntry(const QString& text) const {
        for (const ScreenItem& i : items)
            if (i.kind == QLatin1String("M") && i.field(0) == text) return &i;
        return nullptr;
    }
    const ScreenItem* subWindow(const QString& title) const {
        for (const ScreenItem& i : items)
            if (i.kind == QLatin1String("S") && i.field(0) == title) return &i;
        return nullptr;
    }
    std::optional<QString> label(const QString& name, const QString& windowId = QString()) const {
        for (const ScreenItem& i : items)
            if (i.kind == QLatin1String("L") && i.field(0) == name && (windowId.isEmpty() || i.window == windowId))
                return i.field(1);
        return std::nullopt;
    }
    // The text of a table cell of the view named name.
    std::optional<QString> cell(const QString& name, int row, int column) const {
        for (const ScreenItem& i : items)
            if (i.kind == QLatin1String("C") && i.field(0) == name && i.field(1).toInt() == row &&
                i.field(2).toInt() == column)
                return i.field(3);
        return std::nullopt;
    }
    std::string text() const {
        std::string out;
        for (const ScreenItem& i : items)
            out += (i.kind + QLatin1Char(' ') + i.window + QLatin1Char(' ') + i.fields.join(QLatin1Char('|')))
                       .toStdString() +
                   "\n";
        return out;
    }

    static Screen Read(const std::filesystem::path& file) {
        Screen s;
        QFile f(QString::fromStdString(file.string()));
        if (!f.open(QIODevice::ReadOnly)) return s;
        const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
        for (const QString& line : lines) {
            if (line == QLatin1String("E")) {
                s.complete = true;
                break;
            }
            QStringList parts = line.split(QLatin1Char('\t'));
            if (parts.size() < 2) continue;
            ScreenItem item;
            item.kind = parts.takeFirst();
            item.window = parts.takeFirst();
            item.fields = parts;
            const int rectAt = item.kind == QLatin1String("W") || item.kind == QLatin1String("B") ? 3
                               : item.kind == QLatin1String("M") || item.kind == QLatin1String("S") ? 1
                                                                                                    : -1;
            if (rectAt >= 0) {
                const QStringList r = item.field(rectAt).split(QLatin1Char(' '));
                if (r.size() == 4) item.rect = QRect(r[0].toInt(), r[1].toInt(), r[2].toInt(), r[3].toInt());
            }
            s.items.push_back(std::move(item));
        }
        return s;
    }
};

// xdotool with arguments; true when it ran and ended with 0.
inline bool XDo(const std::vector<std::string>& args, std::string* output = nullptr) {
    std::string out;
    const int code = RunProgram("/usr/bin/xdotool", args, &out, 30000);
    if (output) *output = out;
    if (code != 0) ADD_FAILURE() << "xdotool failed (" << code << "): " << out;
    return code == 0;
}

// Whether the X tools the drive needs are here (xdotool).
inline bool HaveXDriver() { return std::filesystem::exists("/usr/bin/xdotool") && std::getenv("DISPLAY"); }

class ProgramOnScreen {
public:
    // probeDir: where the probe writes its list (created). env: more environment.
    ProgramOnScreen(const std::filesystem::path& program, const std::filesystem::path& probeDir,
                    const std::vector<std::pair<QString, QString>>& env = {})
        : m_probeFile(probeDir / "windows.txt") {
        std::filesystem::create_directories(probeDir);
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("QT_QPA_PLATFORM", "xcb");
        e.insert("LD_PRELOAD", TRAVINE_WINDOW_PROBE);
        e.insert("TRAVINE_PROBE_DIR", QString::fromStdString(probeDir.string()));
        for (const auto& [k, v] : env) e.insert(k, v);
        m_process.setProcessEnvironment(e);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QString::fromStdString(program.string()), {});
    }
    ~ProgramOnScreen() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(20000);
        }
    }
    QProcess& process() { return m_process; }
    pid_t pid() const { return static_cast<pid_t>(m_process.processId()); }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    std::string output() {
        m_output += m_process.readAll().toStdString();
        return m_output;
    }

    Screen screen() const { return Screen::Read(m_probeFile); }
    // Waits until the probe's list satisfies pred; the last list in *last.
    bool waitFor(const std::function<bool(const Screen&)>& pred, int timeoutMs, Screen* last = nullptr) {
        Screen s;
        const bool ok = QTest::qWaitFor(
            [&] {
                output();
                s = screen();
                return s.complete && pred(s);
            },
            timeoutMs);
        if (last) *last = s;
        return ok;
    }
    // Waits for a shown, enabled button (by object name, or by text) and clicks its centre.
    testing::AssertionResult clickButton(const QString& key, bool byText = false, int timeoutMs = 60000) {
        Screen s;
        const bool shown = waitFor(
            [&](const Screen& now) {
                const ScreenItem* b = now.button(key, byText);
                return b && b->field(4) == QLatin1String("1");
            },
            timeoutMs, &s);
        if (!shown)
            return testing::AssertionFailure() << "no enabled button " << key.toStdString() << " on the screen:\n"
                                               << s.text();
        click(s.button(key, byText)->rect.center());
        return testing::AssertionSuccess();
    }
    static void click(QPoint at, int count = 1) {
        // Not "--sync": it waits for a motion that never comes when the pointer is there already.
        std::vector<std::string> args = {"mousemove", std::to_string(at.x()), std::to_string(at.y()), "sleep", "0.1",
                                         "click"};
        if (count > 1) args.insert(args.end(), {"--repeat", std::to_string(count), "--delay", "80"});
        args.push_back("1");
        XDo(args);
    }
    // The window manager's close of an X window (as its close button): activated, then Alt+F4.
    static void closeByWindowManager(const QString& windowId) {
        const std::string id = std::to_string(windowId.toULongLong(nullptr, 16));
        XDo({"windowactivate", "--sync", id});
        XDo({"key", "--clearmodifiers", "alt+F4"});
    }
    testing::AssertionResult signal(int sig) {
        if (!running() || pid() <= 0) return testing::AssertionFailure() << "the program had already ended";
        if (::kill(pid(), sig) != 0) return testing::AssertionFailure() << "kill failed";
        return testing::AssertionSuccess();
    }

private:
    std::filesystem::path m_probeFile;
    QProcess m_process;
    std::string m_output;
};

}  // namespace travine::test
