#pragma once
// Output files of the writers and exports: written under a temporary name in the target's
// folder and renamed over the final name only when complete, so a failed or abandoned write
// leaves nothing (and no older file is touched) under the final name.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace Travine {

class COutputFile {
public:
    COutputFile() = default;
    ~COutputFile();  // discards an uncommitted file
    COutputFile(const COutputFile&) = delete;
    COutputFile& operator=(const COutputFile&) = delete;

    // Creates an empty temporary file beside finalPath. False when the folder does not exist
    // or is not writable.
    bool Open(const std::string& finalPath);
    bool IsOpen() const { return m_pFile != nullptr; }

    // Buffered writes; a failure is remembered and reported by IsGood and Commit.
    void Write(const void* data, size_t size);
    // Positions the output (bytes from the start). False when positioning fails.
    bool Seek(uint64_t offset);
    uint64_t Tell();
    bool IsGood() const { return IsOpen() && !m_bFailed; }
    // Marks the output as failed, so Commit discards it.
    void MarkFailed() { m_bFailed = true; }

    // Flushes, closes and renames the file to its final name. False, with the temporary file
    // removed, when any write, the close or the rename failed.
    bool Commit();
    // Closes and removes the temporary file.
    void Discard();

    const std::string& GetFinalPath() const { return m_strFinalPath; }

private:
    void FlushBuffer();

    std::FILE* m_pFile = nullptr;
    std::vector<uint8_t> m_buffer;  // small writes are gathered here
    size_t m_uiBuffered = 0;
    std::string m_strFinalPath;
    std::string m_strTempPath;
    bool m_bFailed = false;
};

}  // namespace Travine
