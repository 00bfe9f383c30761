// The task list file: round trip and golden text, the lenient reading rules, the unreadable file
// set aside, preview image copies, and the run's task log.

#include "jobs/TrvTaskListFile.h"

#include "TaskRecords.h"
#include "foundation/FileHelpers.h"
#include "support/FullDisk.h"
#include "support/QtMessageGuard.h"
#include "support/TestSupport.h"
#include "support/UiHost.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaType>
#include <QVariant>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

using Travine::STRUCT_EXPOSURE_LAYER_UI_INFO;
using Travine::STRUCT_TRV_TASK_PARAM;
using travine::test::QtMessageLog;
using travine::test::ReadFile;
using travine::test::TempDir;

namespace fs = std::filesystem;

namespace {

// Colours are packed with red in the lowest byte, so 0x0000FF is pure red. The file path is built
// from the name: "mark" gives "/data/edf/mark.edf".
STRUCT_EXPOSURE_LAYER_UI_INFO Layer(int id, uint32_t colour, const std::string& name, bool select)
{
    STRUCT_EXPOSURE_LAYER_UI_INFO layer;
    layer.m_iLayerID = id;
    layer.m_LayerColor = colour;
    layer.m_strLayerName = name;
    layer.m_strFilePath = "/data/edf/" + name + ".edf";
    layer.m_bSelect = select;
    layer.m_llTime = 5;  // not kept by the file
    return layer;
}

// A task with every field set, varied by n.
STRUCT_TRV_TASK_PARAM FullTask(int n)
{
    // The parity of n picks the branch: odd gives an overlay task with a named cell, even an
    // exposure task with an empty cell name. Most numbers also depend on n, so values swapped
    // between two tasks in a list would show up in a comparison.
    STRUCT_TRV_TASK_PARAM task;
    task.m_strID = "17660000" + std::to_string(n);
    task.m_strProjectName = "项目 " + std::to_string(n);
    task.m_strTaskType = n % 2 ? Travine::TRV_TASK_TYPE_OVERLAY : Travine::TRV_TASK_TYPE_EXPOSURE;
    task.m_strTRVFilePath = "/data/层/chip" + std::to_string(n) + ".trv";
    task.m_strCellName = n % 2 ? "顶层 TOP" : "";  // empty: the cell the layout opens at
    // In this raw string the backslashes and inner quotes are literal, so the text holds
    // characters that JSON has to escape when the rule is stored as a string.
    task.m_strGraphTransRule = R"({"LayerParam":[{"LayerID":1,"Dose":1.5}],"quote":"\"x\""})";
    task.m_strEDFFiles = {"/data/edf/a.edf", "/data/edf/b" + std::to_string(n) + ".edf"};
    Travine::ExposureControlInfo& p = task.m_exposureUIParam;
    p.WriteFieldSize = 100 + n;
    p.MinStepSize = 0.0015;
    p.BeamCurrent = 1.25;
    p.AreaPixel = 3 + n;
    p.AreaStepSize = 0.005;
    p.AreaDwellTime = 0.25;
    p.AreaDose = 300;
    p.AreaBeamSpeed = 0.02;
    p.LinePixel = 2;
    p.LineStepSize = 0.004;
    p.LineDwellTime = 0.125;
    p.LineDose = 2.5;
    p.LineBeamSpeed = 0.032;
    p.DotDwellTime = 7.5;
    p.DotDose = 0.75;
    task.m_allLayers = {Layer(1, 0x0000FF, "L1", false), Layer(62, 0x80FF10, "mark", true)};
    // For n = 1 this is {1, 1}, a list with a repeated id.
    task.m_exposureLayerIds = {1, n};
    task.m_exposureLayers = {Layer(1, 0x0000FF, "L1", true)};
    task.m_markLayerIds = {61, 62};
    task.m_iStartX = 12.5 * n;
    task.m_iStartY = -3.25;
    task.m_smImgs = "/data/a.bmp,/data/b.bmp";
    // The last value of each mark is its id: 0 for the first, 7 + n for the second, so FullTask(1)
    // has the ids 0 and 8.
    task.m_marks = {{1000.5, -2000, 50, 60, 0}, {3000, 4000, 10, 10, 7 + n}};
    task.m_autoOpenCVSetting.uuid = "uuid-" + std::to_string(n);
    task.m_autoOpenCVSetting.m_strSettingName = "设置";
    task.m_autoOpenCVSetting.m_bIsTemplate = true;
    task.m_autoOpenCVSetting.m_dTemplateScale = 0.5;
    task.m_autoOpenCVSetting.m_strTemplateFilePath = "tpl.png";
    task.m_autoOpenCVSetting.m_dTemplateThreshold = 0.8;
    task.m_autoOpenCVSetting.m_iBlurKernelSize = 3;
    task.m_autoOpenCVSetting.m_bIsContour = true;
    task.m_autoOpenCVSetting.m_iContourMinWidth = 12;
    task.m_autoOpenCVSetting.m_iContourType = 2;
    task.m_autoOpenCVSetting.m_strTestPath = "test.png";
    task.m_iAllTime = 600 + n;
    task.m_iPassedTime = 30 * n;
    // Cycles through the statuses 0 to 3; FullTask(3) gives 3 and FullTask(4) would give 0 again.
    task.m_sStatus = int16_t(n % 4);
    // Step 4 of 11 differs from what a load yields (0 of 1), which lets the round trip show that
    // the step position is not restored.
    task.m_iCurrentStep = 4;
    task.m_iStepCount = 11;
    return task;
}

