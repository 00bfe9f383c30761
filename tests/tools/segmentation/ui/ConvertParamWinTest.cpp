// The cut parameter dialogs on a real three-layer project (layers 1, 3 and 200 of base Orig in
// db1, indexed by a folder scan): widgets driven by QTest, boxes and the advanced dialog's
// modal run answered through the prompt service.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTest>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>

#include "ConvertParamWin.h"
#include "GeomSegCommon.h"
#include "PromptService.h"
#include "SegToolFixture.h"
#include "SegUiTestApp.h"
#include "ZRGeomSegShapes.h"

namespace {

// Finds a child widget by its object name. A wrong name is reported but null is still returned,
// because the fatal checks of gtest need a function without a result; most callers use the pointer
// at once, so the names must match the dialog.
template <typename T>
T* W(QWidget* dialog, const char* name) {
    T* w = dialog->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

// Prepares a project on disk, indexes it and answers the prompts a dialog raises, so each test
// only opens the dialog, fills it and reads the jobs. The helpers work on the dialog's widgets by
// name, the way a user would reach them.
class ConvertParamWinTest : public SegToolFixture {
protected:
    void SetUp() override {
        SegToolFixture::SetUp();
        // Qt needs its application object before the first widget is made.
        EnsureSegUiApp();
        // The cut step is a setting shared by the whole process and confirming a dialog overwrites
        // it, so its value is kept here and put back in TearDown.
        m_cutStep = ZRGeomSegSettings::GetCutStep();
        PromptService::instance().clearRecord();
        // A prompt that no handler takes fails the test with its text, so an unexpected box cannot
        // pass unnoticed.
        PromptService::instance().setUnansweredHook(
            [](const PromptRequest& r) { ADD_FAILURE() << "unanswered prompt: " << r.text.toStdString(); });
        // The ring is closed by repeating its first corner. A failed check leaves only this
        // lambda, not SetUp.
        auto box = [](const char* table, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
            // Each table goes into the same database file and is saved at once, because the folder
            // scan below builds the index from the files.
            ZRGeomSegShapes set("db1", table);
            ASSERT_GT(set.AddPolygon({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}}, 1, ""), 0);
            ASSERT_TRUE(set.SaveMemoryDb());
        };
        // The three boxes are chosen so that the extents can be told apart: layers 1 and 3
        // together span 0 to 20 in x and -5 to 10 in y, and the box of layer 200 lies inside that
        // of layer 1.
        box("Orig_Layer_1", 0, 0, 10, 10);
        box("Orig_Layer_3", 5, -5, 20, 8);
        box("Orig_Layer_200", 2, 2, 4, 4);
        DBIndexManager::Instance().ScanDbFolder();
        ASSERT_TRUE(LoadEntry(m_entry));
        // Message boxes are noted as "title|text" and answered with Ok, so a test can compare the
        // exact warnings. A modal dialog is passed to the test's own function if there is one;
        // anything else gets the default answer.
        m_handler = std::make_unique<ScopedPromptHandler>([this](const PromptRequest& r) {
            if (r.kind == PromptKind::Message) {
                m_messages.push_back(r.title + "|" + r.text);
                return PromptAnswer::Button(QMessageBox::Ok);
            }
            if (r.kind == PromptKind::Dialog && m_onDialog) return m_onDialog(r.dialog);
            return PromptAnswer();
        });
    }
    void TearDown() override {
        // The handler refers to this fixture's members and goes first, before the service is reset
        // and the folder is removed.
        m_handler.reset();
        ZRGeomSegSettings::SetCutStep(m_cutStep);
        PromptService::instance().setUnansweredHook({});
        PromptService::instance().clearRecord();
        SegToolFixture::TearDown();
    }
    // Returns a copy of the index row. A test that changes the index has to load the entry again
    // to see the change.
    static bool LoadEntry(DBIndexEntry& out) {
        std::vector<DBIndexEntry> rows;
        DBIndexManager::Instance().LoadAll(rows);
        for (const DBIndexEntry& e : rows)
            if (e.baseName == "Orig" && e.Name == "db1") {
                out = e;
                return true;
            }
        return false;
    }
    std::unique_ptr<ConvertParamWin> Open(const DBIndexEntry& entry) {
        auto dlg = std::make_unique<ConvertParamWin>("Orig", "db1", entry);
        dlg->show();
        return dlg;
    }
    // A click on a disabled button does nothing in Qt, so the state is checked first; otherwise a
    // test would go on as if the button had worked.
    static void Click(QWidget* dialog, const char* button) {
        QPushButton* b = W<QPushButton>(dialog, button);
        ASSERT_TRUE(b && b->isEnabled()) << button;
        QTest::mouseClick(b, Qt::LeftButton);
    }
    // Goes through the box, so the value is rounded to the box's decimals and held in its range,
    // as typed input would be.
    static void Set(QWidget* dialog, const char* field, double value) { W<QDoubleSpinBox>(dialog, field)->setValue(value); }
    static void SetCount(QWidget* dialog, const char* field, int value) { W<QSpinBox>(dialog, field)->setValue(value); }
    static QStandardItemModel* Model(QWidget* dialog) {
        return qobject_cast<QStandardItemModel*>(W<QListView>(dialog, "layers")->model());
    }
    static void SetChecked(QWidget* dialog, int row, bool checked) {
        Model(dialog)->item(row)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    }
    static double Value(QWidget* dialog, const char* field) { return W<QDoubleSpinBox>(dialog, field)->value(); }
    void Region(QWidget* dialog, double height, double width, double x, double y) {
        Set(dialog, "MainFieldHeight", height);
        Set(dialog, "MainFieldWidth", width);
        Set(dialog, "MainFieldStartX", x);
        Set(dialog, "MainFieldStartY", y);
    }

    DBIndexEntry m_entry;
    uint64_t m_cutStep = 0;
    QStringList m_messages;
    std::function<PromptAnswer(QDialog*)> m_onDialog;
    std::unique_ptr<ScopedPromptHandler> m_handler;
};

TEST_F(ConvertParamWinTest, StartsWithEveryLayerCheckedAndTheFormsStates) {
    // Set before the dialog is made, since the step box takes its start value from the setting.
    ZRGeomSegSettings::SetCutStep(2500);
    auto dlg = Open(m_entry);
    EXPECT_EQ(dlg->windowTitle(), "切割参数");
    EXPECT_EQ(dlg->size(), QSize(737, 385));
    QStandardItemModel* model = Model(dlg.get());
    ASSERT_EQ(model->rowCount(), 3);
    const char* texts[] = {"Layer_1", "Layer_3", "Layer_200"};
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(model->item(row)->text(), texts[row]);
        EXPECT_TRUE(model->item(row)->isCheckable());
        EXPECT_EQ(model->item(row)->checkState(), Qt::Checked);
    }
    EXPECT_EQ(dlg->checkedLayerTexts(), QStringList({"Layer_1", "Layer_3", "Layer_200"}));
    EXPECT_EQ(Value(dlg.get(), "DefaultDelta"), 2500.0);
    EXPECT_FALSE(W<QPushButton>(dlg.get(), "resetWorkArea")->isEnabled());
    EXPECT_TRUE(W<QPushButton>(dlg.get(), "resetMinbox")->isEnabled());

