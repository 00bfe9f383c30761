// Exposures run from the settings panel on mockrig's pattern generator (network on, stage off):
// a layer chosen in the layer selection and exposed to the end, and a slow one stopped midway.
// What the progress window shows is read when each kernel event has reached it.
#include "ExposureUiTestHost.h"

#include "PeerHost.h"
#include "editor/EntityOperationMgr.h"
#include "entity/EntityHandleCounter.h"
#include "exposure/ExposureControl.h"
#include "exposure/ExposureTimeCompute.h"
#include "interface/EntityOperationInterface.h"
#include "shell/OperateManager.h"
#include "exposure/ExposureLayerSelect.h"
#include "exposure/ExposureSettingPanel.h"
#include "shell/InformationDialog.h"

#include <QLabel>
#include <QListWidget>
#include <QPolygonF>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <set>
#include <tuple>

namespace {

using namespace Travine;
using exposuretest::Child;

class ExposureRunTest : public exposuretest::KernelDialogTest {
protected:
    void Start(double peerSpeedFactor) {
        StartKernel({{"ExposureInfo/OpenExposureModel", "1"}, {"Workstage/OpenWorkstageModel", "0"}},
                    peerSpeedFactor);
        ASSERT_FALSE(HasFatalFailure());
        panel = std::make_unique<ExposureSettingPanel>();
        panel->show();
        // Queued after the panel's own slots: each event has reached the window when these run.
        QObject::connect(
            panel.get(), &ExposureSettingPanel::sigExposureProgressEvent, panel.get(),
            [this] {
                if (ExposureProgressWidget* w = panel->progressWindow()) {
                    tx << Child<QLabel>(w, "labelTX")->text();
                    elements << Child<QLabel>(w, "labelElement")->text();
                }
            },
            Qt::QueuedConnection);
        QObject::connect(
            panel.get(), &ExposureSettingPanel::sigExposureTipEvent, panel.get(),
            [this](const QString& tip) {
                ExposureProgressWidget* w = panel->progressWindow();
                tips << tip + "|" + (w ? Child<QLabel>(w, "labelTip")->text() : QStringLiteral("-"));
                if (ExposureProgressWidget::isExposureEndTip(tip))
                    closingAtEnd.push_back(w && w->findChild<InformationDialog*>());
            },
            Qt::QueuedConnection);
    }
    void TearDown() override {
        if (relay) {
            relay->StopExposure(false);
            EXPECT_TRUE(QTest::qWaitFor([] { return !CExposureControl::GetInstance()->IsExposureRunning(); }, 20000))
                << "waited for the stopped exposure to end";
        }
        panel.reset();
        KernelDialogTest::TearDown();
    }
    // The closing message in the window, once it came.
    static InformationDialog* ClosingBox(ExposureProgressWidget* w, int timeoutMs = 30000) {
        InformationDialog* box = nullptr;
        (void)QTest::qWaitFor(  // the callers check for the box
            [&] {
                box = w ? w->findChild<InformationDialog*>() : nullptr;
                return box != nullptr;
            },
            timeoutMs);
        return box;
    }
    // Every exposed figure differs from the others in kind or place.
    int DistinctShapes() const {
        std::set<std::tuple<int, double, double, double, double>> seen;
        for (const mockrig::ExposureShape& s : host->peers().exposedShapes()) {
            const QRectF r = s.mosaicRect.isValid() ? s.mosaicRect : QPolygonF(s.mosaicPoints).boundingRect();
            seen.insert({s.kind, r.x(), r.y(), r.width(), r.height()});
        }
        return int(seen.size());
    }
    static bool Idle() {
        return QTest::qWaitFor([] { return !CExposureControl::GetInstance()->IsExposureRunning(); }, 20000);
    }

