// The exposure control and the SEM switch frame against the simulator's pattern generator,
// started in-process. A tap between the link and the simulator records every frame the link
// sends, so parameters and payloads are checked as they travel.
#include "exposure/ExposureControl.h"
#include "exposure/PGNetwork.h"
#include "exposure/SEMControl.h"
#include "exposure/ScanFieldAdjust.h"
#include "foundation/SystemConfig.h"

#include "kernel/exposure_db/ExposureDbFixture.h"

#include "PeerHost.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace Travine;

namespace {

// The header is kept as parsed, and the payload holds only the bytes after it.
struct TappedFrame {
    OutFrameHeader header;
    std::vector<uint8_t> payload;
};

// Forwards one client connection to 127.0.0.1:serverPort and records the client's frames.
class FrameTap {
public:
    // The socket already listens when the constructor returns, so a client can connect to port()
    // at once, even if the thread has not started to poll.
    explicit FrameTap(uint16_t serverPort) : m_serverPort(serverPort)
    {
        m_listen = travine::test::ListenOnLoopback(m_port, 1);
        if (::pipe2(m_wake, O_CLOEXEC) != 0)
            m_wake[0] = m_wake[1] = -1;
        m_thread = std::thread([this] { Run(); });
    }
    // The byte in the wake pipe ends whichever poll the thread is in, also when no client ever
    // connected. The descriptors are closed only after the join, because the thread uses them
    // until then.
    ~FrameTap()
    {
        const char b = 0;
        (void)!::write(m_wake[1], &b, 1);
        m_thread.join();
        for (int fd : {m_listen, m_client, m_server, m_wake[0], m_wake[1]})
            if (fd >= 0)
                ::close(fd);
    }
    uint16_t port() const { return m_port; }

    // Returns copies taken under the lock, so a test can inspect them while the tap goes on
    // recording.
    std::vector<TappedFrame> Frames(uint32_t subCmd)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<TappedFrame> out;
        for (const TappedFrame& f : m_frames)
            if (f.header.SubCmd == subCmd)
                out.push_back(f);
        return out;
    }
    // Counts all frames recorded so far, including those that came before the call, and counts
    // again at each new frame. Returns false when the time runs out.
    bool WaitFor(uint32_t subCmd, size_t n, int timeoutMs = 20000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            size_t count = 0;
            for (const TappedFrame& f : m_frames)
                count += f.header.SubCmd == subCmd;
            return count >= n;
        });
    }

private:
    // Serves a single connection and then ends. The return paths close nothing; that is left to
    // the destructor.
    void Run()
    {
        pollfd accept[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(accept, 2, -1) <= 0 || accept[1].revents)
            return;
        m_client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        m_server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(m_serverPort);
        if (m_client < 0 || ::connect(m_server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return;
        std::vector<uint8_t> pending;
        uint8_t buf[65536];
        for (;;) {
            pollfd fds[3] = {{m_client, POLLIN, 0}, {m_server, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(fds, 3, -1) <= 0 || fds[2].revents)
                return;
            // Index 0 carries bytes from the client to the simulator, index 1 the replies back.
            // The destination is always the other socket.
            for (int i = 0; i < 2; ++i) {
                if (!fds[i].revents)
                    continue;
                const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                // When one side ends or fails, the other is shut down too, so that it notices the
                // loss as it would on a direct connection.
                if (n <= 0) {
                    ::shutdown(i == 0 ? m_server : m_client, SHUT_RDWR);
                    return;
                }
                const int to = i == 0 ? m_server : m_client;
                // send may accept only part of the buffer, so the rest is sent in further rounds.
                // MSG_NOSIGNAL turns a broken connection into an error result instead of a signal
                // that would end the test process.
                for (ssize_t sent = 0; sent < n;) {
                    const ssize_t w = ::send(to, buf + sent, size_t(n - sent), MSG_NOSIGNAL);
                    if (w <= 0)
                        return;
                    sent += w;
                }
                // Only the client's direction is recorded. The bytes are forwarded before they are
                // recorded, so a reply can reach the link before its frame is visible here; tests
                // therefore call WaitFor before Frames.
                if (i == 0) {
                    pending.insert(pending.end(), buf, buf + n);
                    Cut(pending);
                }
            }
        }
    }
    // Cuts whole frames out of the byte stream, since one recv may hold several frames or only a
    // part of one. What remains stays in pending for the next call.
    void Cut(std::vector<uint8_t>& pending)
    {
        while (pending.size() >= PG_FRAME_HEADER_SIZE) {
            const OutFrameHeader h = ReadOutFrameHeader(pending.data());
            // MsgSize includes the header, so a smaller value would make the payload range run
            // backwards. A frame that is not complete yet waits for more bytes.
            if (h.MsgSize < PG_FRAME_HEADER_SIZE || pending.size() < h.MsgSize)
                return;
            TappedFrame f{h, std::vector<uint8_t>(pending.begin() + PG_FRAME_HEADER_SIZE, pending.begin() + h.MsgSize)};
            pending.erase(pending.begin(), pending.begin() + h.MsgSize);
            // The lock covers only the shared list; pending is used by the tap's thread alone.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_frames.push_back(std::move(f));
            m_cond.notify_all();
        }
    }

    uint16_t m_serverPort;
    uint16_t m_port = 0;
    int m_listen = -1, m_client = -1, m_server = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<TappedFrame> m_frames;
};

// Collects the answers in order of arrival. The mutex is needed because they may come from another
// thread than the one on which the test waits.
struct ArbtraAnswers : ITravineArbtraExposureUIEvent {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::pair<bool, int>> answers;
    void ArbtraExposureOverEvent(bool succeed, int currentFrame) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        answers.emplace_back(succeed, currentFrame);
        cond.notify_all();
    }
    bool WaitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::seconds(5), [&] { return answers.size() >= n; });
    }
};

