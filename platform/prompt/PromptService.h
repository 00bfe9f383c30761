#pragma once
// The one place where the programs ask the user something modally: message boxes, text input,
// the modal run of a dialog and popup menus. In normal use each request runs the real Qt
// dialog. A test installs a handler that answers the requests instead; every request is
// recorded. A request nobody answers while a handler is installed, or on a platform without a
// screen (offscreen, minimal), is not run: it is reported as a critical Qt message (which the
// test message guard turns into a failure) and answered as cancelled, so it never blocks.

#include <QMessageBox>
#include <QPoint>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

class QAction;
class QDialog;
class QMenu;
class QWidget;

enum class PromptKind { Message, TextInput, Dialog, Menu };

// What the handler sees of one request.
struct PromptRequest {
    PromptKind kind = PromptKind::Message;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons = QMessageBox::NoButton;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    QString caption;       // label of a text input
    QString initialText;   // preset text of a text input
    QDialog* dialog = nullptr;  // the dialog to run (Dialog)
    QMenu* menu = nullptr;      // the menu to run (Menu)
    QPoint position;            // global position of a menu
    QStringList entries;        // the menu's visible action texts, in order
    bool answered = false;      // filled in after the handler ran
};

// A handler's answer. Leave every field empty to decline (the request then counts as unanswered).
struct PromptAnswer {
    std::optional<QMessageBox::StandardButton> button;  // Message
    std::optional<QString> text;                        // TextInput (accepted with this text)
    std::optional<int> result;                          // Dialog: QDialog::Accepted / Rejected
    std::optional<int> entry;  // Menu: index into entries of the chosen action, -1 for dismissed

    static PromptAnswer Button(QMessageBox::StandardButton b) { PromptAnswer a; a.button = b; return a; }
    static PromptAnswer Text(QString t) { PromptAnswer a; a.text = std::move(t); return a; }
    static PromptAnswer Result(int r) { PromptAnswer a; a.result = r; return a; }
    static PromptAnswer Entry(int i) { PromptAnswer a; a.entry = i; return a; }
    static PromptAnswer Dismissed() { return Entry(-1); }
    static PromptAnswer Cancel() {  // answers any kind as the user's cancel
        PromptAnswer a;
        a.button = QMessageBox::Cancel;
        a.result = 0;
        a.entry = -1;
        return a;
    }
};

class PromptService {
public:
    using Handler = std::function<PromptAnswer(const PromptRequest&)>;

    static PromptService& instance();

    // Installs the answering handler (tests). An empty handler returns to real dialogs.
    void setHandler(Handler handler);
    bool hasHandler() const;
    Handler handler() const;
    // Called with every unanswered request before it is cancelled (a test fails there).
    using UnansweredHook = std::function<void(const PromptRequest&)>;
    void setUnansweredHook(UnansweredHook hook);
    UnansweredHook unansweredHook() const;
    std::vector<PromptRequest> requests() const;
    int unansweredCount() const;
    void clearRecord();

    // A message box; returns the pressed button (Cancel/NoButton when unanswered).
    QMessageBox::StandardButton message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                        const QString& text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
    // One line of text; nullopt when cancelled.
    std::optional<QString> textInput(QWidget* parent, const QString& title, const QString& caption,
                                     const QString& initialText = QString());
    // The modal run of a dialog; its exec result. A handler's answer is also applied to the
    // dialog (accept or reject), so its finished signals run as they would for the user.
    int execDialog(QDialog* dialog);
    // A popup menu at a global position; the chosen action, triggered as a user's choice would
    // trigger it, or nullptr when the menu was dismissed.
    QAction* execMenu(QMenu* menu, const QPoint& globalPos);

private:
    PromptService() = default;
    // The handler's answer, or nullopt when the request is to run for real.
    std::optional<PromptAnswer> ask(PromptRequest request, bool (*answers)(const PromptAnswer&));

    mutable std::mutex m_mutex;
    Handler m_handler;
    UnansweredHook m_unansweredHook;
    std::vector<PromptRequest> m_requests;
    int m_unanswered = 0;
};

// Installs a handler for one scope and restores the previous one at its end.
class ScopedPromptHandler {
public:
    explicit ScopedPromptHandler(PromptService::Handler handler);
    ~ScopedPromptHandler();
    ScopedPromptHandler(const ScopedPromptHandler&) = delete;
    ScopedPromptHandler& operator=(const ScopedPromptHandler&) = delete;

private:
    PromptService::Handler m_previous;
};
