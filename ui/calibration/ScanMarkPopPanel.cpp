#include "ScanMarkPopPanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

ScanMarkPopPanel::ScanMarkPopPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("ScanMarkPopPanel"));
    m_pLabel = new QLabel(this);
    m_pBtnStop = new QPushButton(tr("停止"), this);
    m_pBtnContinue = new QPushButton(tr("继续"), this);
    m_pBtnContinue->hide();
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_pBtnStop);
    buttons->addWidget(m_pBtnContinue);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_pLabel);
    layout->addLayout(buttons);
    connect(m_pBtnStop, &QPushButton::clicked, this, [this] { emit sigStopScaning(m_uiMark); });
    connect(m_pBtnContinue, &QPushButton::clicked, this, [this] { emit sigContinueScaning(m_uiMark); });
}

void ScanMarkPopPanel::setScanningMark(unsigned int markNumber) {
    m_uiMark = markNumber;
    m_pLabel->setText(QStringLiteral("Scaning Mark%1").arg(markNumber));
}

QString ScanMarkPopPanel::text() const { return m_pLabel->text(); }

void ScanMarkPopPanel::OnScaningFinish() {
    m_pLabel->setText(tr("可以手动赋值，然后按键继续"));
    m_pBtnStop->hide();
    m_pBtnContinue->show();
}
