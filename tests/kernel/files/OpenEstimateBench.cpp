// The open's memory estimate against what an open really takes, and zoom all on a layout of
// many-vertex polygons. One line per case.
//
// estimate: each layout is opened in a fresh process as Travine opens it (the data-file worker
// reads it into a document) and its first view drawn (zoom all, then the 1600 x 1000 buffer
// rebuilt); "used" is the peak resident memory less the program's before the open, "estimate"
// what EstimateImportMemory says before reading, and "ratio" estimate / used, which the open's
// refusal wants at 1.0 to 1.2: rectangles, mixed shapes (stars, turned rectangles, paths,
// circles), 4 x 10^4 ellipses of 200 corners, 2,000 polygons of 8,000 corners.
//
// zoom_all: zoom all (the box measured and the buffer rebuilt) on the 4 x 10^4 ellipses, the
// median of five in seconds of CPU; when `klayout` is on the PATH, KLayout's zoom_fit and
// redraw of the same file in the same run (zoom_all_klayout.py beside this file) and the ratio,
// which wants at most 10.

#include "FilesTestHelpers.h"
#include "GdsTestBuilder.h"
#include "MixedLayout.h"

#include "editor/CoordinateTrans.h"
#include "editor/EntityDisplay.h"
#include "editor/EntityOperationMgr.h"
#include "editor/ViewCommands.h"
#include "files/DataFileMgr.h"
#include "files/ImportWorkers.h"

#include <QGuiApplication>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using namespace Travine;
namespace fs = std::filesystem;

namespace {

// Kilobytes of a /proc/self/status line ("VmRSS", "VmHWM").
double StatusBytes(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::atof(line.c_str() + prefix.size()) * 1024.0;
    return 0.0;
}

double CpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string Polygons(size_t count, int corners, double rx, double ry, double pitchX, double pitchY, size_t perRow)
{
    gdstest::GdsBuilder b;
    b.Head().Struct("TOP");
    std::vector<int32_t> xy(size_t(corners + 1) * 2);
    for (size_t k = 0; k < count; ++k) {
        const double cx = double(k % perRow) * pitchX, cy = double(k / perRow) * pitchY;
        for (int i = 0; i <= corners; ++i) {
            const double a = 2.0 * M_PI * (i % corners) / corners;
            xy[size_t(i) * 2] = int32_t(std::lround(cx + rx * std::cos(a)));
            xy[size_t(i) * 2 + 1] = int32_t(std::lround(cy + ry * std::sin(a)));
        }
        b.Boundary(1, xy);
    }
    b.EndStr().EndLib();
    return b.bytes;
}

class Listener : public ITravineDataFileEvent {
public:
    void LoadTRV(uint32_t, uint32_t, const std::string&, bool) override { Done(); }
    void SaveTRV(uint32_t, bool) override {}
    void LoadCif(uint32_t, bool) override { Done(); }
    void LoadGDS(uint32_t, bool ok) override
    {
        opened = ok;
        Done();
    }
    void EDF2CIF(bool) override {}
    void EDF2GDS(bool) override {}
    void ImportResult(bool) override {}
    void BMPFileImportResult(uint32_t, uint32_t, bool) override {}
    void Wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] { return done; });
    }
    bool opened = false;

private:
    void Done()
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        cond.notify_all();
    }
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
};

