/*
 * Checks how shapes stored in a layer table become the graphics of one sub-field and the rows
 * written to the exposure database. A case adds one shape to a fresh ZRGeomSegShapes table,
 * assigns it to a sub-field column and calls CEDFTransMgr::GetSubFieldInfo. The test then compares
 * the 16-bit words in the returned info with the picometre columns read back through
 * ExposureGraphicDao. Shapes that fit no record kind must leave neither a graphic nor a row, but
 * must be counted and logged.
 */
#include "FilesTestHelpers.h"

#include "exposure_db/DBManager.h"
#include "exposure_db/ExposureGraphicDao.h"
#include "exposure_db/ExposureLayerDao.h"
#include "exposure_db/ExposureMainFieldDao.h"
#include "exposure_db/ExposureSubFieldDao.h"
#include "files/EDFTransMgr.h"
#include "files/SubFieldLogic.h"
#include "geomseg/GeomSegCommon.h"
#include "geomseg/ZRGeomSegShapes.h"
#include "geomseg/db/ZRDBLib.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

using namespace Travine;

namespace {

constexpr int64_t kNm = 1000;  // picometres

// Takes corners in nanometres and repeats the first at the end, so a triangle has four points in
// the path. The list must not be empty, because front() is read.
ZRPath64 Closed(std::initializer_list<std::pair<int64_t, int64_t>> nm)
{
    ZRPath64 path;
    for (auto [x, y] : nm)
        path.push_back({x * kNm, y * kNm});
    path.push_back(path.front());
    return path;
}

// What one record and its row must hold. For an x trapezoid the values are the lower left corner,
// the right ends of the lower and upper edges, then the upper left corner: (0,0), (10,0), (8,5),
// (2,5) gives 0, 0, 10, 8, 2, 5. A y trapezoid swaps the roles of the axes. A rectangle stores its
// width and height in W3 and W4, not its far corner.
struct Expected {
    int16_t kind;
    uint64_t type;
    // Words in record order: w1, w2, w5, w6, w3, w4, w7, w8 (only those the kind sets are compared).
    std::vector<uint16_t> words;
    // Row columns X1, Y1, X, Y, X2, Y2, insideRadius, outsideRadius.
    std::vector<uint32_t> row;
};

struct Case {
    const char* name;
    // Sub-field steps per nanometre. With 1.0 a word equals the distance in nanometres from the
    // sub-field's start.
    double s;
    uint64_t col;  // sub-field column i (row j is 0)
    // Adds the shape and returns a negative number on failure.
    std::function<int64_t(ZRGeomSegShapes&)> add;
    std::optional<Expected> expected;  // none: the shape is dropped
    // Read only for dropped shapes, so the other cases leave it null.
    const char* log;
    // How many words had to be limited to the sub-field. A dot at 150000 nm counts one, but a dot
    // 400 pm before the start becomes 0 without being counted.
    uint64_t clamped;
    std::optional<Expected> second = std::nullopt;  // a quadrilateral written as two triangles
};

class EDFSubFieldReadoutTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The directory must be redirected before the database is opened, so that its files land
        // in the test's own folder.
        SetProgramDirectoryForTesting(env.dir().string());
        std::filesystem::create_directories(env.dir() / "DataBase");
        CDBManager::GetInstance()->Open();
        ASSERT_TRUE(ExposureGraphicDao::GetInstance()->CreateTable());
    }
    void TearDown() override
    {
        CDBManager::GetInstance()->Open();
        SetProgramDirectoryForTesting("");
    }
    filestest::FilesEnvironment env;
};

}  // namespace

