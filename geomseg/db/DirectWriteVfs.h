#pragma once
// An SQLite VFS for writing a new database file front to back, as a save of an in-memory
// database does: the pages SQLite writes one after another are gathered into large aligned
// blocks and written past the kernel's page cache (O_DIRECT). On a virtual machine the buffered
// way (copy into the page cache, write back, flush) took two to three times as long for a large
// file. Reads, locks, syncs and everything else go to the default VFS, and so does any write
// that does not continue the block being gathered as whole aligned pages, once the block before
// it is written; where the file system takes no direct writes, every write goes that way.
// Internal to the segmentation database.

namespace DirectWriteVfs {

// The name to open a database with (sqlite3_open_v2's last argument), registered on first use;
// nullptr when it could not be registered, and the default VFS is then to be used.
const char* Name();

}  // namespace DirectWriteVfs
