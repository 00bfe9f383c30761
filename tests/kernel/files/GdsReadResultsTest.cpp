// The GDSII reader's results held against a record kept from an earlier reader
// (fixtures/gds/read_results.txt): the cell lists of a set of layouts entity by entity, and the
// error lines with which damaged files are refused. The layouts: the committed fixture written by
// an independent tool (references rotated, mirrored and magnified, arrays, paths, a holed
// boundary, labels), a small hierarchy of every element kind, a reference library, and a bulk
// file that spans many pieces of work; the damaged files are the bulk file cut or broken in the
// middle (refused, or read as before where the damage leaves whole records).
//
// On a difference the test writes what it read beside the log (the path is in the failure), so
// the record can be compared or, after a deliberate change, replaced.

#include "FilesTestHelpers.h"
#include "GdsTestBuilder.h"

#include "entity/EntityHandleCounter.h"
#include "files/GDSDataFile.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

using namespace Travine;
using filestest::FilesEnvironment;
using gdstest::GdsBuilder;

namespace {

// Another program cutting a layout short at the moment the reader has mapped it: the mapping
// advises the system of a sequential read right after mmap, before any byte is read, and that
// call reaches this program's madvise below before the C library's. Armed, it cuts the file at
// the n-th such call.
struct CutOnMap {
    std::string path;
    off_t size = 0;
    std::atomic<int> callsLeft{0};  // sequential advices still to pass before the cut; 0: disarmed
    std::atomic<int> cuts{0};
};
CutOnMap g_cutOnMap;

}  // namespace

extern "C" int madvise(void* address, size_t length, int advice)
{
    if (advice == MADV_SEQUENTIAL && g_cutOnMap.callsLeft.load() > 0 && g_cutOnMap.callsLeft.fetch_sub(1) == 1 &&
        ::truncate(g_cutOnMap.path.c_str(), g_cutOnMap.size) == 0)
        g_cutOnMap.cuts.fetch_add(1);
    return static_cast<int>(::syscall(SYS_madvise, address, length, advice));
}

