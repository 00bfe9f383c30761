#pragma once
// The road of one exposure through the kernel-interface facades only, as the user interface
// drives it: a GDSII layout written with the project's writer, opened into a document, one
// layer converted into EDF files and exposure tables, and that layer exposed. Shared by the
// road test and road_bench; every step reports failure as text instead of asserting, so the
// benchmark can use it without GoogleTest's runner.

#include "exposure/ExposureControl.h"
#include "files/DataFileMgr.h"
#include "gdsii/GdsRecordWriter.h"
#include "interface/DataFileInterface.h"
#include "interface/EntityOperationInterface.h"
#include "interface/ExposureInterface.h"
#include "interface/StageControlInterface.h"
#include "kernel/interface/StartUpTestSupport.h"
#include "support/StageSpeeds.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace road {

// TOP holds an array of MID (2 x 2 by default, one per main field), MID an array of LEAF, LEAF
// a square on GDSII layer 1 and a smaller one on layer 2 above it. TOP adds an L-shaped polygon
// on layer 1 and a box on layer 2 of its own. Lengths in nanometres (the database unit). The
// reader numbers layers in order of first appearance: GDSII layer 1 becomes layer id 0 and
// layer 2 becomes layer id 1.
struct LayoutPlan {
    int32_t topColumns = 2;
    int32_t topRows = 2;
    int32_t topPitch = 100000;  // one MID per main field
    int32_t midColumns = 4;
    int32_t midRows = 4;
    int32_t midPitch = 25000;
    int32_t midOrigin = 5000;
    int32_t leafSide = 4000;
    bool topShapes = true;
};

inline constexpr uint32_t kFirstLayerId = 0;   // GDSII layer 1
inline constexpr uint32_t kSecondLayerId = 1;  // GDSII layer 2

// Layer-1 figures the layout holds (every LEAF square, and the L-shape).
inline int64_t FirstLayerShapes(const LayoutPlan& plan)
{
    return int64_t(plan.topColumns) * plan.topRows * plan.midColumns * plan.midRows + (plan.topShapes ? 1 : 0);
}

inline Travine::GdsBoundary Box(int32_t layer, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    return Travine::GdsBoundary(layer, {x0, x1, x1, x0, x0}, {y0, y0, y1, y1, y0});
}

inline bool WriteLayout(const std::string& path, const LayoutPlan& plan)
{
    using namespace Travine;
    std::vector<GdsStructure> structures(3);
    GdsStructure& leaf = structures[0];
    leaf.Name = "LEAF";
    leaf.Boundaries.push_back(Box(1, 0, 0, plan.leafSide, plan.leafSide));
    leaf.Boundaries.push_back(Box(2, 0, plan.leafSide + 1000, plan.leafSide / 2, plan.leafSide + 3000));

    GdsStructure& mid = structures[1];
    mid.Name = "MID";
    GdsARef leafArray;
    leafArray.Name = "LEAF";
    leafArray.Columns = plan.midColumns;
    leafArray.Rows = plan.midRows;
    leafArray.X1 = leafArray.Y1 = plan.midOrigin;
    leafArray.X2 = plan.midOrigin + plan.midColumns * plan.midPitch;
    leafArray.Y2 = plan.midOrigin;
    leafArray.X3 = plan.midOrigin;
    leafArray.Y3 = plan.midOrigin + plan.midRows * plan.midPitch;
    mid.ARefs.push_back(leafArray);

    GdsStructure& top = structures[2];
    top.Name = "TOP";
    GdsARef midArray;
    midArray.Name = "MID";
    midArray.Columns = plan.topColumns;
    midArray.Rows = plan.topRows;
    midArray.X2 = plan.topColumns * plan.topPitch;
    midArray.Y3 = plan.topRows * plan.topPitch;
    top.ARefs.push_back(midArray);
    if (plan.topShapes) {
        top.Boundaries.emplace_back(1, std::vector<int32_t>{62000, 75000, 75000, 66000, 66000, 62000, 62000},
                                    std::vector<int32_t>{62000, 62000, 66000, 66000, 75000, 75000, 62000});
        top.Boundaries.push_back(Box(2, 140000, 20000, 150000, 24000));
    }

    GdsRecordWriter writer;
    writer.SetLibraryName("road.db");
    if (!writer.Open(path))
        return false;
    writer.WriteHeader();
    writer.AppendBody(structures, true, true);
    return writer.AppendEnd();
}

