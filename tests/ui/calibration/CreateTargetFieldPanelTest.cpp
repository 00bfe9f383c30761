// The mark-field creation panel on the started kernel: the marks each mode creates (read back
// from the kernel's mark field), what the next panel opens with, the array's whole-image
// resolution and save folder, the replace question, and creations the kernel refuses.
#include "KernelHost.h"

#include "calibration/CreateTargetFieldPanel.h"
#include "calibration/MarkFieldManage.h"
#include "interface/MarkFieldInterface.h"
#include "shell/GlobalManager.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStandardItemModel>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace Travine;
using calibrationtest::Child;
using calibrationtest::KernelHost;

CTravineMarkFieldInterface* Marks() { return CTravineMarkFieldInterface::GetInstance(); }

// Each call fills a fresh map from the kernel, so a test must call it again after a click to see
// what changed.
MarkFieldMap Points() {
    MarkFieldMap points;
    Marks()->GetMarkFieldMap(&points);
    return points;
}

// The real marks' ideal positions (um), in list order.
std::vector<std::pair<double, double>> MarkPositions() {
    std::vector<std::pair<double, double>> out;
    // Lists every point whose Attribute begins with 'M': "MN" counts, "LST" does not. The empty
    // check comes first so that index 0 is not read from an empty attribute. The result keeps the
    // map's order, which the expected vectors in the tests rely on.
    for (const auto& [id, p] : Points())
        if (!p.Attribute.empty() && p.Attribute[0] == 'M') out.emplace_back(p.IdealU, p.IdealV);
    return out;
}

int MarkCount() { return int(MarkPositions().size()); }

// Gives the tests a running kernel and scripted replies to prompts. A test opens a panel with
// Open, edits its child widgets by object name, clicks a button, then compares the kernel's stored
// marks and parameters with what was entered.
class CreateTargetFieldPanelTest : public KernelHost {
protected:
    void SetUp() override {
        KernelHost::SetUp();
        // The calibration kind lives in a process-wide singleton, and the automatic-mode test
        // leaves it at 1. Setting it to 0 here keeps one test's kind from reaching the next in the
        // same process.
        GlobalManager::instance()->setCalibrateKind(0);
        // Every question is answered with `answer`; folder choosers with `chosenFolder`.
        prompts.answer([this](const PromptRequest& r) {
            if (r.kind == PromptKind::Folder) return PromptAnswer::Files(chosenFolder);
            return PromptAnswer::Button(answer);
        });
    }

    // Owns a panel and the spy on its refresh signal. Members are destroyed in reverse order, so
    // the spy goes before the panel it watches.
    struct Opened {
        std::unique_ptr<CreateTargetFieldPanel> panel;
        std::unique_ptr<QSignalSpy> refreshed;
    };
    // Opened as the mark-field menu opens it: no parent, mode set after construction, shown.
    static Opened Open(int mode) {
        Opened o{std::make_unique<CreateTargetFieldPanel>(), nullptr};
        // The spy is attached before the mode is set, so the counts the tests check cover
        // everything from loading the mode to the final click.
        o.refreshed = std::make_unique<QSignalSpy>(o.panel.get(), &CreateTargetFieldPanel::sigRreshMarkField);
        o.panel->setCreateMode(mode);
        o.panel->setWindowModality(Qt::ApplicationModal);
        // Needed for the visibility checks: a child widget of a window that was never shown
        // reports isVisible() as false.
        o.panel->show();
        return o;
    }
    template <typename T>
    static T* Box(const Opened& o, const char* name) {
        return Child<T>(o.panel.get(), name);
    }
    static void Click(const Opened& o, const char* button) { Box<QPushButton>(o, button)->click(); }
    static void SetCorners(const Opened& o, const char* prefix, std::initializer_list<bool> checked) {
        int i = 0;
        // The box name is the prefix plus the position in the list, starting at 0: "checkBox" with
        // {true, true, false, true} checks checkBox0, checkBox1 and checkBox3 and clears
        // checkBox2. Boxes beyond the end of the list keep their state.
        for (bool on : checked) Box<QCheckBox>(o, (std::string(prefix) + std::to_string(i++)).c_str())->setChecked(on);
    }
    // Counts message questions since the test began, over all panels it opened; folder choosers
    // are left out. The comparison adds 1 or 0 for each request.
    int Questions() const {
        int n = 0;
        for (const PromptRequest& r : prompts.requests()) n += r.kind == PromptKind::Message;
        return n;
    }

