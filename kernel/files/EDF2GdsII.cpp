/*
 * Turns the shape records of EDF files into GDSII boundaries and paths in one structure. EDF2GSD
 * checks the names and passes the list to Convert, which reads field sizes and merges origins
 * before it creates the output. Work then goes in parts: BeginPart sets the layer, ConvertTx pulls
 * records from the reader, ConvertRecord scales their words and calls a shape method, and EndPart
 * hands the collected shapes to the library. Scaling reads the shared m_iFieldSize, which must
 * hold the current file's size before its first record is converted. A failed conversion ends in
 * AbortFile instead of EndFile.
 */
#include "files/EDF2GdsII.h"

#include "Common/Log/KernelLog.h"
#include "files/ReadEDF.h"
#include "savefile/OutputFile.h"

#include <cmath>
#include <iostream>
#include <list>
#include <unordered_map>

namespace Travine {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Packs an origin into one map key, X in the high half and Y in the low. The casts to uint32_t
// keep the sign bits of a negative Y out of the X half: (1, -1) gives 0x00000001FFFFFFFF.
uint64_t OriginKey(const EdfTxFixed& tx)
{
    return (uint64_t(static_cast<uint32_t>(tx.OriginX)) << 32) | static_cast<uint32_t>(tx.OriginY);
}

// Cuts toward zero and clamps to the 32-bit range, since converting an out-of-range double to
// int32_t is undefined. The negated comparison also catches NaN, which becomes INT32_MIN.
int32_t Trunc32(double v)
{
    if (!(v > -2147483648.0))
        return INT32_MIN;
    if (v >= 2147483647.0)
        return INT32_MAX;
    return static_cast<int32_t>(std::trunc(v));
}

// Vertex count of a round shape, taken from its radius: 5 gives 12 vertices, 300 gives 300 and
// 5000 gives 1000.
int32_t ClampCount(int32_t n)
{
    return n < 12 ? 12 : (n > 1000 ? 1000 : n);
}

}  // namespace

// ---- EDF2GdsIIWriter ----

bool EDF2GdsIIWriter::BeginFile(const std::string& path)
{
    m_current = GdsStructure();
    m_current.Name = "cell1";
    return m_library.CreateFile(path);
}

bool EDF2GdsIIWriter::EndFile()
{
    GdsRecordWriter* writer = m_library.GetWriter();
    return writer && writer->AppendEnd();
}

std::string EDF2GdsIIWriter::GetSaveFailure()
{
    GdsRecordWriter* writer = m_library.GetWriter();
    return writer ? writer->GetSaveFailure() : std::string();
}

void EDF2GdsIIWriter::AbortFile()
{
    if (GdsRecordWriter* writer = m_library.GetWriter())
        writer->Abandon();
}

// Only stores the values: shapes added from here on take the layer, and the two flags wait for
// EndPart.
void EDF2GdsIIWriter::BeginPart(int32_t layer, bool firstPart, bool lastPart)
{
    m_iLayer = layer;
    m_bFirstPart = firstPart;
    m_bLastPart = lastPart;
}

// The structure must be added before AppendBody writes it out, and library and structure are
// emptied afterwards so that the next part does not repeat these shapes. A part without shapes
// goes through here too, because its first or last flag still has to reach AppendBody.
void EDF2GdsIIWriter::EndPart()
{
    m_library.AddStructure(m_current);
    m_library.AppendBody(m_bFirstPart, m_bLastPart);
    m_library.Reset();
    m_current.Clear();
}

void EDF2GdsIIWriter::AddBoundary(std::vector<int32_t> x, std::vector<int32_t> y, bool close)
{
    // An empty list has no front() to repeat, so it is left as it is.
    if (close && !x.empty()) {
        x.push_back(x.front());
        y.push_back(y.front());
    }
    m_current.Boundaries.emplace_back(m_iLayer, std::move(x), std::move(y));
}

void EDF2GdsIIWriter::AddLine(GdsPoint start, GdsPoint end, int32_t width)
{
    m_current.Paths.emplace_back(m_iLayer, width, std::vector<int32_t>{start.x, end.x}, std::vector<int32_t>{start.y, end.y});
}

