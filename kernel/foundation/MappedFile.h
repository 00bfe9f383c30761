#pragma once
// A regular file mapped read-only into memory, for readers that make one pass over the bytes and
// hand ranges of them to worker threads without copying. The bytes stay valid until Close or
// destruction; the caller must not keep pointers into them beyond that. The file is not locked
// and not copied: bytes another program changes meanwhile may be seen changed. When another
// program cuts the file short meanwhile, the bytes past its new end read as zeros (a handler of
// SIGBUS, put in place at the first Open, maps a page of zeros where the file's page was) and
// WasCut tells the reader that what it read is not the file.

#include <cstdint>
#include <string>

namespace Travine {

class CMappedFile {
public:
    enum class Result {
        Mapped,      // the file's bytes are available (an empty file maps to no bytes)
        OpenFailed,  // the file could not be opened; Errno() tells why
        ReadFailed,  // opened, but not a regular file (EISDIR, ENODEV) or not mappable; Errno() tells why
    };

    CMappedFile() = default;
    ~CMappedFile() { Close(); }
    CMappedFile(const CMappedFile&) = delete;
    CMappedFile& operator=(const CMappedFile&) = delete;

    // Maps the whole file, closing what was mapped before.
    Result Open(const std::string& path);
    void Close();

    const uint8_t* GetData() const { return m_pData; }
    uint64_t GetSize() const { return m_ullSize; }
    int Errno() const { return m_iErrno; }
    // Whether another program cut the file short since it was mapped: bytes of the mapping were
    // read past the new end (they read as zeros), or the file is now shorter than the mapping.
    bool WasCut() const;

    // Tells the system that the bytes in [data, data + size) will not be read again, so their
    // pages need not stay resident (whole pages inside the range only). Reading them again later
    // is still allowed.
    void Release(const uint8_t* data, uint64_t size) const;

private:
    const uint8_t* m_pData = nullptr;
    uint64_t m_ullSize = 0;
    int m_iErrno = 0;
    int m_iGuard = -1;  // the entry that stands for the mapping in the SIGBUS handler's table
    int m_iFd = -1;     // the mapped file, open while mapped
};

}  // namespace Travine
