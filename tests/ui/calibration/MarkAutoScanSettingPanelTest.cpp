// The automatic mark-recognition settings panel on a temporary program folder: the form, the
// list of settings and which one is current, saving and handing a setting over, trying a
// setting on a drawn picture, a scanned field image from mockrig, cutting a template, and the
// batch test over a folder.
#include "MarkSettingTestSupport.h"

#include "PeerHost.h"
#include "calibration/MarkFieldImagePanel.h"
#include "interface/WriteFieldImageInterface.h"
#include "shell/FuncModuleMgr.h"
#include "shell/TravineMain.h"
#include "stage/StageControlMgr.h"
#include "support/FullDisk.h"
#include "support/MainWindowHost.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>

#include "support/FullDisk.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <map>
#include <set>
#include <tuple>

namespace {

using namespace marktest;
using Setting = Travine::STRUCT_MARK_AUTO_OPENCV_SETTING;
using travine::test::PromptRecorder;
using travine::test::ReadFile;
using travine::test::UiHost;
using travine::test::UiHostOptions;

// The panel draws the final result in magenta, contours in blue and template matches in green.
// Magenta reads the same in OpenCV's BGR order as in RGB, which the cv::Mat checks in the batch
// test rely on.
const QRgb kMagenta = qRgb(255, 0, 255);
const QRgb kBlue = qRgb(0, 0, 255);
const QRgb kGreen = qRgb(0, 255, 0);

// cv::Mat takes rows before columns, so the arguments change places here; callers give width
// first, as cv::Point and cv::Size do.
cv::Mat Black(int width, int height) { return cv::Mat(height, width, CV_8UC3, cv::Scalar::all(0)); }

// Whitens the pixels from (x0, y0) to (x1, y1), both included.
void White(cv::Mat& picture, int x0, int y0, int x1, int y1) {
    cv::rectangle(picture, cv::Point(x0, y0), cv::Point(x1, y1), cv::Scalar::all(255), cv::FILLED);
}

// 200 x 200, one bright 40 x 40 square from (80, 60) to (119, 99) with a dark 10 x 10 hole, so
// a crop of it has pixels of both kinds.
cv::Mat SquareScene() {
    cv::Mat scene = Black(200, 200);
    White(scene, 80, 60, 119, 99);
    // The hole sits centred in the square, 15 pixels in from each side: 95 - 80 and 75 - 60 on the
    // near sides, 119 - 104 and 99 - 84 on the far ones.
    cv::rectangle(scene, cv::Point(95, 75), cv::Point(104, 84), cv::Scalar::all(0), cv::FILLED);
    return scene;
}

// The square of the scene with a dark 5-pixel border: the template that matches it.
cv::Mat SquareTemplate() {
    // The square starts at 5 and its hole at 20, the same 15-pixel offset as in the scene. The
    // best match therefore has its top left corner at (75, 55), five pixels left of and above the
    // scene's square. Change this picture and SquareScene together.
    cv::Mat t = Black(50, 50);
    White(t, 5, 5, 44, 44);
    cv::rectangle(t, cv::Point(20, 20), cv::Point(29, 29), cv::Scalar::all(0), cv::FILLED);
    return t;
}

// Compares exactly, so it suits pictures stored without loss. A file that could not be read comes
// back from imread as an empty Mat and compares unequal to a real picture.
bool SamePixels(const cv::Mat& a, const cv::Mat& b) {
    // absdiff throws when sizes or channel counts differ, so a mismatch has to leave here first.
    if (a.size() != b.size() || a.type() != b.type()) return false;
    cv::Mat difference;
    cv::absdiff(a, b, difference);
    // countNonZero accepts a single channel, so the three-channel difference is viewed as one
    // channel of triple width.
    return cv::countNonZero(difference.reshape(1)) == 0;
}

// Counts pixels of exactly this colour. The mask drops the alpha byte, which may differ between
// image formats although the visible colour is equal.
int CountColour(const QImage& image, QRgb colour) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) n += (image.pixel(x, y) & 0xffffff) == (colour & 0xffffff);
    return n;
}

// The panel with its lists and working record reachable.
class Panel : public MarkAutoScanSettingPanel {
public:
    using MarkAutoScanSettingPanel::m_curIndex;
    using MarkAutoScanSettingPanel::m_setting;
    using MarkAutoScanSettingPanel::m_settings;

    // Looks the widget up by object name at any depth. EXPECT is used because ASSERT cannot stand
    // in a function that returns a value; a wrong name is reported here, together with the name.
    template <typename T>
    T* child(const char* name) {
        T* c = findChild<T*>(QLatin1String(name));
        EXPECT_NE(c, nullptr) << name;
        return c;
    }
    // QPushButton::click runs the connected slots before it returns, so their direct effects can
    // be checked on the next line. On a disabled button it does nothing.
    void click(const char* button) { child<QPushButton>(button)->click(); }
    // Clicks a button that starts a search and waits for the search thread's end to be shown.
    void run(const char* button) {
        click(button);
        // qWaitFor keeps processing events, which lets results from the search thread reach the
        // GUI thread. If the click started no search, for example because the input was refused,
        // the condition holds at once and run returns without waiting.
        EXPECT_TRUE(QTest::qWaitFor([this] { return !isSearching(); }, 60000)) << "waited for the search of " << button;
    }
    // Changes the form and not the working record; the text reaches the record when a later action
    // applies the form.
    void type(const char* edit, const QString& text) { child<QLineEdit>(edit)->setText(text); }
    QString text(const char* edit) { return child<QLineEdit>(edit)->text(); }
    void clickRow(int row) {
        auto* list = child<QListWidget>("listWidget");
        // Emits the signal directly instead of simulating the mouse, so the list's own current row
        // does not move by itself. A changed row afterwards is the panel's doing.
        emit list->itemClicked(list->item(row));
    }
    // Reads the names the user sees, not those in m_settings, so a list widget that was not
    // refreshed shows up as a difference.
    QStringList names() {
        QStringList out;
        auto* list = child<QListWidget>("listWidget");
        for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
        return out;
    }
    // A null image means that the label holds no picture.
    QImage testPicture() { return child<QLabel>("lblTestShow")->pixmap().toImage(); }
};

