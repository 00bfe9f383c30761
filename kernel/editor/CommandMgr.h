#pragma once
// The interactive command of one document and the dispatch of canvas input to it. Every call
// names the cell view by its selection, transform and display, with the window surface and its
// rectangle. Positions are snapped to the grid (not for the pick command); the world position
// text, the command's prompt and its error text go back in the input record. Used on the
// user-interface thread only.

#include "editor/Command.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Travine {

// Operation codes of UIOperationParam::m_sOperationType.
enum UIOperationCode : int16_t {
    UI_LBUTTON_DOWN = 1,
    UI_LBUTTON_UP = 2,
    UI_RBUTTON_DOWN = 3,
    UI_ACCEPTED = 4,
    UI_MOUSE_MOVE = 5,
    UI_MOUSE_WHEEL = 6,
    UI_KEY_DOWN = 7,
};

struct UIOperationParam {
    int16_t m_sOperationType = 0;
    int16_t m_sWheelType = 0;    // 1 zoom out, 2 zoom in
    int16_t m_sKeyDownType = 0;  // mouse: modifier code; keys: 1 up, 2 down, 3 left, 4 right
    int32_t m_iPosX = 0;
    int32_t m_iPosY = 0;
    std::string m_strPosition;   // written back
    std::string m_strError;      // written back
    std::string m_strStatus;     // written back
};

struct STRUCT_COMMAND_STATUS {
    bool IsChecked = false;
    bool IsEnabled = false;
};

class CCommandMgr {
public:
    // Wheel zoom factor and arrow-key pan in pixels.
    static constexpr double kWheelFactor = 0.854;
    static constexpr double kKeyPanPixels = 50.0;

    CCommandMgr(CLayerTable* layers, CEntityDataMgr* dataMgr) : m_pLayerTable(layers), m_pEntityDataMgr(dataMgr) {}

    // message (when given) receives what the command has to tell the user (a paste that left
    // something out); it is emptied first.
    bool SetCommand(DrawSurface* dc, const SurfaceRect& rect, uint32_t commandType, CSelection* selection,
                    CCoordinateTrans* trans, CEntityDisplay* display, std::string* message = nullptr);
    bool UIOperation(DrawSurface* dc, const SurfaceRect& rect, UIOperationParam& param, CSelection* selection,
                     CCoordinateTrans* trans, CEntityDisplay* display);
    STRUCT_COMMAND_STATUS GetCommandStatus(uint32_t cellHandle, uint32_t commandType, const CSelection* selection) const;
    uint32_t GetEntityAttribute(CSelection* selection, CEntityDisplay* display, std::string& json) const;
    bool SetEntityAttribute(uint32_t entityType, const std::string& json, CSelection* selection,
                            CEntityDisplay* display);

    // The world point of a pixel, snapped to the dot grid when snapping is on (not for picks).
    STRUCT_POINT2D GetSnapPoint(DrawSurface* dc, const SurfaceRect& rect, int x, int y, const CCoordinateTrans* trans) const;
    // "[x, y]" of the unsnapped position in micrometres with three decimals, any locale.
    static std::string GetPositionText(double worldX, double worldY);

    const CCommand* GetCurrentCommand() const { return m_pCurrentCommand.get(); }
    const CCommand* GetLastCommand() const { return m_pLastCommand.get(); }
    void EndCommand(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display);
    void RepeatLastCommand();
    void Clear();

private:
    bool LButtonDown(DrawSurface* dc, const SurfaceRect& rect, UIOperationParam& param, CSelection* selection,
                     CCoordinateTrans* trans, CEntityDisplay* display);
    bool LButtonUp(DrawSurface* dc, const SurfaceRect& rect, UIOperationParam& param, CSelection* selection,
                   CCoordinateTrans* trans, CEntityDisplay* display);
    bool RButtonDown(DrawSurface* dc, const SurfaceRect& rect, UIOperationParam& param, CSelection* selection,
                     CCoordinateTrans* trans, CEntityDisplay* display);
    bool MouseMove(DrawSurface* dc, const SurfaceRect& rect, UIOperationParam& param, CSelection* selection,
                   CCoordinateTrans* trans, CEntityDisplay* display);
    bool MouseWheel(DrawSurface* dc, const SurfaceRect& rect, UIOperationParam& param, CCoordinateTrans* trans,
                    CEntityDisplay* display);
    bool KeyDown(DrawSurface* dc, const SurfaceRect& rect, UIOperationParam& param, CCoordinateTrans* trans,
                 CEntityDisplay* display);
    void WritePosition(DrawSurface* dc, const SurfaceRect& rect, UIOperationParam& param, const CCoordinateTrans* trans) const;
    void CopyTexts(UIOperationParam& param) const;
    std::unique_ptr<CCommand> MakeCommand(uint32_t commandType) const;

    CLayerTable* m_pLayerTable = nullptr;
    CEntityDataMgr* m_pEntityDataMgr = nullptr;
    std::unique_ptr<CCommand> m_pLastCommand;
    std::unique_ptr<CCommand> m_pCurrentCommand;
};

}  // namespace Travine
