/*
 * Writes one main field as a binary file in two passes over the same header. The first
 * WriteEDFIDAndTXOffsetInfo call after opening lays down an ID module and a zeroed offset table,
 * WriteEDFTXInfo then appends the sub fields, and the second call seeks back to 0 and overwrites
 * header and table with the real values. The position map links the steps: empty means the
 * placeholder pass is due, and afterwards it holds the start of each TX plus the end of the last.
 * CloseEDFFile commits only after the final pass and otherwise discards.
 */
#include "files/WriteEDF.h"

#include "Common/Log/KernelLog.h"
#include "foundation/FileHelpers.h"
#include "gdsii/FilesClock.h"
#include "geomseg/ZRGeomSegConvertOptions.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>

namespace Travine {

namespace {

// Checks the name part by part between slashes: "a/../b" is refused, while "a/..b" passes because
// only a whole part equal to ".." counts. Empty names and a leading slash are refused too.
bool IsSafeRelativeName(const std::string& name)
{
    if (name.empty() || name[0] == '/')
        return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2)
            return false;
        start = end + 1;
    }
    return true;
}

// The limit applies to thousandths of a nanometre, before the division by 1000, so the largest
// size accepted is 2147483647, written as 2147483 nm.
bool FitsSize(int64_t thousandths)
{
    return thousandths >= 0 && thousandths <= INT32_MAX;
}

}  // namespace

EdfFieldLayout EdfFieldLayoutFromOptions(const ::ZRGeomSegConvertOptions& options)
{
    EdfFieldLayout layout;
    layout.MainFieldSizeX = options.mainFieldSizeX;
    layout.MainFieldSizeY = options.mainFieldSizeY;
    layout.SubFieldSizeX = options.subFieldSizeX;
    layout.SubFieldSizeY = options.subFieldSizeY;
    layout.SubFieldsX = options.subFieldColumns;
    layout.SubFieldsY = options.subFieldRows;
    return layout;
}

bool CWriteEDF::WriteEDFIDAndTXOffsetInfo(std::string name, const ::ZRGeomSegConvertOptions& options)
{
    return WriteEDFIDAndTXOffsetInfo(std::move(name), EdfFieldLayoutFromOptions(options));
}

CWriteEDF::~CWriteEDF()
{
    m_file.Discard();
}

bool CWriteEDF::OpenEDFFile(const std::string& name)
{
    std::string path = GetAppDirectory() + "Dest/" + name + ".edf";
    if (!IsSafeRelativeName(name)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteEDF::OpenEDFFile Failed! FilePath:%s", path.c_str());
        return false;
    }
    return OpenEDFFileAt(path);
}

bool CWriteEDF::OpenEDFFileAt(const std::string& path)
{
    // Emptying the map makes the next WriteEDFIDAndTXOffsetInfo call the placeholder pass, so one
    // writer can be used for several files in turn.
    m_txPositions.clear();
    m_bFinalWritten = false;
    m_uiTableEntries = 0;
    m_bOpen = m_file.Open(path);
    if (!m_bOpen)
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteEDF::OpenEDFFile Failed! FilePath:%s, Reason:%s", path.c_str(),
                                         m_file.GetError().c_str());
    return m_bOpen;
}

