#pragma once
// CoordinateAdjust: the coordinate-system correction panel, the widget of the "coordinateAdjust"
// tool window. It edits the marks from which the kernel's correction between stage X/Y and sample
// U/V is computed, one tab per kind (three-point, angle, origin), always for the kernel's active
// scope (global or local), which the parent window's title names.
//
// The panel keeps no values of its own: every action hands the form to the coordinate-adjust
// facade or refreshes the form from it. Handing over starts from the kernel's records and writes
// the form into the active scope's half only, so the other scope's marks stay as they were.
// Stage moves go through the stage facade's destination record; results of saving and importing
// are shown through the prompt service.
//
// A three-point row whose X or Y the operator changed counts as read when the form is handed
// over (the kernel refuses a solve with a mark whose X, Y were never read); a row shown from
// the kernel takes the kernel's flag again.

#include <QWidget>

#include <array>
#include <memory>

namespace Ui {
class CoordinateAdjust;
}

class QDoubleSpinBox;

class CoordinateAdjust : public QWidget {
    Q_OBJECT
public:
    // Sets the parent's title from the scope and shows the kernel's marks; the angle tab first.
    explicit CoordinateAdjust(QWidget* parent = nullptr);
    ~CoordinateAdjust() override;

    Ui::CoordinateAdjust* form() const { return m_ui.get(); }

public slots:
    void on_globalLocalBtn_clicked();
    // Save, import and correct act on the kind of the current tab.
    void on_saveBtn_clicked();
    void on_importBtn_clicked();
    void on_resetBtn_clicked();
    // A correction the kernel refuses (a three-point set that cannot be solved) leaves the
    // correction as it was; the rows show the kernel's values and a box says why, as
    // "全局三点校正失败：标记3未读取". A correction that succeeds shows nothing.
    void on_adjustBtn_clicked();
    void on_read1_clicked();
    void on_read2_clicked();
    void on_read3_clicked();
    // Open an AddOffsetPanel (application-modal, without parent) for three-point mark 1 to 3.
    void on_add1_clicked();
    void on_add2_clicked();
    void on_add3_clicked();
    void on_readAng1_clicked();
    void on_readAng2_clicked();
    void on_readOrg1_clicked();
    // The moves use the values shown, sent or not: marks in stage X/Y, the origin in U/V.
    void on_move2Three1_clicked();
    void on_move2Three2_clicked();
    void on_move2Three3_clicked();
    void on_move2Ang1_clicked();
    void on_move2Ang2_clicked();
    void on_move2Org1_clicked();

    // Shows three-point mark 1 to 3 of the active scope, all three for any other value.
    void refreshThreePointUI(int markType = 0);
    // Shows the active scope's angle marks and the active angle (6 significant digits).
    void refreshAngleAdjustUI();
    void refreshOriginAdjustUI();
    void refreshLocalGlobal();

private:
    // Hands the form's values of the kind (1 three-point, 2 angle, 3 origin) to the kernel.
    void storeForm(short kind);
    void refreshKind(short kind);
    void readThreePoint(int mark);
    void openOffsetPanel(int mark);
    void moveTo(bool uv, double xu, double yv);
    // "全局三点" and the like: the active scope and the kind.
    QString scopeAndKind(short kind) const;
    // "保存全局三点校正参数成功" and the like.
    void showResult(const QString& verb, short kind, bool ok);
    short currentKind() const;
    // The X, Y, U, V boxes of three-point mark 1 to 3.
    std::array<QDoubleSpinBox*, 4> threePointRow(int mark) const;

    std::unique_ptr<Ui::CoordinateAdjust> m_ui;
    std::array<bool, 3> m_typed{};  // X or Y of the row changed by the operator
    std::array<bool, 2> m_angleTyped{};  // X or Y of an angle mark changed by the operator
    bool m_originTyped = false;         // X or Y of the origin changed by the operator
    bool m_bRefreshing = false;     // rows being set from the kernel
};
