#include "PromptService.h"

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QInputDialog>
#include <QMainWindow>
#include <QMenu>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrintPreviewWidget>
#include <QtGlobal>

namespace {

const char* KindName(PromptKind kind) {
    switch (kind) {
    case PromptKind::Message: return "message box";
    case PromptKind::TextInput: return "text input";
    case PromptKind::IntInput: return "integer input";
    case PromptKind::Dialog: return "dialog";
    case PromptKind::Menu: return "menu";
    case PromptKind::OpenFile: return "open-file dialog";
    case PromptKind::OpenFiles: return "open-files dialog";
    case PromptKind::SaveFile: return "save-file dialog";
    case PromptKind::Folder: return "folder dialog";
    case PromptKind::Print: return "print dialog";
    case PromptKind::PrintPreview: return "print-preview dialog";
    }
    return "request";
}

// Platforms on which a modal run would wait for input that cannot come.
bool Headless() {
    const QString name = QGuiApplication::platformName();
    return name == QLatin1String("offscreen") || name == QLatin1String("minimal");
}

QStringList VisibleEntries(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions())
        if (a->isVisible() && !a->isSeparator()) out << a->text();
    return out;
}

QAction* VisibleAction(QMenu* menu, int index) {
    int i = 0;
    for (QAction* a : menu->actions()) {
        if (!a->isVisible() || a->isSeparator()) continue;
        if (i++ == index) return a;
    }
    return nullptr;
}

// The frame a window manager drew around a mapped window, as margins of its geometry.
QMargins FrameMargins(const QWidget* window) {
    const QRect frame = window->frameGeometry(), inner = window->geometry();
    return QMargins(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                    frame.bottom() - inner.bottom());
}

// Moves a dialog clear of the front windows whenever it is shown or resized over one of them:
// beside them (right, then left), else below or above them, inside the screen; a dialog too
// large for any of these has the front windows move into a corner it leaves free.
class FrontWindowPlacer : public QObject {
public:
    static constexpr const char* kName = "frontWindowPlacer";
    FrontWindowPlacer(QWidget* dialog, const QList<QWidget*>& fronts) : QObject(dialog), m_dialog(dialog) {
        setObjectName(QLatin1String(kName));
        for (QWidget* w : fronts) m_fronts.emplace_back(w);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_dialog && (event->type() == QEvent::Show || event->type() == QEvent::Resize)) {
            place();
            // A window manager may place a dialog over its parent when it maps it, whatever
            // position it asked for: it is moved again once mapped and framed.
            if (event->type() == QEvent::Show) QTimer::singleShot(0, this, [this] { place(); });
        }
        return false;
    }

private:
    void place() {
        QRect keep;
        QMargins margins;
        for (const QPointer<QWidget>& w : m_fronts) {
            if (!w || !w->isVisible()) continue;
            keep |= w->frameGeometry();
            margins = FrameMargins(w);
        }
        if (keep.isNull()) return;
        // Not yet framed: its frame will be as wide as the front window's.
        QRect frame = m_dialog->frameGeometry();
        if (frame == m_dialog->geometry()) frame = frame.marginsAdded(margins);
        if (!frame.intersects(keep)) return;
        QScreen* screen = QGuiApplication::screenAt(keep.center());
        if (!screen) screen = m_dialog->screen();
        const QRect area = screen->availableGeometry();
        const QSize size = frame.size();
        const auto clampX = [&](int x) { return std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - size.width())); };
        const auto clampY = [&](int y) { return std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - size.height())); };
        constexpr int gap = 8;
        const QPoint below(clampX(keep.left()), keep.bottom() + 1 + gap);
        const QPoint candidates[] = {QPoint(keep.right() + 1 + gap, clampY(keep.top())),
                                     QPoint(keep.left() - gap - size.width(), clampY(keep.top())), below,
                                     QPoint(clampX(keep.left()), keep.top() - gap - size.height())};
        for (const QPoint& c : candidates) {
            if (area.contains(QRect(c, size))) {
                m_dialog->move(c);  // a window's position is that of its frame
                return;
            }
        }
        // A dialog too large to stand beside them: the front windows, small, make way for it
        // (into a corner of the screen the dialog leaves free).
        for (const QPointer<QWidget>& w : m_fronts) {
            if (!w || !w->isVisible() || !w->frameGeometry().intersects(frame)) continue;
            const QSize own = w->frameGeometry().size();
            const QPoint corners[] = {area.topLeft(), QPoint(area.right() + 1 - own.width(), area.top()),
                                      QPoint(area.left(), area.bottom() + 1 - own.height()),
                                      QPoint(area.right() + 1 - own.width(), area.bottom() + 1 - own.height())};
            for (const QPoint& c : corners) {
                if (!QRect(c, own).intersects(frame)) {
                    w->move(c);
                    break;
                }
            }
        }
    }

    QWidget* m_dialog;
    std::vector<QPointer<QWidget>> m_fronts;
};

