/*
 * Checks scan-field adjustment from the arithmetic outwards. Parameters are first packed into
 * frame words, then a pending modification is folded into the stored adjustment, and mark readings
 * are turned into such a modification. The fixture tests run the same chain through
 * CScanFieldAdjust over a loopback connection, with a raw peer in place of the pattern generator
 * and recorded UI events. The peer returns frames in the order they were sent, so each test has to
 * read them in that order. The mark list reaches the calculation through a process-wide
 * CMarkFieldMgr instance, which is installed and removed around every fixture test.
 */
#include "exposure/PGNetwork.h"
#include "exposure/ScanFieldAdjust.h"
#include "foundation/SystemConfig.h"

#include "PGTestPeer.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Travine;

namespace {

constexpr double kPi = 3.141592653589793;

// Copies the six words that carry the adjustment into a std::array, so that EXPECT_EQ can compare
// them in one go. Words 0 to 2 belong to U and 3 to 5 to V, as the reversed and shifted cases
// show.
std::array<uint32_t, 6> P(const FrameHeaderWords& h)
{
    return {h.ParamArray[0], h.ParamArray[1], h.ParamArray[2], h.ParamArray[3], h.ParamArray[4], h.ParamArray[5]};
}

// Each row changes one thing against an identity row, so a failure points at one term. Reversing U
// negates word 2 in 16 bits: 65536 - 60074 = 5462. A shift of 10 um in a 100 um field adds 5462 to
// word 1 (32767 to 38229), and -50 um takes 27306 from word 4 (32767 to 5461).
TEST(ScanFieldFrame, ParametersFromGainShiftRotationAndReverse)
{
    ScanFieldAdjustParam sub;  // 100 um
    ScanFieldAdjustParam main;
    main.WriteFieldSize = 1000.0f;
    ScanFieldAdjustParam shifted = sub;
    shifted.ShiftU = 10.0;
    shifted.ShiftV = -50.0;
    ScanFieldAdjustParam tiny = sub;
    // A 1 um field makes the same shift count a hundred times more than in a 100 um field. At -50
    // um that is some 2.7 million steps, far outside 16 bits, which forces the wrap.
    tiny.WriteFieldSize = 1.0f;
    tiny.ShiftU = -50.0;
    ScanFieldAdjustParam tinyMain = tiny;
    const struct {
        const char* name;
        ScanFieldAdjustParam adjust;
        bool main, revU, revV;
        std::array<uint32_t, 6> expected;
    } cases[] = {
        {"identity sub", sub, false, false, false, {32768, 32767, 60074, 32768, 32767, 60074}},
        {"identity main", main, true, false, false, {524286, 524287, 961190, 524286, 524287, 961190}},
        {"reversed U", sub, false, true, false, {32768, 32767, 5462, 32768, 32767, 60074}},
        {"shifts", shifted, false, false, false, {32768, 38229, 60074, 32768, 5461, 60074}},
        // Values beyond the word keep their low bits: 16 of a 32-bit value, 32 of a 64-bit one.
        {"sub wraps", tiny, false, false, false, {32768, 54655, 60074, 32768, 32767, 60074}},
        {"main wraps", tinyMain, true, false, false, {524286, 4251800959u, 961190, 524286, 524287, 961190}},
    };
    for (const auto& c : cases) {
        const InFrameHeader h = BuildScanFieldAdjustFrame(c.adjust, c.main, c.revU, c.revV);
        EXPECT_EQ(h.Cmd, PG_CMD_FIELD) << c.name;
        EXPECT_EQ(h.SubCmd, c.main ? PG_SUB_MF_FIELD_ADJUST : PG_SUB_FIELD_ADJUST) << c.name;
        EXPECT_EQ(P(h), c.expected) << c.name;
    }
}

// Folding multiplies gains and adds shifts and rotations, then clamps the result: gain 1 x 3 stops
// at 2, shift 0 - 80 at -50, rotation 0 + 100 at 45. Values inside the limits pass unchanged.
TEST(ScanFieldInfo, FoldingClampsToTheLimitsAndLeavesTheIdentity)
{
    CScanFieldAdjustInfo info;
    ScanFieldModifyParam m;
    m.ModifyGainU = 3.0;
    m.ModifyGainV = 0.001;
    m.ModifyShiftU = 12.5;
    m.ModifyShiftV = -80.0;
    m.ModifyRotateU = 100.0;
    m.ModifyRotateV = -1.5;
    info.SetModifyParam(m);  // sub is current
    const ScanFieldAdjustParam a = info.ApplyModifyParam(false);
    EXPECT_EQ(a.GainU, 2.0);
    // The lower gain limit is a float widened to double, which differs from the double 0.01, so
    // the exact comparison needs the same conversion.
    EXPECT_EQ(a.GainV, double(0.01f));
    EXPECT_EQ(a.ShiftU, 12.5);
    EXPECT_EQ(a.ShiftV, -50.0);
    EXPECT_EQ(a.RotateU, 45.0);
    EXPECT_EQ(a.RotateV, -1.5);
    EXPECT_EQ(a.WriteFieldSize, 100.0f);
    // The modification is back at gain 1 and shift 0 after the fold. Otherwise a second fold would
    // apply the same correction twice.
    const ScanFieldModifyParam after = info.GetModifyParam();
    EXPECT_EQ(after.ModifyGainU, 1.0);
    EXPECT_EQ(after.ModifyShiftV, 0.0);
    // The other field type keeps its own adjustment and is untouched by a fold of the current one.
    const ScanFieldAdjustParam other = info.GetFieldAdjustParam(true);
    EXPECT_EQ(other.GainU, 1.0);
    EXPECT_EQ(other.WriteFieldSize, 1000.0f);
}

MarkFieldItem Mark(double iu, double iv, double ru, double rv, const char* comment = "")
{
    MarkFieldItem m;
    m.IdealU = iu, m.IdealV = iv, m.RealU = ru, m.RealV = rv, m.Comment = comment;
    return m;
}

// Real positions under the map u' = a u + b v + tU, v' = c u + d v + tV.
MarkFieldItem Mapped(double u, double v, double a, double b, double tU, double c, double d, double tV)
{
    return Mark(u, v, a * u + b * v + tU, c * u + d * v + tV);
}

// The number of marks selects the method. One mark gives only a shift, real minus ideal: 10.5 - 10
// = 0.5 and 19.75 - 20 = -0.25, with gain and rotation left at identity.
TEST(ScanFieldMarks, EachMethodRecoversItsCorrection)
{
    const double a = 1.001, b = 0.002, tU = 0.3, c = -0.001, d = 0.999, tV = -0.2;
    auto one = CalculateMarkModification({Mark(10, 20, 10.5, 19.75)});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->ModifyGainU, 1.0);
    EXPECT_DOUBLE_EQ(one->ModifyShiftU, 0.5);
    EXPECT_DOUBLE_EQ(one->ModifyShiftV, -0.25);
    EXPECT_EQ(one->ModifyRotateU, 0.0);

