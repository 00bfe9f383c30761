#pragma once
// The table of the selected-shape panel: layer, id, type and dose of one selected shape of the
// current view, read from the view's paint source. Only the dose is editable; it is written
// back to the shape's table through the source.

#include <QAbstractTableModel>
#include <QString>

#include <optional>
#include <string>

#include "ZRGeomSegPaint.h"

// "Point", "PolygonLine", ... for a shape type code; "Invalid" for any unknown code.
QString selectedShapeTypeName(int32_t type);

class SelectedPropertyModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;

    // Reads the shape of key from source; without such a shape the table stays empty.
    void setShape(const std::string& databaseName, const std::string& baseName, const ShapeKey& key,
                  ZRGeomSegPaintApdaptInterface* source);
    // Empties the table and forgets the source.
    void clearShape();

    bool hasShape() const { return m_hasShape; }
    ZRGeomSegPaintApdaptInterface* source() const { return m_source; }
    double dose() const { return m_dose; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

    // A finite dose from an edit (numbers, or text in C-locale form); none otherwise.
    static std::optional<double> doseValue(const QVariant& value);

private:
    std::string m_databaseName;
    std::string m_baseName;
    ShapeKey m_key;
    bool m_hasShape = false;
    ZRGeomSegPaintApdaptInterface* m_source = nullptr;
    double m_dose = 0;
    QString m_typeText;
};
