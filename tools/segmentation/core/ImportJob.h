#pragma once
// What the tool's import jobs share: a registry of layer shape sets filed by source and layer,
// the rule naming their databases ("<file stem><source>", sanitised, in the db folder) and tables
// ("Orig_Layer_<layer as unsigned>"), the progress rule, and the writing of every database once.
// A database whose shapes are all added (FinishDatabase) is written whole to a temporary file
// beside its target ("<file>.saving-<process id>") and its sets are released, so an import holds
// only the databases it is still filling; the teardown writes those left and then puts every
// temporary file in place. Nothing reaches a database file before that, so a cancelled or failed
// import leaves the files as they were, and a shared in-memory copy is put back to its file's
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
#include <optional>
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
    uint64_t referencesSkipped = 0; // 0: a reference to a cell the file does not hold refuses it
    uint64_t referencesCyclic = 0;  // 0: references leading back to a cell refuse the file
    uint64_t arraysEmpty = 0;       // arrays of no places (a column or row count below 1)
    uint64_t shapesOutOfRange = 0;  // of the refused: a coordinate beyond 64-bit picometres
    // What a CIF file held that the import leaves out or changes (the shapes are not refused).
    uint64_t statementsIgnored = 0;     // commands not taken: calls, extensions, unknown ones
    uint64_t shapesOutsideSymbols = 0;  // 0: what a CIF file draws between symbols is imported (CIF_TOP)
    uint64_t shapesOnNamedLayers = 0;   // on a layer named, not numbered: imported on layer 0
    // CIF layers named, not numbered, each imported as a layer of its own: "<name> 导入为图层 <n>".
    std::vector<std::string> namedLayers;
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

    // Finishes the databases still filled (as FinishDatabase), then puts every finished one in
    // place (name order) and refreshes the index rows of those written; a cancelled job instead
    // removes the temporary files and puts the in-memory copies back to their files. Idempotent.
    // Callers take the result after it; derived jobs also call it before they free what they
    // read.
    // Progress reports 100 only from here, once the databases are written and in place: a
    // report of 100 before it is held back until then.
    void Teardown();

    static std::string DatabaseName(const std::filesystem::path& path, const std::string& source);

    // Why an import of `shapes` flattened shapes into `databases` databases cannot be begun: the
    // memory its in-memory copies need, or the db folder's disk its files need, is more than
    // there is (MemAvailable; the folder's free space), said with the figures in GB; empty when
    // both fit. An import that fills its databases one after another, each released once
    // written, gives the most shapes one database holds (`largest`): it needs the memory of two
    // such databases at once, not of all. The figures per shape and per database are those
    // measured on imports (a database of few shapes is mostly SpatiaLite's metadata). heldBytes
    // is memory the import holds beside its databases while it writes (what it found walking
    // the file). The memory there is is MemAvailable, or the room an address-space limit
    // (ulimit -v) leaves the process when that is less.
    static std::string SpaceRefusal(uint64_t shapes, uint64_t databases, std::optional<uint64_t> largest = std::nullopt,
                                    double heldBytes = 0);
    static constexpr double kMemoryPerShape = 320, kDiskPerShape = 220;               // bytes
    static constexpr double kMemoryPerDatabase = 1.6e6, kDiskPerDatabase = 0.1e6;     // bytes
    static std::string TableName(int layer);

    // The cells of a file as the reference check takes them: each cell's name and the names of
    // the cells its references place, in file order.
    using CellReferences = std::vector<std::pair<std::string, std::vector<std::string>>>;
    // Why a file whose cells reference each other so is refused, in the main program's words,
    // as the main program refuses it: a reference to a cell the file does not hold ("引用的单元
    // 不存在：<name>", the first in file order), else references that lead back to a cell that
    // places them ("单元引用成环：<holder> → <cell>", of the references on a cycle the one of the
    // smallest holder, then cell, in file order); empty when neither. Linear in the cells and
    // references, without recursion.
    static std::string ReferenceRefusal(const CellReferences& cells);

protected:
    // Called on the job's thread once every shape of the source is added: drops or keeps its
    // database's stale layers, writes the database to its temporary file and releases its sets
    // (a database whose write fails keeps its file, its in-memory copy put back to it). Nothing
    // for a source without sets or already finished, or once the job is cancelled.
    void FinishDatabase(const std::string& source);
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
    // A database written to its temporary file, waiting to be put in place.
    struct Finished {
        std::string temporary;
        std::map<uint32_t, uint64_t> rows;
        std::vector<uint32_t> staleCuts;
        std::vector<std::string> staleTables;
        std::vector<uint32_t> added, stale;
        bool keptStale = false;
        std::vector<std::string> setNames;  // "<database>/<table>"
    };
    using Sets = std::vector<std::pair<uint32_t, std::unique_ptr<ZRGeomSegShapes>>>;
    // Writes one database's sets to its temporary file and releases them (see FinishDatabase);
    // called without m_registryMutex, the sets taken out of the registry.
    void WriteFinished(const std::string& dbName, Sets& sets);
    // Under m_registryMutex: counts a database that was not written as refused and unsaved.
    void CountUnsaved(const Finished& finished);
    // Under m_registryMutex: puts a finished database in place and refreshes its index rows.
    void PutInPlace(const std::string& dbName, Finished& finished);
    // Under m_registryMutex: whether the source may write database dbName.
    bool ClaimDatabase(const std::string& dbName, const std::string& source);

    // Under m_registryMutex: puts the in-memory copies back and counts nothing as written.
    void Discard();

    const std::atomic<bool>* m_cancel = nullptr;
    ProgressCallbackPercents* m_receiver = nullptr;
    StaleLayerQuestion m_staleQuestion;
    std::mutex m_progressMutex;  // also held while the receiver is called, so values arrive in order
    double m_lastReported = 0;
    // The body of Teardown, under its lock.
    void PutInPlaceOrBack();
    // The 100 of the end waits until the teardown has written the databases and put them in
    // place.
    bool m_endHeld = false, m_tornDown = false;
    std::mutex m_teardownMutex;  // one teardown at a time
    std::mutex m_registryMutex;
    bool m_outcomeDecided = false;  // written or discarded: under m_registryMutex
    std::map<std::pair<std::string, uint32_t>, std::unique_ptr<ZRGeomSegShapes>> m_registry;
    std::map<std::string, Database> m_databases;
    std::map<std::string, Finished> m_finished;  // under m_registryMutex
    ImportResult m_result;  // counters and lists under m_registryMutex
};