// Every test gets a fresh temporary program folder and a recorder that answers the dialogs, so no
// box blocks the run. The host starts without peers; a test that needs a scan calls
// startMainWindow, which replaces it.
class MarkAutoScanSettingPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        UiHostOptions options;
        options.startPeers = false;
        host = std::make_unique<UiHost>(options);
    }
    void TearDown() override {
        // Called for every test, also those in which window was never filled.
        travine::test::StopMainWindow(host, window);
    }

    fs::path root() const { return host->folder().path(); }
    // Builds the path without creating anything, so tests can check that the panel has not made
    // the folder either.
    fs::path settingsDir() const { return root() / "Dest" / "Auto_Adjust"; }
    std::string writeSettings(const std::string& name, const std::string& text) {
        return host->folder().writeFile("Dest/Auto_Adjust/" + name, text).string();
    }
    std::string save(const cv::Mat& picture, const std::string& relative) {
        const fs::path path = root() / relative;
        // imwrite does not create folders, so the parents have to exist first. It picks the format
        // from the extension.
        fs::create_directories(path.parent_path());
        EXPECT_TRUE(cv::imwrite(path.string(), picture));
        return path.string();
    }
    // Every file below the settings folder with its content.
    std::map<std::string, std::string> settingsFiles() const {
        // Taken before and after an action, two of these maps show whether anything on disk was
        // added, removed or altered.
        std::map<std::string, std::string> files;
        std::error_code error;
        // The error_code forms turn a missing settings folder into an empty map instead of an
        // exception.
        for (auto it = fs::recursive_directory_iterator(settingsDir(), error); !error && it != fs::end(it);
             it.increment(error))
            files[it->path().string()] = it->is_regular_file() ? ReadFile(it->path()) : "<folder>";
        return files;
    }
    // Each entry is the box's title, a slash and its text, as in "信息/保存成功".
    std::vector<std::string> boxes() const { return prompts.messageBoxes(); }
    // Sets the answer for the file and folder dialogs that follow. It stays in force until the
    // next call, so it has to be set before the click that opens the dialog.
    QString chooseFile(const QString& path) {
        chosen = path;
        return path;
    }

    // The main window on mockrig's peers with 64 x 64 images (replaces the host).
    void startMainWindow() {
        // ASSERT leaves just this helper, not the test that called it. Callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop there too.
        ASSERT_TRUE(travine::test::MainWindowOnPeers{}.start(host, window));
    }

    // Members are destroyed in reverse order: the prompt recorder goes first, while the two
    // answers its callback reads still exist, and the host goes last.
    std::unique_ptr<UiHost> host;
    std::unique_ptr<TravineMain> window;
    // Questions get questionAnswer, other boxes OK; file and folder dialogs get chosen (empty:
    // cancelled). Every request is recorded.
    QMessageBox::StandardButton questionAnswer = QMessageBox::Yes;
    QString chosen;
    PromptRecorder prompts{[this](const PromptRequest& r) {
        // The icon tells a question from a plain notice. A new kind of question in the panel is
        // therefore answered with questionAnswer as well.
        if (r.kind == PromptKind::Message)
            return PromptAnswer::Button(r.icon == QMessageBox::Question ? questionAnswer : QMessageBox::Ok);
        return chosen.isEmpty() ? PromptAnswer::Files({}) : PromptAnswer::File(chosen);
    }};
};

// ---- the form and the first setting ----

TEST_F(MarkAutoScanSettingPanelTest, OpeningWithoutFilesShowsOneNewSettingOnTheFormAndWritesNothing) {
    Panel panel;
    EXPECT_EQ(panel.objectName(), "MarkAutoScanSettingPanel");
    EXPECT_EQ(panel.windowTitle(), "自动标记配置");
    EXPECT_EQ(panel.size(), QSize(1248, 777));

    // Pairs a widget's object name with the text it must show; the tables below share it for
    // buttons, labels and group titles.
    struct Named {
        const char* name;
        const char* text;
    };
    const Named buttons[] = {
        {"btnOpenTemplateFile", "选择模板文件"}, {"btnBatchTestInput", "选择文件夹"},
        {"btnBatchTestOutput", "选择文件夹"},    {"btnBatchTestRunTest", "开始测试"},
        {"btnOpenTestFile", "本地选择测试图片"}, {"btnLoadScan", "从扫描读取图片"},
        {"btnTestRun", "运行测试"},              {"btnSaveAsTemplate", "将轮廓结果保存为模板"},
        {"btnCancel", "取消"},                   {"btnNewSetting", "新配置"},
        {"btnDelete", "删除"},                   {"btnSave", "保存所有"},
        {"btnSaveAndUse", "保存所有并使用该配置"},
    };
    for (const Named& b : buttons) EXPECT_EQ(panel.child<QPushButton>(b.name)->text(), b.text) << b.name;
    const Named labels[] = {
        {"label_3", "名称"},           {"label", "高斯模糊"},          {"label_5", "大律法"},
        {"lblContourType_3", "内核大小"}, {"lblTpFilePath", "模板图片::"}, {"lbllContourMinWidthUnit", "像素"},
        {"lblBatchTestResultLabel3", "平均耗时:"}, {"lblBatchTestResultFileNum", ""},
        {"lblBatchTestResultAllTime", ""},        {"lblBatchTestResultAvgTime", ""},
    };
    for (const Named& l : labels) EXPECT_EQ(panel.child<QLabel>(l.name)->text(), l.text) << l.name;
    const Named groups[] = {{"groupBox", "基本信息"},       {"groupBlur", "去噪点"},
                            {"groupBoxTemplate", "使用模板"}, {"groupBoxContour", "轮廓发现"},
                            {"groupBoxBatchTest", "批量测试"}, {"groupBoxBatchTestResult", "执行结果"},
                            {"groupBoxTest", "测试结果"}};
    for (const Named& g : groups) EXPECT_EQ(panel.child<QGroupBox>(g.name)->title(), g.text) << g.name;
    EXPECT_TRUE(panel.child<QGroupBox>("groupBoxTemplate")->isCheckable());
    EXPECT_TRUE(panel.child<QGroupBox>("groupBoxContour")->isCheckable());
    EXPECT_FALSE(panel.child<QCheckBox>("checkBoxTemplateResult")->isChecked());
    EXPECT_FALSE(panel.child<QCheckBox>("checkBoxContourResult")->isChecked());
    // With the default boxes a test run shows the final result alone; contours and template
    // matches have to be asked for.
    EXPECT_TRUE(panel.child<QCheckBox>("checkBoxFinalResult")->isChecked());
    for (const char* name : {"lblTemplateShow", "lblTestShow"}) {
        auto* label = panel.child<QLabel>(name);
        // The labels scale whatever pixmap they get, so their fixed sizes below do not depend on
        // the picture's size.
        EXPECT_TRUE(label->hasScaledContents()) << name;
        EXPECT_EQ(label->styleSheet(), "background-color:#fff") << name;
    }
    EXPECT_EQ(panel.child<QLabel>("lblTestShow")->size(), QSize(512, 512));
    EXPECT_EQ(panel.child<QLabel>("lblTemplateShow")->size(), QSize(111, 111));

    // The new setting's values.
    EXPECT_EQ(panel.names(), QStringList{"识别标记配置1"});
    EXPECT_EQ(panel.child<QListWidget>("listWidget")->currentRow(), 0);
    EXPECT_EQ(panel.text("txtSettingName"), "识别标记配置1");
    EXPECT_EQ(panel.text("txtTemplateThreshold"), "0.95");
    EXPECT_EQ(panel.text("txtTemplateScale"), "1");
    EXPECT_EQ(panel.text("txtBlurKernelSize"), "5");
    EXPECT_EQ(panel.text("txtlContourMinWidth"), "5");
    EXPECT_TRUE(panel.child<QRadioButton>("radioButtonContourType2")->isChecked());
    EXPECT_TRUE(panel.child<QGroupBox>("groupBoxTemplate")->isChecked());
    EXPECT_TRUE(panel.child<QGroupBox>("groupBoxContour")->isChecked());
    // The uuid doubles as the name of the setting's folder below the settings folder, so a new one
    // must be fit for that from the start.
    EXPECT_TRUE(MarkSettingFiles::isUsableSettingId(panel.m_setting.uuid));
    // The working record and its entry in the list are separate copies; right after opening they
    // must agree.
    EXPECT_EQ(panel.m_settings[0], panel.m_setting);
    // Opening and showing a default setting must leave no trace until the user saves.
    EXPECT_FALSE(fs::exists(root() / "Dest"));
}

