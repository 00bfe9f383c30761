/*
 * Shows the counters of a running exposure and controls how its window may go away. While the run
 * lasts, showProgressEvent() and setTipText() refresh the form; finishWithTip() marks the end in
 * m_bEnded, which closeEvent() reads to choose between asking and closing. A close from the window
 * system during the run becomes a question, whereas close() called by code goes through at any
 * time. The two tip tests sort the kernel's messages by their text, so that callers know when
 * finishWithTip() is due.
 */
#include "ExposureProgressWidget.h"

#include "ui_ExposureProgressWidget.h"

#include "PromptService.h"
#include "shell/EventDispatch.h"
#include "shell/InformationDialog.h"
#include "shell/TRVTaskHandle.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>

ExposureProgressWidget::ExposureProgressWidget(bool requester, QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::ExposureProgressWidget>()), m_bRequester(requester) {
    m_ui->setupUi(this);
    setFixedSize(331, 191);
    setWindowTitle(QStringLiteral("曝光进度"));
    m_ui->progressBar->setRange(0, 100);
    m_ui->progressBar->setValue(0);
    PromptService::instance().addFrontWindow(this);
}

// Emitted here and not on close, so that holders of a pointer also hear of a window that is
// deleted without being closed.
ExposureProgressWidget::~ExposureProgressWidget() { emit sigClosed(); }

ExposureProgressWidget* ExposureProgressWidget::open(bool requester, QWidget* owner) {
    auto* window = new ExposureProgressWidget(requester, owner);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowFlags(window->windowFlags() | Qt::Window | Qt::WindowStaysOnTopHint);
    window->setWindowModality(Qt::WindowModal);
    window->show();
    return window;
}

void ExposureProgressWidget::showProgressEvent(short fileNum, short fileIndex, short txNum, short txIndex,
                                               int elementNum, int elementIndex, short rows, short cols,
                                               short rowIndex, short colIndex) {
    const auto pair = [](qint64 index, qint64 count) { return QStringLiteral("%1/%2").arg(index).arg(count); };
    // 64-bit: an element index of INT_MAX still shows index + 1.
    const QString file = pair(qint64(fileIndex) + 1, fileNum);
    // The kernel already counts transfers from 1: the last of four shows 4/4.
    const QString tx = pair(txIndex, txNum);
    const QString element = pair(qint64(elementIndex) + 1, elementNum);
    const QString column = pair(colIndex, cols);
    const QString row = pair(rowIndex, rows);
    m_ui->labelFile->setText(file);
    m_ui->labelTX->setText(tx);
    m_ui->labelElement->setText(element);
    m_ui->labelTXU->setText(column);
    m_ui->labelTXV->setText(row);
    if (txNum > 0) {
        // Transfer txIndex is still under way, so only those before it count: the third of four
        // gives (3 - 1) * 100 / 4 = 50. The clamp turns the negative result of index 0 into 0 and
        // keeps 100 for the end.
        const qint64 sent = std::clamp<qint64>((qint64(txIndex) - 1) * 100 / txNum, 0, 99);
        if (sent > m_ui->progressBar->value()) m_ui->progressBar->setValue(int(sent));
    }
}

void ExposureProgressWidget::setTipText(const QString& tip) { m_ui->labelTip->setText(tip); }

bool ExposureProgressWidget::isExposureEndTip(const QString& tip) {
    return tip != QStringLiteral("已开始曝光,请等待曝光结束") && tip.contains(QStringLiteral("曝光结束"));
}

bool ExposureProgressWidget::isExposureStopOrFailTip(const QString& tip) {
    return tip.contains(QStringLiteral("曝光停止")) || tip.startsWith(QStringLiteral("曝光失败："));
}

void ExposureProgressWidget::closeEvent(QCloseEvent* event) {
    if (!m_bEnded && event->spontaneous()) {
        // Its close button while the job runs: without the window nothing would show the run.
        event->ignore();
        QMessageBox box(QMessageBox::Question, QStringLiteral("曝光进度"), QStringLiteral("曝光进行中，是否停止曝光?"),
                        QMessageBox::Yes | QMessageBox::Cancel, this);
        box.button(QMessageBox::Yes)->setText(QStringLiteral("停止曝光"));
        box.button(QMessageBox::Cancel)->setText(QStringLiteral("取消"));
        // The run may end while the question is open, so m_bEnded is tested again and no stop is
        // sent for a finished job.
        if (PromptService::instance().execDialog(&box) == QMessageBox::Yes && !m_bEnded)
            EventDispatch::instance()->StopExposure(m_bRequester);
        return;
    }
    QWidget::closeEvent(event);
    if (!event->isAccepted()) return;
    // The closing message belongs to this window's run: it must not outlive it on the screen.
    for (QWidget* child : findChildren<QWidget*>())
        if (child->isWindow() && child->isVisible()) child->close();
}

void ExposureProgressWidget::finishWithTip(const QString& tip) {
    // Set first: from here on a close, by OK or by the window's own button, passes closeEvent()
    // without the question.
    m_bEnded = true;
    TRVTaskHandle* sequencer = TRVTaskHandle::instance();
    // A batch goes on by itself, so the tip is logged and no box waits for a click.
    if (sequencer->isRunning()) {
        emit sequencer->sigLog(tip);
        close();
        return;
    }
    if (isExposureEndTip(tip)) m_ui->progressBar->setValue(100);
    auto* box = new InformationDialog(this, QStringLiteral("提示"), tip);
    connect(box, &InformationDialog::sigMessageOkButtonClick, this, &QWidget::close);
    box->show();
}

void ExposureProgressWidget::showFailTip() {
    PromptService::instance().message(this, QMessageBox::Information, QStringLiteral("提示"),
                                      QStringLiteral("曝光失败"), QMessageBox::Ok);
}

void ExposureProgressWidget::on_pushButtonStop_clicked() { EventDispatch::instance()->StopExposure(m_bRequester); }
