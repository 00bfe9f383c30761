/*
 * Passes the offsets on before emitting, because the refresh that CoordinateAdjust connects to the
 * signal reads the mark back from the kernel and would otherwise show the old values.
 */
#include "AddOffsetPanel.h"

#include "ui_AddOffsetPanel.h"

#include "interface/CoordinateAdjustInterface.h"

AddOffsetPanel::AddOffsetPanel(QWidget* parent) : QWidget(parent), m_ui(std::make_unique<Ui::AddOffsetPanel>()) {
    m_ui->setupUi(this);
    setFixedSize(size());
}

AddOffsetPanel::~AddOffsetPanel() = default;

void AddOffsetPanel::on_addBtn_clicked() {
    Travine::CTravineCoordinateAdjustInterface::GetInstance()->AddThreePointOffset(
        m_markType, float(m_ui->UBox->value()), float(m_ui->VBox->value()));
    emit sigAddOffSet(m_markType);
}
