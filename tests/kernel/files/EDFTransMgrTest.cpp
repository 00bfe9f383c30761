/*
 * Checks CEDFTransMgr from the binding of a converted cell to the queueing of its export tasks,
 * along with the parameter cache and the progress messages it relies on. Bind converts a document
 * and requests its layer names, after which the manager's cache holds that cell; operations that
 * name another cell are refused and logged. Layer selection and parameters are kept in the cache,
 * which turns them into the converter's options. The manager is shared by the tests, so TearDown
 * unbinds it and restores the default parameters. The last test runs the path from the editor
 * through the converter to an asynchronous result.
 */
#include "EdfConversionFixture.h"

#include "editor/EntityOperationMgr.h"
#include "entity/WorkAreaInfo.h"
#include "files/EDFTempInfoCache.h"
#include "files/EDFTransMgr.h"

#include <limits>

using namespace Travine;
using namespace edftest;

namespace {

using Cells = std::vector<std::unique_ptr<STRUCT_CELL>>;

// The manager bound to cell TOP (handle 1) of document 1, whose layers hold the given
// rectangles (layer, centre x, centre y, size; nanometres).
class EDFTransMgrTest : public EdfConversionFixture {
protected:
    struct Square {
        int32_t layer;
        double cx, cy, size;
    };

    // The manager is a singleton and outlives the test. It is unbound and its parameter record
    // reset before the base fixture is torn down, or the next test would start with this one's
    // cell and values.
    void TearDown() override
    {
        mgr->UnInit();
        mgr->GetTempInfoCache().SetAllLayerParam(EDFLayerParam());
        EdfConversionFixture::TearDown();
    }

    // Builds and converts document 1, then asks for the layer names. A test can rely on the cache
    // holding cell 1 afterwards.
    void Bind(const std::vector<Square>& squares, const std::string& cellName = "TOP")
    {
        Cells cells;
        auto top = Cell(1, cellName);
        for (const Square& s : squares)
            top->EntityList.push_back(Rect(s.layer, s.cx, s.cy, s.size, s.size));
        cells.push_back(std::move(top));
        // A second cell makes handle 2 a real one, so its refusal comes from the binding and not
        // from a missing cell.
        cells.push_back(Cell(2, "OTHER"));
        document = AddDocument(1, std::move(cells));
        ASSERT_TRUE(Convert(1, 1));
        std::string text;
        ASSERT_TRUE(mgr->GetEDFLayerName(1, 0, text));
        layerNames = text;
    }

    // The full proposal text with its defaults. Only the layer id and the four box edges vary; the
    // caller passes the box as finished JSON members without a comma at either end.
    std::string DefaultText(uint32_t layerId, const std::string& box)
    {
        return "{\"LayerID\":" + std::to_string(layerId) + ",\"LayerName\":\"Layer" + std::to_string(layerId) + "\"," +
               box +
               ",\"MagnificationType\":1,\"Scale\":\"1.000000\",\"MirrorType\":0,\"Resize\":\"0.000000\","
               "\"Rotation\":0,\"IsReverseTone\":false,\"IsShotModulatio\":false,\"IsOutline\":true,"
               "\"MainFieldSizeX\":\"1000000.000000\",\"MainFieldSizeY\":\"1000000.000000\",\"MainFieldDAC\":\"1048575\","
               "\"SubFieldSizeX\":\"100000.000000\",\"SubFieldSizeY\":\"100000.000000\",\"SubFieldDAC\":\"65535\","
               "\"TrapezoidBeamSize\":\"0.500000\",\"MFStepPerNano\":\"1.048575\",\"SFStepPerNano\":\"0.655350\","
               "\"IsDataCompression\":true,\"CutDirection\":0,\"IsAutoResizeWindow\":true}";
    }

    CEDFTransMgr* mgr = CEDFTransMgr::GetInstance();
    // Kept here because the manager's methods receive the document as a raw pointer.
    std::shared_ptr<CEntityDataMgr> document;
    std::string layerNames;
};

// Cell 1's work area from (-10, -20) to (30, 40) um.
void SetWorkArea(CWorkAreaInfo& areas)
{
    // Work areas are measured in micrometres, while the parameter texts and marks use nanometres,
    // so -10 here appears there as -10000.
    WorkAreaParam area;
    area.IsExist = true;
    area.BoundariesLeft = -10;
    area.BoundariesBottom = -20;
    area.BoundariesRight = 30;
    area.BoundariesTop = 40;
    areas.SetWorkAreaParam(1, area);
}

}  // namespace

