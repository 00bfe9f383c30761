/*
 * Sorts the regular files of the db folder by name into import notes, temporary save files and
 * databases, and then handles the three groups in that order. A note or temporary file counts as
 * left behind only when the process id in its name belongs to no running process. A database is
 * first probed over a plain SQLite connection and is opened through ZRDBLib only when the probe
 * finds a temporary result table. A failure on one file goes into the report's problems and the
 * pass moves on to the next; the whole report is logged at the end.
 */
#include "InterruptedRuns.h"

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "ConvertJob.h"
#include "ImportJob.h"
#include "GeomSegCommon.h"
#include "db/ZRDBLib.h"

namespace fs = std::filesystem;

namespace {

// The process id of a save's temporary file name ("<file>.saving-<digits>"); 0 when it is none.
pid_t SavingProcess(const std::string& name) {
    // The last marker in the name counts, and only digits may follow it: "a.db.saving-12" gives
    // 12, "a.db.saving-12x" gives 0.
    static const std::string marker = ".saving-";
    const size_t at = name.rfind(marker);
    if (at == std::string::npos) return 0;
    const char* first = name.data() + at + marker.size();
    const char* last = name.data() + name.size();
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(first, last, pid);
    // from_chars accepts a minus sign and reports overflow through ec. The check for a positive
    // value matters because kill() takes 0 and negative numbers as process groups, not as one
    // process.
    return ec == std::errc() && end == last && pid > 0 ? pid : 0;
}

// The process id of an import's note ("ZRGeomSeg.import-<digits>"); 0 when it is none.
pid_t ImportProcess(const std::string& name) {
    const std::string prefix = ImportJob::kNotePrefix;
    if (name.rfind(prefix, 0) != 0) return 0;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data() + prefix.size(), name.data() + name.size(), pid);
    return ec == std::errc() && end == name.data() + name.size() && pid > 0 ? pid : 0;
}

// What an interrupted import's note says it left.
std::string DescribeImportNote(const fs::path& note) {
    std::ifstream in(note);
    std::string line, file;
    std::vector<std::string> planned, written;
    while (std::getline(in, line)) {
        // Lines that start with none of the three keywords are skipped.
        if (line.rfind("file ", 0) == 0) file = line.substr(5);
        else if (line.rfind("planned ", 0) == 0) planned.push_back(line.substr(8));
        else if (line.rfind("written ", 0) == 0) written.push_back(line.substr(8));
    }
    auto join = [](const std::vector<std::string>& names) {
        std::string out;
        for (const std::string& n : names) out += (out.empty() ? "" : "、") + n;
        return out.empty() ? std::string("无") : out;
    };
    std::vector<std::string> missing;
    // What was planned but never noted as written is missing: planned A, B, C with written A
    // leaves B and C.
    for (const std::string& db : planned)
        if (std::find(written.begin(), written.end(), db) == written.end()) missing.push_back(db);
    return (file.empty() ? note.string() : file) + "：已写入 " + join(written) + "；未写入 " + join(missing);
}

// Signal 0 delivers nothing and only tests whether the process exists. ESRCH alone means gone;
// EPERM means it runs under another user. An id that has since been reused therefore counts as
// running, and its file stays.
bool ProcessIsGone(pid_t pid) { return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

// The temporary result tables a database file holds (their companions included, by the result's
// temporary name); read with a plain read-only connection, so a file without any is not loaded.
std::set<std::string> TemporaryTables(const std::string& file) {
    std::set<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        const std::string prefix = ConvertJob::kTemporaryPrefix;
        // instr matches the prefix literally, where LIKE would read "_" and "%" in it as
        // wildcards. A file that cannot be opened or queried yields an empty set, which the caller
        // treats as nothing to clean.
        if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND instr(name, ?) > 0;", -1, &st,
                               nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, prefix.c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(st) == SQLITE_ROW) {
                const unsigned char* t = sqlite3_column_text(st, 0);
                const std::string name = t ? reinterpret_cast<const char*>(t) : "";
                // A companion is "<prefix of its step>" + the temporary name.
                const size_t at = name.find(prefix);
                // Cutting the name at the prefix makes a result table and its companions one
                // entry: with prefix P, "P7" and "x_P7" both give "P7". Testing for 0 first keeps
                // name[at - 1] inside the string.
                if (at == 0 || (at != std::string::npos && name[at - 1] == '_')) out.insert(name.substr(at));
            }
        }
        sqlite3_finalize(st);
    }
    // SQLite wants the handle closed even when opening it failed.
    sqlite3_close(db);
    return out;
}

}  // namespace

