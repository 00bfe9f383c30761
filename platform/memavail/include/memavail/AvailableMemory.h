#pragma once
// The memory and the disk a process can still have before a large read or write, for the
// estimates that refuse a step that cannot fit rather than run out half-way.

#include <string>

namespace platform {

// Bytes of memory this process can still have: what the system can give (MemAvailable), or less
// where an address-space limit (ulimit -v) leaves less room above what the process maps now;
// infinity when neither says.
double AvailableMemoryBytes();

// Free bytes an unprivileged writer can still put on the file system that holds the folder (or
// the nearest existing folder above it); infinity when it cannot be read.
double FreeDiskBytes(const std::string& folder);

// Bytes as gigabytes with two decimals ("1.25"), whatever the locale: the figure the refusals show.
std::string GigabytesText(double bytes);

}  // namespace platform