// Gives each test its own program directory, a reset store and a list file object working on that
// store. GoogleTest builds a new fixture per test, so clocks and tasks set in one test do not
// reach the next.
class TaskListFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        travine::test::EnsureUiApplication();
        // The members exist before SetUp runs, so the temporary directory is already there. From
        // here the list path resolves to Dest/Task/taskList.json below it.
        Travine::SetAppDirectoryForTesting(program.dirText());
    }
    // Runs before the members are destroyed, so the application directory stops naming the program
    // directory while that object still exists.
    void TearDown() override { Travine::SetAppDirectoryForTesting(std::string()); }

    fs::path taskDir() const { return program.path() / "Dest" / "Task"; }
    fs::path listPath() const { return taskDir() / "taskList.json"; }
    void writeList(const std::string& text) const { program.writeFile("Dest/Task/taskList.json", text); }
    // Parses what is on disk, independently of the loader under test. Text that is not a JSON
    // object gives an empty object, in which m_tasks reads as an array of size 0.
    QJsonObject savedRoot() const
    {
        return QJsonDocument::fromJson(QByteArray::fromStdString(ReadFile(listPath()))).object();
    }

    TempDir program;
    // A reference to one shared store. Tests call FreshStore() again in mid-run and go on reading
    // through this reference, so that call has to reset the same object and not hand out another.
    TRVTaskStore& store = jobs_test::FreshStore();
    // Bound to the store above and therefore declared after it, since members are initialised in
    // declaration order.
    TrvTaskListFile file{store};
};

