#pragma once
// The memory a process can still have before a large read, for the estimates that refuse a
// file that cannot fit rather than run out half-way.

namespace platform {

// Bytes of memory this process can still have: what the system can give (MemAvailable), or less
// where an address-space limit (ulimit -v) leaves less room above what the process maps now;
// infinity when neither says.
double AvailableMemoryBytes();

}  // namespace platform
