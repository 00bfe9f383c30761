/*
 * Keeps the beam parameters of an exposure in agreement with one another and with the write-field
 * size, and lists the layers that can be exposed. The constructor fills a sub-field and a
 * main-field record from DefaultInfo; later records arrive through the setters, and a change of
 * field size through UpdateWriteFieldSize, which converts step sizes to DAC steps again.
 * CalculateExposureControlInfo solves the dose relations in the caller's own record, which takes
 * effect once it is handed back to a setter. Layers are read from the database by
 * InitExposureLayers, and GetSelectLayer looks up the chosen id among those rows. The mutex is not
 * recursive, so a method holding it must not call another public method.
 */
#include "exposure/ExposureControlInfo.h"

#include "Common/Log/KernelLog.h"
#include "exposure/ScanFieldAdjust.h"
#include "exposure_db/ExposureLayerDao.h"
#include "foundation/FileHelpers.h"
#include "foundation/SystemConfig.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>

namespace Travine {

double RoundToPlaces(double value, int places)
{
    if (!std::isfinite(value))
        return value;
    // The largest double has 309 digits before the point, so 400 characters leave room for the
    // sign, the point and the few decimals used here.
    char text[400];
    const auto printed = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, places);
    if (printed.ec != std::errc())
        return value;
    double back = value;
    std::from_chars(text, printed.ptr, back);
    return back;
}

int32_t TruncToInt32(double value)
{
    // NaN has to be caught first: it fails both range comparisons below and would reach the cast,
    // which is undefined for it.
    if (std::isnan(value))
        return 0;
    // A cast of a value outside the int32_t range is undefined behaviour, so both ends, infinities
    // included, are cut off before it.
    if (value >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return int32_t(value);
}

namespace {

// Builds a record whose step sizes follow from current, dwell time and a dose of 100. The pixel
// fields start at a fixed 10 and do not depend on the size given.
ExposureControlInfo DefaultInfo(double size, double fullScale)
{
    ExposureControlInfo r;
    r.WriteFieldSize = size;
    r.MinStepSize = size / fullScale;
    r.BeamCurrent = RoundToPlaces(0.03, 6);
    r.AreaPixel = 10;
    r.AreaDwellTime = RoundToPlaces(0.0081, 6);
    r.AreaDose = RoundToPlaces(100.0, 6);
    // Solves the area dose relation for the step: sqrt(0.0081 x 0.03 x 100 / 100) = 0.015588,
    // stored as 0.0156.
    r.AreaStepSize = RoundToPlaces(std::sqrt(r.AreaDwellTime * r.BeamCurrent * 100.0 / r.AreaDose), 4);
    r.AreaBeamSpeed = RoundToPlaces(r.AreaStepSize / r.AreaDwellTime, 4);
    // Rounding the step moved the dose, so it is derived again from the stored step: 0.0243 /
    // 0.0156^2 = 99.852071. Without this the record would not satisfy its own relation.
    r.AreaDose = RoundToPlaces(r.AreaDwellTime * r.BeamCurrent * 100.0 / (r.AreaStepSize * r.AreaStepSize), 6);
    r.LinePixel = 10;
    r.LineDwellTime = RoundToPlaces(0.0052, 6);
    r.LineDose = RoundToPlaces(100.0, 6);
    // Here the step is exact, 0.03 x 0.0052 x 10000 / 100 = 0.0156, so the dose derived again
    // below stays 100.
    r.LineStepSize = RoundToPlaces(r.BeamCurrent * r.LineDwellTime * 10000.0 / r.LineDose, 4);
    r.LineBeamSpeed = RoundToPlaces(r.LineStepSize / r.LineDwellTime, 4);
    r.LineDose = RoundToPlaces(r.BeamCurrent * r.LineDwellTime * 10000.0 / r.LineStepSize, 6);
    r.DotDwellTime = RoundToPlaces(0.001, 6);
    r.DotDose = RoundToPlaces(0.03, 6);
    return r;
}

// Dose that follows from dwell time, current and step, minus the dose the record states. Any kind
// other than area or line is treated as a dot, so the caller checks the range first. A step size
// of 0 yields an infinity or NaN, which the caller refuses.
double DoseDifference(int kind, const ExposureControlInfo& r)
{
    switch (kind) {
    case EXPOSURE_KIND_AREA:
        return r.AreaDwellTime * r.BeamCurrent * 100.0 / (r.AreaStepSize * r.AreaStepSize) - r.AreaDose;
    case EXPOSURE_KIND_LINE:
        return r.LineDwellTime * r.BeamCurrent * 10000.0 / r.LineStepSize - r.LineDose;
    default:
        return r.DotDwellTime * r.BeamCurrent * 1000.0 - r.DotDose;
    }
}

// Guards the divisions by the field size. Written as "greater than 0", the test also turns down
// NaN.
bool UsableFieldSize(double size, const char* where)
{
    if (size > 0.0)
        return true;
    CKernelLog::GetInstance()->WriteItems(LOG_ERROR, where, " WriteFieldSize <= 0! WriteFieldSize:", size);
    return false;
}

}  // namespace

// Reads through both pointers at once, so neither may be null. No lock is taken because no other
// thread can know the object yet.
CExposureControlInfo::CExposureControlInfo(CSystemConfig* config, CScanFieldAdjustInfo* fields)
    : m_pConfig(config), m_pFields(fields)
{
    const double sub = fields->GetFieldAdjustParam(false).WriteFieldSize;
    const double main = fields->GetFieldAdjustParam(true).WriteFieldSize;
    m_info = DefaultInfo(sub, EXPOSURE_SUB_DAC_STEPS);
    m_mainInfo = DefaultInfo(main, EXPOSURE_MAIN_DAC_STEPS);
    m_loop.TechnologyFile = config->GetBaseSetting()->TechnologyFile;
    m_loop.WriteFieldSize = sub;
    m_mainLoop.TechnologyFile = m_loop.TechnologyFile;
    m_mainLoop.WriteFieldSize = main;
}

ExposureControlInfo CExposureControlInfo::GetExposureControlInfo() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_info;
}

