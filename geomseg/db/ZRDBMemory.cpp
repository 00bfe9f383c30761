#include "ZRDBMemory.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "DirectWriteVfs.h"
#include "ProcessHeap.h"
#include "ReplacedFiles.h"
#include "ZRDBUtils.h"

namespace {
int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
// Bytes of a save copied between two requests to start writing them to the disk.
constexpr int64_t kSaveStepBytes = 16 << 20;
// A save of at most this many bytes goes through the page cache, a larger one in direct writes
// past it (see SaveToDisk).
std::atomic<int64_t> g_bufferedSaveBytes{int64_t{64} << 20};
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;

int64_t PragmaInt(sqlite3* db, const std::string& sql) {
    std::string text;
    int64_t value = -1;
    return ZRDBUtils::QueryScalar(db, sql, text) == 0 && ParseInt64(text, value) ? value : -1;
}

}  // namespace

namespace {
std::atomic<size_t> g_pagesHeld{0};
std::atomic<uint64_t> g_writesShortOfRoom{0};

// The VFS of every database made here: the default one, but the writes (and the files made)
// that find no room on their disk, SQLITE_FULL or an I/O error whose errno says so (a file-size
// limit gives EFBIG), are counted. Registered once, never unregistered.
struct RoomFile {
    sqlite3_file base;  // our methods
    // the default VFS's file follows
    sqlite3_file* Inner() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

sqlite3_vfs* g_defaultVfs = nullptr;

RoomFile* Room(sqlite3_file* f) { return reinterpret_cast<RoomFile*>(f); }

bool IsNoRoom(int error) { return error == ENOSPC || error == EFBIG || error == EDQUOT; }

int Counted(sqlite3_file* inner, int rc) {
    if (rc == SQLITE_OK) return rc;
    int lastErrno = 0;
    if (rc == SQLITE_FULL ||
        ((rc & 0xff) == SQLITE_IOERR && inner->pMethods->xFileControl(inner, SQLITE_FCNTL_LAST_ERRNO, &lastErrno) == SQLITE_OK &&
         IsNoRoom(lastErrno)))
        ++g_writesShortOfRoom;
    return rc;
}

int RoomClose(sqlite3_file* f) { return Room(f)->Inner()->pMethods->xClose(Room(f)->Inner()); }
int RoomRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
    return Room(f)->Inner()->pMethods->xRead(Room(f)->Inner(), b, n, o);
}
int RoomWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    sqlite3_file* inner = Room(f)->Inner();
    return Counted(inner, inner->pMethods->xWrite(inner, b, n, o));
}
int RoomTruncate(sqlite3_file* f, sqlite3_int64 size) {
    sqlite3_file* inner = Room(f)->Inner();
    return Counted(inner, inner->pMethods->xTruncate(inner, size));
}
int RoomSync(sqlite3_file* f, int flags) {
    sqlite3_file* inner = Room(f)->Inner();
    return Counted(inner, inner->pMethods->xSync(inner, flags));
}
int RoomFileSize(sqlite3_file* f, sqlite3_int64* size) {
    return Room(f)->Inner()->pMethods->xFileSize(Room(f)->Inner(), size);
}
int RoomLock(sqlite3_file* f, int level) { return Room(f)->Inner()->pMethods->xLock(Room(f)->Inner(), level); }
int RoomUnlock(sqlite3_file* f, int level) { return Room(f)->Inner()->pMethods->xUnlock(Room(f)->Inner(), level); }
int RoomCheckReservedLock(sqlite3_file* f, int* out) {
    return Room(f)->Inner()->pMethods->xCheckReservedLock(Room(f)->Inner(), out);
}
int RoomFileControl(sqlite3_file* f, int op, void* arg) {
    return Room(f)->Inner()->pMethods->xFileControl(Room(f)->Inner(), op, arg);
}
int RoomSectorSize(sqlite3_file* f) { return Room(f)->Inner()->pMethods->xSectorSize(Room(f)->Inner()); }
int RoomDeviceCharacteristics(sqlite3_file* f) {
    return Room(f)->Inner()->pMethods->xDeviceCharacteristics(Room(f)->Inner());
}