TEST(EDFTempInfoCacheTest, GridCountsAndPicometreOptions)
{
    // A partly filled field counts as a whole one: 2500000 / 1000000 gives 3, and an exact 2000000
    // / 1000000 stays 2. Zero extent gives 0, but a negative one gives 1.
    struct Case {
        double a, b;
        int64_t expected;
    } cases[] = {{2500000, 1000000, 3}, {2000000, 1000000, 2}, {900000, 300000, 3}, {1000000, 300000, 4},
                 {1000000, 250000, 4},  {0, 1000000, 0},       {-1, 1000000, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(CeilDiv(c.a, c.b), c.expected) << c.a << " / " << c.b;

    filestest::FilesEnvironment env;
    CEDFTempInfoCache cache;
    ZRGeomSegConvertOptions options;
    ASSERT_TRUE(cache.FillConvertOptions(options));
    EXPECT_EQ(options.mainFieldColumns, 1);
    EXPECT_EQ(options.mainFieldRows, 1);
    // A main field of 1000000 nm divided by sub-fields of 100000 nm gives 10.
    EXPECT_EQ(options.subFieldColumns, 10);
    EXPECT_EQ(options.subFieldRows, 10);
    // The options are in picometres, a thousand times the nanometre value of the parameters.
    EXPECT_EQ(options.mainFieldSizeX, 1000000000);
    EXPECT_EQ(options.subFieldSizeY, 100000000);
    EXPECT_EQ(options.mainFieldDac, 0xFFFFF);
    EXPECT_FLOAT_EQ(options.sfStepPerNano, 0.65535f);
    EXPECT_TRUE(options.isOutline);
    EXPECT_TRUE(options.isDataCompression);

    EDFLayerParam p;
    // Times 1000 this is -4999999.9999, which truncation would turn into -4999999. The next value
    // gives 2000000.9 and must round up to 2000001.
    p.AreaXMin = -4999.9999999;  // -5 um as arithmetic leaves it
    p.AreaYMin = 2000.0009;
    // The counts expected below follow from these sizes and the defaults: 2500000 / 1000000 gives
    // 3 main columns and 900000 / 300000 gives 3 rows. One main field then holds 1000000 / 300000,
    // so 4 sub-field columns, and 300000 / 100000, so 3 rows.
    p.LayerWidth = 2500000;
    p.LayerHeight = 900000;
    p.MainFieldHeight = 300000;
    p.SubFieldWidth = 300000;
    p.IsReverseTone = true;
    p.TrapezoidBeamSize = 0.75;
    cache.SetLayerParam(5, p);  // one record for every layer
    ASSERT_TRUE(cache.FillConvertOptions(options));
    // Picometres rounded to nearest, never truncated one short.
    EXPECT_EQ(options.gridOriginX, -5000000);
    EXPECT_EQ(options.gridOriginY, 2000001);
    EXPECT_EQ(options.mainFieldColumns, 3);
    EXPECT_EQ(options.mainFieldRows, 3);
    EXPECT_EQ(options.subFieldColumns, 4);
    EXPECT_EQ(options.subFieldRows, 3);
    EXPECT_TRUE(options.isReverseTone);
    EXPECT_DOUBLE_EQ(options.trapezoidBeamSize, 0.75);
    EXPECT_DOUBLE_EQ(options.auxValue1, 64.0);

    // Counts past 16 bits and sizes under 1 nm are refused, the options left as they were.
    for (auto change : {+[](EDFLayerParam& q) { q.LayerWidth = 40000; q.MainFieldWidth = 1; },
                        +[](EDFLayerParam& q) { q.MainFieldWidth = 4e6; q.SubFieldWidth = 100; },
                        +[](EDFLayerParam& q) { q.SubFieldHeight = 0.5; }}) {
        // Starts from the defaults, so that a single change is to blame for the refusal. The first
        // two changes each give 40000 columns, above the signed 16-bit maximum of 32767: 40000 / 1
        // for main fields and 4000000 / 100 for sub-fields.
        EDFLayerParam bad;
        change(bad);
        cache.SetAllLayerParam(bad);
        ZRGeomSegConvertOptions untouched;
        untouched.mainFieldColumns = 77;
        EXPECT_FALSE(cache.FillConvertOptions(untouched));
        EXPECT_EQ(untouched.mainFieldColumns, 77);
    }
}

// Each selection is the whole one: a layer chosen before and not listed again is not converted
// (a second task on the same open layout would otherwise convert the first task's layers too).
TEST(EDFTempInfoCacheTest, ASelectionReplacesTheLastAndMissingLayersAreReported)
{
    filestest::FilesEnvironment env;
    SetProgramDirectoryForTesting(env.dir().string());
    EDFLayerTempInfoMap map;
    for (uint32_t id : {1u, 2u, 3u})
        map[id].GeomSegShapes = std::make_shared<ZRGeomSegShapes>("Geomsel", "Orig_Layer_" + std::to_string(id));
    CEDFTempInfoCache cache;
    // The cache shares the shape objects with this map through shared pointers, so the selection
    // flags can be read from the local map afterwards.
    cache.SetLayerTempInfo(4, map);
    EXPECT_EQ(cache.GetCellHandle(), 4u);

    // An unknown id makes the call return false, but the known ids in the same list are still
    // selected.
    EXPECT_FALSE(cache.SetEDFSelectLayer({1, 7}));
    EXPECT_TRUE(env.LogHas("CEDFTempInfoCache::SetEDFSelectLayer Not Find LayerID! LayerID:7"));
    EXPECT_TRUE(map[1].GeomSegShapes->IsSelected());
    EXPECT_FALSE(map[2].GeomSegShapes->IsSelected());
    EXPECT_TRUE(cache.SetEDFSelectLayer({2, 3}));
    EXPECT_TRUE(cache.SetEDFSelectLayer({3}));
    EXPECT_FALSE(map[1].GeomSegShapes->IsSelected());
    EXPECT_FALSE(map[2].GeomSegShapes->IsSelected());
    EXPECT_TRUE(map[3].GeomSegShapes->IsSelected());
    // A list with no known layer still replaces the selection, which leaves nothing selected.
    EXPECT_FALSE(cache.SetEDFSelectLayer({8}));
    for (uint32_t id : {1u, 2u, 3u})
        EXPECT_FALSE(map[id].GeomSegShapes->IsSelected());
    EXPECT_FALSE(cache.IsLayerIDExist(9));
    EXPECT_TRUE(env.LogHas("CEDFTempInfoCache::IsLayerIDExist Not Find LayerID! LayerID:9"));
    // Clearing drops the cell handle but keeps the layer map, so a handle of 0 does not mean that
    // the map is empty.
    cache.Clear();
    EXPECT_EQ(cache.GetCellHandle(), 0u);
    EXPECT_EQ(cache.GetLayerTempInfoMap().size(), 3u);
    SetProgramDirectoryForTesting("");
}

TEST(EDFTransProgressTest, PercentIsTruncatedIntoItsOwnRow)
{
    // The host is registered as a plain pointer to this local object, so it has to be withdrawn
    // before the object goes out of scope.
    RecordingHost host;
    SetEDFConversionHost(&host);
    CEDFTransProgress progress("TOPL4R0C0");
    // 47.9 is cut to 47 and not rounded to 48. The following 47.2 gives the same number and is
    // suppressed even though its first argument differs.
    progress.OnProgress(3, 47.9);
    progress.OnProgress(4, 47.2);  // the same percent: not sent again
    progress.OnProgress(17, 100.0);
    SetEDFConversionHost(nullptr);
    progress.OnProgress(4, 50.0);  // no host: nothing is sent
    auto msgs = host.Messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].progress, "");
    // The name given to the constructor is sent as both row and flag, which ties the message to
    // its own task.
    EXPECT_EQ(msgs[0].sub, "TOPL4R0C0");
    EXPECT_EQ(msgs[0].flag, "TOPL4R0C0");
    EXPECT_FALSE(msgs[0].all);
    EXPECT_EQ(msgs[0].percent, 47);
    EXPECT_EQ(msgs[0].current, 47);
    EXPECT_EQ(msgs[0].maximum, 100);
    EXPECT_EQ(msgs[1].percent, 100);
}

