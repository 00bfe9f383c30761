#pragma once
// The colour cell of the layer table: painted as a filled rectangle inset by 4 pixels with a
// black outline, edited in a colour dialog with an alpha channel. The dialog runs modeless as
// the cell's editor; its colour is written only when the dialog is accepted.

#include <QStyledItemDelegate>

class ColorDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
