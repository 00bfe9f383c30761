#pragma once
// CreateTargetFieldPanel: the window in which a new mark field is set up and created by the
// kernel. setCreateMode picks what is created: 1 a mark-field group (one mark per checked corner
// around the field centre), 11 LBC correction marks (one per checked direction, with laser
// targets between them), 12 a mark array over the whole write field, any other value an
// automatic mark-field group (2 single, 3 multiple).
//
// The parameters shown are the kernel's: constructing the panel selects the calibration kind
// (GlobalManager, 1 main, 0 sub) in the mark-field facade, and each creation stores what was
// entered there before it creates, so the next panel of the same kind opens with it. An existing
// mark field is replaced only after the user agrees. Every creation, successful or not, emits
// sigRreshMarkField and closes the panel; whether it is deleted then is its creator's choice.
// GUI thread only.

#include "imaging/MarkFieldInfo.h"

#include <QWidget>

#include <cstdint>

class QButtonGroup;
class QCheckBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

class CreateTargetFieldPanel : public QWidget {
    Q_OBJECT
public:
    explicit CreateTargetFieldPanel(QWidget* parent = nullptr);

    // Lays the panel out for the mode and shows the kernel's parameters of that mode. Called
    // once, after construction.
    void setCreateMode(int mode);
    int createMode() const { return m_sCreateMode; }

signals:
    // Declared for the mark-field menu; the panel itself never emits it.
    void sigClearMarkField();
    // The kernel's mark field changed (cleared before a creation, or created).
    void sigRreshMarkField();

private slots:
    // Fills in nothing: the current stage position has no place in these parameters yet.
    void on_getCurUVBtn_clicked();
    void on_cancelBtn_clicked();
    void on_createBtn_clicked();
    // Chooses the folder in which the array's images are saved.
    void on_btn_selectDir_clicked();

private:
    void setupUi();
    void initMarkArrayMode();
    void showGroupParam();
    void readGroupParam();
    void readArrayParam();
    // Whole-image resolution of one axis (pixels) from a mark size (um) and a mark resolution
    // (pixels); the box keeps its value for a mark size that is not above 0.
    void updateWholeResolution(QDoubleSpinBox* box, float markSize, uint32_t resolution, float& whole);

    QLabel* m_labelTip = nullptr;
    QWidget* m_widgetLbc = nullptr;
    QCheckBox* m_checkLbc[4] = {};
    QGroupBox* m_groupNormal = nullptr;
    QCheckBox* m_checkCorner[4] = {};
    QWidget* m_widgetMarkType = nullptr;
    QButtonGroup* m_markTypeGroup = nullptr;
    QCheckBox* m_checkInterior = nullptr;
    QCheckBox* m_checkBoundary = nullptr;
    QCheckBox* m_checkAll = nullptr;
    QGroupBox* m_paramBox = nullptr;
    QLabel* m_labelTab2 = nullptr;
    QLabel* m_labelTab4 = nullptr;
    QLabel* m_labelTab5 = nullptr;
    QDoubleSpinBox* m_sizeU = nullptr;
    QDoubleSpinBox* m_sizeV = nullptr;
    QDoubleSpinBox* m_distanceU = nullptr;
    QDoubleSpinBox* m_distanceV = nullptr;
    QSpinBox* m_ratioU = nullptr;
    QSpinBox* m_radioV = nullptr;
    QDoubleSpinBox* m_writeFieldPosU = nullptr;
    QDoubleSpinBox* m_writeFieldV = nullptr;
    QLabel* m_labelPosUm = nullptr;
    QLineEdit* m_lineEditSaveDir = nullptr;
    QPushButton* m_btnSelectDir = nullptr;
    QWidget* m_widgetBtn = nullptr;
    QPushButton* m_btnGetCurUV = nullptr;
    QPushButton* m_btnCancel = nullptr;
    QPushButton* m_btnCreate = nullptr;

    int16_t m_sCreateMode = 0;
    Travine::MarkCreateParam m_groupParam;
    Travine::MarkMatrixParam m_arrayParam;
    bool m_bArray = false;
};
