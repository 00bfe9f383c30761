#pragma once
// DsaveMark: the dialog that saves the drawing in front as a mark of the mark library. "save"
// checks the name (not empty; an existing mark is overwritten only on "覆盖提示" Yes), writes
// the mark's note and fills the mark's project-file and image paths; both stay empty when
// the user closes the dialog without saving. The caller writes the two files.

#include <QDialog>
#include <QString>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class DsaveMark : public QDialog {
    Q_OBJECT
public:
    explicit DsaveMark(QWidget* parent = nullptr);

    QString m_strMarkFilePath;
    QString m_strPngFilePath;

    QLineEdit* nameEdit() const { return m_pName; }
    QPlainTextEdit* noteEdit() const { return m_pNote; }
    QPushButton* saveButton() const { return m_pSave; }

private slots:
    void on_save_clicked();

private:
    QLineEdit* m_pName = nullptr;
    QPlainTextEdit* m_pNote = nullptr;
    QPushButton* m_pSave = nullptr;
};
