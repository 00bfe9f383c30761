#pragma once
// The progress counters of an exposure job: files, sub fields and shapes, as shown to the user.
// Every call is one critical section of its own mutex; readers get copies.

#include <cstdint>
#include <mutex>
#include <string>

namespace Travine {

// The progress counters shown to the user.
struct ExposureProgress {
    int16_t FileNum = 0;  // layers of the start
    int16_t FileIndex = 0;  // the layer being exposed, from 0
    int16_t TXNum = 0;    // sub fields of the start's layers
    int16_t TXIndex = 0;  // current sub field of the start, from 1 (those before it are sent)
    int32_t ElementNum = 0;
    int32_t ElementIndex = -1;  // shapes answered; -1 before the first
    int16_t CurrentRow = 0;     // current sub field across the chip, from 1
    int16_t CurrentCol = 0;
    int16_t ColNum = 0;  // sub-field columns along X
    int16_t RowNum = 0;  // sub-field rows along Y
};

class CExposureProgressInfo {
public:
    // Every counter 0, ElementIndex -1.
    void Reset();
    // The counters of a layer's start as one change (ElementIndex -1): a reader never sees the
    // zeros of a Reset between two layers of a start.
    void Begin(const ExposureProgress& start);
    void SetFileNum(int16_t n);
    // The layer of the start being exposed, from 0.
    void SetFileIndex(int16_t n);
    void SetTXNum(int16_t n);
    void SetTXIndex(int16_t n);
    // Also sets ElementIndex to -1.
    void SetElementNum(int32_t n);
    void AddElementIndex(int32_t n);
    void IncElementIndex();
    // Counts above 32767 are stored as 32767.
    void SetFieldCount(int64_t cols, int64_t rows);
    void SetCurrentField(int64_t row, int64_t col);
    ExposureProgress GetProgress() const;
    // "[FileNum:1,FileIndex:0,TXNum:..,TXIndex:..,ElementNum:..,ElementIndex:..]"
    std::string GetProgressText() const;

private:
    mutable std::mutex m_mutex;
    ExposureProgress m_progress;
};

}  // namespace Travine
