// DataBaseInfo.json in a temporary program folder: the empty index, the round trip, the reading
// rules and the refusals.

#include "FilesTestHelpers.h"

#include "files/DataBaseFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

using namespace Travine;
namespace fs = std::filesystem;

namespace {

// Gives each test its own program folder. The DataBase folder has to be made here because writing
// the index does not create it.
class DataBaseFileTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(env.dir() / "DataBase"); }

    fs::path IndexPath() const { return env.dir() / "DataBase" / "DataBaseInfo.json"; }
    // Binary mode puts the bytes in the file exactly as given, and the temporary stream closes
    // before the caller goes on to read.
    void WriteIndex(const std::string& text) const { std::ofstream(IndexPath(), std::ios::binary) << text; }

    filestest::FilesEnvironment env;
};

// Builds an entry whose values sit at the edges of what the index must carry, so that a lossy
// round trip shows up as a failed comparison.
DataBaseMasterStructRecord SampleEntry(const std::string& path, const std::string& name)
{
    DataBaseMasterStructRecord entry;
    entry.MasterName = name;
    entry.EntityFilePath = path;
    // 65535 is the largest value a 16-bit count can hold.
    entry.Statistics = {1, 2, 3, 4, 5, 6, 65535};
    DataBaseChildStructRecord child;
    // The largest 32-bit handle; going through a signed 32-bit number would change it.
    child.CellHandle = 4294967295u;
    // A quote, a backslash and a control character: JSON text cannot hold any of them in a string
    // without an escape.
    child.ChildName = "Top \"cell\"\\\x01";
    child.Statistics = {0, 0, 1, 0, 0, 1, 0};
    // Items are added out of handle order, so ascending order in the file cannot come from the
    // order of insertion.
    child.ChildItemList[9] = {DATA_BASE_STRUCT_SHAPE, 9, ""};
    child.ChildItemList[3] = {DATA_BASE_STRUCT_SREF, 3, "PadSREF"};
    child.ChildItemList[4294967295u] = {DATA_BASE_STRUCT_AREF, 4294967295u, "PadAREF(3*4)"};
    entry.ChildList[child.CellHandle] = child;
    // The first child was copied into the list, so the variable can be reused. Its counts carry
    // over to the second child; its items are cleared below.
    child.CellHandle = 2;
    child.ChildName = "\xE4\xB8\xAD";  // bytes kept as they are
    child.ChildItemList.clear();
    entry.ChildList[2] = child;
    return entry;
}

}  // namespace

TEST_F(DataBaseFileTest, EmptyIndexIsTheEmptyMasterList)
{
    DataBaseMasterStructMap entries;
    EXPECT_TRUE(CDataBaseFile().ReadDataBaseFile(entries));  // no file yet
    EXPECT_TRUE(entries.empty());
    // An empty list still writes a file with an empty array, because the reader refuses a file
    // without MasterList.
    ASSERT_TRUE(CDataBaseFile().WriteDataBaseFile({}));
    EXPECT_EQ(travine::test::ReadFile(IndexPath()), R"({"MasterList":[]})");
}

TEST_F(DataBaseFileTest, WrittenEntriesReadBackEqualAndInKeyOrder)
{
    const std::string folder = CDataBaseFile::GetDataBaseFolder();
    // Given with b before a, so that writing in the given order can be told from sorting by path.
    // The second name differs from its file's stem, so it must be stored and not derived from the
    // path.
    const std::vector<DataBaseMasterStructRecord> entries = {SampleEntry(folder + "b.trv", "b"),
                                                             SampleEntry(folder + "a.trv", "renamed")};
    ASSERT_TRUE(CDataBaseFile().WriteDataBaseFile(entries));

    DataBaseMasterStructMap back;
    ASSERT_TRUE(CDataBaseFile().ReadDataBaseFile(back));
    ASSERT_EQ(back.size(), 2u);
    // The map is keyed by EntityFilePath.
    EXPECT_EQ(back.at(folder + "b.trv"), entries[0]);
    EXPECT_EQ(back.at(folder + "a.trv"), entries[1]);

    // Written in the given order, keys in a fixed order, children and items ascending.
    const std::string text = travine::test::ReadFile(IndexPath());
    EXPECT_LT(text.find("b.trv"), text.find("a.trv"));
    DataBaseMasterStructRecord small;
    small.MasterName = "m";
    small.EntityFilePath = "p";
    // The entry has 7 circles and its child none: the totals are written as stored, not summed
    // from the children.
    small.Statistics.CircleCount = 7;
    DataBaseChildStructRecord child;
    child.CellHandle = 5;
    child.ChildName = "c";
    child.ChildItemList[8] = {DATA_BASE_STRUCT_OTHER, 8, "x"};
    small.ChildList[5] = child;
    EXPECT_EQ(CDataBaseFile().BuildDataBaseText({small}),
              R"({"MasterList":[{"MasterName":"m","EntityFilePath":"p","ChildList":[{"CellHandle":5,"ChildName":"c",)"
              R"("ChildItemList":[{"ChildItemStructType":0,"ChildItemEntityHandle":8,"ChildItemName":"x"}],)"
              R"("PointCount":0,"LineCount":0,"RectangleCount":0,"PolygonRegionCount":0,"CircleCount":0,"SRefCount":0,"ARefCount":0}],)"
              R"("PointCount":0,"LineCount":0,"RectangleCount":0,"PolygonRegionCount":0,"CircleCount":7,"SRefCount":0,"ARefCount":0}]})");
}

