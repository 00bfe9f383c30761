/*
 * Builds GEOS geometries from SpatiaLite blobs without a detour through text. A Reader serves one
 * blob: Start checks the frame and sets the cursor m_at and the limit m_end, then Whole or
 * Polygons descends through Parts, Entity, Ring and Points. Only little-endian blobs are taken.
 * Each level either passes its GEOS objects on or destroys them when a later step fails, and
 * leftover bytes before the end mark make the whole read fail.
 */
#include "GeosBlob.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Class codes of SpatiaLite's plain two-dimensional geometries.
enum : uint32_t { kPoint = 1, kLine = 2, kPolygon = 3, kMultiPoint = 4, kMultiLine = 5, kMultiPolygon = 6, kCollection = 7 };
constexpr unsigned char kEntityMark = 0x69;

// Keeps m_at at or below m_end throughout, so the unsigned m_end - m_at in the length checks
// cannot wrap. The blob is held by reference and must outlive the reader.
class Reader {
public:
    Reader(GEOSContextHandle_t context, const std::string& blob) : m_context(context), m_blob(blob) {}

    // The polygons of a POLYGON or MULTIPOLYGON blob, appended; false (nothing appended) else.
    bool Polygons(std::vector<GEOSGeometry*>& polygons) {
        uint32_t kind = 0;
        if (!Start(kind) || (kind != kPolygon && kind != kMultiPolygon)) return false;
        // Collected apart from the caller's list, so that a failure halfway can destroy them and
        // leave that list untouched.
        std::vector<GEOSGeometry*> parts;
        bool ok = kind == kPolygon ? Part(kPolygon, parts) : Parts(kPolygon, parts);
        if (ok && m_at != m_end) ok = false;
        if (!ok) {
            for (GEOSGeometry* p : parts) GEOSGeom_destroy_r(m_context, p);
            return false;
        }
        polygons.insert(polygons.end(), parts.begin(), parts.end());
        return true;
    }

    // Returns a geometry that the caller owns and has to destroy, or null when the blob cannot be
    // read in full.
    GEOSGeometry* Whole() {
        uint32_t kind = 0;
        if (!Start(kind)) return nullptr;
        GEOSGeometry* g = nullptr;
        switch (kind) {
        case kPoint:
        case kLine:
        case kPolygon: g = Entity(kind); break;
        case kMultiPoint: g = Collection(GEOS_MULTIPOINT, kPoint); break;
        case kMultiLine: g = Collection(GEOS_MULTILINESTRING, kLine); break;
        case kMultiPolygon: g = Collection(GEOS_MULTIPOLYGON, kPolygon); break;
        case kCollection: g = Collection(GEOS_GEOMETRYCOLLECTION, 0); break;
        default: return nullptr;
        }
        // The entity must end exactly at the end mark; bytes in between mean that the counts do
        // not fit the blob.
        if (g && m_at != m_end) {
            GEOSGeom_destroy_r(m_context, g);
            return nullptr;
        }
        return g;
    }

private:
    // Checks the frame (start mark, little-endian byte order, SRID and box, box end mark, end
    // mark) and reads the class code.
    bool Start(uint32_t& kind) {
        const size_t n = m_blob.size();
        if (n < 44 || m_blob[0] != 0x00 || m_blob[1] != 0x01 || static_cast<unsigned char>(m_blob[38]) != 0x7C ||
            static_cast<unsigned char>(m_blob[n - 1]) != 0xFE)
            return false;
        m_at = 39;
        // Leaves the end mark out of the readable range, so it is never taken for data.
        m_end = n - 1;
        return U32(kind);
    }

    bool Part(uint32_t kind, std::vector<GEOSGeometry*>& parts) {
        GEOSGeometry* part = Entity(kind);
        if (part) parts.push_back(part);
        return part != nullptr;
    }

