#pragma once
// A whole project as one paint source: one shape set per table of its description, painted
// layer after layer in the description's order (hidden layers skipped, each shape marked with
// its layer), region queries merged, counts summed, per-shape requests routed by the key's layer.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ProjectDesc.h"
#include "ZRGeomSegShapes.h"

class Multilayers : public ZRGeomSegPaintApdaptInterface, public ProgressCallbackPercents {
public:
    explicit Multilayers(const MultilayersDesc& desc = MultilayersDesc());
    // Copies the description and every opened set (by the shape set's copy constructor).
    Multilayers(const Multilayers& other);
    Multilayers& operator=(const Multilayers&) = delete;
    ~Multilayers() override;

    void SetProgressCallback(ProgressCallbackPercents* outer) { m_outer = outer; }
    // Opens the sets the description names. A layer number that repeats, and layer 255, are
    // opened only once / not at all (logged), so every key names one table.
    void ReloadLayers();
    void OpenLayer(const std::string& dbName, const std::string& table, uint8_t layer);
    const MultilayersDesc& Description() const { return m_desc; }

    std::set<ShapeKey> GetIntersectShapes(const WorldRect& rect) override;
    std::set<ShapeKey> GetContainShapes(const WorldRect& rect) override;
    ZRShapeInterface* GetShapeById(const ShapeKey& key) override;
    void BuildPaintIndex() override;
    void SetViewRegion(const WorldRect& rect) override;
    ZRShapeInterface* FirstPaintShape() override;
    ZRShapeInterface* NextPaintShape() override;
    int64_t GetShapeCount() override;
    int64_t GetShapeCountInRegion(const WorldRect& rect) override;
    void GetBoundingBox(WorldRect& out) override;
    int GetState() override;
    void SetShapeDose(const ShapeKey& key, double dose) override;
    // A layer set's index progress, scaled into its share of the whole.
    void OnProgress(double percent) override;

private:
    struct Layer {
        uint8_t number;
        ZRGeomSegShapes* set;
    };
    bool Included(const Layer& l) const;
    bool Selectable(const Layer& l) const;
    // Sets in map order (database, then table), usable ones only.
    template <typename F>
    void ForEachUsable(F f);
    ZRGeomSegShapes* SetOfLayer(uint8_t layer);
    // The first shape of the first included layer from m_walk[index] on.
    ZRShapeInterface* WalkFrom(size_t index);

    MultilayersDesc m_desc;
    std::recursive_mutex m_mutex;
    std::map<std::string, std::map<std::string, std::unique_ptr<ZRGeomSegShapes>>> m_layers;
    std::vector<Layer> m_walk;  // description order, one entry per opened layer
    size_t m_current = 0;       // position of the paint walk in m_walk
    double m_share = 0.0;
    double m_base = 0.0;
    ProgressCallbackPercents* m_outer = nullptr;
};
