#pragma once
// What an interrupted run of the tool (killed, crashed, the machine off) can leave in its db
// folder, and its removal when the tool starts: result tables of a cut that never replaced the
// old ones (ConvertJob::TemporaryTableName, with their companion tables), and the temporary
// files of database saves ("<file>.saving-<process id>") whose process is gone. Nothing else is
// touched: a layer database's own tables, the index, files of running processes. Call it while
// holding the program folder's instance lock, before anything opens the databases.

#include <string>
#include <vector>

// ... and the notes of imports killed while they wrote their databases (ImportJob::kNotePrefix):
// each is read, named in unfinishedImports and removed.
struct LeftoverReport {
    // "<file>：已写入 <databases>；未写入 <databases>" of each interrupted import.
    std::vector<std::string> unfinishedImports;
    std::vector<std::string> tablesDropped;  // "<database>/<table>"
    std::vector<std::string> filesRemoved;   // paths
    std::vector<std::string> problems;       // what could not be removed, and why
};

LeftoverReport RemoveInterruptedRunLeftovers(const std::string& dbFolder);
