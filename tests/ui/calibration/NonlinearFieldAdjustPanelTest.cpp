// The nonlinear correction panel on the started kernel and mockrig's pattern generator: the
// switch word and the grid frame as they travel to the peer (read by a tap between the kernel
// and the peer), the file dialog, paths the kernel cannot read, and a network switched off.
#include "KernelHost.h"

#include "calibration/NonlinearFieldAdjustPanel.h"
#include "exposure/PGFrame.h"

#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using calibrationtest::Child;
using calibrationtest::WaitUntil;

// One frame as the client sent it: the header words and the parameter block. Payload after the
// header, such as the grid values, is not kept; only size shows how much there was.
struct Frame {
    uint32_t cmd = 0;
    uint32_t subCmd = 0;
    uint32_t size = 0;
    std::array<uint32_t, Travine::PG_PARAM_COUNT> params{};
};

// Passes one client's TCP stream through to the peer and back, and records the frames the client
// sends. The client reaches it at port(); start() names the peer's port.
class FrameTap {
public:
    // Binding to port 0 lets the system pick a free loopback port, and getsockname reads back
    // which one. The socket already listens when the constructor returns, so a client may connect
    // before start() has run; the connection waits in the backlog.
    FrameTap() {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = Loopback(0);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_listen, 4);
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
    }
    // The order matters: the flag ends the loops of the thread within one 20 ms poll, the join
    // waits for that, and only then is the listening socket closed, since the thread may still be
    // polling it. A tap that was never started has no thread to join.
    ~FrameTap() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        ::close(m_listen);
    }
    uint16_t port() const { return m_port; }
    void start(uint16_t peerPort) {
        m_thread = std::thread([this, peerPort] { run(peerPort); });
    }
    // Copies the matching frames out under the lock, in order of arrival, so a test can walk
    // through them while the tap's thread goes on adding to m_frames.
    std::vector<Frame> frames(uint32_t subCmd) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Frame> out;
        for (const Frame& f : m_frames)
            if (f.subCmd == subCmd) out.push_back(f);
        return out;
    }

private:
    static sockaddr_in Loopback(uint16_t port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        return addr;
    }
    // Waits for the fd to become readable, or for the stop flag.
    bool waitReadable(int fd) const {
        // The short timeout is what lets the stop flag be noticed when nobody connects; a blocking
        // accept would hang the join in the destructor.
        pollfd p{fd, POLLIN, 0};
        while (!m_stop)
            if (::poll(&p, 1, 20) > 0) return true;
        return false;
    }
    // Body of the thread. It serves a single connection: after either side closes, or a send comes
    // up short, both sockets are closed and no second client is accepted.
    void run(uint16_t peerPort) {
        if (!waitReadable(m_listen)) return;
        const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = Loopback(peerPort);
        // The peer is dialled only once a client is there. If that fails the client's socket is
        // closed too, so it sees the connection end instead of waiting on a tap that leads
        // nowhere.
        if (client < 0 || ::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(client);
            ::close(peer);
            return;
        }
        std::vector<uint8_t> pending;
        uint8_t buffer[65536];
        while (!m_stop) {
            pollfd p[2] = {{client, POLLIN, 0}, {peer, POLLIN, 0}};
            // A timeout is no error here; it goes back to the loop condition to look at the stop
            // flag.
            if (::poll(p, 2, 20) <= 0) continue;
            // Any event counts, not just POLLIN: on a hangup or an error recv returns 0 or less,
            // and that ends the loop.
            if (p[0].revents) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                // Bytes are passed on before they are recorded, so a frame a test can see has
                // already been handed to the peer's socket. MSG_NOSIGNAL turns a write to a closed
                // connection into an error return instead of a SIGPIPE that would end the test
                // program.
                if (n <= 0 || ::send(peer, buffer, size_t(n), MSG_NOSIGNAL) != n) break;
                // TCP keeps no frame boundaries: one recv may hold half a frame or several. The
                // bytes gather here until record() can cut whole frames off.
                pending.insert(pending.end(), buffer, buffer + n);
                record(pending);
            }
            if (p[1].revents) {
                const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
                if (n <= 0 || ::send(client, buffer, size_t(n), MSG_NOSIGNAL) != n) break;
            }
        }
        ::close(client);
        ::close(peer);
    }
    // Takes every whole frame off the front of the client's stream.
    void record(std::vector<uint8_t>& pending) {
        using Travine::ReadU32Le;
        while (pending.size() >= Travine::PG_FRAME_HEADER_SIZE) {
            Frame f;
            f.size = ReadU32Le(&pending[4]);
            // An incomplete frame stays in pending for the next recv. The grid frame of 144 bytes,
            // for example, has a 96-byte header, so with 100 bytes received its size can be read
            // but the frame is not taken yet. A size below the header length stops here as well; a
            // size of 0 would otherwise erase nothing and loop forever.
            if (f.size < Travine::PG_FRAME_HEADER_SIZE || pending.size() < f.size) return;
            f.cmd = ReadU32Le(&pending[8]);
            f.subCmd = ReadU32Le(&pending[12]);
            for (int i = 0; i < Travine::PG_PARAM_COUNT; ++i) f.params[size_t(i)] = ReadU32Le(&pending[16 + 4 * i]);
            {
                // The lock covers just the append. pending belongs to the tap's thread alone and
                // needs none.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_frames.push_back(f);
            }
            // Removes header and payload together, so the next round starts at the header of the
            // following frame.
            pending.erase(pending.begin(), pending.begin() + f.size);
        }
    }

    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    // Guards m_frames, which the tap's thread fills while the test reads it; mutable so that the
    // const frames() can lock it.
    mutable std::mutex m_mutex;
    std::vector<Frame> m_frames;
};

