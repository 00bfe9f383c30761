#pragma once
// The property panel of a group or placed cell (entity type 11): moves it as a whole by placing
// a reference point of its bounding box, the lower left corner ("LeftdownX/Y") or the centre
// ("CenterX/Y"), at the typed position, and sets angle, dose, layer and order. The offset moves
// both reference points and the placement point "DesPointX/Y"; a coordinate the user left alone
// counts as the loaded one, so OK without edits moves nothing even where a field clamped it.
// Switching the reference point shows the loaded values of the new one and drops typed values.

#include "editor/PropertyPanelBase.h"

class QDoubleSpinBox;
class QRadioButton;
class QSpinBox;

class GroupPropertyPanel : public PropertyPanelBase {
    Q_OBJECT
public:
    explicit GroupPropertyPanel(QWidget* parent = nullptr);
    void loadAttributes(QJsonObject attributes) override;

public slots:
    void on_radioBtn_leftDown_clicked(bool val);
    void on_radioBtn_centre_clicked(bool val);
    void on_btn_confirm_clicked();
    void on_btn_cancel_clicked();

private:
    // Shows the stored reference point of the current choice.
    void showReference(const QJsonObject& data);

    bool m_bLeftDownRef = true;
    QDoubleSpinBox* m_pDose = nullptr;
    QSpinBox* m_pLayer = nullptr;
    QDoubleSpinBox* m_pX = nullptr;
    QDoubleSpinBox* m_pY = nullptr;
    QDoubleSpinBox* m_pAngle = nullptr;
    QSpinBox* m_pOrder = nullptr;
};
