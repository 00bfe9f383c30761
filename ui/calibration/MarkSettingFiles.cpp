/*
 * Keeps mark recognition settings on disk as JSON and gathers the images they name into one folder
 * per setting. Loading runs from the file's bytes through a parsed document to settingFromJson,
 * which fills in fallbacks instead of failing. Saving runs the other way: settingToJson first
 * calls importSettingFiles, so writing a setting can also assign an id, create a folder and copy
 * images. A stored path is therefore either a full path, recognised by its '/', or a bare name
 * that resolveSettingFilePath turns back into a path in the setting's folder. Apart from the id
 * generator and its lock, no state is kept between calls.
 */
#include "MarkSettingFiles.h"

#include "foundation/FileHelpers.h"
#include "savefile/OutputFile.h"
#include "savefile/SaveFile.h"

#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <random>

namespace fs = std::filesystem;
using Setting = MarkSettingFiles::Setting;

namespace {

// Larger settings files are refused as unparsable: a settings list is a few kilobytes.
constexpr qint64 kMaxSettingsFileBytes = 16 * 1024 * 1024;

// std::string holds UTF-8 throughout this code; these two convert at the border to Qt, so
// non-ASCII paths and names survive both ways.
QString Text(const std::string& utf8) { return QString::fromStdString(utf8); }
std::string Utf8(const QString& text) { return text.toStdString(); }

// The whole file, or nothing when it cannot be opened; a file above the limit reads as empty
// (which no JSON parser accepts).
std::optional<QByteArray> ReadSettingsFile(const std::string& path) {
    QFile file(Text(path));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Asking for one byte past the limit tells a file of exactly 16 MiB, which is accepted, from a
    // larger one, without loading the larger one whole.
    QByteArray bytes = file.read(kMaxSettingsFileBytes + 1);
    if (bytes.size() > kMaxSettingsFileBytes)
        bytes.clear();
    return bytes;
}

// *reason (when given): why the folder could not be made, for the user.
bool MakeFolder(const std::string& path, std::string* reason = nullptr) {
    // Two texts come back from the helper: why goes to the log, while reason is handed through for
    // the user.
    std::string why;
    if (Travine::MakeFolders(path, &why, reason))
        return true;
    qWarning().noquote() << QStringLiteral("无法创建文件夹") << Text(path) << Text(why);
    return false;
}

// Writes the document as indented UTF-8 through the save helper (temporary file, rename).
bool WriteSettingsFile(const std::string& path, const QJsonDocument& document, std::string* reason) {
    // The text needs a named variable: the string_view below points into its buffer, which must
    // live until the save returns.
    const QByteArray text = document.toJson(QJsonDocument::Indented);
    std::string why;
    if (!Travine::SaveWholeFile(path, std::string_view(text.constData(), size_t(text.size())), &why,
                                Travine::SaveSync::AtCommit, reason)) {
        qWarning().noquote() << QStringLiteral("无法写入文件") << Text(path) << Text(why);
        return false;
    }
    return true;
}

// Copies a file named by a full path into the setting's folder as base plus its extension and
// gives path that bare name; a bare name or a failed copy leaves path as it is.
void ImportFile(const std::string& folder, const char* base, std::string& path) {
    if (path.find('/') == std::string::npos)
        return;
    // The name is fixed per role, so "/data/a.png" with base "template" becomes "template.png",
    // and a later import with the same extension replaces the earlier file. An earlier file with
    // another extension stays in the folder.
    const std::string name = base + Travine::GetFileExtension(path);
    if (copyFile(path, folder + name))
        path = name;
}

int32_t WholeNumber(const QJsonValue& value) { return value.toInt(0); }

int32_t TruncatedNumber(const QJsonValue& value) {
    const double number = value.toDouble(0.0);
    if (!(number > std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    if (!(number < std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(number);
}

}  // namespace

namespace MarkSettingFiles {

// Nothing is validated here: the id and paths are taken as they stand, and the id is checked where
// a folder name is built from it.
Setting settingFromJson(const QJsonObject& object) {
    Setting setting;
    setting.uuid = Utf8(object.value(QStringLiteral("uuid")).toString());
    setting.m_strSettingName = Utf8(object.value(QStringLiteral("m_strSettingName")).toString());
    setting.m_bIsTemplate = object.value(QStringLiteral("m_bIsTemplate")).toBool(false);
    setting.m_strTemplateFilePath = Utf8(object.value(QStringLiteral("m_strTemplateFilePath")).toString());
    setting.m_dTemplateThreshold = object.value(QStringLiteral("m_dTemplateThreshold")).toDouble(0.0);
    // Files written before the floor existed keep the record's default.
    setting.m_dTemplateMinCorrelation = object.value(QStringLiteral("m_dTemplateMinCorrelation"))
                                            .toDouble(setting.m_dTemplateMinCorrelation);
    setting.m_bIsContour = object.value(QStringLiteral("m_bIsContour")).toBool(false);
    setting.m_iContourMinWidth = TruncatedNumber(object.value(QStringLiteral("m_iContourMinWidth")));
    setting.m_strTestPath = Utf8(object.value(QStringLiteral("m_strTestPath")).toString());
    setting.m_iBlurKernelSize = WholeNumber(object.value(QStringLiteral("m_iBlurKernelSize")));
    setting.m_dTemplateScale = object.value(QStringLiteral("m_dTemplateScale")).toDouble(0.0);
    setting.m_iContourType = WholeNumber(object.value(QStringLiteral("m_iContourType")));
    return setting;
}

QJsonObject settingToJson(Setting& setting) {
    // Has to run before the inserts, since it may rewrite the uuid and both paths that are stored
    // below.
    importSettingFiles(setting);
    QJsonObject object;
    object.insert(QStringLiteral("uuid"), Text(setting.uuid));
    object.insert(QStringLiteral("m_strSettingName"), Text(setting.m_strSettingName));
    object.insert(QStringLiteral("m_bIsTemplate"), setting.m_bIsTemplate);
    object.insert(QStringLiteral("m_strTemplateFilePath"), Text(setting.m_strTemplateFilePath));
    object.insert(QStringLiteral("m_dTemplateThreshold"), setting.m_dTemplateThreshold);
    object.insert(QStringLiteral("m_dTemplateMinCorrelation"), setting.m_dTemplateMinCorrelation);
    object.insert(QStringLiteral("m_bIsContour"), setting.m_bIsContour);
    object.insert(QStringLiteral("m_iContourMinWidth"), setting.m_iContourMinWidth);
    object.insert(QStringLiteral("m_strTestPath"), Text(setting.m_strTestPath));
    object.insert(QStringLiteral("m_iBlurKernelSize"), setting.m_iBlurKernelSize);
    object.insert(QStringLiteral("m_dTemplateScale"), setting.m_dTemplateScale);
    object.insert(QStringLiteral("m_iContourType"), setting.m_iContourType);
    return object;
}

void loadAllSettings(std::vector<Setting>& settings) {
    const std::optional<QByteArray> bytes = ReadSettingsFile(allSettingsFilePath());
    if (!bytes) {
        qDebug() << "Failed to open the file for reading.";
        return;
    }
    // An oversized file arrives here as empty bytes and so ends in the null-document branch, like
    // broken JSON.
    const QJsonDocument document = QJsonDocument::fromJson(*bytes);
    if (document.isNull()) {
        qDebug() << "Failed to create JSON document.";
        return;
    }
    if (!document.isArray()) {
        qDebug() << "JSON is not an object.";
        return;
    }
    // An element that is not an object converts to an empty one and still adds a blank setting, so
    // the number and order of records match the array.
    for (const QJsonValue& element : document.array())
        settings.push_back(settingFromJson(element.toObject()));
}

bool saveAllSettings(const std::vector<Setting>& settings, std::string* reason) {
    if (!MakeFolder(settingsDirectory(), reason))
        return false;
    QJsonArray array;
    for (const Setting& setting : settings) {
        // Since the caller's record stays without the id given to the copy, a setting with an
        // empty uuid gets a different id and folder on each save, until the caller imports it
        // itself.
        Setting copy = setting;
        array.append(settingToJson(copy));
    }
    return WriteSettingsFile(allSettingsFilePath(), QJsonDocument(array), reason);
}

bool loadCurrentSetting(Setting& setting) {
    const std::string path = currentSettingFilePath();
    const std::optional<QByteArray> bytes = ReadSettingsFile(path);
    if (!bytes) {
        qWarning().noquote() << QStringLiteral("无法打开文件：") + Text(path);
        return false;
    }
    const QJsonDocument document = QJsonDocument::fromJson(*bytes);
    if (document.isNull()) {
        qWarning().noquote() << QStringLiteral("JSON文档为空或格式错误");
        return false;
    }
    if (!document.isObject()) {
        qWarning().noquote() << QStringLiteral("JSON文档不是一个对象");
        return false;
    }
    // From here the caller's record is overwritten even if the result is false: "{}" gives a blank
    // record and false. The earlier returns leave it untouched.
    setting = settingFromJson(document.object());
    return !setting.m_strSettingName.empty();
}

bool saveCurrentSetting(Setting& setting, std::string* reason) {
    // Made before the import so that a failure here leaves setting unchanged and can fill reason,
    // which the import's own folder creation does not report.
    if (!MakeFolder(settingsDirectory(), reason))
        return false;
    // Changes to setting made by this import remain even when the write below fails.
    const QJsonObject object = settingToJson(setting);
    return WriteSettingsFile(currentSettingFilePath(), QJsonDocument(object), reason);
}

std::string newSettingId() {
    static std::mutex lock;
    // Initialising the static is thread-safe, but drawing from the generator changes its state,
    // hence the lock around the draw.
    static std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> digits(1000, 9999);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    int random = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        random = digits(generator);
    }
    // Second 1700000000 with 4821 gives "17000000004821". Being digits only, the id passes
    // isUsableSettingId. Ids from the same second differ just in the last four digits.
    return std::to_string(seconds) + std::to_string(random);
}

bool isUsableSettingId(const std::string& id) {
    if (id.empty())
        return false;
    // Explicit ranges keep the test independent of the locale. With '.' and '/' excluded, an id
    // such as ".." or "a/b" cannot lead out of the settings folder.
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::string resolveSettingFilePath(const Setting& setting, const std::string& name) {
    if (name.find('/') != std::string::npos || !isUsableSettingId(setting.uuid))
        return name;
    // With uuid "42", "template.png" becomes "42/template.png" under the settings folder, and an
    // empty name gives the folder "42/" itself.
    return settingsDirectory() + setting.uuid + "/" + name;
}

void importSettingFiles(Setting& setting) {
    if (setting.uuid.empty()) {
        setting.uuid = newSettingId();
    } else if (!isUsableSettingId(setting.uuid)) {
        const std::string id = newSettingId();
        qWarning().noquote() << "MarkSettingFiles::importSettingFiles: setting id" << Text(setting.uuid)
                             << "names no folder; new id" << Text(id);
        setting.uuid = id;
    }
    const std::string folder = settingsDirectory() + setting.uuid + "/";
    // On failure the new id is kept and full paths stay full, so resolveSettingFilePath still
    // returns them unchanged.
    if (!MakeFolder(folder))
        return;
    ImportFile(folder, "template", setting.m_strTemplateFilePath);
    ImportFile(folder, "test", setting.m_strTestPath);
}

// No separator is added, so GetAppDirectory must end in '/'. The result ends in '/' too, which the
// callers rely on when appending names.
std::string settingsDirectory() { return Travine::GetAppDirectory() + "Dest/Auto_Adjust/"; }

std::string allSettingsFilePath() {
    return settingsDirectory() + "auto_adjust_all_settings.json";
}

std::string currentSettingFilePath() {
    return settingsDirectory() + "auto_adjust_curr_setting.json";
}

}  // namespace MarkSettingFiles

bool copyFile(const std::string& source, const std::string& destination) {
    // Only regular files: a device or a pipe named in a settings file would never end.
    std::error_code error;
    // The type test comes first because merely opening a pipe can block; the temporary stream then
    // checks that the file can be read.
    if (!fs::is_regular_file(fs::path(source), error) || !std::ifstream(fs::path(source), std::ios::binary)) {
        std::cerr << "Could not open source file: " << source << std::endl;
        return false;
    }
    // Catches the same file reached through another spelling or a link. When the destination does
    // not exist yet, the call gives false through the error overload and copying goes on. For an
    // import, a full path already pointing at the target thus counts as success and is shortened
    // to the bare name.
    if (fs::equivalent(fs::path(source), fs::path(destination), error))
        return true;
    // The old destination stays whole until the complete copy replaces it.
    std::string why;
    // Affects the wording of the message alone; both cases return false.
    bool opened = false;
    if (!Travine::CopyFileOver(source, destination, &why, &opened)) {
        if (opened)
            std::cerr << "Could not copy to destination file: " << destination << " (" << why << ")" << std::endl;
        else
            std::cerr << "Could not open destination file: " << destination << std::endl;
        return false;
    }
    return true;
}
