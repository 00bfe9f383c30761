// Storing for conversion: the room one AREF of rectangles (and one of 20-corner polygons) takes in
// SQLite's temporary folder and in db/, per placed shape, beside what EstimateStoreRoom counts
// for it. One line per case; the estimate must not fall below what was used.
//
//   files_store_room_bench [shapes...]     (default 100000 1000000)

#include "Common/Log/KernelLog.h"
#include "entity/EntityDataMgr.h"
#include "entity/EntityStruct.h"
#include "files/EntityData2GeomSegShapes.h"
#include "files/PlacedShapes.h"
#include "FilesTestHelpers.h"
#include "foundation/FileHelpers.h"
#include "geomseg/GeomSegCommon.h"
#include "geomseg/db/ZRDBMemory.h"


#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

using namespace Travine;

namespace {

// Places one small cell as an array, takes the estimate from the placed count, then runs the real
// conversion and prints both. The estimate is made before the conversion, so it cannot draw on
// what was stored.
void RunCase(const std::string& tmp, const std::string& dir, uint64_t shapes, int corners)
{
    // Makes a nearly square array that holds at least the wanted number. For 100000 that is 317
    // columns and (100000 + 316) / 317 = 316 rows, so 100172 shapes. The figures per shape
    // therefore divide by the placed count and not by the number asked for.
    const int32_t columns = int32_t(std::ceil(std::sqrt(double(shapes))));
    const int32_t rows = int32_t((shapes + uint64_t(columns) - 1) / uint64_t(columns));
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    auto top = std::make_unique<STRUCT_CELL>();
    top->Handle = 1;
    // A cell of its own per case: a database stored before keeps its size when emptied.
    const std::string name = "T" + std::to_string(shapes) + "_" + std::to_string(corners);
    top->CellName = name;
    auto ref = std::make_unique<STRUCT_INSTANCE>();
    ref->Handle = 3;
    ref->CellHandle = 2;
    ref->ColumnCount = columns;
    ref->RowCount = rows;
    ref->IntervalX = 100;
    ref->IntervalY = 100;
    top->EntityList.push_back(std::move(ref));
    auto unit = std::make_unique<STRUCT_CELL>();
    unit->Handle = 2;
    unit->CellName = "DOT";
    // Four corners are stored as a rectangle entity, other counts as a polygon on a circle of
    // radius 30. Corners are rounded to whole units; even 64 of them lie about 2.9 units apart, so
    // neighbours do not fall together.
    if (corners == 4) {
        auto r = std::make_unique<STRUCT_RECTANGLE>();
        r->Handle = 4;
        r->LayerID = 1;
        r->Width = 20;
        r->Height = 10;
        unit->EntityList.push_back(std::move(r));
    } else {
        auto p = std::make_unique<STRUCT_POLYGON_REGION>();
        p->Handle = 4;
        p->LayerID = 1;
        for (int k = 0; k < corners; ++k)
            p->PointArray.emplace_back(std::round(30 * std::cos(k * 6.283185307179586 / corners)),
                                       std::round(30 * std::sin(k * 6.283185307179586 / corners)));
        unit->EntityList.push_back(std::move(p));
    }
    cells.push_back(std::move(top));
    cells.push_back(std::move(unit));
    auto doc = std::make_shared<CEntityDataMgr>();
    doc->SetCellList(std::move(cells));
    // Must come before the estimate, which reads PagesHeld.
    CEntityData2GeomSegShapes* converter = CEntityData2GeomSegShapes::GetInstance();  // sets the pages held
    const PlacedShapeCount placed = CountPlacedShapes(*doc, 1);
    const StoreRoomEstimate estimate =
        EstimateStoreRoom(name, placed, ZRDBMemory::PagesHeld(), tmp, dir + "/db");

    // The resolver ignores the id and returns this document. Its captured shared pointer keeps the
    // document alive for as long as the converter holds the resolver.
    converter->SetEntityDataResolver([doc](uint32_t) { return doc; });
    // Shared with the listener, so the promise lives as long as either side needs it. Waiting on
    // its future makes the posted task finish before anything is measured.
    auto done = std::make_shared<std::promise<bool>>();
    converter->SetListener([done](bool ok) { done->set_value(ok); });
    converter->PostTask(1, 1);
    const bool ok = done->get_future().get();
    // A promise can be set only once, so the listener is removed before the next case posts its
    // task.
    converter->SetListener({});
    // On Unix, SQLite unlinks its temporary files right after opening them, so a plain listing of
    // the folder would miss their size.
    const double temporary = filestest::OpenFileBytesIn(tmp);
    std::error_code ec;
    const double database = double(std::filesystem::file_size(dir + "/db/Geom" + name + ".db", ec));
    const double n = double(placed.Shapes);
    // The ratios are estimate over use: 1.25 means a quarter to spare, below 1 means the estimate
    // was too low. The floor of one byte avoids dividing by zero when nothing was used.
    std::printf("store room, %llu shapes of %d corners: %s, temporary %.1f B/shape (estimate %.1f), db %.1f B/shape "
                "(estimate %.1f), estimate/used temporary %.2f db %.2f\n",
                static_cast<unsigned long long>(placed.Shapes), corners, ok ? "stored" : "FAILED",
                temporary / n, estimate.TemporaryBytes / n, database / n, estimate.DatabaseBytes / n,
                estimate.TemporaryBytes / std::max(1.0, temporary), estimate.DatabaseBytes / std::max(1.0, database));
}

}  // namespace

int main(int argc, char** argv)
{
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/travine-store-room-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::string dir = pattern;
    const std::string tmp = dir + "/sqlite-tmp";
    std::filesystem::create_directories(tmp);
    std::filesystem::create_directories(dir + "/db");
    // Before SQLite starts: it reads the folder once.
    ::setenv("SQLITE_TMPDIR", tmp.c_str(), 1);
    SetAppDirectoryForTesting(dir + "/");
    SetProgramDirectoryForTesting(dir);
    CKernelLog::GetInstance()->Open("bench", 2, 0x03);
    std::vector<uint64_t> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty())
        sizes = {100000, 1000000};
    // Polygons run only at the first size, to show how corners change the room per shape.
    // Rectangles then run at every size. The defaults give three polygon cases and two rectangle
    // cases.
    for (int corners : {8, 20, 64})
        RunCase(tmp, dir, sizes.front(), corners);
    for (uint64_t n : sizes)
        RunCase(tmp, dir, n, 4);
    // The converter is shut down before the folder that holds its databases is deleted.
    CEntityData2GeomSegShapes::GetInstance()->UnInit();
    std::filesystem::remove_all(dir);
    return 0;
}
