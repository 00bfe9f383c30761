// Field-image files: the FSC text and the BMP beside it, written from a scanned image and read
// back into another, the BMP path rule, and the FSC files that are refused.

#include "ImagingTestSupport.h"

#include "imaging/DIB.h"
#include "imaging/WriteFieldImage.h"
#include "imaging/WriteFieldImageWaveFilter.h"
#include "support/FullDisk.h"

#include <DrawSurface.h>
#include <QImage>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace Travine;

// The renames and syncs of this process, counted while g_countSteps is set: the call numbered
// g_stopAtStep stops the process (SIGSTOP) before it runs, so a test can kill a save at each.
static bool g_countSteps = false;
static int g_steps = 0;
static int g_stopAtStep = 0;

static void CountStep()
{
    if (g_countSteps && ++g_steps == g_stopAtStep)
        raise(SIGSTOP);
}

extern "C" int fsync(int fd)
{
    using Sync = int (*)(int);
    static const Sync real = reinterpret_cast<Sync>(::dlsym(RTLD_NEXT, "fsync"));
    CountStep();
    return real(fd);
}

extern "C" int rename(const char* from, const char* to)
{
    using Rename = int (*)(const char*, const char*);
    static const Rename real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
    CountStep();
    return real(from, to);
}

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

uint32_t U32(const std::string& s, size_t at)
{
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}

// The FSC text without its fingerprint line, as written before it.
std::string WithoutCheck(std::string fsc)
{
    const size_t at = fsc.find("BitMapCheck=");
    if (at != std::string::npos)
        fsc.erase(at, fsc.find('\n', at) + 1 - at);
    return fsc;
}

