/*
 * Loads a grid of correction values from a text file, checks it and queues it for the pattern
 * generator, and queues the command that switches the correction on or off. Both sending paths ask
 * LinkUp first, so no file is read while nothing could be sent. A grid then passes through
 * ReadNonlinearCalibrationFile, which checks the format and the count, and CheckGrid, which checks
 * the box and the magnitudes; a caller that uses the reader alone gets no range check. Refusals
 * are logged and, where the caller passed a string for it, explained in the reason.
 */
#include "imaging/NonlinearCalibration.h"

#include "Common/Log/KernelLog.h"
#include "exposure/PGNetwork.h"
#include "foundation/FileHelpers.h"
#include "foundation/SystemConfig.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace Travine {

namespace {

constexpr uint32_t kSubGrid = 0xA041;
constexpr uint32_t kSubSwitch = 0xA042;

// Strips spaces only. Tabs and the carriage return of a CRLF file stay, and the number readers
// cope with them.
void TrimBlanks(std::string& line)
{
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) {
        line.clear();
        return;
    }
    // A character other than a space exists here, so the search cannot fail; cutting the tail
    // first leaves the index in first valid.
    line.erase(line.find_last_not_of(' ') + 1);
    line.erase(0, first);
}

// The unsigned decimal number after the line's first colon (leading blanks skipped), stopping
// at the first other character; 0 when no digit follows. Nothing when it exceeds 65535.
bool KeyValue(const std::string& line, uint16_t& value)
{
    // The caller has matched a key that includes its colon, so one is found; without it npos + 1
    // would wrap to 0 and the number would be read from the start of the line.
    size_t i = line.find(':') + 1;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    uint64_t v = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        // Tested after each digit, so v never exceeds 65535 * 10 + 9 and cannot overflow however
        // long the number is. For 65536 the last step gives 6553 * 10 + 6, which is refused.
        v = v * 10 + uint64_t(line[i] - '0');
        if (v > 0xFFFF)
            return false;
    }
    value = uint16_t(v);
    return true;
}

// A fixed set instead of std::isspace, which depends on the locale and must not be given a
// negative char, as bytes of UTF-8 text can be.
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Ok also covers a line with no number at all; Bad makes the reader refuse the whole file.
enum class ValueLine { Ok, Bad };

// Appends the line's leading numbers; Bad for a value that is not finite as a float or one
// beyond the frame's capacity.
ValueLine ReadValues(const std::string& line, std::vector<float>& values, uint32_t limit)
{
    const char* p = line.data();
    const char* end = p + line.size();
    for (;;) {
        while (p < end && IsSpace(*p))
            ++p;
        if (p == end)
            return ValueLine::Ok;
        const char* tokenEnd = p;
        while (tokenEnd < end && !IsSpace(*tokenEnd))
            ++tokenEnd;
        // std::from_chars accepts no leading plus sign, so it is skipped; a lone plus is left in
        // place and ends the line as text.
        const char* start = (*p == '+' && tokenEnd - p > 1) ? p + 1 : p;
        float v = 0.0f;
        const auto r = std::from_chars(start, tokenEnd, v);
        // Text ends the line without an error: "1 2 abc 3" adds 1 and 2, and the count check at
        // the end of the file exposes a value lost this way.
        if (r.ec == std::errc::invalid_argument || r.ptr == start)
            return ValueLine::Ok;
        // 1e50 does not fit a float and gives the range error, while "inf" and "nan" parse well
        // and are caught by isfinite.
        if (r.ec == std::errc::result_out_of_range || !std::isfinite(v))
            return ValueLine::Bad;
        // The values gather over all lines of the file, so the limit applies to the whole grid and
        // not to one line.
        if (values.size() >= limit)
            return ValueLine::Bad;
        values.push_back(v);
        if (r.ptr != tokenEnd)  // "1.5abc": the number counts, the rest ends the line
            return ValueLine::Ok;
        p = tokenEnd;
    }
}

