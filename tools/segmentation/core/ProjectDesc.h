#pragma once
// Project descriptions of the segmentation tool: which tables of which layer databases form a
// project and, for layered projects, each layer's number, colour, state and name. Stored in the
// project index as JSON (pretty-printed, indent 4; each entry is a JSON text of its own).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum MultilayersType : int {
    MultilayersTypeOrg = 0,      // layered: entries are LayerDesc
    MultilayersTypeSingle = 1,   // one table: entries are SingleDesc
    MultilayersTypeIllegal = 2,  // not yet typed, or unusable
};

// Layer number 255 is no layer: the start and the end of MultilayersDesc::NextLayer.
constexpr uint8_t kNoLayer = 255;

struct LayerColor {
    double red = 1.0, green = 0.0, blue = 0.0;
    bool operator==(const LayerColor&) const = default;
};

// The display colour the index gives a layer number (components are not clamped).
LayerColor LayerColorForNumber(int layer);

class ShapeBaseDesc {
public:
    ShapeBaseDesc() = default;
    ShapeBaseDesc(std::string name, std::string table) : Name(std::move(name)), tbName(std::move(table)) {}
    virtual ~ShapeBaseDesc() = default;
    std::string Name;    // database name (file name without ".db")
    std::string tbName;  // table inside that database
};

class LayerDesc : public ShapeBaseDesc {
public:
    LayerDesc() = default;
    LayerDesc(uint8_t layerNumber, std::string name, std::string table)
        : ShapeBaseDesc(std::move(name), std::move(table)), layer(layerNumber) {}
    // Throws nlohmann::json's errors for text that is not JSON or lacks a key.
    void FromJson(const std::string& text);
    // Throws nlohmann::json's error for names that are not valid UTF-8.
    std::string ToJson() const;

    uint8_t layer = 0;  // written to JSON as a signed byte (200 as -56)
    LayerColor color;
    int state = 0;  // 0 visible and editable, 1 visible only, 2 hidden
    // The name the layout gave the layer ("CPG" of a CIF "L CPG;"), empty when the layout
    // numbered it. In JSON as "layerName", left out when empty; a description without it (of
    // an older index) reads as numbered.
    std::string layerName;
};

class SingleDesc : public ShapeBaseDesc {
public:
    using ShapeBaseDesc::ShapeBaseDesc;
    std::string ToJson() const;
};

class MultilayersDesc {
public:
    MultilayersDesc() = default;
    MultilayersDesc(const MultilayersDesc& other);
    MultilayersDesc& operator=(const MultilayersDesc& other);
    MultilayersDesc(MultilayersDesc&&) noexcept = default;
    MultilayersDesc& operator=(MultilayersDesc&&) noexcept = default;
    virtual ~MultilayersDesc() = default;

    void AddLayer(uint8_t layer, const std::string& name, const std::string& table);
    void AddSingle(const std::string& name, const std::string& table);

    // A copy of the first entry; an empty one when there is none.
    SingleDesc GetSingleDesc() const;
    void GetLayerDescs(std::vector<LayerDesc>& out) const;
    // Names of the first entry of that layer (layer 0 in a single-table project); outputs
    // unchanged and false when none matches.
    bool GetLayerTable(uint8_t layer, std::string& name, std::string& table) const;
    LayerColor GetLayerColor(uint8_t layer) const;
    // 0 for single-table projects; 2 (hidden) for a layer the project does not have.
    int GetLayerState(uint8_t layer) const;
    // The layer after `layer` in list order (255: before the first), with its names; 255 at the end.
    uint8_t NextLayer(uint8_t layer, std::string& name, std::string& table) const;

    void SetLayerColor(uint8_t layer, const LayerColor& color);
    void SetLayerState(uint8_t layer, int state);
    void SetLayerName(uint8_t layer, const std::string& name);

    std::string ToJson() const;
    // Appends the entries of the text; throws nlohmann::json's errors (entries read before stay).
    void FromJson(const std::string& text);

    int mType = MultilayersTypeIllegal;
    std::vector<std::unique_ptr<ShapeBaseDesc>> entries;

private:
    const LayerDesc* FirstLayer(uint8_t layer) const;
};

// The index's text of a description type.
const char* MultilayersTypeText(int type);
