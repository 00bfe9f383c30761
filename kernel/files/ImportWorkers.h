#pragma once
// The shared machinery of the layout readers (GDSII, CIF): the reading thread cuts a file into
// pieces numbered in file order and queues them; eight workers parse the pieces into entities;
// an entity cache collects the results by sequence number and, once every piece is back, merges
// them in file order into cells, giving handles and layer ids in that order.
//
// A piece is a run of consecutive sequence numbers (one buffer holding several elements or
// commands), so one queue operation, one wake-up and one cache lock serve many entities.
//
// Flow control: every MaxLen bytes queued, reading pauses until the workers have parsed all of
// it; the reading thread blocks on a condition variable meanwhile.

#include "entity/EntityStruct.h"
#include "foundation/BufferPool.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace Travine {

class CDataBuffer;
class CMappedFile;

class CReadFlowControl {
public:
    static constexpr uint32_t kDefaultMaxLen = 52428800;  // 50 MiB

    // True while less than MaxLen bytes were queued since the last reset. Once the limit is
    // reached it stays false until the workers have parsed every queued byte; then both counts
    // restart at 0 (also when everything was parsed before the limit was seen).
    bool IsReadable();
    // Blocks until IsReadable would be true. False when Abort was called.
    bool WaitReadable();
    void AddReadLen(uint32_t count);
    void AddDealLen(uint32_t count);
    // Ends every wait (the workers are gone); later waits return false at once.
    void Abort();
    // Back to the start: readable, counts 0, not aborted.
    void Reset();

    void SetMaxLen(uint32_t maxLen);  // test hook: a lower pause limit
    uint32_t GetPauseCount() const;   // pauses since construction

private:
    bool ReadableLocked();

    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_bReadable = true;
    bool m_bAborted = false;
    uint32_t m_uiMaxLen = kDefaultMaxLen;
    uint64_t m_ullReadLen = 0;
    uint64_t m_ullDealLen = 0;
    uint32_t m_uiPauseCount = 0;
};

// What the layer ids of an import merged without the file saying so: each layer past the 64th
// shares the id of an earlier one ("file layer->id"), and every datatype of a layer number
// shares that number's id ("number/datatype->id" for each datatype beyond the smallest).
struct ImportLayerMerges {
    std::vector<std::string> WrappedLayers;
    std::vector<std::string> MergedDatatypes;
    // Where each id's shapes came from, for the layer lists: "GDS 49/0" (the layer number and its
    // smallest datatype), "CIF CPG"; the first source of an id that several share.
    std::map<int, std::string> Sources;

    bool Any() const { return !WrappedLayers.empty() || !MergedDatatypes.empty(); }
    // "WrappedLayers:2 (L64->0, L65->1), MergedDatatypes:1 (1/1->0)" for the kernel log; the
    // lists name their first 16 items.
    std::string Text() const;
};

// Layer ids of an imported layout: the n-th distinct layer (name or number) gets id n modulo 64.
// Thread-safe.
class CImportLayerMap {
public:
    int GetLayerIDByName(const std::string& name);
    int16_t GetLayerIDByNumber(int16_t number);
    // Notes the datatypes met with layer numbers, as (number, datatype) pairs.
    void NoteDatatypes(const std::vector<std::pair<int16_t, int16_t>>& pairs);
    ImportLayerMerges GetMerges();

private:
    std::mutex m_mutex;
    std::unordered_map<std::string, int> m_names;
    std::map<int16_t, int16_t> m_numbers;
    std::vector<std::string> m_wrapped;
    std::map<int16_t, std::set<int16_t>> m_datatypes;
    std::map<int, int16_t> m_firstNumbers;     // id -> the layer number that took it first
    std::map<int, std::string> m_firstNames;  // id -> the layer name that took it first
};

// What a worker makes of one sequence number. rawLayer is the file's layer number (GDSII) when
// the element had one; layerName the CIF layer of a layer marker. Ids are given at the merge.
// unit: for a cell, the nanometres per file unit of the lengths merged into it (0: as read).
struct ImportResult {
    static constexpr int32_t kNoLayer = INT32_MIN;
    std::unique_ptr<STRUCT_ENTITY> entity;
    int32_t rawLayer = kNoLayer;
    double unit = 0.0;
};

// Where a read ran out of memory: starting its workers or mapping the file, on the reading
// thread (cutting pieces), parsing a piece,
// entering results in the slot table, merging them into the cells' lists, or handing the cells
// to the document.
enum class ImportMemoryStep { None, Start, Read, Parse, Slots, Merge, Document };
const char* ImportMemoryStepName(ImportMemoryStep step);
// The first step a read of this process ran out of memory at since the last call (None: none),
// for the open to tell; reads are one at a time on the data-file worker.
ImportMemoryStep TakeOutOfMemoryStep();

