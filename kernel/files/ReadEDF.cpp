/*
 * Reads an EDF file in a fixed order: open it, decode the ID module, load the offset table, then
 * for each TX seek to its fixed module and take records until the end record. The ID step leaves
 * behind where the table ends, which the offset check then uses as its lower bound. Opening a TX
 * resets the record and shape counters that reading its records advances and finally compares with
 * the count the TX declares. A step that fails returns false or Refused, and callers stop there.
 */
#include "files/ReadEDF.h"

#include "Common/Log/KernelLog.h"

namespace Travine {

// Closes whatever was open first, so one object can serve several files in turn. The path is kept
// even when opening fails, which lets later log lines name the file.
bool CReadEDF::OpenEDFFile(const std::string& path)
{
    CloseEDFFile();
    m_strPath = path;
    m_bOpen = m_reader.Open(path);
    if (!m_bOpen)
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CReadEDF::OpenEDFFile Failed! FilePath:%s", path.c_str());
    return m_bOpen;
}

bool CReadEDF::ReadEDFIDInfo(EdfIdModule& out)
{
    if (!m_bOpen) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CReadEDF::ReadEDFIDInfo Not OpenEDFFile!");
        return false;
    }
    uint8_t bytes[EDF_ID_MODULE_SIZE];
    if (m_reader.Read(bytes, sizeof(bytes)) != sizeof(bytes)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CReadEDF::ReadEDFIDInfo IDInfo Error!");
        return false;
    }
    EdfIdModule id = EdfDecodeIdModule(bytes);
    if (id.Magic != EDF_ID_MAGIC) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CReadEDF::ReadEDFIDInfo Not IDModule!");
        return false;
    }
    if (id.Version != EDF_VERSION) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CReadEDF::ReadEDFIDInfo Version Error!");
        return false;
    }
    // One block is the ID module itself, so the table has BlockCount - 1 of them. A BlockCount of
    // 3 leaves 2 blocks, room for 128 TXs. Zero is handled apart because subtracting from it would
    // wrap.
    const uint32_t d = id.BlockCount == 0 ? 0 : id.BlockCount - 1u;
    if (id.BlockCount == 0 || id.TxCount > d * EDF_OFFSETS_PER_BLOCK) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CReadEDF::ReadEDFIDInfo TXCount Error! TXCount:%u, BlockCount:%u",
                                         static_cast<unsigned>(id.TxCount), static_cast<unsigned>(id.BlockCount));
        return false;
    }
    m_uiTableEnd = static_cast<uint32_t>(id.BlockCount) * EDF_OFFSET_BLOCK_SIZE;
    // Written only once every check has passed, so a failed call leaves the caller's module as it
    // was.
    out = id;
    return true;
}

bool CReadEDF::SkipEDFTXOffset(std::vector<uint32_t>& out, uint32_t count)
{
    if (!m_bOpen) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CReadEDF::SkipEDFTXOffset Not OpenEDFFile!");
        return false;
    }
    // Rounds up to whole blocks: a count of 65 gives (65 + 63) / 64 = 2, and a count of 0 gives
    // none.
    const uint32_t blocks = (count + EDF_OFFSETS_PER_BLOCK - 1) / EDF_OFFSETS_PER_BLOCK;
    // out may already hold entries, so the check below starts from where this call began
    // appending.
    const size_t first = out.size();
    for (uint32_t b = 0; b < blocks; ++b) {
        uint8_t bytes[EDF_OFFSET_BLOCK_SIZE];
        if (m_reader.Read(bytes, sizeof(bytes)) != sizeof(bytes)) {
            CKernelLog::GetInstance()->Write(LOG_ERROR, "CReadEDF::SkipEDFTXOffset TXOffset Error!");
            return false;
        }
        // The whole block is kept, unused entries included. After a count of 65 the table has
        // grown by 128 entries, of which only the first 65 are checked below.
        for (size_t i = 0; i < EDF_OFFSETS_PER_BLOCK; ++i)
            out.push_back(GetU32BE(bytes + 4 * i));
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t offset = out[first + i];
        // Summed in 64 bits, as an offset near 2^32 plus the module size would wrap in 32 and pass
        // for a small one.
        if (offset < m_uiTableEnd || static_cast<uint64_t>(offset) + EDF_TX_FIXED_SIZE > m_reader.GetFileSize()) {
            CKernelLog::GetInstance()->Write(LOG_ERROR,
                                             "CReadEDF::SkipEDFTXOffset TXOffset Out Of File! Index:%u, Offset:%u, FileSize:%llu",
                                             i, offset, static_cast<unsigned long long>(m_reader.GetFileSize()));
            return false;
        }
    }
    return true;
}

