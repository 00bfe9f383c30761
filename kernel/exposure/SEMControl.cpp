/*
 * Keeps the combinations of magnification, main size and sub size and which one is current, with
 * the database table as the master and m_info as its copy in memory. A change goes to the table
 * first; ReloadSEMSetting then rebuilds the copy, UpdateBothAlignments passes on the current sizes
 * if they may have changed, and NotifyChanged tells the listener last. An empty table is filled
 * from two old settings files or, failing that, with one default combination. Neither mutex is
 * held during database work or listener calls.
 */
#include "exposure/SEMControl.h"

#include "Common/Log/KernelLog.h"
#include "exposure/ExposureControl.h"
#include "exposure/PGNetwork.h"
#include "exposure/ScanFieldAdjust.h"
#include "exposure_db/SemFieldComboDao.h"
#include "foundation/FileHelpers.h"
#include "foundation/SystemConfig.h"

#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>

namespace Travine {
namespace {

// Old settings files are a few lines; anything far larger is not one.
constexpr uintmax_t kMaxLegacyFileSize = 1u << 20;

// The sizes are in thousandths of the unit that UpdateAlignmentParam hands on: the default main
// field 200000 becomes 200.0 and the sub field 10000 becomes 10.0.
constexpr int32_t kDefaultMagnification = 20;
constexpr int32_t kDefaultMainSize = 200000;
constexpr int32_t kDefaultSubSize = 10000;

using Triple = std::array<int32_t, 3>;  // magnification, main size, sub size

// Values above the signed range are capped instead of wrapping to negative: 3000000000 becomes
// 2147483647.
int32_t FromTable(uint32_t v)
{
    return v > uint32_t(INT32_MAX) ? INT32_MAX : int32_t(v);
}

SEMItem ItemFromRow(const CSemFieldComboTable& row)
{
    SEMItem item;
    item.id = row.id;
    item.WriteFieldSize = FromTable(row.m_iSubWriteFieldSize);
    item.MainWriteFieldSize = FromTable(row.m_iMainWriteFieldSize);
    item.SubWriteFieldSize = FromTable(row.m_iSubWriteFieldSize);
    item.Magnification = FromTable(row.m_iMagnification);
    return item;
}

void ItemsFromRows(const std::vector<CSemFieldComboTable>& rows, std::vector<SEMItem>& items, int32_t& current)
{
    items.clear();
    current = -1;
    for (const CSemFieldComboTable& row : rows) {
        // The list size before the push is the index this row's item will get. With several
        // flagged rows the last one wins; with none, current stays -1.
        if (row.m_iIsCurrent == 1)
            current = int32_t(items.size());
        items.push_back(ItemFromRow(row));
    }
}

bool ValidTriple(int32_t magnification, int32_t mainSize, int32_t subSize)
{
    return magnification > 0 && mainSize > 0 && subSize > 0;
}

// Expects values that passed ValidTriple, since a negative number would turn into a huge unsigned
// one. The id is not set here, so a caller that updates an existing row has to fill it in.
CSemFieldComboTable RowOf(const Triple& t, bool current)
{
    CSemFieldComboTable row;
    row.m_iMagnification = uint32_t(t[0]);
    row.m_iMainWriteFieldSize = uint32_t(t[1]);
    row.m_iSubWriteFieldSize = uint32_t(t[2]);
    row.m_iIsCurrent = current ? 1 : 0;
    return row;
}

int64_t FindRowId(const std::vector<CSemFieldComboTable>& rows, const Triple& t)
{
    for (const CSemFieldComboTable& row : rows) {
        if (row.m_iMagnification == uint32_t(t[0]) && row.m_iMainWriteFieldSize == uint32_t(t[1]) &&
            row.m_iSubWriteFieldSize == uint32_t(t[2]))
            return row.id;
    }
    return -1;
}

// ---- the old settings files ----

// A scan over one line with the rules of sscanf: a literal that meets the end of the text is an
// input failure, one that meets another character a matching failure.
struct LineScanner {
    const std::string& s;
    size_t pos = 0;