// Saves three different tasks with the list's own counters, empties the store, loads and compares.
// Then looks at the raw JSON, because a round trip alone would not notice a format changed in the
// reader and the writer alike.
TEST_F(TaskListFileTest, FullTasksSaveAndLoadBackEqual)
{
    EXPECT_EQ(TrvTaskListFile::taskListFilePath().toStdString(), listPath().string());
    const std::vector<STRUCT_TRV_TASK_PARAM> tasks = {FullTask(1), FullTask(2), FullTask(3)};
    store.m_tasks = tasks;
    store.m_iCurrentIndex = 2;
    store.m_iAllTime = 1800;
    store.m_iPassedTime = 95;
    ASSERT_FALSE(fs::exists(taskDir()));  // created by the save
    ASSERT_TRUE(file.saveTaskList());

    // Without this reset the comparison could pass on the tasks still in memory, even if the load
    // did nothing.
    jobs_test::FreshStore();
    ASSERT_TRUE(file.loadTaskList());
    ASSERT_EQ(store.m_tasks.size(), 3u);
    for (size_t i = 0; i < tasks.size(); ++i) {
        SCOPED_TRACE(i);
        jobs_test::ExpectSameStoredTask(store.m_tasks[i], tasks[i]);
        EXPECT_EQ(store.m_tasks[i].m_iCurrentStep, 0);
        EXPECT_EQ(store.m_tasks[i].m_iStepCount, 1);
        // The layers were saved with m_llTime 5; the loader puts this fixed number in its place,
        // so the field cannot be used to carry data through the file.
        EXPECT_EQ(store.m_tasks[i].m_allLayers[0].m_llTime, 1742113692053);
    }
    EXPECT_EQ(store.m_iCurrentIndex, 2);
    EXPECT_EQ(store.m_iAllTime, 1800);
    EXPECT_EQ(store.m_iPassedTime, 95);
    // The record travels by value under its namespaced name, pending images and steps included.
    const QMetaType type = QMetaType::fromName("Travine::STRUCT_TRV_TASK_PARAM");
    // fromName finds a type only once it is registered under exactly this name, and the QVariant
    // below is built from the result.
    ASSERT_TRUE(type.isValid());
    STRUCT_TRV_TASK_PARAM pending = tasks[0];
    pending.m_strPendingImgs = {"/p.bmp"};
    const QVariant carried(type, &pending);
    EXPECT_EQ(carried.value<STRUCT_TRV_TASK_PARAM>().m_strPendingImgs, pending.m_strPendingImgs);
    EXPECT_EQ(carried.value<STRUCT_TRV_TASK_PARAM>().m_iStepCount, 11);
    EXPECT_TRUE(QMetaType::fromName("Travine::STRUCT_MARK_AUTO_OPENCV_SETTING").isValid());
    // The start position is a number, the mark id a text, the colour "r,g,b".
    const QJsonObject first = savedRoot()["m_tasks"].toArray()[0].toObject();
    EXPECT_EQ(first["m_iStartX"].toDouble(), 12.5);
    EXPECT_EQ(first["m_marks"].toArray()[0].toObject()["markid"].toString(), QStringLiteral("0"));
    // Layer 62 has 0x80FF10: lowest byte 0x10 = 16 is red, 0xFF = 255 is green, 0x80 = 128 is
    // blue.
    EXPECT_EQ(first["m_allLayers"].toArray()[1].toObject()["m_LayerColor"].toString(), QStringLiteral("16,255,128"));
}

// Compares the whole file with a stored text, so a renamed key, a changed order or different
// formatting fails here even when saving and loading still agree with each other.
TEST_F(TaskListFileTest, SmallStoreMatchesGoldenFile)
{
    STRUCT_TRV_TASK_PARAM task;
    task.m_strID = "17660012345";
    task.m_strProjectName = "晶圆A";
    task.m_strTaskType = Travine::TRV_TASK_TYPE_EXPOSURE;
    task.m_strTRVFilePath = "/data/chip.trv";
    task.m_iAllTime = 120;
    task.m_iStartX = 12.5;
    task.m_allLayers = {Layer(1, 0x0000FF, "L1", true)};
    task.m_exposureLayerIds = {1};
    task.m_marks = {{1, 2, 3, 4, 0}};
    task.m_strEDFFiles = {"/data/edf/L1.edf"};
    STRUCT_TRV_TASK_PARAM unset;  // a setting without uuid is not written
    unset.m_strID = "2";
    unset.m_autoOpenCVSetting.m_strSettingName = "no id";
    store.m_tasks = {task, unset};
    store.m_iCurrentIndex = 1;
    ASSERT_TRUE(file.saveTaskList());
    EXPECT_EQ(ReadFile(listPath()), ReadFile(TASK_LIST_GOLDEN));

    // The store is not reset first, so this also shows that a load replaces the tasks: had it
    // appended, index 1 would still hold the setting named "no id".
    ASSERT_TRUE(file.loadTaskList());
    EXPECT_EQ(store.m_tasks[1].m_autoOpenCVSetting, Travine::STRUCT_MARK_AUTO_OPENCV_SETTING());
}

// One input text with the load's expected result. The check looks at the store after the load,
// whether the load succeeded or not.
struct ReadCase {
    const char* name;
    const char* text;  // null: no file
    bool result;
    const char* warning;  // expected warning, or null
    std::function<void(const TRVTaskStore&)> check;
};

