#pragma once
// LogPanel: the log panel ("调试窗口"), with a text area and "清空" / "存为文件.." over a log
// text that nothing in the program appends to.
//
// It is the user interface's one stage listener while it lives. Each stage callback (on a
// stage-driver thread, or on the GUI thread for an operation started there) is only converted
// (text from UTF-8) and emitted as the matching signal; the panel's own slots are queued. The
// stage panels and coordinate displays connect to the signals. The panel itself acts on the
// tips only: they go to the main status bar's notice ("工件台参数错误" for a tip containing
// "error"), and an out-of-range target also to an information box "提示".

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

namespace Travine {
class ITravineStageControlUIEvent;
}

namespace Ui {
class LogPanel;
}

class LogPanel : public QWidget {
    Q_OBJECT
public:
    // Where the panel hands its stage listener: with the listener from the constructor, with null
    // from the destructor. Empty (the default) hands it to the stage.
    using StageListenerSink = std::function<void(std::shared_ptr<Travine::ITravineStageControlUIEvent>)>;

    explicit LogPanel(QWidget* parent = nullptr, StageListenerSink sink = {});
    // Unregisters from the stage first: a later stage event reaches nobody.
    ~LogPanel() override;

    const QString& logText() const { return m_strLog; }

signals:
    void sigStageControlTipsEvent(const QString& astrTips);
    void sigStageControlMoveStateEvent(bool abXMoving, bool abYMoving);
    void sigStageControlCommandEvent(const QString& astrCommand);
    void sigStageControlUpdateCoordinateInfoEvent();
    void sigStageControlUpdateLBCOriginParamEvent();

public slots:
    void slotStageControlTipsEvent(const QString& astrTips);
    void slotStageControlMoveStateEvent(bool abXMoving, bool abYMoving);
    void slotStageControlCommandEvent(const QString& astrCommand);
    void slotStageControlUpdateCoordinateInfoEvent();
    void slotStageControlUpdateLBCOriginParamEvent();
    void on_clearBtn_clicked();
    // Appends the log text (UTF-8) to a file the user chooses; an existing file keeps its content.
    // A file that cannot be opened, or an append that fails (a full disk: the file is cut back to
    // its old length), is reported in a box.
    void on_saveBtn_clicked();
    // The log text (tests: nothing in the program writes it).
    void setLogText(const QString& text) { m_strLog = text; }

private:
    std::unique_ptr<Ui::LogPanel> ui;
    QString m_strLog;
    // The stage notice last put in the status line; whether a move is under way and whether a
    // stage tip came during it: a move that ends without one clears that notice (a later
    // success replaces an earlier failure; a move to where the stage stands is one too).
    QString m_stageNotice;
    bool m_bStageMoveUnderWay = false;
    bool m_bStageTipDuringMove = false;
    StageListenerSink m_stageListenerSink;
    std::shared_ptr<Travine::ITravineStageControlUIEvent> m_stageListener;
};
