#pragma once
// EDFExportPanel: the dialog "导出EDF文件" in which the operator names a user and a file before the
// layout of the active drawing window is exported as EDF data under Dest/<user>/<user>_<file>/.
// "确定" hands both names to OperateManager::startExportEDFByUser and the dialog stays open; the
// operation manager closes it (sigCloseExportEDFPanel) when the conversion has ended, "取消" closes
// it at once. Names cross as UTF-8.
//
// A name that would leave its folder (".", "..", a '/' or '\\', a control character) is refused
// with a box and nothing is exported; an empty name is passed on as it stands. An export the
// kernel refuses ends in a box with the kernel's reason ("EDF导出失败：..."), the dialog open.

#include <QString>
#include <QWidget>

class QLineEdit;

class EDFExportPanel : public QWidget {
    Q_OBJECT
public:
    explicit EDFExportPanel(QWidget* parent = nullptr);

    // True for a name that can be one part of a path: empty, or neither "." nor "..", and without
    // a separator or control character.
    static bool isUsableName(const QString& name);

public slots:
    void on_btnConfirm_clicked();
    void on_btnCancel_clicked();

private:
    QLineEdit* m_txtUserName = nullptr;
    QLineEdit* m_txtFileName = nullptr;
};