// Two levels of strictness. A missing file, a root that is not an object or an m_tasks that is not
// an array fails the load and leaves the store alone. Below that level a bad value only falls back
// to its default and the load succeeds.
TEST_F(TaskListFileTest, ReadingRules)
{
    // Uses EXPECT because the ASSERT macros need a function returning void. at(0) then throws on
    // an empty list, where [] would be undefined behaviour. The returned reference points into the
    // store and holds only until its tasks change.
    auto onlyTask = [](const TRVTaskStore& s) -> const STRUCT_TRV_TASK_PARAM& {
        EXPECT_EQ(s.m_tasks.size(), 1u);
        return s.m_tasks.at(0);
    };
    // Looks for the id "before" and index 4 that the loop below puts in ahead of each load.
    auto kept = [](const TRVTaskStore& s) {  // the store as it was before the load
        ASSERT_EQ(s.m_tasks.size(), 1u);
        EXPECT_EQ(s.m_tasks[0].m_strID, "before");
        EXPECT_EQ(s.m_iCurrentIndex, 4);
    };
    const std::vector<ReadCase> cases = {
        {"no file", nullptr, false, "任务记录文件不存在：", kept},
        {"array root", "[]", false, "任务记录文件JSON文档不是一个对象", kept},
        {"empty", "", false, "任务记录文件JSON文档为空或格式错误", kept},
        {"malformed", "{\"m_tasks\": [", false, "任务记录文件JSON文档为空或格式错误", kept},
        {"tasks not an array", R"({"m_tasks":{"0":{"m_strID":"77"}}})", false, "任务记录文件的任务列表不是数组", kept},
        {"only an id", R"({"m_tasks":[{"m_strID":"77"}]})", true, nullptr,
         [&](const TRVTaskStore& s) {
             const STRUCT_TRV_TASK_PARAM& t = onlyTask(s);
             STRUCT_TRV_TASK_PARAM expected;
             expected.m_strID = "77";
             jobs_test::ExpectSameStoredTask(t, expected);
             EXPECT_EQ(t.m_autoOpenCVSetting.m_dTemplateScale, 1.0);
             EXPECT_EQ(t.m_autoOpenCVSetting.m_iBlurKernelSize, 5);
             EXPECT_EQ(t.m_autoOpenCVSetting.m_iContourType, 1);
             // The store held index 4 before the load. A missing key resets it to 0 and does not
             // keep the earlier value.
             EXPECT_EQ(s.m_iCurrentIndex, 0);
         }},
        {"setting without uuid", R"({"m_tasks":[{"m_autoOpenCVSetting":{"m_strSettingName":"s","m_iContourType":2}}]})",
         true, nullptr,
         [&](const TRVTaskStore& s) {
             // Reading is more lenient than saving: a setting without a uuid is left out on save,
             // but when a file has one, its fields are still taken and the absent ones get their
             // defaults.
             const Travine::STRUCT_MARK_AUTO_OPENCV_SETTING& set = onlyTask(s).m_autoOpenCVSetting;
             EXPECT_EQ(set.uuid, "");
             EXPECT_EQ(set.m_strSettingName, "s");
             EXPECT_EQ(set.m_iContourType, 2);
             EXPECT_EQ(set.m_iBlurKernelSize, 5);
             EXPECT_EQ(set.m_dTemplateScale, 1.0);
         }},
        {"mark ids", R"({"m_tasks":[{"m_marks":[{"markid":"0","markUInNm":1.5},{"markid":7},{"markid":"12"},{"markid":"x"}]}]})",
         true, nullptr,
         [&](const TRVTaskStore& s) {
             // Only a text is accepted as an id: "12" gives 12, while the number 7 and the text
             // "x" both give 0. The mark itself stays in the list in either case.
             const auto& marks = onlyTask(s).m_marks;
             ASSERT_EQ(marks.size(), 4u);
             EXPECT_EQ(marks[0].markid, 0);
             EXPECT_EQ(marks[0].markUInNm, 1.5);
             EXPECT_EQ(marks[1].markid, 0);
             EXPECT_EQ(marks[2].markid, 12);
             EXPECT_EQ(marks[3].markid, 0);
         }},
        {"colours", R"({"m_tasks":[{"m_allLayers":[{"m_LayerColor":"255,0,0"},{"m_LayerColor":"255,0"},{"m_LayerColor":"0,128,511"}]}]})",
         true, nullptr,
         [&](const TRVTaskStore& s) {
             // A colour needs all three parts, so "255,0" becomes 0 as a whole. In "0,128,511" the
             // last part is 0x1FF, which is cut to 0xFF and lands in the highest byte: 0xFF8000.
             const auto& layers = onlyTask(s).m_allLayers;
             ASSERT_EQ(layers.size(), 3u);
             EXPECT_EQ(layers[0].m_LayerColor, 0x0000FFu);  // red in the lowest byte
             EXPECT_EQ(layers[1].m_LayerColor, 0u);
             EXPECT_EQ(layers[2].m_LayerColor, 0xFF8000u);  // 511 keeps its low 8 bits
         }},
        {"pixels", R"({"m_tasks":[{"m_exposureUIParam":{"m_iAreaPixel":3,"m_iLinePixel":3.0,"m_dbDotDose":2}}]})", true,
         nullptr,
         [&](const TRVTaskStore& s) {
             // JSON has a single number type, so 3 and 3.0 both fill an integer field and 2 fills
             // a floating-point one.
             const auto& p = onlyTask(s).m_exposureUIParam;
             EXPECT_EQ(p.AreaPixel, 3);
             EXPECT_EQ(p.LinePixel, 3);
             EXPECT_EQ(p.DotDose, 2.0);
         }},
        {"keys of the wrong type",
         R"({"m_iCurrentIndex":"3","m_iAllTime":true,"m_tasks":[{"m_strID":5,"m_sStatus":"2","m_iStartX":"1.5",
             "m_smImgs":[],"m_marks":{},"m_autoOpenCVSetting":"x","m_exposureUIParam":[1],"m_allLayers":"L"}]})",
         true, nullptr,
         [&](const TRVTaskStore& s) {
             // Nothing is converted between types: the text "2" does not become status 2, nor
             // "1.5" a start position. One wrong key does not make the loader drop the task.
             jobs_test::ExpectSameStoredTask(onlyTask(s), STRUCT_TRV_TASK_PARAM());
             EXPECT_EQ(s.m_iCurrentIndex, 0);
             EXPECT_EQ(s.m_iAllTime, 0);
         }},
        {"array elements of the wrong kind",
         R"({"m_tasks":[5,{"m_allLayers":[5,{"m_iLayerID":9}],"m_exposureLayerIds":["a",4,2.9],
             "m_strEDFFiles":["p",{"m_edfFilePath":"q"}],"m_marks":[null]}]})",
         true, nullptr,
         [&](const TRVTaskStore& s) {
             // An element of the wrong kind becomes a default entry and is not skipped, so the
             // elements after it keep their positions. The 5 in m_tasks is a default task at index
             // 0.
             ASSERT_EQ(s.m_tasks.size(), 2u);
             jobs_test::ExpectSameStoredTask(s.m_tasks[0], STRUCT_TRV_TASK_PARAM());
             const STRUCT_TRV_TASK_PARAM& t = s.m_tasks[1];
             ASSERT_EQ(t.m_allLayers.size(), 2u);
             EXPECT_EQ(t.m_allLayers[0].m_iLayerID, 0);
             EXPECT_EQ(t.m_allLayers[1].m_iLayerID, 9);
             // "a" is not a number and gives 0; 2.9 is cut to 2, not rounded to 3.
             EXPECT_EQ(t.m_exposureLayerIds, (std::vector<int>{0, 4, 2}));
             // Each path is read from an object's m_edfFilePath key, so the bare text "p" leaves
             // an empty path and the object gives "q".
             EXPECT_EQ(t.m_strEDFFiles, (std::vector<std::string>{"", "q"}));
             ASSERT_EQ(t.m_marks.size(), 1u);
             EXPECT_EQ(t.m_marks[0], Travine::STRUCT_TASK_MARK());
         }},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case wrote. Removing a file that does not exist is not an
        // error, which the first case relies on.
        fs::remove(listPath());
        jobs_test::FreshStore();
        STRUCT_TRV_TASK_PARAM before;
        before.m_strID = "before";
        store.m_tasks = {before};
        store.m_iCurrentIndex = 4;
        // A null text skips the write, so the load finds no file at the list path.
        if (c.text)
            writeList(c.text);
        // Created after the preparation and anew for each case, so a warning from an earlier case
        // cannot satisfy this one.
        QtMessageLog log;
        EXPECT_EQ(file.loadTaskList(), c.result);
        if (c.warning) {
            EXPECT_TRUE(log.has(QString::fromUtf8(c.warning))) << log.lines().join('\n').toStdString();
        }
        c.check(store);
    }
}

