#include "editor/DEditMark.h"

#include "PromptService.h"
#include "editor/MarkNoteForm.h"
#include "shell/MarkFileManage.h"

DEditMark::DEditMark(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("DEditMark"));
    MarkNoteForm form;
    form.setupUi(this, QPoint(10, 10), QPoint(230, 239));
    m_pName = form.name;
    m_pNote = form.note;
    m_pSave = form.save;
    m_pCancel = form.cancel;
    m_pName->setReadOnly(true);
    QMetaObject::connectSlotsByName(this);
    setWindowTitle(QStringLiteral("编辑属性"));
}

void DEditMark::setMarkInfo(const QString& name, const QString& note)
{
    m_pName->setText(name);
    m_pNote->setText(note);
}

void DEditMark::on_cancel_clicked()
{
    close();
}

void DEditMark::on_save_clicked()
{
    if (!MarkFileManage::instance().saveNote(m_pName->text(), m_pNote->toPlainText())) {
        PromptService::instance().message(this, QMessageBox::Warning, QStringLiteral("保存文件"),
                                          QStringLiteral("保存文件失败"));
        return;
    }
    close();
}