// Takes the first eight parameter words. A test may compare them with a shorter initializer list:
// the missing elements are zero, so the comparison also demands that the unused words are zero.
std::array<uint32_t, 8> P8(const FrameHeaderWords& h)
{
    std::array<uint32_t, 8> p{};
    std::copy_n(h.ParamArray.begin(), 8, p.begin());
    return p;
}

// Places the tap between the link and the simulator: the link connects to the tap's port, and the
// tap connects on to the simulator's. Members that take addresses of others are declared after
// them, so they are destroyed first.
class ExposureMockrig : public travine::test::ExposureDbTest {
protected:
    void SetUp() override
    {
        ExposureDbTest::SetUp();
        mockrig::PeerHostOptions options;
        options.startGalil = false;
        options.speedFactor = 100.0;
        ports = host.startPeers(options);
        ASSERT_TRUE(ports.ok) << ports.error.toStdString();
        // The tap needs the simulator's port and the link needs the tap's, which fixes the order
        // of these three steps.
        tap = std::make_unique<FrameTap>(ports.trvPort);
        ASSERT_TRUE(link.OpenNetwork("127.0.0.1", tap->port()));
        link.SetMaxSendCount(10);
        ASSERT_TRUE(link.Handshake());
        ASSERT_TRUE(link.InitAllFuncs());
        config.GetBaseSetting()->OpenNetworkModel = true;
        config.GetBaseSetting()->OpenExposureModel = true;
        exposure.SetArbtraExposureUIEvent(answers);
    }
    void TearDown() override
    {
        // Taken down from the client side: the link closes first, then the tap joins its thread,
        // then the simulator stops.
        link.CloseNetwork();
        tap.reset();
        host.stopPeers();
        ExposureDbTest::TearDown();
    }

    std::string WriteCurve(const std::string& text) { return m_dir.writeFile("curve.txt", text).string(); }

    mockrig::PeerHost host;
    mockrig::PeerPorts ports;
    std::unique_ptr<FrameTap> tap;
    CSystemConfig config;
    CPGNetwork link;
    CScanFieldAdjust adjust{&config, &link};
    CExposureControl exposure{&config, &link, &adjust};
    std::shared_ptr<ArbtraAnswers> answers = std::make_shared<ArbtraAnswers>();
};

TEST_F(ExposureMockrig, SEMExternFrameFollowsTheSwitchesAndTheNetworkSetting)
{
    CSEMControl sem(&config, &link, &adjust, &exposure);
    config.GetBaseSetting()->OpenNetworkModel = false;
    // Success is reported although no frame leaves. The count of exactly two frames further down
    // confirms that this call sent nothing.
    EXPECT_TRUE(sem.SendSEMExtern());  // nothing to send
    config.GetBaseSetting()->OpenNetworkModel = true;
    config.GetBeamBlankerSetting()->SEMExtern = false;
    ASSERT_TRUE(sem.SendSEMExtern());
    config.GetBeamBlankerSetting()->SEMExtern = true;
    ASSERT_TRUE(sem.SendSEMExtern());
    ASSERT_TRUE(tap->WaitFor(PG_SUB_SEM_EXTERN, 2));
    // The tap shows only what was sent; the simulator's log shows that the frame was also received
    // and recognised.
    EXPECT_TRUE(host.waitForLog(QStringLiteral("sub=0XA002"), 20000));
    const auto frames = tap->Frames(PG_SUB_SEM_EXTERN);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].header.Cmd, PG_CMD_EXPOSURE);
    EXPECT_EQ(P8(frames[0].header), (std::array<uint32_t, 8>{PG_SWITCH_OFF}));
    EXPECT_EQ(P8(frames[1].header), (std::array<uint32_t, 8>{PG_SWITCH_ON}));
    EXPECT_TRUE(frames[1].payload.empty());
}

