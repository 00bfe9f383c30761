#pragma once
// What the tool's import jobs share: a registry of layer shape sets filed by source and layer,
// the rule naming their databases ("<file stem><source>", sanitised, in the db folder) and tables
// ("Orig_Layer_<layer as unsigned>"), the progress rule, and the teardown that writes every
// database back once. Nothing reaches a database file before that final write, so a failed
// import leaves the file as it was, and the shared in-memory copy is put back to the file's
// content, so no open view or later cut sees what was not saved. A job is made for one file,
// given a receiver, run once and destroyed.
//
// A re-import replaces a database's layers: layer tables the new file does not fill are dropped
// before the write, unless the stale-layer question (asked once per database, on the job's
// thread) answers that they are kept. After a database was written its project's row in the
// index is replaced (its layer list; colours, states and work area of the layers it keeps stay).
//
// Each database an import writes records its file stem and source in a small table; a database
// that records another pair (two imports whose names collide) is refused, never reset.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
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

// How a re-import changed the layers of a database that held layers before.
struct LayerChange {
    std::string database;
    std::vector<uint32_t> added;    // layers the database did not have
    std::vector<uint32_t> removed;  // layers the new file no longer has: dropped
    std::vector<uint32_t> kept;     // the same, kept because the user asked so
};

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
    uint64_t textsDropped = 0;          // TEXT elements
    uint64_t datatypesMerged = 0;       // datatypes that share a layer's table with another one
    std::vector<std::string> refusedSources;   // "<source>: <why>"
    std::vector<std::string> uncuttableLayers; // "<database>/<table>" of layers outside 0..254
    // Databases whose final write to disk failed: their files keep what they held before the
    // import, and their shapes count as refused, not written.
    std::vector<std::string> unsavedDatabases;
    // Rows of each layer table written: database -> layer -> rows.
    std::map<std::string, std::map<uint32_t, uint64_t>> shapesPerLayer;
    std::vector<LayerChange> layerChanges;  // databases whose layers changed
    // Why the index could not take the new layer lists (empty when it did).
    std::string indexError;
    // Layers of a re-imported database whose shapes changed or are gone, whose cut results
    // (result tables, their index rows, their export rows) were removed with the old shapes:
    // database -> layers.
    std::map<std::string, std::vector<uint32_t>> staleCutLayers;
    // Cancelled before any database was written: every database keeps what it held and the
    // index is unchanged (nothing above counts as written).
    bool cancelled = false;
};

// Asked before a database is written when it holds layer tables the import did not fill:
// true keeps them, false drops them.
using StaleLayerQuestion = std::function<bool(const std::string& database, const std::vector<uint32_t>& layers)>;

class ImportJob {
public:
    // workers 0: one per hardware thread.
    explicit ImportJob(std::filesystem::path path, size_t workers = 0);
    virtual ~ImportJob();
    ImportJob(const ImportJob&) = delete;
    ImportJob& operator=(const ImportJob&) = delete;

    void SetProgress(ProgressCallbackPercents* receiver) { m_receiver = receiver; }
    // Without a question stale layers are dropped.
    void SetStaleLayerQuestion(StaleLayerQuestion question) { m_staleQuestion = std::move(question); }
    virtual void Run() = 0;
    // A flag the caller may set from any thread to cancel the job: reading and adding stop at
    // their next shape, and Teardown then writes no database and puts every in-memory copy back
    // to its file. Set once Teardown has begun, it changes nothing.
    void SetCancelFlag(const std::atomic<bool>* flag) { m_cancel = flag; }
    bool Cancelled() const { return m_cancel && m_cancel->load(); }

    // The shape set of a source and layer (the datatype shares it), made, reset and reloaded
    // exactly once per job on first use; null when its database is refused or cannot be opened
    // (the reason is in the result).
    ZRGeomSegShapes* GetLayerShapes(const std::string& source, int layer, int datatype);
    // Passes p on when it rose by at least 0.01 since the last value passed; after 100 the
    // comparison starts from 0 again.
    void ReportProgress(double p);

    const ImportResult& Result() const { return m_result; }

    // Test-only: called in Teardown after each database was written, with its name.
    std::function<void(const std::string&)> writtenHookForTesting;

    // The note an import keeps in the db folder while it writes its databases,
    // "ZRGeomSeg.import-<process id>": the file, then a line per database to write and one per
    // database written. It is removed when the writes end; one whose process is gone names what
    // an interrupted import left (InterruptedRuns.h).
    static constexpr const char* kNotePrefix = "ZRGeomSeg.import-";

    // Drops or keeps stale layers, writes every database back once (name order), puts the
    // in-memory copy of one whose write failed back to its file, refreshes the index rows of
    // those written, and deletes the sets; idempotent. Callers take the result after it;
    // derived jobs also call it before they free what they read.
    void Teardown();

    static std::string DatabaseName(const std::filesystem::path& path, const std::string& source);

    // Why an import of `shapes` flattened shapes into `databases` databases cannot be begun: the
    // memory its in-memory copies need, or the db folder's disk its files need, is more than
    // there is (MemAvailable; the folder's free space), said with the figures in GB; empty when
    // both fit. The figures per shape and per database are those measured on imports (a
    // database of few shapes is mostly SpatiaLite's metadata).
    static std::string SpaceRefusal(uint64_t shapes, uint64_t databases);
    static constexpr double kMemoryPerShape = 320, kDiskPerShape = 220;               // bytes
    static constexpr double kMemoryPerDatabase = 1.6e6, kDiskPerDatabase = 0.8e6;     // bytes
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
        std::set<uint32_t> previousLayers;
        // A digest of each previous layer's shapes, whatever their order (see LayerDigest).
        std::map<uint32_t, std::pair<uint64_t, uint64_t>> previousDigests;
    };
    // Drops, in the in-memory copy, the cut results of the layers whose shapes the re-import
    // changed or removed, and their export rows; the layers, and the result tables dropped.
    std::vector<uint32_t> DropStaleCuts(ZRDBLib& lib, const Database& database, const std::set<uint32_t>& written,
                                        const std::vector<uint32_t>& removed, std::vector<std::string>& tables);
    // Under m_registryMutex: writes one database's sets back (see Teardown).
    void WriteBack(const std::string& dbName, Database& database,
                   std::vector<std::pair<uint32_t, std::unique_ptr<ZRGeomSegShapes>>>& sets);
    // Under m_registryMutex: whether the source may write database dbName.
    bool ClaimDatabase(const std::string& dbName, const std::string& source);

    // Under m_registryMutex: puts the in-memory copies back and counts nothing as written.
    void Discard();

    const std::atomic<bool>* m_cancel = nullptr;
    ProgressCallbackPercents* m_receiver = nullptr;
    StaleLayerQuestion m_staleQuestion;
    std::mutex m_progressMutex;  // also held while the receiver is called, so values arrive in order
    double m_lastReported = 0;
    std::mutex m_registryMutex;
    std::map<std::pair<std::string, uint32_t>, std::unique_ptr<ZRGeomSegShapes>> m_registry;
    std::map<std::string, Database> m_databases;
    ImportResult m_result;  // counters and lists under m_registryMutex
};
