#pragma once
// CCoordinateAdjustInfoImpl: the coordinate-system correction. It relates the user's U, V to
// the stage's X, Y by an affine transform X = A + B U + C V, Y = E + F U + G V (a
// CStageControlUtils) and keeps the reference marks it is fixed from, for a global and a local
// mode each:
//   kind 1, three-point: a full affine transform solved from three marks known in U, V and X, Y;
//   kind 2, angle: a rotation from the line through two marks measured in X, Y (mark 2 lies
//     at +U from mark 1; theta = atan2(dy, -dx), 0 for marks along -X, pi along +X);
//   kind 3, origin: the offsets A = X - B U - C V, E = Y - F U - G V from one mark known in U, V
//     and X, Y, with the linear part as it stands (after the pending reset), so that the mark's
//     U, V maps to where it was read.
// The current transform (what the stage and the mark scans use) and its inverse change
// together under one mutex, so a reader never sees one without the other. Every correction,
// switch, reset and successful load then calls CStageControlMgr::UpdateCoordinateInfo, after
// the mutex is released. Marks are read from the stage cache before the mutex is taken (the
// cache reads this object while holding its own mutex).
//
// Stored corrections: t_config rows domain "TRV", module "COORDINATE_ADJUST", one per kind and
// mode, holding compact JSON whose numbers always carry a fraction or an exponent. A
// three-point row carries its marks' read flags after the twelve coordinates ("Mark1Read" to
// "Mark3Read", 1.0 or 0.0), an origin row its flag after its four ("Mark1Read"); in a row
// written before them a mark at X = Y = 0 is unread.
//
// Bounds read from the settings at construction ([CoordinateAdjust] of System.ini): the scale
// and skew tolerances of the three-point solve and the least distance of the angle marks; a
// value out of range is logged and the default kept.
//
// Every value held is finite: setters, parsers, mark reads and offsets refuse a NaN or an
// infinity (false or nothing done, nothing changed, a log line), and a correction whose result
// would not be finite, or whose transform has no inverse, is refused as a whole. So the current
// transform always has its true inverse and a saved row is always valid JSON.

#include "stage/StageControlUtils.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Travine {

class CStageControlMgr;
class CSystemConfig;

// Adjust kinds.
constexpr short COORDINATE_ADJUST_THREE_POINT = 1;
constexpr short COORDINATE_ADJUST_ANGLE = 2;
constexpr short COORDINATE_ADJUST_ORIGIN = 3;

// Three-point marks of one mode: mark i's X, Y, U, V at Mark[i][0..3]. Read[i]: mark i's X, Y
// were taken from the stage, typed by the operator or loaded from a stored row; a solve with a
// mark whose X, Y were never read is refused (a mark left at the form's 0, 0 is no mark).
struct ThreePointMarks {
    double Mark[3][4] = {};
    bool Read[3] = {};
};

struct ThreePointAdjustParam {
    ThreePointMarks Global;
    ThreePointMarks Local;
};

struct AngleAdjustParam {
    double CurrentAngle = 0.0;  // radians
    double GlobalAngle = 0.0;
    double LocalAngle = 0.0;
};

// Angle marks of one mode: mark 1 X, Y, mark 2 X, Y. Read[i]: mark i + 1 was taken from the
// stage, typed by the operator or loaded from a stored row where it is not at 0, 0; a correction
// with a mark never read is refused.
struct AngleMarks {
    double Mark1X = 0.0, Mark1Y = 0.0, Mark2X = 0.0, Mark2Y = 0.0;
    bool Read[2] = {};
};

struct AngleAdjustMarks {
    AngleMarks Global;
    AngleMarks Local;
};

// The origin mark of each mode. GlobalRead / LocalRead: the mode's origin was taken from the
// stage, typed by the operator or loaded from a stored row (one without the flag: read unless its
// X, Y are 0, 0); an origin correction on an origin never read is refused.
struct OriginAdjustParam {
    double GlobalU = 0.0, GlobalV = 0.0, LocalU = 0.0, LocalV = 0.0;
    double GlobalX = 0.0, GlobalY = 0.0, LocalX = 0.0, LocalY = 0.0;
    bool GlobalRead = false, LocalRead = false;
};

