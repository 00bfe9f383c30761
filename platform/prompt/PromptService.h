#pragma once
// The one place where the programs ask the user something modally: message boxes, text input,
// file and folder dialogs, the modal run of a dialog, print and print-preview dialogs and popup
// menus. In normal use each request runs the real Qt
// dialog. A test installs a handler that answers the requests instead; every request is
// recorded. A request nobody answers while a handler is installed, or on a platform without a
// screen (offscreen, minimal), is not run: it is reported as a critical Qt message (which the
// test message guard turns into a failure) and answered as cancelled, so it never blocks.
//
// Front windows (addFrontWindow) stay on top of the program's other windows and must answer at
// every moment: the exposure progress window, whose stop button may be needed while any box is
// up. While one is shown, a box or dialog run for real is modal to its own window only (a box
// without parent to the program's main window), never to a front window, stays on top as the
// front window does, and opens clear of it (beside it, else below or above it; a dialog too
// large for that has the front window make way into a corner of the screen): it is not hidden
// under the front window and covers nothing of it. A box of the front window itself is
// left as it is. A front window is kept out of the other windows' modality: it is not tied to
// the window of the panel that owns it (which a box over that window would block with it), and
// it is at least window-modal, which without that tie blocks nothing but keeps it usable while
// a modal window shown before it (the main window may be one) is up.

#include <QFileDialog>
#include <QMessageBox>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QAction;
class QDialog;
class QMenu;
class QPrintDialog;
class QPrintPreviewDialog;
class QPrinter;
class QWidget;

enum class PromptKind {
    Message,
    TextInput,
    IntInput,     // one integer in a range
    Dialog,
    Menu,
    OpenFile,     // one existing file
    OpenFiles,    // several existing files
    SaveFile,     // a file name to write
    Folder,       // an existing folder
    Print,        // a print dialog (dialog and printer set)
    PrintPreview  // a print-preview dialog (dialog and printer set; its pages already drawn)
};

// What the handler sees of one request.
struct PromptRequest {
    PromptKind kind = PromptKind::Message;
    QPointer<QWidget> parent;   // the window the prompt opens over (message boxes, inputs, file dialogs)
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    QString detailedText;  // of a message box: shown in its scrolling details area
    QMessageBox::StandardButtons buttons = QMessageBox::NoButton;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    QString caption;       // label of a text input; caption of a file or folder dialog (also the title)
    QString initialText;   // preset text of a text input
    int intValue = 0;      // integer input: start value, range and step
    int intMin = 0;
    int intMax = 0;
    int intStep = 1;
    QString folder;        // start folder (or preset file path) of a file or folder dialog
    QString filter;        // name filters of a file dialog, ";;"-separated
    QString selectedFilter;              // the filter preselected by the caller, if any
    QFileDialog::Options fileOptions;    // options of a file or folder dialog
    QDialog* dialog = nullptr;  // the dialog to run (Dialog, Print, PrintPreview)
    QPrinter* printer = nullptr;  // the printer of a print or print-preview dialog
    QMenu* menu = nullptr;      // the menu to run (Menu)
    QPoint position;            // global position of a menu
    QStringList entries;        // the menu's visible action texts, in order
    bool answered = false;      // filled in after the handler ran
};

// A handler's answer. Leave every field empty to decline (the request then counts as unanswered).
struct PromptAnswer {
    std::optional<QMessageBox::StandardButton> button;  // Message
    std::optional<QString> text;                        // TextInput (accepted with this text)
    std::optional<int> number;  // IntInput (accepted with this value, clamped to the range)
    std::optional<int> result;                          // Dialog: QDialog::Accepted / Rejected
    std::optional<int> entry;  // Menu: index into entries of the chosen action, -1 for dismissed
    // OpenFile, OpenFiles, SaveFile, Folder: the chosen paths; an empty list is the user's cancel.
    std::optional<QStringList> files;
    std::optional<QString> chosenFilter;  // file dialogs: the filter the user ended on (optional)