ExposureControlInfo CExposureControlInfo::GetMainExposureControlInfo() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mainInfo;
}

// Unlike CheckAndSetExposureControlInfo, this recomputes no pixel field and leaves m_iUseType
// alone, so a loop record in use stays in use.
void CExposureControlInfo::SetExposureControlInfo(const ExposureControlInfo& info)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_info = info;
}

// The checks work on the caller's record alone and run before the lock, so a refusal leaves the
// held state untouched.
int CExposureControlInfo::CheckAndSetExposureControlInfo(int kind, const ExposureControlInfo& info)
{
    if (kind < EXPOSURE_KIND_AREA || kind > EXPOSURE_KIND_DOT) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CExposureControlInfo::CheckAndSetExposureControlInfo Unknown Kind:%d",
                                         kind);
        return 0;
    }
    const double c = DoseDifference(kind, info);
    // The negated comparison also refuses NaN. With the default area values the computed dose is
    // 99.85: a stated 100 differs by 0.15 and passes, a stated 110 differs by 10.15 and is
    // refused.
    if (!(std::fabs(c) < 10.0)) {
        CKernelLog::GetInstance()->WriteItems(LOG_ERROR, "CExposureControlInfo::CheckAndSetExposureControlInfo Dose Check Failed! Kind:",
                                              kind, ",Difference:", c);
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_info = info;
    m_iUseType = 0;
    // With an unusable field size the record is still stored and 1 returned; the pixel fields then
    // keep the caller's values.
    if (UsableFieldSize(m_info.WriteFieldSize, "CExposureControlInfo::CheckAndSetExposureControlInfo")) {
        // A step of 0.0156 in a field of 100 gives 0.0156 x 65535 / 100 = 10.22, hence 10 DAC
        // steps.
        m_info.AreaPixel = TruncToInt32(m_info.AreaStepSize * EXPOSURE_SUB_DAC_STEPS / m_info.WriteFieldSize);
        m_info.LinePixel = TruncToInt32(m_info.LineStepSize * EXPOSURE_SUB_DAC_STEPS / m_info.WriteFieldSize);
    }
    return 1;
}