// Whether the bytes are UTF-8 text: well-formed sequences (no overlong forms, surrogates or
// values above U+10FFFF) and no NUL, which a UTF-16 file of plain text is full of.
bool IsUtf8Text(const std::string& bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned c = *p;
        if (c == 0)
            return false;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int more = 0;
        // The smallest code point that needs this sequence length; a smaller result is an overlong
        // form. C0 80 decodes to 0, below 0x80, and is refused, while E4 BD A0 gives 0x4F60, above
        // 0x800, and passes.
        unsigned min = 0, code = 0;
        if ((c & 0xE0) == 0xC0)
            more = 1, min = 0x80, code = c & 0x1F;
        else if ((c & 0xF0) == 0xE0)
            more = 2, min = 0x800, code = c & 0x0F;
        else if ((c & 0xF8) == 0xF0)
            more = 3, min = 0x10000, code = c & 0x07;
        else
            return false;
        // The sequence needs more + 1 bytes; fewer means that the text ends in the middle of a
        // character.
        if (end - p <= more)
            return false;
        for (int i = 1; i <= more; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (p[i] & 0x3F);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        p += more + 1;
    }
    return true;
}

void SetReason(std::string* reason, std::string text)
{
    if (reason)
        *reason = std::move(text);
}

}  // namespace

// Built at the first call, which is when the grid bound is read from the settings; later only
// SetMaxGridValue changes it.
CNonlinearCalibration* CNonlinearCalibration::GetInstance()
{
    static std::mutex guard;
    std::lock_guard<std::mutex> lock(guard);
    static CNonlinearCalibration instance(CSystemConfig::GetInstance(), CPGNetwork::GetInstance());
    return &instance;
}

// Without a config, or with a limit that SetMaxGridValue refuses, the default bound from the class
// definition stays in force.
CNonlinearCalibration::CNonlinearCalibration(CSystemConfig* config, CPGNetwork* link) : m_pConfig(config), m_pLink(link)
{
    if (config)
        SetMaxGridValue(config->GetImagingLimitsSetting()->NonlinearMaxGridValue);
}

bool CNonlinearCalibration::SetMaxGridValue(double bound)
{
    // Infinity is refused too, since every finite value would pass such a bound.
    if (!std::isfinite(bound) || !(bound > 0.0)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CNonlinearCalibration::SetMaxGridValue Value Refused! Value:%f, Kept:%f",
                                         bound, m_dMaxGridValue);
        return false;
    }
    m_dMaxGridValue = bound;
    return true;
}

bool CNonlinearCalibration::CheckGrid(const NonlinearCalibrationGrid& grid, std::string* reason) const
{
    CKernelLog* log = CKernelLog::GetInstance();
    // The box is where the pattern generator applies the grid: an empty or inverted one leaves
    // it to divide by nothing or to correct the wrong side.
    if (grid.x2 <= grid.x1 || grid.y2 <= grid.y1) {
        log->Write(LOG_ERROR, "CNonlinearCalibration::CheckGrid Box Invalid! x1:%u, y1:%u, x2:%u, y2:%u", grid.x1, grid.y1,
                   grid.x2, grid.y2);
        SetReason(reason, "网格区域无效");
        return false;
    }
    for (size_t i = 0; i < grid.values.size(); ++i) {
        const double v = grid.values[i];
        // Written as a negated comparison so that NaN, which compares false with everything, is
        // refused. With the bound 65535, -65535 passes and 65536 does not.
        if (!(std::fabs(v) <= m_dMaxGridValue)) {
            log->Write(LOG_ERROR, "CNonlinearCalibration::CheckGrid Value Out Of Range! Index:%zu, Value:%g, Bound:%g", i, v,
                       m_dMaxGridValue);
            SetReason(reason, "网格数值超出范围");
            return false;
        }
    }
    return true;
}

