/*
 * Two families of mouse-driven drawing commands, separated by how a shape is finished. Shapes with
 * a fixed click count derive from CStepShapeCommand, which handles the mouse events and calls the
 * derived class for points, prompts, previews and the finished entity; a new shape of that kind
 * supplies those overrides and Clone. The polyline handles its events itself, and the polygon
 * inherits them, changing the vertex minimum, the texts and the entity built. Points stay in the
 * command between clicks, and the entity to be stored is made only when the closing click calls
 * Build.
 */
#pragma once
// The drawing commands (points, lines, rectangles, ellipses, circles, tori, arcs, polylines
// and polygons); see Command.h.

#include "editor/CommandBase.h"

namespace Travine {

// Drawing commands, codes 2 to 10.

class CCreatePoint : public CCommand {
public:
    CCreatePoint(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;
    bool LButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                     CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;
    bool RButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                     CEntityDisplay* display) override;
    bool MouseMove(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                   CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;
};

// Two or three clicks: line, rectangle, ellipse, circle, ring, sector.
class CStepShapeCommand : public CCommand {
public:
    using CCommand::CCommand;
    bool LButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                     CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;
    bool RButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                     CEntityDisplay* display) override;
    bool MouseMove(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                   CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;

protected:
    // The shape is built as soon as the number of accepted clicks reaches this value.
    virtual int StepCount() const = 0;
    // Called with the number of points taken so far, 0 before the first click. It needs an answer
    // for other values too, since it is asked again after Commit and Refuse.
    virtual const char* PromptOf(int step) const = 0;
    // Names the place of the click in the calls to Commit and Refuse.
    virtual const char* LogName() const = 0;
    // Takes the point of the click that reached `step` (1-based); an empty result accepts it,
    // otherwise it is the refusal message.
    virtual std::string TakePoint(int step, int16_t key, const STRUCT_POINT2D& point) = 0;
    // Called only after TakePoint has accepted the last click, so it works from the stored points
    // without checking them again. The caller owns the new entity.
    virtual std::unique_ptr<STRUCT_ENTITY> Build() const = 0;
    // Message handed to Commit along with the new entity.
    virtual const char* AddFailure() const = 0;
    // Draws the preview for the cursor at `step` (1-based points taken) and appends its live text.
    virtual void MovePreview(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display, int16_t key,
                             const STRUCT_POINT2D& point) = 0;
};

// A line from two clicks. Shift constrains the end against the start, and a length below 1e-6 is
// refused.
class CCreateLine : public CStepShapeCommand {
public:
    CCreateLine(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;

protected:
    int StepCount() const override { return 2; }
    const char* PromptOf(int step) const override;
    const char* LogName() const override { return "CCreateLine::LButtonDown"; }
    std::string TakePoint(int step, int16_t key, const STRUCT_POINT2D& point) override;
    std::unique_ptr<STRUCT_ENTITY> Build() const override;
    const char* AddFailure() const override { return "将线加入图块列表时出错!"; }
    void MovePreview(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display, int16_t key,
                     const STRUCT_POINT2D& point) override;

    // The starting values of both points are replaced by the first click, before a preview or
    // Build reads them.
    STRUCT_POINT2D m_StartPoint{0, 0};
    STRUCT_POINT2D m_EndPoint{50, 50};
};

// A filled rectangle from two opposite corners, each side at least 10. Shift has no effect.
class CCreateRectangle : public CStepShapeCommand {
public:
    CCreateRectangle(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;

protected:
    int StepCount() const override { return 2; }
    const char* PromptOf(int step) const override;
    const char* LogName() const override { return "CCreateRectangle::LButtonDown"; }
    std::string TakePoint(int step, int16_t key, const STRUCT_POINT2D& point) override;
    std::unique_ptr<STRUCT_ENTITY> Build() const override;
    const char* AddFailure() const override { return "将矩形加入图块列表时出错!"; }
    void MovePreview(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display, int16_t key,
                     const STRUCT_POINT2D& point) override;

    STRUCT_POINT2D m_FirstPoint{0, 0};
    STRUCT_POINT2D m_SecondPoint{100, 100};
};

// An ellipse from its centre, the end of one axis, and a third point whose distance from that axis
// gives the other radius. Both radii must be at least 10.
class CCreateEllipse : public CStepShapeCommand {
public:
    CCreateEllipse(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;
    // Public way to the same prompts that the protected PromptOf returns.
    const char* GetPromptByStep(int step) const;

protected:
    int StepCount() const override { return 3; }
    const char* PromptOf(int step) const override { return GetPromptByStep(step); }
    const char* LogName() const override { return "CCreateEllipse::LButtonDown"; }
    std::string TakePoint(int step, int16_t key, const STRUCT_POINT2D& point) override;
    std::unique_ptr<STRUCT_ENTITY> Build() const override;
    const char* AddFailure() const override { return "将椭圆加入图块列表时出错!"; }
    void MovePreview(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display, int16_t key,
                     const STRUCT_POINT2D& point) override;
    // Shared by TakePoint, Build and MovePreview, so the ellipse that is shown, checked and stored
    // comes from one calculation.
    STRUCT_ELLIPSE Make(const STRUCT_POINT2D& third) const;

    STRUCT_POINT2D m_CenterPoint{0, 0};
    // Not reset by the first click, so until the second one it can hold the axis of an earlier
    // ellipse; the preview at step 1 uses the cursor instead.
    STRUCT_POINT2D m_AxisPoint{100, 0};
    STRUCT_POINT2D m_SecondAxisPoint{0, 80};
};

// A circle from its centre and a point on the rim, with a radius of at least 10.
class CCreateCircle : public CStepShapeCommand {
public:
    CCreateCircle(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;

protected:
    int StepCount() const override { return 2; }
    const char* PromptOf(int step) const override;
    const char* LogName() const override { return "CCreateCircle::LButtonDown"; }
    std::string TakePoint(int step, int16_t key, const STRUCT_POINT2D& point) override;
    std::unique_ptr<STRUCT_ENTITY> Build() const override;
    const char* AddFailure() const override { return "将圆加入图块列表时出错!"; }
    void MovePreview(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display, int16_t key,
                     const STRUCT_POINT2D& point) override;

    STRUCT_POINT2D m_CenterPoint{0, 0};
    STRUCT_POINT2D m_RimPoint{10, 10};
};

// A ring from its centre and one point on each rim. Both radii, and the difference between them,
// must be at least 10.
class CCreateTorus : public CStepShapeCommand {
public:
    CCreateTorus(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;
    const char* GetPromptByStep(int step) const;

protected:
    int StepCount() const override { return 3; }
    const char* PromptOf(int step) const override { return GetPromptByStep(step); }
    const char* LogName() const override { return "CCreateTorus::LButtonDown"; }
    std::string TakePoint(int step, int16_t key, const STRUCT_POINT2D& point) override;
    std::unique_ptr<STRUCT_ENTITY> Build() const override;
    const char* AddFailure() const override { return "将圆环加入图块列表时出错!"; }
    void MovePreview(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display, int16_t key,
                     const STRUCT_POINT2D& point) override;

    STRUCT_POINT2D m_CenterPoint{0, 0};
    // The second click, which is not necessarily the outer rim: Build takes the larger of the two
    // distances as the outer radius.
    STRUCT_POINT2D m_OuterPoint{100, 0};
    STRUCT_POINT2D m_InnerPoint{0, 80};
};

// A sector from its centre, a start point that fixes radius and start angle, and an end point that
// fixes only the end angle.
class CCreateArc : public CStepShapeCommand {
public:
    CCreateArc(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;
    const char* GetPromptByStep(int step) const;

protected:
    int StepCount() const override { return 3; }
    const char* PromptOf(int step) const override { return GetPromptByStep(step); }
    const char* LogName() const override { return "CCreateArc::LButtonDown"; }
    std::string TakePoint(int step, int16_t key, const STRUCT_POINT2D& point) override;
    std::unique_ptr<STRUCT_ENTITY> Build() const override;
    const char* AddFailure() const override { return "将扇形加入图块列表时出错!"; }
    void MovePreview(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display, int16_t key,
                     const STRUCT_POINT2D& point) override;

    STRUCT_POINT2D m_CenterPoint{0, 0};
    STRUCT_POINT2D m_StartPoint{10, 0};
    // Its distance from the centre is ignored.
    STRUCT_POINT2D m_EndPoint{0, 10};
};

// Polyline (code 5) and polygon (code 6): vertices by left clicks, finished by a right click.
class CCreatePolygonLine : public CCommand {
public:
    // The refusal message in LButtonDown spells out the number 100, so the two must be changed
    // together.
    static constexpr size_t kMaxVertices = 100;

