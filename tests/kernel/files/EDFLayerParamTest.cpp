/*
 * Checks how layer parameters travel to and from JSON text. EDFLayerParamToJson turns a proposal
 * into text, and EDFLayerParamFromJson reads that text, or one a user has edited, into an
 * EDFLayerParamText. The reader treats bad input in two ways: a number out of range gives way to
 * its default and the read succeeds, while a value that is no number makes the read fail and
 * leaves the caller's result alone. One test joins both directions by reading back what the writer
 * produced.
 */
#include "FilesTestHelpers.h"

#include "files/EDFLayerParam.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Travine;
using namespace filestest;

TEST(EDFLayerParamTest, ProposalCarriesDefaultsInTheFixedOrder)
{
    // Only the layer and its box are set, so the rest of the text shows the proposal's defaults.
    // The steps per nanometre follow from them: 1048575 / 1000000 = 1.048575 and 65535 / 100000 =
    // 0.655350.
    EDFLayerParamProposal proposal;
    proposal.LayerID = 7;
    proposal.BoxXMin = -10000;
    proposal.BoxYMin = -20000;
    proposal.BoxXMax = 30000;
    proposal.BoxYMax = 40000;
    EXPECT_EQ(EDFLayerParamToJson(proposal),
              "{\"LayerID\":7,\"LayerName\":\"Layer7\",\"AllLayerBoxXMin\":\"-10000.000000\","
              "\"AllLayerBoxYMin\":\"-20000.000000\",\"AllLayerBoxXMax\":\"30000.000000\","
              "\"AllLayerBoxYMax\":\"40000.000000\",\"MagnificationType\":1,\"Scale\":\"1.000000\","
              "\"MirrorType\":0,\"Resize\":\"0.000000\",\"Rotation\":0,\"IsReverseTone\":false,"
              "\"IsShotModulatio\":false,\"IsOutline\":true,\"MainFieldSizeX\":\"1000000.000000\","
              "\"MainFieldSizeY\":\"1000000.000000\",\"MainFieldDAC\":\"1048575\",\"SubFieldSizeX\":\"100000.000000\","
              "\"SubFieldSizeY\":\"100000.000000\",\"SubFieldDAC\":\"65535\",\"TrapezoidBeamSize\":\"0.500000\","
              "\"MFStepPerNano\":\"1.048575\",\"SFStepPerNano\":\"0.655350\",\"IsDataCompression\":true,"
              "\"CutDirection\":0,\"IsAutoResizeWindow\":true}");
    // Under a locale with a decimal comma the text stays the same.
    travine::test::LocaleGuard german("de_DE.UTF-8");
    // Stops if the machine has no German locale, since the next check would then prove nothing.
    ASSERT_TRUE(german.ok());
    EXPECT_NE(EDFLayerParamToJson(proposal).find("\"SFStepPerNano\":\"0.655350\""), std::string::npos);
}

