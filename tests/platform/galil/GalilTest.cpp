#include "galil/Galil.h"

#include "GalilTestPeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Conn {
    GCon g = nullptr;
    ~Conn()
    {
        if (g)
            GClose(g);
    }
};

std::string Command(GCon g, const char* c, GReturn* rc)
{
    char buf[G_MAX_REPLY];
    size_t n = 0;
    *rc = GCommand(g, c, buf, sizeof buf, &n);
    return std::string(buf, n);
}

TEST(Galil, RepliesEndAtTheColonAndRefusalsAreConsumedWhole)
{
    galiltest::GalilTestPeer peer;
    peer.handler = [](const std::string& c) -> std::string {
        if (c == "TPXY")
            return "300000,-50000\r\n:";
        if (c == "BAD")
            return "?:";
        if (c == "SPLIT")
            return "";
        return ":";
    };
    Conn c;
    ASSERT_EQ(GOpen((peer.address() + " --subscribe ALL").c_str(), &c.g), G_NO_ERROR);
    GReturn rc;
    EXPECT_EQ(Command(c.g, "TPXY", &rc), "300000,-50000\r\n");
    EXPECT_EQ(rc, G_NO_ERROR);
    EXPECT_EQ(Command(c.g, "BAD", &rc), "");
    EXPECT_EQ(rc, G_COMMAND_ERROR);
    EXPECT_EQ(Command(c.g, "MOXY", &rc), "");  // not off by one after the refusal
    EXPECT_EQ(rc, G_NO_ERROR);
    EXPECT_EQ(peer.Commands(), (std::vector<std::string>{"TPXY", "BAD", "MOXY"}));
    char info[256];
    EXPECT_EQ(GInfo(c.g, info, sizeof info), G_NO_ERROR);
    EXPECT_EQ(std::string(info), "127.0.0.1:" + std::to_string(peer.port()) + ", connected");
    char version[64];
    EXPECT_EQ(GVersion(version, sizeof version), G_NO_ERROR);
    EXPECT_EQ(GLost(c.g), 0);
}

TEST(Galil, AddressesAreParsedAndBadOnesRefused)
{
    galiltest::GalilTestPeer peer;
    const struct {
        std::string address;
        GReturn expected;
    } cases[] = {
        {peer.address(), G_NO_ERROR},
        {peer.address() + " --subscribe ALL", G_NO_ERROR},
        {"127.0.0.1:0", G_BAD_ADDRESS},
        {"127.0.0.1:70000", G_BAD_ADDRESS},
        {"127.0.0.1:12a", G_BAD_ADDRESS},
        {"", G_BAD_ADDRESS},
        {"127.0.0.1;AB:5001", G_BAD_ADDRESS},
        {"bad\rhost", G_BAD_ADDRESS},
    };
    for (const auto& c : cases) {
        Conn conn;
        EXPECT_EQ(GOpen(c.address.c_str(), &conn.g), c.expected) << c.address;
        EXPECT_EQ(conn.g != nullptr, c.expected == G_NO_ERROR) << c.address;
    }
    // Nothing listens on a port just released.
    int port;
    {
        galiltest::GalilTestPeer gone;
        port = gone.port();
    }
    Conn conn;
    EXPECT_EQ(GOpen(("127.0.0.1:" + std::to_string(port)).c_str(), &conn.g), G_OPEN_ERROR);
}

TEST(Galil, SilenceOverflowAndADroppedLinkEndTheWait)
{
    galiltest::GalilTestPeer peer;
    peer.handler = [](const std::string& c) -> std::string {
        if (c == "LONG")
            return std::string(2000, '1');
        if (c == "LATE")
            return "";
        return "ok:";
    };
    GSetDefaultTimeouts(1000, 200);
    Conn c;
    ASSERT_EQ(GOpen(peer.address().c_str(), &c.g), G_NO_ERROR);
    GSetDefaultTimeouts(G_DEFAULT_CONNECT_TIMEOUT_MS, G_DEFAULT_REPLY_TIMEOUT_MS);
    GReturn rc;
    peer.silent = true;
    const auto start = std::chrono::steady_clock::now();
    Command(c.g, "TPXY", &rc);
    EXPECT_EQ(rc, G_TIMEOUT);
    // Far above the 200 ms reply time-out: only a command that waits for good fails it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "the reply time-out did not end the command";
    peer.silent = false;
    // The replies below are awaited as long as in use, so a busy machine cannot time them out.
    ASSERT_EQ(GTimeout(c.g, G_DEFAULT_REPLY_TIMEOUT_MS), G_NO_ERROR);
    Command(c.g, "LONG", &rc);
    EXPECT_EQ(rc, G_BAD_RESPONSE);
    EXPECT_EQ(Command(c.g, "SCXY", &rc), "ok");  // the rest of the long reply is dropped
    EXPECT_EQ(rc, G_NO_ERROR);
    EXPECT_EQ(GLost(c.g), 0);

    peer.DropClient();
    Command(c.g, "TPXY", &rc);
    EXPECT_EQ(rc, G_CONNECTION_LOST);
    EXPECT_NE(GLost(c.g), 0);
}