// The load only reports the failure; it is the following save that renames the old file before
// writing, so content that could not be read is still there for somebody to look at.
TEST_F(TaskListFileTest, UnreadableFileIsSetAsideBeforeTheFirstSave)
{
    for (const char* text : {"{\"m_tasks\": [", "", "[1,2]", R"({"m_tasks":{"0":{}}})", R"({"m_tasks":"x"})"}) {
        SCOPED_TRACE(text);
        // Clears the whole folder and not just the list, since a file set aside in the previous
        // round would upset the count at the end.
        fs::remove_all(taskDir());
        writeList(text);
        jobs_test::FreshStore();
        EXPECT_FALSE(file.loadTaskList());
        EXPECT_EQ(ReadFile(listPath()), text);  // loading changes nothing on disk

        store.m_tasks = {FullTask(1)};
        file.setClock([] { return QDateTime(QDate(2026, 12, 15), QTime(18, 23, 0)); });
        ASSERT_TRUE(file.saveTaskList());
        // The suffix is the clock's time as year to second: 2026-12-15 18:23:00 becomes
        // 20261215182300.
        const fs::path aside = taskDir() / "taskList.json.bad-20261215182300";
        ASSERT_TRUE(fs::exists(aside));
        EXPECT_EQ(ReadFile(aside), text);
        EXPECT_EQ(savedRoot()["m_tasks"].toArray().size(), 1);

        // Later saves only replace the new file.
        file.setClock([] { return QDateTime(QDate(2026, 12, 15), QTime(18, 24, 0)); });
        ASSERT_TRUE(file.saveTaskList());
        // The new list and the one file set aside. The clock has moved on a minute, so setting a
        // file aside a second time would have made a third entry, as would a leftover temporary
        // file.
        EXPECT_EQ(std::distance(fs::directory_iterator(taskDir()), fs::directory_iterator()), 2);
    }
}