bool CReadEDF::SeekEDFTX(const std::vector<uint32_t>& table, size_t index)
{
    if (!m_bOpen) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CReadEDF::SkipEDFTXOffset Not OpenEDFFile!");
        return false;
    }
    // The index is tested first so that table[index] is never read past the end. The offset is
    // tested again because the table also holds the unchecked entries that fill its last block.
    if (index >= table.size() || static_cast<uint64_t>(table[index]) + EDF_TX_FIXED_SIZE > m_reader.GetFileSize() ||
        !m_reader.Seek(table[index])) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CReadEDF::SkipEDFTXOffset TXOffset Error! Index:%zu", index);
        return false;
    }
    return true;
}

bool CReadEDF::ReadEDFTXFixedInfo(EdfTxFixed& out)
{
    if (!m_bOpen) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CReadEDF::ReadEDFTXFixedInfo Not OpenEDFFile!");
        return false;
    }
    uint8_t bytes[EDF_TX_FIXED_SIZE];
    if (m_reader.Read(bytes, sizeof(bytes)) != sizeof(bytes)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CReadEDF::ReadEDFTXFixedInfo TXFixedInfo Error!");
        return false;
    }
    EdfTxFixed tx = EdfDecodeTxFixed(bytes);
    if (tx.Magic != EDF_TX_MAGIC) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CReadEDF::ReadEDFTXFixedInfo Not TXModule!");
        return false;
    }
    out = tx;
    return true;
}

bool CReadEDF::OpenTX(const std::vector<uint32_t>& table, size_t index, EdfTxFixed& out)
{
    // ReadRecord counts from these, so a TX has to be opened here, not just sought, before its
    // records are read.
    m_records = 0;
    m_shapes = 0;
    // The step that failed has logged its reason already; the line below adds the file and the TX
    // index.
    if (!SeekEDFTX(table, index) || !ReadEDFTXFixedInfo(out)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CReadEDF::OpenTX TX Error! FilePath:%s, Index:%zu", m_strPath.c_str(),
                                         index);
        return false;
    }
    return true;
}

// Relies on the shape flags lying between these two values; the three-point flag falls inside that
// range and is taken out by hand.
bool CReadEDF::IsCountedShape(uint16_t flag)
{
    return flag >= EDF_RECTANGLE_FLAG && flag <= EDF_POLYGON_FLAG && flag != EDF_THREE_POINT_FLAG;
}

bool CReadEDF::CheckShapeCount(const EdfTxFixed& tx, size_t index, uint32_t counted) const
{
    if (tx.ShapeCount == counted)
        return true;
    CKernelLog::GetInstance()->Write(LOG_ERROR, "CReadEDF::CheckShapeCount TX Shape Count Error! FilePath:%s, Index:%zu, "
                                     "ShapeCount:%u, Read:%u", m_strPath.c_str(), index, tx.ShapeCount, counted);
    return false;
}

bool CReadEDF::ReadFlag(uint16_t& flag)
{
    if (!m_bOpen) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CReadEDF::ReadFlag Not OpenEDFFile!");
        return false;
    }
    uint8_t bytes[2];
    // Left unlogged so the caller can decide what the end of the file means; ReadRecord turns it
    // into a refusal. flag keeps its old value.
    if (m_reader.Read(bytes, 2) != 2)
        return false;
    flag = GetU16BE(bytes);
    return true;
}

bool CReadEDF::ReadWords(uint16_t* words, size_t count)
{
    if (!m_bOpen) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CReadEDF::ReadWords Not OpenEDFFile!");
        return false;
    }
    if (!m_reader.ReadWordsBE(words, count)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CReadEDF::ReadWords Record Truncated! FilePath:%s",
                                         m_strPath.c_str());
        return false;
    }
    return true;
}

