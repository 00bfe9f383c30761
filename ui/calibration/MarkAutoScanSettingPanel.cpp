/*
 * Edits a list of mark-recognition settings and tries them on pictures. A setting exists in three
 * places: the form's fields, the working record m_setting and the entry m_settings[m_curIndex].
 * collectSetting carries the form into both records, and refreshSettingList carries the entry back
 * into the record and the form. The list is kept non-empty, with m_curIndex inside it. Recognition
 * runs on one worker thread at a time through startSearch, which passes the end of the work to a
 * callback on the GUI thread; the worker gets copies and leaves widgets alone.
 */
#include "MarkAutoScanSettingPanel.h"

#include "MarkRecognition.h"
#include "MarkSettingFiles.h"
#include "PromptService.h"
#include "foundation/FileHelpers.h"
#include "savefile/OutputFile.h"
#include "savefile/SaveFileQt.h"
#include "interface/WriteFieldImageInterface.h"
#include "shell/FuncModuleMgr.h"

#include <QCheckBox>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QThread>
#include <QVBoxLayout>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <atomic>
#include <memory>
#include <type_traits>

namespace fs = std::filesystem;
using Setting = MarkAutoScanSettingPanel::Setting;
using MarkRecognition::matToQImage;
using MarkRecognition::recognizeMark;
using MarkSettingFiles::isUsableSettingId;
using MarkSettingFiles::loadCurrentSetting;
using MarkSettingFiles::newSettingId;
using MarkSettingFiles::resolveSettingFilePath;
using MarkSettingFiles::settingsDirectory;

namespace {

// toStdString yields UTF-8 whatever the locale is; Text8 is the way back.
std::string Utf8(const QString& text) { return text.toStdString(); }

}  // namespace

MarkAutoScanSettingPanel::MarkAutoScanSettingPanel(QWidget* parent) : QWidget(parent) {
    setupUi();
    loadAllSettings();
    // The order matters: selectCurrentSetting looks for the current record among the loaded ones
    // and makes sure that there is an entry to show, which refreshSettingList then reads at
    // m_curIndex.
    Setting current;
    loadCurrentSetting(current);
    selectCurrentSetting(current);
    refreshSettingList();
    // The signal is emitted on the worker thread; the queued connection moves the update of the
    // bar to the GUI thread.
    connect(this, &MarkAutoScanSettingPanel::sigSearchProgress, this,
            [this](int done, int total) {
                if (progressBarSearch->maximum() != total)
                    progressBarSearch->setRange(0, total);
                progressBarSearch->setValue(done);
            },
            Qt::QueuedConnection);
}

MarkAutoScanSettingPanel::~MarkAutoScanSettingPanel() {
    // The search reads no member, but it reports to this panel.
    if (m_searchThread) {
        // Deleting a running QThread aborts the program, so the destructor blocks until the search
        // has ended, a batch up to its last picture. The finished callback is not called on this
        // path.
        m_searchThread->wait();
        delete m_searchThread;
    }
}

// ---------------------------------------------------------------------------------------------
// Settings and their files

void MarkAutoScanSettingPanel::loadAllSettings() { MarkSettingFiles::loadAllSettings(m_settings); }

bool MarkAutoScanSettingPanel::saveAllSettings(std::string* reason) {
    return MarkSettingFiles::saveAllSettings(m_settings, reason);
}

bool MarkAutoScanSettingPanel::saveCurrentSetting(std::string* reason) {
    return MarkSettingFiles::saveCurrentSetting(m_setting, reason);
}

// ---------------------------------------------------------------------------------------------
// The form

namespace {

// The form's size; its contents have fixed places on it.
const QSize kFormSize(1248, 777);

const QString kPictureFilter = QStringLiteral("图片文件 (*.png *.jpg *.bmp);;所有文件 (*)");

// Creates a control at a fixed place on its parent. A group box has a title where the other types
// have text, and if constexpr leaves out the branch that would not compile for T. The object name
// matters: connectSlotsByName and startSearch find the buttons by it.
template <typename T>
T* Make(QWidget* parent, const char* name, const QString& text, int x, int y, int w, int h) {
    auto* widget = new T(parent);
    widget->setObjectName(QLatin1String(name));
    if constexpr (std::is_same_v<T, QGroupBox>)
        widget->setTitle(text);
    else
        widget->setText(text);
    widget->setGeometry(x, y, w, h);
    return widget;
}

QLabel* Label(QWidget* parent, const char* name, const QString& text, int x, int y, int w, int h = 24) {
    return Make<QLabel>(parent, name, text, x, y, w, h);
}
QLineEdit* Edit(QWidget* parent, const char* name, const QString& text, int x, int y, int w, int h = 24) {
    return Make<QLineEdit>(parent, name, text, x, y, w, h);
}
QPushButton* Button(QWidget* parent, const char* name, const QString& text, int x, int y, int w, int h = 28) {
    return Make<QPushButton>(parent, name, text, x, y, w, h);
}
QLabel* PictureLabel(QWidget* parent, const char* name, const QString& text, int x, int y, int side) {
    QLabel* label = Label(parent, name, text, x, y, side, side);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("background-color:#fff"));
    // A pixmap set later is stretched to the label's square, so callers may set pictures of other
    // sizes.
    label->setScaledContents(true);
    return label;
}

QString Text8(const std::string& text) { return QString::fromStdString(text); }

