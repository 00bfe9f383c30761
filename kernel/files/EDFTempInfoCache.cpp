/*
 * Keeps the layers, the selection and the one parameter record of the cell waiting for conversion,
 * and turns that record into the segmentation converter's options. A layer map bound to a cell
 * handle comes first, selection and parameters are set on top of it, and the options are filled
 * last, after the sizes and grid counts have been checked. The map is handed out as a copy, but
 * its shape sets are shared pointers, so a selection made here shows in the copies too. Progress
 * is thinned to one message per whole percent.
 */
#include "files/EDFTempInfoCache.h"

#include "Common/Log/KernelLog.h"
#include "files/EDFConversionHost.h"
#include "geomseg/ZRGeomSegShapes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace Travine {

namespace {

// Nanometres to picometres, rounded to nearest and held within the 64-bit range.
int64_t ToPm(double nm)
{
    const double pm = std::round(nm * 1000.0);
    // Only NaN differs from itself. It becomes 0, because casting NaN to an integer is undefined.
    if (!(pm == pm))
        return 0;
    // The bound lies just under 2^63 (about 9.22e18), so the final cast cannot overflow; infinity
    // ends here as well.
    if (pm >= 9.2e18)
        return std::numeric_limits<int64_t>::max();
    if (pm <= -9.2e18)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(pm);
}

}  // namespace

int64_t CeilDiv(double a, double b)
{
    // The remainder is taken on the integer parts: 250000 / 100000 gives 2 plus 1, so 3, while
    // 200000.4 / 100000 stays 2, a fraction of a nanometre opening no further field.
    const double whole = std::trunc(a);
    const double divisor = std::trunc(b);
    double quotient = std::trunc(a / b);
    if (std::fmod(whole, divisor) != 0.0)
        quotient += 1.0;
    // NaN, infinity and quotients too large for the cast all become the largest integer, which
    // FillConvertOptions then refuses as out of range.
    if (!std::isfinite(quotient) || std::fabs(quotient) > 9e18)
        return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(quotient);
}

uint32_t CEDFTempInfoCache::GetCellHandle() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cellHandle;
}

void CEDFTempInfoCache::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cellHandle = 0;
}

void CEDFTempInfoCache::SetLayerTempInfo(uint32_t cellHandle, const EDFLayerTempInfoMap& map)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cellHandle = cellHandle;
    if (&map != &m_map)
        m_map = map;
}

EDFLayerTempInfoMap CEDFTempInfoCache::GetLayerTempInfoMap() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_map;
}

bool CEDFTempInfoCache::IsLayerIDExist(uint32_t layerId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_map.count(layerId))
        return true;
    CKernelLog::GetInstance()->Write(LOG_ERROR, "CEDFTempInfoCache::IsLayerIDExist Not Find LayerID! LayerID:%u", layerId);
    return false;
}

bool CEDFTempInfoCache::SetEDFSelectLayer(const std::vector<uint32_t>& layerIds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The list is the whole selection: a layer chosen for an earlier conversion of the cell
    // (another task on the same layout) is not converted again unless listed.
    for (auto& [id, info] : m_map)
        if (info.GeomSegShapes)
            info.GeomSegShapes->SetSelected(false);
    bool result = true;
    for (uint32_t id : layerIds) {
        auto it = m_map.find(id);
        if (it != m_map.end() && it->second.GeomSegShapes) {
            it->second.GeomSegShapes->SetSelected(true);
        } else {
            // A missing id does not undo the rest: the listed layers that were found stay selected
            // although the result is false.
            CKernelLog::GetInstance()->Write(LOG_ERROR, "CEDFTempInfoCache::SetEDFSelectLayer Not Find LayerID! LayerID:%u",
                                             id);
            result = false;
        }
    }
    return result;
}

void CEDFTempInfoCache::SetAllLayerParam(const EDFLayerParam& param)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_layerParam = param;
}

bool CEDFTempInfoCache::SetLayerParam(uint32_t /*layerId*/, const EDFLayerParam& param)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_layerParam = param;
    return true;
}

EDFLayerParam CEDFTempInfoCache::GetLayerParam() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_layerParam;
}