    // The two input modes.
    const char* counts[] = {"m_iMainFieldCountX", "m_iMainFieldCountY", "m_iSubFieldCountX", "m_iSubFieldCountY"};
    for (const char* c : counts) EXPECT_FALSE(W<QSpinBox>(dlg.get(), c)->isEnabled()) << c;
    QTest::mouseClick(W<QCheckBox>(dlg.get(), "useMultiMainField"), Qt::LeftButton);
    ASSERT_TRUE(W<QCheckBox>(dlg.get(), "useMultiMainField")->isChecked());
    for (const char* c : counts) EXPECT_TRUE(W<QSpinBox>(dlg.get(), c)->isEnabled()) << c;
    // In this mode the sub-field size follows from the region and the counts, so its two boxes are
    // locked while the counts open.
    EXPECT_FALSE(W<QDoubleSpinBox>(dlg.get(), "SubFieldHeight")->isEnabled());
    EXPECT_FALSE(W<QDoubleSpinBox>(dlg.get(), "SubFieldWidth")->isEnabled());

    // Ranges: counts fit the record's 16 bits, lengths a signed 64-bit integer, the step is at least 1.
    for (const char* c : counts) EXPECT_EQ(W<QSpinBox>(dlg.get(), c)->maximum(), 32767) << c;
    const char* lengths[] = {"MainFieldStartX", "MainFieldStartY", "MainFieldHeight", "MainFieldWidth",
                             "SubFieldHeight", "SubFieldWidth", "DefaultDelta"};
    for (const char* f : lengths) {
        QDoubleSpinBox* s = W<QDoubleSpinBox>(dlg.get(), f);
        // As a double this literal is 2 to the power of 63, one more than the largest signed
        // 64-bit integer. The maximum must stay strictly below it, or converting the box's value
        // to an integer would be undefined.
        EXPECT_LT(s->maximum(), 9.223372036854775807e18) << f;
        EXPECT_GT(s->minimum(), -9.223372036854775807e18) << f;
    }
    EXPECT_EQ(W<QDoubleSpinBox>(dlg.get(), "DefaultDelta")->minimum(), 1.0);
}

TEST_F(ConvertParamWinTest, ResetToWorkAreaCopiesTheEntrysFourValues) {
    DBIndexManager& index = DBIndexManager::Instance();
    // The four numbers are height, width, start x and start y. They differ from one another so
    // that a swapped pair would show.
    index.SaveWorkArea("db1", "Orig", m_entry.desc.mType, 5000, 7000, -300, 400);
    // The work area counts only with this flag set. Without it the reset button stays disabled, as
    // the test of the start state shows.
    index.UpdateFields("db1", "Orig", m_entry.desc.mType, "useWorkArea", 1);
    ASSERT_TRUE(LoadEntry(m_entry));
    auto dlg = Open(m_entry);
    Click(dlg.get(), "resetWorkArea");
    EXPECT_EQ(Value(dlg.get(), "MainFieldHeight"), 5000.0);
    EXPECT_EQ(Value(dlg.get(), "MainFieldWidth"), 7000.0);
    EXPECT_EQ(Value(dlg.get(), "MainFieldStartX"), -300.0);
    EXPECT_EQ(Value(dlg.get(), "MainFieldStartY"), 400.0);
}

