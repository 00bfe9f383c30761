#pragma once
// Step 13's writer of pieces with their final values: the dose and extra text that step 15
// gives a piece (from its source row, or for a piece of a merged shape its group's largest dose
// and the extras of the members it shares area with) and the sub-field numbers xNum and yNum
// that step 16 gives it, so that those steps do not have to rewrite every row of the result
// table afterwards. Internal to the segmentation database.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "RowRunInsert.h"
#include "ZRDBLib.h"
#include "ZRDBMergedExtras.h"

class PackedSpatialIndex;

class ZRFinalPieceWriter {
public:
    // t: the sanitised result table; the sub-field grid and the tone come from ctx's options.
    ZRFinalPieceWriter(ZRDBLib& lib, const std::string& t, const ZRConvertContext& ctx);
    ~ZRFinalPieceWriter();
    ZRFinalPieceWriter(const ZRFinalPieceWriter&) = delete;
    ZRFinalPieceWriter& operator=(const ZRFinalPieceWriter&) = delete;

    // Gets ready for the pieces of the rows of `source` (a quoted table name). Only an empty
    // result table that has dose and extra columns and no xNum or yNum column qualifies; the two
    // columns are then added to it. False when the table does not qualify or what the values
    // are made of cannot be read: the pieces are then written without values, for steps 15 and
    // 16 to fill in. loadBeside: the members of the merge groups are loaded on a thread of their
    // own, from StartLoading on, while the step goes on; Extras waits for them, and a load that
    // fails after a good start makes every later Insert of a merged piece fail. Only for a step
    // whose Extras run on threads that never hold the statement lock, which the load takes:
    // otherwise they are loaded here.
    bool Begin(const std::string& source, bool loadBeside);
    // Lets the load Begin set up beside the step start. The load holds the statement lock for
    // most of its reading, so a step first reads what its workers need to start with. Without
    // this the members are never loaded and a merged piece's Extras waits until the writer ends.
    void StartLoading();
    bool Active() const { return m_active; }

    // The extra texts of the pieces of one source row, one after the other in one buffer.
    struct RowExtras {
        std::string text;
        std::vector<size_t> ends;  // where each piece's text ends; empty for a row of no merged shape
        std::string_view Piece(size_t k) const {
            const size_t begin = k == 0 ? 0 : ends[k - 1];
            return std::string_view(text).substr(begin, ends[k] - begin);
        }
    };
    // The extra texts of the `count` pieces of one source row, given the row's groupID text;
    // blobOf(k) gives piece k's geometry blob. Reads only what Begin loaded, so the rows may be
    // worked out on several threads at once. A row with a groupID waits here until the members
    // are loaded (see Begin).
    template <typename BlobOf>
    void Extras(const std::string& groupID, size_t count, BlobOf blobOf, RowExtras& out) const {
        out.text.clear();
        out.ends.clear();
        int64_t group = 0;
        if (!m_active || !ParseInt64(groupID, group) || !WaitForMembers() || !m_merged.HasGroup(group)) return;
        out.ends.reserve(count);
        for (size_t k = 0; k < count; ++k) {
            m_merged.AppendExtra(group, blobOf(k), out.text);
            out.ends.push_back(out.text.size());
        }
    }