// Version 1: no shared memory (a private database has no WAL) and no memory-mapped pages.
const sqlite3_io_methods kRoomMethods = {
    1, RoomClose, RoomRead, RoomWrite, RoomTruncate, RoomSync, RoomFileSize, RoomLock, RoomUnlock,
    RoomCheckReservedLock, RoomFileControl, RoomSectorSize, RoomDeviceCharacteristics,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

int RoomOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    sqlite3_file* inner = Room(f)->Inner();
    inner->pMethods = nullptr;
    errno = 0;
    const int rc = g_defaultVfs->xOpen(g_defaultVfs, name, inner, flags, outFlags);
    if (rc != SQLITE_OK && IsNoRoom(errno)) ++g_writesShortOfRoom;
    // SQLite closes a file whose methods are set, also after a failed open.
    f->pMethods = inner->pMethods ? &kRoomMethods : nullptr;
    return rc;
}
int RoomDelete(sqlite3_vfs*, const char* name, int syncDir) { return g_defaultVfs->xDelete(g_defaultVfs, name, syncDir); }
int RoomAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
    return g_defaultVfs->xAccess(g_defaultVfs, name, flags, out);
}
int RoomFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return g_defaultVfs->xFullPathname(g_defaultVfs, name, n, out);
}
void* RoomDlOpen(sqlite3_vfs*, const char* name) { return g_defaultVfs->xDlOpen(g_defaultVfs, name); }
void RoomDlError(sqlite3_vfs*, int n, char* out) { g_defaultVfs->xDlError(g_defaultVfs, n, out); }
void (*RoomDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return g_defaultVfs->xDlSym(g_defaultVfs, handle, symbol);
}
void RoomDlClose(sqlite3_vfs*, void* handle) { g_defaultVfs->xDlClose(g_defaultVfs, handle); }
int RoomRandomness(sqlite3_vfs*, int n, char* out) { return g_defaultVfs->xRandomness(g_defaultVfs, n, out); }
int RoomSleep(sqlite3_vfs*, int us) { return g_defaultVfs->xSleep(g_defaultVfs, us); }
int RoomCurrentTime(sqlite3_vfs*, double* out) { return g_defaultVfs->xCurrentTime(g_defaultVfs, out); }
int RoomGetLastError(sqlite3_vfs*, int n, char* out) {
    return g_defaultVfs->xGetLastError ? g_defaultVfs->xGetLastError(g_defaultVfs, n, out) : 0;
}

// The VFS's name, or nullptr (the default VFS) when it could not be registered.
const char* RoomVfsName() {
    static const char* const name = []() -> const char* {
        static sqlite3_vfs vfs{};
        if (sqlite3_initialize() != SQLITE_OK || !(g_defaultVfs = sqlite3_vfs_find(nullptr))) return nullptr;
        vfs.iVersion = 1;
        vfs.szOsFile = static_cast<int>(sizeof(RoomFile)) + g_defaultVfs->szOsFile;
        vfs.mxPathname = g_defaultVfs->mxPathname;
        vfs.zName = "zrdb-room";
        vfs.xOpen = RoomOpen;
        vfs.xDelete = RoomDelete;
        vfs.xAccess = RoomAccess;
        vfs.xFullPathname = RoomFullPathname;
        vfs.xDlOpen = RoomDlOpen;
        vfs.xDlError = RoomDlError;
        vfs.xDlSym = RoomDlSym;
        vfs.xDlClose = RoomDlClose;
        vfs.xRandomness = RoomRandomness;
        vfs.xSleep = RoomSleep;
        vfs.xCurrentTime = RoomCurrentTime;
        vfs.xGetLastError = RoomGetLastError;
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
    }();
    return name;
}
}  // namespace

uint64_t ZRDBMemory::WritesShortOfRoom() { return g_writesShortOfRoom; }

std::string ZRDBMemory::TemporaryFolder() {
    // SQLite's own order (its unix VFS): the folder set through sqlite3_temp_directory, then
    // SQLITE_TMPDIR, TMPDIR and the usual folders, the first that is a folder it may write in.
    const char* const candidates[] = {sqlite3_temp_directory, std::getenv("SQLITE_TMPDIR"), std::getenv("TMPDIR"),
                                      "/var/tmp", "/usr/tmp", "/tmp"};
    for (const char* folder : candidates) {
        struct stat st;
        if (folder && *folder && ::stat(folder, &st) == 0 && S_ISDIR(st.st_mode) && ::access(folder, W_OK | X_OK) == 0)
            return folder;
    }
    return ".";
}

