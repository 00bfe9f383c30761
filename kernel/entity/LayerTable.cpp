#include "entity/LayerTable.h"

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

const std::array<uint32_t, kLayerCount>& DefaultLayerFillColors()
{
    static const std::array<uint32_t, kLayerCount> colors = {
        0xFF0000FF, 0xFF000000, 0xFF008000, 0xFFFFFF00, 0xFFFF0000, 0xFF00FFFF, 0xFFFFFFFF, 0xFFF0F8FF,
        0xFFA52A2A, 0xFF5F9EA0, 0xFF6495ED, 0xFF00008B, 0xFF008B8B, 0xFFB8860B, 0xFFA9A9A9, 0xFF006400,
        0xFFBDB76B, 0xFF8B008B, 0xFF556B2F, 0xFFFF8C00, 0xFF9932CC, 0xFF8B0000, 0xFF8FBC8B, 0xFF483D8B,
        0xFF00CED1, 0xFF9400D3, 0xFFFF1493, 0xFF00BFFF, 0xFF228B22, 0xFFFFD700, 0xFFADFF2F, 0xFF7CFC00,
        0xFFADD8E6, 0xFFF08080, 0xFFE0FFFF, 0xFFFAFAD2, 0xFFD3D3D3, 0xFF90EE90, 0xFFFFB6C1, 0xFFFFA07A,
        0xFF87CEFA, 0xFFB0C4DE, 0xFFFFFFE0, 0xFF32CD32, 0xFF0000CD, 0xFF9370DB, 0xFF3CB371, 0xFF7B68EE,
        0xFF48D1CC, 0xFF191970, 0xFFFFA500, 0xFFFF4500, 0xFFDB7093, 0xFFFFC0CB, 0xFFB0E0E6, 0xFFBC8F8F,
        0xFF4169E1, 0xFF87CEEB, 0xFF6A5ACD, 0xFF708090, 0xFF9ACD32, 0xFF808080, 0xFF778899, 0xFF2F4F4F,
    };
    return colors;
}

const std::array<int32_t, kLayerCount>& DefaultLayerFillStyles()
{
    static const std::array<int32_t, kLayerCount> styles = [] {
        std::array<int32_t, kLayerCount> table{};
        for (int i = 0; i < kLayerCount; ++i)
            table[i] = i % 53;
        return table;
    }();
    return styles;
}

std::vector<STRUCT_LAYER_INFO> BuildDefaultLayerList(const std::array<uint32_t, kLayerCount>& fillColors,
                                                     const std::array<int32_t, kLayerCount>& fillStyles)
{
    std::vector<STRUCT_LAYER_INFO> layers;
    layers.reserve(kLayerCount);
    for (int n = 0; n < kLayerCount; ++n)
        layers.emplace_back("Layer" + std::to_string(n), n, 0xFF000000u, 1.0, fillColors[n], 128, 0, fillStyles[n],
                            false, true);
    return layers;
}

std::vector<STRUCT_LAYER_INFO> BuildDefaultLayerList()
{
    return BuildDefaultLayerList(DefaultLayerFillColors(), DefaultLayerFillStyles());
}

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
    m_layers = layers;
}

bool CLayerTable::IsLayerHidden(int32_t position) const
{
    std::shared_lock lock(m_lock);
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
    argb = 0xFF000000;
    width = 1.0;
    std::shared_lock lock(m_lock);
    if (!IsValid(position))
        return false;
    const STRUCT_LAYER_INFO& layer = m_layers[position];
    width = layer.LineWidth;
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
    argb = LayerColorToArgb(layer.FillColor, layer.FillType != 0 ? 0xFFu : static_cast<uint32_t>(layer.FillAlfa));
    return true;
}

}  // namespace Travine