TEST_F(EDFTransMgrTest, UnboundManagerRefusesEveryCellOperation)
{
    // Binding first and then releasing leaves a valid document and converted layers behind. The
    // refusals below can then come only from the missing binding.
    Bind({{1, 0, 0, 10}});
    mgr->UnInit();
    EXPECT_EQ(mgr->GetTempInfoCache().GetCellHandle(), 0u);
    std::string text;
    // One entry goes in, and the failed call must neither clear the list nor add to it.
    std::vector<EDFIdealMark> marks(1);
    EXPECT_FALSE(mgr->TRV2EDF(1, document.get()));
    EXPECT_TRUE(env.LogHas("CEDFTransMgr::TRV2EDF CellHandle Error! InputCellHandle:1, CacheCellHandle:0"));
    EXPECT_FALSE(mgr->ExportEDFByUser(1, document.get(), "u", "f"));
    EXPECT_TRUE(env.LogHas("CEDFTransMgr::ExportEDFByUser CellHandle Error! InputCellHandle:1, CacheCellHandle:0"));
    EXPECT_FALSE(mgr->GetEDFLayerParam(1, nullptr, text));
    EXPECT_TRUE(env.LogHas("CEDFTransMgr::GetEDFLayerParam CellHandle Error! InputCellHandle:1, CacheCellHandle:0"));
    EXPECT_FALSE(mgr->SetEDFLayerParam(1, "{\"LayerID\":1}"));
    EXPECT_TRUE(env.LogHas("CEDFTransMgr::SetEDFLayerParam CellHandle Error! InputCellHandle:1, CacheCellHandle:0, "
                           "Json:{\"LayerID\":1}"));
    EXPECT_FALSE(mgr->SetEDFSelectLayer(1, "{}"));
    EXPECT_TRUE(env.LogHas("CEDFTransMgr::SetEDFSelectLayer CellHandle Error! InputCellHandle:1, CacheCellHandle:0, Json:{}"));
    // Failure is -1, since a successful call returns the id of the layer used.
    EXPECT_EQ(mgr->IdealMarksFormEDF(1, nullptr, marks, {62}), -1);
    EXPECT_TRUE(env.LogHas("CEDFTransMgr::IdealMarksFormEDF CellHandle Error! InputCellHandle:1, CacheCellHandle:0"));
    EXPECT_EQ(marks.size(), 1u);
    EXPECT_TRUE(mgr->GetQueuedTasks().empty());
}

