#pragma once
// InformationDialog: a small non-modal information box that deletes itself when closed. Its
// OK button emits sigMessageOkButtonClick() and then closes it. A text wider than 80 pixels
// (in the label's font) widens the label, the box and the group box and recentres the button;
// a text that would take the box past the screen's width wraps and the box grows down instead.

#include <QWidget>

class QGroupBox;
class QLabel;
class QPushButton;

class InformationDialog : public QWidget {
    Q_OBJECT
public:
    explicit InformationDialog(QWidget* parent = nullptr);
    InformationDialog(QWidget* parent, const QString& title, const QString& text);

    QPushButton* pushButton = nullptr;
    QGroupBox* groupBox = nullptr;
    QLabel* label = nullptr;
    QLabel* lblIcon = nullptr;

signals:
    void sigMessageOkButtonClick();

public slots:
    void on_pushButton_clicked();

private:
    void setupUi();
    void init();
};
