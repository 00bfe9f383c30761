// A multi-field conversion against the rows and files a known good build wrote: two layers of
// generated shapes (rectangles, some turned, triangles, polygons, circles, rings, ellipses, wide
// and thin lines, overlapping and crossing main- and sub-field borders, polygons closed by a
// repeated first point as GDSII files give them) on a 3 x 2 grid of
// 100 um main fields with 20 um sub fields, converted through CEDFTransMgr as the conversion
// dialog does. The dump lists every layer row, every main field by its grid place, its sub
// fields by theirs and their shape rows in id order, and each EDF file's TXs; ids are
// only checked to link the rows, as the jobs may write in any order.
//
// The shape sets the entity converter writes for the same layout, with references and arrays
// placed in it, are compared with the content a known good build wrote (a digest per table).
//
// The fixtures (fixtures/edf/multifield_rows.txt, shape_sets_digest.txt) are written anew by
// running the tests with TRAVINE_WRITE_FIXTURES=1, on a build whose results are known to be right.

#include "EdfConversionFixture.h"

#include "exposure_db/DBManager.h"
#include "exposure_db/ExposureGraphicDao.h"
#include "exposure_db/ExposureLayerDao.h"
#include "exposure_db/ExposureMainFieldDao.h"
#include "exposure_db/ExposureSubFieldDao.h"
#include "files/EDFTransMgr.h"
#include "files/ReadEDF.h"
#include "support/DatabaseDigest.h"
#include "support/TextFixture.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace Travine;
using namespace edftest;

namespace {

namespace fs = std::filesystem;
using Cells = std::vector<std::unique_ptr<STRUCT_CELL>>;

// A fixed generator, so that the layer does not depend on the standard library's distributions.
class Random {
public:
    uint64_t Next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return m_state;
    }
    // [lo, hi] in whole nanometres.
    double In(int64_t lo, int64_t hi) { return static_cast<double>(lo + static_cast<int64_t>(Next() % uint64_t(hi - lo + 1))); }

private:
    uint64_t m_state = 0x9E3779B97F4A7C15ull;
};

constexpr int64_t kWidth = 300000, kHeight = 200000;  // nm: 3 x 2 main fields of 100 um

std::vector<std::unique_ptr<STRUCT_ENTITY>> Layout()
{
    Random r;
    std::vector<std::unique_ptr<STRUCT_ENTITY>> out;
    for (int k = 0; k < 240; ++k) {
        const int32_t layer = k % 12 == 0 ? 3 : 1;
        const double x = r.In(0, kWidth), y = r.In(0, kHeight);
        switch (k % 12) {
        case 5: {
            auto e = Entity<STRUCT_POLYGON_REGION>(layer);
            const double s = r.In(500, 6000);
            e->PointArray = {{x, y}, {x + s, y}, {x + s / 3, y + r.In(300, 5000)}};
            out.push_back(std::move(e));
            break;
        }
        case 6: {
            auto e = Entity<STRUCT_POLYGON_REGION>(layer);
            const double s = r.In(2000, 9000);
            e->PointArray = {{x, y}, {x + s, y}, {x + s, y + s}, {x + s / 2, y + s / 3}, {x, y + s}};
            out.push_back(std::move(e));
            break;
        }
        case 7: {
            auto e = Entity<STRUCT_CIRCLE>(layer);
            e->CenterPoint = STRUCT_POINT2D(x, y);
            e->Radius = r.In(200, 1200);
            out.push_back(std::move(e));
            break;
        }
        case 8: {
            auto e = Entity<STRUCT_TORUS>(layer);
            e->CenterPoint = STRUCT_POINT2D(x, y);
            e->InsideRadius = r.In(200, 600);
            e->OutsideRadius = e->InsideRadius + r.In(200, 600);
            out.push_back(std::move(e));
            break;
        }
        case 9: {
            auto e = Entity<STRUCT_ELLIPSE>(layer);
            e->CenterPoint = STRUCT_POINT2D(x, y);
            e->Radius1 = r.In(400, 1200);
            e->Radius2 = r.In(200, 800);
            e->Angle = 0.3;
            out.push_back(std::move(e));
            break;
        }
        case 10:
        case 11: {
            auto e = Entity<STRUCT_POLYGON_LINE>(layer);
            e->PointArray = {{x, y}, {x + r.In(1000, 20000), y + r.In(0, 3000)}, {x + r.In(0, 6000), y + r.In(4000, 9000)}};
            e->LineWidth = k % 12 == 10 ? r.In(200, 1500) : 0.0;
            e->LineType = static_cast<int32_t>(r.Next() % 3);
            out.push_back(std::move(e));
            break;
        }
        default: {
            auto e = Rect(layer, x, y, r.In(200, 8000), r.In(200, 8000));
            if (k % 24 == 3)
                e->Angle = 0.5;
            out.push_back(std::move(e));
            break;
        }
        }
    }
    // A cluster of overlapping boxes and quadrilaterals on the corner of four main fields, given
    // as polygon regions that repeat their first point at the end, as a GDSII file gives them.
    for (int k = 0; k < 90; ++k) {
        const double x = r.In(70000, 130000), y = r.In(70000, 130000);
        const double w = r.In(200, 8000), h = r.In(200, 8000);
        auto e = Entity<STRUCT_POLYGON_REGION>(1);
        if (k % 3 == 0)
            e->PointArray = {{x, y}, {x + w, y}, {x + w + h / 2, y + h}, {x, y + h}, {x, y}};
        else
            e->PointArray = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}, {x, y}};
        out.push_back(std::move(e));
    }
    return out;
}