TEST_F(TaskListFileTest, FailedWriteKeepsTheStoreAndReportsIt)
{
    const fs::path blocked = travine::test::MakeUnwritablePath(program);
    Travine::SetAppDirectoryForTesting(blocked.string() + "/");
    store.m_tasks = {FullTask(1)};
    // This image does not exist either. A failed save must not use up the pending list, which is
    // checked by its size below.
    store.m_tasks[0].m_strPendingImgs = {"/nowhere/a.bmp"};
    QtMessageLog log;
    EXPECT_FALSE(file.saveTaskList());
    EXPECT_TRUE(log.has(QStringLiteral("进行写入")));
    EXPECT_EQ(store.m_tasks[0].m_strPendingImgs.size(), 1u);  // copied by the next successful save

    // A folder standing where the file should go is left as it is.
    Travine::SetAppDirectoryForTesting(program.dirText());
    // Makes a directory named taskList.json, along with its parents, so the save finds something
    // at the target path that it cannot replace as a file.
    fs::create_directories(listPath());
    EXPECT_FALSE(file.saveTaskList());
    EXPECT_TRUE(fs::is_directory(listPath()));
}

// The old list has one task and the new one twelve, so the number of tasks loaded tells which
// version is on disk; a damaged file would fail the load.
TEST_F(TaskListFileTest, AFullDiskKeepsTheOldList)
{
    store.m_tasks = {FullTask(1)};
    ASSERT_TRUE(file.saveTaskList());
    travine::test::FullDiskCase c;
    c.name = "task list";
    c.files = {listPath()};
    c.save = [&] {  // a load in between replaces the store, so the save fills it itself
        store.m_tasks.clear();
        for (int n = 0; n < 12; ++n)
            store.m_tasks.push_back(FullTask(n));
        return file.saveTaskList();
    };
    // Resets the store first so that the count comes from the file. This is also why the save step
    // above has to fill the store each time.
    auto loaded = [&] {
        jobs_test::FreshStore();
        EXPECT_TRUE(file.loadTaskList());
        return store.m_tasks.size();
    };
    c.expectOld = [&] { EXPECT_EQ(loaded(), 1u); };
    c.expectNew = [&] { EXPECT_EQ(loaded(), 12u); };
    travine::test::ExpectSafeOnFullDisk(c);
}

