#pragma once
// CNonlinearCalibration: forwards a grid of deflection-correction values, measured elsewhere
// and kept in a text file, to the pattern generator, and switches the pattern generator's
// nonlinear correction on or off. The kernel computes nothing with the values. No state: any
// thread may call it.
//
// Grid file: UTF-8 text (a byte-order mark is skipped; no NUL), LF-separated lines, each
// trimmed of spaces. A line containing "ColumNum:", "RowNum:", "x1:", "y1:", "x2:" or "y2:"
// (first match) sets that key to the unsigned decimal number after the line's first colon (at
// most 65535); any other line contributes its whitespace-separated numbers, up to the first
// token that is not one. The grid is complete when RowNum and ColumNum are above 0 and it holds
// RowNum * ColumNum values. Numbers read the same under any process locale.
//
// Refusals carry a short reason for the operator (UTF-8) in the optional reason argument.

#include <cstdint>
#include <string>
#include <vector>

namespace Travine {

class CPGNetwork;
class CSystemConfig;

struct NonlinearCalibrationGrid {
    uint16_t ColumNum = 0;
    uint16_t RowNum = 0;
    uint16_t x1 = 0;
    uint16_t y1 = 0;
    uint16_t x2 = 0;
    uint16_t y2 = 0;
    std::vector<float> values;  // row after row, as in the file
};

class CNonlinearCalibration {
public:
    // Values one grid frame carries under the link's 16 MiB frame limit.
    static constexpr uint32_t MAX_GRID_VALUES = 4194280;

    // The process-wide object over the process-wide settings and link.
    static CNonlinearCalibration* GetInstance();
    // An object over the given settings and link (tests); both must outlive it.
    CNonlinearCalibration(CSystemConfig* config, CPGNetwork* link);

    // Reads the grid file and queues it (0x6202 / 0xA041: P0..P5 ColumNum, RowNum, x1, y1, x2,
    // y2; the values as little-endian 4-byte floats). True only when the frame was queued.
    // Refused, nothing sent, with a log line: the link switched off (no pattern generator
    // would get the grid) or not connected, a file that cannot be read or holds no complete
    // grid, a grid CheckGrid refuses, a frame that cannot be queued.
    bool NonlinearCalibration(const std::string& path, std::string* reason = nullptr);
    // False, with a log line, for a missing or unreadable file, text that is not UTF-8, a key
    // above 65535, a non-finite value, more values than a frame carries, a grid without rows or
    // columns, or one whose value count differs from RowNum * ColumNum.
    bool ReadNonlinearCalibrationFile(const std::string& path, NonlinearCalibrationGrid& grid,
                                      std::string* reason = nullptr);
    // Whether a grid read from a file may go to the pattern generator: its box must have
    // x2 > x1 and y2 > y1 ("网格区域无效") and every value a magnitude of at most the largest
    // grid value ("网格数值超出范围"). False with a log line and the reason otherwise.
    bool CheckGrid(const NonlinearCalibrationGrid& grid, std::string* reason = nullptr) const;
    // The largest magnitude of a grid value sent: above 0 ([Nonlinear] MaxGridValue, default
    // 65535, the whole 16-bit field); false (a log line, the bound kept) for any other value.
    static constexpr double DEFAULT_MAX_GRID_VALUE = 65535.0;
    bool SetMaxGridValue(double bound);
    double GetMaxGridValue() const { return m_dMaxGridValue; }

    // Queues the switch frame (0x6202 / 0xA042, P0 0xB002 on, 0xB003 off); true when queued.
    // Refused like a grid while the link is switched off or not connected.
    bool SendNonlinearCalibration(bool on, std::string* reason = nullptr);

private:
    // False, with a log line and the reason, while the link is switched off or not connected.
    bool LinkUp(const char* method, std::string* reason);

    CSystemConfig* m_pConfig;
    CPGNetwork* m_pLink;
    double m_dMaxGridValue = DEFAULT_MAX_GRID_VALUE;
};

}  // namespace Travine
