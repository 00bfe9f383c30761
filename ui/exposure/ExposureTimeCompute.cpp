#include "ExposureTimeCompute.h"

#include <QFontMetrics>
#include <QLabel>

#include "ui_ExposureTimeCompute.h"

#include "exposure/ExposureControl.h"
#include "exposure/PGFrame.h"
#include "exposure/PGNetwork.h"
#include "files/ReadEDF.h"
#include "stage/StageControlBase.h"
#include "interface/ExposureInterface.h"
#include "interface/StageControlInterface.h"
#include "shell/EventDispatch.h"

#include <QByteArray>
#include <QDebug>
#include <QFile>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

using Travine::CTravineExposureInterface;
using Travine::ExposureControlInfo;
using Travine::ExposureLoopInfo;
using Travine::STRUCT_EXPOSURE_LAYER_UI_INFO;

namespace {

constexpr qint64 kMaxStatisticsLine = 4096;

enum class Field { None, ShapesWithDose, Fields, LineLength, Area, Points, Lines, Rectangles, Circles, Tori, Shapes };

struct Key {
    const char* text;
    Field field;
};

// In this order: the first key a line begins with wins ("total_shape_count_with_dose=" before
// "total_shape_count=").
constexpr Key kKeys[] = {
    {"total_shape_count_with_dose=", Field::ShapesWithDose},
    {"field_count=", Field::Fields},
    {"total_line_length_with_dose=", Field::LineLength},
    {"total_area_with_dose=", Field::Area},
    {"point_count_with_dose=", Field::Points},
    {"line_count_with_dose=", Field::Lines},
    {"rectangle_count_with_dose=", Field::Rectangles},
    {"circle_count_with_dose=", Field::Circles},
    {"torus_count_with_dose=", Field::Tori},
    {"trapezoid_count_with_dose=", Field::None},
    {"total_shape_count=", Field::Shapes},
};

int64_t* CountField(EdfStatistics& r, Field field) {
    switch (field) {
    case Field::ShapesWithDose: return &r.shapeCountWithDose;
    case Field::Fields: return &r.fieldCount;
    case Field::Points: return &r.pointCount;
    case Field::Lines: return &r.lineCount;
    case Field::Rectangles: return &r.rectangleCount;
    case Field::Circles: return &r.circleCount;
    case Field::Tori: return &r.torusCount;
    case Field::Shapes: return &r.shapeCount;
    default: return nullptr;
    }
}

// The start of the number: blanks skipped, a leading '+' dropped (the sign std::from_chars does
// not take).
const char* NumberStart(const char* first, const char* last) {
    while (first != last && (*first == ' ' || *first == '\t' || *first == '\v' || *first == '\f' || *first == '\r'))
        ++first;
    if (first != last && *first == '+' && first + 1 != last && *(first + 1) != '-') ++first;
    return first;
}

// Reads the number at the start of the value (text after it ignored); the error text, or
// nullptr when it converted.
const char* ConvertCount(const char* first, const char* last, int64_t& out) {
    first = NumberStart(first, last);
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(first, last, value, 10);
    if (ec == std::errc::invalid_argument) return "invalid argument (no digits)";
    if (ec == std::errc::result_out_of_range) return "out of range";
    out = value;
    return nullptr;
}

const char* ConvertReal(const char* first, const char* last, double& out) {
    first = NumberStart(first, last);
    double value = 0.0;
    const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (ec == std::errc::invalid_argument) return "invalid argument (no digits)";
    if (ec == std::errc::result_out_of_range) return "out of range";
    if (!std::isfinite(value)) return "not a finite number";
    out = value;
    return nullptr;
}

void ParseLine(const QByteArray& line, EdfStatistics& record) {
    for (const Key& key : kKeys) {
        if (!line.startsWith(key.text)) continue;
        if (key.field == Field::None) return;
        const char* first = line.constData() + qstrlen(key.text);
        const char* last = line.constData() + line.size();
        const char* error = nullptr;
        if (key.field == Field::LineLength || key.field == Field::Area) {
            double& target = key.field == Field::LineLength ? record.lineLength : record.area;
            error = ConvertReal(first, last, target);
        } else {
            error = ConvertCount(first, last, *CountField(record, key.field));
        }
        if (error)
            qDebug().noquote() << "解析统计文件时出错: " << error << " 行内容: " << QString::fromUtf8(line);
        return;
    }
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t SaturatingMul(int64_t a, int64_t b) {
    int64_t product = 0;
    if (!__builtin_mul_overflow(a, b, &product)) return product;
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// ⌈n ÷ 60000⌉ as (n + 59999) ÷ 60000 in integer division, without overflow near the top.
int64_t TransferBlocks(int64_t n) {
    if (n > std::numeric_limits<int64_t>::max() - 59999) return n / 60000 + 1;
    return (n + 59999) / 60000;
}

double IntervalTime(int64_t n) { return n > 1 ? double(n - 1) * 0.00005 : 0.0; }

// What the job waits for the link: the records' bytes at a gigabit link's rate, one after the
// other with the drawing (a sub field's block goes out once the one before is answered), and the
// link's pacing for every block beyond a sub field's first (at most 60000 records a block). The
// closing frames go out while the blocks are drawn and cost no wait of their own.
double TransferSeconds(int64_t n, int64_t subFields) {
    constexpr double kLinkBytesPerSecond = 1.0e8;
    const double bytes = double(std::max<int64_t>(n, 0)) * Travine::PG_RECORD_WORDS * 2.0;
    const int64_t extraBlocks = std::max<int64_t>(0, TransferBlocks(n) - std::max<int64_t>(subFields, 1));
    return bytes / kLinkBytesPerSecond + double(extraBlocks) * Travine::CPGNetwork::SEND_INTERVAL_MS / 1000.0;
}

// "R<row>C<column>.sta" from name[at] on; the row and column go to place when given.
bool IsFieldStatisticsName(const std::string& name, size_t at, std::pair<int64_t, int64_t>* place = nullptr) {
    int64_t numbers[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        if (at >= name.size() || name[at] != "RC"[k]) return false;
        ++at;
        const auto [end, ec] = std::from_chars(name.data() + at, name.data() + name.size(), numbers[k], 10);
        if (ec != std::errc() || name[at] == '-' || name[at] == '+') return false;
        at = size_t(end - name.data());
    }
    if (name.compare(at, std::string::npos, ".sta") != 0) return false;
    if (place) *place = {numbers[0], numbers[1]};
    return true;
}

// The statistics files of a selected layer: the one beside its EDF file and, when that is the
// file of the layer's first main field (<layer>R0C0.edf, as the conversion names it), those of
// every main field of the layer beside it (<layer>R<row>C<column>.sta), which the conversion
// writes one per EDF file.
struct StatisticsFile {
    std::string path;
    bool placed = false;  // a main field's file, its row and column in place
    std::pair<int64_t, int64_t> place;
};

std::vector<StatisticsFile> StatisticsPaths(const STRUCT_EXPOSURE_LAYER_UI_INFO& layer) {
    if (!layer.m_bSelect) return {};
    const std::string& path = layer.m_strFilePath;
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.compare(dot + 1, std::string::npos, "edf") != 0) return {};
    const std::string stem = path.substr(0, dot);
    const std::string first = "R0C0";
    if (stem.size() < first.size() || stem.compare(stem.size() - first.size(), first.size(), first) != 0)
        return {StatisticsFile{stem + ".sta", false, {}}};
    const std::filesystem::path folder = std::filesystem::path(stem).parent_path();
    const std::string prefix = std::filesystem::path(stem).filename().string();
    const std::string layerPart = prefix.substr(0, prefix.size() - first.size());
    std::vector<StatisticsFile> files;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        StatisticsFile file{it->path().string(), true, {}};
        if (name.compare(0, layerPart.size(), layerPart) == 0 && IsFieldStatisticsName(name, layerPart.size(), &file.place))
            files.push_back(std::move(file));
    }
    std::sort(files.begin(), files.end(), [](const auto& x, const auto& y) { return x.path < y.path; });
    return files;
}

// An EDF file's ID module, or false (a file that is not there is not tried: the reader would
// log an error for each).
bool ReadIdModule(const std::string& edfPath, Travine::EdfIdModule& id) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(edfPath, ec)) return false;
    Travine::CReadEDF reader;
    return reader.OpenEDFFile(edfPath) && reader.ReadEDFIDInfo(id);
}