    // Two marks under a pure rotation by 0.01 rad and a gain of 1.002.
    const double g = 1.002, r = 0.01;
    // The gain that comes back is the diagonal term g cos r, about 1.00195, not g itself. The
    // rotation is the arctangent of -g sin r, about -0.574 degrees, and is the same for both axes.
    const double ca = g * std::cos(r), sa = g * std::sin(r);
    auto two = CalculateMarkModification({Mapped(50, 0, ca, -sa, 0, sa, ca, 0), Mapped(-50, 10, ca, -sa, 0, sa, ca, 0)});
    ASSERT_TRUE(two);
    EXPECT_NEAR(two->ModifyGainU, ca, 1e-12);
    EXPECT_NEAR(two->ModifyGainV, ca, 1e-12);
    EXPECT_NEAR(two->ModifyRotateU, std::atan(-sa) * 180 / kPi, 1e-9);
    EXPECT_EQ(two->ModifyRotateU, two->ModifyRotateV);

    // Three marks give six readings for the six unknowns of the map, so the solution is exact.
    // RotateV takes the opposite sign of asin(c), so a pure turn, where c = -b, yields equal
    // angles for U and V.
    auto three = CalculateMarkModification(
        {Mapped(-40, -40, a, b, tU, c, d, tV), Mapped(40, -40, a, b, tU, c, d, tV), Mapped(0, 40, a, b, tU, c, d, tV)});
    ASSERT_TRUE(three);
    EXPECT_NEAR(three->ModifyGainU, a, 1e-12);
    EXPECT_NEAR(three->ModifyGainV, d, 1e-12);
    EXPECT_NEAR(three->ModifyShiftU, tU, 1e-12);
    EXPECT_NEAR(three->ModifyShiftV, tV, 1e-12);
    EXPECT_NEAR(three->ModifyRotateU, std::asin(b) * 180 / kPi, 1e-9);
    EXPECT_NEAR(three->ModifyRotateV, -std::asin(c) * 180 / kPi, 1e-9);

