#include "editor/DsaveMark.h"

#include "PromptService.h"
#include "shell/MarkFileManage.h"

#include <QFormLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

DsaveMark::DsaveMark(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("保存为标记"));
    auto* layout = new QFormLayout(this);
    m_pName = new QLineEdit(this);
    m_pName->setObjectName(QStringLiteral("name"));
    m_pNote = new QPlainTextEdit(this);
    m_pNote->setObjectName(QStringLiteral("note"));
    m_pSave = new QPushButton(QStringLiteral("保存"), this);
    m_pSave->setObjectName(QStringLiteral("save"));
    layout->addRow(QStringLiteral("名称"), m_pName);
    layout->addRow(QStringLiteral("备注"), m_pNote);
    layout->addRow(m_pSave);
    connect(m_pSave, &QPushButton::clicked, this, &DsaveMark::on_save_clicked);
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
    if (!MarkFileManage::isValidMarkName(name)) {
        prompts.message(this, QMessageBox::Warning, QStringLiteral("提示"), QStringLiteral("名称无效"));
        return;
    }
    if (library.fileExists(library.directory(), name) &&
        prompts.message(this, QMessageBox::Question, QStringLiteral("覆盖提示"),
                        QStringLiteral("标记已存在,是否覆盖") + name + QStringLiteral("?"),
                        QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    m_strMarkFilePath = library.trvPath(name);
    m_strPngFilePath = library.pngPath(name);
    library.saveNote(name, m_pNote->toPlainText());
    close();
}