    std::unique_ptr<ExposureSettingPanel> panel;
    QStringList tx, elements, tips;
    std::vector<bool> closingAtEnd;  // at each end tip: the window holds its closing box
};

TEST_F(ExposureRunTest, AChosenLayerRunsToTheEndInOneWindowAndTheNextStartOpensANewOne) {
    Start(20.0);
    exposuretest::MakeLayer(1, 1);
    // 2 x 2 sub fields holding every record kind; the generator skips the unknown one.
    const int rows = int(travine::test::WriteExposureLayer(3, 1, [](int, int) { return travine::test::EveryRecordKind(); }));
    const int drawable = rows - 4;

    QTest::mouseClick(panel->pushButtonExposureLayer, Qt::LeftButton);
    auto* select = panel->findChild<ExposureLayerSelect*>();
    ASSERT_NE(select, nullptr);
    auto* list = Child<QListWidget>(select, "listWidget");
    ASSERT_EQ(list->count(), 2);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(1)).center());
    QTest::mouseClick(Child<QPushButton>(select, "pushButtonConfirm"), Qt::LeftButton);
    EXPECT_EQ(CExposureControl::GetInstance()->GetExposureControlInfo().GetSelectLayerId(), 3);

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        host->peers().clearExposedShapes();
        tx.clear();
        elements.clear();
        tips.clear();
        QTest::mouseClick(panel->controlExpBtn, Qt::LeftButton);
        QPointer<ExposureProgressWidget> window = panel->progressWindow();
        ASSERT_FALSE(window.isNull());
        EXPECT_EQ(window->windowModality(), Qt::WindowModal);
        EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_TRUE(window->isVisible());

        QPointer<InformationDialog> box = ClosingBox(window);
        ASSERT_FALSE(box.isNull()) << tips.join(' ').toStdString();
        EXPECT_EQ(box->label->text(), "曝光结束");
        EXPECT_TRUE(tips.contains("曝光开始|曝光开始")) << tips.join(' ').toStdString();
        ASSERT_FALSE(tx.isEmpty());
        EXPECT_EQ(tx.back(), "4/4");
        EXPECT_TRUE(tx.contains("1/4")) << tx.join(' ').toStdString();
        ASSERT_FALSE(elements.isEmpty());
        for (const QString& e : elements) {
            const QStringList parts = e.split('/');
            ASSERT_EQ(parts.size(), 2) << e.toStdString();
            EXPECT_LE(parts[0].toInt(), parts[1].toInt()) << e.toStdString();
            EXPECT_LE(parts[1].toInt(), rows) << e.toStdString();
        }
        ASSERT_TRUE(Idle());
        ASSERT_TRUE(host->peers().waitForShapes(drawable, 20000));
        EXPECT_EQ(int(host->peers().exposedShapes().size()), drawable);
        EXPECT_EQ(DistinctShapes(), drawable);

        // OK closes the message and the window; the panel forgets the window.
        QTest::mouseClick(box->pushButton, Qt::LeftButton);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(box.isNull());
        EXPECT_TRUE(window.isNull());
        EXPECT_EQ(panel->progressWindow(), nullptr);
    }
    EXPECT_TRUE(Prompts().empty());
}

// A multi-field start of two layers whose tips reach the panel (one job per layer, each field
// released as the overlay workflow would): the first layer's end is a tip in the window, which
// follows the start until the second layer's end brings its box.
TEST_F(ExposureRunTest, AStartOfTwoLayersEndsItsWindowAfterTheLast) {
    Start(20.0);
    exposuretest::MakeLayer(1, 1);
    exposuretest::MakeLayer(3, 1);
    std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> layers;
    relay->GetExposureLayers(layers);
    ASSERT_EQ(layers.size(), 2u);
    for (STRUCT_EXPOSURE_LAYER_UI_INFO& layer : layers) layer.m_bSelect = true;
    relay->SetExposureLayers(layers);

    QTimer release;
    QObject::connect(&release, &QTimer::timeout, [this] {
        if (CExposureControl::GetInstance()->IsWaitingForField()) relay->ResetExposureFlag(false);
    });
    release.start(10);
    ASSERT_TRUE(relay->MultipleFieldExposure(false));
    ASSERT_TRUE(QTest::qWaitFor([&] { return closingAtEnd.size() == 2; }, 30000)) << tips.join(' ').toStdString();
    ASSERT_TRUE(Idle());
    QCoreApplication::processEvents();
    EXPECT_EQ(closingAtEnd, (std::vector<bool>{false, true})) << tips.join(' ').toStdString();
    QPointer<ExposureProgressWidget> window = panel->progressWindow();
    ASSERT_FALSE(window.isNull());
    EXPECT_EQ(window->findChildren<InformationDialog*>().size(), 1);
    EXPECT_TRUE(Prompts().empty());
}