    bool AtEnd() const { return pos >= s.size(); }
    void SkipSpace()
    {
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\r' || s[pos] == '\n' ||
                                  s[pos] == '\v' || s[pos] == '\f'))
            ++pos;
    }
    // 1 matched, 0 matching failure, -1 input failure.
    int Literal(const char* text)
    {
        // On failure pos stays where the comparison stopped. For the text "Mag", the line "Ma"
        // gives -1 and "Max" gives 0.
        for (; *text; ++text) {
            if (AtEnd())
                return -1;
            if (s[pos] != *text)
                return 0;
            ++pos;
        }
        return 1;
    }
    // An unsigned decimal number; *huge when it does not fit 31 bits (or carries a '-').
    int Unsigned(uint64_t* value, bool* huge)
    {
        SkipSpace();
        if (AtEnd())
            return -1;
        bool negative = false;
        if (s[pos] == '+' || s[pos] == '-')
            negative = s[pos++] == '-';
        const size_t start = pos;
        uint64_t v = 0;
        bool over = false;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Past 10^12 no further digit is added, so v cannot overflow 64 bits; the remaining
            // digits are still consumed to leave pos behind the number.
            if (v > 1000000000000ULL)
                over = true;
            else
                v = v * 10 + uint64_t(s[pos] - '0');
            ++pos;
        }
        if (pos == start)
            return 0;
        *value = v;
        *huge = over || negative || v > uint64_t(INT32_MAX);
        return 1;
    }
    // A single-precision number as "%f" reads it, '.' always the decimal point.
    int Float(float* value)
    {
        SkipSpace();
        if (AtEnd())
            return -1;
        if (s[pos] == '+')
            ++pos;
        const auto r = std::from_chars(s.data() + pos, s.data() + s.size(), *value);
        if (r.ec == std::errc::invalid_argument)
            return 0;
        // from_chars leaves the value untouched when it is out of range; infinity makes the finite
        // check in ReadLegacySEMSetting reject it.
        if (r.ec == std::errc::result_out_of_range)
            *value = INFINITY;
        pos = size_t(r.ptr - s.data());
        return 1;
    }
};

// "Mag%u=Mag:%u,FieldSize:%f": the number of values read, or -1 when the line ends before the
// first one.
int ScanMagLine(const std::string& line, uint64_t* magnification, bool* hugeMagnification, float* fieldSize)
{
    LineScanner in{line};
    int r = in.Literal("Mag");
    if (r <= 0)
        return r < 0 ? -1 : 0;
    // The number directly after "Mag" is read only to get past it. "Mag0=Mag:500,FieldSize:100"
    // gives 3 with magnification 500 and field size 100; a line that stops after 500 gives 2.
    uint64_t entry = 0;
    bool entryHuge = false;
    r = in.Unsigned(&entry, &entryHuge);
    if (r <= 0)
        return r < 0 ? -1 : 0;
    if (in.Literal("=Mag:") != 1)
        return 1;
    if (in.Unsigned(magnification, hugeMagnification) != 1)
        return 1;
    if (in.Literal(",FieldSize:") != 1)
        return 2;
    if (in.Float(fieldSize) != 1)
        return 2;
    return 3;
}

// Text without a readable number gives 0, the index of the first entry. A minus sign is accepted,
// and from_chars simply stops at a trailing carriage return.
int32_t ReadCursorNumber(const std::string& text)
{
    size_t p = 0;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t'))
        ++p;
    if (p < text.size() && text[p] == '+')
        ++p;
    int32_t v = 0;
    const auto r = std::from_chars(text.data() + p, text.data() + text.size(), v);
    return r.ec == std::errc() ? v : 0;
}

}  // namespace

CSEMControl* CSEMControl::GetInstance()
{
    static CSEMControl instance(CSystemConfig::GetInstance(), CPGNetwork::GetInstance(), CScanFieldAdjust::GetInstance(),
                                CExposureControl::GetInstance());
    return &instance;
}

// config and adjust are used without a null check, while link and exposure may be null. The
// pointers are kept, so the objects must outlive this one.
CSEMControl::CSEMControl(CSystemConfig* config, CPGNetwork* link, CScanFieldAdjust* adjust, CExposureControl* exposure)
    : m_pConfig(config), m_pLink(link), m_pAdjust(adjust), m_pExposure(exposure)
{
}

void CSEMControl::SetSEMUIEvent(std::shared_ptr<ITravineSEMUIEvent> listener)
{
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    m_listener = std::move(listener);
}

// Returns a shared copy, so NotifyChanged calls the listener without the mutex held and keeps it
// alive for the call even if SetSEMUIEvent replaces it meanwhile.
std::shared_ptr<ITravineSEMUIEvent> CSEMControl::Listener() const
{
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    return m_listener;
}

void CSEMControl::NotifyChanged()
{
    if (auto listener = Listener())
        listener->UpdateSEMParamEvent();
}

