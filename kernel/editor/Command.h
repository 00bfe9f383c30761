#pragma once
// Interactive editor commands. The command manager owns the current command and feeds it mouse
// events as (snapped) world points; a command counts the points it has taken (its step), draws
// a preview straight onto the window surface (never into the back buffer, so the next copy of
// the buffer erases it) and, with enough points, changes the cell, the selection or the view.
// Prompts, live measurements and error texts go back to the canvas as UTF-8 texts; live texts
// are formatted independently of the process locale and cut to 259 bytes.
//
// Every slot answers false and changes nothing without a window surface. Used on the
// user-interface thread only.

#include "editor/CoordinateTrans.h"
#include "editor/EntityDisplay.h"
#include "editor/Selection.h"
#include "entity/EntityDataMgr.h"
#include "entity/GeomPrimitives.h"
#include "entity/LayerTable.h"

#include <memory>
#include <string>
#include <vector>

namespace Travine {

// Modifier codes of mouse events.
enum KeyDownTypeCode : int16_t {
    KEY_NONE = 0,
    KEY_SHIFT = 5,
    KEY_CTRL = 6,
    KEY_CTRL_SHIFT = 7,
};

inline bool IsShiftHeld(int16_t key) { return key == KEY_SHIFT || key == KEY_CTRL_SHIFT; }
inline bool IsCtrlHeld(int16_t key) { return key == KEY_CTRL || key == KEY_CTRL_SHIFT; }

class CCommand {
public:
    // Longest live measurement text, in bytes.
    static constexpr size_t kMaxLiveText = 259;

    CCommand(CLayerTable* layers, CEntityDataMgr* dataMgr) : m_pLayerTable(layers), m_pEntityDataMgr(dataMgr) {}
    virtual ~CCommand() = default;

    // A fresh command of the same kind (step 0, no error) with copies of the stored values.
    virtual std::unique_ptr<CCommand> Clone() const = 0;
    virtual void Reset(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display);
    virtual bool LButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                             CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display);
    virtual bool LButtonUp(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                           CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display);
    virtual bool RButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                             CEntityDisplay* display);
    virtual bool MouseMove(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                           CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display);

    int GetCommandType() const { return m_iCommandType; }
    int GetStep() const { return m_iStep; }
    std::string GetPromptText() const { return m_strPrompt; }
    std::string GetErrorText() const { return m_strError; }
    // The point made axis-parallel to the reference: vertical when |dy| >= |dx|, else horizontal.
    static STRUCT_POINT2D ConstrainOrthogonal(const STRUCT_POINT2D& reference, const STRUCT_POINT2D& point);
    static double Distance(const STRUCT_POINT2D& a, const STRUCT_POINT2D& b);
    // Direction from a to b in radians, [0, 2 pi) counter-clockwise from +x.
    static double Direction(const STRUCT_POINT2D& a, const STRUCT_POINT2D& b);
    static constexpr double kRadiansToDegrees = 180.0 / 3.141592653589793;