// Sub-commands the tests filter by. The grid frame carries columns and rows in its first two
// parameters and the values behind the header; the switch frame carries its word in the first
// parameter.
constexpr uint32_t kGrid = 0xA041;
constexpr uint32_t kSwitch = 0xA042;

class NonlinearFieldAdjustPanelTest : public ::testing::Test {
protected:
    // The kernel reaches mockrig's pattern generator through the tap; network on or off.
    void Start(bool network) {
        // The kernel is configured with the tap's port as its server port, while the tap gets the
        // real port of the peer, which is known only once the host exists. Both must be in place
        // before Init.
        travine::test::UiHostOptions options;
        options.keys = {{"ServerInfo/Port", std::to_string(tap.port())},
                        {"ServerInfo/OpenNetworkModel", network ? "1" : "0"}};
        host = std::make_unique<travine::test::UiHost>(options);
        tap.start(host->trvPort());
        kernel = std::make_unique<Travine::CTravineInitInterface>();
        // A failed ASSERT leaves only this function, with parent and panel still null. The tests
        // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, so that they stop before touching
        // the panel.
        ASSERT_EQ(kernel->Init(), 0) << host->kernelLog();
        parent = std::make_unique<QWidget>();
        panel = new NonlinearFieldAdjustPanel(parent.get());
        parent->show();
        prompts.answer([this](const PromptRequest& r) {
            // chosen is read when the dialog opens, not when the answer is installed, so a test
            // can change it between two clicks. An empty list plays the cancelled dialog; other
            // prompts are answered with Ok.
            return r.kind == PromptKind::OpenFile ? PromptAnswer::Files(chosen) : PromptAnswer::Button(QMessageBox::Ok);
        });
    }
    // The widgets go first, while the kernel still runs, then the kernel, and the host with its
    // peers last. The null checks matter when Start stopped early.
    void TearDown() override {
        parent.reset();
        if (kernel) kernel->UnInit();
        kernel.reset();
        travine::test::ForgetKernelRecordsOfTheCase();
        host.reset();
    }
    void Click(const char* button) { Child<QPushButton>(panel, button)->click(); }
    QLineEdit* FileEdit() { return Child<QLineEdit>(panel, "fileEdit"); }
    std::vector<uint32_t> SwitchWords() {
        std::vector<uint32_t> words;
        for (const Frame& f : tap.frames(kSwitch)) words.push_back(f.params[0]);
        return words;
    }
    // Frames of one connection arrive in order: once a switch sent after them has arrived,
    // anything sent before it has too.
    bool Fence(size_t switchesBefore) {
        // The click itself sends the switch that is waited for. switchesBefore must be the number
        // of switch frames already sent; with a smaller number an earlier frame would end the wait
        // at once and the fence would prove nothing.
        Click("sendBtn");
        return WaitUntil([&] { return tap.frames(kSwitch).size() > switchesBefore; }, 20000);
    }

    // Declared first, so its port exists before Start writes the options, and it is destroyed
    // after the other members.
    FrameTap tap;
    std::unique_ptr<travine::test::UiHost> host;
    std::unique_ptr<Travine::CTravineInitInterface> kernel;
    std::unique_ptr<QWidget> parent;
    // Owned by parent as its Qt child; it is gone once parent is reset.
    NonlinearFieldAdjustPanel* panel = nullptr;
    QStringList chosen;
    travine::test::PromptRecorder prompts;
};

