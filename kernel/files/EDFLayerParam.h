#pragma once
// EDFLayerParam: the conversion rule of the cell bound for EDF conversion (area, field sizes,
// DAC ranges, switches) and its two JSON texts: the default proposal the user interface reads
// and the edited text it hands back. Lengths are nanometres unless said otherwise.

#include <cstdint>
#include <string>

namespace Travine {

struct EDFLayerParam {
    double AreaXMin = 0.0;  // left edge of the area to convert; origin X of the main-field grid
    double AreaYMin = 0.0;
    double AreaXMax = 0.0;
    double AreaYMax = 0.0;
    uint32_t MagnificationType = 1;  // factor on the area's width and height
    double Scale = 1.0;              // second factor on the area's width and height
    uint32_t MirrorType = 0;         // stored only
    double Resize = 0.0;             // stored only
    double Rotation = 0.0;           // radians; stored only
    bool IsReverseTone = false;
    bool IsShotModulation = false;
    bool IsOutline = true;
    double LayerWidth = -1.0;   // (AreaXMax - AreaXMin) x MagnificationType x Scale
    double LayerHeight = -1.0;  // (AreaYMax - AreaYMin) x MagnificationType x Scale
    double MainFieldWidth = 1000000.0;
    double MainFieldHeight = 1000000.0;
    uint32_t MainFieldDAC = 0xFFFFF;
    double SubFieldWidth = 100000.0;
    double SubFieldHeight = 100000.0;
    uint32_t SubFieldDAC = 0xFFFF;
    double ConvertParam1 = 64.0;  // handed to the converter unchanged
    double ConvertParam2 = 8.0;   // handed to the converter unchanged
    double TrapezoidBeamSize = 0.5;
    float MFStepPerNano = 1.048575f;  // stored only
    float SFStepPerNano = 0.65535f;   // nm to sub-field DAC steps
    bool IsDataCompression = true;
    uint32_t CutDirection = 0;        // stored only
    bool IsAutoResizeWindow = true;   // stored only
    double Transform[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // kept, not read by the conversion
};

// Inputs of the default proposal: the layer it is for, the box to propose ("AllLayerBox..."),
// and the current main- and sub-field sizes in nanometres. Every other value of the text comes
// from a default EDFLayerParam.
struct EDFLayerParamProposal {
    uint32_t LayerID = 0;
    double BoxXMin = 0.0;
    double BoxYMin = 0.0;
    double BoxXMax = 0.0;
    double BoxYMax = 0.0;
    double MainFieldSize = 1000000.0;
    double SubFieldSize = 100000.0;
};

// The proposal as one flat JSON object, members in the fixed order the user interface reads
// (reals as strings with six decimals, DAC ranges as strings holding integers).
std::string EDFLayerParamToJson(const EDFLayerParamProposal& proposal);

// The result of reading an edited parameter text.
struct EDFLayerParamText {
    uint32_t LayerID = 0;
    bool IsAllParamSame = true;
    EDFLayerParam Param;  // area already clipped by the window when asked, widths derived
};

// Reads an edited parameter text into out, starting from defaults: members absent or of
// another JSON type keep their defaults, and so do values outside their ranges (field sizes
// under 1 nm among them). An edge of the layer box missing as "LayerBox..." is taken from the
// proposal's "AllLayerBox..." when the text carries it. False (with a
// log line naming the text) when the text is not a JSON object, or when a member that should
// hold a number as text holds something else; out is then unchanged.
bool EDFLayerParamFromJson(const std::string& text, EDFLayerParamText& out);

}  // namespace Travine
