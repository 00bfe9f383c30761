// The arbitrary-curve form: curve files of every shape loaded through the open dialog, the
// rendered preview, and the frame reports of a real exposure on the started kernel, answered by
// mockrig's pattern generator or by a scripted peer that can answer a frame with a failure.
#include "ExposureUiTestHost.h"

#include "PGTestPeer.h"
#include "PeerHost.h"
#include "exposure/ArbtraForm.h"
#include "exposure/PGFrame.h"
#include "shell/MarkFileManage.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

using namespace Travine;
using exposuretest::Child;
using travine::test::PromptRecorder;
using travine::test::TempDir;

// Drives the curve form through its two buttons and reads the result back from its bottom label,
// its preview pixmap and its counters. One fixture needs no kernel: it writes a text file, lets
// the prompt recorder answer the open dialog with that path, and checks how the text was split
// into frames of up to 900 points. The other starts the kernel, so a click on send goes out to a
// pattern generator and the answers come back as frame reports that repaint the preview. Those
// reports start on another thread, so tests wait for them with an event loop running, for at most
// the 20000 ms below.
constexpr int kWaitMs = 20000;

// Points on one beam row (y), x stepping from the left, count of them.
std::string Row(int y, int count, int x0 = -30000, int step = 30)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += std::to_string(x0 + i * step) + " " + std::to_string(y) + " 7\n";
    return text;
}

// Three frames that the preview shows apart: 900 points on a low row, 900 on the middle row and
// one point high up to the right.
std::string ThreeFrameCurve()
{
    return "arbitrary curve\nx y t\n------------\n" + Row(-20000, 900) + Row(0, 900) + "20000 20000 3\n";
}

QString BottomText(ArbtraForm* form) { return Child<QLabel>(form, "lblBottom")->text(); }

// Coordinates are truncated to whole pixels, so the point must map inside the 512 x 512 pixmap. A
// point on the far edge maps to 512, which is already outside the image.
QColor PixelAt(ArbtraForm* form, const ArbtraForm::PreviewPoint& p)
{
    return Child<QLabel>(form, "lblImg")->pixmap().toImage().pixelColor(int(p.x), int(p.y));
}

// Whether every point of a frame shows in the colour.
bool FrameIs(ArbtraForm* form, int index, const QColor& colour)
{
    for (const auto& p : form->frames()[size_t(index)])
        if (PixelAt(form, p) != colour)
            return false;
    return true;
}

// A form as the operation manager opens it: no parent, deleted on close, shown.
QPointer<ArbtraForm> OpenForm()
{
    QPointer<ArbtraForm> form = new ArbtraForm(nullptr);
    form->setAttribute(Qt::WA_DeleteOnClose);
    form->setWindowModality(Qt::ApplicationModal);
    form->show();
    return form;
}

// ---- files, without a kernel ----

class ArbtraFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        travine::test::EnsureUiApplication();
        // The answer reads nextFile when the dialog is asked for, so a test sets the path just
        // before it clicks. An empty path stands for a cancelled dialog.
        prompts.answer([this](const PromptRequest& r) {
            if (r.kind == PromptKind::OpenFile)
                return PromptAnswer::File(nextFile);
            return PromptAnswer::Button(QMessageBox::Ok);
        });
        form = OpenForm();
    }
    void TearDown() override
    {
        if (form)
            form->close();
        // Delivers the deferred delete now, so the form is gone before the prompt recorder and the
        // temporary folder are destroyed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // The click returns after the load has ended, although the form processes events on the way,
    // so callers can check the result at once.
    void Load(const std::string& name, const std::string& text)
    {
        nextFile = QString::fromStdString(dir.writeFile(name, text).string());
        Child<QPushButton>(form, "btnOpenArbtraFile")->click();
    }
    std::vector<size_t> FrameSizes() const
    {
        std::vector<size_t> sizes;
        for (const auto& f : form->frames())
            sizes.push_back(f.size());
        return sizes;
    }

    TempDir dir{"arbtra"};
    PromptRecorder prompts;
    QString nextFile;
    QPointer<ArbtraForm> form;
};