LeftoverReport RemoveInterruptedRunLeftovers(const std::string& dbFolder) {
    LeftoverReport report;
    std::error_code ec;
    std::vector<fs::path> databases, savings, notes;
    // The paths are gathered before anything is removed, so the folder does not change under the
    // iterator. An error ends the listing, but what was gathered up to then is still handled.
    for (fs::directory_iterator it(dbFolder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code statusError;
        // A separate error code is used here, so one file whose status cannot be read does not end
        // the loop through ec.
        if (!it->is_regular_file(statusError)) continue;
        const fs::path& p = it->path();
        if (const pid_t pid = ImportProcess(p.filename().string()); pid != 0) {
            if (ProcessIsGone(pid)) notes.push_back(p);
        } else if (const pid_t pid = SavingProcess(p.filename().string()); pid != 0) {
            if (ProcessIsGone(pid)) savings.push_back(p);
        } else if (p.extension() == ".db" && p.filename() != "DBIndex.db") {
            databases.push_back(p);
        }
    }
    if (ec) report.problems.push_back(dbFolder + ": " + ec.message());
    for (const fs::path& p : notes) {
        // The note has to be read before it is removed, since it is the only source of this text.
        report.unfinishedImports.push_back(DescribeImportNote(p));
        std::error_code removeError;
        if (!fs::remove(p, removeError) && removeError) report.problems.push_back(p.string() + ": " + removeError.message());
    }
    for (const fs::path& p : savings) {
        std::error_code removeError;
        // remove() returns false without an error when the file is already gone, which counts
        // neither as removed nor as a problem.
        if (fs::remove(p, removeError))
            report.filesRemoved.push_back(p.string());
        else if (removeError)
            report.problems.push_back(p.string() + ": " + removeError.message());
    }
    for (const fs::path& p : databases) {
        const std::set<std::string> tables = TemporaryTables(p.string());
        if (tables.empty()) continue;
        const std::string stem = p.stem().string();
        if (SanitizeName(stem) != stem) continue;  // the library would open another file
        try {
            // The constructor needs a table name besides the database name, and any of those found
            // will do.
            ZRDBLib lib(stem, *tables.begin());
            bool dropped = true;
            for (const std::string& t : tables) {
                if (lib.DropTablesOf(t) == 0)
                    report.tablesDropped.push_back(stem + "/" + t);
                else
                    dropped = false;
            }
            // The save comes once, after the last drop, and only if every drop succeeded.
            // Otherwise the in-memory copy is put back, so that later users of it do not work on
            // half-removed tables.
            if (!dropped || !lib.SaveMemoryDb()) {
                report.problems.push_back(p.string() + ": the tables a cut left could not be removed");
                lib.RestoreMemoryDb();
            }
        } catch (...) {
            // Catching everything here keeps one unreadable database from stopping the cleanup of
            // the rest.
            report.problems.push_back(p.string() + ": cannot be opened");
        }
    }
    for (const std::string& t : report.tablesDropped)
        ZRLOG(1, "RemoveInterruptedRunLeftovers: dropped " + t + ", left by an interrupted cut");
    for (const std::string& f : report.filesRemoved)
        ZRLOG(1, "RemoveInterruptedRunLeftovers: removed " + f + ", left by an interrupted save");
    for (const std::string& i : report.unfinishedImports)
        ZRLOG(2, "RemoveInterruptedRunLeftovers: an import was interrupted: " + i);
    for (const std::string& problem : report.problems) ZRLOG(3, "RemoveInterruptedRunLeftovers: " + problem);
    return report;
}
