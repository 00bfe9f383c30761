#pragma once
// Private copies of segmentation database files, shared by path, and private databases that
// belong to no file. A copy is loaded from its file when first acquired and written back only by
// an explicit save (through a temporary file renamed over the old one); the last release drops
// it without saving.
//
// A database lives in memory, or, when it was made while SetPagesHeld bounded the pages a
// database holds, in SQLite's cache up to that bound and past it in an unnamed temporary file
// that SQLite deletes as it opens it (in SQLite's temporary folder: SQLITE_TMPDIR, TMPDIR,
// /var/tmp, /usr/tmp or /tmp), never synced: the file system's cache keeps its pages instead of
// the process, and gives them up under memory pressure once written. Either way a copy's
// database file changes only when the copy is saved. A full temporary folder fails the write that
// needed room there (SQLITE_FULL), as a full disk fails any other; such writes are counted
// (WritesShortOfRoom), so that a step that failed can tell it ran out of room there.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct ZRDBMemoryTimings {
    int64_t lockWait = 0, mapSave = 0, open = 0, copy = 0, close = 0;  // microseconds
};

class ZRDBMemory {
public:
    // Loads path (an empty database when missing; no file is made) into a new private
    // connection with SpatiaLite.
    // Throws int (an SQLite code, or a library code 7/8) when the file cannot be opened or read
    // as a database, e.g. it is not a database or it is locked; the file is left untouched.
    explicit ZRDBMemory(const std::string& path);
    // A private database that belongs to no file (its path is empty) and is never
    // registered: nothing of it is ever written to a database file (past its bound, to its
    // temporary file only). It has SpatiaLite's functions but
    // none of its tables, so its shape tables are plain ones. Throws as above.
    struct Unbound {};
    explicit ZRDBMemory(Unbound);
    virtual ~ZRDBMemory();
    ZRDBMemory(const ZRDBMemory&) = delete;
    ZRDBMemory& operator=(const ZRDBMemory&) = delete;

    int32_t AddRef() { return ++refCount; }
    int32_t Release() { return --refCount; }
    // Writes the copy over the file: into a temporary file beside it, which is
    // written whole, flushed to the disk and closed (each step checked) and then renamed over the
    // old file, whose folder is flushed last. False on failure, with the old file unchanged and no
    // temporary file left. A folder flush that fails after the rename is logged, and the save is
    // true: the new file is in place (though its name may not survive a power loss).
    bool SaveToDisk(ZRDBMemoryTimings* timings);
    // Saves of databases of at most this many bytes go through the page cache, larger ones in
    // direct writes past it (DirectWriteVfs): 64 MiB at first; 0, every save in direct writes.
    static void SetBufferedSaveBytes(int64_t bytes);
    // Gives the allocator's free pages back to the system when it holds at least
    // kTrimFreeBytes free: between the steps of a conversion (conversionEnded false) only when
    // the allocator keeps them per thread, as glibc's arenas do, where the next step's threads
    // may not reuse them; the thread-caching allocator's free memory is one pool that every
    // thread takes from, so it stays for the next step (a 10^5 dense conversion that gave it back
    // after every step spent ~2 s faulting it in again) and goes back once the conversion ends.
    static void ReturnFreedHeap(bool conversionEnded);
    // Replaces the copy by what its file holds (by an empty database with the
    // spatial metadata, as a new file starts, when there is no file), so that changes a failed
    // save could not keep leave no trace for the copy's other holders. False when the file
    // cannot be read.
    bool RestoreFromFile();
    static constexpr size_t kTrimFreeBytes = size_t(64) << 20;
    // Page size of the copy of a new or empty file (a file with content keeps its
    // own). Larger pages cut the per-page overhead of the copy and the writes of a save; much
    // larger ones make every small transaction copy a large page into its journal.
    static constexpr int kNewPageSize = 16384;
    // The bytes of pages each database made from now on (a copy or a private one) keeps in
    // memory, the rest going to its temporary file; 0, the default: all of it in memory. A
    // program that holds large layers beside a large document sets it: a conversion of 3 x 10^5
    // mixed shapes held its 309 MB layer database and 80 MB per job's field database in memory.
    static void SetPagesHeld(size_t bytes);
    static size_t PagesHeld();
    // The bound this database was made with (0: wholly in memory).
    size_t PagesHeldHere() const { return pagesHeld; }
    // Writes to the files of these databases (their temporary files) that found no room so far
    // in the process: SQLITE_FULL, or an I/O error with ENOSPC, EDQUOT or EFBIG (a file-size
    // limit), and files that could not be made for lack of room. Only ever grows.
    static uint64_t WritesShortOfRoom();
    // The folder SQLite makes its temporary files in, found as SQLite finds it: the folder of
    // sqlite3_temp_directory, SQLITE_TMPDIR, TMPDIR, /var/tmp, /usr/tmp or /tmp, the first that
    // is a folder this process may write in ("." when none is). The variables are read now;
    // SQLite reads them once, when it starts.
    static std::string TemporaryFolder();
    // Why the calling thread's last failed SaveToDisk failed: the SQLite code (extended; 0 when
    // the failure was the file system's), the system error number (0 when none was seen) and
    // SQLite's or the system's text. Left as it was by a save that succeeds.
    struct SaveFailure {
        int sqliteCode = 0;
        int systemError = 0;
        std::string text;
        // No room: SQLITE_FULL, or ENOSPC, EDQUOT or EFBIG (a file-size limit).
        bool NoRoom() const;
    };
    static SaveFailure LastSaveFailure();
    // Serialises statements on the shared connection, from prepare to finalize. Innermost lock.
    std::recursive_mutex& StatementLock() { return statementMutex; }

