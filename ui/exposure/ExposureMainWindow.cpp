/*
 * Builds the widget from its generated form and adds no behaviour.
 */
#include "ExposureMainWindow.h"

#include "ui_ExposureMainWindow.h"

ExposureMainWindow::ExposureMainWindow(QWidget* parent) : QWidget(parent), m_ui(new Ui::ExposureMainWindow) {
    m_ui->setupUi(this);
}

ExposureMainWindow::~ExposureMainWindow() = default;
