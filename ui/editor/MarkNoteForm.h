/*
 * Lays the note form into a QDialog supplied by the caller and keeps pointers to the four widgets
 * that the caller needs later. It uses the same sizes, texts and object names as the
 * MarkNoteDialog constructor, but a change to one does not reach the other.
 */
#pragma once
// The form shared by the two mark note dialogs: a column with the labels "标记名称" and
// "备注信息", the name field "name" and the note field "note", and a row with "save" "保存" and
// "cancel" "取消" at the given places.

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

struct MarkNoteForm {
    // These pointers are null until setupUi has run. The widgets belong to the dialog through
    // their parents, so the pointers are valid only as long as it lives, and this struct deletes
    // nothing.
    QLineEdit* name = nullptr;
    QTextEdit* note = nullptr;
    QPushButton* save = nullptr;
    QPushButton* cancel = nullptr;

    // Meant to run once per dialog: a second call would add another set of widgets with the same
    // object names and redirect the pointers to it. Slots are not bound here, so a dialog that
    // relies on on_<name>_clicked has to bind them after this call.
    void setupUi(QDialog* dialog, QPoint column, QPoint row)
    {
        dialog->resize(400, 300);
        auto* columnWidget = new QWidget(dialog);
        columnWidget->setObjectName(QStringLiteral("layoutWidget"));
        columnWidget->setGeometry(column.x(), column.y(), 371, 221);
        auto* vertical = new QVBoxLayout(columnWidget);
        vertical->setObjectName(QStringLiteral("verticalLayout"));
        vertical->setContentsMargins(0, 0, 0, 0);
        auto* label = new QLabel(QStringLiteral("标记名称"), columnWidget);
        label->setObjectName(QStringLiteral("label"));
        name = new QLineEdit(columnWidget);
        name->setObjectName(QStringLiteral("name"));
        auto* label2 = new QLabel(QStringLiteral("备注信息"), columnWidget);
        label2->setObjectName(QStringLiteral("label_2"));
        note = new QTextEdit(columnWidget);
        note->setObjectName(QStringLiteral("note"));
        vertical->addWidget(label);
        vertical->addWidget(name);
        vertical->addWidget(label2);
        vertical->addWidget(note);

        auto* rowWidget = new QWidget(dialog);
        rowWidget->setObjectName(QStringLiteral("layoutWidget1"));
        // The row is 160 x 41, so it fits the 400 x 300 dialog up to x = 240 and y = 259.
        rowWidget->setGeometry(row.x(), row.y(), 160, 41);
        auto* horizontal = new QHBoxLayout(rowWidget);
        horizontal->setObjectName(QStringLiteral("horizontalLayout"));
        horizontal->setContentsMargins(0, 0, 0, 0);
        save = new QPushButton(QStringLiteral("保存"), rowWidget);
        save->setObjectName(QStringLiteral("save"));
        cancel = new QPushButton(QStringLiteral("取消"), rowWidget);
        cancel->setObjectName(QStringLiteral("cancel"));
        horizontal->addWidget(save);
        horizontal->addWidget(cancel);
    }
};