TEST_F(EDFTransMgrTest, LayerNamesInAscendingIdAndQueuedTasks)
{
    // Layer 5 is drawn before layer 0, so the ascending order in the text does not come from the
    // order of drawing. Layer 0 counts as an ordinary layer.
    Bind({{5, 0, 0, 10}, {0, 100, 0, 10}});
    EXPECT_EQ(layerNames, "{\"Data\":[{\"LayerID\":0,\"LayerName\":\"Layer0\"},{\"LayerID\":5,\"LayerName\":\"Layer5\"}]}");
    EXPECT_EQ(mgr->GetTempInfoCache().GetCellHandle(), 1u);
    // The layers' sources ride along for the lists to show; the stored names stay.
    std::string withSources;
    // The source for layer 7 is ignored because the cell has no such layer, and layer 0 has no
    // source, so its entry carries no LayerSource.
    ASSERT_TRUE(mgr->GetEDFLayerName(1, 0, withSources, {{5, "GDS 49/0"}, {7, "GDS 50/0"}}));
    EXPECT_EQ(withSources, "{\"Data\":[{\"LayerID\":0,\"LayerName\":\"Layer0\"},{\"LayerID\":5,\"LayerName\":"
                           "\"Layer5\",\"LayerSource\":\"GDS 49/0\"}]}");

    EXPECT_FALSE(mgr->TRV2EDF(2, document.get()));
    EXPECT_TRUE(env.LogHas("CEDFTransMgr::TRV2EDF CellHandle Error! InputCellHandle:2, CacheCellHandle:1"));
    // The handle matches the cache here, so the call gets past that check and fails on the lookup
    // of the cell in the document.
    CEntityDataMgr emptyDoc;
    EXPECT_FALSE(mgr->TRV2EDF(1, &emptyDoc));
    EXPECT_TRUE(env.LogHas("CEDFTransMgr::TRV2EDF Not Find Cell! CellHandle:1"));
    // A null document is reported in the same way as a document without the cell.
    EXPECT_FALSE(mgr->ExportEDFByUser(1, nullptr, "u", "f"));
    EXPECT_TRUE(env.LogHas("CEDFTransMgr::ExportEDFByUser Not Find Cell! CellHandle:1"));

    ASSERT_TRUE(mgr->TRV2EDF(1, document.get()));
    ASSERT_TRUE(mgr->ExportEDFByUser(1, document.get(), "u", "f"));
    // An empty user name is accepted, and the task is then queued without folder or prefix, just
    // like the one from TRV2EDF.
    ASSERT_TRUE(mgr->ExportEDFByUser(1, document.get(), "", "f"));
    // Names that would leave their folder are refused.
    for (auto [user, file] : {std::pair{"a/b", "f"}, {"..", "f"}, {".", "f"}, {"u", "x\ny"}, {"u", "..\\f"}, {"u", ""}})
        EXPECT_FALSE(mgr->ExportEDFByUser(1, document.get(), user, file)) << user << " " << file;
    EXPECT_TRUE(env.LogHas("CEDFTransMgr::ExportEDFByUser Name Cannot Name A Folder! UserName:a/b"));

    auto tasks = mgr->GetQueuedTasks();
    // Three calls succeeded, so the six refused names added nothing to the queue.
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0].CellHandle, 1u);
    EXPECT_EQ(tasks[0].CellName, "TOP");
    EXPECT_EQ(tasks[0].OutputFolder, "");
    EXPECT_EQ(tasks[0].NamePrefix, "");
    // User and file name are joined for the folder, so "u" and "f" give Dest/u/u_f/. The prefix
    // repeats that path below Dest and ends in the file name.
    EXPECT_EQ(tasks[1].OutputFolder, env.dir().string() + "/Dest/u/u_f/");
    EXPECT_EQ(tasks[1].NamePrefix, "u/u_f/f");
    EXPECT_EQ(tasks[2].OutputFolder, "");
    EXPECT_EQ(tasks[2].NamePrefix, "");

    // Releasing the manager also discards the tasks still queued.
    mgr->UnInit();
    EXPECT_TRUE(mgr->GetQueuedTasks().empty());
    EXPECT_EQ(mgr->GetTempInfoCache().GetCellHandle(), 0u);
    EXPECT_FALSE(mgr->IsInit());
}

