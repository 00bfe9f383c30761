#include "ShapesManagerUI.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QHeaderView>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <future>

#include "ConvertBatch.h"
#include "ConvertParamWin.h"
#include "FittedBox.h"
#include "Multilayers.h"
#include "PromptService.h"
#include "ShapeDrawDialog.h"
#include "GeomSegCommon.h"
#include "db/ZRDBLib.h"
#include "ui_ShapesManagerUI.h"

namespace {

QString Tr(const char* text) { return QCoreApplication::translate("ShapesManagerUI", text); }

// The pool the panel's imports, loads and cuts run on, the application's own. Qt paints with the
// threads of its global pool and waits for them: a task holding one of those (the only one on a
// single processor) froze the window, its progress dialog and "取消" until the task ended.
QThreadPool* TaskPool() {
    static QPointer<QThreadPool> pool;
    if (!pool) pool = new QThreadPool(QCoreApplication::instance());
    return pool;
}

// "1、2、3"
QString LayerList(const std::vector<uint32_t>& layers) {
    QStringList out;
    for (uint32_t l : layers) out << QString::number(l);
    return out.join(QStringLiteral("、"));
}

// The progress dialog of a task: it closes only when the task has ended and never resets itself
// at its maximum. A task that can be cancelled has a "取消" button; pressing it, Escape or the
// window's close button asks the task to stop, and the dialog stays until the task has ended.
// Escape and the close button do nothing to a task that cannot be cancelled.
class TaskProgressDialog : public QProgressDialog {
public:
    TaskProgressDialog(const QString& label, const QString& cancelText, QWidget* parent)
        : QProgressDialog(label, cancelText, 0, 10000, parent), cancellable(!cancelText.isEmpty()) {
        // "取消" only asks: QProgressDialog's own answer would hide the dialog while the task runs.
        disconnect(this, SIGNAL(canceled()), this, SLOT(cancel()));
        setWindowModality(Qt::ApplicationModal);
        setAutoClose(false);
        setAutoReset(false);
        setMinimumDuration(0);
    }
    void reject() override { askToCancel(); }

protected:
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        askToCancel();
    }

private:
    void askToCancel() {
        if (cancellable) emit canceled();
    }
    const bool cancellable;
};

}  // namespace

ShapesManagerUI::ShapesManagerUI(QWidget* parent) : QWidget(parent), ui(new Ui::ShapesManagerUI), windowParent(parent) {
    ui->setupUi(this);
    tableView = findChild<QTableView*>("ShapeTable");
    model = new QStandardItemModel(0, 3, this);
    tableView->setModel(model);
    tableView->setSortingEnabled(true);
    // The rows show the index: a typed-over name would no longer find its project.
    tableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    refresh();
    connect(this, &ShapesManagerUI::progressEmit, this, &ShapesManagerUI::progressSlot);
}

ShapesManagerUI::~ShapesManagerUI() {
    // A task waiting for an answer of this panel takes the default instead.
    closing->store(true);
    if (watcher) watcher->waitForFinished();
    delete ui;
}

void ShapesManagerUI::OnProgress(double percent) { emit progressEmit(percent); }

QString ShapesManagerUI::KindText(int type) {
    switch (type) {
        case MultilayersTypeOrg:
            return Tr("原始图形");
        case MultilayersTypeSingle:
            return Tr("切割后图形");
        default:
            return Tr("非法图形");
    }
}

void ShapesManagerUI::setClockForTesting(std::function<qint64()> value) { clock = std::move(value); }

void ShapesManagerUI::warn(const QString& text) { say(QMessageBox::Warning, Tr("警告"), text); }

void ShapesManagerUI::inform(const QString& text) { say(QMessageBox::Information, Tr("信息"), text); }

void ShapesManagerUI::say(QMessageBox::Icon icon, const QString& title, const QString& text) {
    SayFitted(this, icon, title, text);
}

