#pragma once
// MarkListModel: the mark library's names as a Qt list model, for the library windows and
// dialogs. It holds no data of its own: every call reads MarkFileManage's current list, so a
// change of that list shows after refresh() (a model reset). Rows: the display role is the
// mark's name, the decoration role an icon of its N.png (an empty icon when the picture is
// missing or unreadable); any other role, row or column gives an empty value.

#include <QAbstractListModel>

class MarkListModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit MarkListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // An empty model reset, then dataChangedSignal.
    void refresh();
    // MarkFileManage::removeMark inside one model reset.
    void removeMark(const QString& name);

signals:
    void dataChangedSignal();
};
