#pragma once
// NonlinearFieldAdjustPanel: switches the pattern generator's nonlinear field correction on or
// off and sends it a correction grid read from a text file, through the nonlinear-calibration
// facade. Building it titles its parent window "非线性场校准参数设置". A send the kernel refuses
// (the link switched off or down, a file it cannot read or that holds no complete grid) or an
// empty path is shown in a box with the reason, as "非线性校准网格未发送：图形发生器未连接"; a
// send that went out shows nothing. Only the "开" of "非线性校准：" is read; it shares one
// exclusive set with the dynamic-focus switches. GUI thread only.

#include <QWidget>

#include <string>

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
    // The box for a refused send: "<what>未发送：<reason>".
    void refused(const QString& what, const std::string& reason);

    QRadioButton* m_nolinearOpen = nullptr;
    QLineEdit* m_fileEdit = nullptr;
};