// The conversion rule the conversion dialog hands back: the area from the origin, square main
// and sub fields (nanometres).
inline std::string LayerParamText(uint32_t layerId, double width, double height, double mainField, double subField)
{
    const auto num = [](double v) { return "\"" + std::to_string(v) + "\""; };
    return "{\"LayerID\":" + std::to_string(layerId) + ",\"IsClippingWindow\":false,\"LayerBoxXMin\":\"0\"," +
           "\"LayerBoxYMin\":\"0\",\"LayerBoxXMax\":" + num(width) + ",\"LayerBoxYMax\":" + num(height) +
           ",\"MainFieldSizeX\":" + num(mainField) + ",\"MainFieldSizeY\":" + num(mainField) +
           ",\"MainFieldDAC\":\"1048575\",\"SubFieldSizeX\":" + num(subField) + ",\"SubFieldSizeY\":" + num(subField) +
           ",\"SubFieldDAC\":\"65535\",\"MFStepPerNano\":" + num(1048575.0 / mainField) +
           ",\"SFStepPerNano\":" + num(65535.0 / subField) + ",\"IsAllParamSame\":true}";
}

// System.ini for the road: network, exposure frames and the Galil stage on, against the peers'
// ports, with a steep acceleration ramp so that field steps take a tenth of a second.
inline std::string RoadIni(uint16_t trvPort, uint16_t galilPort)
{
    interfacetest::IniOptions o;
    o.network = true;
    o.trvPort = trvPort;
    o.exposureFrames = true;
    o.stage = true;
    o.stageType = 2;
    o.galilPort = galilPort;
    std::string ini = interfacetest::SystemIni(o);
    const std::string ramp = "AC=256000\nDC=256000";
    if (const size_t at = ini.find(ramp); at != std::string::npos)
        ini.replace(at, ramp.size(), "AC=4000000\nDC=4000000");
    return ini;
}

using travine::test::SetStageSpeeds;

// Waits on a list of texts that kernel threads append to.
class Recorder {
public:
    void Add(std::string text)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_items.push_back(std::move(text));
        }
        m_cond.notify_all();
    }
    // Waits until text has been added count times; false on time-out.
    bool WaitFor(const std::string& text, size_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, timeout, [&] { return CountLocked(text) >= count; });
    }
    size_t Count(const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return CountLocked(text);
    }
    std::vector<std::string> Items() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items;
    }

private:
    size_t CountLocked(const std::string& text) const
    {
        size_t n = 0;
        for (const std::string& item : m_items)
            n += item == text ? 1 : 0;
        return n;
    }
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::string> m_items;
};

// The listeners the user interface registers, recording what the road waits for.
struct DataFileListener : Travine::ITravineDataFileEvent {
    void LoadTRV(uint32_t, uint32_t, const std::string&, bool) override {}
    void SaveTRV(uint32_t, bool) override {}
    void LoadCif(uint32_t, bool) override {}
    void LoadGDS(uint32_t, bool ok) override { events.Add(ok ? "LoadGDS ok" : "LoadGDS failed"); }
    void EDF2CIF(bool) override {}
    void EDF2GDS(bool) override {}
    void ImportResult(bool) override {}
    void BMPFileImportResult(uint32_t, uint32_t, bool) override {}
    Recorder events;
};

struct EntityListener : Travine::ITravineEntityOperationUIEvent {
    void NetworkStateUpdateEvent(uint16_t, bool) override {}
    void Graphic2DatabaseResultEvent(bool ok) override { events.Add(ok ? "shapes ok" : "shapes failed"); }
    Recorder events;
};

struct ExposureListener : Travine::ITravineExposureUIEvent {
    void TRV2EDFOverEvent() override { events.Add("converted"); }
    void ExposureTipEvent(const std::string& tip) override { events.Add(tip); }
    Recorder events;
};

inline constexpr const char* kTipStarted = "曝光开始";
inline constexpr const char* kTipFinished = "曝光结束";
inline constexpr const char* kTipStopped = "曝光停止";
inline constexpr const char* kTipLinkLost = "曝光失败：与图形发生器的连接断开";
inline constexpr const char* kTipLinkDown = "图形发生器未连接,曝光被拒绝";

// The starts the kernel offers: the exposure panel's single field (the layer chosen last), its
// multi-field start over the checked layers (each field reported), and the start of the checked
// layers one after the other that the overlay and the task list use.
enum class StartKind { SingleField, MultipleFields, SelectedLayers };

// One road on a started kernel. Each step answers an empty text on success, else what failed.
class Road {
public:
    Road()
    {
        Files()->SetTravineDataFileEvent(files);
        Entities()->SetTravineEntityOperationUIEvent(entities);
        Exposure()->SetTravineExposureUIEvent(exposure);
    }
    ~Road()
    {
        Exposure()->SetTravineExposureUIEvent(nullptr);
        Entities()->SetTravineEntityOperationUIEvent(nullptr);
        Files()->SetTravineDataFileEvent(nullptr);
    }
    Road(const Road&) = delete;
    Road& operator=(const Road&) = delete;

    static Travine::CTravineDataFileInterface* Files() { return Travine::CTravineDataFileInterface::GetInstance(); }
    static Travine::CTravineEntityOperationInterface* Entities()
    {
        return Travine::CTravineEntityOperationInterface::GetInstance();
    }
    static Travine::CTravineExposureInterface* Exposure() { return Travine::CTravineExposureInterface::GetInstance(); }