// A slow layer: the window closed through its frame comes back application-modal with the next
// progress event; a second start puts the kernel's refusal into it; its stop button ends the job
// with "曝光停止", whose OK closes both.
TEST_F(ExposureRunTest, AStoppedRunEndsInTheStopMessageAndAStartWhileRunningIsRefusedInTheWindow) {
    Start(0.01);
    exposuretest::MakeLayer(7, 50, 2);
    std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> layers;
    relay->GetExposureLayers(layers);
    relay->SetExposureOption(7);

    QTest::mouseClick(panel->controlExpBtn, Qt::LeftButton);
    QPointer<ExposureProgressWidget> first = panel->progressWindow();
    ASSERT_FALSE(first.isNull());
    ASSERT_TRUE(host->peers().waitForShapes(1, 20000));
    first->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(first.isNull());
    EXPECT_EQ(panel->progressWindow(), nullptr);

    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->progressWindow() != nullptr; }, 20000));
    QPointer<ExposureProgressWidget> window = panel->progressWindow();
    EXPECT_EQ(window->windowModality(), Qt::WindowModal);

    QTest::mouseClick(panel->controlExpBtn, Qt::LeftButton);
    auto* tip = Child<QLabel>(window, "labelTip");
    EXPECT_TRUE(QTest::qWaitFor([&] { return tip->text() == "已开始曝光,请等待曝光结束"; }, 20000))
        << tip->text().toStdString();
    EXPECT_EQ(panel->progressWindow(), window.data());
    EXPECT_TRUE(Prompts().empty());

    QTest::mouseClick(Child<QPushButton>(window, "pushButtonStop"), Qt::LeftButton);
    QPointer<InformationDialog> box = ClosingBox(window);
    ASSERT_FALSE(box.isNull()) << tips.join(' ').toStdString();
    EXPECT_EQ(box->label->text(), "曝光停止");
    ASSERT_TRUE(Idle());
    EXPECT_LT(int(host->peers().exposedShapes().size()), 200);
    QTest::mouseClick(box->pushButton, Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(panel->progressWindow(), nullptr);
}

// Drawn, converted and exposed as an operator does it: the conversion writes the statistics the
// estimate reads, so the freshly converted layer has an estimate above 0 and the progress bar
// follows the exposure's elapsed time.
TEST_F(ExposureRunTest, AFreshlyConvertedLayerHasAnEstimateAndItsProgressBarMoves) {
    Start(0.01);
    auto* facade = Travine::CTravineEntityOperationInterface::GetInstance();
    const uint32_t doc = facade->CreateEntityOperationObject();
    uint32_t cell = 0;
    std::string cellName;
    ASSERT_TRUE(facade->CreateCell(doc, cell, cellName));
    auto data = Travine::CEntityOperationMgr::GetInstance()->GetEntityOperationObject(doc)->GetEntityDataMgr();
    for (int k = 0; k < 1000; ++k) {
        const double x = 1000.0 + (k % 40) * 4000.0, y = 1000.0 + (k / 40) * 4000.0;
        auto rect = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(x, y), STRUCT_POINT2D(x + 2000, y + 2000), 4);
        rect->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        rect->LayerID = 4;
        ASSERT_TRUE(data->AddEntityToCell(cell, std::move(rect)));
    }
    QSignalSpy stored(OperateManager::instance(), &OperateManager::sigGraphic2DatabaseResultEvent);
    ASSERT_TRUE(facade->SetGeomSegConvertParam(int32_t(doc), int32_t(cell)));
    ASSERT_TRUE(stored.wait(30000) || stored.size() > 0) << host->kernelLog();
    std::string names;
    ASSERT_TRUE(facade->GetEDFLayerName(doc, cell, names));
    ASSERT_TRUE(facade->SetEDFSelectLayer(doc, cell, R"({"Data":{"LayerArray":[{"LayerID":4}]}})"));
    QSignalSpy converted(OperateManager::instance(), &OperateManager::sigCloseExportEDFPanel);
    ASSERT_TRUE(facade->TRV2EDF(doc, cell));
    ASSERT_TRUE(converted.wait(30000) || converted.size() > 0) << host->kernelLog();
    ASSERT_TRUE(facade->GetLastEDFTaskResult().IsGood()) << facade->GetLastEDFTaskResult().Summary();

    std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> layers;
    relay->GetExposureLayers(layers);  // read again from the database
    ASSERT_EQ(layers.size(), 1u);
    relay->SetExposureOption(layers[0].m_iLayerID);
    const ExposureTimeEstimate estimate = ExposureTimeCompute::computeExposureTime();
    // Above 2 s whenever there is a shape (one block of transfer alone takes 2.02 s).
    ASSERT_GT(estimate.totalTime, 2.0);
    EXPECT_EQ(estimate.shapeCount, 1000);

    QTest::mouseClick(panel->controlExpBtn, Qt::LeftButton);
    QPointer<ExposureProgressWidget> window = panel->progressWindow();
    ASSERT_FALSE(window.isNull());
    // While the slowed generator still draws, the bar shows the sub fields sent, short of 100.
    auto* bar = Child<QProgressBar>(window, "progressBar");
    EXPECT_TRUE(CExposureControl::GetInstance()->IsExposureRunning());
    EXPECT_LT(bar->value(), 100);
    QTest::mouseClick(Child<QPushButton>(window, "pushButtonStop"), Qt::LeftButton);
    QPointer<InformationDialog> box = ClosingBox(window);
    ASSERT_FALSE(box.isNull()) << tips.join(' ').toStdString();
    ASSERT_TRUE(Idle());
    QTest::mouseClick(box->pushButton, Qt::LeftButton);
    facade->DestroyEntityOperationObject(doc, false);
}

}  // namespace
