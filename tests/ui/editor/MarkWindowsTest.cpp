// The mark library windows on the main window and a started kernel: a drawing saved as a mark
// and overwritten, inserted into another drawing, opened, edited and deleted from the library
// window; names and note files the dialogs refuse. One test: the mark library keeps the folder
// of the first program folder it saw, so everything runs in one program folder.
#include "../shell/DrawCommandsFixture.h"

#include "editor/DEditMark.h"
#include "kernel/files/GdsTestBuilder.h"
#include "shell/MarkListModel.h"
#include "support/FullDisk.h"

#include <QFont>
#include <QIcon>
#include <QTextBlock>
#include <QTextEdit>

#include <fstream>

namespace {

using namespace Travine;
using drawtest::DrawCommandsTest;
using drawtest::kWaitMs;
namespace fs = std::filesystem;

// Counts the close requests a widget receives (a dialog run by the prompt handler is never
// shown, so closing it sends only the event).
class CloseCounter : public QObject {
public:
    explicit CloseCounter(QWidget* w) { w->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        count += e->type() == QEvent::Close;
        return false;
    }
};

void WriteBytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

int RowsNamed(QAbstractItemModel* model, const QString& name)
{
    int n = 0;
    for (int row = 0; row < model->rowCount(); ++row)
        n += model->index(row, 0).data().toString() == name;
    return n;
}

QModelIndex RowOf(QAbstractItemModel* model, const QString& name)
{
    for (int row = 0; row < model->rowCount(); ++row)
        if (model->index(row, 0).data().toString() == name)
            return model->index(row, 0);
    return {};
}

TEST_F(DrawCommandsTest, MarkLibraryWindowsSaveInsertOpenEditAndDelete)
{
    mgr->showGridPoint(false);
    mgr->showGridLine(false);
    auto* library = qobject_cast<MarkManage*>(window->toolWindow(1)->widget());
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(window->toolWindow(1)->windowTitle(), QStringLiteral("标记管理"));
    QAbstractItemModel* rows = library->listView()->model();
    const fs::path markDir = MarkFileManage::instance().directory().toStdString();
    const auto file = [&](const char* name) { return markDir / name; };

    // ---- saved as "m1" with a note ----
    CellTabWidget* source = newDrawing();
    ASSERT_NE(source, nullptr);
    rectangle(source, {100, 100}, {150, 150});
    QString note = QStringLiteral("first");
    QMessageBox::StandardButton overwrite = QMessageBox::No;
    bool stayedOnNo = false;
    onPrompt = [&](const PromptRequest& r) -> std::optional<PromptAnswer> {
        if (r.kind == PromptKind::Message && r.title == QStringLiteral("覆盖提示"))
            return PromptAnswer::Button(overwrite);
        if (auto* save = qobject_cast<DsaveMark*>(r.dialog)) {
            EXPECT_EQ(save->windowTitle(), QStringLiteral("标记属性"));
            save->nameEdit()->setText(QStringLiteral("m1"));
            save->noteEdit()->setPlainText(note);
            CloseCounter closes(save);
            save->saveButton()->click();
            if (overwrite == QMessageBox::No && closes.count == 0 && save->m_strMarkFilePath.isEmpty()) {
                stayedOnNo = true;
                overwrite = QMessageBox::Yes;
                save->saveButton()->click();
            }
            return PromptAnswer::Result(0);
        }
        return std::nullopt;
    };
    overwrite = QMessageBox::Yes;  // no question the first time
    window->saveToMark();
    ASSERT_TRUE(waitForBoxes(1));
    EXPECT_EQ(boxes(), std::vector<std::string>{"保存文件/保存文件成功"});
    for (const char* name : {"m1.trv", "m1.png", "m1.desc"})
        EXPECT_TRUE(fs::exists(file(name))) << name;
    EXPECT_EQ(MarkFileManage::instance().readNote(QStringLiteral("m1")), QStringLiteral("first"));
    // The mark is a copy: the drawing's edits are still in no file of its own, and the drawing
    // does not become the mark's layout.
    EXPECT_TRUE(mgr->hasUnsavedEdits(source->documentId()));
    EXPECT_TRUE(mgr->documentPath(source->documentId()).isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return RowsNamed(rows, QStringLiteral("m1")) == 1; }, kWaitMs));
    EXPECT_FALSE(RowOf(rows, QStringLiteral("m1")).data(Qt::DecorationRole).value<QIcon>().isNull());

    // ---- saved again as "m1": No keeps the dialog, Yes replaces note, layout and preview ----
    const std::string oldTrv = travine::test::ReadFile(file("m1.trv"));
    const std::string oldPng = travine::test::ReadFile(file("m1.png"));
    rectangle(source, {200, 200}, {260, 240});
    note = QStringLiteral("second");
    overwrite = QMessageBox::No;
    window->saveToMark();
    ASSERT_TRUE(waitForBoxes(4));
    EXPECT_TRUE(stayedOnNo);
    EXPECT_EQ(boxes()[1], "覆盖提示/标记已存在,是否覆盖m1?");
    EXPECT_EQ(boxes()[2], "覆盖提示/标记已存在,是否覆盖m1?");
    EXPECT_EQ(boxes()[3], "保存文件/保存文件成功");
    EXPECT_EQ(MarkFileManage::instance().readNote(QStringLiteral("m1")), QStringLiteral("second"));
    EXPECT_NE(travine::test::ReadFile(file("m1.trv")), oldTrv);
    EXPECT_NE(travine::test::ReadFile(file("m1.png")), oldPng);
    QCoreApplication::processEvents();
    EXPECT_EQ(RowsNamed(rows, QStringLiteral("m1")), 1);
    EXPECT_EQ(MarkFileManage::instance().names().count(QStringLiteral("m1")), 1);

    // ---- "插入组件": layers 61 to 63; m1 on layer 62 as one group; cancel inserts nothing ----
    CellTabWidget* target = newDrawing();
    ASSERT_NE(target, nullptr);
    auto* drawWindow = qobject_cast<MyMdiWindow*>(target->parentWidget());
    const QImage blank = picture(target);
    bool choose = false;
    onPrompt = [&](const PromptRequest& r) -> std::optional<PromptAnswer> {
        auto* select = qobject_cast<DMarkSelection*>(r.dialog);
        if (!select)
            return std::nullopt;
        QStringList layers;
        for (int i = 0; i < select->layerBox()->count(); ++i)
            layers << select->layerBox()->itemText(i);
        EXPECT_EQ(layers, (QStringList{"61", "62", "63"}));
        EXPECT_EQ(select->layerBox()->currentText(), QStringLiteral("61"));
        EXPECT_EQ(select->m_iLayerID, 61);
        select->listView()->setCurrentIndex(RowOf(select->listView()->model(), QStringLiteral("m1")));
        select->layerBox()->setCurrentText(QStringLiteral("62"));
        (choose ? select->okButton() : select->cancelButton())->click();
        return PromptAnswer::Result(0);
    };
    const size_t boxesBefore = boxes().size();
    drawWindow->handleInsertMark();
    EXPECT_TRUE(entities(target).empty());
    choose = true;
    drawWindow->handleInsertMark();
    // One group (a reference of a new cell); its layer and pixels are checked with the shell.
    auto inserted = entities(target);
    ASSERT_EQ(inserted.size(), 1u);
    EXPECT_EQ(inserted[0]->EntityType, ENTITY_INSTANCE);
    EXPECT_NE(picture(target), blank);
    EXPECT_EQ(boxes().size(), boxesBefore);

    // ---- the library window's buttons ----
    onPrompt = nullptr;
    const auto button = [&](const char* name) { return library->findChild<QPushButton*>(name); };
    library->listView()->setCurrentIndex(QModelIndex());
    for (const char* name : {"btnopen", "btnedit", "btndelete"})
        button(name)->click();
    const auto warned = boxes();
    EXPECT_EQ(std::vector<std::string>(warned.end() - 3, warned.end()),
              std::vector<std::string>(3, "提示/您未选中要操作的内容"));

    // "打开": the mark's layout in a drawing window.
    const size_t documents = mgr->objects().size();
    library->listView()->setCurrentIndex(RowOf(rows, QStringLiteral("m1")));
    button("btnopen")->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return mgr->objects().size() == documents + 1 && mgr->activeCanvas() != target; }, kWaitMs));
    CellTabWidget* opened = mgr->activeCanvas();
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(entities(opened).size(), 2u);

    // "导入": a GDSII file opens as a drawing and nothing enters the library folder.
    gdstest::GdsBuilder gds;
    gds.Head().Struct("TOP").Boundary(1, {0, 0, 0, 5000, 5000, 5000, 5000, 0, 0, 0}).EndStr().EndLib();
    const fs::path gdsPath = dir / "chip.gds";
    WriteBytes(gdsPath, gds.bytes);
    files = QStringList{QString::fromStdString(gdsPath.string())};
    std::vector<fs::path> libraryFiles(fs::directory_iterator(markDir), fs::directory_iterator{});
    button("btnimport")->click();
    const PromptRequest ask = prompts.requests().back();
    EXPECT_EQ(ask.kind, PromptKind::OpenFile);
    EXPECT_EQ(ask.caption, QStringLiteral("打开gds文件"));
    EXPECT_EQ(ask.filter, QStringLiteral("gds(*.gds)"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return mgr->objects().size() == documents + 2 && mgr->activeCanvas() != opened; },
                                kWaitMs));
    EXPECT_EQ(entities(mgr->activeCanvas()).size(), 1u);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(markDir), fs::directory_iterator{}).size(),
              libraryFiles.size());

    // "编辑": a rich-text note shows formatted and is saved as its plain text.
    ASSERT_TRUE(MarkFileManage::instance().saveNote(QStringLiteral("m1"), QStringLiteral("<b>bold</b> note")));
    onPrompt = [&](const PromptRequest& r) -> std::optional<PromptAnswer> {
        auto* edit = qobject_cast<DEditMark*>(r.dialog);
        if (!edit)
            return std::nullopt;
        EXPECT_EQ(edit->windowTitle(), QStringLiteral("编辑属性"));
        EXPECT_EQ(edit->nameEdit()->text(), QStringLiteral("m1"));
        EXPECT_TRUE(edit->nameEdit()->isReadOnly());
        EXPECT_EQ(edit->noteEdit()->toPlainText(), QStringLiteral("bold note"));
        const QTextBlock first = edit->noteEdit()->document()->firstBlock();
        EXPECT_EQ(first.begin().fragment().charFormat().fontWeight(), QFont::Bold);
        edit->saveButton()->click();
        return PromptAnswer::Result(0);
    };
    library->listView()->setCurrentIndex(RowOf(rows, QStringLiteral("m1")));
    button("btnedit")->click();
    EXPECT_EQ(MarkFileManage::instance().readNote(QStringLiteral("m1")), QStringLiteral("bold note"));

    // A mark without preview is listed with an empty icon.
    fs::copy_file(file("m1.trv"), file("m3.trv"));
    library->refreshMarkList();
    ASSERT_TRUE(RowOf(rows, QStringLiteral("m3")).isValid());
    EXPECT_TRUE(RowOf(rows, QStringLiteral("m3")).data(Qt::DecorationRole).value<QIcon>().isNull());

    // "删除": the row and the three files go.
    library->listView()->setCurrentIndex(RowOf(rows, QStringLiteral("m1")));
    button("btndelete")->click();
    EXPECT_EQ(RowsNamed(rows, QStringLiteral("m1")), 0);
    for (const char* name : {"m1.trv", "m1.png", "m1.desc"})
        EXPECT_FALSE(fs::exists(file(name))) << name;
    EXPECT_TRUE(fs::exists(file("m3.trv")));

    // ---- names and note files the dialogs refuse: the dialog stays, nothing is written ----
    onPrompt = nullptr;
    const fs::path outside = host->folder().path() / "outside.trv";
    WriteBytes(outside, "keep");
    fs::create_symlink(outside, file("lnk.trv"));
    fs::create_directories(file("locked.desc"));
    struct Case {
        const char* name;
        const char* box;
    };
    const Case cases[] = {
        {"", "提示/名称不能为空"},         {"a/b", "提示/名称无效"},
        {"..", "提示/名称无效"},           {"../up", "提示/名称无效"},
        {"lnk", "提示/名称无效"},          {"locked", "保存文件/保存文件失败：同名文件夹已存在"},
    };
    for (const Case& c : cases) {
        DsaveMark save;
        CloseCounter closes(&save);
        save.nameEdit()->setText(QString::fromUtf8(c.name));
        save.noteEdit()->setPlainText(QStringLiteral("n"));
        save.saveButton()->click();
        EXPECT_EQ(boxes().back(), c.box) << c.name;
        EXPECT_EQ(closes.count, 0) << c.name;
        EXPECT_TRUE(save.m_strMarkFilePath.isEmpty() && save.m_strPngFilePath.isEmpty()) << c.name;
    }
    EXPECT_EQ(travine::test::ReadFile(outside), "keep");
    EXPECT_FALSE(fs::exists(host->folder().path() / "up.desc"));
    EXPECT_TRUE(fs::is_directory(file("locked.desc")));

    // The note editor shows a failed save with its reason and stays open; a full disk keeps the
    // old note.
    DEditMark edit;
    CloseCounter editCloses(&edit);
    edit.setMarkInfo(QStringLiteral("locked"), QStringLiteral("typed"));
    edit.saveButton()->click();
    EXPECT_EQ(boxes().back(), "保存文件/保存文件失败：同名文件夹已存在");
    EXPECT_EQ(editCloses.count, 0);
    EXPECT_EQ(edit.noteEdit()->toPlainText(), QStringLiteral("typed"));
    ASSERT_TRUE(MarkFileManage::instance().saveNote(QStringLiteral("m3"), QStringLiteral("old")));
    DEditMark full;
    CloseCounter fullCloses(&full);
    full.setMarkInfo(QStringLiteral("m3"), QStringLiteral("a note longer than the disk has room for"));
    {
        travine::test::ScopedFileSizeLimit limit(8);
        full.saveButton()->click();
    }
    EXPECT_EQ(boxes().back(), "保存文件/保存文件失败：磁盘空间不足");
    EXPECT_EQ(fullCloses.count, 0);
    EXPECT_EQ(MarkFileManage::instance().readNote(QStringLiteral("m3")), QStringLiteral("old"));
    edit.cancelButton()->click();
    EXPECT_EQ(editCloses.count, 1);

    mgr->showGridPoint(true);
    mgr->showGridLine(true);
}

}  // namespace
