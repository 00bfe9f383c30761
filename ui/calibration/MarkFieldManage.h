#pragma once
// MarkFieldManage: the mark-field management window.

#include <QWidget>

class MarkFieldManage : public QWidget {
    Q_OBJECT
public:
    explicit MarkFieldManage(QWidget* parent = nullptr);

public slots:
    // Rebuilds the table of mark fields.
    void refreshMarkFieldList();
};
