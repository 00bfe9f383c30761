/*
 * Answers questions about WKT geometries by running GEOS through its reentrant C interface. Each
 * public function parses its text with Read, runs one GEOS operation and copies the outcome into a
 * plain number, bool or string, destroying the geometries before it returns, so callers never own
 * a GEOS object. Text that cannot be read shows up as -1, false or an empty string. The only state
 * kept between calls is the GEOS context of the calling thread, which H() supplies.
 */
#include "GeosOracle.h"

#include <geos_c.h>

namespace geos_oracle {
namespace {
struct Ctx {
    GEOSContextHandle_t h = GEOS_init_r();
    ~Ctx() { GEOS_finish_r(h); }
};
GEOSContextHandle_t H() {
    // A GEOS context must not be used by two threads at once, so each thread creates its own on
    // first use and releases it when it ends.
    thread_local Ctx ctx;
    return ctx.h;
}
// Returns null when the text does not parse; otherwise the caller owns the geometry, which
// outlives the reader that made it.
GEOSGeometry* Read(const std::string& wkt) {
    GEOSWKTReader* r = GEOSWKTReader_create_r(H());
    GEOSGeometry* g = GEOSWKTReader_read_r(H(), r, wkt.c_str());
    GEOSWKTReader_destroy_r(H(), r);
    return g;
}
}  // namespace

double Area(const std::string& wkt) {
    GEOSGeometry* g = Read(wkt);
    if (!g) return -1;
    double a = -1;
    GEOSArea_r(H(), g, &a);
    GEOSGeom_destroy_r(H(), g);
    return a;
}

bool IsValid(const std::string& wkt) {
    GEOSGeometry* g = Read(wkt);
    if (!g) return false;
    // GEOS answers 2 when the check itself fails, so comparing with 1 keeps a failure from
    // counting as true.
    bool ok = GEOSisValid_r(H(), g) == 1;
    GEOSGeom_destroy_r(H(), g);
    return ok;
}

bool IsSimple(const std::string& wkt) {
    GEOSGeometry* g = Read(wkt);
    if (!g) return false;
    bool ok = GEOSisSimple_r(H(), g) == 1;
    GEOSGeom_destroy_r(H(), g);
    return ok;
}

double Hausdorff(const std::string& a, const std::string& b, double densify) {
    GEOSGeometry* ga = Read(a);
    GEOSGeometry* gb = Read(b);
    double d = -1;
    if (ga && gb) {
        // GEOS accepts a densify fraction only above 0 and up to 1. From 1.0 on, the plain call
        // compares without adding points; 0.25 splits each segment into four first.
        int ok = densify >= 1.0 ? GEOSHausdorffDistance_r(H(), ga, gb, &d) : GEOSHausdorffDistanceDensify_r(H(), ga, gb, densify, &d);
        if (ok != 1) d = -1;
    }
    // Either geometry may have been read without the other, so each is released on its own.
    if (ga) GEOSGeom_destroy_r(H(), ga);
    if (gb) GEOSGeom_destroy_r(H(), gb);
    return d;
}

std::string UnionAll(const std::vector<std::string>& wkts) {
    std::string all = "GEOMETRYCOLLECTION(";
    // All texts become members of one collection, so a single unreadable one makes the whole read
    // fail and the result empty.
    for (size_t i = 0; i < wkts.size(); ++i) all += (i ? "," : "") + wkts[i];
    all += ")";
    if (wkts.empty()) all = "GEOMETRYCOLLECTION EMPTY";
    GEOSGeometry* g = Read(all);
    std::string out;
    if (!g) return out;
    if (GEOSGeometry* u = GEOSUnaryUnion_r(H(), g)) {
        GEOSWKTWriter* w = GEOSWKTWriter_create_r(H());
        char* text = GEOSWKTWriter_write_r(H(), w, u);
        // The text is copied before its buffer goes back through GEOSFree_r, as GEOS allocated it.
        out = text;
        GEOSFree_r(H(), text);
        GEOSWKTWriter_destroy_r(H(), w);
        GEOSGeom_destroy_r(H(), u);
    }
    GEOSGeom_destroy_r(H(), g);
    return out;
}

double Length(const std::string& wkt) {
    GEOSGeometry* g = Read(wkt);
    if (!g) return -1;
    double l = -1;
    GEOSLength_r(H(), g, &l);
    GEOSGeom_destroy_r(H(), g);
    return l;
}

double SymDifferenceArea(const std::string& a, const std::string& b) {
    GEOSGeometry* ga = Read(a);
    GEOSGeometry* gb = Read(b);
    double area = -1;
    if (ga && gb) {
        // Shapes covering the same area give 0 even if their rings start at different vertices.
        if (GEOSGeometry* d = GEOSSymDifference_r(H(), ga, gb)) {
            GEOSArea_r(H(), d, &area);
            GEOSGeom_destroy_r(H(), d);
        }
    }
    if (ga) GEOSGeom_destroy_r(H(), ga);
    if (gb) GEOSGeom_destroy_r(H(), gb);
    return area;
}

std::string Op(const std::string& a, const std::string& b, const std::string& op) {
    GEOSGeometry* ga = Read(a);
    GEOSGeometry* gb = Read(b);
    std::string out;
    if (ga && gb) {
        // Any op other than the two named gives a minus b, where the order of the arguments
        // matters.
        GEOSGeometry* r = op == "intersection" ? GEOSIntersection_r(H(), ga, gb)
                          : op == "union"      ? GEOSUnion_r(H(), ga, gb)
                                               : GEOSDifference_r(H(), ga, gb);
        if (r) {
            GEOSWKTWriter* w = GEOSWKTWriter_create_r(H());
            char* text = GEOSWKTWriter_write_r(H(), w, r);
            out = text;
            GEOSFree_r(H(), text);
            GEOSWKTWriter_destroy_r(H(), w);
            GEOSGeom_destroy_r(H(), r);
        }
    }
    if (ga) GEOSGeom_destroy_r(H(), ga);
    if (gb) GEOSGeom_destroy_r(H(), gb);
    return out;
}

std::string Buffer(const std::string& wkt, double halfWidth, int endCap) {
    GEOSGeometry* g = Read(wkt);
    std::string out;
    if (!g) return out;
    if (GEOSGeometry* b = GEOSBufferWithStyle_r(H(), g, halfWidth, 16, endCap, GEOSBUF_JOIN_MITRE, 2.0)) {
        GEOSWKTWriter* w = GEOSWKTWriter_create_r(H());
        char* text = GEOSWKTWriter_write_r(H(), w, b);
        out = text;
        GEOSFree_r(H(), text);
        GEOSWKTWriter_destroy_r(H(), w);
        GEOSGeom_destroy_r(H(), b);
    }
    GEOSGeom_destroy_r(H(), g);
    return out;
}
}  // namespace geos_oracle
