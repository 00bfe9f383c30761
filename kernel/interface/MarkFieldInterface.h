#pragma once
// CTravineMarkFieldInterface: the mark-field panels' and the function-module manager's door to
// the mark fields: building, listing, editing, scanning, storing and clearing them. Stateless;
// every operation forwards to the mark-field manager CMarkFieldMgrImpl, its state
// CMarkFieldInfo or the mark-field file CMarkFieldFile. Getters taking a record fill the
// caller's record with a copy and return the same pointer (null in, null out).

#include "files/ConversionUtils.h"
#include "imaging/MarkFieldInfo.h"
#include "imaging/MarkFieldMgrImpl.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Travine {

class CTravineMarkFieldInterface {
public:
    static CTravineMarkFieldInterface* GetInstance();

    // Mode 2 automatic single, 3 automatic multi: 1 built, else 0.
    int AutoCreateMarkField(uint16_t mode);
    // Mode 1 manual, 11 LBC, 12 mark matrix.
    bool ManualCreateMarkField(uint16_t mode);
    uint16_t GetMarkFieldCreateMode();
    // The field kind (1 main, 0 sub) whose stored settings become the current ones.
    void SetMarkFieldKind(uint8_t kind);

    // The automatic settings / the stored settings of the current kind (which become current).
    MarkCreateParam* GetMarkFieldCreateParam(MarkCreateParam* out);
    MarkCreateParam* LoadMarkFieldCreateParam(MarkCreateParam* out);
    void SetMarkFieldCreateParam(const MarkCreateParam& param);
    void SaveMarkFieldCreateParam(const MarkCreateParam& param);
    // The matrix settings with the current write-field size and the whole-image resolutions.
    MarkMatrixParam* GetMarkArrayParam(MarkMatrixParam* out);
    void SetMarkArrayParam(const MarkMatrixParam& param);

    // Every point by list number.
    MarkFieldMap* GetMarkFieldMap(MarkFieldMap* out);
    // True while the field holds no mark (drive and laser-target points do not count).
    bool IsMarkFieldEmpty();
    // The edited list of the mark-field table back into the mark fields.
    void UpdateUIMark2Mark(const MarkFieldMap& points);
    // One mark per ideal mark (nanometres); the images are refreshed.
    void SetMarks(const std::vector<EDFIdealMark>& idealMarks);
    // Removes the point; a removed mark's image is closed.
    void DeleteMarkField(uint32_t listId);
    void ClearMarkField();
    // The first image flashes the mark three times; true, also without images.
    bool FlashMarkInImage(uint32_t markId);

    // Scans the previous (1), current (2) or next (3) point from the list number, or all (4);
    // 1 started, else 0.
    uint16_t MarkFieldScanMark(uint16_t scanMode, uint32_t listId);
    void ContinueScaning();
    // Stops the current mark's image scan or the stage move; false when the current point is
    // neither.
    bool StopScaning();

    // The .mfd file: 1 read or written, else 0 (a file that fails changes nothing; *reason, when
    // given, says why a write failed, for the user: "磁盘空间不足").
    int ReadMarkFieldFile(const std::string& path);
    int WriteMarkFieldFile(const std::string& path, std::string* reason = nullptr);

    void SetTravineMarkFieldMgrUIEvent(std::shared_ptr<ITravineMarkFieldMgrUIEvent> receiver);
};

}  // namespace Travine
