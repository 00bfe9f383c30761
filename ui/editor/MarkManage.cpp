#include "MarkManage.h"

MarkManage::MarkManage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("MarkManage"));
    resize(360, 260);
}

void MarkManage::refreshMarkList() {}
