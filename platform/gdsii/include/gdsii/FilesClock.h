#pragma once
// The wall clock behind the dates that the file writers stamp into their output (the EDF ID
// module's date, the GDSII time stamps). Tests pin it to get byte-exact files.

#include <ctime>
#include <functional>

namespace Travine {

// The current local time, from the system clock unless a test clock is set.
std::tm FilesLocalTime();

// Test-only: makes FilesLocalTime return what clock returns; an empty function restores the
// system clock. Production code never calls it.
void SetFilesClockForTesting(std::function<std::tm()> clock);

}  // namespace Travine
