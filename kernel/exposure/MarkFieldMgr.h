#pragma once
// What the scan-field adjustment needs of the mark-field manager: the marks of the current
// mark field. The manager itself lives with the write-field imaging, which registers its
// implementation here at start-up (SetInstance); until then GetInstance returns null and
// callers treat that as "no marks".

#include <memory>
#include <string>
#include <vector>

namespace Travine {

// One mark of a mark field. Positions in micrometres: the nominal (Ideal) and the scanned
// (Real) position.
struct MarkFieldItem {
    int ID = 0;
    int PointID = 0;
    double IdealU = 0.0;
    double IdealV = 0.0;
    double RealU = 0.0;
    double RealV = 0.0;
    std::string SizeU;
    std::string SizeV;
    std::string Resolution;
    std::string Attribute;
    std::string Comment;
    std::string Options;
    std::string MarkType;
    std::string FilePath;
    std::string LayerID;
    std::string Area;
    std::string DoseFactor;
    std::string ShowType;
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