// Pending images are copied by the save as "__<id>__<index>.bmp", their new paths replace
// m_smImgs, and the pending list is emptied. Follows that through a first save, a save with
// nothing pending, an edit, and a copy named as its own source.
TEST_F(TaskListFileTest, PendingImagesAreCopiedBesideTheList)
{
    TempDir sources;
    const std::string a = sources.writeFile("a.bmp", "image A").string();
    const std::string b = sources.writeFile("b.bmp", "image B").string();
    const std::string c = sources.writeFile("c.bmp", "image C").string();
    STRUCT_TRV_TASK_PARAM task;
    task.m_strID = "42";
    task.m_strPendingImgs = {a, b};
    store.m_tasks = {task};
    ASSERT_TRUE(file.saveTaskList());

    const std::string copy0 = (taskDir() / "__42__0.bmp").string();
    const std::string copy1 = (taskDir() / "__42__1.bmp").string();
    EXPECT_EQ(ReadFile(copy0), "image A");
    EXPECT_EQ(ReadFile(copy1), "image B");
    // The paths are joined with commas in the order of the pending list. The store is updated as
    // well as the file, so the next save writes the same paths.
    EXPECT_EQ(store.m_tasks[0].m_smImgs, copy0 + "," + copy1);
    EXPECT_EQ(savedRoot()["m_tasks"].toArray()[0].toObject()["m_smImgs"].toString().toStdString(), copy0 + "," + copy1);
    EXPECT_TRUE(store.m_tasks[0].m_strPendingImgs.empty());

    // A second save copies nothing.
    sources.writeFile("a.bmp", "changed");
    ASSERT_TRUE(file.saveTaskList());
    // The pending list was empty by then, so the changed source was not read again.
    EXPECT_EQ(ReadFile(copy0), "image A");

    // An edit with one pending image replaces the first copy; the second stays unlisted.
    store.m_tasks[0].m_strPendingImgs = {c};
    ASSERT_TRUE(file.saveTaskList());
    // Numbering starts at 0 for each pending list, so image C takes the name that image A had.
    EXPECT_EQ(ReadFile(copy0), "image C");
    EXPECT_TRUE(fs::exists(copy1));
    EXPECT_EQ(store.m_tasks[0].m_smImgs, copy0);

    // The copy itself listed as pending again stays as it is.
    store.m_tasks[0].m_strPendingImgs = {copy0};
    ASSERT_TRUE(file.saveTaskList());
    // Here source and target are the same file. Deleting the target before copying would destroy
    // the only copy of the image.
    EXPECT_EQ(ReadFile(copy0), "image C");
    EXPECT_EQ(store.m_tasks[0].m_smImgs, copy0);
}

// A preview that cannot be copied does not fail the save. The task then lists the original path in
// place of a copy.
TEST_F(TaskListFileTest, RefusedOrFailedCopiesKeepTheSourcePath)
{
    TempDir sources;
    const std::string a = sources.writeFile("a.bmp", "image A").string();
    const std::string missing = (sources.path() / "missing.bmp").string();
    std::vector<STRUCT_TRV_TASK_PARAM> tasks(3);
    // The id becomes part of a file name, so one containing separators would point somewhere else.
    // Such a task gets no copy at all.
    tasks[0].m_strID = "../../escape";
    tasks[0].m_strPendingImgs = {a};
    tasks[1].m_strID = "x/y";
    tasks[1].m_strPendingImgs = {a};
    tasks[2].m_strID = "7";
    tasks[2].m_strPendingImgs = {missing, a};
    store.m_tasks = tasks;
    QtMessageLog log;
    ASSERT_TRUE(file.saveTaskList());

    EXPECT_EQ(store.m_tasks[0].m_smImgs, a);
    EXPECT_EQ(store.m_tasks[1].m_smImgs, a);
    // The missing image still takes index 0, so the second one is named __7__1.bmp. The number is
    // the position in the pending list, not a count of successful copies.
    EXPECT_EQ(store.m_tasks[2].m_smImgs, missing + "," + (taskDir() / "__7__1.bmp").string());
    // Dest/Task lies two levels below the program directory; these checks cover both levels above
    // it. The id "x/y" would have needed a folder "__x".
    EXPECT_FALSE(fs::exists(program.path() / "escape__0.bmp"));
    EXPECT_FALSE(fs::exists(program.path() / "Dest" / "escape__0.bmp"));
    EXPECT_FALSE(fs::exists(taskDir() / "__x"));
    EXPECT_TRUE(log.has(QStringLiteral("预览图像不复制")));
    EXPECT_TRUE(log.has(QStringLiteral("预览图像复制失败")));
    // Cleared for refused and failed copies too, so a later save does not try them again. This
    // differs from a failed write of the list, after which the pending images stay.
    for (const STRUCT_TRV_TASK_PARAM& t : store.m_tasks)
        EXPECT_TRUE(t.m_strPendingImgs.empty());
    EXPECT_EQ(savedRoot()["m_tasks"].toArray().size(), 3);
}