// The main-field size (nm) an EDF file's ID module gives, or false.
bool MainFieldSize(const std::string& edfPath, double& sizeX, double& sizeY) {
    Travine::EdfIdModule id;
    if (!ReadIdModule(edfPath, id) || id.MainFieldSizeX <= 0 || id.MainFieldSizeY <= 0) return false;
    sizeX = id.MainFieldSizeX;
    sizeY = id.MainFieldSizeY;
    return true;
}

// The EDF file a statistics file lies beside (same stem).
std::string EdfBeside(const std::string& statisticsPath) {
    return statisticsPath.substr(0, statisticsPath.size() - 4) + ".edf";
}

// Seconds a field step of (dx, dy) um takes with both axes moving at the speeds of their
// distances' bands, or -1 when an axis that has to move has no speed.
double StepSeconds(const StageStepSpeeds& speeds, double dx, double dy) {
    double slowest = 0.0;
    for (const auto& [d, profile] : {std::pair{std::fabs(dx), &speeds.x}, std::pair{std::fabs(dy), &speeds.y}}) {
        if (d == 0.0) continue;
        const uint32_t v = Travine::CStageControlInfoCache::SpeedForDistance(*profile, d);
        if (v == 0) return -1.0;
        slowest = std::max(slowest, d / double(v));
    }
    return slowest;
}