TEST_F(EDFSubFieldReadoutTest, ShapesBecomeRecordsAndRows)
{
    // Words are rounded to the nearest step: 50000 nm * 0.65535 = 32767.5 gives 32768, while the
    // row keeps 50000000 pm. The circle is judged by its centre, so its radius may reach past the
    // sub-field without clamping. An empty row list, as for the turned square, skips the column
    // comparison.
    const Case cases[] = {
        {"dot in the middle", 0.65535, 0, [](ZRGeomSegShapes& s) { return s.AddPoint({50000 * kNm, 50000 * kNm}, 100, ""); },
         Expected{8, EXPOSURE_GRAPHIC_DOT, {0, 0, 32768, 32768}, {0, 0, 50000000, 50000000}}, nullptr, 0},
        {"dot 400 pm before the start", 0.65535, 1,
         [](ZRGeomSegShapes& s) { return s.AddPoint({100000 * kNm - 400, 1000 * kNm}, 100, ""); },
         Expected{8, EXPOSURE_GRAPHIC_DOT, {0, 0, 0, 655}, {0, 0, 0, 1000000}}, nullptr, 0},
        {"dot beyond the end", 0.65535, 0, [](ZRGeomSegShapes& s) { return s.AddPoint({150000 * kNm, 10 * kNm}, 100, ""); },
         Expected{8, EXPOSURE_GRAPHIC_DOT, {0, 0, 65535, 7}, {0, 0, 100000000, 10000}}, nullptr, 1},
        {"wide rectangle", 1.0, 0, [](ZRGeomSegShapes& s) { return s.AddPolygon(Closed({{100, 200}, {2100, 200}, {2100, 1200}, {100, 1200}}), 100, ""); },
         Expected{0, EXPOSURE_GRAPHIC_RECTANGLE, {100, 200, 0, 0, 2000, 1000}, {100000, 200000, 0, 0, 2000000, 1000000}}, nullptr, 0},
        {"tall rectangle", 1.0, 0, [](ZRGeomSegShapes& s) { return s.AddPolygon(Closed({{100, 200}, {1100, 200}, {1100, 2200}, {100, 2200}}), 100, ""); },
         Expected{1, EXPOSURE_GRAPHIC_RECTANGLE, {100, 200, 0, 0, 1000, 2000}, {100000, 200000, 0, 0, 1000000, 2000000}}, nullptr, 0},
        {"x trapezoid", 1.0, 0, [](ZRGeomSegShapes& s) { return s.AddPolygon(Closed({{0, 0}, {10, 0}, {8, 5}, {2, 5}}), 100, ""); },
         Expected{2, EXPOSURE_GRAPHIC_X_TRAPEZOID, {0, 0, 10, 8, 2, 5}, {0, 0, 10000, 8000, 2000, 5000}}, nullptr, 0},
        {"y trapezoid", 1.0, 0, [](ZRGeomSegShapes& s) { return s.AddPolygon(Closed({{0, 0}, {10, 2}, {10, 8}, {0, 10}}), 100, ""); },
         Expected{3, EXPOSURE_GRAPHIC_Y_TRAPEZOID, {0, 0, 10, 8, 10, 2}, {0, 0, 10000, 8000, 10000, 2000}}, nullptr, 0},
        {"right triangle T1", 1.0, 0, [](ZRGeomSegShapes& s) { return s.AddPolygon(Closed({{0, 0}, {10, 0}, {0, 10}}), 100, ""); },
         Expected{2, EXPOSURE_GRAPHIC_X_TRAPEZOID, {0, 0, 10, 0, 0, 10}, {0, 0, 10000, 0, 0, 10000}}, nullptr, 0},
        {"triangle without axis side", 1.0, 0, [](ZRGeomSegShapes& s) { return s.AddPolygon(Closed({{0, 0}, {10, 3}, {4, 9}}), 100, ""); },
         std::nullopt, "Error: Unknow Triangle Type (point=3)!", 0},
        {"oblique quadrilateral", 1.0, 0, [](ZRGeomSegShapes& s) { return s.AddPolygon(Closed({{0, 0}, {10, 3}, {12, 10}, {3, 8}}), 100, ""); },
         std::nullopt, "Error: Unknow Trapezoid Type (point=4)!", 0},
        // Turned by 45 degrees: never an upright rectangle, but two triangles with a vertical side.
        {"turned square", 1.0, 0, [](ZRGeomSegShapes& s) { return s.AddPolygon(Closed({{50, 0}, {100, 50}, {50, 100}, {0, 50}}), 100, ""); },
         Expected{3, EXPOSURE_GRAPHIC_Y_TRAPEZOID, {50, 0, 100, 50, 100, 50}, {}}, nullptr, 0,
         Expected{3, EXPOSURE_GRAPHIC_Y_TRAPEZOID, {0, 50, 50, 100, 50, 0}, {}}},
        // One vertical and one horizontal side and a chord, as the cut leaves at field corners.
        {"corner piece", 1.0, 0, [](ZRGeomSegShapes& s) { return s.AddPolygon(Closed({{10, 0}, {10, 14}, {0, 14}, {5, 3}}), 100, ""); },
         Expected{3, EXPOSURE_GRAPHIC_Y_TRAPEZOID, {5, 3, 3, 14, 10, 0}, {5000, 3000, 3000, 14000, 10000, 0}}, nullptr, 0,
         Expected{2, EXPOSURE_GRAPHIC_X_TRAPEZOID, {5, 3, 5, 10, 0, 14}, {5000, 3000, 5000, 10000, 0, 14000}}},
        {"ellipse", 1.0, 0, [](ZRGeomSegShapes& s) { return s.AddEllipse({50000 * kNm, 50000 * kNm}, 3000 * kNm, 2000 * kNm, 0.3, 100, ""); },
         std::nullopt, "Error: Unknow Polygon Type (point=", 0},
        {"3-point polyline", 1.0, 0, [](ZRGeomSegShapes& s) { return s.AddPolygonLine({{0, 0}, {5000, 5000}, {10000, 0}}, 100, ""); },
         std::nullopt, "Error: Points size out of range 3!", 0},
        {"pentagon", 1.0, 0, [](ZRGeomSegShapes& s) { return s.AddPolygon(Closed({{0, 0}, {10, 0}, {12, 6}, {5, 10}, {-2, 6}}), 100, ""); },
         std::nullopt, "Error: Points size out of range 6!", 0},
        {"circle past its sub field", 0.65535, 0, [](ZRGeomSegShapes& s) { return s.AddCircle({90000 * kNm, 50000 * kNm}, 20000.0 * kNm, 250, ""); },
         Expected{4, EXPOSURE_GRAPHIC_CIRCLE, {0, 0, 58982, 32768, 0, 0, 0, 13107}, {0, 0, 90000000, 50000000, 0, 0, 0, 20000000}}, nullptr, 0},
        {"ring", 1.0, 0, [](ZRGeomSegShapes& s) { return s.AddRing({500 * kNm, 600 * kNm}, 10.0 * kNm, 20.0 * kNm, 100, ""); },
         Expected{5, EXPOSURE_GRAPHIC_RING, {0, 0, 500, 600, 0, 0, 10, 20}, {0, 0, 500000, 600000, 0, 0, 10000, 20000}}, nullptr, 0},
        {"line", 1.0, 0, [](ZRGeomSegShapes& s) { return s.AddPolygonLine({{1000, 2000}, {7000, 2000}}, 100, ""); },
         Expected{6, EXPOSURE_GRAPHIC_LINE, {1, 2, 0, 0, 7, 2}, {1000, 2000, 0, 0, 7000, 2000}}, nullptr, 0},
    };

    // Sizes are in picometres: a main field of 1000000 nm holds ten sub-fields of 100000 nm in
    // each direction.
    ZRGeomSegConvertOptions options;
    options.mainFieldWidth = options.mainFieldHeight = 1000000000;
    options.subFieldWidth = options.subFieldHeight = 100000000;
    options.layerId = 4;
    // Serves as both table suffix and sub-field id. A new number per case keeps the database query
    // from returning rows of an earlier shape.
    uint64_t subId = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZRGeomSegShapes set("Readout", "Case_" + std::to_string(++subId));
        ASSERT_EQ(set.lastError, 0);
        set.ResetTables();
        ASSERT_GE(c.add(set), 0);
        // A source table has no sub-field numbers: give it the converter's columns.
        const std::string table = "\"" + set.GetTbName() + "\"";
        ASSERT_EQ(set.GetDBLib()->Exec("ALTER TABLE " + table + " ADD COLUMN xNum INTEGER;"), 0);
        ASSERT_EQ(set.GetDBLib()->Exec("ALTER TABLE " + table + " ADD COLUMN yNum INTEGER;"), 0);
        // Puts the single shape into the column that the key below asks for.
        ASSERT_EQ(set.GetDBLib()->Exec("UPDATE " + table + " SET xNum = " + std::to_string(c.col) + ", yNum = 0;"), 0);
        options.sfStepPerNano = static_cast<float>(c.s);
        EDFJobCounts counts;
        EdfSubFieldInfo info;
        const EDFSubFieldKey key{7, subId, 0, 0, 0, c.col};
        CEDFTransMgr::GetSubFieldInfo(info, set, options, key, counts);
        // The limits are reported in nanometres, so column 1 runs from 100000 to 200000.
        EXPECT_DOUBLE_EQ(info.OriginX, 100000.0 * static_cast<double>(c.col));
        EXPECT_DOUBLE_EQ(info.EndX, 100000.0 * static_cast<double>(c.col + 1));
        EXPECT_EQ(counts.WordsClamped, c.clamped);
        auto rows = ExposureGraphicDao::GetInstance()->SelectBySubField(subId);
        if (!c.expected) {
            EXPECT_TRUE(info.Graphics.empty());
            EXPECT_TRUE(rows.empty());
            EXPECT_EQ(counts.ShapesDropped, 1u);
            EXPECT_TRUE(env.LogHas(c.log)) << c.log;
            continue;
        }
        EXPECT_EQ(counts.ShapesDropped, 0u);
        const size_t records = c.second ? 2 : 1;
        // Both sizes are asserted before the loop, which indexes the two lists with the same n.
        ASSERT_EQ(info.Graphics.size(), records);
        ASSERT_EQ(rows.size(), records);
        for (size_t n = 0; n < records; ++n) {
            const EdfGraphic& g = info.Graphics[n];
            const ExposureGraphicTable& row = rows[n];
            const Expected& e = n == 0 ? *c.expected : *c.second;
            EXPECT_EQ(g.Kind, e.kind);
            // The order follows Expected::words, with W5 and W6 ahead of W3 and W4. Words beyond
            // the end of the expected list are not compared.
            const uint16_t words[8] = {g.W1, g.W2, g.W5, g.W6, g.W3, g.W4, g.W7, g.W8};
            for (size_t k = 0; k < e.words.size(); ++k)
                EXPECT_EQ(words[k], e.words[k]) << "record " << n << " word " << k;
            const uint32_t columns[8] = {row.X1, row.Y1, row.X, row.Y, row.X2, row.Y2, row.insideRadius, row.outsideRadius};
            for (size_t k = 0; k < e.row.size(); ++k)
                EXPECT_EQ(columns[k], e.row[k]) << "record " << n << " column " << k;
            EXPECT_EQ(row.type, e.type);
            EXPECT_EQ(row.layerId, 4u);
            EXPECT_EQ(row.mainId, 7u);
            EXPECT_EQ(row.subCol, c.col);
            // The dose is compared between the two outputs, not with a fixed number.
            EXPECT_EQ(row.dose, static_cast<uint64_t>(g.Dose));
        }
    }
    // The log of the whole run is searched here. This line stems from a dropped shape, where one
    // source shape gave no record.
    EXPECT_TRUE(env.LogHas("CEDFTransMgr::GetSubFieldInfo Error: EDFPolygon Is Miss (edfSize=0,shapeSize=1)!"));
    // Only the dot before the start uses column 1, so this line must come from that case.
    EXPECT_TRUE(env.LogHas("CEDFTransMgr::GetSubFieldInfo numOfSubField:row=0,col=1,size=1"));
}
