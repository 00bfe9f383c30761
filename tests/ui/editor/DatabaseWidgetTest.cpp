// The design database window on the main window and the kernel's design database: layouts
// imported on the data-file worker, the context menu's actions, opening a cell, deleting a
// structure with an open window, and updates from two threads.
#include "../shell/DrawCommandsFixture.h"

#include "editor/DatabaseViewInfoWidget.h"
#include "editor/DatabaseWidget.h"
#include "interface/DataBaseInterface.h"
#include "interface/DataFileInterface.h"
#include "kernel/files/GdsTestBuilder.h"

#include <QIcon>
#include <QMdiSubWindow>
#include <QTreeWidget>

#include <fstream>
#include <set>

namespace {

using namespace Travine;
using drawtest::DrawCommandsTest;
using drawtest::kWaitMs;
namespace fs = std::filesystem;

CTravineDataBaseInterface* Db() { return CTravineDataBaseInterface::GetInstance(); }

std::vector<DataBaseMasterStructRecord> KernelStructs()
{
    std::vector<DataBaseMasterStructRecord> all;
    Db()->GetAllMasterStruct(all);
    return all;
}

// A layout with a top cell holding a shape, a single and an array reference, and the two
// referenced cells with one shape each.
std::string ChipGds()
{
    gdstest::GdsBuilder gds;
    gds.Head();
    gds.Struct("A").Boundary(1, {0, 0, 0, 100, 100, 100, 100, 0, 0, 0}).EndStr();
    gds.Struct("B").Boundary(1, {0, 0, 0, 50, 50, 50, 50, 0, 0, 0}).EndStr();
    gds.Struct("TOP")
        .Boundary(2, {0, 0, 0, 900, 900, 900, 900, 0, 0, 0})
        .SRef("A", 1000, 0)
        .ARef("B", 2, 3, {2000, 0, 2200, 0, 2000, 300})
        .EndStr();
    gds.EndLib();
    return gds.bytes;
}

class DatabaseWindowTest : public DrawCommandsTest {
protected:
    DatabaseWidget* openPanel()
    {
        window->openDatabasePanel();
        for (QMdiSubWindow* w : window->mdiArea()->subWindowList())
            if (auto* panel = qobject_cast<DatabaseWidget*>(w->widget()))
                return panel;
        return nullptr;
    }
    fs::path writeGds(const std::string& stem)
    {
        const fs::path path = dir / (stem + ".gds");
        std::ofstream(path, std::ios::binary) << ChipGds();
        return path;
    }
    // Imports the chip layout on the data-file worker and waits for the import's end: its box
    // (it comes after the tree's update) and the structure's item.
    void importChip(DatabaseWidget* panel)
    {
        const size_t shown = boxes().size();
        ASSERT_TRUE(CTravineDataFileInterface::GetInstance()->ImportDataBase(writeGds("chip").string()));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return boxes().size() > shown && panel->tree()->topLevelItemCount() == 1; }, kWaitMs));
        EXPECT_EQ(boxes().back(), "导入/导入成功");
    }
    // The tree's structures in order: (path, shown name).
    static std::vector<std::pair<std::string, std::string>> treeStructs(DatabaseWidget* panel)
    {
        std::vector<std::pair<std::string, std::string>> out;
        for (int i = 0; i < panel->tree()->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = panel->tree()->topLevelItem(i);
            out.emplace_back(item->data(0, DatabaseWidget::KeyRole).toString().toStdString(),
                             item->text(0).toStdString());
        }
        return out;
    }
    static QTreeWidgetItem* structItem(DatabaseWidget* panel, const QString& name)
    {
        for (int i = 0; i < panel->tree()->topLevelItemCount(); ++i)
            if (panel->tree()->topLevelItem(i)->text(0) == name)
                return panel->tree()->topLevelItem(i);
        return nullptr;
    }
    static QTreeWidgetItem* childNamed(QTreeWidgetItem* parent, const QString& name)
    {
        for (int i = 0; parent && i < parent->childCount(); ++i)
            if (parent->child(i)->text(0) == name)
                return parent->child(i);
        return nullptr;
    }
    // A press on the item with the mouse button, as the user makes it.
    void press(DatabaseWidget* panel, QTreeWidgetItem* item, Qt::MouseButton button = Qt::RightButton)
    {
        panel->tree()->scrollToItem(item);
        const QPoint at = panel->tree()->visualItemRect(item).center();
        QTest::mousePress(panel->tree()->viewport(), button, {}, at);
        QTest::mouseRelease(panel->tree()->viewport(), button, {}, at);
    }
    // A right press on the item choosing the menu entry; the input dialog, when one comes,
    // answered with the text (nullopt: cancelled). The entries offered are returned.
    QStringList choose(DatabaseWidget* panel, QTreeWidgetItem* item, const QString& entry,
                       std::optional<QString> text = std::nullopt)
    {
        QStringList offered;
        onPrompt = [&](const PromptRequest& r) -> std::optional<PromptAnswer> {
            if (r.kind == PromptKind::Menu) {
                offered = r.entries;
                return PromptAnswer::Entry(int(r.entries.indexOf(entry)));
            }
            if (r.kind == PromptKind::TextInput) {
                inputs.push_back(r.title + "/" + r.caption);
                return text ? PromptAnswer::Text(*text) : PromptAnswer::Cancel();
            }
            if (r.kind == PromptKind::Message && r.text.startsWith(QStringLiteral("是否要保存DataBase")))
                return PromptAnswer::Button(QMessageBox::No);
            return std::nullopt;
        };
        press(panel, item);
        onPrompt = nullptr;
        return offered;
    }
    static int countViews()
    {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            n += qobject_cast<DatabaseViewInfoWidget*>(w) != nullptr;
        return n;
    }
    static void settle() { QTest::qWait(0), QCoreApplication::processEvents(); }

    std::vector<QString> inputs;
};

