// The project index: scans of real layer databases, row updates and loading bad rows.
#include <filesystem>
#include <map>

#include "SegToolFixture.h"
#include "ZRGeomSegShapes.h"
#include "support/FullDisk.h"

namespace fs = std::filesystem;

namespace {

// Runs the process-wide DBIndexManager against real SQLite files in the fixture's temporary
// folder. Tests build layer databases through the library or write index rows directly, call
// ScanDbFolder or an update method, then read the index back with LoadAll, often through Rows. The
// manager outlives each test, so tests that replace the index file or move the program directory
// must call ReopenForTesting, or an old connection would still be in use.
class DBIndexTest : public SegToolFixture {
protected:
    // Makes db/<name>.db with the given shape tables (one point each) through the library.
    void MakeDb(const std::string& name, const std::vector<std::string>& tables) {
        for (const std::string& t : tables) {
            ZRGeomSegShapes set(name, t);
            // A failed ASSERT here returns from this helper only; the calling test carries on and
            // fails later on its own checks.
            ASSERT_EQ(set.lastError, 0);
            ASSERT_GT(set.AddPoint({1, 2}, 1.0, ""), 0);
            ASSERT_TRUE(set.SaveMemoryDb());
        }
    }
    std::map<std::string, DBIndexEntry> Rows() {
        std::vector<DBIndexEntry> all;
        DBIndexManager::Instance().LoadAll(all);
        std::map<std::string, DBIndexEntry> out;
        for (auto& e : all) {
            // The key is base name, project name and type, as in "Orig|chip|MultilayersTypeOrg".
            // The update methods take the project name first, so the order is reversed there.
            std::string key = e.baseName + "|" + e.Name + "|" + MultilayersTypeText(e.desc.mType);
            // A repeated key is reported but does not stop the loop; the later row then replaces
            // the earlier one in the map.
            EXPECT_FALSE(out.count(key)) << key;
            out[key] = std::move(e);
        }
        return out;
    }
    std::string IndexFile() const { return DbFile("DBIndex"); }
};

TEST_F(DBIndexTest, ScanFilesEveryProjectOnceAndLeavesFilesAlone) {
    // Four tables give two rows: the two Orig layers merge into one multilayer project, extra
    // becomes a single one, and the Cutting_Cut_ table is left out.
    MakeDb("chip", {"Orig_Layer_1", "Orig_Layer_2", "extra", "Cutting_Cut_OrigLLayer1"});
    const std::string before = travine::test::ReadFile(DbFile("chip"));
    // Never indexed: the index itself, a sub-folder's file, an extension in capitals, a cut's
    // unfinished result table.
    MakeDb("other", {"t"});
    fs::create_directories(m_dir.path() / "db" / "sub");
    fs::copy_file(DbFile("other"), m_dir.path() / "db" / "sub" / "inner.db");
    // The rename also takes other.db away, so no lower-case copy is left at the top level to be
    // indexed.
    fs::rename(DbFile("other"), m_dir.path() / "db" / "X.DB");

    DBIndexManager::Instance().ScanDbFolder();
    auto rows = Rows();
    // Only the file's tables: no empty project named after the database, made by the scan.
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_TRUE(rows.count("Orig|chip|MultilayersTypeOrg"));
    ASSERT_TRUE(rows.count("extra|chip|MultilayersTypeSingle"));
    EXPECT_FALSE(rows.count("chip|chip|MultilayersTypeSingle"));
    {
        ZRGeomSegShapes open("chip", "extra");
        std::string made;
        // The return value is a status, with 0 for success; the count itself arrives as text in
        // made.
        ASSERT_EQ(open.GetDBLib()->QueryScalar("SELECT count(*) FROM sqlite_master WHERE name = 'chip';", made), 0);
        EXPECT_EQ(made, "0") << "the scan made a table in the shared copy";
    }
    std::vector<LayerDesc> layers;
    // A reference into the map, valid only until rows is assigned again.
    const DBIndexEntry& org = rows["Orig|chip|MultilayersTypeOrg"];
    org.desc.GetLayerDescs(layers);
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0].layer, 1);
    EXPECT_EQ(layers[0].tbName, "Orig_Layer_1");
    EXPECT_EQ(layers[1].tbName, "Orig_Layer_2");
    EXPECT_EQ(layers[1].color, LayerColorForNumber(2));
    EXPECT_EQ(org.MainFieldHeight, 100000000);
    EXPECT_EQ(org.MainFieldWidth, 100000000);
    EXPECT_FALSE(org.useWorkArea);
    EXPECT_EQ(rows["extra|chip|MultilayersTypeSingle"].desc.GetSingleDesc().tbName, "extra");

    EXPECT_EQ(travine::test::ReadFile(DbFile("chip")), before);
    // Opening the stem X through the library would have created a new X.db beside X.DB.
    EXPECT_FALSE(fs::exists(DbFile("X")));

    // A second scan keeps what was changed in between.
    MultilayersDesc changed = org.desc;
    changed.SetLayerState(2, 2);
    DBIndexManager::Instance().UpdateDesc("chip", "Orig", changed);
    // The four numbers are height, width, start X and start Y, as the checks after the second scan
    // show.
    DBIndexManager::Instance().SaveWorkArea("chip", "extra", MultilayersTypeSingle, 5, 6, -7, 8);
    DBIndexManager::Instance().UpdateFields("chip", "extra", MultilayersTypeSingle, "useWorkArea", 1);
    DBIndexManager::Instance().ScanDbFolder();
    // This assignment destroys the entries that org refers to, so org must not be used from here
    // on.
    rows = Rows();
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows["Orig|chip|MultilayersTypeOrg"].desc.GetLayerState(2), 2);
    const DBIndexEntry& extra = rows["extra|chip|MultilayersTypeSingle"];
    EXPECT_TRUE(extra.useWorkArea);
    EXPECT_EQ(extra.MainFieldHeight, 5);
    EXPECT_EQ(extra.MainFieldWidth, 6);
    EXPECT_EQ(extra.MainFieldStartX, -7);
    EXPECT_EQ(extra.MainFieldStartY, 8);
    EXPECT_EQ(travine::test::ReadFile(DbFile("chip")), before);
}