std::set<std::string> Names(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A save of the image to path in a child process, killed (SIGKILL by pid) where it stopped
// before its rename or sync numbered step.
void KillSaveAt(CWriteFieldImage& image, const std::string& path, int step)
{
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        g_steps = 0;
        g_stopAtStep = step;
        g_countSteps = true;
        _exit(image.SaveWriteFieldFile(path) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the save never reached step " << step;
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
}

class FieldImageFiles : public imagingtest::ImagingEnv {
protected:
    void SetUp() override
    {
        ImagingEnv::SetUp();
        config.GetBaseSetting()->Resolution = 512;
        config.GetBaseSetting()->GreyScaleFactor = 255.0 / 4096.0 / 16.0;
        filter = std::make_unique<CWriteFieldImageWaveFilter>(&config, &link);
        services = {&config, &link, &adjust, nullptr, stage.get(), filter.get()};
    }
    std::unique_ptr<CWriteFieldImage> NewImage(uint32_t id)
    {
        auto image = std::make_unique<CWriteFieldImage>(services, id, -1);
        int32_t n, w, left, top;
        EXPECT_TRUE(image->CalculationFieldImageSize(n, w, left, top));
        EXPECT_TRUE(image->InitWriteFieldImage(&window, false));
        return image;
    }
    // A scanned 512-pixel write-field image of a gradient, its frame composed.
    std::unique_ptr<CWriteFieldImage> ScannedImage(int step = 3, uint32_t id = 1)
    {
        cv::Mat source(512, 512, CV_8UC1);
        for (int y = 0; y < 512; ++y)
            for (int x = 0; x < 512; ++x)
                source.at<uint8_t>(y, x) = uint8_t((x + step * y) % 256);
        fs::create_directories(m_dir.path() / "System");
        cv::imwrite((m_dir.path() / "System/scan.bmp").string(), source);
        auto image = NewImage(id);
        EXPECT_TRUE(image->WriteFieldImageSingleFieldScan());
        image->CheckScanOver();
        return image;
    }
    fs::path Path(const std::string& name) const { return m_dir.path() / name; }

    std::unique_ptr<CWriteFieldImageWaveFilter> filter;
    WriteFieldImageServices services;
    DrawSurface window{8, 8};
};

TEST_F(FieldImageFiles, SavedScanGivesTheFscLinesAndAFullBmpThatLoadsBack)
{
    auto image = ScannedImage();
    const QImage picture = image->GetImagePicture();
    ASSERT_EQ(picture.width(), 512);
    ASSERT_TRUE(image->SaveWriteFieldFile(Path("7.FSC").string()));
    // The lines of the format, then the fingerprint of the BMP the FSC belongs with.
    const std::string fsc = Slurp(Path("7.FSC"));
    const std::string lines = "[FieldScan]\nBitMap=7.bmp\nVirtualFieldResolution=512\n"
                              "ScanScopeInVirtualField=Left:0,Top:0,Right:511,Bottom:511\nScanSize=100.000\n";
    EXPECT_EQ(fsc.substr(0, lines.size()), lines);
    EXPECT_EQ(fsc.substr(lines.size(), 12), "BitMapCheck=");
    EXPECT_EQ(fsc.size(), lines.size() + 12 + 16 + 1);
    const std::string bmp = Slurp(Path("7.bmp"));
    ASSERT_EQ(bmp.size(), 1048630u);
    EXPECT_EQ(U32(bmp, 2), 1048630u);
    EXPECT_EQ(U32(bmp, 26) >> 16, 32u);  // bit count
    // Every row, bottom-up, equals the picture; the fourth byte of each pixel is 0.
    int mismatches = 0;
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x) {
            const size_t at = 54 + size_t(511 - y) * 2048 + size_t(x) * 4;
            const QRgb p = picture.pixel(x, y);
            mismatches += uint8_t(bmp[at]) != qBlue(p) || uint8_t(bmp[at + 1]) != qGreen(p) ||
                          uint8_t(bmp[at + 2]) != qRed(p) || bmp[at + 3] != 0;
        }
    EXPECT_EQ(mismatches, 0);
    EXPECT_NE(picture.pixel(0, 511), picture.pixel(100, 511));  // the scan, not a flat picture
    EXPECT_NE(picture.pixel(0, 0), picture.pixel(0, 100));

    // Loading into a fresh image gives back the geometry, the grey values and the picture.
    const std::vector<int32_t> greys = image->GetWriteFieldImageInfo().GetCollectionDisplayArray();
    auto loaded = NewImage(2);
    ASSERT_TRUE(loaded->LoadWriteFieldFile(&window, Path("7.FSC").string()));
    const STRUCT_WRITE_FIELD_IMAGE_INFO info = loaded->GetWriteFieldImageInfo().GetWriteFieldImageInfo();
    EXPECT_TRUE(info.IsLoadFSCFile);
    EXPECT_EQ(info.CurrentWriteFieldResolution, 512u);
    EXPECT_EQ(info.CurrentMarkFieldResolution, 512u);
    EXPECT_EQ(info.CurrentScanRange[3], 511);
    EXPECT_FLOAT_EQ(info.ScanSize, 100.0f);
    EXPECT_EQ(loaded->GetWriteFieldImageInfo().GetCollectionDisplayArray(), greys);
    EXPECT_EQ(loaded->GetWriteFieldImageInfo().GetBmpFilePath(), Path("7.bmp").string());
    DrawSurface target(512, 512);
    ASSERT_TRUE(loaded->DrawWriteFieldImage(&target));
    EXPECT_EQ(target.Pixel(300, 400), picture.pixel(300, 400));

    // A BMP named in another case is found for its FSC file.
    fs::copy_file(Path("7.FSC"), Path("8.FSC"));
    fs::copy_file(Path("7.bmp"), Path("8.BMP"));
    auto upper = NewImage(3);
    ASSERT_TRUE(upper->LoadWriteFieldFile(&window, Path("8.FSC").string()));
    EXPECT_EQ(upper->GetWriteFieldImageInfo().GetBmpFilePath(), Path("8.BMP").string());

    // Saving the loaded image: to its own BMP writes nothing, elsewhere copies the file.
    const auto before = fs::last_write_time(Path("7.bmp"));
    ASSERT_TRUE(loaded->SaveWriteFieldFile(Path("7.fsc").string()));
    EXPECT_EQ(fs::last_write_time(Path("7.bmp")), before);
    ASSERT_TRUE(loaded->SaveWriteFieldFile(Path("copy.FSC").string()));
    EXPECT_EQ(Slurp(Path("copy.bmp")), bmp);
    // A loaded BMP that went missing cannot be copied: a failure, not a success.
    fs::remove(Path("7.bmp"));
    EXPECT_FALSE(loaded->SaveWriteFieldFile(Path("other.FSC").string()));
    EXPECT_FALSE(fs::exists(Path("other.bmp")));
}

TEST_F(FieldImageFiles, BmpPathBesideTheFscPath)
{
    struct Case {
        const char* path;
        const char* bmp;  // empty: refused
    } cases[] = {
        {"/img/7.FSC", "/img/7.bmp"},
        {"/a.b/file.fsc", "/a.b/file.bmp"},
        {"C:\\a.b\\file.Fsc", "C:\\a.b\\file.bmp"},
        {"/a.b/file", ""},
        {"/img/.profile", ""},
        {"/img/7.bmp", ""},
        {"/img/7.BmP", ""},
        {"name.", "name.bmp"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(CWriteFieldImage::ReplaceFilePath(c.path, out), *c.bmp != 0) << c.path;
        if (*c.bmp) {
            EXPECT_EQ(out, c.bmp) << c.path;
        }
    }
    auto image = NewImage(1);
    EXPECT_FALSE(image->SaveWriteFieldFile(Path("noext").string()));
    EXPECT_FALSE(fs::exists(Path("noext")));
}

TEST_F(FieldImageFiles, FscGeometryIsReadOrRefused)
{
    const std::string head = "[FieldScan]\nBitMap=x.bmp\n";
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        uint32_t w = 0, n = 0;
        int32_t left = 0;
        float size = 0;
    } cases[] = {
        {"resolution 1024, middle window",
         head + "VirtualFieldResolution=1024\nScanScopeInVirtualField=Left:256,Top:256,Right:767,Bottom:767\nScanSize=50.5\n",
         true, 1024, 512, 256, 50.5f},
        {"other names, blanks, CRLF, no scan size",
         "VirtualFieldResolution= 64\r\n\r\nScanScopeInVirtualField=A: 0,B:0,C:63,D:63 trailing\r\n", true, 64, 64, 0, 0.0f},
        {"three parts", head + "VirtualFieldResolution=64\nScanScopeInVirtualField=Left:0,Top:0,Right:63\n", false},
        {"five parts", head + "VirtualFieldResolution=64\nScanScopeInVirtualField=Left:0,Top:0,Right:63,Bottom:63,X:1\n",
         false},
        {"N of 1", head + "VirtualFieldResolution=64\nScanScopeInVirtualField=Left:5,Top:5,Right:5,Bottom:5\n", false},
        {"N above MaxResolution",
         head + "VirtualFieldResolution=8192\nScanScopeInVirtualField=Left:0,Top:0,Right:4096,Bottom:4096\n", false},
        {"not square", head + "VirtualFieldResolution=64\nScanScopeInVirtualField=Left:0,Top:0,Right:63,Bottom:31\n", false},
        {"outside W", head + "VirtualFieldResolution=64\nScanScopeInVirtualField=Left:10,Top:10,Right:73,Bottom:73\n", false},
        {"negative left",
         head + "VirtualFieldResolution=64\nScanScopeInVirtualField=Left:-1,Top:-1,Right:62,Bottom:62\n", false},
        {"negative size",
         head + "VirtualFieldResolution=64\nScanScopeInVirtualField=Left:0,Top:0,Right:63,Bottom:63\nScanSize=-1\n", false},
        {"infinite size",
         head + "VirtualFieldResolution=64\nScanScopeInVirtualField=Left:0,Top:0,Right:63,Bottom:63\nScanSize=inf\n", false},
        {"no numbers", head + "VirtualFieldResolution=x\nScanScopeInVirtualField=Left:a,Top:b,Right:c,Bottom:d\n", false},
        {"empty", "", false},
    };
    // Numbers read the same whatever the locale.
    travine::test::LocaleGuard german("de_DE.UTF-8");
    ASSERT_TRUE(german.ok()) << "de_DE.UTF-8 must be installed";
    for (const Case& c : cases) {
        auto image = NewImage(1);
        const STRUCT_WRITE_FIELD_IMAGE_INFO before = image->GetWriteFieldImageInfo().GetWriteFieldImageInfo();
        std::ofstream(Path("g.FSC"), std::ios::binary) << c.text;
        EXPECT_EQ(image->LoadFSCFile(Path("g.FSC").string()), c.ok) << c.name;
        const STRUCT_WRITE_FIELD_IMAGE_INFO info = image->GetWriteFieldImageInfo().GetWriteFieldImageInfo();
        if (c.ok) {
            EXPECT_TRUE(info.IsLoadFSCFile) << c.name;
            EXPECT_EQ(info.CurrentWriteFieldResolution, c.w) << c.name;
            EXPECT_EQ(info.CurrentMarkFieldResolution, c.n) << c.name;
            EXPECT_EQ(info.CurrentScanRange[0], c.left) << c.name;
            EXPECT_FLOAT_EQ(info.ScanSize, c.size) << c.name;
            EXPECT_EQ(info.WriteFieldSize, before.WriteFieldSize) << c.name;
        } else {
            EXPECT_FALSE(info.IsLoadFSCFile) << c.name;
            EXPECT_EQ(info.CurrentWriteFieldResolution, before.CurrentWriteFieldResolution) << c.name;
        }
    }
    EXPECT_TRUE(LogHas("CWriteFieldImage::LoadFSCFile ScanRange Parse Failed!"));
    auto image = NewImage(1);
    EXPECT_FALSE(image->LoadWriteFieldFile(&window, Path("missing.FSC").string()));
    EXPECT_TRUE(LogHas("File Is Not Exist!"));
}

TEST_F(FieldImageFiles, BmpThatDoesNotFitItsFscIsRefused)
{
    auto image = ScannedImage();
    ASSERT_TRUE(image->SaveWriteFieldFile(Path("7.FSC").string()));
    const std::string fsc512 = WithoutCheck(Slurp(Path("7.FSC")));
    // The FSC says 256 pixels, the BMP has 512.
    std::ofstream(Path("small.FSC"), std::ios::binary)
        << "VirtualFieldResolution=256\nScanScopeInVirtualField=Left:0,Top:0,Right:255,Bottom:255\n";
    fs::copy_file(Path("7.bmp"), Path("small.bmp"));
    auto loaded = NewImage(2);
    EXPECT_FALSE(loaded->LoadWriteFieldFile(&window, Path("small.FSC").string()));
    EXPECT_TRUE(loaded->GetWriteFieldImageInfo().GetBmpFilePath().empty());
    EXPECT_TRUE(LogHas("LoadFSCBmpFile ReadFile Failed!"));

    // An 8-bit BMP of the right size reads but has no grey values for the image.
    CDIB dib;
    ASSERT_TRUE(dib.NewFile(512, 512, 8));
    std::ostringstream bytes;
    ASSERT_TRUE(dib.WriteFile(bytes));
    std::ofstream(Path("eight.FSC"), std::ios::binary) << fsc512;
    std::ofstream(Path("eight.bmp"), std::ios::binary) << bytes.str();
    EXPECT_FALSE(loaded->LoadWriteFieldFile(&window, Path("eight.FSC").string()));
    EXPECT_TRUE(LogHas("CWriteFieldImageInfo::UpdateCollectionDisplayArray Failed!"));
}

// On a full disk the FSC text and its BMP stay a pair: both old (a changed scan size and picture
// here) or both new, never the new geometry beside the old picture.
TEST_F(FieldImageFiles, AFullDiskLeavesThePairAsItWas)
{
    auto image = ScannedImage();
    ASSERT_TRUE(image->SaveWriteFieldFile(Path("7.FSC").string()));
    // An FSC written before the fingerprint line: it loads with any BMP of its size.
    std::string oldFsc = WithoutCheck(Slurp(Path("7.FSC")));
    oldFsc.replace(oldFsc.find("ScanSize=100.000"), 16, "ScanSize=50.000");
    std::string oldBmp = Slurp(Path("7.bmp"));
    for (size_t at = 54; at < 54 + 2048 * 16; ++at)
        oldBmp[at] = (at - 54) % 4 == 1 ? char(0) : oldBmp[at];  // the bottom rows lose their green
    auto loads = [&](float scanSize) {
        auto loaded = NewImage(9);
        ASSERT_TRUE(loaded->LoadWriteFieldFile(&window, Path("7.FSC").string()));
        EXPECT_FLOAT_EQ(loaded->GetWriteFieldImageInfo().GetWriteFieldImageInfo().ScanSize, scanSize);
        DrawSurface target(512, 512);
        ASSERT_TRUE(loaded->DrawWriteFieldImage(&target));
        EXPECT_EQ(qGreen(target.Pixel(200, 511)) == 0, scanSize == 50.0f);
    };
    travine::test::FullDiskCase c;
    c.name = "field image pair";
    c.files = {Path("7.FSC"), Path("7.bmp")};
    c.prepare = [&] {
        std::ofstream(Path("7.FSC"), std::ios::binary | std::ios::trunc) << oldFsc;
        std::ofstream(Path("7.bmp"), std::ios::binary | std::ios::trunc) << oldBmp;
    };
    c.save = [&] { return image->SaveWriteFieldFile(Path("7.FSC").string()); };
    c.expectOld = [&] { loads(50.0f); };
    c.expectNew = [&] { loads(100.0f); };
    travine::test::ExpectSafeOnFullDisk(c);
}

// What earlier saves left beside a pair goes at its next save and at its next load: the copies
// and the 1 MB temporary BMP an earlier version kept (".<name>.old-<8>", ".<name>.tmp-<8>"), a
// killed save's temporaries (".<name>.tmp-<pid>-<8>") and its pending picture
// (".7.bmp.pair-<16>"). The user's files, another pair's pending picture that its FSC names and
// the pair itself stay.
TEST_F(FieldImageFiles, TheLeftoversOfEarlierSavesGoAtTheNextSaveAndLoad)
{
    auto image = ScannedImage();
    ASSERT_TRUE(image->SaveWriteFieldFile(Path("7.FSC").string()));
    const std::string fsc = Slurp(Path("7.FSC")), bmp = Slurp(Path("7.bmp"));
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0)
        _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string dead = std::to_string(gone);
    const std::vector<std::pair<std::string, size_t>> leftovers = {
        {".7.FSC.old-a1b2c3d4", 200},
        {".7.bmp.old-a1b2c3d4", 4096},
        {".7.bmp.tmp-q7w8e9r0", size_t(1) << 20},
        {".7.FSC.tmp-" + dead + "-k3x9q0ab", 100},
        {".7.bmp.tmp-" + dead + "-k3x9q0ab", 4096},
        {".7.bmp.old-" + dead + "-k3x9q0ab", 4096},
        {".7.bmp.pair-0123456789abcdef", 4096},
        {"..7.bmp.pair-0123456789abcdef.tmp-" + dead + "-k3x9q0ab", size_t(1) << 20},
    };
    const std::map<std::string, std::string> others = {
        {"notes.txt", "the user's notes"},
        {"7.bmp.old", "a copy the user made"},
        {".7.FSC.bak", "not a save's"},
        {".8.bmp.tmp-q7w8e9r0", "another pair's"},
        {"8.FSC", "[FieldScan]\nBitMapCheck=0123456789abcdef\n"},  // names its pending picture
        {".8.bmp.pair-0123456789abcdef", "another pair's"},
        {"..8.bmp.pair-0123456789abcdef.tmp-q7w8e9r0", "another pair's"},
    };
    for (const auto& [name, text] : others)
        std::ofstream(Path(name), std::ios::binary) << text;
    const std::set<std::string> kept = Names(m_dir.path());
    auto plant = [&] {
        for (const auto& [name, size] : leftovers)
            std::ofstream(Path(name), std::ios::binary) << std::string(size, 'x');
    };
    auto othersAsTheyWere = [&](const char* after) {
        SCOPED_TRACE(after);
        EXPECT_EQ(Names(m_dir.path()), kept);
        for (const auto& [name, text] : others)
            EXPECT_EQ(Slurp(Path(name)), text) << name;
    };

    plant();
    ASSERT_TRUE(image->SaveWriteFieldFile(Path("7.FSC").string()));
    othersAsTheyWere("the save");
    EXPECT_EQ(Slurp(Path("7.FSC")), fsc);
    EXPECT_EQ(Slurp(Path("7.bmp")), bmp);

    plant();
    auto loaded = NewImage(2);
    ASSERT_TRUE(loaded->LoadWriteFieldFile(&window, Path("7.FSC").string()));
    othersAsTheyWere("the load");
    EXPECT_EQ(loaded->GetWriteFieldImageInfo().GetCollectionDisplayArray(),
              image->GetWriteFieldImageInfo().GetCollectionDisplayArray());
}

