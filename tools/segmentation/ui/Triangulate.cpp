/*
 * Turns a set of rings into indexed triangles with the GLU tessellator. The input points are
 * copied to the output in ring order, and each gets a vertex record carrying its index. The
 * contours are then fed to GLU, whose callbacks reach the shared state through the polygon data
 * pointer and append three indices per finished triangle. Points that GLU creates at crossings are
 * added after the input points.
 */
#include "Triangulate.h"

#include <GL/glu.h>

#include <cstddef>
#include <deque>

namespace {

struct Vertex {
    GLdouble xyz[3];
    uint32_t index;
};

struct Tess {
    Triangulation* out;
    std::deque<Vertex> vertices;  // stable addresses for the tessellator
    std::vector<uint32_t> pending;
    bool failed = false;
};

void GLAPIENTRY OnBegin(GLenum, void* data) { static_cast<Tess*>(data)->pending.clear(); }
void GLAPIENTRY OnEdgeFlag(GLboolean, void*) {}  // its presence makes the tessellator give plain triangles
void GLAPIENTRY OnVertex(void* vertex, void* data) {
    auto* t = static_cast<Tess*>(data);
    t->pending.push_back(static_cast<Vertex*>(vertex)->index);
    if (t->pending.size() == 3) {
        t->out->indices.insert(t->out->indices.end(), t->pending.begin(), t->pending.end());
        t->pending.clear();
    }
}
void GLAPIENTRY OnEnd(void* data) { static_cast<Tess*>(data)->pending.clear(); }
void GLAPIENTRY OnCombine(GLdouble coords[3], void*[4], GLfloat[4], void** result, void* data) {
    auto* t = static_cast<Tess*>(data);
    // The index is read before the push below, so it names the new point: with 7 points present it
    // is 7.
    Vertex v{{coords[0], coords[1], 0.0}, static_cast<uint32_t>(t->out->points.size())};
    t->out->points.push_back({coords[0], coords[1]});
    t->vertices.push_back(v);
    *result = &t->vertices.back();
}
void GLAPIENTRY OnError(GLenum, void* data) { static_cast<Tess*>(data)->failed = true; }

}  // namespace

Triangulation Triangulate(const std::vector<std::vector<TriPoint>>& rings) {
    Triangulation out;
    Tess t{&out, {}, {}, false};
    for (const auto& ring : rings)
        for (const TriPoint& p : ring) {
            t.vertices.push_back({{p[0], p[1], 0.0}, static_cast<uint32_t>(out.points.size())});
            out.points.push_back(p);
        }
    // The points are already filled in here, so such input gives points without triangles.
    if (rings.empty() || rings.front().size() < 3) return out;
    // One tessellator per thread, reused: making one costs more than tessellating a small ring.
    struct Holder {
        GLUtesselator* tess = gluNewTess();
        ~Holder() {
            if (tess) gluDeleteTess(tess);
        }
    };
    thread_local Holder holder;
    GLUtesselator* tess = holder.tess;
    if (!tess) return out;
    gluTessCallback(tess, GLU_TESS_BEGIN_DATA, reinterpret_cast<_GLUfuncptr>(OnBegin));
    gluTessCallback(tess, GLU_TESS_EDGE_FLAG_DATA, reinterpret_cast<_GLUfuncptr>(OnEdgeFlag));
    gluTessCallback(tess, GLU_TESS_VERTEX_DATA, reinterpret_cast<_GLUfuncptr>(OnVertex));
    gluTessCallback(tess, GLU_TESS_END_DATA, reinterpret_cast<_GLUfuncptr>(OnEnd));
    gluTessCallback(tess, GLU_TESS_COMBINE_DATA, reinterpret_cast<_GLUfuncptr>(OnCombine));
    gluTessCallback(tess, GLU_TESS_ERROR_DATA, reinterpret_cast<_GLUfuncptr>(OnError));
    // With the odd rule, a ring inside another cuts a hole whichever way either runs: the area
    // inside both has winding 2 or 0.
    gluTessProperty(tess, GLU_TESS_WINDING_RULE, GLU_TESS_WINDING_ODD);
    gluTessNormal(tess, 0, 0, 1);
    gluTessBeginPolygon(tess, &t);
    std::size_t base = 0;
    for (const auto& ring : rings) {
        if (ring.size() >= 3) {
            gluTessBeginContour(tess);
            for (std::size_t i = 0; i < ring.size(); ++i) gluTessVertex(tess, t.vertices[base + i].xyz, &t.vertices[base + i]);
            gluTessEndContour(tess);
        }
        // Skipped rings advance the base too, as their points were stored: after rings of 4 and 2
        // points the next starts at 6.
        base += ring.size();
    }
    gluTessEndPolygon(tess);
    // An error drops all the triangles, so a partial result is not returned; the points stay.
    if (t.failed) out.indices.clear();
    return out;
}