// Runs the start-up choice against four states of the two files: the list of settings, and the
// current setting that may or may not be part of it.
TEST_F(MarkAutoScanSettingPanelTest, TheSettingInUseIsSelectedOrAppended) {
    const std::string list =
        R"([{"uuid": "111", "m_strSettingName": "甲", "m_iContourType": 1, "m_dTemplateThreshold": 0.5},
            {"uuid": "222", "m_strSettingName": "乙", "m_iContourType": 2, "m_dTemplateScale": 0.25}])";
    struct Case {
        const char* name;
        const char* current;  // nullptr: no current-setting file
        QStringList names;
        int row;
    };
    // The match goes by uuid, not by name: "whatever" selects 乙 and the list keeps its own name.
    // An unknown uuid is appended as a third entry and selected. A current setting without a name
    // counts as none, so row 0 stays selected although its uuid is in the list.
    const Case cases[] = {
        {"no current file", nullptr, {"甲", "乙"}, 0},
        {"current in the list", R"({"uuid": "222", "m_strSettingName": "whatever"})", {"甲", "乙"}, 1},
        {"current not in the list", R"({"uuid": "333", "m_strSettingName": "丙"})", {"甲", "乙", "丙"}, 2},
        {"current without a name", R"({"uuid": "222"})", {"甲", "乙"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty settings folder; otherwise the current-setting file of
        // one case would decide the next.
        fs::remove_all(settingsDir());
        writeSettings("auto_adjust_all_settings.json", list);
        if (c.current) writeSettings("auto_adjust_curr_setting.json", c.current);
        Panel panel;
        EXPECT_EQ(panel.names(), c.names);
        EXPECT_EQ(panel.child<QListWidget>("listWidget")->currentRow(), c.row);
        // The index the panel works with, the highlighted row and the shown name have to point at
        // the same setting, or edits would land in the wrong one.
        EXPECT_EQ(panel.m_curIndex, std::size_t(c.row));
        EXPECT_EQ(panel.text("txtSettingName"), c.names[c.row]);
        EXPECT_EQ(panel.m_setting, panel.m_settings[std::size_t(c.row)]);
    }
    // The shown values of the second setting.
    Panel panel;
    // The files of the last case are still there, so this panel opens on 甲. Leaving 甲 applies the
    // form to it, and coming back below shows that 0.5 and contour type 1 survived the trip
    // through the form.
    panel.clickRow(1);
    EXPECT_EQ(panel.text("txtTemplateScale"), "0.25");
    EXPECT_TRUE(panel.child<QRadioButton>("radioButtonContourType2")->isChecked());
    panel.clickRow(0);
    EXPECT_EQ(panel.text("txtTemplateThreshold"), "0.5");
    EXPECT_TRUE(panel.child<QRadioButton>("radioButtonContourType1")->isChecked());
}

// ---- the list ----

TEST_F(MarkAutoScanSettingPanelTest, ClicksApplyTheFormNewDropsEditsDeleteAsksAndNothingIsWritten) {
    writeSettings("auto_adjust_all_settings.json",
                  R"([{"uuid": "111", "m_strSettingName": "甲"}, {"uuid": "222", "m_strSettingName": "乙"}])");
    // Compared with the folder at the very end: switching, adding and deleting work in memory
    // until the user saves.
    const auto before = settingsFiles();
    Panel panel;

    // A click on another setting applies the form to the one that was current, also texts that
    // are no numbers (as 0).
    panel.type("txtSettingName", "甲二");
    panel.type("txtTemplateThreshold", "abc");
    // A comma is no decimal point here: "1,5" becomes 0, neither 1.5 nor 1.
    panel.type("txtTemplateScale", "1,5");
    panel.type("txtBlurKernelSize", "7");
    panel.child<QRadioButton>("radioButtonContourType1")->setChecked(true);
    panel.child<QGroupBox>("groupBoxTemplate")->setChecked(false);
    // Up to this click the edits exist on the form alone. The panel must apply them to index 0
    // before it moves to index 1, or they would end up in 乙.
    panel.clickRow(1);
    EXPECT_EQ(panel.names(), (QStringList{"甲二", "乙"}));
    EXPECT_EQ(panel.text("txtSettingName"), "乙");
    const Setting& first = panel.m_settings[0];
    EXPECT_EQ(first.m_strSettingName, "甲二");
    EXPECT_EQ(first.m_dTemplateThreshold, 0.0);
    EXPECT_EQ(first.m_dTemplateScale, 0.0);
    EXPECT_EQ(first.m_iBlurKernelSize, 7);
    EXPECT_EQ(first.m_iContourType, 1);
    EXPECT_FALSE(first.m_bIsTemplate);
    // Applying the form must keep the uuid, which ties the setting to its folder and to the
    // current-setting file.
    EXPECT_EQ(first.uuid, "111");

    // "新配置" drops the unapplied edit of 乙.
    panel.type("txtSettingName", "lost");
    panel.click("btnNewSetting");
    // The second name is still 乙, not "lost", and the new entry is numbered 3 because it is the
    // third in the list.
    EXPECT_EQ(panel.names(), (QStringList{"甲二", "乙", "识别标记配置3"}));
    EXPECT_EQ(panel.child<QListWidget>("listWidget")->currentRow(), 2);
    EXPECT_EQ(panel.text("txtSettingName"), "识别标记配置3");
    panel.click("btnNewSetting");
    // Two settings made in quick succession must still differ in uuid, or they would share a
    // folder.
    EXPECT_NE(panel.m_settings[2].uuid, panel.m_settings[3].uuid);

    // "删除" asks about the current setting; No keeps it.
    questionAnswer = QMessageBox::No;
    // Empties the record so that the request at index 0 is the one made by the next click.
    PromptService::instance().clearRecord();
    panel.click("btnDelete");
    ASSERT_EQ(prompts.requests().size(), 1u);
    const PromptRequest ask = prompts.requests()[0];
    EXPECT_EQ(ask.title, "确认删除");
    EXPECT_EQ(ask.text, "您确定要删除识别标记配置4吗？");
    EXPECT_EQ(ask.buttons, QMessageBox::Yes | QMessageBox::No);
    // No is the default, so confirming the box by reflex deletes nothing.
    EXPECT_EQ(ask.defaultButton, QMessageBox::No);
    EXPECT_EQ(panel.m_settings.size(), 4u);

    // Yes removes it; the last one left gives way to a new "识别标记配置1".
    questionAnswer = QMessageBox::Yes;
    // The current index becomes 1. After 乙 is removed the index stays there, so the following
    // setting, 识别标记配置3, moves up and becomes current.
    panel.clickRow(1);
    panel.click("btnDelete");
    EXPECT_EQ(panel.names(), (QStringList{"甲二", "识别标记配置3", "识别标记配置4"}));
    EXPECT_EQ(panel.text("txtSettingName"), "识别标记配置3");
    // Three entries are left, so the third click empties the list. The panel then adds a fresh
    // setting instead of staying empty, and its numbering starts at 1 again.
    for (int i = 0; i < 3; ++i) panel.click("btnDelete");
    EXPECT_EQ(panel.names(), QStringList{"识别标记配置1"});
    EXPECT_EQ(panel.m_curIndex, 0u);
    EXPECT_EQ(panel.text("txtSettingName"), "识别标记配置1");

    EXPECT_EQ(settingsFiles(), before);
}

// ---- saving ----

TEST_F(MarkAutoScanSettingPanelTest, SaveWritesTheListAndSaveAndUseHandsTheSavedSettingOver) {
    // The template lies outside the settings folder, so the test can see it being copied in.
    const std::string templ = save(SquareTemplate(), "chosen/mark.png");
    {
        // This panel is gone before the main part starts; its edited name must not have reached
        // the disk.
        Panel panel;
        panel.type("txtSettingName", "edited");
        panel.click("btnCancel");
        EXPECT_FALSE(fs::exists(root() / "Dest"));
    }

    Panel panel;
    // isVisible is false for a panel that was never shown, so without this the check that it
    // closes would prove nothing.
    panel.show();
    panel.type("txtSettingName", "第一");
    panel.click("btnSave");
    EXPECT_EQ(boxes(), std::vector<std::string>{"信息/保存成功"});
    const QJsonArray saved =
        QJsonDocument::fromJson(QByteArray::fromStdString(ReadFile(settingsDir() / "auto_adjust_all_settings.json")))
            .array();
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved[0].toObject()["m_strSettingName"].toString(), "第一");
    // Saving stores the list but does not change which setting is in use; that takes
    // btnSaveAndUse.
    EXPECT_FALSE(fs::exists(settingsDir() / "auto_adjust_curr_setting.json"));

    // The chosen template file is shown and goes into the path's line edit.
    chooseFile(QString::fromStdString(templ));
    PromptService::instance().clearRecord();
    panel.click("btnOpenTemplateFile");
    ASSERT_EQ(prompts.requests().size(), 1u);
    const PromptRequest dialog = prompts.requests()[0];
    EXPECT_EQ(dialog.kind, PromptKind::OpenFile);
    EXPECT_EQ(dialog.caption, "打开图片");
    EXPECT_EQ(dialog.folder, ".");
    EXPECT_EQ(dialog.filter, "图片文件 (*.png *.jpg *.bmp);;所有文件 (*)");
    EXPECT_EQ(panel.text("txtTemplateFilePath"), QString::fromStdString(templ));
    EXPECT_FALSE(panel.child<QLabel>("lblTemplateShow")->pixmap().isNull());

    // The spy has to exist before the click, because it records just the signals emitted after its
    // creation.
    QSignalSpy used(&panel, &MarkAutoScanSettingPanel::sigOkUse);
    panel.click("btnSaveAndUse");
    ASSERT_EQ(used.count(), 1);
    const Setting handed = used.at(0).at(0).value<Setting>();
    EXPECT_EQ(handed.uuid, panel.m_settings[0].uuid);
    EXPECT_EQ(handed.m_strSettingName, "第一");
    // The record handed over no longer holds the chosen path but a name relative to the setting's
    // folder. The file is copied there byte for byte, so the setting still works when the original
    // is moved.
    EXPECT_EQ(handed.m_strTemplateFilePath, "template.png");
    EXPECT_EQ(ReadFile(settingsDir() / handed.uuid / "template.png"), ReadFile(templ));
    Setting inUse;
    // Reads the current-setting file back from disk, so the receiver of the signal and the next
    // program start see the same record.
    ASSERT_TRUE(MarkSettingFiles::loadCurrentSetting(inUse));
    EXPECT_EQ(inUse, handed);
    EXPECT_FALSE(panel.isVisible());
    EXPECT_EQ(boxes().back(), "信息/保存成功");

    // The next panel reads what was saved.
    Panel next;
    // Covers the whole round trip: every field that takes part in the comparison must be both
    // written and read.
    EXPECT_EQ(next.m_setting, handed);
}