    // The entities of a multi kind (each of `only` kind, any kind when 0), appended to parts.
    bool Parts(uint32_t only, std::vector<GEOSGeometry*>& parts) {
        uint32_t count = 0;
        // Each entity takes at least 5 bytes, its mark and its class code, so 50 bytes left allow
        // a count of 10 at most.
        if (!U32(count) || count == 0 || count > (m_end - m_at) / 5) return false;
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t kind = 0;
            if (m_at >= m_end || static_cast<unsigned char>(m_blob[m_at]) != kEntityMark) return false;
            ++m_at;
            // With `only` at 0 the members may be points, lines or polygons, but not multi kinds,
            // so collections do not nest.
            if (!U32(kind) || !(only == 0 ? kind >= kPoint && kind <= kPolygon : kind == only) || !Part(kind, parts))
                return false;
        }
        return true;
    }

    bool U32(uint32_t& v) {
        if (m_end - m_at < 4) return false;
        v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(m_blob[m_at + static_cast<size_t>(i)]);
        m_at += 4;
        return true;
    }

    // `count` points as a coordinate sequence; with close, the first point is repeated at the end
    // when the last one differs from it.
    GEOSCoordSequence* Points(uint32_t count, bool close) {
        // Tested before the vector is made, so a false count cannot cause a huge allocation.
        if (count > (m_end - m_at) / 16) return nullptr;
        std::vector<double> xy(2 * static_cast<size_t>(count));
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(xy.data(), m_blob.data() + m_at, 8 * xy.size());
            m_at += 8 * xy.size();
        } else {
            for (double& v : xy) {
                uint64_t bits = 0;
                for (int i = 7; i >= 0; --i)
                    bits = (bits << 8) | static_cast<unsigned char>(m_blob[m_at + static_cast<size_t>(i)]);
                std::memcpy(&v, &bits, 8);
                m_at += 8;
            }
        }
        // The last point is the last two doubles. The ring (0 0, 5 0, 5 5) gets 0 0 added and goes
        // to GEOS with 4 points.
        if (close && count > 0 && (xy[0] != xy[xy.size() - 2] || xy[1] != xy[xy.size() - 1])) {
            xy.push_back(xy[0]);
            xy.push_back(xy[1]);
        }
        // GEOS copies the numbers, so xy may go out of scope; the two zeros say that there is no Z
        // and no M.
        return GEOSCoordSeq_copyFromBuffer_r(m_context, xy.data(), static_cast<unsigned int>(xy.size() / 2), 0, 0);
    }

    GEOSGeometry* Ring() {
        uint32_t count = 0;
        if (!U32(count) || count == 0) return nullptr;
        GEOSCoordSequence* seq = Points(count, true);
        // The ring takes over the sequence, which is therefore not destroyed here. Lines and
        // points below do the same.
        return seq ? GEOSGeom_createLinearRing_r(m_context, seq) : nullptr;
    }

    // Expects the cursor behind the class code. A kind other than point or line is read as a
    // polygon, so callers must let only those three through.
    GEOSGeometry* Entity(uint32_t kind) {
        if (kind == kPoint) {
            GEOSCoordSequence* seq = Points(1, false);
            return seq ? GEOSGeom_createPoint_r(m_context, seq) : nullptr;
        }
        if (kind == kLine) {
            uint32_t count = 0;
            if (!U32(count) || count < 2) return nullptr;
            GEOSCoordSequence* seq = Points(count, false);
            return seq ? GEOSGeom_createLineString_r(m_context, seq) : nullptr;
        }
        uint32_t rings = 0;
        // Each ring has at least its 4-byte point count, which bounds the number of rings.
        if (!U32(rings) || rings == 0 || rings > (m_end - m_at) / 4) return nullptr;
        GEOSGeometry* shell = Ring();
        if (!shell) return nullptr;
        std::vector<GEOSGeometry*> holes;
        for (uint32_t r = 1; r < rings; ++r) {
            GEOSGeometry* hole = Ring();
            if (!hole) {
                // Until GEOSGeom_createPolygon_r is called, the shell and the holes still belong
                // to this method.
                GEOSGeom_destroy_r(m_context, shell);
                for (GEOSGeometry* h : holes) GEOSGeom_destroy_r(m_context, h);
                return nullptr;
            }
            holes.push_back(hole);
        }
        // The polygon takes the rings over, also when it fails.
        return GEOSGeom_createPolygon_r(m_context, shell, holes.data(), static_cast<unsigned int>(holes.size()));
    }

    GEOSGeometry* Collection(int type, uint32_t only) {
        std::vector<GEOSGeometry*> parts;
        if (!Parts(only, parts)) {
            for (GEOSGeometry* p : parts) GEOSGeom_destroy_r(m_context, p);
            return nullptr;
        }
        // The collection takes over the geometries in parts; the vector itself is only read.
        return GEOSGeom_createCollection_r(m_context, type, parts.data(), static_cast<unsigned int>(parts.size()));
    }

    GEOSContextHandle_t m_context;
    const std::string& m_blob;
    size_t m_at = 0, m_end = 0;
};

}  // namespace

GEOSGeometry* GeosFromBlob(GEOSContextHandle_t context, const std::string& blob) { return Reader(context, blob).Whole(); }

// Adds to what `polygons` already holds; the geometries added belong to the caller.
bool GeosPolygonsFromBlob(GEOSContextHandle_t context, const std::string& blob, std::vector<GEOSGeometry*>& polygons) {
    return Reader(context, blob).Polygons(polygons);
}
