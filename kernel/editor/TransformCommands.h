/*
 * Declares a shared click cycle and the four transforms that plug into it. The base class handles
 * the mouse events and owns the two points; each derived class supplies the prompt, the preview
 * matrix, the live text and Apply, which forwards to its own public method. Those public methods
 * read the stored points, so the points must be set before one is called directly.
 */
#pragma once
// The transform commands (move, rotate, scale, mirror); see Command.h.

#include "editor/CommandBase.h"

namespace Travine {

// Transforms of the selection, codes 202 to 205: a first click gives the reference, a second
// applies the transform (with Ctrl to copies). The preview draws the selection transformed.
class CTransformCommand : public CCommand {
public:
    using CCommand::CCommand;
    // Apart from a missing surface, the result is false only when Scale was not applied; for the
    // other commands a refusal shows in the error text alone.
    bool LButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                     CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;
    bool RButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                     CEntityDisplay* display) override;
    // Repaints only between the first and the second click; at other steps it just refreshes the
    // prompt.
    bool MouseMove(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                   CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;

protected:
    // Step 1 asks for the target and any other value for the reference point, so the texts for
    // steps 0 and 2 are the same.
    virtual const char* PromptOf(int step) const = 0;
    // Scale neither constrains nor keeps its error text between clicks.
    virtual bool IsScale() const { return false; }
    // Must describe the same transform that Apply makes for an equal target point, or the preview
    // would differ from the result.
    virtual CMatrix3 PreviewMatrix(const STRUCT_POINT2D& cursor, CSelection* selection, CEntityDisplay* display) const = 0;
    // The current values for the cursor position, shown beside the prompt while the target is
    // being chosen.
    virtual std::string LiveText(const STRUCT_POINT2D& cursor, CSelection* selection, CEntityDisplay* display) const = 0;
    // Applies the transform for the stored points and rebuilds the view.
    virtual bool Apply(DrawSurface* dc, const SurfaceRect& rect, int16_t key, CSelection* selection,
                       CEntityDisplay* display) = 0;

    // The reference: start of the move, center of rotation or scaling, or first point of the
    // mirror axis.
    STRUCT_POINT2D m_FirstPoint{0, 0};
    // The first click sets this equal to m_FirstPoint and the second gives it its final value.
    STRUCT_POINT2D m_TargetPoint{10, 0};
};

class CTransMove : public CTransformCommand {
public:
    CTransMove(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;
    // True means that the command ran, not that entities moved; a refusal by the layout limits is
    // left in m_strError.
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

    // In radians, computed by Rotate from the two points on each call; a value set beforehand has
    // no effect.
    double m_dbAngle = 0.0;
};

// The one transform that can refuse a target and wait for another, which is why the base class
// asks IsScale in several places.
class CTransScale : public CTransformCommand {
public:
    CTransScale(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;
    // False when an argument is missing, when the factor is below 1e-6 or not finite, or when a
    // shape would become too small. After the last two the step is 1 and the reference point is
    // kept.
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

    // The last factor that passed the checks in Scale; the preview computes its own and leaves
    // this alone.
    double m_dbFactor = 1.0;
};

class CTransMirror : public CTransformCommand {
public:
    CTransMirror(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;
    // Takes m_FirstPoint and m_TargetPoint as two points of the mirror axis.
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

}  // namespace Travine