// A settings folder that cannot be made (a regular file stands in its place), then a full disk:
// neither button claims success, the box says why, nothing is handed over and the panel stays open.
TEST_F(MarkAutoScanSettingPanelTest, FailedSaveSaysSoAndHandsNothingOver) {
    // A regular file with the folder's name makes creating the folder fail, whatever rights the
    // test runs with.
    host->folder().writeFile("Dest/Auto_Adjust", "not a folder");
    Panel panel;
    panel.show();
    panel.type("txtSettingName", "第一");
    QSignalSpy used(&panel, &MarkAutoScanSettingPanel::sigOkUse);
    panel.click("btnSave");
    panel.click("btnSaveAndUse");
    EXPECT_EQ(boxes(), (std::vector<std::string>{"信息/保存失败：文件夹不存在", "信息/保存失败：文件夹不存在"}));
    EXPECT_EQ(used.count(), 0);
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(ReadFile(settingsDir()), "not a folder");

    // With the blocking file gone the folder can be made, so the next failure comes from writing
    // the files and must give a different message.
    fs::remove(settingsDir());
    {
        // The limit covers just the two clicks and is lifted at the closing brace, before the
        // results are examined.
        travine::test::ScopedFileSizeLimit full(16);
        panel.click("btnSave");
        panel.click("btnSaveAndUse");
    }
    const std::vector<std::string> shown = boxes();
    ASSERT_EQ(shown.size(), 4u);
    // The record was not cleared, so the first two entries are the folder failures from above; the
    // last two belong to the full disk.
    EXPECT_EQ(std::vector<std::string>(shown.begin() + 2, shown.end()),
              (std::vector<std::string>(2, "信息/保存失败：磁盘空间不足")));
    EXPECT_EQ(used.count(), 0);
    EXPECT_TRUE(panel.isVisible());
}