// The setting is tested before the connection, so the operator learns whether the network mode is
// off or the pattern generator is missing. The link may still drop afterwards, which is why the
// senders also check AsynSendData.
bool CNonlinearCalibration::LinkUp(const char* method, std::string* reason)
{
    CKernelLog* log = CKernelLog::GetInstance();
    if (!m_pConfig->GetBaseSetting()->OpenNetworkModel) {
        log->Write(LOG_ERROR, "CNonlinearCalibration::%s Network Model Closed! Nothing Sent.", method);
        SetReason(reason, "未开启联机模式,图形发生器收不到");
        return false;
    }
    if (!m_pLink->IsConnected()) {
        log->Write(LOG_ERROR, "CNonlinearCalibration::%s Network Not Connected! Nothing Sent.", method);
        SetReason(reason, "图形发生器未连接");
        return false;
    }
    return true;
}

bool CNonlinearCalibration::NonlinearCalibration(const std::string& path, std::string* reason)
{
    if (!LinkUp("NonlinearCalibration", reason))
        return false;
    NonlinearCalibrationGrid grid;
    if (!ReadNonlinearCalibrationFile(path, grid, reason)) {
        CKernelLog::GetInstance()->Write(
            LOG_ERROR, "CNonlinearCalibration::NonlinearCalibration ReadNonlinearCalibrationFile Failed! FilePath:%s",
            path.c_str());
        return false;
    }
    if (!CheckGrid(grid, reason))
        return false;
    InFrameHeader header;
    header.Cmd = PG_CMD_NONLINEAR;
    header.SubCmd = kSubGrid;
    header.ParamArray[0] = grid.ColumNum;
    header.ParamArray[1] = grid.RowNum;
    header.ParamArray[2] = grid.x1;
    header.ParamArray[3] = grid.y1;
    header.ParamArray[4] = grid.x2;
    header.ParamArray[5] = grid.y2;
    // The values travel as the bit patterns of the floats, not as rounded integers: 1.0 becomes
    // 0x3F800000. They keep the order of the file.
    std::vector<uint32_t> words;
    words.reserve(grid.values.size());
    for (float v : grid.values)
        words.push_back(std::bit_cast<uint32_t>(v));
    if (!m_pLink->AsynSendData(header, words)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CNonlinearCalibration::NonlinearCalibration AsynSendData Failed!");
        SetReason(reason, "校准网格发送失败");
        return false;
    }
    return true;
}

