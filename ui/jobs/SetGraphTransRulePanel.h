#pragma once
// SetGraphTransRulePanel: the conversion rule of one cell (work-area box, main and sub field
// sizes with their DAC ranges and steps per nanometre, reverse tone, all layers or one). It reads
// the cell's EDF layer parameters from the kernel, shows part of them and on OK stores the edited
// object back with SetEDFLayerParam. The stored text (Qt's indented JSON, numbers as the field
// texts, no AllLayerBox… keys) is the conversion rule that batch tasks keep.
//
// Two roads: without a cell (the interactive conversion flow) the panel works on the active
// drawing window and links width/height and DAC fields, recomputing the steps; with an object id
// and cell handle (the task editor) it works on the drawing window of that cell, leaves the fields
// unlinked and reports the stored rule through sigOk.
//
// OK refuses texts the kernel cannot convert ("提示" / "参数不正确", focus on the first bad
// field) and reports a refused rule or a missing target cell ("提示" / "设置转换规则失败"); in both
// cases nothing is emitted and the panel stays open.

#include <QByteArray>
#include <QJsonDocument>
#include <QWidget>

#include <cstdint>
#include <utility>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

class SetGraphTransRulePanel : public QWidget {
    Q_OBJECT
public:
    explicit SetGraphTransRulePanel(QWidget* parent = nullptr);
    SetGraphTransRulePanel(QWidget* parent, uint32_t objectId, uint32_t cellHandle);

    // Fills the form from an EDF layer parameter text as the kernel gives it and keeps it as the
    // base of the rule (what opening does with the kernel's text).
    void showLayerParam(const QByteArray& json);

    // The rule the current form would store (the layer parameters with the panel's edits).
    QByteArray ruleText() const;

signals:
    void sigOk(const QByteArray& rule);

public slots:
    void on_okBtn_clicked();
    void on_cancelBtn_clicked();
    void on_workMode_currentIndexChanged(int index);
    void onMainFieldXChanged(const QString& text);
    void onMainFieldYChanged(const QString& text);
    void onMainFieldDACXChanged(const QString& text);
    void onMainFieldDACYChanged(const QString& text);
    void onSubFieldXChanged(const QString& text);
    void onSubFieldYChanged(const QString& text);
    void onSubFieldDACXChanged(const QString& text);
    void onSubFieldDACYChanged(const QString& text);

private:
    void buildForm();
    void linkFields();
    void loadLayerParam();
    std::pair<int, int> targetCell() const;
    QLineEdit* firstBadField() const;
    void updateMainStepPerNano();
    void updateSubStepPerNano();

    QJsonDocument m_layerParam;
    uint32_t m_objectId = 0;
    uint32_t m_cellHandle = 0;

    QComboBox* m_workMode = nullptr;
    QLineEdit* m_delieveVal = nullptr;
    QLineEdit* m_llx = nullptr;
    QLineEdit* m_lly = nullptr;
    QLineEdit* m_urx = nullptr;
    QLineEdit* m_ury = nullptr;
    QLineEdit* m_scanFieldXMain = nullptr;
    QLineEdit* m_scanFieldYMain = nullptr;
    QLineEdit* m_dacXMain = nullptr;
    QLineEdit* m_dacYMain = nullptr;
    QLineEdit* m_scanFieldXSub = nullptr;
    QLineEdit* m_scanFieldYSub = nullptr;
    QLineEdit* m_dacXSub = nullptr;
    QLineEdit* m_dacYSub = nullptr;
    QRadioButton* m_outlineYes = nullptr;
    QRadioButton* m_outlineNo = nullptr;
    QRadioButton* m_reverseYes = nullptr;
    QRadioButton* m_reverseNo = nullptr;
    QLineEdit* m_imgDataUnitMain = nullptr;
    QLineEdit* m_imgDataUnitSub = nullptr;
    QCheckBox* m_toAllLayerCheck = nullptr;
    QPushButton* m_okBtn = nullptr;
    QPushButton* m_cancelBtn = nullptr;
};
