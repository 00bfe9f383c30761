// The log panel as the user interface's stage listener, with the stage on mockrig's Galil peer:
// tips mapped to the status bar and the out-of-range box, move and coordinate events turned into
// signals, its removal while the stage moves, and the log text's save, clear and size limit.
#include "ExposureUiTestHost.h"

#include "exposure/LogPanel.h"
#include "interface/StageControlInterface.h"
#include "shell/MainStatusBar.h"
#include "shell/OperateManager.h"
#include "support/FullDisk.h"
#include "stage/StageControlMgr.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>

#include <atomic>
#include <cmath>
#include <thread>

using namespace exposuretest;

namespace {

Travine::CTravineStageControlInterface* Stage() { return Travine::CTravineStageControlInterface::GetInstance(); }

const QString kBorder = QStringLiteral("工件台目标值越界");

class LogPanelTest : public KernelDialogTest {
protected:
    void SetUp() override {
        travine::test::EnsureUiApplication();
        ASSERT_NO_FATAL_FAILURE(StartKernel({{"KDT105/PosMaxLimit", "25"}, {"KDT105/PosMinLimit", "-25"}}));
        bar = std::make_unique<MainStatusBar>();
        window = std::make_unique<QWidget>();
        OperateManager::instance()->setMainStatusBar(bar.get());
        // The listener goes to the stage as usual; the test keeps a copy, as a stage thread would.
        panel = std::make_unique<LogPanel>(window.get(),
                                           [this](std::shared_ptr<Travine::ITravineStageControlUIEvent> l) {
                                               if (l)
                                                   stageListener = l;
                                               Stage()->SetTravineStageControlUIEvent(std::move(l));
                                           });
        Travine::CStageControlMgr* mgr = Travine::CStageControlMgr::GetInstance();
        Travine::StageControlBase* driver = mgr->CreateStageControl();
        ASSERT_NE(driver, nullptr);
        driver->SetNotifyDelay(0);
        cache = mgr->GetStageControlInfoCache();
        QTRY_VERIFY_WITH_TIMEOUT(!cache->IsMoving(), 5000);
    }
    void TearDown() override {
        panel.reset();
        window.reset();
        OperateManager::instance()->setMainStatusBar(nullptr);
        bar.reset();
        KernelDialogTest::TearDown();
    }
    QString Notice() const { return bar->noticeLab->text(); }
    std::vector<std::string> Boxes() const { return prompts->messageBoxes(); }
    // A tip raised on a thread of the test through the listener the stage holds.
    void TipFromThread(const std::string& tip) {
        std::shared_ptr<Travine::ITravineStageControlUIEvent> listener = stageListener;
        std::thread([&] { listener->StageControlTipsEvent(tip); }).join();
        QCoreApplication::processEvents();
    }

