#include "SEMControlPanel.h"

SEMControlPanel::SEMControlPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("SEMControlPanel"));
    resize(360, 260);
}