void CSEMControl::UpdateBothAlignments()
{
    UpdateAlignmentParam(true);
    UpdateAlignmentParam(false);
}

// Returns list and cursor as one consistent copy. Its indexes can be out of date after a reload,
// so the changing methods go on with the row id.
SEMParam CSEMControl::GetSEMInfo() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_info;
}

bool CSEMControl::LoadSEMSetting()
{
    if (!ReloadSEMSetting())
        return false;
    UpdateBothAlignments();
    return true;
}

bool CSEMControl::ReloadSEMSetting()
{
    CSemFieldComboDao dao;
    std::vector<CSemFieldComboTable> rows = dao.SelectAll();
    if (rows.empty()) {
        // The result is not checked: the next SelectAll shows whether anything was taken over, so
        // a partly failed migration still counts and the default is added only to a table that is
        // still empty.
        MigrateLegacySEMSetting();
        rows = dao.SelectAll();
        if (rows.empty()) {
            CSemFieldComboTable row = RowOf({kDefaultMagnification, kDefaultMainSize, kDefaultSubSize}, true);
            if (!dao.Insert(row))
                CKernelLog::GetInstance()->Write(LOG_ERROR, "CSEMControl::ReloadSEMSetting Insert Default Combination Failed!");
            rows = dao.SelectAll();
        }
    }
    std::vector<SEMItem> items;
    int32_t current = -1;
    ItemsFromRows(rows, items, current);
    // With no flagged row the first one becomes current in the table as well, and reading again
    // brings the flag into the list.
    if (!rows.empty() && current < 0 && dao.SetCurrent(rows.front().id)) {
        rows = dao.SelectAll();
        ItemsFromRows(rows, items, current);
    }
    // A main size of 0 takes over the sub size that ItemFromRow put in WriteFieldSize: main 0 and
    // sub 10000 end as 10000 in all three fields.
    for (SEMItem& item : items) {
        if (item.MainWriteFieldSize == 0)
            item.MainWriteFieldSize = item.WriteFieldSize;
        if (item.SubWriteFieldSize == 0)
            item.SubWriteFieldSize = item.WriteFieldSize;
        item.WriteFieldSize = item.SubWriteFieldSize;
    }
    // If storing the flag failed, the first item becomes current in memory only.
    if (current < 0 || current >= int32_t(items.size()))
        current = items.empty() ? -1 : 0;
    // Locked only for the swap, so readers do not wait for the database and never see a new list
    // with an old cursor.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_info.m_SEMItemArray = std::move(items);
    m_info.m_iCursorNumber = current;
    return true;
}

bool CSEMControl::AddCombination(int32_t mainSize, int32_t subSize, int32_t magnification)
{
    if (!ValidTriple(magnification, mainSize, subSize)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CSEMControl::AddCombination Invalid Value! Mag:%d,Main:%d,Sub:%d",
                                         magnification, mainSize, subSize);
        return false;
    }
    CSemFieldComboDao dao;
    if (dao.Exists(uint32_t(magnification), uint32_t(mainSize), uint32_t(subSize), -1))
        return false;
    // Asked before the insert, because the first combination in an empty table has to be flagged
    // as current, and the alignments then need an update.
    const bool wasEmpty = dao.SelectAll().empty();
    CSemFieldComboTable row = RowOf({magnification, mainSize, subSize}, wasEmpty);
    if (!dao.Insert(row))
        return false;
    ReloadSEMSetting();
    if (wasEmpty)
        UpdateBothAlignments();
    NotifyChanged();
    return true;
}

bool CSEMControl::EditCurrentCombination(int32_t mainSize, int32_t subSize, int32_t magnification)
{
    if (!ValidTriple(magnification, mainSize, subSize)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CSEMControl::EditCurrentCombination Invalid Value! Mag:%d,Main:%d,Sub:%d",
                                         magnification, mainSize, subSize);
        return false;
    }
    const SEMParam info = GetSEMInfo();
    if (info.m_iCursorNumber < 0 || info.m_iCursorNumber >= int32_t(info.m_SEMItemArray.size()))
        return false;
    const int64_t id = info.m_SEMItemArray[size_t(info.m_iCursorNumber)].id;
    CSemFieldComboDao dao;
    if (dao.Exists(uint32_t(magnification), uint32_t(mainSize), uint32_t(subSize), id))
        return false;
    // The row keeps its id and stays flagged, so the edit changes the current combination in place
    // instead of adding one.
    CSemFieldComboTable row = RowOf({magnification, mainSize, subSize}, true);
    row.id = id;
    if (!dao.Update(row))
        return false;
    ReloadSEMSetting();
    UpdateBothAlignments();
    NotifyChanged();
    return true;
}

