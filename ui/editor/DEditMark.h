#pragma once
// DEditMark: the modal dialog "编辑属性" that shows a mark's name (read-only) and edits its note.
// "保存" writes the note's plain text into the mark's note file and closes; a note file that
// cannot be written shows "保存文件" / "保存文件失败" and the dialog stays open, the typed note
// kept. "取消" closes without writing.

#include <QDialog>
#include <QString>

class QLineEdit;
class QTextEdit;
class QPushButton;

class DEditMark : public QDialog {
    Q_OBJECT
public:
    explicit DEditMark(QWidget* parent = nullptr);

    // The name, and the note as setText shows it (a note that looks like rich text is formatted).
    void setMarkInfo(const QString& name, const QString& note);

    QLineEdit* nameEdit() const { return m_pName; }
    QTextEdit* noteEdit() const { return m_pNote; }
    QPushButton* saveButton() const { return m_pSave; }
    QPushButton* cancelButton() const { return m_pCancel; }

public slots:
    void on_cancel_clicked();
    void on_save_clicked();

private:
    QLineEdit* m_pName = nullptr;
    QTextEdit* m_pNote = nullptr;
    QPushButton* m_pSave = nullptr;
    QPushButton* m_pCancel = nullptr;
};
