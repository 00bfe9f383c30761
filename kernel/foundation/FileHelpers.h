#pragma once
// File-system and time helpers used across the kernel. Paths are UTF-8 strings; the program's
// folder ends with '/', so callers append "/Log", "/System/System.ini" and the like directly.
//
// The file-system helpers do not hide platform errors: a failure other than "does not exist"
// (permission denied, a regular file standing where a folder is needed, a device error) throws
// std::filesystem::filesystem_error naming the operation. Callers that can meet such errors
// catch them.

#include <cstdint>
#include <string>

namespace Travine {

// The running program's folder (from /proc/self/exe), ending with '/'.
std::string GetAppDirectory();

// Test-only: makes GetAppDirectory return dir (which should end with '/'); empty restores the
// real program folder. Production code never calls it.
void SetAppDirectoryForTesting(const std::string& dir);

// True when a file or folder exists at path; false when it does not.
bool IsPathExists(const std::string& path);

// Creates the folder and any missing parents; true when something was created (false when it
// already existed).
bool CreateDirectories(const std::string& path);

// Removes one file or empty folder; true when something was removed.
bool RemoveFile(const std::string& path);

// Removes a folder with everything in it (or a single file); true when anything was removed.
bool RemoveAll(const std::string& path);

// Size in bytes of a file, 0 for a folder. A missing path throws ("file_size").
int64_t GetFileSize(const std::string& path);

// Extension of the path's file name with its dot: ".gds" for "a/layer.gds", "." for "name.",
// empty for "name", ".profile", "." and "..". Both '/' and '\\' separate folders.
std::string GetFileExtension(const std::string& path);

// File name without folder and extension: "layer" for "a/layer.gds", ".profile" for ".profile".
std::string GetFileStem(const std::string& path);

// Current local time as text. Kinds: 1 "%Y%m%d", 10 "%Y%m%d_%H%M%S", 11 "%Y-%m-%d %H:%M:%S",
// 12 as 11 followed by '.' and three millisecond digits, 13 "%Y-%m-%d", 14 "%H%M%S"; any other
// kind gives an empty text. The clock is read once for the whole text.
std::string NowText(uint16_t kind);

// Formats a given time point (milliseconds since 1970-01-01 UTC) as NowText does, in local time.
std::string TimeText(int64_t msSinceEpoch, uint16_t kind);

// Current time in milliseconds since 1970-01-01 UTC.
int64_t NowMs();

}  // namespace Travine