// Results by sequence number (from 1) and the merge into cells.
//
// Out of memory a read fails and nothing of it stays: a worker that cannot parse a piece or enter
// its results counts the piece's numbers as entered without entities (so the completion wait
// ends) and notes the failure, which is then told before any other ("内存不足").
class CImportCache {
public:
    // The most cells one chain of references may hold (a cell placing a cell placing a third:
    // 3). Drawing a layout and measuring its references walk one level of it per call frame;
    // this many levels leave room on the program's 8 MiB thread stacks (a walk that runs short
    // stops and says so). A deeper layout is refused.
    static constexpr size_t kMaxHierarchyDepth = 4096;

    // name begins the log lines; duplicateText names a cell given twice for the user
    // ("结构名重复" for GDSII structures).
    CImportCache(const char* name, const char* duplicateText) : m_pName(name), m_pDuplicateText(duplicateText) {}
    virtual ~CImportCache() = default;
    CImportCache(const CImportCache&) = delete;
    CImportCache& operator=(const CImportCache&) = delete;

    // Enters the result of one sequence number (null entity: the piece made none). A second
    // entry for a number replaces the first and is not counted again.
    void AddEntity(uint32_t sequence, std::unique_ptr<STRUCT_ENTITY> entity,
                   int32_t rawLayer = ImportResult::kNoLayer, double unit = 0.0);
    // Enters results for firstSequence, firstSequence + 1, ... under one lock. Out of memory the
    // numbers not entered are counted as lost (LoseEntities) and the failure noted; never throws.
    void AddEntities(uint32_t firstSequence, std::vector<ImportResult>& results);
    // Counts count numbers from firstSequence as entered with no entity (dropping what they
    // held). Allocates nothing.
    void LoseEntities(uint32_t firstSequence, uint32_t count);
    // The read ran out of memory at step: it fails with "内存不足", told before any other fault,
    // and parse-failed is set. Allocates nothing.
    void NoteOutOfMemory(ImportMemoryStep step);
    // The first step that ran out since construction (None: none did).
    ImportMemoryStep GetOutOfMemoryStep() const;
    // Notes step as this cache's, and as the process's for TakeOutOfMemoryStep, under m_mutex.
    void NoteOutOfMemoryLocked(ImportMemoryStep step);
    uint32_t GetEntityCount() const;
    // Blocks until count sequence numbers are entered.
    void WaitEntityCount(uint32_t count) const;

    void SetParseFailed();
    bool IsParseFailed() const;

    // Walks the results in sequence order: a cell starts, shapes and references go into the
    // current cell; handles are drawn in that order, layer numbers become ids in that order;
    // references resolve by cell name; a cell name given twice or a reference cycle fails.
    // False (logged, GetFailure says why) at the first fault. The order is settled in one pass over the results
    // alone; the entities are then stamped and placed by several threads when there are many.
    virtual bool MergeEntity(CImportLayerMap& layers);

    // Hands the merged cells, in file order, to the caller; the cache no longer holds them.
    void GetCellList(std::vector<std::unique_ptr<STRUCT_CELL>>& cells);
    // Destroys every cell and entity held. The parse-failed flag and the failure stay. Never
    // throws: it is what a read that ran out of memory calls to give its memory back.
    void Clear() noexcept;

    // Why the last merge failed, for the user ("结构名重复：TOP"); empty when it did not.
    std::string GetFailure() const;
    // Notes why the read failed. Of the faults noted, the one earliest in the file (the lowest
    // order, a line or an offset; faults without one come last) is the one told.
    void SetFailure(const std::string& failure, uint64_t order = UINT64_MAX);

protected:
    // One per sequence number, so kept to 16 bytes: a flat layout of 10^6 boundaries holds 10^6
    // of them beside its records. The few results that carry a unit (CIF cells) keep it apart.
    struct Slot {
        std::unique_ptr<STRUCT_ENTITY> entity;
        int32_t rawLayer = ImportResult::kNoLayer;
        int16_t type = ENTITY_NONE;  // the entity's kind, noted when it was entered
        bool entered = false;
    };
    // A reference and the cell that holds it.
    using HeldInstance = std::pair<STRUCT_CELL*, STRUCT_INSTANCE*>;
    void EnterLocked(uint32_t sequence, std::unique_ptr<STRUCT_ENTITY> entity, int32_t rawLayer, double unit);
    void LoseLocked(uint32_t firstSequence, uint32_t count);
    bool MergeLocked(CImportLayerMap& layers);
    // The unit entered with a sequence number; 0 when it came without one.
    double UnitLocked(uint32_t sequence) const;
    // Moves a cell out of its slot into the cell list and gives it the handle; names it in
    // byName unless its name is empty (logged). A name byName holds already is noted as the
    // failure (logged); the caller's merge then fails.
    STRUCT_CELL* AdoptCellLocked(Slot& slot, std::unordered_map<std::string, STRUCT_CELL*>& byName, uint32_t handle);
    // Points each reference at its cell by name ("instance" put in front of the name), then
    // refuses a reference cycle. False (logged) at the first fault.
    bool ResolveLocked(const std::unordered_map<std::string, STRUCT_CELL*>& byName,
                       const std::vector<HeldInstance>& instances);