QString Seconds4(double value) { return QString::number(value, 'f', 4) + QLatin1Char('s'); }

}  // namespace

ExposureTimeCompute::ExposureTimeCompute(QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::ExposureTimeCompute>()) {
    m_ui->setupUi(this);
    setFixedSize(253, 298);
    m_estimate = computeExposureTime();
    const ExposureTimeEstimate& e = m_estimate;
    m_ui->lblStopTime->setText(e.effectiveTime < 2.0 ? QString::number(e.effectiveTime, 'f', 4)
                                                      : QString::number(e.effectiveTime, 'f', 1) + QLatin1Char('s'));
    m_ui->intervalTime->setText(Seconds4(e.intervalTime));
    m_ui->lblWorktableTime->setText(Seconds4(e.stageTime));
    m_ui->computeTime->setText(Seconds4(e.computeTime));
    m_ui->transferTime->setText(Seconds4(e.transferTime));
    // The whole text, within the dialog: "123小时45分钟6秒" in the bold 12 pt is wider than the
    // form made room for, so the label takes the room up to the edge and a smaller size if need be.
    QLabel* total = m_ui->lblTotalTime;
    total->setText(totalText(e.totalTime));
    const int room = width() - total->x() - 4;
    QFont font = total->font();
    while (font.pointSize() > 6 && QFontMetrics(font).horizontalAdvance(total->text()) > room)
        font.setPointSize(font.pointSize() - 1);
    total->setFont(font);
    total->resize(room, total->height());
}

ExposureTimeCompute::~ExposureTimeCompute() = default;

void ExposureTimeCompute::on_pushButtonConfirm_clicked() { close(); }

