#pragma once
// ModifyBeamSoptStayPosPanel: the small editor of one field kind's beam park (dwell) position,
// in code values: 0 to 1048575 for the main field, 0 to 65535 for the sub field. The spin boxes
// cannot go beyond the limit and their text fields take no more digits than it has; values given
// above the limit show as the limit. "确定" emits sigSetBeamParkPosition and closes, "取消"
// closes. GUI thread only.

#include <QWidget>

class QLabel;
class QPushButton;
class QSpinBox;

class ModifyBeamSoptStayPosPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr uint kMainFieldLimit = 1048575;
    static constexpr uint kSubFieldLimit = 65535;
    static uint limitOf(bool mainField) { return mainField ? kMainFieldLimit : kSubFieldLimit; }

    ModifyBeamSoptStayPosPanel(bool mainField, uint u, uint v, QWidget* parent = nullptr);

signals:
    void sigSetBeamParkPosition(uint u, uint v);

private slots:
    void on_okBtn_clicked();
    void on_cancelBtn_clicked();

private:
    QSpinBox* m_UBox = nullptr;
    QSpinBox* m_VBox = nullptr;
    QLabel* m_labelRange = nullptr;
    QPushButton* m_okBtn = nullptr;
    QPushButton* m_cancelBtn = nullptr;
};
