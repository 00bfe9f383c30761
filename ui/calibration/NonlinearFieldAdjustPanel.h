#pragma once
// NonlinearFieldAdjustPanel: switches the pattern generator's nonlinear field correction on or
// off and sends it a correction grid read from a text file, through the nonlinear-calibration
// facade. Building it titles its parent window "非线性场校准参数设置". Nothing is reported in
// the panel: a file the kernel cannot read, an empty path or a network link switched off leave
// it as it was (the kernel logs an unreadable file). Only the "开" of "非线性校准：" is read;
// it shares one exclusive set with the dynamic-focus switches. GUI thread only.

#include <QWidget>

class QLineEdit;
class QRadioButton;

class NonlinearFieldAdjustPanel : public QWidget {
    Q_OBJECT
public:
    explicit NonlinearFieldAdjustPanel(QWidget* parent = nullptr);

private slots:
    // Sends the switch: on while "开" of "非线性校准：" is checked, off otherwise.
    void on_sendBtn_clicked();
    // Chooses the grid file; a cancelled dialog keeps the path shown.
    void on_selectBtn_clicked();
    // Hands the path shown to the kernel, which reads and sends the grid.
    void on_fileSendBtn_clicked();

private:
    void setupUi();

    QRadioButton* m_nolinearOpen = nullptr;
    QLineEdit* m_fileEdit = nullptr;
};
