#pragma once
// MarkSettingFiles: the files of the automatic mark recognition's settings (the records of
// STRUCT_MARK_AUTO_OPENCV_SETTING): reading and writing the two settings files, new ids, and
// importing the files a setting names into the setting's folder.
//
// Files, all under the program folder (GetAppDirectory), written <app> below:
//   <app>Dest/Auto_Adjust/auto_adjust_all_settings.json   every setting, a JSON array in list order
//   <app>Dest/Auto_Adjust/auto_adjust_curr_setting.json   the setting in use, one JSON object
//   <app>Dest/Auto_Adjust/<uuid>/                         the setting's folder ("template.<ext>",
//                                                         "test.<ext>", "test.bmp")
// A setting object has the twelve keys of the record. Reading is lenient: a key that is missing
// or of another type gives 0, false or an empty text (not the record's defaults), apart from
// "m_dTemplateMinCorrelation", which older files lack and which then keeps the record's
// default; the batch task file reads the same keys by its own rules. Settings files are written through a
// temporary file and a rename, so a failed write leaves the old file whole; files above 16 MiB
// are refused as unparsable. An id holding anything but ASCII letters, digits, '-' and '_' names
// no folder: bare names of such a setting stay unresolved and writing gives it a new id.
// Problems with the files are logged (qDebug / qWarning), never shown.

#include "jobs/MarkAutoOpenCVSetting.h"

#include <QJsonObject>

#include <string>
#include <vector>

namespace MarkSettingFiles {

using Setting = Travine::STRUCT_MARK_AUTO_OPENCV_SETTING;

// A record from one setting object by the lenient rules above; "m_iContourMinWidth" is any
// number truncated toward zero (clamped to the int32 range), "m_iBlurKernelSize" and
// "m_iContourType" must be whole numbers (7.5 reads 0).
Setting settingFromJson(const QJsonObject& object);
// Imports the setting's files first (importSettingFiles, which may change the id and the
// two paths of setting), then gives the object with the twelve keys.
QJsonObject settingToJson(Setting& setting);

// Appends the settings of the all-settings file to settings, in file order. A missing or
// unparsable file or a document that is no array adds nothing (logged at debug level).
void loadAllSettings(std::vector<Setting>& settings);
// Writes settings to the all-settings file as indented UTF-8 JSON. Each setting is written
// from a copy, so new ids and imported names reach the file but not settings. False (logged)
// when the folder or the file could not be written; the old file is then unchanged, and *reason
// (when given) says why for the user ("磁盘空间不足").
bool saveAllSettings(const std::vector<Setting>& settings, std::string* reason = nullptr);
// Reads the current-setting file into setting. True only when the file holds a JSON object
// and the setting read has a non-empty name; the record is filled from any object.
bool loadCurrentSetting(Setting& setting);
// Writes setting to the current-setting file; setting itself is imported (its
// id and paths may change). False (logged, *reason as above) when nothing could be written.
bool saveCurrentSetting(Setting& setting, std::string* reason = nullptr);

// A new id: the seconds since 1970-01-01 UTC followed by a number from 1000 to 9999 (one
// mt19937 for the process, seeded once from the random device).
std::string newSettingId();
// The path of a stored file name: a text holding '/' is a full path and is returned as it
// is; a bare name (also "") lies in the setting's folder when the setting has a usable id,
// and is returned unchanged otherwise.
std::string resolveSettingFilePath(const Setting& setting, const std::string& name);
// Gives the setting an id when it has none (or a new one, with a warning, when its id is not
// usable as a folder name), creates its folder, and copies a template or test image named by
// a full path into the folder as "template" or "test" plus the file's extension; the path
// becomes that bare name only when the copy succeeded.
void importSettingFiles(Setting& setting);
// True when id can name a folder: not empty, only ASCII letters, digits, '-' and '_'.
bool isUsableSettingId(const std::string& id);

// The folder of the settings files (<app>Dest/Auto_Adjust/) and the two files.
std::string settingsDirectory();
std::string allSettingsFilePath();
std::string currentSettingFilePath();

}  // namespace MarkSettingFiles


// Copies the file at source to destination (both UTF-8 paths) through the save helper: the
// destination is either as it was or a complete copy. A source that is no regular file or cannot
// be read or a destination that cannot be written gives false and a line on standard error; a
// copy onto the same file leaves it as it is and succeeds.
bool copyFile(const std::string& source, const std::string& destination);