protected:
    // Refuses the point just given: erases the preview, steps back, sets and logs the message.
    bool Refuse(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display, const char* logName,
                const std::string& message);
    // Adds the entity to the display's cell on the current layer with a new handle, takes the
    // snapshot, counts it and shows it; the step returns to 0. False (error set and logged)
    // when the cell refuses it.
    bool Commit(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display, std::unique_ptr<STRUCT_ENTITY> entity,
                const char* logName, const char* addFailure);
    // Erases the previous preview and paints the entity in the preview state on the window.
    void Preview(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display, STRUCT_ENTITY& entity) const;
    // Appends a live measurement (cut to kMaxLiveText bytes) to the prompt.
    void AppendLive(const std::string& text);
    // Rebuilds the display buffer and draws it on the window; nothing without a display.
    static void Rebuild(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display);
    // Reset of the press-and-drag commands: step 0, texts emptied, nothing drawn.
    void ResetWithoutDrawing(DrawSurface* dc);
    // First press of a drag: counts the step; the first one takes the point as press and current point.
    bool PressDrag(DrawSurface* dc, const STRUCT_POINT2D& point, STRUCT_POINT2D& press, STRUCT_POINT2D& current);
    // Right button of the press-and-drag commands: back to step 0.
    bool CancelDrag(DrawSurface* dc);
    static double DefaultLineWidth();

    CLayerTable* m_pLayerTable = nullptr;
    CEntityDataMgr* m_pEntityDataMgr = nullptr;
    int m_iStep = 0;
    int m_iCommandType = 0;
    std::string m_strError;
    std::string m_strPrompt;
};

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
    virtual int StepCount() const = 0;
    virtual const char* PromptOf(int step) const = 0;
    virtual const char* LogName() const = 0;
    // Takes the point of the click that reached `step` (1-based); an empty result accepts it,
    // otherwise it is the refusal message.
    virtual std::string TakePoint(int step, int16_t key, const STRUCT_POINT2D& point) = 0;
    virtual std::unique_ptr<STRUCT_ENTITY> Build() const = 0;
    virtual const char* AddFailure() const = 0;
    // Draws the preview for the cursor at `step` (1-based points taken) and appends its live text.
    virtual void MovePreview(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display, int16_t key,
                             const STRUCT_POINT2D& point) = 0;
};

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

    STRUCT_POINT2D m_StartPoint{0, 0};
    STRUCT_POINT2D m_EndPoint{50, 50};
};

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

class CCreateEllipse : public CStepShapeCommand {
public:
    CCreateEllipse(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;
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
    STRUCT_ELLIPSE Make(const STRUCT_POINT2D& third) const;

    STRUCT_POINT2D m_CenterPoint{0, 0};
    STRUCT_POINT2D m_AxisPoint{100, 0};
    STRUCT_POINT2D m_SecondAxisPoint{0, 80};
};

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
    STRUCT_POINT2D m_OuterPoint{100, 0};
    STRUCT_POINT2D m_InnerPoint{0, 80};
};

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
    STRUCT_POINT2D m_EndPoint{0, 10};
};

// Polyline (code 5) and polygon (code 6): vertices by left clicks, finished by a right click.
class CCreatePolygonLine : public CCommand {
public:
    static constexpr size_t kMaxVertices = 100;

