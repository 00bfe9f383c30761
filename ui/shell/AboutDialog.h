#pragma once
// AboutDialog: the about box ("关于Travine") with the logo, the program name and its version.

#include <QDialog>

class QLabel;
class QPushButton;
class QVBoxLayout;

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent = nullptr);

    QLabel* label_logo = nullptr;
    QPushButton* OkBtm = nullptr;
    QWidget* layoutWidget = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QLabel* label_name = nullptr;
    QLabel* label_version = nullptr;
    QLabel* label_copyrigjt = nullptr;

private:
    void setupUi();
};
