/*
 * Checks the defaults, lookups and drawing values of the layer table, then the store of work areas
 * by cell handle. To change layers, a test takes the list from GetAllLayer, edits its copy and
 * hands the whole list back through SetAllLayer. Pens and fills are asked for by position in that
 * list, while GetLayerByID searches by the id in the record, which need not be the same number.
 */
#include "entity/LayerTable.h"
#include "entity/WorkAreaInfo.h"

#include <gtest/gtest.h>

using namespace Travine;

TEST(LayerTable, FreshTableHoldsTheDefaultLayers)
{
    CLayerTable table;
    const auto layers = table.GetAllLayer();
    // Asserted, not just expected, because the loop below indexes 64 entries.
    ASSERT_EQ(layers.size(), 64u);
    for (int n = 0; n < 64; ++n) {
        EXPECT_EQ(layers[n].LayerName, "Layer" + std::to_string(n));
        EXPECT_EQ(layers[n].LayerID, n);
        EXPECT_EQ(layers[n].FillAlfa, 128);
        EXPECT_TRUE(layers[n].IsShow);
    }
    // The default styles run from 0 to 52 and then start again: layer 53 gets 0 and layer 63 gets
    // 63 - 53 = 10.
    EXPECT_EQ(layers[52].FillStyle, 52);
    EXPECT_EQ(layers[53].FillStyle, 0);
    EXPECT_EQ(layers[63].FillStyle, 10);
    EXPECT_EQ(layers[6].FillColor, 0xFFFFFFFFu);
    EXPECT_EQ(table.GetCurrentLayerID(), 0);
    EXPECT_TRUE(table.IsFillEnabled());

    // A record made on its own has other defaults than the table's layers, for instance an alpha
    // of 255 where the table uses 128.
    const STRUCT_LAYER_INFO plain;
    EXPECT_EQ(plain.LayerName, "New Layer");
    EXPECT_EQ(plain.FillColor, 0xFF0000FFu);
    EXPECT_EQ(plain.FillStyle, 4);
    EXPECT_EQ(plain.FillAlfa, 255);
}

TEST(LayerTable, PensAndFillsByDrawState)
{
    CLayerTable table;
    uint32_t argb = 0;
    double width = 0;
    ASSERT_TRUE(table.GetLayerPen(0, 0, argb, width));
    EXPECT_EQ(argb, 0xFF000000u);
    EXPECT_EQ(width, 1.0);
    // The outputs start at -1, so the 0 expected for the type shows that the call wrote it.
    int32_t type = -1;
    int32_t style = -1;
    int32_t alfa = -1;
    ASSERT_TRUE(table.GetLayerFill(0, type, style, argb, alfa));
    EXPECT_EQ(argb, 0x80FF0000u);  // alpha 128, red from the lowest byte
    EXPECT_EQ(type, 0);
    EXPECT_EQ(alfa, 128);

    auto layers = table.GetAllLayer();
    layers[1].LineWidth = 1.5;
    layers[1].LineColor = 0x00332211;  // red 0x11, green 0x22, blue 0x33
    layers[2].FillType = 1;
    layers[2].FillAlfa = 40;
    layers[3].FillAlfa = 40;
    table.SetAllLayer(layers);
    struct PenCase { int state; uint32_t argb; double width; };
    // States 1, 2 and 3 replace the layer's colour, and 2 and 3 also raise the width from 1.5 to
    // 3.0. State 7 falls back to the layer's own colour and width; 0x00332211 becomes 0xFF112233
    // because the stored colour has red in its lowest byte and ARGB has blue there.
    for (const auto& c : {PenCase{1, 0xFF008000u, 1.5}, PenCase{2, 0xFFFF0000u, 3.0}, PenCase{3, 0xFFFFFF00u, 3.0},
                          PenCase{7, 0xFF112233u, 1.5}}) {
        ASSERT_TRUE(table.GetLayerPen(1, c.state, argb, width));
        EXPECT_EQ(argb, c.argb) << c.state;
        EXPECT_EQ(width, c.width) << c.state;
    }
    // With FillType 1 the alpha of 40 is ignored and the fill is opaque. Layer 3 has the same
    // alpha but an unchanged type, and keeps its 40.
    table.GetLayerFill(2, type, style, argb, alfa);
    EXPECT_EQ(argb >> 24, 255u);
    table.GetLayerFill(3, type, style, argb, alfa);
    EXPECT_EQ(argb >> 24, 40u);

    // The positions just outside 0 to 63. The getters return false but still fill their outputs
    // with defaults, so a caller that ignores the result has something to draw with. SetLayerShow
    // must simply return.
    for (int position : {64, -1}) {
        EXPECT_FALSE(table.GetLayerPen(position, 0, argb, width));
        EXPECT_EQ(argb, 0xFF000000u);
        EXPECT_EQ(width, 1.0);
        EXPECT_FALSE(table.GetLayerFill(position, type, style, argb, alfa));
        EXPECT_EQ(type, 0);
        EXPECT_EQ(style, 0);
        EXPECT_EQ(argb, 0xFF008000u);
        EXPECT_EQ(alfa, 255);
        EXPECT_FALSE(table.IsLayerHidden(position));
        table.SetLayerShow(position, false);
    }
}

