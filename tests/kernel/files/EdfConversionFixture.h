/*
 * Conversion callbacks arrive through two sinks, the host's events and the converter's listener.
 * Each appends under its own mutex and wakes a condition variable, so a test can block until
 * enough of them are in. Counts add up over a test and are never reset here, so a waiter asks for
 * a total rather than for the next event. The converter and manager are process-wide singletons
 * that outlive each test, so whatever SetUp hooks into them has to be taken out again in TearDown.
 * Entity builders make the input cells, and ReadRows flattens the resulting shapes into plain
 * values to compare.
 */
#pragma once
// Fixture of the EDF conversion tests: a temporary program folder for the kernel and the
// segmentation library, a recording conversion host, documents the entity converter resolves,
// and a wait for the converter's per-task results.

#include "FilesTestHelpers.h"

#include "entity/EntityDataMgr.h"
#include "entity/EntityStruct.h"
#include "exposure_db/DBManager.h"
#include "files/EDFConversionHost.h"
#include "files/EDFTransMgr.h"
#include "files/EntityData2GeomSegShapes.h"
#include "geomseg/GeomSegCommon.h"
#include "geomseg/ZRGeomSegShapes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace edftest {

// Member order matters: EDFExportMsgEvent fills this by position from its own parameter list.
struct HostMsg {
    std::string progress, sub, flag;
    bool all = false;
    int32_t percent = 0, current = 0, maximum = 0;
};

class RecordingHost : public Travine::IEDFConversionHost {
public:
    void EDFExportMsgEvent(std::string progressMsg, std::string subMsg, std::string subFlag, bool isAllStatistics,
                           int32_t percent, int32_t current, int32_t maximum) override
    {
        HostMsg msg{progressMsg, subMsg, subFlag, isAllStatistics, percent, current, maximum};
        std::function<void(const HostMsg&)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex);
            messages.push_back(msg);
            // Copied under the lock but called after it is released: a hook may then call
            // Messages() or WaitOver() without deadlocking on this non-recursive mutex. The
            // message is already recorded when the hook sees it.
            hook = onMessage;
        }
        if (hook)
            hook(msg);
    }
    void TRV2EDFOverEvent() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++overEvents;
        overCond.notify_all();
    }
    float GetFieldSize(bool isMainField) override { return isMainField ? mainFieldUm : subFieldUm; }
    bool IsExposureRunning() override { return exposureRunning; }

    // Waits until n end events have arrived in all (a limit only a hang reaches).
    int WaitOver(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is tested before sleeping, so events that came before the call count too.
        // A timeout records a non-fatal failure and returns the smaller count, and the test runs
        // on.
        if (!overCond.wait_for(lock, std::chrono::seconds(50), [&] { return overEvents >= n; }))
            ADD_FAILURE() << "waited 50 s for " << n << " conversion end events, got " << overEvents;
        return overEvents;
    }

    std::vector<HostMsg> Messages()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Returns a copy, so the caller can walk it while further messages arrive.
        return messages;
    }

    std::mutex mutex;
    std::vector<HostMsg> messages;
    std::condition_variable overCond;
    int overEvents = 0;
    // Atomic because IsExposureRunning reads it without taking the mutex.
    std::atomic<bool> exposureRunning{false};
    float mainFieldUm = 1000.0f;
    float subFieldUm = 100.0f;
    std::function<void(const HostMsg&)> onMessage;
};

// Entity builders (nanometres, radians).
template <typename T>
std::unique_ptr<T> Entity(int32_t layer, double dose = 1.0)
{
    // Each T has its own counter: the first rectangle and the first reference both get handle
    // 1001. Handles are unique within one entity type, not across types.
    static uint32_t handle = 1000;
    auto e = std::make_unique<T>();
    e->Handle = ++handle;
    e->LayerID = layer;
    e->Dose = dose;
    return e;
}