namespace {

const std::string kFixtures = std::string(FILES_FIXTURES);
const std::string kRecordPath = kFixtures + "/gds/read_results.txt";

std::string Num(double v)
{
    char text[40];
    std::snprintf(text, sizeof(text), "%.17g", v);
    return text;
}

// Handles relative to the first one the read could give, so records compare across runs.
std::string Rel(uint32_t handle, uint32_t base)
{
    return handle == 0 ? "none" : std::to_string(static_cast<int64_t>(handle) - base);
}

std::string Point(const STRUCT_POINT2D& p) { return "(" + Num(p.X) + "," + Num(p.Y) + ")"; }

void DumpEntity(const STRUCT_ENTITY& e, uint32_t base, std::ostream& out)
{
    out << "  type=" << e.EntityType << " h=" << Rel(e.Handle, base) << " layer=" << e.LayerID << " name="
        << e.LayerName << " dose=" << Num(e.Dose) << " inst=" << e.IsInstance << " pick=" << e.IsPick;
    switch (e.EntityType) {
    case ENTITY_POLYGON_REGION: {
        const auto& r = static_cast<const STRUCT_POLYGON_REGION&>(e);
        out << " pts=";
        for (const auto& p : r.PointArray)
            out << Point(p) << "L" << p.LayerID;
        break;
    }
    case ENTITY_POLYGON_LINE: {
        const auto& l = static_cast<const STRUCT_POLYGON_LINE&>(e);
        out << " width=" << Num(l.LineWidth) << " ltype=" << l.LineType << " pts=";
        for (const auto& p : l.PointArray)
            out << Point(p) << "L" << p.LayerID;
        break;
    }
    case ENTITY_RECTANGLE: {
        const auto& b = static_cast<const STRUCT_RECTANGLE&>(e);
        out << " c=" << Point(b.CenterPoint) << " w=" << Num(b.Width) << " h=" << Num(b.Height)
            << " a=" << Num(b.Angle) << " wide=" << b.IsWideLine << " fill=" << b.IsFill
            << " lw=" << Num(b.LineWidth) << " lt=" << b.LineType;
        break;
    }
    case ENTITY_INSTANCE: {
        const auto& i = static_cast<const STRUCT_INSTANCE&>(e);
        out << " ref=" << i.InstanceName << " cell=" << Rel(i.CellHandle, base) << " mirror=" << i.IsMirror
            << " angle=" << Num(i.Angle) << " scale=" << Num(i.Scale) << " at=" << Point(i.DesPoint)
            << " col=" << Point(i.DirCol) << " row=" << Point(i.DirRow) << " cr=" << i.ColumnCount << "x"
            << i.RowCount << " iv=" << Num(i.IntervalX) << "," << Num(i.IntervalY) << " show=" << i.ShowFlag;
        break;
    }
    default:
        break;
    }
    out << "\n";
}

std::string Dump(const std::vector<std::unique_ptr<STRUCT_CELL>>& cells, uint32_t base)
{
    std::ostringstream out;
    for (const auto& cell : cells) {
        out << "cell " << cell->CellName << " h=" << Rel(cell->Handle, base) << " layer=" << cell->LayerID
            << " instances=" << cell->InstanceCount << " group=" << cell->IsGroup << " show=" << cell->ShowFlag
            << " entities=" << cell->EntityList.size() << " undo=" << cell->UndoList.size() << "\n";
        for (const auto& e : cell->EntityList)
            DumpEntity(*e, base, out);
    }
    return out.str();
}

uint64_t Fnv1a(const std::string& text)
{
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// A dump too long to keep: its line count and hash.
std::string Digest(const std::string& dump)
{
    const size_t lines = static_cast<size_t>(std::count(dump.begin(), dump.end(), '\n'));
    char text[80];
    std::snprintf(text, sizeof(text), "lines %zu digest %016" PRIx64 "\n", lines, Fnv1a(dump));
    return text;
}

std::string WriteFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
}

// Every element kind in a small hierarchy: references rotated, mirrored and magnified, arrays,
// paths of each type, a boundary with a hole cut in, a box, a text and
// a node; TOP refers forward to cells defined after it.
std::string Hierarchy()
{
    GdsBuilder b;
    b.Head(1e-8);
    b.Struct("TOP").SRef("MID", 100, -50, 0x8000, 0.5, 45.0).ARef("MID", 2, 3, {0, 0, 2000, 0, 0, 3000}, 0, 1.0, 90.0);
    b.SRef("LEAF", -7, 9).Boundary(3, {-10, -10, 10, -10, 10, 10, -10, 10, -10, -10}).EndStr();
    b.Struct("MID").SRef("LEAF", 0, 0, 0x8000, 2.5, 30.0).ARef("LEAF", 3, 2, {10, 10, 310, 10, 10, 210}, 0x8000, 1.5, 270.0);
    b.ARef("LEAF", 1, 1, {5, 5, 5, 5, 5, 5}).Path(2, 30, 0, {0, 0, 100, 0, 100, 100}).EndStr();
    b.Struct("LEAF");
    // A ring as one boundary: the outline, a cut in, the hole the other way round, the cut out.
    b.Boundary(1, {0, 0, 90, 0, 90, 90, 0, 90, 0, 30, 30, 30, 30, 60, 60, 60, 60, 30, 0, 30, 0, 0});
    b.Path(4, 20, 1, {0, 0, 50, 0}).Path(4, 6, 2, {0, 10, 0, 60, 40, 60}).Path(5, 8, 4, {1, 1, 2, 2});
    b.Box(6, {10, 10, 20, 10, 20, 30, 10, 30, 10, 10}, true).Text(7, "leaf").Node(8, {0, 0, 1, 1});
    b.Boundary(300, {0, 0, 1, 0, 1, 1}).EndStr();
    b.Struct("EMPTY").EndStr().EndLib();
    return b.bytes;
}

// A cheap fixed sequence, the same on every platform.
struct Lcg {
    uint32_t state = 12345;
    uint32_t Next(uint32_t n)
    {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % n;
    }
};

// About 4 MB of elements in three cells, layers scattered over more than 64 numbers.
std::string Bulk()
{
    GdsBuilder b;
    Lcg random;
    b.Head(1e-9).Struct("LEAF").Boundary(1, {0, 0, 5, 0, 5, 5}).EndStr();
    for (const char* name : {"BULK1", "BULK2"}) {
        b.Struct(name);
        for (int i = 0; i < 25000; ++i) {
            const int32_t x = static_cast<int32_t>(random.Next(200000)) - 100000;
            const int32_t y = static_cast<int32_t>(random.Next(200000)) - 100000;
            const int layer = static_cast<int>(random.Next(80));
            switch (random.Next(10)) {
            case 0: b.Path(layer, 1 + static_cast<int32_t>(random.Next(50)), static_cast<int>(random.Next(3)), {x, y, x + 40, y, x + 40, y + 70}); break;
            case 1: b.Box(layer, {x, y, x + 9, y, x + 9, y + 4, x, y + 4, x, y}); break;
            case 2: b.SRef("LEAF", x, y, 0x8000 * static_cast<int>(random.Next(2)), 1.0 + random.Next(4), 15.0 * random.Next(24)); break;
            case 3: b.ARef("LEAF", 1 + static_cast<int>(random.Next(5)), 1 + static_cast<int>(random.Next(5)), {x, y, x + 500, y, x, y + 400}); break;
            default: {
                std::vector<int32_t> xy;
                const int n = 3 + static_cast<int>(random.Next(30));
                for (int k = 0; k < n; ++k)
                    xy.insert(xy.end(), {x + static_cast<int32_t>(random.Next(1000)), y + static_cast<int32_t>(random.Next(1000))});
                xy.insert(xy.end(), {xy[0], xy[1]});
                b.Boundary(layer, xy);
            }
            }
        }
        b.EndStr();
    }
    return b.EndLib().bytes;
}

struct Read {
    bool ok = false;
    std::string dump;
    bool leftEmpty = true;  // after a failure nothing could be taken from the reader
};

Read ReadFile(const std::string& path)
{
    Read result;
    const uint32_t base = CEntityHandleCounter::GetInstance()->GetHandle() + 1;
    CGDSDataFile reader;
    EXPECT_TRUE(reader.Init());
    result.ok = reader.OpenGDSFile(path);
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    reader.GetCellList(cells);
    if (result.ok)
        result.dump = Dump(cells, base);
    else
        result.leftEmpty = cells.empty();
    reader.UnInit();
    return result;
}

// The distinct error lines since the environment began, in order of their text, with the file
// positions and the folder left out (they differ from read to read).
std::string ErrorLines(const FilesEnvironment& env)
{
    std::set<std::string> lines;
    std::istringstream in(env.LogText());
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("[Error]");
        if (at == std::string::npos)
            continue;
        line = line.substr(at + 7);
        line.erase(0, line.find_first_not_of(' '));
        for (size_t dir; (dir = line.find(env.dir().string())) != std::string::npos;)
            line.replace(dir, env.dir().string().size(), "<dir>");
        if (const size_t pos = line.find(", Pos:"); pos != std::string::npos)
            line.erase(pos);
        lines.insert(line);
    }
    std::string text;
    for (const std::string& l : lines)
        text += "  " + l + "\n";
    return text;
}