TEST_F(ArbtraFiles, FormShowsItsTextsAndAnEmptyStart)
{
    EXPECT_EQ(form->windowTitle(), "任意曲线曝光");
    EXPECT_EQ(form->size(), QSize(538, 584));
    EXPECT_EQ(Child<QLabel>(form, "lblImg")->size(), QSize(512, 512));
    EXPECT_EQ(Child<QPushButton>(form, "btnOpenArbtraFile")->text(), "打开文件");
    EXPECT_EQ(Child<QPushButton>(form, "btnSendArbtraParam")->text(), "曝光任意曲线");
    EXPECT_EQ(BottomText(form), "");
    Child<QPushButton>(form, "btnSendArbtraParam")->click();
    EXPECT_EQ(prompts.messageBoxes(), std::vector<std::string>{"提示/请选择正确的文件"});
}

TEST_F(ArbtraFiles, FileCasesAsATable)
{
    // Five megabytes of blanks behind a valid triple. Trailing blanks are accepted on a short
    // line, as the "7 8 9" line below shows, so a count of 1 proves that the line was dropped for
    // its length.
    const std::string longTail(5 * 1024 * 1024, ' ');
    std::string junk = "----\n";
    // The 256 byte values include line feed and carriage return, so the junk itself breaks into
    // several lines. None of them is a triple, which leaves "1 2 3" as the one point.
    for (int i = 0; i < 256; ++i)
        junk += char(i);
    junk += "\n1 2 3\n";
    // A line that begins with four dashes ends the header, even with text behind them. The last
    // frame may be empty: a file with header text but no points gives one frame of size 0, while a
    // file of no bytes gives no frame at all.
    const struct Case {
        const char* name;
        std::string text;
        int points;
        std::vector<size_t> frames;
    } cases[] = {
        {"1800 points: two full frames", "head\n----\n" + Row(0, 1800), 1800, {900, 900}},
        {"1801 points: the last frame holds one", "----\n" + Row(0, 1801), 1801, {900, 900, 1}},
        {"header and ---- only: one empty frame", "head\n----\n", 0, {0}},
        {"no ---- line: header throughout", "1 2 3\n4 5 6\n", 0, {0}},
        {"empty file: no frame", "", 0, {}},
        {"--- is not a header end", "---\n1 2 3\n", 0, {0}},
        {"two, four and non-integer parts skipped, also last",
         "----\n1 2 3\n1 2\n1 2 3 4\n1 x 3\n1 2.5 3\n+4 -5 6\n\t7   8 9  \n1 2", 3, {3}},
        {"CRLF lines", "head\r\n---- end\r\n1 2 3\r\n4 5 6\r\n", 2, {2}},
        {"beyond 32 bits skipped, far outside the beam counted",
         "----\n2147483648 0 0\n0 -2147483649 0\n2147483647 -2147483648 1\n99999999999999999999 1 1\n", 1, {1}},
        {"a line of megabytes skipped, never read whole", "----\n1 2 3" + longTail + "\n4 5 6\n", 1, {1}},
        {"a line of megabytes as the last line", "----\n4 5 6\n1 2 3" + longTail, 1, {1}},
        {"binary junk skipped", junk, 1, {1}},
    };
    // The cases run on the same form, so they also prove that a load replaces the points and
    // frames of the one before instead of adding to them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Load("curve.txt", c.text);
        EXPECT_EQ(form->pointCount(), c.points);
        EXPECT_EQ(FrameSizes(), c.frames);
        EXPECT_EQ(BottomText(form), QStringLiteral("共 %1 点，%2 帧").arg(c.points).arg(c.frames.size()));
        EXPECT_FALSE(form->isLoading());
    }
    // Skipped lines and curves without points raise no box while loading. This also makes the
    // single warning expected after the send below unambiguous.
    EXPECT_TRUE(prompts.messageBoxes().empty());

    // Loaded without points: sending warns.
    Load("empty.txt", "head\n----\n");
    Child<QPushButton>(form, "btnSendArbtraParam")->click();
    EXPECT_EQ(prompts.messageBoxes(), std::vector<std::string>{"提示/请选择正确的文件"});
}