// The file's bytes with its date left out (FNV-1a), its ID module and each TX: the fixed part,
// the number of records and their words (FNV-1a over flags and words).
std::string EdfDump(const fs::path& path)
{
    std::ostringstream out;
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    constexpr size_t kDateAt = 26, kDateSize = 10;
    if (bytes.size() >= kDateAt + kDateSize)
        std::fill(bytes.begin() + kDateAt, bytes.begin() + kDateAt + kDateSize, '\0');
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 1099511628211ull;
    out << bytes.size() << " bytes " << std::hex << hash << std::dec;
    CReadEDF reader;
    EdfIdModule id;
    std::vector<uint32_t> table;
    if (!reader.OpenEDFFile(path.string()) || !reader.ReadEDFIDInfo(id) || !reader.SkipEDFTXOffset(table, id.TxCount))
        return out.str() + " unreadable\n";
    out << " name " << std::string(id.Name, strnlen(id.Name, sizeof id.Name)) << " main " << id.MainFieldSizeX << "x"
        << id.MainFieldSizeY << " sub " << id.SubFieldSizeX << "x" << id.SubFieldSizeY << " grid " << id.SubFieldsX
        << "x" << id.SubFieldsY << " txs " << id.TxCount << "\n";
    for (size_t i = 0; i < id.TxCount; ++i) {
        EdfTxFixed tx;
        if (!reader.SeekEDFTX(table, i) || !reader.ReadEDFTXFixedInfo(tx))
            return out.str() + " tx unreadable\n";
        out << " tx " << tx.Index << " shapes " << tx.ShapeCount << " origin " << tx.OriginX << "," << tx.OriginY;
        uint16_t flag = 0;
        uint64_t records = 0, words = 1469598103934665603ull;
        while (reader.ReadFlag(flag) && flag != EDF_TX_END_FLAG) {
            if (EdfRecordWordCount(flag) < 0)
                return out.str() + " record of no fixed size: " + std::to_string(flag) + "\n";
            std::vector<uint16_t> record(static_cast<size_t>(EdfRecordWordCount(flag)) + 1);
            record[0] = flag;
            if (!reader.ReadWords(record.data() + 1, record.size() - 1))
                return out.str() + " record unreadable\n";
            ++records;
            for (uint16_t w : record)
                words = (words ^ w) * 1099511628211ull;
        }
        out << " records " << records << " " << std::hex << words << std::dec;
        out << "\n";
    }
    return out.str();
}