bool CSEMControl::DeleteCombination(int32_t index)
{
    const SEMParam info = GetSEMInfo();
    const int32_t count = int32_t(info.m_SEMItemArray.size());
    // The last remaining combination cannot be deleted, so a successful delete leaves one to be
    // current.
    if (index < 0 || index >= count || count < 2 || info.m_SEMItemArray[size_t(index)].id <= 0)
        return false;
    const int64_t id = info.m_SEMItemArray[size_t(index)].id;
    const bool wasCurrent = index == info.m_iCursorNumber;
    CSemFieldComboDao dao;
    bool ok;
    if (!wasCurrent) {
        ok = dao.DeleteById(id);
    } else {
        // The successor is the following item, wrapping to the first: with 3 items, deleting index
        // 2 picks 0 and deleting index 0 picks 1. It is named by id because indexes shift once the
        // row is gone.
        const int32_t next = index + 1 < count ? index + 1 : 0;
        const int64_t nextId = info.m_SEMItemArray[size_t(next)].id;
        if (nextId <= 0)
            return false;
        ok = dao.DeleteAndSetCurrent(id, nextId);
    }
    if (!ok)
        return false;
    // When another row was deleted, the current combination stays the same though its index may
    // move, say from 2 to 1; the reload finds it by its flag.
    ReloadSEMSetting();
    if (wasCurrent)
        UpdateBothAlignments();
    NotifyChanged();
    return true;
}

bool CSEMControl::SetCurrentCombination(int32_t index)
{
    const SEMParam info = GetSEMInfo();
    if (index < 0 || index >= int32_t(info.m_SEMItemArray.size()))
        return false;
    CSemFieldComboDao dao;
    if (!dao.SetCurrent(info.m_SEMItemArray[size_t(index)].id))
        return false;
    ReloadSEMSetting();
    UpdateBothAlignments();
    NotifyChanged();
    return true;
}

// Makes the combination with these values current, adding it if the table lacks it. The item's id
// is not looked at; the values alone decide.
void CSEMControl::ApplySEMInfo(const SEMItem& item)
{
    const int32_t magnification = item.Magnification;
    const int32_t mainSize = item.MainWriteFieldSize != 0 ? item.MainWriteFieldSize : item.WriteFieldSize;
    const int32_t subSize = item.SubWriteFieldSize != 0 ? item.SubWriteFieldSize : item.WriteFieldSize;
    if (!ValidTriple(magnification, mainSize, subSize)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CSEMControl::ApplySEMInfo Invalid Value! Mag:%d,Main:%d,Sub:%d",
                                         magnification, mainSize, subSize);
        return;
    }
    const Triple t{magnification, mainSize, subSize};
    CSemFieldComboDao dao;
    const std::vector<CSemFieldComboTable> rows = dao.SelectAll();
    const int64_t existing = FindRowId(rows, t);
    if (existing > 0) {
        dao.SetCurrent(existing);
    } else {
        // The flag is set only in an empty table, where no other row can hold it; otherwise
        // SetCurrent below moves it to the new row.
        CSemFieldComboTable row = RowOf(t, rows.empty());
        if (!dao.Insert(row)) {
            CKernelLog::GetInstance()->Write(LOG_ERROR, "CSEMControl::ApplySEMInfo Insert Combination Failed!");
            return;
        }
        const int64_t added = FindRowId(dao.SelectAll(), t);
        if (added > 0)
            dao.SetCurrent(added);
    }
    ReloadSEMSetting();
    UpdateBothAlignments();
    NotifyChanged();
}

// Works on a copy from GetSEMInfo, so it has to run after ReloadSEMSetting to see a change. Each
// error path leaves the stored field parameters as they were.
void CSEMControl::UpdateAlignmentParam(bool mainField)
{
    const SEMParam info = GetSEMInfo();
    if (info.m_SEMItemArray.empty()) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CSEMControl::UpdateAlignmentParam SEMItemMap Is Empty!");
        return;
    }
    if (info.m_iCursorNumber < 0 || info.m_iCursorNumber >= int32_t(info.m_SEMItemArray.size())) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CSEMControl::UpdateAlignmentParam CursorNumber Cross The Border!");
        return;
    }
    const SEMItem& item = info.m_SEMItemArray[size_t(info.m_iCursorNumber)];
    int32_t size = mainField ? item.MainWriteFieldSize : item.SubWriteFieldSize;
    if (size == 0)
        size = item.WriteFieldSize;
    if (size <= 0) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CSEMControl::UpdateAlignmentParam WriteFieldSize Is 0!");
        return;
    }
    CScanFieldAdjustInfo& fields = m_pAdjust->GetScanFieldAdjustInfo();
    // The parameter set is read, changed and written back so that its other fields keep their
    // values. The exposure control is told afterwards, with 1 for the main field and 0 for the sub
    // field.
    ScanFieldAdjustParam param = fields.GetFieldAdjustParam(mainField);
    param.WriteFieldSize = float(size) / 1000.0f;
    fields.SetFieldAdjustParam(param, mainField);
    if (m_pExposure)
        m_pExposure->UpdateWriteFieldSize(mainField ? 1u : 0u);
}