    // Notes the failure under the lock held, when none is noted yet.
    void FailLocked(const std::string& failure);

    const char* m_pName;
    const char* m_pDuplicateText;
    std::string m_strFailure;
    uint64_t m_ullFailureOrder = UINT64_MAX;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cond;
    bool m_bParseFailed = false;
    ImportMemoryStep m_outOfMemory = ImportMemoryStep::None;
    uint32_t m_uiEntered = 0;
    // Index = sequence - 1. Grown a block at a time, never moved: a layout of millions of
    // elements neither copies its results nor asks for twice the memory they need.
    std::deque<Slot> m_slots;
    std::unordered_map<uint32_t, double> m_units;  // by sequence number, for results with a unit
    std::vector<std::unique_ptr<STRUCT_CELL>> m_cells;
};

class CGDSCache : public CImportCache {
public:
    CGDSCache() : CImportCache("CGDSCache", "结构名重复") {}
};

// One queued piece: sequence numbers firstSequence .. firstSequence + count - 1, either in a
// buffer of their own or as a range of bytes that the reader keeps valid until every piece it
// queued is parsed (a mapped file).
struct ImportPiece {
    uint32_t firstSequence = 0;
    uint32_t count = 0;
    uint64_t firstLine = 1;      // the line of the file the piece starts on (text formats)
    double scale = 1.0;          // nanometres per file unit when the piece was cut
    CDataBuffer* buffer = nullptr;  // owned by the queue, then by the worker; null for a range
    const uint8_t* data = nullptr;  // the range, when there is no buffer
    uint32_t size = 0;
    const CMappedFile* file = nullptr;  // the range's file, whose pages may go once it is parsed

    // The bytes the piece holds or covers, as the flow control counts them.
    uint32_t Bytes() const;
};

// The memory an open of a layout file and its first view take, estimated before reading from its
// records: for GDSII the elements and their points (a walk over the record headers), for CIF the
// commands and their numbers, and the first view's buffer. The file's pages are mapped while read
// and given back as they are parsed: they do not count.
struct ImportMemoryEstimate {
    uint64_t FileBytes = 0;
    uint64_t Elements = 0;
    uint64_t Points = 0;
    double Bytes() const;
};
// False when the file cannot be read (the open then says so itself).
bool EstimateImportMemory(const std::string& path, bool gds, ImportMemoryEstimate& estimate);
// "<verb>需要约 X GB 内存，当前可用 Y GB" when the file cannot fit in the memory available (logged
// by the caller), else empty. verb: "打开" or "导入".
std::string ImportMemoryRefusal(const std::string& path, bool gds, const char* verb);

// Reads a file in blocks of readBytes, each when the flow control allows, appending it to
// pending and calling deal, until the end of the file, a false from deal, or done() true.
// Returns the bytes read, or -1 after a logged failure ("<where> Open File Failed! FilePath:..."
// and the like; a false from deal is the caller's to log).
int64_t ReadInChunks(const std::string& path, const char* where, CReadFlowControl& flow, uint32_t readBytes,
                     CDataBuffer& pending, const std::function<bool(CDataBuffer&)>& deal,
                     const std::function<bool()>& done);

// The eight workers of one reader object.
class CImportWorkerSet {
public:
    static constexpr int kWorkerCount = 8;
    // Parses a piece into exactly piece.count results (missing ones count as no entity); false
    // when any of them failed. May throw: the piece then fails as a whole.
    using ParseFn = std::function<bool(const ImportPiece& piece, std::vector<ImportResult>& results)>;

    CImportWorkerSet(const char* owner, CImportCache& cache, CReadFlowControl& flow, ParseFn parse);
    ~CImportWorkerSet();  // UnInit
    CImportWorkerSet(const CImportWorkerSet&) = delete;
    CImportWorkerSet& operator=(const CImportWorkerSet&) = delete;

    // Starts the workers. False (logged) when a thread cannot be started; none run then.
    bool Init();
    // Stops and joins every worker (a stop also ends their wait for work), returns the buffers
    // still queued to the pool and empties it.
    void UnInit();
    bool IsStarted() const { return m_bStarted; }

    // A buffer for a new piece (byte kind, empty).
    CDataBuffer* GetBuffer();
    void PutBuffer(CDataBuffer* buffer);
    // Counts the piece's bytes as read and hands it to the workers.
    void Queue(const ImportPiece& piece);

private:
    void TaskFunc();

    const char* m_pOwner;
    CImportCache& m_cache;
    CReadFlowControl& m_flow;
    ParseFn m_parse;
    BufferPool m_pool;
    bool m_bStarted = false;
    std::mutex m_queueMutex;
    std::condition_variable m_queueCond;
    bool m_bStop = false;
    std::deque<ImportPiece> m_queue;
    std::vector<std::thread> m_threads;
};

}  // namespace Travine
