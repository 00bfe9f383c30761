#pragma once
// A reserve of memory that lets the process notice it ran out before anything breaks. SpatiaLite
// and GEOS do not survive every failed allocation (SpatiaLite's text parser reads through a null
// block), so the shape step and the conversion must stop before malloc ever returns null inside
// them. Armed, the reserve holds blocks the allocator serves but nothing touches (no resident
// memory); when the allocator cannot grow the heap, it gives a block back (unmaps it) and the
// allocation in progress goes through in its room, and the reserve is drawn on (Short). From then on:
//  - every statement on a connection with SpatiaLite (ZRDBUtils::InitSpatialite) is interrupted
//    at its next step (SQLITE_INTERRUPT), so the calls into SpatiaLite end within a row;
//  - the shape step and the conversion's jobs check Short between their pieces of work and end
//    as failed "out of memory";
//  - once every block is given back, allocations fail as usual (operator new throws
//    std::bad_alloc, malloc returns null), which the jobs and steps catch where they end.
// Arm again after the work that ran short has ended and freed its memory: the blocks are mapped
// again, and Short is false again.
//
// The blocks go through the new handler: the thread-caching allocator runs in "new mode", in
// which malloc too calls the handler when it cannot grow the heap. With another allocator only
// operator new draws on the reserve.

#include <cstddef>
#include <exception>

namespace MemoryReserve {

// Takes the reserve's blocks (those given back, all on the first call) and clears Short when it
// holds every block again. False when not every block could be taken (the memory is still short).
bool Arm();
// Whether the reserve was drawn on since it was last armed whole.
bool Short();
// Whether a statement on a SpatiaLite connection is to be interrupted: Short, and the calling
// thread is not cleaning up (CleanUp). Outside of any Task the reserve is taken again first, and
// the statement is interrupted only when that fails: an allocation elsewhere (the editor's) that
// drew on it and has since been freed leaves no statement interrupted.
bool Interrupts();
// While one lives, a shape step or a conversion is under way: the reserve running short is its
// failure, and statements stay interrupted until it has ended and armed again.
class Task {
public:
    Task();
    ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
};
// While one lives, the statements of the thread that made it are not interrupted: the clean-up
// that frees what ran short (emptying tables) must run to its end.
class CleanUp {
public:
    CleanUp();
    ~CleanUp();
    CleanUp(const CleanUp&) = delete;
    CleanUp& operator=(const CleanUp&) = delete;
};
// The reserve's size in bytes when whole.
size_t Size();
// Gives every block back (Short is then true and allocations fail as usual when the system has
// no room): for the clean-up after running out, which may need memory the heap does not hold
// (SQLite maps its WAL index).
void GiveAllBack();

// Whether the exception says the process ran out of memory or of room for a thread
// (std::bad_alloc, or a std::system_error for a thread that could not start).
bool IsOutOfMemory(const std::exception& e);

}  // namespace MemoryReserve
