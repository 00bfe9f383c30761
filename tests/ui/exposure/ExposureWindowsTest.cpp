// The exposure's progress window among the main window's others, as an operator meets them: on
// the started kernel with mockrig's slowed pattern generator, the boxes that open during a run
// (the stage panel's refusal, a save's result) show clear of the progress window and above it,
// and its stop button answers while they are up; a start with the last run's closing message
// still up gets a window of its own. Each box is shown as the prompt service would show it
// (PromptService::messageBox, modal as exec makes it), and clicks reach the windows through the
// window system's path, where a modal box blocks what it blocks. Runs offscreen, and under a
// real X server with a window manager (tests/ui/shell/RunUnderWindowManager.sh).
#include "ExposureUiTestHost.h"

#include "PeerHost.h"
#include "exposure/ExposureControl.h"
#include "exposure/ExposureLayerSelect.h"
#include "exposure_db/ExposureLayerDao.h"
#include "exposure/ExposureProgressWidget.h"
#include "exposure/ExposureSettingPanel.h"
#include "shell/InformationDialog.h"
#include "shell/OperateManager.h"
#include "shell/TravineMain.h"
#include "interface/StageControlInterface.h"
#include "stage/WorkTableControllPanel.h"
#include "jobs/TrvTaskEditInfoPanel.h"
#include "jobs/TrvTaskExecProgress.h"
#include "jobs/TrvTaskManagement.h"
#include "shell/FuncModuleMgr.h"
#include "shell/Menus.h"
#include "support/KernelRecords.h"
#include "support/SystemClick.h"
#include "support/UiHost.h"

#include <QAbstractSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QTimer>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QScreen>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace {

using namespace Travine;
using exposuretest::Child;

// Generous: a loaded machine may take seconds to map, frame and activate a window.
constexpr int kWaitMs = 30000;

using travine::test::PressCounter;
using travine::test::SystemClick;

class ExposureWindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        travine::test::EnsureUiApplication();
        // The program's own font, as its entry sets it.
        m_font = QApplication::font();
        QApplication::setFont(QFont(QStringLiteral("Microsoft YaHei UI"), 10, -1, false));
        travine::test::UiHostOptions options;
        options.keys = {{"ExposureInfo/OpenExposureModel", "1"}, {"Workstage/OpenWorkstageModel", "0"}};
        options.peerSpeedFactor = speedFactor;
        host = std::make_unique<travine::test::UiHost>(options);
        window = std::make_unique<TravineMain>();
        ASSERT_EQ(window->initCode(), 0) << host->kernelLog();
        window->showMaximized();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), kWaitMs));
        prompts.answer([this](const PromptRequest& r) {
            if (onPrompt) {
                if (auto answer = onPrompt(r)) return *answer;
            }
            if (r.kind == PromptKind::SaveFile) return PromptAnswer::Files(files);
            if (r.buttons & QMessageBox::Discard) return PromptAnswer::Button(QMessageBox::Discard);
            return PromptAnswer::Button(QMessageBox::Ok);
        });
        panel = window->findChild<ExposureSettingPanel*>();
        ASSERT_NE(panel, nullptr);
        relay = EventDispatch::instance();
    }
    void TearDown() override {
        onPrompt = nullptr;
        if (relay) {
            relay->StopExposure(false);
            EXPECT_TRUE(QTest::qWaitFor([] { return !CExposureControl::GetInstance()->IsExposureRunning(); }, kWaitMs));
        }
        if (window) window->close();
        window.reset();
        QApplication::closeAllWindows();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        travine::test::ForgetKernelRecordsOfTheCase();
        host.reset();
        QApplication::setFont(m_font);
    }
    void ChooseLayer(int layerId) {
        std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> layers;
        relay->GetExposureLayers(layers);
        relay->SetExposureOption(layerId);
    }
    // The window of the run just started, shown.
    ExposureProgressWidget* StartRun() {
        QTest::mouseClick(panel->controlExpBtn, Qt::LeftButton);
        ExposureProgressWidget* w = panel->progressWindow();
        EXPECT_NE(w, nullptr);
        if (w) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(w, kWaitMs));
        }
        return w;
    }
    // The box of a request shown as the service shows it, exposed; the case runs while it is up.
    void WhileBoxIsUp(const PromptRequest& r, ExposureProgressWidget* progress, const std::function<void()>& during) {
        std::unique_ptr<QMessageBox> box = PromptService::messageBox(r);
        box->setAttribute(Qt::WA_ShowModal, true);  // as exec() shows it
        box->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get(), kWaitMs)) << r.text.toStdString();
        // A window manager frames and places the box a moment after it maps.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !box->frameGeometry().intersects(progress->frameGeometry()); }, kWaitMs))
            << r.text.toStdString() << ": box " << box->frameGeometry().x() << "," << box->frameGeometry().y() << " "
            << box->frameGeometry().width() << "x" << box->frameGeometry().height() << " over the window "
            << progress->frameGeometry().x() << "," << progress->frameGeometry().y();
        EXPECT_TRUE(box->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) << r.text.toStdString();
        EXPECT_TRUE(box->isVisible());
        // The progress window takes clicks while the box is up: a press on its tip line arrives.
        auto* counter = new PressCounter(Child<QLabel>(progress, "labelTip"));
        SystemClick(Child<QLabel>(progress, "labelTip"));
        EXPECT_EQ(counter->presses, 1) << r.text.toStdString() << ": the box blocks the progress window";
        delete counter;
        // The main window stays blocked by its box.
        auto* mainPresses = new PressCounter(panel->controlExpBtn);
        SystemClick(panel->controlExpBtn);
        EXPECT_EQ(mainPresses->presses, 0) << r.text.toStdString() << ": the box lets the main window be used";
        delete mainPresses;
        during();
        box->done(QMessageBox::Ok);
    }

    QFont m_font;
    double speedFactor = 0.01;
    std::unique_ptr<travine::test::UiHost> host;
    std::unique_ptr<TravineMain> window;
    travine::test::PromptRecorder prompts;
    std::function<std::optional<PromptAnswer>(const PromptRequest&)> onPrompt;
    QStringList files;
    ExposureSettingPanel* panel = nullptr;
    EventDispatch* relay = nullptr;
};

// A slow layer runs; the stage panel's move is refused in a box, a drawing is saved and its
// result shown in a box: each opens clear of the progress window, which takes clicks meanwhile,
// and 停止曝光 pressed while the save's box is up stops the exposure: the kernel logs the stop and
// the generator begins no further packet (the one under way at the stop may end).
TEST_F(ExposureWindowsTest, BoxesDuringARunStayClearOfTheProgressWindowAndItsStopAnswers) {
    exposuretest::MakeLayer(7, 50, 3);
    ChooseLayer(7);
    QPointer<ExposureProgressWidget> progress = StartRun();
    ASSERT_FALSE(progress.isNull());
    ASSERT_TRUE(host->peers().waitForShapes(1, kWaitMs));

    QStringList seen;
    qint64 begunAtStop = -1;
    onPrompt = [&](const PromptRequest& r) -> std::optional<PromptAnswer> {
        if (r.kind != PromptKind::Message || !progress) return std::nullopt;
        seen << r.text;
        WhileBoxIsUp(r, progress, [&] {
            if (r.text != QStringLiteral("保存文件成功")) return;
            SystemClick(Child<QPushButton>(progress, "pushButtonStop"));
            host->peers().packetStagePlaces(&begunAtStop);
        });
        return PromptAnswer::Button(QMessageBox::Ok);
    };

    auto* stagePanel = window->findChild<WorkTableControllPanel*>();
    ASSERT_NE(stagePanel, nullptr);
    stagePanel->on_startBtn_clicked();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !seen.isEmpty(); }, kWaitMs));
    EXPECT_EQ(seen.back(), QString::fromUtf8(CTravineStageControlInterface::TIP_MOVE_REFUSED_EXPOSING));
    EXPECT_TRUE(CExposureControl::GetInstance()->IsExposureRunning()) << "the run ended before the save";

    window->newFile();
    files = {QString::fromStdString((host->folder().path() / "板.trv").string())};
    window->saveFile();
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.contains(QStringLiteral("保存文件成功")); }, kWaitMs))
        << seen.join('|').toStdString();
    ASSERT_GE(begunAtStop, 0);
    EXPECT_NE(host->kernelLog().find("CExposureControl::StopExposure!"), std::string::npos);
    ASSERT_TRUE(QTest::qWaitFor([] { return !CExposureControl::GetInstance()->IsExposureRunning(); }, kWaitMs));
    qint64 begun = 0;
    host->peers().packetStagePlaces(&begun);
    EXPECT_LE(begun, begunAtStop + 1) << "packets ran on after the stop";
    EXPECT_LT(begun, 9) << "the layer ran to its end";
    // The window stays for its closing message.
    ASSERT_FALSE(progress.isNull());
    EXPECT_TRUE(QTest::qWaitFor([&] { return progress && progress->findChild<InformationDialog*>(); }, kWaitMs));
}

