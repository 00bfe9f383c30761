#pragma once
// The rows of one converted main field written together: a conversion job gathers its
// main-field row, its sub-field rows and their shape rows, and writes them into the staged
// tables (ExposureTableSet.h) in one transaction once the field is cut, or hands them to a
// StagedFieldWriter that writes the fields of many jobs together, so that the jobs of a
// conversion take the database's one connection once each, or not at all, instead of once per row.

#include "exposure_db/ExposureGraphicTable.h"
#include "exposure_db/ExposureMainFieldTable.h"
#include "exposure_db/ExposureSubFieldTable.h"
#include "exposure_db/orm/OrmDatabase.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Travine {

// The columns of one shape row that differ from shape to shape, as a field holds its rows until
// they are written (40 bytes, where a whole row takes some 180 with its id cell): the layer, the
// ids and the grid places are those of its sub field and main field, the times those of the
// moment the field's shape rows are made. The values are those of ExposureGraphicTable's columns of the same names.
struct ExposureShapeColumns {
    uint32_t type = 0;  // ExposureGraphicType
    int32_t dose = 0;   // the EDF record's dose, with its sign
    uint32_t X = 0;
    uint32_t Y = 0;
    uint32_t insideRadius = 0;
    uint32_t outsideRadius = 0;
    uint32_t X1 = 0;
    uint32_t Y1 = 0;
    uint32_t X2 = 0;
    uint32_t Y2 = 0;

    // The whole row of the sub field's shape (ids, grid places and layer from sub, main).
    ExposureGraphicTable Row(const ExposureMainFieldTable& main, const ExposureSubFieldTable& sub) const;
    static ExposureShapeColumns Of(const ExposureGraphicTable& row);
};

// One sub field of a main field and the shape rows it holds, in sending order.
struct ExposureSubFieldRows {
    ExposureSubFieldTable Row;
    std::vector<ExposureShapeColumns> Shapes;
};

// Inserts the main-field row, then each sub-field row with the main field's id, then every shape
// row with the ids of its main and sub field, into the staged tables, in one transaction: all of
// them or, on failure, none. The ids of the main-field and sub-field rows are set in the rows
// passed in.
bool InsertStagedMainField(ExposureMainFieldTable& main, std::vector<ExposureSubFieldRows>& subs);

// Writes the rows of converted main fields into the staged tables on a thread of its own, so
// that the jobs handing them in go on cutting instead of waiting for the database's one
// connection (under load, a job that held it and lost its processor kept every other job
// waiting). Each field goes in whole or not at all, in a transaction of its own, in the order
// the fields were handed in, with the ids the database would have given its rows in that order
// (a field that fails leaves its ids unused). Hand waits only while the fields waiting to be
// written hold more than heldShapes shape rows. While the writer has other fields to write,
// Hand makes the field's shape rows, with their ids, into a database in memory of its own,
// which the writer copies into the staged table as it is; else the writer makes them itself. From its start until Finish a thread of its own, on a connection of its own, copies
// what each of its transactions wrote to the database's log into the file while the next one
// is written (a copy syncs the log and the file). The writer's commits copied it themselves
// every 1000 pages, and a conversion of 10^4 mixed shapes (1.26 x 10^6 rows) wrote for 1.75 s
// of processor time while its jobs waited 2 to 5 s in all to hand their rows in; now 1.35 s,
// and they do not wait. The log still holds at most 64 MB and the batches being written.
// Rows may be written beside the writer only into other tables than the staged field and
// shape tables, whose ids it counts on.
class StagedFieldWriter {
public:
    // 2^19 rows (20 MB) waiting: a few fields of 10^5 mixed shapes, which the writer takes
    // faster than the jobs make them.
    explicit StagedFieldWriter(uint64_t heldShapes = uint64_t(1) << 19);
    ~StagedFieldWriter();
    StagedFieldWriter(const StagedFieldWriter&) = delete;
    StagedFieldWriter& operator=(const StagedFieldWriter&) = delete;

    // name: the field's base name, for Finish. Written on the calling thread when the writing
    // thread could not be started.
    void Hand(std::string name, ExposureMainFieldTable main, std::vector<ExposureSubFieldRows> subs);

    struct NotWritten {
        std::string Name;
        uint64_t Shapes = 0;
    };
    // Waits until every field handed in has been written or has failed; the ones that failed,
    // in the order they were handed in. No field may be handed in after it.
    std::vector<NotWritten> Finish();

private:
    struct Field {
        std::string Name;
        ExposureMainFieldTable Main;
        std::vector<ExposureSubFieldRows> Subs;
        uint64_t Shapes = 0;
        uint64_t FirstShapeId = 0;
        Orm::Database::Image Image;  // the shape rows made ready; empty: the writer makes them
        bool Ready = false;          // Hand has made the image (or given up)
    };
    void Run();
    // The checkpointer's loop on the database file at path.
    void Checkpoint(const std::string& path);
    static Orm::Database::Image ShapeRowsImage(const Field& field);
    static bool Write(Field& field);

    const uint64_t m_heldShapes;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Field> m_waiting;  // guarded by m_lock, as the rest below
    uint64_t m_waitingShapes = 0;
    bool m_writing = false;     // the writing thread writes fields it has taken
    uint64_t m_nextMainId = 0;  // the ids the next field handed in takes
    uint64_t m_nextSubId = 0;
    uint64_t m_nextShapeId = 0;
    bool m_finishing = false;
    std::vector<NotWritten> m_failed;
    uint64_t m_commits = 0;    // transactions the writing thread has ended
    bool m_writerDone = false;  // the writing thread has ended
    bool m_checkpointsRestored = false;
    std::thread m_thread;
    std::thread m_checkpointer;
};

}  // namespace Travine