// In OpenCV's blue, green, red order these are magenta for the final result, blue for contours and
// green for template matches.
const cv::Scalar kFinalColour(255, 0, 255);
const cv::Scalar kContourColour(255, 0, 0);
const cv::Scalar kTemplateColour(0, 255, 0);

// The corners of a rotated rectangle, rounded to the nearest pixel.
std::array<cv::Point, 4> Corners(const cv::RotatedRect& rect) {
    cv::Point2f corners[4];
    // points() lists the corners in order round the rectangle, so neighbours in the array share a
    // side, and 0-2 and 1-3 are the diagonals. DrawSides and DrawResult rely on this.
    rect.points(corners);
    std::array<cv::Point, 4> out;
    for (int i = 0; i < 4; ++i)
        out[std::size_t(i)] = cv::Point(cvRound(corners[i].x), cvRound(corners[i].y));
    return out;
}

void DrawSides(cv::Mat& image, const cv::RotatedRect& rect, const cv::Scalar& colour) {
    const std::array<cv::Point, 4> c = Corners(rect);
    // The modulo closes the outline: for i = 3 the line runs from corner 3 back to corner 0.
    for (std::size_t i = 0; i < 4; ++i)
        cv::line(image, c[i], c[(i + 1) % 4], colour, 2, cv::LINE_8);
}

// A result rectangle: its sides and, thinner, its diagonals.
void DrawResult(cv::Mat& image, const cv::RotatedRect& rect) {
    DrawSides(image, rect, kFinalColour);
    const std::array<cv::Point, 4> c = Corners(rect);
    cv::line(image, c[0], c[2], kFinalColour, 1, cv::LINE_8);
    cv::line(image, c[1], c[3], kFinalColour, 1, cv::LINE_8);
}

// The picture encoded after the path's extension and saved through a temporary file, so that
// a full disk or a failing device leaves the file that was there byte for byte. False, with the
// reason in *why (UTF-8), when nothing was written.
bool WriteImage(const std::string& path, const cv::Mat& image, std::string* why = nullptr) {
    auto fail = [&](const std::string& reason) {
        qWarning().noquote() << "MarkAutoScanSettingPanel: cannot write" << Text8(path) << ":" << Text8(reason);
        if (why) *why = reason;
        return false;
    };
    // A dot before the last slash belongs to a folder name: /out.d/mark has its dot at 4 and its
    // slash at 6 and is refused, while /out/mark.png passes and gives .png to the encoder.
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return fail("文件名没有图片扩展名");
    std::vector<uchar> bytes;
    // Encoding goes to memory first, so an unsuitable picture or extension fails before the target
    // is opened. imencode throws for an extension that it has no encoder for, hence the catch.
    try {
        if (!cv::imencode(path.substr(dot), image, bytes)) return fail("图片编码失败");
    } catch (const cv::Exception&) {
        return fail("不支持的图片格式" + path.substr(dot));
    }
    Travine::COutputFile file;
    // Each step runs only if the one before it succeeded, so a failed write does not reach Commit.
    if (!file.Open(path) || !file.Write(bytes.data(), bytes.size()) || !file.Commit()) {
        qWarning().noquote() << "MarkAutoScanSettingPanel:" << Text8(file.GetError());
        return fail(file.GetReason());
    }
    return true;
}

}  // namespace

// Everything one recognition gives.
struct MarkAutoScanSettingPanel::Recognition {
    // -1 stands for no centre found; recogniseForBatch tests for values below 0.
    int x = -1, y = -1;
    QString message;
    cv::Mat image;
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::RotatedRect> result, contourRects, templateRects;

    // Works from its arguments and no panel state, which lets it run on the worker thread. The
    // single-picture searches put the result into an object shared with their callback.
    static Recognition of(const QString& path, const Setting& setting) {
        Recognition r;
        recognizeMark(path, setting, r.x, r.y, r.message, r.image, r.contours, r.result, r.contourRects,
                      r.templateRects);
        return r;
    }
};

namespace {

bool SameFolder(const QString& a, const QString& b) {
    std::error_code error;
    // equivalent compares the folders themselves, so a symbolic link to the same place is
    // recognised. It cannot confirm folders that do not exist; then the cleaned absolute paths
    // decide, and /data/x/../a equals /data/a.
    if (fs::equivalent(fs::path(a.toStdString()), fs::path(b.toStdString()), error))
        return true;
    return QDir::cleanPath(QDir(a).absolutePath()) == QDir::cleanPath(QDir(b).absolutePath());
}

}  // namespace

