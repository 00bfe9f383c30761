#pragma once
// ExposureProgressWidget: the window "曝光进度" that follows one running exposure. It shows the
// counters of the kernel's progress event, the latest tip, and a bar of the sub fields sent over
// those of the start's layers (the event's transfer counters: the one under way is not yet
// sent). The bar never goes back within the window's start and shows 100 only at the end; an
// estimate of the time says nothing of what was written.
//
// The requester flag is that of the start the window follows (true: the overlay workflow); the
// stop button hands it to EventDispatch::StopExposure, so the stop tip reaches the requester.
// Stopping does not close the window: the creator passes the end or stop tip to finishWithTip.
// The destructor emits sigClosed(). Closing the window closes its closing message with it.
//
// The window is a front window of the prompt service: while it is shown, every box of the
// program opens clear of it and modal to its own window only, so the stop button answers
// whatever box is up. Its close button while its exposure runs asks "曝光进行中，是否停止曝光?"
// (停止曝光 / 取消): the window never goes while the job runs on without it; 停止曝光 stops the
// exposure and the window stays for the stop's end. GUI thread only.

#include <QDateTime>
#include <QWidget>

#include <functional>
#include <memory>

class QTimer;

namespace Ui {
class ExposureProgressWidget;
}

class ExposureProgressWidget : public QWidget {
    Q_OBJECT
public:
    explicit ExposureProgressWidget(bool requester, QWidget* parent = nullptr);
    ~ExposureProgressWidget() override;

    // The one way a progress window opens, for a single start, a progress event without a window
    // and a batch's job alike: owned by owner when one is given (it goes with it), a window of its
    // own that stays on top, deleted on close, window-modal and untied from its owner's window
    // (a front window: it blocks nothing, no box of the program blocks it); shown.
    static ExposureProgressWidget* open(bool requester, QWidget* owner = nullptr);

    // Whether a kernel tip announces the end of the exposure ("曝光结束" in it). The refusal of
    // a second start ("已开始曝光,请等待曝光结束") names the end it waits for and is no end.
    static bool isExposureEndTip(const QString& tip);
    // Whether a kernel tip ends the exposure without its end: "曝光停止" (stopped) or
    // "曝光失败：" with the reason (a fault ended it).
    static bool isExposureStopOrFailTip(const QString& tip);

    // The counters "index/count": file, transfer and element indices shown counted from 1, the
    // row and column indices as they arrive.
    void showProgressEvent(short fileNum, short fileIndex, short txNum, short txIndex, int elementNum,
                           int elementIndex, short rows, short cols, short rowIndex, short colIndex);
    void setTipText(const QString& tip);
    // In a batch run: the tip goes to the task log and the window closes. Otherwise the tip is
    // shown in an information box "提示" whose OK closes the window; the bar shows 100 after the
    // end, and stays where the job ended after a stop or a failure.
    void finishWithTip(const QString& tip);
    // The box "曝光失败"; the window stays open.
    void showFailTip();
    // The exposure it follows has ended (finishWithTip ran): a new start needs a window of its own.
    bool hasEnded() const { return m_bEnded; }

    bool requester() const { return m_bRequester; }

signals:
    void sigClosed();

private slots:
    void on_pushButtonStop_clicked();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::unique_ptr<Ui::ExposureProgressWidget> m_ui;
    bool m_bRequester = false;
    bool m_bEnded = false;
};