    // Four corners: upper right, upper left, lower left, lower right, stretched in U by 1.01.
    auto four = CalculateMarkModification({Mark(50, 50, 50.5, 50.1), Mark(-50, 50, -50.5, 50.1),
                                           Mark(-50, -50, -50.5, -49.9), Mark(50, -50, 50.5, -49.9)});
    ASSERT_TRUE(four);
    EXPECT_NEAR(four->ModifyGainU, 1.01, 1e-12);
    EXPECT_NEAR(four->ModifyGainV, 1.0, 1e-12);
    EXPECT_NEAR(four->ModifyShiftU, 0.0, 1e-12);
    // The V readings are 50.1 and -49.9, whose mean is 0.1 while their distance stays 100. That is
    // a shift without any gain.
    EXPECT_NEAR(four->ModifyShiftV, 0.1, 1e-12);
    EXPECT_NEAR(four->ModifyRotateU, 0.0, 1e-12);
    EXPECT_NEAR(four->ModifyRotateV, 0.0, 1e-12);
}

// Five or more marks are fitted over all of them (ScanFieldFitTest.cpp holds the noise table
// and the misread marks): six marks under one map give it. The three marks of least deviation
// used to decide alone.
TEST(ScanFieldMarks, ManyMarksAreFittedOverAllOfThem)
{
    const double a = 1.001, b = 0.002, tU = 0.3, c = -0.001, d = 0.999, tV = -0.2;
    std::vector<MarkFieldItem> marks;
    for (double u : {-40.0, 0.0, 40.0})
        for (double v : {-40.0, 40.0})
            marks.push_back(Mapped(u, v, a, b, tU, c, d, tV));
    auto m = CalculateMarkModification(marks);
    ASSERT_TRUE(m);
    EXPECT_NEAR(m->ModifyGainU, a, 1e-12);
    EXPECT_NEAR(m->ModifyGainV, d, 1e-12);
    EXPECT_NEAR(m->ModifyShiftU, tU, 1e-12);
    EXPECT_NEAR(m->ModifyShiftV, tV, 1e-12);
    EXPECT_NEAR(m->ModifyRotateU, std::asin(b) * 180 / kPi, 1e-9);
    EXPECT_NEAR(m->ModifyRotateV, -std::asin(c) * 180 / kPi, 1e-9);
}

