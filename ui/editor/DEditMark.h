#pragma once
// DEditMark: the modal dialog "编辑属性" that shows a mark's name (read-only) and edits its note.
// "保存" writes the note's plain text into the mark's note file and closes; a note file that
// cannot be written shows "保存文件" / "保存文件失败：<reason>" and the dialog stays open, the
// typed note kept. "取消" closes without writing.

#include "editor/MarkNoteDialog.h"

class DEditMark : public MarkNoteDialog {
    Q_OBJECT
public:
    explicit DEditMark(QWidget* parent = nullptr);

    // The name, and the note as setText shows it (a note that looks like rich text is formatted).
    void setMarkInfo(const QString& name, const QString& note);

public slots:
    void on_save_clicked();
};
