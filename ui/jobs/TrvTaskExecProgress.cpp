/*
 * Shows the state of a batch run: the task table, elapsed and remaining time, two progress bars, a
 * log and a stack of layer images. The tasks belong to the sequencer's store, and a timer tick
 * rereads them, writing back only the current task's passed time and the store's two totals.
 * slotCurrentTaskStart clears the previous images; slotStartExposureOrOverLay loads the new ones
 * and sets m_bRefreshImages, from when ticks also reload images and trust the kernel's progress.
 * After slotStopTime the ticks go on until the run has really ended. The label maps point at
 * children of lbl_img, so labels and maps must be cleared together.
 */
#include "jobs/TrvTaskExecProgress.h"

#include "exposure/ExposureTimeCompute.h"
#include "interface/ExposureInterface.h"

#include "shell/TRVTaskHandle.h"
#include "shell/TRVTaskStore.h"

#include <QCloseEvent>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QStandardItemModel>
#include <QTableView>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

using Travine::STRUCT_TRV_TASK_PARAM;

namespace {

// 86,400,000 ms, which still fits a 32-bit int.
constexpr int kMsPerDay = 24 * 60 * 60 * 1000;
const char* const kAllFieldKey = "allFiledImg";
const char* const kOneFieldKey = "oneFiledImg";

QString Text(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// Index of the file name's first character in a path ('/' and '\\' separate folders).
size_t NameStart(const std::string& path)
{
    // A bare file name gives 0, which folderImagePath takes as "no folder known".
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? 0 : slash + 1;
}

// The path without the file name's extension (a leading dot is no extension).
std::string Stem(const std::string& path)
{
    const size_t name = NameStart(path);
    // The last dot may belong to a folder: in "a.b/c" the dot is at 1 and the name starts at 4, so
    // the path comes back unchanged. In "a/.edf" the dot is the name's first character and is kept
    // too.
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot <= name)
        return path;
    return path.substr(0, dot);
}

// A folder of that name does not count, and neither does an empty path, which the path builders
// below return when they have nothing to name.
bool FileExists(const std::string& path) { return !path.empty() && QFileInfo(Text(path)).isFile(); }

// Removes an image; one that is missing is fine, one that stays is noted and the run goes on.
void DeleteImage(const std::string& path)
{
    if (path.empty())
        return;
    const QString file = Text(path);
    if (!QFileInfo::exists(file))
        return;
    if (!QFile::remove(file))
        qDebug().noquote() << QStringLiteral("无法删除图像文件：") + file;
}

// Converting a double outside the int32_t range is undefined in C++, so both limits are tested
// before the cast. The fraction is dropped: 59.9 gives 59.
int32_t ClampToInt(double value)
{
    if (value >= double(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (value <= double(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return int32_t(value);
}

QLabel* NewCaption(const char* name, const char* text, QWidget* parent)
{
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setObjectName(QLatin1String(name));
    return label;
}

QLineEdit* NewValue(const char* name, const char* text, QWidget* parent)
{
    auto* edit = new QLineEdit(QString::fromUtf8(text), parent);
    edit->setObjectName(QLatin1String(name));
    return edit;
}

}  // namespace

// The sequencer must be set and must have a store, since the table and the figures are read from
// it before the constructor returns. buildForm comes first because it creates the labels and the
// model used below. The clock is a replaceable function that supplies both the elapsed time and
// the log's time stamps.
TrvTaskExecProgress::TrvTaskExecProgress(QWidget* parent, TRVTaskHandle* sequencer)
    : QWidget(parent), m_pSequencer(sequencer), m_clock([] { return QDateTime::currentDateTime(); })
{
    buildForm();
    lbl_img->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    lbl_overlay->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    lbl_img->setStyleSheet(QStringLiteral("border: 1px dotted black;"));
    lbl_overlay->setStyleSheet(QStringLiteral("background-color: transparent; opacity: 0.5;"));
    // Once it is a child of lbl_img its position is relative to that label, so (0, 0) lays it
    // exactly over the picture area.
    lbl_overlay->setParent(lbl_img);
    lbl_overlay->move(0, 0);
    refreshTaskTable();
    showFigures(false);
}

void TrvTaskExecProgress::buildForm()
{
    setObjectName(QStringLiteral("TrvTaskExecProgress"));
    setWindowTitle(QStringLiteral("任务进度"));
    resize(1042, 669);

    groupBoxProgressInfo = new QGroupBox(this);
    groupBoxProgressInfo->setObjectName(QStringLiteral("groupBoxProgressInfo"));
    groupBoxProgressInfo->setGeometry(9, 9, 471, 651);
    auto* column = new QVBoxLayout(groupBoxProgressInfo);
    auto* figures = new QGridLayout;
    figures->addWidget(NewCaption("lblAllCount", "总任务数", groupBoxProgressInfo), 0, 0);
    figures->addWidget(txtAllTaskCount = NewValue("txtAllTaskCount", "0", groupBoxProgressInfo), 0, 1);
    figures->addWidget(NewCaption("lblLeaveCount", "剩余任务数", groupBoxProgressInfo), 0, 2);
    figures->addWidget(txtLeaveTaskCount = NewValue("txtLeaveTaskCount", "0", groupBoxProgressInfo), 0, 3);
    figures->addWidget(NewCaption("lblAllTakeTime", "已耗时", groupBoxProgressInfo), 1, 0);
    figures->addWidget(txtAllTakeTime = NewValue("txtAllTakeTime", "", groupBoxProgressInfo), 1, 1);
    figures->addWidget(NewCaption("lblAllCount_4", "预计还将耗时", groupBoxProgressInfo), 1, 2);
    figures->addWidget(txtLeaveTime = NewValue("txtLeaveTime", "", groupBoxProgressInfo), 1, 3);
    column->addLayout(figures);

    tableViewLeaveTaskList = new QTableView(groupBoxProgressInfo);
    tableViewLeaveTaskList->setObjectName(QStringLiteral("tableViewLeaveTaskList"));
    m_pTaskModel = new QStandardItemModel(0, 4, this);
    m_pTaskModel->setHorizontalHeaderLabels(
        {QStringLiteral("任务编号"), QStringLiteral("项目名称"), QStringLiteral("任务类型"), QStringLiteral("任务状态")});
    tableViewLeaveTaskList->setModel(m_pTaskModel);
    tableViewLeaveTaskList->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    column->addWidget(tableViewLeaveTaskList);

    column->addWidget(NewCaption("label", "当前任务进度", groupBoxProgressInfo));
    progressBarCurrentTask = new QProgressBar(groupBoxProgressInfo);
    progressBarCurrentTask->setObjectName(QStringLiteral("progressBarCurrentTask"));
    progressBarCurrentTask->setRange(0, 100);
    progressBarCurrentTask->setValue(0);
    column->addWidget(progressBarCurrentTask);
    column->addWidget(NewCaption("label_2", "总体任务进度", groupBoxProgressInfo));
    progressBarAllTask = new QProgressBar(groupBoxProgressInfo);
    progressBarAllTask->setObjectName(QStringLiteral("progressBarAllTask"));
    progressBarAllTask->setRange(0, 100);
    progressBarAllTask->setValue(0);
    column->addWidget(progressBarAllTask);
    column->addWidget(NewCaption("label_3", "任务执行日志", groupBoxProgressInfo));
    txtLog = new QTextEdit(groupBoxProgressInfo);
    txtLog->setObjectName(QStringLiteral("txtLog"));
    column->addWidget(txtLog);

    groupBox = new QGroupBox(this);
    groupBox->setObjectName(QStringLiteral("groupBox"));
    groupBox->setGeometry(490, 9, 531, 531);
    // Both labels get the same rectangle; the constructor then moves the second one into the
    // first. The 512 x 512 size matters later, because overlay labels copy it and images are
    // scaled to it.
    for (QLabel** label : {&lbl_img, &lbl_overlay}) {
        *label = new QLabel(QStringLiteral("暂无图像"), groupBox);
        (*label)->setAlignment(Qt::AlignCenter);
        (*label)->setGeometry(9, 9, 512, 512);
    }
    lbl_img->setObjectName(QStringLiteral("lbl_img"));
    lbl_overlay->setObjectName(QStringLiteral("lbl_overlay"));
}

// Leading units that are zero are left out, and each part has at least two digits: 3725 gives
// "01时02分05秒", 65 gives "01分05秒" and 5 gives "05秒".
QString TrvTaskExecProgress::formatDuration(int seconds)
{
    const int h = seconds / 3600;
    const int m = (seconds % 3600) / 60;
    const int r = seconds % 60;
    auto two = [](int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); };
    if (h > 0)
        return QStringLiteral("%1时%2分%3秒").arg(two(h), two(m), two(r));
    if (m > 0)
        return QStringLiteral("%1分%2秒").arg(two(m), two(r));
    return QStringLiteral("%1秒").arg(two(r));
}

// There is no timer until slotStartTime has run once, hence the null test.
bool TrvTaskExecProgress::isTimerActive() const { return m_pTimer && m_pTimer->isActive(); }

// "d/a.edf" gives "d/a.bmp"; an empty path stays empty instead of becoming ".bmp".
std::string TrvTaskExecProgress::layerBmpPath(const std::string& edfPath)
{
    return edfPath.empty() ? std::string() : Stem(edfPath) + ".bmp";
}

// "d/a.edf" gives "d/a_tp.png". This image is deleted when the task starts and reloaded on ticks,
// unlike the BMP, which is loaded once.
std::string TrvTaskExecProgress::layerTpPath(const std::string& edfPath)
{
    return edfPath.empty() ? std::string() : Stem(edfPath) + "_tp.png";
}

// Builds the path in the folder of the current task's last layer: "d/a.edf" with "__field" gives
// "d/__field.png". The result is empty without a current task, without layers or when the layer
// path has no folder; DeleteImage, FileExists and showImageOnLabel all accept that as "no image".
std::string TrvTaskExecProgress::folderImagePath(const char* name) const
{
    const STRUCT_TRV_TASK_PARAM* task = m_pSequencer->currentTask();
    if (!task || task->m_exposureLayers.empty())
        return {};
    const std::string& edf = task->m_exposureLayers.back().m_strFilePath;
    const size_t nameStart = NameStart(edf);
    if (nameStart == 0)
        return {};
    return edf.substr(0, nameStart - 1) + "/" + name + ".png";
}

void TrvTaskExecProgress::refreshTaskTable()
{
    // The texts are indexed by the task's status value, so their order must match the status
    // constants. A status outside 0 to 3 shows an empty cell rather than reading past the array.
    static const char* const kStates[] = {"未开始", "进行中", "已完成", "异常"};
    const TRVTaskStore* store = m_pSequencer->taskStore();
    // The rows are rebuilt from the store each time instead of being updated, so a selection in
    // the table does not survive a tick. The model owns the items and frees them here.
    m_pTaskModel->removeRows(0, m_pTaskModel->rowCount());
    for (const STRUCT_TRV_TASK_PARAM& task : store->m_tasks) {
        const int status = task.m_sStatus;
        const QString state = status >= 0 && status < 4 ? QString::fromUtf8(kStates[status]) : QString();
        m_pTaskModel->appendRow({new QStandardItem(Text(task.m_strID)), new QStandardItem(Text(task.m_strProjectName)),
                                 new QStandardItem(Text(task.m_strTaskType)), new QStandardItem(state)});
    }
}

void TrvTaskExecProgress::onTimerTick()
{
    refreshTaskTable();
    // The figures are updated before the test for the end below, so the last tick still shows the
    // final state.
    showFigures(true);
    if (m_bRefreshImages)
        refreshTaskImages();
    // The timer stops itself here when no task is current, or when a requested stop has taken
    // effect.
    if (m_pTimer && (!m_pSequencer->currentTask() || stoppedRunEnded()))
        m_pTimer->stop();
}

// A change of the list is no tick: the table and figures follow it, but no time is added to a task
// and the store's totals stay as they are.
void TrvTaskExecProgress::slotTaskListChanged()
{
    refreshTaskTable();
    showFigures(false);
}

// Computes the figures afresh from the store. With tick set it also advances the running task's
// passed time and stores the totals; without it nothing outside the widgets changes.
void TrvTaskExecProgress::showFigures(bool tick)
{
    TRVTaskStore* store = m_pSequencer->taskStore();
    STRUCT_TRV_TASK_PARAM* current = m_pSequencer->currentTask();
    // Only a tick counts time, and only for the task under way: a halted or stopped one keeps its own.
    if (tick && current && current->m_sStatus == Travine::TRV_TASK_IN_PROGRESS) {
        // The start is a time of day: a task running across midnight counts on into the next day.
        int64_t elapsed = int64_t(m_clock().time().msecsSinceStartOfDay()) - m_pSequencer->startTime();
        // Both values are milliseconds since midnight. Start 23:59:50 (86,390,000) and now
        // 00:00:10 (10,000) differ by -86,380,000; adding a day gives 20,000, that is 20 s.
        if (elapsed < 0)
            elapsed += kMsPerDay;
        current->m_iPassedTime = int32_t(elapsed / 1000);
    }

    // The current task's share: the kernel's sub fields sent over those of its layers, once
    // its job has started (0 before; an estimate says nothing of what was written).
    double share = 0.0;
    // m_bRefreshImages doubles as the sign that the current task's job has started. Before that
    // the kernel's progress is not read and the share stays 0.
    if (current && m_bRefreshImages) {
        const Travine::ExposureProgress p = Travine::CTravineExposureInterface::GetInstance()->GetExposureProgress();
        // Without sub fields the share stays 0 and nothing is divided by zero. The field numbered
        // TXIndex is not counted as sent: 26 of 100 gives 0.25. The subtraction is done in signed
        // 64 bits, so index 0 gives -1 and is clamped to 0 instead of wrapping round.
        if (p.TXNum > 0)
            share = std::clamp(double(int64_t(p.TXIndex) - 1) / double(p.TXNum), 0.0, 1.0);
    }
    double planned = 0.0;
    double spent = 0.0;
    double left = 0.0;
    int done = 0;
    bool unknown = false;
    for (const STRUCT_TRV_TASK_PARAM& task : store->m_tasks) {
        switch (task.m_sStatus) {
        case Travine::TRV_TASK_NOT_STARTED:
            planned += task.m_iAllTime;
            left += task.m_iAllTime;
            break;
        case Travine::TRV_TASK_IN_PROGRESS:
            // A task that overruns its estimate counts with the time it has taken: an estimate of
            // 60 s with 75 s passed plans 75 s.
            planned += task.m_iAllTime < task.m_iPassedTime ? task.m_iPassedTime : task.m_iAllTime;
            spent += task.m_iPassedTime;
            // The rest follows from the share of fields sent, not from the clock: an estimate of
            // 200 s at share 0.25 leaves 150 s, however long the first quarter took.
            left += RemainingSeconds(task.m_iAllTime, share);
            break;
        case Travine::TRV_TASK_DONE:
            // A finished task counts with its real time; its estimate no longer matters.
            planned += task.m_iPassedTime;
            spent += task.m_iPassedTime;
            ++done;
            break;
        default:
            // A failed task took its time too: leaving it out made 已耗时 go back.
            planned += task.m_iPassedTime;
            spent += task.m_iPassedTime;
            break;
        }
        // A task still to run with an estimate of 0 leaves the time still needed unknown.
        unknown = unknown || (task.m_iAllTime <= 0 && (task.m_sStatus == Travine::TRV_TASK_NOT_STARTED ||
                                                       task.m_sStatus == Travine::TRV_TASK_IN_PROGRESS));
    }
    // Outside a tick nothing is kept: the list may still change before the run begins.
    const int64_t spentShown = std::max<int64_t>(m_iSpentShown, int64_t(spent));
    if (tick) {
        // Only ticks raise this mark, and the maximum above keeps the elapsed time shown from
        // going back when the sum over the tasks gets smaller, for example after the list has
        // changed.
        m_iSpentShown = spentShown;
        // The planned total is never stored below the time already spent.
        store->m_iAllTime = ClampToInt(std::max(planned, double(m_iSpentShown)));
        store->m_iPassedTime = ClampToInt(double(m_iSpentShown));
    }

    const int count = int(store->m_tasks.size());
    int toRun = 0;
    for (const STRUCT_TRV_TASK_PARAM& task : store->m_tasks)
        toRun += task.m_sStatus == Travine::TRV_TASK_NOT_STARTED || task.m_sStatus == Travine::TRV_TASK_IN_PROGRESS;
    txtAllTaskCount->setText(QString::number(count));
    txtLeaveTaskCount->setText(QString::number(toRun));
    txtAllTakeTime->setText(formatDuration(ClampToInt(double(spentShown))));
    txtLeaveTime->setText(unknown ? QString::fromUtf8(ExposureTimeCompute::kNoEstimate)
                                  : formatDuration(ClampToInt(left)));

    // Without a current task the current bar keeps its last value, unless every task is done,
    // which sets it to 100 below.
    int currentShare = 0;
    if (current) {
        currentShare = int(share * 100.0);
        progressBarCurrentTask->setValue(currentShare);
    }
    double whole = 100.0;
    // An empty list also gets here, since 0 == 0: both bars show 100 and the division by count in
    // the other branch is never reached with 0. With 1 of 3 tasks done and the current one at 50,
    // the whole is 33 + 16.67, shown as 49.
    if (done == count)
        progressBarCurrentTask->setValue(100);
    else
        whole = double(done * 100 / count) + double(currentShare) / count;
    progressBarAllTask->setValue(int(whole));
}

// A negative estimate counts as 0 and the share is held within 0 to 1, so the result is never
// negative.
double TrvTaskExecProgress::RemainingSeconds(double estimate, double share)
{
    return std::max(0.0, estimate) * (1.0 - std::clamp(share, 0.0, 1.0));
}

// Adds a label over the whole of lbl_img, looking like it. Later labels lie above earlier ones, so
// the order of the calls is the order of the image layers. lbl_img owns the label.
QLabel* TrvTaskExecProgress::createOverlayLabel()
{
    auto* label = new QLabel(lbl_img);
    label->move(0, 0);
    label->setText(lbl_img->text());
    label->setAlignment(lbl_img->alignment());
    label->setStyleSheet(lbl_img->styleSheet());
    label->setSizePolicy(lbl_img->sizePolicy());
    // The size must be set before an image is shown, because showImageOnLabel scales to it.
    label->setFixedSize(lbl_img->size());
    // A child added to a parent that is already visible stays hidden until it is shown explicitly.
    label->show();
    return label;
}

// Near-white pixels become transparent so that the images stacked below show through. The limit is
// strict and applies to all three channels: (251, 251, 251) disappears, (250, 255, 255) stays.
void TrvTaskExecProgress::showImageOnLabel(QLabel* label, const std::string& path)
{
    QImage image;
    if (path.empty() || !image.load(Text(path))) {
        // A missing or unreadable file clears the label, so a picture from an earlier load does
        // not stay on view.
        label->setPixmap(QPixmap());
        return;
    }
    // The loop below treats each row as QRgb values and writes alpha, so the image must have 32
    // bits per pixel and an alpha channel, whatever format the file has.
    image = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = row[x];
            if (qRed(pixel) > 250 && qGreen(pixel) > 250 && qBlue(pixel) > 250)
                row[x] = qRgba(0, 0, 0, 0);
        }
    }
    label->setPixmap(QPixmap::fromImage(image).scaled(label->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

// Prepares the picture area for the task that is now current. The flag is dropped first, so that
// ticks neither reload images nor read the kernel's progress until slotStartExposureOrOverLay sets
// it again.
void TrvTaskExecProgress::slotCurrentTaskStart()
{
    m_bRefreshImages = false;
    const STRUCT_TRV_TASK_PARAM* task = m_pSequencer->currentTask();
    if (task) {
        // The progress images left beside the EDF files by an earlier run are removed; otherwise
        // the next load would show them as the progress of this one.
        for (const Travine::STRUCT_EXPOSURE_LAYER_UI_INFO& layer : task->m_exposureLayers)
            DeleteImage(layerTpPath(layer.m_strFilePath));
    }
    DeleteImage(folderImagePath("__field"));
    DeleteImage(folderImagePath("__ALL_field"));

    // This deletes the overlay labels and lbl_overlay, which the constructor made a child of
    // lbl_img. Hence lbl_overlay is set to null and the four maps are emptied below: their
    // pointers would otherwise dangle.
    for (QWidget* child : lbl_img->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        delete child;
    lbl_overlay = nullptr;
    lbl_img->setText(QString());
    m_mapLayerBmpLabel.clear();
    m_mapAllFieldLabel.clear();
    m_mapOneFieldLabel.clear();
    m_mapLayerTpLabel.clear();

    if (!task || task->m_smImgs.empty())
        return;
    // m_smImgs is a comma-separated list of paths. Parts that name no existing file are skipped,
    // and the others are stacked in list order.
    for (const QString& part : Text(task->m_smImgs).split(QLatin1Char(','))) {
        const std::string path = part.toUtf8().toStdString();
        if (!FileExists(path))
            continue;
        showImageOnLabel(createOverlayLabel(), path);
    }
}

void TrvTaskExecProgress::slotStartExposureOrOverLay()
{
    // The images are loaded before ticks may refresh them. From the flag on, showFigures also
    // takes the current task's share from the kernel.
    loadTaskImages();
    m_bRefreshImages = true;
}

// Stacks, for each layer in order, its BMP and above it its "_tp" image, then the "__ALL_field"
// image on top. Only labels whose file exists are entered in the maps; refreshTaskImages creates
// its own label for a name it does not find there.
void TrvTaskExecProgress::loadTaskImages()
{
    if (const STRUCT_TRV_TASK_PARAM* task = m_pSequencer->currentTask()) {
        for (const Travine::STRUCT_EXPOSURE_LAYER_UI_INFO& layer : task->m_exposureLayers) {
            QLabel* bmpLabel = createOverlayLabel();
            const std::string bmp = layerBmpPath(layer.m_strFilePath);
            if (FileExists(bmp)) {
                m_mapLayerBmpLabel.emplace(layer.m_strLayerName, bmpLabel);
                showImageOnLabel(bmpLabel, bmp);
            }
            QLabel* tpLabel = createOverlayLabel();
            const std::string tp = layerTpPath(layer.m_strFilePath);
            if (FileExists(tp)) {
                m_mapLayerTpLabel.emplace(layer.m_strLayerName, tpLabel);
                showImageOnLabel(tpLabel, tp);
            }
        }
    }
    QLabel* allLabel = createOverlayLabel();
    const std::string all = folderImagePath("__ALL_field");
    if (FileExists(all)) {
        m_mapAllFieldLabel.emplace(kAllFieldKey, allLabel);
        showImageOnLabel(allLabel, all);
    }
}

// Reloads the changing images from disk on a tick, reusing the mapped labels so that the stack
// does not grow with every tick. The layers' BMP images are left alone.
void TrvTaskExecProgress::refreshTaskImages()
{
    if (const STRUCT_TRV_TASK_PARAM* task = m_pSequencer->currentTask()) {
        for (const Travine::STRUCT_EXPOSURE_LAYER_UI_INFO& layer : task->m_exposureLayers) {
            // operator[] enters a null pointer for a new name, and the reference lets the label
            // created below go straight into the map. Layers of the same name share one label,
            // which then shows the last one's image.
            QLabel*& label = m_mapLayerTpLabel[layer.m_strLayerName];
            if (!label)
                label = createOverlayLabel();
            showImageOnLabel(label, layerTpPath(layer.m_strFilePath));
        }
    }
    QLabel*& allLabel = m_mapAllFieldLabel[kAllFieldKey];
    if (!allLabel)
        allLabel = createOverlayLabel();
    showImageOnLabel(allLabel, folderImagePath("__ALL_field"));

    QLabel*& oneLabel = m_mapOneFieldLabel[kOneFieldKey];
    if (!oneLabel) {
        oneLabel = createOverlayLabel();
        showImageOnLabel(oneLabel, folderImagePath("__field"));
        // The effect is set once, when the label is created. At opacity 0.1 this image only tints
        // those below it; the label owns the effect, so both go together.
        auto* effect = new QGraphicsOpacityEffect(oneLabel);
        effect->setOpacity(0.1);
        oneLabel->setGraphicsEffect(effect);
    } else {
        showImageOnLabel(oneLabel, folderImagePath("__field"));
    }
}

void TrvTaskExecProgress::slotLog(QString aLog)
{
    // append already starts a new paragraph, so the leading line break leaves an empty line
    // between plain-text entries.
    const QString line = QStringLiteral("\n[") + m_clock().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QLatin1Char(']') + aLog;
    txtLog->append(line);
}

// Starts a run's ticks with both flags cleared, so a stop asked for in the previous run cannot end
// this one.
void TrvTaskExecProgress::slotStartTime()
{
    m_bRefreshImages = false;
    m_bStopping = false;
    if (m_pTimer) {
        m_pTimer->stop();
        // deleteLater leaves the old timer alive until control returns to the event loop, so this
        // also works when the call comes from within its own timeout.
        m_pTimer->deleteLater();
    }
    m_pTimer = new QTimer(this);
    // The interval is read only here; a later change of m_iTickInterval takes effect at the next
    // start.
    m_pTimer->setInterval(m_iTickInterval);
    connect(m_pTimer, &QTimer::timeout, this, &TrvTaskExecProgress::onTimerTick);
    m_pTimer->start();
}

// False as long as no stop was asked for, so a task that is merely loading or converting, with no
// job running yet, does not end the ticks.
bool TrvTaskExecProgress::stoppedRunEnded() const
{
    if (!m_bStopping)
        return false;
    const STRUCT_TRV_TASK_PARAM* current = m_pSequencer->currentTask();
    // Ended: the sequencer has recorded the task's end, or no job of it runs any more (a stop
    // during a load or a conversion ends no job).
    return !current || current->m_sStatus != Travine::TRV_TASK_IN_PROGRESS ||
           !Travine::CTravineExposureInterface::GetInstance()->IsExposureRunning();
}

void TrvTaskExecProgress::slotStopTime()
{
    // The flag must be set before the test, which is false without it. If the job still runs, the
    // timer is left on and onTimerTick stops it once the end is seen, so the figures keep up until
    // then.
    m_bStopping = true;
    if (m_pTimer && stoppedRunEnded())
        m_pTimer->stop();
}

void TrvTaskExecProgress::closeEvent(QCloseEvent* event)
{
    // The owner is told before the close is accepted. The window does not refuse to close, even
    // during a run.
    emit sigClose();
    event->accept();
}