TEST_F(EDFTransMgrTest, CellNamesThatCannotNameAFileAreRefused)
{
    // Binding accepts this name; the refusal comes when a conversion is requested.
    Bind({{1, 0, 0, 10}}, "../TOP");
    EXPECT_FALSE(mgr->TRV2EDF(1, document.get()));
    EXPECT_TRUE(env.LogHas("CEDFTransMgr::TRV2EDF Cell Name Cannot Name A File! CellName:../TOP"));
    EXPECT_TRUE(mgr->GetQueuedTasks().empty());
}

TEST_F(EDFTransMgrTest, SelectionTexts)
{
    Bind({{1, 0, 0, 10}, {2, 0, 0, 10}});
    struct Case {
        const char* text;
        bool ok;
        // Null where the text is accepted and no message is expected.
        const char* log;
    } cases[] = {
        {"{\"Data\":{\"LayerArray\":[]}}", false, "SelectLayerIDArray Is Empty! Json:{\"Data\":{\"LayerArray\":[]}}"},
        {"{\"Data\":{\"LayerArray\":[{\"LayerID\":\"1\"}]}}", false, "SelectLayerIDArray Is Empty!"},
        {"[1,2]", false, "SelectLayerIDArray Is Empty! Json:[1,2]"},
        {"{\"Data\":", false, "CEDFTransMgr::SetEDFSelectLayer JSON Parse Failed! Json:{\"Data\":"},
        {"{\"Data\":{\"LayerArray\":[{\"LayerID\":9}]}}", false, "CEDFTransMgr::SetEDFSelectLayer Failed! Json:"},
        {"{\"Data\":{\"LayerArray\":[{\"LayerID\":1,\"x\":0}, 5]}}", true, nullptr},
        {"{\"Data\":{\"LayerArray\":[{\"LayerID\":2}]}}", true, nullptr},
    };
    // The cases run in order against one cache. An id written as a string is skipped, which leaves
    // the list empty, and so does an array at the top of the text. An unknown member or a bare
    // number beside a valid entry does no harm.
    for (const Case& c : cases) {
        EXPECT_EQ(mgr->SetEDFSelectLayer(1, c.text), c.ok) << c.text;
        if (c.log) {
            EXPECT_TRUE(env.LogHas(c.log)) << c.log;
        }
    }
    // The last text that listed layers is the selection.
    auto map = mgr->GetTempInfoCache().GetLayerTempInfoMap();
    EXPECT_FALSE(map.at(1).GeomSegShapes->IsSelected());
    EXPECT_TRUE(map.at(2).GeomSegShapes->IsSelected());
}

