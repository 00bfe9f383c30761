#pragma once
// MarkAutoScanSettingPanel: the settings panel of the automatic mark recognition ("自动标记配置").
// It keeps the list of recognition settings and the one being edited, reads and writes the two
// settings files, imports the files a setting names into the setting's folder, and recognises
// marks in an image with one setting.
//
// The form (fixed geometry, no layouts) shows the list on the left and the working record on
// the right. Edits stay in the form until they are applied (a click on another setting, a test
// run, a save); "新配置", "删除" and list clicks change only the panel's list, and only the two
// save buttons write files. A setting is tried on a test image (a chosen file, or the image of
// the main window's first field-image window saved into the setting's folder as "test.bmp"), on
// a whole folder of images (results written under the same names into another folder), and a
// single found contour can be cut out of the test image as a new template. Boxes and file
// dialogs go through PromptService. The panel sets no window flags: the opener does.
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
//
// Problems with the files are logged (qDebug / qWarning), never shown. Everything runs on the
// GUI thread but the searches of the test, the batch test and "将轮廓结果保存为模板": each runs
// on a worker thread of its own, one at a time, with the three buttons disabled and the
// progress bar "progressBarSearch" shown (busy, or images done of all for the batch test); its
// results are shown on the GUI thread when it has ended. Closing the panel waits for a search
// that still runs.

#include "jobs/MarkAutoOpenCVSetting.h"

#include <QJsonObject>
#include <QImage>
#include <QString>
#include <QWidget>

#include <opencv2/core.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QProgressBar;
class QThread;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QRadioButton;

class MarkAutoScanSettingPanel : public QWidget {
    Q_OBJECT
public:
    using Setting = Travine::STRUCT_MARK_AUTO_OPENCV_SETTING;

    // Builds the form, reads the all-settings file and the setting in use (a named setting in use
    // that the list lacks is appended), selects it and shows it. Writes nothing.
    explicit MarkAutoScanSettingPanel(QWidget* parent = nullptr);
    ~MarkAutoScanSettingPanel() override;

    // --- Settings and their files ---------------------------------------------------------

    // A record from one setting object by the lenient rules above; "m_iContourMinWidth" is any
    // number truncated toward zero (clamped to the int32 range), "m_iBlurKernelSize" and
    // "m_iContourType" must be whole numbers (7.5 reads 0).
    static Setting settingFromJson(const QJsonObject& object);
    // Imports the setting's files first (importSettingFiles, which may change the id and the
    // two paths of setting), then gives the object with the twelve keys.
    static QJsonObject settingToJson(Setting& setting);

    // Appends the settings of the all-settings file to the list, in file order. A missing or
    // unparsable file or a document that is no array adds nothing (logged at debug level).
    void loadAllSettings();
    // Writes the list to the all-settings file as indented UTF-8 JSON. Each setting is written
    // from a copy, so new ids and imported names reach the file but not the list. False (logged)
    // when the folder or the file could not be written; the old file is then unchanged.
    bool saveAllSettings();
    // Reads the current-setting file into setting. True only when the file holds a JSON object
    // and the setting read has a non-empty name; the record is filled from any object.
    static bool loadCurrentSetting(Setting& setting);
    // Writes the working record to the current-setting file; the record itself is imported (its
    // id and paths may change). False (logged) when nothing could be written.
    bool saveCurrentSetting();

    // A new id: the seconds since 1970-01-01 UTC followed by a number from 1000 to 9999 (one
    // mt19937 for the process, seeded once from the random device).
    static std::string newSettingId();
    // The path of a stored file name: a text holding '/' is a full path and is returned as it
    // is; a bare name (also "") lies in the setting's folder when the setting has a usable id,
    // and is returned unchanged otherwise.
    static std::string resolveSettingFilePath(const Setting& setting, const std::string& name);
    // Gives the setting an id when it has none (or a new one, with a warning, when its id is not
    // usable as a folder name), creates its folder, and copies a template or test image named by
    // a full path into the folder as "template" or "test" plus the file's extension; the path
    // becomes that bare name only when the copy succeeded.
    static void importSettingFiles(Setting& setting);
    // True when id can name a folder: not empty, only ASCII letters, digits, '-' and '_'.
    static bool isUsableSettingId(const std::string& id);

    // The folder of the settings files (<app>Dest/Auto_Adjust/) and the two files.
    static std::string settingsDirectory();
    static std::string allSettingsFilePath();
    static std::string currentSettingFilePath();

    // --- Mark recognition ------------------------------------------------------------------

