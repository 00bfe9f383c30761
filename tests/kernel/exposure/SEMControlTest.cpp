// SEM control on a real exposure database, a real scan-field adjustment and real old settings
// files under a temporary program folder.
#include "exposure/ExposureControl.h"
#include "exposure/PGNetwork.h"
#include "exposure/SEMControl.h"
#include "exposure/ScanFieldAdjust.h"
#include "foundation/SystemConfig.h"

#include "kernel/exposure_db/ExposureDbFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <tuple>

using namespace Travine;

namespace {

// Counts notifications, so that a refused call can be shown to have told nobody.
struct CountingSEMListener : ITravineSEMUIEvent {
    std::atomic<int> updates{0};
    void UpdateSEMParamEvent() override { ++updates; }
};

struct CountingExposureListener : ITravineExposureUIEvent {
    std::atomic<int> paramUpdates{0};
    void ExposureUIParamUpdateEvent() override { ++paramUpdates; }
};

using Combo = std::tuple<int32_t, int32_t, int32_t>;  // magnification, main, sub

// Puts the SEM control on top of a real configuration, link, field adjustment and exposure
// control. No test opens the link. Combinations are held in nanometres, while the field adjustment
// reports micrometres, so 200000 in a Combo shows up as 200.0 in FieldSize.
class SEMControlTest : public travine::test::ExposureDbTest {
protected:
    void SetUp() override
    {
        ExposureDbTest::SetUp();
        exposure.SetExposureUIEvent(exposureEvents);
        sem.SetSEMUIEvent(semEvents);
    }

    // Reads the list the control holds in memory; TableCombos reads the rows from the database
    // again, so the two together show whether memory and table agree.
    std::vector<Combo> Combos() const
    {
        std::vector<Combo> out;
        for (const SEMItem& item : sem.GetSEMInfo().m_SEMItemArray) {
            // The single size of an item has to mirror its sub field size, whatever the main field
            // size is.
            EXPECT_EQ(item.WriteFieldSize, item.SubWriteFieldSize);
            out.emplace_back(item.Magnification, item.MainWriteFieldSize, item.SubWriteFieldSize);
        }
        return out;
    }
    std::vector<Combo> TableCombos() const
    {
        std::vector<Combo> out;
        for (const CSemFieldComboTable& row : CSemFieldComboDao().SelectAll())
            out.emplace_back(int32_t(row.m_iMagnification), int32_t(row.m_iMainWriteFieldSize),
                             int32_t(row.m_iSubWriteFieldSize));
        return out;
    }
    int Current() const { return sem.GetSEMInfo().m_iCursorNumber; }
    float FieldSize(bool mainField) { return adjust.GetScanFieldAdjustInfo().GetFieldAdjustParam(mainField).WriteFieldSize; }
    void ResetCounts()
    {
        semEvents->updates = 0;
        exposureEvents->paramUpdates = 0;
    }
    void WriteSystemFile(const std::string& name, const std::string& text) { m_dir.writeFile("System/" + name, text); }

