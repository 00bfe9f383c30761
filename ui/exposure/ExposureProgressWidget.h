#pragma once
// ExposureProgressWidget: the window "曝光进度" that follows one running exposure. It shows the
// counters of the kernel's progress event, the latest tip, and a bar of the elapsed time against
// the exposure-time estimate of the current selection (ExposureTimeCompute), taken once when the
// window is built. A 100 ms timer advances the bar; it stops when the bar reaches 100. With an
// estimate of 0 (or not a finite number) the bar keeps its value and the timer keeps running.
//
// The requester flag is that of the start the window follows (true: the overlay workflow); the
// stop button hands it to EventDispatch::StopExposure, so the stop tip reaches the requester.
// Stopping does not close the window: the creator passes the end or stop tip to finishWithTip.
// The destructor emits sigClosed(). GUI thread only.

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
    using Clock = std::function<QDateTime()>;

    explicit ExposureProgressWidget(bool requester, QWidget* parent = nullptr);
    ~ExposureProgressWidget() override;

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

    bool requester() const { return m_bRequester; }
    // For tests: the start of the elapsed time, the clock that reads now, and the kept estimate
    // in seconds.
    void setStartTime(const QDateTime& start) { m_startTime = start; }
    void setClock(Clock clock) { m_clock = std::move(clock); }
    void setEstimatedTotal(double seconds) { m_estimatedTotal = seconds; }
    double estimatedTotal() const { return m_estimatedTotal; }
    bool timerActive() const;

signals:
    void sigClosed();

private slots:
    void on_pushButtonStop_clicked();
    void slotsUpdateProgress();

private:
    std::unique_ptr<Ui::ExposureProgressWidget> m_ui;
    bool m_bRequester = false;
    QTimer* m_pUpdateTimer = nullptr;
    Clock m_clock;
    QDateTime m_startTime;
    double m_estimatedTotal = 0.0;
};
