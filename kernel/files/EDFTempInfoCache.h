#pragma once
// The EDF conversion manager's cache of the one cell it is about to convert: the cell handle,
// the layers the entity converter filled (shared shape sets whose selection flag marks a layer
// for conversion) and the cell's one EDFLayerParam; plus the relay of the segmentation
// converter's progress to the user interface.
//
// Every CEDFTempInfoCache operation holds the cache mutex for its whole run; callers work on
// copies of the map. Selection flags live in the shape sets (atomic).

#include "files/EDFLayerParam.h"
#include "geomseg/ZRGeomSegConvertOptions.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ZRGeomSegShapes;

namespace Travine {

// The entry of one layer: its shape set, shared with the entity converter's map.
struct EDFLayerTempInfo {
    std::shared_ptr<ZRGeomSegShapes> GeomSegShapes;
};
using EDFLayerTempInfoMap = std::map<uint32_t, EDFLayerTempInfo>;

// A parameter query's item: a name, a layer id, the layer ids it covers and the parameters.
struct EDFLayerParamItem {
    std::string Name;
    uint32_t LayerID = 0;
    std::vector<uint32_t> LayerIDList;
    EDFLayerParam Param;
};

// a / b truncated, plus 1 when the integer part of a is not a multiple of the integer part of
// b (so -1 gives 1 and 0 gives 0). b's integer part must not be 0.
int64_t CeilDiv(double a, double b);

class CEDFTempInfoCache {
public:
    uint32_t GetCellHandle() const;
    // Unbinds: cell handle 0. Map and parameters stay.
    void Clear();
    // Binds the cache to the cell and replaces the map by a copy of the given one.
    void SetLayerTempInfo(uint32_t cellHandle, const EDFLayerTempInfoMap& map);
    EDFLayerTempInfoMap GetLayerTempInfoMap() const;
    // Logs the id when the map does not hold it.
    bool IsLayerIDExist(uint32_t layerId) const;
    // Selects each listed layer the map holds and unselects every other one; logs each id the
    // map does not hold and then reports false.
    bool SetEDFSelectLayer(const std::vector<uint32_t>& layerIds);
    void SetAllLayerParam(const EDFLayerParam& param);
    // All layers share one record: the layer id selects nothing. Always true.
    bool SetLayerParam(uint32_t layerId, const EDFLayerParam& param);
    EDFLayerParam GetLayerParam() const;
    // Writes the parameters into the converter's options, lengths in picometres (nm x 1000,
    // truncated); other fields keep what the caller set. False (logged, options untouched)
    // when a field size is under 1 nm or a grid count exceeds 32767.
    bool FillConvertOptions(ZRGeomSegConvertOptions& options) const;

private:
    mutable std::mutex m_mutex;
    uint32_t m_cellHandle = 0;
    EDFLayerParam m_layerParam;
    EDFLayerTempInfoMap m_map;
};

// Relays the segmentation converter's progress for one main field: one progress row per EDF
// name. Runs on the thread of the job that owns the converter.
class CEDFTransProgress : public ProgressCallback {
public:
    explicit CEDFTransProgress(std::string edfName = std::string()) : m_edfName(std::move(edfName)) {}
    void SetEDFName(const std::string& name)
    {
        m_edfName = name;
        m_lastSent = -1;
    }
    const std::string& GetEDFName() const { return m_edfName; }
    // Percent truncated to an integer, of 100; the step is not shown. A percent that is the one
    // sent last is not sent again: the cut reports its steps far more often than the window can
    // show, and each message is queued to the user interface.
    void OnProgress(int32_t step, double percent) override;

private:
    std::string m_edfName;
    int32_t m_lastSent = -1;
};

}  // namespace Travine