TEST_F(ConvertParamWinTest, SingleMainFieldGivesOneJobPerCheckedLayer) {
    auto dlg = Open(m_entry);
    // The start boxes round to whole units when set, so 1.9 becomes 2 and -1.9 becomes -2. Cutting
    // off the fraction would give 1 and -1.
    Region(dlg.get(), 100000000, 100000000, 1.9, -1.9);
    Set(dlg.get(), "SubFieldHeight", 1000000);
    Set(dlg.get(), "SubFieldWidth", 1000000);
    Click(dlg.get(), "ok");
    EXPECT_TRUE(m_messages.isEmpty()) << m_messages.join(";").toStdString();
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), QDialog::Accepted);

    const ZRGeomSegConvertOptions& o = dlg->currentOptions();
    EXPECT_EQ(o.mainFieldCountX, 1);
    EXPECT_EQ(o.mainFieldCountY, 1);
    // With a single main field the counts are derived from the sizes: 100000000 / 1000000 = 100 in
    // each direction.
    EXPECT_EQ(o.subFieldCountX, 100);
    EXPECT_EQ(o.subFieldCountY, 100);
    EXPECT_EQ(o.fieldOriginX, 2);  // the boxes hold whole PM
    EXPECT_EQ(o.fieldOriginY, -2);

    // The list starts with one job to show that new jobs are added behind it and nothing is
    // cleared: 1 + 3 = 4, and the new ones begin at index 1.
    std::vector<ConvertJob> jobs(1);  // appended to
    ASSERT_TRUE(dlg->buildConvertJobs(jobs));
    ASSERT_EQ(jobs.size(), 4u);
    const int64_t layers[] = {1, 3, 200};
    for (size_t i = 0; i < 3; ++i) {
        const ConvertJob& j = jobs[i + 1];
        EXPECT_EQ(j.options.layerId, layers[i]);
        EXPECT_EQ(j.sourceTable, "Orig_Layer_" + std::to_string(layers[i]));
        EXPECT_EQ(j.resultTable, "Cut_OrigLLayer" + std::to_string(layers[i]));
        EXPECT_EQ(j.mainRow, 0);
        EXPECT_EQ(j.mainCol, 0);
        EXPECT_EQ(j.baseName, "Orig");
        EXPECT_EQ(j.databaseName, "db1");
        EXPECT_EQ(j.options.mainFieldHeight, 100000000);
        EXPECT_EQ(j.options.subFieldWidth, 1000000);
        EXPECT_FALSE(j.options.reverseTone);
    }
}

TEST_F(ConvertParamWinTest, SeveralMainFieldsGiveOneJobPerFieldColumnByColumn) {
    auto dlg = Open(m_entry);
    QTest::mouseClick(W<QCheckBox>(dlg.get(), "useMultiMainField"), Qt::LeftButton);
    // The region is the whole area, shared out among the main fields: a height of 100000000 in 2
    // rows gives 50000000 each, a width of 200000000 in 2 columns gives 100000000 each.
    Region(dlg.get(), 100000000, 200000000, 0, 0);
    SetCount(dlg.get(), "m_iMainFieldCountX", 2);
    SetCount(dlg.get(), "m_iMainFieldCountY", 2);
    // The sub-field counts too cover the whole region and not one main field: 200000000 / 200 and
    // 100000000 / 100 both give 1000000, so each main field holds 100 x 50 sub-fields.
    SetCount(dlg.get(), "m_iSubFieldCountX", 200);
    SetCount(dlg.get(), "m_iSubFieldCountY", 100);
    SetChecked(dlg.get(), 1, false);  // Layer_3
    Click(dlg.get(), "ok");
    EXPECT_TRUE(m_messages.isEmpty()) << m_messages.join(";").toStdString();
    EXPECT_EQ(dlg->currentOptions().subFieldHeight, 1000000);
    EXPECT_EQ(dlg->currentOptions().subFieldWidth, 1000000);

    std::vector<ConvertJob> jobs;
    ASSERT_TRUE(dlg->buildConvertJobs(jobs));
    ASSERT_EQ(jobs.size(), 8u);
    struct Field { int r, c; int64_t x, y; };
    // The row changes fastest, so the order is R0C0, R1C0, R0C1, R1C1. A field's origin is the
    // region's start plus column times width and row times height; R1C1 starts at (100000000,
    // 50000000).
    const Field fields[] = {{0, 0, 0, 0}, {1, 0, 0, 50000000}, {0, 1, 100000000, 0}, {1, 1, 100000000, 50000000}};
    const int64_t layers[] = {1, 200};
    for (int l = 0; l < 2; ++l)
        for (int f = 0; f < 4; ++f) {
            // All fields of one layer come before the next layer, so layer l and field f sit at l
            // * 4 + f.
            const ConvertJob& j = jobs[l * 4 + f];
            const std::string n = std::to_string(layers[l]);
            EXPECT_EQ(j.sourceTable, "Orig_Layer_" + n);
            EXPECT_EQ(j.resultTable, "OrigL" + n + "R" + std::to_string(fields[f].r) + "C" + std::to_string(fields[f].c));
            EXPECT_EQ(j.mainRow, fields[f].r);
            EXPECT_EQ(j.mainCol, fields[f].c);
            EXPECT_EQ(j.options.layerId, layers[l]);
            EXPECT_EQ(j.options.mainFieldHeight, 50000000);
            EXPECT_EQ(j.options.mainFieldWidth, 100000000);
            EXPECT_EQ(j.options.fieldOriginX, fields[f].x);
            EXPECT_EQ(j.options.fieldOriginY, fields[f].y);
            EXPECT_EQ(j.options.subFieldHeight, 1000000);
            EXPECT_EQ(j.options.subFieldWidth, 1000000);
        }
    EXPECT_EQ(jobs[1].resultTable, "OrigL1R1C0");

    // One main field in the several-fields mode names its jobs as a single field. The dialog
    // opens as it was closed: several main fields, Layer_3 not checked.
    auto one = Open(m_entry);
    EXPECT_TRUE(W<QCheckBox>(one.get(), "useMultiMainField")->isChecked());
    EXPECT_EQ(Model(one.get())->item(1)->checkState(), Qt::Unchecked);
    SetChecked(one.get(), 1, true);
    SetCount(one.get(), "m_iMainFieldCountX", 1);
    SetCount(one.get(), "m_iMainFieldCountY", 1);
    // The remembered 200 columns would halve the sub-field width over the narrower region; 100 x
    // 100 keeps the sub-fields square, which the checks ask for.
    SetCount(one.get(), "m_iSubFieldCountX", 100);
    Region(one.get(), 100000000, 100000000, 0, 0);
    Click(one.get(), "ok");
    jobs.clear();
    ASSERT_TRUE(one->buildConvertJobs(jobs));
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[2].resultTable, "Cut_OrigLLayer200");
    EXPECT_EQ(jobs[2].options.layerId, 200);
}