TEST_F(DBIndexTest, LayerNumbersThatCannotBeCutBecomeSingleProjects) {
    // Only 7 and 254 are accepted as layer numbers. Leading zeros, 255 and above, letters and a
    // number too large for 32 bits each leave the table as a project of its own.
    MakeDb("lay", {"A_Layer_7", "A_Layer_007", "A_Layer_300", "A_Layer_255", "A_Layer_254", "A_Layer_x",
                   "A_Layer_99999999999"});
    DBIndexManager::Instance().ScanDbFolder();
    auto rows = Rows();
    std::vector<LayerDesc> layers;
    rows["A|lay|MultilayersTypeOrg"].desc.GetLayerDescs(layers);
    // If the multilayer row were missing, the lookup above would insert an empty entry, and this
    // check stops the test before the list is indexed.
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0].tbName, "A_Layer_7");
    EXPECT_EQ(layers[1].layer, 254);
    for (const char* single : {"A_Layer_007", "A_Layer_300", "A_Layer_255", "A_Layer_x", "A_Layer_99999999999"})
        EXPECT_TRUE(rows.count(std::string(single) + "|lay|MultilayersTypeSingle")) << single;
    // One multilayer project plus five single ones.
    EXPECT_EQ(rows.size(), 6u);
}

// A database file deleted after it was filed: the next scan drops its rows, and only its; a file
// that is there but cannot be read (locked, damaged) keeps the rows it had.
TEST_F(DBIndexTest, AScanDropsTheRowsOfDeletedDatabaseFiles) {
    MakeDb("kept", {"A_Layer_1", "t"});
    MakeDb("gone", {"A_Layer_1", "t"});
    MakeDb("damaged", {"t"});
    DBIndexManager::Instance().ScanDbFolder();
    // Two rows each for kept and gone, one for damaged.
    ASSERT_EQ(Rows().size(), 5u);
    fs::remove(DbFile("gone"));
    // The file still exists but no longer starts with an SQLite header, so its row must survive
    // while those of gone disappear.
    m_dir.writeFile("db/damaged.db", std::string(4096, 'x'));
    DBIndexManager::Instance().ScanDbFolder();
    std::vector<std::string> keys;
    for (const auto& [key, e] : Rows()) keys.push_back(key);
    // The map sorts by byte value: upper-case A comes before t, and damaged before kept.
    EXPECT_EQ(keys, (std::vector<std::string>{"A|kept|MultilayersTypeOrg", "t|damaged|MultilayersTypeSingle",
                                              "t|kept|MultilayersTypeSingle"}));
}

