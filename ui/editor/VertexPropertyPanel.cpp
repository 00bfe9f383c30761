/*
 * Edits polylines and polygons, whose point count varies, through a few fixed fields and a table
 * with one row per vertex. loadAttributes copies the points as text into m_pointModel, where the
 * user edits, inserts and deletes rows without touching the stored object. OK parses every row,
 * checks the count and only then builds the new object for send. The m_bPolyline flag chooses the
 * extra line fields, the minimum number of points and the type code.
 */
#include "editor/VertexPropertyPanel.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

#include <cmath>

VertexPropertyPanel::VertexPropertyPanel(bool polyline, QWidget* parent)
    : PropertyPanelBase(parent), m_bPolyline(polyline)
{
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    layout->addLayout(grid);
    auto label = [this](const char* text) { return new QLabel(QString::fromUtf8(text), this); };

    m_pDose = new QDoubleSpinBox(this);
    m_pDose->setObjectName(QStringLiteral("dose"));
    m_pDose->setDecimals(2);
    m_pDose->setRange(0, 99999.99);
    m_pLayer = new QSpinBox(this);
    m_pLayer->setObjectName(QStringLiteral("layer"));
    m_pLayer->setRange(0, 999999);
    m_pOrder = new QSpinBox(this);
    m_pOrder->setObjectName(QStringLiteral("order"));
    m_pOrder->setRange(0, 999999);
    grid->addWidget(label("剂量因数："), 0, 0);
    grid->addWidget(m_pDose, 0, 1);
    grid->addWidget(label("图层："), 0, 3);
    grid->addWidget(m_pLayer, 0, 4);
    // row advances only past rows that were filled, so the order field lands in row 1 for a
    // polygon and in row 3, below width and end style, for a polyline.
    int row = 1;
    if (polyline) {
        // Width and end style are created for a polyline only, so each use of these two pointers
        // must stay behind m_bPolyline.
        m_pWidth = new QSpinBox(this);
        m_pWidth->setObjectName(QStringLiteral("Width"));
        m_pWidth->setRange(0, 999999);
        m_pEndType = new QComboBox(this);
        m_pEndType->setObjectName(QStringLiteral("endType"));
        m_pEndType->addItems({QStringLiteral("普通"), QStringLiteral("圆头"), QStringLiteral("方头")});
        grid->addWidget(label("线宽："), row, 0);
        grid->addWidget(m_pWidth, row, 1);
        grid->addWidget(label("nm"), row++, 2);
        grid->addWidget(label("末端样式："), row, 0);
        grid->addWidget(m_pEndType, row++, 1);
    }
    grid->addWidget(label("位序："), row, 0);
    grid->addWidget(m_pOrder, row, 1);

    auto* points = new QHBoxLayout;
    auto* side = new QVBoxLayout;
    side->addWidget(label("顶点坐标："));
    auto* add = new QPushButton(QStringLiteral("增加点"), this);
    add->setObjectName(QStringLiteral("addPointBtn"));
    auto* remove = new QPushButton(QStringLiteral("删除点"), this);
    remove->setObjectName(QStringLiteral("deletePointBtn"));
    side->addWidget(add);
    side->addWidget(remove);
    side->addStretch();
    points->addLayout(side);
    m_pView = new QTableView(this);
    m_pView->setObjectName(QStringLiteral("pointsView"));
    points->addWidget(m_pView);
    layout->addLayout(points);

    addOkCancel(layout);
    // Must follow the creation of the buttons, since it connects only children that already exist.
    // It can run in this base constructor because the button slots belong to this class itself.
    QMetaObject::connectSlotsByName(this);

    m_pointModel = new QStandardItemModel(0, 2, this);
    m_pointModel->setHorizontalHeaderLabels({QStringLiteral("X/μm"), QStringLiteral("Y/μm")});
    m_pView->setModel(m_pointModel);
    m_pView->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_pView->verticalHeader()->setFixedWidth(30);
    // Column widths take effect only once the model is set; before that the header has no sections
    // to resize.
    m_pView->setColumnWidth(0, 145);
    m_pView->setColumnWidth(1, 145);
}

void VertexPropertyPanel::loadAttributes(QJsonObject attributes)
{
    const QJsonObject data = attributes.value(QLatin1String("Data")).toObject();
    setNumber(m_pDose, readValue(data.value(QLatin1String("Dose"))));
    setInteger(m_pOrder, data.value(QLatin1String("Order")).toInt());
    setInteger(m_pLayer, data.value(QLatin1String("LayerID")).toInt());
    if (m_bPolyline) {
        m_pWidth->setValue(int(std::trunc(readValue(data.value(QLatin1String("LineWidth"))))));
        setChoice(m_pEndType, data.value(QLatin1String("LineType")).toInt());
    }
    // Empties the table so a second load does not append to the first. removeRows keeps the column
    // titles, which clear() would drop.
    m_pointModel->removeRows(0, m_pointModel->rowCount());
    for (const QJsonValue& element : data.value(QLatin1String("PointArray")).toArray()) {
        const QJsonObject point = element.toObject();
        // The text is shown as it came, grouping included, and is parsed only on OK. A coordinate
        // that is not a string gives an empty cell, which OK then rejects. The model owns the new
        // items.
        m_pointModel->appendRow({new QStandardItem(point.value(QLatin1String("X")).toString()),
                                 new QStandardItem(point.value(QLatin1String("Y")).toString())});
    }
    PropertyPanelBase::loadAttributes(std::move(attributes));
}

