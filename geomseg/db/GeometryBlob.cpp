/*
 * Turns integer paths into SpatiaLite geometry blobs and reads such blobs, and well-known binary,
 * back into integer rings. For writing, each builder works out the exact byte count first, then
 * sends header, counts, points and end byte through BlobWriter, which checks no bounds. For
 * reading, ReadBlobBox checks the frame before a polygon reader touches the body, and each point
 * count is compared with the bytes left before its points are read. Writers and readers share one
 * layout of offsets: start byte 0, byte order 1, SRID 2, box 6, box end mark 38, class 39, body
 * 43.
 */
#include "GeometryBlob.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace {

constexpr int32_t kSrid = 3857;

// Blobs are written into a buffer sized beforehand, value by value in little-endian order: a
// string of their own, or the end of a string they are appended to.
class BlobWriter {
public:
    explicit BlobWriter(size_t size) : m_bytes(size, '\0'), m_at(m_bytes.data()) {}
    // Grows the string by exactly `size` bytes and writes behind what it already holds. m_at
    // points into that string, so nothing else may resize it until Appended has run.
    BlobWriter(std::string& to, size_t size) {
        const size_t at = to.size();
        to.resize(at + size);
        m_at = to.data() + at;
    }

    void Byte(unsigned char v) { *m_at++ = static_cast<char>(v); }
    void I32(int32_t v) { Put(static_cast<uint32_t>(v)); }
    void F64(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        Put(bits);
    }
    void Point(const ZRPoint64& p) {
        // A double holds whole numbers exactly up to 2^53; a coordinate of larger magnitude may be
        // rounded here.
        F64(static_cast<double>(p.x));
        F64(static_cast<double>(p.y));
    }
    // Header: start byte, little-endian mark, SRID, bounding box of pts, end of box, class.
    void Header(const ZRPath64& pts, int32_t geometryClass) {
        // An empty path has no first point to start the box from, so its box is 0, 0, 0, 0.
        int64_t minX = pts.empty() ? 0 : pts[0].x, maxX = minX, minY = pts.empty() ? 0 : pts[0].y, maxY = minY;
        for (const auto& p : pts) {
            minX = std::min(minX, p.x);
            maxX = std::max(maxX, p.x);
            minY = std::min(minY, p.y);
            maxY = std::max(maxY, p.y);
        }
        Byte(0x00);
        Byte(0x01);
        I32(kSrid);
        F64(static_cast<double>(minX));
        F64(static_cast<double>(minY));
        F64(static_cast<double>(maxX));
        F64(static_cast<double>(maxY));
        Byte(0x7C);
        I32(geometryClass);
    }
    // Ends a blob built in the writer's own string and moves that string out, so the writer is
    // spent afterwards. A writer that appends to another string ends with Appended instead, since
    // its m_bytes is empty.
    std::string Done() {
        Byte(0xFE);
        return std::move(m_bytes);
    }
    void Appended() { Byte(0xFE); }

    // 1 start byte + 1 byte order + 4 SRID + 32 box + 1 box end mark + 4 class = 43. A change to
    // Header must change this sum too, or the builders reserve the wrong size.
    static constexpr size_t kHeaderBytes = 43, kEndBytes = 1;

private:
    template <typename U>
    void Put(U v) {
        // A little-endian machine already holds the bytes in blob order; elsewhere they are picked
        // out lowest first. Either way the 32-bit value 3 becomes 03 00 00 00.
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(m_at, &v, sizeof v);
        } else {
            for (size_t i = 0; i < sizeof v; ++i) m_at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        }
        m_at += sizeof v;
    }

    // Declared before m_at because the first constructor initialises m_at from m_bytes.data().
    std::string m_bytes;
    char* m_at;
};

}  // namespace

std::string PolygonBlob(const ZRPath64& ring) {
    std::string blob;
    AppendPolygonBlob(blob, ring);
    return blob;
}

// A polygon of one ring, closed if it is not (as PolygonBlob of the one ring writes it).
void AppendPolygonBlob(std::string& to, const ZRPath64& ring) {
    // The empty test comes first because back and front need a point. An empty ring is written as
    // one ring of 0 points.
    const bool close = !ring.empty() && ring.back() != ring.front();
    const size_t points = ring.size() + (close ? 1 : 0);
    // Header, ring count, point count, 16 bytes a point and the end byte. An open square of 4
    // points is written with 5: 43 + 4 + 4 + 80 + 1 = 132 bytes.
    BlobWriter b(to, BlobWriter::kHeaderBytes + 4 + 4 + 16 * points + BlobWriter::kEndBytes);
    b.Header(ring, 3);
    b.I32(1);
    b.I32(static_cast<int32_t>(points));
    for (const ZRPoint64& p : ring) b.Point(p);
    if (close) b.Point(ring.front());
    b.Appended();
}