// In a child: the open into a document and its first view, or zoom all timed. Writes one line.
void Child(const fs::path& path, bool zoom, int fd)
{
    int argc = 1;
    char name[] = "open_estimate_bench";
    char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication app(argc, argv);
    CDataFileMgr* files = CDataFileMgr::GetInstance();
    CEntityOperationMgr* docs = CEntityOperationMgr::GetInstance();
    auto listener = std::make_shared<Listener>();
    files->Init();
    files->SetListener(listener);
    const uint32_t id = docs->CreateEntityOperationObject();
    ImportMemoryEstimate estimate;
    EstimateImportMemory(path.string(), true, estimate);
    const double before = StatusBytes("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    files->AddDataFile(path.string());
    DataFileTask task;
    task.TaskType = DATA_FILE_TASK_READ;
    task.EntityOperationObjectID = id;
    task.FilePath = path.string();
    files->PostTask(task);
    listener->Wait();
    CEntityOperation& document = *docs->GetEntityOperationObject(id);
    uint32_t cell = 0;
    document.GetEntityDataMgr()->ForEachCell([&](const STRUCT_CELL& c) {
        if (cell == 0)
            cell = c.Handle;
    });
    CCoordinateTrans trans;
    CEntityDisplay display(id, &trans, document.GetWorkAreaInfo(), document.GetLayerTable(),
                           document.GetEntityDataMgr());
    display.SetCellHandle(cell);
    DrawSurface window(16, 16);
    const SurfaceRect rect{0, 0, 1600, 1000};
    char line[512];
    if (zoom) {
        std::vector<double> times;
        for (int k = 0; k < 5; ++k) {
            trans.Reset();
            const double start = CpuSeconds();
            CDisplayZoomAll::ZoomAll(&window, rect, &trans, &display, document.GetEntityDataMgr());
            times.push_back(CpuSeconds() - start);
        }
        std::sort(times.begin(), times.end());
        std::snprintf(line, sizeof line, "%.4f", times[2]);
    } else {
        CDisplayZoomAll::ZoomAll(&window, rect, &trans, &display, document.GetEntityDataMgr());
        display.UpdateDisplayBuffer(&window, rect);
        const double used = StatusBytes("VmHWM") - before;
        std::snprintf(line, sizeof line, "opened=%d elements=%llu points=%llu estimate_mb=%.1f used_mb=%.1f ratio=%.2f",
                      listener->opened ? 1 : 0, static_cast<unsigned long long>(estimate.Elements),
                      static_cast<unsigned long long>(estimate.Points), estimate.Bytes() / 1e6, used / 1e6,
                      used > 0 ? estimate.Bytes() / used : 0.0);
    }
    (void)!::write(fd, line, std::strlen(line));
    std::_Exit(0);
}

std::string InChild(const fs::path& path, bool zoom)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Child(path, zoom, fds[1]);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text.empty() ? "child failed" : text;
}

// KLayout's zoom fit and redraw of the file in a 1600 x 1000 view, the median of five in
// seconds; negative when KLayout is not installed or fails.
double KLayoutZoomAll(const fs::path& path)
{
    if (std::system("command -v klayout > /dev/null 2>&1") != 0)
        return -1.0;
    const fs::path out = path.parent_path() / "klayout_zoom.txt";
    const std::string command = "klayout -b -r " OPEN_BENCH_KLAYOUT_SCRIPT " -rd input=" + path.string() +
                                " -rd output=" + out.string() + " > /dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        return -1.0;
    std::ifstream in(out);
    double seconds = -1.0;
    in >> seconds;
    return seconds;
}

}  // namespace

int main(int argc, char** argv)
{
    // "zoom": the zoom-all case alone (for a profile).
    const bool zoomOnly = argc > 1 && std::string(argv[1]) == "zoom";
    filestest::FilesEnvironment env;
    const fs::path dir = env.dir();
    struct Case {
        const char* name;
        std::function<std::string()> bytes;
    };
    const std::vector<Case> cases = {
        {"rectangles_1e6", [] { return layouttest::LayerFile(1, layouttest::LayerKind::Rectangles, 1000000, 100000000, 7); }},
        {"mixed_3e5", [] { return layouttest::LayerFile(1, layouttest::LayerKind::Mixed, 300000, 100000000, 3); }},
        {"ellipses_4e4x200", [] { return Polygons(40000, 200, 12000, 8000, 30000, 20000, 200); }},
        {"polygons_2000x8000", [] { return Polygons(2000, 8000, 400000, 300000, 1000000, 800000, 50); }},
    };
    for (const Case& c : cases) {
        if (zoomOnly && std::string(c.name) != "ellipses_4e4x200")
            continue;
        const fs::path path = dir / (std::string(c.name) + ".gds");
        std::ofstream(path, std::ios::binary) << c.bytes();
        if (!zoomOnly)
            std::printf("estimate %s: %s\n", c.name, InChild(path, false).c_str());
        std::fflush(stdout);
        if (std::string(c.name) == "ellipses_4e4x200") {
            const double ours = std::atof(InChild(path, true).c_str());
            const double klayout = KLayoutZoomAll(path);
            if (klayout > 0)
                std::printf("zoom_all ellipses_4e4x200: travine_s=%.4f klayout_s=%.4f ratio=%.2f target<=10 %s\n", ours,
                            klayout, ours / klayout, ours <= 10 * klayout ? "met" : "MISSED");
            else
                std::printf("zoom_all ellipses_4e4x200: travine_s=%.4f (klayout not installed)\n", ours);
            std::fflush(stdout);
        }
        fs::remove(path);
    }
    return 0;
}
