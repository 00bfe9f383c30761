#pragma once
// The database manager panel of ZRGeomSeg: the projects of the project index in a table, and
// four actions on them: scan the db folder again, open a project in a shape view, import a
// GDSII or CIF file, cut an original project into write fields. Opening, importing and cutting
// run one at a time as a task on Qt's global thread pool; while a task runs the buttons are
// disabled and an application-modal progress dialog, which the user cannot dismiss, shows the
// percentage and an estimate of the remaining time; a cut's and an import's dialog have a "取消"
// button, which stops the task and leaves the databases as they were before it. The panel is
// the tasks' progress receiver: OnProgress is called on the task's thread and crosses to the
// user-interface thread queued.
//
// Every box and dialog goes through the prompt service. Results of a task are reported when it
// has finished: what an import wrote per layer and how it changed the layers, or why it is
// incomplete; a cut's counts and the shapes that reached outside its region (asked about before
// the cut, which the user may stop there), the refusal of a cut that would not fit, or the jobs
// and export that failed; layers that did not open. A
// project index that cannot take rows is reported when the panel fills its table and refuses
// an import.

#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QString>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DBIndexManager.h"
#include "ZRGeomSegPaint.h"

class QFutureWatcherBase;
class QStandardItemModel;
class QTableView;
class ShapeDrawDialog;
struct BatchResult;

namespace Ui {
class ShapesManagerUI;
}  // namespace Ui

class ShapesManagerUI : public QWidget, public ProgressCallbackPercents {
    Q_OBJECT
public:
    explicit ShapesManagerUI(QWidget* parent = nullptr);
    // Waits for a running task: it reports to this panel and may hold a view made for it.
    ~ShapesManagerUI() override;

    // Called by a task with a percentage from 0 to 100, on the task's thread.
    void OnProgress(double percent) override;


    // The kind text of a project type: "原始图形", "切割后图形", any other "非法图形".
    static QString KindText(int type);
    // What a result code of a cut or export means, in words.
    static QString CodeText(int32_t code);

    // True from the start of a task until its result has been handled.
    bool isBusy() const { return busy; }
    // The progress dialog of the running task, or null.
    QProgressDialog* currentProgressDialog() const { return progressDialog; }
    QTableView* table() const { return tableView; }
    QStandardItemModel* tableModel() const { return model; }

    // Milliseconds since the running task started, as the estimate reads them. Tests set their
    // own clock; an empty function restores the task timer.
    void setClockForTesting(std::function<qint64()> clock);
    // Shows the progress dialog of a task with this label and restarts the estimate, as the
    // start of every task does; with cancel, the dialog's "取消" calls it (once).
    void beginProgress(const QString& label, std::function<void()> cancel = {});

signals:
    void progressEmit(double percent);
    void DrawDailogUICreated(ShapeDrawDialog* view);

public slots:
    void progressSlot(double percent);
    void on_reloadBtn_clicked();
    void on_openDialog_clicked();
    void on_importFromImage_clicked();
    void on_convertImage_clicked();
    // What the progress dialog's "取消" does: asks the running task to stop, once.
    void cancelRunningTask();

private:
    void refresh();
    // The entry of the first selected row, or null (with the debug line when nothing is selected).
    const DBIndexEntry* selectedEntry();
    void setBusy(bool value);
    // Closes and schedules the deletion of the running task's progress dialog (once its setValue
    // has returned, when the end came from the events that call runs).
    void endProgress();
    // Shows percent in dialog: the label, then the value (a modal dialog's setValue runs pending
    // events).
    void showProgress(QProgressDialog* dialog, double percent);
    void warn(const QString& text);
    void inform(const QString& text);
    // A box that fits the screen (SayFitted): a longer text is whole in its details.
    void say(QMessageBox::Icon icon, const QString& title, const QString& text);
    // The GDSII or CIF file to import; empty when the user cancelled.
    QString chooseImportFile();
    void reportImport(const ImportResult& result);
    // Why the project index cannot take rows (its path and the reason); empty when it can.
    QString indexProblem();
    // Asks on this panel's thread whether layers a re-import does not fill stay; called on the
    // import's thread, it waits for the answer (false when the panel closes first).
    bool keepStaleLayers(const std::string& database, const std::vector<uint32_t>& layers);
    // Asks on this panel's thread whether a cut goes on although shapes reach outside its region
    // ("继续" / "取消"); called on the cut's thread before any job starts, as above.
    bool cutBeyondRegion(uint64_t shapes);
    // Asked from the cut's thread when its region holds no shape: true replaces the previous cut
    // with an empty one.
    bool cutEmptyRegion();
    // Runs ask on this panel's thread and waits for its answer; false when the panel closes first.
    bool askFromTask(std::function<bool()> ask);
    void reportCut(const BatchResult& result);
    // Runs work on the global pool; done(result) runs on this thread when it has finished.
    template <typename T>
    void startTask(std::function<T()> work, std::function<void(const T&)> done);

    std::vector<DBIndexEntry> entries;
    QTableView* tableView = nullptr;
    QStandardItemModel* model = nullptr;
    Ui::ShapesManagerUI* ui = nullptr;
    QWidget* windowParent = nullptr;
    QPointer<QProgressDialog> progressDialog;
    // While progressSlot is in the dialog's setValue: the dialog, and the latest message that came
    // meanwhile (shown once setValue has returned).
    bool showingProgress = false;
    QPointer<QProgressDialog> dialogInUse;
    std::optional<double> pendingPercent;
    QElapsedTimer progressTimer;
    double lastSpeed = 0.0;
    std::function<qint64()> clock;
    std::function<void()> cancelTask;  // of the running task, when it can be cancelled
    bool cancelling = false;
    bool busy = false;
    QPointer<QFutureWatcherBase> watcher;  // of the running task, waited for by the destructor
    std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
};