// Each arrangement leaves the map undetermined or without a valid angle, and must give an empty
// result rather than NaN. In the asin case the mark at (0, 1) is read at U = 5, so the V-to-U
// coefficient is 5, outside asin's range of -1 to 1.
TEST(ScanFieldMarks, DegenerateArrangementsAreRefused)
{
    const struct {
        const char* name;
        std::vector<MarkFieldItem> marks;
    } cases[] = {
        {"none", {}},
        {"two at one ideal place", {Mark(1, 1, 1, 1), Mark(1, 1, 2, 2)}},
        {"three on a line", {Mark(0, 0, 0, 0), Mark(1, 1, 1, 1), Mark(2, 2, 2, 2)}},
        {"three beyond asin", {Mark(0, 0, 0, 0), Mark(1, 0, 1, 0), Mark(0, 1, 5, 1)}},
        {"four not a rectangle", {Mark(0, 0, 0, 0), Mark(0, 0, 0, 0), Mark(0, 0, 0, 0), Mark(0, 0, 0, 0)}},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(CalculateMarkModification(c.marks)) << c.name;
}

// Returns whatever the test has put into marks at the time of the call, so a test can change the
// list between two calculations.
struct FakeMarks : CMarkFieldMgr {
    std::vector<MarkFieldItem> marks;
    std::vector<MarkFieldItem> GetMarkFieldList() override { return marks; }
};

struct RecordingUI : ITravineScanFieldAdjustUIEvent {
    std::vector<std::string> texts;
    int parks = 0;
    void UpdateScanFieldAdjustParamEvent(const std::string& text) override { texts.push_back(text); }
    void UpdateBeamParkPositionEvent() override { ++parks; }
};

class ScanFieldAdjustOnLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The two park coordinates set here differ from their defaults, so the start-up test can
        // tell configured values from default ones.
        config.GetBaseSetting()->OpenNetworkModel = true;
        config.GetBaseSetting()->PositionX = 0x1234;
        config.GetBaseSetting()->MFPositionY = -5;
        ASSERT_TRUE(link.OpenNetwork("127.0.0.1", peer.port()));
        ASSERT_TRUE(peer.Accept());
        // The reply is written before Handshake is called because one thread drives both ends, and
        // it must already be waiting when the link looks for it.
        peer.Write(pgtest::MakeFrame(PG_REPLY_HANDSHAKE, 0));
        ASSERT_TRUE(link.Handshake());
        // Takes the link's own handshake frame off the wire, so that the first ReadFrame in a test
        // returns a frame that test caused.
        ASSERT_TRUE(peer.ReadFrame());
        ASSERT_TRUE(link.InitAllFuncs());
        adjust = std::make_unique<CScanFieldAdjust>(&config, &link);
        adjust->SetScanFieldAdjustUIEvent(ui);
        CMarkFieldMgr::SetInstance(marks);
    }
    void TearDown() override
    {
        // The instance is global. Left in place, it would hand this test's marks to whichever test
        // runs next.
        CMarkFieldMgr::SetInstance(nullptr);
        link.CloseNetwork();
    }

    pgtest::RawPeer peer;
    CPGNetwork link;
    CSystemConfig config;
    // Declared after link and config because it is built with pointers to both. Members are
    // destroyed in reverse order, so it goes first.
    std::unique_ptr<CScanFieldAdjust> adjust;
    std::shared_ptr<RecordingUI> ui = std::make_shared<RecordingUI>();
    std::shared_ptr<FakeMarks> marks = std::make_shared<FakeMarks>();
};

TEST_F(ScanFieldAdjustOnLink, InitSendsBothAdjustmentsThenBothParkPositions)
{
    ASSERT_TRUE(adjust->Init());
    const auto mainAdjust = peer.ReadFrame();
    const auto subAdjust = peer.ReadFrame();
    const auto mainDwell = peer.ReadFrame();
    const auto subDwell = peer.ReadFrame();
    ASSERT_TRUE(mainAdjust && subAdjust && mainDwell && subDwell);
    EXPECT_EQ(mainAdjust->SubCmd, PG_SUB_MF_FIELD_ADJUST);
    EXPECT_EQ(mainAdjust->MsgSize, 96u);
    EXPECT_EQ(mainAdjust->ParamArray[2], 961190u);
    EXPECT_EQ(mainAdjust->ParamArray[6], 0u);
    EXPECT_EQ(subAdjust->SubCmd, PG_SUB_FIELD_ADJUST);
    EXPECT_EQ(subAdjust->ParamArray[5], 60074u);
    EXPECT_EQ(mainDwell->SubCmd, PG_SUB_MAINFIELD_DWELL);
    EXPECT_EQ(mainDwell->ParamArray[0], 0x7FFFFu);
    // The configured -5 travels as its 32-bit two's complement, 2^32 - 5.
    EXPECT_EQ(mainDwell->ParamArray[1], 0xFFFFFFFBu);
    EXPECT_EQ(subDwell->SubCmd, PG_SUB_SUBFIELD_DWELL);
    EXPECT_EQ(subDwell->ParamArray[0], 0x1234u);
    EXPECT_EQ(subDwell->ParamArray[1], 0x7FFFu);
}

