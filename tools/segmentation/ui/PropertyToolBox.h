#pragma once
// The panel of the main window's property editor dock. Three tabs follow the current shape view
// of the registry: its display options, window and work area (edits go back to the view at
// once), the layers of its project (visibility, lock, colour, display order) and the shapes
// selected in it.

#include <QWidget>

#include "PropertyData.h"

class BasePropertyModel;
class LayerModel;
class QGridLayout;
class QLabel;
class QTabWidget;
class QTableView;
class SelectedProperty;
class ShapeViewRegistry;

namespace Ui {
struct PropertyToolBox {
    QGridLayout* gridLayout = nullptr;
    QTabWidget* tabWidget = nullptr;
    QWidget* shapeTab = nullptr;
    QGridLayout* gridLayout_2 = nullptr;
    QLabel* label_base = nullptr;
    QTableView* property = nullptr;
    QWidget* tab_2 = nullptr;
    QGridLayout* gridLayout_3 = nullptr;
    QLabel* label = nullptr;
    QTableView* layerProperty = nullptr;
    QWidget* tab = nullptr;
    QGridLayout* gridLayout_5 = nullptr;
    QGridLayout* SelectedLayout = nullptr;
    void setupUi(QWidget* form);
    void retranslateUi(QWidget* form);
};
}  // namespace Ui

class PropertyToolBox : public QWidget {
    Q_OBJECT
public:
    explicit PropertyToolBox(ShapeViewRegistry* registry, QWidget* parent = nullptr);
    ~PropertyToolBox() override;

    void refreshAll();
    void refreshBaseProperty();
    void refreshLayers();
    void refreshSelection();

    BasePropertyModel* baseModel() const { return m_baseModel; }
    LayerModel* layerModel() const { return m_layerModel; }
    SelectedProperty* selectedProperty() const { return m_selected; }
    const Ui::PropertyToolBox& ui() const { return m_ui; }

public slots:
    void layerVisibilityChanged(Layer layer);
    void BasePropertyDataChanged(BasePropertyData data);

private:
    void applyLayerTableSettings();

    ShapeViewRegistry* m_registry;
    Ui::PropertyToolBox m_ui;
    BasePropertyModel* m_baseModel = nullptr;
    LayerModel* m_layerModel = nullptr;
    SelectedProperty* m_selected = nullptr;
};