ExposureTimeEstimate ExposureTimeCompute::computeExposureTime() {
    EventDispatch* relay = EventDispatch::instance();
    std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> layers;
    relay->GetCurrentExposureLayers(layers);
    const ExposureControlInfo info = relay->GetExposureControlInfo();
    CTravineExposureInterface* exposure = CTravineExposureInterface::GetInstance();
    ExposureLoopInfo loop;
    exposure->GetExposureParam(&loop);
    const bool isLoop = exposure->IsLoopExposure();
    // Without a checked layer the selection is the layer chosen for a single-field exposure.
    if (std::none_of(layers.begin(), layers.end(), [](const auto& l) { return l.m_bSelect; }))
        for (STRUCT_EXPOSURE_LAYER_UI_INFO& layer : layers) layer.m_bSelect = layer.m_iLayerID == exposure->GetExposureOption();
    const StageStepSpeeds speeds = kernelStageSpeeds();
    return estimateOf(layers, info, isLoop ? &loop : nullptr, &speeds);
}

StageStepSpeeds ExposureTimeCompute::kernelStageSpeeds() {
    StageStepSpeeds speeds;
    Travine::CTravineStageControlInterface* stage = Travine::CTravineStageControlInterface::GetInstance();
    stage->GetStageSpeedX(&speeds.x);
    stage->GetStageSpeedY(&speeds.y);
    return speeds;
}

