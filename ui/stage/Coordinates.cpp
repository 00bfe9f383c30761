/*
 * Polls the stage facade and paints what it returns. The timer and the coordinate slot both end in
 * updateCoordinateView, which reads everything afresh, so a missed event costs at most about a
 * second of delay. The motion icons are separate: they change only through
 * slotStageControlMoveStateEvent.
 */
#include "Coordinates.h"

#include "ui_Coordinates.h"

#include "interface/StageControlInterface.h"

#include <QLabel>
#include <QTimer>

namespace {

const QString kActiveGroupStyle = QStringLiteral("QGroupBox { background-color: #FFFFDD; border: 2px solid green; }");

// Fixed notation with six decimals, so 1.5 becomes "1.500000 mm" and the last digit stands for one
// nanometre.
QString Millimetres(double value) { return QString::number(value, 'f', 6) + QStringLiteral(" mm"); }

}  // namespace

Coordinates::Coordinates(QWidget* parent) : QWidget(parent), m_ui(std::make_unique<Ui::Coordinates>()) {
    m_ui->setupUi(this);
    setFixedSize(size());
    if (parentWidget()) parentWidget()->setWindowTitle(QStringLiteral("坐标系显示"));
    updateCoordinateView();
    showStoppedState();
    // Being a child of the widget, the timer is deleted with it and cannot fire afterwards.
    auto* refresh = new QTimer(this);
    connect(refresh, &QTimer::timeout, this, &Coordinates::updateCoordinateView);
    refresh->start(1000);
}

Coordinates::~Coordinates() = default;

void Coordinates::updateCoordinateView() {
    auto* stage = Travine::CTravineStageControlInterface::GetInstance();
    Travine::STRUCT_STAGE_STATE_INFO s;
    stage->GetCurrentStagePosition(&s);

    // The targets differ between the two groups, but the current U/V exists once in the state
    // block and is shown in both.
    const std::pair<QLabel*, double> values[] = {
        {m_ui->XLab, s.m_dbCurGX},           {m_ui->YLab, s.m_dbCurGY},
        {m_ui->XLab_target, s.m_dbTarGX},    {m_ui->YLab_target, s.m_dbTarGY},
        {m_ui->ULab_target, s.m_dbTarGU},    {m_ui->VLab_target, s.m_dbTarGV},
        {m_ui->XLaserLab, s.m_dbCurLX},      {m_ui->YLaserLab, s.m_dbCurLY},
        {m_ui->XLaserLab_target, s.m_dbTarLX}, {m_ui->YLaserLab_target, s.m_dbTarLY},
        {m_ui->ULaserLab_target, s.m_dbTarLU}, {m_ui->VLaserLab_target, s.m_dbTarLV},
        {m_ui->ULab, s.m_dbCurU},            {m_ui->VLab, s.m_dbCurV},
        {m_ui->ULaserLab, s.m_dbCurU},       {m_ui->VLaserLab, s.m_dbCurV},
    };
    // While the controller link is down, or the controller does not answer, the values are the
    // last ones read: shown greyed.
    const bool down = stage->IsStageLinkDown();
    // Asked only while the link is up, so a broken link is always given as the reason in
    // preference to a silent controller.
    const bool silent = !down && stage->IsStageNotAnswering();
    const QString why = down     ? QStringLiteral("工件台连接断开,显示的是断开前的值")
                        : silent ? QStringLiteral("工件台控制器无应答,显示的是最后读到的值")
                                 : QString();
    for (const auto& [label, value] : values) {
        label->setText(Millimetres(value));
        label->setEnabled(why.isEmpty());
        label->setToolTip(why);
    }

    // The status word's low byte is the interferometer feedback flag.
    const bool laser = (stage->GetStageStatusFlag() & 0xFF) != 0;
    // A status of 0x0100 has a zero low byte and highlights the stage group; 0x0101 highlights the
    // laser group. Only the laser group is disabled when not in use.
    m_ui->groupBoxLaser->setEnabled(laser);
    m_ui->groupBoxLaser->setStyleSheet(laser ? kActiveGroupStyle : QString());
    // An empty style sheet removes the highlight, so exactly one group carries it.
    m_ui->groupBoxStage->setStyleSheet(laser ? QString() : kActiveGroupStyle);
}

void Coordinates::showStoppedState() { slotStageControlMoveStateEvent(false, false); }

// The four conditions exclude each other and cover every case, so each group shows exactly one
// icon: (true, false) shows XOYC and XOYCLaser and hides the other six.
void Coordinates::slotStageControlMoveStateEvent(bool abXMoving, bool abYMoving) {
    const bool stopped = !abXMoving && !abYMoving;
    const bool xOnly = abXMoving && !abYMoving;
    const bool both = abXMoving && abYMoving;
    const bool yOnly = !abXMoving && abYMoving;
    m_ui->XCYC->setVisible(stopped);
    m_ui->XCYCLaser->setVisible(stopped);
    m_ui->XOYC->setVisible(xOnly);
    m_ui->XOYCLaser->setVisible(xOnly);
    m_ui->XOYO->setVisible(both);
    m_ui->XOYOLaser->setVisible(both);
    m_ui->XCYO->setVisible(yOnly);
    m_ui->XCYOLaser->setVisible(yOnly);
}

void Coordinates::slotStageControlUpdateCoordinateInfoEvent() { updateCoordinateView(); }
