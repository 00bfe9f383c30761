#pragma once
// The layer table of the property dock: one row per layer of the current project, with its
// visibility, lock and colour, reorderable by drag and drop (the order is for display only).
// Every change of a row is sent whole through layerVisibilityChanged.

#include <QAbstractTableModel>
#include <QList>

#include "PropertyData.h"

class LayerModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr const char* kMimeType = "application/x-layer-row";

    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDropActions() const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;

    void appendLayer(const QString& name, const QColor& color, bool visible, bool editable);
    void clear();
    const QList<Layer>& layers() const { return m_layers; }

signals:
    void layerVisibilityChanged(Layer layer);

private:
    QList<Layer> m_layers;
};
