#pragma once
// ArbtraForm: the arbitrary-curve exposure form, run modally without a parent.

#include <QDialog>

class ArbtraForm : public QDialog {
    Q_OBJECT
public:
    explicit ArbtraForm(QWidget* parent = nullptr);
};