// Compares text with a fixture line by line (or writes the fixture, see above).
class EdfConversionRowsTest : public EdfConversionFixture {
protected:
    void SetUp() override
    {
        EdfConversionFixture::SetUp();
        fs::create_directories(env.dir() / "DataBase");
        CDBManager::GetInstance()->Open();
    }

    void TearDown() override
    {
        mgr->UnInit();
        mgr->GetTempInfoCache().SetAllLayerParam(EDFLayerParam());
        host.mainFieldUm = 1000.0f;
        host.subFieldUm = 100.0f;
        CDBManager::GetInstance()->Open();
        EdfConversionFixture::TearDown();
    }

    // Every row of the four tables and every file, in grid order; problems with the links
    // between the rows are added as lines of their own.
    std::string Dump()
    {
        std::ostringstream out;
        for (const ExposureLayerTable& l : ExposureLayerDao::GetInstance()->SelectAll()) {
            out << "layer " << l.layerId << " " << l.layerName << " " << l.dataUnit << " chip " << l.chipSizeX << "x"
                << l.chipSizeY << " main " << l.mainSizeX << "x" << l.mainSizeY << "/" << l.mainBitNum << " sub "
                << l.subSizeX << "x" << l.subSizeY << "/" << l.subBitNum << " mains " << l.mainNum << " subs "
                << l.subNum << " graphics " << l.graphicNum << " area " << l.graphicArea << "\n";
            auto mains = ExposureMainFieldDao::GetInstance()->SelectByLayer(l.layerId);
            std::sort(mains.begin(), mains.end(), [](const auto& a, const auto& b) {
                return std::tie(a.rowIndex, a.colIndex) < std::tie(b.rowIndex, b.colIndex);
            });
            for (const ExposureMainFieldTable& m : mains) {
                out << " main r" << m.rowIndex << " c" << m.colIndex << " start " << m.startX << "," << m.startY
                    << " size " << m.sizeX << "x" << m.sizeY << " graphics " << m.graphicNum << "\n";
                auto subs = ExposureSubFieldDao::GetInstance()->SelectByMainField(l.layerId, m.id);
                std::sort(subs.begin(), subs.end(), [](const auto& a, const auto& b) {
                    return std::tie(a.rowIndex, a.colIndex) < std::tie(b.rowIndex, b.colIndex);
                });
                for (const ExposureSubFieldTable& s : subs) {
                    out << "  sub r" << s.rowIndex << " c" << s.colIndex << " start " << s.startX << "," << s.startY
                        << " size " << s.sizeX << "x" << s.sizeY << " graphics " << s.graphicNum << "\n";
                    for (const ExposureGraphicTable& g : ExposureGraphicDao::GetInstance()->SelectBySubField(s.id)) {
                        out << "   g " << std::hex << g.type << std::dec << " dose " << g.dose << " " << g.X << " "
                            << g.Y << " " << g.X1 << " " << g.Y1 << " " << g.X2 << " " << g.Y2 << " r "
                            << g.insideRadius << " " << g.outsideRadius << "\n";
                        if (g.layerId != l.layerId || g.mainId != m.id || g.mainRow != m.rowIndex ||
                            g.mainCol != m.colIndex || g.subRow != s.rowIndex || g.subCol != s.colIndex)
                            out << "   LINK MISMATCH\n";
                    }
                }
            }
        }
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(env.dest()))
            if (entry.path().extension() == ".edf")
                files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files)
            out << "edf " << f.filename().string() << " " << EdfDump(f);
        return out.str();
    }

    CEDFTransMgr* mgr = CEDFTransMgr::GetInstance();
    std::shared_ptr<CEntityDataMgr> document;
};

}  // namespace