// The caller picks the handle, since Ref and Convert name the cell by it.
inline std::unique_ptr<Travine::STRUCT_CELL> Cell(uint32_t handle, const std::string& name)
{
    auto cell = std::make_unique<Travine::STRUCT_CELL>();
    cell->Handle = handle;
    cell->CellName = name;
    return cell;
}

inline std::unique_ptr<Travine::STRUCT_INSTANCE> Ref(uint32_t cellHandle, double dose = 1.0)
{
    auto ref = Entity<Travine::STRUCT_INSTANCE>(0, dose);
    ref->CellHandle = cellHandle;
    return ref;
}

// Takes the centre, not a corner: cx 1000 with w 2000 spans x from 0 to 2000.
inline std::unique_ptr<Travine::STRUCT_RECTANGLE> Rect(int32_t layer, double cx, double cy, double w, double h)
{
    auto r = Entity<Travine::STRUCT_RECTANGLE>(layer);
    r->CenterPoint.X = cx;
    r->CenterPoint.Y = cy;
    r->Width = w;
    r->Height = h;
    return r;
}

// A shape read back from a set.
struct ShapeRow {
    // Fields that do not apply to a shape's kind keep their zero or empty defaults.
    int32_t type = 0;
    ZRPath64 points;
    double dose = 0.0;
    std::string extra;
    ZRPoint64 centre{0, 0};
    uint64_t r1 = 0, r2 = 0;
    double a1 = 0.0, a2 = 0.0;
};

inline std::vector<ShapeRow> ReadRows(ZRGeomSegShapes& set)
{
    std::vector<ShapeRow> rows;
    // Ends at a null pointer or at a shape of invalid type, whichever comes first.
    for (ZRShapeInterface* s = set.FirstShape(); s && s->GetType() != ZRShapeInvalid; s = set.NextShape()) {
        ShapeRow row;
        row.type = s->GetType();
        row.dose = s->GetDose();
        row.extra = s->GetExtra();
        if (row.type == ZRShapePoint || row.type == ZRShapePolygonLine || row.type == ZRShapePolygon)
            s->GetPoints(row.points);
        // The first cast that matches fills the row. A single radius goes to r1 and a single angle
        // to a1; a kind matched by none keeps centre, radii and angles at zero.
        if (auto* c = dynamic_cast<ZRCircle*>(s)) {
            c->GetCenter(row.centre);
            row.r1 = c->GetRadius();
        } else if (auto* e = dynamic_cast<ZREllipse*>(s)) {
            e->GetCenter(row.centre);
            row.r1 = e->GetRadius1();
            row.r2 = e->GetRadius2();
            row.a1 = e->GetAngle();
        } else if (auto* r = dynamic_cast<ZRRing*>(s)) {
            r->GetCenter(row.centre);
            row.r1 = r->GetRadius1();
            row.r2 = r->GetRadius2();
        } else if (auto* ra = dynamic_cast<ZRRingArc*>(s)) {
            ra->GetCenter(row.centre);
            row.r1 = ra->GetRadius1();
            row.r2 = ra->GetRadius2();
            row.a1 = ra->GetAngle1();
            row.a2 = ra->GetAngle2();
        } else if (auto* sec = dynamic_cast<ZRSector*>(s)) {
            sec->GetCenter(row.centre);
            row.r1 = sec->GetRadius1();
            row.a1 = sec->GetAngle1();
            row.a2 = sec->GetAngle2();
        }
        rows.push_back(row);
    }
    return rows;
}

class EdfConversionFixture : public testing::Test {
protected:
    void SetUp() override
    {
        SetProgramDirectoryForTesting(env.dir().string());
        Travine::SetEDFConversionHost(&host);
        converter = Travine::CEntityData2GeomSegShapes::GetInstance();
        // On failure this returns at once, leaving the resolver and listener unset.
        ASSERT_TRUE(converter->Start());
        converter->SetEntityDataResolver([this](uint32_t id) -> std::shared_ptr<Travine::CEntityDataMgr> {
            std::lock_guard<std::mutex> lock(docMutex);
            auto it = docs.find(id);
            // An unknown id yields null. The shared pointer keeps a document alive for its user
            // even if the id is given another one meanwhile.
            return it == docs.end() ? nullptr : it->second;
        });
        converter->SetListener([this](bool ok) {
            std::lock_guard<std::mutex> lock(resultMutex);
            results.push_back(ok);
            resultCond.notify_all();
        });
    }

