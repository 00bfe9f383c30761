// Quitting with several edited layouts and saves that fail: every question comes before any
// save, the window goes only once every save has ended well, and a failed save says why.
#include "DrawCommandsFixture.h"

#include "files/DataFileMgr.h"
#include "files/TRVDataFile.h"
#include "support/FullDisk.h"

#include <functional>

namespace {

using namespace Travine;
using drawtest::DrawCommandsTest;
using drawtest::kWaitMs;
namespace fs = std::filesystem;

// Shapes in the project file at path; -1 when it cannot be read.
int ShapesInFile(const fs::path& path)
{
    CTRVDataFile file;
    uint32_t handle = 0;
    std::string name;
    if (!file.OpenTRVFile(path.string(), handle, name) || file.GetCellList().empty())
        return -1;
    return int(file.GetCellList()[0]->EntityList.size());
}

TEST_F(DrawCommandsTest, QuittingAsksAboutEveryEditedLayoutFirstAndQuitsOnlyWhenEverySaveEndedWell)
{
    using B = QMessageBox::StandardButton;
    enum Target { Good, Unwritable };
    const struct {
        const char* name;
        std::vector<B> answers;       // one per layout, in the order they were made
        std::vector<Target> targets;  // where a Save writes
        bool quits;
    } cases[] = {
        {"two, save both", {B::Save, B::Save}, {Good, Good}, true},
        {"three, save all", {B::Save, B::Save, B::Save}, {Good, Good, Good}, true},
        {"three, discard one", {B::Save, B::Discard, B::Save}, {Good, Good, Good}, true},
        {"two, cancel the second", {B::Save, B::Cancel}, {Good, Good}, false},
        {"three, cancel the last", {B::Save, B::Save, B::Cancel}, {Good, Good, Good}, false},
        {"three, one save fails", {B::Save, B::Save, B::Save}, {Good, Unwritable, Good}, false},
    };
    filestest::PutFile((dir / "blocker").string(), "a file where a folder should be");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        window->show();
        QApplication::setActiveWindow(window.get());
        std::vector<int> docs;
        std::vector<fs::path> paths;
        for (size_t i = 0; i < c.answers.size(); ++i) {
            CellTabWidget* canvas = newDrawing();
            ASSERT_NE(canvas, nullptr);
            rectangle(canvas, {100, 100}, {150 + int(i) * 10, 150});
            docs.push_back(canvas->documentId());
            paths.push_back((c.targets[i] == Unwritable ? dir / "blocker" : dir) /
                            ("quit " + std::to_string(++n) + ".trv"));
        }
        // What the operator saw, in order: "Q<i>" a question, "D<i>" a save dialog, the boxes.
        std::vector<std::string> seen;
        size_t asked = 0, dialogs = 0;
        bool shownWhileVisible = true;
        onPrompt = [&](const PromptRequest& r) -> std::optional<PromptAnswer> {
            if (r.kind == PromptKind::Message && r.buttons & QMessageBox::Discard) {
                // Nothing is written before every question has been answered, however long
                // the operator takes over this one.
                for (size_t i = 0; i < asked; ++i) {
                    EXPECT_TRUE(QTest::qWaitFor(
                        [&] { return !CDataFileMgr::GetInstance()->IsFileOpen(paths[i].string()); }, kWaitMs));
                    EXPECT_FALSE(fs::exists(paths[i])) << "written while a question was open";
                }
                seen.push_back("Q" + std::to_string(asked));
                return PromptAnswer::Button(c.answers.at(asked++));
            }
            if (r.kind == PromptKind::SaveFile) {
                seen.push_back("D" + std::to_string(dialogs));
                // The dialogs come in the order of the questions answered Save.
                size_t index = 0, saves = 0;
                for (; index < c.answers.size(); ++index)
                    if (c.answers[index] == B::Save && saves++ == dialogs)
                        break;
                ++dialogs;
                return PromptAnswer::File(QString::fromStdString(paths.at(index).string()));
            }
            if (r.kind == PromptKind::Message) {
                seen.push_back((r.title + "/" + r.text).toStdString());
                shownWhileVisible = shownWhileVisible && window->isVisible();
            }
            return std::nullopt;
        };
        window->close();
        const size_t saves = size_t(std::count(c.answers.begin(), c.answers.end(), B::Save));
        const bool cancelled = std::count(c.answers.begin(), c.answers.end(), B::Cancel) > 0;
        // Every question (and its save dialog) first; then, unless cancelled, one box per save.
        ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() >= (cancelled ? asked + dialogs : asked + 2 * saves); },
                                    kWaitMs));
        ASSERT_EQ(asked, cancelled ? size_t(std::find(c.answers.begin(), c.answers.end(), B::Cancel) -
                                            c.answers.begin() + 1)
                                   : c.answers.size());
        const size_t firstBox = asked + dialogs;
        for (size_t i = 0; i < firstBox && i < seen.size(); ++i)
            EXPECT_TRUE(seen[i][0] == 'Q' || seen[i][0] == 'D') << seen[i];
        for (size_t i = firstBox; i < seen.size(); ++i)
            EXPECT_EQ(seen[i].rfind("保存文件/保存文件", 0), 0u) << seen[i];
        EXPECT_TRUE(shownWhileVisible) << "a box after the window went";
        if (c.quits) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, kWaitMs));
            EXPECT_TRUE(mgr->objects().empty());
        } else {
            QTest::qWait(0);
            EXPECT_TRUE(window->isVisible());
            EXPECT_EQ(mgr->objects().size(), c.answers.size());
        }
        for (size_t i = 0; i < c.answers.size(); ++i) {
            const bool written = !cancelled && c.answers[i] == B::Save && c.targets[i] == Good;
            EXPECT_EQ(ShapesInFile(paths[i]), written ? 1 : -1) << i;
            if (!c.quits) {
                EXPECT_EQ(mgr->hasUnsavedEdits(docs[i]), !written) << i;
            }
        }
        if (c.targets.end() != std::find(c.targets.begin(), c.targets.end(), Unwritable)) {
            // The failed save names its reason; the window, asked again, asks only about what
            // is still unsaved.
            EXPECT_NE(std::find(seen.begin(), seen.end(), "保存文件/保存文件失败：文件夹不存在"), seen.end());
        }
        onPrompt = nullptr;
        mgr->closeAll();
        window->close();
        QTest::qWait(0);
    }
}

