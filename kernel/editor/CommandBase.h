#pragma once
// The base of the interactive editor commands (CCommand) and the modifier codes of mouse
// events; the commands themselves are grouped by kind in the headers Command.h includes.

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
    // when the cell refuses it or its snapshot fails (the entity is taken back then).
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

}  // namespace Travine