TEST_F(NonlinearFieldAdjustPanelTest, SwitchFollowsOnlyTheNonlinearOn) {
    ASSERT_NO_FATAL_FAILURE(Start(true));
    EXPECT_EQ(parent->windowTitle(), QStringLiteral("非线性场校准参数设置"));
    // The two buttons exclude each other, so checking the dynamic one is how the nonlinear one
    // gets switched off.
    auto* nonlinearOn = Child<QRadioButton>(panel, "nolinearOpen");
    auto* dynamicOn = Child<QRadioButton>(panel, "dynamicOpen");
    EXPECT_FALSE(nonlinearOn->isChecked());
    EXPECT_TRUE(dynamicOn->isChecked());

    Click("sendBtn");  // right after opening: off
    nonlinearOn->setChecked(true);
    EXPECT_FALSE(dynamicOn->isChecked());
    Click("sendBtn");
    dynamicOn->setChecked(true);
    EXPECT_FALSE(nonlinearOn->isChecked());
    Click("sendBtn");
    ASSERT_TRUE(WaitUntil([&] { return SwitchWords().size() >= 3; }, 20000));
    // Off, on, off in the order of the three clicks: 0xB002 goes out while the nonlinear button is
    // checked, 0xB003 otherwise. Comparing the whole list also catches a wrong order.
    EXPECT_EQ(SwitchWords(), (std::vector<uint32_t>{0xB003, 0xB002, 0xB003}));
    for (const Frame& f : tap.frames(kSwitch)) EXPECT_EQ(f.cmd, 0x6202u);
    // The tap shows what the kernel sent; the log line shows that the peer took it as the same
    // command.
    EXPECT_TRUE(host->peers().waitForLog(QStringLiteral("TRV recv cmd=0X6202 sub=0XA042"), 20000));

    // Without a parent there is no window to title.
    NonlinearFieldAdjustPanel alone;
    EXPECT_EQ(alone.windowTitle(), QStringLiteral("NonlinearFieldAdjustPanel"));
}

TEST_F(NonlinearFieldAdjustPanelTest, ChosenGridReachesThePeerAsOneFrame) {
    ASSERT_NO_FATAL_FAILURE(Start(true));
    const std::string grid =
        host->folder().writeFile("grids/grid 3x4.txt",
                                 "RowNum:3\nColumNum:4\nx2:4095\ny2:4095\n1 2 3 4\n5 6 7 8\n9 10 11 12\n").string();
    // Three rows and four columns differ on purpose: swapped dimensions would show in the first
    // two parameters of the frame.
    chosen = QStringList{QString::fromStdString(grid)};
    Click("selectBtn");
    EXPECT_EQ(FileEdit()->text(), QString::fromStdString(grid));
    chosen = QStringList();  // cancelled: the path stays
    Click("selectBtn");
    EXPECT_EQ(FileEdit()->text(), QString::fromStdString(grid));
    const std::vector<PromptRequest> requests = prompts.requests();
    // Two dialogs and nothing else: neither the choice nor the cancelled second try raised a
    // message box.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].kind, PromptKind::OpenFile);
    EXPECT_EQ(requests[0].caption, QStringLiteral("打开txt文件"));
    EXPECT_EQ(requests[0].filter, QStringLiteral("txt(*.txt)"));
    EXPECT_TRUE(requests[0].folder.isEmpty());

    Click("fileSendBtn");
    ASSERT_TRUE(WaitUntil([&] { return !tap.frames(kGrid).empty(); }, 20000));
    const Frame f = tap.frames(kGrid).front();
    EXPECT_EQ(f.cmd, 0x6202u);
    EXPECT_EQ(f.params[0], 4u);  // columns, then rows
    EXPECT_EQ(f.params[1], 3u);
    // The twelve values take 4 bytes each, 48 in all. Together with the 144 bytes in the peer's
    // log this leaves 96 for the header.
    EXPECT_EQ(f.size, Travine::PG_FRAME_HEADER_SIZE + 12 * 4);
    // No switch was sent before, hence 0. Once the fence has passed, a second grid frame from the
    // same click would already have been recorded.
    ASSERT_TRUE(Fence(0));
    EXPECT_EQ(tap.frames(kGrid).size(), 1u);
    EXPECT_TRUE(host->peers().waitForLog(QStringLiteral("TRV recv cmd=0X6202 sub=0XA041 size=144"), 20000));
}