    CCreatePolygonLine(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;
    void Reset(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display) override;
    bool LButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                     CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;
    bool RButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                     CEntityDisplay* display) override;
    bool MouseMove(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                   CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;
    const std::vector<STRUCT_POINT2D>& GetPoints() const { return m_PointArray; }

protected:
    // What differs between the polyline and the polygon.
    virtual bool IsRegion() const { return false; }
    virtual const char* PromptOf(int step) const;
    virtual const char* ClassName() const { return "CCreatePolygonLine"; }
    virtual size_t MinVertices() const { return 2; }
    virtual const char* TooFewMessage() const { return "数据点数目少于两点!"; }
    virtual const char* AddFailure() const { return "将折线加入图块列表时出错!"; }
    virtual std::unique_ptr<STRUCT_ENTITY> Build() const;
    std::unique_ptr<STRUCT_ENTITY> MakePreview(const std::vector<STRUCT_POINT2D>& points) const;

    std::vector<STRUCT_POINT2D> m_PointArray;
};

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

// Pick (code 102): a click picks the entity under the cursor, a drag the entities inside the
// box; Shift adds to the selection. Hit and box tests run on a copy of the cell without
// history; the IsPick marks of the cell are set and cleared in one data-manager call.
class CPick : public CCommand {
public:
    CPick(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;
    void Reset(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display) override;
    bool LButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                     CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;
    bool LButtonUp(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                   CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;
    bool RButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                     CEntityDisplay* display) override;
    bool MouseMove(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                   CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;

    bool GetSelectionByBox(const EntityBox& box, CSelection* selection, CEntityDisplay* display, bool replace);
    bool GetSelectionByPoint(const STRUCT_POINT2D& point, CSelection* selection, CCoordinateTrans* trans,
                             CEntityDisplay* display, bool replace);

protected:
    // The cell copy a pick works on, after a replacing pick took the old selection into
    // `cleared`; null (logged when the cell is missing) when there is nothing to pick from.
    std::unique_ptr<STRUCT_CELL> BeginPick(const char* name, CSelection* selection, CEntityDisplay* display,
                                           bool replace, std::vector<uint32_t>& cleared) const;

    STRUCT_POINT2D m_PressPoint{0, 0};
    STRUCT_POINT2D m_CurrentPoint{0, 0};
};

// Transforms of the selection, codes 202 to 205: a first click gives the reference, a second
// applies the transform (with Ctrl to copies). The preview draws the selection transformed.
class CTransformCommand : public CCommand {
public:
    using CCommand::CCommand;
    bool LButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                     CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;
    bool RButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                     CEntityDisplay* display) override;
    bool MouseMove(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                   CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;

protected:
    virtual const char* PromptOf(int step) const = 0;
    // Scale neither constrains nor keeps its error text between clicks.
    virtual bool IsScale() const { return false; }
    virtual CMatrix3 PreviewMatrix(const STRUCT_POINT2D& cursor, CSelection* selection, CEntityDisplay* display) const = 0;
    virtual std::string LiveText(const STRUCT_POINT2D& cursor, CSelection* selection, CEntityDisplay* display) const = 0;
    // Applies the transform for the stored points and rebuilds the view.
    virtual bool Apply(DrawSurface* dc, const SurfaceRect& rect, int16_t key, CSelection* selection,
                       CEntityDisplay* display) = 0;

    STRUCT_POINT2D m_FirstPoint{0, 0};
    STRUCT_POINT2D m_TargetPoint{10, 0};
};

class CTransMove : public CTransformCommand {
public:
    CTransMove(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;
    bool Move(DrawSurface* dc, const SurfaceRect& rect, int16_t key, CSelection* selection, CEntityDisplay* display);

protected:
    const char* PromptOf(int step) const override;
    CMatrix3 PreviewMatrix(const STRUCT_POINT2D& cursor, CSelection*, CEntityDisplay*) const override;
    std::string LiveText(const STRUCT_POINT2D& cursor, CSelection*, CEntityDisplay*) const override;
    bool Apply(DrawSurface* dc, const SurfaceRect& rect, int16_t key, CSelection* selection,
               CEntityDisplay* display) override
    {
        return Move(dc, rect, key, selection, display);
    }
};

class CTransRotate : public CTransformCommand {
public:
    CTransRotate(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;
    bool Rotate(DrawSurface* dc, const SurfaceRect& rect, int16_t key, CSelection* selection, CEntityDisplay* display);

protected:
    const char* PromptOf(int step) const override;
    CMatrix3 PreviewMatrix(const STRUCT_POINT2D& cursor, CSelection*, CEntityDisplay*) const override;
    std::string LiveText(const STRUCT_POINT2D& cursor, CSelection*, CEntityDisplay*) const override;
    bool Apply(DrawSurface* dc, const SurfaceRect& rect, int16_t key, CSelection* selection,
               CEntityDisplay* display) override
    {
        return Rotate(dc, rect, key, selection, display);
    }

    double m_dbAngle = 0.0;
};

class CTransScale : public CTransformCommand {
public:
    CTransScale(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;
    bool Scale(DrawSurface* dc, const SurfaceRect& rect, int16_t key, CSelection* selection, CEntityDisplay* display);
    // Drag length over the larger of 1 and half the diagonal of the selection's box.
    double FactorFor(const STRUCT_POINT2D& target, CSelection* selection, CEntityDisplay* display) const;

protected:
    const char* PromptOf(int step) const override;
    bool IsScale() const override { return true; }
    CMatrix3 PreviewMatrix(const STRUCT_POINT2D& cursor, CSelection* selection, CEntityDisplay* display) const override;
    std::string LiveText(const STRUCT_POINT2D& cursor, CSelection* selection, CEntityDisplay* display) const override;
    bool Apply(DrawSurface* dc, const SurfaceRect& rect, int16_t key, CSelection* selection,
               CEntityDisplay* display) override
    {
        return Scale(dc, rect, key, selection, display);
    }

    double m_dbFactor = 1.0;
};

class CTransMirror : public CTransformCommand {
public:
    CTransMirror(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;
    bool Mirror(DrawSurface* dc, const SurfaceRect& rect, int16_t key, CSelection* selection, CEntityDisplay* display);

protected:
    const char* PromptOf(int step) const override;
    CMatrix3 PreviewMatrix(const STRUCT_POINT2D& cursor, CSelection*, CEntityDisplay*) const override;
    std::string LiveText(const STRUCT_POINT2D& cursor, CSelection*, CEntityDisplay*) const override;
    bool Apply(DrawSurface* dc, const SurfaceRect& rect, int16_t key, CSelection* selection,
               CEntityDisplay* display) override
    {
        return Mirror(dc, rect, key, selection, display);
    }
};

// View commands, codes 302 to 306, and zoom all (307). They change the view only, save it in
// the history when a change is complete and rebuild the display. A step that would make the
// scale unusable is refused: the view stays and nothing is saved.
class CViewCommand : public CCommand {
public:
    using CCommand::CCommand;
    // The reset shared with the pick command: step 0, texts emptied, nothing drawn.
    void Reset(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display) override;

    using CCommand::Rebuild;

protected:
    STRUCT_POINT2D m_PressPoint{0, 0};
    STRUCT_POINT2D m_CurrentPoint{0, 0};
};

// Pan (302) and dynamic zoom (304): press, drag, release.
class CDisplayPan : public CViewCommand {
public:
    CDisplayPan(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;
    bool LButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                     CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;
    bool LButtonUp(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                   CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;
    bool RButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                     CEntityDisplay* display) override;
    bool MouseMove(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                   CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;

protected:
    // One drag step to the point; false when it was refused.
    virtual bool Step(DrawSurface* dc, const SurfaceRect& rect, const STRUCT_POINT2D& point, CCoordinateTrans* trans);
};

class CDisplayDynamic : public CDisplayPan {
public:
    CDisplayDynamic(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;

protected:
    bool Step(DrawSurface* dc, const SurfaceRect& rect, const STRUCT_POINT2D& point, CCoordinateTrans* trans) override;
};

class CDisplayWindow : public CViewCommand {
public:
    CDisplayWindow(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;
    bool LButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                     CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;
    bool RButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                     CEntityDisplay* display) override;
    bool MouseMove(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                   CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;

private:
    const char* PromptOf(int step) const;
};

// Zoom in (305, type 2) and zoom out (306, type 1) by 0.854 per click.
class CDisplayZoomIn : public CViewCommand {
public:
    CDisplayZoomIn(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;
    bool LButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                     CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;

protected:
    uint16_t m_usZoomType = 2;
    double m_dbFactor = 0.854;
};

class CDisplayZoomOut : public CDisplayZoomIn {
public:
    CDisplayZoomOut(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;
};

class CDisplayZoomAll {
public:
    // Fits the extents of the display's cell (measured on a copy) into the window. False for no
    // surface, a missing cell (logged), an empty cell or extents without width or height.
    static bool ZoomAll(DrawSurface* dc, const SurfaceRect& rect, CCoordinateTrans* trans, CEntityDisplay* display,
                        CEntityDataMgr* dataMgr);
};

}  // namespace Travine
