#pragma once
// The converter step machine: cuts the shapes of one source set into the exposure pieces of one
// main field, step by step, reporting progress to an observer, and returns a new shape set on
// the result table. Each conversion carries its own option record and observer, so several
// converters may run side by side on one source set (one thread each, distinct result names).

#include <cstdint>
#include <string>

#include "../ZRGeomSegConvertOptions.h"
#include "../ZRGeomSegShapes.h"
#include "../db/ZRFieldDatabase.h"

class ZRGeomSegConverter {
public:
    ZRGeomSegConverter() = default;
    explicit ZRGeomSegConverter(const ZRGeomSegConvertOptions& options) : m_options(options) {}

    int32_t SetConvertOptions(const ZRGeomSegConvertOptions& options) {
        m_options = options;
        return 0;
    }
    int32_t SetOptions(const ZRGeomSegConvertOptions& options) { return SetConvertOptions(options); }
    const ZRGeomSegConvertOptions& GetOptions() const { return m_options; }
    // The observer is not owned; it is called on the converting thread.
    void SetObserver(ProgressCallback* observer) { m_observer = observer; }
    // Worker threads of this conversion's steps (0, the default: ZRGeomSegSettings'), for a
    // caller that runs many conversions side by side. The results do not depend on it.
    void SetWorkerThreads(uint32_t workers) { m_workers = workers; }
    // Whether Convert writes the database to its file before and after the steps (it does by
    // default). A caller that replaces its results as a whole, and saves once, turns it off.
    void SetSavesDatabase(bool saves) { m_saves = saves; }

    // Runs every step on pOrgShapes into table newName of its database. The caller owns the
    // returned set; its lastError is 0 after a complete conversion, else the failing step's code
    // (35 when the database could not be saved; the reset's code, 36 or a create's, when the
    // result's old tables could not be replaced by an empty one). Null only when pOrgShapes is unusable.
    ZRGeomSegShapes* Convert(ZRGeomSegShapes* pOrgShapes, const std::string& newName);
    // The same conversion on a field database (db/ZRFieldDatabase.h): the rows of pOrgShapes that
    // can meet the main field are copied into it and every step runs there; no database file is
    // written. The rows of the result table are those the form above writes. The returned set is
    // on the field database's result table and must be destroyed before its next conversion.
    // Null when pOrgShapes or the field database is unusable.
    ZRGeomSegShapes* Convert(ZRGeomSegShapes* pOrgShapes, const std::string& newName, ZRFieldDatabase& field);
    // Runs the current step, logs it, moves on and reports progress; the step's code.
    int32_t ExecCurrentStep();

    int32_t GetCurrentStep() const { return m_step; }
    double GetPercent() const { return m_percent; }
    // Pieces the trapezoid cutting dropped in the last conversion (only pieces without area).
    uint64_t DroppedPieces() const { return m_ctx.droppedPieces; }
    double DroppedArea() const { return m_ctx.droppedArea; }

private:
    static const char* Label(int32_t step);
    // Steps that start no threads. The heap's free pages are given back to the system after the
    // other steps only: what a step frees on the converting thread stays in that thread's heap,
    // where the next step's database pages reuse it, while the workers' heaps would keep theirs.
    static bool OnConvertingThreadOnly(int32_t step);
    void Report(int32_t step, double percent);
    // Runs every step on lib into newName, saving its database before and after; the code.
    int32_t RunSteps(ZRDBLib* lib);

    ZRGeomSegShapes* pOrgShapes = nullptr;
    ZRDBLib* m_lib = nullptr;  // the database the steps run on
    ZRGeomSegShapes* m_result = nullptr;
    std::string newName;
    ZRGeomSegConvertOptions m_options;
    int32_t m_step = 0;
    double m_percent = 0.0;
    ProgressCallback* m_observer = nullptr;
    uint32_t m_workers = 0;
    bool m_saves = true;
    ZRConvertContext m_ctx;
};