    // Each object takes pointers to those declared before it, so this order matters: it is the
    // order of construction, and destruction runs in reverse.
    CSystemConfig config;
    CPGNetwork link;
    CScanFieldAdjust adjust{&config, &link};
    CExposureControl exposure{&config, &link, &adjust};
    CSEMControl sem{&config, &link, &adjust, &exposure};
    std::shared_ptr<CountingSEMListener> semEvents = std::make_shared<CountingSEMListener>();
    std::shared_ptr<CountingExposureListener> exposureEvents = std::make_shared<CountingExposureListener>();
};

TEST_F(SEMControlTest, EmptyTableWithoutOldFilesGetsTheDefaultCombination)
{
    ASSERT_TRUE(sem.LoadSEMSetting());
    EXPECT_EQ(Combos(), (std::vector<Combo>{{20, 200000, 10000}}));
    EXPECT_EQ(Current(), 0);
    // A positive id shows that the default was stored as a row; entries merely read from an old
    // file carry -1.
    EXPECT_GT(sem.GetSEMInfo().m_SEMItemArray[0].id, 0);
    EXPECT_EQ(CSemFieldComboDao().SelectAll().at(0).m_iIsCurrent, 1);
    EXPECT_FLOAT_EQ(FieldSize(true), 200.0f);
    EXPECT_FLOAT_EQ(FieldSize(false), 10.0f);
    EXPECT_DOUBLE_EQ(exposure.GetExposureControlInfo().GetExposureControlInfo().WriteFieldSize, 10.0);
    EXPECT_DOUBLE_EQ(exposure.GetExposureControlInfo().GetMainExposureControlInfo().WriteFieldSize, 200.0);
    // Making a combination current costs two parameter updates; the later tests count on two for
    // each switch.
    EXPECT_EQ(exposureEvents->paramUpdates, 2);
    // The missing older files are no fault: an info line each, no error.
    const std::string log = LogText();
    const size_t miss = log.find("CSEMControl::ReadLegacySEMSetting Open File Failed! FilePath:");
    ASSERT_NE(miss, std::string::npos);
    // Finds the start of the log line holding the message, or 0 when it is the first line, so that
    // the level is looked up in that same line only.
    const size_t lineStart = log.rfind('\n', miss) == std::string::npos ? 0 : log.rfind('\n', miss);
    EXPECT_NE(log.substr(lineStart, miss - lineStart).find("[Info]"), std::string::npos);
    EXPECT_EQ(log.find("[Error]"), std::string::npos) << log;

    // A second load reads the table as it is.
    ASSERT_TRUE(sem.LoadSEMSetting());
    // The default is stored only when the table is empty, so loading again must not add a second
    // row.
    EXPECT_EQ(TableCombos().size(), 1u);
}

TEST_F(SEMControlTest, OldSettingsFilesArePairedIntoCombinations)
{
    WriteSystemFile("SEM_MAIN.ini", "[SEM]\r\nCursorNumber=1\r\nMag0=Mag:20,FieldSize:200\r\nMag1=Mag:50,FieldSize:80\r\n");
    WriteSystemFile("SEM_SUB.ini", "Mag0=Mag:50,FieldSize:8\n");
    ASSERT_TRUE(sem.LoadSEMSetting());
    // Entries are paired by position, not by magnification: main entry 0 (20, 200 um) takes the 8
    // um of sub entry 0 although that one says 50. Main entry 1 has no partner, so its own 80 um
    // serves as the sub field size too.
    EXPECT_EQ(Combos(), (std::vector<Combo>{{20, 200000, 8000}, {50, 80000, 80000}}));
    // The cursor comes from the main file, as the sub file has none.
    EXPECT_EQ(Current(), 1);
    EXPECT_FLOAT_EQ(FieldSize(true), 80.0f);
    EXPECT_FLOAT_EQ(FieldSize(false), 80.0f);
}

TEST_F(SEMControlTest, OldSettingsFileReaderHandlesJunkAndLocale)
{
    // German number format uses a decimal comma. A reader that followed the locale would stop at
    // the point in 80.5 and give 80000 instead of 80500.
    travine::test::LocaleGuard locale("de_DE.UTF-8");
    ASSERT_TRUE(locale.ok()) << "de_DE.UTF-8 is not installed";
    using Entry = std::pair<int32_t, int32_t>;  // magnification, size in nm
    // Without a cursor line the cursor is -1; one that is no number or lies beyond the list
    // becomes 0. Any line beginning with Mag and going on, even "Magic", makes an entry, with 0
    // for what can't be read. A missing magnification also leaves the size at 0, so
    // "Mag:,FieldSize:3" gives {0, 0}. The last case fails as a whole, although its first line is
    // good.
    const struct {
        const char* name;
        const char* text;
        bool ok;
        int32_t cursor;
        std::vector<Entry> entries;
    } cases[] = {
        {"decimal point", "Mag0=Mag:20,FieldSize:80.5\n", true, -1, {{20, 80500}}},
        {"junk lines ignored", "hello\n[SEM]\n\nMag0=Mag:7,FieldSize:1\n", true, -1, {{7, 1000}}},
        {"CRLF and cursor", "CursorNumber=1\r\nMag0=Mag:1,FieldSize:2\r\nMag1=Mag:3,FieldSize:4\r\n", true, 1,
         {{1, 2000}, {3, 4000}}},
        {"cursor beyond the list", "CursorNumber=7\nMag0=Mag:1,FieldSize:2\n", true, 0, {{1, 2000}}},
        {"cursor not a number", "CursorNumber=abc\nMag0=Mag:1,FieldSize:2\n", true, 0, {{1, 2000}}},
        {"missing numbers stay 0", "Mag0=Mag:,FieldSize:3\nMagic\nMag1=Mag:9\n", true, -1, {{0, 0}, {0, 0}, {9, 0}}},
        {"huge numbers give 0", "Mag0=Mag:99999999999,FieldSize:1e30\nMag1=Mag:5,FieldSize:-3\n", true, -1,
         {{0, 0}, {5, 0}}},
        {"line ends before the first number", "Mag0=Mag:1,FieldSize:2\nMag\n", false, -1, {}},
    };
    for (const auto& c : cases) {
        WriteSystemFile("SEM_SUB.ini", c.text);
        // Starts at a value no case expects, so a cursor the reader left untouched would be
        // noticed.
        int32_t cursor = 42;
        std::vector<SEMItem> items;
        ASSERT_EQ(sem.ReadLegacySEMSetting(false, cursor, items), c.ok) << c.name;
        if (!c.ok)
            continue;
        EXPECT_EQ(cursor, c.cursor) << c.name;
        std::vector<Entry> got;
        for (const SEMItem& item : items) {
            EXPECT_EQ(item.id, -1);
            // An old file has one size per entry, so the reader copies it to both the main and the
            // sub field size.
            EXPECT_EQ(item.MainWriteFieldSize, item.WriteFieldSize);
            EXPECT_EQ(item.SubWriteFieldSize, item.WriteFieldSize);
            got.emplace_back(item.Magnification, item.WriteFieldSize);
        }
        EXPECT_EQ(got, c.entries) << c.name;
    }
    EXPECT_NE(LogText().find("CSEMControl::ReadLegacySEMSetting Read 'Mag' Failed!"), std::string::npos);
    EXPECT_NE(LogText().find("CSEMControl::ReadLegacySEMSetting Magnification Out Of Range!"), std::string::npos);
}

TEST_F(SEMControlTest, MigrationStoresNoCombinationWithAZeroValue)
{
    WriteSystemFile("SEM_MAIN.ini", "Mag0=Mag:0,FieldSize:100\nMag1=Mag:30,FieldSize:-5\nMag2=Mag:40,FieldSize:50\n");
    ASSERT_TRUE(sem.LoadSEMSetting());
    // Entry 0 has magnification 0 and entry 1 a negative size, which the reader turns into 0, so
    // only entry 2 is stored. With no sub file its 50 um is used for both fields.
    EXPECT_EQ(TableCombos(), (std::vector<Combo>{{40, 50000, 50000}}));
    EXPECT_EQ(Current(), 0);
    EXPECT_NE(LogText().find("CSEMControl::MigrateLegacySEMSetting Invalid Entry Skipped!"), std::string::npos);
}

TEST_F(SEMControlTest, AddEditDeleteAndSelectCombinations)
{
    ASSERT_TRUE(sem.LoadSEMSetting());  // (20, 200000, 10000)
    ResetCounts();

    // Adding to a table that is not empty keeps the current combination.
    ASSERT_TRUE(sem.AddCombination(100000, 5000, 40));
    // The arguments are main size, sub size, magnification, while a Combo starts with the
    // magnification. The new row goes to the end and index 0 stays current, so the list listener
    // hears of it but no field parameters change.
    EXPECT_EQ(Combos(), (std::vector<Combo>{{20, 200000, 10000}, {40, 100000, 5000}}));
    EXPECT_EQ(Current(), 0);
    EXPECT_EQ(semEvents->updates, 1);
    EXPECT_EQ(exposureEvents->paramUpdates, 0);

    // Refusals change nothing and tell nobody.
    ResetCounts();
    // Covers an exact duplicate, a zero, negative values and indexes just outside the two rows,
    // which are 0 and 1.
    EXPECT_FALSE(sem.AddCombination(100000, 5000, 40));
    EXPECT_FALSE(sem.AddCombination(0, 5000, 40));
    EXPECT_FALSE(sem.AddCombination(100000, -5000, 40));
    EXPECT_FALSE(sem.AddCombination(100000, 5000, -40));
    EXPECT_FALSE(sem.SetCurrentCombination(2));
    EXPECT_FALSE(sem.SetCurrentCombination(-1));
    EXPECT_FALSE(sem.EditCurrentCombination(100000, 5000, 40));  // the other row's values
    EXPECT_FALSE(sem.EditCurrentCombination(-1, 5000, 40));
    EXPECT_FALSE(sem.DeleteCombination(2));
    EXPECT_EQ(semEvents->updates, 0);
    EXPECT_EQ(exposureEvents->paramUpdates, 0);
    EXPECT_EQ(TableCombos().size(), 2u);

    ASSERT_TRUE(sem.SetCurrentCombination(1));
    EXPECT_EQ(Current(), 1);
    EXPECT_FLOAT_EQ(FieldSize(true), 100.0f);
    EXPECT_FLOAT_EQ(FieldSize(false), 5.0f);
    EXPECT_EQ(semEvents->updates, 1);
    EXPECT_EQ(exposureEvents->paramUpdates, 2);

    // Editing to its own values succeeds; to new ones rewrites the row in place.
    ResetCounts();
    // The duplicate check has to leave out the row being edited, or saving unchanged values would
    // be refused like the other row's values above.
    ASSERT_TRUE(sem.EditCurrentCombination(100000, 5000, 40));
    const int64_t id = sem.GetSEMInfo().m_SEMItemArray[1].id;
    ASSERT_TRUE(sem.EditCurrentCombination(150000, 6000, 45));
    EXPECT_EQ(Combos(), (std::vector<Combo>{{20, 200000, 10000}, {45, 150000, 6000}}));
    // The id stays the same, so the row was updated and not deleted and inserted again.
    EXPECT_EQ(sem.GetSEMInfo().m_SEMItemArray[1].id, id);
    EXPECT_EQ(Current(), 1);
    EXPECT_FLOAT_EQ(FieldSize(false), 6.0f);
    // Saving unchanged values notifies as well: two edits give 2 list updates and 2 x 2 = 4
    // parameter updates.
    EXPECT_EQ(semEvents->updates, 2);
    EXPECT_EQ(exposureEvents->paramUpdates, 4);

    // Deleting the current one makes the first current (it was the last index).
    ResetCounts();
    ASSERT_TRUE(sem.DeleteCombination(1));
    EXPECT_EQ(Combos(), (std::vector<Combo>{{20, 200000, 10000}}));
    EXPECT_EQ(Current(), 0);
    // The current mark has to move in the table too, or the next load would not find a current
    // row.
    EXPECT_EQ(CSemFieldComboDao().SelectAll().at(0).m_iIsCurrent, 1);
    EXPECT_FLOAT_EQ(FieldSize(true), 200.0f);
    EXPECT_FLOAT_EQ(FieldSize(false), 10.0f);
    EXPECT_EQ(semEvents->updates, 1);
    EXPECT_EQ(exposureEvents->paramUpdates, 2);

    ResetCounts();
    EXPECT_FALSE(sem.DeleteCombination(0));  // the last combination stays
    ASSERT_TRUE(sem.AddCombination(1000, 100, 90));
    ASSERT_TRUE(sem.DeleteCombination(1));  // not the current one: field sizes untouched
    EXPECT_EQ(Combos(), (std::vector<Combo>{{20, 200000, 10000}}));
    // One update for the add and one for the delete; the refused delete before them adds none.
    EXPECT_EQ(semEvents->updates, 2);
    EXPECT_EQ(exposureEvents->paramUpdates, 0);
}

TEST_F(SEMControlTest, ApplySEMInfoSelectsOrAddsTheFilesCombination)
{
    ASSERT_TRUE(sem.LoadSEMSetting());
    ResetCounts();

    // Only the single size is set, as in data without separate main and sub sizes, so 8000 has to
    // serve for both fields. No row matches (30, 8000, 8000), so one is added and made current.
    SEMItem fromFile;
    fromFile.id = 77;  // not used
    fromFile.WriteFieldSize = 8000;
    fromFile.Magnification = 30;
    sem.ApplySEMInfo(fromFile);
    EXPECT_EQ(Combos(), (std::vector<Combo>{{20, 200000, 10000}, {30, 8000, 8000}}));
    EXPECT_EQ(Current(), 1);
    EXPECT_FLOAT_EQ(FieldSize(true), 8.0f);
    EXPECT_FLOAT_EQ(FieldSize(false), 8.0f);
    EXPECT_EQ(semEvents->updates, 1);
    EXPECT_EQ(exposureEvents->paramUpdates, 2);

    SEMItem existing;
    existing.MainWriteFieldSize = 200000;
    existing.SubWriteFieldSize = 10000;
    // With main and sub sizes given, the single size must be ignored. If the 1 were used, the item
    // would not match row 0 and a third row would appear.
    existing.WriteFieldSize = 1;
    existing.Magnification = 20;
    sem.ApplySEMInfo(existing);
    EXPECT_EQ(TableCombos().size(), 2u);
    EXPECT_EQ(Current(), 0);
    EXPECT_FLOAT_EQ(FieldSize(false), 10.0f);

    ResetCounts();
    // Magnification 0, no size at all, a negative size, and a negative size beside a positive one:
    // each has to be dropped before it reaches the table or a listener.
    for (SEMItem bad : {SEMItem{-1, 8000, 0, 0, 0}, SEMItem{-1, 0, 0, 0, 30}, SEMItem{-1, -8000, 0, 0, 30},
                        SEMItem{-1, 0, 100000, -4, 30}}) {
        sem.ApplySEMInfo(bad);
    }
    EXPECT_EQ(TableCombos().size(), 2u);
    EXPECT_EQ(semEvents->updates, 0);
    EXPECT_EQ(exposureEvents->paramUpdates, 0);
}

TEST_F(SEMControlTest, AlignmentUpdateWithoutCombinationsChangesNothing)
{
    // LoadSEMSetting is left out on purpose, so the list is empty and there is no current item to
    // take sizes from. The call then only logs, and the adjustment keeps its starting sizes of
    // 1000 and 100 um.
    sem.UpdateAlignmentParam(true);
    sem.UpdateAlignmentParam(false);
    EXPECT_FLOAT_EQ(FieldSize(true), 1000.0f);
    EXPECT_FLOAT_EQ(FieldSize(false), 100.0f);
    EXPECT_EQ(exposureEvents->paramUpdates, 0);
    EXPECT_NE(LogText().find("CSEMControl::UpdateAlignmentParam SEMItemMap Is Empty!"), std::string::npos);
}

}  // namespace