    // Writes one piece with its values (under the statement lock), or with WriteInRuns gathers
    // it for the next run. box: xmin, xmax, ymin, ymax of the piece; extra: its text from Extras,
    // or null. The values are copied. 0, or ZRErrCutInsert (for a gathered piece: of its run, or
    // when written beside, of any run before).
    int32_t Insert(const ZRSqlValue& orgID, const ZRSqlValue& groupID, std::string_view blob, const char* type,
                   const double* box, const std::string_view* extra);
    // From here on the pieces are written a thousand at a time by one statement, and each
    // written piece's row id and box go into `index` when one is given. Without this each Insert
    // writes its piece, so that the caller can take the piece's row id from the connection.
    // beside: the runs are written by a thread of the writer's own while the caller gathers the
    // next ones, in the order gathered; the source rows' values are then read here, once, and
    // Insert takes no statement lock (its caller must not hold it either, for Flush waits for
    // the thread, which takes it). Without a thread, or when the values cannot be read, the
    // runs are written by Insert as they fill.
    void WriteInRuns(PackedSpatialIndex* index, bool beside = false);
    // Whether the runs are written beside (WriteInRuns).
    bool WritesBeside() const { return m_beside; }
    // Writes the pieces gathered and not yet written, and waits until the runs handed to the
    // writing thread are written. 0, or ZRErrCutInsert. Takes the statement lock.
    int32_t Flush();
    // After the step's last piece and Flush: the rows written are remembered as final
    // (ZRDBLib::SetFinalRows).
    void Done();

private:
    // The dose and extra text of source row id of "org_" t, looked up once per run of rows.
    void SourceValues(const ZRSqlValue& orgID);
    // Hands the gathered run to the writing thread; waits while enough runs are ahead of it.
    int32_t HandOff();
    // The writing thread's loop, and its end.
    void WriteRuns();
    void StopWriting();
    // Keeps the row ids and index entries of the `rows` written of a run whose last id is
    // `last`; boxes: the run's, four each. 0, or ZRErrCutInsert when rc is not SQLITE_OK.
    int32_t Written(int rc, int64_t last, size_t rows, const std::vector<double>& boxes);
    // Waits until the members are loaded; false when their load failed.
    bool WaitForMembers() const;
    // Whether the members are loaded and good, without waiting.
    bool MembersReady() const { return m_membersState.load(std::memory_order_acquire) == kMembersLoaded; }
    void JoinLoader();

    ZRDBLib& m_lib;
    std::string m_table;  // sanitised
    ZRGeomSegConvertOptions m_options;
    bool m_active = false;
    ZRMergedExtras m_merged;
    static constexpr int kMembersLoading = 0, kMembersLoaded = 1, kMembersFailed = 2;
    std::atomic<int> m_membersState{kMembersLoaded};
    mutable std::mutex m_membersLock;
    mutable std::condition_variable m_membersDone;
    std::thread m_loader;
    bool m_startLoading = false, m_stopLoading = false;  // under m_membersLock
    std::unique_ptr<RowRunInsert> m_insert;
    bool m_runs = false;
    PackedSpatialIndex* m_index = nullptr;
    std::vector<double> m_boxes;  // of the gathered pieces, four each
    sqlite3_stmt* m_source = nullptr;
    bool m_haveSource = false;
    int64_t m_sourceId = 0;
    ZRSqlValue m_sourceDose, m_sourceExtra;
    int64_t m_lastId = 0;

    // Writing beside: the runs gathered go through m_queue to m_writer, and their buffers come
    // back through m_spare.
    struct Run {
        RowRunInsert::Rows rows;
        std::vector<double> boxes;
    };
    bool m_beside = false;
    std::unordered_map<int64_t, std::pair<ZRSqlValue, ZRSqlValue>> m_sourceRows;  // id: dose, extra
    std::thread m_writer;
    std::mutex m_runsLock;
    std::condition_variable m_runsChanged;
    std::deque<std::unique_ptr<Run>> m_queue;   // under m_runsLock
    std::vector<std::unique_ptr<Run>> m_spare;  // under m_runsLock
    bool m_writing = false;                     // under m_runsLock: a run is being written
    bool m_stopWriting = false;                 // under m_runsLock
    int32_t m_writeFailed = 0;                  // under m_runsLock
    std::atomic<bool> m_failed{false};          // m_writeFailed != 0, read without the lock
};

// The sub-field number that step 16's SQL gives a piece whose envelope starts at `corner`:
// ((corner - origin) / size) | 0 with the division in doubles and SQLite's conversion to an
// integer (toward zero, held to the 64-bit range); NULL for a size of 0.
ZRSqlValue SubFieldNumber(double corner, int64_t origin, int64_t size);