namespace {
thread_local ZRDBMemory::SaveFailure t_saveFailure;

void NoteSaveFailure(sqlite3* connection, int rc) {
    ZRDBMemory::SaveFailure failure;
    failure.sqliteCode = connection && rc != SQLITE_OK ? sqlite3_extended_errcode(connection) : rc;
    if (failure.sqliteCode == SQLITE_OK) failure.sqliteCode = rc;
    failure.systemError = connection ? sqlite3_system_errno(connection) : 0;
    failure.text = connection && sqlite3_errcode(connection) != SQLITE_OK ? sqlite3_errmsg(connection) : sqlite3_errstr(rc);
    t_saveFailure = failure;
}
}  // namespace

bool ZRDBMemory::SaveFailure::NoRoom() const {
    return (sqliteCode & 0xff) == SQLITE_FULL || systemError == ENOSPC || systemError == EDQUOT || systemError == EFBIG;
}

ZRDBMemory::SaveFailure ZRDBMemory::LastSaveFailure() { return t_saveFailure; }

void ZRDBMemory::SetPagesHeld(size_t bytes) { g_pagesHeld = bytes; }

void ZRDBMemory::SetBufferedSaveBytes(int64_t bytes) { g_bufferedSaveBytes = bytes; }

size_t ZRDBMemory::PagesHeld() { return g_pagesHeld; }

void ZRDBMemory::OpenMemory() {
    // An empty name is SQLite's private temporary database: its pages stay in the cache until
    // the cache is full, and only then is the file made and written (see the header).
    int rc = sqlite3_open_v2(pagesHeld > 0 ? "" : ":memory:", &db, kOpenFlags, RoomVfsName());
    if (rc != SQLITE_OK) {
        sqlite3_close(db);
        db = nullptr;
        throw rc;
    }
    // Pages that a drop or delete frees are not zeroed: zeroing them would first copy each one
    // into the rollback journal (in memory, or in a temporary file), so dropping a table would
    // briefly double its size. Deleted rows are still cleared from the pages that stay in use.
    ZRDBUtils::Exec(db, "PRAGMA secure_delete = FAST;");
}

namespace {
// A database of ZRDBMemory::kNewPageSize pages that holds only the spatial metadata
// ZRDBUtils::LoadSpatialite gives a new database, made once per process and copied into every
// new empty database instead of making the metadata again (SpatiaLite's InitSpatialMetaData
// takes milliseconds). Its history rows keep the time the template was made. Null when it could
// not be made (each database then makes its own). Kept open, with its SpatiaLite cache, for the
// process: copies read it on any thread.
sqlite3* MetadataTemplate() {
    static sqlite3* const made = [] {
        sqlite3* t = nullptr;
        void* cache = nullptr;
        if (sqlite3_open_v2(":memory:", &t, kOpenFlags, nullptr) == SQLITE_OK &&
            ZRDBUtils::Exec(t, "PRAGMA page_size = " + std::to_string(ZRDBMemory::kNewPageSize) + ";") == SQLITE_OK &&
            ZRDBUtils::LoadSpatialite(t, cache) == 0 && PragmaInt(t, "PRAGMA page_size;") == ZRDBMemory::kNewPageSize)
            return t;
        ZRLOG(2, "ZRDBMemory::LoadSpatialite: no template of the spatial metadata, each new database makes its own");
        sqlite3_close(t);
        ZRDBUtils::ReleaseSpatialite(cache);
        return static_cast<sqlite3*>(nullptr);
    }();
    return made;
}
}  // namespace

void ZRDBMemory::LoadSpatialite() {
    // A new database (no pages yet) of the template's page size starts as a copy of it.
    sqlite3* metadata = PragmaInt(db, "PRAGMA page_count;") == 0 && PragmaInt(db, "PRAGMA page_size;") == kNewPageSize
                            ? MetadataTemplate()
                            : nullptr;
    int32_t code = ZRDBUtils::LoadSpatialite(db, spatialiteCache, metadata);
    if (code != 0) {
        sqlite3_close(db);
        ZRDBUtils::ReleaseSpatialite(spatialiteCache);
        db = nullptr;
        spatialiteCache = nullptr;
        throw code;
    }
}

