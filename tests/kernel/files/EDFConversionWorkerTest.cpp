#include "EdfConversionFixture.h"

#include "exposure_db/DBManager.h"
#include "exposure_db/ExposureGraphicDao.h"
#include "exposure_db/ExposureLayerDao.h"
#include "exposure_db/ExposureMainFieldDao.h"
#include "exposure_db/ExposureSubFieldDao.h"
#include "files/ConversionFolder.h"
#include "files/EDFTransMgr.h"
#include "files/FieldDatabasePool.h"
#include "files/ReadEDF.h"
#include "files/SubFieldLogic.h"
#include "geomseg/ZRGeomSegShapes.h"
#include "geomseg/db/ZRDBMemory.h"
#include "geomseg/db/ZRFieldDatabase.h"
#include "memavail/AvailableMemory.h"
#include "savefile/Leftovers.h"
#include "support/WaitUntil.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <array>
#include <cstdint>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace Travine;
using namespace edftest;

namespace {

using Cells = std::vector<std::unique_ptr<STRUCT_CELL>>;
namespace fs = std::filesystem;

struct EdfRecord {
    uint16_t flag = 0;
    std::vector<uint16_t> words;
};

// The records of every TX of an EDF file, dose records left out.
std::vector<std::vector<EdfRecord>> ReadTxs(const std::string& path)
{
    std::vector<std::vector<EdfRecord>> txs;
    CReadEDF reader;
    EdfIdModule id;
    std::vector<uint32_t> table;
    if (!reader.OpenEDFFile(path) || !reader.ReadEDFIDInfo(id) || !reader.SkipEDFTXOffset(table, id.TxCount))
        return txs;
    for (size_t i = 0; i < id.TxCount; ++i) {
        EdfTxFixed tx;
        if (!reader.SeekEDFTX(table, i) || !reader.ReadEDFTXFixedInfo(tx))
            return {};
        txs.emplace_back();
        uint16_t flag = 0;
        while (reader.ReadFlag(flag) && flag != EDF_TX_END_FLAG) {
            EdfRecord rec;
            rec.flag = flag;
            rec.words.resize(static_cast<size_t>(EdfRecordWordCount(flag)));
            if (!reader.ReadWords(rec.words.data(), rec.words.size()))
                return {};
            if (flag != EDF_DOSE_FLAG)
                txs.back().push_back(rec);
        }
    }
    return txs;
}

class EDFConversionWorkerTest : public EdfTaskFixture {
protected:

    // Cell TOP (handle 1) of document 1 with the entities, converted to shape sets and bound;
    // the listed layers selected, the parameter text stored (when given) and the worker started.
    void Prepare(std::vector<std::unique_ptr<STRUCT_ENTITY>> entities, const std::vector<uint32_t>& selected,
                 const std::string& param = std::string(), const std::string& cellName = "TOP")
    {
        ASSERT_TRUE(converter->Start());
        Cells cells;
        auto top = Cell(1, cellName);
        for (auto& e : entities)
            top->EntityList.push_back(std::move(e));
        cells.push_back(std::move(top));
        document = AddDocument(1, std::move(cells));
        ASSERT_TRUE(Convert(1, 1));
        std::string text;
        ASSERT_TRUE(mgr->GetEDFLayerName(1, 0, text));
        std::string select = "{\"Data\":{\"LayerArray\":[";
        for (size_t k = 0; k < selected.size(); ++k)
            select += (k ? "," : "") + std::string("{\"LayerID\":") + std::to_string(selected[k]) + "}";
        if (!selected.empty()) {
            ASSERT_TRUE(mgr->SetEDFSelectLayer(1, select + "]}}"));
        }
        if (!param.empty()) {
            ASSERT_TRUE(mgr->SetEDFLayerParam(1, param));
        }
        ASSERT_TRUE(mgr->Init());
    }

    // Queues a plain conversion and waits for its end event.
    EDFTransTaskResult Run()
    {
        const int before = host.WaitOver(0);
        EXPECT_TRUE(mgr->TRV2EDF(1, document.get()));
        EXPECT_EQ(host.WaitOver(before + 1), before + 1);
        return mgr->GetLastTaskResult();
    }

    static std::string Area(double xMax, double yMax)
    {
        return "{\"LayerID\":4,\"LayerBoxXMin\":\"0\",\"LayerBoxYMin\":\"0\",\"LayerBoxXMax\":\"" +
               std::to_string(xMax) + "\",\"LayerBoxYMax\":\"" + std::to_string(yMax) + "\"";
    }

    std::vector<ExposureMainFieldTable> MainFields(uint64_t layer)
    {
        auto rows = ExposureMainFieldDao::GetInstance()->SelectByLayer(layer);
        std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.id < b.id; });
        return rows;
    }

    std::vector<std::unique_ptr<STRUCT_ENTITY>> Rects(int32_t layer, std::vector<std::array<double, 4>> boxes)
    {
        std::vector<std::unique_ptr<STRUCT_ENTITY>> out;
        for (auto& b : boxes)
            out.push_back(Rect(layer, b[0], b[1], b[2], b[3]));
        return out;
    }
};

}  // namespace