    static PromptAnswer Button(QMessageBox::StandardButton b) { PromptAnswer a; a.button = b; return a; }
    static PromptAnswer Text(QString t) { PromptAnswer a; a.text = std::move(t); return a; }
    static PromptAnswer Number(int n) { PromptAnswer a; a.number = n; return a; }
    static PromptAnswer Result(int r) { PromptAnswer a; a.result = r; return a; }
    static PromptAnswer Entry(int i) { PromptAnswer a; a.entry = i; return a; }
    static PromptAnswer Dismissed() { return Entry(-1); }
    static PromptAnswer File(QString path) { return Files(QStringList{std::move(path)}); }
    static PromptAnswer Files(QStringList paths) { PromptAnswer a; a.files = std::move(paths); return a; }
    static PromptAnswer Cancel() {  // answers any kind as the user's cancel
        PromptAnswer a;
        a.button = QMessageBox::Cancel;
        a.result = 0;
        a.entry = -1;
        a.files = QStringList();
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

    // A window that stays usable and uncovered while boxes run (see above), for as long as it
    // lives and is shown; called before it is first shown. GUI thread.
    void addFrontWindow(QWidget* window);
    // The front windows now shown.
    QList<QWidget*> shownFrontWindows() const;
    // Readies a dialog, before it is shown, for the front windows shown now: modality, parent,
    // stays-on-top and the placement clear of them (done as it is shown). Nothing while none is
    // shown or for a dialog of a front window. Every real run of the service goes through it,
    // and so does messageBox.
    void prepareForFrontWindows(QWidget* dialog) const;

    // Shows a window that waits on its opener without blocking the rest of the program: a
    // dialog-type window, modal to its parent's window only (a window without parent to the
    // program's main window), never application-modal, readied for the front windows shown now
    // (prepareForFrontWindows); shown without waiting. Every secondary window that a Part opens
    // "application-modal" opens through it, so no such window blocks a front window's stop.
    void showModalWindow(QWidget* window) const;

    // A message box; returns the pressed button (Cancel/NoButton when unanswered).
    // detailedText, when given, goes to the box's details area, which scrolls.
    QMessageBox::StandardButton message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                        const QString& text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton,
                                        const QString& detailedText = QString());
    // The box message() shows a user for a request: its icon, title, text, buttons and details,
    // readied for the front windows shown now (prepareForFrontWindows).
    static std::unique_ptr<QMessageBox> messageBox(const PromptRequest& request);
    // One line of text; nullopt when cancelled.
    std::optional<QString> textInput(QWidget* parent, const QString& title, const QString& caption,
                                     const QString& initialText = QString());
    // One integer from min to max (start value, step); nullopt when cancelled.
    std::optional<int> intInput(QWidget* parent, const QString& title, const QString& caption, int value, int min,
                                int max, int step = 1);
    // The modal run of a dialog; its exec result. A handler's answer is also applied to the
    // dialog (accept or reject), so its finished signals run as they would for the user.
    int execDialog(QDialog* dialog);
    // File and folder dialogs, shaped like QFileDialog's static functions: the chosen path (empty
    // when cancelled). selectedFilter, when given, presets the filter and receives the chosen one.
    QString openFileName(QWidget* parent, const QString& caption, const QString& folder = QString(),
                         const QString& filter = QString(), QString* selectedFilter = nullptr,
                         QFileDialog::Options options = {});
    QStringList openFileNames(QWidget* parent, const QString& caption, const QString& folder = QString(),
                              const QString& filter = QString(), QString* selectedFilter = nullptr,
                              QFileDialog::Options options = {});
    QString saveFileName(QWidget* parent, const QString& caption, const QString& folder = QString(),
                         const QString& filter = QString(), QString* selectedFilter = nullptr,
                         QFileDialog::Options options = {});
    QString existingDirectory(QWidget* parent, const QString& caption, const QString& folder = QString(),
                              QFileDialog::Options options = QFileDialog::ShowDirsOnly);
    // The modal run of a print dialog; its exec result (Accepted: print to the dialog's printer).
    int execPrintDialog(QPrintDialog* dialog);
    // The modal run of a print-preview dialog. Answered by a handler, the preview's pages are
    // drawn first (its paintRequested runs), so the handler sees what the user would see.
    int execPrintPreview(QPrintPreviewDialog* dialog);
    // A popup menu at a global position; the chosen action, triggered as a user's choice would
    // trigger it, or nullptr when the menu was dismissed.
    QAction* execMenu(QMenu* menu, const QPoint& globalPos);

private:
    PromptService() = default;
    // The handler's answer, or nullopt when the request is to run for real.
    std::optional<PromptAnswer> ask(PromptRequest request, bool (*answers)(const PromptAnswer&));
    // The answer to a file or folder request, or nullopt for a real run.
    std::optional<QStringList> askFiles(PromptRequest request, QString* selectedFilter);
    int runDialog(PromptRequest request);

    mutable std::mutex m_mutex;
    std::vector<QPointer<QWidget>> m_frontWindows;  // GUI thread only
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