void ZRDBMemory::BoundCache() {
    if (pagesHeld == 0) return;
    const int rc =
        ZRDBUtils::Exec(db, "PRAGMA cache_size = -" + std::to_string(std::max<size_t>(pagesHeld >> 10, 1)) + ";");
    if (rc == SQLITE_OK) return;
    sqlite3_close(db);
    ZRDBUtils::ReleaseSpatialite(spatialiteCache);
    db = nullptr;
    spatialiteCache = nullptr;
    throw rc;
}

ZRDBMemory::ZRDBMemory(Unbound) : pagesHeld(g_pagesHeld) {
    OpenMemory();
    ZRDBUtils::Exec(db, "PRAGMA page_size = " + std::to_string(kNewPageSize) + ";");
    // SpatiaLite's functions only: its metadata tables, triggers and views (setting them up took
    // a few milliseconds on every new database) serve shape tables with a registered geometry
    // column, which a private database does not make, and SQLite parses the whole schema again
    // after every ALTER TABLE a conversion makes.
    spatialiteCache = ZRDBUtils::InitSpatialite(db);
    if (!spatialiteCache) {
        sqlite3_close(db);
        db = nullptr;
        ZRLOG(3, "spatialite_alloc_connection failed");
        throw static_cast<int32_t>(ZRErrLoadSpatialite);
    }
    BoundCache();
}

bool ZRDBMemory::DropTables(const std::vector<std::string>& tables) {
    std::lock_guard<std::recursive_mutex> lock(statementMutex);
    if (tables.empty()) return true;
    std::string sql = "SAVEPOINT zr_drop_tables;";
    for (const std::string& t : tables) sql += "DROP TABLE IF EXISTS " + QuoteIdent(t) + ";";
    sql += "RELEASE zr_drop_tables;";
    if (ZRDBUtils::Exec(db, sql) != SQLITE_OK) {
        ZRLOG(3, std::string("ZRDBMemory::DropTables failed: ") + sqlite3_errmsg(db));
        ZRDBUtils::Exec(db, "ROLLBACK TO zr_drop_tables; RELEASE zr_drop_tables;");
        return false;
    }
    return true;
}

bool ZRDBMemory::KeepBlank() {
    std::lock_guard<std::recursive_mutex> lock(statementMutex);
    if (!path.empty() || !db) return false;
    // A copy in memory takes the page size of the database only while it has no pages.
    sqlite3* copy = nullptr;
    const int64_t pageSize = PragmaInt(db, "PRAGMA page_size;");
    const bool made = sqlite3_open_v2(":memory:", &copy, kOpenFlags, nullptr) == SQLITE_OK && pageSize > 0 &&
                      ZRDBUtils::Exec(copy, "PRAGMA page_size = " + std::to_string(pageSize) + ";") == SQLITE_OK &&
                      ZRDBUtils::Backup(db, copy) && PragmaInt(copy, "PRAGMA page_size;") == pageSize;
    if (!made) {
        sqlite3_close(copy);
        return false;
    }
    sqlite3_close(blank);
    blank = copy;
    return true;
}

int64_t ZRDBMemory::PageCount() {
    std::lock_guard<std::recursive_mutex> lock(statementMutex);
    return db ? PragmaInt(db, "PRAGMA page_count;") : -1;
}

bool ZRDBMemory::ReturnToBlank() {
    std::lock_guard<std::recursive_mutex> lock(statementMutex);
    // A copy that fails on the way is rolled back whole: the database stays as it was.
    return path.empty() && db && blank && ZRDBUtils::Backup(blank, db);
}