TEST_F(EDFConversionWorkerTest, TwoLayersFromEntitiesToFilesAndRows)
{
    auto entities = Rects(4, {{50000, 50000, 2000, 1000}, {150500, 250500, 1000, 1000}, {450000, 50000, 3000, 500}});
    auto circle = Entity<STRUCT_CIRCLE>(7);
    circle->CenterPoint = STRUCT_POINT2D(350000, 150000);
    circle->Radius = 1000;
    entities.push_back(std::move(circle));
    Prepare(std::move(entities), {4, 7}, Area(1000000, 1000000) + "}");

    EDFTransTaskResult result = Run();
    EXPECT_TRUE(result.IsGood()) << env.LogText();
    EXPECT_EQ(result.JobsStarted, 2u);
    EXPECT_EQ(result.FilesWritten, 2u);
    auto msgs = host.Messages();
    EXPECT_TRUE(std::any_of(msgs.begin(), msgs.end(), [](const HostMsg& m) {
        return m.progress == "正在转换EDF..." && m.flag == "ALL" && m.all && m.current == -1;
    }));
    EXPECT_TRUE(std::any_of(msgs.begin(), msgs.end(),
                            [](const HostMsg& m) { return m.flag == "TOPL4R0C0" && m.percent == 100; }));

    auto layers = ExposureLayerDao::GetInstance()->SelectAll();
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0].layerName, "TOPL4");
    EXPECT_EQ(layers[0].dataUnit, "PM");
    EXPECT_EQ(layers[0].mainNum, 1u);
    EXPECT_EQ(layers[0].subNum, 3u);
    EXPECT_EQ(layers[0].graphicNum, 3u);
    EXPECT_EQ(layers[0].graphicArea, 2000000ull * 1000000 + 1000000ull * 1000000 + 3000000ull * 500000);
    EXPECT_EQ(layers[1].layerName, "TOPL7");
    EXPECT_EQ(layers[1].graphicArea, 3141592653590u);  // pi x (1000000 pm)^2

    const double s = 0.65535;
    for (uint64_t layer : {4u, 7u}) {
        SCOPED_TRACE(layer);
        const std::string base = "TOPL" + std::to_string(layer) + "R0C0";
        auto txs = ReadTxs((env.dest() / (base + ".edf")).string());
        auto mains = MainFields(layer);
        ASSERT_EQ(mains.size(), 1u);
        auto subs = ExposureSubFieldDao::GetInstance()->SelectByMainField(layer, mains[0].id);
        std::sort(subs.begin(), subs.end(), [](auto& a, auto& b) { return a.id < b.id; });
        ASSERT_EQ(txs.size(), subs.size());
        uint64_t total = 0;
        for (size_t k = 0; k < subs.size(); ++k) {
            ASSERT_EQ(txs[k].size(), subs[k].graphicNum);
            total += subs[k].graphicNum;
            auto rows = ExposureGraphicDao::GetInstance()->SelectBySubField(subs[k].id);
            ASSERT_EQ(rows.size(), txs[k].size());
            for (size_t g = 0; g < rows.size(); ++g) {
                const auto& w = txs[k][g].words;
                const auto& row = rows[g];
                if (row.type == EXPOSURE_GRAPHIC_RECTANGLE) {
                    EXPECT_EQ(txs[k][g].flag, EDF_RECTANGLE_FLAG);
                    EXPECT_NEAR(w[0], row.X1 / 1000.0 * s, 1.0);
                    EXPECT_NEAR(w[1], row.Y1 / 1000.0 * s, 1.0);
                    EXPECT_NEAR(w[2], row.X2 / 1000.0 * s, 1.0);
                    EXPECT_NEAR(w[3], row.Y2 / 1000.0 * s, 1.0);
                } else if (row.type == EXPOSURE_GRAPHIC_X_TRAPEZOID || row.type == EXPOSURE_GRAPHIC_Y_TRAPEZOID) {
                    const uint32_t values[6] = {row.X1, row.Y1, row.X, row.Y, row.X2, row.Y2};
                    for (int v = 0; v < 6; ++v)
                        EXPECT_NEAR(w[v], values[v] / 1000.0 * s, 1.0);
                } else if (row.type == EXPOSURE_GRAPHIC_CIRCLE) {
                    EXPECT_EQ(txs[k][g].flag, EDF_CIRCLE_FLAG);
                    EXPECT_NEAR(w[0], row.X / 1000.0 * s, 1.0);
                    EXPECT_NEAR(w[1], row.Y / 1000.0 * s, 1.0);
                    EXPECT_NEAR(w[2], row.outsideRadius / 1000.0 * s, 1.0);
                } else {
                    ADD_FAILURE() << "unexpected type " << row.type;
                }
                EXPECT_EQ(row.dose, 100u);
            }
        }
        EXPECT_EQ(mains[0].graphicNum, total);
        // The layer's count, summed by the jobs, is the rows the table holds.
        EXPECT_EQ(static_cast<int64_t>(layers[layer == 4u ? 0 : 1].graphicNum),
                  ExposureGraphicDao::GetInstance()->CountByLayer(layer));
    }
}

TEST_F(EDFConversionWorkerTest, GridsRowsAndSubFieldOrder)
{
    struct Case {
        const char* name;
        std::string param;  // empty: defaults
        std::vector<std::array<double, 4>> rects;
        uint64_t mainNum, subNum;
        std::vector<std::pair<uint64_t, uint64_t>> mains;  // (row, col), sorted
    } cases[] = {
        {"defaults", "", {{50, 50, 10, 10}}, 1, 100, {{0, 0}}},
        {"2.5 main fields", Area(2500000, 1000000) + "}", {{500000, 500000, 10, 10}}, 3, 300, {{0, 0}, {0, 1}, {0, 2}}},
        {"width 0", Area(0, 1000000) + "}", {{50, 50, 10, 10}}, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Prepare(Rects(4, c.rects), {4}, c.param);
        ZRGeomSegConvertOptions options;
        ASSERT_TRUE(mgr->GetTempInfoCache().FillConvertOptions(options));
        const ExposureLayerTable planned = CEDFTransMgr::BuildLayerRow("TOPL4", 4, options);
        EXPECT_EQ(planned.mainNum, c.mainNum);
        EXPECT_EQ(planned.subNum, c.subNum);
        EXPECT_EQ(planned.chipSizeY, 1000000000u);
        EXPECT_EQ(planned.mainBitNum, 20u);
        EXPECT_EQ(planned.subBitNum, 16u);
        EDFTransTaskResult result = Run();
        EXPECT_EQ(result.JobsFailed, 0u);
        auto layers = ExposureLayerDao::GetInstance()->SelectAll();
        ASSERT_EQ(layers.size(), 1u);
        EXPECT_EQ(layers[0].subSizeX, 100000000u);
        if (c.param.empty()) {
            EXPECT_EQ(layers[0].chipSizeX, 1000000000u);
            EXPECT_EQ(layers[0].mainSizeX, 1000000000u);
        }
        // The statistics count the rows written; the planned grid is in the row first inserted.
        EXPECT_EQ(layers[0].mainNum, c.mainNum);
        EXPECT_EQ(result.JobsStarted, c.mainNum);
        std::vector<std::pair<uint64_t, uint64_t>> mains;
        for (auto& m : MainFields(4))
            mains.emplace_back(m.rowIndex, m.colIndex);
        std::sort(mains.begin(), mains.end());
        EXPECT_EQ(mains, c.mains);
        mgr->UnInit();
    }
}

TEST_F(EDFConversionWorkerTest, JobsStartInSerpentineOrder)
{
    EDFSubFieldJob layer;
    layer.LayerName = "TOPL4";
    layer.Options.gridOriginX = -500;
    layer.Options.gridOriginY = 700;
    layer.Options.mainFieldWidth = 1000;
    layer.Options.mainFieldHeight = 2000;
    layer.Options.mainFieldColumns = 2;
    layer.Options.mainFieldRows = 2;
    std::vector<EDFSubFieldJob> jobs;
    CEDFTransMgr::PlanLayerJobs(layer, jobs);
    ASSERT_EQ(jobs.size(), 4u);
    const uint64_t order[4][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(jobs[k].Row, order[k][0]);
        EXPECT_EQ(jobs[k].Col, order[k][1]);
        EXPECT_EQ(jobs[k].Options.mainFieldOriginX, -500 + 1000 * static_cast<int64_t>(order[k][1]));
        EXPECT_EQ(jobs[k].Options.mainFieldOriginY, 700 + 2000 * static_cast<int64_t>(order[k][0]));
    }
    EXPECT_EQ(jobs[2].BaseName(), "TOPL4R1C1");
}

TEST_F(EDFConversionWorkerTest, PartialSubFieldsAndOddRowsReversed)
{
    // 1000 um main field, 300 um sub fields: four per side, the last 100 um wide. Shapes in
    // sub-field row 1, columns 0, 1, 2, and in column 3 of row 0.
    auto rects = Rects(4, {{150000, 450000, 10, 10}, {450000, 450000, 10, 10}, {750000, 450000, 10, 10},
                           {950000, 150000, 10, 10}});
    Prepare(std::move(rects), {4},
            Area(1000000, 1000000) +
                ",\"SubFieldSizeX\":\"300000\",\"SubFieldSizeY\":\"300000\",\"SFStepPerNano\":\"0.21845\"}");
    EXPECT_TRUE(Run().IsGood()) << env.LogText();
    auto mains = MainFields(4);
    ASSERT_EQ(mains.size(), 1u);
    auto subs = ExposureSubFieldDao::GetInstance()->SelectByMainField(4, mains[0].id);
    std::sort(subs.begin(), subs.end(), [](auto& a, auto& b) { return a.id < b.id; });
    ASSERT_EQ(subs.size(), 4u);
    EXPECT_EQ(subs[0].rowIndex, 0u);
    EXPECT_EQ(subs[0].colIndex, 3u);
    EXPECT_EQ(subs[0].startX, 900000000u);
    EXPECT_EQ(subs[0].sizeX, 100000000u);
    EXPECT_EQ(subs[0].sizeY, 300000000u);
    EXPECT_EQ(subs[1].colIndex, 2u);
    EXPECT_EQ(subs[2].colIndex, 1u);
    EXPECT_EQ(subs[3].colIndex, 0u);
    EXPECT_EQ(subs[3].startY, 300000000u);
    auto layers = ExposureLayerDao::GetInstance()->SelectAll();
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0].subNum, 4u);
}

