/*
 * Fills the shared note dialog with one mark's name and note and saves the edited note.
 */
#include "editor/DEditMark.h"

#include <QLineEdit>
#include <QTextEdit>

DEditMark::DEditMark(QWidget* parent) : MarkNoteDialog(parent, QPoint(10, 10), QPoint(230, 239))
{
    setObjectName(QStringLiteral("DEditMark"));
    // Saving takes the name from this field, so read-only keeps it on the mark given to
    // setMarkInfo.
    m_pName->setReadOnly(true);
    QMetaObject::connectSlotsByName(this);
    setWindowTitle(QStringLiteral("编辑属性"));
}

void DEditMark::setMarkInfo(const QString& name, const QString& note)
{
    m_pName->setText(name);
    m_pNote->setText(note);
}

void DEditMark::on_save_clicked()
{
    if (saveNote(m_pName->text()))
        close();
}
