/*
 * Holds the list of known commands, finds a row by its request pair, and supplies the labels and
 * status texts for command parameters. Callers get the list from trvCommandTable and pass it to
 * findTrvCommand; the row found tells the reply code and the kind of handling. The label and
 * status functions go by SubCmd alone and do not consult the table, so a new command with named
 * parameters needs a case there besides its row.
 */
#include "TrvCommandTable.h"

#include <algorithm>

namespace mockrig {

// The rows are static, but the list and its strings are built anew at each call, so a caller with
// many lookups does better to keep the list.
QList<TrvCommandInfo> trvCommandTable()
{
    // There is no column for the reply SubCmd: the loop below passes r.sub for both, so a row
    // cannot state a different one.
    struct Row {
        std::uint32_t cmd, sub, reply;
        const char* name;
        TrvCommandKind kind;
    };
    // The SubCmds are unique even without their Cmd, and the functions that switch on SubCmd alone
    // depend on that.
    static const Row rows[] = {
        {0x6100, 0x0000, 0x6300, "heartbeat", Accept},
        {0x6200, 0xA000, 0x6301, "beam blanker mode", Accept},
        {0x6200, 0xA001, 0x6301, "beam blanker switch", Accept},
        {0x6200, 0xA002, 0x6301, "sem extern", Accept},
        {0x6200, 0xA010, 0x6301, "exposure param", Accept},
        {0x6200, 0xA011, 0x6301, "line exposure", Accept},
        {0x6200, 0xA012, 0x6301, "ellipse exposure", Accept},
        {0x6200, 0xA013, 0x6301, "circle arc exposure", Accept},
        {0x6200, 0xA014, 0x6301, "rectangle exposure", Accept},
        {0x6200, 0xA015, 0x6301, "x trapezoid exposure", Accept},
        {0x6200, 0xA016, 0x6301, "y trapezoid exposure", Accept},
        {0x6200, 0xA017, 0x6301, "polygon line exposure", Accept},
        {0x6200, 0xA018, 0x6301, "dot exposure", Accept},
        {0x6200, 0xA019, 0x6301, "sub-field dwell", Dwell},
        {0x6200, 0xC000, 0x6301, "main-field dwell", Dwell},
        {0x6200, 0xC008, 0x6301, "dynamicFocusParam", ParameterEcho},
        {0x6200, 0xC009, 0x6301, "dynamicStigmatorParam1", ParameterEcho},
        {0x6200, 0xC00A, 0x6301, "dynamicStigmatorParam2", ParameterEcho},
        {0x6200, 0xA020, 0x6301, "stop exposure", StopExposure},
        {0x6200, 0xA021, 0x6301, "block exposure", BlockExposure},
        {0x6200, 0xA022, 0x6301, "arbtra exposure", ArbtraExposure},
        {0x6101, 0xA030, 0x6302, "running status", RunningStatus},
        {0x6202, 0xA041, 0x6303, "nonlinear calibration", Accept},
        {0x6202, 0xA042, 0x6303, "nonlinear calibration switch", Accept},
        {0x6202, 0xC042, 0x6303, "dynamicFocusMatSwitch", ParameterEcho},
        {0x6202, 0xC043, 0x6303, "dynamicAstigMatSwitch", ParameterEcho},
        {0x6201, 0xA050, 0x6304, "pg field adjust", FieldAdjust},
        {0x6201, 0xA051, 0x6304, "pg line scan", Accept},
        {0x6201, 0xA052, 0x6304, "pg image scan", ImageScan},
        {0x6201, 0xA053, 0x6304, "pg stop scan", StopScan},
        {0x6201, 0xA054, 0x6304, "pg bright contrast", BrightContrast},
        {0x6201, 0xC015, 0x6304, "main-field pg field adjust", FieldAdjust},
        {0x6201, 0xC016, 0x6304, "main-field pg line scan", Accept},
        {0x6201, 0xC017, 0x6304, "main-field pg image scan", ImageScan},
        {0x6203, 0xC025, 0x6306, "lbc field adjust", Accept},
        {0x6203, 0xC026, 0x6306, "lbc param", Accept},
        {0x6203, 0xC027, 0x6306, "lbc switch", Accept},
        {0x6203, 0xC028, 0x6306, "lbc position", LbcPosition},
        {0x6203, 0xC029, 0x6306, "lbc reset", Accept},
        {0x6203, 0xC030, 0x6306, "lbc status", Accept},
    };
    QList<TrvCommandInfo> table;
    table.reserve(std::size(rows));
    for (const Row& r : rows)
        table.append({r.cmd, r.sub, r.reply, r.sub, QString::fromLatin1(r.name), r.kind});
    return table;
}

bool findTrvCommand(const QList<TrvCommandInfo>& table, std::uint32_t cmd, std::uint32_t subCmd,
                    TrvCommandInfo* row)
{
    for (const TrvCommandInfo& info : table) {
        // Both halves must match: 0x6200 with 0xA050 is not found, though each occurs in the
        // table. On a miss *row stays as it was, and a null row just tests for presence.
        if (info.requestCmd == cmd && info.requestSubCmd == subCmd) {
            if (row)
                *row = info;
            return true;
        }
    }
    return false;
}

QStringList trvParameterLabels(std::uint32_t subCmd)
{
    switch (subCmd) {
    case 0xA019:
    case 0xC000:
        return {QStringLiteral("x"), QStringLiteral("y")};
    // Labels follow word order, so a5 names the word at index 4.
    case 0xC008:
        return {QStringLiteral("f1"), QStringLiteral("a2"), QStringLiteral("f3"), QStringLiteral("f4"),
                QStringLiteral("a5"), QStringLiteral("f6"), QStringLiteral("f7"), QStringLiteral("f8")};
    case 0xC009:
    case 0xC00A: {
        QStringList labels;
        // Gives x1, y1, x2, y2 up to y10: 20 labels, one for each parameter word, with the pair i
        // at indexes 2i - 2 and 2i - 1.
        for (int i = 1; i <= 10; ++i)
            labels << QStringLiteral("x%1").arg(i) << QStringLiteral("y%1").arg(i);
        return labels;
    }
    case 0xC042:
    case 0xC043:
        return {QStringLiteral("switch")};
    default:
        return {};
    }
}

QString formatTrvParameterValues(std::uint32_t subCmd, const std::array<std::uint32_t, 20>& words,
                                 int count)
{
    // A switch is judged by its first word alone; count plays no part. An unknown value is padded
    // to four hex digits, so 0x12 reads 0x0012.
    if (subCmd == 0xC042 || subCmd == 0xC043) {
        if (words[0] == 0xB002)
            return QStringLiteral("开/ON");
        if (words[0] == 0xB003)
            return QStringLiteral("关/OFF");
        return QStringLiteral("未知(0x%1)").arg(words[0], 4, 16, QLatin1Char('0'));
    }
    // Keeps the loop inside the array: 25 checks 20 words, and a negative count checks none and
    // ends in "Accepted".
    const int n = std::min(std::max(count, 0), 20);
    for (int i = 0; i < n; ++i) {
        // 0xFFFF still passes and 0x10000 does not. Words from index n on are not looked at.
        if (words[i] > 0xFFFF)
            return QStringLiteral("含超范围值");
    }
    return QStringLiteral("Accepted");
}

// Copies all 20 words, including those without a label.
QList<std::uint32_t> trvParamList(const std::array<std::uint32_t, 20>& words)
{
    return QList<std::uint32_t>(words.begin(), words.end());
}

}  // namespace mockrig