// Replies come in order, one per command: a reply that comes after its command was given up on
// is handed to that command as a late reply, never to the one that waits next; what answers no
// command (text after a reply of the wrong shape, a half answer) is dropped by a drain before
// the next command, and the link answers its own commands again.
TEST(Galil, RepliesBelongToTheirCommandsAfterTimeOutsAndBadAnswers)
{
    galiltest::GalilTestPeer peer;
    peer.handler = [](const std::string& c) -> std::string {
        if (c == "TPXY")
            return "1000,2000\r\n:";
        if (c == "SCXY")
            return "0,0\r\n:";
        if (c == "TWO")
            return "a\r\n:b\r\n:";
        if (c == "HALF")
            return "12,3";
        return c + ":";
    };
    Conn c;
    ASSERT_EQ(GOpen(peer.address().c_str(), &c.g), G_NO_ERROR);
    ASSERT_EQ(GQuietTime(c.g, 50), G_NO_ERROR);
    GReturn rc;
    // A frozen controller: two commands time out, and their replies come with the next one's.
    ASSERT_EQ(GTimeout(c.g, 300), G_NO_ERROR);
    peer.hold = true;
    Command(c.g, "TPXY", &rc);
    EXPECT_EQ(rc, G_TIMEOUT);
    Command(c.g, "SCXY", &rc);
    EXPECT_EQ(rc, G_TIMEOUT);
    ASSERT_EQ(GTimeout(c.g, G_DEFAULT_REPLY_TIMEOUT_MS), G_NO_ERROR);
    ASSERT_TRUE(peer.WaitForCommands(2));
    peer.hold = false;
    EXPECT_EQ(Command(c.g, "MOXY", &rc), "MOXY");
    EXPECT_EQ(rc, G_NO_ERROR);
    std::vector<std::pair<std::string, std::string>> late;
    EXPECT_EQ(GLateReplies(c.g, &late), 2u);
    EXPECT_EQ(late, (std::vector<std::pair<std::string, std::string>>{{"TPXY", "1000,2000\r\n"}, {"SCXY", "0,0\r\n"}}));
    EXPECT_EQ(Command(c.g, "TPXY", &rc), "1000,2000\r\n");
    EXPECT_EQ(GLateReplies(c.g, &late), 0u);

    // Two replies to one command: the second answers nothing, and after a resync it is gone.
    EXPECT_EQ(Command(c.g, "TWO", &rc), "a\r\n");
    ASSERT_EQ(GResync(c.g), G_NO_ERROR);
    EXPECT_EQ(Command(c.g, "BGXY", &rc), "BGXY");
    // Without a resync what has arrived is dropped all the same.
    EXPECT_EQ(Command(c.g, "TWO", &rc), "a\r\n");
    ASSERT_TRUE(peer.WaitForCommand("TWO"));
    EXPECT_EQ(Command(c.g, "SHXY", &rc), "SHXY");

    // A half answer: its command times out, the next answer completes it and is taken as its
    // late reply, and the command after that is answered as its own.
    ASSERT_EQ(GTimeout(c.g, 300), G_NO_ERROR);
    Command(c.g, "HALF", &rc);
    EXPECT_EQ(rc, G_TIMEOUT);
    ASSERT_EQ(GTimeout(c.g, G_DEFAULT_REPLY_TIMEOUT_MS), G_NO_ERROR);
    Command(c.g, "MOX", &rc);
    EXPECT_EQ(rc, G_TIMEOUT) << "the answer of the command after a half answer was taken as its own";
    EXPECT_EQ(Command(c.g, "MOY", &rc), "MOY");
    EXPECT_EQ(rc, G_NO_ERROR);
    EXPECT_EQ(GLost(c.g), 0);
}