TEST(EDFLayerParamTest, EditedTextIsReadWithRangesAndClipping)
{
    // Lambdas without captures convert to the plain function pointer, so a text sits beside the
    // condition it must meet. Neighbouring cases show the limits: a Resize of 32.00005 is kept,
    // but 33 falls back to 0. Rotation comes in degrees and is stored in radians.
    struct Case {
        const char* json;
        bool (*check)(const EDFLayerParamText&);
    } cases[] = {
        {R"({"Scale":"0"})", [](const EDFLayerParamText& t) { return t.Param.Scale == 1.0; }},
        {R"({"Scale":"-1"})", [](const EDFLayerParamText& t) { return t.Param.Scale == 1.0; }},
        {R"({"Scale":"0.00005"})", [](const EDFLayerParamText& t) { return t.Param.Scale == 1.0; }},
        {R"({"Scale":"2.5"})", [](const EDFLayerParamText& t) { return t.Param.Scale == 2.5; }},
        {R"({"Resize":"32.00005"})", [](const EDFLayerParamText& t) { return t.Param.Resize == 32.00005; }},
        {R"({"Resize":"33"})", [](const EDFLayerParamText& t) { return t.Param.Resize == 0.0; }},
        {R"({"MainFieldDAC":"0"})", [](const EDFLayerParamText& t) { return t.Param.MainFieldDAC == 1048575u; }},
        {R"({"SubFieldDAC":"4095"})", [](const EDFLayerParamText& t) { return t.Param.SubFieldDAC == 4095u; }},
        {R"({"Rotation":90})", [](const EDFLayerParamText& t) { return std::fabs(t.Param.Rotation - M_PI / 2) < 1e-12; }},
        {R"({"Rotation":-90})", [](const EDFLayerParamText& t) { return t.Param.Rotation == 0.0; }},
        {R"({"TrapezoidBeamSize":"1.00005"})", [](const EDFLayerParamText& t) { return t.Param.TrapezoidBeamSize == 1.00005; }},
        {R"({"TrapezoidBeamSize":"0.4"})", [](const EDFLayerParamText& t) { return t.Param.TrapezoidBeamSize == 0.5; }},
        {R"({"IsReverseTone":true,"IsOutline":"yes"})",
         [](const EDFLayerParamText& t) { return t.Param.IsReverseTone && t.Param.IsOutline; }},
        {R"({"LayerID":3,"IsAllParamSame":false})", [](const EDFLayerParamText& t) { return t.LayerID == 3 && !t.IsAllParamSame; }},
        {R"({})", [](const EDFLayerParamText& t) { return t.LayerID == 0 && t.Param.LayerWidth == 0.0 && t.IsAllParamSame; }},
        {R"({"IsClippingWindow":true,"LayerBoxXMin":"0","LayerBoxYMin":"0","LayerBoxXMax":"2000000","LayerBoxYMax":"1000000",
             "WindowXMin":"500000","WindowYMin":"-100","WindowXMax":"3000000","WindowYMax":"400000"})",
         [](const EDFLayerParamText& t) {
             // The area is the overlap of box and window: x from max(0, 500000) to min(2000000,
             // 3000000), y from max(0, -100) to min(1000000, 400000).
             return t.Param.AreaXMin == 500000 && t.Param.AreaYMin == 0 && t.Param.AreaXMax == 2000000 &&
                    t.Param.AreaYMax == 400000 && t.Param.LayerWidth == 1500000 && t.Param.LayerHeight == 400000;
         }},
        {R"({"IsClippingWindow":false,"LayerBoxXMax":"2000000","LayerBoxYMax":"1000000","WindowXMin":"500000",
             "MagnificationType":2,"Scale":"1.5"})",
         [](const EDFLayerParamText& t) {
             // With clipping off, the window's 500000 does not move the area. The layer size is
             // scaled while the area is not: 2000000 * 2 * 1.5 = 6000000.
             return t.Param.AreaXMin == 0 && t.Param.AreaXMax == 2000000 && t.Param.LayerWidth == 6000000 &&
                    t.Param.LayerHeight == 3000000;
         }},
    };
    for (const Case& c : cases) {
        EDFLayerParamText out;
        ASSERT_TRUE(EDFLayerParamFromJson(c.json, out)) << c.json;
        EXPECT_TRUE(c.check(out)) << c.json;
    }
}

// The proposal handed back unchanged converts the area it proposed; an edge the user edited
// ("LayerBox...") wins over the proposed one.
TEST(EDFLayerParamTest, ProposalHandedBackKeepsItsBox)
{
    EDFLayerParamProposal proposal;
    proposal.LayerID = 4;
    proposal.BoxXMin = -10000;
    proposal.BoxYMin = -20000;
    proposal.BoxXMax = 30000;
    proposal.BoxYMax = 40000;
    std::string text = EDFLayerParamToJson(proposal);
    EDFLayerParamText out;
    ASSERT_TRUE(EDFLayerParamFromJson(text, out));
    EXPECT_EQ(out.LayerID, 4u);
    EXPECT_EQ(out.Param.AreaXMin, -10000);
    EXPECT_EQ(out.Param.AreaYMin, -20000);
    EXPECT_EQ(out.Param.AreaXMax, 30000);
    EXPECT_EQ(out.Param.AreaYMax, 40000);
    EXPECT_EQ(out.Param.LayerWidth, 40000);
    EXPECT_EQ(out.Param.LayerHeight, 60000);

    // Position 1 is just behind the opening brace, and the trailing comma keeps the text valid.
    // The edited edge stands before the proposed one, so it wins by its name and not by coming
    // last: 50000 - (-10000) = 60000.
    text.insert(1, R"("LayerBoxXMax":"50000",)");
    ASSERT_TRUE(EDFLayerParamFromJson(text, out));
    EXPECT_EQ(out.Param.AreaXMin, -10000);
    EXPECT_EQ(out.Param.AreaXMax, 50000);
    EXPECT_EQ(out.Param.LayerWidth, 60000);
}

TEST(EDFLayerParamTest, TextsThatAreNotParametersAreRefused)
{
    FilesEnvironment env;
    for (const char* json : {"", "[1,2]", "{\"Scale\":", "{\"Scale\":\"abc\"}", "{\"SubFieldDAC\":\"12.5\"}"}) {
        EDFLayerParamText out;
        // A value that a failed read must not touch.
        out.LayerID = 99;
        EXPECT_FALSE(EDFLayerParamFromJson(json, out)) << json;
        EXPECT_EQ(out.LayerID, 99u);
    }
    // An array is well-formed JSON, yet it counts as a parse failure because the parameters must
    // form an object.
    EXPECT_TRUE(env.LogHas("EDFLayerParamFromJson JSON Parse Failed! Json:[1,2]"));
    EXPECT_TRUE(env.LogHas("EDFLayerParamFromJson Value Is Not A Number! Key:Scale"));
}
