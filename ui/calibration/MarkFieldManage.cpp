#include "MarkFieldManage.h"

MarkFieldManage::MarkFieldManage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("MarkFieldManage"));
    resize(360, 260);
}

void MarkFieldManage::refreshMarkFieldList() {}
