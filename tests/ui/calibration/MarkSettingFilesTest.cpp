// The mark-recognition settings files on a temporary program folder: reading the list and the
// setting in use, the lenient key rules, importing chosen files into a setting's folder, ids,
// copying, and what bad ids and unwritable places do.
#include "MarkSettingTestSupport.h"
#include "support/FullDisk.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaType>
#include <QSignalSpy>
#include <QVariant>

#include <chrono>
#include <limits>
#include <optional>
#include <regex>

namespace {

using namespace marktest;
using Setting = Travine::STRUCT_MARK_AUTO_OPENCV_SETTING;
using travine::test::ReadFile;

// Drives the panel and MarkSettingFiles against real files in a per-test folder and checks three
// things: the records, the files on disk and the logged text. Cases place a file, load or save,
// then compare whole Setting values built by the two builders Zeros and Full. Round trips read
// back through a second record or a fresh OpenPanel, so the result comes from the file and not
// from memory. Where a table loop reuses one folder, it clears the settings folder before each
// round. Captured standard error has to be collected before the next capture starts.
QJsonObject Object(const char* json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }

// What reading yields when no key is usable. It differs from a default Setting, whose scale is
// 1.0, blur size 5 and contour type 1, so those three must be zeroed by hand.
Setting Zeros() {
    Setting s;
    s.m_dTemplateScale = 0.0;
    s.m_iBlurKernelSize = 0;
    s.m_iContourType = 0;
    return s;
}

// Gives the fields values unlike their defaults (scale 0.5 against 1.0, blur 7 against 5, contour
// type 2 against 1), so a key lost on the way to or from the file makes the comparison fail.
Setting Full(const std::string& id, const std::string& name) {
    Setting s;
    s.uuid = id;
    s.m_strSettingName = name;
    s.m_bIsTemplate = true;
    s.m_dTemplateScale = 0.5;
    s.m_strTemplateFilePath = "template.png";
    s.m_dTemplateThreshold = 0.95;
    s.m_iBlurKernelSize = 7;
    s.m_bIsContour = true;
    s.m_iContourMinWidth = 5;
    s.m_iContourType = 2;
    s.m_strTestPath = "test.bmp";
    return s;
}

// The JSON twin of Full("17000000001234", "识别标记配置1"); the two must be changed together. The extra
// key "other" shows that unknown keys are ignored.
const char* kFullObject = R"({"uuid": "17000000001234", "m_strSettingName": "识别标记配置1", "m_bIsTemplate": true,
    "m_dTemplateScale": 0.5, "m_strTemplateFilePath": "template.png", "m_dTemplateThreshold": 0.95,
    "m_iBlurKernelSize": 7, "m_bIsContour": true, "m_iContourMinWidth": 5, "m_iContourType": 2,
    "m_strTestPath": "test.bmp", "other": 1})";

class MarkSettingFilesTest : public ProgramFolderTest {
protected:
    // Writes into the folder that settingsDir() names, so the loaders find the file under its
    // usual name.
    fs::path writeSettings(const std::string& name, const std::string& text) {
        return dir().writeFile("Dest/Auto_Adjust/" + name, text);
    }
    // A file outside the settings folder to choose as a template or test image.
    std::string chosenFile(const std::string& name, const std::string& bytes) {
        // Returns the full path. Its slashes are what make a save treat it as a file to import,
        // where a bare name counts as already stored.
        return dir().writeFile("chosen/" + name, bytes).string();
    }
};