void EDF2GdsIIWriter::PutText(const std::string&) {}

// Takes two opposite corners: (0,0) and (10,5) give (0,0), (10,0), (10,5), (0,5), and AddBoundary
// repeats (0,0).
void EDF2GdsIIWriter::AddRectangle(GdsPoint p1, GdsPoint p2)
{
    AddBoundary({p1.x, p2.x, p2.x, p1.x}, {p1.y, p1.y, p2.y, p2.y}, true);
}

void EDF2GdsIIWriter::AddPolygon(const std::vector<GdsPoint>& points)
{
    std::vector<int32_t> x, y;
    for (const GdsPoint& p : points) {
        x.push_back(p.x);
        y.push_back(p.y);
    }
    AddBoundary(std::move(x), std::move(y), true);
}

void EDF2GdsIIWriter::AddCircle(GdsPoint c, int32_t radius)
{
    AddEllipse(c, radius, radius);
}

void EDF2GdsIIWriter::AddEllipse(GdsPoint c, int32_t radiusX, int32_t radiusY)
{
    // Radii below 3 are raised to 3, so that truncation to whole units does not collapse the
    // outline. The vertex count follows the mean radius, summed in 64 bits against overflow: 100
    // and 50 give 75 vertices.
    const int32_t a = radiusX < 3 ? 3 : radiusX;
    const int32_t b = radiusY < 3 ? 3 : radiusY;
    const int32_t n = ClampCount(static_cast<int32_t>((int64_t(a) + b) / 2));
    std::vector<int32_t> x, y;
    x.reserve(n + 1);
    y.reserve(n + 1);
    for (int32_t i = 0; i < n; ++i) {
        const double theta = i * kTwoPi / n;
        x.push_back(Trunc32(std::cos(theta) * a + c.x));
        y.push_back(Trunc32(std::sin(theta) * b + c.y));
    }
    AddBoundary(std::move(x), std::move(y), true);
}

// A dot has no size of its own here: it becomes a fixed eight-cornered outline reaching 3 units
// from the centre. The sums are done in double so that a centre near the 32-bit limit is clamped,
// not overflowed.
void EDF2GdsIIWriter::AddDot(GdsPoint p)
{
    const int32_t dx[8] = {-3, -2, 0, 2, 3, 2, 0, -2};
    const int32_t dy[8] = {0, 2, 3, 2, 0, -2, -3, -2};
    std::vector<int32_t> x, y;
    for (int i = 0; i < 8; ++i) {
        x.push_back(Trunc32(double(p.x) + dx[i]));
        y.push_back(Trunc32(double(p.y) + dy[i]));
    }
    AddBoundary(std::move(x), std::move(y), true);
}

// Draws the ring as one boundary with a seam, as a boundary has a single vertex list. The outer
// circle runs forward and returns to its start, the inner one runs backward, and the seam between
// them is walked once each way. Radii 5 and 20 give 12 inner and 20 outer vertices plus 3 for the
// returns, 35 in all.
void EDF2GdsIIWriter::AddTorus(GdsPoint c, int32_t insideRadius, int32_t outsideRadius)
{
    const int32_t ri = insideRadius < 3 ? 3 : insideRadius;
    const int32_t ro = outsideRadius < 4 ? 4 : outsideRadius;
    const int32_t no = ClampCount(ro);
    const int32_t ni = ClampCount(ri);
    std::vector<int32_t> x, y;
    x.reserve(no + ni + 3);
    y.reserve(no + ni + 3);
    for (int32_t i = 0; i < no; ++i) {
        const double theta = i * kTwoPi / no;
        x.push_back(Trunc32(std::cos(theta) * ro + c.x));
        y.push_back(Trunc32(std::sin(theta) * ro + c.y));
    }
    const int32_t sx = Trunc32(double(ro) + c.x);
    const int32_t sy = c.y;
    x.push_back(sx);
    y.push_back(sy);
    int32_t lastX = 0, lastY = 0;
    // Running against the outer circle's direction leaves the inside of the ring as a hole. The
    // first vertex visited is kept, because the seam goes back out from it.
    for (int32_t i = ni - 1; i >= 0; --i) {
        const double theta = i * kTwoPi / ni;
        x.push_back(Trunc32(std::cos(theta) * ri + c.x));
        y.push_back(Trunc32(std::sin(theta) * ri + c.y));
        if (i == ni - 1) {
            lastX = x.back();
            lastY = y.back();
        }
    }
    x.push_back(lastX);
    y.push_back(lastY);
    x.push_back(sx);
    y.push_back(sy);
    // The last vertex already equals the first, so AddBoundary must not close the list again.
    AddBoundary(std::move(x), std::move(y), false);
}

