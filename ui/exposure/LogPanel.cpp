#include "LogPanel.h"

#include "PromptService.h"
#include "interface/StageControlInterface.h"
#include "shell/MainStatusBar.h"
#include "shell/OperateManager.h"

#include "ui_LogPanel.h"

#include "savefile/SaveFileQt.h"

#include <QDebug>
#include <QTextDocument>

#include <mutex>

namespace {

// Runs on the stage's threads, or on the GUI thread for a stop or a coordinate-correction
// change: only converts and emits. The stage calls its copy of the listener without a lock, so
// a call may arrive after the panel unregistered; the panel detaches itself under the mutex
// that every call holds while it emits. Recursive: a receiver connected directly (on the GUI
// thread) may cause another stage event on the same thread.
class StageListener : public Travine::ITravineStageControlUIEvent {
public:
    explicit StageListener(LogPanel* panel) : m_panel(panel) {}

    void StageControlTipsEvent(const std::string& text) override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_panel) emit m_panel->sigStageControlTipsEvent(QString::fromStdString(text));
    }
    void StageControlMoveStateEvent(bool xMoving, bool yMoving) override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_panel) emit m_panel->sigStageControlMoveStateEvent(xMoving, yMoving);
    }
    void StageControlCommandEvent(const std::string& text) override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_panel) emit m_panel->sigStageControlCommandEvent(QString::fromStdString(text));
    }
    void StageControlUpdateCoordinateInfoEvent() override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_panel) emit m_panel->sigStageControlUpdateCoordinateInfoEvent();
    }
    void StageControlUpdateLBCOriginParamEvent() override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_panel) emit m_panel->sigStageControlUpdateLBCOriginParamEvent();
    }
    void Detach() {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_panel = nullptr;
    }

private:
    std::recursive_mutex m_mutex;
    LogPanel* m_panel;
};

Travine::CTravineStageControlInterface* Stage() { return Travine::CTravineStageControlInterface::GetInstance(); }

}  // namespace

LogPanel::LogPanel(QWidget* parent, StageListenerSink sink)
    : QWidget(parent),
      ui(std::make_unique<Ui::LogPanel>()),
      m_stageListenerSink(std::move(sink)),
      m_stageListener(std::make_shared<StageListener>(this)) {
    if (!m_stageListenerSink)
        m_stageListenerSink = [](std::shared_ptr<Travine::ITravineStageControlUIEvent> listener) {
            Stage()->SetTravineStageControlUIEvent(std::move(listener));
        };
    ui->setupUi(this);
    setFixedSize(size());
    if (parentWidget()) parentWidget()->setWindowTitle(QStringLiteral("调试窗口"));
    m_strLog.clear();
    ui->logText->document()->setMaximumBlockCount(100);
    ui->logText->setStyleSheet(QStringLiteral("QTextEdit{background-color: rgb(255, 255, 255); }"));
    m_stageListenerSink(m_stageListener);
    connect(this, &LogPanel::sigStageControlTipsEvent, this, &LogPanel::slotStageControlTipsEvent, Qt::QueuedConnection);
    connect(this, &LogPanel::sigStageControlMoveStateEvent, this, &LogPanel::slotStageControlMoveStateEvent,
            Qt::QueuedConnection);
    connect(this, &LogPanel::sigStageControlCommandEvent, this, &LogPanel::slotStageControlCommandEvent,
            Qt::QueuedConnection);
    connect(this, &LogPanel::sigStageControlUpdateCoordinateInfoEvent, this,
            &LogPanel::slotStageControlUpdateCoordinateInfoEvent, Qt::QueuedConnection);
    connect(this, &LogPanel::sigStageControlUpdateLBCOriginParamEvent, this,
            &LogPanel::slotStageControlUpdateLBCOriginParamEvent, Qt::QueuedConnection);
}

LogPanel::~LogPanel() {
    m_stageListenerSink(nullptr);
    static_cast<StageListener*>(m_stageListener.get())->Detach();
}

void LogPanel::slotStageControlTipsEvent(const QString& astrTips) {
    // Before the main window has set its status bar the notice has nowhere to go.
    MainStatusBar* bar = OperateManager::instance()->mainStatusBar();
    if (astrTips.contains(QLatin1String("error"), Qt::CaseSensitive)) {
        if (bar) bar->setNotice(QStringLiteral("工件台参数错误"));
        return;
    }
    if (bar) bar->setNotice(astrTips);
    m_stageNotice = astrTips;
    if (m_bStageMoveUnderWay) m_bStageTipDuringMove = true;
    if (astrTips.contains(QStringLiteral("工件台目标值越界")))
        PromptService::instance().message(nullptr, QMessageBox::Information, QStringLiteral("提示"), astrTips);
}

void LogPanel::slotStageControlMoveStateEvent(bool abXMoving, bool abYMoving) {
    if (abXMoving || abYMoving) {
        if (!m_bStageMoveUnderWay) m_bStageTipDuringMove = false;
        m_bStageMoveUnderWay = true;
        return;
    }
    // A move ended with no tip of its own: the stage notice still shown is an earlier one's.
    if (!m_bStageTipDuringMove && !m_stageNotice.isEmpty()) {
        MainStatusBar* bar = OperateManager::instance()->mainStatusBar();
        if (bar && bar->noticeLab && bar->noticeLab->text() == m_stageNotice) bar->setNotice(QString());
        m_stageNotice.clear();
    }
    m_bStageMoveUnderWay = false;
    m_bStageTipDuringMove = false;
}

void LogPanel::slotStageControlCommandEvent(const QString& astrCommand) { (void)astrCommand; }

void LogPanel::slotStageControlUpdateCoordinateInfoEvent() {}

void LogPanel::slotStageControlUpdateLBCOriginParamEvent() {}

void LogPanel::on_clearBtn_clicked() {
    m_strLog.clear();
    ui->logText->clear();
}

void LogPanel::on_saveBtn_clicked() {
    // The text is added to a file that exists, so the dialog does not ask whether to replace it.
    const QString name = PromptService::instance().saveFileName(this, QStringLiteral("保存log文件"), QString(),
                                                                QStringLiteral("TEXT(*.txt)"), nullptr,
                                                                QFileDialog::DontConfirmOverwrite);
    QString why;
    QString reason;
    bool opened = false;
    if (!name.isEmpty() && Travine::AppendToFile(name, m_strLog.toUtf8(), &why, &opened, &reason)) return;
    if (!name.isEmpty()) qWarning().noquote() << "LogPanel::on_saveBtn_clicked" << why;
    PromptService::instance().message(
        this, QMessageBox::Warning, QStringLiteral("错误"),
        Travine::WithFailureReason(opened ? QStringLiteral("写入文件失败,数据保存失败 ")
                                          : QStringLiteral("打开文件失败,数据保存失败 "),
                                   reason));
}
