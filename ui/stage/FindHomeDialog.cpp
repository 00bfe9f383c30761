/*
 * Keeps a modal wait box open while m_bFinding is set. Both Escape and closing test that flag, so
 * the opener has to clear it with setFinding(false) before it can close the box.
 */
#include "FindHomeDialog.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

FindHomeDialog::FindHomeDialog(QWidget* parent) : QDialog(parent) {
    setModal(true);
    setWindowTitle(QStringLiteral("提示"));
    m_pTipLabel = new QLabel(QStringLiteral("正在寻找机械原点，请稍后..."), this);
    m_pTipLabel->setFixedSize(200, 50);
    m_pAbortBtn = new QPushButton(QStringLiteral("中止"), this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 20, 10, 20);
    layout->setSpacing(0);
    layout->addWidget(m_pTipLabel, 0, Qt::AlignHCenter);
    layout->addWidget(m_pAbortBtn, 0, Qt::AlignHCenter);
    connect(m_pAbortBtn, &QPushButton::clicked, this, &FindHomeDialog::on_btnAbort_clicked);
}

void FindHomeDialog::setTipText(const QString& text) { m_pTipLabel->setText(text); }

QString FindHomeDialog::tipText() const { return m_pTipLabel->text(); }

// Only reports the wish to abort; the flag stays set and the dialog stays open until the opener
// reacts.
void FindHomeDialog::on_btnAbort_clicked() { emit signalFIAbort(); }

// Escape lands here; while homing runs the dialog stays, as it does for its close button.
void FindHomeDialog::reject() {
    if (!m_bFinding) QDialog::reject();
}

// Ignoring the event also makes a close() call from code fail while homing runs.
void FindHomeDialog::closeEvent(QCloseEvent* event) {
    if (m_bFinding)
        event->ignore();
    else
        event->accept();
}
