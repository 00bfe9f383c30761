/*
 * Keeps a store's task list on disk as JSON and appends its log lines to a text file, by default
 * in the same folder. A load builds a new list and hands it to the store only after the document
 * has passed its shape checks. A document that fails them leaves the store as it was and sets
 * m_bSetAsideBeforeSave, so that the next save renames the old file first. A save copies pending
 * preview images before it serialises, because the copies change the paths being written. The Read
 * helpers and the Object and Array helpers must use the same keys: a key changed on one side alone
 * comes back as a default with no error.
 */
#include "jobs/TrvTaskListFile.h"

#include "foundation/FileHelpers.h"
#include "savefile/SaveFileQt.h"
#include "shell/TRVTaskStore.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <QTextStream>

#include <cmath>
#include <limits>

using Travine::STRUCT_EXPOSURE_LAYER_UI_INFO;
using Travine::STRUCT_MARK_AUTO_OPENCV_SETTING;
using Travine::STRUCT_TASK_MARK;
using Travine::STRUCT_TRV_TASK_PARAM;

namespace {

// The length is passed along, so text holding a zero byte is converted whole instead of being cut
// there.
QString Text(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }
std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }

// ---- reading: a key of the wrong type gives the field's default ----

std::string ReadText(const QJsonObject& object, const char* key)
{
    // A missing key yields an undefined value, which is not a string either, so absent and wrongly
    // typed keys both end as empty text.
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? Utf8(value.toString()) : std::string();
}

// The fallback lets a caller pass the field's present value and so keep the struct's own default
// when the key is absent; without one the field becomes 0.
double ReadNumber(const QJsonObject& object, const char* key, double fallback = 0.0)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isDouble() ? value.toDouble() : fallback;
}