    CCreatePolygonLine(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;
    // Also drops the vertices gathered so far and empties the prompt, which the next mouse move
    // fills in again.
    void Reset(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display) override;
    bool LButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                     CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;
    bool RButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                     CEntityDisplay* display) override;
    bool MouseMove(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                   CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;
    // A reference to the live array: clicks change it, and a right click or Reset empties it. Copy
    // it if the points must last longer.
    const std::vector<STRUCT_POINT2D>& GetPoints() const { return m_PointArray; }

protected:
    // What differs between the polyline and the polygon.
    virtual bool IsRegion() const { return false; }
    // Step 1 stands for a shape in progress, however many vertices it has; other values ask for
    // the first vertex.
    virtual const char* PromptOf(int step) const;
    // Put in front of the method name in log entries, so a polygon's messages are not logged as a
    // polyline's.
    virtual const char* ClassName() const { return "CCreatePolygonLine"; }
    // Checked only at the closing right click; fewer vertices discard the shape.
    virtual size_t MinVertices() const { return 2; }
    virtual const char* TooFewMessage() const { return "数据点数目少于两点!"; }
    virtual const char* AddFailure() const { return "将折线加入图块列表时出错!"; }
    virtual std::unique_ptr<STRUCT_ENTITY> Build() const;
    // Not virtual: it picks the entity type through IsRegion. It may be given fewer vertices than
    // MinVertices, for example two for a polygon after its first click.
    std::unique_ptr<STRUCT_ENTITY> MakePreview(const std::vector<STRUCT_POINT2D>& points) const;

    // Vertices in click order, at most kMaxVertices. Neighbours differ in X or Y, because
    // LButtonDown refuses a point equal to the last one.
    std::vector<STRUCT_POINT2D> m_PointArray;
};

// A polygon drawn with the polyline's event handling. It needs three vertices, and its preview is
// already a region while vertices are being added.
class CCreatePolygonRegion : public CCreatePolygonLine {
public:
    CCreatePolygonRegion(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;

protected:
    bool IsRegion() const override { return true; }
    const char* PromptOf(int step) const override;
    const char* ClassName() const override { return "CCreatePolygonRegion"; }
    size_t MinVertices() const override { return 3; }
    const char* TooFewMessage() const override { return "数据点数目少于三点!"; }
    const char* AddFailure() const override { return "将多边形加入图块列表时出错!"; }
    std::unique_ptr<STRUCT_ENTITY> Build() const override;
};

}  // namespace Travine
