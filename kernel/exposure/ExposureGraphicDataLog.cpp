/*
 * Turns exposure records into text lines and writes them to a per-job file on a thread of its own,
 * so that disk speed does not hold up the job. Start opens the file and launches WriterFunc,
 * AppendBlock formats a block and queues it as one text, and Close lets the writer drain the queue
 * before the file is closed. The mutex guards the queue, the flags, the path and the hook. The
 * file stream has no lock: the job thread touches it only while no writer is running.
 */
#include "exposure/ExposureGraphicDataLog.h"

#include "Common/Log/KernelLog.h"
#include "exposure/PGFrame.h"
#include "foundation/FileHelpers.h"
#include "foundation/SystemConfig.h"

#include <algorithm>
#include <charconv>

namespace Travine {
namespace {

// Describes how one kind of record is printed. The label at index f belongs to word f + 1, as word
// 0 is the code, so the labels must stay in word order.
struct RecordKind {
    uint16_t code;
    const char* name;
    // A nullptr ends a shorter list; the trapezoids fill all seven places and have no end mark, so
    // a loop must also stop at 7.
    const char* fields[7];  // labels of words 1.., each with its leading comma
};

constexpr RecordKind kRecordKinds[] = {
    {PG_SUB_LINE, "LINE_PARAM", {",x1:", ",y1:", ",x2:", ",y2:", ",z:", ",dose:", nullptr}},
    {PG_SUB_ELLIPSE, "ELLIPSE_PARAM", {",centerX:", ",centerY:", ",radiusX:", ",radiusY:", ",dose:", nullptr, nullptr}},
    {PG_SUB_CIRCLE_ARC,
     "CIRCLE_ARC_PARAM",
     {",centerX:", ",centerY:", ",insideRadius:", ",outsideRadius:", ",dose:", nullptr, nullptr}},
    {PG_SUB_RECTANGLE, "RECTANGLE_PARAM", {",x1:", ",y1:", ",x2:", ",y2:", ",dose:", nullptr, nullptr}},
    {PG_SUB_X_TRAPEZOID, "X_TRAPEZOID_PARAM", {",x1:", ",y1:", ",x:", ",y:", ",x2:", ",y2:", ",dose:"}},
    {PG_SUB_Y_TRAPEZOID, "Y_TRAPEZOID_PARAM", {",x1:", ",y1:", ",x:", ",y:", ",x2:", ",y2:", ",dose:"}},
    {PG_SUB_DOT, "DOT_PARAM", {",x:", ",y:", ",dose:", nullptr, nullptr, nullptr, nullptr}},
};

void AppendDecimal(std::string& out, uint64_t v)
{
    // A 64-bit value needs at most 20 characters, sign included, so the conversion cannot run out
    // of room and its error code is not tested.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void AppendSigned(std::string& out, int64_t v)
{
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Pads to four digits, so the columns line up: 100 becomes 0064.
void AppendHexWord(std::string& out, uint16_t w)
{
    static const char kDigits[] = "0123456789ABCDEF";
    const char text[4] = {kDigits[(w >> 12) & 0xF], kDigits[(w >> 8) & 0xF], kDigits[(w >> 4) & 0xF], kDigits[w & 0xF]};
    out.append(text, 4);
}

void AppendRecordText(std::string& out, const std::vector<uint16_t>& record)
{
    if (record.empty()) {
        out += "type:EMPTY";
        return;
    }
    // A record shorter than its kind expects reads as 0 instead of past its end.
    auto word = [&](size_t i) -> uint16_t { return i < record.size() ? record[i] : 0; };
    out += "type:";
    for (const RecordKind& kind : kRecordKinds) {
        if (kind.code != record[0])
            continue;
        out += kind.name;
        for (size_t f = 0; f < 7 && kind.fields[f]; ++f) {
            out += kind.fields[f];
            AppendDecimal(out, word(f + 1));
        }
        return;
    }
    // A code outside the table still has its words listed: 7 and 9 after the code give
    // "UNKNOWN_PARAM,param1:7,param2:9".
    out += "UNKNOWN_PARAM";
    for (size_t i = 1; i < record.size(); ++i) {
        out += ",param";
        AppendDecimal(out, i);
        out += ':';
        AppendDecimal(out, record[i]);
    }
}

}  // namespace

std::string FormatExposureRecordText(const std::vector<uint16_t>& record)
{
    std::string text;
    AppendRecordText(text, record);
    return text;
}

CExposureGraphicDataLog* CExposureGraphicDataLog::GetInstance()
{
    // Built on the first call, which the language makes thread-safe, and destroyed at program
    // exit, where the destructor closes the log.
    static CExposureGraphicDataLog instance(CSystemConfig::GetInstance());
    return &instance;
}

CExposureGraphicDataLog::CExposureGraphicDataLog(CSystemConfig* config) : m_pConfig(config) {}

CExposureGraphicDataLog::~CExposureGraphicDataLog()
{
    // Destroying a std::thread that is still joinable ends the program, so the writer has to be
    // joined first.
    Close();
}

// Reads m_strFilePath without the lock, which works because Start, on this same thread, is the one
// place that writes it.
std::string CExposureGraphicDataLog::MakeFilePath(const std::string& folder)
{
    // Two jobs within one millisecond would share a name; the second waits for the next one.
    std::string path;
    do {
        const int64_t ms = NowMs();
        char millis[4];
        // Adding 1000 before the second remainder keeps the part within 0 to 999 even for a
        // negative time: -1 gives 999.
        const int part = int(((ms % 1000) + 1000) % 1000);
        millis[0] = char('0' + part / 100);
        millis[1] = char('0' + part / 10 % 10);
        millis[2] = char('0' + part % 10);
        millis[3] = '\0';
        path = folder + "/ExposureGraphicData_" + TimeText(ms, 10) + "_" + millis + ".log";
    } while (path == m_strFilePath);
    return path;
}

void CExposureGraphicDataLog::Start()
{
    // Must come first: it joins the previous writer, as assigning to a joinable std::thread would
    // end the program, and it leaves the log disabled for the early returns below.
    Close();
    if (!m_pConfig->GetBaseSetting()->ExposureGraphicDataLogEnable)
        return;
    std::string folder = GetAppDirectory() + "Log";
    std::string path;
    try {
        CreateDirectories(folder);
        path = MakeFilePath(folder);
        // Append mode keeps the content of a file that already exists, and binary mode writes line
        // ends unchanged.
        m_file.open(path, std::ios::out | std::ios::app | std::ios::binary);
    } catch (const std::exception& e) {
        CKernelLog::GetInstance()->WriteItems(LOG_ERROR, "CExposureGraphicDataLog::Start Create Folder Failed! Folder:", folder,
                                              " Error:", e.what());
        return;
    }
    if (!m_file.is_open()) {
        CKernelLog::GetInstance()->WriteItems(LOG_ERROR, "CExposureGraphicDataLog::Start Open File Failed! FilePath:", path);
        m_file.clear();
        return;
    }
    {
        // The path is published together with the enabled flag, so GetFilePath never names a file
        // that failed to open.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strFilePath = path;
        m_bEnabled = true;
        m_bStop = false;
    }
    m_writer = std::thread(&CExposureGraphicDataLog::WriterFunc, this);
}

void CExposureGraphicDataLog::AppendBlock(const std::string& source, int64_t blockIndex, int64_t firstShape,
                                          const std::vector<std::vector<uint16_t>>& records)
{
    {
        // Checked before formatting, so a disabled log costs no more than a lock. The lock is then
        // released, and the writer can go on while the text is built.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bEnabled || records.empty())
            return;
    }
    // Taken once, so the lines of a block share one time.
    const std::string clock = NowText(11).substr(11);  // "%H:%M:%S"
    std::string text;
    text.reserve(records.size() * (clock.size() + source.size() + 120));
    for (size_t i = 0; i < records.size(); ++i) {
        const std::vector<uint16_t>& record = records[i];
        text += clock;
        text += ' ';
        // The hexadecimal part stops at 8 words, enough for a code and seven fields; the text of
        // an unknown kind still lists the words beyond.
        const size_t words = std::min<size_t>(record.size(), 8);
        for (size_t w = 0; w < words; ++w) {
            if (w)
                text += ' ';
            AppendHexWord(text, record[w]);
        }
        text += ' ';
        AppendRecordText(text, record);
        text += ' ';
        text += source;
        text += " BIdx:";
        AppendSigned(text, blockIndex);
        text += " GIdx:";
        // Shapes are numbered on from the block's first: with firstShape 7 the third record gets
        // 9.
        AppendSigned(text, firstShape + int64_t(i));
        text += '\n';
    }
    bool overflow = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Tested again because the writer may have disabled the log after a write error while the
        // text was being formatted.
        if (!m_bEnabled)
            return;
        if (m_queue.size() < GRAPHIC_LOG_MAX_QUEUE) {
            m_queue.push_back(std::move(text));
            m_cond.notify_all();
        } else {
            // Pending texts are dropped, but one the writer has already taken is still written.
            // With the flag off, later blocks return at the first test, so the error is logged
            // once.
            m_queue.clear();
            m_bEnabled = false;
            overflow = true;
        }
    }
    if (overflow)
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CExposureGraphicDataLog::AppendBlock Queue Full, Disable Graphic Log!");
}

void CExposureGraphicDataLog::WriterFunc()
{
    for (;;) {
        std::string text;
        std::function<void()> hook;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The predicate covers spurious wake-ups as well as a stop set before the wait began.
            m_cond.wait(lock, [&] { return m_bStop || !m_queue.empty(); });
            // An empty queue at this point means stop was requested. Testing the queue and not the
            // flag makes the writer finish the waiting texts before it ends.
            if (m_queue.empty())
                return;
            // The text is moved out under the lock and written without it, so AppendBlock does not
            // wait for the disk.
            text = std::move(m_queue.front());
            m_queue.pop_front();
            hook = m_beforeWrite;
        }
        if (hook)
            hook();
        if (m_file.is_open()) {
            m_file.write(text.data(), std::streamsize(text.size()));
            // Flushing after each text brings a write failure to light in the test below, not many
            // blocks later.
            m_file.flush();
        }
        if (!m_file.good()) {
            std::string path;
            {
                // Disabling and emptying in one locked step keeps AppendBlock from queueing texts
                // that no writer would take.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_bEnabled = false;
                m_queue.clear();
                path = m_strFilePath;
            }
            CKernelLog::GetInstance()->WriteItems(LOG_ERROR, "CExposureGraphicDataLog::WriterFunc Write File Failed, Disable Graphic Log! FilePath:",
                                                  path);
            return;
        }
    }
}

// Does nothing harmful when no file is open or when called twice, since the thread and the file
// are tested first. The path is kept, so GetFilePath still names the last file.
void CExposureGraphicDataLog::Close()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
        m_cond.notify_all();
    }
    // Joined without holding the lock, because the writer needs it to empty the queue; holding it
    // here would deadlock.
    if (m_writer.joinable())
        m_writer.join();
    // The stream belongs to the writer until the join returns, so it is closed after that.
    if (m_file.is_open())
        m_file.close();
    // Clears an error state left by a failed write, so it does not carry over to the next job.
    m_file.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bEnabled = false;
    // Left set, the flag would make the next writer quit as soon as it found the queue empty.
    m_bStop = false;
    m_queue.clear();
}

// Can turn false in the middle of a job, after a full queue or a write error.
bool CExposureGraphicDataLog::IsEnabled() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bEnabled;
}

std::string CExposureGraphicDataLog::GetFilePath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strFilePath;
}

// The writer copies the hook along with each text, so a change applies from the next text taken.
void CExposureGraphicDataLog::SetBeforeWriteHookForTesting(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_beforeWrite = std::move(hook);
}

}  // namespace Travine
