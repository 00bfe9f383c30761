#include "exposure_db/ExposureFieldRows.h"

#include "exposure_db/ExposureDaoHelpers.h"
#include "exposure_db/ExposureGraphicDao.h"
#include "exposure_db/ExposureMainFieldDao.h"
#include "exposure_db/ExposureSubFieldDao.h"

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
    // Each sub field's shapes go in where they lie, in the order of the sub fields: no copy of
    // the field's rows is made (at 10^5 mixed shapes a field holds some 10^5 rows).
    for (size_t k = 0; k < subs.size(); ++k) {
        subs[k].Row.id = static_cast<uint64_t>(*rows[k].lastInsertedRowID);
        for (ExposureGraphicTable& shape : subs[k].Shapes) {
            shape.mainId = main.id;
            shape.subId = subs[k].Row.id;
        }
        if (!ExposureGraphicDao::GetStaged()->InsertBatch(subs[k].Shapes))
            return false;
    }
    return true;
}

}  // namespace

bool InsertStagedMainField(ExposureMainFieldTable& main, std::vector<ExposureSubFieldRows>& subs)
{
    return ExposureDaoDetail::Handle()->RunTransaction([&] { return InsertFieldRows(main, subs); });
}

StagedFieldWriter::StagedFieldWriter(uint64_t heldShapes) : m_heldShapes(std::max<uint64_t>(heldShapes, 1))
{
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        // Hand writes on the caller's thread.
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
    std::lock_guard<std::mutex> lock(m_lock);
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