// ---- EdfGdsConverter ----

struct EdfGdsConverter::OpenedEdf {
    // Each opened file keeps its own reader beside its tables, so ConvertBySubField can switch
    // between files without reopening them.
    CReadEDF reader;
    EdfIdModule id;
    std::vector<uint32_t> table;
    std::vector<EdfTxFixed> txs;  // every TX's fixed module, checked by OpenForExport
};

bool EdfGdsConverter::OpenEdf(const std::string& path, OpenedEdf& file)
{
    file.table.clear();
    file.txs.clear();
    return file.reader.OpenForExport(path, file.id, file.table, file.txs);
}

// Stops at the first file it cannot read, leaving m_fieldSizes shorter than paths; CheckFieldSizes
// relies on that to name the file. With a single path, m_iFieldSize is left at that file's size,
// which EdfToGdsLoop then uses.
void EdfGdsConverter::ReadFieldSize(const std::vector<std::string>& paths)
{
    m_fieldSizes.clear();
    for (const std::string& path : paths) {
        CReadEDF reader;
        EdfIdModule id;
        if (!reader.OpenEDFFile(path) || !reader.ReadEDFIDInfo(id))
            return;
        m_iFieldSize = id.SubFieldSizeX;
        m_fieldSizes.push_back(id.SubFieldSizeX);
    }
}

// Expects the same list that ReadFieldSize was given. The sizes that were read are checked first;
// if some are missing, their number is the index of the file where reading stopped.
bool EdfGdsConverter::CheckFieldSizes(const std::vector<std::string>& paths) const
{
    for (size_t i = 0; i < m_fieldSizes.size() && i < paths.size(); ++i) {
        if (m_fieldSizes[i] <= 0) {
            CKernelLog::GetInstance()->Write(LOG_ERROR, "EdfGdsConverter::Convert Field Size Error! FilePath:%s, FieldSize:%d",
                                             paths[i].c_str(), m_fieldSizes[i]);
            return false;
        }
    }
    if (m_fieldSizes.size() != paths.size()) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "EdfGdsConverter::Convert Field Size Unknown! FilePath:%s",
                                         paths[m_fieldSizes.size()].c_str());
        return false;
    }
    return true;
}

bool EdfGdsConverter::MergeSubFieldOrigins(const std::vector<std::string>& paths, std::vector<EdfTxFixed>& merged)
{
    merged.clear();
    m_fileTx.clear();
    for (const std::string& path : paths) {
        OpenedEdf file;
        if (!OpenEdf(path, file)) {
            // A partly filled m_fileTx would pair TX lists with a run that failed, so it is
            // dropped.
            m_fileTx.clear();
            return false;
        }
        std::vector<EdfTxFixed> list = std::move(file.txs);
        m_fileTx.push_back(std::move(list));
    }

    // Each file's order holds; an origin met again (in any file) keeps its first place, and a
    // run of new origins goes in just before the next origin already placed.
    std::list<EdfTxFixed> order;
    // Holds iterators into order, which stay valid while a std::list grows; with a vector, each
    // insertion could invalidate them.
    std::unordered_map<uint64_t, std::list<EdfTxFixed>::iterator> placed;
    for (const auto& list : m_fileTx) {
        size_t i = 0;
        while (i < list.size()) {
            if (placed.count(OriginKey(list[i]))) {
                ++i;
                continue;
            }
            size_t j = i;
            std::vector<size_t> run;
            std::unordered_map<uint64_t, bool> inRun;
            // Collects new origins up to the next placed one, each once even if the file repeats
            // it. The origin at i is not placed, so j moves at least one step and the outer loop
            // ends.
            while (j < list.size() && !placed.count(OriginKey(list[j]))) {
                if (inRun.emplace(OriginKey(list[j]), true).second)
                    run.push_back(j);
                ++j;
            }
            // With P, Q, S already placed, a file listing P, R, S puts R before S and gives P, Q,
            // R, S. A run that reaches the end of its file is appended. Inserting each entry
            // before the same anchor keeps the run's own order.
            auto anchor = j < list.size() ? placed[OriginKey(list[j])] : order.end();
            for (size_t k : run)
                placed[OriginKey(list[k])] = order.insert(anchor, list[k]);
            i = j;
        }
    }
    merged.assign(order.begin(), order.end());
    return true;
}

