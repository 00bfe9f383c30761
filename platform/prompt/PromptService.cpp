#include "PromptService.h"

#include <algorithm>

#include <QAction>
#include <QDialog>
#include <QGuiApplication>
#include <QInputDialog>
#include <QMenu>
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
    bool ok = false;
    QString text = QInputDialog::getText(parent, title, caption, QLineEdit::Normal, initialText, &ok);
    if (!ok) return std::nullopt;
    return text;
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
    bool ok = false;
    const int chosen = QInputDialog::getInt(parent, title, caption, value, min, max, step, &ok);
    if (!ok) return std::nullopt;
    return chosen;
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
    return QFileDialog::getOpenFileName(parent, caption, folder, filter, selectedFilter, options);
}

QStringList PromptService::openFileNames(QWidget* parent, const QString& caption, const QString& folder,
                                         const QString& filter, QString* selectedFilter,
                                         QFileDialog::Options options) {
    if (auto files = askFiles(FileRequest(parent, PromptKind::OpenFiles, caption, folder, filter, options), selectedFilter))
        return *files;
    return QFileDialog::getOpenFileNames(parent, caption, folder, filter, selectedFilter, options);
}

QString PromptService::saveFileName(QWidget* parent, const QString& caption, const QString& folder,
                                    const QString& filter, QString* selectedFilter, QFileDialog::Options options) {
    if (auto files = askFiles(FileRequest(parent, PromptKind::SaveFile, caption, folder, filter, options), selectedFilter))
        return files->value(0);
    return QFileDialog::getSaveFileName(parent, caption, folder, filter, selectedFilter, options);
}

QString PromptService::existingDirectory(QWidget* parent, const QString& caption, const QString& folder,
                                         QFileDialog::Options options) {
    if (auto files = askFiles(FileRequest(parent, PromptKind::Folder, caption, folder, QString(), options), nullptr))
        return files->value(0);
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