TEST_F(ArbtraFiles, PreviewMapsTheBeamRangeOntoTheLabel)
{
    // The expected mapping is px = (x + 32767) * 512 / 65535 and py = 512 - (y + 32767) * 512 /
    // 65535, with y growing upwards. For x = 32768 that is 65535 * 512 / 65535 = 512. Points
    // outside the beam are not clamped.
    const struct {
        int32_t x, y;
        float px, py;
    } cases[] = {
        {-32767, -32767, 0.0f, 512.0f},  // bottom left
        {32768, 32768, 512.0f, 0.0f},    // top right
        {0, 0, 32767.0f * 512 / 65535, 512.0f - 32767.0f * 512 / 65535},
        // 32-bit products would overflow here.
        {2147483647, -2147483647 - 1, 2147516414.0f * 512 / 65535, 512.0f + 2147450881.0f * 512 / 65535},
    };
    for (const auto& c : cases) {
        const ArbtraForm::PreviewPoint p = ArbtraForm::previewPoint(c.x, c.y, 5);
        EXPECT_FLOAT_EQ(p.x, c.px) << c.x;
        EXPECT_FLOAT_EQ(p.y, c.py) << c.y;
        EXPECT_EQ(p.z, 5);
    }

    Load("corners.txt", "----\n-32767 -32767 1\n32768 32768 1\n0 0 1\n2000000000 -2000000000 1\n");
    const QImage image = Child<QLabel>(form, "lblImg")->pixmap().toImage();
    ASSERT_EQ(image.size(), QSize(512, 512));
    // The two corner points map to y = 512 and x = 512, one past the last pixel, so these edge
    // pixels turn red only because the drawn mark covers more than its own position.
    EXPECT_EQ(image.pixelColor(0, 511), QColor(Qt::red));
    EXPECT_EQ(image.pixelColor(511, 0), QColor(Qt::red));
    // The origin maps to about (255.996, 256.004), which truncates to pixel (255, 256).
    EXPECT_EQ(image.pixelColor(255, 256), QColor(Qt::red));
    EXPECT_EQ(image.pixelColor(100, 100), QColor(Qt::white));
    // The point at (2000000000, -2000000000) lies far beyond the lower right corner. White here
    // shows that it was not pulled back onto the edge.
    EXPECT_EQ(image.pixelColor(511, 511), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::white));
}

TEST_F(ArbtraFiles, AFileThatCannotBeOpenedKeepsTheLoadedCurve)
{
    Load("good.txt", "----\n1 2 3\n4 5 6\n");
    const QString loaded = form->curveFilePath();
    // Two ways to fail: a path that does not exist, and the folder itself, which exists but is no
    // readable file. Both must give the same box and leave path, points and text as they were.
    for (const QString& bad : {QString::fromStdString((dir.path() / "missing.txt").string()),
                               QString::fromStdString(dir.path().string())}) {
        nextFile = bad;
        Child<QPushButton>(form, "btnOpenArbtraFile")->click();
    }
    EXPECT_EQ(prompts.messageBoxes(), (std::vector<std::string>{"错误/无法打开文件", "错误/无法打开文件"}));
    EXPECT_EQ(form->curveFilePath(), loaded);
    EXPECT_EQ(form->pointCount(), 2);
    EXPECT_EQ(BottomText(form), "共 2 点，1 帧");

    nextFile.clear();  // the dialog cancelled: nothing changes, nothing shown
    Child<QPushButton>(form, "btnOpenArbtraFile")->click();
    EXPECT_EQ(form->curveFilePath(), loaded);
    EXPECT_EQ(prompts.messageBoxes().size(), 2u);
    const PromptRequest ask = prompts.requests().back();
    EXPECT_EQ(ask.kind, PromptKind::OpenFile);
    EXPECT_EQ(ask.caption, "选择任意曲线文件");
    EXPECT_EQ(ask.folder, ProgramDirectory() + "/Dest/");
    EXPECT_EQ(ask.filter, "文本文件 (*.txt)");
}

