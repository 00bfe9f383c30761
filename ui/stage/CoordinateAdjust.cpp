/*
 * Moves correction marks between the form and the kernel's records. Correcting and saving first
 * hand over the current tab with storeForm; reading a mark, importing, resetting and switching
 * scope let the kernel change first and then refresh the form, which overwrites edits not yet
 * handed over. The typed flags tie the two directions together: an operator's X or Y edit raises
 * one, storeForm turns it into the kernel's read flag, and a refresh lowers it.
 */
#include "CoordinateAdjust.h"

#include "ui_CoordinateAdjust.h"

#include "AddOffsetPanel.h"
#include "PromptService.h"
#include "interface/CoordinateAdjustInterface.h"
#include "interface/StageControlInterface.h"

using Travine::CTravineCoordinateAdjustInterface;
using Travine::CTravineStageControlInterface;

namespace {

CTravineCoordinateAdjustInterface* Correction() { return CTravineCoordinateAdjustInterface::GetInstance(); }
CTravineStageControlInterface* Stage() { return CTravineStageControlInterface::GetInstance(); }

// The active scope's origin inside the record, whose values are grouped by coordinate.
struct OriginHalf {
    double& u;
    double& v;
    double& x;
    double& y;
    bool& read;
};

// The result holds references into p, so writing half.u changes the record itself even through a
// const OriginHalf. The record must outlive the result.
OriginHalf ActiveOrigin(Travine::OriginAdjustParam& p, bool global) {
    if (global) return {p.GlobalU, p.GlobalV, p.GlobalX, p.GlobalY, p.GlobalRead};
    return {p.LocalU, p.LocalV, p.LocalX, p.LocalY, p.LocalRead};
}

}  // namespace

CoordinateAdjust::CoordinateAdjust(QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::CoordinateAdjust>()) {
    m_ui->setupUi(this);
    setFixedSize(size());
    // Only X and Y, the first two boxes of a row, are watched; editing U or V alone does not make
    // a mark count as read.
    for (int mark = 1; mark <= 3; ++mark) {
        const auto row = threePointRow(mark);
        for (QDoubleSpinBox* box : {row[0], row[1]})
            connect(box, &QDoubleSpinBox::valueChanged, this, [this, mark] {
                // valueChanged also fires when code calls setValue, so m_bRefreshing keeps kernel
                // values from passing as typed ones. Entering the number already shown emits
                // nothing and leaves the flag as it was.
                if (!m_bRefreshing) m_typed[size_t(mark - 1)] = true;
            });
    }
    const std::array<std::array<QDoubleSpinBox*, 2>, 2> angleRows{
        {{m_ui->angx1, m_ui->angy1}, {m_ui->angx2, m_ui->angy2}}};
    for (size_t mark = 0; mark < angleRows.size(); ++mark)
        for (QDoubleSpinBox* box : angleRows[mark])
            connect(box, &QDoubleSpinBox::valueChanged, this, [this, mark] {
                if (!m_bRefreshing) m_angleTyped[mark] = true;
            });
    for (QDoubleSpinBox* box : {m_ui->orgx1, m_ui->orgy1})
        connect(box, &QDoubleSpinBox::valueChanged, this, [this] {
            if (!m_bRefreshing) m_originTyped = true;
        });
    // These run after the connections are made, so already here the m_bRefreshing guard is what
    // keeps the flags down.
    refreshThreePointUI(0);
    refreshAngleAdjustUI();
    refreshOriginAdjustUI();
    refreshLocalGlobal();
}

// Ends the connections in which this panel is the sender, including those on destroyed(), before
// the base destructors run.
CoordinateAdjust::~CoordinateAdjust() { disconnect(this, nullptr, nullptr, nullptr); }

// The tab order has to match the kind numbers: tab 0 gives 1, three-point, and tab 2 gives 3,
// origin. Without a current tab the index is -1 and the kind 0, for which storeForm and
// refreshKind do nothing.
short CoordinateAdjust::currentKind() const { return short(m_ui->tabWidget->currentIndex() + 1); }

// The order X, Y, U, V is also the column order of the kernel's Mark array; storeForm and
// refreshThreePointUI copy by index and rely on it. Any mark other than 1 or 2 yields row 3.
std::array<QDoubleSpinBox*, 4> CoordinateAdjust::threePointRow(int mark) const {
    switch (mark) {
    case 1: return {m_ui->x1, m_ui->y1, m_ui->u1, m_ui->v1};
    case 2: return {m_ui->x2, m_ui->y2, m_ui->u2, m_ui->v2};
    default: return {m_ui->x3, m_ui->y3, m_ui->u3, m_ui->v3};
    }
}

