#pragma once
// Scan-field adjustment: the deflection corrections (gain, shift, rotation per axis U and V)
// of the two writing-field sizes, main field and sub field, the beam park positions of both,
// and the frames that carry them to the pattern generator. Corrections are computed from the
// marks of a mark-field scan (ideal against real positions), kept as a pending modification,
// and folded into the stored adjustment when that field type is sent.
//
// Units: field sizes and shifts in micrometres, rotations in degrees, park positions in DAC
// units of their field (16-bit sub field, 20-bit main field).

#include "exposure/MarkFieldMgr.h"
#include "exposure/PGFrame.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Travine {

class CPGNetwork;
class CSystemConfig;

// The adjustment of one field type (stored in mark-field files under "ScanFieldAdjustInfo").
struct ScanFieldAdjustParam {
    float WriteFieldSize = 100.0f;
    double GainU = 1.0;
    double GainV = 1.0;
    double ShiftU = 0.0;
    double ShiftV = 0.0;
    double RotateU = 0.0;
    double RotateV = 0.0;
};

// A pending modification: gains are factors, shifts and rotations are added.
struct ScanFieldModifyParam {
    double ModifyGainU = 1.0;
    double ModifyGainV = 1.0;
    double ModifyShiftU = 0.0;
    double ModifyShiftV = 0.0;
    double ModifyRotateU = 0.0;
    double ModifyRotateV = 0.0;
};

struct BeamParkPosition {
    uint16_t SubX = 0x7FFF;
    uint16_t SubY = 0x7FFF;
    int32_t MainX = 0x7FFFF;
    int32_t MainY = 0x7FFFF;
};

// Limits of a folded adjustment, the same for U and V. The lower gain is 0.01 as a float.
constexpr double SCAN_FIELD_GAIN_MIN = double(0.01f);
constexpr double SCAN_FIELD_GAIN_MAX = 2.0;
constexpr double SCAN_FIELD_SHIFT_LIMIT = 50.0;
constexpr double SCAN_FIELD_ROTATE_LIMIT = 45.0;

// The correction state, each call one critical section of its own mutex. "Current" calls work
// on the current field type (sub at construction).
class CScanFieldAdjustInfo {
public:
    // Main field 1000 um, sub field 100 um, identity corrections; park positions as given.
    explicit CScanFieldAdjustInfo(const BeamParkPosition& park = {});

    ScanFieldModifyParam GetModifyParam() const;
    ScanFieldAdjustParam GetAdjustParam() const;
    ScanFieldModifyParam GetFieldModifyParam(bool mainField) const;
    ScanFieldAdjustParam GetFieldAdjustParam(bool mainField) const;
    void SetModifyParam(const ScanFieldModifyParam& modify);
    void SetAdjustParam(const ScanFieldAdjustParam& adjust);
    void SetFieldAdjustParam(const ScanFieldAdjustParam& adjust, bool mainField);
    BeamParkPosition GetBeamParkPosition() const;
    void SetBeamParkPosition(const BeamParkPosition& park);
    void SetCurrentFieldType(bool mainField);
    bool IsMainFieldCurrent() const;
    // Gains 1, shifts 0, rotations 0 for the current type; its field size stays.
    void ResetAdjustParam();
    // The type's adjustment with its modification folded in, clamped to the limits; nothing
    // changes.
    ScanFieldAdjustParam FoldModifyParam(bool mainField) const;
    // Folds the type's modification into its adjustment, clamps the results to the limits and
    // makes the modification the identity. The other type is not touched. Returns the result.
    ScanFieldAdjustParam ApplyModifyParam(bool mainField);

private:
    mutable std::mutex m_mutex;
    ScanFieldAdjustParam m_adjust[2];  // [0] sub, [1] main
    ScanFieldModifyParam m_modify[2];
    bool m_bMainCurrent = false;
    BeamParkPosition m_park;
};

// News for the user interface; calls arrive on the thread of the operation that caused them.
class ITravineScanFieldAdjustUIEvent {
public:
    virtual ~ITravineScanFieldAdjustUIEvent() = default;
    virtual void UpdateScanFieldAdjustParamEvent(const std::string& text) { (void)text; }
    virtual void UpdateBeamParkPositionEvent() {}
};

// The field-adjust frame of an adjustment: main field 0x6201/0xC015 on the 20-bit scale, sub
// field 0x6201/0xA050 on the 16-bit scale, P0..P5 from gains, shifts (against the field size)
// and rotations; reverseU/V mirror the axis. The size must be above 0.
InFrameHeader BuildScanFieldAdjustFrame(const ScanFieldAdjustParam& adjust, bool mainField, bool reverseU,
                                        bool reverseV);