// ---- trying a setting ----

TEST_F(MarkAutoScanSettingPanelTest, TestRunDrawsWhatTheCheckBoxesAsk) {
    const std::string scene = save(SquareScene(), "chosen/scene.png");
    const std::string templ = save(SquareTemplate(), "chosen/template.png");
    Panel panel;

    // No test image: the setting's folder is no picture.
    panel.run("btnTestRun");
    // A search without a usable picture must still end normally and leave the label empty.
    EXPECT_TRUE(panel.testPicture().isNull());

    chooseFile(QString::fromStdString(scene));
    panel.click("btnOpenTestFile");
    EXPECT_EQ(prompts.requests().back().caption, "打开图片");
    // The record holds the full path of the chosen file here, in contrast to a loaded scan, which
    // is stored as a bare file name.
    EXPECT_EQ(panel.m_setting.m_strTestPath, scene);
    EXPECT_FALSE(panel.testPicture().isNull());
    EXPECT_TRUE(panel.child<QLabel>("lblTestShow")->text().isEmpty());
    // Neither typed value is in the working record yet; the test run applies the form before it
    // searches.
    panel.type("txtTemplateFilePath", QString::fromStdString(templ));
    panel.type("txtBlurKernelSize", "0");

    struct Case {
        const char* name;
        bool final, contour, templ;
        QRgb colour;
        QPoint on;  // a pixel on a side of the drawn rectangle
    };
    // The square's left side is x = 80 and spans y = 60 to 99, so (80, 70) lies on it. The
    // template's border moves the match five pixels out to x = 75, from y = 55 on, so (75, 70)
    // lies on its side.
    const Case cases[] = {
        {"final", true, false, false, kMagenta, {80, 70}},
        {"contours", false, true, false, kBlue, {80, 70}},
        {"template matches", false, false, true, kGreen, {75, 70}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly one of the three boxes is ticked per case, so a colour of another kind in the
        // picture would mean that its box was ignored.
        panel.child<QCheckBox>("checkBoxFinalResult")->setChecked(c.final);
        panel.child<QCheckBox>("checkBoxContourResult")->setChecked(c.contour);
        panel.child<QCheckBox>("checkBoxTemplateResult")->setChecked(c.templ);
        panel.run("btnTestRun");
        const QImage picture = panel.testPicture();
        // The pixmap keeps the picture's own size and the label does the scaling, so the
        // coordinates of the scene can be used on it directly.
        ASSERT_EQ(picture.size(), QSize(200, 200));
        EXPECT_EQ(picture.pixel(c.on) & 0xffffff, c.colour & 0xffffff);
        for (QRgb other : {kMagenta, kBlue, kGreen})
            if (other != c.colour) {
                EXPECT_EQ(CountColour(picture, other), 0);
            }
        // The outline of a 40 x 40 square has 4 * 39 = 156 pixels. More than 100 shows that a
        // rectangle was drawn and not just a few dots.
        EXPECT_GT(CountColour(picture, c.colour), 100);
    }

    // A threshold that is no number applies as 0: the matches are still drawn.
    panel.type("txtTemplateThreshold", "none");
    // The template box is still ticked from the last case, so green is the colour to look for.
    panel.run("btnTestRun");
    EXPECT_EQ(panel.m_setting.m_dTemplateThreshold, 0.0);
    EXPECT_EQ(panel.testPicture().pixel(75, 70) & 0xffffff, kGreen & 0xffffff);
}

// Works through cutting a template from the search result: refused contour counts, a plain cut, a
// cut at the picture's edge and failed writes. The panel and its record are shared by the steps,
// so their order matters.
TEST_F(MarkAutoScanSettingPanelTest, OneContourIsCutOutAsTemplateClippedToThePicture) {
    Panel panel;
    // Kept for the comparison at the end, which shows that cutting templates does not change the
    // working record.
    const Setting before = panel.m_setting;
    const fs::path out = root() / "out";
    fs::create_directories(out);

    // Two contours: refused.
    cv::Mat two = SquareScene();
    // The second square stands well apart from the first, so the search finds two separate
    // contours and cannot tell which one is meant.
    White(two, 10, 10, 29, 29);
    panel.m_setting.m_strTestPath = save(two, "chosen/two.png");
    // Set on the record and not on the form, whose template group stays ticked. The flag is still
    // false at the end, so this button works on the record without applying the form.
    panel.m_setting.m_bIsTemplate = false;
    panel.run("btnSaveAsTemplate");
    EXPECT_EQ(boxes(), std::vector<std::string>{"信息/轮廓结果唯一时, 才能保存为模板"});

    // One contour: the chosen file gets that part of the scene.
    const cv::Mat scene = SquareScene();
    panel.m_setting.m_strTestPath = save(scene, "chosen/one.png");
    chooseFile(QString::fromStdString((out / "cut.png").string()));
    PromptService::instance().clearRecord();
    panel.run("btnSaveAsTemplate");
    // The save dialog is the one request: a successful cut is not confirmed by a box.
    ASSERT_EQ(prompts.requests().size(), 1u);
    EXPECT_EQ(prompts.requests()[0].kind, PromptKind::SaveFile);
    EXPECT_EQ(prompts.requests()[0].caption, "保存模板");
    EXPECT_EQ(prompts.requests()[0].filter, "Images (*.png *.jpg);");
    const cv::Mat cut = cv::imread((out / "cut.png").string(), cv::IMREAD_COLOR);
    // The square's corners are 119 - 80 = 39 and 99 - 60 = 39 apart, so the cut is 39 x 39
    // although the square has 40 pixels a side. It covers 80 to 118 and 60 to 98 and leaves out
    // the last column and row.
    EXPECT_TRUE(SamePixels(cut, scene(cv::Rect(80, 60, 39, 39))));

    // A bar through the corner is cut by the edge: no contour, nothing to save.
    cv::Mat through = Black(100, 100);
    cv::line(through, cv::Point(-20, -20), cv::Point(60, 60), cv::Scalar::all(255), 9);
    panel.m_setting.m_strTestPath = save(through, "chosen/through.png");
    PromptService::instance().clearRecord();
    panel.run("btnSaveAsTemplate");
    // No contour gets the same refusal as two. The chosen path still names cut.png, but no dialog
    // may open.
    EXPECT_EQ(boxes(), std::vector<std::string>{"信息/轮廓结果唯一时, 才能保存为模板"});

    // A turned bar ending just inside the corner: its rectangle reaches outside, the cut stops
    // at the edge.
    cv::Mat bar = Black(100, 100);
    // The bar is 9 wide, so its end lies about 4.5 back along the diagonal, near (2.8, 2.8).
    // Another 4.5 sideways puts a corner of its rectangle near (6, -0.4), just above the picture.
    cv::line(bar, cv::Point(6, 6), cv::Point(60, 60), cv::Scalar::all(255), 9);
    panel.m_setting.m_strTestPath = save(bar, "chosen/bar.png");
    chooseFile(QString::fromStdString((out / "bar.png").string()));
    panel.run("btnSaveAsTemplate");
    const cv::Mat barCut = cv::imread((out / "bar.png").string(), cv::IMREAD_COLOR);
    // An empty picture must stop the test here, because the comparison below takes its size from
    // the cut itself.
    ASSERT_FALSE(barCut.empty());
    // The clipped cut has to start at (0, 0). Its exact size is left open; what counts is that its
    // pixels are those of the scene.
    EXPECT_TRUE(SamePixels(barCut, bar(cv::Rect(0, 0, barCut.cols, barCut.rows))));

    // Nothing can be written: the box says why.
    const std::pair<fs::path, std::string> targets[] = {
        {travine::test::MakeUnwritablePath(host->folder()) / "x.png", "信息/保存模板失败：文件夹不存在"},
        {out / "cut.unknownformat", "信息/保存模板失败：不支持的图片格式.unknownformat"},
    };
    for (const auto& [target, box] : targets) {
        SCOPED_TRACE(target.string());
        PromptService::instance().clearRecord();
        chooseFile(QString::fromStdString(target.string()));
        panel.run("btnSaveAsTemplate");
        EXPECT_EQ(boxes(), std::vector<std::string>{box});
        // A failed save must not leave an empty or partial file under the chosen name.
        EXPECT_FALSE(fs::exists(target));
    }

    // A full disk under an existing template: it was written in place and deleted. Now the old
    // file stays byte for byte and the box says why.
    const std::string old = ReadFile(out / "cut.png");
    ASSERT_FALSE(old.empty());
    // Saved before the limit is set, since the limit would stop this write too. The bar differs
    // from the square held in cut.png, so an overwrite would be noticed.
    panel.m_setting.m_strTestPath = save(bar, "chosen/bar2.png");
    chooseFile(QString::fromStdString((out / "cut.png").string()));
    PromptService::instance().clearRecord();
    {
        travine::test::ScopedFileSizeLimit full(16);
        panel.run("btnSaveAsTemplate");
    }
    EXPECT_EQ(boxes(), std::vector<std::string>{"信息/保存模板失败：磁盘空间不足"});
    EXPECT_EQ(ReadFile(out / "cut.png"), old);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(out)) names.insert(entry.path().filename().string());
    // The exact set of names also rules out temporary files left behind by the failed save.
    EXPECT_EQ(names, (std::set<std::string>{"bar.png", "cut.png"}));

    // Just the two fields the test set itself may differ from the record at the start.
    Setting expected = before;
    expected.m_strTestPath = panel.m_setting.m_strTestPath;
    expected.m_bIsTemplate = false;
    EXPECT_EQ(panel.m_setting, expected);
}

