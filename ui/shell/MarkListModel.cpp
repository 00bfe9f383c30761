/*
 * Presents the shared mark list to Qt views, with model resets around changes so that views drop
 * their old indexes.
 */
#include "MarkListModel.h"

#include "MarkFileManage.h"

#include <QIcon>
#include <QPixmap>

MarkListModel::MarkListModel(QObject* parent) : QAbstractListModel(parent) {}

int MarkListModel::rowCount(const QModelIndex& parent) const {
    // A list has no children below its rows.
    if (parent.isValid())
        return 0;
    return static_cast<int>(MarkFileManage::instance().names().size());
}

QVariant MarkListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.model() != this || index.column() != 0)
        return QVariant();
    const QStringList& names = MarkFileManage::instance().names();
    // The list can shrink between two resets, so an index that was valid when made may now point
    // past its end.
    if (index.row() < 0 || index.row() >= names.size())
        return QVariant();
    const QString name = names.at(index.row());
    if (role == Qt::DisplayRole)
        return name;
    if (role == Qt::DecorationRole) {
        QPixmap preview;
        const QString path = MarkFileManage::instance().pngPath(name);
        // The picture is read from disk on each decoration request; nothing is cached here.
        if (!path.isEmpty() && preview.load(path))
            return QIcon(preview);
        return QIcon();
    }
    return QVariant();
}

void MarkListModel::refresh() {
    beginResetModel();
    endResetModel();
    emit dataChangedSignal();
}

void MarkListModel::removeMark(const QString& name) {
    // The removal sits inside the reset because a name listed twice loses two rows at once.
    beginResetModel();
    MarkFileManage::instance().removeMark(name);
    endResetModel();
}
