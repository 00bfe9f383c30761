#pragma once
// Writes test layers into the open exposure database: main fields of n x n sub fields, each
// filled by a callback, and one row of every record kind the pattern generator draws.

#include "exposure_db/ExposureGraphicDao.h"
#include "exposure_db/ExposureLayerDao.h"
#include "exposure_db/ExposureMainFieldDao.h"
#include "exposure_db/ExposureSubFieldDao.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace travine::test {

constexpr int64_t kLayerSubField = 100000000;  // 100 um in picometres

// One row of each kind the generator draws (rectangle, circle, ring, dot, the line kinds,
// polygon point, curve) in a sub field of the given size, then one of a kind it does not know.
inline std::vector<Travine::ExposureGraphicTable> EveryRecordKind(int64_t subSize = kLayerSubField) {
    auto row = [](uint64_t type, std::initializer_list<uint32_t> v) {
        Travine::ExposureGraphicTable r;
        r.type = type;
        r.dose = 100;
        const uint32_t* p = v.begin();
        r.X = p[0], r.Y = p[1], r.insideRadius = p[2], r.outsideRadius = p[3];
        r.X1 = p[4], r.Y1 = p[5], r.X2 = p[6], r.Y2 = p[7];
        return r;
    };
    const uint32_t s = uint32_t(subSize);
    return {row(0xA011, {0, 0, 0, 0, s / 10, s / 10, s / 2, s / 2}),
            row(0xA012, {s / 2, s / 2, 0, s / 8, 0, 0, 0, 0}),
            row(0xA013, {s / 2, s / 2, s / 16, s / 8, 0, 0, 0, 0}),
            row(0xA014, {0, 0, 0, 0, s / 4, s / 4, s / 4, s / 4}),
            row(0xA015, {s / 4, s / 4, 0, 0, s / 2, s / 4, s / 2, s / 2}),
            row(0xA016, {s / 4, s / 4, 0, 0, s / 4, s / 2, s / 2, s / 2}),
            row(0xA017, {0, 0, 0, 0, s / 5, s / 5, s / 3, s / 3}),
            row(0xA018, {s / 3, s / 3, 0, 0, 0, 0, 0, 0}),
            row(0xA0FF, {1, 1, 0, 0, 0, 0, 0, 0})};
}

// rows(main, sub) gives a sub field's shapes; mains and subs count row-wise from 0.
using SubFieldRows = std::function<std::vector<Travine::ExposureGraphicTable>(int main, int sub)>;

// A layer of mains x mains main fields of subs x subs sub fields of kLayerSubField each (the
// sub fields' stored size is subSize). Returns the number of shape rows written.
inline int64_t WriteExposureLayer(uint64_t layerId, int mains, const SubFieldRows& rows,
                                  int64_t subSize = kLayerSubField, int subs = 2) {
    using namespace Travine;
    const int64_t sub = kLayerSubField;
    const int64_t main = sub * subs;
    ExposureLayerTable layer;
    layer.layerId = layerId;
    layer.layerName = "L" + std::to_string(layerId);
    layer.dataUnit = "PM";
    layer.chipSizeX = layer.chipSizeY = uint64_t(main * mains);
    layer.mainSizeX = layer.mainSizeY = uint64_t(main);
    layer.subSizeX = layer.subSizeY = uint64_t(sub);
    layer.mainBitNum = 20;
    layer.subBitNum = 16;
    EXPECT_TRUE(ExposureLayerDao::GetInstance()->Insert(layer));
    int64_t count = 0;
    int mainNo = 0;
    for (int r = 0; r < mains; ++r)
        for (int c = 0; c < mains; ++c, ++mainNo) {
            ExposureMainFieldTable m;
            m.layerId = layerId;
            m.rowIndex = uint64_t(r);
            m.colIndex = uint64_t(c);
            m.startX = c * main;
            m.startY = r * main;
            m.sizeX = m.sizeY = uint64_t(main);
            EXPECT_TRUE(ExposureMainFieldDao::GetInstance()->Insert(m));
            m.id = uint64_t(*m.lastInsertedRowID);
            for (int sr = 0; sr < subs; ++sr)
                for (int sc = 0; sc < subs; ++sc) {
                    ExposureSubFieldTable s;
                    s.layerId = layerId;
                    s.mainId = m.id;
                    s.rowIndex = uint64_t(sr);
                    s.colIndex = uint64_t(sc);
                    s.startX = uint64_t(sc * sub);
                    s.startY = uint64_t(sr * sub);
                    s.sizeX = s.sizeY = uint64_t(subSize);
                    EXPECT_TRUE(ExposureSubFieldDao::GetInstance()->Insert(s));
                    s.id = uint64_t(*s.lastInsertedRowID);
                    auto shapes = rows(mainNo, sr * subs + sc);
                    for (auto& g : shapes) {
                        g.layerId = layerId;
                        g.mainId = m.id;
                        g.subId = s.id;
                    }
                    if (!shapes.empty()) { EXPECT_TRUE(ExposureGraphicDao::GetInstance()->InsertBatch(shapes)); }
                    count += int64_t(shapes.size());
                }
        }
    return count;
}

}  // namespace travine::test