std::string PolygonBlob(const ZRPaths64& rings) {
    // Every ring is written closed: a ring whose last point differs from its first gets the first
    // point again.
    auto open = [](const ZRPath64& r) { return !r.empty() && r.back() != r.front(); };
    size_t size = BlobWriter::kHeaderBytes + 4 + BlobWriter::kEndBytes;
    // Has to count the same closing points as the loop below writes, which is why both ask `open`.
    // If they disagreed, the writer would run past the buffer or leave zero bytes before its end.
    for (const ZRPath64& r : rings) size += 4 + 16 * (r.size() + (open(r) ? 1 : 0));
    BlobWriter b(size);
    // The box of a polygon is that of its outer ring.
    b.Header(rings.empty() ? ZRPath64{} : rings[0], 3);
    b.I32(static_cast<int32_t>(rings.size()));
    for (const ZRPath64& r : rings) {
        const bool close = open(r);
        b.I32(static_cast<int32_t>(r.size() + (close ? 1 : 0)));
        for (const ZRPoint64& p : r) b.Point(p);
        if (close) b.Point(r.front());
    }
    return b.Done();
}

// The points are written as they come, with no closing point: a line of 2 points takes 43 + 4 + 32
// + 1 = 80 bytes.
std::string LineBlob(const ZRPath64& line) {
    BlobWriter b(BlobWriter::kHeaderBytes + 4 + 16 * line.size() + BlobWriter::kEndBytes);
    b.Header(line, 2);
    b.I32(static_cast<int32_t>(line.size()));
    for (const ZRPoint64& p : line) b.Point(p);
    return b.Done();
}

// A point has no count before its coordinates, and its box has the point as both corners, giving
// 43 + 16 + 1 = 60 bytes.
std::string PointBlob(const ZRPoint64& point) {
    BlobWriter b(BlobWriter::kHeaderBytes + 16 + BlobWriter::kEndBytes);
    b.Header({point}, 1);
    b.Point(point);
    return b.Done();
}