TEST_F(EDFTransMgrTest, DefaultParameterProposal)
{
    // Layer 2 from (-5, -5) to (5, 5) nm, layer 7 from (90, 190) to (110, 210).
    Bind({{2, 0, 0, 10}, {7, 100, 200, 20}});
    std::string text;
    // Without a selected layer there is nothing to propose, although the cell is bound and has
    // layers.
    EXPECT_FALSE(mgr->GetEDFLayerParam(1, nullptr, text));
    EXPECT_TRUE(env.LogHas("CEDFTransMgr::GetEDFLayerParam Not Find LayerTempInfo!"));
    ASSERT_TRUE(mgr->SetEDFSelectLayer(1, "{\"Data\":{\"LayerArray\":[{\"LayerID\":7}]}}"));
    // A stored record does not reach the proposal.
    ASSERT_TRUE(mgr->SetEDFLayerParam(1, "{\"LayerID\":7,\"IsReverseTone\":true,\"Scale\":\"3\"}"));

    // The id is that of the selected layer, but the box spans both layers: the lower left corner
    // (-5, -5) comes from layer 2 and the upper right (110, 210) from layer 7.
    ASSERT_TRUE(mgr->GetEDFLayerParam(1, nullptr, text));
    EXPECT_EQ(text, DefaultText(7, "\"AllLayerBoxXMin\":\"-5.000000\",\"AllLayerBoxYMin\":\"-5.000000\","
                                   "\"AllLayerBoxXMax\":\"110.000000\",\"AllLayerBoxYMax\":\"210.000000\""));

    CWorkAreaInfo areas;
    SetWorkArea(areas);
    // A given work area replaces the box of the shapes, converted from micrometres: -10 becomes
    // -10000.
    ASSERT_TRUE(mgr->GetEDFLayerParam(1, &areas, text));
    EXPECT_NE(text.find("\"AllLayerBoxXMin\":\"-10000.000000\",\"AllLayerBoxYMin\":\"-20000.000000\","
                        "\"AllLayerBoxXMax\":\"30000.000000\",\"AllLayerBoxYMax\":\"40000.000000\""),
              std::string::npos);

    // The field sizes come from the host; a size of 0 has no step per nanometre.
    host.mainFieldUm = 500;
    // The step follows the host's size: 65535 / 50000 nm = 1.3107.
    host.subFieldUm = 50;
    ASSERT_TRUE(mgr->GetEDFLayerParam(1, nullptr, text));
    EXPECT_NE(text.find("\"MainFieldSizeX\":\"500000.000000\",\"MainFieldSizeY\":\"500000.000000\""), std::string::npos);
    EXPECT_NE(text.find("\"SFStepPerNano\":\"1.310700\""), std::string::npos);
    host.subFieldUm = 0;
    EXPECT_FALSE(mgr->GetEDFLayerParam(1, nullptr, text));
    EXPECT_TRUE(env.LogHas("CEDFTransMgr::GetEDFLayerParam Field Size Not Positive!"));
}