// Takes the image from a real scan against mockrig, through the main window, into the setting's
// folder. The setting must have been saved first, as that is what creates the folder.
TEST_F(MarkAutoScanSettingPanelTest, ScanImageBecomesTheSavedSettingsTestImage) {
    {
        // Without a main window there is no scan to read. The scope ends this panel before
        // startMainWindow replaces the host.
        Panel panel;
        panel.click("btnLoadScan");
        EXPECT_EQ(boxes(), std::vector<std::string>{"信息/没有检测到扫描窗口"});
    }

    ASSERT_NO_FATAL_FAILURE(startMainWindow());
    FuncModuleMgr::instance()->newImgFile();
    MarkFieldImagePanel* image = FuncModuleMgr::instance()->m_pNewImagePanel;
    ASSERT_NE(image, nullptr);
    FuncModuleMgr::instance()->SingleScanSign();
    // Counts the scan requests the peers have logged so far, so the test can tell that the request
    // has really arrived.
    const auto scanRequests = [&] {
        int n = 0;
        for (const QString& line : host->peers().logLines())
            n += line.startsWith(QLatin1String("TRV recv cmd=0X6201 sub=0XA052"));
        return n;
    };
    // Wait for the request first and for the end of the scan second. Before the request is out no
    // image may be scanning yet, and the second condition alone could hold too early.
    ASSERT_TRUE(QTest::qWaitFor([&] { return scanRequests() == 1; }, 20000));
    auto* images = Travine::CTravineWriteFieldImageInterface::GetInstance();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !images->IsAnyWriteFieldImageScaning(); }, 20000));
    // The panel loads the image of the current scan, so this has to be the one just taken.
    ASSERT_EQ(FuncModuleMgr::instance()->currentImageScanId(), image->writeFieldImageId());

    Panel panel;
    PromptService::instance().clearRecord();
    // Saving creates the folder named after the uuid; the scan image is written into it.
    panel.click("btnSave");
    const fs::path folder = settingsDir() / panel.m_setting.uuid;
    ASSERT_TRUE(fs::is_directory(folder));
    panel.click("btnLoadScan");
    // The one box comes from the save; loading the scan succeeds without a message.
    EXPECT_EQ(boxes(), std::vector<std::string>{"信息/保存成功"});
    const cv::Mat written = cv::imread((folder / "test.bmp").string(), cv::IMREAD_COLOR);
    ASSERT_EQ(written.size(), cv::Size(64, 64));
    // As with a saved template, the record holds a name relative to the setting's folder.
    EXPECT_EQ(panel.m_setting.m_strTestPath, "test.bmp");
    // QImage's comparison also looks at the pixel format, so the expected picture is first
    // converted to the format the label's pixmap gives back.
    EXPECT_EQ(panel.testPicture(), MarkRecognition::matToQImage(written).convertToFormat(
                                       panel.testPicture().format()));

    // A new setting has no folder yet: nothing is written. (It starts with the test image name
    // the working record held.)
    panel.click("btnNewSetting");
    const std::string testPath = panel.m_setting.m_strTestPath;
    PromptService::instance().clearRecord();
    // Taken after the new setting was added, so any difference comes from the refused load.
    const auto before = settingsFiles();
    panel.click("btnLoadScan");
    EXPECT_EQ(boxes(), std::vector<std::string>{"信息/图像读取失败"});
    EXPECT_EQ(settingsFiles(), before);
    // Loading a scan must not create the folder on its own; that is left to saving.
    EXPECT_FALSE(fs::exists(settingsDir() / panel.m_setting.uuid));
    EXPECT_EQ(panel.m_setting.m_strTestPath, testPath);
}

