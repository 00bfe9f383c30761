// Project descriptions: layer walk, JSON form, colours and Base64.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "DBIndexManager.h"
#include "ProjectDesc.h"

namespace {

// Builds a description whose entries keep the given order, duplicates included. Numbers must fit 0
// to 255: the layer is narrowed to 8 bits while the table name uses the full number, so the two
// would part beyond that.
MultilayersDesc Layers(std::initializer_list<int> numbers) {
    MultilayersDesc d;
    for (int n : numbers) d.AddLayer(static_cast<uint8_t>(n), "chip", "Orig_Layer_" + std::to_string(n));
    return d;
}

// The type is not passed in by the caller: an empty description is of the illegal type, and the
// first entry added decides between single and layered.
TEST(ProjectDesc, TypeFollowsFirstEntry) {
    MultilayersDesc d;
    EXPECT_EQ(d.mType, MultilayersTypeIllegal);
    d.AddSingle("a", "t");
    d.AddSingle("a", "u");
    EXPECT_EQ(d.mType, MultilayersTypeSingle);
    MultilayersDesc l;
    l.AddLayer(1, "a", "t");
    EXPECT_EQ(l.mType, MultilayersTypeOrg);
}

TEST(ProjectDesc, NextLayerWalksListOrder) {
    MultilayersDesc d = Layers({3, 1, 7});
    struct Case {
        int from, expected;
        const char* table;  // names after the call (unchanged at the end)
    };
    // 255 has two roles: as the start it asks for the first entry, as the result it means the end.
    // The walk follows the list 3, 1, 7 and not the numeric order. After the last entry, or from
    // the unknown layer 9, both names stay as they were.
    const Case cases[] = {{255, 3, "Orig_Layer_3"}, {3, 1, "Orig_Layer_1"}, {1, 7, "Orig_Layer_7"},
                          {7, 255, "-"},            {9, 255, "-"}};
    for (const Case& c : cases) {
        std::string name = "-", table = "-";
        EXPECT_EQ(d.NextLayer(static_cast<uint8_t>(c.from), name, table), c.expected) << c.from;
        EXPECT_EQ(table, c.table) << c.from;
    }

    MultilayersDesc single;
    single.AddSingle("chip", "extra");
    std::string name, table;
    // A single table is walked as if it were layer 0, so the same loop serves both types: 255
    // leads to 0, and 0 leads to the end.
    EXPECT_EQ(single.NextLayer(255, name, table), 0);
    EXPECT_EQ(name + "/" + table, "chip/extra");
    EXPECT_EQ(single.NextLayer(0, name, table), 255);
    EXPECT_EQ(MultilayersDesc().NextLayer(255, name, table), 255);
}

TEST(ProjectDesc, LookupsAndSetters) {
    // Layer 3 is listed twice so that the setters can be seen to reach both entries; layers[2] is
    // the second of them.
    MultilayersDesc d = Layers({3, 1, 3});
    d.SetLayerColor(3, {0.1, 0.2, 0.3});
    d.SetLayerState(3, 2);
    std::vector<LayerDesc> layers;
    d.GetLayerDescs(layers);
    ASSERT_EQ(layers.size(), 3u);
    EXPECT_EQ(layers[2].color, (LayerColor{0.1, 0.2, 0.3}));  // every entry of the layer
    EXPECT_EQ(layers[2].state, 2);
    // A layer that is not in the list answers with red instead of failing.
    EXPECT_EQ(d.GetLayerColor(9), (LayerColor{1, 0, 0}));
    EXPECT_EQ(d.GetLayerState(1), 0);
    std::string name = "x", table = "y";
    EXPECT_FALSE(d.GetLayerTable(9, name, table));
    EXPECT_EQ(name + table, "xy");

    MultilayersDesc single;
    single.AddSingle("db", "t");
    // A single table has no state of its own: the call is accepted, and the state still reads 0.
    // The table lookup under number 0 does work.
    single.SetLayerState(0, 2);
    EXPECT_EQ(single.GetLayerState(0), 0);
    EXPECT_TRUE(single.GetLayerTable(0, name, table));
    EXPECT_EQ(table, "t");

    // Copies own their entries.
    MultilayersDesc copy = d;
    // Changed after the copy was made. If the two shared their entries, the copy would read 2 here
    // as well.
    d.SetLayerState(1, 2);
    EXPECT_EQ(copy.GetLayerState(1), 0);
}

TEST(ProjectDesc, GoldenJson) {
    MultilayersDesc d;
    d.AddLayer(200, "chip", "Orig_Layer_200");
    d.SetLayerColor(200, {0.0, 0.5, 1.0});
    d.SetLayerState(200, 1);
    // Each entry is itself a JSON text stored as a string in the outer array, hence the escaped
    // quotes and line breaks. The layer is written as a signed 8-bit number, so 200 becomes 200 -
    // 256 = -56. Comparing the whole text also fixes the key order and the indentation, which
    // other readers of the index may meet.
    EXPECT_EQ(d.ToJson(), R"({
    "mType": 0,
    "shapesDesc": [
        "{\n    \"Name\": \"chip\",\n    \"color_blue\": 1.0,\n    \"color_green\": 0.5,\n    \"color_red\": 0.0,\n    \"layer\": -56,\n    \"state\": 1,\n    \"tbName\": \"Orig_Layer_200\"\n}"
    ]
})");
    MultilayersDesc back;
    back.FromJson(d.ToJson());
    std::vector<LayerDesc> layers;
    back.GetLayerDescs(layers);
    ASSERT_EQ(layers.size(), 1u);
    // Narrowing the stored -56 back to an unsigned 8-bit number restores it: -56 + 256 = 200.
    EXPECT_EQ(layers[0].layer, 200);
    EXPECT_EQ(layers[0].color, (LayerColor{0.0, 0.5, 1.0}));
    EXPECT_EQ(layers[0].state, 1);

