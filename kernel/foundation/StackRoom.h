#pragma once
// How much of the calling thread's stack is left, for walks that recurse once per level of a
// layout's hierarchy (references inside referenced cells, drawn, measured or walked for their
// layers): such a walk asks before it descends and stops where too little is left, saying so,
// instead of overflowing the stack and ending the program. Linux: the bounds come from the
// thread's own attributes (pthread_getattr_np), learned once per thread.

#include <cstddef>

namespace Travine {

// What a walk keeps free below its deepest frame: the work done there (a painter, a log line, an
// allocation) and the frames the sanitizer builds add.
constexpr size_t kStackReserve = 256 * 1024;

// True while more than `reserve` bytes of the calling thread's stack lie below the caller's frame;
// also true when the thread's stack bounds cannot be learned.
bool HasStackRoom(size_t reserve = kStackReserve);

}  // namespace Travine