bool CWriteEDF::WriteEDFIDAndTXOffsetInfo(std::string name, const EdfFieldLayout& layout)
{
    if (!m_bOpen) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteEDF::WriteEDFIDAndTXOffsetInfo Not OpenEDFFile!");
        return false;
    }
    if (!FitsSize(layout.MainFieldSizeX) || !FitsSize(layout.MainFieldSizeY) || !FitsSize(layout.SubFieldSizeX) ||
        !FitsSize(layout.SubFieldSizeY)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CWriteEDF::WriteEDFIDAndTXOffsetInfo Field Size Error! MainFieldSizeX:%lld, "
                                         "MainFieldSizeY:%lld, SubFieldSizeX:%lld, SubFieldSizeY:%lld",
                                         static_cast<long long>(layout.MainFieldSizeX),
                                         static_cast<long long>(layout.MainFieldSizeY),
                                         static_cast<long long>(layout.SubFieldSizeX),
                                         static_cast<long long>(layout.SubFieldSizeY));
        m_file.MarkFailed();
        return false;
    }
    const int32_t a = layout.SubFieldsX;
    const int32_t b = layout.SubFieldsY;
    // Both factors are 16-bit, so the product is formed in 64 bits. The bound of 65535 keeps the
    // TX count within its 16-bit field.
    const int64_t count = static_cast<int64_t>(a) * b;
    if (a <= 0 || b <= 0 || count > 65535) {
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CWriteEDF::WriteEDFIDAndTXOffsetInfo SubField Count Error! SubFieldsX:%d, SubFieldsY:%d",
                                         a, b);
        m_file.MarkFailed();
        return false;
    }
    // Rounds up to whole table blocks of 64 offsets: 64 sub fields need 1 block, 65 need 2.
    // BlockCount adds one for the ID module, giving 3 in the second case.
    const uint32_t d = static_cast<uint32_t>((count + 63) / 64);

    EdfIdModule id;
    // A name longer than the field is cut.
    std::memcpy(id.Name, name.data(), std::min(name.size(), sizeof(id.Name)));
    std::tm now = FilesLocalTime();
    char date[16] = {};
    std::strftime(date, sizeof(date), "%Y-%m-%d", &now);
    std::memcpy(id.Date, date, sizeof(id.Date));
    id.BlockCount = static_cast<uint16_t>(d + 1);
    // Converts thousandths of a nanometre to whole nanometres, dropping the remainder: 1999
    // becomes 1.
    id.MainFieldSizeX = static_cast<int32_t>(layout.MainFieldSizeX / 1000);
    id.MainFieldSizeY = static_cast<int32_t>(layout.MainFieldSizeY / 1000);
    id.SubFieldSizeX = static_cast<int32_t>(layout.SubFieldSizeX / 1000);
    id.SubFieldSizeY = static_cast<int32_t>(layout.SubFieldSizeY / 1000);
    id.SubFieldsX = static_cast<uint16_t>(a);
    id.SubFieldsY = static_cast<uint16_t>(b);
    // The map holds one position more than there are TXs, because the end of the last TX is
    // recorded as well; three TXs leave four positions.
    id.TxCount = m_txPositions.empty() ? 0 : static_cast<uint16_t>(m_txPositions.size() - 1);
    uint8_t bytes[EDF_ID_MODULE_SIZE];

    if (m_txPositions.empty()) {
        m_uiTableEntries = d * EDF_OFFSETS_PER_BLOCK;
        EdfEncodeIdModule(id, bytes);
        m_file.Write(bytes, sizeof(bytes));
        const uint8_t zeros[EDF_OFFSET_BLOCK_SIZE] = {};
        for (uint32_t i = 0; i < d; ++i)
            m_file.Write(zeros, sizeof(zeros));
        // Records where TX 0 will start. This entry also makes the map non-empty, which turns the
        // next call into the final pass even if no TX is written in between.
        m_txPositions[0] = static_cast<uint32_t>(m_file.Tell());
    } else {
        // The table is overwritten in place, so it must keep the size reserved by the placeholder
        // pass; a larger one would run into the first TX. Only the block count is compared.
        if (d * EDF_OFFSETS_PER_BLOCK != m_uiTableEntries) {
            CKernelLog::GetInstance()->Write(LOG_ERROR,
                                             "CWriteEDF::WriteEDFIDAndTXOffsetInfo SubField Count Changed! SubFieldsX:%d, SubFieldsY:%d",
                                             a, b);
            m_file.MarkFailed();
            return false;
        }
        if (!m_file.Seek(0))
            return false;
        EdfEncodeIdModule(id, bytes);
        m_file.Write(bytes, sizeof(bytes));
        uint32_t written = 0;
        // The map iterates by ascending key, so entry i is the start of TX i. The end position
        // follows the last TX if the table has room; with all 64 entries of a one-block table used
        // by TXs, the 65th position is dropped. Entries not reached keep their placeholder zeros.
        for (const auto& [key, position] : m_txPositions) {
            if (written >= m_uiTableEntries)
                break;
            uint8_t entry[4];
            PutU32BE(entry, position);
            m_file.Write(entry, sizeof(entry));
            ++written;
        }
        m_bFinalWritten = true;
    }
    return m_file.IsGood();
}

void CWriteEDF::WriteU16(uint16_t value)
{
    uint8_t b[2];
    PutU16BE(b, value);
    m_file.Write(b, 2);
}

// Writes the flag and its words, high byte first, in a single call. The buffer takes the flag and
// at most eight words, so a longer list would overrun it.
void CWriteEDF::WriteWords(uint16_t flag, std::initializer_list<uint16_t> words)
{
    uint8_t b[2 * 9];
    size_t n = 0;
    PutU16BE(b, flag);
    n = 2;
    for (uint16_t w : words) {
        PutU16BE(b + n, w);
        n += 2;
    }
    m_file.Write(b, n);
}

