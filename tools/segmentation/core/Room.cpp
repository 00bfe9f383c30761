/*
 * Forwards each question to the platform layer, asking for disk space at the program's db folder.
 */
#include "Room.h"

#include "GeomSegCommon.h"
#include "memavail/AvailableMemory.h"

double AvailableMemory() { return platform::AvailableMemoryBytes(); }

double FreeDbFolderDisk() { return platform::FreeDiskBytes(MakeProgramPath("db", "")); }

std::string Gigabytes(double bytes) { return platform::GigabytesText(bytes); }