// While a long curve loads, the events processed between frames cannot close the form, start a
// send or a second load.
TEST_F(ArbtraFiles, ALoadUnderWayCannotBeInterrupted)
{
    // The defaults are the opposite of what is expected, so the test fails if the timer callback
    // never runs during the load.
    struct Seen {
        bool loading = false, closed = true, openEnabled = true, sendEnabled = true;
    } seen;
    // Queued before the click, so it runs inside the load when the form first processes events.
    // The form as context object drops the callback if the form is destroyed.
    QTimer::singleShot(0, form, [&] {
        seen.loading = form->isLoading();
        seen.openEnabled = Child<QPushButton>(form, "btnOpenArbtraFile")->isEnabled();
        seen.sendEnabled = Child<QPushButton>(form, "btnSendArbtraParam")->isEnabled();
        seen.closed = form->close();
        // click() does nothing on a disabled button, so this send must leave no trace, not even a
        // box.
        Child<QPushButton>(form, "btnSendArbtraParam")->click();
        // Reject is what the Escape key triggers in a QDialog. It is a separate way out from
        // close(), so it has to be blocked on its own.
        QMetaObject::invokeMethod(form, "reject");
    });
    Load("long.txt", "----\n" + Row(0, 5000));
    // If one of the attempts had scheduled a delete, it would be carried out here and the null
    // check below would catch it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(form.isNull());
    EXPECT_TRUE(seen.loading);
    EXPECT_FALSE(seen.closed);
    EXPECT_FALSE(seen.openEnabled);
    EXPECT_FALSE(seen.sendEnabled);
    EXPECT_TRUE(form->isVisible());
    // 5000 points are five full frames and one of 500, so the load ran to its end in spite of the
    // interruptions.
    EXPECT_EQ(BottomText(form), "共 5000 点，6 帧");
    EXPECT_TRUE(Child<QPushButton>(form, "btnSendArbtraParam")->isEnabled());
    EXPECT_TRUE(prompts.messageBoxes().empty());
    EXPECT_TRUE(form->close());
}

// ---- exposure on the started kernel ----

class ArbtraExposure : public exposuretest::KernelDialogTest {
protected:
    void StartWith(const travine::test::IniKeys& extra = {}, double speed = 100.0)
    {
        travine::test::IniKeys keys = {{"ExposureInfo/OpenExposureModel", "1"}};
        keys.insert(extra.begin(), extra.end());
        ASSERT_NO_FATAL_FAILURE(StartKernel(keys, speed));
        prompts->answer([this](const PromptRequest& r) {
            if (r.kind == PromptKind::OpenFile)
                return PromptAnswer::File(nextFile);
            return PromptAnswer::Button(QMessageBox::Ok);
        });
    }
    void Load(ArbtraForm* form, const std::string& relative, const std::string& text)
    {
        nextFile = QString::fromStdString(host->folder().writeFile(relative, text).string());
        Child<QPushButton>(form, "btnOpenArbtraFile")->click();
    }
    std::vector<std::string> Boxes() const { return prompts->messageBoxes(); }
    // A report as the kernel gives it: on a thread of its own, through the relay.
    static void ReportFromKernelThread(bool succeed, int frame)
    {
        std::thread([=] { EventDispatch::instance()->ArbtraExposureOverEvent(succeed, frame); }).join();
    }

    QString nextFile;
};