    // Read through the captured fixture when a question is asked, so a test can change it between
    // two clicks.
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    // An empty list, the initial value, stands for a cancelled chooser.
    QStringList chosenFolder;
};

TEST_F(CreateTargetFieldPanelTest, GroupCreatesOneMarkPerCheckedCornerAndTheNextPanelOpensWithIt) {
    MarkFieldManage manager;  // follows the panel as the main window wires it through the menu
    Opened o = Open(1);
    // Connected after opening, so the three rows expected in the manager's model below come from
    // the signal that the creation sends.
    QObject::connect(o.panel.get(), &CreateTargetFieldPanel::sigRreshMarkField, &manager,
                     &MarkFieldManage::refreshMarkFieldList);
    EXPECT_EQ(o.panel->windowTitle(), QStringLiteral("创建标记场组"));
    EXPECT_EQ(o.panel->size(), QSize(400, 423));
    // Equal minimum and maximum sizes mean that the user cannot resize the window.
    EXPECT_EQ(o.panel->minimumSize(), o.panel->maximumSize());
    for (const char* hidden : {"getCurUVBtn", "writeFieldPosU", "writeFieldV", "widget_lbc", "widget_markType",
                               "lineEdit_saveDir"})
        EXPECT_FALSE(Box<QWidget>(o, hidden)->isVisible()) << hidden;
    EXPECT_TRUE(Box<QWidget>(o, "groupBox_normal")->isVisible());

    // Corner 2 is left out, so of the four sign combinations of 40 only (-40, -40) is missing from
    // the expected positions.
    SetCorners(o, "checkBox", {true, true, false, true});
    Box<QDoubleSpinBox>(o, "sizeU")->setValue(10);
    Box<QDoubleSpinBox>(o, "sizeV")->setValue(10);
    Box<QDoubleSpinBox>(o, "distanceU")->setValue(40);
    Box<QDoubleSpinBox>(o, "distanceV")->setValue(40);
    // radioV holds the V resolution, the counterpart of ratioU. With 128 here against the 256 in
    // ratioU, the reopened panel shows that the two axes are stored separately.
    Box<QSpinBox>(o, "radioV")->setValue(128);
    Click(o, "createBtn");

    EXPECT_EQ(MarkPositions(), (std::vector<std::pair<double, double>>{{40, 40}, {-40, 40}, {40, -40}}));
    // One signal, for the creation alone. Replacing an existing field gives two, as the replace
    // test below shows.
    EXPECT_EQ(o.refreshed->count(), 1);
    EXPECT_FALSE(o.panel->isVisible());
    EXPECT_EQ(Questions(), 0);  // the field was empty: nothing to replace
    EXPECT_EQ(manager.model()->rowCount(), 3);

    // The group and the LBC marks share the stored set: both open with what was entered, the LBC
    // marks with their distances forced to 3.
    Opened again = Open(1);
    EXPECT_FALSE(Box<QCheckBox>(again, "checkBox2")->isChecked());
    EXPECT_TRUE(Box<QCheckBox>(again, "checkBox3")->isChecked());
    EXPECT_EQ(Box<QDoubleSpinBox>(again, "distanceU")->value(), 40.0);
    EXPECT_EQ(Box<QSpinBox>(again, "ratioU")->value(), 256);
    EXPECT_EQ(Box<QSpinBox>(again, "radioV")->value(), 128);
    Opened lbc = Open(11);
    EXPECT_EQ(Box<QSpinBox>(lbc, "radioV")->value(), 128);
    EXPECT_EQ(Box<QDoubleSpinBox>(lbc, "distanceU")->value(), 3.0);
    EXPECT_EQ(Box<QDoubleSpinBox>(lbc, "distanceV")->value(), 3.0);
}