// The current (active), global and local transforms.
struct CoordinateAdjustMatrix {
    CStageControlUtils Current;
    CStageControlUtils Global;
    CStageControlUtils Local;
};

class CCoordinateAdjustInfoImpl : public CCoordinateAdjustInfo {
public:
    // The process-wide correction over the process-wide stage control; the first call creates
    // it and registers it with CCoordinateAdjustInfo::SetInstance.
    static std::shared_ptr<CCoordinateAdjustInfoImpl> GetInstance();

    // A correction over the given stage control (tests); it must outlive the object. Nothing
    // is registered.
    // config names the stage's axis settings ([LBC] XYAxisExchange, XAxisMoveReverse,
    // YAxisMoveReverse); null: none set.
    explicit CCoordinateAdjustInfoImpl(CStageControlMgr* stage, CSystemConfig* config = nullptr);
    CCoordinateAdjustInfoImpl(const CCoordinateAdjustInfoImpl&) = delete;
    CCoordinateAdjustInfoImpl& operator=(const CCoordinateAdjustInfoImpl&) = delete;

    // The current transform (U/V to X/Y) and its inverse (X/Y to U/V).
    CStageControlUtils GetAdjustMatrix() override;
    CStageControlUtils GetStageControlUtils() override;
    CoordinateAdjustMatrix GetFullAdjustMatrix();
    // The current transform and its inverse, copied together.
    std::pair<CStageControlUtils, CStageControlUtils> GetAdjustMatrixWithInverse();

    // The setters replace the whole record (the three-point marks with their read flags);
    // false (nothing changed, a log line) when any value is not finite.
    ThreePointAdjustParam GetThreePointAdjustParam();
    bool SetThreePointAdjustParam(const ThreePointAdjustParam& param);
    AngleAdjustParam GetAngleAdjustParam();
    bool SetAngleAdjustParam(const AngleAdjustParam& param);
    AngleAdjustMarks GetAngleAdjustMarks();
    bool SetAngleAdjustMarks(const AngleAdjustMarks& marks);
    OriginAdjustParam GetOriginAdjustParam();
    bool SetOriginAdjustParam(const OriginAdjustParam& param);

    // True in the global mode.
    bool GetGlobalLocal();
    // Flips the mode; the current transform and angle become the new mode's.
    void SwitchGlobalLocal();

    // The stage's current X, Y (and U, V for the origin) become the mark's in the mode's set
    // (a three-point or angle mark counts as read from then on).
    // A mark number outside 1..3 (1..2 for angle marks) changes nothing; so does a position
    // that is not finite (logged).
    void ReadThreePointMark(short mark);
    void ReadAngleMark(short mark);
    void ReadOriginMark();
    // Moves a three-point mark of the mode: X += u / 1000, Y -= v / 1000. An offset or a
    // result that is not finite changes nothing (logged).
    void AddThreePointOffset(short mark, float u, float v);

    // Computes the correction of a kind for the mode. False, with nothing changed, for an
    // unknown kind, a three-point set that cannot be solved (see CalculateThreePointAdjust),
    // angle marks never read or too close, an origin never read ("原点标记未读取") or a result
    // that is not finite; GetAdjustError then tells the operator why.
    bool Adjust(short kind);
    // Why the last Adjust was refused, as a short text for the operator (UTF-8); empty after
    // a correction that succeeded.
    std::string GetAdjustError();
    // Reads the stored row of the kind and mode into the mode's marks with their read flags;
    // false when the row is missing or no JSON.
    // Transforms change only with Adjust.
    bool LoadAdjustParam(short kind);
    // Writes the mode's marks of the kind into its row.
    bool SaveAdjustParam(short kind);
    // Local mode: back to the global transform. Global mode: the identity X = U, Y = V.
    void ResetAdjust();