TEST_F(ArbtraExposure, FramesTurnGreenAsThePatternGeneratorAnswers)
{
    StartWith();
    QPointer<ArbtraForm> form = OpenForm();
    Load(form, "Dest/曲线 文件/三帧.txt", ThreeFrameCurve());
    ASSERT_EQ(BottomText(form), "共 1801 点，3 帧");
    for (int f = 0; f < 3; ++f)
        EXPECT_TRUE(FrameIs(form, f, Qt::red)) << f;
    EXPECT_EQ(PixelAt(form, {100, 100, 0}), QColor(Qt::white));

    // Forgets shapes recorded earlier, so that the wait and the count of three below cover this
    // curve alone.
    host->peers().clearExposedShapes();
    Child<QPushButton>(form, "btnSendArbtraParam")->click();
    ASSERT_TRUE(host->peers().waitForShapes(3, kWaitMs)) << host->kernelLog();
    // The generator having exposed the shapes does not mean the form has heard of it. Waiting with
    // an event loop lets the queued reports reach the form.
    ASSERT_TRUE(QTest::qWaitFor([&] { return BottomText(form) == "已完成帧 3/3"; }, kWaitMs))
        << BottomText(form).toStdString() << host->kernelLog();
    const auto shapes = host->peers().exposedShapes();
    ASSERT_EQ(shapes.size(), 3);
    for (const auto& s : shapes)
        EXPECT_EQ(s.kind, mockrig::Arbtra);
    for (int f = 0; f < 3; ++f)
        EXPECT_TRUE(FrameIs(form, f, Qt::green)) << f;
    EXPECT_EQ(form->doneFrames(), 3);
    EXPECT_TRUE(Boxes().empty());

    // One report more than the curve has frames. The third success only updates the text; this
    // fourth one brings the completion box and sets the count of done frames back to 0.
    ReportFromKernelThread(true, 4);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Boxes().empty(); }, kWaitMs));
    EXPECT_EQ(Boxes(), std::vector<std::string>{"完成/所有帧已完成"});
    EXPECT_EQ(form->doneFrames(), 0);
}

// The scripted pattern generator: it answers the handshake, then hands every curve frame to the
// test, which answers it as it likes.
class ScriptedPeer {
public:
    ScriptedPeer()
    {
        // Started in the constructor body, when all members exist. In the initializer list the
        // thread could run before the mutexes and the queue, which are declared after it, were
        // built.
        m_thread = std::thread([this] { run(); });
    }
    ~ScriptedPeer()
    {
        // The stop flag is read between reads of at most 50 ms, so the join is short once the loop
        // runs. If no one ever connected, it lasts until Accept times out.
        m_stop = true;
        m_thread.join();
    }
    uint16_t port() const { return m_peer.port(); }
    // Waits for the next curve frame and returns its frame number (0 on time-out).
    uint32_t nextFrame()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cond.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return !m_frames.empty(); }))
            return 0;
        const uint32_t n = m_frames.front();
        m_frames.pop_front();
        return n;
    }
    void answer(uint32_t result, uint32_t frame)
    {
        std::lock_guard<std::mutex> lock(m_writeMutex);
        m_peer.Write(pgtest::MakeFrame(PG_REPLY_EXPOSURE, PG_SUB_ARBTRA_EXPOSURE, {result, frame}));
    }

private:
    // Serves a single connection. The first frame that arrives is answered as the handshake
    // whatever it holds; after that, anything but a curve frame is dropped without an answer.
    void run()
    {
        if (!m_peer.Accept(kWaitMs))
            return;
        if (m_peer.ReadFrame(nullptr, kWaitMs)) {
            std::lock_guard<std::mutex> lock(m_writeMutex);
            m_peer.Write(pgtest::MakeFrame(PG_REPLY_HANDSHAKE, PG_SUB_HEARTBEAT));
        }
        while (!m_stop) {
            const auto frame = m_peer.ReadFrame(nullptr, 50);
            if (!frame || frame->SubCmd != PG_SUB_ARBTRA_EXPOSURE)
                continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_frames.push_back(frame->ParamArray[0]);
            m_cond.notify_all();
        }
    }

    pgtest::RawPeer m_peer;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex, m_writeMutex;
    std::condition_variable m_cond;
    std::deque<uint32_t> m_frames;
};

