#include "exposure_db/ExposureFieldRows.h"

#include "exposure_db/ExposureDaoHelpers.h"
#include "exposure_db/ExposureGraphicDao.h"
#include "exposure_db/ExposureMainFieldDao.h"
#include "exposure_db/ExposureSubFieldDao.h"
#include "exposure_db/ExposureTableSet.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <system_error>

namespace Travine {

namespace {

using InsertShapeColumns = std::function<bool(const std::vector<std::string>&, size_t,
                                              const std::function<void(size_t, int64_t*)>&,
                                              const std::vector<std::pair<std::string, int64_t>>&)>;

// The shape rows of the field's sub fields (whose ids are set), through insert, ids left to the
// database.
bool InsertShapeRows(const ExposureMainFieldTable& main, const std::vector<ExposureSubFieldRows>& subs,
                     const InsertShapeColumns& insert)
{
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
    for (const ExposureSubFieldRows& sub : subs)
        shapeCount += sub.Shapes.size();
    // fill is called for n = 0, 1, ... in turn: the sub field is followed along.
    size_t k = 0;
    size_t first = 0;  // the field-wide number of sub field k's first shape
    return insert(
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

InsertShapeColumns IntoStagedShapes()
{
    return [](const std::vector<std::string>& names, size_t count, const std::function<void(size_t, int64_t*)>& fill,
              const std::vector<std::pair<std::string, int64_t>>& same) {
        return ExposureGraphicDao::GetStaged()->InsertColumns(names, count, fill, same);
    };
}

// The rows of one field, inside the caller's transaction, ids left to the database.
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
    for (size_t k = 0; k < subs.size(); ++k)
        subs[k].Row.id = static_cast<uint64_t>(*rows[k].lastInsertedRowID);
    return InsertShapeRows(main, subs, IntoStagedShapes());
}

std::string StagedName(const char* table)
{
    return std::string(table) + kStagedSuffix;
}

// The main-field and sub-field rows of a field whose ids are set, with those ids, stamped.
bool InsertFieldRowsWithIds(ExposureMainFieldTable& main, std::vector<ExposureSubFieldRows>& subs)
{
    ExposureDaoDetail::StampBoth(main);
    main.isAutoIncrement = false;
    const std::string mains = StagedName(ExposureMainFieldDao::kTableName);
    auto db = ExposureDaoDetail::Table<ExposureMainFieldTable>(mains);
    if (!db->InsertRows(mains, ExposureMainFieldTable::GetBinding(), &main, 1))
        return false;
    std::vector<ExposureSubFieldTable> rows;
    rows.reserve(subs.size());
    for (ExposureSubFieldRows& sub : subs) {
        rows.push_back(sub.Row);
        ExposureDaoDetail::StampBoth(rows.back());
        rows.back().isAutoIncrement = false;
    }
    const std::string subRows = StagedName(ExposureSubFieldDao::kTableName);
    return rows.empty() || ExposureDaoDetail::Table<ExposureSubFieldTable>(subRows)->InsertRows(
                               subRows, ExposureSubFieldTable::GetBinding(), rows.data(), rows.size());
}

// The id the next row of the staged table gets from the database: above both its largest id and
// the largest it ever gave (AUTOINCREMENT's counter). 0 when it cannot be read.
uint64_t NextStagedId(Orm::Database& db, const char* table)
{
    const std::string name = StagedName(table);
    const std::optional<Orm::Value> largest = db.SelectValue(name, "max(\"id\")");
    const std::optional<Orm::Value> given = db.SelectValue("sqlite_sequence", "seq", Orm::Col("name") == name);
    if (!largest || !given)
        return 0;
    return static_cast<uint64_t>(std::max<int64_t>({Orm::ToInt64(*largest), Orm::ToInt64(*given), 0})) + 1;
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

// The most shape rows of a field that Hand makes into an image of their own (some 5 MB).
constexpr uint64_t kImageShapes = uint64_t(1) << 16;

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
    m_nextMainId = NextStagedId(*db, ExposureMainFieldDao::kTableName);
    m_nextSubId = NextStagedId(*db, ExposureSubFieldDao::kTableName);
    m_nextShapeId = NextStagedId(*db, ExposureGraphicDao::kTableName);
    if (!m_nextMainId || !m_nextSubId || !m_nextShapeId)
        return;  // Hand writes on the caller's thread, ids left to the database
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
    Field field;
    field.Name = std::move(name);
    field.Main = std::move(main);
    field.Subs = std::move(subs);
    for (const ExposureSubFieldRows& sub : field.Subs)
        field.Shapes += sub.Shapes.size();
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_thread.joinable()) {
        if (!ExposureDaoDetail::Handle()->RunTransaction([&] { return InsertFieldRows(field.Main, field.Subs); }))
            m_failed.push_back({field.Name, field.Shapes});
        return;
    }
    // A field larger than the bound goes in alone once nothing else waits.
    m_changed.wait(lock, [&] { return m_waiting.empty() || m_waitingShapes + field.Shapes <= m_heldShapes; });
    // The ids the database would give the rows, written in the order they are handed in.
    field.Main.id = m_nextMainId++;
    for (ExposureSubFieldRows& sub : field.Subs) {
        sub.Row.id = m_nextSubId++;
        sub.Row.mainId = field.Main.id;
    }
    field.FirstShapeId = m_nextShapeId;
    m_nextShapeId += field.Shapes;
    m_waitingShapes += field.Shapes;
    // The writer makes a field's rows itself for less processor time in all than making an
    // image and copying it takes; the image serves where it would make the writer wait.
    const bool apart = m_writing || !m_waiting.empty();
    m_waiting.push_back(std::move(field));
    Field& mine = m_waiting.back();  // stays in place: the writer takes only fields ready before it
    if (!apart) {
        mine.Ready = true;
        m_changed.notify_all();
        return;
    }
    lock.unlock();
    // The shape rows, made here into a database of their own, go into the staged table as
    // they are (Orm::Database::InsertImageRows). The writer is the conversion's one thread that
    // every job may wait on: making them took it 1.65 s of processor time in a conversion of
    // 10^4 mixed shapes (1.26 x 10^6 rows), copying them 1.34 s.
    Orm::Database::Image image;
    try {
        image = ShapeRowsImage(mine);
    } catch (const std::exception&) {
        // The writer makes the rows itself.
    }
    if (image)
        for (ExposureSubFieldRows& sub : mine.Subs)
            std::vector<ExposureShapeColumns>().swap(sub.Shapes);  // the image holds them now
    lock.lock();
    mine.Image = std::move(image);
    mine.Ready = true;
    m_changed.notify_all();
}

Orm::Database::Image StagedFieldWriter::ShapeRowsImage(const Field& field)
{
    // The image is made beside the database it is made from: a field of 10^5 mixed shapes held
    // its rows in both (some 20 MB) until it was done, on every processor at once, and a
    // conversion of 10^5 mixed shapes took 6 % more memory at its peak.
    if (field.Shapes == 0 || field.Shapes > kImageShapes)
        return {};
    const std::string table = StagedName(ExposureGraphicDao::kTableName);
    Orm::Database rows(":memory:");
    if (!rows.CreateTable(table, ExposureGraphicTable::GetBinding()) ||
        !rows.StartKeysAfter(table, static_cast<int64_t>(field.FirstShapeId) - 1))
        return {};
    const bool made = InsertShapeRows(field.Main, field.Subs,
                                      [&](const std::vector<std::string>& names, size_t count,
                                          const std::function<void(size_t, int64_t*)>& fill,
                                          const std::vector<std::pair<std::string, int64_t>>& same) {
                                          return rows.InsertIntegerRows(table, names, count, fill, same);
                                      });
    return made ? rows.Serialize() : Orm::Database::Image{};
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
        // Fields in the order they were handed in: a field still being made holds back the
        // ones handed in after it.
        m_changed.wait(lock, [&] {
            return m_waiting.empty() ? m_finishing : m_waiting.front().Ready;
        });
        if (m_waiting.empty())
            break;
        std::vector<Field> batch;
        m_writing = true;
        while (!m_waiting.empty() && m_waiting.front().Ready) {
            m_waitingShapes -= m_waiting.front().Shapes;
            batch.push_back(std::move(m_waiting.front()));
            m_waiting.pop_front();
        }
        m_changed.notify_all();
        lock.unlock();
        for (Field& field : batch) {
            const bool written = Write(field);
            lock.lock();
            ++m_commits;
            m_changed.notify_all();
            if (!written)
                m_failed.push_back({field.Name, field.Shapes});
            lock.unlock();
        }
        lock.lock();
        m_writing = false;
    }
    lock.unlock();
    ExposureDaoDetail::Handle()->UnloadImage();
}

bool StagedFieldWriter::Write(Field& field)
{
    const std::shared_ptr<Orm::Database> db = ExposureDaoDetail::Handle();
    const bool image = bool(field.Image);
    if (image && !db->LoadImage(std::move(field.Image)))
        return false;
    const std::string shapes = StagedName(ExposureGraphicDao::kTableName);
    return db->RunTransaction([&] {
        if (!InsertFieldRowsWithIds(field.Main, field.Subs))
            return false;
        if (image)
            return db->InsertImageRows(shapes);
        // The ids from the table's counter: rows that name their ids took a search of the table
        // each.
        return db->StartKeysAfter(shapes, static_cast<int64_t>(field.FirstShapeId) - 1) &&
               InsertShapeRows(field.Main, field.Subs, IntoStagedShapes());
    });
}

}  // namespace Travine