TEST_F(MarkSettingFilesTest, AllSettingsFileIsReadAsAnArrayOfSettingObjects) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nothing: no file at all
        // Null means the case makes no claim about the log.
        const char* logged;
        std::vector<Setting> settings;
    };
    // Trailing spaces are legal JSON, so this text would parse as a one-entry array; only its
    // length, just over 16 MiB, makes it fail.
    std::string huge = std::string("[") + kFullObject + "]";
    huge.append(16 * 1024 * 1024, ' ');
    const std::vector<Case> cases = {
        {"no file", std::nullopt, "Failed to open the file for reading.", {}},
        {"empty file", "", "Failed to create JSON document.", {}},
        {"broken text", "[{\"uuid\": ", "Failed to create JSON document.", {}},
        {"single object", kFullObject, "JSON is not an object.", {}},
        {"over 16 MiB", huge, "Failed to create JSON document.", {}},
        {"array with a non-object", std::string("[") + kFullObject + ", 5, []]", nullptr,
         {Full("17000000001234", "识别标记配置1"), Zeros(), Zeros()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case wrote, or "no file" and later cases could read a stale
        // list.
        fs::remove_all(settingsDir());
        if (c.file)
            writeSettings("auto_adjust_all_settings.json", *c.file);
        OpenPanel panel;
        // An entry already in the list shows that loading appends: it must stay first after a good
        // file and be the only entry after a failed one.
        panel.m_settings.push_back(Full("kept", "before"));
        MessageLog log;
        panel.loadAllSettings();
        if (c.logged) {
            EXPECT_TRUE(log.has(c.logged));
        }
        // For the mixed array this gives four entries: the kept one, the full one, and one zero
        // record each for 5 and [], as elements that are not objects are not skipped.
        std::vector<Setting> expected{Full("kept", "before")};
        expected.insert(expected.end(), c.settings.begin(), c.settings.end());
        EXPECT_EQ(panel.m_settings, expected);
    }
}

// Covers the per-key fallback: a key that is absent or has the wrong JSON type reads as zero,
// false or empty text, without rejecting the object.
TEST_F(MarkSettingFilesTest, MissingOrMistypedKeysReadAsZeroAndNumbersByTheirOwnRules) {
    EXPECT_EQ(MarkSettingFiles::settingFromJson(QJsonObject()), Zeros());
    EXPECT_EQ(MarkSettingFiles::settingFromJson(Object(kFullObject)), Full("17000000001234", "识别标记配置1"));

    struct Case {
        const char* json;
        int32_t minWidth, blur, type;
    };
    // The width is cut toward zero and clamped: 7.9 gives 7, -7.9 gives -7, 1e20 gives the int32
    // maximum. Blur size and contour type accept only whole numbers that fit: 7.5 and 1e20 give 0,
    // while 1.0 gives 1. Numbers in quotes give 0 for all three.
    const Case cases[] = {
        {R"({"m_iContourMinWidth": 7.9, "m_iBlurKernelSize": 7.5, "m_iContourType": 2.5})", 7, 0, 0},
        {R"({"m_iContourMinWidth": -7.9, "m_iBlurKernelSize": -3, "m_iContourType": 1.0})", -7, -3, 1},
        {R"({"m_iContourMinWidth": 1e20, "m_iBlurKernelSize": 1e20, "m_iContourType": "2"})",
         std::numeric_limits<int32_t>::max(), 0, 0},
        {R"({"m_iContourMinWidth": "7", "m_iBlurKernelSize": true, "m_iContourType": null})", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const Setting s = MarkSettingFiles::settingFromJson(Object(c.json));
        EXPECT_EQ(s.m_iContourMinWidth, c.minWidth);
        EXPECT_EQ(s.m_iBlurKernelSize, c.blur);
        EXPECT_EQ(s.m_iContourType, c.type);
        // The scale key is absent from every case, so this must be 0.0 and not the record's
        // default of 1.0.
        EXPECT_EQ(s.m_dTemplateScale, 0.0);
    }
    // No conversion between types takes place: the number 5 is not an id, "true" and 1 are not
    // booleans, and "0.9" is not a threshold.
    const Setting mistyped = MarkSettingFiles::settingFromJson(
        Object(R"({"uuid": 5, "m_bIsTemplate": "true", "m_dTemplateThreshold": "0.9", "m_bIsContour": 1})"));
    EXPECT_EQ(mistyped, Zeros());
}

TEST_F(MarkSettingFilesTest, CurrentSettingIsTrueOnlyForANamedObject) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        bool result;
        const char* warning;
        std::optional<Setting> record;  // nothing: left as passed
    };
    // Expected for the empty-name case: the call returns false, yet the record has been filled
    // from the file. A false result therefore does not mean the record is untouched.
    Setting unnamed = Full("17000000001234", "");
    const std::vector<Case> cases = {
        {"no file", std::nullopt, false, "无法打开文件：", std::nullopt},
        {"empty file", "", false, "JSON文档为空或格式错误", std::nullopt},
        {"array", "[]", false, "JSON文档不是一个对象", std::nullopt},
        {"named object", kFullObject, true, nullptr, Full("17000000001234", "识别标记配置1")},
        {"empty name",
         R"({"uuid": "17000000001234", "m_strSettingName": "", "m_bIsTemplate": true, "m_dTemplateScale": 0.5,
            "m_strTemplateFilePath": "template.png", "m_dTemplateThreshold": 0.95, "m_iBlurKernelSize": 7,
            "m_bIsContour": true, "m_iContourMinWidth": 5, "m_iContourType": 2, "m_strTestPath": "test.bmp"})",
         false, nullptr, unnamed},
        {"no name key", R"({"uuid": "abc", "m_iContourType": 1})", false, nullptr, [] {
             // Without a name key the result is false too, but the two keys present are still read
             // and the rest become zero.
             Setting s = Zeros();
             s.uuid = "abc";
             s.m_iContourType = 1;
             return s;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(settingsDir());
        if (c.file)
            writeSettings("auto_adjust_curr_setting.json", *c.file);
        // A recognisable earlier value, so the unreadable, empty and array cases can prove that
        // they leave the caller's record alone.
        Setting record = Full("old", "old");
        MessageLog log;
        EXPECT_EQ(MarkSettingFiles::loadCurrentSetting(record), c.result);
        if (c.warning) {
            EXPECT_TRUE(log.has(QString::fromUtf8(c.warning)));
        }
        EXPECT_EQ(record, c.record.value_or(Full("old", "old")));
    }
}