    // Finds marks in the image at imagePath (UTF-8; a bare name lies in the setting's folder)
    // with the setting: Gaussian blur (kernel odd, capped at the scene's smaller side), Otsu
    // binarisation (marks are bright; where Otsu's threshold splits the background's noise, as
    // on a large scan with a small mark, Otsu's method over the levels past the background's
    // peak), then contour search and/or template matching (scores
    // normalised so the best location scores 1; peaks searched from max(threshold, 0.5) among
    // the locations whose raw correlation reaches m_dTemplateMinCorrelation, so a picture
    // without a mark need not give one; boxes kept by non-maximum suppression at 0.5, see
    // suppressOverlappingMatches). With both searches on, a contour
    // rectangle is reported once for every template match whose rounded centre lies less than
    // 4 pixels away in x and in y.
    //
    // True when at least one rectangle is reported: x, y are then the first one's centre,
    // truncated, and result receives them all. Otherwise x = y = -1 and result is untouched.
    // image receives the scene as read (BGR); contours the contours that passed the size filter,
    // contourRects one rectangle per accepted contour, templateRects the kept template matches
    // (best first). message becomes "模板文件加载失败" when template matching is on and the
    // template or the scene cannot be read; otherwise it is left alone. A template scale or
    // size that cannot be matched (scale not above 0, template under one pixel or larger than
    // the scene) gives no template matches. No exception leaves: an OpenCV error is logged and
    // gives false. Each candidate score at or above the peak threshold is printed to stdout.
    static bool recognizeMark(QString imagePath, Setting setting, int& x, int& y, QString& message, cv::Mat& image,
                              std::vector<std::vector<cv::Point>>& contours, std::vector<cv::RotatedRect>& result,
                              std::vector<cv::RotatedRect>& contourRects, std::vector<cv::RotatedRect>& templateRects);

    // The top-left corners of the template candidates in a normalised score map, best first: the
    // highest remaining score (the first in row order among equals) is taken while it is at least
    // threshold, and the templateSize area from its corner down-right is then set to 0. Scores are
    // appended to scores. threshold must be above 0 (the search ends because taken areas drop
    // below it).
    static std::vector<cv::Point> searchTemplatePeaks(const cv::Mat& scoreMap, cv::Size templateSize,
                                                      double threshold, std::vector<float>& scores);

    // Non-maximum suppression of template matches (upright boxes, all of one size): indices of
    // the kept boxes, best first (equal scores in index order). A box scoring 0.5 or less is
    // dropped; a box is kept when its intersection over union with every box kept before it is
    // at most 0.5. These are the boxes OpenCV's rotated-rectangle NMS (score and overlap
    // thresholds 0.5) keeps, found by comparing neighbours only, not every pair.
    static std::vector<std::size_t> suppressOverlappingMatches(const std::vector<cv::RotatedRect>& boxes,
                                                               const std::vector<float>& scores);

    // A Qt image with its own pixels for an 8-bit matrix of one (Grayscale8), three (BGR, given as
    // RGB888) or four channels (BGRA, given as ARGB32). Any other type gives a null image and a
    // warning.
    static QImage matToQImage(const cv::Mat& mat);

signals:
    // The setting chosen for use, after it has been saved.
    void sigOkUse(Travine::STRUCT_MARK_AUTO_OPENCV_SETTING aSetting);

public slots:
    // Applies the form to the setting that was current and selects the clicked one.
    void on_listWidget_itemClicked(QListWidgetItem* item);
    // Appends a new setting and selects it; unapplied edits are dropped.
    void on_btnNewSetting_clicked();
    // After "确认删除" is answered Yes, removes the current setting from the list (its folder
    // stays); an emptied list gets a new setting.
    void on_btnDelete_clicked();
    // Applies the form and writes the all-settings file ("信息" / "保存成功", or "保存失败" when the
    // file could not be written).
    void on_btnSave_clicked();
    // As on_btnSave_clicked, then writes the current-setting file, emits sigOkUse with the saved
    // working record and closes the panel; when either file could not be written it says
    // "保存失败", hands nothing over and stays open.
    void on_btnSaveAndUse_clicked();
    // Closes the panel; nothing is saved.
    void on_btnCancel_clicked();
    // A chosen picture is shown and its path goes into the template path's line edit.
    void on_btnOpenTemplateFile_clicked();
    // A chosen picture is shown and becomes the working record's test image at once.
    void on_btnOpenTestFile_clicked();
    // The image of the first field-image window, saved as test.bmp into the setting's folder,
    // becomes the test image. No window: "没有检测到扫描窗口"; a setting without a folder (not
    // saved yet) or a failed save: "图像读取失败", and nothing is written.
    void on_btnLoadScan_clicked();
    // Applies the form and runs testSettingByOpenCv on the working record.
    void on_btnTestRun_clicked();
    // With exactly one contour rectangle on the test image, writes that part of the image (clipped
    // to it) to a chosen file; otherwise "轮廓结果唯一时, 才能保存为模板". The setting is unchanged.
    void on_btnSaveAsTemplate_clicked();
    void on_btnBatchTestInput_clicked();
    void on_btnBatchTestOutput_clicked();
    // Recognises every png, jpg and bmp file (any letter case) of the input folder with the
    // working record and writes each, marked and labelled with its centre, under the same name
    // into the output folder; then shows the count and the times. The two folders must be given
    // and differ ("提示" / "请选择输入文件夹和输出文件夹"). An unreadable image is counted and
    // logged, and nothing is written for it.
    void on_btnBatchTestRunTest_clicked();
    // Recognises the setting's test image (on the search thread) and then shows it with the
    // results the check boxes ask for (final: magenta, contours: blue, template matches: green);
    // an unreadable image shows an empty picture.
    void testSettingByOpenCv(Travine::STRUCT_MARK_AUTO_OPENCV_SETTING aSetting);

public:
    // True while a search runs on its worker thread.
    bool isSearching() const { return m_searchThread != nullptr; }

signals:
    // From the search thread: images done of all (batch test).
    void sigSearchProgress(int done, int total);

protected:
    // A new setting with the panel's starting values, written into m_setting and returned; its id
    // is neither in the list nor the name of an existing folder. The test path is kept.
    Setting newDefaultSetting();
    // Makes the setting read from the current-setting file current (see the constructor).
    void selectCurrentSetting(const Setting& current);
    // The working record into the form.
    void showSetting();
    // The form into the working record and m_settings[m_curIndex]. Numbers are read in the C
    // locale; text that is no number gives 0.
    void collectSetting();
    // The list widget from m_settings; m_settings[m_curIndex] becomes the working record, shown.
    void refreshSettingList();

