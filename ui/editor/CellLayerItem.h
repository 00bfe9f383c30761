#pragma once
// CellLayerItem: one row of the layer manager: a selection box, a visibility switch, the
// layer's colour swatch and its name. The row keeps its own copy of the layer record; toggling
// the switch updates the copy's shown flag before the row reports it.

#include "interface/EntityOperationInterface.h"

#include <QMetaType>
#include <QWidget>

class QCheckBox;
class QFrame;
class QLabel;

Q_DECLARE_METATYPE(Travine::STRUCT_LAYER_UI_INFO)

class CellLayerItem : public QWidget {
    Q_OBJECT
public:
    CellLayerItem(const Travine::STRUCT_LAYER_UI_INFO& layer, QWidget* parent = nullptr);
    ~CellLayerItem() override;

    const Travine::STRUCT_LAYER_UI_INFO& layerInfo() const { return m_layer; }
    bool isSelected() const;
    void checkSelect();
    void uncheckSelect();

signals:
    void sigSelectStateChanged(Travine::STRUCT_LAYER_UI_INFO layerInfo, int state);
    void sigShowStateChanged(Travine::STRUCT_LAYER_UI_INFO layerInfo, int state);

public slots:
    void selectStateChanged(int state);
    void showStateChanged(int state);

private:
    QFrame* frame = nullptr;
    QCheckBox* checkBoxSelect = nullptr;
    QCheckBox* checkBoxShow = nullptr;
    QLabel* labelColor = nullptr;
    QLabel* labelName = nullptr;
    Travine::STRUCT_LAYER_UI_INFO m_layer;
};