// The kind matters for the beam current alone, since the other quantities already name their
// shape. An unknown quantity just refreshes the pixel fields. Divisors are not checked: a zero
// gives an infinity or NaN in the record, which TruncToInt32 still maps to a defined pixel value.
void CExposureControlInfo::CalculateExposureControlInfo(int kind, int quantity, ExposureControlInfo& r) const
{
    switch (quantity) {
    case EXPOSURE_QTY_BEAM_CURRENT:
        // One current serves three shapes, so the kind decides which dose relation is solved for
        // it; the fields of the other two shapes are not adjusted. Area example: 0.0156^2 x
        // 99.852071 / (0.0081 x 100) = 0.03.
        if (kind == EXPOSURE_KIND_AREA)
            r.BeamCurrent = r.AreaStepSize * r.AreaStepSize * r.AreaDose / (r.AreaDwellTime * 100.0);
        else if (kind == EXPOSURE_KIND_LINE)
            r.BeamCurrent = r.LineStepSize * r.LineDose / (r.LineDwellTime * 10000.0);
        else if (kind == EXPOSURE_KIND_DOT)
            r.BeamCurrent = r.DotDose / (r.DotDwellTime * 1000.0);
        break;
    case EXPOSURE_QTY_AREA_STEP:
        r.AreaStepSize = std::sqrt(r.AreaDwellTime * r.BeamCurrent * 100.0 / r.AreaDose);
        // The speed must come after the step, because it divides the new step by the dwell time.
        r.AreaBeamSpeed = r.AreaStepSize / r.AreaDwellTime;
        break;
    case EXPOSURE_QTY_AREA_DWELL:
        r.AreaDwellTime = r.AreaStepSize * r.AreaStepSize * r.AreaDose / (r.BeamCurrent * 100.0);
        r.AreaBeamSpeed = r.AreaStepSize / r.AreaDwellTime;
        break;
    case EXPOSURE_QTY_AREA_DOSE:
        r.AreaBeamSpeed = r.AreaStepSize / r.AreaDwellTime;
        r.AreaDose = r.AreaDwellTime * r.BeamCurrent * 100.0 / (r.AreaStepSize * r.AreaStepSize);
        break;
    case EXPOSURE_QTY_LINE_STEP:
        r.LineStepSize = r.LineDwellTime * r.BeamCurrent * 10000.0 / r.LineDose;
        r.LineBeamSpeed = r.LineStepSize / r.LineDwellTime;
        break;
    case EXPOSURE_QTY_LINE_DWELL:
        r.LineDwellTime = r.LineStepSize * r.LineDose / (r.BeamCurrent * 10000.0);
        r.LineBeamSpeed = r.LineStepSize / r.LineDwellTime;
        break;
    case EXPOSURE_QTY_LINE_DOSE:
        r.LineDose = r.LineDwellTime * r.BeamCurrent * 10000.0 / r.LineStepSize;
        r.LineBeamSpeed = r.LineStepSize / r.LineDwellTime;
        break;
    case EXPOSURE_QTY_DOT_DWELL:
        // Dots have no step and so no speed to update: 0.03 / (0.03 x 1000) = 0.001.
        r.DotDwellTime = r.DotDose / (r.BeamCurrent * 1000.0);
        break;
    case EXPOSURE_QTY_DOT_DOSE:
        r.DotDose = r.DotDwellTime * r.BeamCurrent * 1000.0;
        break;
    default:
        break;
    }
    double size;
    {
        // The lock covers just the copy of the size; the record being changed belongs to the
        // caller.
        std::lock_guard<std::mutex> lock(m_mutex);
        size = m_info.WriteFieldSize;
    }
    if (!UsableFieldSize(size, "CExposureControlInfo::CalculateExposureControlInfo"))
        return;
    r.AreaPixel = TruncToInt32(r.AreaStepSize * EXPOSURE_SUB_DAC_STEPS / size);
    // The panel's line pixel has always used 65536 here, unlike the validation.
    r.LinePixel = TruncToInt32(r.LineStepSize * 65536.0 / size);
}

void CExposureControlInfo::SetExposureLoopInfo(const ExposureLoopInfo& info)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_loop = info;
    m_loop.StepSize = m_loop.TechnologyValue * m_loop.Overlap;
    if (UsableFieldSize(m_loop.WriteFieldSize, "CExposureControlInfo::SetExposureLoopInfo"))
        m_loop.StepPixel = TruncToInt32(m_loop.StepSize * EXPOSURE_SUB_DAC_STEPS / (m_loop.WriteFieldSize * 1000.0));
    else
        m_loop.StepPixel = 0;
    m_iUseType = 1;
}

ExposureLoopInfo CExposureControlInfo::GetExposureLoopInfo() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_loop;
}

ExposureLoopInfo CExposureControlInfo::GetMainExposureLoopInfo() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mainLoop;
}

int CExposureControlInfo::GetUseExposureInfoType() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_iUseType;
}

