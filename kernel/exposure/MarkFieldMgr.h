#pragma once
// What the scan-field adjustment needs of the mark-field manager: the marks of the current
// mark field. The manager itself lives with the write-field imaging, which registers its
// implementation here at start-up (SetInstance); until then GetInstance returns null and
// callers treat that as "no marks".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Travine {

// One point of a mark field: a mark to be imaged, a stage drive point ("DRV") or a laser-target
// point ("LST"). Positions and sizes in micrometres, write-field coordinates (origin at the
// field centre, U right, V up): the designed (Ideal) and the measured or current (Real)
// position. Copied by value between the mark fields, the images, the mark-field file and the
// user interface.
//
// Numbering: in the list of all points ID is the point's list number and PointID the number of
// the mark it is or leads to; in the list of marks the two are swapped (ID is the mark number).
struct MarkFieldItem {
    uint32_t ID = 0;
    uint32_t PointID = 0;
    double IdealU = 0.0;
    double IdealV = 0.0;
    double RealU = 0.0;
    double RealV = 0.0;
    float SizeU = 0.0f;
    float SizeV = 0.0f;
    uint32_t Resolution = 0;  // pixels across the mark image
    // Kind and scan state: "DRV", "LST", or a mark "MN" (not scanned), "MS" (scanned), "ME"
    // (stopped), with a trailing '*' once the user confirmed or moved its position.
    std::string Attribute;
    std::string Comment;
    std::string Options;
    uint16_t MarkType = 0;  // mark shape kind for the mark recognition
    std::string FilePath;
    uint32_t LayerID = 0;
    double Area = 0.0;
    double DoseFactor = 0.0;
    int64_t ShowType = 0;
    uint8_t Selected = 0;  // picked in a write-field image; not written to files
};

class CMarkFieldMgr {
public:
    virtual ~CMarkFieldMgr() = default;

    // The registered manager, or null while none is registered. Thread-safe.
    static std::shared_ptr<CMarkFieldMgr> GetInstance();
    // Registers the implementation (null removes it). Thread-safe.
    static void SetInstance(std::shared_ptr<CMarkFieldMgr> instance);

    // A copy of the marks of the current mark field in list order; empty when there is none.
    virtual std::vector<MarkFieldItem> GetMarkFieldList() = 0;

    // Called once each time a stage move has ended, was skipped or was simulated; a mark scan
    // waiting for the stage continues from here. Nothing by default.
    virtual void StageMoveFinished() {}
};

}  // namespace Travine
