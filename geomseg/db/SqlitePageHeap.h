#pragma once
// SQLite's memory allocator for the process, set up with the rest of ZRDBUtils::SetUpSqlite.
// An in-memory layer database is made of SQLite's page-cache pages: every page is one
// allocation of a little over the page size, and a large conversion makes millions of them.
// Taken from the C heap, each new page also costs the kernel a fault per 4 KB the first time
// it is written, which on a virtual machine is most of the time a step spends writing rows.
// Here allocations of page size (a page of 4 KB to 64 KB with SQLite's header) come from 2 MB blocks of a reserved address
// range instead: a block is faulted in with one call (as one huge page where the kernel offers
// them), and a block whose slots are all free again goes back to the kernel. A few blocks
// (16 MB) are kept faulted in ahead of need, refilled by a short-lived thread as they are taken;
// they stay with the process once it has used SQLite. Every other size goes to malloc as before.
//
// The memory follows SQLite's rules: what sqlite3_malloc gave is released by sqlite3_free (or
// sqlite3_realloc), never by free(). Allocations are 8-byte aligned; slots are reused first
// from the block most recently freed into.

#include <cstddef>

namespace SqlitePageHeap {

// Makes SQLite allocate through the heap. Only before SQLite starts (sqlite3_config); false
// when SQLite refused (it had started) or the address range could not be reserved: SQLite then
// keeps its own allocator.
bool Install();

// Whether Install took effect.
bool Installed();

// Bytes held in blocks (in use, spare or ready), for reports and tests.
size_t BlockBytes();

}  // namespace SqlitePageHeap