// Sections of the record: "== name" and the lines under it.
std::map<std::string, std::string> LoadRecord()
{
    std::map<std::string, std::string> sections;
    std::ifstream in(kRecordPath);
    std::string line;
    std::string name;
    while (std::getline(in, line)) {
        if (line.rfind("== ", 0) == 0)
            name = line.substr(3);
        else if (!name.empty())
            sections[name] += line + "\n";
    }
    return sections;
}

class GdsReadResults : public ::testing::Test {
protected:
    static void TearDownTestSuite()
    {
        if (s_written.empty())
            return;
        const std::string path = (std::filesystem::temp_directory_path() / "gds_read_results.actual.txt").string();
        std::ofstream out(path);
        for (const auto& [name, text] : s_written)
            out << "== " << name << "\n" << text;
        std::printf("GdsReadResults: what was read is in %s\n", path.c_str());
    }

    void Expect(const std::string& name, const std::string& actual)
    {
        s_written[name] = actual;
        const auto it = s_record.find(name);
        ASSERT_NE(it, s_record.end()) << "no section " << name << " in " << kRecordPath;
        EXPECT_EQ(actual, it->second) << name;
    }

    static inline std::map<std::string, std::string> s_record = LoadRecord();
    static inline std::map<std::string, std::string> s_written;
};

}  // namespace

