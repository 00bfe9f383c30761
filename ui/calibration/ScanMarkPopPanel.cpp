/*
 * Shows the progress of one mark scan and reports the operator's answer with that mark's id.
 * setScanningMark starts a round with only cancel on offer, and OnScaningFinish swaps it for
 * continue. Either button emits its signal first and then closes through closeByButton, the one
 * path closeEvent accepts.
 */
#include "ScanMarkPopPanel.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>

ScanMarkPopPanel::ScanMarkPopPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("ScanMarkPopPanel"));
    resize(322, 124);
    setWindowTitle(tr("宏运行"));

    msgLabel = new QLabel(QStringLiteral("TextLabel"), this);
    msgLabel->setObjectName(QStringLiteral("msgLabel"));
    msgLabel->setGeometry(20, 30, 271, 20);
    QFont font = msgLabel->font();
    font.setPointSize(10);
    msgLabel->setFont(font);
    msgLabel->setAlignment(Qt::AlignCenter);

    // The two buttons share one place; exactly one of them shows.
    okBtn = new QPushButton(tr("继续"), this);
    okBtn->setObjectName(QStringLiteral("okBtn"));
    okBtn->setGeometry(100, 70, 101, 31);
    cancelBtn = new QPushButton(tr("取消"), this);
    cancelBtn->setObjectName(QStringLiteral("cancelBtn"));
    cancelBtn->setGeometry(100, 70, 101, 31);
    QMetaObject::connectSlotsByName(this);

    okBtn->hide();
}

// Restores the cancel state, so the same panel can serve the next mark after OnScaningFinish.
void ScanMarkPopPanel::setScanningMark(unsigned int id) {
    msgLabel->setText(QString::asprintf("Scaning Mark%u", id));
    okBtn->hide();
    cancelBtn->show();
    m_uiMarkId = id;
}

QString ScanMarkPopPanel::text() const { return msgLabel->text(); }

void ScanMarkPopPanel::on_cancelBtn_clicked() {
    emit sigStopScaning(m_uiMarkId);
    closeByButton();
}

void ScanMarkPopPanel::on_okBtn_clicked() {
    emit sigContinueScaning(m_uiMarkId);
    closeByButton();
}

void ScanMarkPopPanel::OnScaningFinish() {
    msgLabel->setText(tr("可以手动赋值，然后按键继续"));
    cancelBtn->hide();
    okBtn->show();
}

void ScanMarkPopPanel::closeByButton() {
    m_bButtonClose = true;
    close();
    // close() runs closeEvent before returning, so the flag is needed only for that call; left
    // set, it would let a later title-bar close through.
    m_bButtonClose = false;
}

void ScanMarkPopPanel::closeEvent(QCloseEvent* event) {
    if (m_bButtonClose)
        event->accept();
    else
        event->ignore();
}