TEST_F(TaskListFileTest, LogLinesOfARunGoToOneFile)
{
    QDateTime now(QDate(2026, 12, 15), QTime(18, 23, 0));
    // Captures now by reference, so moving the variable forward moves the clock that slotLog sees.
    file.setClock([&] { return now; });
    file.slotLog(QStringLiteral("【任务开始】A"));
    now = now.addSecs(1);
    file.slotLog(QStringLiteral("EDF转换成功"));
    now = now.addSecs(60);
    file.slotLog(QStringLiteral("第三行"));

    const fs::path first = taskDir() / "task_log_20261215182300.log";
    // The first line picks the file name from its own time and keeps the path in the store. The
    // later lines have other times but go to the same path.
    EXPECT_EQ(store.m_strLogPath, first.string());
    EXPECT_EQ(ReadFile(first),
              "[2026-12-15 18:23:00]【任务开始】A\n[2026-12-15 18:23:01]EDF转换成功\n[2026-12-15 18:24:01]第三行\n");

    // A fresh store (the next program run) starts a new file.
    store.m_strLogPath.clear();
    now = QDateTime(QDate(2026, 12, 16), QTime(8, 0, 5));
    // With the path cleared, slotLog names a new file after the current time; the older log must
    // not gain the line.
    file.slotLog(QStringLiteral("下一次"));
    EXPECT_EQ(ReadFile(taskDir() / "task_log_20261216080005.log"), "[2026-12-16 08:00:05]下一次\n");
    EXPECT_EQ(ReadFile(first).find("下一次"), std::string::npos);

    // An unwritable place loses the line and nothing else.
    store.m_strLogPath = (travine::test::MakeUnwritablePath(program) / "x.log").string();
    QtMessageLog log;
    file.slotLog(QStringLiteral("lost"));
    EXPECT_TRUE(log.has(QStringLiteral("Error: Unable to open or create file")));
}

}  // namespace

// A line that does not fit on the disk is reported and leaves the log as it was, whether the
// file was there already or the line would have made it; with room again the next line goes
// in whole.
TEST_F(TaskListFileTest, ALogLineThatDoesNotFitIsReportedAndLeavesTheFile)
{
    const QDateTime now(QDate(2026, 12, 15), QTime(18, 23, 0));
    file.setClock([&] { return now; });
    // Each repeat is three characters of 3 bytes in UTF-8 plus a space, so the line is 200 * 10 =
    // 2000 bytes long.
    const QString longLine = QStringLiteral("曝光层 ").repeated(200);
    const std::string stamp = "[2026-12-15 18:23:00]";

    ASSERT_TRUE(file.slotLog(QStringLiteral("【任务开始】A")));
    const fs::path log = taskDir() / "task_log_20261215182300.log";
    const std::string earlier = ReadFile(log);
    ASSERT_EQ(earlier, stamp + "【任务开始】A\n");
    {
        QtMessageLog messages;
        // Starts as true so that the false expected below can only come from the call.
        bool appended = true;
        {
            // Leaves room for 20 more bytes, fewer than the 21 of the time stamp alone. A write
            // could thus get partly through, and that part has to be removed again. The inner
            // block lifts the limit before the results are read and reported.
            travine::test::ScopedFileSizeLimit full(earlier.size() + 20);
            appended = file.slotLog(longLine);
        }
        EXPECT_FALSE(appended);
        EXPECT_TRUE(messages.has(QStringLiteral("写入文件失败,数据保存失败 "))) << messages.lines().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(ReadFile(log), earlier);
    }
    ASSERT_TRUE(file.slotLog(QStringLiteral("有空间了")));
    // The new line follows directly on the earlier text, with no fragment of the long line between
    // them.
    EXPECT_EQ(ReadFile(log), earlier + stamp + "有空间了\n");

    // A run whose first line does not fit leaves no file behind.
    store.m_strLogPath = (taskDir() / "fresh.log").string();
    {
        QtMessageLog messages;
        bool appended = true;
        {
            // With a limit of 0 a file can still be created but takes no bytes, so an empty file
            // would remain unless slotLog removes it.
            travine::test::ScopedFileSizeLimit full(0);
            appended = file.slotLog(QStringLiteral("第一行"));
        }
        EXPECT_FALSE(appended);
        EXPECT_TRUE(messages.has(QStringLiteral("写入文件失败,数据保存失败 ")));
        EXPECT_FALSE(fs::exists(taskDir() / "fresh.log"));
    }
}