TEST_F(CreateTargetFieldPanelTest, LbcMarksLieBetweenLaserTargetsAndTheLbcBoxesChooseTheDirections) {
    MarkCreateParam stored;
    Marks()->LoadMarkFieldCreateParam(&stored);
    // 25 differs from the forced 3, so a 3 in the panel and in the positions cannot have come from
    // the stored set.
    stored.OffsetU = stored.OffsetV = 25.0f;
    Marks()->SaveMarkFieldCreateParam(stored);

    Opened o = Open(11);
    EXPECT_EQ(o.panel->windowTitle(), QStringLiteral("创建lbc校正标记"));
    EXPECT_TRUE(Box<QWidget>(o, "widget_lbc")->isVisible());
    EXPECT_FALSE(Box<QWidget>(o, "groupBox_normal")->isVisible());
    EXPECT_EQ(Box<QDoubleSpinBox>(o, "distanceU")->value(), 3.0);
    // The corner boxes of the group (hidden, all checked from the stored set) do not count.
    SetCorners(o, "checkBox_lbc", {true, false, true, true});
    Click(o, "createBtn");

    std::vector<std::string> kinds;
    std::string last;
    for (const auto& [id, p] : Points()) {
        kinds.push_back(p.Attribute);
        last = p.Comment;
    }
    // Four marks, the centre and three checked directions, each followed by its own "LST" entry.
    // The loop leaves the comment of the last entry in `last`.
    EXPECT_EQ(kinds, (std::vector<std::string>{"MN", "LST", "MN", "LST", "MN", "LST", "MN", "LST"}));
    EXPECT_EQ(last, "Back to center");
    // Up, down and right at the forced distance.
    EXPECT_EQ(MarkPositions(), (std::vector<std::pair<double, double>>{{0, 0}, {0, 3}, {0, -3}, {3, 0}}));
    EXPECT_EQ(o.refreshed->count(), 1);
    EXPECT_FALSE(o.panel->isVisible());
}

TEST_F(CreateTargetFieldPanelTest, AutomaticModesCreateFromTheCalibrationKindsGroupSet) {
    struct Case {
        int mode;
        uint8_t kind;
        int16_t builtMode;
    } cases[] = {{2, 0, CMarkFieldInfo::MODE_AUTO_SINGLE}, {3, 1, CMarkFieldInfo::MODE_AUTO_MULTI}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The first case leaves two marks behind. Without this the second would replace a filled
        // field, with a question and an extra refresh signal, and the count of 1 below would fail.
        Marks()->ClearMarkField();
        // The kind's stored set: two corners at 30. The kernel is left on the other kind, whose
        // set differs: the panel selects the calibration kind itself.
        Marks()->SetMarkFieldKind(c.kind);
        MarkCreateParam kindSet;
        // Loading and saving act on the kind selected at that moment, so both must stay between
        // the two SetMarkFieldKind calls.
        Marks()->LoadMarkFieldCreateParam(&kindSet);
        kindSet.Switch[0] = kindSet.Switch[1] = 1;
        kindSet.Switch[2] = kindSet.Switch[3] = 0;
        kindSet.OffsetU = kindSet.OffsetV = 30.0f;
        Marks()->SaveMarkFieldCreateParam(kindSet);
        Marks()->SetMarkFieldKind(uint8_t(1 - c.kind));
        GlobalManager::instance()->setCalibrateKind(c.kind);

        Opened o = Open(c.mode);
        EXPECT_EQ(o.panel->windowTitle(), QStringLiteral("创建自动标记场组"));
        EXPECT_EQ(Box<QDoubleSpinBox>(o, "distanceU")->value(), 30.0);
        EXPECT_FALSE(Box<QCheckBox>(o, "checkBox2")->isChecked());
        // Only V is edited. The expected marks combine the stored U distance of 30 with the
        // entered V distance of 20, so both sources are checked.
        Box<QDoubleSpinBox>(o, "distanceV")->setValue(20);
        Click(o, "createBtn");

        EXPECT_EQ(Marks()->GetMarkFieldCreateMode(), uint16_t(c.builtMode));
        EXPECT_EQ(MarkPositions(), (std::vector<std::pair<double, double>>{{30, 20}, {-30, 20}}));
        MarkCreateParam kept;
        Marks()->GetMarkFieldCreateParam(&kept);
        // The creation also stores the panel's entries: 20 has replaced the 30 saved above.
        EXPECT_EQ(kept.OffsetV, 20.0f);
        EXPECT_EQ(o.refreshed->count(), 1);
        EXPECT_FALSE(o.panel->isVisible());
    }
}