TEST_F(DatabaseWindowTest, ImportedLayoutShowsItsCellsAndReferencesAndTheMenuActsOnIt)
{
    DatabaseWidget* panel = openPanel();
    ASSERT_NE(panel, nullptr);
    ASSERT_EQ(openPanel(), panel);
    int panels = 0;
    for (QMdiSubWindow* w : window->mdiArea()->subWindowList())
        panels += qobject_cast<DatabaseWidget*>(w->widget()) != nullptr;
    EXPECT_EQ(panels, 1);
    EXPECT_EQ(panel->parentWidget()->windowTitle(), QStringLiteral("数据库"));
    EXPECT_EQ(panel->tree()->topLevelItemCount(), 0);
    for (const char* type : {"Travine::STRUCT_DATA_BASE_STATISTICS_INFO", "Travine::ENUM_DATA_BASE_STRUCT_TYPE"})
        EXPECT_TRUE(QMetaType::fromName(type).isValid()) << type;

    // Imported on the data-file worker.
    ASSERT_NO_FATAL_FAILURE(importChip(panel));
    QTreeWidgetItem* chip = panel->tree()->topLevelItem(0);
    const DataBaseMasterStructRecord kernelChip = KernelStructs().at(0);
    EXPECT_EQ(chip->text(0), QStringLiteral("chip"));
    EXPECT_EQ(chip->data(0, DatabaseWidget::KeyRole).toString().toStdString(), kernelChip.EntityFilePath);
    EXPECT_EQ(chip->childCount(), 3);
    QTreeWidgetItem* top = childNamed(chip, QStringLiteral("TOP"));
    ASSERT_NE(top, nullptr);
    // Plain shapes are absent; the references carry their kind and its icon.
    ASSERT_EQ(top->childCount(), 2);
    const auto iconImage = [](const QIcon& icon) { return icon.pixmap(32, 32).toImage(); };
    const QImage mainIcon = iconImage(QIcon(QStringLiteral(":/icon/res/icon/database_main.png")));
    const QImage cellIcon = iconImage(QIcon(QStringLiteral(":/icon/res/icon/database_nref.png")));
    ASSERT_FALSE(mainIcon.isNull());
    ASSERT_FALSE(cellIcon.isNull());
    EXPECT_EQ(iconImage(chip->icon(0)), mainIcon);
    EXPECT_EQ(iconImage(top->icon(0)), cellIcon);
    std::set<int> kinds;
    for (int i = 0; i < top->childCount(); ++i) {
        QTreeWidgetItem* ref = top->child(i);
        const auto kind = ref->data(0, DatabaseWidget::KeyRole).value<ENUM_DATA_BASE_STRUCT_TYPE>();
        kinds.insert(kind);
        EXPECT_EQ(ref->data(0, DatabaseWidget::LevelRole).toInt(), 3);
        EXPECT_EQ(iconImage(ref->icon(0)), iconImage(QIcon(panel->getIconPathByType(kind))));
        EXPECT_FALSE(iconImage(ref->icon(0)).isNull());
    }
    EXPECT_EQ(kinds, (std::set<int>{DATA_BASE_STRUCT_SREF, DATA_BASE_STRUCT_AREF}));
    EXPECT_EQ(childNamed(chip, QStringLiteral("A"))->childCount(), 0);

    // The menu comes with the right button only; a reference offers "查看", which does nothing.
    const size_t requests = prompts.requests().size();
    press(panel, chip, Qt::LeftButton);
    EXPECT_EQ(prompts.requests().size(), requests);
    EXPECT_EQ(choose(panel, top->child(0), QStringLiteral("查看")), QStringList{"查看"});
    EXPECT_EQ(countViews(), 0);

    // "查看" on the structure: the seven counts.
    EXPECT_EQ(choose(panel, chip, QStringLiteral("查看")), (QStringList{"新建", "删除", "重命名", "查看"}));
    DatabaseViewInfoWidget* view = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* v = qobject_cast<DatabaseViewInfoWidget*>(w))
            view = v;
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->windowTitle(), QStringLiteral("查看"));
    EXPECT_TRUE(view->isVisible());
    const auto& s = kernelChip.Statistics;
    const std::pair<const char*, unsigned> fields[] = {
        {"lineEditDotCount", s.PointCount},         {"lineEditLineCount", s.LineCount},
        {"lineEditRectangleCount", s.RectangleCount}, {"lineEditPolygonCount", s.PolygonRegionCount},
        {"lineEditCircleCount", s.CircleCount},     {"lineEditSingleRefCount", s.SRefCount},
        {"lineEditMoreRefCount", s.ARefCount}};
    for (const auto& [name, count] : fields)
        EXPECT_EQ(view->findChild<QLineEdit*>(name)->text(), QString::number(count)) << name;
    EXPECT_EQ(s.SRefCount, 1);
    EXPECT_EQ(s.ARefCount, 1);
    view->close();
    settle();

    // "新建": refused names, then one that shows up as the last item.
    const size_t shown = boxes().size();
    choose(panel, chip, QStringLiteral("新建"), QString());
    choose(panel, chip, QStringLiteral("新建"), QStringLiteral("a/b"));
    choose(panel, chip, QStringLiteral("新建"), QStringLiteral("../up"));
    choose(panel, chip, QStringLiteral("新建"), std::nullopt);
    choose(panel, chip, QStringLiteral("新建"), QStringLiteral("zz new"));
    settle();
    const auto all = boxes();
    EXPECT_EQ(std::vector<std::string>(all.begin() + long(shown), all.end()),
              (std::vector<std::string>{"错误/名称不能为空", "提示/新建失败", "提示/新建失败", "提示/新建成功"}));
    EXPECT_EQ(inputs.front(), QStringLiteral("新建/输入名称:"));
    ASSERT_EQ(panel->tree()->topLevelItemCount(), 2);
    QTreeWidgetItem* created = panel->tree()->topLevelItem(1);
    EXPECT_EQ(created->text(0), QStringLiteral("zz new"));
    EXPECT_EQ(created->childCount(), 0);

    // "重命名": the same name calls nothing and shows nothing; a new one renames the item.
    const size_t beforeRename = boxes().size();
    choose(panel, created, QStringLiteral("重命名"), QStringLiteral("zz new"));
    EXPECT_EQ(boxes().size(), beforeRename);
    choose(panel, created, QStringLiteral("重命名"), QStringLiteral("改名"));
    settle();
    EXPECT_EQ(boxes().back(), "提示/修改成功");
    EXPECT_EQ(inputs.back(), QStringLiteral("修改名称/新名称:"));
    EXPECT_EQ(panel->tree()->topLevelItem(1)->text(0), QStringLiteral("改名"));

    // Double clicks on a structure or a reference open nothing; on a cell a drawing window.
    const size_t documents = mgr->objects().size();
    panel->slotItemDoubleClicked(chip, 0);
    panel->slotItemDoubleClicked(top->child(0), 0);
    EXPECT_EQ(mgr->objects().size(), documents);
    panel->slotItemDoubleClicked(top, 0);
    ASSERT_EQ(mgr->objects().size(), documents + 1);
    const int document = top->data(0, DatabaseWidget::DocumentRole).toInt();
    EXPECT_GT(document, 0);
    EXPECT_TRUE(Db()->IsDataBaseObject(uint32_t(document)));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return mgr->activeCanvas() && mgr->activeCanvas()->documentId() == document; }, kWaitMs));
    EXPECT_EQ(entities(mgr->activeCanvas()).size(), 3u);

    // "删除" closes the window opened from the structure.
    choose(panel, panel->tree()->topLevelItem(0), QStringLiteral("删除"));
    EXPECT_EQ(boxes().back(), "提示/删除成功");
    ASSERT_TRUE(QTest::qWaitFor([&] { return mgr->objects().count(document) == 0; }, kWaitMs));
    ASSERT_EQ(panel->tree()->topLevelItemCount(), 1);
    EXPECT_EQ(panel->tree()->topLevelItem(0)->text(0), QStringLiteral("改名"));
    EXPECT_EQ(panel->tree()->topLevelItem(0)->data(0, DatabaseWidget::OwnerRole).toInt(), 0);
    EXPECT_TRUE(panel->deletedPaths().empty());

    // Created again under a deleted path, the structure keeps its item at its next update.
    QTreeWidgetItem* renamed = panel->tree()->topLevelItem(0);
    choose(panel, renamed, QStringLiteral("删除"));
    settle();
    EXPECT_EQ(panel->tree()->topLevelItemCount(), 0);
    const std::string path = (host->folder().path() / "DataBase" / "zz new.trv").string();
    ASSERT_EQ(Db()->CreateMasterStruct(path), 1);
    settle();
    ASSERT_EQ(Db()->RenameMasterStruct(path, "again"), 1);
    settle();
    ASSERT_EQ(panel->tree()->topLevelItemCount(), 1);
    EXPECT_EQ(panel->tree()->topLevelItem(0)->text(0), QStringLiteral("again"));

    // A deletion the kernel refuses: "删除失败", the path is not kept.
    ASSERT_EQ(Db()->DeleteMasterStruct(path), 1);
    settle();
    ASSERT_EQ(Db()->CreateMasterStruct(path), 1);
    settle();
    QTreeWidgetItem* again = panel->tree()->topLevelItem(0);
    ASSERT_EQ(Db()->DeleteMasterStruct(path), 1);  // not shown yet: the report is still queued
    choose(panel, again, QStringLiteral("删除"));
    EXPECT_EQ(boxes().back(), "提示/删除失败");
    EXPECT_TRUE(panel->deletedPaths().empty());
    settle();

    // Updates naming no record are ignored.
    const auto before = treeStructs(panel);
    panel->slotDataBaseItemUpdateEvent(-1, 0);
    panel->slotDataBaseItemUpdateEvent(99, 1);
    panel->slotDataBaseItemUpdateEvent(0, 7);
    EXPECT_EQ(treeStructs(panel), before);
}