ExposureTimeEstimate ExposureTimeCompute::estimateOf(const std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO>& layers,
                                                     const ExposureControlInfo& info, const ExposureLoopInfo* loopSet,
                                                     const StageStepSpeeds* speeds) {
    const bool isLoop = loopSet != nullptr;
    const ExposureLoopInfo loop = isLoop ? *loopSet : ExposureLoopInfo{};
    int64_t n = 0, nDose = 0, f = 0, p = 0;
    double l = 0.0, a = 0.0;
    // The field steps, when every layer's main fields are placed: from field to field in the
    // order the job takes them (row by row, every other row from its end), and from a layer's
    // last field back to the next layer's first, all from the same start.
    bool stepsKnown = speeds != nullptr;
    double stepSeconds = 0.0;
    int64_t steps = 0;
    // The sub fields the job walks: every one gets its dwell frame and the settle after it, with
    // shapes or without. Each main field's EDF file beside its statistics file counts its own;
    // a field whose file cannot be read counts as the layer's first that could.
    int64_t subFields = 0;
    bool standing = false;
    double standX = 0.0, standY = 0.0;
    // F counts the main fields of every selected layer once: each statistics file of a layer
    // carries the layer's field count, and the layers are exposed one after the other.
    for (const STRUCT_EXPOSURE_LAYER_UI_INFO& layer : layers) {
        int64_t layerFields = 0;
        std::vector<std::pair<int64_t, int64_t>> places;
        int64_t layerSubFields = 0, unread = 0, perField = -1;
        const std::vector<StatisticsFile> files = StatisticsPaths(layer);
        for (const StatisticsFile& file : files) {
            EdfStatistics stats;
            if (!readEdfStatistics(file.path, stats)) continue;
            if (file.placed) places.push_back(file.place);
            else stepsKnown = false;
            Travine::EdfIdModule id;
            if (ReadIdModule(file.placed ? EdfBeside(file.path) : layer.m_strFilePath, id)) {
                layerSubFields += id.TxCount;
                if (perField < 0) perField = id.TxCount;
            } else {
                ++unread;
            }
            n = SaturatingAdd(n, stats.shapeCount);
            nDose = SaturatingAdd(nDose, stats.shapeCountWithDose);
            layerFields = std::max(layerFields, stats.fieldCount);
            l += stats.lineLength;
            a += stats.area;
            p = SaturatingAdd(p, stats.pointCount);
        }
        f = SaturatingAdd(f, layerFields);
        // One file for the whole layer holds the first field's sub fields only when the layer
        // has more: the others count as many.
        if (files.size() == 1 && !files.front().placed && layerFields > 1 && perField >= 0)
            layerSubFields = SaturatingMul(perField, layerFields);
        subFields = SaturatingAdd(subFields, SaturatingAdd(layerSubFields, SaturatingMul(std::max<int64_t>(perField, 0), unread)));
        if (!stepsKnown || places.empty()) continue;
        double sizeX = 0.0, sizeY = 0.0;
        if (!MainFieldSize(layer.m_strFilePath, sizeX, sizeY)) {
            stepsKnown = false;
            continue;
        }
        std::sort(places.begin(), places.end(), [](const auto& u, const auto& v) {
            if (u.first != v.first) return u.first < v.first;
            return u.first % 2 == 0 ? u.second < v.second : u.second > v.second;
        });
        for (const auto& [row, column] : places) {
            const double x = double(column) * sizeX / 1000.0, y = double(row) * sizeY / 1000.0;  // um
            if (standing) {
                const double t = StepSeconds(*speeds, x - standX, y - standY);
                if (t < 0.0) stepsKnown = false;
                stepSeconds += std::max(t, 0.0);
                ++steps;
            }
            standing = true;
            standX = x;
            standY = y;
        }
    }

    ExposureTimeEstimate e;
    const Travine::ExposureWorkerTimings waits;
    const double w = f > 1 ? double(f) - 1.0 : 0.0;
    // Between the sub fields: the settle the job waits after each one's dwell frame, before its
    // shapes go out.
    const double settle = double(subFields) * waits.DwellSettleMs / 1000.0;
    e.intervalTime = IntervalTime(n) + settle;
    // Each main field costs its own half second: the work per field does not grow with the
    // fields before it (a 2601-field layer is not 470 hours of computation).
    e.computeTime = double(n) * 0.0005 + double(f) * 0.5;
    // The steps at the stage's own speeds (where they cannot be told, 6 s each), and after each
    // the stage's settle before it reports the move ended and the job's next look at it.
    const double stepSettle = (Travine::StageControlBase::DEFAULT_NOTIFY_DELAY_MS + waits.StagePollMs) / 1000.0;
    e.stageTime = (stepsKnown && standing ? stepSeconds : w * 6.0) + (stepsKnown && standing ? double(steps) : w) * stepSettle;
    e.transferTime = TransferSeconds(n, subFields);

    const double beamSpeed = info.LineBeamSpeed * 1000000.0;  // mm/s -> nm/s
    const double areaStep = info.AreaStepSize * 1000.0;       // um -> nm
    double lineTime = 0.0, pointTime = 0.0, areaTime = 0.0;
    if (!isLoop) {
        lineTime = beamSpeed > 0.0 ? l / beamSpeed : 0.0;
        pointTime = double(p) * info.DotDwellTime / 1000.0;
        const double step2 = areaStep * areaStep;
        areaTime = step2 > 0.0 ? 0.91 * (info.AreaDwellTime * a / 1000.0 / step2) : 0.0;
        e.effectiveTime = 1.34 * (lineTime + pointTime + areaTime);
    } else {
        const int64_t q = loop.LoopCount;
        const double s = loop.StepSize;
        const double t = loop.DwellTime;
        n = SaturatingMul(n, q);
        e.intervalTime = IntervalTime(n);
        e.transferTime = TransferSeconds(n, subFields);
        lineTime = s > 0.0 ? (l / s - 1.0) * t / 1000.0 : 0.0;
        pointTime = double(p) * t / 1000.0;
        areaTime = s * s > 0.0 ? (a / (s * s) - 1.0) * t / 1000.0 : 0.0;
        e.effectiveTime = 1.34 * double(q) * (lineTime + pointTime + areaTime);
    }
    e.shapeCount = n;
    e.totalTime = e.effectiveTime + e.intervalTime + e.stageTime + e.computeTime + e.transferTime;

    qDebug() << "=== 曝光时间计算调试信息 ===";
    qDebug() << "纯图形数量(不含剂量): " << n;
    qDebug() << "带剂量图形数量: " << nDose;
    qDebug() << "直线总长度: " << l << " nm";
    qDebug() << "直线电子束速度: " << info.LineBeamSpeed << " mm/s -> " << beamSpeed << " nm/s";
    qDebug() << "直线曝光时间: " << lineTime << " s";
    qDebug() << "点数: " << p;
    qDebug() << "点停顿时间: " << info.DotDwellTime << " ms";
    qDebug() << "点曝光时间: " << pointTime << " s";
    qDebug() << "总面积: " << a << " nm²";
    qDebug() << "区域步距: " << info.AreaStepSize << " μm -> " << areaStep << " nm";
    qDebug() << "区域停顿时间: " << info.AreaDwellTime << " ms";
    qDebug() << "区域曝光时间: " << areaTime << " s";
    qDebug() << "有效曝光时间总和: " << e.effectiveTime << " s";
    if (isLoop) {
        const char* mode = loop.LoopMode == 1 ? "Series" : loop.LoopMode == 2 ? "Parallel" : "Default";
        qDebug() << "=== 循环曝光参数 ===";
        qDebug() << "循环曝光启用: " << 1;
        qDebug() << "循环类型: " << mode;
        qDebug() << "循环次数: " << loop.LoopCount;
        qDebug() << "循环步距: " << loop.StepSize << " μm";
        qDebug() << "循环驻留时间: " << loop.DwellTime << " ms";
        qDebug() << "调整后的纯图形数量: " << n;
        qDebug() << "实际使用步距: " << loop.StepSize << " nm";
        qDebug() << "实际使用驻留时间: " << loop.DwellTime << " ms";
    }
    return e;
}

