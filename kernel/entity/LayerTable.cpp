/*
 * Keeps a document's layer list with its current layer and fill switch, and turns stored layer
 * settings into the pens and fills that painters ask for. The constructor goes through
 * ResetToDefault, which takes the fill colours and styles from the system settings by way of
 * BuildDefaultLayerList. Readers take m_lock shared and return copies, while writers take it
 * exclusively, so no reference into m_layers leaves the class. GetLayerByID searches by LayerID,
 * but the pen, fill and visibility calls index by position, and the two agree only while layer n
 * sits at position n.
 */
#include "entity/LayerTable.h"

#include "foundation/SystemConfig.h"

#include <mutex>

namespace Travine {

STRUCT_LAYER_INFO::STRUCT_LAYER_INFO(std::string layerName, int32_t layerId, uint32_t lineColor, double lineWidth,
                                     uint32_t fillColor, int32_t fillAlfa, int32_t fillType, int32_t fillStyle,
                                     bool isPickFiltted, bool isShow)
    : LayerName(std::move(layerName)), LayerID(layerId), LineColor(lineColor), LineWidth(lineWidth),
      FillColor(fillColor), FillAlfa(fillAlfa), FillType(fillType), FillStyle(fillStyle),
      IsPickFiltted(isPickFiltted), IsShow(isShow)
{
}

std::vector<STRUCT_LAYER_INFO> BuildDefaultLayerList(const std::array<uint32_t, kLayerCount>& fillColors,
                                                     const std::array<int32_t, kLayerCount>& fillStyles)
{
    std::vector<STRUCT_LAYER_INFO> layers;
    layers.reserve(kLayerCount);
    // For n = 5 this gives "Layer5" with LayerID 5, an opaque black line of width 1.0 and the
    // sixth entry of both tables.
    for (int n = 0; n < kLayerCount; ++n)
        layers.emplace_back("Layer" + std::to_string(n), n, 0xFF000000u, 1.0, fillColors[n], 128, 0, fillStyles[n],
                            false, true);
    return layers;
}

std::vector<STRUCT_LAYER_INFO> BuildDefaultLayerList()
{
    const LayerStyleConfig* style = CSystemConfig::GetInstance()->GetLayerColorSetting();
    return BuildDefaultLayerList(style->LayerFillColor, style->LayerFillStyle);
}

// The stored top byte is dropped and only the low eight bits of alpha count. For example,
// 0x00112233 with alpha 0x80 has red 0x33, green 0x22 and blue 0x11, and gives 0x80332211.
uint32_t LayerColorToArgb(uint32_t color, uint32_t alpha)
{
    const uint32_t red = color & 0xFF;
    const uint32_t green = (color >> 8) & 0xFF;
    const uint32_t blue = (color >> 16) & 0xFF;
    return ((alpha & 0xFF) << 24) | (red << 16) | (green << 8) | blue;
}

CLayerTable::CLayerTable()
{
    ResetToDefault();
}

void CLayerTable::ResetToDefault()
{
    std::unique_lock lock(m_lock);
    m_iCurrentLayerID = 0;
    m_bFillEnabled = true;
    // This runs with m_lock held exclusively. The mutex is not recursive, so nothing called from
    // here may call back into this table.
    m_layers = BuildDefaultLayerList();
}

int32_t CLayerTable::GetCurrentLayerID() const
{
    std::shared_lock lock(m_lock);
    return m_iCurrentLayerID;
}

void CLayerTable::SetCurrentLayerID(int32_t id)
{
    std::unique_lock lock(m_lock);
    m_iCurrentLayerID = id;
}

bool CLayerTable::GetLayerByID(int32_t id, STRUCT_LAYER_INFO& layer) const
{
    std::shared_lock lock(m_lock);
    // With duplicate ids the entry nearest the front wins.
    for (const auto& entry : m_layers) {
        if (entry.LayerID == id) {
            layer = entry;
            return true;
        }
    }
    return false;
}

std::vector<STRUCT_LAYER_INFO> CLayerTable::GetAllLayer() const
{
    std::shared_lock lock(m_lock);
    return m_layers;
}

void CLayerTable::SetAllLayer(const std::vector<STRUCT_LAYER_INFO>& layers)
{
    std::unique_lock lock(m_lock);
    if (&layers == &m_layers)
        return;
    // m_iCurrentLayerID keeps its value even if the new list has no layer with that id.
    m_layers = layers;
}

bool CLayerTable::IsLayerHidden(int32_t position) const
{
    std::shared_lock lock(m_lock);
    // IsValid compares as unsigned, so a negative position such as -1 becomes a huge number and
    // fails the same bound test. It must stay on the left, because it guards the index.
    return IsValid(position) && !m_layers[position].IsShow;
}

void CLayerTable::SetLayerShow(int32_t position, bool show)
{
    std::unique_lock lock(m_lock);
    if (IsValid(position))
        m_layers[position].IsShow = show;
}

bool CLayerTable::IsFillEnabled() const
{
    std::shared_lock lock(m_lock);
    return m_bFillEnabled;
}

bool CLayerTable::GetLayerPen(int32_t position, int32_t drawState, uint32_t& argb, double& width) const
{
    // The outputs get their fallback values before the position is checked, so a caller that
    // ignores the result still has a usable pen.
    argb = 0xFF000000;
    width = 1.0;
    std::shared_lock lock(m_lock);
    if (!IsValid(position))
        return false;
    const STRUCT_LAYER_INFO& layer = m_layers[position];
    width = layer.LineWidth;
    // The fixed colours are already ARGB and bypass LayerColorToArgb. A LineWidth of 1.5 stays 1.5
    // in state 1 and becomes 3.0 in states 2 and 3.
    switch (drawState) {
    case 1: argb = 0xFF008000; break;
    case 2: argb = 0xFFFF0000; width = 2.0 * layer.LineWidth; break;
    case 3: argb = 0xFFFFFF00; width = 2.0 * layer.LineWidth; break;
    default: argb = LayerColorToArgb(layer.LineColor, 0xFF); break;
    }
    return true;
}

bool CLayerTable::GetLayerFill(int32_t position, int32_t& fillType, int32_t& fillStyle, uint32_t& argb,
                               int32_t& fillAlfa) const
{
    fillType = 0;
    fillStyle = 0;
    argb = 0xFF008000;
    fillAlfa = 255;
    std::shared_lock lock(m_lock);
    if (!IsValid(position))
        return false;
    const STRUCT_LAYER_INFO& layer = m_layers[position];
    fillType = layer.FillType;
    fillStyle = layer.FillStyle;
    fillAlfa = layer.FillAlfa;
    // A hatched fill gets an opaque colour and reports its alpha only through fillAlfa. With
    // FillAlfa 128 the top byte is 0x80 for a solid fill and 0xFF for a hatched one.
    argb = LayerColorToArgb(layer.FillColor, layer.FillType != 0 ? 0xFFu : static_cast<uint32_t>(layer.FillAlfa));
    return true;
}

}  // namespace Travine
