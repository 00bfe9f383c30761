/*
 * Builds the common note form from two fixed-place containers, and holds the closing and
 * note-saving steps that derived dialogs reuse. Layouts arrange the widgets inside each container,
 * while the containers themselves do not follow a resize.
 */
#include "editor/MarkNoteDialog.h"

#include "PromptService.h"
#include "savefile/SaveFileQt.h"
#include "shell/MarkFileManage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

// No slots are bound here: during this constructor the object is still a plain MarkNoteDialog, so
// a derived on_save_clicked would not be found. Binding in the derived constructor also covers the
// inherited on_cancel_clicked. To stay inside the 400 x 300 form, column may be at most (29, 79),
// as 400 - 371 = 29 and 300 - 221 = 79, and row at most (240, 259).
MarkNoteDialog::MarkNoteDialog(QWidget* parent, QPoint column, QPoint row) : QDialog(parent)
{
    resize(400, 300);
    auto* columnWidget = new QWidget(this);
    columnWidget->setObjectName(QStringLiteral("layoutWidget"));
    columnWidget->setGeometry(column.x(), column.y(), 371, 221);
    auto* vertical = new QVBoxLayout(columnWidget);
    vertical->setObjectName(QStringLiteral("verticalLayout"));
    vertical->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(QStringLiteral("标记名称"), columnWidget);
    label->setObjectName(QStringLiteral("label"));
    m_pName = new QLineEdit(columnWidget);
    m_pName->setObjectName(QStringLiteral("name"));
    auto* label2 = new QLabel(QStringLiteral("备注信息"), columnWidget);
    label2->setObjectName(QStringLiteral("label_2"));
    m_pNote = new QTextEdit(columnWidget);
    m_pNote->setObjectName(QStringLiteral("note"));
    vertical->addWidget(label);
    vertical->addWidget(m_pName);
    vertical->addWidget(label2);
    vertical->addWidget(m_pNote);

    auto* rowWidget = new QWidget(this);
    rowWidget->setObjectName(QStringLiteral("layoutWidget1"));
    rowWidget->setGeometry(row.x(), row.y(), 160, 41);
    auto* horizontal = new QHBoxLayout(rowWidget);
    horizontal->setObjectName(QStringLiteral("horizontalLayout"));
    horizontal->setContentsMargins(0, 0, 0, 0);
    m_pSave = new QPushButton(QStringLiteral("保存"), rowWidget);
    m_pSave->setObjectName(QStringLiteral("save"));
    m_pCancel = new QPushButton(QStringLiteral("取消"), rowWidget);
    m_pCancel->setObjectName(QStringLiteral("cancel"));
    horizontal->addWidget(m_pSave);
    horizontal->addWidget(m_pCancel);
}

void MarkNoteDialog::on_cancel_clicked()
{
    // Closing a visible QDialog rejects it, so a running exec() returns Rejected.
    close();
}

// Writes the note as plain text, without formatting, under the name passed in; the name field is
// not read here. The dialog stays open in both cases, so the caller decides on closing, and after
// a failure the typed text is still there.
bool MarkNoteDialog::saveNote(const QString& name)
{
    QString reason;
    if (MarkFileManage::instance().saveNote(name, m_pNote->toPlainText(), &reason))
        return true;
    PromptService::instance().message(this, QMessageBox::Warning, QStringLiteral("保存文件"),
                                      Travine::WithFailureReason(QStringLiteral("保存文件失败"), reason));
    return false;
}