void CExposureControlInfo::UpdateWriteFieldSize(uint32_t kind)
{
    // Bits above the low byte are ignored: 0x0100 selects the sub field, 0x0101 the main field.
    const bool mainField = (kind & 0xFF) != 0;
    // Fetched before the lock, so m_mutex is not held during a call into another object.
    const double s = m_pFields->GetFieldAdjustParam(mainField).WriteFieldSize;
    if (!UsableFieldSize(s, "CExposureControlInfo::UpdateWriteFieldSize"))
        return;
    const double steps = mainField ? EXPOSURE_MAIN_DAC_STEPS : EXPOSURE_SUB_DAC_STEPS;
    std::lock_guard<std::mutex> lock(m_mutex);
    ExposureControlInfo& info = mainField ? m_mainInfo : m_info;
    ExposureLoopInfo& loop = mainField ? m_mainLoop : m_loop;
    info.WriteFieldSize = s;
    info.MinStepSize = s / steps;
    // The step in micrometres stays and its count of DAC steps changes: 0.0156 is 10 steps in a
    // sub field of 100 but 5 in one of 200. Doses and speeds depend on the step in micrometres and
    // need no update.
    info.AreaPixel = TruncToInt32(info.AreaStepSize * steps / s);
    info.LinePixel = TruncToInt32(info.LineStepSize * steps / s);
    loop.WriteFieldSize = s;
    loop.StepPixel = TruncToInt32(loop.StepSize * steps / s);
}

bool CExposureControlInfo::IsExposureStart() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bExposureStart;
}

void CExposureControlInfo::SetExposureStart(bool start)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bExposureStart = start;
}

bool CExposureControlInfo::IsStopExposure() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bStopExposure;
}

// Independent of the start flag: a stop request stays set until a call passes false, and
// SetExposureStart does not clear it.
void CExposureControlInfo::SetStopExposure(bool stop)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStopExposure = stop;
}

namespace {

// The EDF file of the layer's first main field (row 0, column 0, the first the conversion
// writes), or empty when there is none. Layer names carry an export's sub-folders ("u/u_f/f...").
std::string FirstEdfFileOfLayer(const std::string& layerName)
{
    // Without this test an empty name would look for a file called just "R0C0.edf".
    if (layerName.empty())
        return {};
    std::string dest = GetAppDirectory();
    if (dest.empty() || dest.back() != '/')
        dest += '/';
    const std::string path = dest + "Dest/" + layerName + "R0C0.edf";
    std::error_code error;
    // The error_code overload does not throw on a file system error; an unreadable path then
    // counts as no file.
    return std::filesystem::is_regular_file(path, error) ? path : std::string();
}

}  // namespace

// Rebuilding drops the user's check marks, since new items start unselected. The selected id is
// kept, and GetSelectLayer returns nothing if its row has gone.
std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> CExposureControlInfo::InitExposureLayers()
{
    const std::vector<ExposureLayerTable> rows = ExposureLayerDao::GetInstance()->SelectAll();
    // Looked up before the lock: the file system may be slow.
    std::vector<std::string> files;
    files.reserve(rows.size());
    for (const ExposureLayerTable& row : rows)
        files.push_back(FirstEdfFileOfLayer(row.layerName));
    const LayerStyleConfig* colours = m_pConfig->GetLayerColorSetting();
    std::lock_guard<std::mutex> lock(m_mutex);
    // What the database holds now, also when that is nothing: a layer deleted or replaced since
    // must not stay selectable.
    m_layers.clear();
    m_layerRows.clear();
    for (size_t i = 0; i < rows.size(); ++i) {
        const ExposureLayerTable& row = rows[i];
        const int32_t id = int32_t(row.layerId);
        // Assignment lets the last row win should an id repeat, while the item list would show
        // both.
        m_layerRows[id] = row;
        STRUCT_EXPOSURE_LAYER_UI_INFO item;
        item.m_iLayerID = id;
        // The remainder keeps the index below the table length, so ids past the last style reuse
        // colours from the start.
        item.m_LayerColor = colours->LayerFillColor[row.layerId % LAYER_STYLE_COUNT];
        item.m_strLayerName = row.layerName;
        item.m_llTime = int64_t(row.updateTime);
        item.m_strFilePath = std::move(files[i]);
        m_layers.push_back(std::move(item));
    }
    return m_layers;
}

std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> CExposureControlInfo::GetExposureLayers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_layers;
}

// The row lookup is not touched, so GetSelectLayer still answers from the last database read.
void CExposureControlInfo::SetExposureLayers(const std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO>& layers)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_layers = layers;
}

// The id is not checked here; an unknown one shows up as an empty result of GetSelectLayer.
void CExposureControlInfo::SetSelectLayerId(int32_t layerId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_iSelectLayerId = layerId;
}

int32_t CExposureControlInfo::GetSelectLayerId() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_iSelectLayerId;
}

std::optional<ExposureLayerTable> CExposureControlInfo::GetSelectLayer() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_layerRows.find(m_iSelectLayerId);
    if (it == m_layerRows.end())
        return std::nullopt;
    return it->second;
}

}  // namespace Travine