    Setting m_setting;               // the setting being edited
    std::vector<Setting> m_settings; // all settings, in display order
    std::size_t m_curIndex = 0;      // the current setting's index in m_settings

private:
    struct Recognition;
    using Progress = std::function<void(int done, int total)>;
    // Runs work on a search thread (it must not touch a widget; it may report progress), then
    // finished on the GUI thread. total 0 shows a busy bar. Nothing starts while a search runs.
    void startSearch(std::function<void(const Progress&)> work, std::function<void()> finished, int total);
    void searchEnded();
    // With exactly one contour rectangle, asks for a file and writes that part of the image.
    void saveContourAsTemplate(const Recognition& found);
    // One image of the batch test (on the search thread): recognised, marked, labelled with its
    // centre and written under its name into the output folder.
    static void recogniseForBatch(const QString& path, const Setting& setting, const QString& output);
    void setupUi();
    // Shows the picture at path in the label scaled to it with its aspect ratio kept.
    static void showChosenPicture(QLabel* label, const QString& path);
    void information(const QString& title, const QString& text);

    QListWidget* listWidget = nullptr;
    QLineEdit* txtSettingName = nullptr;
    QLineEdit* txtBlurKernelSize = nullptr;
    QGroupBox* groupBoxTemplate = nullptr;
    QLineEdit* txtTemplateScale = nullptr;
    QLineEdit* txtTemplateThreshold = nullptr;
    QLineEdit* txtTemplateMinCorrelation = nullptr;
    QLineEdit* txtTemplateFilePath = nullptr;
    QLabel* lblTemplateShow = nullptr;
    QGroupBox* groupBoxContour = nullptr;
    QLineEdit* txtlContourMinWidth = nullptr;
    QRadioButton* radioButtonContourType1 = nullptr;
    QRadioButton* radioButtonContourType2 = nullptr;
    QLineEdit* txtBatchTestInputPath = nullptr;
    QLineEdit* txtBatchTestOutput = nullptr;
    QLabel* lblBatchTestResultFileNum = nullptr;
    QLabel* lblBatchTestResultAllTime = nullptr;
    QLabel* lblBatchTestResultAvgTime = nullptr;
    QLabel* lblTestShow = nullptr;
    QCheckBox* checkBoxTemplateResult = nullptr;
    QCheckBox* checkBoxContourResult = nullptr;
    QCheckBox* checkBoxFinalResult = nullptr;
    QProgressBar* progressBarSearch = nullptr;
    QThread* m_searchThread = nullptr;
    std::function<void()> m_searchFinished;
};

// Copies the file at source to destination (both UTF-8 paths), replacing its content. A source
// that is no regular file or cannot be opened or a destination that cannot be written gives false and a line on
// standard error; a copy onto the same file leaves it as it is and succeeds.
bool copyFile(const std::string& source, const std::string& destination);