TEST_F(CreateTargetFieldPanelTest, ArrayCountsFollowTheArrangementAndShowTheStoredPeriods) {
    // The whole parameter set is read first and only some members are changed, so the rest go back
    // to the kernel as they were.
    MarkMatrixParam stored;
    Marks()->GetMarkArrayParam(&stored);
    // The mark counts below are worked out from this field size, so the test stops here if it
    // differs.
    ASSERT_EQ(stored.FieldSize, 100.0f);  // the sub field
    stored.PeriodU = 10.0f;
    stored.PeriodV = 20.0f;
    stored.MatrixType = 2;
    Marks()->SetMarkArrayParam(stored);

    {
        Opened o = Open(12);
        EXPECT_EQ(o.panel->windowTitle(), QStringLiteral("创建标记阵列"));
        EXPECT_EQ(Box<QDoubleSpinBox>(o, "distanceU")->value(), 10.0);
        EXPECT_EQ(Box<QDoubleSpinBox>(o, "distanceV")->value(), 20.0);
        EXPECT_TRUE(Box<QCheckBox>(o, "checkBox_type_boundary")->isChecked());
        EXPECT_FALSE(Box<QCheckBox>(o, "checkBox_type_interior")->isChecked());
        EXPECT_TRUE(Box<QWidget>(o, "widget_markType")->isVisible());
        EXPECT_TRUE(Box<QWidget>(o, "lineEdit_saveDir")->isVisible());
        EXPECT_FALSE(Box<QWidget>(o, "groupBox_normal")->isVisible());
        EXPECT_FALSE(Box<QWidget>(o, "getCurUVBtn")->isVisible());
        EXPECT_FALSE(Box<QWidget>(o, "writeFieldPosU")->isEnabled());
    }

    // Mark size 2, period 10 on the 100 um field: an 11 x 11 grid.
    const struct {
        const char* box;
        int marks;
    } arrangements[] = {{"checkBox_type_interior", 81}, {"checkBox_type_boundary", 40}, {"checkBox_type_all", 121}};
    for (const auto& a : arrangements) {
        SCOPED_TRACE(a.box);
        Opened o = Open(12);
        // Only the wanted box is touched, although the panel opens with the stored arrangement
        // checked, boundary on the first pass. The counts therefore also show that a new choice
        // replaces the old one.
        Box<QCheckBox>(o, a.box)->setChecked(true);
        Box<QDoubleSpinBox>(o, "sizeU")->setValue(2);
        Box<QDoubleSpinBox>(o, "sizeV")->setValue(2);
        Box<QDoubleSpinBox>(o, "distanceU")->setValue(10);
        Box<QDoubleSpinBox>(o, "distanceV")->setValue(10);
        Click(o, "createBtn");  // from the second on, the question is answered Yes
        // 100 / 10 + 1 = 11 marks per axis. All of them make 11 x 11 = 121, the interior without
        // the outer ring 9 x 9 = 81, and the boundary 121 - 81 = 40.
        EXPECT_EQ(MarkCount(), a.marks);
        EXPECT_FALSE(o.panel->isVisible());
    }
    // Three creations but two questions, because the first one found the field empty.
    EXPECT_EQ(Questions(), 2);
}

