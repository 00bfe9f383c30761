#include "editor/DsaveMark.h"

#include "PromptService.h"
#include "shell/MarkFileManage.h"

#include <QLineEdit>

DsaveMark::DsaveMark(QWidget* parent) : MarkNoteDialog(parent, QPoint(10, 21), QPoint(230, 250))
{
    setObjectName(QStringLiteral("DsaveMark"));
    QMetaObject::connectSlotsByName(this);
    setWindowTitle(QStringLiteral("标记属性"));
}

void DsaveMark::on_save_clicked()
{
    const QString name = m_pName->text();
    auto& prompts = PromptService::instance();
    if (name.isEmpty()) {
        prompts.message(this, QMessageBox::Warning, QStringLiteral("提示"), QStringLiteral("名称不能为空"));
        return;
    }
    MarkFileManage& library = MarkFileManage::instance();
    const QString trvPath = library.trvPath(name);
    const QString pngPath = library.pngPath(name);
    if (trvPath.isEmpty() || pngPath.isEmpty()) {
        prompts.message(this, QMessageBox::Warning, QStringLiteral("提示"), QStringLiteral("名称无效"));
        return;
    }
    if (library.fileExists(library.directory(), name) &&
        prompts.message(this, QMessageBox::Question, QStringLiteral("覆盖提示"),
                        QStringLiteral("标记已存在,是否覆盖") + name + QStringLiteral("?"),
                        QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    if (!saveNote(name))
        return;
    m_strMarkFilePath = trvPath;
    m_strPngFilePath = pngPath;
    close();
}
