#include "LogPanel.h"

LogPanel::LogPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("LogPanel"));
    resize(360, 260);
}