TEST_F(EdfConversionRowsTest, MultiFieldLayersGiveTheKnownRowsAndFiles)
{
    Cells cells;
    auto top = Cell(1, "TOP");
    for (auto& e : Layout())
        top->EntityList.push_back(std::move(e));
    cells.push_back(std::move(top));
    document = AddDocument(1, std::move(cells));
    ASSERT_TRUE(Convert(1, 1)) << env.LogText();

    // The dialog's way: the layer list, the selection, the proposal for the current field sizes
    // with the area of the grid typed in.
    host.mainFieldUm = 100.0f;
    host.subFieldUm = 20.0f;
    std::string text;
    ASSERT_TRUE(mgr->GetEDFLayerName(1, 0, text));
    ASSERT_TRUE(mgr->SetEDFSelectLayer(1, "{\"Data\":{\"LayerArray\":[{\"LayerID\":1},{\"LayerID\":3}]}}"));
    std::string proposal;
    ASSERT_TRUE(mgr->GetEDFLayerParam(1, nullptr, proposal));
    ASSERT_FALSE(proposal.empty());
    proposal.pop_back();
    proposal += ",\"LayerBoxXMin\":\"0\",\"LayerBoxYMin\":\"0\",\"LayerBoxXMax\":\"" + std::to_string(kWidth) +
                "\",\"LayerBoxYMax\":\"" + std::to_string(kHeight) + "\"}";
    ASSERT_TRUE(mgr->SetEDFLayerParam(1, proposal));
    ASSERT_TRUE(mgr->Init());
    const int before = host.WaitOver(0);
    ASSERT_TRUE(mgr->TRV2EDF(1, document.get()));
    ASSERT_EQ(host.WaitOver(before + 1), before + 1);
    const EDFTransTaskResult result = mgr->GetLastTaskResult();
    EXPECT_TRUE(result.IsGood()) << env.LogText();
    EXPECT_EQ(result.JobsStarted, 12u);

    const std::string dump = Dump();
    travine::test::ExpectTextFixture(dump, fs::path(FILES_FIXTURES) / "edf" / "multifield_rows.txt");
    EXPECT_EQ(dump.find("LINK MISMATCH"), std::string::npos);
}

TEST_F(EdfConversionRowsTest, ShapeSetsHoldTheKnownContent)
{
    // TOP holds the generated layout, a reference to CELL turned and magnified and a 3 x 2 array
    // of it; CELL holds a few shapes of its own and a reference to LEAF.
    Cells cells;
    auto top = Cell(1, "TOP");
    for (auto& e : Layout())
        top->EntityList.push_back(std::move(e));
    auto ref = Ref(2);
    ref->DesPoint = STRUCT_POINT2D(150000, 120000);
    ref->Angle = 0.5;
    ref->Scale = 1.5;
    top->EntityList.push_back(std::move(ref));
    auto array = Ref(2);
    array->DesPoint = STRUCT_POINT2D(20000, 150000);
    array->ColumnCount = 3;
    array->RowCount = 2;
    array->IntervalX = 30000;
    array->IntervalY = 20000;
    top->EntityList.push_back(std::move(array));
    auto cell = Cell(2, "CELL");
    cell->EntityList.push_back(Rect(1, 0, 0, 4000, 2000));
    cell->EntityList.push_back(Rect(3, 5000, 0, 1000, 6000));
    auto circle = Entity<STRUCT_CIRCLE>(1);
    circle->CenterPoint = STRUCT_POINT2D(-3000, 3000);
    circle->Radius = 900;
    cell->EntityList.push_back(std::move(circle));
    cell->EntityList.push_back(Ref(3));
    auto leaf = Cell(3, "LEAF");
    auto triangle = Entity<STRUCT_POLYGON_REGION>(1);
    triangle->PointArray = {{0, 0}, {3000, 0}, {1000, 2500}, {0, 0}};
    leaf->EntityList.push_back(std::move(triangle));
    cells.push_back(std::move(top));
    cells.push_back(std::move(cell));
    cells.push_back(std::move(leaf));
    document = AddDocument(1, std::move(cells));
    ASSERT_TRUE(Convert(1, 1)) << env.LogText();
    travine::test::ExpectTextFixture(travine::test::DatabaseDigest((env.dir() / "db" / "GeomTOP.db").string()),
                                     fs::path(FILES_FIXTURES) / "edf" / "shape_sets_digest.txt");
}
