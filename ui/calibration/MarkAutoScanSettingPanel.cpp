#include "MarkAutoScanSettingPanel.h"

#include "foundation/FileHelpers.h"

#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSaveFile>

#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>

namespace fs = std::filesystem;
using Setting = MarkAutoScanSettingPanel::Setting;

namespace {

// Larger settings files are refused as unparsable: a settings list is a few kilobytes.
constexpr qint64 kMaxSettingsFileBytes = 16 * 1024 * 1024;

QString Text(const std::string& utf8) { return QString::fromStdString(utf8); }
std::string Utf8(const QString& text) { return text.toStdString(); }

// The whole file, or nothing when it cannot be opened; a file above the limit reads as empty
// (which no JSON parser accepts).
std::optional<QByteArray> ReadSettingsFile(const std::string& path) {
    QFile file(Text(path));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.read(kMaxSettingsFileBytes + 1);
    if (bytes.size() > kMaxSettingsFileBytes)
        bytes.clear();
    return bytes;
}

bool MakeFolder(const std::string& path) {
    std::error_code error;
    fs::create_directories(fs::path(path), error);
    if (!error && fs::is_directory(fs::path(path), error))
        return true;
    qWarning().noquote() << QStringLiteral("无法创建文件夹") << Text(path) << Text(error.message());
    return false;
}

// Writes the document as indented UTF-8 through a temporary file and a rename.
bool WriteSettingsFile(const std::string& path, const QJsonDocument& document) {
    QSaveFile file(Text(path));
    if (!file.open(QIODevice::WriteOnly)) {
        qWarning().noquote() << QStringLiteral("无法打开文件") << Text(path) << QStringLiteral("进行写入");
        return false;
    }
    file.write(document.toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        qWarning().noquote() << QStringLiteral("无法写入文件") << Text(path) << file.errorString();
        return false;
    }
    return true;
}

// Copies a file named by a full path into the setting's folder as base plus its extension and
// gives path that bare name; a bare name or a failed copy leaves path as it is.
void ImportFile(const std::string& folder, const char* base, std::string& path) {
    if (path.find('/') == std::string::npos)
        return;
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

MarkAutoScanSettingPanel::MarkAutoScanSettingPanel(QWidget* parent) : QWidget(parent) {}

MarkAutoScanSettingPanel::~MarkAutoScanSettingPanel() = default;

// ---------------------------------------------------------------------------------------------
// Settings and their files

Setting MarkAutoScanSettingPanel::settingFromJson(const QJsonObject& object) {
    Setting setting;
    setting.uuid = Utf8(object.value(QStringLiteral("uuid")).toString());
    setting.m_strSettingName = Utf8(object.value(QStringLiteral("m_strSettingName")).toString());
    setting.m_bIsTemplate = object.value(QStringLiteral("m_bIsTemplate")).toBool(false);
    setting.m_strTemplateFilePath = Utf8(object.value(QStringLiteral("m_strTemplateFilePath")).toString());
    setting.m_dTemplateThreshold = object.value(QStringLiteral("m_dTemplateThreshold")).toDouble(0.0);
    setting.m_bIsContour = object.value(QStringLiteral("m_bIsContour")).toBool(false);
    setting.m_iContourMinWidth = TruncatedNumber(object.value(QStringLiteral("m_iContourMinWidth")));
    setting.m_strTestPath = Utf8(object.value(QStringLiteral("m_strTestPath")).toString());
    setting.m_iBlurKernelSize = WholeNumber(object.value(QStringLiteral("m_iBlurKernelSize")));
    setting.m_dTemplateScale = object.value(QStringLiteral("m_dTemplateScale")).toDouble(0.0);
    setting.m_iContourType = WholeNumber(object.value(QStringLiteral("m_iContourType")));
    return setting;
}

QJsonObject MarkAutoScanSettingPanel::settingToJson(Setting& setting) {
    importSettingFiles(setting);
    QJsonObject object;
    object.insert(QStringLiteral("uuid"), Text(setting.uuid));
    object.insert(QStringLiteral("m_strSettingName"), Text(setting.m_strSettingName));
    object.insert(QStringLiteral("m_bIsTemplate"), setting.m_bIsTemplate);
    object.insert(QStringLiteral("m_strTemplateFilePath"), Text(setting.m_strTemplateFilePath));
    object.insert(QStringLiteral("m_dTemplateThreshold"), setting.m_dTemplateThreshold);
    object.insert(QStringLiteral("m_bIsContour"), setting.m_bIsContour);
    object.insert(QStringLiteral("m_iContourMinWidth"), setting.m_iContourMinWidth);
    object.insert(QStringLiteral("m_strTestPath"), Text(setting.m_strTestPath));
    object.insert(QStringLiteral("m_iBlurKernelSize"), setting.m_iBlurKernelSize);
    object.insert(QStringLiteral("m_dTemplateScale"), setting.m_dTemplateScale);
    object.insert(QStringLiteral("m_iContourType"), setting.m_iContourType);
    return object;
}

void MarkAutoScanSettingPanel::loadAllSettings() {
    const std::optional<QByteArray> bytes = ReadSettingsFile(allSettingsFilePath());
    if (!bytes) {
        qDebug() << "Failed to open the file for reading.";
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(*bytes);
    if (document.isNull()) {
        qDebug() << "Failed to create JSON document.";
        return;
    }
    if (!document.isArray()) {
        qDebug() << "JSON is not an object.";
        return;
    }
    for (const QJsonValue& element : document.array())
        m_settings.push_back(settingFromJson(element.toObject()));
}

bool MarkAutoScanSettingPanel::saveAllSettings() {
    if (!MakeFolder(settingsDirectory()))
        return false;
    QJsonArray array;
    for (const Setting& setting : m_settings) {
        Setting copy = setting;
        array.append(settingToJson(copy));
    }
    return WriteSettingsFile(allSettingsFilePath(), QJsonDocument(array));
}

bool MarkAutoScanSettingPanel::loadCurrentSetting(Setting& setting) {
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
    setting = settingFromJson(document.object());
    return !setting.m_strSettingName.empty();
}

bool MarkAutoScanSettingPanel::saveCurrentSetting() {
    if (!MakeFolder(settingsDirectory()))
        return false;
    const QJsonObject object = settingToJson(m_setting);
    return WriteSettingsFile(currentSettingFilePath(), QJsonDocument(object));
}

std::string MarkAutoScanSettingPanel::newSettingId() {
    static std::mutex lock;
    static std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> digits(1000, 9999);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    int random = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        random = digits(generator);
    }
    return std::to_string(seconds) + std::to_string(random);
}

bool MarkAutoScanSettingPanel::isUsableSettingId(const std::string& id) {
    if (id.empty())
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::string MarkAutoScanSettingPanel::resolveSettingFilePath(const Setting& setting, const std::string& name) {
    if (name.find('/') != std::string::npos || !isUsableSettingId(setting.uuid))
        return name;
    return settingsDirectory() + setting.uuid + "/" + name;
}

void MarkAutoScanSettingPanel::importSettingFiles(Setting& setting) {
    if (setting.uuid.empty()) {
        setting.uuid = newSettingId();
    } else if (!isUsableSettingId(setting.uuid)) {
        const std::string id = newSettingId();
        qWarning().noquote() << "MarkAutoScanSettingPanel::importSettingFiles: setting id" << Text(setting.uuid)
                             << "names no folder; new id" << Text(id);
        setting.uuid = id;
    }
    const std::string folder = settingsDirectory() + setting.uuid + "/";
    if (!MakeFolder(folder))
        return;
    ImportFile(folder, "template", setting.m_strTemplateFilePath);
    ImportFile(folder, "test", setting.m_strTestPath);
}

std::string MarkAutoScanSettingPanel::settingsDirectory() { return Travine::GetAppDirectory() + "Dest/Auto_Adjust/"; }

std::string MarkAutoScanSettingPanel::allSettingsFilePath() {
    return settingsDirectory() + "auto_adjust_all_settings.json";
}

std::string MarkAutoScanSettingPanel::currentSettingFilePath() {
    return settingsDirectory() + "auto_adjust_curr_setting.json";
}

bool copyFile(const std::string& source, const std::string& destination) {
    // Only regular files: a device or a pipe named in a settings file would never end.
    std::error_code error;
    std::ifstream in;
    if (fs::is_regular_file(fs::path(source), error))
        in.open(fs::path(source), std::ios::binary);
    if (!in.is_open()) {
        std::cerr << "Could not open source file: " << source << std::endl;
        return false;
    }
    // Opening the destination would empty it before a byte is read.
    if (fs::equivalent(fs::path(source), fs::path(destination), error))
        return true;
    std::ofstream out(fs::path(destination), std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
        std::cerr << "Could not open destination file: " << destination << std::endl;
        return false;
    }
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize count = in.gcount();
        if (count > 0 && !out.write(buffer.data(), count))
            break;
    }
    out.close();
    if (in.bad() || !in.eof() || !out) {
        std::cerr << "Could not copy to destination file: " << destination << std::endl;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Mark recognition

namespace {

// The blur kernel side for the setting's kernel size on a scene of the given size: odd, at most
// the scene's smaller side; 0 for no blur.
int BlurKernel(int32_t size, const cv::Size& scene) {
    if (size <= 0)
        return 0;
    int64_t k = int64_t(size) / 2 * 2 + 1;
    k = std::min<int64_t>(k, std::min(scene.width, scene.height));
    if (k % 2 == 0)
        --k;
    return static_cast<int>(std::max<int64_t>(k, 1));
}

// Grey, blurred with kernel k (0: not), Otsu-binarised: marks become 255.
cv::Mat Binarise(const cv::Mat& colour, int k) {
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    if (k > 0)
        cv::GaussianBlur(grey, grey, cv::Size(k, k), 0, 0, cv::BORDER_DEFAULT);
    cv::Mat binary;
    cv::threshold(grey, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    return binary;
}

// Keeps the contours whose width and height both exceed minWidth (in order) and gives one
// rectangle of the type for each.
std::vector<cv::RotatedRect> FilterContours(std::vector<std::vector<cv::Point>>& contours, int32_t minWidth,
                                            int32_t type) {
    std::vector<cv::RotatedRect> rects;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < contours.size(); ++i) {
        const std::vector<cv::Point>& points = contours[i];
        if (points.empty())
            continue;
        int minX = points[0].x, minY = points[0].y, maxX = 0, maxY = 0;
        for (const cv::Point& p : points) {
            minX = std::min(minX, p.x);
            minY = std::min(minY, p.y);
            maxX = std::max(maxX, p.x);
            maxY = std::max(maxY, p.y);
        }
        if (!(int64_t(maxY) - minY > minWidth && int64_t(maxX) - minX > minWidth))
            continue;
        if (type == 1)
            rects.emplace_back(cv::Point2f(float(minX), float(minY)), cv::Point2f(float(maxX), float(minY)),
                               cv::Point2f(float(maxX), float(maxY)));
        else if (type == 2)
            rects.push_back(cv::minAreaRect(points));
        if (kept != i)
            contours[kept] = std::move(contours[i]);
        ++kept;
    }
    contours.resize(kept);
    return rects;
}

// The template's size after scaling, or nothing when it cannot be matched on the scene.
std::optional<cv::Size> ScaledTemplateSize(const cv::Size& original, double scale, const cv::Size& scene) {
    if (scale == 1.0) {
        if (original.width > scene.width || original.height > scene.height)
            return std::nullopt;
        return original;
    }
    if (!(scale > 0.0))
        return std::nullopt;
    const double w = std::trunc(original.width * scale);
    const double h = std::trunc(original.height * scale);
    if (!(w >= 1.0 && h >= 1.0 && w <= scene.width && h <= scene.height))
        return std::nullopt;
    return cv::Size(int(w), int(h));
}

std::vector<cv::RotatedRect> MatchTemplate(const cv::Mat& sceneBinary, const cv::Mat& templ, const Setting& setting,
                                           int k) {
    const std::optional<cv::Size> size = ScaledTemplateSize(templ.size(), setting.m_dTemplateScale, sceneBinary.size());
    if (!size)
        return {};
    cv::Mat scaled = templ;
    if (setting.m_dTemplateScale != 1.0)
        cv::resize(templ, scaled, *size, 0, 0, cv::INTER_LINEAR);
    const cv::Mat binary = Binarise(scaled, k);
    const int tw = binary.cols, th = binary.rows;

    cv::Mat scores;
    cv::matchTemplate(sceneBinary, binary, scores, cv::TM_CCOEFF_NORMED);
    cv::normalize(scores, scores, 0, 1, cv::NORM_MINMAX);

    // Candidates below 0.5 would be dropped by the suppression anyway; a lower (or no) threshold
    // would never let the search end.
    const double threshold = std::isnan(setting.m_dTemplateThreshold)
                                 ? 0.5
                                 : std::max(setting.m_dTemplateThreshold, 0.5);
    std::vector<float> candidateScores;
    const std::vector<cv::Point> peaks =
        MarkAutoScanSettingPanel::searchTemplatePeaks(scores, cv::Size(tw, th), threshold, candidateScores);
    std::vector<cv::RotatedRect> boxes;
    boxes.reserve(peaks.size());
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        std::cout << double(candidateScores[i]) << '\n';
        boxes.emplace_back(cv::Point2f(float(peaks[i].x + tw / 2), float(peaks[i].y + th / 2)),
                           cv::Size2f(float(tw), float(th)), 0.0f);
    }
    std::cout.flush();

    std::vector<int> indices;
    cv::dnn::NMSBoxes(boxes, candidateScores, 0.5f, 0.5f, indices, 1.0f, 0);
    std::vector<cv::RotatedRect> kept;
    kept.reserve(indices.size());
    for (int index : indices)
        kept.push_back(boxes[std::size_t(index)]);
    return kept;
}

}  // namespace

std::vector<cv::Point> MarkAutoScanSettingPanel::searchTemplatePeaks(const cv::Mat& scoreMap, cv::Size templateSize,
                                                                     double threshold, std::vector<float>& scores) {
    // Taking the highest score, zeroing the area at it and searching again picks the scores at
    // or above the threshold in falling order (the first in row order among equals), skipping
    // those already zeroed. Sorting them once gives the same peaks without a full search per
    // peak.
    CV_Assert(scoreMap.type() == CV_32FC1);
    std::vector<cv::Point> peaks;
    if (!(threshold > 0.0))
        return peaks;
    struct Candidate {
        float score;
        int index;
    };
    std::vector<Candidate> candidates;
    const int cols = scoreMap.cols;
    for (int y = 0; y < scoreMap.rows; ++y) {
        const float* row = scoreMap.ptr<float>(y);
        for (int x = 0; x < cols; ++x)
            if (double(row[x]) >= threshold)
                candidates.push_back({row[x], y * cols + x});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.score != b.score ? a.score > b.score : a.index < b.index;
    });
    cv::Mat zeroed = cv::Mat::zeros(scoreMap.size(), CV_8UC1);
    const int w = std::max(templateSize.width, 1), h = std::max(templateSize.height, 1);
    for (const Candidate& candidate : candidates) {
        const int x = candidate.index % cols, y = candidate.index / cols;
        if (zeroed.at<uchar>(y, x))
            continue;
        peaks.emplace_back(x, y);
        scores.push_back(candidate.score);
        const cv::Rect area = cv::Rect(x, y, w, h) & cv::Rect(0, 0, cols, scoreMap.rows);
        zeroed(area).setTo(1);
    }
    return peaks;
}

bool MarkAutoScanSettingPanel::recognizeMark(QString imagePath, Setting setting, int& x, int& y, QString& message,
                                             cv::Mat& image, std::vector<std::vector<cv::Point>>& contours,
                                             std::vector<cv::RotatedRect>& result,
                                             std::vector<cv::RotatedRect>& contourRects,
                                             std::vector<cv::RotatedRect>& templateRects) {
    x = -1;
    y = -1;
    try {
        const std::string templatePath = resolveSettingFilePath(setting, setting.m_strTemplateFilePath);
        const std::string scenePath = resolveSettingFilePath(setting, Utf8(imagePath));

        image = cv::imread(scenePath, cv::IMREAD_COLOR);
        if (image.empty()) {
            if (setting.m_bIsTemplate)
                message = QStringLiteral("模板文件加载失败");
            return false;
        }
        const int k = BlurKernel(setting.m_iBlurKernelSize, image.size());
        const cv::Mat binary = Binarise(image, k);

        if (setting.m_bIsContour) {
            std::vector<cv::Vec4i> hierarchy;
            cv::findContours(binary, contours, hierarchy, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE, cv::Point(0, 0));
            std::vector<cv::RotatedRect> rects =
                FilterContours(contours, setting.m_iContourMinWidth, setting.m_iContourType);
            contourRects.insert(contourRects.end(), rects.begin(), rects.end());
        }

        if (setting.m_bIsTemplate) {
            const cv::Mat templ = cv::imread(templatePath, cv::IMREAD_COLOR);
            if (templ.empty()) {
                message = QStringLiteral("模板文件加载失败");
                return false;
            }
            std::vector<cv::RotatedRect> rects = MatchTemplate(binary, templ, setting, k);
            templateRects.insert(templateRects.end(), rects.begin(), rects.end());
        }

        std::vector<cv::RotatedRect> found;
        if (setting.m_bIsContour && setting.m_bIsTemplate) {
            for (const cv::RotatedRect& c : contourRects)
                for (const cv::RotatedRect& t : templateRects) {
                    const float tx = std::nearbyint(t.center.x), ty = std::nearbyint(t.center.y);
                    if (std::fabs(c.center.x - tx) < 4.0f && std::fabs(c.center.y - ty) < 4.0f)
                        found.push_back(c);
                }
        } else if (setting.m_bIsContour) {
            found = contourRects;
        } else if (setting.m_bIsTemplate) {
            found = templateRects;
        }
        if (found.empty())
            return false;
        x = static_cast<int>(found.front().center.x);
        y = static_cast<int>(found.front().center.y);
        result = std::move(found);
        return true;
    } catch (const std::exception& error) {
        qWarning().noquote() << "MarkAutoScanSettingPanel::recognizeMark failed on" << imagePath << ":" << error.what();
        x = -1;
        y = -1;
        return false;
    }
}

QImage MarkAutoScanSettingPanel::matToQImage(const cv::Mat& mat) {
    const auto step = static_cast<qsizetype>(mat.step);
    switch (mat.type()) {
    case CV_8UC1:
        return QImage(mat.data, mat.cols, mat.rows, step, QImage::Format_Grayscale8).copy();
    case CV_8UC3:
        return QImage(mat.data, mat.cols, mat.rows, step, QImage::Format_RGB888).rgbSwapped();
    case CV_8UC4:
        return QImage(mat.data, mat.cols, mat.rows, step, QImage::Format_ARGB32).copy();
    default:
        qWarning().noquote() << "Unsupported cv::Mat tpye: " << mat.type() << ", Empty QImage will be returned!";
        return QImage();
    }
}
