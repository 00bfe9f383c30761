// A drawing saved into the mark library from the main window and a mark inserted into a
// drawing from its context menu's mark choice. Its own program: the mark library keeps the
// folder of the first program folder it saw.
#include "DrawCommandsFixture.h"

namespace {

using namespace Travine;
using drawtest::DrawCommandsTest;
using drawtest::kWaitMs;
namespace fs = std::filesystem;

TEST_F(DrawCommandsTest, DrawingSavedAsMarkAndInsertedFromTheLibrary)
{
    CellTabWidget* canvas = newDrawing();
    ASSERT_NE(canvas, nullptr);
    mgr->showGridPoint(false);
    mgr->showGridLine(false);
    rectangle(canvas, {100, 100}, {150, 150});
    auto* library = window->toolWindow(1)->widget()->findChild<QListView*>("listmark");
    ASSERT_NE(library, nullptr);
    const int listed = library->model()->rowCount();

    // Closed without saving: nothing written.
    window->saveToMark();
    const QString markDir = MarkFileManage::instance().directory();
    EXPECT_FALSE(fs::exists(fs::path((markDir + "/标 记.trv").toStdString())));

    onPrompt = [](const PromptRequest& r) -> std::optional<PromptAnswer> {
        if (auto* save = qobject_cast<DsaveMark*>(r.dialog)) {
            save->nameEdit()->setText(QStringLiteral("标 记"));
            save->saveButton()->click();
            return PromptAnswer::Result(0);
        }
        return std::nullopt;
    };
    window->saveToMark();
    const fs::path trv = (markDir + "/标 记.trv").toStdString();
    ASSERT_TRUE(waitForBoxes(1));
    EXPECT_EQ(boxes(), std::vector<std::string>{"保存文件/保存文件成功"});
    EXPECT_TRUE(fs::exists(trv));
    EXPECT_TRUE(fs::exists(fs::path((markDir + "/标 记.png").toStdString())));
    ASSERT_TRUE(QTest::qWaitFor([&] { return library->model()->rowCount() == listed + 1; }, kWaitMs));

    // Inserted into a new drawing on layer 62: records and pixels.
    CellTabWidget* target = newDrawing();
    ASSERT_NE(target, nullptr);
    auto* drawWindow = qobject_cast<MyMdiWindow*>(target->parentWidget());
    const QImage blank = picture(target);
    bool chosen = true;
    onPrompt = [&](const PromptRequest& r) -> std::optional<PromptAnswer> {
        if (auto* select = qobject_cast<DMarkSelection*>(r.dialog)) {
            if (chosen) {
                const int row = MarkFileManage::instance().names().indexOf(QStringLiteral("标 记"));
                select->listView()->setCurrentIndex(select->listView()->model()->index(row, 0));
                select->layerBox()->setCurrentText(QStringLiteral("62"));
                select->okButton()->click();
            }
            return PromptAnswer::Result(0);
        }
        return std::nullopt;
    };
    chosen = false;
    drawWindow->handleInsertMark();
    EXPECT_TRUE(entities(target).empty());
    chosen = true;
    const size_t shownBoxes = boxes().size();
    drawWindow->handleInsertMark();
    auto inserted = entities(target);
    ASSERT_EQ(inserted.size(), 1u);
    // One group: a reference of a new cell holding the mark's rectangle on layer 62.
    ASSERT_EQ(inserted[0]->EntityType, ENTITY_INSTANCE);
    std::vector<int> layers;
    CEntityOperationMgr::GetInstance()
        ->GetEntityOperationObject(uint32_t(target->documentId()))
        ->GetEntityDataMgr()
        ->ReadCell(static_cast<const STRUCT_INSTANCE&>(*inserted[0]).CellHandle, [&](const STRUCT_CELL& c) {
            for (const auto& e : c.EntityList)
                layers.push_back(e->LayerID);
        });
    EXPECT_EQ(layers, std::vector<int>{62});
    EXPECT_NE(picture(target), blank);
    EXPECT_EQ(boxes().size(), shownBoxes);

    // A mark whose project file is unreadable.
    filestest::PutFile(trv.string(), "not a project");
    drawWindow->handleInsertMark();
    ASSERT_EQ(boxes().size(), shownBoxes + 1);
    EXPECT_EQ(boxes().back(), "提示/读取标记库失败");
    EXPECT_EQ(entities(target).size(), 1u);
    mgr->showGridPoint(true);
    mgr->showGridLine(true);
}

}  // namespace
