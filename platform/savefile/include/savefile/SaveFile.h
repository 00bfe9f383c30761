#pragma once
// Whole-file saves on top of COutputFile: the target ends up either as it was or with the complete
// new content, never cut short, and no temporary file is left beside it. Nothing is logged: a
// failure returns false and, when error is given, the reason ("<what> <path>: <errno text>").

#include <string>
#include <string_view>

#include "savefile/OutputFile.h"

namespace Travine {

// Replaces path with bytes. *reason (when given) is the user's text for a failure
// (SaveFailureReason: "磁盘空间不足" for a full disk).
bool SaveWholeFile(const std::string& path, std::string_view bytes, std::string* error = nullptr,
                   SaveSync sync = SaveSync::AtCommit, std::string* reason = nullptr);

// Copies source onto target (which may exist): target is either untouched or a complete copy.
// A source that cannot be read fails the copy as a write does. *targetOpened (when given) tells
// whether the file beside target could be created, for callers that report that step apart.
bool CopyFileOver(const std::string& source, const std::string& target, std::string* error = nullptr,
                  bool* targetOpened = nullptr);

// Appends bytes to path (created when missing): every write, the sync to the disk and the close
// are checked, and a failed append cuts the file back to its old length (a file it created is
// removed), so the file is never left with part of the bytes. *opened (when given) tells whether
// the file could be opened, for callers that report that step apart; *reason (when given) is the
// user's text for a failure (SaveFailureReason).
bool AppendToFile(const std::string& path, std::string_view bytes, std::string* error = nullptr,
                  bool* opened = nullptr, std::string* reason = nullptr);

// Makes folder and the folders above it that are missing. False when it cannot, with the
// reason in *error and the user's text in *reason (when given): a file standing where a folder
// should be is "文件夹不存在", as the save of a file into it is told.
bool MakeFolders(const std::string& folder, std::string* error = nullptr, std::string* reason = nullptr);

// Flushes the entries of folder (files renamed or removed in it) to the disk. False, with the
// reason in *error when given, when the folder cannot be opened or the flush fails.
bool SyncFolder(const std::string& folder, std::string* error = nullptr);

}  // namespace Travine
