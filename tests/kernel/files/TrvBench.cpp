// Saves and opens a project of 10^6 rectangles in 1000 cells and compares the rates with the
// cell-list writer and reader alone on the same cells (text in memory, no file). One line per
// case; the best of three runs each. The file layer should stay within 1.2x of the cell list.

#include "Common/Log/KernelLog.h"
#include "entity/CellListJson.h"
#include "entity/EntityDataMgr.h"
#include "files/TRVDataFile.h"
#include "foundation/FileHelpers.h"
#include "savefile/OutputFile.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

using namespace Travine;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<STRUCT_CELL> BuildCells()
{
    std::vector<STRUCT_CELL> cells(1000);
    uint32_t handle = 1;
    for (size_t c = 0; c < cells.size(); ++c) {
        cells[c].Handle = handle++;
        cells[c].CellName = "Cell" + std::to_string(c);
        cells[c].EntityList.reserve(1000);
        for (int i = 0; i < 1000; ++i) {
            auto rect = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(i * 1.25, c * 2.5),
                                                           STRUCT_POINT2D(i * 1.25 + 0.75, c * 2.5 + 1.5), i % 64);
            rect->Handle = handle++;
            cells[c].EntityList.push_back(std::move(rect));
        }
    }
    return cells;
}

template <typename Run>
double Best(Run run)
{
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        if (!run()) {
            std::printf("run failed\n");
            return 0.0;
        }
        best = std::min(best, Seconds(start));
    }
    return best;
}

void Line(const char* name, double bytes, double seconds)
{
    std::printf("%-28s %8.1f MB/s  %7.3f s\n", name, bytes / 1e6 / seconds, seconds);
}

// Resident and peak resident memory of the process in MB (Linux).
double StatusMB(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0)
            return std::stod(line.substr(std::strlen(key))) / 1024.0;
    }
    return 0.0;
}

// A save as the data-file worker makes it, of one cell of 10^6 rectangles whose history holds
// ten snapshots: the copy leaves the history behind (with it the save took 5 s and 4.8 GB).
void SaveWithHistory(const std::filesystem::path& dir)
{
    CEntityDataMgr data;
    std::vector<std::unique_ptr<STRUCT_CELL>> list;
    list.push_back(std::make_unique<STRUCT_CELL>());
    STRUCT_CELL& cell = *list.front();
    cell.Handle = 1;
    cell.CellName = "TOP";
    for (STRUCT_CELL& part : BuildCells())
        for (auto& entity : part.EntityList)
            cell.EntityList.push_back(std::move(entity));
    data.SetCellList(std::move(list));
    for (int i = 0; i < 10; ++i)
        data.SaveCellInfo(1);
    const double before = StatusMB("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const auto start = Clock::now();
    std::vector<STRUCT_CELL> cells;
    data.CopyAllCellsWithoutHistory(cells);
    const bool ok = CTRVDataFile().SaveTRVFile((dir / "history.trv").string(), cells, {}, {});
    const double seconds = Seconds(start);
    std::printf("save of one cell of 10^6 rectangles with 10 snapshots: %s %.3f s, peak %.0f MB over the "
                "document's %.0f MB\n",
                ok ? "" : "FAILED", seconds, StatusMB("VmHWM:") - before, before);
}

}  // namespace

int main()
{
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "travine-trv-bench";
    std::filesystem::create_directories(dir);
    SetAppDirectoryForTesting(dir.string() + "/");
    CKernelLog::GetInstance()->Open("bench", LOG_ERROR, 0x03);

    const std::vector<STRUCT_CELL> cells = BuildCells();
    const std::string path = (dir / "bench.trv").string();
    std::string listText;

    const double writeList = Best([&] {
        JsonBuffer buffer;
        JsonWriter writer(buffer);
        writer.StartObject();
        const bool ok = CCellWrite().WriteAllCell(cells, writer);
        writer.EndObject();
        listText.assign(buffer.GetString(), buffer.GetSize());
        return ok;
    });
    const double saveFile = Best([&] { return CTRVDataFile().SaveTRVFile(path, cells, {}, {}); });
    // The floor of the file layer: the finished text through a temporary file and a rename.
    const std::string rawPath = (dir / "raw.trv").string();
    const double rawWrite = Best([&] {
        COutputFile file;
        if (!file.Open(rawPath))
            return false;
        file.Write(listText.data(), listText.size());
        return file.Commit();
    });
    const double readList = Best([&] {
        JsonDocument document;
        const bool parsed = !ParseJsonText(document, listText.data(), listText.size()).IsError();
        std::vector<std::unique_ptr<STRUCT_CELL>> read;
        return parsed && CCellRead().ReadAllCell(document, read) && read.size() == cells.size();
    });
    const double openFile = Best([&] {
        CTRVDataFile file;
        std::string name;
        return file.OpenTRVFile(path, 0, name) && file.GetCellList().size() == cells.size();
    });

    const double listBytes = static_cast<double>(listText.size());
    const double fileBytes = static_cast<double>(std::filesystem::file_size(path));
    Line("cell-list writer (memory)", listBytes, writeList);
    Line("SaveTRVFile", fileBytes, saveFile);
    Line("text to file alone", listBytes, rawWrite);
    Line("cell-list reader (memory)", listBytes, readList);
    Line("OpenTRVFile", fileBytes, openFile);
    std::printf("(writer + text to file alone: %.3f s)\n", writeList + rawWrite);
    std::printf("save/write time ratio %.2f, open/read time ratio %.2f (target <= 1.2)\n", saveFile / writeList,
                openFile / readList);
    SaveWithHistory(dir);
    std::filesystem::remove_all(dir);
    SetAppDirectoryForTesting("");
    return 0;
}