TEST_F(ExposureMockrig, ExposureParamFrameCarriesTheLoopRecord)
{
    ASSERT_TRUE(exposure.Init());
    EXPECT_FALSE(exposure.InitExposureParam());  // step 1 x 0 = 0 at the default field size
    EXPECT_NE(LogText().find("CExposureControl::InitExposureParam AreaPixel Is 0!"), std::string::npos);

    ExposureLoopInfo loop;
    // The loop's size is multiplied by 1000 for the step pixels when the record is set: 0.1 gives
    // 100, and 1 x 65535 / 100 = 655.35 is cut to 655.
    loop.WriteFieldSize = 0.1;
    loop.TechnologyValue = 2.0;  // step 1, 1 x 65535 / 100 = 655
    loop.DwellTime = 0.0025;
    loop.DoseValue = 70000;  // low 16 bits 4464
    exposure.GetExposureControlInfo().SetExposureLoopInfo(loop);
    ASSERT_TRUE(exposure.InitExposureParam());
    ASSERT_TRUE(tap->WaitFor(PG_SUB_EXPOSURE_PARAM, 1));
    const auto frames = tap->Frames(PG_SUB_EXPOSURE_PARAM);
    ASSERT_EQ(frames.size(), 1u);
    // The dwell time travels multiplied by 10^6 (0.0025 becomes 2500) and fills three words, the
    // step pixels fill two and the dose three. The dose keeps its low 16 bits: 70000 - 65536 =
    // 4464.
    EXPECT_EQ(P8(frames[0].header), (std::array<uint32_t, 8>{2500, 2500, 2500, 655, 655, 4464, 4464, 4464}));
    EXPECT_TRUE(host.waitForLog(QStringLiteral("sub=0XA010"), 20000));

    // Offline nothing leaves, and the call succeeds.
    config.GetBaseSetting()->OpenExposureModel = false;
    CExposureControl offline(&config, &link, &adjust);
    offline.Init();
    offline.GetExposureControlInfo().SetExposureLoopInfo(loop);
    EXPECT_TRUE(offline.InitExposureParam());
    // This control was initialised with the setting on and still sends although it is now off: the
    // mode is not read again for each call. The total of two frames also shows that the offline
    // control sent none.
    ASSERT_TRUE(exposure.InitExposureParam());
    ASSERT_TRUE(tap->WaitFor(PG_SUB_EXPOSURE_PARAM, 2));
    EXPECT_EQ(tap->Frames(PG_SUB_EXPOSURE_PARAM).size(), 2u);
}

// The header ends at the first line made only of dashes. After it a point needs three numeric
// fields in range; further text on the line is ignored, and a field such as "12abc" still counts.
// Seven lines qualify, and the others are skipped without ending the read.
constexpr const char* kCurveFile =
    "curve of seven points\n"
    "--a-\n"             // not the end of the header
    "1 2 3\n"            // still header
    "-----\n"
    "0 0 65536\n"
    "  -1\t-2 7 extra\r\n"
    "1 2\n"              // two fields
    "x 1 2\n"            // not a number
    "1 2 99999999999\n"  // out of range
    "\n"
    "3 4 5\n"
    "12abc 6 7\n"
    "+8 9 10\n"
    "11 12 13\n"
    "14 15 16\n";