// Everything is checked before anything is written: the first bad row or a short list ends the
// method with a notice, and the panel stays open with the table as typed.
void VertexPropertyPanel::on_okBtn_clicked()
{
    QJsonArray points;
    for (int row = 0; row < m_pointModel->rowCount(); ++row) {
        // item() returns null for a cell that holds no item; the empty text used instead makes
        // readText fail like any other bad entry.
        const auto x = readText(m_pointModel->item(row, 0) ? m_pointModel->item(row, 0)->text() : QString());
        const auto y = readText(m_pointModel->item(row, 1) ? m_pointModel->item(row, 1)->text() : QString());
        if (!x || !y) {
            m_pView->selectRow(row);
            // Rows count from 0 in the model but from 1 in the table's header, so model row 0 is
            // reported as row 1.
            notice(QStringLiteral("第%1行坐标不正确").arg(row + 1));
            return;
        }
        // Writing the parsed number normalises the text: "1,234.5" in a cell leaves as "1234.500".
        points.append(QJsonObject{{QStringLiteral("X"), writeValue(*x)}, {QStringLiteral("Y"), writeValue(*y)}});
    }
    // A polyline needs two points and a polygon three. The count comes after the loop, so an
    // unreadable coordinate is reported before a short list.
    if (points.size() < (m_bPolyline ? 2 : 3)) {
        notice(QStringLiteral("顶点数不足"));
        return;
    }
    // Starts from the stored object, so members without a field here are sent back unchanged.
    QJsonObject attributes = m_jsonAttributes;
    QJsonObject data = attributes.value(QLatin1String("Data")).toObject();
    if (m_bPolyline) {
        data[QLatin1String("LineWidth")] = writeValue(m_pWidth->value());
        data[QLatin1String("LineType")] = choiceOf(m_pEndType);
    }
    data[QLatin1String("Dose")] = writeValue(numberOf(m_pDose));
    data[QLatin1String("Order")] = integerOf(m_pOrder);
    data[QLatin1String("LayerID")] = integerOf(m_pLayer);
    // The array is replaced as a whole, so inserted, deleted and edited rows need no tracking.
    data[QLatin1String("PointArray")] = points;
    attributes[QLatin1String("Data")] = data;
    // These codes must agree with PropertyPanelBase::create, which builds the polyline panel for 4
    // and the polygon panel for 5.
    send(attributes, m_bPolyline ? 4 : 5);
}

void VertexPropertyPanel::on_cancelBtn_clicked() { close(); }

// Inserts in front of the current row: with row 2 current, the new 0, 0 point becomes row 2 and
// the old one row 3. Without a current cell, as in an empty table, nothing happens.
void VertexPropertyPanel::on_addPointBtn_clicked()
{
    const QModelIndex current = m_pView->currentIndex();
    if (!current.isValid())
        return;
    m_pointModel->insertRow(current.row(), {new QStandardItem(QStringLiteral("0")), new QStandardItem(QStringLiteral("0"))});
}

// Deletes the row of the current cell. The minimum count is not enforced here but on OK, so the
// list may be short while editing.
void VertexPropertyPanel::on_deletePointBtn_clicked()
{
    const QModelIndex current = m_pView->currentIndex();
    if (!current.isValid())
        return;
    m_pointModel->removeRow(current.row());
}

PolylinePropertyPanel::PolylinePropertyPanel(QWidget* parent) : VertexPropertyPanel(true, parent)
{
    finishForm(QStringLiteral("编辑折线参数"), 384, 457);
}

PolygonPropertyPanel::PolygonPropertyPanel(QWidget* parent) : VertexPropertyPanel(false, parent)
{
    const QString style = QStringLiteral("QHeaderView::section {color: black;border: 1px solid #cccccc;}");
    // The base constructor has already created the view under this name, so the lookup succeeds;
    // renaming it there would make this pointer null.
    auto* view = findChild<QTableView*>(QStringLiteral("pointsView"));
    view->horizontalHeader()->setStyleSheet(style);
    view->verticalHeader()->setStyleSheet(style);
    finishForm(QStringLiteral("编辑多边形参数"), 400, 410);
}
