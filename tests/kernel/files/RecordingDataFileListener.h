#pragma once
// The data-file worker's listener as the tests record it (one text per answer, in order), and
// the small file builders the worker's and the facades' tests share.

#include "kernel/files/FilesTestHelpers.h"

#include "files/DataFileMgr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace filestest {

struct RecordingListener : Travine::ITravineDataFileEvent {
    void Add(std::string text)
    {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(std::move(text));
            hook = std::move(onEvent);
            onEvent = nullptr;
        }
        cv.notify_all();
        if (hook)
            hook();
    }
    void LoadTRV(uint32_t id, uint32_t cell, const std::string& name, bool ok) override
    {
        Add("LoadTRV " + std::to_string(id) + " " + std::to_string(cell) + " [" + name + "] " + std::to_string(ok));
    }
    void SaveTRV(uint32_t id, bool ok) override { Add("SaveTRV " + std::to_string(id) + " " + std::to_string(ok)); }
    void LoadCif(uint32_t id, bool ok) override { Add("LoadCif " + std::to_string(id) + " " + std::to_string(ok)); }
    void LoadGDS(uint32_t id, bool ok) override { Add("LoadGDS " + std::to_string(id) + " " + std::to_string(ok)); }
    void EDF2CIF(bool ok) override { Add("EDF2CIF " + std::to_string(ok)); }
    void EDF2GDS(bool ok) override { Add("EDF2GDS " + std::to_string(ok)); }
    void ImportResult(bool ok) override { Add("ImportResult " + std::to_string(ok)); }
    void BMPFileImportResult(uint32_t id, uint32_t cell, bool ok) override
    {
        Add("BMP " + std::to_string(id) + " " + std::to_string(cell) + " " + std::to_string(ok));
    }

    // Waits (bounded) until count events arrived; returns them.
    std::vector<std::string> WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return events.size() >= count; }))
            ADD_FAILURE() << "waited 20 s for " << count << " data-file events, got " << events.size();
        return events;
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::function<void()> onEvent;  // run once, after the next event is recorded
};

inline void PutFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A 24-bit BMP file from a mask ('#' black).
inline std::string Bmp(const std::vector<std::string>& mask)
{
    return MakeBmp(static_cast<int>(mask[0].size()), static_cast<int>(mask.size()), [&](int r, int c) {
        return mask[r][c] == '#' ? Rgb{0, 0, 0} : Rgb{255, 255, 255};
    });
}

}  // namespace filestest