TEST_F(ExposureMockrig, ArbitraryCurveGoesOutInFramesOfNPoints)
{
    ASSERT_TRUE(exposure.Init());
    // Three points per frame and 8 bytes per point: seven points make frames of 24, 24 and 8
    // bytes, 56 in total.
    ASSERT_TRUE(exposure.ArbtraExposure(WriteCurve(kCurveFile), 3, 7));
    ASSERT_TRUE(tap->WaitFor(PG_SUB_ARBTRA_EXPOSURE, 3));
    const auto frames = tap->Frames(PG_SUB_ARBTRA_EXPOSURE);
    ASSERT_EQ(frames.size(), 3u);
    const uint32_t sizes[3] = {24, 24, 8};
    for (uint32_t i = 0; i < 3; ++i) {
        // The parameters are the frame number counted from 1, the number of frames, the bytes in
        // this frame and the bytes of the whole curve.
        EXPECT_EQ(P8(frames[i].header), (std::array<uint32_t, 8>{i + 1, 3, sizes[i], 56})) << i;
        EXPECT_EQ(frames[i].payload.size(), sizes[i]) << i;
    }
    const auto& p = frames[0].payload;
    auto word = [&](size_t w) { return ReadU16Le(p.data() + 2 * w); };
    // The first two values of a point are 16-bit words offset by 0x7FFF, so 0 becomes 0x7FFF and
    // -1 becomes 0x7FFE. The third takes 32 bits with the low word first: 65536 is sent as 0x0000,
    // 0x0001.
    EXPECT_EQ((std::array<uint16_t, 8>{word(0), word(1), word(2), word(3), word(4), word(5), word(6), word(7)}),
              (std::array<uint16_t, 8>{0x7FFF, 0x7FFF, 0x0000, 0x0001, 0x7FFE, 0x7FFD, 7, 0}));
    EXPECT_EQ(ReadU16Le(frames[2].payload.data()), 14 + 0x7FFF);

    // The wait has to return before the lock is taken, since it locks the same mutex itself.
    ASSERT_TRUE(answers->WaitFor(3));
    std::lock_guard<std::mutex> lock(answers->mutex);
    EXPECT_EQ(answers->answers, (std::vector<std::pair<bool, int>>{{true, 1}, {true, 2}, {true, 3}}));
}

TEST_F(ExposureMockrig, ArbitraryCurveTotalsComeFromThePointsRead)
{
    ASSERT_TRUE(exposure.Init());
    // Announces ten points where the file has seven. The frames follow the points read, 5 x 8 = 40
    // and 2 x 8 = 16 bytes of 56; the difference is only logged and does not stop the sending.
    ASSERT_TRUE(exposure.ArbtraExposure(WriteCurve(kCurveFile), 5, 10));
    ASSERT_TRUE(tap->WaitFor(PG_SUB_ARBTRA_EXPOSURE, 2));
    const auto frames = tap->Frames(PG_SUB_ARBTRA_EXPOSURE);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(P8(frames[0].header), (std::array<uint32_t, 8>{1, 2, 40, 56}));
    EXPECT_EQ(P8(frames[1].header), (std::array<uint32_t, 8>{2, 2, 16, 56}));
    EXPECT_NE(LogText().find("CExposureControl::ArbtraExposure Point Count Differs! Given:10,Read:7"), std::string::npos);
}

TEST_F(ExposureMockrig, ArbitraryCurveRefusalsSendNothing)
{
    ASSERT_TRUE(exposure.Init());
    const std::string curve = WriteCurve(kCurveFile);
    EXPECT_FALSE(exposure.ArbtraExposure(curve, 0, 7));
    EXPECT_FALSE(exposure.ArbtraExposure(curve, -3, 7));
    EXPECT_FALSE(exposure.ArbtraExposure((m_dir.path() / "missing.txt").string(), 3, 7));
    EXPECT_FALSE(exposure.ArbtraExposure(m_dir.path().string(), 3, 7));  // a folder
    // A running exposure blocks the curve. The flag is cleared again afterwards, as the later
    // calls must not be refused for this reason.
    exposure.GetExposureControlInfo().SetExposureStart(true);
    EXPECT_FALSE(exposure.ArbtraExposure(curve, 3, 7));
    exposure.GetExposureControlInfo().SetExposureStart(false);
    m_dir.writeFile("noheaderend.txt", "1 2 3\n4 5 6\n");
    // Without a line of dashes the whole file counts as header. No points remain, which is
    // reported as success and sends nothing.
    EXPECT_TRUE(exposure.ArbtraExposure((m_dir.path() / "noheaderend.txt").string(), 3, 2));

    config.GetBaseSetting()->OpenExposureModel = false;
    CExposureControl offline(&config, &link, &adjust);
    offline.Init();
    EXPECT_TRUE(offline.ArbtraExposure(curve, 3, 7));
    config.GetBaseSetting()->OpenExposureModel = true;
    ASSERT_TRUE(exposure.Init());  // the replies are this control's again

    // One frame as a marker: everything before it sent nothing.
    m_dir.writeFile("one.txt", "----\n1 1 1\n");
    ASSERT_TRUE(exposure.ArbtraExposure((m_dir.path() / "one.txt").string(), 3, 1));
    ASSERT_TRUE(tap->WaitFor(PG_SUB_ARBTRA_EXPOSURE, 1));
    const auto frames = tap->Frames(PG_SUB_ARBTRA_EXPOSURE);
    ASSERT_EQ(frames.size(), 1u);
    // One point with room for three gives frame 1 of 1 with 8 of 8 bytes.
    EXPECT_EQ(P8(frames[0].header), (std::array<uint32_t, 8>{1, 1, 8, 8}));
    ASSERT_TRUE(answers->WaitFor(1));
}

}  // namespace