// Fills the caller's grid while reading and appends to its values, so it must be given an empty
// grid. After a failure the grid may be partly filled and must not be used.
bool CNonlinearCalibration::ReadNonlinearCalibrationFile(const std::string& path, NonlinearCalibrationGrid& grid,
                                                         std::string* reason)
{
    CKernelLog* log = CKernelLog::GetInstance();
    bool exists = false;
    try {
        exists = IsPathExists(path);
    } catch (const std::exception&) {
        // An unreachable path is reported as missing.
    }
    if (!exists) {
        log->Write(LOG_ERROR, "CNonlinearCalibration::ReadNonlinearCalibrationFile File Is Not Exist! FilePath:%s",
                   path.c_str());
        SetReason(reason, "文件不存在");
        return false;
    }
    std::error_code ec;
    std::ifstream in;
    // Some platforms let a stream open a directory and fail only at the first read; leaving it
    // closed reports it as a file that cannot be opened.
    if (!std::filesystem::is_directory(path, ec))
        in.open(path, std::ios::binary);
    if (!in.is_open()) {
        log->Write(LOG_ERROR, "CNonlinearCalibration::ReadNonlinearCalibrationFile Open File Failed! FilePath:%s",
                   path.c_str());
        SetReason(reason, "文件无法打开");
        return false;
    }
    auto parseFailed = [&](std::string why) {
        log->Write(LOG_ERROR, "CNonlinearCalibration::ReadNonlinearCalibrationFile Parse Failed! FilePath:%s",
                   path.c_str());
        SetReason(reason, std::move(why));
        return false;
    };
    struct Key {
        const char* text;
        uint16_t* field;
    };
    // The first key in this order that occurs in a line wins, while the number is taken after the
    // line's first colon. A line should therefore hold one key: "x1:5 x2:9" sets x1 to 5 and
    // leaves x2 alone. If a key comes again on a later line, the later value replaces the earlier
    // one.
    const Key keys[] = {{"ColumNum:", &grid.ColumNum}, {"RowNum:", &grid.RowNum}, {"x1:", &grid.x1},
                        {"y1:", &grid.y1},             {"x2:", &grid.x2},         {"y2:", &grid.y2}};
    std::string line;
    bool firstLine = true;
    while (std::getline(in, line)) {
        // Removed before parsing, or a number right after the mark would be taken for text and its
        // line would add nothing.
        if (firstLine && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
            line.erase(0, 3);
        firstLine = false;
        // Testing line by line is enough, as the LF byte cannot occur inside a multi-byte UTF-8
        // sequence.
        if (!IsUtf8Text(line)) {
            log->Write(LOG_ERROR, "CNonlinearCalibration::ReadNonlinearCalibrationFile Not UTF-8 Text! FilePath:%s",
                       path.c_str());
            SetReason(reason, "文件不是UTF-8文本");
            return false;
        }
        // Only a truly empty line is logged; one holding just spaces or a carriage return passes
        // on and adds no values.
        if (line.empty()) {
            log->Write(LOG_WARN, "CNonlinearCalibration::ReadNonlinearCalibrationFile Row Is Empty! FilePath:%s",
                       path.c_str());
            continue;
        }
        TrimBlanks(line);
        const Key* key = nullptr;
        for (const Key& k : keys) {
            if (line.find(k.text) != std::string::npos) {
                key = &k;
                break;
            }
        }
        if (key) {
            if (!KeyValue(line, *key->field))
                return parseFailed(std::string(key->text, std::strlen(key->text) - 1) + "的值大于65535");
        } else if (ReadValues(line, grid.values, MAX_GRID_VALUES) == ValueLine::Bad) {
            return parseFailed("数值无效或个数超出上限");
        }
    }
    // getline stops both at the end of the file and on a read error. Only bad() tells them apart,
    // so that a partly read file is not judged as a whole one.
    if (in.bad()) {
        log->Write(LOG_ERROR, "CNonlinearCalibration::ReadNonlinearCalibrationFile Read Failed! FilePath:%s", path.c_str());
        SetReason(reason, "文件读取失败");
        return false;
    }
    // A grid without rows or columns is what an empty or cut-off file gives: nothing to send.
    if (grid.RowNum == 0 || grid.ColumNum == 0)
        return parseFailed("文件中没有行数和列数(RowNum/ColumNum)");
    // Widened first because two uint16_t operands are multiplied as int, and 65535 * 65535 =
    // 4294836225 does not fit a 32-bit one.
    const size_t expected = size_t(grid.RowNum) * size_t(grid.ColumNum);
    if (grid.values.size() != expected)
        return parseFailed("网格数值" + std::to_string(grid.values.size()) + "个,与文件头的" +
                           std::to_string(grid.RowNum) + "x" + std::to_string(grid.ColumNum) + "=" +
                           std::to_string(expected) + "个不符");
    return true;
}

// Sends the switch alone; it neither needs nor checks that a grid was sent before.
bool CNonlinearCalibration::SendNonlinearCalibration(bool on, std::string* reason)
{
    if (!LinkUp("SendNonlinearCalibration", reason))
        return false;
    InFrameHeader header;
    header.Cmd = PG_CMD_NONLINEAR;
    header.SubCmd = kSubSwitch;
    // This switch reads 0xB002 as on, the reverse of most switches of the protocol.
    header.ParamArray[0] = on ? 0xB002u : 0xB003u;
    if (!m_pLink->AsynSendData(header)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CNonlinearCalibration::SendNonlinearCalibration AsynSendData Failed!");
        SetReason(reason, "开关命令发送失败");
        return false;
    }
    return true;
}

}  // namespace Travine
