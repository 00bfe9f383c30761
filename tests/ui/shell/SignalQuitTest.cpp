// The signals that end the program (a closed terminal's SIGHUP, SIGQUIT, SIGTERM, SIGINT) end it
// as its close button does: edited layouts are asked about first, and a running exposure is
// stopped, its stop frame reaching the pattern generator, before the kernel goes. Each case
// raises the signal in its own process (CTest runs every case alone), where the program's
// handler is installed.
#include "DrawCommandsFixture.h"

#include "PeerHost.h"
#include "exposure/ExposureControl.h"
#include "interface/ExposureInterface.h"
#include "ui/exposure/ExposureUiTestHost.h"
#include "shell/TravineApp.h"

#include <csignal>

namespace {

using drawtest::DrawCommandsTest;
using drawtest::kWaitMs;

constexpr int kSignals[] = {SIGHUP, SIGQUIT, SIGTERM, SIGINT};

bool IsSaveQuestion(const PromptRequest& r) { return r.kind == PromptKind::Message && (r.buttons & QMessageBox::Discard); }

TEST_F(DrawCommandsTest, EverySignalThatEndsTheProgramAsksAboutEditedLayoutsFirst)
{
    CloseOnSignals closer(window.get());
    ASSERT_TRUE(closer.ok());
    for (int signal : kSignals) {
        SCOPED_TRACE(signal);
        window->show();
        CellTabWidget* canvas = newDrawing();
        ASSERT_NE(canvas, nullptr);
        rectangle(canvas, {100, 100}, {160, 150});
        ASSERT_TRUE(mgr->hasUnsavedEdits(canvas->documentId()));

        // Cancelled: the program and its drawing stay.
        QMessageBox::StandardButton answer = QMessageBox::Cancel;
        int questions = 0;
        onPrompt = [&](const PromptRequest& r) -> std::optional<PromptAnswer> {
            if (!IsSaveQuestion(r)) return std::nullopt;
            ++questions;
            return PromptAnswer::Button(answer);
        };
        ASSERT_EQ(::raise(signal), 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return questions == 1; }, kWaitMs)) << "no question about the edits";
        QCoreApplication::processEvents();
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(mgr->objects().size(), 1u);

        // Discarded: the window closes.
        answer = QMessageBox::Discard;
        ASSERT_EQ(::raise(signal), 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, kWaitMs)) << "the window stayed";
        EXPECT_EQ(questions, 2);
        EXPECT_TRUE(mgr->objects().empty());
        onPrompt = nullptr;
    }
}

// The main window on a slowed pattern generator, one main field of 2 x 2 sub fields of 50
// rectangles each: seconds of drawing.
class SignalDuringExposureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        travine::test::EnsureUiApplication();
        travine::test::UiHostOptions options;
        options.peerSpeedFactor = 0.01;
        options.keys = {{"ExposureInfo/OpenExposureModel", "1"}, {"Workstage/OpenWorkstageModel", "0"}};
        host = std::make_unique<travine::test::UiHost>(options);
        prompts.answer([](const PromptRequest&) { return PromptAnswer::Button(QMessageBox::Ok); });
        window = std::make_unique<TravineMain>();
        ASSERT_EQ(window->initCode(), 0) << host->kernelLog();
        window->show();
        exposuretest::MakeLayer(7, 50, 2);  // 4 sub fields, each one block
    }
    void TearDown() override
    {
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        travine::test::ForgetKernelRecordsOfTheCase();
        host.reset();
    }
    long LogCount(const char* fragment) const
    {
        long n = 0;
        for (const QString& line : host->peers().logLines()) n += line.contains(QLatin1String(fragment));
        return n;
    }
    std::unique_ptr<travine::test::UiHost> host;
    travine::test::PromptRecorder prompts;
    std::unique_ptr<TravineMain> window;
};

TEST_F(SignalDuringExposureTest, AHangUpMidExposureStopsItBeforeTheProgramEnds)
{
    using Travine::CTravineExposureInterface;
    CloseOnSignals closer(window.get());
    ASSERT_TRUE(closer.ok());
    CTravineExposureInterface* exposure = CTravineExposureInterface::GetInstance();
    std::vector<Travine::STRUCT_EXPOSURE_LAYER_UI_INFO> layers;
    exposure->GetExposureLayers(&layers);  // the layer items, read from the database
    exposure->SetExposureOption(7);
    ASSERT_TRUE(exposure->SingleFieldExposure()) << host->kernelLog();
    ASSERT_TRUE(host->peers().waitForShapes(1, kWaitMs));
    // The start-up's closing frame and the first sub field's have arrived.
    ASSERT_TRUE(QTest::qWaitFor([&] { return LogCount("sub=0XA020") >= 2; }, kWaitMs));
    const long closingBefore = LogCount("sub=0XA020");

    ASSERT_EQ(::raise(SIGHUP), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, kWaitMs)) << "the window stayed";
    window.reset();  // the kernel goes with the window

    const std::string log = host->kernelLog();
    EXPECT_NE(log.find("CExposureControl::StopExposure!"), std::string::npos) << log;
    EXPECT_EQ(log.find("Frames Still Queued"), std::string::npos) << log;
    // The stop frame reached the pattern generator before the link closed, and the blocks of
    // the sub fields after the stop never did.
    EXPECT_TRUE(host->peers().waitForLog(QStringLiteral("TRV client disconnected"), kWaitMs));
    EXPECT_GT(LogCount("sub=0XA020"), closingBefore);
    EXPECT_LT(LogCount("sub=0XA021"), 4);
}

}  // namespace