// Windows opened during a run that their openers made application-modal (the mark-field
// creation panel, the line scan, the image adjustment, the task editor's dose calculator, the
// stage's position window) are modal to their own window only: each is up while the progress
// window takes a click, and 停止曝光, clicked through the window system with the last of them
// up, stops the exposure.
TEST_F(ExposureWindowsTest, WindowsOpenedDuringARunLeaveTheStopWorking) {
    exposuretest::MakeLayer(7, 50, 3);
    ChooseLayer(7);
    QPointer<ExposureProgressWidget> progress = StartRun();
    ASSERT_FALSE(progress.isNull());
    ASSERT_TRUE(host->peers().waitForShapes(1, kWaitMs));
    auto* editor = new TrvTaskEditInfoPanel(window.get());
    editor->setAttribute(Qt::WA_DeleteOnClose);
    const struct {
        const char* name;
        std::function<void()> open;
    } openers[] = {
        {"标记场组", [&] { window->findChild<MenuSignField*>()->groupSignField(); }},
        {"线扫描", [&] { window->findChild<MenuScan*>()->LineScanSign(); }},
        {"图像调整", [] { FuncModuleMgr::instance()->slotAdjustImage(); }},
        {"剂量计算", [&] { editor->on_btnCalculate_clicked(); }},
    };
    QList<QPointer<QWidget>> opened;
    for (const auto& o : openers) {
        SCOPED_TRACE(o.name);
        const QWidgetList before = QApplication::topLevelWidgets();
        o.open();
        QWidget* shown = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (!before.contains(w) && w->isVisible()) shown = w;
        ASSERT_NE(shown, nullptr) << "no window opened";
        opened << shown;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(shown, kWaitMs));
        EXPECT_NE(shown->windowModality(), Qt::ApplicationModal);
        auto* counter = new PressCounter(Child<QLabel>(progress, "labelTip"));
        SystemClick(Child<QLabel>(progress, "labelTip"));
        EXPECT_EQ(counter->presses, 1) << "the window blocks the progress window";
        delete counter;
    }
    ASSERT_TRUE(CExposureControl::GetInstance()->IsExposureRunning()) << "the run ended before the stop";
    SystemClick(Child<QPushButton>(progress, "pushButtonStop"));
    EXPECT_TRUE(QTest::qWaitFor([] { return !CExposureControl::GetInstance()->IsExposureRunning(); }, kWaitMs));
    EXPECT_NE(host->kernelLog().find("CExposureControl::StopExposure!"), std::string::npos);
    for (const QPointer<QWidget>& w : opened)
        if (w) w->close();
    if (editor) editor->close();
}

