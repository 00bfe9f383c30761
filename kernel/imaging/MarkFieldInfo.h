#pragma once
// CMarkFieldInfo: the program's one current mark field (the points a mark scan visits), the
// settings from which mark fields are built, and the scan state the mark-field manager keeps.
//
// Two lists describe the same field. UIMarkInfoArray holds every point by list number (the
// order in which a scan visits them); MarkInfoArray holds the marks only (entries whose
// Attribute begins with 'M') by mark number, with ID and PointID swapped. Each build fills one
// list and synchronises the other once at the end.
//
// Units: mark positions and sizes in micrometres, write-field coordinates (origin at the field
// centre, U right, V up); ideal marks arrive in nanometres; stage positions in millimetres.
//
// One mutex guards everything; every operation is one critical section and getters return
// copies. Callers: the user interface's thread (facades, image drawing and mouse handling) and
// the stage driver threads (through the mark-field manager). The object calls out only to read
// the field sizes of the scan-field adjustment and the stage position, never with the mutex
// held.

#include "exposure/MarkFieldMgr.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Travine {

class CScanFieldAdjust;
class CStageControlMgr;
struct EDFIdealMark;

// ShowType of the marks and drive points a build creates: the bit pattern 0xFFC0000000000000.
constexpr int64_t MARK_FIELD_SHOW_TYPE = int64_t(-18014398509481984LL);

// Largest mark matrix a build accepts.
constexpr uint32_t MARK_MATRIX_MAX_MARKS = 100000;

// Settings of the manual, automatic and LBC builds. Quadrant (or direction) q is used when
// Switch[q] is set: 0 (+U, +V) / up, 1 (-U, +V) / left, 2 (-U, -V) / down, 3 (+U, -V) / right.
struct MarkCreateParam {
    uint8_t Switch[4] = {0, 0, 0, 0};
    float SizeU = 0.0f;    // mark size, um
    float SizeV = 0.0f;
    float OffsetU = 0.0f;  // distance of a mark from the field centre, um
    float OffsetV = 0.0f;
    uint32_t ResolutionU = 0;  // pixels
    uint32_t ResolutionV = 0;
    float CenterU = 0.0f;  // field position for stage drives, um
    float CenterV = 0.0f;
    uint16_t MarkType = 0;
};

// Settings of the mark-matrix build. MatrixType 1: interior marks only, 2: the boundary ring
// only, anything else: every mark. ColumnCount and RowCount are set by the build.
struct MarkMatrixParam {
    int16_t MatrixType = 0;
    float FieldSize = 0.0f;  // um
    float MarkSizeU = 0.0f;
    float MarkSizeV = 0.0f;
    float PeriodU = 0.0f;
    float PeriodV = 0.0f;
    uint32_t ResolutionU = 0;  // pixels per mark
    uint32_t ResolutionV = 0;
    float ImageResolutionU = 0.0f;  // pixels of the whole-field image
    float ImageResolutionV = 0.0f;
    std::string SavePath;  // folder of the assembled matrix images
    int16_t MarkType = 0;
    int32_t ColumnCount = 0;
    int32_t RowCount = 0;
};

// Behaviour of a mark scan after each mark: bytes 0 to 5 for whole-list scans, 6 to 11 for
// one-point scans (HoldSilent, HoldNotify, CloseImage, CalculateAdjust, SendAdjust, AutoRun).
// Byte 11 is not read. Init sets the defaults; afterwards only AutoRun changes (on when a
// whole-list scan of a mark-matrix field starts, off for any other whole-list scan and on stop).
struct MarkScanOption {
    uint8_t Bytes[12] = {0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    static constexpr int HOLD_SILENT = 0;       // with HoldNotify clear: a finished mark neither
    static constexpr int HOLD_NOTIFY = 1;       // pauses with a notice nor continues
    static constexpr int CLOSE_IMAGE = 2;       // on continue, close the finished mark's image
    static constexpr int CALCULATE_ADJUST = 3;  // at the end, recalculate the scan-field adjustment
    static constexpr int SEND_ADJUST = 4;       // at the end, send it
    static constexpr int AUTO_RUN = 5;          // whole list only: go on without pausing
    static constexpr int ONE_POINT = 6;         // offset of the one-point bytes

    // The byte of the running kind (whole list, or one point).
    uint8_t Get(int byte, bool onePoint) const { return Bytes[onePoint ? byte + ONE_POINT : byte]; }
};

using MarkFieldMap = std::map<uint32_t, MarkFieldItem>;

class CMarkFieldInfo {
public:
    // MarkMode values.
    static constexpr int16_t MODE_NONE = 0;
    static constexpr int16_t MODE_MANUAL = 1;
    static constexpr int16_t MODE_AUTO_SINGLE = 2;
    static constexpr int16_t MODE_AUTO_MULTI = 3;
    static constexpr int16_t MODE_LBC = 11;
    static constexpr int16_t MODE_MATRIX = 12;