    // The three-point solve into the current transform, with its inverse (without storing).
    // Refused, changing nothing: marks all zero in X, Y or in U, V; a mark not read (its read
    // flag off, or its X, Y, U and V all exactly 0); marks whose triangle in U, V or in X, Y is
    // too thin to solve (height over longest side below kMinTriangleShape); a linear part
    // without an inverse (|B G - C F| not above 1e-6); a value that is not finite; a scale no
    // stage has: a column (B, F) or (C, G) whose length differs from 1 by more than the scale
    // tolerance; axes skewed: columns (B, F) and (C, G) more than the skew tolerance off a
    // right angle; a mirror: B G - C F of the other sign than the stage's own axes have without
    // a correction, the initial (0, -1, 0, 0, 0, -1) with the axis exchange and the axis
    // reversals of the settings applied (marks swapped or read in the wrong order).
    bool CalculateThreePointAdjust();
    static constexpr double kMinTriangleShape = 1e-4;
    static constexpr double kDefaultScaleTolerance = 0.01;
    static constexpr double kMaxScaleTolerance = 0.10;
    static constexpr double kDefaultSkewTolerance = 1.0;  // degrees
    static constexpr double kMaxSkewTolerance = 5.0;
    static constexpr double kDefaultAngleMarkMinDistance = 1.0;
    // The largest |length - 1| of a solved column (a fraction: 0.01 is 1 %), above 0 and at
    // most kMaxScaleTolerance; the largest deviation of the solved axes from a right angle, in
    // degrees, above 0 and at most kMaxSkewTolerance; the least distance of the two angle
    // marks, above 0. False (a log line, the value kept) for any other value.
    bool SetScaleTolerance(double tolerance);
    double GetScaleTolerance();
    bool SetSkewTolerance(double degrees);
    double GetSkewTolerance();
    bool SetAngleMarkMinDistance(double distance);
    double GetAngleMarkMinDistance();

    // Store the text's members into the mode's set; false (nothing changed, a log line) for
    // text that is no JSON or a member that is not finite (NaN, Infinity).
    bool ParseThreePointAdjustUIParamJson(const std::string& json);
    bool ParseAngleAdjustUIParamJson(const std::string& json);
    bool ParseOriginAdjustUIParamJson(const std::string& json);
    std::string PackThreePointAdjustUIParamJson();
    std::string PackAngleAdjustUIParamJson();
    std::string PackOriginAdjustUIParamJson();

private:
    // One member of a stored text: its name and the field of the mode's set it holds.
    struct JsonMember {
        const char* name;
        double* field;
    };

    // The following run with m_mutex held.
    // The solved transform, or nothing with m_strAdjustError and a log line.
    bool SolveThreePointLocked(CStageControlUtils& solved);
    void AngleCorrectionLocked(CStageControlUtils& next, double& theta);
    // Checks a new current transform (finite, invertible) and makes it current with its inverse.
    bool CommitLocked(const CStageControlUtils& next, double angle);
    void ComputeInverseLocked();
    void StoreResultLocked();
    ThreePointMarks& ModeThreePoint() { return m_bGlobal ? m_threePoint.Global : m_threePoint.Local; }
    AngleMarks& ModeAngleMarks() { return m_bGlobal ? m_angleMarks.Global : m_angleMarks.Local; }
    double& ModeAngle() { return m_bGlobal ? m_angles.GlobalAngle : m_angles.LocalAngle; }
    bool& ModeResetPending() { return m_bGlobal ? m_bGlobalResetPending : m_bLocalResetPending; }

    std::vector<JsonMember> ModeMembersLocked(short kind);
    bool ParseKind(short kind, const char* method, const std::string& json);
    // Angle-correction refusal (unread or too close marks), with m_strAdjustError; false when
    // the marks can be used.
    bool AngleMarksRefusedLocked();
    std::string PackKind(short kind);

    static const char* RowKey(short kind, bool global);
    void UpdateCoordinates();

    CStageControlMgr* m_pStage;
    CSystemConfig* m_pConfig;

    std::mutex m_mutex;
    ThreePointAdjustParam m_threePoint;
    AngleAdjustMarks m_angleMarks;
    AngleAdjustParam m_angles;
    OriginAdjustParam m_origin;
    bool m_bGlobal = true;
    bool m_bGlobalResetPending = true;
    bool m_bLocalResetPending = true;
    CoordinateAdjustMatrix m_matrix;  // each starts as (0, -1, 0, 0, 0, -1)
    CStageControlUtils m_inverse;
    std::string m_strAdjustError;
    double m_dScaleTolerance = kDefaultScaleTolerance;
    double m_dSkewTolerance = kDefaultSkewTolerance;
    double m_dAngleMarkMinDistance = kDefaultAngleMarkMinDistance;
};

}  // namespace Travine