bool EdfGdsConverter::ConvertBySubField(const std::vector<std::string>& paths, const std::vector<EdfTxFixed>& merged)
{
    // The lists from the last merge are reused when their number matches the paths; otherwise they
    // are read again, while the order still comes from the caller's merged.
    if (m_fileTx.size() != paths.size()) {
        std::vector<EdfTxFixed> again;
        if (!MergeSubFieldOrigins(paths, again))
            return false;
    }
    std::vector<std::unique_ptr<OpenedEdf>> files;
    // For each file, maps an origin to the TX indexes found there. Several TXs at one origin are
    // all kept and converted in TX order.
    std::vector<std::unordered_map<uint64_t, std::vector<size_t>>> txAt(paths.size());
    for (size_t j = 0; j < paths.size(); ++j) {
        files.push_back(std::make_unique<OpenedEdf>());
        if (!OpenEdf(paths[j], *files.back()))
            return false;
        for (size_t i = 0; i < m_fileTx[j].size(); ++i)
            txAt[j][OriginKey(m_fileTx[j][i])].push_back(i);
    }
    // Origins outside, files inside: the layers of one sub field are written next to each other.
    // Three origins and two files make six parts, the first at o=0, j=0 and the last at o=2, j=1.
    // A file without a TX at an origin still gets its empty part, so both flags are always sent.
    for (size_t o = 0; o < merged.size(); ++o) {
        const uint64_t key = OriginKey(merged[o]);
        for (size_t j = 0; j < paths.size(); ++j) {
            const bool first = o == 0 && j == 0;
            const bool last = o + 1 == merged.size() && j + 1 == paths.size();
            // Each file's DAC words span its own sub field.
            if (j < m_fieldSizes.size())
                m_iFieldSize = m_fieldSizes[j];
            m_writer.BeginPart(static_cast<int32_t>(j), first, last);
            bool ok = true;
            auto it = txAt[j].find(key);
            if (it != txAt[j].end()) {
                OpenedEdf& file = *files[j];
                for (size_t i : it->second) {
                    EdfTxFixed tx;
                    if (!file.reader.OpenTX(file.table, i, tx) || !ConvertTx(file.reader, tx, i)) {
                        ok = false;
                        break;
                    }
                }
            }
            // The part is closed even after a failure, so BeginPart and EndPart stay paired; the
            // caller then aborts the file.
            m_writer.EndPart();
            if (!ok)
                return false;
        }
    }
    return true;
}

// Converts the TXs in table order into the part that Convert has already opened, scaled by the
// size ReadFieldSize left behind.
bool EdfGdsConverter::EdfToGdsLoop(const std::string& path)
{
    OpenedEdf file;
    if (!OpenEdf(path, file))
        return false;
    for (size_t i = 0; i < file.id.TxCount; ++i) {
        EdfTxFixed tx;
        if (!file.reader.OpenTX(file.table, i, tx) || !ConvertTx(file.reader, tx, i))
            return false;
    }
    return true;
}