TEST_F(EDFConversionWorkerTest, FieldsBeyondTwoToThe31PicometresKeepTheirShapes)
{
    // A row of five 500 um cells, one per 500 um main field of 2 x 2 sub fields of 250 um, each
    // cell two 10 um squares: at (10, 10) um and (300, 100) um. The last field (2.0 to 2.5 mm,
    // past 2^31 pm) must come out like the others: each square in its own sub field at its own
    // offset, nothing from a neighbouring field, no word clamped.
    std::vector<std::array<double, 4>> squares;
    for (int k = 0; k < 5; ++k) {
        squares.push_back({500000.0 * k + 15000, 15000, 10000, 10000});
        squares.push_back({500000.0 * k + 305000, 105000, 10000, 10000});
    }
    Prepare(Rects(4, squares), {4},
            Area(2500000, 500000) +
                ",\"MainFieldSizeX\":\"500000\",\"MainFieldSizeY\":\"500000\",\"SubFieldSizeX\":\"250000\","
                "\"SubFieldSizeY\":\"250000\",\"SFStepPerNano\":\"0.2\"}");
    const EDFTransTaskResult result = Run();
    EXPECT_TRUE(result.IsGood()) << env.LogText();
    EXPECT_EQ(result.WordsClamped, 0u);
    auto mains = MainFields(4);
    ASSERT_EQ(mains.size(), 5u);
    // Per sub-field column: rectangle words (0.2 steps per nm) and row offsets in pm.
    const std::array<uint16_t, 4> words[2] = {{2000, 2000, 2000, 2000}, {10000, 20000, 2000, 2000}};
    const std::array<uint32_t, 4> offsets[2] = {{10000000, 10000000, 10000000, 10000000},
                                                {50000000, 100000000, 10000000, 10000000}};
    for (const auto& main : mains) {
        SCOPED_TRACE("main column " + std::to_string(main.colIndex));
        EXPECT_EQ(main.startX, static_cast<int64_t>(main.colIndex) * 500000000);
        const auto txs = ReadTxs((env.dest() / ("TOPL4R0C" + std::to_string(main.colIndex) + ".edf")).string());
        auto subs = ExposureSubFieldDao::GetInstance()->SelectByMainField(4, main.id);
        std::sort(subs.begin(), subs.end(), [](auto& a, auto& b) { return a.colIndex < b.colIndex; });
        ASSERT_EQ(subs.size(), 2u);
        ASSERT_EQ(txs.size(), 2u);
        for (size_t k = 0; k < 2; ++k) {
            SCOPED_TRACE("sub-field column " + std::to_string(k));
            EXPECT_EQ(subs[k].colIndex, k);
            EXPECT_EQ(subs[k].rowIndex, 0u);
            // Files hold the sub fields in the order written: column 0 first on row 0.
            ASSERT_EQ(txs[k].size(), 1u);
            EXPECT_EQ(txs[k][0].flag, EDF_RECTANGLE_FLAG);
            EXPECT_EQ(std::vector<uint16_t>(txs[k][0].words.begin(), txs[k][0].words.begin() + 4),
                      std::vector<uint16_t>(words[k].begin(), words[k].end()));
            auto rows = ExposureGraphicDao::GetInstance()->SelectBySubField(subs[k].id);
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ((std::array<uint32_t, 4>{rows[0].X1, rows[0].Y1, rows[0].X2, rows[0].Y2}), offsets[k]);
        }
    }
}

// Everything a conversion left in Dest (names and bytes) and in its tables (rows as text).
struct Outcome {
    std::map<std::string, std::string> files;
    std::vector<std::string> rows;

