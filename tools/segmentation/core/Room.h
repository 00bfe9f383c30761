#pragma once
// How much memory and db-folder disk the process has left, for the imports and cuts that refuse
// to begin what would not fit.

#include <string>

// Bytes of memory the process can still have: what the system can give (MemAvailable), or less
// when an address-space limit (ulimit -v) leaves less room above what the process maps now;
// infinity when neither says.
double AvailableMemory();
// Free bytes of the file system of the db folder; infinity when it cannot be read.
double FreeDbFolderDisk();
// Bytes as gigabytes with two decimals ("1.25"), whatever the locale.
std::string Gigabytes(double bytes);