// With OpenNetworkModel off nothing is sent and the call still reports success. Otherwise true
// means that the frame was queued, not that it has left; a null link gives false.
bool CSEMControl::SendSEMExtern()
{
    if (!m_pConfig->GetBaseSetting()->OpenNetworkModel)
        return true;
    InFrameHeader h;
    h.Cmd = PG_CMD_EXPOSURE;
    h.SubCmd = PG_SUB_SEM_EXTERN;
    h.ParamArray[0] = m_pConfig->GetBeamBlankerSetting()->SEMExtern.load() ? PG_SWITCH_ON : PG_SWITCH_OFF;
    return m_pLink && m_pLink->AsynSendData(h);
}

// On false the output may hold part of the file, because a bad line ends the read after earlier
// entries were added; the caller has to discard it.
bool CSEMControl::ReadLegacySEMSetting(bool mainField, int32_t& currentIndex, std::vector<SEMItem>& items)
{
    const std::string path = GetAppDirectory() + (mainField ? "System/SEM_MAIN.ini" : "System/SEM_SUB.ini");
    std::error_code ec;
    const bool regular = std::filesystem::is_regular_file(path, ec);
    const uintmax_t size = regular ? std::filesystem::file_size(path, ec) : 0;
    std::ifstream file;
    if (regular && !ec && size <= kMaxLegacyFileSize)
        file.open(path, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        // The older settings file is optional: a missing one is no fault (the default combination
        // is written); one that is there and cannot be read is.
        const bool missing = !regular && !std::filesystem::exists(path, ec);
        CKernelLog::GetInstance()->Write(missing ? LOG_INFO : LOG_ERROR,
                                         "CSEMControl::ReadLegacySEMSetting Open File Failed! FilePath:%s", path.c_str());
        return false;
    }
    currentIndex = -1;
    items.clear();
    std::string line;
    while (std::getline(file, line)) {
        const size_t cursor = line.find("CursorNumber=");
        if (cursor != std::string::npos) {
            currentIndex = ReadCursorNumber(line.substr(line.find('=') + 1));
            continue;
        }
        if (line.find("Mag") == std::string::npos)
            continue;
        uint64_t magnification = 0;
        bool hugeMagnification = false;
        float fieldSize = 0.0f;
        const int read = ScanMagLine(line, &magnification, &hugeMagnification, &fieldSize);
        if (read < 0) {
            CKernelLog::GetInstance()->Write(LOG_ERROR, "CSEMControl::ReadLegacySEMSetting Read 'Mag' Failed! FilePath:%s",
                                             path.c_str());
            return false;
        }
        SEMItem item;
        if (read >= 2) {
            if (hugeMagnification)
                CKernelLog::GetInstance()->WriteItems(LOG_ERROR, "CSEMControl::ReadLegacySEMSetting Magnification Out Of Range! Line:",
                                                      line);
            else
                item.Magnification = int32_t(magnification);
        }
        if (read >= 3) {
            const double nm = std::trunc(double(fieldSize) * 1000.0);
            // Checked before the conversion, as casting infinity, NaN or a number beyond int32_t
            // is undefined. A FieldSize of 100 gives 100000.
            if (std::isfinite(nm) && nm >= 0.0 && nm <= double(INT32_MAX)) {
                item.WriteFieldSize = item.MainWriteFieldSize = item.SubWriteFieldSize = int32_t(nm);
            } else {
                CKernelLog::GetInstance()->WriteItems(LOG_ERROR, "CSEMControl::ReadLegacySEMSetting FieldSize Out Of Range! Line:",
                                                      line);
            }
        }
        // A line without usable values still adds an item, so that CursorNumber keeps pointing at
        // the entry it was counted for.
        items.push_back(item);
    }
    // A cursor past the end falls back to the first entry; a negative one is kept, and
    // MigrateLegacySEMSetting treats it as no selection.
    if (currentIndex >= int32_t(items.size()))
        currentIndex = items.empty() ? -1 : 0;
    return true;
}

