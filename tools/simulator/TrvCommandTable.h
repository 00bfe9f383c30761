#pragma once
// The pattern-generator commands the simulator knows: request (Cmd, SubCmd), reply Cmd, the
// name shown in logs and echoes, and the kind of handling.

#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>

namespace mockrig {

enum TrvCommandKind : std::int32_t {
    Accept = 0,
    RunningStatus = 1,
    FieldAdjust = 2,
    ImageScan = 3,
    StopScan = 4,
    BrightContrast = 5,
    Dwell = 6,
    ParameterEcho = 7,
    BlockExposure = 8,
    StopExposure = 9,
    ArbtraExposure = 10,
    LbcPosition = 11,
};

struct TrvCommandInfo {
    std::uint32_t requestCmd = 0;
    std::uint32_t requestSubCmd = 0;
    std::uint32_t replyCmd = 0;
    std::uint32_t replySubCmd = 0;  // always the request's SubCmd
    QString name;
    TrvCommandKind kind = Accept;
};

// The 40 rows, in table order. No two rows share a (Cmd, SubCmd) pair.
QList<TrvCommandInfo> trvCommandTable();

// First row whose request pair matches; copies it into *row when found.
bool findTrvCommand(const QList<TrvCommandInfo>& table, std::uint32_t cmd, std::uint32_t subCmd,
                    TrvCommandInfo* row);

// Names of the leading ParamArray words of a parameter command (empty for other SubCmds).
QStringList trvParameterLabels(std::uint32_t subCmd);

// Status text of a parameter echo: "开/ON", "关/OFF" or "未知(0x....)" for the matrix switches,
// else "含超范围值" when one of the first `count` words exceeds 16 bits, else "Accepted".
QString formatTrvParameterValues(std::uint32_t subCmd,
                                 const std::array<std::uint32_t, 20>& words, int count);

QList<std::uint32_t> trvParamList(const std::array<std::uint32_t, 20>& words);

}  // namespace mockrig