TEST_F(CreateTargetFieldPanelTest, ArrayWholeImageResolutionFollowsEachAxisAndSkipsAMarkSizeOfZero) {
    MarkMatrixParam stored;
    Marks()->GetMarkArrayParam(&stored);
    stored.MarkSizeU = stored.MarkSizeV = 2.0f;
    stored.ResolutionU = stored.ResolutionV = 256;
    Marks()->SetMarkArrayParam(stored);

    Opened o = Open(12);
    // In array mode these two boxes show the whole image's resolution: field size / mark size *
    // resolution, worked out for each axis.
    auto* wholeU = Box<QDoubleSpinBox>(o, "writeFieldPosU");
    auto* wholeV = Box<QDoubleSpinBox>(o, "writeFieldV");
    EXPECT_EQ(wholeU->value(), 12800.0);  // 100 / 2 * 256
    EXPECT_EQ(wholeV->value(), 12800.0);
    // Only V follows: 100 / 2 * 128 = 6400.
    Box<QSpinBox>(o, "radioV")->setValue(128);
    EXPECT_EQ(wholeV->value(), 6400.0);
    EXPECT_EQ(wholeU->value(), 12800.0);
    Box<QDoubleSpinBox>(o, "sizeU")->setValue(4);
    EXPECT_EQ(wholeU->value(), 6400.0);  // 100 / 4 * 256: still the U resolution
    EXPECT_EQ(wholeV->value(), 6400.0);
    // A mark size of 0 would be a division by zero, so the box keeps its last value.
    Box<QDoubleSpinBox>(o, "sizeV")->setValue(0);
    EXPECT_EQ(wholeV->value(), 6400.0);
    // While the V mark size is 0, a new resolution does not change the whole-image value either.
    Box<QSpinBox>(o, "radioV")->setValue(64);
    EXPECT_EQ(wholeV->value(), 6400.0);
    Click(o, "createBtn");

    MarkMatrixParam sent;
    Marks()->GetMarkArrayParam(&sent);
    EXPECT_EQ(sent.MarkSizeV, 0.0f);
    EXPECT_EQ(sent.ResolutionV, 64u);
    EXPECT_EQ(sent.ImageResolutionU, 6400.0f);
    // The kernel receives the value shown, still the 6400 from mark size 2 and resolution 128,
    // next to the new mark size 0 and resolution 64.
    EXPECT_EQ(sent.ImageResolutionV, 6400.0f);
}

TEST_F(CreateTargetFieldPanelTest, FolderChooserStartsInTheImageFolderAndFillsTheSaveFolder) {
    Opened o = Open(12);
    auto* saveDir = Box<QLineEdit>(o, "lineEdit_saveDir");
    const QString shown = saveDir->text();
    EXPECT_EQ(shown, QString::fromStdString(host->programDir() + "Image"));

    chosenFolder = QStringList();  // cancelled
    Click(o, "btn_selectDir");
    EXPECT_EQ(saveDir->text(), shown);
    const QString chosen = QString::fromStdString(host->programDir() + "Image/run 1");
    chosenFolder = QStringList{chosen};
    Click(o, "btn_selectDir");
    EXPECT_EQ(saveDir->text(), chosen);

    const std::vector<PromptRequest> requests = prompts.requests();
    // The cancelled chooser is recorded too. The assertion also guards the indexing below.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].kind, PromptKind::Folder);
    EXPECT_EQ(requests[0].caption, QStringLiteral("设置扫描图片保存路径"));
    // The chooser is given the folder with a trailing slash, while the line edit shows it without
    // one.
    EXPECT_EQ(requests[0].folder, QString::fromStdString(host->programDir() + "Image/"));
    EXPECT_TRUE(requests[0].fileOptions.testFlag(QFileDialog::ShowDirsOnly));
    EXPECT_TRUE(requests[0].fileOptions.testFlag(QFileDialog::DontResolveSymlinks));

    // The creation hands the folder shown in the line edit to the kernel.
    Click(o, "createBtn");
    MarkMatrixParam sent;
    Marks()->GetMarkArrayParam(&sent);
    EXPECT_EQ(sent.SavePath, chosen.toStdString());
}