// Keeps a front window out of the modality of the program's other windows. A window-modal box
// blocks every window that has a (transient) parent in common with it, so a front window tied
// to its panel's main window would be blocked by any box over that window: the tie is undone.
// A modal window blocks the windows shown before it, not those modal windows shown after it, and
// the main window may itself be application-modal: a front window is at least window-modal,
// which without a parent window blocks nothing.
class FrontWindowUntier : public QObject {
public:
    explicit FrontWindowUntier(QWidget* window) : QObject(window), m_window(window) {
        if (window->windowModality() == Qt::NonModal) window->setWindowModality(Qt::WindowModal);
        window->installEventFilter(this);
        untie();
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The tie is made again whenever the window is created or reparented.
        if (watched == m_window && (event->type() == QEvent::Show || event->type() == QEvent::WinIdChange ||
                                    event->type() == QEvent::ParentChange))
            untie();
        return false;
    }

private:
    void untie() {
        if (QWindow* handle = m_window->windowHandle()) handle->setTransientParent(nullptr);
    }
    QWidget* m_window;
};

// The program's main window, for a box without parent: it blocks that window, not the front ones.
QWidget* MainWindowBesides(const QList<QWidget*>& fronts) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QMainWindow*>(w) && w->isVisible() && !fronts.contains(w)) return w;
    return nullptr;
}

// A save dialog that asks about replacing a file through the service, so that the question too
// stays clear of the front windows and blocks none of them.
class FrontAwareFileDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;
    void accept() override {
        const QStringList files = selectedFiles();
        const bool asks = acceptMode() == AcceptSave && !testOption(DontConfirmOverwrite) && !files.isEmpty();
        const QFileInfo info(asks ? files.first() : QString());
        if (asks && info.exists() && !info.isDir()) {
            const auto answer = PromptService::instance().message(
                this, QMessageBox::Warning, windowTitle(),
                QFileDialog::tr("%1 already exists.\nDo you want to replace it?").arg(info.fileName()),
                QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
            if (answer != QMessageBox::Yes) return;
            setOption(DontConfirmOverwrite, true);
            QFileDialog::accept();
            setOption(DontConfirmOverwrite, false);
            return;
        }
        QFileDialog::accept();
    }
};

// The real run of a file or folder dialog while front windows are shown; the chosen paths.
QStringList RunFileDialog(QWidget* parent, PromptKind kind, const QString& caption, const QString& folder,
                          const QString& filter, QString* selectedFilter, QFileDialog::Options options) {
    FrontAwareFileDialog dialog(parent, caption, folder, filter);
    dialog.setOptions(options | QFileDialog::DontUseNativeDialog);
    switch (kind) {
    case PromptKind::OpenFile: dialog.setFileMode(QFileDialog::ExistingFile); break;
    case PromptKind::OpenFiles: dialog.setFileMode(QFileDialog::ExistingFiles); break;
    case PromptKind::SaveFile:
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        break;
    default: dialog.setFileMode(QFileDialog::Directory); break;
    }
    if (selectedFilter && !selectedFilter->isEmpty()) dialog.selectNameFilter(*selectedFilter);
    PromptService::instance().prepareForFrontWindows(&dialog);
    if (dialog.exec() != QDialog::Accepted) return {};
    if (selectedFilter) *selectedFilter = dialog.selectedNameFilter();
    return dialog.selectedFiles();
}

}  // namespace

PromptService& PromptService::instance() {
    static PromptService service;
    return service;
}

void PromptService::setHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handler = std::move(handler);
}

