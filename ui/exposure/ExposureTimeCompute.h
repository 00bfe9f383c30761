#pragma once
// ExposureTimeCompute: the exposure-time estimate ("计算曝光时间"). The estimate reads the
// statistics files of every selected exposure layer (<stem>.sta beside its EDF file; for a
// layer the conversion wrote, whose EDF file is that of its first main field <layer>R0C0.edf,
// the <layer>R<row>C<column>.sta of each of its main fields, which the conversion writes beside
// each EDF file) and the kernel's current exposure parameters, or its loop set while the loop
// set is in use, and gives six figures in seconds. The dialog computes once, when it is built, and shows those
// figures until it is closed.
//
// F, the main fields the stage, computation and transfer times count, is the sum over the
// selected layers of each layer's field count (the largest of its statistics files, which each
// carry the layer's count), and the computation time is N x 0.0005 s + F x 0.5 s. A total of 0
// (nothing to read it from) is shown as "无估计", never as a time.
//
// The stage time is that of the job's field steps at the stage's speed profiles: every layer's
// main fields placed by their statistics files' rows and columns and by the main-field size of
// the layer's EDF file, taken row by row (every other row from its end) and each layer from the
// same start, each step as long as its slower axis takes at the speed of its distance's band.
// Where a layer's places or size cannot be told, or no speeds are given, each of the F - 1 steps
// counts 6 s (a step of 1 mm at the shipped bands takes 25 s, a flat 6 s put a layer of 51 x 51
// fields of 1 mm at a quarter of its stage time). Each step also counts the stage's settle
// before it reports the move ended (1 s) and the job's next look at it (100 ms): a 200 um step
// at 20 um/s takes 11.3 s, not 10.
//
// The job's own waits: the interval time counts, besides 50 us per shape, the 100 ms the job
// waits after every sub field's dwell frame (the sub fields of each main field's EDF file; 400
// sub fields are 40 s that no term held). The transfer time is what the job waits for the link:
// the records' 40 bytes each at a gigabit link's 100 MB/s, and 5 ms of pacing for every block
// beyond one per sub field (a flat 2 s per main field and per 60000 shapes is no wait the job
// makes). The beam time (the effective exposure time) is the pixels' dwell as before.
//
// Layers: the exposure control's items as they stand (EventDispatch::GetCurrentExposureLayers),
// so a selection handed over with SetExposureLayers counts; an item counts when it is selected
// (or, when none is, when it is the layer chosen for a single-field exposure) and its path ends
// in exactly ".edf" (lower case). Paths are UTF-8.
//
// Statistics file: "key=value" lines, keys case-sensitive at the start of the line. Blanks may
// precede the number and anything may follow it; the last of a repeated key counts. A value
// without digits, out of range or not finite leaves its field as it was and writes the debug
// line "解析统计文件时出错: <error> 行内容: <line>". Lines longer than 4 KiB are skipped
// without being held whole. Numbers are read the same in every locale.

#include "exposure/ExposureControlInfo.h"
#include "stage/StageControlInfoCache.h"

#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Ui {
class ExposureTimeCompute;
}

// The content of one statistics file; lengths in nm, areas in nm².
struct EdfStatistics {
    int64_t shapeCountWithDose = 0;  // total_shape_count_with_dose
    int64_t fieldCount = 0;          // field_count
    double lineLength = 0.0;         // total_line_length_with_dose
    double area = 0.0;               // total_area_with_dose
    int64_t pointCount = 0;          // point_count_with_dose
    int64_t lineCount = 0;           // line_count_with_dose
    int64_t rectangleCount = 0;      // rectangle_count_with_dose
    int64_t circleCount = 0;         // circle_count_with_dose
    int64_t torusCount = 0;          // torus_count_with_dose
    int64_t shapeCount = 0;          // total_shape_count

    bool operator==(const EdfStatistics&) const = default;
};

// The speed profiles of the stage's X and Y axes, which the field steps move at.
struct StageStepSpeeds {
    Travine::STRUCT_STAGE_SPEED_PARAM x;
    Travine::STRUCT_STAGE_SPEED_PARAM y;
};

// One estimate: the shape count (after the loop multiplication) and the figures in seconds.
struct ExposureTimeEstimate {
    int64_t shapeCount = 0;
    double effectiveTime = 0.0;
    double intervalTime = 0.0;
    double stageTime = 0.0;
    double computeTime = 0.0;
    double transferTime = 0.0;
    double totalTime = 0.0;
};

class ExposureTimeCompute : public QWidget {
    Q_OBJECT
public:
    // Builds the form, computes the estimate of the current selection and shows it.
    explicit ExposureTimeCompute(QWidget* parent = nullptr);
    ~ExposureTimeCompute() override;

    // The estimate shown.
    const ExposureTimeEstimate& estimate() const { return m_estimate; }

    // The estimate of the current selection and parameters; writes the debug summary.
    static ExposureTimeEstimate computeExposureTime();
    // The same computation for the given layer items (the selected ones count), parameters and
    // loop set (nullptr: none in use), for whoever plans an exposure of its own (a batch task).
    // With the stage's speeds, a layer's field steps are timed at them from its main-field places
    // and size (see the top of this file); without, or when they cannot be, 6 s each.
    static ExposureTimeEstimate estimateOf(const std::vector<Travine::STRUCT_EXPOSURE_LAYER_UI_INFO>& layers,
                                           const Travine::ExposureControlInfo& info,
                                           const Travine::ExposureLoopInfo* loop,
                                           const StageStepSpeeds* speeds = nullptr);
    // The speed profiles of the kernel's stage.
    static StageStepSpeeds kernelStageSpeeds();
    // False when the file cannot be opened (record untouched); otherwise the record is zeroed,
    // filled from the file and true returned.
    static bool readEdfStatistics(const std::string& path, EdfStatistics& record);
    // Share of the pixels that Otsu's threshold makes black, 0 to 1; 0 when the image cannot be
    // read.
    static double blackPixelRatio(const std::string& path);
    // Whole hours, minutes and seconds: "1小时1分钟1秒", "1分钟", "0秒".
    static QString formatDuration(double seconds);
    // What an estimate of 0 (nothing to read it from) shows instead of a time.
    static constexpr const char* kNoEstimate = "无估计";
    // formatDuration of an estimate above 0, else kNoEstimate.
    static QString totalText(double seconds);

private slots:
    void on_pushButtonConfirm_clicked();

private:
    std::unique_ptr<Ui::ExposureTimeCompute> m_ui;
    ExposureTimeEstimate m_estimate;
};
