#pragma once
// DsaveMark: the modal dialog "标记属性" that names a new mark of the library and writes its
// note, when the drawing in front is saved as a mark. "保存" checks the name (not empty; a
// name that would not stay a file of the Mark folder: "名称无效"; an existing mark is
// overwritten only on "覆盖提示" Yes), writes the note and fills the mark's project-file and
// preview paths, then closes. A note that cannot be written shows "保存文件" /
// "保存文件失败：<reason>" and the dialog stays open. Both paths stay empty unless a save succeeded; the caller writes
// the two files.

#include "editor/MarkNoteDialog.h"

class DsaveMark : public MarkNoteDialog {
    Q_OBJECT
public:
    explicit DsaveMark(QWidget* parent = nullptr);

    QString m_strMarkFilePath;
    QString m_strPngFilePath;

public slots:
    void on_save_clicked();
};