    // A new document with the layout; finds the cell named topName.
    std::string Open(const std::string& gdsPath, const std::string& topName)
    {
        document = Entities()->CreateEntityOperationObject();
        if (!Files()->OpenGDSFile(document, gdsPath))
            return "the layout was refused";
        if (!files->events.WaitFor("LoadGDS ok", 1, kLongWait))
            return "the layout was not read";
        std::vector<Travine::STRUCT_CELL_UI_INFO> cells;
        Entities()->GetAllCellInfo(document, cells);
        for (const auto& c : cells)
            if (c.CellName == topName)
                cell = c.CellHandle;
        return cell != 0 ? "" : "no cell " + topName + " after the read";
    }

    // Turns the cell into shapes, selects the layer, sets the rule and writes the exposure data.
    std::string Convert(uint32_t layerId, double width, double height, double mainField, double subField)
    {
        return Convert(std::vector<uint32_t>{layerId}, width, height, mainField, subField);
    }
    // The same for several layers in one conversion, under one rule.
    std::string Convert(const std::vector<uint32_t>& layerIds, double width, double height, double mainField,
                        double subField)
    {
        if (layerIds.empty())
            return "no layer to convert";
        if (!Entities()->SetGeomSegConvertParam(int32_t(document), int32_t(cell)))
            return "the cell was not queued for shapes";
        if (!entities->events.WaitFor("shapes ok", 1, kLongWait))
            return "the cell's shapes were not made";
        std::string names;
        std::string array;
        if (!Entities()->GetEDFLayerName(document, cell, names))
            return "no EDF layer list";
        for (const uint32_t id : layerIds) {
            if (names.find("\"LayerID\":" + std::to_string(id) + ",") == std::string::npos)
                return "the EDF layer list lacks layer " + std::to_string(id) + ": " + names;
            array += (array.empty() ? "" : ",") + std::string("{\"LayerID\":") + std::to_string(id) + "}";
        }
        const std::string select = "{\"Data\":{\"LayerArray\":[" + array + "]}}";
        std::string proposal;
        if (!Entities()->SetEDFSelectLayer(document, cell, select) ||
            !Entities()->GetEDFLayerParam(document, cell, proposal))
            return "the layer was not selected";
        if (!Entities()->SetEDFLayerParam(document, cell,
                                          LayerParamText(layerIds.front(), width, height, mainField, subField)))
            return "the conversion rule was refused";
        if (!Entities()->TRV2EDF(document, cell))
            return "the conversion was refused";
        if (!exposure->events.WaitFor("converted", 1, conversionWait))
            return "the conversion did not end";
        if (!Entities()->GetLastEDFTaskResult().IsGood())
            return "the conversion reported faults";
        return "";
    }

    // Starts the single-field exposure of the layer; the caller waits for its tip.
    std::string Start(uint32_t layerId) { return Start(StartKind::SingleField, {layerId}); }
    // Starts an exposure of the kind: the single-field start of the first layer given, or a
    // start over the layers given, checked in the layer list (every other one unchecked), as the
    // layer selection stores them. Each layer's job ends with its own tip.
    std::string Start(StartKind kind, const std::vector<uint32_t>& layerIds)
    {
        if (layerIds.empty())
            return "no layer to expose";
        std::vector<Travine::STRUCT_EXPOSURE_LAYER_UI_INFO> layers;
        Exposure()->GetExposureLayers(&layers);
        const auto given = [&](int32_t id) {
            return std::find(layerIds.begin(), layerIds.end(), uint32_t(id)) != layerIds.end();
        };
        size_t found = 0;
        for (const auto& l : layers)
            found += given(l.m_iLayerID) ? 1 : 0;
        if (found != layerIds.size())
            return "the exposure database has no row for a layer";
        bool started = false;
        if (kind == StartKind::SingleField) {
            Exposure()->SetExposureOption(int32_t(layerIds.front()));
            started = Exposure()->SingleFieldExposure();
        } else {
            for (auto& l : layers)
                l.m_bSelect = given(l.m_iLayerID);
            Exposure()->SetExposureLayers(layers);
            started = kind == StartKind::MultipleFields ? Exposure()->MultipleFieldExposure()
                                                        : Exposure()->SelectedLayersExposure();
        }
        return started ? "" : "the exposure was refused";
    }

    static constexpr std::chrono::milliseconds kLongWait{120000};
    std::chrono::milliseconds conversionWait = kLongWait;

    std::shared_ptr<DataFileListener> files = std::make_shared<DataFileListener>();
    std::shared_ptr<EntityListener> entities = std::make_shared<EntityListener>();
    std::shared_ptr<ExposureListener> exposure = std::make_shared<ExposureListener>();
    uint32_t document = 0;
    uint32_t cell = 0;
};

}  // namespace road