bool PromptService::hasHandler() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<bool>(m_handler);
}

PromptService::Handler PromptService::handler() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_handler;
}

void PromptService::setUnansweredHook(UnansweredHook hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unansweredHook = std::move(hook);
}

PromptService::UnansweredHook PromptService::unansweredHook() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_unansweredHook;
}

std::vector<PromptRequest> PromptService::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

int PromptService::unansweredCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_unanswered;
}

void PromptService::clearRecord() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
    m_unanswered = 0;
}

void PromptService::addFrontWindow(QWidget* window) {
    std::erase_if(m_frontWindows, [](const QPointer<QWidget>& w) { return w.isNull(); });
    if (!window) return;
    m_frontWindows.emplace_back(window);
    new FrontWindowUntier(window);
}

QList<QWidget*> PromptService::shownFrontWindows() const {
    QList<QWidget*> out;
    for (const QPointer<QWidget>& w : m_frontWindows)
        if (w && w->isVisible()) out << w.data();
    return out;
}

void PromptService::prepareForFrontWindows(QWidget* dialog) const {
    const QList<QWidget*> fronts = shownFrontWindows();
    if (!dialog || fronts.isEmpty()) return;
    QWidget* parent = dialog->parentWidget();
    for (QWidget* front : fronts)
        if (parent && (parent == front || front->isAncestorOf(parent))) return;  // the front window's own
    if (!parent) {
        if (QWidget* main = MainWindowBesides(fronts)) dialog->setParent(main, dialog->windowFlags());
    }
    // Modal to its own window: an application-modal box would block the front windows too.
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // A dialog run again gets the placement for the windows shown now, once.
    delete dialog->findChild<QObject*>(QLatin1String(FrontWindowPlacer::kName), Qt::FindDirectChildrenOnly);
    dialog->installEventFilter(new FrontWindowPlacer(dialog, fronts));
}

void PromptService::showModalWindow(QWidget* window) const {
    if (!window) return;
    // Without a parent, window modality would block nothing: the main window is its opener.
    if (!window->parentWidget()) {
        if (QWidget* main = MainWindowBesides(shownFrontWindows()); main && main != window)
            window->setParent(main, window->windowFlags() | Qt::Dialog);
    }
    window->setWindowFlags(window->windowFlags() | Qt::Dialog);
    // Shown "modal" by the attribute, a window without a modality of its own blocks the program.
    window->setAttribute(Qt::WA_ShowModal, false);
    window->setWindowModality(Qt::WindowModal);
    prepareForFrontWindows(window);
    window->show();
}

std::optional<PromptAnswer> PromptService::ask(PromptRequest request, bool (*answers)(const PromptAnswer&)) {
    Handler handler = this->handler();
    if (!handler && !Headless()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(request);
        return std::nullopt;  // a real user answers
    }
    // The handler runs unlocked: it may look at the record or the widgets.
    std::optional<PromptAnswer> answer;
    if (handler) {
        PromptAnswer a = handler(request);
        if (answers(a)) answer = a;
    }
    request.answered = answer.has_value();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(request);
        if (!answer) ++m_unanswered;
    }
    if (!answer) {
        if (UnansweredHook hook = unansweredHook()) hook(request);
        qCritical("PromptService: unanswered %s \"%s\": %s", KindName(request.kind), qUtf8Printable(request.title),
                  qUtf8Printable(request.text));
        answer = PromptAnswer::Cancel();
    }
    return answer;
}

QMessageBox::StandardButton PromptService::message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                                   const QString& text, QMessageBox::StandardButtons buttons,
                                                   QMessageBox::StandardButton defaultButton,
                                                   const QString& detailedText) {
    PromptRequest r;
    r.kind = PromptKind::Message;
    r.parent = parent;
    r.icon = icon;
    r.title = title;
    r.text = text;
    r.detailedText = detailedText;
    r.buttons = buttons;
    r.defaultButton = defaultButton;
    auto answer = ask(r, [](const PromptAnswer& a) { return a.button.has_value(); });
    if (answer) {
        if (answer->button && (buttons & *answer->button)) return *answer->button;
        // Unanswered, or a button the box does not offer: its cancelling button, else none.
        if (buttons & QMessageBox::Cancel) return QMessageBox::Cancel;
        if (buttons & QMessageBox::No) return QMessageBox::No;
        return QMessageBox::NoButton;
    }
    return static_cast<QMessageBox::StandardButton>(messageBox(r)->exec());  // the one real modal run
}

