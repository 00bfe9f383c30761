/*
 * Builds EDF and BMP byte strings for the file tests, and reads results back for checking. EDF
 * files grow from the inside out: Record gives one record, BuildTx puts a header before the joined
 * records, and BuildEdf sets those bodies behind an ID block and an offset table. For GDSII,
 * WalkGds cuts bytes into records and GdsStructures groups them into structures and elements.
 * FilesEnvironment changes process-wide state (program folder, clock, log), so it must be alive
 * while the tested code uses them.
 */
#include "FilesTestHelpers.h"

#include "files/EdfFormat.h"
#include "files/ReadEDF.h"

#include "files/GDSDataFile.h"

#include <fstream>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "Common/Log/KernelLog.h"
#include "foundation/FileHelpers.h"
#include "gdsii/FilesClock.h"
#include "gdsii/GdsRecordWriter.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <atomic>
#include <stdexcept>

namespace filestest {

namespace {
// Numbers the log names, so environments in one process open files0, files1 and so on.
std::atomic<int> g_logCounter{0};
}

std::tm PinnedTime()
{
    std::tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 4 stand for May 2024.
    t.tm_year = 2024 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 31;
    t.tm_hour = 12;
    t.tm_min = 34;
    t.tm_sec = 56;
    return t;
}

std::vector<std::unique_ptr<Travine::STRUCT_CELL>> ReadGdsCells(const std::filesystem::path& path,
                                                               const std::string& bytes, bool* ok)
{
    // The unnamed stream dies at the semicolon, which flushes and closes the file before the
    // reader opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    std::vector<std::unique_ptr<Travine::STRUCT_CELL>> cells;
    Travine::CGDSDataFile reader;
    const bool read = reader.Init() && reader.OpenGDSFile(path.string());
    if (read)
        reader.GetCellList(cells);
    // Runs after a failed open too; the cells have been fetched by then.
    reader.UnInit();
    if (ok)
        *ok = read;
    return cells;
}

double OpenFileBytesIn(const std::string& folder)
{
    double bytes = 0;
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds)
        return -1;
    while (const dirent* e = ::readdir(fds)) {
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        char target[4096];
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        // readlink adds no terminator, hence the explicit length. The added slash keeps /tmp/ab
        // from matching folder /tmp/a.
        if (n <= 0 || std::string(target, size_t(n)).rfind(folder + "/", 0) != 0)
            continue;
        struct stat st;
        // stat goes through the descriptor's link, so an unlinked file still answers. st_blocks
        // counts units of 512 bytes on disk; a file open through two descriptors counts twice.
        if (::stat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            bytes += double(st.st_blocks) * 512.0;
    }
    ::closedir(fds);
    return bytes;
}

double UsedDiskBytes(const std::string& folder)
{
    struct statvfs fs;
    if (::statvfs(folder.c_str(), &fs) != 0)
        return -1;
    // Block counts are in units of f_frsize. f_bfree includes blocks reserved for the superuser,
    // so those do not count as used.
    return double(fs.f_blocks - fs.f_bfree) * double(fs.f_frsize);
}

FilesEnvironment::FilesEnvironment() : m_dir("travine-files")
{
    std::filesystem::create_directories(m_dir.path() / "Dest");
    Travine::SetAppDirectoryForTesting(m_dir.dirText());
    Travine::CKernelLog::GetInstance()->Open("files" + std::to_string(g_logCounter++), 0, 0x03);
    Travine::SetFilesClockForTesting(PinnedTime);
    Travine::ResetGdsProcessStateForTesting();
}

// The body runs before m_dir is destroyed, so the program folder is reset while the temporary one
// still exists.
FilesEnvironment::~FilesEnvironment()
{
    Travine::SetFilesClockForTesting({});
    Travine::ResetGdsProcessStateForTesting();
    Travine::SetAppDirectoryForTesting("");
}

// Asks the shared log for its current path on each call; a log file that does not exist reads as
// empty text.
std::string FilesEnvironment::LogText() const
{
    std::string path = Travine::CKernelLog::GetInstance()->GetFilePath();
    if (!std::filesystem::exists(path))
        return std::string();
    return travine::test::ReadFile(path);
}

// Appends the high byte first: 0x1234 becomes 12 34.
void Put16(std::string& bytes, uint16_t v)
{
    bytes += static_cast<char>(v >> 8);
    bytes += static_cast<char>(v & 0xFF);
}

void Put32(std::string& bytes, uint32_t v)
{
    Put16(bytes, static_cast<uint16_t>(v >> 16));
    Put16(bytes, static_cast<uint16_t>(v));
}

std::string Hex(const std::string& bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a negative char would index before the digits for bytes from 0x80
    // up.
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Skips characters that are no hex digits, so it reads Hex's output back. In "0xFF" the leading 0
// still counts as a digit, which leaves three and throws.
std::string FromHex(const std::string& hex)
{
    std::string out;
    int nibbles = 0;
    int value = 0;
    for (char c : hex) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            continue;
        value = value * 16 + d;
        if (++nibbles == 2) {
            out += static_cast<char>(value);
            nibbles = 0;
            value = 0;
        }
    }
    if (nibbles != 0)
        throw std::runtime_error("odd hex");
    return out;
}

std::string Record(uint16_t flag, std::vector<uint16_t> words)
{
    std::string out;
    Put16(out, flag);
    for (uint16_t w : words)
        Put16(out, w);
    return out;
}

std::string BuildTx(uint16_t index, int32_t originX, int32_t originY, const std::string& records)
{
    // The shapes the records hold, counted as the writer counts them.
    uint32_t shapes = 0;
    // Steps from record to record. A step past the end of a cut-off record, or one odd byte left
    // over, ends the loop.
    for (size_t at = 0; at + 2 <= records.size();) {
        const uint16_t flag = static_cast<uint16_t>((uint8_t(records[at]) << 8) | uint8_t(records[at + 1]));
        at += 2;
        // Records behind the end flag are still written out below, but not counted.
        if (flag == Travine::EDF_TX_END_FLAG)
            break;
        if (Travine::CReadEDF::IsCountedShape(flag))
            ++shapes;
        size_t words = 0;
        if (flag == Travine::EDF_PATH_FLAG || flag == Travine::EDF_POLYGON_FLAG) {
            // These two kinds carry their own length: a count word, then that many pairs. A count
            // of 3 means 1 + 6 words, 14 bytes.
            const size_t count = at + 2 <= records.size() ? ((uint8_t(records[at]) << 8) | uint8_t(records[at + 1])) : 0;
            words = 1 + 2 * count;
        } else {
            const int n = Travine::EdfRecordWordCount(flag);
            words = n < 0 ? 0 : static_cast<size_t>(n);  // an unknown word stands alone
        }
        at += 2 * words;
    }
    std::string out;
    Put16(out, 0x5458);
    Put16(out, 0);
    Put16(out, index);
    Put32(out, shapes);
    Put16(out, 0xFFF0);
    // The cast keeps the two's complement bits, so -1 is written as FF FF FF FF.
    Put32(out, static_cast<uint32_t>(originX));
    Put32(out, static_cast<uint32_t>(originY));
    return out + records;
}

std::string BuildEdf(uint16_t a, uint16_t b, int32_t subFieldSize, const std::vector<std::string>& txs, uint16_t version)
{
    // Table blocks of 256 bytes, each holding 64 four-byte offsets, rounded up: 10 x 10 sub fields
    // need (100 + 63) / 64 = 2.
    const uint32_t d = (uint32_t(a) * b + 63) / 64;
    std::string id(256, '\0');
    auto set16 = [&](size_t at, uint16_t v) {
        id[at] = static_cast<char>(v >> 8);
        id[at + 1] = static_cast<char>(v & 0xFF);
    };
    auto set32 = [&](size_t at, uint32_t v) {
        set16(at, static_cast<uint16_t>(v >> 16));
        set16(at + 2, static_cast<uint16_t>(v));
    };
    set16(0, 0x4944);
    id.replace(2, 4, "test");
    id.replace(38, 10, "2024-05-31");
    set16(48, version);
    set16(50, static_cast<uint16_t>(d + 1));
    set32(68, static_cast<uint32_t>(subFieldSize) * a);
    set32(72, static_cast<uint32_t>(subFieldSize) * b);
    set32(76, static_cast<uint32_t>(subFieldSize));
    set32(80, static_cast<uint32_t>(subFieldSize));
    set16(130, 1);
    set16(132, a);
    set16(134, b);
    set16(136, static_cast<uint16_t>(txs.size()));
    std::string table;
    // The bodies start after the ID block and the table. With d = 1 that is 512, and a first body
    // of 20 bytes puts the second at 532.
    uint32_t offset = 256 * (d + 1);
    for (const std::string& tx : txs) {
        Put32(table, offset);
        offset += static_cast<uint32_t>(tx.size());
    }
    // If a slot is free, the offset just past the last body follows the list.
    if (txs.size() < 64 * d)
        Put32(table, offset);
    // Pads the table to whole blocks, and cuts off entries beyond 64 * d.
    table.resize(256 * d, '\0');
    std::string out = id + table;
    for (const std::string& tx : txs)
        out += tx;
    return out;
}

std::vector<int32_t> GdsRec::Ints() const
{
    std::vector<int32_t> out;
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
    // The low byte of the word picks the integer size; other data types give an empty list. Bytes
    // that do not fill a whole integer are left out.
    if ((word & 0xFF) == 2) {
        for (size_t i = 0; i + 1 < payload.size(); i += 2)
            out.push_back(static_cast<int16_t>((p[i] << 8) | p[i + 1]));
    } else if ((word & 0xFF) == 3) {
        for (size_t i = 0; i + 3 < payload.size(); i += 4)
            out.push_back(static_cast<int32_t>((uint32_t(p[i]) << 24) | (uint32_t(p[i + 1]) << 16) |
                                               (uint32_t(p[i + 2]) << 8) | p[i + 3]));
    }
    return out;
}

std::string GdsRec::Text() const
{
    std::string t = payload;
    if (!t.empty() && t.back() == '\0')
        t.pop_back();
    return t;
}

std::vector<GdsRec> WalkGds(const std::string& bytes, bool* ok)
{
    std::vector<GdsRec> out;
    size_t pos = 0;
    bool good = true;
    while (pos < bytes.size()) {
        if (pos + 4 > bytes.size()) {
            good = false;
            break;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
        size_t len = (p[0] << 8) | p[1];
        // The length counts its own four header bytes. A smaller one is refused, as a length of 0
        // would keep the loop in place forever.
        if (len < 4 || pos + len > bytes.size()) {
            good = false;
            break;
        }
        GdsRec r;
        r.word = static_cast<uint16_t>((p[2] << 8) | p[3]);
        r.payload = bytes.substr(pos + 4, len - 4);
        out.push_back(r);
        pos += len;
        if (r.word == 0x0400)
            break;
    }
    // Also catches bytes after ENDLIB. Input that ends on a record boundary without ENDLIB still
    // passes.
    if (pos != bytes.size())
        good = false;
    if (ok)
        *ok = good;
    return out;
}

std::vector<GdsStruct> GdsStructures(const std::vector<GdsRec>& records, bool* ok)
{
    std::vector<GdsStruct> out;
    bool good = true;
    bool inStruct = false;
    bool inElem = false;
    GdsElem elem;
    for (const GdsRec& r : records) {
        switch (r.word) {
        // Opens a new entry even when the last structure was not closed, so later names and
        // elements go to the new one.
        case 0x0502:
            if (inStruct)
                good = false;
            inStruct = true;
            out.emplace_back();
            break;
        case 0x0606:
            if (!inStruct)
                good = false;
            else
                out.back().name = r.Text();
            break;
        case 0x0700:
            if (!inStruct || inElem)
                good = false;
            inStruct = false;
            break;
        case 0x0800:
        case 0x0900:
        case 0x0A00:
        case 0x0B00:
        case 0x0C00:
        case 0x1500:
        case 0x2D00:
            if (!inStruct || inElem)
                good = false;
            inElem = true;
            elem = GdsElem();
            elem.kind = r.word;
            break;
        // at(0) throws when the payload holds no whole integer, rather than clearing ok.
        case 0x0D02: elem.layer = r.Ints().at(0); break;
        case 0x0E02: elem.datatype = r.Ints().at(0); break;
        case 0x0F03: elem.width = r.Ints().at(0); break;
        case 0x1003: elem.xy = r.Ints(); break;
        case 0x1100:
            if (!inElem || out.empty())
                good = false;
            else
                out.back().elements.push_back(elem);
            inElem = false;
            break;
        default: break;
        }
    }
    if (inStruct || inElem)
        good = false;
    if (ok)
        *ok = good;
    return out;
}

std::string MakeBmp(int width, int height, const std::function<Rgb(int row, int col)>& pixel, int bits, bool topDown,
                    uint32_t compression)
{
    // Rows are rounded up to 4 bytes: 3 pixels of 24 bits take 9 bytes, and (72 + 31) / 32 * 4
    // gives 12.
    const size_t stride = (static_cast<size_t>(width) * bits + 31) / 32 * 4;
    // Little-endian, unlike Put32 and Put16 above.
    auto put32 = [](std::string& s, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            s.push_back(static_cast<char>(v >> (8 * i)));
    };
    auto put16 = [](std::string& s, uint16_t v) {
        s.push_back(static_cast<char>(v));
        s.push_back(static_cast<char>(v >> 8));
    };
    std::string bytes = "BM";
    put32(bytes, static_cast<uint32_t>(54 + stride * height));
    put32(bytes, 0);
    put32(bytes, 54);
    put32(bytes, 40);
    put32(bytes, static_cast<uint32_t>(width));
    put32(bytes, static_cast<uint32_t>(topDown ? -height : height));
    put16(bytes, 1);
    put16(bytes, static_cast<uint16_t>(bits));
    put32(bytes, compression);
    for (int i = 0; i < 5; ++i)
        put32(bytes, 0);
    for (int i = 0; i < height; ++i) {
        // The callback sees row 0 as the top row in both storage orders.
        const int row = topDown ? i : height - 1 - i;
        std::string line(stride, '\x7f');  // padding filled with junk: it must be skipped
        // At other bit depths pixel is not called and the rows keep their filler.
        for (int c = 0; c < width && bits == 24; ++c) {
            const Rgb p = pixel(row, c);
            line[c * 3] = static_cast<char>(p.b);
            line[c * 3 + 1] = static_cast<char>(p.g);
            line[c * 3 + 2] = static_cast<char>(p.r);
        }
        bytes += line;
    }
    return bytes;
}


std::vector<uint8_t> RenderPolygons(const std::vector<std::vector<std::pair<double, double>>>& polygons, int cols,
                                    int rows, double pixelSize, double top)
{
    QImage image(cols, rows, QImage::Format_Grayscale8);
    image.fill(255);
    {
        // The inner scope ends the painter before the image is read.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        QPainterPath path;
        path.setFillRule(Qt::WindingFill);
        for (const auto& poly : polygons) {
            QPolygonF q;
            // Turns y around: with top 100 and pixelSize 10, the point (20, 70) lands on (2, 3).
            for (const auto& [x, y] : poly)
                q << QPointF(x / pixelSize, (top - y) / pixelSize);
            path.addPolygon(q);
            path.closeSubpath();
        }
        painter.drawPath(path);
    }
    std::vector<uint8_t> filled(static_cast<size_t>(cols) * static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            filled[static_cast<size_t>(r) * cols + c] = qGray(image.pixel(c, r)) == 0 ? 1 : 0;
    return filled;
}

}  // namespace filestest