// ---- form and kernel ----

void CoordinateAdjust::storeForm(short kind) {
    // Start from the kernel's records: each setter replaces both scopes, and the other scope's
    // values must survive a correction or a save in this one.
    const bool global = Correction()->GetGlobalLocal();
    switch (kind) {
    case Travine::COORDINATE_ADJUST_THREE_POINT: {
        Travine::ThreePointAdjustParam param;
        Correction()->GetThreePointAdjustParam(&param);
        // A reference into param, so the loop below edits the record that is handed back, and the
        // other half returns as it was read.
        Travine::ThreePointMarks& marks = global ? param.Global : param.Local;
        for (int mark = 1; mark <= 3; ++mark) {
            const auto row = threePointRow(mark);
            for (size_t i = 0; i < row.size(); ++i) marks.Mark[mark - 1][i] = row[i]->value();
            // The flag is only raised here. A row that was not typed keeps the kernel's own flag,
            // so a mark never read stays unread although its numbers are stored.
            if (m_typed[size_t(mark - 1)]) marks.Read[mark - 1] = true;
        }
        Correction()->SetThreePointAdjustParam(param);
        break;
    }
    case Travine::COORDINATE_ADJUST_ANGLE: {
        Travine::AngleAdjustMarks marks;
        Correction()->GetAngleAdjustMarks(&marks);
        Travine::AngleMarks& half = global ? marks.Global : marks.Local;
        half.Mark1X = m_ui->angx1->value();
        half.Mark1Y = m_ui->angy1->value();
        half.Mark2X = m_ui->angx2->value();
        half.Mark2Y = m_ui->angy2->value();
        for (size_t i = 0; i < m_angleTyped.size(); ++i)
            if (m_angleTyped[i]) half.Read[i] = true;
        Correction()->SetAngleAdjustMarks(marks);
        // The scope's angle is the number shown (6 significant digits), 0 when it is none.
        Travine::AngleAdjustParam angles;
        // Read first because the setter takes all three angles; the current angle and the other
        // scope's angle go back unchanged.
        Correction()->GetAngleAdjustParam(&angles);
        (global ? angles.GlobalAngle : angles.LocalAngle) = m_ui->angle->text().toDouble();
        Correction()->SetAngleAdjustParam(angles.CurrentAngle, angles.GlobalAngle, angles.LocalAngle);
        break;
    }
    case Travine::COORDINATE_ADJUST_ORIGIN: {
        Travine::OriginAdjustParam param;
        Correction()->GetOriginAdjustParam(&param);
        const OriginHalf half = ActiveOrigin(param, global);
        half.u = m_ui->orgu1->value();
        half.v = m_ui->orgv1->value();
        half.x = m_ui->orgx1->value();
        half.y = m_ui->orgy1->value();
        // As with the other kinds, an origin that was not typed keeps the read flag the kernel
        // holds.
        if (m_originTyped) half.read = true;
        Correction()->SetOriginAdjustParam(param);
        break;
    }
    default: break;
    }
}

void CoordinateAdjust::refreshKind(short kind) {
    switch (kind) {
    case Travine::COORDINATE_ADJUST_THREE_POINT: refreshThreePointUI(0); break;
    case Travine::COORDINATE_ADJUST_ANGLE: refreshAngleAdjustUI(); break;
    case Travine::COORDINATE_ADJUST_ORIGIN: refreshOriginAdjustUI(); break;
    default: break;
    }
}

// Refreshing a single mark leaves the other rows alone, with their unsent edits and typed flags,
// so reading mark 2 does not lose numbers typed for mark 1.
void CoordinateAdjust::refreshThreePointUI(int markType) {
    Travine::ThreePointAdjustParam param;
    Correction()->GetThreePointAdjustParam(&param);
    const Travine::ThreePointMarks& marks = Correction()->GetGlobalLocal() ? param.Global : param.Local;
    const bool one = markType >= 1 && markType <= 3;
    m_bRefreshing = true;
    // With markType 2 the loop runs from 2 to 2; with 0, or a value such as 5, it runs from 1 to
    // 3.
    for (int mark = one ? markType : 1; mark <= (one ? markType : 3); ++mark) {
        const auto row = threePointRow(mark);
        for (size_t i = 0; i < row.size(); ++i) row[i]->setValue(marks.Mark[mark - 1][i]);
        m_typed[size_t(mark - 1)] = false;  // the kernel's flag holds again
    }
    m_bRefreshing = false;
}