bool CWriteEDF::WriteEDFTXInfo(const EdfSubFieldInfo& subField, uint16_t& txCounter)
{
    if (!m_bOpen) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteEDF::WriteEDFTXInfo Not OpenEDFFile!");
        return false;
    }
    // An empty sub field is skipped, not an error: the counter stays and the file is not marked
    // failed, so the caller can go on with the next one.
    if (subField.Graphics.empty())
        return false;
    // TXs belong between the two passes, and the caller's counter must match the map: before TX 2
    // it holds keys 0, 1 and 2, so its size is 3. The UINT16_MAX test keeps the counter from
    // wrapping to 0.
    if (m_txPositions.empty() || m_bFinalWritten || txCounter >= m_uiTableEntries || txCounter == UINT16_MAX ||
        m_txPositions.size() != static_cast<size_t>(txCounter) + 1) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteEDF::WriteEDFTXInfo TX Index Error! Index:%u, TableEntries:%u",
                                         static_cast<unsigned>(txCounter), m_uiTableEntries);
        m_file.MarkFailed();
        return false;
    }
    const double originX = std::round(subField.OriginX);
    const double originY = std::round(subField.OriginY);
    // Written as a negated range test so that NaN, for which every comparison is false, is refused
    // as well; the casts below need a value within int32 range.
    if (!(originX >= INT32_MIN && originX <= INT32_MAX && originY >= INT32_MIN && originY <= INT32_MAX)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteEDF::WriteEDFTXInfo Origin Error! OriginX:%f, OriginY:%f",
                                         subField.OriginX, subField.OriginY);
        m_file.MarkFailed();
        return false;
    }
    EdfTxFixed tx;
    // The TX takes the old counter value and the counter moves on at once, so a write error
    // further down leaves it advanced, unlike the refusals above.
    tx.Index = txCounter++;
    for (const EdfGraphic& g : subField.Graphics)
        if (g.Kind != -2 && g.Kind != -1 && g.Kind != 7)
            ++tx.ShapeCount;
    tx.OriginX = static_cast<int32_t>(originX);
    tx.OriginY = static_cast<int32_t>(originY);
    uint8_t bytes[EDF_TX_FIXED_SIZE];
    EdfEncodeTxFixed(tx, bytes);
    m_file.Write(bytes, sizeof(bytes));

    for (size_t i = 0; i < subField.Graphics.size(); ++i) {
        const EdfGraphic& g = subField.Graphics[i];
        // A dose record holds until the next one, so it is written for the first graphic and at
        // changes: doses 100, 100, 120 give two records.
        if (i == 0 || g.Dose != subField.Graphics[i - 1].Dose)
            WriteWords(EDF_DOSE_FLAG, {g.Dose});
        WriteEDFElement(g);
    }
    WriteU16(EDF_TX_END_FLAG);
    // The counter is already advanced, so this stores the end of TX n under key n + 1, which is
    // where the next TX starts.
    m_txPositions[txCounter] = static_cast<uint32_t>(m_file.Tell());
    if (m_file.Tell() > UINT32_MAX) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteEDF::WriteEDFTXInfo File Too Large!");
        m_file.MarkFailed();
    }
    return m_file.IsGood();
}

// The word order is part of the record: trapezoids place W5 and W6 before W3 and W4, and a circle
// repeats W8 where a torus has W7 and W8.
bool CWriteEDF::WriteEDFElement(const EdfGraphic& g)
{
    switch (g.Kind) {
    case 0:
    case 1: WriteWords(EDF_RECTANGLE_FLAG, {g.W1, g.W2, g.W3, g.W4}); return true;
    case 2: WriteWords(EDF_TRAPEZOID_X_FLAG, {g.W1, g.W2, g.W5, g.W6, g.W3, g.W4}); return true;
    case 3: WriteWords(EDF_TRAPEZOID_Y_FLAG, {g.W1, g.W2, g.W5, g.W6, g.W3, g.W4}); return true;
    case 4: WriteWords(EDF_CIRCLE_FLAG, {g.W5, g.W6, g.W8, g.W8}); return true;
    case 5: WriteWords(EDF_TORUS_FLAG, {g.W5, g.W6, g.W7, g.W8}); return true;
    case 6: WriteWords(EDF_LINE_FLAG, {g.W1, g.W2, g.W3, g.W4, 1}); return true;
    case 8: WriteWords(EDF_DOT_FLAG, {g.W5, g.W6}); return true;
    case -1:
    case -2: return false;
    default: return true;
    }
}

bool CWriteEDF::CloseEDFFile()
{
    if (!m_bOpen)
        return false;
    // Cleared first, so a second close returns false without touching the file again.
    m_bOpen = false;
    bool ok = false;
    if (m_bFinalWritten)
        ok = m_file.Commit();
    else
        m_file.Discard();
    if (!ok)
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteEDF::CloseEDFFile Failed! FilePath:%s, FinalPass:%u, Reason:%s",
                                         m_file.GetFinalPath().c_str(), m_bFinalWritten ? 1u : 0u,
                                         m_file.GetError().c_str());
    m_txPositions.clear();
    m_bFinalWritten = false;
    return ok;
}

}  // namespace Travine