TEST_F(EDFTransMgrTest, StoredParametersAndRefusedTexts)
{
    Bind({{1, 0, 0, 10}});
    CEDFTempInfoCache& cache = mgr->GetTempInfoCache();
    struct Case {
        const char* text;
        bool ok;
        // The values the stored record must have after the text, whether it was accepted or not.
        // 1e6 and 1e5 are the default field sizes, which also replace sizes below 1 nm: 0.9999 is
        // rejected and 1 is kept.
        double scale, beam, mainWidth, subHeight;
    } cases[] = {
        {"{\"LayerID\":1,\"Scale\":\"0.00005\",\"TrapezoidBeamSize\":\"1.00005\"}", true, 1.0, 1.00005, 1e6, 1e5},
        {"{\"LayerID\":1,\"Scale\":\"-1\",\"TrapezoidBeamSize\":\"1.1\"}", true, 1.0, 0.5, 1e6, 1e5},
        {"{\"LayerID\":1,\"MainFieldSizeX\":\"0.5\",\"SubFieldSizeY\":\"0.9999\"}", true, 1.0, 0.5, 1e6, 1e5},
        {"{\"LayerID\":1,\"MainFieldSizeX\":\"1\",\"SubFieldSizeY\":\"250000\",\"Scale\":\"2\"}", true, 2.0, 0.5, 1, 250000},
        // Failures keep the record stored just before.
        {"[{\"LayerID\":1}]", false, 2.0, 0.5, 1, 250000},
        {"{\"LayerID\":1,\"Scale\":\"abc\"}", false, 2.0, 0.5, 1, 250000},
        {"{\"Scale\":\"3\"}", false, 2.0, 0.5, 1, 250000},
        {"{\"LayerID\":1,", false, 2.0, 0.5, 1, 250000},
    };
    // Order matters, because the refused texts are checked against the record stored by the last
    // accepted one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(mgr->SetEDFLayerParam(1, c.text), c.ok);
        EDFLayerParam p = cache.GetLayerParam();
        EXPECT_DOUBLE_EQ(p.Scale, c.scale);
        EXPECT_DOUBLE_EQ(p.TrapezoidBeamSize, c.beam);
        EXPECT_DOUBLE_EQ(p.MainFieldWidth, c.mainWidth);
        EXPECT_DOUBLE_EQ(p.SubFieldHeight, c.subHeight);
    }
    // A text without a LayerID is read as layer 0, which this cell does not have.
    EXPECT_TRUE(env.LogHas("CEDFTransMgr::SetEDFLayerParam Not Find LayerID! LayerID:0, Json:{\"Scale\":\"3\"}"));
    EXPECT_TRUE(env.LogHas("CEDFTransMgr::SetEDFLayerParam JSON Parse Failed! Json:[{\"LayerID\":1}]"));

    // Clipping by the window, and the derived layer size.
    const std::string clip = "{\"LayerID\":1,\"LayerBoxXMin\":\"0\",\"LayerBoxYMin\":\"0\",\"LayerBoxXMax\":\"2000000\","
                             "\"LayerBoxYMax\":\"1000000\",\"WindowXMin\":\"500000\",\"WindowYMin\":\"-100\","
                             "\"WindowXMax\":\"3000000\",\"WindowYMax\":\"400000\",\"IsClippingWindow\":true,"
                             "\"IsAllParamSame\":false}";
    ASSERT_TRUE(mgr->SetEDFLayerParam(1, clip));
    // The record is read without a layer id, and the new values appear there even though the text
    // sets IsAllParamSame to false.
    EDFLayerParam p = cache.GetLayerParam();
    EXPECT_DOUBLE_EQ(p.AreaXMin, 500000);
    EXPECT_DOUBLE_EQ(p.AreaYMin, 0);
    EXPECT_DOUBLE_EQ(p.AreaXMax, 2000000);
    EXPECT_DOUBLE_EQ(p.AreaYMax, 400000);
    EXPECT_DOUBLE_EQ(p.LayerWidth, 1500000);
    EXPECT_DOUBLE_EQ(p.LayerHeight, 400000);
}

TEST_F(EDFTransMgrTest, IdealMarksFromTheFirstListedMarkLayer)
{
    // Layer 62: two 20 nm squares centred (10, 20) and (60, 20); layer 63 the same pair with
    // the second at (200000, 20), so their common box is wider than 100 um. Marks come in
    // nanometres, as the shapes were drawn.
    Bind({{5, 0, 0, 10}, {62, 10, 20, 20}, {62, 60, 20, 20}, {63, 10, 20, 20}, {63, 200000, 20, 20}});
    std::vector<EDFIdealMark> marks(1);
    // A recognisable value to show that a failed call leaves the caller's marks alone.
    marks[0].CenterX = 7;
    // Layer 5 exists but holds a single 10 nm square, which does not yield marks.
    EXPECT_EQ(mgr->IdealMarksFormEDF(1, nullptr, marks, {5}), -1);
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].CenterX, 7);

    struct Case {
        // Candidate layers in order of preference. Layer 62 is moved so that its common box is
        // centred on 0: the middle of 10 and 60 is 35, which gives -25 and 25. The wide layer 63
        // keeps its drawn positions, and it is passed over when 62 is also listed, even behind it.
        std::vector<uint32_t> ids;
        bool workArea;
        int32_t layer;
        std::vector<std::pair<double, double>> centres;
    } cases[] = {
        {{5, 62}, false, 62, {{-25, 0}, {25, 0}}},
        {{60, 63}, false, 63, {{10, 20}, {200000, 20}}},
        {{63, 62}, false, 62, {{-25, 0}, {25, 0}}},
        // The work area (-10, -20) to (30, 40) um is centred on (10000, 10000) nm.
        {{62}, true, 62, {{-9990, -9980}, {-9940, -9980}}},
    };
    // With a work area the marks are measured from its centre: 10 - 10000 = -9990 and 20 - 10000 =
    // -9980.
    CWorkAreaInfo areas;
    SetWorkArea(areas);
    for (const Case& c : cases) {
        // Empties the list so that marks of the previous case cannot satisfy this one.
        marks.clear();
        EXPECT_EQ(mgr->IdealMarksFormEDF(1, c.workArea ? &areas : nullptr, marks, c.ids), c.layer);
        ASSERT_EQ(marks.size(), c.centres.size());
        for (size_t i = 0; i < marks.size(); ++i) {
            EXPECT_DOUBLE_EQ(marks[i].CenterX, c.centres[i].first);
            EXPECT_DOUBLE_EQ(marks[i].CenterY, c.centres[i].second);
            EXPECT_DOUBLE_EQ(marks[i].Width, 20);
        }
    }
}

