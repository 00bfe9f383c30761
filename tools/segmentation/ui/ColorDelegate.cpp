/*
 * Draws a colour cell and edits it through a colour dialog. The model's EditRole value feeds both
 * the painting and the dialog, and an accepted colour goes back through the same role.
 */
#include "ColorDelegate.h"

#include <QColorDialog>
#include <QPainter>

void ColorDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // Restored at the end, so the pen and brush set here do not leak into the cells painted next.
    painter->save();
    const QRect r = option.rect.adjusted(4, 4, -4, -4);
    painter->fillRect(r, index.data(Qt::EditRole).value<QColor>());
    painter->setPen(QPen(Qt::black));
    painter->setBrush(Qt::NoBrush);
    painter->drawRect(r);
    painter->restore();
}

QWidget* ColorDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const {
    auto* dialog = new QColorDialog(parent);
    dialog->setOption(QColorDialog::ShowAlphaChannel, true);
    // Either way the dialog closes, the cell's editing ends; accepted, the colour is committed first.
    connect(dialog, &QDialog::finished, this, [this, dialog](int result) {
        // createEditor is const but the delegate's signals are not, hence the cast.
        auto* self = const_cast<ColorDelegate*>(this);
        if (result == QDialog::Accepted) emit self->commitData(dialog);
        emit self->closeEditor(dialog, QAbstractItemDelegate::NoHint);
    });
    return dialog;
}

void ColorDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    if (auto* dialog = qobject_cast<QColorDialog*>(editor))
        dialog->setCurrentColor(index.data(Qt::EditRole).value<QColor>());
}

void ColorDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
    auto* dialog = qobject_cast<QColorDialog*>(editor);
    // QDialog stores its result before it emits finished, so the commit from createEditor's
    // handler already sees Accepted, while a commit made with the dialog still open writes
    // nothing.
    if (!dialog || dialog->result() != QDialog::Accepted) return;
    model->setData(index, dialog->currentColor(), Qt::EditRole);
}

void ColorDelegate::updateEditorGeometry(QWidget*, const QStyleOptionViewItem&, const QModelIndex&) const {
    // The dialog keeps its own size and place.
}
