/*
 * Turns project descriptions into JSON and back and answers queries by layer number. A description
 * is a type plus a list of entries, and the type decides how those entries are read, copied and
 * written. Queries by layer number scan the list from the front through FirstLayer, so the first
 * entry with a number answers for it, while the setters change each entry that carries it. Where a
 * layered entry is needed and an entry is not a LayerDesc, a LayerDesc with layer 0 and the same
 * names takes its place.
 */
#include "ProjectDesc.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

// The remainder by 6 picks the hue and the quotient the brightness, one eleventh darker per step.
// Layer 8 gives q 1, r 2 and v of about 0.82, so {0, 0.82, 0.82}.
LayerColor LayerColorForNumber(int layer) {
    // Read as a signed byte, so numbers from 128 up go negative: 200 becomes -56.
    const int s = static_cast<int8_t>(static_cast<uint8_t>(layer & 0xFF));
    const int q = s / 6;
    const int r = s - 6 * q;
    const double v = 1.0 - (q + 1) * 0.09090909090909091;
    switch (r) {
    case 0: return {0, 0, v};
    case 1: return {0, v, 0};
    case 2: return {0, v, v};
    case 3: return {v, 0, 0};
    case 4: return {v, 0, v};
    case 5: return {v, v, 0};
    // Division truncates toward zero, so a negative number that is no multiple of 6 has a negative
    // remainder and lands here: -56 gives q -9, r -2 and full green.
    default: return {0, 1, 0};
    }
}

const char* MultilayersTypeText(int type) {
    switch (type) {
    case MultilayersTypeOrg: return "MultilayersTypeOrg";
    case MultilayersTypeSingle: return "MultilayersTypeSingle";
    default: return "MultilayersTypeIllegal";
    }
}

// ---------------------------------------------------------------------------------------------
// Entries

std::string LayerDesc::ToJson() const {
    json j;
    j["Name"] = Name;
    j["tbName"] = tbName;
    j["layer"] = static_cast<int>(static_cast<int8_t>(layer));
    j["color_red"] = color.red;
    j["color_green"] = color.green;
    j["color_blue"] = color.blue;
    j["state"] = state;
    if (!layerName.empty()) j["layerName"] = layerName;
    return j.dump(4);
}

// Fields are assigned one by one, so when a later key is missing or has the wrong type, the fields
// read before it already hold the new values.
void LayerDesc::FromJson(const std::string& text) {
    json j = json::parse(text);
    Name = j.at("Name").get<std::string>();
    tbName = j.at("tbName").get<std::string>();
    // Masking undoes the signed form that ToJson writes: -56 & 0xFF is 200 again, and a plain 200
    // also stays 200.
    layer = static_cast<uint8_t>(j.at("layer").get<int64_t>() & 0xFF);
    color.red = j.at("color_red").get<double>();
    color.green = j.at("color_green").get<double>();
    color.blue = j.at("color_blue").get<double>();
    state = j.at("state").get<int>();
    const auto named = j.find("layerName");
    layerName = named == j.end() ? std::string() : named->get<std::string>();
}

std::string SingleDesc::ToJson() const {
    json j;
    j["Name"] = Name;
    j["tbName"] = tbName;
    return j.dump(4);
}

// ---------------------------------------------------------------------------------------------
// Descriptions

MultilayersDesc::MultilayersDesc(const MultilayersDesc& other) : mType(other.mType) {
    for (const auto& e : other.entries) {
        if (mType == MultilayersTypeOrg) {
            auto* l = dynamic_cast<const LayerDesc*>(e.get());
            entries.push_back(std::make_unique<LayerDesc>(l ? *l : LayerDesc(0, e->Name, e->tbName)));
        } else if (mType == MultilayersTypeSingle) {
            entries.push_back(std::make_unique<SingleDesc>(e->Name, e->tbName));
        }
    }
}