TEST_F(GdsReadResults, CellListsMatchTheRecord)
{
    FilesEnvironment env;
    GdsBuilder lib;
    lib.Head(1e-6).Struct("LIBCELL").Boundary(9, {0, 0, 1, 0, 1, 1}).SRef("LIBLEAF", 3, 4).EndStr();
    lib.Struct("LIBLEAF").Path(2, 4, 0, {0, 0, 8, 0}).EndStr().EndLib();
    WriteFile(env.dir() / "lib.gds", lib.bytes);
    GdsBuilder withLib;
    withLib.Head().RefLibs("lib.gds").Struct("TOP").SRef("LIBCELL", 0, 0).Boundary(1, {0, 0, 1, 0, 1, 1}).EndStr().EndLib();

    struct Case { const char* name; std::string path; bool digestOnly; };
    const std::vector<Case> cases = {
        {"fixture gdspy/layout.gds", kFixtures + "/gdspy/layout.gds", false},
        {"hierarchy", WriteFile(env.dir() / "hierarchy.gds", Hierarchy()), false},
        {"reference library", WriteFile(env.dir() / "main.gds", withLib.bytes), false},
        {"bulk", WriteFile(env.dir() / "bulk.gds", Bulk()), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Read r = ReadFile(c.path);
        ASSERT_TRUE(r.ok);
        Expect(c.name, c.digestOnly ? Digest(r.dump) : r.dump);
    }
}

TEST_F(GdsReadResults, DamageInTheMiddleIsRefusedAsRecorded)
{
    std::string bulk;
    {
        FilesEnvironment env;
        bulk = Bulk();
    }
    // Offsets of whole records, to damage one at a chosen place.
    std::vector<size_t> xyRecords;
    for (size_t at = 0; at + 4 <= bulk.size();) {
        const size_t length = (static_cast<uint8_t>(bulk[at]) << 8) | static_cast<uint8_t>(bulk[at + 1]);
        if (bulk[at + 2] == 0x10 && bulk[at + 3] == 0x03)
            xyRecords.push_back(at);
        at += length;
    }
    ASSERT_GT(xyRecords.size(), 1000u);
    auto xyAt = [&](double share) { return xyRecords[static_cast<size_t>(share * xyRecords.size())]; };
    auto withLength = [&](double share, int change, bool absolute = false) {
        std::string bytes = bulk;
        const size_t at = xyAt(share);
        int length = (static_cast<uint8_t>(bytes[at]) << 8) | static_cast<uint8_t>(bytes[at + 1]);
        length = absolute ? change : length + change;
        bytes[at] = static_cast<char>(length >> 8);
        bytes[at + 1] = static_cast<char>(length & 0xFF);
        return bytes;
    };
    auto without = [&](double share, size_t count) {
        std::string bytes = bulk;
        bytes.erase(xyAt(share) + 6, count);
        return bytes;
    };

    // Records whole but short: the walk passes them and the workers meet the damage.
    auto cutShort = [&](std::vector<double> shares, int count) {
        std::string bytes = bulk;
        std::sort(shares.rbegin(), shares.rend());
        for (double share : shares) {
            const size_t at = xyAt(share);
            const int length = ((static_cast<uint8_t>(bytes[at]) << 8) | static_cast<uint8_t>(bytes[at + 1])) - count;
            bytes[at] = static_cast<char>(length >> 8);
            bytes[at + 1] = static_cast<char>(length & 0xFF);
            bytes.erase(at + 4, static_cast<size_t>(count));
        }
        return bytes;
    };

    struct Case { const char* name; std::string bytes; };
    const std::vector<Case> cases = {
        {"cut inside a record", bulk.substr(0, xyAt(0.4) + 10)},
        {"cut after a record", bulk.substr(0, xyAt(0.7))},
        {"two bytes missing from a record", without(0.5, 2)},
        {"eight bytes missing from a record", without(0.3, 8)},
        {"record claims 8 bytes more", withLength(0.6, 8)},
        {"record claims 4 bytes less", withLength(0.45, -4)},
        {"record claims 2 bytes less", withLength(0.55, -2)},
        {"record length below 4", withLength(0.65, 2, true)},
        {"record cut short by 4 bytes", cutShort({0.5}, 4)},
        {"records cut short early and late", cutShort({0.2, 0.8}, 12)},
        {"records cut short by whole points", cutShort({0.1, 0.35, 0.9}, 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilesEnvironment env;
        const Read r = ReadFile(WriteFile(env.dir() / "damaged.gds", c.bytes));
        // A failed read leaves nothing to take; some damage still reads (records swallowed into a
        // neighbour): then what it read must be what it was.
        EXPECT_TRUE(r.leftEmpty);
        std::string outcome = r.ok ? "read: " + Digest(r.dump) : "refused\n";
        Expect(std::string("damaged: ") + c.name, outcome + ErrorLines(env));
    }
}

TEST_F(GdsReadResults, WhatIsNoFileIsRefusedAtOnce)
{
    // A folder is refused as the read of it always failed; a named pipe without a writer used to
    // keep the reader waiting for one.
    FilesEnvironment env;
    const std::filesystem::path folder = env.dir() / "folder.gds";
    const std::filesystem::path pipe = env.dir() / "pipe.gds";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const auto& [path, log] : {std::pair{folder, "Read Failed! FilePath:<dir>/folder.gds, errno:21"},
                                    std::pair{pipe, "Read Failed! FilePath:<dir>/pipe.gds, errno:19"}}) {
        SCOPED_TRACE(path.string());
        const Read r = ReadFile(path.string());
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.leftEmpty);
        EXPECT_NE(ErrorLines(env).find(log), std::string::npos) << ErrorLines(env);
    }
}

// A file cut short by another program while it is read is refused as cut, naming the file that
// was cut (the main file or a reference library), and leaves nothing behind; the zeros read past
// the new end fail the read on their own too.
TEST_F(GdsReadResults, AFileCutShortWhileReadIsRefusedAsCut)
{
    std::string bulk;
    {
        FilesEnvironment env;
        bulk = Bulk();
    }
    GdsBuilder main;
    main.Head().RefLibs("lib.gds").Struct("TOP").SRef("BULK1", 0, 0).EndStr().EndLib();
    struct Case { const char* name; const char* cutFile; int atMap; };
    for (const Case& c : {Case{"main file", "main.gds", 1}, Case{"reference library", "lib.gds", 2}}) {
        SCOPED_TRACE(c.name);
        FilesEnvironment env;
        const std::string mainPath = c.atMap == 1 ? WriteFile(env.dir() / "main.gds", bulk)
                                                  : WriteFile(env.dir() / "main.gds", main.bytes);
        WriteFile(env.dir() / "lib.gds", bulk);
        g_cutOnMap.path = (env.dir() / c.cutFile).string();
        g_cutOnMap.size = static_cast<off_t>(bulk.size() * 2 / 5);
        g_cutOnMap.cuts = 0;
        g_cutOnMap.callsLeft = c.atMap;
        const Read r = ReadFile(mainPath);
        g_cutOnMap.callsLeft = 0;
        ASSERT_EQ(g_cutOnMap.cuts.load(), 1) << "the file was not cut while mapped";
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.leftEmpty);
        const std::string errors = ErrorLines(env);
        EXPECT_NE(errors.find(std::string("CGDSDataFile::OpenGDSFile File Cut Short While Read! FilePath:<dir>/") +
                              c.cutFile),
                  std::string::npos)
            << errors;
    }
}