std::unique_ptr<QMessageBox> PromptService::messageBox(const PromptRequest& r) {
    auto box = std::make_unique<QMessageBox>(r.icon, r.title, r.text, r.buttons, r.parent);
    if (r.defaultButton != QMessageBox::NoButton) box->setDefaultButton(r.defaultButton);
    if (!r.detailedText.isEmpty()) box->setDetailedText(r.detailedText);
    instance().prepareForFrontWindows(box.get());
    return box;
}

std::optional<QString> PromptService::textInput(QWidget* parent, const QString& title, const QString& caption,
                                                const QString& initialText) {
    PromptRequest r;
    r.kind = PromptKind::TextInput;
    r.parent = parent;
    r.title = title;
    r.caption = caption;
    r.initialText = initialText;
    auto answer = ask(r, [](const PromptAnswer& a) { return a.text.has_value() || a.result.has_value(); });
    if (answer) return answer->text;
    QInputDialog dialog(parent);
    dialog.setWindowTitle(title);
    dialog.setLabelText(caption);
    dialog.setTextEchoMode(QLineEdit::Normal);
    dialog.setTextValue(initialText);
    prepareForFrontWindows(&dialog);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.textValue();
}

std::optional<int> PromptService::intInput(QWidget* parent, const QString& title, const QString& caption, int value,
                                           int min, int max, int step) {
    PromptRequest r;
    r.kind = PromptKind::IntInput;
    r.parent = parent;
    r.title = title;
    r.caption = caption;
    r.intValue = value;
    r.intMin = min;
    r.intMax = max;
    r.intStep = step;
    auto answer = ask(r, [](const PromptAnswer& a) { return a.number.has_value() || a.result.has_value(); });
    if (answer) {
        if (!answer->number) return std::nullopt;
        return std::clamp(*answer->number, min, max);  // the dialog's spin box cannot leave its range
    }
    QInputDialog dialog(parent);
    dialog.setWindowTitle(title);
    dialog.setLabelText(caption);
    dialog.setInputMode(QInputDialog::IntInput);
    dialog.setIntRange(min, max);
    dialog.setIntStep(step);
    dialog.setIntValue(value);
    prepareForFrontWindows(&dialog);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.intValue();
}

int PromptService::execDialog(QDialog* dialog) {
    PromptRequest r;
    r.kind = PromptKind::Dialog;
    r.title = dialog->windowTitle();
    r.dialog = dialog;
    return runDialog(r);
}

int PromptService::execPrintDialog(QPrintDialog* dialog) {
    PromptRequest r;
    r.kind = PromptKind::Print;
    r.title = dialog->windowTitle();
    r.dialog = dialog;
    r.printer = dialog->printer();
    return runDialog(r);
}

int PromptService::execPrintPreview(QPrintPreviewDialog* dialog) {
    PromptRequest r;
    r.kind = PromptKind::PrintPreview;
    r.title = dialog->windowTitle();
    r.dialog = dialog;
    r.printer = dialog->printer();
    if (hasHandler() || Headless()) {
        // Shown for real, the preview draws its pages when it appears; without a screen it is
        // never shown, so draw them now.
        if (auto* preview = dialog->findChild<QPrintPreviewWidget*>()) preview->updatePreview();
    }
    return runDialog(r);
}

int PromptService::runDialog(PromptRequest r) {
    QDialog* dialog = r.dialog;
    auto answer = ask(r, [](const PromptAnswer& a) { return a.result.has_value(); });
    if (answer) {
        const int result = answer->result.value_or(QDialog::Rejected);
        dialog->done(result);
        return result;
    }
    prepareForFrontWindows(dialog);
    return dialog->exec();  // the one real modal run
}