TEST_F(DBIndexTest, BadFilesAndNamesAreSkippedUntouched) {
    MakeDb("good", {"t"});
    const std::string junk = "this is not a database, but it ends in .db";
    m_dir.writeFile("db/junk.db", junk);
    MakeDb("locked", {"t"});
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(DbFile("locked").c_str(), &holder), SQLITE_OK);
    // The second connection holds an exclusive lock throughout the scan, so the file is present
    // but its tables cannot be read.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    // A stem the library would rename, and a table name it would rename.
    MakeDb("plain", {"t"});
    fs::copy_file(DbFile("plain"), m_dir.path() / "db" / "we ird.db");
    ASSERT_TRUE(FileExec(DbFile("plain"), "CREATE TABLE \"bad name\" (x);"));
    // Taken after the extra table is added, since that statement itself changes the file.
    const std::string plainBefore = travine::test::ReadFile(DbFile("plain"));

    DBIndexManager::Instance().ScanDbFolder();
    // The lock must last until the scan has returned; releasing it earlier would let the file be
    // indexed.
    sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    auto rows = Rows();
    EXPECT_EQ(travine::test::ReadFile(DbFile("junk")), junk);
    EXPECT_EQ(travine::test::ReadFile(DbFile("plain")), plainBefore);
    for (const auto& [key, e] : rows) {
        EXPECT_NE(e.Name, "junk");
        EXPECT_NE(e.Name, "locked");
        EXPECT_NE(e.baseName, "bad name");
        EXPECT_EQ(e.Name.find(' '), std::string::npos);
    }
    EXPECT_TRUE(rows.count("t|good|MultilayersTypeSingle"));
    EXPECT_TRUE(rows.count("t|plain|MultilayersTypeSingle"));
    // Once the lock is gone the file is indexed.
    DBIndexManager::Instance().ScanDbFolder();
    EXPECT_TRUE(Rows().count("t|locked|MultilayersTypeSingle"));
}

TEST_F(DBIndexTest, RowsThatDoNotReadLoadWithDefaults) {
    ASSERT_TRUE(DBIndexManager::Instance().IsOpen());
    DBIndexEntry ok;
    ok.baseName = "b";
    ok.Name = "n";
    ok.desc.AddSingle("n", "b");
    DBIndexManager::Instance().InsertEntry(ok);
    DBIndexEntry empty = ok;
    empty.baseName.clear();
    // An entry without a base name is not stored, which is why four rows are expected below rather
    // than five.
    DBIndexManager::Instance().InsertEntry(empty);
    // These rows bypass the manager so that they can hold values it would not write. In the third,
    // the Base64 and the outer JSON are valid, but the second list element is the number 7 instead
    // of a string.
    ASSERT_TRUE(FileExec(IndexFile(),
                         "INSERT INTO DBIndex VALUES ('nul', 'n', 'MultilayersTypeOrg', NULL, NULL, NULL, NULL, NULL, NULL);"
                         "INSERT INTO DBIndex VALUES ('txt', 'n', 'MultilayersTypeOrg', 'not*base64', 'yes', ' -12ab', "
                         "'x', '+3', NULL);"
                         "INSERT INTO DBIndex VALUES ('half', 'n', 'MultilayersTypeOrg', '" +
                             Base64Encode(R"({"mType": 0, "shapesDesc": ["{\"Name\": \"n\", \"tbName\": \"t\", \"layer\": 1, "
                                          R"(\"color_red\": 1, \"color_green\": 0, \"color_blue\": 0, \"state\": 0}", 7]})") +
                             "', 1, 1, 1, 1, 1);"));
    std::vector<DBIndexEntry> all;
    DBIndexManager::Instance().LoadAll(all);
    ASSERT_EQ(all.size(), 4u);
    // The pointers refer to elements of all, so that vector must not change while they are in use.
    std::map<std::string, const DBIndexEntry*> by;
    for (const auto& e : all) by[e.baseName] = &e;
    EXPECT_EQ(by["b"]->desc.mType, MultilayersTypeSingle);
    for (const char* name : {"nul", "txt", "half"}) {
        // The type column says MultilayersTypeOrg in all three rows, yet an unreadable desc gives
        // the illegal type. One bad layer discards the whole list, including the good layer before
        // it.
        EXPECT_EQ(by[name]->desc.mType, MultilayersTypeIllegal) << name;
        EXPECT_TRUE(by[name]->desc.entries.empty()) << name;
    }
    EXPECT_FALSE(by["nul"]->useWorkArea);
    EXPECT_EQ(by["nul"]->MainFieldHeight, 0);
    EXPECT_FALSE(by["txt"]->useWorkArea);
    // Text is read as its leading integer: " -12ab" gives -12, "+3" gives 3, and "x" gives 0.
    EXPECT_EQ(by["txt"]->MainFieldHeight, -12);
    EXPECT_EQ(by["txt"]->MainFieldWidth, 0);
    EXPECT_EQ(by["txt"]->MainFieldStartX, 3);
    // A rejected desc does not affect the other columns of the row.
    EXPECT_TRUE(by["half"]->useWorkArea);
}

