#pragma once
// CNonlinearCalibration: forwards a grid of deflection-correction values, measured elsewhere
// and kept in a text file, to the pattern generator, and switches the pattern generator's
// nonlinear correction on or off. The kernel computes nothing with the values. No state: any
// thread may call it.
//
// Grid file: LF-separated lines, each trimmed of spaces. A line containing "ColumNum:",
// "RowNum:", "x1:", "y1:", "x2:" or "y2:" (first match) sets that key to the unsigned decimal
// number after the line's first colon (at most 65535); any other line contributes its
// whitespace-separated numbers, up to the first token that is not one. The grid is complete
// when it holds RowNum * ColumNum values. Numbers read the same under any process locale.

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
    // y2; the values as little-endian 4-byte floats). True at once, without reading, while
    // the link is switched off; false when the file cannot be read or the grid is incomplete.
    bool NonlinearCalibration(const std::string& path);
    // False, with a log line, for a missing or unreadable file, a key above 65535, a
    // non-finite value, more values than a frame carries, or an incomplete grid.
    bool ReadNonlinearCalibrationFile(const std::string& path, NonlinearCalibrationGrid& grid);
    // Queues the switch frame (0x6202 / 0xA042, P0 0xB002 on, 0xB003 off); nothing while the
    // link is switched off.
    void SendNonlinearCalibration(bool on);

private:
    CSystemConfig* m_pConfig;
    CPGNetwork* m_pLink;
};

}  // namespace Travine
