#pragma once
// MarkNoteDialog: the form shared by the two mark note dialogs (DEditMark, DsaveMark): a column
// with the labels "标记名称" and "备注信息", the name field "name" and the note field "note", and a
// row with "save" "保存" and "cancel" "取消". "取消" closes and writes nothing; each dialog
// defines what "保存" does (on_save_clicked, bound by name).

#include <QDialog>
#include <QPoint>
#include <QString>

class QLineEdit;
class QTextEdit;
class QPushButton;

class MarkNoteDialog : public QDialog {
    Q_OBJECT
public:
    QLineEdit* nameEdit() const { return m_pName; }
    QTextEdit* noteEdit() const { return m_pNote; }
    QPushButton* saveButton() const { return m_pSave; }
    QPushButton* cancelButton() const { return m_pCancel; }

public slots:
    void on_cancel_clicked();

protected:
    // Builds the form with its column and its button row at the given places (the form's size
    // is 400 x 300). The derived dialog binds its slots by name once it is built.
    MarkNoteDialog(QWidget* parent, QPoint column, QPoint row);

    // The note file of the mark written; false after the box "保存文件" / "保存文件失败：<reason>"
    // ("保存文件失败" alone when no reason is known).
    bool saveNote(const QString& name);

    QLineEdit* m_pName = nullptr;
    QTextEdit* m_pNote = nullptr;
    QPushButton* m_pSave = nullptr;
    QPushButton* m_pCancel = nullptr;
};