TEST_F(DBIndexTest, UpdatesTouchOnlyTheirRowAndColumn) {
    DBIndexEntry e;
    e.baseName = "b";
    e.Name = "n";
    e.desc.AddSingle("n", "b");
    DBIndexManager::Instance().InsertEntry(e);
    auto& index = DBIndexManager::Instance();
    // The desc column is refused here; it can only be replaced through UpdateDesc.
    index.UpdateFields("n", "b", MultilayersTypeSingle, "desc", 1);
    // The column argument must be a plain column name. Pasted into the statement as it stands,
    // this one would set the height to 0.
    index.UpdateFields("n", "b", MultilayersTypeSingle, "MainFieldHeight = 0, desc", 1);
    index.UpdateFields("n", "b", MultilayersTypeOrg, "MainFieldWidth", 1);  // no such row
    // An empty project or base name matches nothing; it does not act as a wildcard.
    index.UpdateFields("", "b", MultilayersTypeSingle, "MainFieldWidth", 2);
    index.UpdateFields("n", "", MultilayersTypeSingle, "MainFieldWidth", 2);
    MultilayersDesc other;
    other.AddSingle("x", "y");
    index.UpdateDesc("", "b", other);
    std::vector<DBIndexEntry> all;
    index.LoadAll(all);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].MainFieldHeight, 100000000);
    EXPECT_EQ(all[0].MainFieldWidth, 100000000);
    EXPECT_EQ(all[0].desc.GetSingleDesc().tbName, "b");
    EXPECT_EQ(FileScalar(IndexFile(), "SELECT typeof(desc) FROM DBIndex;"), "text");
}

TEST_F(DBIndexTest, IndexThatCannotOpenIsRetried) {
    // A regular file where the db folder must be: nothing can be opened below it.
    fs::path blocked = travine::test::MakeUnwritablePath(m_dir, "prog");
    SetProgramDirectoryForTesting(blocked.string());
    // Drops the connection to the earlier index, so the next access has to open one under the
    // blocked path.
    DBIndexManager::Instance().ReopenForTesting();
    EXPECT_FALSE(DBIndexManager::Instance().IsOpen());
    // Starts with two entries to show that LoadAll empties its output even when the index cannot
    // be opened.
    std::vector<DBIndexEntry> all(2);
    DBIndexManager::Instance().LoadAll(all);
    EXPECT_TRUE(all.empty());
    DBIndexManager::Instance().ScanDbFolder();  // logs, does not throw

    SetProgramDirectoryForTesting(m_dir.path().string());
    // There is no ReopenForTesting before this call: IsOpen itself tries again after the earlier
    // failure.
    EXPECT_TRUE(DBIndexManager::Instance().IsOpen());
}

// A database whose new layer list makes the index grow past what the disk takes: the index keeps
// its old row, whole, and says why; with room it takes the new list.
TEST_F(DBIndexTest, ANewLayerListIsAllOrNothingOnAFullDisk) {
    {
        // One write of the file for all its tables.
        std::vector<std::unique_ptr<ZRGeomSegShapes>> sets;
        // All 250 objects stay alive together, so the single save through the first one writes
        // every table. Numbers 0 to 249 stay within the accepted layer range.
        for (int layer = 0; layer < 250; ++layer)
            sets.push_back(std::make_unique<ZRGeomSegShapes>("big", "Orig_Layer_" + std::to_string(layer)));
        ASSERT_TRUE(sets.front()->SaveMemoryDb());
    }
    auto layersInIndex = [&] {
        std::vector<LayerDesc> layers;
        // A missing row yields a default entry and so a count of 0, which matches neither the old
        // nor the new state.
        Rows()["Orig|big|MultilayersTypeOrg"].desc.GetLayerDescs(layers);
        return layers.size();
    };
    travine::test::FullDiskCase c;
    c.name = "project index";
    c.files = {IndexFile()};
    c.oldBytes = false;
    c.prepare = [&] {
        // The connection is dropped before its file is deleted, so the insert below creates a
        // fresh index.
        DBIndexManager::Instance().ReopenForTesting();
        fs::remove(IndexFile());
        DBIndexEntry old;
        old.baseName = "Orig";
        old.Name = "big";
        // The old row lists one layer against 250 in the database, so any count in between would
        // reveal a partly written list.
        old.desc.AddLayer(0, "big", "Orig_Layer_0");
        DBIndexManager::Instance().InsertEntry(old);
        // Reopening makes the save start on a new connection instead of the one that wrote the old
        // row.
        DBIndexManager::Instance().ReopenForTesting();
    };
    c.save = [] {
        std::string why;
        const bool ok = DBIndexManager::Instance().ReindexDatabase("big", &why);
        // Success requires both a true result and an empty reason.
        return ok && why.empty();
    };
    c.expectOld = [&] { EXPECT_EQ(layersInIndex(), 1u); };
    c.expectNew = [&] { EXPECT_EQ(layersInIndex(), 250u); };
    travine::test::ExpectSafeOnFullDisk(c);
    // Later tests share this manager, so it must not keep the connection used by the last run.
    DBIndexManager::Instance().ReopenForTesting();
}

}  // namespace