TEST_F(NonlinearFieldAdjustPanelTest, FilesTheKernelRefusesSendNothingAndSayWhy) {
    ASSERT_NO_FATAL_FAILURE(Start(true));
    std::string utf16 = "\xFF\xFE";
    // After the byte order mark FF FE each ASCII character is followed by a zero byte, which makes
    // the text UTF-16 little-endian.
    for (char c : std::string("RowNum:1\nColumNum:2\n1 2\n")) utf16 += std::string(1, c) + '\0';
    // Each row breaks one thing, and its box text names that reason. The inverted box has x1 = 9
    // right of x2 = 7; 1e30 reads as a number but lies far beyond a 32-bit integer; the short file
    // holds 3 values where its header asks for 3x4 = 12.
    const struct {
        const char* name;
        std::string path;
        const char* box;
    } cases[] = {
        {"empty", "", "提示/非线性校准网格未发送：未选择文件"},
        {"missing", host->programDir() + "missing.txt", "提示/非线性校准网格未发送：文件不存在"},
        {"malformed", host->folder().writeFile("short.txt", "RowNum:3\nColumNum:4\n1 2 3\n").string(),
         "提示/非线性校准网格未发送：网格数值3个,与文件头的3x4=12个不符"},
        {"empty file", host->folder().writeFile("nothing.txt", "").string(),
         "提示/非线性校准网格未发送：文件中没有行数和列数(RowNum/ColumNum)"},
        {"cut after the first line", host->folder().writeFile("cut.txt", "ColumNum: 3").string(),
         "提示/非线性校准网格未发送：文件中没有行数和列数(RowNum/ColumNum)"},
        {"UTF-16", host->folder().writeFile("utf16.txt", utf16).string(), "提示/非线性校准网格未发送：文件不是UTF-8文本"},
        {"inverted box", host->folder().writeFile("box.txt", "RowNum:1\nColumNum:2\nx1:9\nx2:7\ny2:9\n1 2\n").string(),
         "提示/非线性校准网格未发送：网格区域无效"},
        {"value 1e30", host->folder().writeFile("huge.txt", "RowNum:1\nColumNum:2\nx2:9\ny2:9\n1e30 2\n").string(),
         "提示/非线性校准网格未发送：网格数值超出范围"},
    };
    size_t switches = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileEdit()->setText(QString::fromStdString(c.path));
        Click("fileSendBtn");
        ASSERT_FALSE(prompts.messageBoxes().empty());
        EXPECT_EQ(prompts.messageBoxes().back(), c.box);
        // Each round sends exactly one switch through its fence, so the counter, increased after
        // use, is the number sent before: 0 in the first round, 1 in the second.
        ASSERT_TRUE(Fence(switches++));
        EXPECT_TRUE(tap.frames(kGrid).empty());
        EXPECT_EQ(FileEdit()->text(), QString::fromStdString(c.path));
    }
    // One box for each refused file, so the switch clicks of the fences raised none of their own.
    EXPECT_EQ(prompts.messageBoxes().size(), std::size(cases));
    const std::string log = host->kernelLog();
    // Besides the box, the kernel's log names the path for the missing file and for the one with
    // too few values.
    EXPECT_NE(log.find("CNonlinearCalibration::NonlinearCalibration ReadNonlinearCalibrationFile Failed! FilePath:" +
                       cases[1].path),
              std::string::npos);
    EXPECT_NE(log.find("CNonlinearCalibration::NonlinearCalibration ReadNonlinearCalibrationFile Failed! FilePath:" +
                       cases[2].path),
              std::string::npos);
}

TEST_F(NonlinearFieldAdjustPanelTest, NetworkSwitchedOffSendsNothingAndSaysSo) {
    ASSERT_NO_FATAL_FAILURE(Start(false));
    // The grid has the 1x2 = 2 values its header announces, so the value count gives no reason to
    // refuse it and the box can name the network.
    FileEdit()->setText(
        QString::fromStdString(host->folder().writeFile("grid.txt", "RowNum:1\nColumNum:2\n1 2\n").string()));
    Click("fileSendBtn");
    Child<QRadioButton>(panel, "nolinearOpen")->setChecked(true);
    Click("sendBtn");
    // With the network off the kernel never connects, so the tap sees no connection at all.
    EXPECT_TRUE(tap.frames(kGrid).empty());
    EXPECT_TRUE(tap.frames(kSwitch).empty());
    EXPECT_EQ(host->peers().logLines().filter(QStringLiteral("cmd=0X6202")).size(), 0);
    // One box for each click, in click order, and each says which of the two, grid or switch, was
    // not sent.
    EXPECT_EQ(prompts.messageBoxes(),
              (std::vector<std::string>{"提示/非线性校准网格未发送：未开启联机模式,图形发生器收不到",
                                        "提示/非线性校准开关未发送：未开启联机模式,图形发生器收不到"}));
}

}  // namespace
