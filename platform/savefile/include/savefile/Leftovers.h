#pragma once
// Temporary files and folders carry the id of the process that writes them, so that what a
// writer killed mid-way left behind can be told from what a running writer is still making:
// a hidden name ".<name>.<kind>-<pid>", where kind is lower-case letters ("tmp", "old",
// "converting") and a save's temporary file adds "-<8 letters or digits>" to tell its calls
// apart (".plan.trv.tmp-4711-k3x9q0ab"). Nothing but these functions removes such an entry once
// its writer is gone.
//
// A writer counts as gone when no process has its id, or when the process that has it now
// started after the entry was last changed (the id was given again). Nothing is logged.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Travine {

// ".<name>.<kind>-<pid>" for this process: the name of a temporary entry beside the file or
// folder called name.
std::string PidMarkedName(const std::string& name, const char* kind);

// The id of the writer an entry name carries, and the name of what it was written for (".<base>.
// <kind>-<pid>[-<suffix>]" gives base); 0 when the name is no such name.
pid_t LeftoverWriter(std::string_view entryName, std::string* base = nullptr);

// Removes from folder every entry whose name carries the id of a writer that is gone (a folder
// with all it holds); with base given, only the entries written for the file called base. With
// unmarkedOlderThan above 0, also the temporary files of earlier versions, which carry no id
// (".<name>.tmp-<8 letters or digits>", ".<name>.old-..."), when they were last changed that many
// seconds ago or more: only where no other copy of the program can be writing them. Returns the
// number removed; *error (when given) receives the first failure (the folder unreadable, an
// entry that could not be removed), empty when there was none; *removedNames (when given)
// receives the names of the entries removed.
size_t RemoveDeadWritersLeftovers(const std::string& folder, const std::string& base = {},
                                  long unmarkedOlderThan = 0, std::string* error = nullptr,
                                  std::vector<std::string>* removedNames = nullptr);

// Save tasks. Listing a folder for what dead writers left costs time that grows with the folder,
// so it is done once per folder per task, not once per file: a task (a conversion, the save or
// the open of a project, a batch of field images) calls BeginSaveTask first; then the first
// ClearLeftoversOnce of each folder removes what writers that are gone left there, entries of any
// name (RemoveDeadWritersLeftovers with no base), and the later calls for that folder do nothing
// until the next BeginSaveTask. COutputFile::Open calls ClearLeftoversOnce for the folder of the
// file it saves, so every save clears its folder at the task's first touch; saves made outside a
// task share one task that began when the process started. Any thread; tasks running at once
// share the folders cleared since the latest BeginSaveTask (each folder is then cleared once
// more at most). Returns the number removed (0 when the folder was cleared already); *error and
// *removedNames as for RemoveDeadWritersLeftovers.
void BeginSaveTask();
size_t ClearLeftoversOnce(const std::string& folder, std::string* error = nullptr,
                          std::vector<std::string>* removedNames = nullptr);

// Called with the folder each time the clean-up reads a folder's entries (tests count the
// listings a task makes); empty: none. Not to be changed while saves run.
void SetLeftoverListingHook(std::function<void(const std::string& folder)> hook);

}  // namespace Travine