std::optional<QStringList> PromptService::askFiles(PromptRequest r, QString* selectedFilter) {
    if (r.title.isEmpty()) r.title = r.caption;
    if (selectedFilter) r.selectedFilter = *selectedFilter;
    auto answer = ask(r, [](const PromptAnswer& a) { return a.files.has_value(); });
    if (!answer) return std::nullopt;
    QStringList files = answer->files.value_or(QStringList());
    files.removeAll(QString());
    // One path for the single-path dialogs, whatever the handler gave.
    if (r.kind != PromptKind::OpenFiles && files.size() > 1) files = QStringList{files.first()};
    if (selectedFilter && answer->chosenFilter && !files.isEmpty()) *selectedFilter = *answer->chosenFilter;
    return files;
}

namespace {

PromptRequest FileRequest(QWidget* parent, PromptKind kind, const QString& caption, const QString& folder,
                          const QString& filter, QFileDialog::Options options) {
    PromptRequest r;
    r.kind = kind;
    r.parent = parent;
    r.caption = caption;
    r.folder = folder;
    r.filter = filter;
    r.fileOptions = options;
    return r;
}

}  // namespace

QString PromptService::openFileName(QWidget* parent, const QString& caption, const QString& folder,
                                    const QString& filter, QString* selectedFilter, QFileDialog::Options options) {
    if (auto files = askFiles(FileRequest(parent, PromptKind::OpenFile, caption, folder, filter, options), selectedFilter))
        return files->value(0);
    if (!shownFrontWindows().isEmpty())
        return RunFileDialog(parent, PromptKind::OpenFile, caption, folder, filter, selectedFilter, options).value(0);
    return QFileDialog::getOpenFileName(parent, caption, folder, filter, selectedFilter, options);
}

QStringList PromptService::openFileNames(QWidget* parent, const QString& caption, const QString& folder,
                                         const QString& filter, QString* selectedFilter,
                                         QFileDialog::Options options) {
    if (auto files = askFiles(FileRequest(parent, PromptKind::OpenFiles, caption, folder, filter, options), selectedFilter))
        return *files;
    if (!shownFrontWindows().isEmpty())
        return RunFileDialog(parent, PromptKind::OpenFiles, caption, folder, filter, selectedFilter, options);
    return QFileDialog::getOpenFileNames(parent, caption, folder, filter, selectedFilter, options);
}

QString PromptService::saveFileName(QWidget* parent, const QString& caption, const QString& folder,
                                    const QString& filter, QString* selectedFilter, QFileDialog::Options options) {
    if (auto files = askFiles(FileRequest(parent, PromptKind::SaveFile, caption, folder, filter, options), selectedFilter))
        return files->value(0);
    if (!shownFrontWindows().isEmpty())
        return RunFileDialog(parent, PromptKind::SaveFile, caption, folder, filter, selectedFilter, options).value(0);
    return QFileDialog::getSaveFileName(parent, caption, folder, filter, selectedFilter, options);
}

QString PromptService::existingDirectory(QWidget* parent, const QString& caption, const QString& folder,
                                         QFileDialog::Options options) {
    if (auto files = askFiles(FileRequest(parent, PromptKind::Folder, caption, folder, QString(), options), nullptr))
        return files->value(0);
    if (!shownFrontWindows().isEmpty())
        return RunFileDialog(parent, PromptKind::Folder, caption, folder, QString(), nullptr, options).value(0);
    return QFileDialog::getExistingDirectory(parent, caption, folder, options);
}

QAction* PromptService::execMenu(QMenu* menu, const QPoint& globalPos) {
    PromptRequest r;
    r.kind = PromptKind::Menu;
    r.title = menu->title();
    r.menu = menu;
    r.position = globalPos;
    r.entries = VisibleEntries(menu);
    auto answer = ask(r, [](const PromptAnswer& a) { return a.entry.has_value(); });
    if (answer) {
        QAction* chosen = answer->entry ? VisibleAction(menu, *answer->entry) : nullptr;
        if (chosen && chosen->isEnabled()) {
            chosen->trigger();
            emit menu->triggered(chosen);
            return chosen;
        }
        return nullptr;
    }
    return menu->exec(globalPos);
}

ScopedPromptHandler::ScopedPromptHandler(PromptService::Handler handler)
    : m_previous(PromptService::instance().handler()) {
    PromptService::instance().setHandler(std::move(handler));
}

ScopedPromptHandler::~ScopedPromptHandler() { PromptService::instance().setHandler(std::move(m_previous)); }
