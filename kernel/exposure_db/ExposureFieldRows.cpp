#include "exposure_db/ExposureFieldRows.h"

#include "exposure_db/ExposureDaoHelpers.h"
#include "exposure_db/ExposureGraphicDao.h"
#include "exposure_db/ExposureMainFieldDao.h"
#include "exposure_db/ExposureSubFieldDao.h"

#include <sqlite3.h>

#include <algorithm>
#include <system_error>

namespace Travine {

namespace {

// The rows of one field, inside the caller's transaction.
bool InsertFieldRows(ExposureMainFieldTable& main, std::vector<ExposureSubFieldRows>& subs)
{
    if (!ExposureMainFieldDao::GetStaged()->Insert(main))
        return false;
    main.id = static_cast<uint64_t>(*main.lastInsertedRowID);
    std::vector<ExposureSubFieldTable> rows;
    rows.reserve(subs.size());
    for (ExposureSubFieldRows& sub : subs) {
        sub.Row.mainId = main.id;
        rows.push_back(sub.Row);
    }
    if (!ExposureSubFieldDao::GetStaged()->InsertBatch(rows))
        return false;
    // The shapes of every sub field go in with one call, in the order of the sub fields and
    // then of their shapes, bound column by column as they are read: no whole row is made (at
    // 10^5 mixed shapes a field holds some 10^5 rows), and a sub field's last few rows share
    // statements with the next one's instead of taking one each. The columns of the main field
    // and the stamps, one for the whole field, are bound once per statement.
    static const std::vector<std::string> kColumns = {"subId", "subRow", "subCol", "type", "dose", "X", "Y",
                                                      "insideRadius", "outsideRadius", "X1", "Y1", "X2", "Y2"};
    const int64_t now = NowMs();
    const std::vector<std::pair<std::string, int64_t>> same = {{"layerId", static_cast<int64_t>(main.layerId)},
                                                               {"mainId", static_cast<int64_t>(main.id)},
                                                               {"mainRow", static_cast<int64_t>(main.rowIndex)},
                                                               {"mainCol", static_cast<int64_t>(main.colIndex)},
                                                               {"createTime", now},
                                                               {"updateTime", now}};
    size_t shapeCount = 0;
    for (size_t k = 0; k < subs.size(); ++k) {
        subs[k].Row.id = static_cast<uint64_t>(*rows[k].lastInsertedRowID);
        shapeCount += subs[k].Shapes.size();
    }
    // fill is called for n = 0, 1, ... in turn: the sub field is followed along.
    size_t k = 0;
    size_t first = 0;  // the field-wide number of sub field k's first shape
    return ExposureGraphicDao::GetStaged()->InsertColumns(
        kColumns, shapeCount,
        [&](size_t n, int64_t* v) {
            while (n - first >= subs[k].Shapes.size()) {
                first += subs[k].Shapes.size();
                ++k;
            }
            const ExposureSubFieldTable& sub = subs[k].Row;
            const ExposureShapeColumns& c = subs[k].Shapes[n - first];
            v[0] = static_cast<int64_t>(sub.id);
            v[1] = static_cast<int64_t>(sub.rowIndex);
            v[2] = static_cast<int64_t>(sub.colIndex);
            v[3] = c.type;
            v[4] = c.dose;
            v[5] = c.X;
            v[6] = c.Y;
            v[7] = c.insideRadius;
            v[8] = c.outsideRadius;
            v[9] = c.X1;
            v[10] = c.Y1;
            v[11] = c.X2;
            v[12] = c.Y2;
        },
        same);
}

}  // namespace

ExposureGraphicTable ExposureShapeColumns::Row(const ExposureMainFieldTable& main, const ExposureSubFieldTable& sub) const
{
    ExposureGraphicTable row;
    row.layerId = sub.layerId;
    row.mainId = main.id;
    row.mainRow = main.rowIndex;
    row.mainCol = main.colIndex;
    row.subId = sub.id;
    row.subRow = sub.rowIndex;
    row.subCol = sub.colIndex;
    row.type = type;
    row.dose = static_cast<uint64_t>(static_cast<int64_t>(dose));
    row.X = X;
    row.Y = Y;
    row.insideRadius = insideRadius;
    row.outsideRadius = outsideRadius;
    row.X1 = X1;
    row.Y1 = Y1;
    row.X2 = X2;
    row.Y2 = Y2;
    return row;
}

ExposureShapeColumns ExposureShapeColumns::Of(const ExposureGraphicTable& row)
{
    return {static_cast<uint32_t>(row.type), static_cast<int32_t>(static_cast<int64_t>(row.dose)), row.X, row.Y,
            row.insideRadius, row.outsideRadius, row.X1, row.Y1, row.X2, row.Y2};
}

bool InsertStagedMainField(ExposureMainFieldTable& main, std::vector<ExposureSubFieldRows>& subs)
{
    return ExposureDaoDetail::Handle()->RunTransaction([&] { return InsertFieldRows(main, subs); });
}

namespace {
// Pages the log may hold before a commit of the writer's copies them into the file itself: 64 MB
// at SQLite's 4 kB pages. The copying is the checkpointer's (below); the writer's own copy takes
// what the checkpointer has left and lets the next transaction start the log anew, so that the
// log stays within this size and the batches being written.
constexpr int kWriterCheckpointPages = 16384;

// A connection of its own on the database file, for the checkpointer.
struct CheckpointConnection {
    sqlite3* db = nullptr;
    explicit CheckpointConnection(const std::string& path)
    {
        // The log is opened, and checkpoints copy, once the connection has read the file's header.
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
            sqlite3_exec(db, "PRAGMA journal_mode;", nullptr, nullptr, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            db = nullptr;
        }
    }
    ~CheckpointConnection() { sqlite3_close(db); }
    // Copies what the log holds into the file, without waiting for the writer.
    void Copy() const
    {
        if (db)
            sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
};
}  // namespace

StagedFieldWriter::StagedFieldWriter(uint64_t heldShapes) : m_heldShapes(std::max<uint64_t>(heldShapes, 1))
{
    const std::shared_ptr<Orm::Database> db = ExposureDaoDetail::Handle();
    db->SetCheckpointPages(kWriterCheckpointPages);
    try {
        m_thread = std::thread([this] { Run(); });
        m_checkpointer = std::thread([this, path = db->GetPath()] { Checkpoint(path); });
    } catch (const std::system_error&) {
        // Hand writes on the caller's thread, or the writer copies the log itself as before.
        if (!m_checkpointer.joinable())
            db->SetCheckpointPages(Orm::Database::kDefaultCheckpointPages);
    }
}

void StagedFieldWriter::Checkpoint(const std::string& path)
{
    const CheckpointConnection connection(path);
    std::unique_lock<std::mutex> lock(m_lock);
    uint64_t copied = 0;
    for (;;) {
        m_changed.wait(lock, [&] { return m_commits != copied || m_writerDone; });
        if (m_commits == copied)
            return;
        copied = m_commits;
        lock.unlock();
        connection.Copy();
        lock.lock();
    }
}

StagedFieldWriter::~StagedFieldWriter()
{
    Finish();
}

void StagedFieldWriter::Hand(std::string name, ExposureMainFieldTable main, std::vector<ExposureSubFieldRows> subs)
{
    Field field{std::move(name), std::move(main), std::move(subs), 0};
    for (const ExposureSubFieldRows& sub : field.Subs)
        field.Shapes += sub.Shapes.size();
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_thread.joinable()) {
        std::vector<Field> one;
        one.push_back(std::move(field));
        if (!Write(one))
            m_failed.push_back({one[0].Name, one[0].Shapes});
        return;
    }
    // A field larger than the bound goes in alone once nothing else waits.
    m_changed.wait(lock, [&] { return m_waiting.empty() || m_waitingShapes + field.Shapes <= m_heldShapes; });
    m_waitingShapes += field.Shapes;
    m_waiting.push_back(std::move(field));
    m_changed.notify_all();
}

std::vector<StagedFieldWriter::NotWritten> StagedFieldWriter::Finish()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_finishing = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    {
        // The checkpointer copies what the last commits wrote, then ends.
        std::lock_guard<std::mutex> lock(m_lock);
        m_writerDone = true;
    }
    m_changed.notify_all();
    if (m_checkpointer.joinable())
        m_checkpointer.join();
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_checkpointsRestored) {
        ExposureDaoDetail::Handle()->SetCheckpointPages(Orm::Database::kDefaultCheckpointPages);
        m_checkpointsRestored = true;
    }
    return m_failed;
}

void StagedFieldWriter::Run()
{
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_changed.wait(lock, [&] { return !m_waiting.empty() || m_finishing; });
        if (m_waiting.empty())
            return;
        std::vector<Field> batch;
        batch.swap(m_waiting);
        m_waitingShapes = 0;
        m_changed.notify_all();
        lock.unlock();
        const bool written = Write(batch);
        lock.lock();
        ++m_commits;
        m_changed.notify_all();
        if (!written)
            for (const Field& field : batch)
                m_failed.push_back({field.Name, field.Shapes});
    }
}

bool StagedFieldWriter::Write(std::vector<Field>& fields)
{
    return ExposureDaoDetail::Handle()->RunTransaction([&] {
        for (Field& field : fields)
            if (!InsertFieldRows(field.Main, field.Subs))
                return false;
        return true;
    });
}

}  // namespace Travine