void ShapesManagerUI::refresh() {
    model->clear();
    model->setHorizontalHeaderLabels({Tr("基础图形名"), Tr("所在数据库"), Tr("类型")});
    DBIndexManager& index = DBIndexManager::Instance();
    try {
        index.ScanDbFolder();
    } catch (const std::exception& e) {
        ZRLOG(3, std::string("scanning the db folder failed: ") + e.what());
    }
    entries.clear();
    index.LoadAll(entries);
    for (const DBIndexEntry& e : entries) {
        QList<QStandardItem*> row{new QStandardItem(QString::fromStdString(e.baseName)),
                                  new QStandardItem(QString::fromStdString(e.Name)), new QStandardItem(KindText(e.desc.mType))};
        for (QStandardItem* item : row) item->setEditable(false);
        model->appendRow(row);
    }
    tableView->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    const QString problem = indexProblem();
    if (!problem.isEmpty()) warn(Tr("索引数据库无法写入：") + problem);
}

QString ShapesManagerUI::indexProblem() {
    DBIndexManager& index = DBIndexManager::Instance();
    const std::string why = index.WriteProblem();
    if (why.empty()) return QString();
    return QString::fromStdString(index.Path()) + "（" + QString::fromStdString(why) + "）";
}

bool ShapesManagerUI::askFromTask(std::function<bool()> ask) {
    // Called on the task's thread: the question is asked on this panel's thread.
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> given = answer->get_future();
    QMetaObject::invokeMethod(
        this, [answer, ask = std::move(ask)] { answer->set_value(ask()); }, Qt::QueuedConnection);
    std::shared_ptr<std::atomic<bool>> gone = closing;
    while (given.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        if (gone->load()) return false;  // the panel closes: nobody agreed
    return given.get();
}

bool ShapesManagerUI::keepStaleLayers(const std::string& database, const std::vector<uint32_t>& layers) {
    const QString text = Tr("数据库 %1 中的图层 %2 不在新文件中，将被删除。\n是否保留这些图层？")
                             .arg(QString::fromStdString(database), LayerList(layers));
    return askFromTask([this, text] {
        return PromptService::instance().message(this, QMessageBox::Question, Tr("导入"), text,
                                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
    });
}

bool ShapesManagerUI::cutBeyondRegion(uint64_t shapes) {
    return askFromTask([this, shapes] {
        QMessageBox box(QMessageBox::Question, Tr("切割"), Tr("%1 个图形超出切割区域，超出部分不会导出").arg(shapes),
                        QMessageBox::Yes | QMessageBox::Cancel, this);
        box.button(QMessageBox::Yes)->setText(Tr("继续"));
        box.button(QMessageBox::Cancel)->setText(Tr("取消"));
        box.setDefaultButton(QMessageBox::Cancel);
        return PromptService::instance().execDialog(&box) == QMessageBox::Yes;
    });
}

bool ShapesManagerUI::cutEmptyRegion() {
    return askFromTask([this] {
        QMessageBox box(QMessageBox::Question, Tr("切割"), Tr("切割区域内没有图形"), QMessageBox::Yes | QMessageBox::Cancel,
                        this);
        box.setInformativeText(Tr("继续将以空的切割结果替换上一次的切割结果"));
        box.button(QMessageBox::Yes)->setText(Tr("继续"));
        box.button(QMessageBox::Cancel)->setText(Tr("取消"));
        box.setDefaultButton(QMessageBox::Cancel);
        return PromptService::instance().execDialog(&box) == QMessageBox::Yes;
    });
}

const DBIndexEntry* ShapesManagerUI::selectedEntry() {
    const QModelIndexList rows = tableView->selectionModel()->selectedRows(0);
    if (rows.isEmpty()) {
        qDebug() << "未选中任何行";
        return nullptr;
    }
    const int row = rows.first().row();
    const QString base = model->index(row, 0).data().toString();
    const QString name = model->index(row, 1).data().toString();
    const QString kind = model->index(row, 2).data().toString();
    for (const DBIndexEntry& e : entries) {
        if (QString::fromStdString(e.baseName) == base && QString::fromStdString(e.Name) == name &&
            KindText(e.desc.mType) == kind)
            return &e;
    }
    return nullptr;
}

void ShapesManagerUI::setBusy(bool value) {
    busy = value;
    for (QWidget* button : {static_cast<QWidget*>(ui->reloadBtn), static_cast<QWidget*>(ui->openDialog),
                            static_cast<QWidget*>(ui->importFromImage), static_cast<QWidget*>(ui->convertImage)})
        button->setEnabled(!value);
}

void ShapesManagerUI::beginProgress(const QString& label, std::function<void()> cancel) {
    endProgress();
    cancelTask = std::move(cancel);
    cancelling = false;
    progressDialog = new TaskProgressDialog(label, cancelTask ? Tr("取消") : QString(), this);
    if (cancelTask) connect(progressDialog, &QProgressDialog::canceled, this, &ShapesManagerUI::cancelRunningTask);
    progressDialog->show();
    progressTimer.restart();
    lastSpeed = 0.0;
}

void ShapesManagerUI::cancelRunningTask() {
    // Asked once: a second press, or one as the task ends, changes nothing.
    if (!cancelTask || cancelling) return;
    cancelling = true;
    const std::function<void()> cancel = cancelTask;
    cancel();
    if (progressDialog) {
        if (auto* button = progressDialog->findChild<QPushButton*>()) button->setEnabled(false);
        progressDialog->setLabelText(Tr("正在取消，请稍候..."));
    }
}

void ShapesManagerUI::endProgress() {
    cancelTask = {};
    const QPointer<QProgressDialog> dialog = std::exchange(progressDialog, nullptr);
    if (!dialog) return;
    dialog->hide();
    // A task that ends in the events its dialog's setValue runs leaves the deletion to
    // progressSlot: the dialog is still in use on the stack.
    if (dialog != dialogInUse) dialog->deleteLater();
}

template <typename T>
void ShapesManagerUI::startTask(std::function<T()> work, std::function<void(const T&)> done) {
    auto* w = new QFutureWatcher<T>(this);
    watcher = w;
    connect(w, &QFutureWatcherBase::finished, this, [this, w, done] {
        T result{};
        try {
            result = w->result();
        } catch (...) {
            // The work catches its own exceptions; Qt's own end the same way as a failure.
        }
        w->deleteLater();
        endProgress();
        setBusy(false);
        if (done) done(result);
    });
    w->setFuture(QtConcurrent::run(TaskPool(), std::move(work)));
}

void ShapesManagerUI::progressSlot(double percent) {
    // A message that arrives while the dialog's setValue runs pending events waits for that call
    // to return, the latest one shown: a nested call would use a dialog those events may end.
    if (showingProgress) {
        pendingPercent = percent;
        return;
    }
    const QPointer<QProgressDialog> dialog = progressDialog;
    if (!dialog) return;
    showingProgress = true;
    dialogInUse = dialog;
    for (std::optional<double> next = percent; next && dialog; next = std::exchange(pendingPercent, std::nullopt)) {
        if (dialog != progressDialog) {
            // Its task ended in those events after its last messages came: the bar still takes
            // the last of them (an ended task's 100 %), without running events again.
            dialog->setWindowModality(Qt::NonModal);
            dialog->setValue(static_cast<int>(std::clamp(*next * 100.0, 0.0, 10000.0)));
            break;
        }
        showProgress(dialog, *next);
    }
    pendingPercent.reset();
    dialogInUse = nullptr;
    showingProgress = false;
    // Its task ended meanwhile: no call on it is on the stack any more.
    if (dialog && dialog != progressDialog) dialog->deleteLater();
}

void ShapesManagerUI::showProgress(QProgressDialog* dialog, double percent) {
    if (cancelling) {
        dialog->setValue(static_cast<int>(std::clamp(percent * 100.0, 0.0, 10000.0)));
        return;
    }
    const qint64 elapsed = clock ? clock() : progressTimer.elapsed();
    QString text = Tr("几乎没有速度");
    double speed = 0.0;
    if (elapsed <= 0) {
        text = Tr("速度太快还没统计到");
        speed = lastSpeed;
    } else {
        speed = percent / (static_cast<double>(elapsed) / 1000.0);
        lastSpeed = speed;
    }
    if (speed != 0.0) {
        const double remaining = (100.0 - percent) / speed;
        // Bounded before the cast: a rate near 0 gives an estimate beyond any integer.
        const qint64 s = std::isnan(remaining) ? 0 : static_cast<qint64>(std::clamp(remaining, 0.0, 9.0e18));
        if (remaining < 60)
            text = Tr("剩余 %1 秒").arg(s);
        else if (remaining < 3600)
            text = Tr("剩余 %1 分 %2 秒").arg(s / 60).arg(s % 60);
        else
            text = Tr("剩余 %1 小时 %2 分").arg(s / 3600).arg((s % 3600) / 60);
    }
    dialog->setLabelText(Tr("图形正在努力加载中：%1%，").arg(QString::number(percent, 'f', 2)) + text);
    // Last: a modal dialog's setValue runs pending events, which may end the task.
    dialog->setValue(static_cast<int>(std::clamp(percent * 100.0, 0.0, 10000.0)));
}

void ShapesManagerUI::on_reloadBtn_clicked() {
    if (busy) return;
    refresh();
}

void ShapesManagerUI::on_openDialog_clicked() {
    if (busy) return;
    const DBIndexEntry* selected = selectedEntry();
    if (!selected) {
        warn(Tr("当前没有选中任何图形！"));
        return;
    }
    const DBIndexEntry entry = *selected;
    // Opening a layer of a missing file would create it empty; a file that is not a database
    // would be taken for one. Neither is opened.
    std::vector<std::string> names;
    if (entry.desc.mType == MultilayersTypeSingle) {
        if (!entry.desc.entries.empty()) names.push_back(entry.desc.GetSingleDesc().Name);
    } else {
        std::vector<LayerDesc> layers;
        entry.desc.GetLayerDescs(layers);
        for (const LayerDesc& l : layers) names.push_back(l.Name);
    }
    QStringList problems;
    for (const std::string& name : names) {
        const QString problem = QString::fromStdString(DBIndexManager::DatabaseFileProblem(name));
        if (!problem.isEmpty() && !problems.contains(problem)) problems << problem;
    }
    if (!problems.isEmpty()) {
        warn(Tr("无法打开图形：") + "\n" + problems.join("\n"));
        return;
    }
    QPointer<ShapeDrawDialog> view;
    {
        Multilayers prepared(entry.desc);
        view = new ShapeDrawDialog(entry, prepared, entry.Name, entry.baseName, windowParent);
    }
    setBusy(true);
    beginProgress(Tr("图形加载可能需要一段时间，请耐心等待..."));
    ShapeDrawDialog* target = view;
    startTask<bool>(
        [this, target] {
            try {
                target->loadShapes(this);
                return target->project()->GetState() == 0;
            } catch (const std::exception& e) {
                ZRLOG(3, std::string("loading a project failed: ") + e.what());
            } catch (...) {
                ZRLOG(3, "loading a project failed");
            }
            return false;
        },
        [this, view](const bool& allOpened) {
            if (!view) return;
            emit DrawDailogUICreated(view);
            if (!allOpened) warn(Tr("部分图层无法打开！"));
        });
}

QString ShapesManagerUI::chooseImportFile() {
    return PromptService::instance().openFileName(this, Tr("打开文件"), QString(), Tr("GDS 文件 (*.gds);;CIF 文件 (*.cif)"));
}

void ShapesManagerUI::on_importFromImage_clicked() {
    if (busy) return;
    // An import whose projects the index cannot take would never show them.
    if (const QString problem = indexProblem(); !problem.isEmpty()) {
        warn(Tr("索引数据库无法写入，不能导入：") + problem);
        return;
    }
    const QString path = chooseImportFile();
    if (path.isEmpty()) return;
    const QString suffix = QFileInfo(path).suffix().toLower();
    const bool gds = suffix == "gds";
    if (!gds && suffix != "cif") {
        PromptService::instance().message(nullptr, QMessageBox::Warning, "File Type",
                                          "Selected file is not a GDS or CIF file.");
        return;
    }
    setBusy(true);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    beginProgress(Tr("图形导入可能需要一段时间，请耐心等待..."), [cancelled] { cancelled->store(true); });
    const std::filesystem::path file(path.toStdString());
    startTask<ImportResult>(
        [this, file, gds, cancelled] {
            try {
                DBIndexManager& index = DBIndexManager::Instance();
                StaleLayerQuestion ask = [this](const std::string& db, const std::vector<uint32_t>& layers) {
                    return keepStaleLayers(db, layers);
                };
                return gds ? index.ImportGds(file, this, 0, ask, cancelled.get())
                           : index.ImportCif(file, this, 0, ask, cancelled.get());
            } catch (const std::exception& e) {
                ImportResult failed;
                failed.readError = e.what();
                return failed;
            } catch (...) {
                ImportResult failed;
                failed.readError = "unknown error";
                return failed;
            }
        },
        [this](const ImportResult& result) {
            refresh();
            reportImport(result);
        });
}

void ShapesManagerUI::reportImport(const ImportResult& r) {
    if (r.cancelled) {
        inform(Tr("导入已取消，数据库保持导入前的内容"));
        return;
    }
    QStringList lines;
    if (!r.readError.empty()) lines << QString::fromStdString(r.readError);
    for (const std::string& s : r.refusedSources) lines << QString::fromStdString(s);
    for (const std::string& s : r.uncuttableLayers)
        lines << Tr("图层号超出 0 到 254，无法切割：") + QString::fromStdString(s);
    for (const std::string& s : r.unsavedDatabases)
        lines << Tr("保存失败，数据库保持导入前的内容：") + QString::fromStdString(s);
    if (r.shapesRefused) lines << Tr("%1 个图形未能写入").arg(r.shapesRefused);
    if (r.shapesOutOfRange) lines << Tr("其中 %1 个图形的坐标超出可表示的范围").arg(r.shapesOutOfRange);
    if (r.referencesSkipped) lines << Tr("%1 个引用的单元不存在，未放置").arg(r.referencesSkipped);
    if (r.statementsIgnored) lines << Tr("%1 条 CIF 语句未被读取").arg(r.statementsIgnored);
    if (r.shapesOutsideSymbols) lines << Tr("%1 个图形在符号之外，未导入").arg(r.shapesOutsideSymbols);
    if (r.shapesOnNamedLayers) lines << Tr("%1 个图形的图层以名称命名，已归入图层 0").arg(r.shapesOnNamedLayers);
    for (const std::string& s : r.namedLayers) lines << Tr("CIF 图层 ") + QString::fromStdString(s);
    if (r.textsDropped) lines << Tr("%1 个 TEXT 元素未导入").arg(r.textsDropped);
    if (r.referencesCyclic) lines << Tr("%1 个引用形成循环，未放置").arg(r.referencesCyclic);
    if (r.arraysEmpty) lines << Tr("%1 个阵列引用的行列数小于 1，未放置").arg(r.arraysEmpty);
    if (r.datatypesMerged) lines << Tr("%1 个数据类型并入所在图层").arg(r.datatypesMerged);
    if (!r.indexError.empty()) lines << Tr("索引数据库无法写入：") + QString::fromStdString(r.indexError);
    // What was imported, per database and layer, and how the layers changed.
    QStringList done;
    for (const auto& [db, layers] : r.shapesPerLayer) {
        QStringList counts;
        for (const auto& [layer, rows] : layers) counts << Tr("图层 %1 共 %2 个图形").arg(layer).arg(rows);
        done << QString::fromStdString(db) + "：" + counts.join(QStringLiteral("，"));
    }
    for (const LayerChange& c : r.layerChanges) {
        QStringList parts;
        if (!c.added.empty()) parts << Tr("新增图层 %1").arg(LayerList(c.added));
        if (!c.removed.empty()) parts << Tr("已删除图层 %1").arg(LayerList(c.removed));
        if (!c.kept.empty()) parts << Tr("保留图层 %1（新文件中没有）").arg(LayerList(c.kept));
        done << QString::fromStdString(c.database) + "：" + parts.join(QStringLiteral("；"));
    }
    // The cuts of shapes the re-import changed or removed were removed with them.
    for (const auto& [db, layers] : r.staleCutLayers)
        done << QString::fromStdString(db) + "：" + Tr("已删除过期的切割结果：图层 %1").arg(LayerList(layers));
    if (!lines.isEmpty())
        warn(Tr("导入未完全成功：") + "\n" + (lines + done).join("\n"));
    else if (!done.isEmpty())
        inform(Tr("导入完成：") + "\n" + done.join("\n"));
    else
        warn(Tr("文件中没有可导入的图形"));
}

void ShapesManagerUI::on_convertImage_clicked() {
    if (busy) return;
    const DBIndexEntry* selected = selectedEntry();
    if (!selected) {
        warn(Tr("当前没有选中任何图形！"));
        return;
    }
    if (KindText(selected->desc.mType) != Tr("原始图形")) {
        warn(Tr("只有原始图形能够切割！"));
        return;
    }
    const DBIndexEntry entry = *selected;
    std::vector<ConvertJob> jobs;
    {
        ConvertParamWin dialog(QString::fromStdString(entry.baseName), QString::fromStdString(entry.Name), entry,
                               nullptr);
        PromptService::instance().execDialog(&dialog);
        if (!dialog.buildConvertJobs(jobs)) {
            inform(Tr("切割已取消！"));
            return;
        }
    }
    setBusy(true);
    const std::string databaseName = entry.Name;
    // Made here so that "取消" reaches it whenever it is pressed; it runs on the task's thread.
    auto batch = std::make_shared<ConvertBatch>(jobs, this, databaseName);
    batch->outsideQuestion = [this](uint64_t shapes) { return cutBeyondRegion(shapes); };
    batch->emptyQuestion = [this] { return cutEmptyRegion(); };
    beginProgress(Tr("图形转换可能需要一段时间，请耐心等待..."), [batch] { batch->Cancel(); });
    startTask<BatchResult>(
        [batch] {
            try {
                return batch->Run();
            } catch (const std::exception& e) {
                BatchResult failed;
                failed.exported.code = 1;
                JobResult job;
                job.code = 1;
                job.message = e.what();
                failed.jobs.push_back(job);
                return failed;
            } catch (...) {
                BatchResult failed;
                failed.exported.code = 1;
                return failed;
            }
        },
        [this](const BatchResult& result) {
            // The list shows the cut's results (or what a failed cut left) as soon as it ends.
            refresh();
            reportCut(result);
        });
}

QString ShapesManagerUI::CodeText(int32_t code) {
    switch (code) {
    case ZRErrConverter: return Tr("切割出错");
    case ZRErrInvalidArgument: return Tr("参数无效");
    case ZRErrDatabase: return Tr("数据库无法打开");
    case ZRErrLoadSpatialite:
    case ZRErrSpatialMetaData: return Tr("空间扩展无法加载");
    case ZRErrCreateTable:
    case ZRErrGeometryColumn:
    case ZRErrSpatialIndex:
    case ZRErrMainFieldTable: return Tr("数据表无法建立");
    case ZRErrPrepare: return Tr("数据库语句无法执行");
    case ZRErrInsert: return Tr("数据无法写入");
    case ZRErrStepRows: return Tr("数据读取中断");
    case ZRErrSave: return Tr("数据库无法保存（磁盘已满或不可写）");
    case ZRErrDropTable: return Tr("旧数据表无法删除");
    default:
        if (code >= ZRErrIntersections && code <= ZRErrSubFieldNumbers) return Tr("切割步骤失败（%1）").arg(code);
        return Tr("错误码 %1").arg(code);
    }
}

void ShapesManagerUI::reportCut(const BatchResult& r) {
    if (r.cancelled) {
        inform(r.emptyRegion ? Tr("切割区域内没有图形，保留上一次的切割结果") : Tr("切割已取消，保留上一次的切割结果"));
        return;
    }
    if (!r.refusal.empty()) {
        warn(QString::fromStdString(r.refusal));
        return;
    }
    QStringList lines;
    for (const JobResult& j : r.jobs) {
        if (j.code == 0 && !j.refused) continue;
        const QString reason = j.message.empty() ? CodeText(j.code)
                                                 : CodeText(j.code) + "：" + QString::fromStdString(j.message);
        lines << QString::fromStdString(j.job.sourceTable) + " -> " + QString::fromStdString(j.job.resultTable) + "：" +
                     reason;
    }
    if (!r.commitError.empty()) {
        // A failed save is said in full by its code; a failed statement adds the database's words.
        const QString detail = r.exported.code == ZRErrSave ? QString() : "（" + QString::fromStdString(r.commitError) + "）";
        lines << Tr("切割结果未能写入，数据库保持切割前的内容：") + CodeText(r.exported.code) + detail;
    } else if (r.exported.code != 0) {
        lines << Tr("导出失败：") + CodeText(r.exported.code);
    } else if (r.exported.figuresWritten == 0 || r.exported.figuresLeftOut > 0) {
        // An export that holds fewer figures than the cut made, or none, has still replaced the last one.
        const QString counts = Tr("导出 %1 个图形，%2 个图形无法导出")
                                   .arg(r.exported.figuresWritten)
                                   .arg(r.exported.figuresLeftOut);
        lines << (r.exported.figuresWritten == 0 ? Tr("导出结果为空：") + counts : counts);
        for (const LeftOutFigure& f : r.exported.leftOut)
            lines << Tr("无法导出：图层 %1 主场 (%2, %3) 子场 (%4, %5) 的图形，起点 (%6, %7) nm")
                         .arg(f.layerId)
                         .arg(f.mainCol)
                         .arg(f.mainRow)
                         .arg(f.subCol)
                         .arg(f.subRow)
                         .arg(QString::number(static_cast<double>(f.x) / 1000.0, 'f', 3))
                         .arg(QString::number(static_cast<double>(f.y) / 1000.0, 'f', 3));
        if (static_cast<size_t>(r.exported.figuresLeftOut) > r.exported.leftOut.size())
            lines << Tr("……另有 %1 个").arg(r.exported.figuresLeftOut - static_cast<int64_t>(r.exported.leftOut.size()));
    }
    QStringList counts;
    for (const auto& [layer, figures] : r.exported.figuresPerLayer) counts << Tr("图层 %1：%2 个图形").arg(layer).arg(figures);
    if (r.shapesOutside > 0) counts << Tr("%1 个图形超出切割区域，超出部分未导出").arg(r.shapesOutside);
    if (r.exported.piecesWithoutArea > 0)
        counts << Tr("%1 个碎片薄于 1 nm，在图形网格上没有面积，未写入").arg(r.exported.piecesWithoutArea);
    if (lines.isEmpty())
        inform(Tr("转换完成！") + "\n" + counts.join("\n"));
    else
        warn(Tr("转换未完全成功：") + "\n" + (lines + counts).join("\n"));
}