MultilayersDesc& MultilayersDesc::operator=(const MultilayersDesc& other) {
    if (this != &other) {
        // The copy is built first, so an exception while copying leaves this object as it was.
        // Assigning the moved copy picks the move operator and does not recurse.
        MultilayersDesc copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void MultilayersDesc::AddLayer(uint8_t layer, const std::string& name, const std::string& table) {
    // Only the first entry added decides the type; a later AddSingle or AddLayer does not change
    // it.
    if (mType == MultilayersTypeIllegal) mType = MultilayersTypeOrg;
    entries.push_back(std::make_unique<LayerDesc>(layer, name, table));
}

void MultilayersDesc::AddSingle(const std::string& name, const std::string& table) {
    if (mType == MultilayersTypeIllegal) mType = MultilayersTypeSingle;
    entries.push_back(std::make_unique<SingleDesc>(name, table));
}

SingleDesc MultilayersDesc::GetSingleDesc() const {
    if (entries.empty()) return {};
    return SingleDesc(entries.front()->Name, entries.front()->tbName);
}

void MultilayersDesc::GetLayerDescs(std::vector<LayerDesc>& out) const {
    out.clear();
    for (const auto& e : entries) {
        auto* l = dynamic_cast<const LayerDesc*>(e.get());
        out.push_back(l ? *l : LayerDesc(0, e->Name, e->tbName));
    }
}

const LayerDesc* MultilayersDesc::FirstLayer(uint8_t layer) const {
    if (mType != MultilayersTypeOrg) return nullptr;
    for (const auto& e : entries) {
        auto* l = dynamic_cast<const LayerDesc*>(e.get());
        if (l && l->layer == layer) return l;
    }
    return nullptr;
}

bool MultilayersDesc::GetLayerTable(uint8_t layer, std::string& name, std::string& table) const {
    const ShapeBaseDesc* hit = nullptr;
    if (mType == MultilayersTypeSingle) {
        if (layer == 0 && !entries.empty()) hit = entries.front().get();
    } else {
        // An Illegal description also comes here, and FirstLayer finds nothing for it.
        hit = FirstLayer(layer);
    }
    if (!hit) return false;
    name = hit->Name;
    table = hit->tbName;
    return true;
}

LayerColor MultilayersDesc::GetLayerColor(uint8_t layer) const {
    const LayerDesc* l = FirstLayer(layer);
    // A layer that is not found gets the default colour, which is full red.
    return l ? l->color : LayerColor{};
}

int MultilayersDesc::GetLayerState(uint8_t layer) const {
    if (mType != MultilayersTypeOrg) return 0;
    const LayerDesc* l = FirstLayer(layer);
    return l ? l->state : 2;
}

uint8_t MultilayersDesc::NextLayer(uint8_t layer, std::string& name, std::string& table) const {
    if (mType == MultilayersTypeSingle) {
        // The single table counts as layer 0: a walk started with 255 gets 0, and the next call
        // with 0 ends it.
        if (layer != kNoLayer || entries.empty()) return kNoLayer;
        name = entries.front()->Name;
        table = entries.front()->tbName;
        return 0;
    }
    if (entries.empty()) return kNoLayer;
    auto layerOf = [](const ShapeBaseDesc* e) {
        auto* l = dynamic_cast<const LayerDesc*>(e);
        return l ? l->layer : uint8_t{0};
    };
    size_t next = 0;
    if (layer != kNoLayer) {
        size_t i = 0;
        while (i < entries.size() && layerOf(entries[i].get()) != layer) ++i;
        // Covers both the last entry and a number that is not in the list, where i stops at
        // entries.size().
        if (i + 1 >= entries.size()) return kNoLayer;
        next = i + 1;
    }
    const uint8_t result = layerOf(entries[next].get());
    // An entry numbered 255 reads as the end, so the names are left alone.
    if (result != kNoLayer) {
        name = entries[next]->Name;
        table = entries[next]->tbName;
    }
    return result;
}

void MultilayersDesc::SetLayerColor(uint8_t layer, const LayerColor& color) {
    if (mType != MultilayersTypeOrg) return;
    for (auto& e : entries)
        if (auto* l = dynamic_cast<LayerDesc*>(e.get()); l && l->layer == layer) l->color = color;
}

void MultilayersDesc::SetLayerState(uint8_t layer, int state) {
    if (mType != MultilayersTypeOrg) return;
    for (auto& e : entries)
        if (auto* l = dynamic_cast<LayerDesc*>(e.get()); l && l->layer == layer) l->state = state;
}

void MultilayersDesc::SetLayerName(uint8_t layer, const std::string& name) {
    if (mType != MultilayersTypeOrg) return;
    for (auto& e : entries)
        if (auto* l = dynamic_cast<LayerDesc*>(e.get()); l && l->layer == layer) l->layerName = name;
}

std::string MultilayersDesc::ToJson() const {
    json j;
    j["mType"] = mType;
    json list = json::array();
    for (const auto& e : entries) {
        if (mType == MultilayersTypeOrg) {
            auto* l = dynamic_cast<const LayerDesc*>(e.get());
            // Each entry is added as a string holding JSON text, not as a nested object, and
            // FromJson parses that string a second time.
            list.push_back(l ? l->ToJson() : LayerDesc(0, e->Name, e->tbName).ToJson());
        } else if (mType == MultilayersTypeSingle) {
            list.push_back(SingleDesc(e->Name, e->tbName).ToJson());
        }
    }
    j["shapesDesc"] = list;
    return j.dump(4);
}

void MultilayersDesc::FromJson(const std::string& text) {
    json j = json::parse(text);
    // The type is replaced before the list is looked at, while entries already held stay in front
    // of the new ones.
    mType = j.at("mType").get<int>();
    const json& list = j.at("shapesDesc");
    // Without this test a JSON object would be iterated over its values and null would pass as an
    // empty list.
    if (!list.is_array())
        throw json::type_error::create(302, std::string("type must be array, but is ") + list.type_name(), &list);
    for (const json& element : list) {
        const std::string entry = element.get<std::string>();
        if (mType == MultilayersTypeOrg) {
            auto l = std::make_unique<LayerDesc>();
            l->FromJson(entry);
            entries.push_back(std::move(l));
        } else if (mType == MultilayersTypeSingle) {
            json e = json::parse(entry);
            entries.push_back(std::make_unique<SingleDesc>(e.at("Name").get<std::string>(), e.at("tbName").get<std::string>()));
        }
    }
}