namespace {

// Uses plain counters without a lock: the tests read them right after the call that raises the
// event, on the same thread.
struct RecordingUI : ITravineExposureUIEvent {
    int paramUpdates = 0, edfOver = 0;
    std::string edfText;
    void ExposureUIParamUpdateEvent() override { ++paramUpdates; }
    void TRV2EDFOverEvent() override { ++edfOver; }
    void EDFExportMsgEvent(const std::string& progress, const std::string& sub, const std::string& subFlag,
                           bool allStatistics, int percent, int current, int maximum) override
    {
        // Joins all arguments into one text, so a single comparison checks their values and their
        // order.
        edfText = progress + "|" + sub + "|" + subFlag + "|" + (allStatistics ? "1" : "0") + "|" +
                  std::to_string(percent) + "|" + std::to_string(current) + "|" + std::to_string(maximum);
    }
};

// An exposure control over an unopened link.
class ExposureControlEvents : public ::testing::Test {
protected:
    CSystemConfig config;
    CPGNetwork link;
    CScanFieldAdjust adjust{&config, &link};
    CExposureControl control{&config, &link, &adjust};
};

TEST_F(ExposureControlEvents, RelaysAndParameterNewsReachTheListenerWhenOneIsSet)
{
    ExposureControlInfo record = control.GetExposureControlInfo().GetExposureControlInfo();
    record.BeamCurrent = 0.5;

    // Without a listener nothing is called and nothing fails.
    control.TRV2EDFOverEvent();
    control.EDFExportMsgEvent("a", "b", "c", true, 1, 2, 3);
    control.SetExposureControlInfo(record);

    auto ui = std::make_shared<RecordingUI>();
    control.SetExposureUIEvent(ui);
    control.TRV2EDFOverEvent();
    control.EDFExportMsgEvent("导出", "sub", "flag", true, 40, 4, 10);
    // Differs from the 0.5 stored earlier without a listener, so the final check proves that this
    // second record was stored.
    record.BeamCurrent = 0.7;
    control.SetExposureControlInfo(record);  // stored without checks
    control.UpdateWriteFieldSize(0);
    EXPECT_EQ(ui->edfOver, 1);
    EXPECT_EQ(ui->edfText, "导出|sub|flag|1|40|4|10");
    // One update comes from storing the record and one from the field size. The record set before
    // the listener was attached is not reported later.
    EXPECT_EQ(ui->paramUpdates, 2);
    EXPECT_DOUBLE_EQ(control.GetExposureControlInfo().GetExposureControlInfo().BeamCurrent, 0.7);
    control.SetExposureUIEvent(nullptr);
    control.TRV2EDFOverEvent();
    EXPECT_EQ(ui->edfOver, 1);
}

TEST_F(ExposureControlEvents, CurveAnswersAreReportedOnlyWhenFinal)
{
    auto answers = std::make_shared<ArbtraAnswers>();
    // Must pass without a listener, and the answer is dropped, not queued: otherwise frame 1 would
    // appear twice in the list below.
    control.CommonResponse(0x6301, PG_SUB_ARBTRA_EXPOSURE, 1, int(PG_RESULT_SUCCESS));  // no listener yet
    control.SetArbtraExposureUIEvent(answers);
    // Success is reported as true and both failure codes as false, each with its frame number. The
    // non-final result and the unknown code 0x1234 are passed over, so five replies give three
    // answers.
    const struct {
        uint32_t result;
        int value;
    } replies[] = {{PG_RESULT_SUCCESS, 1}, {PG_RESULT_NOT_FINAL, 2}, {PG_RESULT_FAILED, 3}, {PG_RESULT_FAILED2, 4},
                   {0x1234, 5}};
    for (const auto& r : replies)
        control.CommonResponse(0x6301, PG_SUB_ARBTRA_EXPOSURE, r.value, int(r.result));
    EXPECT_EQ(answers->answers, (std::vector<std::pair<bool, int>>{{true, 1}, {false, 3}, {false, 4}}));
}

}  // namespace
