#pragma once
// File-system and time helpers used across the kernel. Paths are UTF-8 strings.

#include <cstdint>
#include <string>

namespace Travine {

// The running program's folder (from /proc/self/exe), ending with '/'.
std::string GetAppDirectory();

// Test-only: makes GetAppDirectory return dir (which should end with '/'); empty restores the
// real program folder. Production code never calls it.
void SetAppDirectoryForTesting(const std::string& dir);

}  // namespace Travine