// A layout edited while the quit's saves run is asked about again before the window goes.
TEST_F(DrawCommandsTest, AnEditWhileTheQuitSavesRunIsAskedAboutAgain)
{
    std::vector<CellTabWidget*> canvases;
    for (int i = 0; i < 2; ++i) {
        canvases.push_back(newDrawing());
        ASSERT_NE(canvases.back(), nullptr);
        rectangle(canvases.back(), {100, 100}, {150, 150});
    }
    std::vector<std::string> seen;
    int saved = 0;
    onPrompt = [&](const PromptRequest& r) -> std::optional<PromptAnswer> {
        if (r.kind == PromptKind::Message && r.buttons & QMessageBox::Discard) {
            seen.push_back("Q");
            // The first round saves both; the second (the edit below) discards.
            return PromptAnswer::Button(seen.size() <= 2 ? QMessageBox::Save : QMessageBox::Discard);
        }
        if (r.kind == PromptKind::SaveFile)
            return PromptAnswer::File(QString::fromStdString((dir / ("again " + std::to_string(seen.size()) + ".trv")).string()));
        if (r.kind == PromptKind::Message && r.text == "保存文件成功" && ++saved == 1)
            rectangle(canvases[0], {200, 100}, {250, 150});
        return std::nullopt;
    };
    window->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, kWaitMs));
    EXPECT_EQ(saved, 2);
    EXPECT_EQ(seen, std::vector<std::string>(3, "Q"));
    onPrompt = nullptr;
}

// A save that fails names its reason; a full disk leaves the old file as it was.
TEST_F(DrawCommandsTest, AFailedSaveSaysWhyAndAFullDiskKeepsTheOldFile)
{
    CellTabWidget* canvas = newDrawing();
    ASSERT_NE(canvas, nullptr);
    rectangle(canvas, {100, 100}, {150, 150});
    const fs::path path = dir / "voll.trv";
    files = {QString::fromStdString(path.string())};
    size_t before = boxes().size();
    window->saveFile();
    ASSERT_TRUE(waitForBoxes(before + 1));
    EXPECT_EQ(boxes().back(), "保存文件/保存文件成功");
    ASSERT_EQ(ShapesInFile(path), 1);
    rectangle(canvas, {200, 100}, {250, 150});
    {
        travine::test::ScopedFileSizeLimit full(64);
        before = boxes().size();
        window->saveFile();
        ASSERT_TRUE(waitForBoxes(before + 1));
    }
    EXPECT_EQ(boxes().back(), "保存文件/保存文件失败：磁盘空间不足");
    EXPECT_EQ(ShapesInFile(path), 1);
    EXPECT_TRUE(mgr->hasUnsavedEdits(canvas->documentId()));

    // A folder that is a file.
    filestest::PutFile((dir / "blocker").string(), "a file where a folder should be");
    files = {QString::fromStdString((dir / "blocker" / "x.trv").string())};
    before = boxes().size();
    window->saveFile();
    ASSERT_TRUE(waitForBoxes(before + 1));
    EXPECT_EQ(boxes().back(), "保存文件/保存文件失败：文件夹不存在");
}

}  // namespace
