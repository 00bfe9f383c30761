#pragma once
// An SQLite VFS for writing a new database file front to back, as a save of an in-memory
// database does: the pages SQLite writes one after another are gathered into large aligned
// blocks and written past the kernel's page cache (O_DIRECT). On a virtual machine the buffered
// way (copy into the page cache, write back, flush) took two to three times as long for a large
// file. Reads, locks, syncs and everything else go to the default VFS, and so does any write
// that does not continue the block being gathered as whole aligned pages, once the block before
// it is written; where the file system takes no direct writes, every write goes that way.
// A gathered block is written at the latest when the file is synced or closed; SQLite ignores what
// a file's close reports, so a writer that needs to know the file is whole calls FlushAndSync
// before closing it.
// Internal to the segmentation database.

struct sqlite3;

namespace DirectWriteVfs {

// The name to open a database with (sqlite3_open_v2's last argument), registered on first use;
// nullptr when it could not be registered, and the default VFS is then to be used.
const char* Name();

// Writes what the main database file of db still holds gathered and syncs the file to the disk
// (with any VFS). Returns SQLITE_OK, or the code of the write or sync that failed.
int FlushAndSync(sqlite3* db);

}  // namespace DirectWriteVfs