// A save over an existing pair killed (SIGKILL by pid) in a child process at each of its steps
// (before the pending BMP, before the FSC, between the FSC and the BMP's rename, at the end):
// the next load gives the old pair or the new one whole, never the new FSC with the old BMP
// (the load failed after taking the new geometry), and the pair's stray files are gone after it.
TEST_F(FieldImageFiles, AKillAtAnyStepOfASaveLeavesAWholePair)
{
    auto oldImage = ScannedImage(3, 1);
    ASSERT_TRUE(oldImage->SaveWriteFieldFile(Path("7.FSC").string()));
    const std::string oldFsc = Slurp(Path("7.FSC")), oldBmp = Slurp(Path("7.bmp"));
    const std::vector<int32_t> oldGreys = oldImage->GetWriteFieldImageInfo().GetCollectionDisplayArray();
    auto newImage = ScannedImage(5, 2);
    const std::vector<int32_t> newGreys = newImage->GetWriteFieldImageInfo().GetCollectionDisplayArray();
    ASSERT_NE(oldGreys, newGreys);
    const std::set<std::string> pair = Names(m_dir.path());

    const struct {
        int step;
        bool isNew;
    } cases[] = {{0, false}, {1, false}, {2, true}, {3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        std::ofstream(Path("7.FSC"), std::ios::binary | std::ios::trunc) << oldFsc;
        std::ofstream(Path("7.bmp"), std::ios::binary | std::ios::trunc) << oldBmp;
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            CWriteFieldImage::SetSaveStepHook([&c](int step) {
                if (step == c.step)
                    raise(SIGSTOP);
            });
            _exit(newImage->SaveWriteFieldFile(Path("7.FSC").string()) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
        ASSERT_TRUE(WIFSTOPPED(status)) << "the save never reached step " << c.step;
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);

        auto loaded = NewImage(9);
        ASSERT_TRUE(loaded->LoadWriteFieldFile(&window, Path("7.FSC").string()));
        EXPECT_EQ(loaded->GetWriteFieldImageInfo().GetCollectionDisplayArray(), c.isNew ? newGreys : oldGreys);
        EXPECT_EQ(Slurp(Path("7.FSC")) == oldFsc, !c.isNew);
        EXPECT_EQ(Names(m_dir.path()), pair);
    }

    // The new FSC beside the old BMP with no pending picture: refused, and the image keeps its
    // geometry, picture and file path.
    ASSERT_TRUE(newImage->SaveWriteFieldFile(Path("8.FSC").string()));
    std::string otherFsc = Slurp(Path("8.FSC"));
    otherFsc.replace(otherFsc.find("ScanSize=100.000"), 16, "ScanSize=50.000");
    std::ofstream(Path("8.FSC"), std::ios::binary | std::ios::trunc) << otherFsc;
    std::ofstream(Path("8.bmp"), std::ios::binary | std::ios::trunc) << oldBmp;
    auto loaded = NewImage(10);
    ASSERT_TRUE(loaded->LoadWriteFieldFile(&window, Path("7.FSC").string()));
    const STRUCT_WRITE_FIELD_IMAGE_INFO before = loaded->GetWriteFieldImageInfo().GetWriteFieldImageInfo();
    const std::vector<int32_t> greys = loaded->GetWriteFieldImageInfo().GetCollectionDisplayArray();
    const QImage picture = loaded->GetImagePicture();
    EXPECT_FALSE(loaded->LoadWriteFieldFile(&window, Path("8.FSC").string()));
    EXPECT_TRUE(LogHas("CWriteFieldImage::LoadWriteFieldFile BitMap Does Not Belong With The FSC!"));
    EXPECT_EQ(loaded->GetWriteFieldImageInfo().GetBmpFilePath(), Path("7.bmp").string());
    EXPECT_EQ(loaded->GetWriteFieldImageInfo().GetCollectionDisplayArray(), greys);
    EXPECT_EQ(loaded->GetImagePicture(), picture);
    const STRUCT_WRITE_FIELD_IMAGE_INFO after = loaded->GetWriteFieldImageInfo().GetWriteFieldImageInfo();
    EXPECT_EQ(after.CurrentWriteFieldResolution, before.CurrentWriteFieldResolution);
    EXPECT_EQ(after.CurrentMarkFieldResolution, before.CurrentMarkFieldResolution);
    EXPECT_EQ(after.ScanSize, before.ScanSize);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(after.CurrentScanRange[i], before.CurrentScanRange[i]);
}

// A save over an existing pair killed (SIGKILL by pid) in a child process before each rename
// and each sync it makes (the pending picture's, the FSC's, the pending picture's rename over
// the BMP, the folder's): a load gives a whole pair, and one later save of another picture
// leaves the folder holding only the pair. A kill during the pending picture's own write left
// its temporary ("..7.bmp.pair-<16>.tmp-<pid>-<8>", as large as the picture) for good: only a
// save of the identical picture removed it.
TEST_F(FieldImageFiles, AKillAtAnyRenameOrSyncLeavesOnlyThePairAfterTheNextSave)
{
    fs::create_directories(Path("pictures"));
    const std::string fscPath = Path("pictures/7.FSC").string();
    auto oldImage = ScannedImage(3, 1);
    ASSERT_TRUE(oldImage->SaveWriteFieldFile(fscPath));
    const std::string oldFsc = Slurp(fscPath), oldBmp = Slurp(Path("pictures/7.bmp"));
    const std::vector<int32_t> oldGreys = oldImage->GetWriteFieldImageInfo().GetCollectionDisplayArray();
    auto newImage = ScannedImage(5, 2);
    const std::vector<int32_t> newGreys = newImage->GetWriteFieldImageInfo().GetCollectionDisplayArray();
    auto otherImage = ScannedImage(7, 3);
    const std::vector<int32_t> otherGreys = otherImage->GetWriteFieldImageInfo().GetCollectionDisplayArray();
    const std::set<std::string> pair = {"7.FSC", "7.bmp"};
    ASSERT_EQ(Names(Path("pictures")), pair);

    // The renames and syncs of one save.
    g_steps = 0;
    g_countSteps = true;
    ASSERT_TRUE(newImage->SaveWriteFieldFile(fscPath));
    g_countSteps = false;
    const int steps = g_steps;
    ASSERT_GE(steps, 6);

    auto killedAt = [&](int step) {
        std::ofstream(fscPath, std::ios::binary | std::ios::trunc) << oldFsc;
        std::ofstream(Path("pictures/7.bmp"), std::ios::binary | std::ios::trunc) << oldBmp;
        KillSaveAt(*newImage, fscPath, step);
    };
    for (int step = 1; step <= steps; ++step) {
        SCOPED_TRACE(testing::Message() << "killed before rename or sync " << step << " of " << steps);
        ASSERT_NO_FATAL_FAILURE(killedAt(step));
        {
            auto loaded = NewImage(9);
            ASSERT_TRUE(loaded->LoadWriteFieldFile(&window, fscPath));
            const std::vector<int32_t> greys = loaded->GetWriteFieldImageInfo().GetCollectionDisplayArray();
            EXPECT_TRUE(greys == oldGreys || greys == newGreys);
            EXPECT_EQ(Names(Path("pictures")), pair) << "after the load";
        }
        ASSERT_NO_FATAL_FAILURE(killedAt(step));
        ASSERT_TRUE(otherImage->SaveWriteFieldFile(fscPath));
        EXPECT_EQ(Names(Path("pictures")), pair) << "after a save of another picture";
        auto loaded = NewImage(10);
        ASSERT_TRUE(loaded->LoadWriteFieldFile(&window, fscPath));
        EXPECT_EQ(loaded->GetWriteFieldImageInfo().GetCollectionDisplayArray(), otherGreys);
    }
}

// The first save of a picture (no pair of it yet) killed (SIGKILL by pid) in a child process
// before each rename and each sync it makes, then a save or a load of another picture in the
// folder: the folder holds that picture's pair only, or beside it the killed picture's FSC with
// its picture (pending or in place), which a load of it then finishes. The killed first save's
// hidden picture (".7.bmp.pair-<16>", or its temporary), 1 MB, stayed beside 8 for good (5 of 5
// kill points): only a save or load of 7 swept it, and 7 had no FSC to load.
TEST_F(FieldImageFiles, AKilledFirstSaveLeavesNothingAfterASaveOrLoadOfAnotherPicture)
{
    auto sevenImage = ScannedImage(5, 1);
    const std::vector<int32_t> sevenGreys = sevenImage->GetWriteFieldImageInfo().GetCollectionDisplayArray();
    auto eightImage = ScannedImage(7, 2);
    const std::vector<int32_t> eightGreys = eightImage->GetWriteFieldImageInfo().GetCollectionDisplayArray();
    const fs::path counting = Path("counting");
    fs::create_directories(counting);
    g_steps = 0;
    g_countSteps = true;
    ASSERT_TRUE(sevenImage->SaveWriteFieldFile((counting / "7.FSC").string()));
    g_countSteps = false;
    const int steps = g_steps;
    ASSERT_GE(steps, 5);

    for (const bool thenLoad : {false, true})
        for (int step = 1; step <= steps; ++step) {
            SCOPED_TRACE(testing::Message() << "the first save of 7 killed before rename or sync " << step << " of "
                                            << steps << (thenLoad ? ", then 8 loaded" : ", then 8 saved"));
            const fs::path folder = Path("killed" + std::to_string(step) + (thenLoad ? "l" : "s"));
            fs::create_directories(folder);
            const std::string seven = (folder / "7.FSC").string(), eight = (folder / "8.FSC").string();
            if (thenLoad) {
                ASSERT_TRUE(eightImage->SaveWriteFieldFile(eight));
            }
            ASSERT_NO_FATAL_FAILURE(KillSaveAt(*sevenImage, seven, step));
            const bool sevenStands = fs::exists(seven);

            if (thenLoad) {
                auto loaded = NewImage(9);
                ASSERT_TRUE(loaded->LoadWriteFieldFile(&window, eight));
                EXPECT_EQ(loaded->GetWriteFieldImageInfo().GetCollectionDisplayArray(), eightGreys);
            } else {
                ASSERT_TRUE(eightImage->SaveWriteFieldFile(eight));
            }
            std::set<std::string> names = Names(folder);
            ASSERT_TRUE(names.erase("8.FSC") && names.erase("8.bmp")) << "8's pair";
            if (!sevenStands) {
                EXPECT_EQ(names, std::set<std::string>()) << "the killed save's leftovers";
                continue;
            }
            // 7's FSC was in place: its picture waits beside it, and a load of 7 finishes it.
            EXPECT_EQ(names.size(), 2u);
            EXPECT_TRUE(names.count("7.FSC"));
            auto loaded = NewImage(10);
            ASSERT_TRUE(loaded->LoadWriteFieldFile(&window, seven));
            EXPECT_EQ(loaded->GetWriteFieldImageInfo().GetCollectionDisplayArray(), sevenGreys);
            EXPECT_EQ(Names(folder), (std::set<std::string>{"7.FSC", "7.bmp", "8.FSC", "8.bmp"}));
        }
}

}  // namespace