    MultilayersDesc single;
    single.AddSingle("chip", "extra");
    // An entry of a single table carries only its two names; layer, colour and state are left out.
    EXPECT_EQ(single.ToJson(), R"({
    "mType": 1,
    "shapesDesc": [
        "{\n    \"Name\": \"chip\",\n    \"tbName\": \"extra\"\n}"
    ]
})");
    EXPECT_EQ(MultilayersDesc().ToJson(), "{\n    \"mType\": 2,\n    \"shapesDesc\": []\n}");
}

// A layer's name is written only when it has one, so the index of an older tool (whose entries
// lack it) reads as numbered layers, and a named layer reads back with its name.
TEST(ProjectDesc, LayerNames) {
    MultilayersDesc old;
    old.FromJson(Layers({0, 3}).ToJson());
    std::vector<LayerDesc> layers;
    old.GetLayerDescs(layers);
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0].layerName, "");
    old.SetLayerName(0, "CPG");
    old.SetLayerName(9, "none");  // no such layer
    EXPECT_NE(old.ToJson().find(R"(\"layerName\": \"CPG\")"), std::string::npos) << old.ToJson();
    MultilayersDesc back;
    back.FromJson(old.ToJson());
    back.GetLayerDescs(layers);
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0].layerName, "CPG");
    EXPECT_EQ(layers[1].layerName, "");
    // Copying a description and writing it again must lose nothing, the optional name included.
    EXPECT_EQ(MultilayersDesc(back).ToJson(), old.ToJson());
}

TEST(ProjectDesc, RoundTripKeepsOrder) {
    // The list is out of numeric order and takes in both ends of the usable range: 254 is stored
    // as -2, and 255 is left out because the walk uses it as its end mark.
    MultilayersDesc d = Layers({7, 0, 254});
    d.SetLayerColor(0, LayerColorForNumber(66));
    d.SetLayerState(254, 2);
    MultilayersDesc back;
    back.FromJson(d.ToJson());
    EXPECT_EQ(back.ToJson(), d.ToJson());
}

TEST(ProjectDesc, FromJsonErrors) {
    // The faults go from the outside in: no JSON at all, no shapesDesc, an object in place of the
    // array, an entry that is no string, and an entry whose own JSON has a number as its name. All
    // must surface as the JSON library's exception, so a caller needs one catch.
    const char* bad[] = {"not json", R"({"mType": 0})", R"({"mType": 0, "shapesDesc": {}})",
                         R"({"mType": 0, "shapesDesc": [1]})", R"({"mType": 0, "shapesDesc": ["{\"Name\": 1}"]})"};
    for (const char* text : bad) {
        MultilayersDesc d;
        EXPECT_THROW(d.FromJson(text), nlohmann::json::exception) << text;
    }
    MultilayersDesc d;
    try {
        d.FromJson(R"({"mType": 0, "shapesDesc": 5})");
    } catch (const nlohmann::json::exception& e) {
        EXPECT_NE(std::string(e.what()).find("type must be array, but is "), std::string::npos);
    }
    MultilayersDesc invalid;
    // The byte 0xFF cannot occur in UTF-8, and the JSON library refuses to write such a string. A
    // bad name therefore shows when the description is saved, not when the entry is added.
    invalid.AddSingle("chip\xff", "t");
    EXPECT_THROW(invalid.ToJson(), nlohmann::json::exception);
}