bool CEDFTempInfoCache::FillConvertOptions(ZRGeomSegConvertOptions& options) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const EDFLayerParam& p = m_layerParam;
    CKernelLog* log = CKernelLog::GetInstance();
    // Sizes under 1 nm have an integer part of 0, which the counts divide by.
    if (!(p.MainFieldWidth >= 1.0 && p.MainFieldHeight >= 1.0 && p.SubFieldWidth >= 1.0 && p.SubFieldHeight >= 1.0)) {
        // The condition negates a chain of >= tests, so a NaN size, which fails every comparison,
        // is refused too.
        log->WriteItems(LOG_ERROR, "CEDFTempInfoCache::FillConvertOptions Field Size Under 1 nm! MainField:",
                        p.MainFieldWidth, " x ", p.MainFieldHeight, ", SubField:", p.SubFieldWidth, " x ",
                        p.SubFieldHeight);
        return false;
    }
    // A layer 2500000 wide over main fields of 1000000 gives 3 columns. The default width of -1
    // gives 1, so a record without an area still yields one main field.
    const int64_t counts[4] = {CeilDiv(p.LayerWidth, p.MainFieldWidth), CeilDiv(p.LayerHeight, p.MainFieldHeight),
                               CeilDiv(p.MainFieldWidth, p.SubFieldWidth), CeilDiv(p.MainFieldHeight, p.SubFieldHeight)};
    for (int64_t count : counts) {
        if (count < std::numeric_limits<int16_t>::min() || count > std::numeric_limits<int16_t>::max()) {
            log->WriteItems(LOG_ERROR, "CEDFTempInfoCache::FillConvertOptions Grid Count Out Of Range! MainFieldsX:",
                            counts[0], ", MainFieldsY:", counts[1], ", SubFieldsX:", counts[2], ", SubFieldsY:",
                            counts[3]);
            return false;
        }
    }
    options.mainFieldSizeY = ToPm(p.MainFieldHeight);
    options.mainFieldSizeX = ToPm(p.MainFieldWidth);
    options.subFieldSizeY = ToPm(p.SubFieldHeight);
    options.subFieldSizeX = ToPm(p.SubFieldWidth);
    options.gridOriginX = ToPm(p.AreaXMin);
    options.gridOriginY = ToPm(p.AreaYMin);
    options.isReverseTone = p.IsReverseTone;
    options.isShotModulation = p.IsShotModulation;
    options.isOutline = p.IsOutline;
    options.auxValue1 = p.ConvertParam1;
    options.auxValue2 = p.ConvertParam2;
    options.trapezoidBeamSize = p.TrapezoidBeamSize;
    // A larger unsigned value would turn negative in the signed option, so it is held to
    // INT32_MAX.
    options.mainFieldDac = static_cast<int32_t>(std::min<uint32_t>(p.MainFieldDAC, INT32_MAX));
    options.subFieldDac = static_cast<int32_t>(std::min<uint32_t>(p.SubFieldDAC, INT32_MAX));
    options.sfStepPerNano = p.SFStepPerNano;
    options.isDataCompression = p.IsDataCompression;
    options.mainFieldColumns = static_cast<int16_t>(counts[0]);
    options.mainFieldRows = static_cast<int16_t>(counts[1]);
    options.subFieldColumns = static_cast<int16_t>(counts[2]);
    options.subFieldRows = static_cast<int16_t>(counts[3]);
    return true;
}

void CEDFTransProgress::OnProgress(int32_t /*step*/, double percent)
{
    double whole = std::trunc(percent);
    // Written as a negation so that NaN also becomes 0 before the integer cast.
    if (!(whole >= 0.0))
        whole = 0.0;
    if (whole > 100.0)
        whole = 100.0;
    const int32_t value = static_cast<int32_t>(whole);
    // m_lastSent starts at -1, which no clamped percent can equal, so the first report goes out
    // even at 0.
    if (value == m_lastSent)
        return;
    m_lastSent = value;
    EDFHostExportMsg("", m_edfName, m_edfName, false, value, value, 100);
}

}  // namespace Travine
