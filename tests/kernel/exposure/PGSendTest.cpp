/*
 * Drives the send window of PGSend directly, without a socket: AddSendCount and AddRecvCount stand
 * in for traffic, and CanSend and GetSendCount are read between them. The tests pin a window that
 * shuts at its maximum and reopens only once the count is back at zero, and they fix which frames
 * and replies move that count.
 */
#include "exposure/PGFrame.h"
#include "exposure/PGSend.h"

#include <gtest/gtest.h>

using namespace Travine;

namespace {

constexpr uint16_t kExp = PG_CMD_EXPOSURE;
constexpr uint16_t kReply = PG_REPLY_EXPOSURE;

TEST(PGSendWindow, ClosesAtTheMaximumAndOpensOnlyWithTheLastAnswer)
{
    PGSend window;
    window.SetMaxSendCount(3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(window.CanSend()) << i;
        window.AddSendCount(kExp, PG_SUB_BLOCK_EXPOSURE);
    }
    EXPECT_FALSE(window.CanSend());
    // The count falls from 3 to 2 to 1, both below the maximum of 3, yet the window stays shut; a
    // plain comparison with the maximum would fail here.
    window.AddRecvCount(kReply, PG_SUB_BLOCK_EXPOSURE, PG_RESULT_SUCCESS);  // 2 still open
    EXPECT_FALSE(window.CanSend());
    window.AddRecvCount(kReply, PG_SUB_BLOCK_EXPOSURE, PG_RESULT_SUCCESS);  // 1 still open
    EXPECT_FALSE(window.CanSend());
    // This answer has another SubCmd than the three frames sent, so answers are counted, not
    // matched to their frames.
    window.AddRecvCount(kReply, PG_SUB_STOP_EXPOSURE, PG_RESULT_SUCCESS);
    EXPECT_TRUE(window.CanSend());
    EXPECT_EQ(window.GetSendCount(), 0);
}

TEST(PGSendWindow, UncountedFrameWhileCountedOnesAreOpenHoldsTheWindow)
{
    PGSend window;
    window.AddSendCount(kExp, PG_SUB_BLOCK_EXPOSURE);
    window.AddSendCount(kExp, PG_SUB_BLOCK_EXPOSURE);
    window.AddSendCount(PG_CMD_LBC, 0xC028);  // "lbc position"
    EXPECT_FALSE(window.CanSend());
    window.AddRecvCount(kReply, PG_SUB_BLOCK_EXPOSURE, PG_RESULT_SUCCESS);
    EXPECT_FALSE(window.CanSend());
    window.AddRecvCount(kReply, PG_SUB_BLOCK_EXPOSURE, PG_RESULT_SUCCESS);
    EXPECT_TRUE(window.CanSend());
    // With nothing open, an uncounted frame leaves the window open.
    window.AddSendCount(PG_CMD_LBC, 0xC028);
    EXPECT_TRUE(window.CanSend());
}

TEST(PGSendWindow, IgnoredAndUncountedTrafficChangesNothing)
{
    PGSend window;
    // With a maximum of 1 a single counted frame shuts the window, so one reply counted by mistake
    // would show at once as an open window.
    window.SetMaxSendCount(1);
    window.AddSendCount(kExp, PG_SUB_EXPOSURE_PARAM);
    ASSERT_FALSE(window.CanSend());
    const struct {
        uint16_t cmd, sub;
        uint32_t result;
    } replies[] = {
        {kReply, PG_SUB_SUBFIELD_DWELL, PG_RESULT_SUCCESS},     // outside the window
        {PG_REPLY_FIELD, PG_SUB_STOP_SCAN, PG_RESULT_SUCCESS},  // outside the window
        {PG_REPLY_LBC, PG_SUB_LBC_SWITCH, PG_RESULT_SUCCESS},   // outside the window
        {kReply, PG_SUB_LINE, PG_RESULT_NOT_FINAL},             // shape reply, not final
        {kReply, PG_SUB_MAINFIELD_DWELL, PG_RESULT_SUCCESS},    // not a counted SubCmd
        {PG_REPLY_FIELD, PG_SUB_FIELD_ADJUST, PG_RESULT_SUCCESS},
    };
    for (const auto& r : replies) {
        window.AddRecvCount(r.cmd, r.sub, r.result);
        EXPECT_FALSE(window.CanSend()) << std::hex << r.sub;
        EXPECT_EQ(window.GetSendCount(), 1);
    }
    for (uint16_t sub : {PG_SUB_SUBFIELD_DWELL, PG_SUB_STOP_SCAN, PG_SUB_LBC_SWITCH}) {
        window.AddSendCount(sub == PG_SUB_SUBFIELD_DWELL ? kExp : PG_CMD_FIELD, uint16_t(sub));
        EXPECT_EQ(window.GetSendCount(), 1);
    }
    // A shape reply with a final result counts.
    window.AddRecvCount(kReply, PG_SUB_LINE, PG_RESULT_SUCCESS);
    EXPECT_TRUE(window.CanSend());
}

TEST(PGSendWindow, StrayReplyCannotWidenTheWindow)
{
    PGSend window;
    window.SetMaxSendCount(2);
    // The count has to stop at 0. If it fell to -1, the two sends below would bring it only to 1,
    // under the maximum of 2, and the window would still be open.
    window.AddRecvCount(kReply, PG_SUB_STOP_EXPOSURE, PG_RESULT_SUCCESS);  // answers nothing
    EXPECT_EQ(window.GetSendCount(), 0);
    window.AddSendCount(kExp, PG_SUB_STOP_EXPOSURE);
    window.AddSendCount(kExp, PG_SUB_STOP_EXPOSURE);
    EXPECT_FALSE(window.CanSend());
}

}  // namespace
