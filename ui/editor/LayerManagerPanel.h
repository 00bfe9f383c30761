#pragma once
// LayerManagerPanel: the layer list of one cell of one document. Each row (CellLayerItem) shows
// a layer the cell uses; the buttons create, delete, merge, show or hide layers and set the
// current one through the entity-operation facade, after which the list is read again and the
// shell is told (sigLayerChanged) so that it repaints the drawing. The panel does not follow
// changes made elsewhere; "手动刷新" reloads it.

#include "editor/CellLayerItem.h"

#include <QWidget>

#include <vector>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

class LayerManagerPanel : public QWidget {
    Q_OBJECT
public:
    LayerManagerPanel(int documentId, int cellHandle, QWidget* parent = nullptr);

    int documentId() const { return m_iObjectID; }
    int cellHandle() const { return m_iCellHandle; }
    // The rows in list order.
    std::vector<CellLayerItem*> rows() const;

signals:
    void sigLayerChanged(QString type);

public slots:
    void sigSelectStateChanged(Travine::STRUCT_LAYER_UI_INFO layerInfo, int state);
    void sigShowStateChanged(Travine::STRUCT_LAYER_UI_INFO layerInfo, int state);
    void on_RefreshBtn_clicked();
    void on_DeleteBtn_clicked();
    void on_InverseSelectBtn_clicked();
    void on_NewBtn_clicked();
    void on_ShowBtn_clicked();
    void on_SelectAllBtn_clicked();
    void on_MergeBtn_clicked();
    void on_SetCurrentLayerBtn_clicked();

private:
    void refresh();
    std::vector<CellLayerItem*> selectedRows() const;

    QLabel* title = nullptr;
    QLineEdit* lineEditCurrentLayer = nullptr;
    QListWidget* listWidget = nullptr;
    int m_iObjectID;
    int m_iCellHandle;
    std::vector<Travine::STRUCT_LAYER_UI_INFO> m_layers;
};
