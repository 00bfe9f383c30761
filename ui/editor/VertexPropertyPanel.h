#pragma once
// The property panels of polylines (4) and polygons (5): dose, layer and order (the polyline
// also its whole-number line width in nm and its end style) and the vertex list "PointArray" in
// a two-column table ("X/μm", "Y/μm") edited in place. Cells show the kernel's texts as they
// come; OK sends every cell as a three-decimal value text. "增加点" inserts (0, 0) before the
// current row, "删除点" removes the current row; with no current cell both do nothing.
//
// OK refuses, with a message and nothing sent, a cell that holds no number ("第%1行坐标不正确",
// that row selected) and a list shorter than the shape needs ("顶点数不足": 3 for a polygon,
// 2 for a polyline).

#include "editor/PropertyPanelBase.h"

class QComboBox;
class QDoubleSpinBox;
class QSpinBox;
class QStandardItemModel;
class QTableView;

class VertexPropertyPanel : public PropertyPanelBase {
    Q_OBJECT
public:
    void loadAttributes(QJsonObject attributes) override;
    QStandardItemModel* pointModel() const { return m_pointModel; }

public slots:
    void on_okBtn_clicked();
    void on_cancelBtn_clicked();
    void on_addPointBtn_clicked();
    void on_deletePointBtn_clicked();

protected:
    // polyline: the form with line width and end style.
    VertexPropertyPanel(bool polyline, QWidget* parent);

    QStandardItemModel* m_pointModel = nullptr;

private:
    bool m_bPolyline;
    QDoubleSpinBox* m_pDose = nullptr;
    QSpinBox* m_pLayer = nullptr;
    QSpinBox* m_pOrder = nullptr;
    QSpinBox* m_pWidth = nullptr;
    QComboBox* m_pEndType = nullptr;
    QTableView* m_pView = nullptr;
};

class PolylinePropertyPanel : public VertexPropertyPanel {
    Q_OBJECT
public:
    explicit PolylinePropertyPanel(QWidget* parent = nullptr);
};

class PolygonPropertyPanel : public VertexPropertyPanel {
    Q_OBJECT
public:
    explicit PolygonPropertyPanel(QWidget* parent = nullptr);
};
