#pragma once
// CExposureGraphicDataLog: one text line per exposure record sent to the pattern generator,
// so an exposure can be checked afterwards shape by shape. Each exposure job gets its own file
// <program folder>/Log/ExposureGraphicData_<YYYYmmdd_HHMMSS>_<ms>.log, and only when
// [Log] ExposureGraphicDataLogEnable is 1.
//
// The job thread formats a whole block into one text (AppendBlock) and queues it; a writer
// thread of the log writes the texts in order. The queue holds at most 256 texts: a 257th
// while the writer lags empties the queue and disables the log for the rest of the job, with
// one error line. A write error also disables it, with one error line.
//
// Start, AppendBlock and Close are called by one thread (the job thread); Close must not be
// called from the writer thread.
//
// A line: "13:14:15 A018 0064 00C8 0005 0000 0000 0000 0000 type:DOT_PARAM,x:100,y:200,dose:5
// <source text> BIdx:1 GIdx:7".

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Travine {

class CSystemConfig;

constexpr size_t GRAPHIC_LOG_MAX_QUEUE = 256;

// The record text of one exposure record: "type:EMPTY" for no words, else "type:<KIND>" and
// the kind's fields ("UNKNOWN_PARAM" lists every word after the first). Missing words are 0.
std::string FormatExposureRecordText(const std::vector<uint16_t>& record);

class CExposureGraphicDataLog {
public:
    // The process-wide log over the process-wide settings.
    static CExposureGraphicDataLog* GetInstance();

    // A log over the given settings (tests); they must outlive it.
    explicit CExposureGraphicDataLog(CSystemConfig* config);
    ~CExposureGraphicDataLog();  // Close
    CExposureGraphicDataLog(const CExposureGraphicDataLog&) = delete;
    CExposureGraphicDataLog& operator=(const CExposureGraphicDataLog&) = delete;

    // Closes any open file; with the setting on, opens a new file and starts the writer. A Log
    // folder or file that cannot be made leaves the log disabled, with an error line.
    void Start();
    // Formats the block (records of up to 20 words; block number and first shape number
    // counted from 1) and queues it. Nothing while disabled or for an empty block.
    void AppendBlock(const std::string& source, int64_t blockIndex, int64_t firstShape,
                     const std::vector<std::vector<uint16_t>>& records);
    // Writes what is queued, ends the writer, closes the file and disables the log.
    void Close();

    bool IsEnabled() const;
    // The file of the current (or last) job; empty before the first Start that opened one.
    std::string GetFilePath() const;

    // Tests only: runs on the writer thread before each text is written.
    void SetBeforeWriteHookForTesting(std::function<void()> hook);

private:
    void WriterFunc();
    std::string MakeFilePath(const std::string& folder);

    CSystemConfig* m_pConfig;
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<std::string> m_queue;
    bool m_bEnabled = false;
    bool m_bStop = false;
    std::thread m_writer;
    std::ofstream m_file;
    std::string m_strFilePath;
    std::function<void()> m_beforeWrite;
};

}  // namespace Travine
