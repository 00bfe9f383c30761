#include "GeometryBlob.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "GeometryText.h"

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

namespace {

struct BlobReader {
    const unsigned char* p;
    size_t n, pos = 0;
    bool ok = true;
    bool I32(int32_t& v) {
        if (pos + 4 > n) return ok = false;
        uint32_t u = 0;
        for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(p[pos + i]) << (8 * i);
        v = static_cast<int32_t>(u);
        pos += 4;
        return true;
    }
    bool F64(double& v) {
        if (pos + 8 > n) return ok = false;
        uint64_t u = 0;
        for (int i = 0; i < 8; ++i) u |= static_cast<uint64_t>(p[pos + i]) << (8 * i);
        std::memcpy(&v, &u, 8);
        pos += 8;
        return true;
    }
    bool Byte(unsigned char& b) {
        if (pos >= n) return ok = false;
        b = p[pos++];
        return true;
    }
    // One polygon's rings.
    bool Polygon(ZRPaths64& rings) {
        int32_t count = 0;
        if (!I32(count) || count < 0 || static_cast<size_t>(count) > n) return false;
        for (int32_t r = 0; r < count; ++r) {
            int32_t points = 0;
            if (!I32(points) || points < 0 || static_cast<size_t>(points) * 16 > n - pos) return false;
            ZRPath64 ring;
            ring.reserve(static_cast<size_t>(points));
            for (int32_t k = 0; k < points; ++k) {
                double x, y;
                if (!F64(x) || !F64(y) || !std::isfinite(x) || !std::isfinite(y)) return false;
                ring.emplace_back(TruncToInt64(x), TruncToInt64(y));
            }
            rings.push_back(std::move(ring));
        }
        return true;
    }
};

}  // namespace

bool DecodePolygonBlob(const void* data, size_t size, std::vector<ZRPaths64>& polygons) {
    BlobReader r{static_cast<const unsigned char*>(data), size};
    unsigned char start = 0, endian = 0, mbrEnd = 0, last = 0;
    int32_t srid = 0, cls = 0;
    double box;
    if (!r.Byte(start) || start != 0x00 || !r.Byte(endian) || endian != 0x01 || !r.I32(srid)) return false;
    for (int i = 0; i < 4; ++i)
        if (!r.F64(box)) return false;
    if (!r.Byte(mbrEnd) || mbrEnd != 0x7C || !r.I32(cls)) return false;
    if (cls == 3) {
        ZRPaths64 rings;
        if (!r.Polygon(rings)) return false;
        polygons.push_back(std::move(rings));
    } else if (cls == 6) {
        int32_t count = 0;
        if (!r.I32(count) || count < 0) return false;
        for (int32_t k = 0; k < count; ++k) {
            unsigned char mark = 0;
            int32_t member = 0;
            if (!r.Byte(mark) || mark != 0x69 || !r.I32(member) || member != 3) return false;
            ZRPaths64 rings;
            if (!r.Polygon(rings)) return false;
            polygons.push_back(std::move(rings));
        }
    } else {
        return false;
    }
    return r.Byte(last) && last == 0xFE && r.pos == size;
}

std::string PolygonsBlob(const std::vector<ZRPaths64>& polygons) {
    if (polygons.size() == 1) return PolygonBlob(polygons[0]);
    ZRPath64 all;
    for (const ZRPaths64& poly : polygons)
        if (!poly.empty()) all.insert(all.end(), poly[0].begin(), poly[0].end());
    std::string b = Header(all, 6);
    PutI32(b, static_cast<int32_t>(polygons.size()));
    for (const ZRPaths64& poly : polygons) {
        b.push_back(0x69);
        PutI32(b, 3);
        PutI32(b, static_cast<int32_t>(poly.size()));
        for (ZRPath64 ring : poly) {
            if (!ring.empty() && ring.back() != ring.front()) ring.push_back(ring.front());
            PutI32(b, static_cast<int32_t>(ring.size()));
            PutPoints(b, ring);
        }
    }
    b.push_back(static_cast<char>(0xFE));
    return b;
}