bool CSEMControl::MigrateLegacySEMSetting()
{
    int32_t m = -1, s = -1;
    std::vector<SEMItem> lm, ls;
    const bool mainRead = ReadLegacySEMSetting(true, m, lm);
    const bool subRead = ReadLegacySEMSetting(false, s, ls);
    if (!mainRead && !subRead)
        return false;
    // A file that failed part-way gives nothing.
    if (!mainRead) {
        m = -1;
        lm.clear();
    }
    if (!subRead) {
        s = -1;
        ls.clear();
    }

    std::vector<Triple> combos;
    auto add = [&](const Triple& t) {
        if (!ValidTriple(t[0], t[1], t[2])) {
            CKernelLog::GetInstance()->Write(LOG_ERROR, "CSEMControl::MigrateLegacySEMSetting Invalid Entry Skipped! Mag:%d,Main:%d,Sub:%d",
                                             t[0], t[1], t[2]);
            return;
        }
        for (const Triple& c : combos)
            if (c == t)
                return;
        combos.push_back(t);
    };
    std::vector<bool> taken(ls.size(), false);
    for (size_t i = 0; i < lm.size(); ++i) {
        // j equal to ls.size() means no partner yet. The first unused sub entry with the same
        // magnification is taken, else the unused one at the same position, else the main size
        // also serves as sub size. Main (20, 200000), (50, 80000) with sub (50, 5000), (20, 10000)
        // gives (20, 200000, 10000) and (50, 80000, 5000).
        size_t j = ls.size();
        for (size_t k = 0; k < ls.size(); ++k) {
            if (!taken[k] && ls[k].Magnification == lm[i].Magnification) {
                j = k;
                break;
            }
        }
        if (j == ls.size() && i < ls.size() && !taken[i])
            j = i;
        const int32_t sub = j < ls.size() ? ls[j].WriteFieldSize : lm[i].WriteFieldSize;
        if (j < ls.size())
            taken[j] = true;
        add({lm[i].Magnification, lm[i].WriteFieldSize, sub});
    }
    // Sub entries that found no partner become combinations with their own size for both fields.
    for (size_t k = 0; k < ls.size(); ++k)
        if (!taken[k])
            add({ls[k].Magnification, ls[k].WriteFieldSize, ls[k].WriteFieldSize});
    if (combos.empty())
        return false;

    const bool mValid = m >= 0 && m < int32_t(lm.size());
    const bool sValid = s >= 0 && s < int32_t(ls.size());
    // Magnification and main size come from the main cursor and the sub size from the sub cursor;
    // if only one cursor is valid, it supplies all three.
    const int32_t targetMag = mValid ? lm[size_t(m)].Magnification : (sValid ? ls[size_t(s)].Magnification : 0);
    const int32_t targetMain = mValid ? lm[size_t(m)].WriteFieldSize : (sValid ? ls[size_t(s)].WriteFieldSize : 0);
    const int32_t targetSub = sValid ? ls[size_t(s)].WriteFieldSize : (mValid ? lm[size_t(m)].WriteFieldSize : 0);
    size_t current = combos.size();
    // An exact match wins, then the first with the same magnification, then index 0. With both
    // cursors at 0 in the pairing example above, the target (20, 200000, 5000) is no combination,
    // so the second loop picks (20, 200000, 10000).
    for (size_t i = 0; i < combos.size() && current == combos.size(); ++i)
        if (combos[i] == Triple{targetMag, targetMain, targetSub})
            current = i;
    for (size_t i = 0; i < combos.size() && current == combos.size() && targetMag != 0; ++i)
        if (combos[i][0] == targetMag)
            current = i;
    if (current == combos.size())
        current = 0;

    CSemFieldComboDao dao;
    bool ok = true;
    for (size_t i = 0; i < combos.size(); ++i) {
        const Triple& t = combos[i];
        if (dao.Exists(uint32_t(t[0]), uint32_t(t[1]), uint32_t(t[2]), -1))
            continue;
        CSemFieldComboTable row = RowOf(t, i == current);
        // Insert stands on the left so that it still runs after an earlier failure; one failure
        // makes the result false but does not stop the other rows.
        ok = dao.Insert(row) && ok;
    }
    return ok;
}

}  // namespace Travine