// ---- the search thread ----

// The batch test runs on a thread of its own: the click returns at once with the buttons that
// start a search disabled and the progress bar counting the images; the results follow.
TEST_F(MarkAutoScanSettingPanelTest, SearchesRunOffTheGuiThreadWithAProgressBar) {
    const cv::Mat scene = SquareScene();
    for (const char* name : {"in/a.png", "in/b.png", "in/c.png", "in/d.png"}) save(scene, name);
    fs::create_directories(root() / "out");
    Panel panel;
    // A child widget is visible only when its window is shown, so the checks on the progress bar
    // need this.
    panel.show();
    panel.type("txtBatchTestInputPath", QString::fromStdString((root() / "in").string()));
    panel.type("txtBatchTestOutput", QString::fromStdString((root() / "out").string()));
    auto* bar = panel.child<QProgressBar>("progressBarSearch");
    EXPECT_FALSE(bar->isVisible());
    QList<int> shown;
    // The queued connection with the panel as context runs the lambda in the GUI thread. The list
    // is thus never touched by the search thread, and the values arrive in the order they were
    // sent.
    QObject::connect(&panel, &MarkAutoScanSettingPanel::sigSearchProgress, &panel,
                     [&](int done, int) { shown << done; }, Qt::QueuedConnection);

    panel.click("btnBatchTestRunTest");
    // Checked straight after the click, before any further events are processed: the state must
    // already be set when the click returns.
    EXPECT_TRUE(panel.isSearching());
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->maximum(), 4);
    // A second search must not start while one is running, so the three buttons that start one are
    // locked together and released together below.
    for (const char* button : {"btnTestRun", "btnSaveAsTemplate", "btnBatchTestRunTest"})
        EXPECT_FALSE(panel.child<QPushButton>(button)->isEnabled()) << button;
    EXPECT_TRUE(boxes().empty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel.isSearching(); }, 60000)) << "waited for the batch test";

    // One step for each of the four images, in order, with none skipped or repeated.
    EXPECT_EQ(shown, QList<int>({1, 2, 3, 4}));
    EXPECT_EQ(bar->value(), 4);
    EXPECT_FALSE(bar->isVisible());
    for (const char* button : {"btnTestRun", "btnSaveAsTemplate", "btnBatchTestRunTest"})
        EXPECT_TRUE(panel.child<QPushButton>(button)->isEnabled()) << button;
    ASSERT_EQ(boxes().size(), 1u);
    // rfind with position 0 finds the text at the very start or not at all, so this tests the
    // beginning. The times that follow differ from run to run.
    EXPECT_EQ(boxes()[0].rfind("提示/4张图片处理完毕", 0), 0u) << boxes()[0];

    // A test run shows a busy bar; closing the panel while it runs waits for it.
    panel.m_setting.m_strTestPath = save(scene, "chosen/scene.png");
    panel.click("btnTestRun");
    EXPECT_TRUE(panel.isSearching());
    // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator, which suits a
    // single search without countable steps.
    EXPECT_EQ(bar->maximum(), 0);
}

// ---- the batch test ----