TEST_F(ConvertParamWinTest, ResetToMinimalBoxCoversTheCheckedLayersWithShapes) {
    auto dlg = Open(m_entry);
    SetChecked(dlg.get(), 2, false);  // Layer_200
    Click(dlg.get(), "resetMinbox");
    // Layers 1 and 3 together reach from (0, -5) to (20, 10), which gives 15 high and 20 wide with
    // the start at the lower corner.
    EXPECT_EQ(Value(dlg.get(), "MainFieldHeight"), 15.0);
    EXPECT_EQ(Value(dlg.get(), "MainFieldWidth"), 20.0);
    EXPECT_EQ(Value(dlg.get(), "MainFieldStartX"), 0.0);
    EXPECT_EQ(Value(dlg.get(), "MainFieldStartY"), -5.0);

    // A layer whose box is one point, and one after it.
    {
        ZRGeomSegShapes dot("db1", "Orig_Layer_9");
        ASSERT_GT(dot.AddPoint({30, 30}, 1, ""), 0);
        ASSERT_TRUE(dot.SaveMemoryDb());
        ZRGeomSegShapes after("db1", "Orig_Layer_11");
        ASSERT_GT(after.AddPolygon({{40, 35}, {50, 35}, {50, 45}, {40, 45}, {40, 35}}, 1, ""), 0);
        ASSERT_TRUE(after.SaveMemoryDb());
    }
    // Layer 7 has no table: opened empty and skipped, its default extent not taken.
    DBIndexEntry more = m_entry;
    // These layers are added to a copy of the entry by hand. The index is not scanned again, so
    // m_entry still has its three layers.
    more.desc.AddLayer(9, "db1", "Orig_Layer_9");
    more.desc.AddLayer(11, "db1", "Orig_Layer_11");
    more.desc.AddLayer(7, "db1", "Orig_Layer_7");
    auto dlg2 = Open(more);
    ASSERT_EQ(Model(dlg2.get())->rowCount(), 6);
    // The rows left checked are 3, 4 and 5, which are layers 9, 11 and 7 in the order they were
    // added.
    for (int row : {0, 1, 2}) SetChecked(dlg2.get(), row, false);
    // Layer_9 (30, 30, 30, 30) is the first box and is kept: Layer_11 (40, 35, 50, 45) widens it.
    Click(dlg2.get(), "resetMinbox");
    EXPECT_EQ(Value(dlg2.get(), "MainFieldHeight"), 15.0);
    EXPECT_EQ(Value(dlg2.get(), "MainFieldWidth"), 20.0);
    EXPECT_EQ(Value(dlg2.get(), "MainFieldStartX"), 30.0);
    EXPECT_EQ(Value(dlg2.get(), "MainFieldStartY"), 30.0);

    // The dot and the empty layer: the dot alone.
    SetChecked(dlg2.get(), 4, false);
    Click(dlg2.get(), "resetMinbox");
    EXPECT_EQ(Value(dlg2.get(), "MainFieldHeight"), 0.0);
    EXPECT_EQ(Value(dlg2.get(), "MainFieldWidth"), 0.0);
    EXPECT_EQ(Value(dlg2.get(), "MainFieldStartX"), 30.0);
    EXPECT_EQ(Value(dlg2.get(), "MainFieldStartY"), 30.0);

    // Only the empty layer: nothing found, the fields stay.
    Region(dlg2.get(), 123, 456, 7, 8);
    SetChecked(dlg2.get(), 3, false);
    Click(dlg2.get(), "resetMinbox");
    EXPECT_EQ(Value(dlg2.get(), "MainFieldHeight"), 123.0);
    EXPECT_EQ(Value(dlg2.get(), "MainFieldWidth"), 456.0);
    EXPECT_EQ(Value(dlg2.get(), "MainFieldStartX"), 7.0);
    EXPECT_EQ(Value(dlg2.get(), "MainFieldStartY"), 8.0);

    SetChecked(dlg2.get(), 5, false);
    EXPECT_TRUE(dlg2->checkedLayerTexts().isEmpty());
    // With no layer checked there is nothing to measure, and the button is locked until one is
    // checked again.
    EXPECT_FALSE(W<QPushButton>(dlg2.get(), "resetMinbox")->isEnabled());
}