    // Field sizes come from the scan-field adjustment and the stage position from the stage
    // control; null stands for the process-wide ones. Both must outlive the object.
    explicit CMarkFieldInfo(CScanFieldAdjust* adjust = nullptr, CStageControlMgr* stage = nullptr);
    CMarkFieldInfo(const CMarkFieldInfo&) = delete;
    CMarkFieldInfo& operator=(const CMarkFieldInfo&) = delete;

    // Defaults from the main and sub write-field sizes Fm, Fs: stored main settings Fm/10 marks
    // at 4 Fm/10, sub settings likewise from Fs, the automatic settings centred on the stage's
    // current position, a matrix over the sub field; manual mode, empty lists, sub field.
    void Init();

    MarkCreateParam GetAutoMarkParam();
    void SetAutoMarkParam(const MarkCreateParam& param);
    // The current settings become the stored copy of the selected field kind; returns them.
    MarkCreateParam GetManualMarkParam();
    // Sets the current settings and the stored copy of the selected field kind.
    void SetManualMarkParam(const MarkCreateParam& param);
    // Selects the field kind (1 main, 0 sub): current and automatic settings take its stored
    // copy; during a matrix run the matrix also takes that kind's field size.
    void SetMainField(uint8_t kind);

    // The matrix settings with FieldSize the current write-field size and the whole-image
    // resolutions FieldSize * 256 / mark size (kept, with a log line, for a mark size at or
    // below 0).
    MarkMatrixParam GetMarkMatrixParam();
    void SetMarkMatrixParam(const MarkMatrixParam& param);

    int16_t GetMarkMode();
    void SetMarkMode(int16_t mode);

    MarkFieldMap GetUIMarkInfoArray();
    MarkFieldMap GetMarkInfoArray();
    // Replaces the list of all points (edits of the user interface) and updates the marks from
    // it: marks held already are updated by mark number, up to the first number not held.
    void SetUIMarkInfoArray(const MarkFieldMap& points);
    // Makes the points the whole mark field (a read file): the marks are built from them
    // afresh, and marks held before are dropped, as a build drops them.
    void ReplaceUIMarkInfoArray(const MarkFieldMap& points);

    // The builds. Each empties both lists first; the four settings builds fail (log, lists
    // untouched) when no switch is set; the matrix fails for sizes or periods that are not
    // finite and above 0 or a grid of more than MARK_MATRIX_MAX_MARKS marks.
    bool AutoCreateSingleMarkField();
    bool AutoCreateMultiMarkField();
    bool ManualCreateMarkField();
    bool ManualCreateLBCMarkField();
    bool ManualCreateMatrixMarkField();
    // One mark per ideal mark (U, V, width, height in nanometres); an empty list changes
    // nothing.
    void setMarks(const std::vector<EDFIdealMark>& idealMarks);

    // Removes the point with this list number; true only when it was a mark, whose mark number
    // is then stored in markId (the caller closes that mark's image).
    bool DeleteMarkField(uint32_t listId, uint32_t& markId);
    void ClearMarkField();

