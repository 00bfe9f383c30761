#pragma once
// What the tool's import jobs share: a registry of layer shape sets filed by source and layer,
// the rule naming their databases ("<file stem><source>", sanitised, in the db folder) and tables
// ("Orig_Layer_<layer as unsigned>"), the progress rule, and the teardown that writes every set
// back. Nothing reaches a database file before that final write, so a failed import leaves
// the file as it was. A job is made for one file, given a receiver, run once and destroyed.
//
// Each database an import writes records its file stem and source in a small table; a database
// that records another pair (two imports whose names collide) is refused, never reset.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ThreadPool.h"
#include "ZRGeomSegShapes.h"

struct LayerShapesKey {
    std::string source;
    int layer = 0;
    int datatype = 0;
};
// By source (bytes), then layer as unsigned 32-bit, then datatype signed.
bool operator<(const LayerShapesKey& a, const LayerShapesKey& b);

// What an import did, for the database manager panel.
struct ImportResult {
    std::string readError;  // empty when the file was read
    uint64_t shapesWritten = 0;
    uint64_t shapesRefused = 0;     // add operations that failed, or their source was refused
    uint64_t referencesSkipped = 0; // references to cells the file does not hold
    uint64_t referencesCyclic = 0;  // references leading back to a cell that places them: not placed
    uint64_t arraysEmpty = 0;       // arrays of no places (a column or row count below 1)
    uint64_t shapesOutOfRange = 0;  // of the refused: a coordinate beyond 64-bit picometres
    // What a CIF file held that the import leaves out or changes (the shapes are not refused).
    uint64_t statementsIgnored = 0;     // commands not taken: calls, extensions, unknown ones
    uint64_t shapesOutsideSymbols = 0;  // written between symbols: not imported
    uint64_t shapesOnNamedLayers = 0;   // on a layer named, not numbered: imported on layer 0
    // What a GDSII file held that the import leaves out or merges.
    uint64_t pathsDropped = 0;          // PATH elements with a width: no shape written
    uint64_t textsDropped = 0;          // TEXT elements
    uint64_t datatypesMerged = 0;       // datatypes that share a layer's table with another one
    std::vector<std::string> refusedSources;   // "<source>: <why>"
    std::vector<std::string> uncuttableLayers; // "<database>/<table>" of layers outside 0..254
    // Databases whose final write to disk failed: their files keep what they held before the
    // import, and their shapes count as refused, not written.
    std::vector<std::string> unsavedDatabases;
};

class ImportJob {
public:
    // workers 0: one per hardware thread.
    explicit ImportJob(std::filesystem::path path, size_t workers = 0);
    virtual ~ImportJob();
    ImportJob(const ImportJob&) = delete;
    ImportJob& operator=(const ImportJob&) = delete;

    void SetProgress(ProgressCallbackPercents* receiver) { m_receiver = receiver; }
    virtual void Run() = 0;

    // The shape set of a source and layer (the datatype shares it), made, reset and reloaded
    // exactly once per job on first use; null when its database is refused or cannot be opened
    // (the reason is in the result).
    ZRGeomSegShapes* GetLayerShapes(const std::string& source, int layer, int datatype);
    // Passes p on when it rose by at least 0.01 since the last value passed; after 100 the
    // comparison starts from 0 again.
    void ReportProgress(double p);

    const ImportResult& Result() const { return m_result; }

    // Writes every set back (key order) and deletes them; idempotent. A set whose write fails
    // is recorded in the result. Callers take the result after it; derived jobs also call it
    // before they free what they read.
    void Teardown();

    static std::string DatabaseName(const std::filesystem::path& path, const std::string& source);
    static std::string TableName(int layer);

protected:
    void AddRefused(uint64_t n);
    void AddWritten(uint64_t n);
    void SetReadError(const std::string& text) { m_result.readError = text; }
    void AddReferencesSkipped(uint64_t n);
    void AddOutOfRange(uint64_t n);
    void AddRefusedSource(const std::string& text);
    // Adds n to one counter of the result.
    void Note(uint64_t ImportResult::*counter, uint64_t n);

    std::filesystem::path m_path;
    ThreadPool m_pool;

private:
    struct Database {
        bool refused = false;
        std::string source;
    };
    // Under m_registryMutex: whether the source may write database dbName.
    bool ClaimDatabase(const std::string& dbName, const std::string& source);

    ProgressCallbackPercents* m_receiver = nullptr;
    std::mutex m_progressMutex;  // also held while the receiver is called, so values arrive in order
    double m_lastReported = 0;
    std::mutex m_registryMutex;
    std::map<std::pair<std::string, uint32_t>, std::unique_ptr<ZRGeomSegShapes>> m_registry;
    std::map<std::string, Database> m_databases;
    ImportResult m_result;  // counters and lists under m_registryMutex
};
