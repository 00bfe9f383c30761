/*
 * Wraps a generated form whose values go in through setScaleSize and come out together in one
 * signal when confirmed.
 */
#include "AddScaleSizePanel.h"

#include "ui_AddScaleSizePanel.h"

AddScaleSizePanel::AddScaleSizePanel(QWidget* parent) : QWidget(parent), ui(std::make_unique<Ui::AddScaleSizePanel>()) {
    ui->setupUi(this);
    // Runs after setupUi, so the size fixed here is the one the form gave the widget.
    setFixedSize(size());
    setWindowTitle(QStringLiteral("添加组合"));
}

AddScaleSizePanel::~AddScaleSizePanel() = default;

void AddScaleSizePanel::setScaleSize(int scale, double mainSize, double subSize) {
    ui->scaleEdit->setValue(scale);
    ui->mainSizeSpin->setValue(mainSize);
    ui->subSizeSpin->setValue(subSize);
}

void AddScaleSizePanel::on_okBtn_clicked() {
    emit sigSaveScaleSize(ui->scaleEdit->value(), ui->mainSizeSpin->value(), ui->subSizeSpin->value());
    close();
}

void AddScaleSizePanel::on_cancelBtn_clicked() { close(); }