// Both angle marks are rewritten, so after reading one mark an unsent edit of the other gives way
// to the kernel's value.
void CoordinateAdjust::refreshAngleAdjustUI() {
    Travine::AngleAdjustMarks marks;
    Correction()->GetAngleAdjustMarks(&marks);
    const Travine::AngleMarks& half = Correction()->GetGlobalLocal() ? marks.Global : marks.Local;
    m_bRefreshing = true;
    m_ui->angx1->setValue(half.Mark1X);
    m_ui->angy1->setValue(half.Mark1Y);
    m_ui->angx2->setValue(half.Mark2X);
    m_ui->angy2->setValue(half.Mark2Y);
    m_bRefreshing = false;
    m_angleTyped = {};  // the kernel's flags hold again
    Travine::AngleAdjustParam angles;
    Correction()->GetAngleAdjustParam(&angles);
    m_ui->angle->setText(QString::number(angles.CurrentAngle, 'g', 6));
}

void CoordinateAdjust::refreshOriginAdjustUI() {
    Travine::OriginAdjustParam param;
    Correction()->GetOriginAdjustParam(&param);
    const OriginHalf half = ActiveOrigin(param, Correction()->GetGlobalLocal());
    m_bRefreshing = true;
    m_ui->orgx1->setValue(half.x);
    m_ui->orgy1->setValue(half.y);
    m_ui->orgu1->setValue(half.u);
    m_ui->orgv1->setValue(half.v);
    m_bRefreshing = false;
    m_originTyped = false;  // the kernel's flag holds again
}

void CoordinateAdjust::refreshLocalGlobal() {
    // The title belongs to the window around this widget; without a parent there is none to set.
    if (!parentWidget()) return;
    parentWidget()->setWindowTitle(Correction()->GetGlobalLocal() ? QStringLiteral("坐标系校正(全局)")
                                                                  : QStringLiteral("坐标系校正(局部)"));
}

QString CoordinateAdjust::scopeAndKind(short kind) const {
    static const char* const kinds[] = {"三点", "角度", "原点"};
    // Kind 2 takes entry 1 of the table, so the global scope gives "全局角度". A kind outside 1 to 3
    // leaves only the scope name instead of reading past the table.
    const QString kindText = kind >= 1 && kind <= 3 ? QString::fromUtf8(kinds[kind - 1]) : QString();
    return (Correction()->GetGlobalLocal() ? QStringLiteral("全局") : QStringLiteral("局部")) + kindText;
}

void CoordinateAdjust::showResult(const QString& verb, short kind, bool ok) {
    const QString text = verb + scopeAndKind(kind) + QStringLiteral("校正参数") +
                         (ok ? QStringLiteral("成功") : QStringLiteral("失败"));
    PromptService::instance().message(this, QMessageBox::Information, QStringLiteral("提示"), text);
}

// ---- buttons below the tabs ----

void CoordinateAdjust::on_globalLocalBtn_clicked() {
    // The scope changes before the refreshes, because each of them asks the kernel which half to
    // show. The form is not handed over first, so unsent edits on all tabs are dropped.
    Correction()->SetGlobalLocal();
    refreshThreePointUI(0);
    refreshAngleAdjustUI();
    refreshOriginAdjustUI();
    refreshLocalGlobal();
}

void CoordinateAdjust::on_saveBtn_clicked() {
    const short kind = currentKind();
    // SaveAdjustParam receives only the kind, not the values, so the form must reach the kernel
    // beforehand.
    storeForm(kind);
    showResult(QStringLiteral("保存"), kind, Correction()->SaveAdjustParam(kind) == 1);
}

void CoordinateAdjust::on_importBtn_clicked() {
    const short kind = currentKind();
    const bool ok = Correction()->LoadAdjustParam(kind) == 1;
    // Runs whether or not the import succeeded, so the form shows what the kernel holds by the
    // time the result is announced.
    refreshKind(kind);
    showResult(QStringLiteral("导入"), kind, ok);
}

// The reset takes no kind, so all three tabs are read again, not just the current one.
void CoordinateAdjust::on_resetBtn_clicked() {
    Correction()->ResetAdjust();
    refreshThreePointUI(0);
    refreshAngleAdjustUI();
    refreshOriginAdjustUI();
}