void MarkAutoScanSettingPanel::setupUi() {
    setObjectName(QStringLiteral("MarkAutoScanSettingPanel"));
    resize(kFormSize);
    setWindowTitle(QStringLiteral("自动标记配置"));

    // The form keeps its fixed places; on a screen smaller than the form the panel shows what
    // fits and scrolls to the rest.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("scrollArea"));
    scroll->setFrameShape(QFrame::NoFrame);
    // Created without a parent; setWidget below hands the form to the scroll area, which then owns
    // it.
    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("form"));
    form->setFixedSize(kFormSize);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);

    listWidget = new QListWidget(form);
    listWidget->setObjectName(QStringLiteral("listWidget"));
    listWidget->setGeometry(10, 10, 200, 710);

    auto* basic = Make<QGroupBox>(form, "groupBox", QStringLiteral("基本信息"), 220, 10, 480, 60);
    Label(basic, "label_3", QStringLiteral("名称"), 10, 25, 90);
    txtSettingName = Edit(basic, "txtSettingName", QStringLiteral("自动识别标记配置1"), 110, 25, 350);

    auto* blur = Make<QGroupBox>(form, "groupBlur", QStringLiteral("去噪点"), 220, 80, 480, 110);
    Label(blur, "lblContourType_2", QStringLiteral("去噪点算法:"), 10, 25, 100);
    Label(blur, "label", QStringLiteral("高斯模糊"), 110, 25, 150);
    Label(blur, "lblContourType", QStringLiteral("二值化处理方式:"), 10, 50, 100);
    Label(blur, "label_5", QStringLiteral("大律法"), 110, 50, 150);
    Label(blur, "lblContourType_3", QStringLiteral("内核大小"), 10, 77, 100);
    txtBlurKernelSize = Edit(blur, "txtBlurKernelSize", QStringLiteral("5"), 110, 77, 120);

    groupBoxTemplate = Make<QGroupBox>(form, "groupBoxTemplate", QStringLiteral("使用模板"), 220, 200, 480, 150);
    // The check mark of this group is itself a setting, m_bIsTemplate, and unchecking it also
    // disables the fields inside. groupBoxContour does the same for m_bIsContour.
    groupBoxTemplate->setCheckable(true);
    Label(groupBoxTemplate, "label_4", QStringLiteral("模板缩放:"), 10, 25, 90);
    txtTemplateScale = Edit(groupBoxTemplate, "txtTemplateScale", QStringLiteral("1.00"), 110, 25, 120);
    Label(groupBoxTemplate, "label_2", QStringLiteral("模板匹配阈值:"), 10, 55, 90);
    txtTemplateThreshold = Edit(groupBoxTemplate, "txtTemplateThreshold", QStringLiteral("0.95"), 110, 55, 120);
    Label(groupBoxTemplate, "lblTemplateMinCorrelation", QStringLiteral("相关下限:"), 238, 55, 60);
    txtTemplateMinCorrelation = Edit(groupBoxTemplate, "txtTemplateMinCorrelation", QStringLiteral("0.5"), 298, 55, 50);
    Label(groupBoxTemplate, "lblTpFilePath", QStringLiteral("模板图片::"), 10, 85, 90);
    txtTemplateFilePath = Edit(groupBoxTemplate, "txtTemplateFilePath", QString(), 110, 85, 230);
    Button(groupBoxTemplate, "btnOpenTemplateFile", QStringLiteral("选择模板文件"), 110, 114, 130);
    lblTemplateShow = PictureLabel(groupBoxTemplate, "lblTemplateShow", QStringLiteral("未选择图片"), 357, 25, 111);

    groupBoxContour = Make<QGroupBox>(form, "groupBoxContour", QStringLiteral("轮廓发现"), 220, 360, 480, 90);
    groupBoxContour->setCheckable(true);
    Label(groupBoxContour, "lblContourMinWidth", QStringLiteral("轮廓最小宽高"), 10, 25, 100);
    txtlContourMinWidth = Edit(groupBoxContour, "txtlContourMinWidth", QStringLiteral("5"), 110, 25, 120);
    Label(groupBoxContour, "lbllContourMinWidthUnit", QStringLiteral("像素"), 240, 25, 40);
    Label(groupBoxContour, "lblContourBorderType", QStringLiteral("边框模式:"), 10, 55, 100);
    radioButtonContourType1 =
        Make<QRadioButton>(groupBoxContour, "radioButtonContourType1", QStringLiteral("外接矩形"), 110, 55, 120, 24);
    radioButtonContourType2 = Make<QRadioButton>(groupBoxContour, "radioButtonContourType2",
                                                 QStringLiteral("最小外接矩形"), 240, 55, 150, 24);
    // Both radio buttons sit in the same group and exclude each other; they stand for contour
    // types 1 and 2. This is just the initial state, as showSetting checks the one that the
    // setting asks for.
    radioButtonContourType1->setChecked(true);

    auto* batch = Make<QGroupBox>(form, "groupBoxBatchTest", QStringLiteral("批量测试"), 220, 460, 480, 260);
    Label(batch, "lblBatchTestInput", QStringLiteral("图片文件夹"), 10, 25, 80);
    txtBatchTestInputPath = Edit(batch, "txtBatchTestInputPath", QString(), 95, 25, 260);
    Button(batch, "btnBatchTestInput", QStringLiteral("选择文件夹"), 365, 23, 105);
    Label(batch, "lblBatchTestOutput", QStringLiteral("结果文件夹"), 10, 58, 80);
    txtBatchTestOutput = Edit(batch, "txtBatchTestOutput", QString(), 95, 58, 260);
    Button(batch, "btnBatchTestOutput", QStringLiteral("选择文件夹"), 365, 56, 105);
    Button(batch, "btnBatchTestRunTest", QStringLiteral("开始测试"), 365, 92, 105);
    auto* results = Make<QGroupBox>(batch, "groupBoxBatchTestResult", QStringLiteral("执行结果"), 10, 130, 460, 120);
    Label(results, "lblBatchTestResultLabel1", QStringLiteral("文件总数:"), 10, 25, 80);
    lblBatchTestResultFileNum = Label(results, "lblBatchTestResultFileNum", QString(), 95, 25, 350);
    Label(results, "lblBatchTestResultLabel2", QStringLiteral("总耗时:"), 10, 55, 80);
    lblBatchTestResultAllTime = Label(results, "lblBatchTestResultAllTime", QString(), 95, 55, 350);
    Label(results, "lblBatchTestResultLabel3", QStringLiteral("平均耗时:"), 10, 85, 80);
    lblBatchTestResultAvgTime = Label(results, "lblBatchTestResultAvgTime", QString(), 95, 85, 350);

    auto* test = Make<QGroupBox>(form, "groupBoxTest", QStringLiteral("测试结果"), 710, 10, 528, 710);
    lblTestShow = PictureLabel(test, "lblTestShow", QStringLiteral("未选择测试图片"), 8, 25, 512);
    Button(test, "btnOpenTestFile", QStringLiteral("本地选择测试图片"), 8, 550, 160);
    Button(test, "btnLoadScan", QStringLiteral("从扫描读取图片"), 178, 550, 160);
    checkBoxTemplateResult = Make<QCheckBox>(test, "checkBoxTemplateResult", QStringLiteral("模板结果"), 8, 595, 110, 24);
    checkBoxContourResult = Make<QCheckBox>(test, "checkBoxContourResult", QStringLiteral("轮廓结果"), 128, 595, 110, 24);
    checkBoxFinalResult = Make<QCheckBox>(test, "checkBoxFinalResult", QStringLiteral("最终结果"), 248, 595, 110, 24);
    checkBoxFinalResult->setChecked(true);
    Button(test, "btnTestRun", QStringLiteral("运行测试"), 8, 640, 160);
    Button(test, "btnSaveAsTemplate", QStringLiteral("将轮廓结果保存为模板"), 178, 640, 200);
    progressBarSearch = new QProgressBar(test);
    progressBarSearch->setObjectName(QStringLiteral("progressBarSearch"));
    progressBarSearch->setGeometry(8, 678, 512, 20);
    progressBarSearch->hide();

    Button(form, "btnCancel", QStringLiteral("取消"), 710, 735, 90, 30);
    Button(form, "btnNewSetting", QStringLiteral("新配置"), 810, 735, 90, 30);
    Button(form, "btnDelete", QStringLiteral("删除"), 910, 735, 90, 30);
    Button(form, "btnSave", QStringLiteral("保存所有"), 1010, 735, 90, 30);
    Button(form, "btnSaveAndUse", QStringLiteral("保存所有并使用该配置"), 1110, 735, 128, 30);

    scroll->setWidget(form);

    // Must follow setWidget as well as the creation of the controls: the search covers this
    // panel's descendants, and the form becomes one of them through setWidget. Moved above it, the
    // buttons would stay unconnected.
    QMetaObject::connectSlotsByName(this);
}