    std::unique_ptr<MainStatusBar> bar;
    std::unique_ptr<QWidget> window;
    std::unique_ptr<LogPanel> panel;
    std::shared_ptr<Travine::ITravineStageControlUIEvent> stageListener;  // the one the stage holds
    Travine::CStageControlInfoCache* cache = nullptr;
};

TEST_F(LogPanelTest, AMoveBeyondTheLimitShowsTheTipInTheStatusBarAndABox) {
    EXPECT_EQ(window->windowTitle(), QStringLiteral("调试窗口"));
    EXPECT_FALSE(Stage()->StageControlMoveByCustomUI(30.0, 0.0));
    QCoreApplication::processEvents();
    EXPECT_EQ(Notice(), kBorder);
    EXPECT_EQ(Boxes(), std::vector<std::string>{"提示/工件台目标值越界"});
}

TEST_F(LogPanelTest, TipsFromAnotherThreadReachTheStatusBar) {
    const struct {
        const char* tip;
        const char* notice;
        bool box;
    } cases[] = {
        {"KDT105 error 5", "工件台参数错误", false},
        {"error: 工件台目标值越界", "工件台参数错误", false},
        {"Error: 工件台目标值越界", "Error: 工件台目标值越界", true},  // the search is case-sensitive
        {"工件台未打开", "工件台未打开", false},
    };
    for (const auto& c : cases) {
        const size_t boxes = Boxes().size();
        TipFromThread(c.tip);
        EXPECT_EQ(Notice(), QString::fromUtf8(c.notice)) << c.tip;
        EXPECT_EQ(Boxes().size(), boxes + (c.box ? 1 : 0)) << c.tip;
    }
    // Without a status bar the notice is dropped; the box still comes.
    OperateManager::instance()->setMainStatusBar(nullptr);
    TipFromThread("工件台目标值越界");
    EXPECT_EQ(Boxes().back(), "提示/工件台目标值越界");
}

TEST_F(LogPanelTest, AMoveReportsMovingThenStoppedAndTheNewCoordinates) {
    QSignalSpy moves(panel.get(), &LogPanel::sigStageControlMoveStateEvent);
    QSignalSpy coordinates(panel.get(), &LogPanel::sigStageControlUpdateCoordinateInfoEvent);
    ASSERT_TRUE(Stage()->StageControlMoveByCustomUI(0.005, 0.002));
    auto stoppedAt = [&]() -> int {
        for (int i = 0; i < moves.count(); ++i)
            if (!moves[i][0].toBool() && !moves[i][1].toBool()) return i;
        return -1;
    };
    QTRY_VERIFY_WITH_TIMEOUT(stoppedAt() >= 0, 10000);
    ASSERT_GE(moves.count(), 2);
    EXPECT_TRUE(moves[0][0].toBool());
    EXPECT_TRUE(moves[0][1].toBool());
    const int before = coordinates.count();
    QTRY_VERIFY_WITH_TIMEOUT(coordinates.count() > before, 10000);
}

// A failure shown in the status line goes once a later move succeeds; a move to where the stage
// stands is such a success (no tip of its own); a move that fails again keeps its own failure.
TEST_F(LogPanelTest, ALaterSuccessClearsAStageFailureFromTheStatusLine) {
    auto movedTo = [&](double x, double y) {
        const Travine::STRUCT_STAGE_STATE_INFO s = cache->GetStageStateInfo();
        return std::fabs(s.m_dbCurGX - x) < 1e-6 && std::fabs(s.m_dbCurGY - y) < 1e-6 && !cache->IsMoving();
    };
    TipFromThread("工件台未到达目标位置");
    ASSERT_EQ(Notice(), QStringLiteral("工件台未到达目标位置"));
    ASSERT_TRUE(Stage()->StageControlMoveByCustomUI(0.004, 0.001));
    QTRY_VERIFY_WITH_TIMEOUT(movedTo(0.004, 0.001), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(Notice(), QString(), 10000);

    TipFromThread("工件台未到达目标位置");
    ASSERT_TRUE(Stage()->StageControlMoveByCustomUI(0.004, 0.001));  // already there
    QTRY_COMPARE_WITH_TIMEOUT(Notice(), QString(), 10000);
    EXPECT_TRUE(Boxes().empty());

    // Another notice is not the stage's: it stays.
    bar->setNotice(QStringLiteral("网络断开"));
    ASSERT_TRUE(Stage()->StageControlMoveByCustomUI(0.004, 0.001));
    QCoreApplication::processEvents();
    EXPECT_EQ(Notice(), QStringLiteral("网络断开"));
}

TEST_F(LogPanelTest, EventsAfterThePanelIsGoneReachNobody) {
    std::shared_ptr<Travine::ITravineStageControlUIEvent> kernelCopy = stageListener;
    std::atomic<bool> stop{false};
    std::thread stageThread([&] {
        while (!stop.load()) {
            kernelCopy->StageControlMoveStateEvent(true, false);
            kernelCopy->StageControlUpdateCoordinateInfoEvent();
            kernelCopy->StageControlCommandEvent(" RECV:1,1");
        }
    });
    ASSERT_TRUE(Stage()->StageControlMoveByCustomUI(3.0, 3.0));
    panel.reset();
    stop = true;
    stageThread.join();
    EXPECT_EQ(Travine::CStageControlMgr::GetInstance()->CreateStageControl()->GetUIEvent(), nullptr);
    kernelCopy->StageControlTipsEvent("工件台目标值越界");
    Stage()->StopStageControl();  // its events come on this thread
    QTRY_VERIFY_WITH_TIMEOUT(!cache->IsMoving(), 10000);
    QCoreApplication::processEvents();
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(LogPanelTest, SavesAppendsAndRefusesWhatCannotBeOpened) {
    travine::test::TempDir dir{"logsave"};
    const QDir folder(QString::fromStdString(dir.dirText()));
    const QString existing = folder.filePath(QStringLiteral("kept.txt"));
    {
        QFile f(existing);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("earlier lines\n");
    }
    const QString created = folder.filePath(QStringLiteral("new.txt"));
    const QString missingParent = folder.filePath(QStringLiteral("nowhere/log.txt"));
    auto saveAs = [&](const QString& path) {
        prompts->answer([path](const PromptRequest& r) {
            if (r.kind == PromptKind::SaveFile) {
                EXPECT_EQ(r.caption, QStringLiteral("保存log文件"));
                EXPECT_EQ(r.filter, QStringLiteral("TEXT(*.txt)"));
                // The text is added to a file that exists: the dialog does not offer to replace it.
                EXPECT_TRUE(r.fileOptions.testFlag(QFileDialog::DontConfirmOverwrite));
                return path.isEmpty() ? PromptAnswer::Cancel() : PromptAnswer::File(path);
            }
            return PromptAnswer::Button(QMessageBox::Ok);
        });
        const size_t before = Boxes().size();
        QTest::mouseClick(Child<QPushButton>(panel.get(), "saveBtn"), Qt::LeftButton);
        const std::vector<std::string> boxes = Boxes();
        return std::vector<std::string>(boxes.begin() + long(before), boxes.end());
    };
    const std::vector<std::string> refused = {"错误/打开文件失败,数据保存失败 "};

    auto* text = Child<QTextEdit>(panel.get(), "logText");
    text->setPlainText(QStringLiteral("shown only"));
    QTest::mouseClick(Child<QPushButton>(panel.get(), "clearBtn"), Qt::LeftButton);
    EXPECT_TRUE(text->toPlainText().isEmpty());

    EXPECT_TRUE(saveAs(created).empty());
    ASSERT_TRUE(QFile::exists(created));
    EXPECT_EQ(QFileInfo(created).size(), 0);
    EXPECT_TRUE(saveAs(existing).empty());
    QFile kept(existing);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("earlier lines\n"));

    EXPECT_EQ(saveAs(QString()), refused);  // cancelled
    EXPECT_EQ(saveAs(folder.path()), std::vector<std::string>{"错误/打开文件失败,数据保存失败：同名文件夹已存在"});
    EXPECT_EQ(saveAs(missingParent), std::vector<std::string>{"错误/打开文件失败,数据保存失败：文件夹不存在"});
    EXPECT_FALSE(QFileInfo::exists(folder.filePath(QStringLiteral("nowhere"))));
}

// An append that does not fit on the disk is reported and leaves the file as it was; with room
// the same save appends the whole text.
TEST_F(LogPanelTest, AnAppendThatDoesNotFitIsReportedAndLeavesTheFile) {
    travine::test::TempDir dir{"logsave"};
    const QString path = QDir(QString::fromStdString(dir.dirText())).filePath(QStringLiteral("kept.txt"));
    const QByteArray earlier("earlier lines\n");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(earlier);
    }
    QString text;
    for (int i = 0; i < 200; ++i) text += QStringLiteral("第%1行 工件台移动\n").arg(i);
    panel->setLogText(text);
    prompts->answer([path](const PromptRequest& r) {
        return r.kind == PromptKind::SaveFile ? PromptAnswer::File(path) : PromptAnswer::Button(QMessageBox::Ok);
    });
    auto content = [&] {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
    };
    {
        travine::test::ScopedFileSizeLimit full(uint64_t(earlier.size()) + 100);
        QTest::mouseClick(Child<QPushButton>(panel.get(), "saveBtn"), Qt::LeftButton);
    }
    EXPECT_EQ(Boxes(), std::vector<std::string>{"错误/写入文件失败,数据保存失败：磁盘空间不足"});
    EXPECT_EQ(content(), earlier);

    QTest::mouseClick(Child<QPushButton>(panel.get(), "saveBtn"), Qt::LeftButton);
    EXPECT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(content(), earlier + text.toUtf8());
}

TEST_F(LogPanelTest, TheTextAreaKeepsAtMostAHundredBlocks) {
    auto* text = Child<QTextEdit>(panel.get(), "logText");
    for (int i = 0; i < 150; ++i) text->append(QString::number(i));
    EXPECT_EQ(text->document()->blockCount(), 100);
    EXPECT_TRUE(text->toPlainText().endsWith(QStringLiteral("149")));
}

}  // namespace
