#pragma once
// The project index of the segmentation tool: "DBIndex.db" in the folder "db" under the program
// folder, one row per project (database name, base name, type, Base64 of the description's
// JSON, work area). A scan files every table of the folder's layer databases as a project;
// existing rows are never overwritten by it (an import replaces the layer lists of what it
// wrote). No operation throws: failures are logged.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "ImportJob.h"
#include "ProjectDesc.h"

struct DBIndexEntry {
    std::string baseName;
    std::string Name;
    MultilayersDesc desc;  // its mType is the row's type
    bool useWorkArea = false;
    int64_t MainFieldHeight = 100000000;
    int64_t MainFieldWidth = 100000000;
    int64_t MainFieldStartX = 0;
    int64_t MainFieldStartY = 0;
};

class DBIndexManager {
public:
    static DBIndexManager& Instance();

    // Indexes every "<name>.db" directly in the db folder (not DBIndex.db), and removes the rows
    // of databases whose file is no longer there.
    void ScanDbFolder();
    // Inserts the rows of one database file's projects; the file itself is left unchanged.
    void IndexDbFile(const std::string& path);
    // After an import wrote the database "db/<dbName>.db": its layered projects' rows take the
    // layer lists the file now holds (inserted when missing; colours and states of layers that
    // stay, and the work area, are kept); its other projects are inserted as a scan does. False,
    // with the reason in *why, when the index cannot be opened or written.
    bool ReindexDatabase(const std::string& dbName, std::string* why = nullptr);
    // Inserts one row unless one with the same (baseName, Name, type) exists.
    void InsertEntry(const DBIndexEntry& entry);
    void LoadAll(std::vector<DBIndexEntry>& entries);
    void UpdateDesc(const std::string& dbName, const std::string& baseName, const MultilayersDesc& desc);
    // Gives the layers of the layered project (dbName, baseName) the names the layout gave them
    // (name, layer number); layers the project lacks are passed over.
    void NameLayers(const std::string& dbName, const std::string& baseName,
                    const std::vector<std::pair<std::string, int>>& names);
    // Removes the rows of the single projects (cut results) of dbName named by baseNames.
    void RemoveSingleEntries(const std::string& dbName, const std::vector<std::string>& baseNames);
    // column: "useWorkArea", "MainFieldHeight", "MainFieldWidth", "MainFieldStartX" or
    // "MainFieldStartY"; any other is refused (logged).
    void UpdateFields(const std::string& dbName, const std::string& baseName, int type, const std::string& column,
                      int64_t value);
    void SaveWorkArea(const std::string& dbName, const std::string& baseName, int type, int64_t height, int64_t width,
                      int64_t startX, int64_t startY);

    // Imports a GDSII file into layer databases of the db folder and replaces the index rows of
    // the databases written (ImportJob.h); question decides on stale layers (none: dropped).
    // Returns what was written and refused.
    // A set cancel flag (from any thread) ends the import with no database written
    // (ImportJob::SetCancelFlag, ImportResult::cancelled).
    ImportResult ImportGds(const std::filesystem::path& path, ProgressCallbackPercents* progress,
                           size_t workers = 0, StaleLayerQuestion question = {},
                           const std::atomic<bool>* cancel = nullptr);
    // Imports a CIF file the same way (CifImportJob.h); symbols are the sources.
    ImportResult ImportCif(const std::filesystem::path& path, ProgressCallbackPercents* progress,
                           size_t workers = 0, StaleLayerQuestion question = {},
                           const std::atomic<bool>* cancel = nullptr);

    // Why the layer database "db/<dbName>.db" cannot be opened as a project's file ("" when it
    // can): it is missing, or it is not an SQLite database. Opening such a name would create an
    // empty database, or take the file for one and write over it.
    static std::string DatabaseFileProblem(const std::string& dbName);

    // Whether the index database is open (it is opened on demand and retried after a failure).
    bool IsOpen();
    // Why the index cannot take rows ("" when it can): it cannot be opened, it is no database or
    // is damaged, read-only, or refuses a write. Changes nothing.
    std::string WriteProblem();
    // The index file's path.
    std::string Path() const;
    // Test-only: closes the index; the next call reopens it under the current program folder.
    void ReopenForTesting();

    DBIndexManager(const DBIndexManager&) = delete;
    DBIndexManager& operator=(const DBIndexManager&) = delete;

private:
    DBIndexManager() = default;
    ~DBIndexManager();
    // Under m_mutex: the open connection, opening it first when needed; null when it cannot be.
    sqlite3* Db();
    void Close();
    // The projects a scan files for one database file; nullopt when the file is skipped.
    std::optional<std::vector<DBIndexEntry>> ProjectsOfFile(const std::string& path);

    std::recursive_mutex m_mutex;
    sqlite3* m_db = nullptr;
    std::string m_path;
    std::string m_openError;  // why the last open failed
};

// Paths of the folder's regular files (not in sub-folders) whose extension is exactly `ext`,
// without `excluded` ('/' and '\' compare equal), sorted. Errors go to *error when given.
std::vector<std::string> ListFilesWithExtension(const std::string& folder, const std::string& ext,
                                                const std::string& excluded, std::error_code* error = nullptr);

struct LayerTableName {
    std::string base;
    int layer = 0;
};
// "<base>_Layer_<digits>" as a whole (the last "_Layer_" whose rest is all digits, base not
// empty, the number fitting an int); nullopt otherwise.
std::optional<LayerTableName> MatchLayerTableName(const std::string& table);

std::string Base64Encode(const unsigned char* bytes, size_t length);
inline std::string Base64Encode(const std::string& text) {
    return Base64Encode(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}
// Decodes up to the first "=" or byte outside the alphabet; leftover bits are dropped.
std::string Base64Decode(const std::string& text);