TEST_F(MarkSettingFilesTest, NewIdsAreTenDigitsOfTimeAndFourFrom1000To9999) {
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // The first digit of the last four may not be 0, which gives the range 1000 to 9999 and a
    // fixed length of 14.
    const std::regex shape("[0-9]{10}[1-9][0-9]{3}");
    // Repeated because the last four digits may vary between calls, and a single id could match by
    // luck. Uniqueness is not checked here.
    for (int i = 0; i < 200; ++i) {
        // The clock is read on both sides of the call because the second may turn over in between;
        // comparing with one reading would fail now and then.
        const long long before = now();
        const std::string id = MarkSettingFiles::newSettingId();
        const long long after = now();
        // Must stop the test on a mismatch, since the next line cuts out and converts the first
        // ten characters.
        ASSERT_TRUE(std::regex_match(id, shape)) << id;
        const long long seconds = std::stoll(id.substr(0, 10));
        EXPECT_GE(seconds, before);
        EXPECT_LE(seconds, after);
    }
}

TEST_F(MarkSettingFilesTest, StoredNamesResolveInTheSettingsFolderUnlessFullOrWithoutUsableId) {
    const std::string folder = settingsDir().string() + "/";
    Setting withId;
    withId.uuid = "17000000001234";
    Setting badId;
    badId.uuid = "../../etc";
    struct Case {
        // A reference, so the Setting{} written in the table lives only because brace
        // initialisation of a plain array extends its life. Turning the table into a std::vector
        // would leave this dangling; hold a copy in that case.
        const Setting& setting;
        std::string name, expected;
    };
    // A forward slash anywhere marks a path that is returned unchanged, even the relative
    // "rel/t.png". Backslashes do not count, so "C:\\marks\\t.png" is joined to the folder like a
    // bare name. With an empty or unusable id there is no folder to join, and the name comes back
    // as given.
    const Case cases[] = {
        {withId, "template.png", folder + "17000000001234/template.png"},
        {withId, "", folder + "17000000001234/"},
        {withId, "C:\\marks\\t.png", folder + "17000000001234/C:\\marks\\t.png"},
        {withId, "/data/t.png", "/data/t.png"},
        {withId, "rel/t.png", "rel/t.png"},
        {Setting{}, "template.png", "template.png"},
        {badId, "template.png", "template.png"},
        {badId, "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MarkSettingFiles::resolveSettingFilePath(c.setting, c.name), c.expected) << c.name;
}

TEST_F(MarkSettingFilesTest, WritingImportsChosenFilesIntoTheSettingsFolder) {
    // The explicit length 7 keeps the zero byte and the two bytes after it; without it the string
    // would end at "PNG". The name has a space and no extension, so the import must be called
    // plain "template".
    const std::string plain = chosenFile("标记 一", std::string("\x89PNG\0\r\n", 7) + "pixels");
    // Two dots and capitals: only the last extension is kept, with its case, which gives
    // "test.PNG".
    const std::string png = chosenFile("扫描.v2.PNG", "scan bytes");

    OpenPanel panel;
    // The empty id makes the save generate one, and the record in the panel is updated in place
    // with that id and the stored names.
    panel.m_setting = Full("", "标记");
    panel.m_setting.m_strTemplateFilePath = plain;
    panel.m_setting.m_strTestPath = png;
    ASSERT_TRUE(panel.saveCurrentSetting());

    const Setting& s = panel.m_setting;
    ASSERT_TRUE(std::regex_match(s.uuid, std::regex("[0-9]{14}"))) << s.uuid;
    EXPECT_EQ(s.m_strTemplateFilePath, "template");
    EXPECT_EQ(s.m_strTestPath, "test.PNG");
    const fs::path folder = settingsDir() / s.uuid;
    EXPECT_EQ(ReadFile(folder / "template"), ReadFile(plain));
    EXPECT_EQ(ReadFile(folder / "test.PNG"), "scan bytes");
    // Closes the loop: the bare name left by the import resolves to the file that was copied.
    EXPECT_EQ(MarkSettingFiles::resolveSettingFilePath(s, s.m_strTestPath), (folder / "test.PNG").string());

    // The file holds the imported setting and reads back as it.
    Setting read;
    EXPECT_TRUE(MarkSettingFiles::loadCurrentSetting(read));
    EXPECT_EQ(read, s);

    // Choosing the imported file itself again leaves it whole.
    const std::string own = (folder / "template").string();
    // Source and destination are now the same file, so opening the destination for writing first
    // would empty it before it was read.
    panel.m_setting.m_strTemplateFilePath = own;
    ASSERT_TRUE(panel.saveCurrentSetting());
    EXPECT_EQ(panel.m_setting.m_strTemplateFilePath, "template");
    EXPECT_EQ(ReadFile(own), ReadFile(plain));

    // A chosen file that is gone keeps its full path.
    panel.m_setting.m_strTestPath = root().string() + "/chosen/gone.bmp";
    // The failed copy is reported on standard error, but the save still succeeds, because one
    // missing image must not lose the other values.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(panel.saveCurrentSetting());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not open source file: "), std::string::npos);
    EXPECT_EQ(panel.m_setting.m_strTestPath, root().string() + "/chosen/gone.bmp");
}

TEST_F(MarkSettingFilesTest, TheListIsWrittenFromCopiesAndReadsBackTheSame) {
    const std::string png = chosenFile("a.png", "png bytes");
    OpenPanel panel;
    // The first entry has an id and bare names, so nothing needs importing; the second needs both
    // a new id and an import of its template.
    panel.m_settings = {Full("17000000001234", "第一 ü"), Full("", "second")};
    panel.m_settings[1].m_strTemplateFilePath = png;
    // Fifteen significant digits check that the threshold is not shortened when written as text.
    panel.m_settings[1].m_dTemplateThreshold = 0.123456789012345;
    ASSERT_TRUE(panel.saveAllSettings());

    // The list keeps the empty id and the full path; the file holds the new id and the bare name.
    EXPECT_EQ(panel.m_settings[1].uuid, "");
    EXPECT_EQ(panel.m_settings[1].m_strTemplateFilePath, png);
    const std::string text = ReadFile(settingsDir() / "auto_adjust_all_settings.json");
    // Pins the layout as well as the content: the key is indented by eight spaces on its own line,
    // and the name is stored as readable UTF-8, not as escapes.
    EXPECT_NE(text.find("\n        \"m_strSettingName\": \"第一 ü\""), std::string::npos) << text;

    OpenPanel reader;
    reader.loadAllSettings();
    ASSERT_EQ(reader.m_settings.size(), 2u);
    EXPECT_EQ(reader.m_settings[0], panel.m_settings[0]);
    Setting second = panel.m_settings[1];
    // The new id exists only in the file, so it is taken from the reader before the rest of the
    // record is compared.
    second.uuid = reader.m_settings[1].uuid;
    second.m_strTemplateFilePath = "template.png";
    EXPECT_EQ(reader.m_settings[1], second);
    EXPECT_TRUE(std::regex_match(second.uuid, std::regex("[0-9]{14}")));
    EXPECT_EQ(ReadFile(settingsDir() / second.uuid / "template.png"), "png bytes");
    // The setting's folder is made even though this entry had no file to import.
    EXPECT_TRUE(fs::is_directory(settingsDir() / "17000000001234"));
}

TEST_F(MarkSettingFilesTest, AnIdThatNamesNoFolderIsReplacedWhenWritten) {
    writeSettings("auto_adjust_all_settings.json",
                  R"([{"uuid": "../../escape", "m_strSettingName": "bad", "m_strTemplateFilePath": "template.png"}])");
    const std::string png = chosenFile("t.png", "png");
    OpenPanel panel;
    panel.loadAllSettings();
    ASSERT_EQ(panel.m_settings.size(), 1u);
    // The id is loaded as it stands and only replaced on a save; until then, names are not joined
    // to it.
    EXPECT_EQ(MarkSettingFiles::resolveSettingFilePath(panel.m_settings[0], "template.png"), "template.png");

    panel.m_setting = panel.m_settings[0];
    panel.m_setting.m_strTestPath = png;
    MessageLog log;
    ASSERT_TRUE(panel.saveCurrentSetting());
    // The replacement of the id is logged, not silent.
    EXPECT_TRUE(log.has("names no folder"));
    EXPECT_TRUE(MarkSettingFiles::isUsableSettingId(panel.m_setting.uuid)) << panel.m_setting.uuid;
    // From Dest/Auto_Adjust, "../../escape" would land directly in the root; the next check covers
    // one level less.
    EXPECT_FALSE(fs::exists(root() / "escape"));
    EXPECT_FALSE(fs::exists(root() / "Dest" / "escape"));
    EXPECT_TRUE(fs::exists(settingsDir() / panel.m_setting.uuid / "test.png"));
}

TEST_F(MarkSettingFilesTest, UnwritablePlacesAreLoggedAndLeaveTheFilesAsTheyWere) {
    {
        SCOPED_TRACE("a setting's folder cannot be made: written with the full path kept");
        const std::string png = chosenFile("t.png", "png");
        // A plain file holding the id's name stops the folder from being created.
        dir().writeFile("Dest/Auto_Adjust/17000000001234", "a file where the folder would be");
        OpenPanel panel;
        panel.m_settings = {Full("17000000001234", "blocked")};
        panel.m_settings[0].m_strTemplateFilePath = png;
        MessageLog log;
        // Only the import fails. The list is still written, and the full path stays in it so the
        // image can still be found.
        ASSERT_TRUE(panel.saveAllSettings());
        EXPECT_TRUE(log.has(QStringLiteral("无法创建文件夹")));
        OpenPanel reader;
        reader.loadAllSettings();
        ASSERT_EQ(reader.m_settings.size(), 1u);
        EXPECT_EQ(reader.m_settings[0], panel.m_settings[0]);
    }
    {
        SCOPED_TRACE("the settings file cannot be replaced");
        fs::remove_all(root() / "Dest");
        // A directory under the settings file's own name cannot be replaced by a file, while the
        // folder around it stays writable.
        fs::create_directories(settingsDir() / "auto_adjust_curr_setting.json");
        OpenPanel panel;
        panel.m_setting = Full("17000000001234", "x");
        MessageLog log;
        EXPECT_FALSE(panel.saveCurrentSetting());
        // Either message will do, as the failure may show up on opening or on the final write.
        EXPECT_TRUE(log.has(QStringLiteral("无法打开文件")) || log.has(QStringLiteral("无法写入文件")));
        EXPECT_TRUE(fs::is_directory(settingsDir() / "auto_adjust_curr_setting.json"));
    }
    {
        SCOPED_TRACE("the settings folder cannot be made");
        fs::remove_all(root() / "Dest");
        dir().writeFile("Dest", "a file where the folder would be");
        OpenPanel panel;
        panel.m_settings = {Full("17000000001234", "x")};
        MessageLog log;
        EXPECT_FALSE(panel.saveAllSettings());
        EXPECT_FALSE(panel.saveCurrentSetting());
        // Two saves, one message each: both stop at the shared folder before reaching any
        // setting's own folder.
        EXPECT_EQ(log.count(QStringLiteral("无法创建文件夹")), 2);
        EXPECT_EQ(ReadFile(root() / "Dest"), "a file where the folder would be");
    }
}

TEST_F(MarkSettingFilesTest, CopyFileReportsFailuresOnStandardErrorAndKeepsASelfCopyWhole) {
    // Length 4 keeps the zero byte in the middle; together with 0xff it shows that bytes are
    // copied without text handling.
    const std::string source = chosenFile("source.bin", std::string("a\0b\xff", 4));
    const std::string empty = chosenFile("empty.bin", "");
    const std::string blocked = (travine::test::MakeUnwritablePath(dir()) / "copy.bin").string();
    struct Case {
        const char* name;
        std::string from, to;
        bool result;
        std::string stderrText;
    };
    // /dev/zero can be opened but has no end, so it has to be refused as a source or the copy
    // would go on filling the disk.
    const std::vector<Case> cases = {
        {"copy", source, root().string() + "/copy.bin", true, ""},
        {"empty source", empty, root().string() + "/empty-copy.bin", true, ""},
        {"onto itself", source, source, true, ""},
        {"missing source", root().string() + "/none.bin", root().string() + "/x.bin", false,
         "Could not open source file: " + root().string() + "/none.bin\n"},
        {"unwritable destination", source, blocked, false, "Could not open destination file: " + blocked + "\n"},
        {"source is a device", "/dev/zero", root().string() + "/zero.bin", false,
         "Could not open source file: /dev/zero\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(copyFile(c.from, c.to), c.result);
        // An exact comparison, so a successful copy must also print nothing.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText);
        if (c.result) {
            EXPECT_EQ(ReadFile(c.to), ReadFile(c.from));
        }
    }
    // For the self copy the loop compares a file with itself, which would pass even if it had been
    // emptied; this check against the original bytes catches that.
    EXPECT_EQ(ReadFile(source), std::string("a\0b\xff", 4));
}

// On a full disk the list of settings and a setting's template keep their old content.
TEST_F(MarkSettingFilesTest, AFullDiskKeepsTheSettingsListAndTheTemplate) {
    OpenPanel panel;
    panel.m_settings = {Full("17000000001234", "old")};
    ASSERT_TRUE(panel.saveAllSettings());
    const fs::path list = settingsDir() / "auto_adjust_all_settings.json";
    // Reads through a new panel, so the count is that of the file and not of the list changed in
    // memory.
    auto loaded = [] {
        OpenPanel reader;
        reader.loadAllSettings();
        return reader.m_settings.size();
    };
    travine::test::FullDiskCase settings;
    settings.name = "settings list";
    settings.files = {list};
    settings.save = [&] {
        // Assigns instead of appending, so the list has 20 entries however often the save is run.
        // The lambdas refer to this test's locals and must not outlive it.
        panel.m_settings.assign(20, Full("17000000001234", "设置"));
        return panel.saveAllSettings();
    };
    settings.expectOld = [&] { EXPECT_EQ(loaded(), 1u); };
    settings.expectNew = [&] { EXPECT_EQ(loaded(), 20u); };
    travine::test::ExpectSafeOnFullDisk(settings);

    // Old and new content differ in both length and letter, so a truncated or partly overwritten
    // file cannot pass for the old one.
    const std::string old(400000, 'o'), bigger(500000, 'n');
    const fs::path target = dir().writeFile("Dest/Auto_Adjust/17000000001234/template.png", old);
    const std::string source = chosenFile("new.png", bigger);
    travine::test::FullDiskCase copy;
    copy.name = "template copy";
    copy.files = {target};
    copy.save = [&] { return copyFile(source, target.string()); };
    // Compares inside EXPECT_TRUE so that a failure prints the size and not hundreds of thousands
    // of characters.
    copy.expectOld = [&] { EXPECT_TRUE(ReadFile(target) == old) << ReadFile(target).size() << " bytes"; };
    // Collects the copy's error messages so they do not clutter the test output; their text is not
    // checked here.
    testing::internal::CaptureStderr();
    travine::test::ExpectSafeOnFullDisk(copy);
    testing::internal::GetCapturedStderr();
}

TEST_F(MarkSettingFilesTest, RecordTravelsAsAMetaTypeWithItsDefaults) {
    const QMetaType type = QMetaType::fromType<Setting>();
    ASSERT_TRUE(type.isValid());
    // create() hands over ownership of a default-built record, so it is copied out before
    // destroy() releases it.
    void* made = type.create();
    const Setting defaults = *static_cast<Setting*>(made);
    type.destroy(made);
    EXPECT_EQ(defaults.m_dTemplateScale, 1.0);
    EXPECT_EQ(defaults.m_iBlurKernelSize, 5);
    EXPECT_EQ(defaults.m_iContourType, 1);
    EXPECT_EQ(defaults, Setting{});

    OpenPanel panel;
    // The spy must be connected before the signal is emitted, or it would record nothing.
    QSignalSpy spy(&panel, &MarkAutoScanSettingPanel::sigOkUse);
    emit panel.sigOkUse(Full("17000000001234", "用"));
    ASSERT_EQ(spy.count(), 1);
    // The spy stores arguments as QVariant, so getting an equal record back shows that the type
    // survives that wrapping.
    EXPECT_EQ(spy.at(0).at(0).value<Setting>(), Full("17000000001234", "用"));
}

}  // namespace