namespace {

// The editor's receiver of conversion results.
class ResultReceiver : public ITravineEntityOperationUIEvent {
public:
    void NetworkStateUpdateEvent(uint16_t, bool) override {}
    // Stores the result under the lock and wakes a waiting test, so the event may arrive on
    // another thread.
    void Graphic2DatabaseResultEvent(bool success) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_results.push_back(success);
        m_cond.notify_all();
    }
    // Waits until n results have arrived (a generous limit that only a hang reaches).
    std::vector<bool> Wait(size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition looks at the stored results, so one that arrived before the wait began is
        // not missed. A timeout records a failure without throwing, and the caller's comparison
        // then sees the shorter list.
        if (!m_cond.wait_for(lock, std::chrono::seconds(50), [&] { return m_results.size() >= n; }))
            ADD_FAILURE() << "waited 50 s for " << n << " conversion results, got " << m_results.size();
        // The copy is made while the lock is still held.
        return m_results;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    // Results pile up in order of arrival and are not removed, so the second wait asks for two and
    // sees the first again.
    std::vector<bool> m_results;
};

}  // namespace

TEST_F(EDFTransMgrTest, InitInstallsTheConverterAndDocumentResolverForTheEditor)
{
    // With no resolver of its own, the converter reads the editor's documents once Init ran.
    converter->SetEntityDataResolver({});
    ASSERT_TRUE(mgr->Init());
    CEntityOperationMgr* editor = CEntityOperationMgr::GetInstance();
    const uint32_t id = editor->CreateEntityOperationObject();
    ASSERT_NE(id, 0u);
    Cells cells;
    auto top = Cell(1, "TOP");
    top->EntityList.push_back(Rect(3, 0, 0, 1000, 1000));
    cells.push_back(std::move(top));
    // The cell goes into the editor's own document, which the converter can reach only through the
    // resolver.
    editor->GetEntityOperationObject(id)->GetEntityDataMgr()->SetCellList(std::move(cells));
    auto receiver = std::make_shared<ResultReceiver>();
    editor->SetUIEvent(receiver);

    // A return of true means that the request was accepted; the outcome arrives later through the
    // receiver.
    ASSERT_TRUE(editor->SetGeomSegConvertParam(static_cast<int32_t>(id), 1));
    // The layer may be read only after this wait, when the conversion has finished.
    EXPECT_EQ(receiver->Wait(1), std::vector<bool>{true}) << env.LogText();
    auto layer = Layer(3);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(ReadRows(*layer).size(), 1u);
    // A document the editor does not hold fails, reported through the same receiver.
    ASSERT_TRUE(editor->SetGeomSegConvertParam(static_cast<int32_t>(id + 100), 1));
    EXPECT_EQ(receiver->Wait(2), (std::vector<bool>{true, false}));

    // UnInit withdraws the resolver it installed; one set by the caller stays.
    mgr->UnInit();
    editor->SetUIEvent(nullptr);
    editor->DestroyEntityOperationObject(id);
    // Success proves that UnInit left the slot empty. The lambda now stands for a resolver set by
    // the caller.
    EXPECT_TRUE(converter->SetEntityDataResolverIfNone([](uint32_t) { return nullptr; }));
    ASSERT_TRUE(mgr->Init());
    mgr->UnInit();
    // Refused because the caller's resolver is still in place after a further Init and UnInit.
    EXPECT_FALSE(converter->SetEntityDataResolverIfNone({}));
}