bool EdfGdsConverter::ConvertTx(CReadEDF& reader, const EdfTxFixed& tx, size_t index)
{
    EdfRecord record;
    for (;;) {
        switch (reader.ReadRecord(tx, index, record)) {
        case CReadEDF::RecordResult::End: return true;
        case CReadEDF::RecordResult::Refused: return false;
        // Leaves only the inner switch; the record is handled below and the loop then asks for the
        // next one.
        case CReadEDF::RecordResult::Record: break;
        }
        const uint16_t flag = record.Flag;
        const uint16_t* words = record.Words.data();
        switch (flag) {
        case EDF_RECTANGLE_FLAG:
        case EDF_TRAPEZOID_X_FLAG:
        case EDF_TRAPEZOID_Y_FLAG:
        case EDF_DOT_FLAG:
        case EDF_TORUS_FLAG:
        case EDF_CIRCLE_FLAG:
        case EDF_LINE_FLAG:
            std::cout << EdfFlagName(flag) << ": " << EdfRecordToText(flag, words) << '\n';
            // Within the sizes and origins OpenForExport takes, every coordinate fits: this is
            // a guard, not a refusal of its own.
            if (!ConvertRecord(flag, words, tx)) {
                CKernelLog::GetInstance()->Write(LOG_ERROR,
                                                 "EdfGdsConverter::ConvertTx Coordinate Out Of Range! FilePath:%s, Index:%u",
                                                 reader.GetFilePath().c_str(), static_cast<unsigned>(tx.Index));
                return false;
            }
            break;
        default: break;  // dose, three-point, path and polygon records carry nothing written here
        }
    }
}

// Maps a DAC word to a length, with 65535 as the whole field: in a field of 100000, word 32768
// gives 50000.76, cut to 50000. The word is 32 bits wide because a rectangle passes position plus
// size, which can reach 131070.
bool EdfGdsConverter::Length(uint32_t word, int32_t& out) const
{
    const double d = std::trunc((word / 65535.0) * m_iFieldSize);
    if (!(d >= INT32_MIN && d <= INT32_MAX))
        return false;
    out = static_cast<int32_t>(d);
    return true;
}

bool EdfGdsConverter::Coord(uint32_t word, int32_t origin, int32_t& out) const
{
    int32_t d = 0;
    if (!Length(word, d))
        return false;
    // Added in 64 bits so that the range check sees the true sum. The length is cut before the
    // origin is added, so the rounding is the same in each sub field.
    const int64_t v = int64_t(d) + origin;
    if (v < INT32_MIN || v > INT32_MAX)
        return false;
    out = static_cast<int32_t>(v);
    return true;
}

bool EdfGdsConverter::ConvertRecord(uint16_t flag, const uint16_t* w, const EdfTxFixed& tx)
{
    auto X = [&](uint32_t word, int32_t& out) { return Coord(word, tx.OriginX, out); };
    auto Y = [&](uint32_t word, int32_t& out) { return Coord(word, tx.OriginY, out); };
    switch (flag) {
    case EDF_RECTANGLE_FLAG: {
        GdsPoint p1, p2;
        // Position and size are added as words before scaling, so the far edge is cut once and
        // meets a neighbour starting at that word. In a field of 100000, words 1 and 1 end at 3;
        // scaled apart they would end at 2.
        if (!X(w[0], p1.x) || !Y(w[1], p1.y) || !X(uint32_t(w[0]) + w[2], p2.x) || !Y(uint32_t(w[1]) + w[3], p2.y))
            return false;
        m_writer.AddRectangle(p1, p2);
        return true;
    }
    // The two parallel edges are horizontal: w[0] to w[2] at height w[1], then w[3] to w[4] at
    // height w[5]. This order walks around the outline when the second edge runs opposite to the
    // first.
    case EDF_TRAPEZOID_X_FLAG: {
        std::vector<GdsPoint> p(4);
        if (!X(w[0], p[0].x) || !Y(w[1], p[0].y) || !X(w[2], p[1].x) || !Y(w[1], p[1].y) || !X(w[3], p[2].x) ||
            !Y(w[5], p[2].y) || !X(w[4], p[3].x) || !Y(w[5], p[3].y))
            return false;
        m_writer.AddPolygon(p);
        return true;
    }
    // Here the parallel edges are vertical: w[1] to w[2] at x w[0], then w[3] to w[5] at x w[4].
    case EDF_TRAPEZOID_Y_FLAG: {
        std::vector<GdsPoint> p(4);
        if (!X(w[0], p[0].x) || !Y(w[1], p[0].y) || !X(w[0], p[1].x) || !Y(w[2], p[1].y) || !X(w[4], p[2].x) ||
            !Y(w[3], p[2].y) || !X(w[4], p[3].x) || !Y(w[5], p[3].y))
            return false;
        m_writer.AddPolygon(p);
        return true;
    }
    case EDF_DOT_FLAG: {
        GdsPoint p;
        if (!X(w[0], p.x) || !Y(w[1], p.y))
            return false;
        m_writer.AddDot(p);
        return true;
    }
    case EDF_TORUS_FLAG: {
        GdsPoint c;
        int32_t r1 = 0, r2 = 0;
        // Radii go through Length, as the origin must move the centre but not change a size.
        if (!X(w[0], c.x) || !Y(w[1], c.y) || !Length(w[2], r1) || !Length(w[3], r2))
            return false;
        m_writer.AddTorus(c, r1, r2);
        return true;
    }
    case EDF_CIRCLE_FLAG: {
        GdsPoint c;
        int32_t r1 = 0, r2 = 0;
        if (!X(w[0], c.x) || !Y(w[1], c.y) || !Length(w[2], r1) || !Length(w[3], r2))
            return false;
        m_writer.AddEllipse(c, r1, r2);
        return true;
    }
    case EDF_LINE_FLAG: {
        GdsPoint a, b;
        int32_t width = 0;
        if (!X(w[0], a.x) || !Y(w[1], a.y) || !X(w[2], b.x) || !Y(w[3], b.y) || !Length(w[4], width))
            return false;
        m_writer.AddLine(a, b, width);
        return true;
    }
    default: return true;
    }
}