void CoordinateAdjust::on_adjustBtn_clicked() {
    const short kind = currentKind();
    // Handing over first makes the correction work on the numbers shown, and typed marks count as
    // read by then.
    storeForm(kind);
    const bool ok = Correction()->Adjust(kind);
    // Refreshes after a refusal too, which also lowers the typed flags; the read flags that
    // storeForm passed on are then the kernel's.
    refreshKind(kind);
    if (ok) return;
    // A refused correction leaves the old one in force; the operator must know, and why.
    const QString reason = QString::fromStdString(Correction()->GetAdjustError());
    PromptService::instance().message(this, QMessageBox::Information, QStringLiteral("提示"),
                                      scopeAndKind(kind) + QStringLiteral("校正失败") +
                                          (reason.isEmpty() ? QString() : QStringLiteral("：") + reason));
}

// ---- marks ----

void CoordinateAdjust::readThreePoint(int mark) {
    // The kernel fills its own record of the mark, and the form sees the new values only through
    // the refresh of that row.
    Correction()->ReadThreePointMark(short(mark));
    refreshThreePointUI(mark);
}

void CoordinateAdjust::on_read1_clicked() { readThreePoint(1); }
void CoordinateAdjust::on_read2_clicked() { readThreePoint(2); }
void CoordinateAdjust::on_read3_clicked() { readThreePoint(3); }

void CoordinateAdjust::openOffsetPanel(int mark) {
    auto* panel = new AddOffsetPanel;
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setMarkType(mark);
    // The offset is added to the kernel's mark, not to the number in the box, so each press shows
    // that row from the kernel again and replaces unsent typing in it. With this panel as
    // receiver, Qt drops the connection if either side is destroyed.
    connect(panel, &AddOffsetPanel::sigAddOffSet, this, &CoordinateAdjust::refreshThreePointUI);
    PromptService::instance().showModalWindow(panel);
}

void CoordinateAdjust::on_add1_clicked() { openOffsetPanel(1); }
void CoordinateAdjust::on_add2_clicked() { openOffsetPanel(2); }
void CoordinateAdjust::on_add3_clicked() { openOffsetPanel(3); }

void CoordinateAdjust::on_readAng1_clicked() {
    Correction()->ReadAngleMark(1);
    refreshAngleAdjustUI();
}

void CoordinateAdjust::on_readAng2_clicked() {
    Correction()->ReadAngleMark(2);
    refreshAngleAdjustUI();
}

void CoordinateAdjust::on_readOrg1_clicked() {
    Correction()->ReadOriginMark();
    refreshOriginAdjustUI();
}

// ---- stage moves ----

void CoordinateAdjust::moveTo(bool uv, double xu, double yv) {
    Travine::STRUCT_STAGE_DESTINATION_UI_PARAM destination;
    destination.m_bIsUV = uv;
    destination.m_bIsRelativePosition = false;
    destination.m_dbXU = xu;
    destination.m_dbYV = yv;
    // The destination is shown at once; the move runs on the stage's command thread, so a
    // silent controller does not hold the GUI.
    Stage()->SetStageDestination(destination);
    // The destination is captured by value because the task can run after moveTo has returned. It
    // is set again inside the task since the record is shared: if a press for mark 2 replaced it
    // before the move to mark 1 started, that move would otherwise go to mark 2.
    Stage()->RunOnStageThread([destination] {
        Stage()->SetStageDestination(destination);
        return Stage()->StageControlMoveByDestinationUI();
    });
}

void CoordinateAdjust::on_move2Three1_clicked() { moveTo(false, m_ui->x1->value(), m_ui->y1->value()); }
void CoordinateAdjust::on_move2Three2_clicked() { moveTo(false, m_ui->x2->value(), m_ui->y2->value()); }
void CoordinateAdjust::on_move2Three3_clicked() { moveTo(false, m_ui->x3->value(), m_ui->y3->value()); }
void CoordinateAdjust::on_move2Ang1_clicked() { moveTo(false, m_ui->angx1->value(), m_ui->angy1->value()); }
void CoordinateAdjust::on_move2Ang2_clicked() { moveTo(false, m_ui->angx2->value(), m_ui->angy2->value()); }
// The origin is approached by its U/V pair, hence true; its X/Y boxes play no part in the move.
void CoordinateAdjust::on_move2Org1_clicked() { moveTo(true, m_ui->orgu1->value(), m_ui->orgv1->value()); }