// The reading rules: each case is one index text and what the read gives.
TEST_F(DataBaseFileTest, ReadingRules)
{
    const std::string folder = CDataBaseFile::GetDataBaseFolder();
    const std::string a = folder + "a.trv";
    // The path goes into the JSON text unescaped, so it must hold no quote or backslash. Extra
    // members have to begin with a comma.
    auto master = [&](const std::string& path, const std::string& extra) {
        return R"({"MasterName":"m","EntityFilePath":")" + path + "\"" + extra + "}";
    };
    // A null logLine or check means that this part is not tested for the case.
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        const char* logLine;
        std::function<void(const DataBaseMasterStructMap&)> check;
    };
    const std::vector<Case> cases = {
        {"empty file", "", false, "CDataBaseFile::ReadDataBaseFile JSON Parse Failed!", nullptr},
        {"byte-order mark", "\xEF\xBB\xBF{\"MasterList\":[]}", false, "JSON Parse Failed!", nullptr},
        {"comment", "{\"MasterList\":[]} // note", false, "JSON Parse Failed!", nullptr},
        {"trailing comma", R"({"MasterList":[],})", false, "JSON Parse Failed!", nullptr},
        {"second value", R"({"MasterList":[]}{})", false, "JSON Parse Failed!", nullptr},
        {"no MasterList", R"({"Master":[]})", false, "CDataBaseFile::ReadDataBaseFile Not Find 'MasterList'!", nullptr},
        {"root array", "[]", false, "Not Find 'MasterList'!", nullptr},
        {"empty EntityFilePath", "{\"MasterList\":[" + master(a, "") + "," + master("", "") + "]}", false,
         "CDataBaseFile::ReadDataBaseFile MasterName Or EntityFilePath Is Empty!", nullptr},
        {"element not an object", "{\"MasterList\":[3]}", false, "MasterName Or EntityFilePath Is Empty!", nullptr},
        {"counts keep their low 16 bits or read as 0",
         "{\"MasterList\":[" +
             master(a, R"(,"PointCount":70000,"LineCount":-1,"RectangleCount":2.5,"PolygonRegionCount":1e3,)"
                       R"("CircleCount":4294967296,"SRefCount":"3","ARefCount":65535)") +
             "]}",
         true, nullptr,
         [&](const DataBaseMasterStructMap& m) {
             // 70000 - 65536 = 4464. The negative number, the fraction, the exponent form and the
             // string read as 0; 4294967296 is 2 to the power 32, whose low 16 bits are 0 as well.
             const STRUCT_DATA_BASE_STATISTICS_INFO expected{4464, 0, 0, 0, 0, 0, 65535};
             EXPECT_EQ(m.at(a).Statistics, expected);
         }},
        {"children: no CellHandle, no item list, repeated handles",
         "{\"MasterList\":[" +
             master(a, R"(,"ChildList":[{"ChildName":"x","ChildItemList":{}},{"CellHandle":4,"ChildName":"old"},)"
                       R"({"CellHandle":4,"ChildName":"new","PointCount":2,"ChildItemList":[)"
                       R"({"ChildItemStructType":65538,"ChildItemEntityHandle":6,"ChildItemName":"one"},)"
                       R"({"ChildItemStructType":1,"ChildItemEntityHandle":6,"ChildItemName":"two"},{}]},7])") +
             "]}",
         true, nullptr,
         [&](const DataBaseMasterStructMap& m) {
             const auto& children = m.at(a).ChildList;
             // Five elements give two children: "x" has no CellHandle and so gets handle 0, as
             // does the element 7, while "old" and "new" share handle 4.
             ASSERT_EQ(children.size(), 2u);
             EXPECT_EQ(children.at(0).ChildName, "");  // the element 7 replaces "x" under handle 0
             EXPECT_TRUE(children.at(0).ChildItemList.empty());
             const auto& child = children.at(4);
             EXPECT_EQ(child.ChildName, "new");
             EXPECT_EQ(child.Statistics.PointCount, 2);
             // "one" and "two" share handle 6 and the later stays; the empty object becomes an
             // item under handle 0.
             ASSERT_EQ(child.ChildItemList.size(), 2u);
             const DataBaseChildItemRecord two{1, 6, "two"};
             EXPECT_EQ(child.ChildItemList.at(6), two);
             const DataBaseChildItemRecord empty{0, 0, ""};
             EXPECT_EQ(child.ChildItemList.at(0), empty);
         }},
        {"repeated paths: the later entry stays",
         "{\"MasterList\":[" + master(a, R"(,"PointCount":1)") + "," +
             R"({"MasterName":"later","EntityFilePath":")" + a + R"("}]})",
         true, nullptr,
         [&](const DataBaseMasterStructMap& m) {
             ASSERT_EQ(m.size(), 1u);
             EXPECT_EQ(m.at(a).MasterName, "later");
             // The later entry replaces the earlier one as a whole, so the PointCount of 1 is not
             // carried over.
             EXPECT_EQ(m.at(a).Statistics.PointCount, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteIndex(c.text);
        // A fresh map for each case, so that nothing from an earlier read can satisfy a check.
        DataBaseMasterStructMap entries;
        EXPECT_EQ(CDataBaseFile().ReadDataBaseFile(entries), c.ok);
        if (c.logLine) {
            EXPECT_TRUE(env.LogHas(c.logLine));
        }
        if (c.check) {
            c.check(entries);
        }
    }
}

TEST_F(DataBaseFileTest, EntriesOutsideTheDataBaseFolderAreKeptWithAWarning)
{
    const std::string inside = CDataBaseFile::GetDataBaseFolder() + "in.trv";
    const std::string outside = (env.dir() / "elsewhere" / "out.trv").string();
    // This path begins with the folder's own text but leads out of it through "..", so comparing
    // prefixes would not be enough to warn about it.
    const std::string climbing = CDataBaseFile::GetDataBaseFolder() + "../up.trv";
    WriteIndex(CDataBaseFile().BuildDataBaseText(
        {SampleEntry(inside, "in"), SampleEntry(outside, "out"), SampleEntry(climbing, "up")}));
    DataBaseMasterStructMap entries;
    ASSERT_TRUE(CDataBaseFile().ReadDataBaseFile(entries));
    // Being outside brings a warning, not a refusal: all three entries are loaded.
    EXPECT_EQ(entries.size(), 3u);
    EXPECT_TRUE(env.LogHas("[Warn]"));
    EXPECT_TRUE(env.LogHas("Outside The DataBase Folder! FilePath:" + outside));
    EXPECT_TRUE(env.LogHas("Outside The DataBase Folder! FilePath:" + climbing));
    EXPECT_FALSE(env.LogHas("Outside The DataBase Folder! FilePath:" + inside));
}

TEST_F(DataBaseFileTest, SomethingOtherThanARegularFileFailsTheRead)
{
    // A folder stands where the index belongs. Unlike a missing file, which reads as an empty
    // index, this has to fail.
    fs::create_directories(IndexPath());
    DataBaseMasterStructMap entries;
    EXPECT_FALSE(CDataBaseFile().ReadDataBaseFile(entries));
    EXPECT_TRUE(env.LogHas("CDataBaseFile::ReadDataBaseFile Open File Failed! FilePath:"));
    // Nor can the index be written over a folder.
    EXPECT_FALSE(CDataBaseFile().WriteDataBaseFile({}));
    EXPECT_TRUE(env.LogHas("CDataBaseFile::WriteDataBaseFile Write File Failed!"));

    fs::remove(IndexPath());
    // Opening a named pipe for reading normally blocks until a writer comes, so a reader that did
    // not turn it away would hang here.
    ASSERT_EQ(::mkfifo(IndexPath().c_str(), 0600), 0);
    EXPECT_FALSE(CDataBaseFile().ReadDataBaseFile(entries));
}

TEST_F(DataBaseFileTest, WritingIntoAMissingFolderFailsAndKeepsNothingHalfWritten)
{
    fs::remove_all(env.dir() / "DataBase");
    EXPECT_FALSE(CDataBaseFile().WriteDataBaseFile({SampleEntry("p", "m")}));
    EXPECT_TRUE(env.LogHas("CDataBaseFile::WriteDataBaseFile Open File Failed! FilePath:" + IndexPath().string()));
    // The failed write leaves no folder behind: creating it is up to the caller.
    EXPECT_FALSE(fs::exists(env.dir() / "DataBase"));
}