TEST_F(ConvertParamWinTest, AdvancedDialogWritesBackOnlyWhenConfirmed) {
    auto dlg = Open(m_entry);
    bool confirm = false;
    // Runs in place of the dialog's modal loop: it fills the widgets, presses a button and hands
    // the result back to the opener. `confirm` is captured by reference, so the same function
    // cancels on the first run and confirms on the second.
    m_onDialog = [&](QDialog* adv) {
        EXPECT_EQ(adv->windowTitle(), "高级参数设置");
        EXPECT_EQ(adv->size(), QSize(426, 219));
        for (QWidget* w : adv->findChildren<QWidget*>()) {
            const bool button = qobject_cast<QPushButton*>(w) != nullptr;
            // Other children, such as the line edits inside the spin boxes, are passed over. Among
            // the rest only the buttons and the reverse tone box may be enabled.
            if (!button && qobject_cast<QCheckBox*>(w) == nullptr && qobject_cast<QDoubleSpinBox*>(w) == nullptr &&
                qobject_cast<QLabel*>(w) == nullptr)
                continue;
            EXPECT_EQ(w->isEnabled(), button || w->objectName() == "m_bReverseTone") << w->objectName().toStdString();
        }
        EXPECT_EQ(W<QDoubleSpinBox>(adv, "m_fRatio")->value(), 1.0);
        // This box is enabled and gets a real click. Disabled widgets ignore the mouse, so the
        // other fields are set directly.
        QTest::mouseClick(W<QCheckBox>(adv, "m_bReverseTone"), Qt::LeftButton);
        // The disabled fields are written back as they show.
        W<QCheckBox>(adv, "m_bShotModulation")->setChecked(true);
        W<QCheckBox>(adv, "m_bOutline")->setChecked(true);
        W<QCheckBox>(adv, "m_bDataCompression")->setChecked(true);
        W<QDoubleSpinBox>(adv, "m_dbMaxBeamArea")->setValue(1.5);
        W<QDoubleSpinBox>(adv, "m_dbMaxBeamSize")->setValue(2.5);
        W<QDoubleSpinBox>(adv, "m_dbTrapezoidBeamSize")->setValue(3.5);
        W<QDoubleSpinBox>(adv, "m_fStepPerNano")->setValue(4.5);
        W<QDoubleSpinBox>(adv, "m_fRatio")->setValue(5.5);
        QTest::mouseClick(W<QPushButton>(adv, confirm ? "ok" : "cancel"), Qt::LeftButton);
        return PromptAnswer::Result(adv->result());
    };
    Click(dlg.get(), "advance");
    {
        const ZRGeomSegConvertOptions& o = dlg->currentOptions();
        EXPECT_FALSE(o.reverseTone || o.shotModulation || o.outline || o.dataCompression);
        // Each of the four values entered was positive, so a sum of 0 shows that none of them
        // reached the record.
        EXPECT_EQ(o.maxBeamArea + o.maxBeamSize + o.trapezoidBeamSize + o.stepPerNano, 0.0);
        EXPECT_EQ(o.ratio, 1.0f);
    }

    confirm = true;
    Click(dlg.get(), "advance");
    const ZRGeomSegConvertOptions& o = dlg->currentOptions();
    EXPECT_TRUE(o.reverseTone);
    EXPECT_TRUE(o.shotModulation);
    EXPECT_TRUE(o.outline);
    EXPECT_TRUE(o.dataCompression);
    EXPECT_EQ(o.maxBeamArea, 1.5);
    EXPECT_EQ(o.maxBeamSize, 2.5);
    EXPECT_EQ(o.trapezoidBeamSize, 3.5);
    // 4.5 and 5.5 have exact float values, so they can be compared without a tolerance after the
    // narrowing from double.
    EXPECT_EQ(o.stepPerNano, 4.5f);
    EXPECT_EQ(o.ratio, 5.5f);
    // Both openings went through the prompt service, and no other prompt was raised on the way.
    ASSERT_EQ(PromptService::instance().requests().size(), 2u);

    // Cancelled afterwards: the record keeps the change, but no jobs come.
    Click(dlg.get(), "cancel");
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_TRUE(dlg->currentOptions().reverseTone);
    std::vector<ConvertJob> jobs;
    EXPECT_FALSE(dlg->buildConvertJobs(jobs));
    EXPECT_TRUE(jobs.empty());

    // Opened again it keeps the change; confirmed, the jobs carry the reverse tone.
    auto again = Open(m_entry);
    EXPECT_TRUE(again->currentOptions().reverseTone);
    // The new function changes nothing in the dialog. It checks that the kept value is shown and
    // confirms, so a plain Ok must not lose it.
    m_onDialog = [](QDialog* adv) {
        EXPECT_TRUE(W<QCheckBox>(adv, "m_bReverseTone")->isChecked());
        QTest::mouseClick(W<QPushButton>(adv, "ok"), Qt::LeftButton);
        return PromptAnswer::Result(adv->result());
    };
    Click(again.get(), "advance");
    // A region of 1000 with sub-fields of 100 gives a 10 x 10 grid and meets all the checks, so
    // the Ok further down is accepted.
    Region(again.get(), 1000, 1000, 0, 0);
    Set(again.get(), "SubFieldHeight", 100);
    Set(again.get(), "SubFieldWidth", 100);
    Click(again.get(), "ok");
    EXPECT_TRUE(m_messages.isEmpty()) << m_messages.join(";").toStdString();
    ASSERT_TRUE(again->buildConvertJobs(jobs));
    ASSERT_EQ(jobs.size(), 3u);
    for (const ConvertJob& j : jobs) EXPECT_TRUE(j.options.reverseTone);
}