ZRDBMemory::ZRDBMemory(const std::string& p) : path(p), pagesHeld(g_pagesHeld) {
    OpenMemory();
    sqlite3* disk = nullptr;
    // A missing file is not made here: only a save makes it, so a database that was never
    // saved leaves no empty file that would show as an empty project.
    std::error_code missing;
    const bool onDisk = std::filesystem::exists(path, missing) || missing;
    int rc = onDisk ? sqlite3_open_v2(path.c_str(), &disk, kOpenFlags & ~SQLITE_OPEN_CREATE, nullptr) : SQLITE_OK;
    if (!onDisk) {
        // Its folder must be there to take the file when it is saved.
        const std::filesystem::path folder = std::filesystem::path(path).parent_path();
        if (!folder.empty() && !std::filesystem::is_directory(folder, missing)) rc = SQLITE_CANTOPEN;
        ZRDBUtils::Exec(db, "PRAGMA page_size = " + std::to_string(kNewPageSize) + ";");
    }
    if (onDisk && rc == SQLITE_OK) {
        sqlite3_busy_timeout(disk, 0);
        // A file that is not a database, or is locked, fails here rather than being replaced
        // by an empty copy that a later save would write over it. The probe reads the file's
        // header only: a statement that names a table, or asks for the page count, has SQLite
        // parse the file's whole schema first (some 85 ms for a file of 400 main fields' cut),
        // and the copy parses its own again. A schema that cannot be parsed fails the copy's.
        sqlite3_stmt* probe = nullptr;
        rc = sqlite3_prepare_v2(disk, "PRAGMA schema_version;", -1, &probe, nullptr);
        if (rc == SQLITE_OK) {
            int step = sqlite3_step(probe);
            rc = step == SQLITE_ROW ? SQLITE_OK : sqlite3_errcode(disk);
        }
        sqlite3_finalize(probe);
        // The in-memory copy takes the page size of the file it is loaded from (read from its
        // header by the probe); a new or empty file gets large pages (fewer page headers and
        // less unused space at page ends).
        const int64_t filePageSize = rc == SQLITE_OK ? PragmaInt(disk, "PRAGMA page_size;") : -1;
        std::error_code sizeError;
        const uintmax_t bytes = std::filesystem::file_size(path, sizeError);
        const int64_t pages = filePageSize <= 0 ? -1 : sizeError ? 1 : static_cast<int64_t>(bytes / static_cast<uintmax_t>(filePageSize));
        const int64_t pageSize = pages > 0 ? filePageSize : kNewPageSize;
        if (pageSize > 0)
            ZRDBUtils::Exec(db, "PRAGMA page_size = " + std::to_string(pageSize) + ";");
        if (rc == SQLITE_OK && pages > 0 && !ZRDBUtils::Backup(disk, db)) {
            ZRLOG(3, "Copy disk -> memory failed");
            rc = SQLITE_ERROR;
        }
    }
    sqlite3_close(disk);
    if (rc != SQLITE_OK) {
        sqlite3_close(db);
        db = nullptr;
        throw rc == 0 ? SQLITE_ERROR : rc;
    }
    LoadSpatialite();
    BoundCache();
}

ZRDBMemory::~ZRDBMemory() {
    sqlite3_close(blank);
    if (db) sqlite3_close_v2(db);
    ZRDBUtils::ReleaseSpatialite(spatialiteCache);
}

namespace {
// Flushes a folder's entries to the disk; false when it cannot be opened or the flush fails.
bool SyncFolder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}
}  // namespace