// The task manager and its 任务进度 are front windows: above the main window (stays on top), and
// a box over the main window (the stage panel's refusal) leaves 全部终止 and 任务进度's window usable.
TEST_F(ExposureWindowsTest, TheTaskWindowsStayUsableAboveTheMainWindow) {
    QMetaObject::invokeMethod(window.get(), "openTaskManager", Qt::DirectConnection);
    auto* manager = window->findChild<TrvTaskManagement*>();
    ASSERT_NE(manager, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(manager, kWaitMs));
    QMetaObject::invokeMethod(manager, "on_btnTaskShowProgress_clicked", Qt::DirectConnection);
    QWidget* taskProgress = manager->progressWindow();
    ASSERT_NE(taskProgress, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(taskProgress, kWaitMs));
    for (QWidget* w : {static_cast<QWidget*>(manager), taskProgress})
        EXPECT_TRUE(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) << w->windowTitle().toStdString();
    PromptRequest refusal;
    refusal.kind = PromptKind::Message;
    refusal.parent = window->findChild<WorkTableControllPanel*>();
    refusal.icon = QMessageBox::Information;
    refusal.title = QStringLiteral("提示");
    refusal.text = QString::fromUtf8(CTravineStageControlInterface::TIP_MOVE_REFUSED_EXPOSING);
    refusal.buttons = QMessageBox::Ok;
    std::unique_ptr<QMessageBox> box = PromptService::messageBox(refusal);
    box->setAttribute(Qt::WA_ShowModal, true);  // as exec() shows it
    box->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get(), kWaitMs));
    auto* stopAll = manager->findChild<QPushButton*>("btnStopAll");
    ASSERT_NE(stopAll, nullptr);
    auto* presses = new PressCounter(stopAll);
    SystemClick(stopAll);
    EXPECT_EQ(presses->presses, 1) << "the box over the main window blocks 全部终止";
    delete presses;
    auto* mainPresses = new PressCounter(panel->controlExpBtn);
    SystemClick(panel->controlExpBtn);
    EXPECT_EQ(mainPresses->presses, 0) << "the box lets the main window be used";
    delete mainPresses;
    box->done(QMessageBox::Ok);
}

class ExposureWindowsQuickTest : public ExposureWindowsTest {
protected:
    void SetUp() override {
        speedFactor = 20.0;
        ExposureWindowsTest::SetUp();
    }
};

// The last run's "曝光结束" is still up when the next start comes: the start gets a new window
// (bar at 0, its own counters), the old window and its message go, and nothing of the old run
// closes the new window, which follows its run to its own end.
TEST_F(ExposureWindowsQuickTest, AStartWithTheLastEndBoxUpGetsANewWindowTheOldBoxCannotClose) {
    exposuretest::MakeLayer(3, 2, 2);
    ChooseLayer(3);
    QPointer<ExposureProgressWidget> first = StartRun();
    ASSERT_FALSE(first.isNull());
    ASSERT_TRUE(QTest::qWaitFor([&] { return first && first->findChild<InformationDialog*>(); }, kWaitMs));
    QPointer<InformationDialog> oldBox = first->findChild<InformationDialog*>();
    EXPECT_EQ(oldBox->label->text(), "曝光结束");
    EXPECT_EQ(Child<QProgressBar>(first, "progressBar")->value(), 100);
    ASSERT_TRUE(QTest::qWaitFor([] { return !CExposureControl::GetInstance()->IsExposureRunning(); }, kWaitMs));

    // As the click leaves it, before any event of the new job came.
    QTest::mouseClick(panel->controlExpBtn, Qt::LeftButton);
    QPointer<ExposureProgressWidget> second = panel->progressWindow();
    ASSERT_FALSE(second.isNull());
    EXPECT_NE(second.data(), first.data());
    EXPECT_EQ(Child<QProgressBar>(second, "progressBar")->value(), 0);
    EXPECT_EQ(Child<QLabel>(second, "labelTX")->text(), "0/0");
    EXPECT_TRUE(second->findChildren<InformationDialog*>().isEmpty());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(second, kWaitMs));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull()) << "the ended run's window stays";
    if (oldBox) QTest::mouseClick(oldBox->pushButton, Qt::LeftButton);  // the operator's late OK
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(oldBox.isNull());
    ASSERT_FALSE(second.isNull()) << "the old box closed the running job's window";
    EXPECT_EQ(panel->progressWindow(), second.data());
    EXPECT_TRUE(second->isVisible());
    EXPECT_TRUE(Child<QPushButton>(second, "pushButtonStop")->isVisible());

    ASSERT_TRUE(QTest::qWaitFor([&] { return second && second->findChild<InformationDialog*>(); }, kWaitMs));
    EXPECT_EQ(second->findChild<InformationDialog*>()->label->text(), "曝光结束");
    EXPECT_EQ(panel->progressWindow(), second.data());
}