    void TearDown() override
    {
        // Both callbacks capture this fixture and the host is its member, so all three are
        // detached before the fixture is destroyed.
        converter->SetListener({});
        converter->SetEntityDataResolver({});
        Travine::SetEDFConversionHost(nullptr);
        SetProgramDirectoryForTesting("");
    }

    // A document holding the cells, under the id.
    std::shared_ptr<Travine::CEntityDataMgr> AddDocument(uint32_t id, std::vector<std::unique_ptr<Travine::STRUCT_CELL>> cells)
    {
        auto doc = std::make_shared<Travine::CEntityDataMgr>();
        doc->SetCellList(std::move(cells));
        std::lock_guard<std::mutex> lock(docMutex);
        // An id used again replaces the earlier document.
        docs[id] = doc;
        return doc;
    }

    // Waits until n results have arrived in all (a generous limit that only a hang reaches).
    std::vector<bool> WaitResults(size_t n)
    {
        std::unique_lock<std::mutex> lock(resultMutex);
        if (!resultCond.wait_for(lock, std::chrono::seconds(50), [&] { return results.size() >= n; }))
            ADD_FAILURE() << "waited 50 s for " << n << " conversion results, got " << results.size();
        return results;
    }

    // Posts one task and waits for its result.
    bool Convert(uint32_t docId, uint32_t cellHandle)
    {
        size_t before;
        {
            std::lock_guard<std::mutex> lock(resultMutex);
            // Counted before posting, or a quick result would be taken for an old one. With 2
            // results in, it waits for 3 and reads index 2. No other task may be pending, as its
            // result could land at that index.
            before = results.size();
        }
        converter->PostTask(docId, cellHandle);
        auto all = WaitResults(before + 1);
        // The size check turns a timeout into false instead of a read past the end.
        return all.size() > before && all[before];
    }

    std::shared_ptr<ZRGeomSegShapes> Layer(uint32_t id)
    {
        // Searches its own copy of the map; a layer id that is absent gives null.
        auto map = converter->GetGeomSegShapesMap();
        auto it = map.find(id);
        return it == map.end() ? nullptr : it->second;
    }

    // Declared first, so destroyed last, after the members below it.
    filestest::FilesEnvironment env;
    RecordingHost host;
    Travine::CEntityData2GeomSegShapes* converter = nullptr;
    std::mutex docMutex;
    std::map<uint32_t, std::shared_ptr<Travine::CEntityDataMgr>> docs;
    std::mutex resultMutex;
    std::condition_variable resultCond;
    std::vector<bool> results;
};

// The same with the exposure database on the program folder and the conversion manager, which
// TearDown stops and resets (parameters, cutter).
class EdfTaskFixture : public EdfConversionFixture {
protected:
    void SetUp() override
    {
        EdfConversionFixture::SetUp();
        // The folder has to exist before Open, as SQLite does not create missing directories.
        std::filesystem::create_directories(env.dir() / "DataBase");
        Travine::CDBManager::GetInstance()->Open();
    }

    void TearDown() override
    {
        // Parameters and cutter live in the singleton and would carry over into the next test. The
        // base TearDown comes last because it clears the program directory.
        mgr->UnInit();
        mgr->GetTempInfoCache().SetAllLayerParam(Travine::EDFLayerParam());
        mgr->SetSubFieldCutter({});
        Travine::CDBManager::GetInstance()->Open();
        EdfConversionFixture::TearDown();
    }

    Travine::CEDFTransMgr* mgr = Travine::CEDFTransMgr::GetInstance();
    std::shared_ptr<Travine::CEntityDataMgr> document;
};

}  // namespace edftest
