#pragma once
// ExposureLayerSelect: the exposure layer selection ("选择曝光层"). At construction it reads the
// converted layers of the exposure database through EventDispatch (which also rebuilds the
// exposure control's own layer list, where a single-field exposure looks its layer up) and
// shows one ExposureLayerItem per layer, in table order, the first selected and chosen. A click
// chooses a row; "确定(&O)" hands the chosen layer id to the kernel, "取消(&C)" hands nothing
// over. Without any layer nothing is chosen and nothing is handed over.

#include "exposure/ExposureControlInfo.h"

#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QListWidgetItem;
class ExposureLayerItem;

namespace Ui {
class ExposureLayerSelect;
}

class ExposureLayerSelect : public QWidget {
    Q_OBJECT
public:
    explicit ExposureLayerSelect(QWidget* parent = nullptr);
    ~ExposureLayerSelect() override;

    // The layer id that "确定(&O)" hands over; empty while the list is empty.
    std::optional<int> chosenLayerId() const { return m_chosenLayerId; }

private slots:
    void on_listWidget_itemClicked(QListWidgetItem* item);
    void on_pushButtonAll_clicked();
    void on_pushButtonCancel_clicked();
    void on_pushButtonConfirm_clicked();

private:
    void loadLayers();
    ExposureLayerItem* rowItem(int row) const;

    std::unique_ptr<Ui::ExposureLayerSelect> m_ui;
    std::vector<Travine::STRUCT_EXPOSURE_LAYER_UI_INFO> m_layers;
    std::optional<int> m_chosenLayerId;
};