namespace {

// A number of 4 or 8 bytes at `at` in the given byte order (the caller checks the length).
uint64_t ReadBytes(std::string_view data, size_t at, int bytes, bool little) {
    // The bytes land at the low end of the zeroed 64-bit value, so a 4-byte number needs no
    // further shifting.
    if (std::endian::native == std::endian::little && little) {
        uint64_t v = 0;
        std::memcpy(&v, data.data() + at, static_cast<size_t>(bytes));
        return v;
    }
    unsigned char b[8];
    std::memcpy(b, data.data() + at, static_cast<size_t>(bytes));
    // Brings the bytes into lowest-first order, which the loop below expects: 00 00 00 03 becomes
    // 03 00 00 00 and adds up to 3.
    if (!little) std::reverse(b, b + bytes);
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

double ReadDouble(std::string_view data, size_t at, bool little) {
    const uint64_t bits = ReadBytes(data, at, 8, little);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

// The limit lies just under 2^63 (about 9.223e18), so the casts to int64_t that follow are always
// defined. NaN and infinities fail the first test.
bool UsableCoordinate(double v) { return std::isfinite(v) && std::fabs(v) < 9.2e18; }

// Walks well-known binary front to back with one cursor, m_pos, which never passes the end of the
// data. It keeps a reference to the string, so the string must outlive the reader.
class WkbReader {
public:
    explicit WkbReader(const std::string& data) : m_data(data) {}

    // Reads one geometry at the cursor and calls itself for the members of a MULTIPOLYGON or
    // collection. When a later member fails, the polygons read before it are already in
    // `polygons`, so the result counts only on true.
    bool Geometry(std::vector<ZRPaths64>& polygons, int depth = 0) {
        uint8_t order = 0;
        uint32_t type = 0, n = 0;
        // The depth limit keeps deeply nested collections from using up the stack.
        if (depth > 32 || !Byte(order)) return false;
        // Each member starts with its own byte order mark and overwrites this one. That does no
        // harm to the enclosing geometry, whose type and count have been read before its members.
        m_little = order == 1;
        if (!U32(type) || !U32(n)) return false;
        switch (type) {
        case 3: {
            ZRPaths64 rings;
            for (uint32_t r = 0; r < n; ++r) {
                uint32_t points = 0;
                // A point takes 16 bytes, so 80 bytes left admit at most 5 points. Dividing
                // instead of multiplying cannot overflow, and the test stands before reserve so
                // that a false count cannot ask for a huge allocation.
                if (!U32(points) || points > (m_data.size() - m_pos) / 16) return false;
                ZRPath64 ring;
                ring.reserve(points);
                for (uint32_t k = 0; k < points; ++k) {
                    double x, y;
                    if (!F64(x) || !F64(y)) return false;
                    ring.emplace_back(static_cast<int64_t>(x), static_cast<int64_t>(y));
                }
                rings.push_back(std::move(ring));
            }
            // A polygon without rings is valid but adds nothing to the list.
            if (!rings.empty()) polygons.push_back(std::move(rings));
            return true;
        }
        case 6:
        case 7:
            for (uint32_t k = 0; k < n; ++k)
                if (!Geometry(polygons, depth + 1)) return false;
            return true;
        default:
            return false;
        }
    }

private:
    bool Byte(uint8_t& v) {
        if (m_pos + 1 > m_data.size()) return false;
        v = static_cast<uint8_t>(m_data[m_pos++]);
        return true;
    }
    bool U32(uint32_t& v) {
        if (m_pos + 4 > m_data.size()) return false;
        v = static_cast<uint32_t>(ReadBytes(m_data, m_pos, 4, m_little));
        m_pos += 4;
        return true;
    }
    bool F64(double& v) {
        if (m_pos + 8 > m_data.size()) return false;
        v = ReadDouble(m_data, m_pos, m_little);
        m_pos += 8;
        // A coordinate that does not fit 64 bits fails like missing data, which ends the whole
        // read.
        return UsableCoordinate(v);
    }

    const std::string& m_data;
    size_t m_pos = 0;
    bool m_little = true;
};

}  // namespace

bool ReadWkbPolygons(const std::string& wkb, std::vector<ZRPaths64>& polygons) {
    WkbReader reader(wkb);
    return reader.Geometry(polygons);
}

bool ReadBlobBox(std::string_view blob, double box[4]) {
    const size_t n = blob.size();
    // 44 bytes are the 43 of the header plus the end mark, so the fixed offsets below are all
    // within the blob.
    if (n < 44 || blob[0] != 0x00 || static_cast<unsigned char>(blob[38]) != 0x7C ||
        static_cast<unsigned char>(blob[n - 1]) != 0xFE)
        return false;
    const bool little = blob[1] == 0x01;
    if (!little && blob[1] != 0x00) return false;
    // The four doubles stand at offsets 6, 14, 22 and 30.
    for (int i = 0; i < 4; ++i) box[i] = ReadDouble(blob, 6 + 8 * static_cast<size_t>(i), little);
    return true;
}

namespace {

// Tells a failed frame check (NotABlob) from a well-framed blob whose box is usable although it
// yields no rings: another class, or a polygon with a broken body.
enum class BlobKind { NotABlob, Other, Polygon, UnreadablePolygon };

// The box of one of SpatiaLite's geometry blobs and, for a plain two-dimensional POLYGON, its rings;
// whole, when given, tells whether every coordinate of the polygon is a whole number below 10^15.
BlobKind ReadBlob(const std::string& blob, double box[4], ZRPaths64& rings, bool* whole = nullptr) {
    rings.clear();
    if (!ReadBlobBox(blob, box)) return BlobKind::NotABlob;
    const size_t n = blob.size();
    const bool little = blob[1] == 0x01;
    auto u32 = [&](size_t at) { return static_cast<uint32_t>(ReadBytes(blob, at, 4, little)); };
    auto f64 = [&](size_t at) { return ReadDouble(blob, at, little); };
    if (u32(39) != 3) return BlobKind::Other;
    size_t at = 43;
    if (at + 4 > n) return BlobKind::UnreadablePolygon;
    const uint32_t count = u32(at);
    at += 4;
    // Rings are gathered here and handed over only when all have been read, so a broken polygon
    // never leaves some of its rings behind.
    ZRPaths64 out;
    for (uint32_t r = 0; r < count; ++r) {
        if (at + 4 > n) return BlobKind::UnreadablePolygon;
        const uint32_t points = u32(at);
        at += 4;
        if (points > (n - at) / 16) return BlobKind::UnreadablePolygon;
        ZRPath64 ring;
        ring.reserve(points);
        for (uint32_t k = 0; k < points; ++k, at += 16) {
            const double x = f64(at), y = f64(at + 8);
            if (!UsableCoordinate(x) || !UsableCoordinate(y)) return BlobKind::UnreadablePolygon;
            if (whole && *whole)
                *whole = std::fabs(x) < 1e15 && x == std::trunc(x) && std::fabs(y) < 1e15 && y == std::trunc(y);
            ring.emplace_back(static_cast<int64_t>(x), static_cast<int64_t>(y));
        }
        out.push_back(std::move(ring));
    }
    rings = std::move(out);
    return BlobKind::Polygon;
}

}  // namespace

// The result speaks for the box alone: a polygon whose body cannot be read still gives true, with
// rings empty.
bool ReadBlobBoxAndPolygon(const std::string& blob, double box[4], ZRPaths64& rings) {
    const BlobKind kind = ReadBlob(blob, box, rings);
    if (kind != BlobKind::Polygon) rings.clear();
    return kind != BlobKind::NotABlob;
}

bool ReadBlobPolygon(const std::string& blob, ZRPaths64& rings) {
    double box[4];
    if (ReadBlob(blob, box, rings) == BlobKind::Polygon) return true;
    rings.clear();
    return false;
}

// outer and box may already be changed when this returns false, so they are to be used only after
// true.
bool ReadBlobWholePolygon(std::string_view blob, ZRPath64& outer, int64_t box[4]) {
    // As ReadBlob reads a polygon, straight into outer, the holes only checked: the readout of a
    // conversion's sub fields reads every piece of the cut here.
    double header[4];
    // Only the frame check is wanted here; the box handed out is worked out from the outer ring's
    // points below.
    if (!ReadBlobBox(blob, header)) return false;
    const size_t n = blob.size();
    const bool little = blob[1] == 0x01;
    auto u32 = [&](size_t at) { return static_cast<uint32_t>(ReadBytes(blob, at, 4, little)); };
    // The ring count takes bytes 43 to 46, so the blob must have at least 47.
    if (u32(39) != 3 || 47 > n) return false;
    const uint32_t count = u32(43);
    size_t at = 47;
    outer.clear();
    for (uint32_t r = 0; r < count; ++r) {
        if (at + 4 > n) return false;
        const uint32_t points = u32(at);
        at += 4;
        if (points > (n - at) / 16 || (r == 0 && points == 0)) return false;
        if (r == 0) outer.reserve(points);
        for (uint32_t k = 0; k < points; ++k, at += 16) {
            const double x = ReadDouble(blob, at, little), y = ReadDouble(blob, at + 8, little);
            // Whole numbers below 10^15 print and read back exactly through SpatiaLite's text
            // (15 decimals) and SQLite's (15 significant digits); others may round across a
            // whole number.
            if (!(std::fabs(x) < 1e15 && x == std::trunc(x) && std::fabs(y) < 1e15 && y == std::trunc(y))) return false;
            const int64_t px = static_cast<int64_t>(x), py = static_cast<int64_t>(y);
            if (r == 0) {
                outer.emplace_back(px, py);
            } else if (px < box[0] || px > box[2] || py < box[1] || py > box[3]) {
                return false;
            }
        }
        // Runs once, after the outer ring; outer[0] exists because a first ring of 0 points was
        // refused above.
        if (r == 0) {
            box[0] = box[2] = outer[0].x;
            box[1] = box[3] = outer[0].y;
            for (const ZRPoint64& p : outer) {
                box[0] = std::min(box[0], p.x);
                box[1] = std::min(box[1], p.y);
                box[2] = std::max(box[2], p.x);
                box[3] = std::max(box[3], p.y);
            }
        }
    }
    return count > 0;
}

// SQL's substr counts from 1, so position 40 is offset 39. The two literals are class 3 in
// little-endian and in big-endian order. The column text goes into the SQL unchanged and must
// already be a valid expression there.
std::string PlainPolygonBlobSql(const std::string& column) {
    // The class follows the start byte, the byte order, the SRID, the box and the box's end mark.
    return "substr(" + column + ", 40, 4) IN (X'03000000', X'00000003')";
}
