#include "GeometryBlob.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int32_t kSrid = 3857;

void PutI32(std::string& b, int32_t v) {
    unsigned char raw[4];
    for (int i = 0; i < 4; ++i) raw[i] = static_cast<unsigned char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
    b.append(reinterpret_cast<const char*>(raw), 4);
}

void PutF64(std::string& b, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    unsigned char raw[8];
    for (int i = 0; i < 8; ++i) raw[i] = static_cast<unsigned char>((bits >> (8 * i)) & 0xFF);
    b.append(reinterpret_cast<const char*>(raw), 8);
}

// Header: start byte, little-endian mark, SRID, bounding box, end of box, class.
std::string Header(const ZRPath64& pts, int32_t geometryClass) {
    std::string b;
    b.reserve(48 + pts.size() * 16);
    int64_t minX = pts.empty() ? 0 : pts[0].x, maxX = minX, minY = pts.empty() ? 0 : pts[0].y, maxY = minY;
    for (const auto& p : pts) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    b.push_back(0x00);
    b.push_back(0x01);
    PutI32(b, kSrid);
    PutF64(b, static_cast<double>(minX));
    PutF64(b, static_cast<double>(minY));
    PutF64(b, static_cast<double>(maxX));
    PutF64(b, static_cast<double>(maxY));
    b.push_back(0x7C);
    PutI32(b, geometryClass);
    return b;
}

void PutPoints(std::string& b, const ZRPath64& pts) {
    for (const auto& p : pts) {
        PutF64(b, static_cast<double>(p.x));
        PutF64(b, static_cast<double>(p.y));
    }
}

}  // namespace

std::string PolygonBlob(const ZRPath64& ring) { return PolygonBlob(ZRPaths64{ring}); }

std::string PolygonBlob(const ZRPaths64& rings) {
    ZRPaths64 closed = rings;
    for (ZRPath64& r : closed)
        if (!r.empty() && r.back() != r.front()) r.push_back(r.front());
    // The box of a polygon is that of its outer ring.
    std::string b = Header(closed.empty() ? ZRPath64{} : closed[0], 3);
    PutI32(b, static_cast<int32_t>(closed.size()));
    for (const ZRPath64& r : closed) {
        PutI32(b, static_cast<int32_t>(r.size()));
        PutPoints(b, r);
    }
    b.push_back(static_cast<char>(0xFE));
    return b;
}

std::string LineBlob(const ZRPath64& line) {
    std::string b = Header(line, 2);
    PutI32(b, static_cast<int32_t>(line.size()));
    PutPoints(b, line);
    b.push_back(static_cast<char>(0xFE));
    return b;
}

std::string PointBlob(const ZRPoint64& point) {
    std::string b = Header({point}, 1);
    PutPoints(b, {point});
    b.push_back(static_cast<char>(0xFE));
    return b;
}