TEST_F(DatabaseWindowTest, AReferenceDrawnIntoAnOpenedCellComesAndGoesAsAThirdLevelItem)
{
    DatabaseWidget* panel = openPanel();
    ASSERT_NE(panel, nullptr);
    ASSERT_NO_FATAL_FAILURE(importChip(panel));
    QTreeWidgetItem* chip = panel->tree()->topLevelItem(0);
    panel->slotItemDoubleClicked(childNamed(chip, QStringLiteral("TOP")), 0);
    const int document = childNamed(chip, QStringLiteral("TOP"))->data(0, DatabaseWidget::DocumentRole).toInt();
    ASSERT_GT(document, 0);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return mgr->activeCanvas() && mgr->activeCanvas()->documentId() == document &&
                   entities(mgr->activeCanvas()).size() == 3;
        },
        kWaitMs));
    CellTabWidget* canvas = mgr->activeCanvas();
    canvas->parentWidget()->resize(840, 660);
    ASSERT_TRUE(QTest::qWaitFor([&] { return CellTabWidget::pendingFits() == 0 && canvas->surface(); }, kWaitMs));
    const auto top = [&] { return childNamed(panel->tree()->topLevelItem(0), QStringLiteral("TOP")); };
    const auto counts = [](QTreeWidgetItem* item) {
        return item->data(0, DatabaseWidget::StatisticsRole).value<STRUCT_DATA_BASE_STATISTICS_INFO>();
    };
    ASSERT_EQ(counts(top()).SRefCount, 1);

    // A single reference to B through the cell reference dialog of the opened window.
    mgr->quoteChunk();
    const auto dialogs = canvas->parentWidget()->findChildren<CellReferenceWidget*>(Qt::FindDirectChildrenOnly);
    ASSERT_EQ(dialogs.size(), 1);
    auto* cells = dialogs[0]->findChild<QComboBox*>(QStringLiteral("comboBoxBaseCell"));
    ASSERT_NE(cells, nullptr);
    cells->setCurrentIndex(cells->findText(QStringLiteral("B")));
    ASSERT_EQ(cells->currentText(), QStringLiteral("B"));
    dialogs[0]->findChild<QLineEdit*>(QStringLiteral("lineEditMatrixRow"))->setText(QStringLiteral("1"));
    dialogs[0]->findChild<QLineEdit*>(QStringLiteral("lineEditMatrixCol"))->setText(QStringLiteral("1"));
    dialogs[0]->findChild<QPushButton*>(QStringLiteral("pushButtonOk"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return childNamed(top(), QStringLiteral("BSREF")) != nullptr; }, kWaitMs));
    QTreeWidgetItem* drawn = childNamed(top(), QStringLiteral("BSREF"));
    EXPECT_EQ(top()->childCount(), 3);
    EXPECT_EQ(drawn->data(0, DatabaseWidget::LevelRole).toInt(), 3);
    EXPECT_EQ(drawn->data(0, DatabaseWidget::KeyRole).value<ENUM_DATA_BASE_STRUCT_TYPE>(), DATA_BASE_STRUCT_SREF);
    EXPECT_EQ(drawn->icon(0).pixmap(32, 32).toImage(),
              QIcon(panel->getIconPathByType(DATA_BASE_STRUCT_SREF)).pixmap(32, 32).toImage());
    EXPECT_EQ(counts(top()).SRefCount, 2);
    EXPECT_EQ(counts(panel->tree()->topLevelItem(0)).SRefCount, 2);
    // The refilled cell still knows the window opened from it.
    EXPECT_EQ(top()->data(0, DatabaseWidget::DocumentRole).toInt(), document);

    // Deleted from the drawing, the item and its count go again.
    uint32_t handle = 0;
    for (const auto& e : entities(canvas))
        if (e->EntityType == ENTITY_INSTANCE && static_cast<const STRUCT_INSTANCE&>(*e).InstanceName == "B" &&
            static_cast<const STRUCT_INSTANCE&>(*e).RowCount == 1)
            handle = e->Handle;
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(view(canvas)->GetSelection()->AddToSelection(handle));
    ASSERT_TRUE(command(canvas, 407));
    ASSERT_TRUE(QTest::qWaitFor([&] { return childNamed(top(), QStringLiteral("BSREF")) == nullptr; }, kWaitMs));
    EXPECT_EQ(top()->childCount(), 2);
    EXPECT_EQ(counts(top()).SRefCount, 1);

    // After those updates, deleting the structure still closes the window opened from it.
    choose(panel, panel->tree()->topLevelItem(0), QStringLiteral("删除"));
    EXPECT_EQ(boxes().back(), "提示/删除成功");
    ASSERT_TRUE(QTest::qWaitFor([&] { return mgr->objects().count(document) == 0; }, kWaitMs));
}

