/*
 * Serves a flat four-column table from m_layers, whose list order is also the row order. Edits
 * come in through setData, which updates the layer, emits layerVisibilityChanged with the whole
 * layer and then tells the views through dataChanged. A drag carries row numbers from mimeData to
 * dropMimeData, which moves the layer inside the same list. Hiding a layer also takes away its
 * editable state, a rule that data, flags and setData all follow.
 */
#include "LayerModel.h"

#include <QBrush>
#include <QDataStream>
#include <QIODevice>
#include <QMimeData>

#include <set>

// A valid parent is a cell, and cells have no children, so the table stays flat.
int LayerModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_layers.size(); }

int LayerModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 4; }

QVariant LayerModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
    case 0: return QStringLiteral("图层");
    case 1: return QStringLiteral("可见");
    case 2: return QStringLiteral("可编辑");
    case 3: return QStringLiteral("颜色");
    default: return {};
    }
}

QVariant LayerModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_layers.size()) return {};
    const Layer& l = m_layers[index.row()];
    switch (index.column()) {
    case 0:
        if (role == Qt::DisplayRole) return l.name;
        break;
    case 1:
        if (role == Qt::CheckStateRole) return l.visible ? Qt::Checked : Qt::Unchecked;
        break;
    case 2:
        if (role == Qt::CheckStateRole) return l.editable ? Qt::Checked : Qt::Unchecked;
        if (role == Qt::ForegroundRole && !l.visible) return QBrush(Qt::gray);
        break;
    case 3:
        if (role == Qt::DisplayRole || role == Qt::EditRole) return l.color;
        break;
    }
    return {};
}

Qt::ItemFlags LayerModel::flags(const QModelIndex& index) const {
    // The empty area accepts drops too; dropMimeData turns such a drop into a move to the end.
    if (!index.isValid()) return Qt::ItemIsDropEnabled;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
    if (index.column() == 1) f |= Qt::ItemIsUserCheckable;
    if (index.column() == 2 && index.row() < m_layers.size() && m_layers[index.row()].visible)
        f |= Qt::ItemIsUserCheckable;
    if (index.column() == 3) f |= Qt::ItemIsEditable;
    return f;
}

bool LayerModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || index.row() >= m_layers.size()) return false;
    Layer& l = m_layers[index.row()];
    if (role == Qt::CheckStateRole && (index.column() == 1 || index.column() == 2)) {
        const bool checked = value.toInt() == Qt::Checked;
        if (index.column() == 1) {
            l.visible = checked;
            // A hidden layer cannot stay editable. Showing it again leaves editable off until the
            // user checks it.
            if (!checked) l.editable = false;
            emit layerVisibilityChanged(l);
        } else if (l.visible) {
            l.editable = checked;
            emit layerVisibilityChanged(l);
        }
        // The range reaches column 2 because a visibility change also alters that cell's check
        // state and grey brush.
        emit dataChanged(this->index(index.row(), 0), this->index(index.row(), 2));
        return true;
    }
    if (role == Qt::EditRole && index.column() == 3) {
        const QColor color = value.value<QColor>();
        if (!color.isValid()) return false;
        l.color = color;
        emit layerVisibilityChanged(l);
        emit dataChanged(index, index);
        return true;
    }
    return false;
}

QStringList LayerModel::mimeTypes() const { return {QString::fromLatin1(kMimeType)}; }

QMimeData* LayerModel::mimeData(const QModelIndexList& indexes) const {
    if (indexes.isEmpty()) return nullptr;
    // A selected row can supply one index per column; the set keeps its number from being written
    // more than once, while ordered keeps the order of the indexes.
    std::set<int> rows;
    QList<int> ordered;
    for (const QModelIndex& i : indexes)
        if (i.isValid() && rows.insert(i.row()).second) ordered.append(i.row());
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    for (int r : ordered) out << static_cast<qint32>(r);
    auto* mime = new QMimeData;
    mime->setData(QString::fromLatin1(kMimeType), bytes);
    return mime;
}

Qt::DropActions LayerModel::supportedDropActions() const { return Qt::MoveAction; }

// Moves one row, since only the first number in the data is read. The view may ask for the source
// rows to be removed after a move drop; this model leaves removeRows at its default, which removes
// nothing, so overriding it would affect rows already moved here.
bool LayerModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int, const QModelIndex& parent) {
    if (action == Qt::IgnoreAction) return true;
    if (!data || !data->hasFormat(QString::fromLatin1(kMimeType))) return false;
    QByteArray bytes = data->data(QString::fromLatin1(kMimeType));
    QDataStream in(&bytes, QIODevice::ReadOnly);
    qint32 s = -1;
    in >> s;
    if (in.status() != QDataStream::Ok) return false;
    const int count = m_layers.size();
    int t = row;
    // A drop on a cell arrives with row -1 and that cell as parent, so the layer goes before that
    // row; on the empty area parent.row() is -1 as well.
    if (t == -1) t = parent.row();
    if (t < 0 || t > count) t = count;  // below the last row, or beyond it
    // Targets s and s + 1 both leave the row where it is, and beginMoveRows refuses them.
    if (s < 0 || s >= count || t == s || t == s + 1) return false;
    if (!beginMoveRows(QModelIndex(), s, s, QModelIndex(), t)) return false;
    // t counts positions before the row is taken out, while move wants the final index. Moving row
    // 0 before row 3 gives move(0, 2); moving row 3 before row 1 gives move(3, 1).
    m_layers.move(s, s < t ? t - 1 : t);
    endMoveRows();
    return true;
}

void LayerModel::appendLayer(const QString& name, const QColor& color, bool visible, bool editable) {
    beginInsertRows(QModelIndex(), m_layers.size(), m_layers.size());
    m_layers.append(Layer{name, visible, editable, color});
    endInsertRows();
}

void LayerModel::clear() {
    beginResetModel();
    m_layers.clear();
    endResetModel();
}