void MarkAutoScanSettingPanel::information(const QString& title, const QString& text) {
    PromptService::instance().message(this, QMessageBox::Information, title, text, QMessageBox::Ok);
}

void MarkAutoScanSettingPanel::showChosenPicture(QLabel* label, const QString& path) {
    label->clear();
    // A file that cannot be read gives a null pixmap, which is set unscaled: the label is left
    // empty, and scaled is not called on a null pixmap, which would log a warning.
    const QPixmap picture(path);
    label->setPixmap(picture.isNull() ? picture
                                      : picture.scaled(label->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

// ---------------------------------------------------------------------------------------------
// The list and the working record

Setting MarkAutoScanSettingPanel::newDefaultSetting() {
    // An id is refused when an entry in the list has it or when its folder exists on disk, even if
    // no listed setting uses that folder; otherwise the new setting would share the files there.
    const auto taken = [this](const std::string& id) {
        std::error_code error;
        return std::any_of(m_settings.begin(), m_settings.end(), [&](const Setting& s) { return s.uuid == id; }) ||
               fs::exists(fs::path(settingsDirectory() + id), error);
    };
    std::string id = newSettingId();
    while (taken(id))
        id = newSettingId();
    // The working record itself is overwritten and a copy returned; adding that copy to m_settings
    // is left to the caller.
    m_setting.uuid = id;
    // The number comes from the list's size and need not be unique: with settings 1, 2 and 3,
    // deleting the first leaves two, and the next new one is named 3 again. The uuid is what
    // identifies a setting.
    m_setting.m_strSettingName = "识别标记配置" + std::to_string(m_settings.size() + 1);
    m_setting.m_bIsTemplate = true;
    m_setting.m_dTemplateScale = 1.0;
    m_setting.m_strTemplateFilePath.clear();
    m_setting.m_dTemplateThreshold = 0.95;
    m_setting.m_dTemplateMinCorrelation = Setting().m_dTemplateMinCorrelation;
    m_setting.m_iBlurKernelSize = 5;
    m_setting.m_bIsContour = true;
    m_setting.m_iContourMinWidth = 5;
    m_setting.m_iContourType = 2;
    return m_setting;
}

void MarkAutoScanSettingPanel::selectCurrentSetting(const Setting& current) {
    // An empty name is read as no current setting: the first entry is shown, and an empty list
    // gets a default one.
    if (current.m_strSettingName.empty()) {
        if (m_settings.empty())
            m_settings.push_back(newDefaultSetting());
        m_curIndex = 0;
        return;
    }
    // The match is by uuid, and the list's entry is the one kept; the other fields of current are
    // not copied over it. Without a match current is appended: after three entries it becomes the
    // fourth, at index 3.
    const auto found = std::find_if(m_settings.begin(), m_settings.end(),
                                    [&](const Setting& s) { return s.uuid == current.uuid; });
    if (found != m_settings.end()) {
        m_curIndex = std::size_t(found - m_settings.begin());
        return;
    }
    m_settings.push_back(current);
    m_curIndex = m_settings.size() - 1;
}

void MarkAutoScanSettingPanel::showSetting() {
    txtSettingName->setText(Text8(m_setting.m_strSettingName));
    txtTemplateFilePath->setText(Text8(m_setting.m_strTemplateFilePath));
    // Six significant digits are shown, so 0.95 reads 0.95 and 1.0 reads 1. collectSetting later
    // parses this text, so what is shown here is what the record takes back.
    txtTemplateThreshold->setText(QString::number(m_setting.m_dTemplateThreshold, 'g', 6));
    txtTemplateMinCorrelation->setText(QString::number(m_setting.m_dTemplateMinCorrelation, 'g', 6));
    txtTemplateScale->setText(QString::number(m_setting.m_dTemplateScale, 'g', 6));
    txtlContourMinWidth->setText(QString::number(m_setting.m_iContourMinWidth));
    txtBlurKernelSize->setText(QString::number(m_setting.m_iBlurKernelSize));
    groupBoxContour->setChecked(m_setting.m_bIsContour);
    groupBoxTemplate->setChecked(m_setting.m_bIsTemplate);
    // Stored paths need not be absolute: on_btnLoadScan_clicked records plain test.bmp. Both
    // pictures therefore go through resolveSettingFilePath before loading.
    lblTemplateShow->setPixmap(
        QPixmap(Text8(resolveSettingFilePath(m_setting, m_setting.m_strTemplateFilePath))));
    lblTestShow->setPixmap(QPixmap(Text8(resolveSettingFilePath(m_setting, m_setting.m_strTestPath))));
    // Type 1 selects the first button and any other value the second, for which collectSetting
    // then writes 2.
    if (m_setting.m_iContourType == 1)
        radioButtonContourType1->setChecked(true);
    else
        radioButtonContourType2->setChecked(true);
}

// Copies the form into the working record and then over the list entry. m_curIndex must still be
// the index of the entry shown, so callers run this before moving it. The test picture's path has
// no field on the form and stays as m_setting holds it. No range is checked here: text that is not
// a number, or 5.5 in an integer field, is stored as 0.
void MarkAutoScanSettingPanel::collectSetting() {
    m_setting.m_strSettingName = Utf8(txtSettingName->text());
    m_setting.m_strTemplateFilePath = Utf8(txtTemplateFilePath->text());
    // QString's conversions read the C locale whatever the process locale is; no number gives 0.
    m_setting.m_dTemplateThreshold = txtTemplateThreshold->text().toDouble();
    m_setting.m_dTemplateMinCorrelation = txtTemplateMinCorrelation->text().toDouble();
    m_setting.m_dTemplateScale = txtTemplateScale->text().toDouble();
    m_setting.m_iContourMinWidth = txtlContourMinWidth->text().toInt();
    m_setting.m_iBlurKernelSize = txtBlurKernelSize->text().toInt();
    m_setting.m_bIsContour = groupBoxContour->isChecked();
    m_setting.m_bIsTemplate = groupBoxTemplate->isChecked();
    m_setting.m_iContourType = radioButtonContourType1->isChecked() ? 1 : 2;
    m_settings[m_curIndex] = m_setting;
}

// Rebuilds the list from m_settings, then takes the entry at m_curIndex into the working record
// and the form, so text typed but not collected before is replaced. setCurrentRow does not emit
// itemClicked, so the click slot is not entered again from here.
void MarkAutoScanSettingPanel::refreshSettingList() {
    listWidget->clear();
    for (const Setting& setting : m_settings)
        listWidget->addItem(Text8(setting.m_strSettingName));
    listWidget->setCurrentRow(int(m_curIndex));
    m_setting = m_settings[m_curIndex];
    showSetting();
}

// ---------------------------------------------------------------------------------------------
// Slots

void MarkAutoScanSettingPanel::on_listWidget_itemClicked(QListWidgetItem* item) {
    // The row is read first, because item is deleted when refreshSettingList clears the list
    // widget.
    const int row = listWidget->row(item);
    if (row < 0 || std::size_t(row) >= m_settings.size())
        return;
    // The edits of the entry being left are collected while m_curIndex still points to it; after
    // the index has moved, they would overwrite the entry just clicked.
    collectSetting();
    m_curIndex = std::size_t(row);
    refreshSettingList();
}

void MarkAutoScanSettingPanel::on_btnNewSetting_clicked() {
    m_settings.push_back(newDefaultSetting());
    m_curIndex = m_settings.size() - 1;
    refreshSettingList();
}

void MarkAutoScanSettingPanel::on_btnDelete_clicked() {
    // The setting removed is the one the form shows (m_curIndex), and the question names it:
    // the list's row can have been moved away by the keyboard.
    if (listWidget->currentRow() < 0)
        return;
    const QString name = Text8(m_settings[m_curIndex].m_strSettingName);
    const QMessageBox::StandardButton answer = PromptService::instance().message(
        this, QMessageBox::Question, QStringLiteral("确认删除"),
        QStringLiteral("您确定要删除") + name + QStringLiteral("吗？"), QMessageBox::Yes | QMessageBox::No,
        QMessageBox::No);
    // Any answer but Yes, such as closing the box, keeps the setting.
    if (answer != QMessageBox::Yes)
        return;
    // Later entries move up, so the same index shows the next one: removing index 0 of three shows
    // the former entry 1. Removing index 2 of three leaves two entries, and the index goes back to
    // 1. Removing the sole entry adds a default one, which keeps m_curIndex valid.
    m_settings.erase(m_settings.begin() + std::ptrdiff_t(m_curIndex));
    if (m_settings.empty())
        m_settings.push_back(newDefaultSetting());
    if (m_curIndex >= m_settings.size())
        m_curIndex = m_settings.size() - 1;
    refreshSettingList();
}

void MarkAutoScanSettingPanel::on_btnSave_clicked() {
    // Takes over the form first; saveAllSettings writes m_settings and would miss text that is
    // still just in the fields.
    collectSetting();
    std::string reason;
    if (!saveAllSettings(&reason)) {
        information(QStringLiteral("信息"), Travine::WithFailureReason(QStringLiteral("保存失败"), reason));
        return;
    }
    information(QStringLiteral("信息"), QStringLiteral("保存成功"));
}

void MarkAutoScanSettingPanel::on_btnSaveAndUse_clicked() {
    collectSetting();
    // A setting that did not reach its files is not handed over, and the panel stays open.
    std::string reason;
    // The whole list is saved first and the current setting only if that succeeded, so reason
    // comes from the step that failed.
    if (!saveAllSettings(&reason) || !saveCurrentSetting(&reason)) {
        information(QStringLiteral("信息"), Travine::WithFailureReason(QStringLiteral("保存失败"), reason));
        return;
    }
    information(QStringLiteral("信息"), QStringLiteral("保存成功"));
    // The working record was collected above, so the receiver gets the values that were just
    // saved.
    emit sigOkUse(m_setting);
    close();
}

void MarkAutoScanSettingPanel::on_btnCancel_clicked() { close(); }

void MarkAutoScanSettingPanel::on_btnOpenTemplateFile_clicked() {
    const QString path =
        PromptService::instance().openFileName(this, QStringLiteral("打开图片"), QStringLiteral("."), kPictureFilter);
    if (path.isEmpty())
        return;
    showChosenPicture(lblTemplateShow, path);
    // The path goes into its field and reaches the record with the next collectSetting. A test
    // picture has no such field, so on_btnOpenTestFile_clicked writes its path to m_setting
    // directly.
    txtTemplateFilePath->setText(path);
}

void MarkAutoScanSettingPanel::on_btnOpenTestFile_clicked() {
    const QString path =
        PromptService::instance().openFileName(this, QStringLiteral("打开图片"), QStringLiteral("."), kPictureFilter);
    if (path.isEmpty())
        return;
    showChosenPicture(lblTestShow, path);
    m_setting.m_strTestPath = Utf8(path);
}

void MarkAutoScanSettingPanel::on_btnLoadScan_clicked() {
    const int32_t imageId = FuncModuleMgr::instance()->currentImageScanId();
    if (imageId == -1) {
        information(QStringLiteral("信息"), QStringLiteral("没有检测到扫描窗口"));
        return;
    }
    // The kernel writes the picture as <stem>.bmp beside the FSC file it is given, and only into
    // a folder that exists: a setting gets its folder when it is first saved.
    std::error_code error;
    const std::string folder = settingsDirectory() + m_setting.uuid + "/";
    // The checks run left to right: an unusable id or an absent folder stops before the kernel is
    // asked to write. With the error_code argument is_directory returns false where it would
    // otherwise throw.
    const bool saved = isUsableSettingId(m_setting.uuid) && fs::is_directory(fs::path(folder), error) &&
                       Travine::CTravineWriteFieldImageInterface::GetInstance()->SaveWriteFieldFile(
                           imageId, folder + "test.FSC");
    if (!saved) {
        information(QStringLiteral("信息"), QStringLiteral("图像读取失败"));
        return;
    }
    const cv::Mat picture = cv::imread(folder + "test.bmp", cv::IMREAD_COLOR);
    lblTestShow->setPixmap(QPixmap::fromImage(matToQImage(picture)));
    m_setting.m_strTestPath = "test.bmp";
}

void MarkAutoScanSettingPanel::on_btnTestRun_clicked() {
    // Collecting first makes the test use the values on the form. The setting is then passed by
    // value, so later edits do not reach the running search.
    collectSetting();
    testSettingByOpenCv(m_setting);
}

void MarkAutoScanSettingPanel::startSearch(std::function<void(const Progress&)> work, std::function<void()> finished,
                                           int total) {
    // One search at a time: a further request is dropped. The three buttons that start a search
    // are also disabled until searchEnded.
    if (m_searchThread)
        return;
    for (const char* name : {"btnTestRun", "btnSaveAsTemplate", "btnBatchTestRunTest"})
        findChild<QPushButton*>(QLatin1String(name))->setEnabled(false);
    // A total of 0 gives the range 0 to 0, which QProgressBar shows as a busy indicator; the
    // single-picture searches use this, as they report no progress.
    progressBarSearch->setRange(0, total);
    progressBarSearch->setValue(0);
    progressBarSearch->show();
    m_searchFinished = std::move(finished);
    // work runs on the new thread, so it must not touch widgets or members that the GUI thread
    // changes. For progress it gets a function that just emits the signal.
    m_searchThread = QThread::create([this, work = std::move(work)] {
        work([this](int done, int all) { emit sigSearchProgress(done, all); });
    });
    // The thread object lives on the GUI thread: its end is delivered there, queued.
    connect(m_searchThread, &QThread::finished, this, &MarkAutoScanSettingPanel::searchEnded);
    // Started last, with the callback stored and the connection made, so that even a very short
    // search is reported.
    m_searchThread->start();
}

void MarkAutoScanSettingPanel::searchEnded() {
    if (!m_searchThread)
        return;
    // finished is emitted while the thread is still winding down, so it has to be waited for
    // before the delete.
    m_searchThread->wait();
    delete m_searchThread;
    m_searchThread = nullptr;
    progressBarSearch->hide();
    for (const char* name : {"btnTestRun", "btnSaveAsTemplate", "btnBatchTestRunTest"})
        findChild<QPushButton*>(QLatin1String(name))->setEnabled(true);
    // The callback is moved out and the member cleared before the call, when the thread is gone
    // and the buttons work again. The callback can thus lead to another search without the
    // function being run getting overwritten.
    const std::function<void()> finished = std::move(m_searchFinished);
    m_searchFinished = nullptr;
    if (finished)
        finished();
}

void MarkAutoScanSettingPanel::testSettingByOpenCv(Travine::STRUCT_MARK_AUTO_OPENCV_SETTING aSetting) {
    // The shared object is filled on the worker and read by the callback after the thread has
    // ended, so it needs no lock. Both lambdas hold it, which keeps it alive whichever is
    // destroyed last.
    auto found = std::make_shared<Recognition>();
    startSearch([found, aSetting](const Progress&) { *found = Recognition::of(Text8(aSetting.m_strTestPath), aSetting); },
                [this, found] {
                    cv::Mat& image = found->image;
                    // Drawing is left to the callback because it reads the check boxes, whose
                    // state at the end of the search counts. Later layers cover earlier ones:
                    // final result, contours, templates. An empty picture has nothing to draw on.
                    if (!image.empty()) {
                        if (checkBoxFinalResult->isChecked())
                            for (const cv::RotatedRect& rect : found->result)
                                DrawResult(image, rect);
                        if (checkBoxContourResult->isChecked()) {
                            cv::drawContours(image, found->contours, -1, kContourColour, 2, cv::LINE_8,
                                             cv::noArray(), INT_MAX);
                            for (const cv::RotatedRect& rect : found->contourRects)
                                DrawSides(image, rect, kContourColour);
                        }
                        if (checkBoxTemplateResult->isChecked())
                            for (const cv::RotatedRect& rect : found->templateRects)
                                DrawSides(image, rect, kTemplateColour);
                    }
                    lblTestShow->setPixmap(QPixmap::fromImage(matToQImage(image)));
                },
                0);
}

void MarkAutoScanSettingPanel::on_btnSaveAsTemplate_clicked() {
    // The recognition is run again, so the picture cropped by saveContourAsTemplate carries none
    // of the marks that testSettingByOpenCv draws into its own result.
    auto result = std::make_shared<Recognition>();
    const Setting setting = m_setting;
    startSearch([result, setting](const Progress&) { *result = Recognition::of(Text8(setting.m_strTestPath), setting); },
                [this, result] { saveContourAsTemplate(*result); }, 0);
}

void MarkAutoScanSettingPanel::saveContourAsTemplate(const Recognition& found) {
    // With no rectangle or several it would be unclear what to cut out, so the operator is told
    // and no file name is asked for.
    if (found.contourRects.size() != 1) {
        information(QStringLiteral("信息"), QStringLiteral("轮廓结果唯一时, 才能保存为模板"));
        return;
    }
    const QString path =
        PromptService::instance().saveFileName(this, tr("保存模板"), QString(), tr("Images (*.png *.jpg);"));
    if (path.isEmpty())
        return;
    cv::Point2f corners[4];
    found.contourRects.front().points(corners);
    // The starts lie outside the usual picture, so the first corner replaces them. int() drops the
    // fraction: corners from 10.6 to 40.9 in x give 10 and 40, a crop 30 wide that covers columns
    // 10 to 39.
    int minX = 65535, minY = 65535, maxX = -1, maxY = -1;
    for (const cv::Point2f& c : corners) {
        if (c.x < float(minX)) minX = int(c.x);
        if (c.y < float(minY)) minY = int(c.y);
        if (c.x > float(maxX)) maxX = int(c.x);
        if (c.y > float(maxY)) maxY = int(c.y);
    }
    // A minimum-area rectangle near the border reaches outside the picture.
    const cv::Rect crop = cv::Rect(minX, minY, maxX - minX, maxY - minY) & cv::Rect(0, 0, found.image.cols, found.image.rows);
    // This text is for an empty crop; WriteImage replaces it when writing fails. The test for an
    // empty crop comes first, so no empty picture reaches the encoder.
    std::string why = "轮廓超出图像";
    if (crop.empty() || !WriteImage(Utf8(path), found.image(crop), &why))
        information(QStringLiteral("信息"), QStringLiteral("保存模板失败：") + QString::fromStdString(why));
}

void MarkAutoScanSettingPanel::on_btnBatchTestInput_clicked() {
    const QString folder = PromptService::instance().existingDirectory(this, QStringLiteral("选择输入文件夹"),
                                                                       QString(), QFileDialog::ShowDirsOnly);
    if (!folder.isEmpty())
        txtBatchTestInputPath->setText(folder);
}

void MarkAutoScanSettingPanel::on_btnBatchTestOutput_clicked() {
    const QString folder = PromptService::instance().existingDirectory(this, QStringLiteral("选择输出文件夹"),
                                                                       QString(), QFileDialog::ShowDirsOnly);
    if (!folder.isEmpty())
        txtBatchTestOutput->setText(folder);
}

void MarkAutoScanSettingPanel::on_btnBatchTestRunTest_clicked() {
    // The clock runs from the click until the callback, so listing the folder and writing the
    // results count in the times shown.
    QElapsedTimer timer;
    timer.start();
    qDebug() << "on_btnBatchTestRunTest_clicked";
    const QString input = txtBatchTestInputPath->text();
    const QString output = txtBatchTestOutput->text();
    // Results are written under the input's names: one folder for both would overwrite the
    // operator's images.
    if (input.isEmpty() || output.isEmpty() || SameFolder(input, output)) {
        information(QStringLiteral("提示"), QStringLiteral("请选择输入文件夹和输出文件夹"));
        return;
    }
    // A copy for the worker, because the form can still be edited while the batch runs.
    const Setting setting = m_setting;
    QStringList images;
    // Lists the folder itself without descending into subfolders. The suffix is compared in lower
    // case below, so A.PNG is taken, and a folder named x.png is dropped by isFile.
    const QFileInfoList entries = QDir(input).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo& entry : entries) {
        const QString suffix = entry.suffix().toLower();
        if (entry.isFile() && (suffix == "png" || suffix == "jpg" || suffix == "bmp"))
            images << entry.absoluteFilePath();
    }
    // An empty folder still goes through a search, which ends at once. startSearch then gets a
    // total of 1, because 0 would show the busy indicator.
    const int total = int(images.size());
    // Pictures whose result could not be written (read on the GUI thread once the batch ended).
    auto unwritten = std::make_shared<std::atomic<int>>(0);
    // Progress counts the pictures dealt with, whether or not their result was written: four
    // pictures report 1 to 4 of 4.
    startSearch([images, setting, output, unwritten](const Progress& progress) {
                    for (int done = 0; done < int(images.size()); ++done) {
                        if (!recogniseForBatch(images[done], setting, output)) ++*unwritten;
                        progress(done + 1, int(images.size()));
                    }
                },
                [this, timer, total, unwritten] {
                    const qint64 count = total;
                    // timer was captured by value and keeps its start time. The average below is
                    // an integer division: 1000 ms for 3 pictures gives 333.
                    const qint64 elapsed = timer.elapsed();
                    // No image, no average to divide out.
                    const qint64 average = count > 0 ? elapsed / count : 0;
                    lblBatchTestResultAllTime->setText(QString::number(elapsed) + QStringLiteral("ms"));
                    lblBatchTestResultAvgTime->setText(QString::number(average) + QStringLiteral("ms"));
                    lblBatchTestResultFileNum->setText(QString::number(count));
                    QString text = QStringLiteral("%1张图片处理完毕，总共耗时%2ms，平均每张图片耗时%3ms")
                                       .arg(count)
                                       .arg(elapsed)
                                       .arg(average);
                    // The count above includes pictures that could not be read or written; those
                    // not written are named here in addition.
                    if (*unwritten > 0) text += QStringLiteral("，%1张图片的结果未能写入输出文件夹").arg(int(*unwritten));
                    information(QStringLiteral("提示"), text);
                },
                std::max(total, 1));
}

// Called on the worker thread, so everything it needs comes in as arguments. False means that the
// result could not be written; a picture that cannot be read is logged and gives true, and so is
// not counted as unwritten.
bool MarkAutoScanSettingPanel::recogniseForBatch(const QString& path, const Setting& setting, const QString& output) {
    Recognition found = Recognition::of(path, setting);
    cv::Mat& image = found.image;
    if (image.empty()) {
        qWarning().noquote() << "MarkAutoScanSettingPanel::on_btnBatchTestRunTest_clicked: cannot read" << path;
        return true;  // nothing to write
    }
    for (const cv::RotatedRect& rect : found.result)
        DrawResult(image, rect);
    // Either coordinate below 0 means that no centre was found; otherwise x = 120 and y = 88 give
    // the text "center: 120,88".
    const std::string label = (found.x < 0 || found.y < 0)
                                  ? std::string("center: 查找失败")
                                  : "center: " + std::to_string(found.x) + "," + std::to_string(found.y);
    // The text's baseline starts at x = 10, 60 pixels above the lower edge: at y = 452 in a
    // picture 512 high.
    cv::putText(image, label, cv::Point(10, image.rows - 60), cv::FONT_HERSHEY_SIMPLEX, 1.0, kFinalColour, 2,
                cv::LINE_8);
    // The input's file name is kept, so its extension also chooses the format, and a result of
    // that name from an earlier run is replaced.
    const std::string target = Utf8(output + QLatin1Char('/') + QFileInfo(path).fileName());
    return WriteImage(target, image);
}