    // Drops tables of a private database (Unbound only) in one go; false, with every table
    // kept, when a drop fails. Under the statement lock.
    bool DropTables(const std::vector<std::string>& tables);
    // A private database (Unbound only) put back as it stood at KeepBlank, every table made
    // since gone and those it held then as they were: one copy of the few pages it had then,
    // where dropping each table made since has SQLite write the schema and parse every DROP's
    // own statements. KeepBlank keeps a copy of the database's pages as they are now (in memory,
    // replacing any earlier one); both are false, with nothing changed, when the copy cannot be
    // made or put back (for one, while a statement of the connection is reading), and
    // ReturnToBlank when there is no copy. The schema version moves on, as for any other change
    // of the schema. Under the statement lock.
    bool KeepBlank();
    bool ReturnToBlank();
    // The pages of the database (-1 when they cannot be counted).
    int64_t PageCount();

    sqlite3* db = nullptr;
    int32_t refCount = 0;
    std::string path;
    void* spatialiteCache = nullptr;

private:
    // The connection with the settings every database has, in memory or on a temporary file;
    // throws an SQLite code.
    void OpenMemory();
    // The cache's bound of a database on a temporary file, set once its page size is final (a
    // new page size keeps the number of pages, not their bytes); closes it and throws the code
    // on failure.
    void BoundCache();
    const size_t pagesHeld;
    // SpatiaLite and its tables on the connection (a new database's tables copied from a template
    // made once per process); closes it and throws the code on failure.
    void LoadSpatialite();
    std::recursive_mutex statementMutex;
    sqlite3* blank = nullptr;  // KeepBlank's copy
};

class ZRDBMemoryRegistry {
public:
    static ZRDBMemoryRegistry& Instance();
    // The copy of path with one more reference; throws what building a copy throws.
    ZRDBMemory* Acquire(const std::string& path);
    // As Acquire; when the copy is made now from the file, alongside(file) runs on another thread
    // meanwhile with a read-only connection on the file that sees what the copy is made from:
    // its read begins before the copy's and lasts until the copy is made, so that no commit of
    // another connection falls between them. Not run (ran false) when the copy was made before
    // (it may hold what the file does not), there is no file or the read cannot begin; ran is
    // also false when another file took the path's place meanwhile (what alongside read is then
    // not what the copy holds). alongside must not throw.
    ZRDBMemory* AcquireReading(const std::string& path, const std::function<void(sqlite3* file)>& alongside, bool& ran);
    // False when the path is not registered or the save failed.
    bool Save(const std::string& path, ZRDBMemoryTimings* timings);
    // ZRDBMemory::RestoreFromFile of a registered path; false when it is not registered.
    bool Restore(const std::string& path);
    void Release(const std::string& path);
    // Test access: the number of holders of a path (0 when not registered).
    int32_t RefCount(const std::string& path);

private:
    std::mutex m_mutex;
    std::map<std::string, std::unique_ptr<ZRDBMemory>> m_copies;
};
