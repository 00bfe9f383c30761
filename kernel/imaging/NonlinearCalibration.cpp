#include "imaging/NonlinearCalibration.h"

#include "Common/Log/KernelLog.h"
#include "exposure/PGNetwork.h"
#include "foundation/FileHelpers.h"
#include "foundation/SystemConfig.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace Travine {

namespace {

constexpr uint32_t kSubGrid = 0xA041;
constexpr uint32_t kSubSwitch = 0xA042;

void TrimBlanks(std::string& line)
{
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) {
        line.clear();
        return;
    }
    line.erase(line.find_last_not_of(' ') + 1);
    line.erase(0, first);
}

// The unsigned decimal number after the line's first colon (leading blanks skipped), stopping
// at the first other character; 0 when no digit follows. Nothing when it exceeds 65535.
bool KeyValue(const std::string& line, uint16_t& value)
{
    size_t i = line.find(':') + 1;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    uint64_t v = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        v = v * 10 + uint64_t(line[i] - '0');
        if (v > 0xFFFF)
            return false;
    }
    value = uint16_t(v);
    return true;
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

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
        const char* start = (*p == '+' && tokenEnd - p > 1) ? p + 1 : p;
        float v = 0.0f;
        const auto r = std::from_chars(start, tokenEnd, v);
        if (r.ec == std::errc::invalid_argument || r.ptr == start)
            return ValueLine::Ok;
        if (r.ec == std::errc::result_out_of_range || !std::isfinite(v))
            return ValueLine::Bad;
        if (values.size() >= limit)
            return ValueLine::Bad;
        values.push_back(v);
        if (r.ptr != tokenEnd)  // "1.5abc": the number counts, the rest ends the line
            return ValueLine::Ok;
        p = tokenEnd;
    }
}

}  // namespace

CNonlinearCalibration* CNonlinearCalibration::GetInstance()
{
    static std::mutex guard;
    std::lock_guard<std::mutex> lock(guard);
    static CNonlinearCalibration instance(CSystemConfig::GetInstance(), CPGNetwork::GetInstance());
    return &instance;
}

CNonlinearCalibration::CNonlinearCalibration(CSystemConfig* config, CPGNetwork* link) : m_pConfig(config), m_pLink(link)
{
}

bool CNonlinearCalibration::NonlinearCalibration(const std::string& path)
{
    if (!m_pConfig->GetBaseSetting()->OpenNetworkModel)
        return true;
    NonlinearCalibrationGrid grid;
    if (!ReadNonlinearCalibrationFile(path, grid)) {
        CKernelLog::GetInstance()->Write(
            LOG_ERROR, "CNonlinearCalibration::NonlinearCalibration ReadNonlinearCalibrationFile Failed! FilePath:%s",
            path.c_str());
        return false;
    }
    InFrameHeader header;
    header.Cmd = PG_CMD_NONLINEAR;
    header.SubCmd = kSubGrid;
    header.ParamArray[0] = grid.ColumNum;
    header.ParamArray[1] = grid.RowNum;
    header.ParamArray[2] = grid.x1;
    header.ParamArray[3] = grid.y1;
    header.ParamArray[4] = grid.x2;
    header.ParamArray[5] = grid.y2;
    std::vector<uint32_t> words;
    words.reserve(grid.values.size());
    for (float v : grid.values)
        words.push_back(std::bit_cast<uint32_t>(v));
    m_pLink->AsynSendData(header, words);
    return true;
}

bool CNonlinearCalibration::ReadNonlinearCalibrationFile(const std::string& path, NonlinearCalibrationGrid& grid)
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
        return false;
    }
    std::error_code ec;
    std::ifstream in;
    if (!std::filesystem::is_directory(path, ec))
        in.open(path, std::ios::binary);
    if (!in.is_open()) {
        log->Write(LOG_ERROR, "CNonlinearCalibration::ReadNonlinearCalibrationFile Open File Failed! FilePath:%s",
                   path.c_str());
        return false;
    }
    auto parseFailed = [&] {
        log->Write(LOG_ERROR, "CNonlinearCalibration::ReadNonlinearCalibrationFile Parse Failed! FilePath:%s",
                   path.c_str());
        return false;
    };
    struct Key {
        const char* text;
        uint16_t* field;
    };
    const Key keys[] = {{"ColumNum:", &grid.ColumNum}, {"RowNum:", &grid.RowNum}, {"x1:", &grid.x1},
                        {"y1:", &grid.y1},             {"x2:", &grid.x2},         {"y2:", &grid.y2}};
    std::string line;
    while (std::getline(in, line)) {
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
                return parseFailed();
        } else if (ReadValues(line, grid.values, MAX_GRID_VALUES) == ValueLine::Bad) {
            return parseFailed();
        }
    }
    if (grid.values.size() != size_t(grid.RowNum) * size_t(grid.ColumNum))
        return parseFailed();
    return true;
}

void CNonlinearCalibration::SendNonlinearCalibration(bool on)
{
    if (!m_pConfig->GetBaseSetting()->OpenNetworkModel)
        return;
    InFrameHeader header;
    header.Cmd = PG_CMD_NONLINEAR;
    header.SubCmd = kSubSwitch;
    // This switch reads 0xB002 as on, the reverse of most switches of the protocol.
    header.ParamArray[0] = on ? 0xB002u : 0xB003u;
    m_pLink->AsynSendData(header);
}

}  // namespace Travine
