#pragma once
// MarkManage: the mark-library panel. Its list joins with the mark library of the layout editor.

#include <QWidget>

class MarkManage : public QWidget {
    Q_OBJECT
public:
    explicit MarkManage(QWidget* parent = nullptr);

public slots:
    // Reloads the list of marks from the mark library.
    void refreshMarkList();
};