    bool IsMarkByID(uint32_t listId);
    bool IsCurrentMark();
    bool IsStageControl();
    bool IsLaserTarget();
    // Mark number of the current scan entry; 0 (with a log line) when it is missing.
    uint32_t GetCurrentPointID();
    // Current list number of a scan (the mark-field manager moves it).
    uint32_t GetCurrentMarkID();
    void SetCurrentMarkID(uint32_t listId);
    MarkScanOption GetMarkScanOption();
    void SetMarkScanOption(const MarkScanOption& option);
    void SetAutoRun(bool on);

    // ---- scan state of the mark-field manager (MarkFieldInfoScan.cpp) ----
    struct ScanFlags {
        bool OneMark = false;      // a scan of one point (else the whole list)
        bool Scanning = false;     // a mark's image scan runs
        bool Waiting = false;      // a stage move was requested and not reported
        bool Interrupted = false;  // paused after a mark, the user was told
    };
    ScanFlags GetScanFlags();
    // One-point scan of listId: one-mark flag set, the scan order and position kept.
    void PrepareOnePointScan(uint32_t listId);
    // Whole-list scan: every list number in order from the first; AutoRun on in a mark-matrix
    // field, off otherwise. False, with a log line, for an empty list.
    bool SaveAllScanInfo();
    // The next point of the scan order; false at its end.
    bool NextScanMark();
    void SetScanningFlag(bool on);
    void SetWaitingFlag(bool on);
    void SetInterruptedFlag(bool on);
    // Clears the flag and tells whether it was set, in one critical section, so that one of
    // two racing reports goes on.
    bool TakeScanningFlag();
    bool TakeWaitingFlag();
    uint32_t GetScanPosition();
    std::vector<uint32_t> GetScanOrder();
    // Field position (um) of the last drive point; a drive to mark 0 starts again from (0, 0).
    void GetPreviousDrivePosition(double& u, double& v);
    void SetPreviousDrivePosition(double u, double v);

    // Marks the mark as picked in an image; listId receives its list number.
    bool SetMarkSelectFlagByWriteFieldImage(uint32_t markId, uint32_t& listId);
    // The scan-state step of every mark (all) or of one mark at the end of its image scan.
    bool RefreshMarkScanByWriteFieldImage(bool all, bool scanOver, uint32_t markId);
    // Stores a measured mark's Attribute and real position.
    bool RefreshOneMarkByWriteFieldImage(uint32_t markId, const MarkFieldItem& item);
    // The user-confirmed marks ("MS*", "ME*"), each handed out once: they return to "MN" at
    // their ideal position; "MS" returns to "MN" without being collected.
    std::vector<MarkFieldItem> GetMarkFieldList();

    // The scan state after an image scan that completed (or was stopped).
    static std::string NextScanState(const std::string& attribute, bool completed);

private:
    // The following run with m_mutex held.
    bool IsMark(uint32_t listId);
    const MarkFieldItem* CurrentEntry();
    void UpdateUIMark2Mark();
    void UpdateMark2UIMark();
    MarkCreateParam& StoredCopy(uint8_t kind) { return kind == 1 ? m_mainParam : m_subParam; }

    float FieldSize(bool main) const;
    float CurrentFieldSize() const;

    CScanFieldAdjust* m_pAdjust;
    CStageControlMgr* m_pStage;

    std::mutex m_mutex;
    int16_t m_sMarkMode = MODE_NONE;
    MarkCreateParam m_currentParam;
    MarkCreateParam m_mainParam;
    MarkCreateParam m_subParam;
    MarkCreateParam m_autoParam;
    MarkMatrixParam m_matrixParam;
    uint8_t m_byMainField = 0;
    MarkFieldMap m_UIMarkInfoArray;
    MarkFieldMap m_MarkInfoArray;
    MarkScanOption m_scanOption;
    uint32_t m_uiCurrentMarkID = 0;
    ScanFlags m_scanFlags;
    uint32_t m_uiScanPosition = 0;
    std::vector<uint32_t> m_scanOrder;
    double m_dbPreviousDriveU = 0.0;
    double m_dbPreviousDriveV = 0.0;
};

}  // namespace Travine