TEST_F(CreateTargetFieldPanelTest, ReplaceQuestionNoKeepsEverythingYesClearsEvenWhenTheCreationFails) {
    // Fills the field directly through the kernel, so the panel opens over existing marks without
    // an earlier panel or question.
    ASSERT_TRUE(Marks()->ManualCreateMarkField(1));
    const MarkFieldMap before = Points();
    ASSERT_EQ(MarkCount(), 4);

    Opened o = Open(11);
    Click(o, "getCurUVBtn");  // takes no action
    EXPECT_TRUE(o.panel->isVisible());
    EXPECT_EQ(Questions(), 0);

    // No has to be tried before Yes: it leaves the marks and the panel in place, so the same panel
    // can be clicked again.
    answer = QMessageBox::No;
    Click(o, "createBtn");
    EXPECT_EQ(Points().size(), before.size());
    EXPECT_TRUE(o.panel->isVisible());
    EXPECT_EQ(o.refreshed->count(), 0);
    // Must hold before back() is called below, which needs at least one request.
    ASSERT_EQ(Questions(), 1);
    const PromptRequest question = prompts.requests().back();
    EXPECT_EQ(question.title, QStringLiteral("提示"));
    EXPECT_EQ(question.text, QStringLiteral("已有标记场存在，删除现在标记场并创建新标记场组吗？"));
    EXPECT_EQ(question.buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(question.defaultButton, QMessageBox::Yes);

    answer = QMessageBox::Yes;
    // With no direction checked there is nothing to create. The old marks are cleared before the
    // creation is tried and are not put back, so the field ends up empty.
    SetCorners(o, "checkBox_lbc", {false, false, false, false});
    Click(o, "createBtn");
    EXPECT_TRUE(Points().empty());
    // The No click sent nothing, so both signals belong to the Yes click.
    EXPECT_EQ(o.refreshed->count(), 2);  // once for the clearing, once for the creation
    EXPECT_FALSE(o.panel->isVisible());
}

TEST_F(CreateTargetFieldPanelTest, RefusedCreationsCloseThePanelAndLeaveTheFieldAsItWas) {
    const struct {
        const char* name;
        int mode;
        // Brings the opened panel into the refused state just before the create click.
        std::function<void(const Opened&)> edit;
        const char* log;  // the kernel's line, or null
    } cases[] = {
        {"group without corners", 1, [](const Opened& o) { SetCorners(o, "checkBox", {false, false, false, false}); },
         "CMarkFieldInfo::ManualCreateMarkField Not Set Mark!"},
        {"automatic without corners", 3,
         [](const Opened& o) { SetCorners(o, "checkBox", {false, false, false, false}); },
         "CMarkFieldInfo::AutoCreateMultiMarkField Not Set Mark!"},
        {"array with period 0", 12, [](const Opened& o) { Box<QDoubleSpinBox>(o, "distanceU")->setValue(0); },
         "CMarkFieldInfo::ManualCreateMatrixMarkField Invalid Param!"},
        {"a mode nothing creates", 5, [](const Opened&) {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Opened o = Open(c.mode);
        c.edit(o);
        Click(o, "createBtn");
        EXPECT_TRUE(Points().empty());
        // The refresh signal is sent even though nothing was created.
        EXPECT_EQ(o.refreshed->count(), 1);
        EXPECT_FALSE(o.panel->isVisible());
        if (c.log) {
            // The log is searched as a whole, but each case expects a different line, so an
            // earlier case cannot satisfy a later one.
            EXPECT_NE(host->kernelLog().find(c.log), std::string::npos);
        }
    }
    // No case leaves marks behind, so the next one again starts on an empty field and nothing is
    // asked.
    EXPECT_EQ(Questions(), 0);
}

}  // namespace
