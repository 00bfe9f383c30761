#include "DirectWriteVfs.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t kAlign = 4096;         // what direct writes need of offsets, sizes and memory
constexpr size_t kBlock = size_t(8) << 20;  // bytes gathered before they are written

struct DirectFile {
    sqlite3_file base;    // this file's methods
    sqlite3_file* real;   // the default VFS's file, in the memory after this struct
    int fd;               // written to directly; -1 when writes go the usual way
    unsigned char* block;  // kBlock bytes, aligned
    sqlite3_int64 start;  // the file offset of block[0]
    size_t used;
};

sqlite3_vfs* g_default = nullptr;

DirectFile* Of(sqlite3_file* file) { return reinterpret_cast<DirectFile*>(file); }

// From here on every write goes the usual way.
void StopDirect(DirectFile* f) {
    if (f->fd >= 0) ::close(f->fd);
    f->fd = -1;
}

// Writes what was gathered. A direct write the file system refuses is made the usual way, and so
// are all writes after it.
int Flush(DirectFile* f) {
    size_t done = 0;
    while (f->fd >= 0 && done < f->used) {
        const ssize_t n = ::pwrite(f->fd, f->block + done, f->used - done, f->start + static_cast<sqlite3_int64>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            StopDirect(f);
            break;
        }
        done += static_cast<size_t>(n);
    }
    int rc = SQLITE_OK;
    if (done < f->used)
        rc = f->real->pMethods->xWrite(f->real, f->block + done, static_cast<int>(f->used - done),
                                       f->start + static_cast<sqlite3_int64>(done));
    f->used = 0;
    return rc;
}

int Close(sqlite3_file* file) {
    DirectFile* f = Of(file);
    int rc = Flush(f);
    StopDirect(f);
    std::free(f->block);
    f->block = nullptr;
    const int closed = f->real->pMethods->xClose(f->real);
    return rc != SQLITE_OK ? rc : closed;
}

int Read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
    DirectFile* f = Of(file);
    if (const int rc = Flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xRead(f->real, data, amount, offset);
}

int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    DirectFile* f = Of(file);
    const size_t size = static_cast<size_t>(amount);
    const bool whole = amount > 0 && size <= kBlock && offset % static_cast<sqlite3_int64>(kAlign) == 0 && size % kAlign == 0;
    if (f->fd >= 0 && whole) {
        const bool continues = f->used > 0 && offset == f->start + static_cast<sqlite3_int64>(f->used) && f->used + size <= kBlock;
        if (f->used > 0 && !continues)
            if (const int rc = Flush(f); rc != SQLITE_OK) return rc;
        if (f->fd >= 0) {
            if (f->used == 0) f->start = offset;
            std::memcpy(f->block + f->used, data, size);
            f->used += size;
            return SQLITE_OK;
        }
    }
    if (const int rc = Flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xWrite(f->real, data, amount, offset);
}

int Truncate(sqlite3_file* file, sqlite3_int64 size) {
    DirectFile* f = Of(file);
    if (const int rc = Flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xTruncate(f->real, size);
}

int Sync(sqlite3_file* file, int flags) {
    DirectFile* f = Of(file);
    if (const int rc = Flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xSync(f->real, flags);
}

int FileSize(sqlite3_file* file, sqlite3_int64* size) {
    DirectFile* f = Of(file);
    if (const int rc = Flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xFileSize(f->real, size);
}

int Lock(sqlite3_file* file, int level) { return Of(file)->real->pMethods->xLock(Of(file)->real, level); }
int Unlock(sqlite3_file* file, int level) { return Of(file)->real->pMethods->xUnlock(Of(file)->real, level); }
int CheckReservedLock(sqlite3_file* file, int* out) {
    return Of(file)->real->pMethods->xCheckReservedLock(Of(file)->real, out);
}
int FileControl(sqlite3_file* file, int op, void* arg) {
    return Of(file)->real->pMethods->xFileControl(Of(file)->real, op, arg);
}
int SectorSize(sqlite3_file* file) { return Of(file)->real->pMethods->xSectorSize(Of(file)->real); }
int DeviceCharacteristics(sqlite3_file* file) {
    return Of(file)->real->pMethods->xDeviceCharacteristics(Of(file)->real);
}

// Version 1: no shared memory and no memory-mapped reads, which a file written front to back
// with no journal does not need.
const sqlite3_io_methods kMethods = {
    1, Close, Read, Write, Truncate, Sync, FileSize, Lock, Unlock, CheckReservedLock, FileControl, SectorSize,
    DeviceCharacteristics, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

size_t RealOffset() { return (sizeof(DirectFile) + 15) / 16 * 16; }

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    DirectFile* f = Of(file);
    std::memset(f, 0, sizeof(DirectFile));
    f->fd = -1;
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + RealOffset());
    const int rc = g_default->xOpen(g_default, name, f->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        f->base.pMethods = nullptr;
        return rc;
    }
    f->base.pMethods = &kMethods;
    // Only the database file itself is written directly; its journal and others go as usual.
    if (name && (flags & SQLITE_OPEN_MAIN_DB)) {
        f->block = static_cast<unsigned char*>(std::aligned_alloc(kAlign, kBlock));
        if (f->block) f->fd = ::open(name, O_WRONLY | O_DIRECT | O_CLOEXEC);
        // Without direct writes the block is not needed.
        if (f->fd < 0) {
            std::free(f->block);
            f->block = nullptr;
        }
    }
    return SQLITE_OK;
}

sqlite3_vfs* Register() {
    sqlite3_initialize();
    g_default = sqlite3_vfs_find(nullptr);
    if (!g_default) return nullptr;
    static sqlite3_vfs vfs;
    vfs = *g_default;
    vfs.pNext = nullptr;
    vfs.zName = "zr_direct_write";
    vfs.szOsFile = static_cast<int>(RealOffset()) + g_default->szOsFile;
    vfs.xOpen = Open;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? &vfs : nullptr;
}

}  // namespace

namespace DirectWriteVfs {

const char* Name() {
    static sqlite3_vfs* vfs = Register();
    return vfs ? vfs->zName : nullptr;
}

int FlushAndSync(sqlite3* db) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
        return SQLITE_MISUSE;
    // Through this VFS, Sync writes the gathered block first.
    return file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
}

}  // namespace DirectWriteVfs