// A calculation only stores the modification. The send folds it into the adjustment, clears it and
// transmits the folded values, which is why the frame is compared with one built from the stored
// sub adjustment.
TEST_F(ScanFieldAdjustOnLink, OneMarkModificationIsFoldedBySendAndReported)
{
    marks->marks = {Mark(10, 10, 10.5, 9.75, "first")};
    ASSERT_TRUE(adjust->CalculateScanFieldAdjust());
    ASSERT_EQ(ui->texts.size(), 1u);
    EXPECT_EQ(ui->texts[0], "first\r\n");
    EXPECT_EQ(adjust->GetScanFieldAdjustInfo().GetModifyParam().ModifyShiftU, 0.5);

    ASSERT_TRUE(adjust->SendScanFieldAdjust(false));
    const ScanFieldAdjustParam sub = adjust->GetScanFieldAdjustInfo().GetAdjustParam();
    EXPECT_EQ(sub.ShiftU, 0.5);
    EXPECT_EQ(sub.ShiftV, -0.25);
    EXPECT_EQ(adjust->GetScanFieldAdjustInfo().GetModifyParam().ModifyShiftU, 0.0);
    const auto frame = peer.ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(P(*frame), P(BuildScanFieldAdjustFrame(sub, false, false, false)));

    marks->marks.clear();
    // Without marks the calculation fails before it raises an event, so the count of two is one
    // from the earlier calculation and one from the send.
    EXPECT_FALSE(adjust->CalculateScanFieldAdjust());
    EXPECT_EQ(ui->texts.size(), 2u);  // only the send's event
}

TEST_F(ScanFieldAdjustOnLink, SixMarksReportEveryComment)
{
    // The V places zigzag (0, 10, 0, 15, 5, 15) to keep the marks off a line. The U error grows by
    // 0.01 per 10, an exact gain of 1.001, so the fit has no outlier to leave out and the text
    // holds just the comments.
    for (int i = 0; i < 6; ++i)
        marks->marks.push_back(Mark(i * 10, (i % 2) * 10 + (i / 3) * 5, i * 10 + 0.01 * i, (i % 2) * 10 + (i / 3) * 5,
                                    ("m" + std::to_string(i)).c_str()));
    ASSERT_TRUE(adjust->CalculateScanFieldAdjust());
    EXPECT_EQ(ui->texts.back(), "m0\r\nm1\r\nm2\r\nm3\r\nm4\r\nm5\r\n");
}

TEST_F(ScanFieldAdjustOnLink, ZeroFieldSizeBlocksTheSendAndKeepsTheModification)
{
    ScanFieldAdjustParam zero;
    zero.WriteFieldSize = 0.0f;
    ScanFieldModifyParam m;
    m.ModifyShiftU = 1.0;
    adjust->SetScanFieldAdjustInfo(m, zero);
    // The field size is checked before the fold, so the pending shift of 1.0 survives for a later
    // attempt.
    EXPECT_FALSE(adjust->SendScanFieldAdjustInfo(false));
    EXPECT_EQ(adjust->GetScanFieldAdjustInfo().GetModifyParam().ModifyShiftU, 1.0);
    EXPECT_FALSE(adjust->Init());
    // Both types were attempted: the main adjustment still left.
    const auto frame = peer.ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->SubCmd, PG_SUB_MF_FIELD_ADJUST);
    // Silence here shows that neither the sub adjustment nor a park position followed the main
    // adjustment.
    EXPECT_TRUE(peer.Silent(50));
}

