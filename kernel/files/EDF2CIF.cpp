/*
 * Converts an EDF pattern file into a CIF text file of the same name with the extension .cif,
 * holding one symbol on one layer. EDF2CIF has m_reader check the input, takes the scale from the
 * header module, then for each TX sets the offsets and lets TXElementDeal pass its records to the
 * shape handlers. The handlers turn words into coordinates through X, Y and Length, so scale and
 * offsets must be set before them. Their text gathers in m_text and reaches the output through
 * FlushText. The output is committed only if every TX converts, otherwise discarded.
 */
#include "files/EDF2CIF.h"

#include "Common/Log/KernelLog.h"
#include "files/RingOutline.h"
#include "savefile/OutputFile.h"

#include <charconv>
#include <cmath>

namespace Travine {

namespace {

// Two's-complement wrap to 32 bits: coordinates are computed in 32-bit arithmetic.
int32_t Wrap32(int64_t value)
{
    // Going through unsigned types keeps the low 32 bits: 2147483648 becomes -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

}  // namespace

bool CEDF2CIF::EDF2CIF(const std::string& path)
{
    CKernelLog* log = CKernelLog::GetInstance();
    m_strPath = path;
    // Filled again only when the output cannot be opened or committed; after a refused input it
    // stays empty and only the log tells why.
    m_strSaveFailure.clear();
    if (!HasEdfExtension(path)) {
        log->Write(LOG_ERROR, "CEDF2CIF::EDF2CIF Not Find '.def'! FilePath:%s", path.c_str());
        return false;
    }
    // Opened and closed at once, so an input that cannot be opened fails before the output is
    // touched.
    if (!m_reader.OpenEDFFile(path)) {
        log->Write(LOG_ERROR, "CEDF2CIF::EDF2CIF Open File Failed! FilePath:%s", path.c_str());
        return false;
    }
    m_reader.CloseEDFFile();
    const std::string outPath = ReplaceFileExtension(path, ".cif");
    COutputFile out;
    // Equal paths are tested first, so the source itself is never opened for writing.
    if (outPath == path || !out.Open(outPath)) {
        m_strSaveFailure = out.GetSystemReason();
        m_reader.CloseEDFFile();
        log->Write(LOG_ERROR, "CEDF2CIF::EDF2CIF Create CIF File Failed! FilePath:%s", path.c_str());
        return false;
    }
    m_pOut = &out;
    m_text.clear();
    m_table.clear();

    bool result = false;
    std::vector<EdfTxFixed> txs;
    // The file is checked whole as the GDSII export checks it (CReadEDF::OpenForExport) before a
    // record is converted: both refuse the same files for the same reason.
    if (!m_reader.OpenForExport(path, m_idModule, m_table, txs)) {
        log->Write(LOG_ERROR, "CEDF2CIF::EDF2CIF IDModuleDeal Failed! FilePath:%s", path.c_str());
    } else if (!IDModuleDeal()) {
        log->Write(LOG_ERROR, "CEDF2CIF::EDF2CIF IDModuleDeal Failed! FilePath:%s", path.c_str());
    } else if (m_idModule.TxCount == 0) {
        log->Write(LOG_ERROR, "CEDF2CIF::EDF2CIF TXCount Is 0! FilePath:%s", path.c_str());
    } else {
        m_text += "(Created by Travine.EXE);\n";
        m_text += "(A little tool convert files from EDF into CIF format);\n";
        m_text += "(Travine electron-beam lithography control software);\n";
        // CIF counts in 10 nm; the factor 2/40 makes one number in the text 0.5 nm. This must
        // agree with the doubling in m_dScale and in the TX offsets.
        m_text += "DS 1 2 40;\n";
        m_text += "9 CELL;\n";
        m_text += "L CPG;\n";
        result = true;
        // Each TX from its own offset, as the GDSII export reads them: a TX that is not where
        // the table says fails the export instead of being read from the end of the last one.
        for (size_t i = 0; i < m_idModule.TxCount; ++i) {
            if (!m_reader.OpenTX(m_table, i, m_txFixed)) {
                log->Write(LOG_ERROR, "CEDF2CIF::EDF2CIF TXFixedModuleDeal Failed! FilePath:%s, Index:%zu", path.c_str(), i);
                result = false;
                break;
            }
            // Doubling in unsigned arithmetic avoids signed overflow: 0xFFFFFFFB (-5) gives
            // 0xFFFFFFF6, which wraps back to -10.
            m_iXOffset = Wrap32(static_cast<int64_t>(static_cast<uint32_t>(m_txFixed.OriginX) * 2u));
            m_iYOffset = Wrap32(static_cast<int64_t>(static_cast<uint32_t>(m_txFixed.OriginY) * 2u));
            if (!TXElementDeal(i)) {
                log->Write(LOG_ERROR, "CEDF2CIF::EDF2CIF TXElementDeal Failed! FilePath:%s, Index:%zu", path.c_str(), i);
                result = false;
                break;
            }
            FlushText(false);
        }
        if (result) {
            m_text += "DF;\n";
            m_text += "E\n";
        }
    }
    m_reader.CloseEDFFile();
    if (result) {
        // The rest of the text has to go out before Commit, whose result alone decides whether the
        // export succeeded.
        FlushText(true);
        result = out.Commit();
        if (!result) {
            m_strSaveFailure = out.GetSystemReason();
            log->Write(LOG_ERROR, "CEDF2CIF::EDF2CIF Write CIF File Failed! FilePath:%s, Reason:%s", path.c_str(),
                       out.GetError().c_str());
        }
    } else {
        out.Discard();
    }
    // m_pOut points at the local out and must not outlive it.
    m_pOut = nullptr;
    m_text.clear();
    return result;
}

// The factor comes to 2 x SubFieldSizeX / 65535 and serves both axes. With a size of 10000, word
// 32768 gives 10000.15, cut to 10000 units or 5000 nm, half the sub-field.
bool CEDF2CIF::IDModuleDeal()
{
    // The module was read and its sub-field size checked (1 to kEdfMaxSubFieldNm) by OpenForExport.
    m_dScale = 2000.0 / ((65535.0 / m_idModule.SubFieldSizeX) * 1000.0);
    return true;
}

// Runs until the reader reports the end of the TX; a refused record or a ring without an outline
// fails the whole export.
bool CEDF2CIF::TXElementDeal(size_t index)
{
    EdfRecord record;
    for (;;) {
        switch (m_reader.ReadRecord(m_txFixed, index, record)) {
        case CReadEDF::RecordResult::End: return true;
        case CReadEDF::RecordResult::Refused: return false;
        case CReadEDF::RecordResult::Record: break;
        }
        // Points into record, so it holds only until the next ReadRecord.
        const uint16_t* w = record.Words.data();
        switch (record.Flag) {
        case EDF_RECTANGLE_FLAG: RectangleDeal(w); break;
        case EDF_TRAPEZOID_X_FLAG: TrapezoidXDeal(w); break;
        case EDF_TRAPEZOID_Y_FLAG: TrapezoidYDeal(w); break;
        case EDF_PATH_FLAG: PathDeal(w); break;
        case EDF_DOT_FLAG: DotDeal(w); break;
        case EDF_TORUS_FLAG:
            if (!TorusDeal(w))
                return false;
            break;
        case EDF_CIRCLE_FLAG: CircleDeal(w); break;
        case EDF_THREE_POINT_FLAG: ThreePointDeal(w); break;
        case EDF_LINE_FLAG: LineDeal(w); break;
        case EDF_POLYGON_FLAG: PolygonDeal(w); break;
        default: break;  // the dose word
        }
    }
}

int64_t CEDF2CIF::Length(uint16_t word) const
{
    // |word x scale| < 2^33 for any 32-bit field size, so the conversion is defined.
    return static_cast<int64_t>(std::trunc(word * m_dScale));
}

// The word is scaled and truncated before the TX offset is added, so equal words lie equally far
// from the origin in every TX.
int32_t CEDF2CIF::X(uint16_t word) const
{
    return Wrap32(Length(word) + m_iXOffset);
}

int32_t CEDF2CIF::Y(uint16_t word) const
{
    return Wrap32(Length(word) + m_iYOffset);
}

void CEDF2CIF::Emit(char letter)
{
    m_text += letter;
}

// 24 characters hold any 64-bit number with its sign, so the to_chars result needs no check.
void CEDF2CIF::Item(int64_t value)
{
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof(buf), value);
    m_text += ' ';
    m_text.append(buf, res.ptr);
}

void CEDF2CIF::Point(int32_t x, int32_t y)
{
    char bx[16];
    char by[16];
    auto rx = std::to_chars(bx, bx + sizeof(bx), x);
    auto ry = std::to_chars(by, by + sizeof(by), y);
    m_text += ' ';
    m_text.append(bx, rx.ptr);
    m_text += ',';
    m_text.append(by, ry.ptr);
}

void CEDF2CIF::EndLine()
{
    m_text += ";\n";
}

// Unless forced, text below 65536 bytes stays buffered. The caller asks once per TX, so a large TX
// can grow the buffer well past that.
void CEDF2CIF::FlushText(bool force)
{
    if (!m_pOut || (!force && m_text.size() < (1u << 16)))
        return;
    m_pOut->Write(m_text.data(), m_text.size());
    m_text.clear();
}

// CIF boxes are given by their centre, while the record holds a corner and two side lengths.
// Halving drops the remainder: a side of 7 starting at 100 gets centre 103 and so spans 99.5 to
// 106.5.
bool CEDF2CIF::RectangleDeal(const uint16_t* w)
{
    const int32_t l = Wrap32(Length(w[2]));
    const int32_t h = Wrap32(Length(w[3]));
    Emit('B');
    Item(l);
    Item(h);
    Point(Wrap32(int64_t(X(w[0])) + l / 2), Wrap32(int64_t(Y(w[1])) + h / 2));
    EndLine();
    return true;
}

// The parallel edges are horizontal, at w[1] from w[0] to w[2] and at w[5] from w[4] to w[3]. The
// corners are written going round the outline; another order could make the sides cross.
bool CEDF2CIF::TrapezoidXDeal(const uint16_t* w)
{
    Emit('P');
    Point(X(w[2]), Y(w[1]));
    Point(X(w[0]), Y(w[1]));
    Point(X(w[4]), Y(w[5]));
    Point(X(w[3]), Y(w[5]));
    EndLine();
    return true;
}

// Here the parallel edges are vertical, at w[4] and w[0].
bool CEDF2CIF::TrapezoidYDeal(const uint16_t* w)
{
    Emit('P');
    Point(X(w[4]), Y(w[5]));
    Point(X(w[0]), Y(w[1]));
    Point(X(w[0]), Y(w[2]));
    Point(X(w[4]), Y(w[3]));
    EndLine();
    return true;
}

// The record must hold 1 + 2 x count words, as nothing is checked here: a count of 3 reads up to
// w[6].
bool CEDF2CIF::PathDeal(const uint16_t* w)
{
    const size_t count = w[0];
    const uint16_t* words = w + 1;
    Emit('W');
    Item(m_uiDotSize);
    for (size_t i = 0; i < count; ++i)
        Point(X(words[2 * i]), Y(words[2 * i + 1]));
    EndLine();
    return true;
}

bool CEDF2CIF::DotDeal(const uint16_t* w)
{
    Emit('R');
    Item(m_uiDotSize);
    Point(X(w[0]), Y(w[1]));
    EndLine();
    return true;
}

// The ring is written as a polygon. The outline is computed before the first letter is emitted, so
// a failure leaves no half-written command in m_text.
bool CEDF2CIF::TorusDeal(const uint16_t* w)
{
    std::vector<RingOutlinePoint> outline;
    if (!RingOutline(X(w[0]), Y(w[1]), static_cast<double>(Length(w[2])), static_cast<double>(Length(w[3])), outline)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CEDF2CIF::TorusDeal Outline Failed!");
        return false;
    }
    Emit('P');
    for (const RingOutlinePoint& p : outline)
        Point(Wrap32(static_cast<int64_t>(std::trunc(p.x))), Wrap32(static_cast<int64_t>(std::trunc(p.y))));
    EndLine();
    return true;
}

bool CEDF2CIF::CircleDeal(const uint16_t* w)
{
    // CIF takes the diameter, and doubling before truncating keeps the fraction: a radius of 10.6
    // gives 21, not 20.
    const double r1 = w[2] * m_dScale;
    const int64_t d1 = static_cast<int64_t>(std::trunc(r1 + r1));
    Emit('R');
    Item(Wrap32(d1));
    Point(X(w[0]), Y(w[1]));
    EndLine();
    return true;
}

bool CEDF2CIF::ThreePointDeal(const uint16_t* w)
{
    const int64_t x1 = X(w[0]), y1 = Y(w[1]);
    const int64_t x2 = X(w[2]), y2 = Y(w[3]);
    const int64_t x3 = X(w[4]), y3 = Y(w[5]);
    // The fourth corner completes the parallelogram: P3 moved back by the step from P1 to P2.
    const int64_t x4 = x3 - (x2 - x1);
    const int64_t y4 = y3 - (y2 - y1);
    Emit('P');
    // Corners go round as P2, P1, P4, P3: (10,0), (0,0), (0,5), (10,5) for P1 (0,0), P2 (10,0), P3
    // (10,5).
    Point(Wrap32(x2), Wrap32(y2));
    Point(Wrap32(x1), Wrap32(y1));
    Point(Wrap32(x4), Wrap32(y4));
    Point(Wrap32(x3), Wrap32(y3));
    EndLine();
    return true;
}

bool CEDF2CIF::LineDeal(const uint16_t* w)
{
    Emit('W');
    Item(m_uiDotSize);
    Point(X(w[0]), Y(w[1]));
    Point(X(w[2]), Y(w[3]));
    EndLine();
    return true;
}

// Same word layout as a path. The first point is not repeated at the end, since CIF closes a
// polygon itself.
bool CEDF2CIF::PolygonDeal(const uint16_t* w)
{
    const size_t count = w[0];
    const uint16_t* words = w + 1;
    Emit('P');
    for (size_t i = 0; i < count; ++i)
        Point(X(words[2 * i]), Y(words[2 * i + 1]));
    EndLine();
    return true;
}

}  // namespace Travine
