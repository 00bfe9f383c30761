#pragma once
// The option table of the property dock: the seven display switches, the visible window (read
// only) and the work area of the current view. Row count 0 without a view, 12 with the work area
// off, 16 with it on. Every accepted edit sends the whole record through BasePropertyDataChanged.

#include <QAbstractTableModel>

#include <optional>

#include "PropertyData.h"

class BasePropertyModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Row { RowSelectMode = 0, RowShowTime = 6, RowViewHeight = 7, RowViewY = 10, RowUseWorkArea = 11,
               RowMainFieldHeight = 12, RowMainFieldWidth = 13, RowMainFieldStartX = 14, RowMainFieldStartY = 15 };

    using QAbstractTableModel::QAbstractTableModel;

    void setBasePropertyData(const BasePropertyData& data);
    const BasePropertyData& basePropertyData() const { return m_data; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

    // The number a work-area row (12 to 15) takes from an edit: a whole number, at least 1 for the
    // height and width; none otherwise.
    static std::optional<int64_t> workAreaValue(int row, const QVariant& value);

signals:
    void BasePropertyDataChanged(BasePropertyData _data);

private:
    bool* flagOfRow(int row);
    int64_t* numberOfRow(int row);
    BasePropertyData m_data;
};