TEST(LayerTable, LookupsShowAndCurrentLayer)
{
    CLayerTable table;
    auto layers = table.GetAllLayer();
    layers[5].LayerID = 2;  // two layers share id 2: the one nearer the front wins
    table.SetAllLayer(layers);
    STRUCT_LAYER_INFO found;
    ASSERT_TRUE(table.GetLayerByID(2, found));
    EXPECT_EQ(found.LayerName, "Layer2");
    // Unlike the pen and fill getters, a failed lookup by id leaves the output as the caller had
    // it.
    STRUCT_LAYER_INFO untouched;
    untouched.LayerName = "kept";
    EXPECT_FALSE(table.GetLayerByID(99, untouched));
    EXPECT_EQ(untouched.LayerName, "kept");

    table.SetLayerShow(4, false);
    EXPECT_TRUE(table.IsLayerHidden(4));
    EXPECT_FALSE(table.IsLayerHidden(3));
    table.SetCurrentLayerID(99);  // not checked against the layers
    EXPECT_EQ(table.GetCurrentLayerID(), 99);
    table.SetAllLayer({});
    // The reset has to undo three things at once: the emptied list, the current id 99 and the
    // hidden layer 4.
    table.ResetToDefault();
    EXPECT_EQ(table.GetAllLayer().size(), 64u);
    EXPECT_EQ(table.GetCurrentLayerID(), 0);
    EXPECT_FALSE(table.IsLayerHidden(4));
}

TEST(WorkAreaInfo, StoresOneAreaPerCell)
{
    CWorkAreaInfo areas;
    // Reading an absent handle gives a default record and adds no entry: the next call still
    // treats 7 as new.
    EXPECT_EQ(areas.GetWorkAreaParam(7), STRUCT_WORK_AREA_PARAM{});
    const STRUCT_WORK_AREA_PARAM absent{false, 1, 2, 3, 4};
    areas.SetWorkAreaParam(7, absent);  // a new entry without IsExist keeps zero edges
    EXPECT_EQ(areas.GetWorkAreaParam(7), STRUCT_WORK_AREA_PARAM{});
    areas.SetWorkAreaParam(7, absent);  // an existing entry takes the record unchanged
    EXPECT_EQ(areas.GetWorkAreaParam(7), absent);
    const STRUCT_WORK_AREA_PARAM present{true, -5, -5, 5, 5};
    areas.SetWorkAreaParam(9, present);
    areas.SetWorkAreaParam(3, present);
    areas.SetWorkAreaParam(5, present);
    std::vector<uint32_t> order;
    for (const auto& [handle, area] : areas.GetAllWorkAreaParam())
        order.push_back(handle);
    // The map runs in ascending handle order, whatever the order of insertion, here 7, 9, 3, 5.
    EXPECT_EQ(order, (std::vector<uint32_t>{3, 5, 7, 9}));

    WorkAreaMap replacement{{1, present}};
    // The new map replaces the old one and is not merged into it: of five handles one is left.
    areas.SetAllWorkAreaParam(replacement);
    EXPECT_EQ(areas.GetAllWorkAreaParam().size(), 1u);
    areas.ClearAllWorkAreaParam();
    EXPECT_EQ(areas.GetWorkAreaParam(1), STRUCT_WORK_AREA_PARAM{});
}