bool ZRDBMemory::SaveToDisk(ZRDBMemoryTimings* timings) {
    const std::filesystem::path target(path);
    const std::string temp = path + ".saving-" + std::to_string(::getpid());
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    int64_t t0 = NowUs();
    sqlite3* disk = nullptr;
    // The pages of a large database go out in large direct writes (see DirectWriteVfs): written
    // back from the page cache, a save of 2.4 GB took up to twice as long. A small one goes
    // through the cache, which takes it at once, and the flush below writes it in one go: that
    // took two thirds of the time direct writes took (a database of 31 MB, 142 -> 92 ms).
    int64_t bytes = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(statementMutex);
        const int64_t pages = PragmaInt(db, "PRAGMA page_count;"), pageSize = PragmaInt(db, "PRAGMA page_size;");
        if (pages >= 0 && pageSize > 0) bytes = pages * pageSize;
    }
    const bool buffered = bytes >= 0 && bytes <= g_bufferedSaveBytes.load();
    int rc = sqlite3_open_v2(temp.c_str(), &disk, kOpenFlags, buffered ? nullptr : DirectWriteVfs::Name());
    // The temporary file is nobody's live database: it needs no journal, no locks taken and
    // given back page by page, and no flush per commit. It becomes the file only once it is
    // complete and flushed as a whole below; until then the old file stays as it was.
    if (rc == SQLITE_OK)
        rc = ZRDBUtils::Exec(disk, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA locking_mode = EXCLUSIVE;");
    if (timings) timings->open = NowUs() - t0;
    if (rc != SQLITE_OK) {
        NoteSaveFailure(disk, rc);
        sqlite3_close(disk);
        std::filesystem::remove(temp, ec);
        ZRLOG(3, "SaveToDisk: cannot create " + temp + " rc=" + std::to_string(rc));
        return false;
    }
    int64_t t1 = NowUs();
    bool copied;
    {
        // The copy goes out in steps, and after each one the disk is asked to start writing
        // what the step added and did not write directly (where the file system takes no direct
        // writes), so that the flush below finds little left to write. A small page cache makes
        // SQLite hand the pages to the file as it goes.
        ZRDBUtils::Exec(disk, "PRAGMA cache_size = -1024;");
        const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
        off_t started = 0;
        auto startWriting = [&] {
            struct stat st;
            if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= started) return;
            ::sync_file_range(fd, started, st.st_size - started, SYNC_FILE_RANGE_WRITE);
            started = st.st_size;
        };
        std::lock_guard<std::recursive_mutex> lock(statementMutex);
        const int64_t pageSize = PragmaInt(db, "PRAGMA page_size;");
        const int pagesPerStep = static_cast<int>(kSaveStepBytes / std::max<int64_t>(pageSize, 512));
        copied = ZRDBUtils::Backup(db, disk, pagesPerStep, startWriting);
        if (fd >= 0) ::close(fd);
    }
    if (timings) timings->copy = NowUs() - t1;
    int64_t t2 = NowUs();
    // Every step is checked before the rename: the last gathered block is written and the file
    // synced while the connection is still open (a failure at close would go unseen), and only a
    // complete file replaces the old one.
    const int flushed = copied ? DirectWriteVfs::FlushAndSync(disk) : SQLITE_OK;
    if (!copied)
        NoteSaveFailure(disk, sqlite3_errcode(disk) != SQLITE_OK ? sqlite3_errcode(disk) : SQLITE_ERROR);
    else if (flushed != SQLITE_OK)
        NoteSaveFailure(disk, flushed);
    const int closing = sqlite3_close(disk);
    const bool closed = closing == SQLITE_OK;
    if (copied && flushed == SQLITE_OK && !closed) NoteSaveFailure(nullptr, closing);
    if (timings) timings->close = NowUs() - t2;
    if (!copied || flushed != SQLITE_OK || !closed) {
        ZRLOG(3, "Copy memory -> disk failed: " + path + (flushed != SQLITE_OK ? std::string(" (") + sqlite3_errstr(flushed) + ")" : std::string()));
        std::filesystem::remove(temp, ec);
        return false;
    }
    // The old file (when there is one) stays open until the new one has replaced it, and is
    // closed afterwards off this thread.
    const int old = ReplacedFiles::Hold(path);
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        t_saveFailure = {0, ec.value(), ec.message()};
        ZRLOG(3, "SaveToDisk: cannot replace " + path + ": " + ec.message());
        std::filesystem::remove(temp, ec);
        if (old >= 0) ::close(old);
        return false;
    }
    // The new file is the database from here on: a folder that cannot be flushed is reported,
    // but the save did happen and is not called a failure.
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    if (!SyncFolder(folder.string())) ZRLOG(2, "SaveToDisk: saved " + path + ", but its folder could not be flushed");
    if (old >= 0) ReplacedFiles::Instance().Close(old);
    return true;
}