    static Outcome Of(const fs::path& dest)
    {
        Outcome o;
        for (const auto& entry : fs::recursive_directory_iterator(dest)) {
            std::ifstream in(entry.path(), std::ios::binary);
            o.files[fs::relative(entry.path(), dest).string()] =
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        for (const auto& l : ExposureLayerDao::GetInstance()->SelectAll()) {
            o.rows.push_back(l.layerName + " mains " + std::to_string(l.mainNum) + " shapes " +
                             std::to_string(l.graphicNum) + " area " + std::to_string(l.graphicArea));
            for (const auto& m : ExposureMainFieldDao::GetInstance()->SelectByLayer(l.layerId)) {
                o.rows.push_back(" main " + std::to_string(m.rowIndex) + "," + std::to_string(m.colIndex) + " shapes " +
                                 std::to_string(m.graphicNum));
                for (const auto& sub : ExposureSubFieldDao::GetInstance()->SelectByMainField(l.layerId, m.id))
                    for (const auto& g : ExposureGraphicDao::GetInstance()->SelectBySubField(sub.id))
                        o.rows.push_back("  shape " + std::to_string(g.type) + " " + std::to_string(g.X1) + "," +
                                         std::to_string(g.Y1));
            }
        }
        return o;
    }
};

uint64_t FailedJobsOf(const std::string& layerName)
{
    for (const auto& l : ExposureLayerDao::GetInstance()->SelectAll())
        if (l.layerName == layerName)
            return l.failedJobs;
    return ~uint64_t(0);
}

// A conversion with a failing job leaves the last conversion's tables and files as they were and
// marks that conversion's layer as not to be exposed; the next good conversion replaces both.
TEST_F(EDFConversionWorkerTest, AFailedConversionKeepsTheLastOneAndMarksItsLayers)
{
    Prepare(Rects(4, {{550000, 550000, 10, 10}, {1550000, 550000, 10, 10}}), {4}, Area(2000000, 1000000) + "}");
    ASSERT_TRUE(Run().IsGood()) << env.LogText();
    mgr->UnInit();
    const Outcome before = Outcome::Of(env.dest());
    ASSERT_TRUE(before.files.count("TOPL4R0C1.edf"));
    ASSERT_EQ(FailedJobsOf("TOPL4"), 0u);

    // Other shapes, and the converter's cut failing with error 12 for the second main field.
    mgr->SetSubFieldCutter([](const EDFSubFieldJob& job, const std::string& base) {
        std::unique_ptr<ZRGeomSegShapes> cut = CSubFieldLogic::CutSubFields(job, base);
        if (cut && base == "TOPL4R0C1")
            cut->lastError = 12;
        return cut;
    });
    Prepare(Rects(4, {{250000, 550000, 10, 10}, {1250000, 550000, 20, 20}}), {4}, Area(2000000, 1000000) + "}");
    EDFTransTaskResult result = Run();
    EXPECT_FALSE(result.IsGood());
    EXPECT_EQ(result.JobsStarted, 2u);
    EXPECT_EQ(result.JobsFailed, 1u);
    EXPECT_EQ(result.Summary(), "原因：segmentation error 12，2个任务中1个失败");
    EXPECT_TRUE(env.LogHas("CEDFTransMgr::TaskFunc TRV->EDF Failed! ExposureFileName:TOPL4R0C1, LastError 12"));
    const Outcome after = Outcome::Of(env.dest());
    EXPECT_EQ(after.files, before.files);  // nothing left beside them, nothing changed
    EXPECT_EQ(after.rows, before.rows);
    EXPECT_EQ(FailedJobsOf("TOPL4"), 1u);
    mgr->UnInit();

    mgr->SetSubFieldCutter({});
    Prepare(Rects(4, {{250000, 550000, 10, 10}, {1250000, 550000, 20, 20}}), {4}, Area(2000000, 1000000) + "}");
    ASSERT_TRUE(Run().IsGood()) << env.LogText();
    EXPECT_NE(Outcome::Of(env.dest()).rows, before.rows);
    EXPECT_EQ(FailedJobsOf("TOPL4"), 0u);
}

// A conversion removes the files the cell's last conversion wrote and it does not (layers the
// cell no longer has, fields it no longer reaches), and no other file; each EDF file it writes
// has its statistics file beside it.
TEST_F(EDFConversionWorkerTest, StaleFilesOfTheCellGoAndEachFileHasItsStatistics)
{
    auto three = Rects(1, {{500000, 500000, 10, 10}, {1500000, 500000, 10, 10}});
    for (auto& r : Rects(2, {{500000, 500000, 10, 10}}))
        three.push_back(std::move(r));
    for (auto& r : Rects(3, {{500000, 500000, 10, 10}}))
        three.push_back(std::move(r));
    Prepare(std::move(three), {1, 2, 3}, "{\"LayerID\":1,\"LayerBoxXMax\":\"2000000\",\"LayerBoxYMax\":\"1000000\"}");
    ASSERT_TRUE(Run().IsGood()) << env.LogText();
    mgr->UnInit();
    for (const char* name : {"TOPL1R0C0", "TOPL1R0C1", "TOPL2R0C0", "TOPL2R0C1", "TOPL3R0C0"}) {
        EXPECT_TRUE(fs::exists(env.dest() / (std::string(name) + ".edf"))) << name;
        EXPECT_TRUE(fs::exists(env.dest() / (std::string(name) + ".sta"))) << name;
    }
    const std::vector<std::string> others = {"TOPLOG.edf", "TOPL1R0C0.txt", "TOPL1R0C0x.edf", "OTHERL1R0C0.edf",
                                             "TOPL1L1R0C0.edf"};
    for (const std::string& name : others)
        std::ofstream(env.dest() / name) << "not the cell's";

    Prepare(Rects(1, {{550000, 550000, 20000, 20000}}), {1}, "{\"LayerID\":1,\"LayerBoxXMax\":\"1000000\",\"LayerBoxYMax\":\"1000000\"}");
    ASSERT_TRUE(Run().IsGood()) << env.LogText();
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(env.dest()))
        names.insert(entry.path().filename().string());
    std::set<std::string> expected(others.begin(), others.end());
    expected.insert({"TOPL1R0C0.edf", "TOPL1R0C0.sta"});
    EXPECT_EQ(names, expected);
    auto layers = ExposureLayerDao::GetInstance()->SelectAll();
    ASSERT_EQ(layers.size(), 1u);