// With the program's font on an operator's screen (1280 x 880 under the window manager) the
// exposure panel's value boxes, labels and buttons and the layer selection's names and times
// show whole: each is as large as its text needs and lies inside its window.
TEST_F(ExposureWindowsQuickTest, PanelValuesAndLayerNamesShowWhole) {
    const auto expectWhole = [](QWidget* w, QWidget* window, const char* what) {
        const QRect inWindow(w->mapTo(window, QPoint(0, 0)), w->size());
        const QString name = w->objectName().isEmpty() ? w->property("text").toString() : w->objectName();
        EXPECT_GE(w->width(), w->sizeHint().width()) << what << " " << name.toStdString();
        EXPECT_GE(w->height(), w->minimumSizeHint().height()) << what << " " << name.toStdString();
        EXPECT_TRUE(window->rect().contains(inWindow)) << what << " " << name.toStdString() << " outside its window";
    };
    for (QGroupBox* group : panel->findChildren<QGroupBox*>())
        if (group->layout()) group->layout()->activate();
    for (QWidget* w : panel->findChildren<QWidget*>()) {
        if (qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QLabel*>(w) || qobject_cast<QCheckBox*>(w) ||
            qobject_cast<QPushButton*>(w))
            expectWhole(w, panel, "panel");
    }
    // Group boxes do not overlap one another.
    const QList<QGroupBox*> groups = panel->findChildren<QGroupBox*>();
    for (int i = 0; i < groups.size(); ++i)
        for (int j = i + 1; j < groups.size(); ++j)
            EXPECT_FALSE(groups[i]->geometry().intersects(groups[j]->geometry()))
                << groups[i]->objectName().toStdString() << " and " << groups[j]->objectName().toStdString();

    exposuretest::MakeLayer(3, 1);
    Travine::ExposureLayerTable layer;
    layer.layerId = 4;
    layer.layerName = "TOP_CELL_OF_THE_WAFER_LAYOUTL12";
    layer.updateTime = uint64_t(QDateTime(QDate(2026, 12, 26), QTime(23, 59, 58)).toMSecsSinceEpoch());
    ASSERT_TRUE(Travine::ExposureLayerDao::GetInstance()->Insert(layer));
    panel->on_pushButtonExposureLayer_clicked();
    auto* select = panel->findChild<ExposureLayerSelect*>();
    ASSERT_NE(select, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(select, kWaitMs));
    auto* list = Child<QListWidget>(select, "listWidget");
    ASSERT_EQ(list->count(), 2);
    for (int row = 0; row < list->count(); ++row) {
        QWidget* item = list->itemWidget(list->item(row));
        ASSERT_NE(item, nullptr);
        for (const char* name : {"labelName", "labelTime"}) {
            auto* label = Child<QLabel>(item, name);
            EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text())) << label->text().toStdString();
            EXPECT_GE(label->height(), label->fontMetrics().height()) << label->text().toStdString();
            // Inside the list's visible part.
            const QRect inList(label->mapTo(list->viewport(), QPoint(0, 0)), label->size());
            EXPECT_TRUE(list->viewport()->rect().contains(inList)) << label->text().toStdString();
        }
    }
    EXPECT_LE(select->frameGeometry().width(), select->screen()->availableGeometry().width());
    select->close();
}

