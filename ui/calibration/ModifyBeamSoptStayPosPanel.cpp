/*
 * Edits one U/V pair and hands it back by signal, keeping no link to whoever stores it. The field
 * kind given at construction fixes the limit, the range text and the title, and is not kept
 * afterwards. ParkBox holds both values inside that limit, so the confirm slot can emit them as
 * they stand.
 */
#include "ModifyBeamSoptStayPosPanel.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <algorithm>

namespace {

QSpinBox* ParkBox(QWidget* parent, const char* name, uint limit, uint value) {
    auto* box = new QSpinBox(parent);
    box->setObjectName(QLatin1String(name));
    box->setRange(0, int(limit));
    // The spin box's inner editor is reachable only as a child; its length follows the limit's
    // digits, 7 for 1048575 and 5 for 65535.
    if (QLineEdit* edit = box->findChild<QLineEdit*>())
        edit->setMaxLength(int(QString::number(limit).size()));
    // Cut while still unsigned: 4294967295 turned into an int first would be -1 and show as 0, not
    // as the limit.
    box->setValue(int(std::min(value, limit)));
    return box;
}

}  // namespace

ModifyBeamSoptStayPosPanel::ModifyBeamSoptStayPosPanel(bool mainField, uint u, uint v, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("ModifyBeamSoptStayPosPanel"));
    const uint limit = limitOf(mainField);

    auto* grid = new QGridLayout(this);
    m_UBox = ParkBox(this, "UBox", limit, u);
    m_VBox = ParkBox(this, "VBox", limit, v);
    grid->addWidget(new QLabel(QStringLiteral("U:"), this), 0, 0);
    grid->addWidget(m_UBox, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("V:"), this), 1, 0);
    grid->addWidget(m_VBox, 1, 1);
    m_labelRange = new QLabel(QStringLiteral("驻留位置在0~%1之间").arg(limit), this);
    m_labelRange->setObjectName(QStringLiteral("label_range"));
    grid->addWidget(m_labelRange, 2, 0, 1, 2);
    auto* buttons = new QHBoxLayout;
    m_okBtn = new QPushButton(QStringLiteral("确定"), this);
    m_okBtn->setObjectName(QStringLiteral("okBtn"));
    m_cancelBtn = new QPushButton(QStringLiteral("取消"), this);
    m_cancelBtn->setObjectName(QStringLiteral("cancelBtn"));
    buttons->addStretch(1);
    buttons->addWidget(m_okBtn);
    buttons->addWidget(m_cancelBtn);
    grid->addLayout(buttons, 3, 0, 1, 2);

    setWindowTitle(mainField ? QStringLiteral("主扫描束斑驻留位置") : QStringLiteral("子扫描束斑驻留位置"));
    setFixedSize(282, 158);
    // Matches on_okBtn_clicked to the child named okBtn, so it must run after the names are set.
    QMetaObject::connectSlotsByName(this);
}

void ModifyBeamSoptStayPosPanel::on_okBtn_clicked() {
    // The range starts at 0, so the conversion to uint cannot wrap.
    emit sigSetBeamParkPosition(uint(m_UBox->value()), uint(m_VBox->value()));
    close();
}

void ModifyBeamSoptStayPosPanel::on_cancelBtn_clicked() { close(); }