    // The statistics of the one 20 um square: one rectangle of 400 um^2, one main field.
    std::ifstream in(env.dest() / "TOPL1R0C0.sta");
    const std::string sta((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(sta,
              "total_shape_count_with_dose=1\nfield_count=1\ntotal_line_length_with_dose=0\n"
              "total_area_with_dose=400000000\npoint_count_with_dose=0\nline_count_with_dose=0\n"
              "rectangle_count_with_dose=1\ncircle_count_with_dose=0\ntorus_count_with_dose=0\n"
              "trapezoid_count_with_dose=0\ntotal_shape_count=1\n");
    EXPECT_EQ(layers[0].graphicArea, 400000000ull * 1000000);
}

TEST_F(EDFConversionWorkerTest, RefusedTasksDropNoTable)
{
    Prepare(Rects(4, {{50, 50, 10, 10}}), {4});
    ASSERT_TRUE(Run().IsGood());
    ASSERT_EQ(ExposureLayerDao::GetInstance()->SelectAll().size(), 1u);

    host.exposureRunning = true;
    EDFTransTaskResult result = Run();
    EXPECT_TRUE(result.Refused);
    EXPECT_TRUE(env.LogHas("CEDFTransMgr::TaskFunc Exposure Running! CellName:TOP"));
    EXPECT_EQ(ExposureLayerDao::GetInstance()->SelectAll().size(), 1u);
    host.exposureRunning = false;

    // A grid of more than 32767 main fields.
    ASSERT_TRUE(mgr->SetEDFLayerParam(1, Area(40000, 10) + ",\"MainFieldSizeX\":\"1\"}"));
    result = Run();
    EXPECT_TRUE(result.Refused);
    EXPECT_TRUE(env.LogHas("CEDFTransMgr::TaskFunc FillConvertOptions Failed! CellName:TOP"));
    EXPECT_EQ(ExposureLayerDao::GetInstance()->SelectAll().size(), 1u);

    // An output folder that cannot be made: a file stands where Dest/u must be.
    ASSERT_TRUE(mgr->SetEDFLayerParam(1, "{\"LayerID\":4}"));
    std::ofstream(env.dest() / "u") << "x";
    const int before = host.WaitOver(0);
    ASSERT_TRUE(mgr->ExportEDFByUser(1, document.get(), "u", "f"));
    EXPECT_EQ(host.WaitOver(before + 1), before + 1);
    EXPECT_TRUE(mgr->GetLastTaskResult().Refused);
    EXPECT_TRUE(env.LogHas("CEDFTransMgr::TaskFunc Output Folder Failed! Folder:"));
    EXPECT_EQ(ExposureLayerDao::GetInstance()->SelectAll().size(), 1u);
}

TEST_F(EDFConversionWorkerTest, ExportByUserWritesIntoItsEmptiedFolder)
{
    Prepare(Rects(3, {{500000, 500000, 10, 10}, {1500000, 500000, 10, 10}}), {3},
            "{\"LayerID\":3,\"LayerBoxXMax\":\"2000000\",\"LayerBoxYMax\":\"1000000\"}");
    fs::create_directories(env.dest() / "u" / "u_f");
    std::ofstream(env.dest() / "u" / "u_f" / "left.edf") << "old";
    const int before = host.WaitOver(0);
    ASSERT_TRUE(mgr->ExportEDFByUser(1, document.get(), "u", "f"));
    EXPECT_EQ(host.WaitOver(before + 1), before + 1);
    EXPECT_TRUE(mgr->GetLastTaskResult().IsGood());
    EXPECT_FALSE(fs::exists(env.dest() / "u" / "u_f" / "left.edf"));
    EXPECT_TRUE(fs::exists(env.dest() / "u" / "u_f" / "fTOPL3R0C0.edf"));
    EXPECT_TRUE(fs::exists(env.dest() / "u" / "u_f" / "fTOPL3R0C1.edf"));
    auto layers = ExposureLayerDao::GetInstance()->SelectAll();
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0].layerName, "u/u_f/fTOPL3");
}

// A top cell of 90 Chinese characters (270 bytes) converts: its files and its temporary folder
// take the name's first 64 characters and a hash of the whole, within the file system's 255
// bytes, the layer row names the files as the exposure finds them, and a second long name with
// the same 64 first characters keeps files of its own, none of them taken as the first's stale
// files. Names up to the bound keep their text.
TEST_F(EDFConversionWorkerTest, ACellOfNinetyChineseCharactersConvertsUnderBoundedNames)
{
    std::string longName, otherName;
    for (int k = 0; k < 90; ++k)
        longName += "晶";
    otherName = longName.substr(0, longName.size() - 3) + "圆";
    const std::string part = EdfNamePart(longName), otherPart = EdfNamePart(otherName);
    EXPECT_EQ(part.size(), 64u * 3 + 17);
    EXPECT_EQ(part.compare(0, 64 * 3, longName, 0, 64 * 3), 0);
    EXPECT_NE(part, otherPart);
    EXPECT_EQ(EdfNamePart("TOP"), "TOP");
    const std::string fitting(kMaxEdfNameBytes, 'A');
    EXPECT_EQ(EdfNamePart(fitting), fitting);
    EXPECT_EQ(ConvertingFolderName(part).size() < 255, true);

    const std::string param = "{\"LayerID\":1,\"LayerBoxXMax\":\"2000000\",\"LayerBoxYMax\":\"1000000\"}";
    Prepare(Rects(1, {{500000, 500000, 10, 10}, {1500000, 500000, 10, 10}}), {1}, param, longName);
    const EDFTransTaskResult first = Run();
    ASSERT_TRUE(first.IsGood()) << first.Summary() << env.LogText();
    Prepare(Rects(1, {{500000, 500000, 10, 10}}), {1}, param, otherName);
    const EDFTransTaskResult second = Run();
    ASSERT_TRUE(second.IsGood()) << second.Summary() << env.LogText();
    mgr->UnInit();
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(env.dest())) {
        names.insert(entry.path().filename().string());
        EXPECT_LE(entry.path().filename().string().size(), 255u);
    }
    const std::set<std::string> expected = {part + "L1R0C0.edf",      part + "L1R0C0.sta",
                                            part + "L1R0C1.edf",      part + "L1R0C1.sta",
                                            otherPart + "L1R0C0.edf", otherPart + "L1R0C0.sta",
                                            otherPart + "L1R0C1.edf", otherPart + "L1R0C1.sta"};
    EXPECT_EQ(names, expected);
    const auto layers = ExposureLayerDao::GetInstance()->SelectAll();
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0].layerName, otherPart + "L1");
    EXPECT_TRUE(fs::exists(env.dest() / (layers[0].layerName + "R0C0.edf")));
}

