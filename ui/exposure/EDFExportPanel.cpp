/*
 * Collects two names, checks them and starts an export through the operation manager. The
 * constructor builds the form and connects the buttons by object name. Confirming reads both
 * fields, passes them through isUsableName and only then calls the manager, whose refusal text is
 * shown if there is one.
 */
#include "exposure/EDFExportPanel.h"

#include "PromptService.h"
#include "shell/OperateManager.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

EDFExportPanel::EDFExportPanel(QWidget* parent) : QWidget(parent)
{
    setWindowTitle(QStringLiteral("导出EDF文件"));
    resize(231, 205);

    auto* lblUserName = new QLabel(QStringLiteral("用户名:"), this);
    lblUserName->setObjectName(QStringLiteral("lblUserName"));
    m_txtUserName = new QLineEdit(QStringLiteral("user1"), this);
    m_txtUserName->setObjectName(QStringLiteral("txtUserName"));
    auto* lblFileName = new QLabel(QStringLiteral("文件名:"), this);
    lblFileName->setObjectName(QStringLiteral("lblFileName"));
    m_txtFileName = new QLineEdit(QStringLiteral("fileName1"), this);
    m_txtFileName->setObjectName(QStringLiteral("txtFileName"));
    auto* btnCancel = new QPushButton(QStringLiteral("取消"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    auto* btnConfirm = new QPushButton(QStringLiteral("确定"), this);
    btnConfirm->setObjectName(QStringLiteral("btnConfirm"));

    auto* grid = new QGridLayout;
    grid->addWidget(lblUserName, 0, 0);
    grid->addWidget(m_txtUserName, 0, 1);
    grid->addWidget(lblFileName, 1, 0);
    grid->addWidget(m_txtFileName, 1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnCancel);
    buttons->addWidget(btnConfirm);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(buttons);
    // Finds the slots through the names "btnConfirm" and "btnCancel", so it must run after the
    // buttons are created and named.
    QMetaObject::connectSlotsByName(this);
}

bool EDFExportPanel::isUsableName(const QString& name)
{
    // Only the exact names are refused: ".." fails, while "a..b" passes because it stays a single
    // path part.
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    // Checks character by character, so "a/b" and a name with a tab are refused. An empty name
    // skips the loop and is accepted.
    for (const QChar ch : name) {
        if (ch == QLatin1Char('/') || ch == QLatin1Char('\\') || ch.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

void EDFExportPanel::on_btnConfirm_clicked()
{
    // The text is taken untrimmed, so leading and trailing spaces become part of the name.
    const QString userName = m_txtUserName->text();
    const QString fileName = m_txtFileName->text();
    if (!isUsableName(userName) || !isUsableName(fileName)) {
        PromptService::instance().message(this, QMessageBox::Information, QStringLiteral("提示"),
                                          QStringLiteral("用户名或文件名无效"));
        return;
    }
    // Filled by the manager when it refuses. A false result with an empty text shows no box here.
    QString refusal;
    if (!OperateManager::instance()->startExportEDFByUser(userName.toStdString(), fileName.toStdString(), &refusal) &&
        !refusal.isEmpty())
        PromptService::instance().message(this, QMessageBox::Information, QStringLiteral("提示"),
                                          QStringLiteral("EDF导出失败：") + refusal);
}

void EDFExportPanel::on_btnCancel_clicked()
{
    close();
}