// Run for real (under the window manager only: without a screen the service runs no dialog): a
// save dialog opened while a progress window is up, and the question whether to replace the
// file chosen, open clear of the window and leave it usable; Yes gives the file.
TEST_F(ExposureWindowsQuickTest, ARealSaveDialogAndItsReplaceQuestionLeaveTheProgressWindowUsable) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "a real dialog needs a screen";
    // As the exposure panel opens it.
    QPointer<ExposureProgressWidget> progress = new ExposureProgressWidget(false, nullptr);
    progress->setWindowModality(Qt::WindowModal);
    progress->setAttribute(Qt::WA_DeleteOnClose);
    progress->setWindowFlags(progress->windowFlags() | Qt::WindowStaysOnTopHint);
    progress->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(progress, kWaitMs));
    const QString existing = QString::fromStdString((host->folder().path() / "old.trv").string());
    {
        QFile file(existing);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    QStringList steps;
    int ticks = 0;
    // Each modal window once it stands clear of the progress window: the progress window takes
    // a click, then the dialog is answered.
    const auto standsClear = [&](QWidget* modal) {
        return modal->isVisible() && !modal->frameGeometry().intersects(progress->frameGeometry());
    };
    const auto progressTakesAClick = [&] {
        auto* counter = new PressCounter(Child<QLabel>(progress, "labelTip"));
        SystemClick(Child<QLabel>(progress, "labelTip"));
        const bool took = counter->presses == 1;
        delete counter;
        return took;
    };
    QTimer driver;
    driver.setInterval(50);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        if (++ticks > kWaitMs / 50) {
            QWidget* m = QApplication::activeModalWidget();
            ADD_FAILURE() << "no dialog stood clear of the progress window; steps " << steps.join(' ').toStdString()
                          << (m ? m->metaObject()->className() : "no modal") << " "
                          << (m ? QStringLiteral("%1,%2 %3x%4 visible %5").arg(m->frameGeometry().x()).arg(m->frameGeometry().y()).arg(m->frameGeometry().width()).arg(m->frameGeometry().height()).arg(m->isVisible()).toStdString() : "")
                          << " progress " << progress->frameGeometry().x() << "," << progress->frameGeometry().y() << " " << progress->frameGeometry().width() << "x" << progress->frameGeometry().height();
            if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
            return;
        }
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !standsClear(modal)) return;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            if (steps.contains("question")) return;
            steps << "question";
            EXPECT_TRUE(box->text().contains(QStringLiteral("old.trv"))) << box->text().toStdString();
            EXPECT_TRUE(progressTakesAClick()) << "the question blocks the progress window";
            box->done(QMessageBox::Yes);
        } else if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            if (steps.contains("dialog")) return;
            steps << "dialog";
            // The file name's completion list, a popup, would take the first click wherever it lands.
            if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
            EXPECT_TRUE(progressTakesAClick()) << "the save dialog blocks the progress window";
            // The operator types the name of the file that exists.
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(name, nullptr);
            name->setText(QStringLiteral("old.trv"));
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        }
    });
    driver.start();
    ScopedPromptHandler realDialogs{PromptService::Handler()};
    const QString chosen = PromptService::instance().saveFileName(window.get(), QStringLiteral("保存trv文件"),
                                                                  QString::fromStdString(host->folder().dirText()),
                                                                  QStringLiteral("TRV(*.trv)"));
    driver.stop();
    EXPECT_EQ(chosen, existing);
    EXPECT_EQ(steps, (QStringList{"dialog", "question"}));
    progress->close();
}

}  // namespace