TEST(ProjectDesc, LayerColours) {
    struct Case {
        int layer;
        LayerColor color;
    };
    // Colours move in steps of 1/11. Multiples of 6 are blue with 1 - (layer / 6 + 1) / 11, so 60
    // gives 1 - 11/11 = 0. The layer is first taken as signed 8 bits: 130 is -126, -126 / 6 = -21,
    // and 1 + 20/11 = 2.818. Results are not limited to 0..1.
    const double eleventh = 0.09090909090909091;
    const Case cases[] = {{0, {0, 0, 1 - eleventh}},
                          {6, {0, 0, 1 - 2 * eleventh}},
                          {60, {0, 0, 1 - 11 * eleventh}},
                          {66, {0, 0, 1 - 12 * eleventh}},
                          {130, {0, 0, 1 - (-21 + 1) * eleventh}},
                          {1, {0, 1 - eleventh, 0}},
                          {5, {1 - eleventh, 1 - eleventh, 0}},
                          {255, {0, 1, 0}}};
    for (const Case& c : cases) {
        LayerColor got = LayerColorForNumber(c.layer);
        EXPECT_NEAR(got.red, c.color.red, 1e-12) << c.layer;
        EXPECT_NEAR(got.green, c.color.green, 1e-12) << c.layer;
        EXPECT_NEAR(got.blue, c.color.blue, 1e-12) << c.layer;
    }
    EXPECT_NEAR(LayerColorForNumber(130).blue, 2.8181818181818183, 1e-12);
}

TEST(Base64, Examples) {
    struct Case {
        std::string plain, encoded;
    };
    // The byte E4 has its top bit set, so it checks that bytes are taken as unsigned: 111001 00
    // gives 57 and 0, which are "5" and "A". The text with a zero byte needs the length given, or
    // it would end after the "a".
    const Case cases[] = {{"", ""}, {"M", "TQ=="}, {"Ma", "TWE="}, {"Man", "TWFu"}, {"\xE4", "5A=="},
                          {std::string("a\0b", 3), "YQBi"}};
    for (const Case& c : cases) {
        EXPECT_EQ(Base64Encode(c.plain), c.encoded) << c.encoded;
        EXPECT_EQ(Base64Decode(c.encoded), c.plain) << c.encoded;
    }
    // Decoding stops at the first character outside the alphabet and keeps what came before it.
    // Padding is optional: "QQ" and "QQ==" give the same byte.
    EXPECT_EQ(Base64Decode("TWFu!TWFu"), "Man");
    EXPECT_EQ(Base64Decode("QQ=="), "A");
    EXPECT_EQ(Base64Decode("QQ"), "A");
}

TEST(LayerTableName, Matching) {
    struct Case {
        const char* table;
        bool match;
        const char* base;
        int layer;
    };
    // The last "_Layer_" splits the name, so the base may contain another one. Leading zeros are
    // dropped and 300 is accepted, although a description holds only 8 bits. An empty base,
    // missing digits, trailing text and a number too large for an int are no match.
    const Case cases[] = {{"Orig_Layer_1", true, "Orig", 1},
                          {"A_Layer_1_Layer_2", true, "A_Layer_1", 2},
                          {"A_Layer_300", true, "A", 300},
                          {"A_Layer_007", true, "A", 7},
                          {"A_Layer_", false, "", 0},
                          {"A_Layer_x", false, "", 0},
                          {"A_Layer_99999999999", false, "", 0},
                          {"_Layer_3", false, "", 0},
                          {"A_Layer_3x", false, "", 0},
                          {"extra", false, "", 0}};
    for (const Case& c : cases) {
        auto m = MatchLayerTableName(c.table);
        ASSERT_EQ(m.has_value(), c.match) << c.table;
        // For the names without a match the base and layer columns are only fillers, and the empty
        // optional must not be read.
        if (!m) continue;
        EXPECT_EQ(m->base, c.base) << c.table;
        EXPECT_EQ(m->layer, c.layer) << c.table;
    }
}

}  // namespace