TEST_F(DatabaseWindowTest, UpdatesFromTheWorkerAndTheGuiLeaveTheTreeAsTheKernelHoldsIt)
{
    DatabaseWidget* panel = openPanel();
    ASSERT_NE(panel, nullptr);
    const fs::path folder = host->folder().path() / "DataBase";
    // Counts the reloads handled: queued after the window's own reload, on the GUI thread.
    int reloads = 0;
    QObject context;
    QObject::connect(panel, &DatabaseWidget::sigDataBaseUIUpdateEvent, &context, [&] { ++reloads; },
                     Qt::QueuedConnection);
    for (int i = 0; i < 6; ++i) {
        const fs::path gds = writeGds("lay" + std::to_string(i));
        ASSERT_TRUE(CTravineDataFileInterface::GetInstance()->ImportDataBase(gds.string()));
        const std::string made = (folder / ("made" + std::to_string(i) + ".trv")).string();
        ASSERT_EQ(Db()->CreateMasterStruct(made), 1);
        ASSERT_EQ(Db()->RenameMasterStruct(made, "named" + std::to_string(i)), 1);
        if (i % 2) {
            ASSERT_EQ(Db()->DeleteMasterStruct(made), 1);
        }
        QCoreApplication::processEvents();
    }
    // Each import is shown by one reload; once all six have run, none is pending.
    ASSERT_TRUE(QTest::qWaitFor([&] { return reloads == 6; }, kWaitMs));
    ASSERT_EQ(KernelStructs().size(), 9u);
    // Two more after the imports: appended in the order reported, not in path order.
    ASSERT_EQ(Db()->CreateMasterStruct((folder / "zz.trv").string()), 1);
    ASSERT_EQ(Db()->CreateMasterStruct((folder / "aa.trv").string()), 1);
    const auto kernelView = [] {
        std::set<std::pair<std::string, std::string>> out;
        for (const auto& r : KernelStructs())
            out.emplace(r.EntityFilePath, r.MasterName);
        return out;
    };
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto shown = treeStructs(panel);
            return std::set<std::pair<std::string, std::string>>(shown.begin(), shown.end()) == kernelView() &&
                   shown.size() == 11;
        },
        kWaitMs));
    settle();
    const auto shown = treeStructs(panel);
    ASSERT_EQ(shown.size(), 11u);
    EXPECT_EQ(shown[9].second, "zz");
    EXPECT_EQ(shown[10].second, "aa");
    // Records and items stay one to one.
    ASSERT_EQ(panel->records().size(), shown.size());
    for (size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(panel->records()[i].EntityFilePath, shown[i].first);
        EXPECT_EQ(panel->tree()->topLevelItem(int(i))->data(0, DatabaseWidget::OwnerRole).toInt(), int(i));
    }
}

}  // namespace