// Until the tool ends a project's dialog opens as it was last closed, cut or cancelled: its
// values and which layers were checked, in the order it showed them, whatever order the index
// gives; a layer the project has gained comes last, checked. Another project starts afresh.
TEST_F(ConvertParamWinTest, TheDialogOpensAsItWasLastClosed) {
    auto first = Open(m_entry);
    Region(first.get(), 3000, 4000, -500, 700);
    Set(first.get(), "SubFieldHeight", 1000);
    Set(first.get(), "SubFieldWidth", 1000);
    Set(first.get(), "DefaultDelta", 7);
    SetChecked(first.get(), 0, false);  // Layer_1
    Click(first.get(), "cancel");

    // The index now lists the layers the other way round, and one more.
    DBIndexEntry turned = m_entry;
    turned.desc = MultilayersDesc();
    for (int layer : {200, 9, 3, 1}) turned.desc.AddLayer(static_cast<uint8_t>(layer), "db1", "Orig_Layer_" + std::to_string(layer));
    auto second = Open(turned);
    QStringList rows, checked;
    for (int r = 0; r < Model(second.get())->rowCount(); ++r) {
        rows << Model(second.get())->item(r)->text();
        if (Model(second.get())->item(r)->checkState() == Qt::Checked) checked << Model(second.get())->item(r)->text();
    }
    // The three remembered layers keep the order 1, 3, 200 and the new layer 9 follows, although
    // the entry lists it second. Layer_1 stays unchecked.
    EXPECT_EQ(rows, QStringList({"Layer_1", "Layer_3", "Layer_200", "Layer_9"}));
    EXPECT_EQ(checked, QStringList({"Layer_3", "Layer_200", "Layer_9"}));
    EXPECT_EQ(second->checkedLayerTexts(), checked);
    EXPECT_EQ(Value(second.get(), "MainFieldHeight"), 3000);
    EXPECT_EQ(Value(second.get(), "MainFieldWidth"), 4000);
    EXPECT_EQ(Value(second.get(), "MainFieldStartX"), -500);
    EXPECT_EQ(Value(second.get(), "MainFieldStartY"), 700);
    EXPECT_EQ(Value(second.get(), "SubFieldWidth"), 1000);
    EXPECT_EQ(Value(second.get(), "DefaultDelta"), 7);
    // The remembered values pass the checks as they are: 3000 / 1000 = 3 and 4000 / 1000 = 4 whole
    // sub-fields.
    Click(second.get(), "ok");
    std::vector<ConvertJob> jobs;
    ASSERT_TRUE(second->buildConvertJobs(jobs));
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].sourceTable, "Orig_Layer_3");
    EXPECT_EQ(jobs[0].options.fieldOriginX, -500);

    // Same base name and same layers but another database name, which is enough to count as
    // another project: all three layers are checked and the height is not the remembered 3000.
    auto other = std::make_unique<ConvertParamWin>("Orig", "db2", m_entry);
    EXPECT_EQ(other->checkedLayerTexts().size(), 3);
    EXPECT_NE(W<QDoubleSpinBox>(other.get(), "MainFieldHeight")->value(), 3000);
}

TEST_F(ConvertParamWinTest, ClosingWithoutConfirmingGivesNoJobs) {
    auto dlg = Open(m_entry);
    dlg->close();
    EXPECT_FALSE(dlg->isVisible());
    std::vector<ConvertJob> jobs;
    EXPECT_FALSE(dlg->buildConvertJobs(jobs));
    auto other = Open(m_entry);
    Click(other.get(), "cancel");
    EXPECT_FALSE(other->buildConvertJobs(jobs));
    EXPECT_TRUE(jobs.empty());
}

