#pragma once
// The layers of one document: name, id, pen and fill settings and visibility, the current layer
// given to new entities, and the fill switch read by the painters. Colours are stored with red
// in the lowest byte and handed out as ARGB. Pen, fill, visibility and show operations take a
// position in the layer vector (callers pass an entity's LayerID; the default list holds layer
// n at position n). Safe from any thread: one reader/writer lock, copies handed out.

#include <array>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

namespace Travine {

struct STRUCT_LAYER_INFO {
    std::string LayerName = "New Layer";
    int32_t LayerID = 0;
    uint32_t LineColor = 0xFF000000;
    double LineWidth = 1.0;
    uint32_t FillColor = 0xFF0000FF;
    int32_t FillAlfa = 255;
    int32_t FillType = 0;       // 0 solid, otherwise hatched with FillStyle
    int32_t FillStyle = 4;      // GDI+ hatch style 0..52
    bool IsPickFiltted = false;
    bool IsShow = true;

    STRUCT_LAYER_INFO() = default;
    STRUCT_LAYER_INFO(std::string layerName, int32_t layerId, uint32_t lineColor, double lineWidth,
                      uint32_t fillColor, int32_t fillAlfa, int32_t fillType, int32_t fillStyle, bool isPickFiltted,
                      bool isShow);
    bool operator==(const STRUCT_LAYER_INFO&) const = default;
};

constexpr int kLayerCount = 64;

// The 64 default layers Layer0..Layer63 (LayerID n at position n, fill colour and style from
// the given tables, alpha 128, solid, shown).
std::vector<STRUCT_LAYER_INFO> BuildDefaultLayerList(const std::array<uint32_t, kLayerCount>& fillColors,
                                                     const std::array<int32_t, kLayerCount>& fillStyles);
// The same with the settings record's layer colours and fill styles.
std::vector<STRUCT_LAYER_INFO> BuildDefaultLayerList();

class CLayerTable {
public:
    CLayerTable();

    // Current layer 0, fill switch on, the default layer list.
    void ResetToDefault();
    int32_t GetCurrentLayerID() const;
    // Not compared with the layers.
    void SetCurrentLayerID(int32_t id);
    // The first layer whose LayerID is id; false (output untouched) when none.
    bool GetLayerByID(int32_t id, STRUCT_LAYER_INFO& layer) const;
    std::vector<STRUCT_LAYER_INFO> GetAllLayer() const;
    void SetAllLayer(const std::vector<STRUCT_LAYER_INFO>& layers);
    // True only for a valid position whose layer is hidden.
    bool IsLayerHidden(int32_t position) const;
    void SetLayerShow(int32_t position, bool show);
    bool IsFillEnabled() const;
    // Draw state 1 preview (green), 2 picked (red, double width), 3 yellow (double width), other
    // states the layer's own colour. Invalid position: false with 0xFF000000 and 1.0.
    bool GetLayerPen(int32_t position, int32_t drawState, uint32_t& argb, double& width) const;
    // Invalid position: false with FillType 0, FillStyle 0, 0xFF008000 and FillAlfa 255.
    bool GetLayerFill(int32_t position, int32_t& fillType, int32_t& fillStyle, uint32_t& argb,
                      int32_t& fillAlfa) const;

private:
    bool IsValid(int32_t position) const { return static_cast<uint32_t>(position) < m_layers.size(); }

    mutable std::shared_mutex m_lock;
    std::vector<STRUCT_LAYER_INFO> m_layers;
    int32_t m_iCurrentLayerID = 0;
    bool m_bFillEnabled = true;
};

// Colour with red in the lowest byte to ARGB with the given alpha.
uint32_t LayerColorToArgb(uint32_t color, uint32_t alpha);

}  // namespace Travine
