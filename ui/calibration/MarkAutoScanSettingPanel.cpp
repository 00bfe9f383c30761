#include "MarkAutoScanSettingPanel.h"

#include "PromptService.h"
#include "foundation/FileHelpers.h"
#include "interface/WriteFieldImageInterface.h"
#include "shell/FuncModuleMgr.h"

#include <QCheckBox>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSaveFile>
#include <QThread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <type_traits>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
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

MarkAutoScanSettingPanel::MarkAutoScanSettingPanel(QWidget* parent) : QWidget(parent) {
    setupUi();
    loadAllSettings();
    Setting current;
    loadCurrentSetting(current);
    selectCurrentSetting(current);
    refreshSettingList();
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
        m_searchThread->wait();
        delete m_searchThread;
    }
}

// ---------------------------------------------------------------------------------------------
// Settings and their files

Setting MarkAutoScanSettingPanel::settingFromJson(const QJsonObject& object) {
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

QJsonObject MarkAutoScanSettingPanel::settingToJson(Setting& setting) {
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

using GreyHistogram = std::array<double, 256>;

GreyHistogram HistogramOf(const cv::Mat& grey) {
    GreyHistogram counts{};
    for (int y = 0; y < grey.rows; ++y) {
        const uchar* row = grey.ptr<uchar>(y);
        for (int x = 0; x < grey.cols; ++x)
            ++counts[row[x]];
    }
    return counts;
}

// True when the threshold t cuts one mode of the histogram in two rather than separating two:
// the bright class's mean lies within four standard deviations of the dark class's (the halves
// of one normal distribution lie about 2.7 apart). On a large scan with a small mark, the
// background's noise outweighs the mark and Otsu's method splits the noise.
bool SplitsOneMode(const GreyHistogram& counts, double t) {
    double n0 = 0, s0 = 0, q0 = 0, n1 = 0, s1 = 0;
    for (int v = 0; v < 256; ++v) {
        if (v <= t) {
            n0 += counts[v];
            s0 += counts[v] * v;
            q0 += counts[v] * v * v;
        } else {
            n1 += counts[v];
            s1 += counts[v] * v;
        }
    }
    if (n0 == 0 || n1 == 0)
        return false;
    const double m0 = s0 / n0, m1 = s1 / n1;
    const double sd0 = std::sqrt(std::max(0.0, q0 / n0 - m0 * m0));
    return sd0 > 0 && m1 - m0 < 4.0 * sd0;
}

// Otsu's threshold over the grey levels from `from` up (levels above it become 255).
int OtsuThresholdFrom(const GreyHistogram& counts, int from) {
    double n = 0, sum = 0;
    for (int v = from; v < 256; ++v) {
        n += counts[v];
        sum += counts[v] * v;
    }
    double n0 = 0, s0 = 0, best = -1;
    int threshold = from;
    for (int t = from; t < 255; ++t) {
        n0 += counts[t];
        s0 += counts[t] * t;
        const double n1 = n - n0;
        if (n0 == 0 || n1 == 0)
            continue;
        const double d = s0 / n0 - (sum - s0) / n1;
        if (n0 * n1 * d * d > best) {
            best = n0 * n1 * d * d;
            threshold = t;
        }
    }
    return threshold;
}

// Grey, blurred with kernel k (0: not), Otsu-binarised: marks become 255. Where Otsu's threshold
// splits the background, the levels past the background's peak (the triangle method's
// threshold) are split by Otsu's method instead, which gives the marks their own edges.
cv::Mat Binarise(const cv::Mat& colour, int k) {
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    if (k > 0)
        cv::GaussianBlur(grey, grey, cv::Size(k, k), 0, 0, cv::BORDER_DEFAULT);
    cv::Mat binary;
    const double t = cv::threshold(grey, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    const GreyHistogram counts = HistogramOf(grey);
    if (SplitsOneMode(counts, t)) {
        const double pastBackground = cv::threshold(grey, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_TRIANGLE);
        cv::threshold(grey, binary, OtsuThresholdFrom(counts, int(pastBackground) + 1), 255, cv::THRESH_BINARY);
    }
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
    double rawMin = 0.0, rawMax = 0.0;
    cv::minMaxLoc(scores, &rawMin, &rawMax);
    cv::normalize(scores, scores, 0, 1, cv::NORM_MINMAX);

    // Candidates below 0.5 would be dropped by the suppression anyway; a lower (or no) threshold
    // would never let the search end.
    double threshold = std::isnan(setting.m_dTemplateThreshold) ? 0.5 : std::max(setting.m_dTemplateThreshold, 0.5);
    // The normalisation maps rawMin..rawMax onto 0..1 linearly, so the floor on the raw
    // correlation is a threshold on the normalised score too.
    const double floor = setting.m_dTemplateMinCorrelation;
    if (!std::isnan(floor) && floor > rawMin) {
        if (!(rawMax > rawMin) || floor > rawMax)
            return {};
        threshold = std::max(threshold, (floor - rawMin) / (rawMax - rawMin));
    }
    std::vector<float> candidateScores;
    const std::vector<cv::Point> peaks =
        MarkAutoScanSettingPanel::searchTemplatePeaks(scores, cv::Size(tw, th), threshold, candidateScores);
    scores.release();
    std::vector<cv::RotatedRect> boxes;
    boxes.reserve(peaks.size());
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        std::cout << double(candidateScores[i]) << '\n';
        boxes.emplace_back(cv::Point2f(float(peaks[i].x + tw / 2), float(peaks[i].y + th / 2)),
                           cv::Size2f(float(tw), float(th)), 0.0f);
    }
    std::cout.flush();

    std::vector<cv::RotatedRect> kept;
    for (std::size_t index : MarkAutoScanSettingPanel::suppressOverlappingMatches(boxes, candidateScores))
        kept.push_back(boxes[index]);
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

namespace {

// Intersection over union of two rotated rectangles, computed as OpenCV's rotated-box NMS
// computes it (in single precision), so the boxes kept are the same to the last rounding.
float RotatedIoU(const cv::RotatedRect& a, const cv::RotatedRect& b) {
    std::vector<cv::Point2f> inter;
    const int kind = cv::rotatedRectangleIntersection(a, b, inter);
    if (inter.empty() || kind == cv::INTERSECT_NONE)
        return 0.0f;
    if (kind == cv::INTERSECT_FULL)
        return 1.0f;
    const float area = float(cv::contourArea(inter));
    return area / (a.size.area() + b.size.area() - area);
}

}  // namespace

std::vector<std::size_t> MarkAutoScanSettingPanel::suppressOverlappingMatches(const std::vector<cv::RotatedRect>& boxes,
                                                                              const std::vector<float>& scores) {
    // Upright boxes of one size overlap only when their centres lie less than a width apart in x
    // and a height apart in y: each box is compared with the kept boxes of its own and the eight
    // neighbouring cells of a grid of box-sized cells, not with every kept box.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < boxes.size() && i < scores.size(); ++i)
        if (scores[i] > 0.5f)
            order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
    if (order.empty())
        return order;
    const double w = std::max(double(boxes[order.front()].size.width), 1.0);
    const double h = std::max(double(boxes[order.front()].size.height), 1.0);
    auto cellOf = [&](const cv::RotatedRect& box) {
        return std::pair<int64_t, int64_t>(int64_t(std::floor(box.center.x / w)), int64_t(std::floor(box.center.y / h)));
    };
    std::map<std::pair<int64_t, int64_t>, std::vector<std::size_t>> grid;
    std::vector<std::size_t> kept;
    for (std::size_t index : order) {
        const auto [cx, cy] = cellOf(boxes[index]);
        bool keep = true;
        for (int64_t gy = cy - 1; gy <= cy + 1 && keep; ++gy)
            for (int64_t gx = cx - 1; gx <= cx + 1 && keep; ++gx) {
                const auto cell = grid.find({gx, gy});
                if (cell == grid.end())
                    continue;
                for (std::size_t other : cell->second)
                    if (!(RotatedIoU(boxes[index], boxes[other]) <= 0.5f)) {
                        keep = false;
                        break;
                    }
            }
        if (!keep)
            continue;
        kept.push_back(index);
        grid[{cx, cy}].push_back(index);
    }
    return kept;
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

// ---------------------------------------------------------------------------------------------
// The form

namespace {

const QString kPictureFilter = QStringLiteral("图片文件 (*.png *.jpg *.bmp);;所有文件 (*)");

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
    label->setScaledContents(true);
    return label;
}

QString Text8(const std::string& text) { return QString::fromStdString(text); }

const cv::Scalar kFinalColour(255, 0, 255);
const cv::Scalar kContourColour(255, 0, 0);
const cv::Scalar kTemplateColour(0, 255, 0);

// The corners of a rotated rectangle, rounded to the nearest pixel.
std::array<cv::Point, 4> Corners(const cv::RotatedRect& rect) {
    cv::Point2f corners[4];
    rect.points(corners);
    std::array<cv::Point, 4> out;
    for (int i = 0; i < 4; ++i)
        out[std::size_t(i)] = cv::Point(cvRound(corners[i].x), cvRound(corners[i].y));
    return out;
}

void DrawSides(cv::Mat& image, const cv::RotatedRect& rect, const cv::Scalar& colour) {
    const std::array<cv::Point, 4> c = Corners(rect);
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

// imwrite without exceptions (an unknown extension throws); false when nothing was written.
bool WriteImage(const std::string& path, const cv::Mat& image) {
    try {
        return cv::imwrite(path, image);
    } catch (const cv::Exception& error) {
        qWarning().noquote() << "MarkAutoScanSettingPanel: cannot write" << Text8(path) << ":" << error.what();
        return false;
    }
}

}  // namespace

// Everything one recognition gives.
struct MarkAutoScanSettingPanel::Recognition {
    int x = -1, y = -1;
    QString message;
    cv::Mat image;
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::RotatedRect> result, contourRects, templateRects;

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
    if (fs::equivalent(fs::path(a.toStdString()), fs::path(b.toStdString()), error))
        return true;
    return QDir::cleanPath(QDir(a).absolutePath()) == QDir::cleanPath(QDir(b).absolutePath());
}

}  // namespace

void MarkAutoScanSettingPanel::setupUi() {
    setObjectName(QStringLiteral("MarkAutoScanSettingPanel"));
    resize(1248, 777);
    setWindowTitle(QStringLiteral("自动标记配置"));

    listWidget = new QListWidget(this);
    listWidget->setObjectName(QStringLiteral("listWidget"));
    listWidget->setGeometry(10, 10, 200, 710);

    auto* basic = Make<QGroupBox>(this, "groupBox", QStringLiteral("基本信息"), 220, 10, 480, 60);
    Label(basic, "label_3", QStringLiteral("名称"), 10, 25, 90);
    txtSettingName = Edit(basic, "txtSettingName", QStringLiteral("自动识别标记配置1"), 110, 25, 350);

    auto* blur = Make<QGroupBox>(this, "groupBlur", QStringLiteral("去噪点"), 220, 80, 480, 110);
    Label(blur, "lblContourType_2", QStringLiteral("去噪点算法:"), 10, 25, 100);
    Label(blur, "label", QStringLiteral("高斯模糊"), 110, 25, 150);
    Label(blur, "lblContourType", QStringLiteral("二值化处理方式:"), 10, 50, 100);
    Label(blur, "label_5", QStringLiteral("大律法"), 110, 50, 150);
    Label(blur, "lblContourType_3", QStringLiteral("内核大小"), 10, 77, 100);
    txtBlurKernelSize = Edit(blur, "txtBlurKernelSize", QStringLiteral("5"), 110, 77, 120);

    groupBoxTemplate = Make<QGroupBox>(this, "groupBoxTemplate", QStringLiteral("使用模板"), 220, 200, 480, 150);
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

    groupBoxContour = Make<QGroupBox>(this, "groupBoxContour", QStringLiteral("轮廓发现"), 220, 360, 480, 90);
    groupBoxContour->setCheckable(true);
    Label(groupBoxContour, "lblContourMinWidth", QStringLiteral("轮廓最小宽高"), 10, 25, 100);
    txtlContourMinWidth = Edit(groupBoxContour, "txtlContourMinWidth", QStringLiteral("5"), 110, 25, 120);
    Label(groupBoxContour, "lbllContourMinWidthUnit", QStringLiteral("像素"), 240, 25, 40);
    Label(groupBoxContour, "lblContourBorderType", QStringLiteral("边框模式:"), 10, 55, 100);
    radioButtonContourType1 =
        Make<QRadioButton>(groupBoxContour, "radioButtonContourType1", QStringLiteral("外接矩形"), 110, 55, 120, 24);
    radioButtonContourType2 = Make<QRadioButton>(groupBoxContour, "radioButtonContourType2",
                                                 QStringLiteral("最小外接矩形"), 240, 55, 150, 24);
    radioButtonContourType1->setChecked(true);

    auto* batch = Make<QGroupBox>(this, "groupBoxBatchTest", QStringLiteral("批量测试"), 220, 460, 480, 260);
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

    auto* test = Make<QGroupBox>(this, "groupBoxTest", QStringLiteral("测试结果"), 710, 10, 528, 710);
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

    Button(this, "btnCancel", QStringLiteral("取消"), 710, 735, 90, 30);
    Button(this, "btnNewSetting", QStringLiteral("新配置"), 810, 735, 90, 30);
    Button(this, "btnDelete", QStringLiteral("删除"), 910, 735, 90, 30);
    Button(this, "btnSave", QStringLiteral("保存所有"), 1010, 735, 90, 30);
    Button(this, "btnSaveAndUse", QStringLiteral("保存所有并使用该配置"), 1110, 735, 128, 30);

    QMetaObject::connectSlotsByName(this);
}

void MarkAutoScanSettingPanel::information(const QString& title, const QString& text) {
    PromptService::instance().message(this, QMessageBox::Information, title, text, QMessageBox::Ok);
}

void MarkAutoScanSettingPanel::showChosenPicture(QLabel* label, const QString& path) {
    label->clear();
    const QPixmap picture(path);
    label->setPixmap(picture.isNull() ? picture
                                      : picture.scaled(label->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

// ---------------------------------------------------------------------------------------------
// The list and the working record

Setting MarkAutoScanSettingPanel::newDefaultSetting() {
    const auto taken = [this](const std::string& id) {
        std::error_code error;
        return std::any_of(m_settings.begin(), m_settings.end(), [&](const Setting& s) { return s.uuid == id; }) ||
               fs::exists(fs::path(settingsDirectory() + id), error);
    };
    std::string id = newSettingId();
    while (taken(id))
        id = newSettingId();
    m_setting.uuid = id;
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
    if (current.m_strSettingName.empty()) {
        if (m_settings.empty())
            m_settings.push_back(newDefaultSetting());
        m_curIndex = 0;
        return;
    }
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
    txtTemplateThreshold->setText(QString::number(m_setting.m_dTemplateThreshold, 'g', 6));
    txtTemplateMinCorrelation->setText(QString::number(m_setting.m_dTemplateMinCorrelation, 'g', 6));
    txtTemplateScale->setText(QString::number(m_setting.m_dTemplateScale, 'g', 6));
    txtlContourMinWidth->setText(QString::number(m_setting.m_iContourMinWidth));
    txtBlurKernelSize->setText(QString::number(m_setting.m_iBlurKernelSize));
    groupBoxContour->setChecked(m_setting.m_bIsContour);
    groupBoxTemplate->setChecked(m_setting.m_bIsTemplate);
    lblTemplateShow->setPixmap(
        QPixmap(Text8(resolveSettingFilePath(m_setting, m_setting.m_strTemplateFilePath))));
    lblTestShow->setPixmap(QPixmap(Text8(resolveSettingFilePath(m_setting, m_setting.m_strTestPath))));
    if (m_setting.m_iContourType == 1)
        radioButtonContourType1->setChecked(true);
    else
        radioButtonContourType2->setChecked(true);
}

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
    const int row = listWidget->row(item);
    if (row < 0 || std::size_t(row) >= m_settings.size())
        return;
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
    if (answer != QMessageBox::Yes)
        return;
    m_settings.erase(m_settings.begin() + std::ptrdiff_t(m_curIndex));
    if (m_settings.empty())
        m_settings.push_back(newDefaultSetting());
    if (m_curIndex >= m_settings.size())
        m_curIndex = m_settings.size() - 1;
    refreshSettingList();
}

void MarkAutoScanSettingPanel::on_btnSave_clicked() {
    collectSetting();
    if (!saveAllSettings()) {
        information(QStringLiteral("信息"), QStringLiteral("保存失败"));
        return;
    }
    information(QStringLiteral("信息"), QStringLiteral("保存成功"));
}

void MarkAutoScanSettingPanel::on_btnSaveAndUse_clicked() {
    collectSetting();
    // A setting that did not reach its files is not handed over, and the panel stays open.
    if (!saveAllSettings() || !saveCurrentSetting()) {
        information(QStringLiteral("信息"), QStringLiteral("保存失败"));
        return;
    }
    information(QStringLiteral("信息"), QStringLiteral("保存成功"));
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
    collectSetting();
    testSettingByOpenCv(m_setting);
}

void MarkAutoScanSettingPanel::startSearch(std::function<void(const Progress&)> work, std::function<void()> finished,
                                           int total) {
    if (m_searchThread)
        return;
    for (const char* name : {"btnTestRun", "btnSaveAsTemplate", "btnBatchTestRunTest"})
        findChild<QPushButton*>(QLatin1String(name))->setEnabled(false);
    progressBarSearch->setRange(0, total);
    progressBarSearch->setValue(0);
    progressBarSearch->show();
    m_searchFinished = std::move(finished);
    m_searchThread = QThread::create([this, work = std::move(work)] {
        work([this](int done, int all) { emit sigSearchProgress(done, all); });
    });
    // The thread object lives on the GUI thread: its end is delivered there, queued.
    connect(m_searchThread, &QThread::finished, this, &MarkAutoScanSettingPanel::searchEnded);
    m_searchThread->start();
}

void MarkAutoScanSettingPanel::searchEnded() {
    if (!m_searchThread)
        return;
    m_searchThread->wait();
    delete m_searchThread;
    m_searchThread = nullptr;
    progressBarSearch->hide();
    for (const char* name : {"btnTestRun", "btnSaveAsTemplate", "btnBatchTestRunTest"})
        findChild<QPushButton*>(QLatin1String(name))->setEnabled(true);
    const std::function<void()> finished = std::move(m_searchFinished);
    m_searchFinished = nullptr;
    if (finished)
        finished();
}

void MarkAutoScanSettingPanel::testSettingByOpenCv(Travine::STRUCT_MARK_AUTO_OPENCV_SETTING aSetting) {
    auto found = std::make_shared<Recognition>();
    startSearch([found, aSetting](const Progress&) { *found = Recognition::of(Text8(aSetting.m_strTestPath), aSetting); },
                [this, found] {
                    cv::Mat& image = found->image;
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
    auto result = std::make_shared<Recognition>();
    const Setting setting = m_setting;
    startSearch([result, setting](const Progress&) { *result = Recognition::of(Text8(setting.m_strTestPath), setting); },
                [this, result] { saveContourAsTemplate(*result); }, 0);
}

void MarkAutoScanSettingPanel::saveContourAsTemplate(const Recognition& found) {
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
    int minX = 65535, minY = 65535, maxX = -1, maxY = -1;
    for (const cv::Point2f& c : corners) {
        if (c.x < float(minX)) minX = int(c.x);
        if (c.y < float(minY)) minY = int(c.y);
        if (c.x > float(maxX)) maxX = int(c.x);
        if (c.y > float(maxY)) maxY = int(c.y);
    }
    // A minimum-area rectangle near the border reaches outside the picture.
    const cv::Rect crop = cv::Rect(minX, minY, maxX - minX, maxY - minY) & cv::Rect(0, 0, found.image.cols, found.image.rows);
    if (crop.empty() || !WriteImage(Utf8(path), found.image(crop)))
        information(QStringLiteral("信息"), QStringLiteral("保存模板失败"));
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
    const Setting setting = m_setting;
    QStringList images;
    const QFileInfoList entries = QDir(input).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo& entry : entries) {
        const QString suffix = entry.suffix().toLower();
        if (entry.isFile() && (suffix == "png" || suffix == "jpg" || suffix == "bmp"))
            images << entry.absoluteFilePath();
    }
    const int total = int(images.size());
    startSearch([images, setting, output](const Progress& progress) {
                    for (int done = 0; done < int(images.size()); ++done) {
                        recogniseForBatch(images[done], setting, output);
                        progress(done + 1, int(images.size()));
                    }
                },
                [this, timer, total] {
                    const qint64 count = total;
                    const qint64 elapsed = timer.elapsed();
                    // No image, no average to divide out.
                    const qint64 average = count > 0 ? elapsed / count : 0;
                    lblBatchTestResultAllTime->setText(QString::number(elapsed) + QStringLiteral("ms"));
                    lblBatchTestResultAvgTime->setText(QString::number(average) + QStringLiteral("ms"));
                    lblBatchTestResultFileNum->setText(QString::number(count));
                    information(QStringLiteral("提示"), QStringLiteral("%1张图片处理完毕，总共耗时%2ms，平均每张图片耗时%3ms")
                                                            .arg(count)
                                                            .arg(elapsed)
                                                            .arg(average));
                },
                std::max(total, 1));
}

void MarkAutoScanSettingPanel::recogniseForBatch(const QString& path, const Setting& setting, const QString& output) {
    Recognition found = Recognition::of(path, setting);
    cv::Mat& image = found.image;
    if (image.empty()) {
        qWarning().noquote() << "MarkAutoScanSettingPanel::on_btnBatchTestRunTest_clicked: cannot read" << path;
        return;
    }
    for (const cv::RotatedRect& rect : found.result)
        DrawResult(image, rect);
    const std::string label = (found.x < 0 || found.y < 0)
                                  ? std::string("center: 查找失败")
                                  : "center: " + std::to_string(found.x) + "," + std::to_string(found.y);
    cv::putText(image, label, cv::Point(10, image.rows - 60), cv::FONT_HERSHEY_SIMPLEX, 1.0, kFinalColour, 2,
                cv::LINE_8);
    const std::string target = Utf8(output + QLatin1Char('/') + QFileInfo(path).fileName());
    if (!WriteImage(target, image))
        qWarning().noquote() << "MarkAutoScanSettingPanel::on_btnBatchTestRunTest_clicked: cannot write"
                             << Text8(target);
}