TEST_F(MarkAutoScanSettingPanelTest, BatchTestMarksEveryImageUnderItsOwnName) {
    const fs::path in = root() / "in", out = root() / "out";
    const cv::Mat scene = SquareScene();
    const cv::Mat empty = Black(200, 200);
    // Three of the five entries count as images. The upper-case extension must be accepted, the
    // text file skipped, and the folder e.png must not be taken for a picture because of its name.
    save(scene, "in/a.png");
    save(scene, "in/b.JPG");
    save(empty, "in/c.bmp");
    host->folder().writeFile("in/d.txt", "not a picture");
    fs::create_directories(in / "e.png");
    fs::create_directories(out);

    Panel panel;
    // Leaves the contour search as the way to find the mark, so no template file is needed.
    panel.m_setting.m_bIsTemplate = false;
    for (const auto& [button, caption, folder] :
         {std::tuple{"btnBatchTestInput", "选择输入文件夹", in}, std::tuple{"btnBatchTestOutput", "选择输出文件夹", out}}) {
        chooseFile(QString::fromStdString(folder.string()));
        panel.click(button);
        EXPECT_EQ(prompts.requests().back().kind, PromptKind::Folder);
        EXPECT_EQ(prompts.requests().back().caption, caption);
    }
    EXPECT_EQ(panel.text("txtBatchTestInputPath"), QString::fromStdString(in.string()));
    EXPECT_EQ(panel.text("txtBatchTestOutput"), QString::fromStdString(out.string()));

    PromptService::instance().clearRecord();
    panel.run("btnBatchTestRunTest");
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].rfind("提示/3张图片处理完毕，总共耗时", 0), 0u) << boxes()[0];
    EXPECT_EQ(panel.child<QLabel>("lblBatchTestResultFileNum")->text(), "3");
    EXPECT_TRUE(panel.child<QLabel>("lblBatchTestResultAllTime")->text().endsWith("ms"));
    EXPECT_TRUE(panel.child<QLabel>("lblBatchTestResultAvgTime")->text().endsWith("ms"));
    std::set<std::string> written;
    for (const auto& entry : fs::directory_iterator(out)) written.insert(entry.path().filename().string());
    // Each result keeps the name of its input, including the upper-case extension, so it can be
    // matched with its source.
    EXPECT_EQ(written, (std::set<std::string>{"a.png", "b.JPG", "c.bmp"}));

    // The label at the bottom left, drawn as the panel draws it on a blank picture of the size.
    const auto label = [](const char* text) {
        cv::Mat m = Black(200, 200);
        cv::putText(m, text, cv::Point(10, 140), cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(255, 0, 255), 2,
                    cv::LINE_8);
        return m;
    };
    const cv::Mat a = cv::imread((out / "a.png").string(), cv::IMREAD_COLOR);
    // Rows 110 to 149 hold the label, whose baseline is at 140. They lie below the square, which
    // ends at row 99, so nothing else is drawn in the band.
    const cv::Rect band(0, 110, 200, 40);
    // The centre is 80 + 39 / 2 = 99.5 and 60 + 39 / 2 = 79.5, shown without the fraction as
    // 99,79. PNG stores pixels without loss, so the comparison can be exact.
    EXPECT_TRUE(SamePixels(a(band), label("center: 99,79")(band)));
    // Mat::at takes the row first: this is x = 80, y = 70, the same point as in the test run
    // above.
    EXPECT_EQ(a.at<cv::Vec3b>(70, 80), cv::Vec3b(255, 0, 255));  // a side of the result
    cv::Mat expectedC = label("center: 查找失败");
    // On the empty scene the label is the one thing drawn, so here the whole picture can be
    // compared.
    EXPECT_TRUE(SamePixels(cv::imread((out / "c.bmp").string(), cv::IMREAD_COLOR), expectedC));
    EXPECT_EQ(ReadFile(in / "d.txt"), "not a picture");

    // Results that cannot be written are counted in the closing box, and the pictures there
    // before stay as they were.
    const std::string before = ReadFile(out / "a.png");
    PromptService::instance().clearRecord();
    {
        travine::test::ScopedFileSizeLimit full(16);
        panel.run("btnBatchTestRunTest");
    }
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].rfind("提示/3张图片处理完毕，总共耗时", 0), 0u) << boxes()[0];
    // The three images still count as processed; the failed writes are added as a number of their
    // own.
    EXPECT_NE(boxes()[0].find("，3张图片的结果未能写入输出文件夹"), std::string::npos) << boxes()[0];
    EXPECT_EQ(ReadFile(out / "a.png"), before);
}

// Runs one panel through refused folder pairs, an empty input folder and a broken picture. The
// original image must come through the refusals unchanged.
TEST_F(MarkAutoScanSettingPanelTest, BatchTestRefusesMissingOrSharedFoldersAndSurvivesEmptyAndBrokenOnes) {
    const fs::path in = root() / "in", out = root() / "out", none = root() / "none";
    const cv::Mat scene = SquareScene();
    const std::string original = save(scene, "in/a.png");
    const std::string originalBytes = ReadFile(original);
    fs::create_directories(out);
    fs::create_directories(none);
    Panel panel;

    struct Case {
        const char* name;
        fs::path input, output;
    };
    // The last pair names one folder in two spellings, with "/./" added to the second. Comparing
    // the texts would miss it, and the results would then overwrite the input pictures.
    const Case refused[] = {
        {"no input", "", out},
        {"no output", in, ""},
        {"same folder", in, in / "." / ""},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        PromptService::instance().clearRecord();
        panel.type("txtBatchTestInputPath", QString::fromStdString(c.input.string()));
        panel.type("txtBatchTestOutput", QString::fromStdString(c.output.string()));
        // A refused batch starts no search, so run returns at once and the box is already
        // recorded.
        panel.run("btnBatchTestRunTest");
        EXPECT_EQ(boxes(), std::vector<std::string>{"提示/请选择输入文件夹和输出文件夹"});
        EXPECT_EQ(ReadFile(original), originalBytes);
        EXPECT_TRUE(fs::is_empty(out));
    }

    // No images: no division.
    PromptService::instance().clearRecord();
    panel.type("txtBatchTestInputPath", QString::fromStdString(none.string()));
    panel.type("txtBatchTestOutput", QString::fromStdString(out.string()));
    panel.run("btnBatchTestRunTest");
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].rfind("提示/0张图片处理完毕，总共耗时", 0), 0u) << boxes()[0];
    // The average would divide by the number of images; with 0 images it is given as 0ms.
    EXPECT_TRUE(QString::fromStdString(boxes()[0]).endsWith("ms，平均每张图片耗时0ms"));
    EXPECT_EQ(panel.child<QLabel>("lblBatchTestResultFileNum")->text(), "0");
    EXPECT_EQ(panel.child<QLabel>("lblBatchTestResultAvgTime")->text(), "0ms");

    // A file that is no picture: counted, logged, nothing written for it.
    host->folder().writeFile("in/broken.bmp", "not a picture");
    panel.type("txtBatchTestInputPath", QString::fromStdString(in.string()));
    PromptService::instance().clearRecord();
    // Created before the run so that it catches what is logged during it.
    MessageLog log;
    panel.run("btnBatchTestRunTest");
    ASSERT_EQ(boxes().size(), 1u);
    // The good and the broken file both count as processed. The broken one must not end the batch,
    // as a.png still gets its result.
    EXPECT_EQ(boxes()[0].rfind("提示/2张图片处理完毕", 0), 0u) << boxes()[0];
    EXPECT_TRUE(log.has("broken.bmp"));
    EXPECT_TRUE(fs::exists(out / "a.png"));
    EXPECT_FALSE(fs::exists(out / "broken.bmp"));
}

}  // namespace