// With the pattern generator gone, a send, a reset and the start-up fail: nothing is folded or
// reset and the listener hears nothing. With the network switched off the same send folds.
TEST_F(ScanFieldAdjustOnLink, ALinkThatIsDownFailsTheSendAndChangesNothing)
{
    // Held by reference, so the checks below read the live state and not a copy taken before the
    // sends.
    CScanFieldAdjustInfo& info = adjust->GetScanFieldAdjustInfo();
    // A stored shift of 3.0 and a pending gain of 1.5 tell the outcomes apart: a fold would change
    // the stored gain, and a reset would lose the shift.
    ScanFieldAdjustParam shifted;
    shifted.ShiftU = 3.0;
    info.SetFieldAdjustParam(shifted, false);
    ScanFieldModifyParam m;
    m.ModifyGainU = 1.5;
    info.SetModifyParam(m);  // sub's
    peer.CloseClient();
    // The link notices the close some time after it happens. Sending at once could still succeed
    // and fold the modification.
    ASSERT_TRUE(travine::test::WaitUntilTrue([&] { return !link.IsConnected(); })) << "the link never saw the close";

    EXPECT_FALSE(adjust->SendScanFieldAdjustInfo(false));
    EXPECT_FALSE(adjust->SendScanFieldAdjust(true));
    EXPECT_FALSE(adjust->ResetScanFieldAdjust());
    EXPECT_FALSE(adjust->Init());
    EXPECT_EQ(info.GetModifyParam().ModifyGainU, 1.5);
    EXPECT_EQ(info.GetFieldAdjustParam(false).GainU, 1.0);
    EXPECT_EQ(info.GetFieldAdjustParam(false).ShiftU, 3.0);
    EXPECT_TRUE(ui->texts.empty());

    // The network switched off: nothing to send to, the fold goes through.
    config.GetBaseSetting()->OpenNetworkModel = false;
    EXPECT_TRUE(adjust->SendScanFieldAdjustInfo(false));
    EXPECT_EQ(info.GetFieldAdjustParam(false).GainU, 1.5);
    EXPECT_EQ(ui->texts.size(), 1u);
}

// A modification belongs to the current type, here main. Sending sub must transmit sub's frame
// without folding main's pending gain of 1.5 into either adjustment.
TEST_F(ScanFieldAdjustOnLink, SendingTheOtherTypeLeavesTheCurrentOneAlone)
{
    ASSERT_TRUE(adjust->SetCurrentFieldType(true));
    EXPECT_EQ(ui->parks, 1);
    EXPECT_EQ(ui->texts, std::vector<std::string>{""});
    ScanFieldModifyParam m;
    m.ModifyGainU = 1.5;
    adjust->GetScanFieldAdjustInfo().SetModifyParam(m);  // main's
    ASSERT_TRUE(adjust->SendScanFieldAdjustInfo(false));
    EXPECT_TRUE(adjust->GetScanFieldAdjustInfo().IsMainFieldCurrent());
    EXPECT_EQ(adjust->GetScanFieldAdjustInfo().GetModifyParam().ModifyGainU, 1.5);
    EXPECT_EQ(adjust->GetScanFieldAdjustInfo().GetFieldAdjustParam(true).GainU, 1.0);
    const auto frame = peer.ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->SubCmd, PG_SUB_FIELD_ADJUST);

    // With main current, only the main pair is sent: the third value, 3, arrives as the first
    // parameter.
    adjust->SetBeamParkPosition(BeamParkPosition{1, 2, 3, 4});
    const auto dwell = peer.ReadFrame();
    ASSERT_TRUE(dwell);
    EXPECT_EQ(dwell->SubCmd, PG_SUB_MAINFIELD_DWELL);
    EXPECT_EQ(dwell->ParamArray[0], 3u);
    EXPECT_EQ(ui->parks, 2);
}

TEST_F(ScanFieldAdjustOnLink, BeamBlankerSwitchAndNetworkOff)
{
    config.GetBeamBlankerSetting()->BeamBlankerSwitch = true;
    ASSERT_TRUE(adjust->SendBeamBlankerSwitch());
    const auto frame = peer.ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->SubCmd, PG_SUB_BEAM_BLANKER_SWITCH);
    EXPECT_EQ(frame->ParamArray[0], PG_SWITCH_ON);

    // The setting is read at each call, so clearing it takes effect although the link is still
    // connected. The calls then report success and put nothing on the wire.
    config.GetBaseSetting()->OpenNetworkModel = false;
    EXPECT_TRUE(adjust->SendBeamBlankerSwitch());
    EXPECT_TRUE(adjust->Init());
    EXPECT_TRUE(peer.Silent(50));
}

}  // namespace