bool CReadEDF::OpenForExport(const std::string& path, EdfIdModule& id, std::vector<uint32_t>& table,
                             std::vector<EdfTxFixed>& txs)
{
    CKernelLog* log = CKernelLog::GetInstance();
    // The order matters: the table needs TxCount and the table end, both of which come from the ID
    // module.
    if (!OpenEDFFile(path) || !ReadEDFIDInfo(id) || !SkipEDFTXOffset(table, id.TxCount))
        return false;
    if (id.SubFieldSizeX <= 0 || id.SubFieldSizeX > kEdfMaxSubFieldNm) {
        log->Write(LOG_ERROR, "CReadEDF::OpenForExport Sub Field Size Refused! FilePath:%s, SubFieldSize:%d",
                   path.c_str(), id.SubFieldSizeX);
        return false;
    }
    // Afterwards the input stands behind the last TX's fixed module, so a caller goes back with
    // OpenTX before reading records. On a refusal, txs keeps the modules appended so far.
    for (size_t i = 0; i < id.TxCount; ++i) {
        EdfTxFixed tx;
        if (!OpenTX(table, i, tx))
            return false;
        // Compared against both signed limits rather than through an absolute value, which the
        // lowest 32-bit integer does not have.
        if (tx.OriginX < -kEdfMaxOriginNm || tx.OriginX > kEdfMaxOriginNm || tx.OriginY < -kEdfMaxOriginNm ||
            tx.OriginY > kEdfMaxOriginNm) {
            log->Write(LOG_ERROR, "CReadEDF::OpenForExport TX Origin Refused! FilePath:%s, Index:%zu, X:%d, Y:%d",
                       path.c_str(), i, tx.OriginX, tx.OriginY);
            return false;
        }
        txs.push_back(tx);
    }
    return true;
}

CReadEDF::RecordResult CReadEDF::ReadRecord(const EdfTxFixed& tx, size_t index, EdfRecord& record)
{
    // Numbered before anything is read, so a refused record and the end record take a number too.
    // Clearing the flag makes the log show 0x0000 when no flag could be read.
    record.Number = m_records++;
    record.Flag = 0;
    record.Words.clear();
    // Captures by reference, so it logs the flag as it stands when called, and returns Refused so
    // that each check can leave in one statement.
    auto refuse = [&](const char* why) {
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CReadEDF::ReadRecord Record Refused! FilePath:%s, TX:%zu, Record:%zu, "
                                         "Flag:0x%04X, Reason:%s",
                                         m_strPath.c_str(), index, record.Number, static_cast<unsigned>(record.Flag), why);
        return RecordResult::Refused;
    };
    if (!ReadFlag(record.Flag))
        return refuse("TX 没有结束记录");
    if (record.Flag == EDF_TX_END_FLAG)
        return CheckShapeCount(tx, index, m_shapes) ? RecordResult::End : refuse("TX 的图形数与记录不符");
    // A positive count means a record of fixed length. Paths and polygons carry their own point
    // count instead, and a flag that is neither is refused.
    const int fixed = EdfRecordWordCount(record.Flag);
    if (fixed > 0) {
        record.Words.resize(static_cast<size_t>(fixed));
        // Reads through m_reader rather than ReadWords, which would add a log line of its own to
        // the refusal.
        if (!m_reader.ReadWordsBE(record.Words.data(), record.Words.size()))
            return refuse("记录不完整");
    } else if (record.Flag == EDF_PATH_FLAG || record.Flag == EDF_POLYGON_FLAG) {
        uint16_t count = 0;
        if (!m_reader.ReadWordsBE(&count, 1))
            return refuse("记录不完整");
        if (count < (record.Flag == EDF_PATH_FLAG ? 2 : 3))
            return refuse(record.Flag == EDF_PATH_FLAG ? "路径少于2个点" : "多边形少于3个点");
        // One word for the count, then x and y per point: a triangle takes 1 + 2 x 3 = 7 words.
        record.Words.resize(1 + 2u * count);
        record.Words[0] = count;
        if (!m_reader.ReadWordsBE(record.Words.data() + 1, 2u * count))
            return refuse("记录不完整");
    } else {
        return refuse("不是记录标志");
    }
    // Runs once the words are complete, and before the shape is counted, so a faulty record never
    // reaches m_shapes.
    if (const char* fault = EdfRecordFault(record.Flag, record.Words.data()))
        return refuse(fault);
    // Other records raise only the record number: a three-point record followed by a rectangle
    // leaves m_records at 2 and m_shapes at 1.
    if (IsCountedShape(record.Flag))
        ++m_shapes;
    return RecordResult::Record;
}

// Forgets the table end so that the next file's offsets are not measured against this one's. The
// path stays readable through GetFilePath.
void CReadEDF::CloseEDFFile()
{
    m_reader.Close();
    m_bOpen = false;
    m_uiTableEnd = 0;
}

}  // namespace Travine