// A number truncated toward zero and held in the int32 range (3 and 3.0 both give 3).
int32_t ToInt(const QJsonValue& value, int32_t fallback = 0)
{
    if (!value.isDouble())
        return fallback;
    // Truncation comes before the range tests: 3.9 gives 3 and -3.9 gives -3.
    const double number = std::trunc(value.toDouble());
    // NaN compares false with both limits below, so without this test it would reach the cast,
    // whose result is undefined for it.
    if (std::isnan(number))
        return fallback;
    // Numbers at or past either limit are clamped, since casting a double that int32 cannot hold
    // is undefined behaviour. For example 3000000000 gives 2147483647.
    if (number <= double(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    if (number >= double(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    return int32_t(number);
}

int32_t ReadInt(const QJsonObject& object, const char* key, int32_t fallback = 0)
{
    return ToInt(object.value(QLatin1String(key)), fallback);
}

bool ReadBool(const QJsonObject& object, const char* key, bool fallback = false)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isBool() ? value.toBool() : fallback;
}

// toArray gives an empty array for a missing key or a value of another type, so the loops over the
// result simply run zero times.
QJsonArray ReadArray(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toArray();
}

// "r,g,b" (decimal, red first) into the kernel's colour: red in the lowest byte. Any other
// number of parts leaves the colour as it was.
void ReadColour(const QJsonObject& object, uint32_t& colour)
{
    // A missing or non-string colour becomes empty text, which splits into one empty part and not
    // three, so the colour the struct started with stays.
    const QStringList parts = object.value(QLatin1String("m_LayerColor")).toString().split(QLatin1Char(','));
    if (parts.size() != 3)
        return;
    // toInt gives 0 for a part that is not a number, and the mask keeps the low byte alone, so 300
    // becomes 44 and cannot spill into the next channel.
    const uint32_t red = uint32_t(parts[0].toInt(nullptr, 10)) & 0xFFu;
    const uint32_t green = uint32_t(parts[1].toInt(nullptr, 10)) & 0xFFu;
    const uint32_t blue = uint32_t(parts[2].toInt(nullptr, 10)) & 0xFFu;
    // "255,128,0" gives 255 + 128 * 256 + 0 = 33023, or 0x0080FF.
    colour = red | (green << 8) | (blue << 16);
}

// The inverse of ReadColour: 33023 gives "255,128,0". Bits above the lowest 24 are not written, so
// they do not survive a save and load.
QString ColourText(uint32_t colour)
{
    return QStringLiteral("%1,%2,%3").arg(colour & 0xFFu).arg((colour >> 8) & 0xFFu).arg((colour >> 16) & 0xFFu);
}

STRUCT_EXPOSURE_LAYER_UI_INFO ReadLayer(const QJsonObject& object)
{
    STRUCT_EXPOSURE_LAYER_UI_INFO layer;
    layer.m_bSelect = ReadBool(object, "m_bSelect");
    layer.m_iLayerID = ReadInt(object, "m_iLayerID");
    ReadColour(object, layer.m_LayerColor);
    layer.m_strFilePath = ReadText(object, "m_strFilePath");
    layer.m_strLayerName = ReadText(object, "m_strLayerName");
    return layer;
}

// An element that is not an object is read as an empty one and still adds a layer, with empty
// texts and id 0, so the count and order of the entries match the file.
std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> ReadLayers(const QJsonObject& object, const char* key)
{
    std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> layers;
    for (const QJsonValue element : ReadArray(object, key))
        layers.push_back(ReadLayer(element.toObject()));
    return layers;
}

// Goes through ToInt for each element: one that is not a number becomes 0 and is not skipped, so
// later ids keep their positions.
std::vector<int> ReadIds(const QJsonObject& object, const char* key)
{
    std::vector<int> ids;
    for (const QJsonValue element : ReadArray(object, key))
        ids.push_back(ToInt(element));
    return ids;
}

STRUCT_TASK_MARK ReadMark(const QJsonObject& object)
{
    STRUCT_TASK_MARK mark;
    mark.markUInNm = ReadNumber(object, "markUInNm");
    mark.markVInNm = ReadNumber(object, "markVInNm");
    mark.markWidth = ReadNumber(object, "markWidth");
    mark.markHeight = ReadNumber(object, "markHeight");
    // The id is kept as decimal text; a number or a non-numeric text gives 0.
    const QJsonValue id = object.value(QLatin1String("markid"));
    mark.markid = id.isString() ? id.toString().toInt(nullptr, 10) : 0;
    return mark;
}

STRUCT_MARK_AUTO_OPENCV_SETTING ReadSetting(const QJsonObject& object)
{
    STRUCT_MARK_AUTO_OPENCV_SETTING setting;
    setting.uuid = ReadText(object, "uuid");
    setting.m_strSettingName = ReadText(object, "m_strSettingName");
    setting.m_bIsTemplate = ReadBool(object, "m_bIsTemplate");
    // Fields read with their own present value as fallback keep the struct's default when the key
    // is missing; those read without one are set to 0, false or empty text.
    setting.m_dTemplateScale = ReadNumber(object, "m_dTemplateScale", setting.m_dTemplateScale);
    setting.m_strTemplateFilePath = ReadText(object, "m_strTemplateFilePath");
    setting.m_dTemplateThreshold = ReadNumber(object, "m_dTemplateThreshold");
    setting.m_dTemplateMinCorrelation =
        ReadNumber(object, "m_dTemplateMinCorrelation", setting.m_dTemplateMinCorrelation);
    setting.m_iBlurKernelSize = ReadInt(object, "m_iBlurKernelSize", setting.m_iBlurKernelSize);
    setting.m_bIsContour = ReadBool(object, "m_bIsContour");
    setting.m_iContourMinWidth = ReadInt(object, "m_iContourMinWidth");
    setting.m_iContourType = ReadInt(object, "m_iContourType", setting.m_iContourType);
    setting.m_strTestPath = ReadText(object, "m_strTestPath");
    return setting;
}

// The keys carry type prefixes that the struct's fields lack (m_dbAreaDose fills AreaDose), so
// renaming a field does not touch the file format, while changing a key here needs the same change
// in ExposureParamObject.
Travine::ExposureControlInfo ReadExposureParam(const QJsonObject& object)
{
    Travine::ExposureControlInfo info;
    info.WriteFieldSize = ReadNumber(object, "m_dbWriteFieldSize");
    info.MinStepSize = ReadNumber(object, "m_dbMinStepSize");
    info.BeamCurrent = ReadNumber(object, "m_dbBeamCurrent");
    info.AreaPixel = ReadInt(object, "m_iAreaPixel");
    info.AreaStepSize = ReadNumber(object, "m_dbAreaStepSize");
    info.AreaDwellTime = ReadNumber(object, "m_dbAreaDwellTime");
    info.AreaDose = ReadNumber(object, "m_dbAreaDose");
    info.AreaBeamSpeed = ReadNumber(object, "m_dbAreaBeamSpeed");
    info.LinePixel = ReadInt(object, "m_iLinePixel");
    info.LineStepSize = ReadNumber(object, "m_dbLineStepSize");
    info.LineDwellTime = ReadNumber(object, "m_dbLineDwellTime");
    info.LineDose = ReadNumber(object, "m_dbLineDose");
    info.LineBeamSpeed = ReadNumber(object, "m_dbLineBeamSpeed");
    info.DotDwellTime = ReadNumber(object, "m_dbDotDwellTime");
    info.DotDose = ReadNumber(object, "m_dbDotDose");
    return info;
}

STRUCT_TRV_TASK_PARAM ReadTask(const QJsonObject& object)
{
    STRUCT_TRV_TASK_PARAM task;
    task.m_strID = ReadText(object, "m_strID");
    task.m_strProjectName = ReadText(object, "m_strProjectName");
    task.m_strTRVFilePath = ReadText(object, "m_strTRVFilePath");
    task.m_strCellName = ReadText(object, "m_strCellName");
    task.m_strTaskType = ReadText(object, "m_strTaskType");
    task.m_iPassedTime = ReadInt(object, "m_iPassedTime");
    task.m_iAllTime = ReadInt(object, "m_iAllTime");
    task.m_sStatus = int16_t(ReadInt(object, "m_sStatus"));
    task.m_strGraphTransRule = ReadText(object, "m_strGraphTransRule");
    task.m_iStartX = ReadNumber(object, "m_iStartX");
    task.m_iStartY = ReadNumber(object, "m_iStartY");
    task.m_smImgs = ReadText(object, "m_smImgs");
    // The writer leaves this key out when the setting has no uuid; the task then keeps its
    // default-built setting, where reading an empty object would put 0 into several fields.
    const QJsonValue setting = object.value(QLatin1String("m_autoOpenCVSetting"));
    if (setting.isObject())
        task.m_autoOpenCVSetting = ReadSetting(setting.toObject());
    task.m_exposureLayers = ReadLayers(object, "m_exposureLayers");
    task.m_allLayers = ReadLayers(object, "m_allLayers");
    task.m_exposureLayerIds = ReadIds(object, "m_exposureLayerIds");
    task.m_markLayerIds = ReadIds(object, "m_markLayerIds");
    for (const QJsonValue element : ReadArray(object, "m_marks"))
        task.m_marks.push_back(ReadMark(element.toObject()));
    // Each path is wrapped in an object of its own under m_edfFilePath, not stored as a bare
    // string; a bare string here would read as an empty path.
    for (const QJsonValue element : ReadArray(object, "m_strEDFFiles"))
        task.m_strEDFFiles.push_back(ReadText(element.toObject(), "m_edfFilePath"));
    // Unlike the setting above, a missing object is still read, as an empty one, so each exposure
    // figure then becomes 0 whatever the struct's default is.
    task.m_exposureUIParam = ReadExposureParam(object.value(QLatin1String("m_exposureUIParam")).toObject());
    return task;
}

// ---- writing ----

QJsonObject LayerObject(const STRUCT_EXPOSURE_LAYER_UI_INFO& layer)
{
    QJsonObject object;
    object.insert(QStringLiteral("m_bSelect"), layer.m_bSelect);
    object.insert(QStringLiteral("m_iLayerID"), layer.m_iLayerID);
    object.insert(QStringLiteral("m_LayerColor"), ColourText(layer.m_LayerColor));
    object.insert(QStringLiteral("m_strFilePath"), Text(layer.m_strFilePath));
    object.insert(QStringLiteral("m_strLayerName"), Text(layer.m_strLayerName));
    return object;
}

QJsonArray LayerArray(const std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO>& layers)
{
    QJsonArray array;
    for (const STRUCT_EXPOSURE_LAYER_UI_INFO& layer : layers)
        array.append(LayerObject(layer));
    return array;
}

QJsonArray IdArray(const std::vector<int>& ids)
{
    QJsonArray array;
    for (int id : ids)
        array.append(id);
    return array;
}

QJsonObject SettingObject(const STRUCT_MARK_AUTO_OPENCV_SETTING& setting)
{
    QJsonObject object;
    object.insert(QStringLiteral("uuid"), Text(setting.uuid));
    object.insert(QStringLiteral("m_strSettingName"), Text(setting.m_strSettingName));
    object.insert(QStringLiteral("m_strTemplateFilePath"), Text(setting.m_strTemplateFilePath));
    object.insert(QStringLiteral("m_strTestPath"), Text(setting.m_strTestPath));
    object.insert(QStringLiteral("m_bIsTemplate"), setting.m_bIsTemplate);
    object.insert(QStringLiteral("m_bIsContour"), setting.m_bIsContour);
    object.insert(QStringLiteral("m_dTemplateThreshold"), setting.m_dTemplateThreshold);
    object.insert(QStringLiteral("m_dTemplateMinCorrelation"), setting.m_dTemplateMinCorrelation);
    object.insert(QStringLiteral("m_dTemplateScale"), setting.m_dTemplateScale);
    object.insert(QStringLiteral("m_iContourMinWidth"), setting.m_iContourMinWidth);
    object.insert(QStringLiteral("m_iBlurKernelSize"), setting.m_iBlurKernelSize);
    object.insert(QStringLiteral("m_iContourType"), setting.m_iContourType);
    return object;
}

QJsonObject ExposureParamObject(const Travine::ExposureControlInfo& info)
{
    QJsonObject object;
    object.insert(QStringLiteral("m_dbAreaBeamSpeed"), info.AreaBeamSpeed);
    object.insert(QStringLiteral("m_dbAreaDose"), info.AreaDose);
    object.insert(QStringLiteral("m_dbAreaDwellTime"), info.AreaDwellTime);
    object.insert(QStringLiteral("m_dbAreaStepSize"), info.AreaStepSize);
    object.insert(QStringLiteral("m_dbBeamCurrent"), info.BeamCurrent);
    object.insert(QStringLiteral("m_dbDotDose"), info.DotDose);
    object.insert(QStringLiteral("m_dbDotDwellTime"), info.DotDwellTime);
    object.insert(QStringLiteral("m_dbLineBeamSpeed"), info.LineBeamSpeed);
    object.insert(QStringLiteral("m_dbLineDose"), info.LineDose);
    object.insert(QStringLiteral("m_dbLineDwellTime"), info.LineDwellTime);
    object.insert(QStringLiteral("m_dbLineStepSize"), info.LineStepSize);
    object.insert(QStringLiteral("m_dbMinStepSize"), info.MinStepSize);
    object.insert(QStringLiteral("m_dbWriteFieldSize"), info.WriteFieldSize);
    object.insert(QStringLiteral("m_iAreaPixel"), info.AreaPixel);
    object.insert(QStringLiteral("m_iLinePixel"), info.LinePixel);
    return object;
}

QJsonObject TaskObject(const STRUCT_TRV_TASK_PARAM& task)
{
    // QJsonObject sorts its keys, so the order of these inserts does not affect the file.
    // m_strPendingImgs is not written: copyPendingImages must have turned it into m_smImgs before
    // this runs, or the pending images are missing from the file.
    QJsonObject object;
    object.insert(QStringLiteral("m_strID"), Text(task.m_strID));
    object.insert(QStringLiteral("m_strProjectName"), Text(task.m_strProjectName));
    object.insert(QStringLiteral("m_strTRVFilePath"), Text(task.m_strTRVFilePath));
    // An absent name reads back as empty text, so leaving the key out loses nothing.
    if (!task.m_strCellName.empty())
        object.insert(QStringLiteral("m_strCellName"), Text(task.m_strCellName));
    object.insert(QStringLiteral("m_strTaskType"), Text(task.m_strTaskType));
    object.insert(QStringLiteral("m_iPassedTime"), task.m_iPassedTime);
    object.insert(QStringLiteral("m_iAllTime"), task.m_iAllTime);
    object.insert(QStringLiteral("m_sStatus"), int(task.m_sStatus));
    object.insert(QStringLiteral("m_strGraphTransRule"), Text(task.m_strGraphTransRule));
    object.insert(QStringLiteral("m_iStartX"), task.m_iStartX);
    object.insert(QStringLiteral("m_iStartY"), task.m_iStartY);
    object.insert(QStringLiteral("m_smImgs"), Text(task.m_smImgs));
    // The uuid decides whether a setting counts as present. With an empty uuid the other fields
    // are dropped too, and the next load gives a default setting.
    if (!task.m_autoOpenCVSetting.uuid.empty())
        object.insert(QStringLiteral("m_autoOpenCVSetting"), SettingObject(task.m_autoOpenCVSetting));
    object.insert(QStringLiteral("m_exposureLayers"), LayerArray(task.m_exposureLayers));
    object.insert(QStringLiteral("m_allLayers"), LayerArray(task.m_allLayers));
    object.insert(QStringLiteral("m_exposureLayerIds"), IdArray(task.m_exposureLayerIds));
    object.insert(QStringLiteral("m_markLayerIds"), IdArray(task.m_markLayerIds));
    QJsonArray marks;
    for (const STRUCT_TASK_MARK& mark : task.m_marks) {
        QJsonObject item;
        item.insert(QStringLiteral("markUInNm"), mark.markUInNm);
        item.insert(QStringLiteral("markVInNm"), mark.markVInNm);
        item.insert(QStringLiteral("markWidth"), mark.markWidth);
        item.insert(QStringLiteral("markHeight"), mark.markHeight);
        // Written as text because ReadMark accepts the id as a string alone; a JSON number here
        // would come back as 0.
        item.insert(QStringLiteral("markid"), QString::number(mark.markid));
        marks.append(item);
    }
    object.insert(QStringLiteral("m_marks"), marks);
    QJsonArray edfFiles;
    for (const std::string& path : task.m_strEDFFiles)
        edfFiles.append(QJsonObject{{QStringLiteral("m_edfFilePath"), Text(path)}});
    object.insert(QStringLiteral("m_strEDFFiles"), edfFiles);
    object.insert(QStringLiteral("m_exposureUIParam"), ExposureParamObject(task.m_exposureUIParam));
    return object;
}

// A task id may name files only when it cannot leave the folder.
bool IsSafeId(const std::string& id)
{
    // Works on the UTF-8 bytes, so letters outside ASCII are refused along with '/', '\\', ':' and
    // '.', the characters needed for a path or for "..". An empty id passes.
    for (char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// Copies source over target: the target is either as it was or a whole copy.
bool CopyOver(const QString& source, const QString& target)
{
    // A missing source or a folder fails here without a message; the caller reports it together
    // with both paths.
    const QFileInfo from(source);
    if (!from.isFile())
        return false;
    // Canonical paths resolve links and "..", so the same file is recognised under two spellings
    // and is not copied onto itself. A target that does not exist yet has an empty canonical path,
    // which cannot equal that of the existing source.
    if (from.canonicalFilePath() == QFileInfo(target).canonicalFilePath())
        return true;  // already the copy
    QString why;
    if (Travine::CopyFileOver(source, target, &why))
        return true;
    qWarning().noquote() << why;
    return false;
}

// Derived from the list's own path, so the image copies and a newly named log stay beside
// taskList.json if that path changes.
QString TaskFolder() { return QFileInfo(TrvTaskListFile::taskListFilePath()).absolutePath(); }

}  // namespace

// The default clock is the local system time; m_clock supplies the stamps in the set-aside name,
// the log's file name and each log line.
TrvTaskListFile::TrvTaskListFile(TRVTaskStore& store, QObject* parent) : QObject(parent), m_store(store), m_clock([] { return QDateTime::currentDateTime(); })
{
    // The task record and its setting cross queued connections between the job windows.
    qRegisterMetaType<STRUCT_TRV_TASK_PARAM>("Travine::STRUCT_TRV_TASK_PARAM");
    qRegisterMetaType<STRUCT_MARK_AUTO_OPENCV_SETTING>("Travine::STRUCT_MARK_AUTO_OPENCV_SETTING");
}

QString TrvTaskListFile::taskListFilePath()
{
    // A trailing slash is dropped so that the join has exactly one: "/opt/app" and "/opt/app/"
    // both give "/opt/app/Dest/Task/taskList.json".
    QString folder = Text(Travine::GetAppDirectory());
    if (folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    return folder + QStringLiteral("/Dest/Task/taskList.json");
}

bool TrvTaskListFile::loadTaskList()
{
    const QString path = taskListFilePath();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << QStringLiteral("任务记录文件不存在：") + path;
        return false;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    // An empty file also gives a null document, so a list cut to zero length is treated as
    // damaged, not as a list without tasks.
    if (document.isNull()) {
        qWarning().noquote() << QStringLiteral("任务记录文件JSON文档为空或格式错误");
        // Only marked here, not renamed: the file stays in place until a save is about to replace
        // it.
        m_bSetAsideBeforeSave = true;
        return false;
    }
    if (!document.isObject()) {
        qWarning().noquote() << QStringLiteral("任务记录文件JSON文档不是一个对象");
        m_bSetAsideBeforeSave = true;
        return false;
    }
    // An object without m_tasks is accepted and gives an empty list; only a value of another type
    // under that key is refused.
    const QJsonObject root = document.object();
    // A task list of another kind is a damaged file, not an empty list: the first save would
    // overwrite every task in it.
    if (root.contains(QLatin1String("m_tasks")) && !root.value(QLatin1String("m_tasks")).isArray()) {
        qWarning().noquote() << QStringLiteral("任务记录文件的任务列表不是数组");
        m_bSetAsideBeforeSave = true;
        return false;
    }
    // Filled apart from the store and moved in at the end, so every early return above leaves the
    // store's previous tasks and totals untouched.
    std::vector<STRUCT_TRV_TASK_PARAM> tasks;
    for (const QJsonValue element : ReadArray(root, "m_tasks"))
        tasks.push_back(ReadTask(element.toObject()));
    m_store.m_tasks = std::move(tasks);
    m_store.m_iAllTime = ReadInt(root, "m_iAllTime");
    m_store.m_iCurrentIndex = ReadInt(root, "m_iCurrentIndex");
    m_store.m_iPassedTime = ReadInt(root, "m_iPassedTime");
    // A good load withdraws the mark an earlier failed load may have left; otherwise the next save
    // would rename a readable file.
    m_bSetAsideBeforeSave = false;
    return true;
}

// Turns a task's pending source images into the comma-joined m_smImgs. The index must be that of
// an existing task and the folder must already exist. A copy that fails is reported but does not
// fail the save.
void TrvTaskListFile::copyPendingImages(int taskIndex, const QString& folder)
{
    STRUCT_TRV_TASK_PARAM& task = m_store.m_tasks[size_t(taskIndex)];
    // Without this return, a task with nothing pending would have its m_smImgs from an earlier
    // save replaced by empty text.
    if (task.m_strPendingImgs.empty())
        return;
    // Checked once per task, since the id becomes part of each file name. With a refused id
    // nothing is copied and the source paths are kept instead.
    const bool safeId = IsSafeId(task.m_strID);
    if (!safeId)
        qWarning().noquote() << QStringLiteral("任务编号含有不允许的字符，预览图像不复制：") + Text(task.m_strID);
    QStringList paths;
    for (size_t n = 0; n < task.m_strPendingImgs.size(); ++n) {
        const QString source = Text(task.m_strPendingImgs[n]);
        // The position keeps one task's images apart: id "A1" gives "__A1__0.bmp", "__A1__1.bmp"
        // and so on.
        const QString target =
            folder + QStringLiteral("/__") + Text(task.m_strID) + QStringLiteral("__") + QString::number(n) + QStringLiteral(".bmp");
        if (safeId && CopyOver(source, target)) {
            paths << target;
        } else {
            // A refused id has already been reported once above, so only real copy failures are
            // reported per image.
            if (safeId)
                qWarning().noquote() << QStringLiteral("预览图像复制失败：") + source + QStringLiteral(" -> ") + target;
            // The source path takes the copy's place in the list, so the number and order of the
            // images stay the same.
            paths << source;
        }
    }
    task.m_smImgs = Utf8(paths.join(QLatin1Char(',')));
    // Cleared after failed copies as well: the source path then stands in m_smImgs and later saves
    // do not try the copy again.
    task.m_strPendingImgs.clear();
}

// Returns true only when the whole list was handed over and written. The reason is optional and is
// cleared first, so that text from an earlier call cannot be taken for this one's.
bool TrvTaskListFile::saveTaskList(QString* reason)
{
    if (reason)
        reason->clear();
    const QString path = taskListFilePath();
    const QString folder = TaskFolder();
    std::string folderError;
    std::string folderReason;
    // The folder comes first because the image copies go into it before the list does. A failure
    // here returns before any task is touched, so its images stay pending for the next save.
    if (!Travine::MakeFolders(folder.toStdString(), &folderError, &folderReason)) {
        qWarning().noquote() << QStringLiteral("无法打开文件") << path << QStringLiteral("进行写入")
                             << QString::fromStdString(folderError);
        if (reason)
            *reason = QString::fromStdString(folderReason);
        return false;
    }
    QJsonArray tasks;
    for (size_t i = 0; i < m_store.m_tasks.size(); ++i) {
        // Has to precede TaskObject, which reads m_smImgs. The change is made in the store itself,
        // so if the write below fails, the next save still has the new paths.
        copyPendingImages(int(i), folder);
        tasks.append(TaskObject(m_store.m_tasks[i]));
    }
    QJsonObject root;
    root.insert(QStringLiteral("m_tasks"), tasks);
    root.insert(QStringLiteral("m_iAllTime"), m_store.m_iAllTime);
    root.insert(QStringLiteral("m_iCurrentIndex"), m_store.m_iCurrentIndex);
    root.insert(QStringLiteral("m_iPassedTime"), m_store.m_iPassedTime);

    // The unreadable file that the load met is kept for the operator, not overwritten.
    if (m_bSetAsideBeforeSave && QFileInfo::exists(path)) {
        // The stamp goes after the full name, as in "taskList.json.bad-" followed by 14 digits, so
        // files set aside at different seconds get different names.
        const QString aside = path + QStringLiteral(".bad-") + m_clock().toString(QStringLiteral("yyyyMMddHHmmss"));
        // QFile::rename does not replace an existing file, so an earlier set-aside copy survives.
        // On failure the save stops before writing and the mark stays set, so the next save tries
        // the rename again.
        if (!QFile::rename(path, aside)) {
            qWarning().noquote() << QStringLiteral("无法保留无法读取的任务记录文件：") + path;
            return false;
        }
        qWarning().noquote() << QStringLiteral("无法读取的任务记录文件已改名为：") + aside;
    }
    // From here the path no longer names the unreadable file, whether it was renamed or had
    // already gone, so a retry after a failed write has nothing to set aside.
    m_bSetAsideBeforeSave = false;

    QString why;
    // Two texts come back on failure: why goes into the warning here, while reason is passed
    // straight on to the caller.
    if (!Travine::SaveWholeFile(path, QJsonDocument(root).toJson(QJsonDocument::Indented), &why, reason)) {
        qWarning().noquote() << QStringLiteral("无法打开文件") << path << QStringLiteral("进行写入") << why;
        return false;
    }
    return true;
}

// Adds one stamped line to the log and returns whether it went into the file, so a caller can tell
// a stored line from a lost one.
bool TrvTaskListFile::slotLog(QString aLog)
{
    // The name is made at the first line and kept in the store, so later lines go to the same file
    // although the clock moves on. A path already set in the store is used as it is.
    if (m_store.m_strLogPath.empty()) {
        m_store.m_strLogPath = Utf8(TaskFolder() + QStringLiteral("/task_log_") +
                                    m_clock().toString(QStringLiteral("yyyyMMddHHmmss")) + QStringLiteral(".log"));
    }
    const QString path = Text(m_store.m_strLogPath);
    // One entry is "[yyyy-MM-dd HH:mm:ss]" followed directly by the text and a newline; newlines
    // inside the text are kept, so an entry can span several lines.
    const QString line =
        QLatin1Char('[') + m_clock().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QLatin1Char(']') + aLog + QLatin1Char('\n');
    // Taken before the append, which may itself create the file; asked afterwards it could no
    // longer tell a new log from an old one.
    const bool existed = QFileInfo::exists(path);
    if (!existed)
        QDir().mkpath(QFileInfo(path).absolutePath());
    // Every write, the sync and the close are checked; a line that does not go in whole is cut
    // back out, so the log never ends in part of a line.
    QString why;
    // Set by the append to separate a file that could not be opened from one that opened but
    // failed in writing; the messages below depend on it.
    bool opened = false;
    const bool appended = Travine::AppendToFile(path, line.toUtf8(), &why, &opened);
    // A new log that cannot be created gives a debug message only and returns early, so the line
    // is not echoed. An existing log that cannot be opened falls through to the warning.
    if (!appended && !opened && !existed) {
        qDebug().noquote() << QStringLiteral("Error: Unable to open or create file");
        return false;
    }
    if (!appended)
        qWarning().noquote() << "TrvTaskListFile::slotLog"
                             << (opened ? QStringLiteral("写入文件失败,数据保存失败 ") : QStringLiteral("无法打开文件："))
                             << why;
    // Reached after a failed append too, so the text still shows in the debug output when the file
    // did not take it.
    qDebug().noquote() << aLog;
    return appended;
}