bool EdfGdsConverter::Convert(const std::vector<std::string>& paths, const std::string& out)
{
    ReadFieldSize(paths);
    std::vector<EdfTxFixed> merged;
    // The merge runs first because it opens each file in full; a file refused there is reported
    // before the sizes are judged.
    if (!MergeSubFieldOrigins(paths, merged) || !CheckFieldSizes(paths))
        return false;  // nothing was created (every file was checked whole by OpenForExport)
    bool ok = true;
    if (!m_writer.BeginFile(out)) {
        m_writer.AbortFile();
        CKernelLog::GetInstance()->Write(LOG_ERROR, "EdfGdsConverter::Convert Create File Failed! FilePath:%s", out.c_str());
        return false;
    }
    if (ok) {
        if (paths.size() == 1) {
            // A single file needs no merged order, so it is one part that is both first and last,
            // on layer 0.
            m_writer.BeginPart(0, true, true);
            ok = EdfToGdsLoop(paths[0]);
            m_writer.EndPart();
        } else if (paths.size() > 1) {
            ok = ConvertBySubField(paths, merged);
        }
    }
    if (!ok) {
        m_writer.AbortFile();
        return false;
    }
    if (!m_writer.EndFile()) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "EdfGdsConverter::Convert Write File Failed! FilePath:%s", out.c_str());
        return false;
    }
    return true;
}

// ---- EDF2GdsII ----

bool EDF2GdsII::EDF2GSD(const std::vector<std::string>& paths, std::string* reason)
{
    // Cleared before the checks, so an early refusal does not leave an older reason with the
    // caller.
    if (reason)
        reason->clear();
    if (paths.empty()) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "EDF2GdsII::EDF2GSD Not Find '.edf'! FilePath:%s", "");
        return false;
    }
    for (const std::string& path : paths) {
        if (!HasEdfExtension(path)) {
            CKernelLog::GetInstance()->Write(LOG_ERROR, "EDF2GdsII::EDF2GSD Not Find '.edf'! FilePath:%s", path.c_str());
            return false;
        }
    }
    const std::string out = ReplaceFileExtension(paths.front(), ".gds");
    for (const std::string& path : paths) {
        if (path == out) {
            CKernelLog::GetInstance()->Write(LOG_ERROR, "EDF2GdsII::EDF2GSD Output Equals Input! FilePath:%s", path.c_str());
            return false;
        }
    }
    EDF2GdsIIWriter writer;
    EdfGdsConverter converter(writer);
    const bool ok = converter.Convert(paths, out);
    if (!ok && reason)
        *reason = writer.GetSaveFailure();
    return ok;
}

}  // namespace Travine