// Each case spoils one thing in a fresh dialog and presses Ok. Exactly one warning must appear,
// the dialog must stay open and unconfirmed, and no jobs may come. `readSoFar` looks at the
// options to show how far the input had been taken over when the check stopped it.
TEST_F(ConvertParamWinTest, FailedChecksWarnAndKeepTheDialogOpen) {
    struct Case {
        const char* name;
        std::function<void(QWidget*)> setup;
        const char* message;
        std::function<void(const ZRGeomSegConvertOptions&)> readSoFar;
    };
    // The arguments run x before y for the counts, but height before width for the region. The
    // click toggles the box, so the dialog has to open in the single-field mode.
    auto multi = [](QWidget* d, int mx, int my, int sx, int sy, double h, double w) {
        QTest::mouseClick(W<QCheckBox>(d, "useMultiMainField"), Qt::LeftButton);
        SetCount(d, "m_iMainFieldCountX", mx);
        SetCount(d, "m_iMainFieldCountY", my);
        SetCount(d, "m_iSubFieldCountX", sx);
        SetCount(d, "m_iSubFieldCountY", sy);
        Set(d, "MainFieldHeight", h);
        Set(d, "MainFieldWidth", w);
    };
    // Height comes before width in both pairs, so single(d, 1000, 1000, 5, 10) means sub-fields 10
    // wide and 5 high.
    auto single = [](QWidget* d, double h, double w, double sh, double sw) {
        Set(d, "MainFieldHeight", h);
        Set(d, "MainFieldWidth", w);
        Set(d, "SubFieldHeight", sh);
        Set(d, "SubFieldWidth", sw);
    };
    // Sizes are divided as integers: 50 / 100 gives height 0. For the 16-bit case 100000000 / 1000
    // = 100000 exceeds 32767. With 3 main fields over 900 and 10 sub-fields, 300 is no multiple of
    // 90. That case and the 30 x 10 one also have unequal sides, so the whole-number check comes
    // before the equal-sides check.
    const Case cases[] = {
        {"no layer",
         [](QWidget* d) {
             for (int r = 0; r < 3; ++r) SetChecked(d, r, false);
             // The layer check comes before the boxes are read, so this 777 never reaches the
             // options and the height there is still the default 100000000.
             Set(d, "MainFieldHeight", 777);
         },
         "未选中图层！", [](const ZRGeomSegConvertOptions& o) { EXPECT_EQ(o.mainFieldHeight, 100000000); }},
        {"main count Y 0", [&](QWidget* d) { multi(d, 2, 0, 100, 100, 1000, 1000); }, "子场数量不合法！",
         [](const ZRGeomSegConvertOptions& o) { EXPECT_EQ(o.mainFieldCountY, 0); EXPECT_EQ(o.mainFieldHeight, 1000); }},
        {"main count X 0", [&](QWidget* d) { multi(d, 0, 2, 100, 100, 1000, 1000); }, "子场数量不合法！", nullptr},
        {"sub count X 0", [&](QWidget* d) { multi(d, 2, 2, 0, 100, 1000, 1000); }, "子场数量不合法！",
         [](const ZRGeomSegConvertOptions& o) { EXPECT_EQ(o.subFieldCountX, 0); }},
        {"sub count Y 0", [&](QWidget* d) { multi(d, 2, 2, 100, 0, 1000, 1000); }, "子场数量不合法！", nullptr},
        {"sub-fields of size 0", [&](QWidget* d) { multi(d, 1, 1, 100, 100, 50, 1000); }, "子场宽高不合法！",
         [](const ZRGeomSegConvertOptions& o) { EXPECT_EQ(o.subFieldHeight, 0); EXPECT_EQ(o.subFieldWidth, 10); }},
        {"sub width 0", [&](QWidget* d) { single(d, 1000, 1000, 10, 0); }, "子场宽高不合法！",
         [](const ZRGeomSegConvertOptions& o) { EXPECT_EQ(o.subFieldHeight, 10); EXPECT_EQ(o.subFieldWidth, 0); }},
        {"sub height 0", [&](QWidget* d) { single(d, 1000, 1000, 0, 10); }, "子场宽高不合法！", nullptr},
        {"count above 16 bits", [&](QWidget* d) { single(d, 100000000, 100000000, 1000, 1000); }, "子场数量不合法！",
         [](const ZRGeomSegConvertOptions& o) { EXPECT_EQ(o.subFieldWidth, 1000); }},
        // A region that is not made of whole sub-fields would export indexes beyond its grid.
        {"partial sub-field row", [&](QWidget* d) { single(d, 1000, 1000, 30, 10); }, "主场宽高必须是子场宽高的整数倍！",
         nullptr},
        {"partial sub-field column", [&](QWidget* d) { single(d, 1000, 95500, 10, 1000); },
         "主场宽高必须是子场宽高的整数倍！", nullptr},
        {"sub-field count that does not divide", [&](QWidget* d) { multi(d, 1, 1, 3, 10, 1000, 1000); },
         "主场宽高必须是子场宽高的整数倍！", nullptr},
        {"main fields of partial sub-fields", [&](QWidget* d) { multi(d, 3, 1, 10, 10, 1000, 900); },
         "主场宽高必须是子场宽高的整数倍！", nullptr},
        // The export records one size per sub-field: a figure of 10 x 5 um fields was 2.5 um off.
        {"sub-fields 10 x 5", [&](QWidget* d) { single(d, 1000, 1000, 5, 10); }, "子场宽高必须相等！", nullptr},
        {"several main fields of sub-fields 10 x 20", [&](QWidget* d) { multi(d, 2, 2, 100, 50, 1000, 1000); },
         "子场宽高必须相等！", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_messages.clear();
        auto dlg = Open(m_entry);
        c.setup(dlg.get());
        Click(dlg.get(), "ok");
        // Comparing the whole list also proves that the checks stop at the first failure, since a
        // second warning would make it longer.
        EXPECT_EQ(m_messages, QStringList(QStringLiteral("警告|") + QString::fromUtf8(c.message)));
        EXPECT_TRUE(dlg->isVisible());
        EXPECT_FALSE(dlg->isConfirmed());
        // A case without a function here has nothing more to look at, and calling an empty
        // std::function would throw.
        if (c.readSoFar) c.readSoFar(dlg->currentOptions());
        std::vector<ConvertJob> jobs;
        EXPECT_FALSE(dlg->buildConvertJobs(jobs));
    }
}

TEST_F(ConvertParamWinTest, WritingPrecisionIsTakenEvenWhenACheckFails) {
    auto dlg = Open(m_entry);
    // The fraction is dropped, so 2500.9 is stored as 2500, whereas the region boxes round to the
    // nearest whole number.
    Set(dlg.get(), "DefaultDelta", 2500.9);
    // Makes the size check fail. The step has to be stored before the checks run, or the setting
    // would keep its old value here.
    Set(dlg.get(), "SubFieldWidth", 0);
    Click(dlg.get(), "ok");
    EXPECT_EQ(m_messages.size(), 1);
    EXPECT_EQ(ZRGeomSegSettings::GetCutStep(), 2500u);
    // Below 1 is not accepted by the field.
    Set(dlg.get(), "DefaultDelta", -5);
    EXPECT_EQ(Value(dlg.get(), "DefaultDelta"), 1.0);
}


// The region and sub-field boxes show a 10-digit value in PM whole, with its sign (5130000000
// read "513000000(": a digit dropped or added went unseen).
TEST_F(ConvertParamWinTest, TheRegionBoxesShowTenDigitsWhole) {
    auto dlg = Open(m_entry);
    for (const char* name : {"MainFieldStartX", "MainFieldStartY", "MainFieldHeight", "MainFieldWidth", "SubFieldHeight",
                             "SubFieldWidth"}) {
        SCOPED_TRACE(name);
        QDoubleSpinBox* box = W<QDoubleSpinBox>(dlg.get(), name);
        // The lower limit tells which boxes take a sign. Sizes cannot be negative and are tried
        // with the positive number, which already needs more than 32 bits.
        const bool signed_ = box->minimum() < 0;
        box->setValue(signed_ ? -5130000000.0 : 5130000000.0);
        // The spin box draws its number in a line edit of its own, so that child's width decides
        // what can be read.
        const QLineEdit* edit = box->findChild<QLineEdit*>();
        ASSERT_NE(edit, nullptr);
        const QString text = edit->text();
        EXPECT_EQ(text, signed_ ? "-5130000000" : "5130000000");
        // The text's width and the edit's own margins within the edit's width.
        EXPECT_LE(edit->fontMetrics().horizontalAdvance(text) + 6, edit->contentsRect().width())
            << edit->contentsRect().width();
    }
}

// 重置为最小包围 rounds the region out to whole sub fields from its corner, so that 确认切割
// takes it: it filled in the layers' box, which the next press refused ("主场宽高必须是子场宽高的整数倍").
TEST_F(ConvertParamWinTest, ResetToMinimalBoxRoundsOutToWholeSubFields) {
    auto dlg = Open(m_entry);
    Set(dlg.get(), "SubFieldHeight", 6);
    Set(dlg.get(), "SubFieldWidth", 6);
    Click(dlg.get(), "resetMinbox");  // the layers' box: 20 x 15 from (0, -5)
    // Rounded up from the corner: 20 / 6 needs 4 sub-fields, so 24, and 15 / 6 needs 3, so 18. The
    // start stays at the layers' corner, and the region grows only to the right and upwards.
    EXPECT_EQ(Value(dlg.get(), "MainFieldWidth"), 24.0);
    EXPECT_EQ(Value(dlg.get(), "MainFieldHeight"), 18.0);
    EXPECT_EQ(Value(dlg.get(), "MainFieldStartX"), 0.0);
    EXPECT_EQ(Value(dlg.get(), "MainFieldStartY"), -5.0);
    Click(dlg.get(), "ok");
    EXPECT_TRUE(m_messages.isEmpty()) << m_messages.join(";").toStdString();
    EXPECT_EQ(dlg->result(), QDialog::Accepted);

    // With several main fields, to whole sub fields of the counts.
    auto several = Open(m_entry);
    QTest::mouseClick(W<QCheckBox>(several.get(), "useMultiMainField"), Qt::LeftButton);
    SetCount(several.get(), "m_iMainFieldCountX", 2);
    SetCount(several.get(), "m_iMainFieldCountY", 1);
    // Here the counts are fixed, so each side must be a multiple of its count: 20 becomes 24 and
    // 15 becomes 16 for 8 sub-fields. The two main fields are then 12 wide, which is 4 whole
    // sub-fields of 3.
    SetCount(several.get(), "m_iSubFieldCountX", 8);
    SetCount(several.get(), "m_iSubFieldCountY", 8);
    Click(several.get(), "resetMinbox");
    EXPECT_EQ(Value(several.get(), "MainFieldWidth"), 24.0);
    EXPECT_EQ(Value(several.get(), "MainFieldHeight"), 16.0);
}

// Every window of the tool is titled in Chinese (one was "ConvertParamWin").
TEST_F(ConvertParamWinTest, TheWindowsAreTitledInChinese) {
    auto dlg = Open(m_entry);
    ZRGeomSegConvertOptions options;
    // The advanced dialog is given a pointer to the record, so the record is declared first and
    // outlives it.
    ConvertAdvanceParam advanced(&options);
    for (const QWidget* w : std::initializer_list<const QWidget*>{dlg.get(), &advanced}) {
        const QString title = w->windowTitle();
        // One character from the main block of Chinese characters, U+4E00 to U+9FFF, is enough;
        // the title may also hold Latin letters or digits.
        EXPECT_TRUE(std::any_of(title.begin(), title.end(), [](QChar c) { return c.unicode() >= 0x4e00 && c.unicode() <= 0x9fff; }))
            << title.toStdString();
    }
}

}  // namespace