bool ExposureTimeCompute::readEdfStatistics(const std::string& path, EdfStatistics& record) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) return false;
    record = EdfStatistics{};
    // Room for the longest accepted line, its line end and the terminating zero.
    std::vector<char> buffer(size_t(kMaxStatisticsLine) + 3);
    for (;;) {
        qint64 n = file.readLine(buffer.data(), qint64(buffer.size()));
        if (n <= 0) break;
        bool complete = buffer[size_t(n - 1)] == '\n' || file.atEnd();
        QByteArray line(buffer.data(), int(n));
        while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
        if (!complete || line.size() > kMaxStatisticsLine) {
            // Drop the rest of an over-long line piece by piece.
            while (!complete) {
                n = file.readLine(buffer.data(), qint64(buffer.size()));
                complete = n <= 0 || buffer[size_t(n - 1)] == '\n';
            }
            qDebug().noquote() << "解析统计文件时出错: line longer than" << kMaxStatisticsLine << "bytes skipped";
            continue;
        }
        ParseLine(line, record);
    }
    return true;
}

double ExposureTimeCompute::blackPixelRatio(const std::string& path) {
    cv::Mat grey;
    try {
        grey = cv::imread(path, cv::IMREAD_GRAYSCALE);
        if (grey.empty()) return 0.0;
        cv::Mat binary;
        cv::threshold(grey, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
        const double total = double(binary.rows) * double(binary.cols);
        const double white = double(cv::countNonZero(binary));
        const double black = total - white;
        qDebug() << "White pixel ratio: " << white / total;
        qDebug() << "Black pixel ratio: " << black / total;
        return black / total;
    } catch (const cv::Exception&) {
        return 0.0;
    }
}

QString ExposureTimeCompute::totalText(double seconds) {
    return seconds > 0.0 && std::isfinite(seconds) ? formatDuration(seconds) : QString::fromUtf8(kNoEstimate);
}

QString ExposureTimeCompute::formatDuration(double seconds) {
    if (!std::isfinite(seconds)) seconds = 0.0;
    const double hours = std::trunc(seconds / 3600.0);
    const double rest = seconds - hours * 3600.0;
    const double minutes = std::trunc(rest / 60.0);
    const double secs = std::trunc(rest - minutes * 60.0) + 0.0;  // + 0.0 turns -0 into 0
    QString text;
    if (hours > 0) text += QString::number(hours, 'f', 0) + QStringLiteral("小时");
    if (minutes > 0) text += QString::number(minutes, 'f', 0) + QStringLiteral("分钟");
    if (secs > 0 || text.isEmpty()) text += QString::number(secs, 'f', 0) + QStringLiteral("秒");
    return text;
}
