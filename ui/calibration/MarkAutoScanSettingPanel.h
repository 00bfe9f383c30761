#pragma once
// MarkAutoScanSettingPanel: the settings panel of the automatic mark recognition ("自动标记配置").
// It keeps the list of recognition settings and the one being edited; the settings files are
// MarkSettingFiles' (MarkSettingFiles.h) and the recognition is MarkRecognition's
// (MarkRecognition.h).
//
// The form (fixed geometry, no layouts, in a scroll area for screens smaller than the form)
// shows the list on the left and the working record on the right. Edits stay in the form until
// they are applied (a click on another setting, a test run, a save); "新配置", "删除" and list
// clicks change only the panel's list, and only the two save buttons write files. A setting is
// tried on a test image (a chosen file, or the image of the main window's first field-image
// window saved into the setting's folder as "test.bmp"), on a whole folder of images (results
// written under the same names into another folder), and a single found contour can be cut out
// of the test image as a new template. Boxes and file
// dialogs go through PromptService. The panel sets no window flags: the opener does.
//
// Problems with the files are logged (qDebug / qWarning), never shown. Everything runs on the
// GUI thread but the searches of the test, the batch test and "将轮廓结果保存为模板": each runs
// on a worker thread of its own, one at a time, with the three buttons disabled and the
// progress bar "progressBarSearch" shown (busy, or images done of all for the batch test); its
// results are shown on the GUI thread when it has ended. Closing the panel waits for a search
// that still runs.

#include "jobs/MarkAutoOpenCVSetting.h"

#include <QString>
#include <QWidget>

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

    // --- Settings and their files (MarkSettingFiles) -----------------------------------------

    // Appends the settings of the all-settings file to the list (MarkSettingFiles::loadAllSettings).
    void loadAllSettings();
    // Writes the list to the all-settings file (MarkSettingFiles::saveAllSettings); new ids and
    // imported names reach the file but not the list. False when nothing could be written
    // (*reason, when given: why, for the user).
    bool saveAllSettings(std::string* reason = nullptr);
    // Writes the working record to the current-setting file; the record itself is imported (its
    // id and paths may change). False (logged, *reason as above) when nothing could be written.
    bool saveCurrentSetting(std::string* reason = nullptr);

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
    // False when the result picture could not be written.
    static bool recogniseForBatch(const QString& path, const Setting& setting, const QString& output);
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
