#pragma once
// The program's version, shown in the main window's title and the about box.

namespace TravineVersion {
inline constexpr const char* kKind = "Release";
inline constexpr int kMajor = 1;
inline constexpr int kMinor = 5;
inline constexpr int kPatch = 0;
inline constexpr int kBuild = 702;
}  // namespace TravineVersion