// Why a mark list gives no correction (UTF-8, for the operator).
inline constexpr const char* MARKS_NONE = "标记场中没有可用于计算校正的标记";
inline constexpr const char* MARKS_TOO_FEW = "不同位置的标记少于三个，无法确定校正";
inline constexpr const char* MARKS_IN_A_LINE = "标记排在一条直线上，无法确定校正";
inline constexpr const char* MARKS_DISAGREE = "标记的偏差彼此不符，无法确定校正";
inline constexpr const char* MARKS_NO_ANSWER = "标记的排列给不出有效的校正";
// The line of the calculation's text that names the marks a fit left out.
inline constexpr const char* MARKS_LEFT_OUT = "未参与计算的标记（偏差与其他标记不符）：";

// The modification that maps the ideal mark positions onto the real ones: one, two, three or
// four marks by their own method; five or more by the affine map of least squares over all of
// them (gains, shifts and rotations taken from it as the three-mark method takes them), which
// every further mark makes surer. Of five or more, a mark far off the fit of the others (a
// misread one) is left out (leftOut receives the indices), at most a quarter of them.
// Nothing, with the reason in refusal, for an empty list, fewer than three distinct places or
// places in a line (five or more), marks that disagree beyond that, or an arrangement that
// gives no finite answer (marks at one place, three marks on a line, four not at the corners
// of a rectangle, a rotation beyond the domain of asin).
std::optional<ScanFieldModifyParam> CalculateMarkModification(const std::vector<MarkFieldItem>& marks,
                                                               std::string* refusal = nullptr,
                                                               std::vector<size_t>* leftOut = nullptr);

class CScanFieldAdjust {
public:
    // The process-wide adjustment over the process-wide settings and link.
    static CScanFieldAdjust* GetInstance();

    // An adjustment over the given settings and link (tests); both must outlive it. Park
    // positions start from [BeamControl] PositionX/Y and MFPositionX/Y.
    CScanFieldAdjust(CSystemConfig* config, CPGNetwork* link);
    CScanFieldAdjust(const CScanFieldAdjust&) = delete;
    CScanFieldAdjust& operator=(const CScanFieldAdjust&) = delete;

    // Replaces the listener (null removes it).
    void SetScanFieldAdjustUIEvent(std::shared_ptr<ITravineScanFieldAdjustUIEvent> listener);

    // Start-up: sends the main then the sub adjustment, then both park positions. False, with
    // an error line, when an adjustment could not be sent (field size 0 or less).
    bool Init();
    // Computes the current type's modification from the mark-field manager's marks; false
    // when there are none or they give no correction (nothing changes then; the reason is
    // GetCalculateRefusal's). The listener's text names every mark's comment, then the marks a
    // fit left out.
    bool CalculateScanFieldAdjust();
    // Why the last calculation gave no correction (UTF-8); empty after one that gave one.
    std::string GetCalculateRefusal() const;
    // Folds the type's modification and sends its field-adjust frame; false, with an error line,
    // nothing folded and the listener not told, when the type's field size is 0 or less or the
    // frame could not be queued (the link is down).
    bool SendScanFieldAdjustInfo(bool mainField);
    // Both: main then sub (both attempted), true when both succeeded; else the current type.
    bool SendScanFieldAdjust(bool both);
    // Identity adjustment for the current type (size kept), then sends it; false, with the
    // adjustment as it was, when the send failed.
    bool ResetScanFieldAdjust();
    // Makes main (true) or sub the current type and tells the listener. Always true.
    bool SetCurrentFieldType(bool mainField);
    // Stores the park positions and sends the current type's dwell frame.
    void SetBeamParkPosition(const BeamParkPosition& park);
    // Both: main-field then sub-field dwell frame; else the current type's.
    void SendBeamParkPosition(bool both);
    // Stores modification and adjustment as the current type's (a mark-field file was loaded).
    void SetScanFieldAdjustInfo(const ScanFieldModifyParam& modify, const ScanFieldAdjustParam& adjust);
    // Sends the beam-blanker switch frame (P0 0xB003 when [BeamControl] BeamBlankerSwitch is on,
    // else 0xB002); true when queued, or when the network is switched off.
    bool SendBeamBlankerSwitch();

    CScanFieldAdjustInfo& GetScanFieldAdjustInfo() { return m_info; }

private:
    std::shared_ptr<ITravineScanFieldAdjustUIEvent> Listener() const;
    void NotifyParam(const std::string& text);
    void NotifyPark();
    // Queues a header-only frame when [ServerInfo] OpenNetworkModel is on; true when queued or
    // skipped because the network is off.
    bool SendFrame(const InFrameHeader& header);
    void SendDwell(bool mainField);

    CSystemConfig* m_pConfig;
    CPGNetwork* m_pLink;
    CScanFieldAdjustInfo m_info;
    mutable std::mutex m_listenerMutex;
    std::shared_ptr<ITravineScanFieldAdjustUIEvent> m_listener;
    mutable std::mutex m_refusalMutex;
    std::string m_strCalculateRefusal;
};

}  // namespace Travine