// A controller back from a freeze answers what the commands given up on owe, then the command
// waiting: a little after its time-out when the freeze ended just before it (the answer is
// still its own: a reply time-out is counted from the last late answer), or held up longer than
// a reply time-out between two answers (a busy machine): the command is given up on, and its
// answer, coming during the read before the next command, is dropped there. Either way no
// answer reaches a command other than its own.
TEST(Galil, AnAnswerThatComesAfterTheLateOnesReachesNoOtherCommand)
{
    const struct {
        const char* name;
        int replyMs;
        int answerAfterMs;  // from the command to the late answers
        int heldUpMs;       // from the late answers to the command's own
        bool ownAnswer;     // the command must get it (else it may also time out)
    } cases[] = {
        {"freeze ending near the time-out", 2000, 1900, 200, true},
        {"held up past the time-out", 1000, 0, 1500, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        galiltest::GalilTestPeer peer;
        peer.pauseMs = k.heldUpMs;
        const int answerAfterMs = k.answerAfterMs;
        peer.handler = [answerAfterMs](const std::string& c) -> std::string {
            if (c == "TPXY")
                return "";  // frozen: its answer comes with the next command's
            if (c == "SCXY") {
                std::this_thread::sleep_for(std::chrono::milliseconds(answerAfterMs));
                return std::string("1000,2000\r\n:") + galiltest::GalilTestPeer::kPause + "1,1\r\n:";
            }
            return c + ":";
        };
        Conn c;
        ASSERT_EQ(GOpen(peer.address().c_str(), &c.g), G_NO_ERROR);
        ASSERT_EQ(GQuietTime(c.g, 50), G_NO_ERROR);
        GReturn rc;
        ASSERT_EQ(GTimeout(c.g, 300), G_NO_ERROR);
        Command(c.g, "TPXY", &rc);
        EXPECT_EQ(rc, G_TIMEOUT);
        ASSERT_EQ(GTimeout(c.g, k.replyMs), G_NO_ERROR);
        const std::string stopCodes = Command(c.g, "SCXY", &rc);
        if (k.ownAnswer || rc == G_NO_ERROR) {
            EXPECT_EQ(stopCodes, "1,1\r\n") << "the stop codes' own answer was given up on";
            EXPECT_EQ(rc, G_NO_ERROR);
        } else {
            EXPECT_EQ(rc, G_TIMEOUT);
        }
        EXPECT_EQ(Command(c.g, "MOXY", &rc), "MOXY") << "an answer went to the command after its own";
        EXPECT_EQ(rc, G_NO_ERROR);
        EXPECT_EQ(Command(c.g, "BGXY", &rc), "BGXY");
        std::vector<std::pair<std::string, std::string>> late;
        GLateReplies(c.g, &late);
        EXPECT_EQ(late, (std::vector<std::pair<std::string, std::string>>{{"TPXY", "1000,2000\r\n"}}));
        EXPECT_EQ(GLost(c.g), 0);
    }
}

// A peer that floods the line with text that holds no reply, while a reply is owed: what it
// sends is dropped (not kept), the commands meanwhile fail, and the link answers its own
// commands again once the flood ends.
TEST(Galil, AFloodingPeerIsDroppedAndTheLinkRecovers)
{
    galiltest::GalilTestPeer peer;
    peer.handler = [](const std::string& c) -> std::string {
        if (c == "FLOOD")
            return std::string(256 * 1024, '7');
        return c + ":";
    };
    Conn c;
    ASSERT_EQ(GOpen(peer.address().c_str(), &c.g), G_NO_ERROR);
    ASSERT_EQ(GQuietTime(c.g, 50), G_NO_ERROR);
    GReturn rc;
    ASSERT_EQ(GTimeout(c.g, 300), G_NO_ERROR);
    peer.hold = true;
    Command(c.g, "TPXY", &rc);  // owed from here on
    EXPECT_EQ(rc, G_TIMEOUT);
    peer.hold = false;
    ASSERT_EQ(GTimeout(c.g, G_DEFAULT_REPLY_TIMEOUT_MS), G_NO_ERROR);
    Command(c.g, "FLOOD", &rc);
    EXPECT_NE(rc, G_NO_ERROR);
    for (int i = 0; i < 5 && rc != G_NO_ERROR; ++i)
        Command(c.g, "MOXY", &rc);  // fails while the flood lasts
    EXPECT_EQ(Command(c.g, "SHXY", &rc), "SHXY");
    EXPECT_EQ(rc, G_NO_ERROR);
    EXPECT_EQ(GLost(c.g), 0);
}

}  // namespace
