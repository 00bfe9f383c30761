#pragma once
// ExposureLayerItem: one row of the exposure layer selection: the layer's colour swatch, name
// and update time, on a white frame that turns blue while the row is selected.

#include "exposure/ExposureControlInfo.h"

#include <QWidget>

#include <memory>

namespace Ui {
class ExposureLayerItem;
}

class ExposureLayerItem : public QWidget {
public:
    explicit ExposureLayerItem(QWidget* parent = nullptr);
    ~ExposureLayerItem() override;

    // Copies the layer and shows it: selected or not by m_bSelect; the swatch takes red, green
    // and blue from the lowest, second and third byte of the colour; the time (ms since 1970,
    // UTC) in local time as "yyyyMMdd hh:mm:ss".
    void setLayerInfo(const Travine::STRUCT_EXPOSURE_LAYER_UI_INFO& layer);
    const Travine::STRUCT_EXPOSURE_LAYER_UI_INFO& layerInfo() const { return m_layer; }
    bool isSelected() const { return m_layer.m_bSelect; }
    void select();
    void unselect();

private:
    std::unique_ptr<Ui::ExposureLayerItem> m_ui;
    Travine::STRUCT_EXPOSURE_LAYER_UI_INFO m_layer;
};