TEST_F(ArbtraExposure, AFailedAnswerWarnsAndTheNextSuccessPaintsTheSameFrame)
{
    // The peer comes first because its port has to be in the settings when the kernel starts.
    ScriptedPeer peer;
    StartWith({{"ServerInfo/Port", std::to_string(peer.port())}});
    QPointer<ArbtraForm> form = OpenForm();
    Load(form, "curve.txt", ThreeFrameCurve());
    Child<QPushButton>(form, "btnSendArbtraParam")->click();
    std::vector<uint32_t> frames;
    // All three frames arrive before any answer is given, so sending does not wait for the answer
    // to the frame before.
    for (int i = 0; i < 3; ++i)
        frames.push_back(peer.nextFrame());
    ASSERT_EQ(frames, (std::vector<uint32_t>{1, 2, 3})) << host->kernelLog();

    peer.answer(PG_RESULT_FAILED, 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Boxes().empty(); }, kWaitMs)) << host->kernelLog();
    EXPECT_EQ(Boxes(), std::vector<std::string>{"异常/曝光发生异常,曝光未完成"});
    EXPECT_EQ(form->doneFrames(), 0);
    EXPECT_TRUE(FrameIs(form, 0, Qt::red));

    // Each success paints the next frame, the first one again after the failure.
    for (uint32_t f = 1; f <= 3; ++f) {
        peer.answer(PG_RESULT_SUCCESS, f);
        const QString text = QStringLiteral("已完成帧 %1/3").arg(f);
        ASSERT_TRUE(QTest::qWaitFor([&] { return BottomText(form) == text; }, kWaitMs)) << f;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(FrameIs(form, i, Qt::green), i < int(f)) << f << "/" << i;
    }
    // Still the one box from the failure: three successes complete the text but raise no
    // completion box by themselves.
    EXPECT_EQ(Boxes().size(), 1u);
}

// Closing the form while the peer still answers frames: the later answers never reach the
// deleted form (a listener registered afterwards hears them instead).
struct LateAnswers : ITravineArbtraExposureUIEvent {
    void ArbtraExposureOverEvent(bool, int frame) override { last = frame; }
    // Atomic because the test polls it while reports may be writing it from another thread.
    std::atomic<int> last{0};
};

TEST_F(ArbtraExposure, ClosingWhileFramesAreAnsweredDropsTheLaterReports)
{
    // Speed 1.0 instead of the fixture's usual 100 keeps frames unanswered when the form closes.
    // 27000 points make 30 frames, and the test closes after the first exposed shape.
    StartWith({}, 1.0);
    QPointer<ArbtraForm> form = OpenForm();
    Load(form, "curve.txt", "----\n" + Row(0, 27000));
    ASSERT_EQ(form->frameCount(), 30);
    host->peers().clearExposedShapes();
    Child<QPushButton>(form, "btnSendArbtraParam")->click();
    ASSERT_TRUE(host->peers().waitForShapes(1, kWaitMs));
    ASSERT_TRUE(form->close());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(form.isNull());
    ReportFromKernelThread(true, 99);  // reaches nobody

    LateAnswers late;
    relay->setArbtraExposureListener(&late);
    // Frame 30 is the last one, so seeing it proves that the kernel went on reporting after the
    // form was gone.
    ASSERT_TRUE(QTest::qWaitFor([&] { return late.last.load() == 30; }, kWaitMs)) << late.last.load();
    // The listener is a local, so it is taken off the relay before it goes out of scope.
    // Processing events afterwards lets anything still queued show a box before the final check.
    relay->removeArbtraExposureListener(&late);
    QCoreApplication::processEvents();
    EXPECT_TRUE(Boxes().empty());
}

}  // namespace
