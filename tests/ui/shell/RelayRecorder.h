/*
 * Collects listener callbacks into a mutex-guarded list that a test can wait on and read back.
 * Each callback override turns its arguments into one string and passes it to note(), which adds
 * the recorder's name and the current thread and appends the entry to the Journal. Appending wakes
 * threads blocked in the wait methods. Recorders sharing a Journal get one common order, the order
 * in which their add() calls took its mutex.
 */
#pragma once
// A listener of every kind the event relay serves that notes each call, its text and the thread
// it came on, in one journal that several recorders may share (to see the order of delivery).

#include "exposure/ExposureControl.h"
#include "exposure/ScanFieldAdjust.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relaytest {

struct Call {
    std::string who;   // the recorder's name
    std::string what;  // the callback
    // Empty for callbacks that carry no arguments.
    std::string text;  // its text or values
    std::thread::id thread;
};

// The recorders' names, in the order of the calls.
inline std::vector<std::string> Whos(const std::vector<Call>& calls) {
    std::vector<std::string> out;
    for (const Call& c : calls) out.push_back(c.who);
    return out;
}

class Journal {
public:
    void add(Call call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(std::move(call));
        // Waiters may be looking for different calls, so all of them wake and recheck their own
        // condition.
        m_cond.notify_all();
    }
    // Returns a copy, so the caller can walk it without the lock while other threads go on adding.
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // Later waits count only calls added after this, since they search the list as it stands.
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
    }
    // Calls of that recorder and callback (either may be empty: any).
    std::vector<Call> of(const std::string& who, const std::string& what) const {
        std::vector<Call> out;
        // calls() takes the lock itself, so this method must not hold it: std::mutex is not
        // recursive.
        for (const Call& c : calls())
            if ((who.empty() || c.who == who) && (what.empty() || c.what == what)) out.push_back(c);
        return out;
    }
    // Waits until a call with that recorder, callback and text has come.
    bool waitFor(const std::string& who, const std::string& what, const std::string& text, int ms = 20000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition is tested before sleeping, so a call already recorded returns true at
        // once; on timeout the result is one last test. Unlike in of(), an empty string here
        // matches only an empty field.
        return m_cond.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            return std::any_of(m_calls.begin(), m_calls.end(),
                               [&](const Call& c) { return c.who == who && c.what == what && c.text == text; });
        });
    }
    // Waits for at least n matching calls, so extra ones do not fail it and n = 0 returns true
    // immediately.
    bool waitForCount(const std::string& who, const std::string& what, size_t n, int ms = 20000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            return size_t(std::count_if(m_calls.begin(), m_calls.end(),
                                        [&](const Call& c) { return c.who == who && c.what == what; })) >= n;
        });
    }

private:
    // Mutable so that the const calls() can lock it.
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<Call> m_calls;
};

class Recorder : public Travine::ITravineExposureUIEvent,
                 public Travine::ITravineScanFieldAdjustUIEvent,
                 public Travine::ITravineArbtraExposureUIEvent {
public:
    Recorder(std::string name, std::shared_ptr<Journal> journal) : m_name(std::move(name)), m_journal(std::move(journal)) {}

    void ExposureUIParamUpdateEvent() override { note("ExposureUIParamUpdateEvent"); }
    void TRV2EDFOverEvent() override { note("TRV2EDFOverEvent"); }
    void ExposureTipEvent(const std::string& tip) override { note("ExposureTipEvent", tip); }
    void ExposureProgressEvent(int16_t fileNum, int16_t fileIndex, int16_t txNum, int16_t txIndex, int32_t elementNum,
                               int32_t elementIndex, int16_t colNum, int16_t rowNum, int16_t currentRow,
                               int16_t currentCol) override {
        note("ExposureProgressEvent", Join({fileNum, fileIndex, txNum, txIndex, elementNum, elementIndex, colNum,
                                            rowNum, currentRow, currentCol}));
    }
    void ExposureFieldChangeEvent(int a, int b, int c, int d) override {
        note("ExposureFieldChangeEvent", Join({a, b, c, d}));
    }
    void EDFExportMsgEvent(const std::string& progress, const std::string& sub, const std::string& subFlag,
                           bool allStatistics, int percent, int current, int maximum) override {
        // For example "a", "b", "c", true, 50, 5, 10 is recorded as "a|b|c|1,50,5,10".
        note("EDFExportMsgEvent", progress + "|" + sub + "|" + subFlag + "|" +
                                      Join({int64_t(allStatistics), percent, current, maximum}));
    }
    void UpdateScanFieldAdjustParamEvent(const std::string& text) override {
        note("UpdateScanFieldAdjustParamEvent", text);
    }
    void UpdateBeamParkPositionEvent() override { note("UpdateBeamParkPositionEvent"); }
    void ArbtraExposureOverEvent(bool succeed, int currentFrame) override {
        note("ArbtraExposureOverEvent", Join({int64_t(succeed), currentFrame}));
    }

    const std::string& name() const { return m_name; }

protected:
    // Every callback passes through here on the thread that delivered it, so a subclass can
    // override this one method to act during any delivery.
    virtual void note(const std::string& what, const std::string& text = {}) {
        m_journal->add({m_name, what, text, std::this_thread::get_id()});
    }

private:
    static std::string Join(std::initializer_list<int64_t> values) {
        std::string s;
        // The comma is added once s has content: {3, -1, 0} gives "3", "3,-1", then "3,-1,0".
        for (int64_t v : values) s += (s.empty() ? "" : ",") + std::to_string(v);
        return s;
    }

    std::string m_name;
    // Must not be null, as note() uses it unchecked; shared ownership keeps the journal alive as
    // long as a recorder holds it.
    std::shared_ptr<Journal> m_journal;
};

}  // namespace relaytest
