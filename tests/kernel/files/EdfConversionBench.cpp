// Conversion task against the converter alone: generated layers of 10^4 and 10^5 mixed shapes
// (rectangles, triangles, circles, rings) on one main field and on a 2 x 2 grid. In the same run
// and on the same layer, the yardstick runs only the segmentation converter on the same main
// fields with the same number of threads; the task adds the readout, the rows and the files.
// One line per case: shapes per second of each and the ratio of the times.

#include "Common/Log/KernelLog.h"
#include "entity/EntityDataMgr.h"
#include "exposure_db/DBManager.h"
#include "files/EDFConversionHost.h"
#include "files/EDFTransMgr.h"
#include "foundation/FileHelpers.h"
#include "geomseg/Converter/ZRGeomSegConverter.h"
#include "geomseg/GeomSegCommon.h"
#include "geomseg/ZRGeomSegShapes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Travine;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class WaitHost : public IEDFConversionHost {
public:
    void EDFExportMsgEvent(std::string, std::string, std::string, bool, int32_t, int32_t, int32_t) override {}
    void TRV2EDFOverEvent() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_over;
        m_cond.notify_all();
    }
    float GetFieldSize(bool isMainField) override { return isMainField ? 1000.0f : 100.0f; }
    void Wait(int n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [&] { return m_over >= n; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_over = 0;
};

// Shapes spread over a square of side nm, placed so that few cross a sub-field border.
void Fill(ZRGeomSegShapes& set, int count, int64_t side)
{
    const int perRow = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(count))));
    const int64_t pitch = side / perRow;
    for (int k = 0; k < count; ++k) {
        const int64_t x = (k % perRow) * pitch + pitch / 4, y = (k / perRow) * pitch + pitch / 4;
        const int64_t s = pitch / 3;
        const int64_t X = x * 1000, Y = y * 1000, S = s * 1000;
        switch (k % 4) {
        case 0: set.AddPolygon({{X, Y}, {X + S, Y}, {X + S, Y + S}, {X, Y + S}, {X, Y}}, 100, ""); break;
        case 1: set.AddPolygon({{X, Y}, {X + S, Y}, {X, Y + S}, {X, Y}}, 100, ""); break;
        case 2: set.AddCircle({X + S / 2, Y + S / 2}, S / 2.0, 100, ""); break;
        default: set.AddRing({X + S / 2, Y + S / 2}, S / 4.0, S / 2.0, 100, ""); break;
        }
    }
    set.SaveMemoryDb();
}

void RunCase(const char* name, int count, int grid, WaitHost& host, int& overs, std::shared_ptr<CEntityDataMgr> doc)
{
    const int64_t side = 1000000LL * grid;  // nm
    auto set = std::make_shared<ZRGeomSegShapes>("GeomBENCH", "Orig_Layer_1");
    set->ResetTables();
    Fill(*set, count, side);
    set->SetSelected(true);

    CEDFTransMgr* mgr = CEDFTransMgr::GetInstance();
    EDFLayerTempInfoMap map;
    map[1].GeomSegShapes = set;
    mgr->GetTempInfoCache().SetLayerTempInfo(1, map);
    EDFLayerParam param;
    param.AreaXMax = param.AreaYMax = static_cast<double>(side);
    param.LayerWidth = param.LayerHeight = static_cast<double>(side);
    mgr->GetTempInfoCache().SetAllLayerParam(param);

    auto start = Clock::now();
    mgr->TRV2EDF(1, doc.get());
    host.Wait(++overs);
    const double task = Seconds(start);
    const EDFTransTaskResult result = mgr->GetLastTaskResult();

    // Yardstick: the converter alone on the same main fields, as many threads as the task.
    ZRGeomSegConvertOptions options;
    mgr->GetTempInfoCache().FillConvertOptions(options);
    std::vector<ZRGeomSegConvertOptions> fields;
    for (int r = 0; r < grid; ++r)
        for (int c = 0; c < grid; ++c) {
            ZRGeomSegConvertOptions o = options;
            o.layerId = 1;
            o.mainFieldOriginX = c * options.mainFieldWidth;
            o.mainFieldOriginY = r * options.mainFieldHeight;
            fields.push_back(o);
        }
    start = Clock::now();
    std::atomic<size_t> next{0};
    std::atomic<int> failed{0};
    auto work = [&] {
        for (size_t k = next++; k < fields.size(); k = next++) {
            ZRGeomSegConverter converter(fields[k]);
            std::unique_ptr<ZRGeomSegShapes> out(converter.Convert(set.get(), "Yard_" + std::to_string(k)));
            failed += !out || out->lastError != 0;
        }
    };
    std::vector<std::thread> pool;
    const size_t threads = std::min<size_t>(fields.size(), std::max(1u, std::thread::hardware_concurrency()));
    for (size_t t = 0; t < threads; ++t)
        pool.emplace_back(work);
    for (auto& t : pool)
        t.join();
    const double yard = Seconds(start);

    std::printf("%s: %d shapes, %d main fields, task %s %.0f shapes/s (%.2f s), converter alone %.0f shapes/s "
                "(%.2f s%s), ratio %.2f (target 1.20)\n",
                name, count, grid * grid, result.IsGood() ? "ok" : "NOT GOOD", count / task, task, count / yard, yard,
                failed ? ", failures" : "", task / yard);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    char pattern[] = "/tmp/travine-edf-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::string dir = pattern;
    std::filesystem::create_directories(dir + "/Dest");
    std::filesystem::create_directories(dir + "/DataBase");
    SetAppDirectoryForTesting(dir + "/");
    SetProgramDirectoryForTesting(dir);
    CKernelLog::GetInstance()->Open("bench", 2, 0x03);
    GeomSegLogger::Instance().Open("", 2);
    CDBManager::GetInstance()->Open();
    WaitHost host;
    SetEDFConversionHost(&host);

    auto doc = std::make_shared<CEntityDataMgr>();
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    auto cell = std::make_unique<STRUCT_CELL>();
    cell->Handle = 1;
    cell->CellName = "BENCH";
    cells.push_back(std::move(cell));
    doc->SetCellList(std::move(cells));
    CEDFTransMgr::GetInstance()->Init();

    // --small: the 10^4 cases only; --large: the 10^5 cases only; no argument: all four.
    const std::string only = argc > 1 ? argv[1] : "";
    int overs = 0;
    if (only != "--large") {
        RunCase("1e4 mixed, 1 main field", 10000, 1, host, overs, doc);
        RunCase("1e4 mixed, 2 x 2 grid", 10000, 2, host, overs, doc);
    }
    if (only != "--small") {
        RunCase("1e5 mixed, 1 main field", 100000, 1, host, overs, doc);
        RunCase("1e5 mixed, 2 x 2 grid", 100000, 2, host, overs, doc);
    }
    CEDFTransMgr::GetInstance()->UnInit();
    SetEDFConversionHost(nullptr);
    CDBManager::GetInstance()->Open();
    std::filesystem::remove_all(dir);
    return 0;
}