bool ZRDBMemory::RestoreFromFile() {
    std::lock_guard<std::recursive_mutex> lock(statementMutex);
    const int64_t pageSize = PragmaInt(db, "PRAGMA page_size;");
    std::error_code ec;
    sqlite3* source = nullptr;
    void* sourceCache = nullptr;
    bool ok = true;
    // A file of no pages (opening a new copy leaves an empty file) restores as a missing one.
    if (std::filesystem::exists(path, ec) && std::filesystem::file_size(path, ec) > 0 && !ec) {
        ok = sqlite3_open_v2(path.c_str(), &source, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
        // SQLite cannot copy pages of another size into an in-memory database.
        if (ok && PragmaInt(source, "PRAGMA page_size;") != pageSize) {
            ZRLOG(3, "ZRDBMemory::RestoreFromFile: " + path + " has pages of another size than its copy");
            ok = false;
        }
    } else {
        // What a new file starts as: the copy's page size and the spatial metadata.
        ok = sqlite3_open_v2(":memory:", &source, kOpenFlags, nullptr) == SQLITE_OK &&
             ZRDBUtils::Exec(source, "PRAGMA page_size = " + std::to_string(pageSize) + ";") == SQLITE_OK &&
             ZRDBUtils::LoadSpatialite(source, sourceCache) == 0;
    }
    ok = ok && ZRDBUtils::Backup(source, db);
    sqlite3_close(source);
    ZRDBUtils::ReleaseSpatialite(sourceCache);
    if (!ok) ZRLOG(3, "ZRDBMemory::RestoreFromFile: " + path + " could not be read back");
    return ok;
}

void ZRDBMemory::ReturnFreedHeap(bool conversionEnded) {
    if (!conversionEnded && !ProcessHeap::PerThreadHeaps()) return;
    // Released pages are faulted in again page by page when the next step's threads allocate:
    // that costs more than it saves unless the allocator holds much free memory.
    if (ProcessHeap::FreeBytes() < kTrimFreeBytes) return;
    ProcessHeap::ReleaseFree();
}

ZRDBMemoryRegistry& ZRDBMemoryRegistry::Instance() {
    static ZRDBMemoryRegistry registry;
    return registry;
}

ZRDBMemory* ZRDBMemoryRegistry::Acquire(const std::string& path) {
    bool ran = false;
    return AcquireReading(path, nullptr, ran);
}

ZRDBMemory* ZRDBMemoryRegistry::AcquireReading(const std::string& path,
                                               const std::function<void(sqlite3* file)>& alongside, bool& ran) {
    ran = false;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_copies.find(path);
    if (it != m_copies.end()) {
        it->second->AddRef();
        return it->second.get();
    }
    // The read of the file begins (its shared lock taken with the schema) before the copy's, and
    // the file must be the same one when the copy is made: a save of another program that puts a
    // new file in its place (as this library's saves do) takes no lock of the old one.
    struct stat before {}, after {};
    auto same = [&] {
        return ::stat(path.c_str(), &after) == 0 && after.st_dev == before.st_dev && after.st_ino == before.st_ino &&
               after.st_size == before.st_size && after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
               after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
    };
    sqlite3* file = nullptr;
    if (alongside && ::stat(path.c_str(), &before) == 0 && S_ISREG(before.st_mode) &&
        sqlite3_open_v2(path.c_str(), &file, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(file, 0);
        sqlite3_stmt* schema = nullptr;
        ran = sqlite3_exec(file, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(file, "SELECT count(*) FROM sqlite_master;", -1, &schema, nullptr) == SQLITE_OK &&
              sqlite3_step(schema) == SQLITE_ROW;
        sqlite3_finalize(schema);
    }
    std::thread reader;
    try {
        if (ran) reader = std::thread([&] { alongside(file); });
    } catch (const std::system_error&) {
        ran = false;  // no thread to be had: the copy is made alone
    }
    auto done = [&] {
        if (reader.joinable()) reader.join();
        if (file) sqlite3_exec(file, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_close(file);
    };
    std::unique_ptr<ZRDBMemory> copy;
    try {
        copy = std::make_unique<ZRDBMemory>(path);  // may throw: nothing is registered then
    } catch (...) {
        done();
        ran = false;
        throw;
    }
    done();
    ran = ran && same();
    copy->AddRef();
    ZRDBMemory* raw = copy.get();
    m_copies.emplace(path, std::move(copy));
    return raw;
}

bool ZRDBMemoryRegistry::Save(const std::string& path, ZRDBMemoryTimings* timings) {
    int64_t t0 = NowUs();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (timings) timings->lockWait = NowUs() - t0;
    int64_t t1 = NowUs();
    auto it = m_copies.find(path);
    bool ok = it != m_copies.end() && it->second->SaveToDisk(timings);
    if (timings) timings->mapSave = NowUs() - t1;
    return ok;
}

bool ZRDBMemoryRegistry::Restore(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_copies.find(path);
    return it != m_copies.end() && it->second->RestoreFromFile();
}

void ZRDBMemoryRegistry::Release(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_copies.find(path);
    if (it == m_copies.end()) return;
    if (it->second->Release() <= 0) m_copies.erase(it);
}

int32_t ZRDBMemoryRegistry::RefCount(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_copies.find(path);
    return it == m_copies.end() ? 0 : it->second->refCount;
}