// A box of 2 m by 2 m under the writer's 100 um main fields and 10 um sub fields (4 x 10^8 main
// fields) is refused by its estimate before anything is made, with no limit set: the reason
// names what it needs and what there is, the last conversion's files and rows stay, and the
// conversion after it converts. Planning its jobs alone took all the machine's memory and the
// kernel killed the program.
TEST_F(EDFConversionWorkerTest, ATwoMetreBoxIsRefusedByItsEstimateBeforeItStarts)
{
    const std::string param = "{\"LayerID\":1,\"LayerBoxXMax\":\"2000000\",\"LayerBoxYMax\":\"1000000\"}";
    Prepare(Rects(1, {{500000, 500000, 10, 10}, {1500000, 500000, 10, 10}}), {1}, param);
    ASSERT_TRUE(Run().IsGood()) << env.LogText();
    const auto keptRows = ExposureLayerDao::GetInstance()->SelectAll();
    std::set<std::string> kept;
    for (const auto& entry : fs::directory_iterator(env.dest()))
        kept.insert(entry.path().filename().string());

    host.mainFieldUm = 100.0f;
    host.subFieldUm = 10.0f;
    Prepare(Rects(1, {{1e9, 1e9, 2e9, 2e9}}), {1});
    std::string proposal;  // the default rule, as the rule panel proposes it
    ASSERT_TRUE(mgr->GetEDFLayerParam(1, nullptr, proposal));
    ASSERT_TRUE(mgr->SetEDFLayerParam(1, proposal)) << proposal;
    const auto started = std::chrono::steady_clock::now();
    const EDFTransTaskResult refused = Run();
    EXPECT_TRUE(refused.Refused);
    EXPECT_EQ(refused.JobsStarted, 0u);
    EXPECT_EQ(refused.Reason.rfind("转换需要约 ", 0), 0u) << refused.Reason;
    EXPECT_NE(refused.Reason.find(" GB 内存，当前可用 "), std::string::npos) << refused.Reason;
    EXPECT_EQ(refused.Summary().rfind("原因：转换需要约 ", 0), 0u) << refused.Summary();
    EXPECT_TRUE(env.LogHas("CEDFTransMgr::TaskFunc Conversion Cannot Fit! CellName:TOP"));
    std::printf("2 m box refused in %.2f s: %s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                refused.Reason.c_str());
    std::set<std::string> after;
    for (const auto& entry : fs::directory_iterator(env.dest()))
        after.insert(entry.path().filename().string());
    EXPECT_EQ(after, kept);
    const auto rows = ExposureLayerDao::GetInstance()->SelectAll();
    ASSERT_EQ(rows.size(), keptRows.size());
    EXPECT_EQ(rows[0].layerName, keptRows[0].layerName);
    EXPECT_EQ(rows[0].failedJobs, 0u);

    host.mainFieldUm = 1000.0f;
    host.subFieldUm = 100.0f;
    Prepare(Rects(1, {{500000, 500000, 10, 10}}), {1}, param);
    EXPECT_TRUE(Run().IsGood()) << env.LogText();
}

// The estimate counts the main and sub fields of every layer converted and the figures of each
// main field as the cut makes them: one for a rectangle inside a sub field, one per sub field a
// rectangle covers; past the room it stops and the refusal says which room it wants.
TEST_F(EDFConversionWorkerTest, TheEstimateCountsFieldsAndFiguresAndNamesTheRoomItWants)
{
    // Two main fields of 1 mm, 100 sub fields each; a small rectangle in the first, one covering
    // 3 x 2 sub fields of the second whole.
    const std::string param = "{\"LayerID\":1,\"LayerBoxXMax\":\"2000000\",\"LayerBoxYMax\":\"1000000\"}";
    Prepare(Rects(1, {{500000, 500000, 10, 10}, {1150000, 100000, 300000, 200000}}), {1}, param);
    ZRGeomSegConvertOptions options;
    options.isOutline = false;
    ASSERT_TRUE(mgr->GetTempInfoCache().FillConvertOptions(options));
    const EDFLayerTempInfoMap map = mgr->GetTempInfoCache().GetLayerTempInfoMap();
    const EDFConversionEstimate e = CEDFTransMgr::EstimateConversion(map, options, 1e12, 1e12);
    EXPECT_EQ(e.MainFields, 2u);
    EXPECT_EQ(e.SubFields, 200u);
    EXPECT_EQ(e.Shapes, 2u);
    EXPECT_FALSE(e.Stopped);
    EXPECT_GT(e.Memory, CEDFTransMgr::kFixedBytes);
    EXPECT_EQ(CEDFTransMgr::ConversionRoomRefusal(e, 1e12, 1e12), "");
    const EDFTransTaskResult converted = Run();
    ASSERT_TRUE(converted.IsGood()) << env.LogText();
    const auto layers = ExposureLayerDao::GetInstance()->SelectAll();
    ASSERT_EQ(layers.size(), 1u);
    // The estimate holds the figures the cut made, counted from above where shapes overlap.
    EXPECT_GE(layers[0].graphicNum, 7u);
    EXPECT_GE(e.Figures, double(layers[0].graphicNum));
    EXPECT_LE(e.Figures, 2.0 * double(layers[0].graphicNum));

    EXPECT_EQ(CEDFTransMgr::ConversionRoomRefusal(e, 0.05e9, 1e12),
              "转换需要约 " + platform::GigabytesText(e.Memory) + " GB 内存，当前可用 0.05 GB");
    EXPECT_EQ(CEDFTransMgr::ConversionRoomRefusal(e, 1e12, 1000),
              "转换需要约 " + platform::GigabytesText(e.Disk) + " GB 磁盘空间，当前可用 0.00 GB");
    EXPECT_TRUE(CEDFTransMgr::EstimateConversion(map, options, 1e12, 1).Stopped);
}

TEST_F(EDFConversionWorkerTest, NoSelectedLayerStillEndsTheTask)
{
    Prepare(Rects(4, {{50, 50, 10, 10}}), {});
    EDFTransTaskResult result = Run();
    EXPECT_FALSE(result.Refused);
    EXPECT_EQ(result.JobsStarted, 0u);
    EXPECT_TRUE(ExposureLayerDao::GetInstance()->SelectAll().empty());
}

TEST_F(EDFConversionWorkerTest, UnInitDuringATaskLetsItFinish)
{
    Prepare(Rects(4, {{50, 50, 10, 10}}), {4});
    std::thread stopper;
    bool hooked = false;
    host.onMessage = [&](const HostMsg& msg) {
        if (hooked || msg.flag != "ALL")
            return;
        hooked = true;
        // On the worker, inside the task: queue two more, then stop from another thread.
        mgr->TRV2EDF(1, document.get());
        mgr->TRV2EDF(1, document.get());
        stopper = std::thread([this] { mgr->UnInit(); });
        if (!travine::test::WaitUntilTrue([this] { return mgr->IsStopRequested(); }))
            ADD_FAILURE() << "waited for UnInit on another thread to ask the worker to stop";
    };
    ASSERT_TRUE(mgr->TRV2EDF(1, document.get()));
    EXPECT_EQ(host.WaitOver(1), 1);
    stopper.join();
    host.onMessage = {};
    EXPECT_TRUE(mgr->GetLastTaskResult().IsGood());
    EXPECT_TRUE(fs::exists(env.dest() / "TOPL4R0C0.edf"));
    EXPECT_TRUE(mgr->GetQueuedTasks().empty());
    EXPECT_FALSE(mgr->IsInit());
    std::lock_guard<std::mutex> lock(host.mutex);
    EXPECT_EQ(host.overEvents, 1);
}

// The field database a conversion's job thread cut on serves the next conversion, which gives
// the same files and rows; a conversion whose cut failed drops the database it failed on.
// A conversion of 3,600 main fields (an EDF and a statistics file each) lists each folder it
// writes into once for what dead writers left there, not once per file.
TEST_F(EDFConversionWorkerTest, AConversionListsEachFolderOnceHoweverManyFieldsItWrites)
{
    std::vector<std::array<double, 4>> boxes;
    for (int r = 0; r < 60; ++r)
        for (int c = 0; c < 60; ++c)
            boxes.push_back({c * 1000000.0 + 500000, r * 1000000.0 + 500000, 2000, 2000});
    Prepare(Rects(4, boxes), {4}, Area(60000000, 60000000) + "}");
    std::mutex mutex;
    std::map<std::string, int> listed;
    SetLeftoverListingHook([&](const std::string& folder) {
        std::lock_guard<std::mutex> lock(mutex);
        ++listed[fs::path(folder).lexically_normal().string()];
    });
    const EDFTransTaskResult result = Run();
    SetLeftoverListingHook({});
    ASSERT_TRUE(result.IsGood()) << result.Summary();
    EXPECT_EQ(result.FilesWritten, 3600u);
    EXPECT_TRUE(fs::exists(env.dest() / "TOPL4R59C0.sta"));
    EXPECT_FALSE(listed.empty());
    for (const auto& [folder, count] : listed)
        EXPECT_EQ(count, 1) << folder;
}

// Conversions reuse their field databases; one that fails closes them all before it reports, and
// the next starts on new ones.
TEST_F(EDFConversionWorkerTest, ConversionsReuseTheFieldDatabasesAndAFailedOneClosesThemAll)
{
    CFieldDatabasePool& pool = CFieldDatabasePool::Shared();
    const auto shapes = [this] { return Rects(4, {{250000, 550000, 10, 10}, {650000, 350000, 20, 20}}); };
    Prepare(shapes(), {4}, Area(1000000, 1000000) + "}");
    ASSERT_TRUE(Run().IsGood()) << env.LogText();
    mgr->UnInit();
    const Outcome first = Outcome::Of(env.dest());
    const uint64_t made = pool.Made();
    const size_t idle = pool.Idle();
    ASSERT_GE(idle, 1u);

    Prepare(shapes(), {4}, Area(1000000, 1000000) + "}");
    ASSERT_TRUE(Run().IsGood()) << env.LogText();
    mgr->UnInit();
    EXPECT_EQ(pool.Made(), made);
    EXPECT_EQ(pool.Idle(), idle);
    const Outcome second = Outcome::Of(env.dest());
    EXPECT_EQ(second.files, first.files);
    EXPECT_EQ(second.rows, first.rows);

    mgr->SetSubFieldCutter([](const EDFSubFieldJob& job, const std::string& base) {
        std::unique_ptr<ZRGeomSegShapes> cut = CSubFieldLogic::CutSubFields(job, base);
        if (cut)
            cut->lastError = 12;
        return cut;
    });
    Prepare(shapes(), {4}, Area(1000000, 1000000) + "}");
    EXPECT_FALSE(Run().IsGood());
    mgr->UnInit();
    EXPECT_EQ(pool.Made(), made);
    EXPECT_EQ(pool.Idle(), 0u);
    mgr->SetSubFieldCutter({});

    Prepare(shapes(), {4}, Area(1000000, 1000000) + "}");
    ASSERT_TRUE(Run().IsGood()) << env.LogText();
    EXPECT_GT(pool.Made(), made);
    EXPECT_EQ(Outcome::Of(env.dest()).files, first.files);
}

// Under a bound on the pages each database keeps in memory, the pool's field databases keep
// fewer than a layer's database (every job thread holds one beside the document), and one made
// wholly in memory is left so.
TEST(FieldDatabasePoolTest, FieldDatabasesKeepFewerPagesInMemoryThanALayersDatabase)
{
    struct Restore {
        const size_t held = ZRDBMemory::PagesHeld();
        ~Restore() { ZRDBMemory::SetPagesHeld(held); }
    } restore;
    auto cacheKiB = [](sqlite3* db) {
        sqlite3_stmt* st = nullptr;
        int64_t value = 0;
        if (sqlite3_prepare_v2(db, "PRAGMA cache_size;", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            value = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return -value;
    };
    CFieldDatabasePool pool(2);
    ZRDBMemory::SetPagesHeld(size_t(16) << 20);
    std::unique_ptr<ZRFieldDatabase> bounded = pool.Take();
    ZRDBMemory layer{ZRDBMemory::Unbound{}};
    ZRDBMemory::SetPagesHeld(0);
    std::unique_ptr<ZRFieldDatabase> whole = pool.Take();
    ASSERT_EQ(bounded->State(), 0);
    ASSERT_EQ(whole->State(), 0);
    EXPECT_EQ(cacheKiB(layer.db), 16384);
    EXPECT_EQ(cacheKiB(bounded->Memory()->db), int64_t(CFieldDatabasePool::kPagesHeld >> 10));
    EXPECT_EQ(whole->Memory()->PagesHeldHere(), 0u);
    // Its rows past the bound still go to its temporary file and come back whole.
    sqlite3* db = bounded->Memory()->db;
    ASSERT_EQ(ZRDBUtils::Exec(db, "CREATE TABLE big AS WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 3000) "
                                  "SELECT k, randomblob(4000) AS b FROM n;"),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*), sum(length(b)) FROM big;", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(st, 0), 3000);
    EXPECT_EQ(sqlite3_column_int64(st, 1), 12000000);
    sqlite3_finalize(st);
}

// The pool keeps at most its bound and only what was given back sound; a scope whose database
// failed takes a new one for its next job and drops the failed one.
TEST(FieldDatabasePoolTest, KeepsWhatWasGivenBackUpToItsBound)
{
    CFieldDatabasePool pool(2);
    std::vector<std::unique_ptr<ZRFieldDatabase>> taken;
    for (int k = 0; k < 3; ++k)
        taken.push_back(pool.Take());
    EXPECT_EQ(pool.Made(), 3u);
    EXPECT_EQ(pool.Idle(), 0u);
    std::set<ZRFieldDatabase*> given;
    for (auto& field : taken) {
        ASSERT_EQ(field->State(), 0);
        given.insert(field.get());
        pool.GiveBack(std::move(field), false);
    }
    EXPECT_EQ(pool.Idle(), 2u);
    std::unique_ptr<ZRFieldDatabase> again = pool.Take();
    EXPECT_TRUE(given.count(again.get()));
    EXPECT_EQ(pool.Made(), 3u);
    pool.GiveBack(std::move(again), true);
    EXPECT_EQ(pool.Idle(), 1u);
    // One that grew large is dropped too.
    std::unique_ptr<ZRFieldDatabase> large = pool.Take();
    ASSERT_EQ(ZRDBUtils::Exec(large->Memory()->db, "CREATE TABLE big AS SELECT zeroblob(" +
                                                       std::to_string(CFieldDatabasePool::kKeepBytes) + ") AS b;"),
              SQLITE_OK);
    pool.GiveBack(std::move(large), false);
    EXPECT_EQ(pool.Idle(), 0u);
    // So is one left in the middle of a statement (a cut that failed between two steps) or of a
    // transaction.
    for (const char* left : {"step", "BEGIN;"}) {
        SCOPED_TRACE(left);
        std::unique_ptr<ZRFieldDatabase> reading = pool.Take();
        sqlite3* db = reading->Memory()->db;
        sqlite3_stmt* st = nullptr;
        if (std::string(left) == "step") {
            ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT 1 UNION ALL SELECT 2;", -1, &st, nullptr), SQLITE_OK);
            ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        } else {
            ASSERT_EQ(ZRDBUtils::Exec(db, left), SQLITE_OK);
        }
        pool.GiveBack(std::move(reading), false);
        sqlite3_finalize(st);  // the connection closed once its statement is finalized
        EXPECT_EQ(pool.Idle(), 0u);
    }
    pool.GiveBack(pool.Take(), false);
    pool.GiveBack(pool.Take(), false);
    EXPECT_EQ(pool.Idle(), 1u);
    pool.DropIdle();
    EXPECT_EQ(pool.Idle(), 0u);
    pool.GiveBack(pool.Take(), false);
    EXPECT_EQ(pool.Made(), 7u);
    EXPECT_EQ(pool.Idle(), 1u);

    ZRFieldDatabase* failed = nullptr;
    ZRFieldDatabase* replacement = nullptr;
    {
        CFieldDatabaseScope scope(pool);
        EXPECT_EQ(CFieldDatabaseScope::Current(), &scope);
        failed = &scope.Database();
        EXPECT_EQ(&scope.Database(), failed);
        scope.Failed();
        replacement = &scope.Database();
        EXPECT_EQ(pool.Made(), 8u);
    }
    EXPECT_EQ(CFieldDatabaseScope::Current(), nullptr);
    EXPECT_EQ(pool.Idle(), 1u);
    std::unique_ptr<ZRFieldDatabase> kept = pool.Take();
    EXPECT_EQ(kept.get(), replacement);
}

TEST_F(EDFConversionWorkerTest, LayerAreaSumIsHeldAtTheLargestInteger)
{
    ExposureLayerDao::GetInstance()->DropTable();
    ExposureGraphicDao::GetInstance()->DropTable();
    ASSERT_TRUE(ExposureLayerDao::GetInstance()->CreateTable());
    ASSERT_TRUE(ExposureMainFieldDao::GetInstance()->CreateTable());
    ASSERT_TRUE(ExposureSubFieldDao::GetInstance()->CreateTable());
    ASSERT_TRUE(ExposureGraphicDao::GetInstance()->CreateTable());
    ExposureLayerTable layer;
    layer.layerId = 9;
    ASSERT_TRUE(ExposureLayerDao::GetInstance()->Insert(layer));
    std::vector<ExposureGraphicTable> rows(3);
    for (auto& r : rows) {
        r.layerId = 9;
        r.type = EXPOSURE_GRAPHIC_RECTANGLE;
        r.X2 = r.Y2 = 4000000000u;
    }
    ASSERT_TRUE(ExposureGraphicDao::GetInstance()->InsertBatch(rows));
    EXPECT_TRUE(CEDFTransMgr::UpdateLayerStatistics(*ExposureLayerDao::GetInstance()));
    auto layers = ExposureLayerDao::GetInstance()->SelectAll();
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0].graphicArea, static_cast<uint64_t>(INT64_MAX));
    EXPECT_EQ(layers[0].graphicNum, 3u);
    EXPECT_TRUE(env.LogHas("CEDFTransMgr::UpdateLayerStatistics graphicArea Clamped! LayerID:9"));
}

TEST(EDFGraphicAreaTest, AreasOfRowKinds)
{
    auto row = [](uint64_t type, std::initializer_list<uint32_t> v) {
        ExposureGraphicTable r;
        r.type = type;
        auto it = v.begin();
        r.X = *it++, r.Y = *it++, r.X1 = *it++, r.Y1 = *it++, r.X2 = *it++, r.Y2 = *it++;
        r.insideRadius = *it++, r.outsideRadius = *it++;
        return r;
    };
    struct Case {
        ExposureGraphicTable r;
        int64_t area;
    } cases[] = {
        {row(EXPOSURE_GRAPHIC_RECTANGLE, {0, 0, 5, 5, 2000, 3000, 0, 0}), 6000000},
        {row(EXPOSURE_GRAPHIC_CIRCLE, {7, 7, 0, 0, 0, 0, 0, 10}), 314},
        {row(EXPOSURE_GRAPHIC_RING, {7, 7, 0, 0, 0, 0, 10, 20}), 942},
        // x trapezoid 0, 0, 10, 8, 2, 5: bottom 10, top 6, height 5.
        {row(EXPOSURE_GRAPHIC_X_TRAPEZOID, {10, 8, 0, 0, 2, 5, 0, 0}), 40},
        // y trapezoid: left side x 0 from y 0 to 4, right side x 10 from y 1 to 3.
        {row(EXPOSURE_GRAPHIC_Y_TRAPEZOID, {4, 3, 0, 0, 10, 1, 0, 0}), 30},
        {row(EXPOSURE_GRAPHIC_LINE, {0, 0, 0, 0, 10, 10, 0, 0}), 0},
        {row(EXPOSURE_GRAPHIC_DOT, {5, 5, 0, 0, 0, 0, 0, 0}), 0},
        // The largest rectangle's area is held at the largest signed 64-bit value.
        {row(EXPOSURE_GRAPHIC_RECTANGLE, {0, 0, 0, 0, 4294967295u, 4294967295u, 0, 0}), INT64_MAX},
    };
    for (size_t k = 0; k < std::size(cases); ++k)
        EXPECT_EQ(GraphicArea(cases[k].r), cases[k].area) << k;
    EXPECT_EQ(PolygonArea({{0, 0}, {1, 1}}), 0);
    EXPECT_EQ(PolygonArea({{0, 0}, {3, 0}, {0, 3}}), 5);  // 4.5 rounds away from zero
}
