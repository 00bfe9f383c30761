// The mark template library on a real Mark folder (listing, previews, notes, removal, names
// that would leave the folder), its list model, and the image tree with its folder of zoom
// images.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QIcon>
#include <QImage>
#include <QSignalSpy>

#include "foundation/FileHelpers.h"
#include "shell/ImageTree.h"
#include "shell/MarkFileManage.h"
#include "shell/MarkListModel.h"
#include "support/FullDisk.h"
#include "support/QtMessageGuard.h"
#include "support/TestSupport.h"
#include "support/UiHost.h"

#include <algorithm>
#include <filesystem>
#include <set>

namespace {

namespace fs = std::filesystem;
using travine::test::TempDir;

// One program folder for the whole process: the library fixes its folder on first use.
const TempDir& ProgramFolder() {
    static const TempDir dir{"travine-marklib"};
    return dir;
}

// The binary's other cases use the library too, on program folders that go with them (or on
// the test program's own folder): it is made here, on this folder, before any case runs.
class MarkLibraryOnItsFolder : public ::testing::Environment {
public:
    void SetUp() override {
        Travine::SetAppDirectoryForTesting(ProgramFolder().dirText());
        MarkFileManage::instance();
        Travine::SetAppDirectoryForTesting(std::string());
    }
};
[[maybe_unused]] ::testing::Environment* const kMarkLibraryOnItsFolder =
    ::testing::AddGlobalTestEnvironment(new MarkLibraryOnItsFolder);

using MessageLog = travine::test::QtMessageLog;

// Lets the test make indexes the model itself never hands out.
class OpenMarkListModel : public MarkListModel {
public:
    using QAbstractItemModel::createIndex;
};

class MarkLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        travine::test::EnsureUiApplication();
        root = ProgramFolder().path();
        Travine::SetAppDirectoryForTesting(ProgramFolder().dirText());
        MarkFileManage& library = MarkFileManage::instance();
        markDir = root / "Mark";
        ASSERT_EQ(fs::path(library.directory().toStdString()), markDir);
        for (const auto& entry : fs::directory_iterator(markDir))
            fs::remove_all(entry.path());
        library.reload();
    }
    void TearDown() override { Travine::SetAppDirectoryForTesting(std::string()); }
    static void WritePng(const fs::path& path) {
        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(Qt::red);
        ASSERT_TRUE(image.save(QString::fromStdString(path.string()), "PNG"));
    }
    static std::set<QString> Names() {
        const QStringList names = MarkFileManage::instance().markNames();
        return {names.begin(), names.end()};
    }

    fs::path root;
    fs::path markDir;
};

TEST_F(MarkLibraryTest, FolderListsTrvFilesWithPreviewsAndRemovalDeletesTheMarkFiles) {
    ProgramFolder().writeFile("Mark/A.trv", "{}");
    ProgramFolder().writeFile("Mark/B.trv", "{}");
    ProgramFolder().writeFile("Mark/notes.txt", "x");
    ProgramFolder().writeFile("Mark/B.desc", "{\"note\": \"b\"}");
    WritePng(markDir / "B.png");

    MarkFileManage& library = MarkFileManage::instance();
    library.reload();
    EXPECT_EQ(Names(), (std::set<QString>{"A", "B"}));
    EXPECT_TRUE(library.fileExists(library.directory(), "A"));
    EXPECT_FALSE(library.fileExists(library.directory(), "notes"));

    OpenMarkListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    ASSERT_EQ(model.rowCount(), 2);
    std::set<QString> shown;
    for (int row = 0; row < 2; ++row) {
        const QModelIndex index = model.index(row, 0);
        const QString name = model.data(index, Qt::DisplayRole).toString();
        shown.insert(name);
        const QIcon icon = model.data(index, Qt::DecorationRole).value<QIcon>();
        EXPECT_EQ(icon.isNull(), name == "A") << name.toStdString();
        EXPECT_FALSE(model.data(index, Qt::ToolTipRole).isValid());
    }
    EXPECT_EQ(shown, (std::set<QString>{"A", "B"}));
    // Outside the rows and columns: an empty value.
    EXPECT_FALSE(model.data(model.index(2, 0)).isValid());
    EXPECT_FALSE(model.data(QModelIndex()).isValid());
    EXPECT_FALSE(model.data(model.createIndex(0, 1)).isValid());
    EXPECT_FALSE(model.data(model.createIndex(0, -1)).isValid());
    EXPECT_FALSE(model.data(model.createIndex(5, 0)).isValid());

    QSignalSpy changed(&model, &MarkListModel::dataChangedSignal);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    model.refresh();
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(reset.count(), 1);

    model.removeMark("B");
    EXPECT_EQ(reset.count(), 2);
    EXPECT_EQ(model.rowCount(), 1);
    EXPECT_EQ(Names(), (std::set<QString>{"A"}));
    for (const char* file : {"B.trv", "B.png", "B.desc"})
        EXPECT_FALSE(fs::exists(markDir / file)) << file;
    EXPECT_TRUE(fs::exists(markDir / "A.trv"));
    EXPECT_TRUE(fs::exists(markDir / "notes.txt"));
}

TEST_F(MarkLibraryTest, NotesReadBackAndBrokenDescFilesGiveAnEmptyNote) {
    MarkFileManage& library = MarkFileManage::instance();
    struct Case {
        const char* desc;  // null: no file
        QString note;
        const char* debugLine;
    } cases[] = {
        {nullptr, "", "Failed to open file"},
        {"[1, 2]", "", "JSON is not an object"},
        {"{\"note\": 5}", "", "Note:"},
        {"{\"note\": ", "", "Failed to parse JSON:"},
        {"{\"note\": \"标记 α\", \"other\": 1}", QStringLiteral("标记 α"), "Note:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc ? c.desc : "(none)");
        fs::remove(markDir / "N.desc");
        if (c.desc)
            ProgramFolder().writeFile("Mark/N.desc", c.desc);
        MessageLog log;
        EXPECT_EQ(library.readNote("N"), c.note);
        EXPECT_TRUE(log.has(c.debugLine));
    }

    // Written and read back; saving again replaces the note and lists the name once.
    const QString note = QStringLiteral("对准标记 µm\n第二行 \"quoted\"");
    ASSERT_TRUE(library.saveNote("M", "first"));
    ASSERT_TRUE(library.saveNote("M", note));
    EXPECT_EQ(library.readNote("M"), note);
    EXPECT_EQ(library.markNames(), QStringList{"M"});
    // Nothing but the desc file is left behind by the save.
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(markDir))
        files.insert(entry.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{"M.desc", "N.desc"}));

    // A desc that cannot be written is a failure, and the name is not listed for it.
    fs::create_directories(markDir / "D.desc");
    EXPECT_FALSE(library.saveNote("D", "x"));
    EXPECT_FALSE(library.markNames().contains("D"));

    // On a full disk the old note stays.
    const QString longNote(5000, QChar(0x6807));
    travine::test::FullDiskCase c;
    c.name = "mark note";
    c.files = {markDir / "M.desc"};
    c.save = [&] { return library.saveNote("M", longNote); };
    c.expectOld = [&] { EXPECT_EQ(library.readNote("M"), note); };
    c.expectNew = [&] { EXPECT_EQ(library.readNote("M"), longNote); };
    travine::test::ExpectSafeOnFullDisk(c);
}

TEST_F(MarkLibraryTest, NamesThatWouldLeaveTheFolderAreRefused) {
    MarkFileManage& library = MarkFileManage::instance();
    // Files that a refused name could reach: beside the folder and in it.
    ProgramFolder().writeFile("victim.trv", "keep");
    ProgramFolder().writeFile("victim.desc", "{\"note\": \"secret\"}");
    ProgramFolder().writeFile("Mark/..trv", "keep");
    const QString names[] = {"", "../victim", "..", "a/b", "..\\victim", "sub\\x", QStringLiteral("a\u0001b"),
                             QStringLiteral("tab\there"), QStringLiteral("del\u007f")};
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        MessageLog log;
        EXPECT_TRUE(library.trvPath(name).isEmpty());
        EXPECT_TRUE(library.pngPath(name).isEmpty());
        EXPECT_FALSE(library.fileExists(library.directory(), name));
        EXPECT_TRUE(library.readNote(name).isEmpty());
        EXPECT_FALSE(library.saveNote(name, "x"));
        library.removeMark(name);
        EXPECT_TRUE(log.has("refused mark name"));
    }
    EXPECT_TRUE(library.markNames().isEmpty());
    EXPECT_EQ(travine::test::ReadFile(root / "victim.trv"), "keep");
    EXPECT_EQ(travine::test::ReadFile(root / "victim.desc"), "{\"note\": \"secret\"}");
    EXPECT_EQ(travine::test::ReadFile(markDir / "..trv"), "keep");
    // Only the planted file is in the folder: nothing was written for a refused name.
    EXPECT_EQ(std::distance(fs::directory_iterator(markDir), fs::directory_iterator()), 1);

    // Links in the folder that lead out of it are not followed; one that stays inside is.
    fs::create_symlink(root / "victim.desc", markDir / "Out.desc");
    fs::create_symlink(root / "created.desc", markDir / "Dangling.desc");
    ProgramFolder().writeFile("Mark/real.desc", "{\"note\": \"inside\"}");
    fs::create_symlink(markDir / "real.desc", markDir / "In.desc");
    for (const char* name : {"Out", "Dangling"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(library.readNote(name).isEmpty());
        EXPECT_FALSE(library.saveNote(name, "overwritten"));
    }
    EXPECT_EQ(travine::test::ReadFile(root / "victim.desc"), "{\"note\": \"secret\"}");
    EXPECT_FALSE(fs::exists(root / "created.desc"));
    EXPECT_EQ(library.readNote("In"), "inside");

    // Names with dots and non-ASCII letters are ordinary marks.
    for (const QString& name : {QStringLiteral("mark.v2"), QStringLiteral("标记一")}) {
        EXPECT_EQ(library.trvPath(name), library.directory() + "/" + name + ".trv");
        EXPECT_TRUE(library.saveNote(name, "ok"));
    }
}

class ImageTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = ProgramFolder().path();
        Travine::SetAppDirectoryForTesting(ProgramFolder().dirText());
    }
    void TearDown() override { Travine::SetAppDirectoryForTesting(std::string()); }
    QString Under(const std::string& relative) const {
        return QString::fromStdString((root / relative).lexically_normal().string());
    }
    fs::path root;
};

TEST_F(ImageTreeTest, IdsPathsZoomAndRootFlags) {
    ImageTree tree;
    EXPECT_EQ(tree.writeFieldImageId(), -1);
    tree.setwriteFieldImageId(7);
    EXPECT_EQ(tree.writeFieldImageId(), 7);
    EXPECT_TRUE(tree.isAtRoot());
    EXPECT_EQ(tree.currentId(), 0);
    EXPECT_EQ(tree.bmpPath(), Under("ImageTree/it_7/0.bmp"));
    EXPECT_EQ(tree.fscPath(), Under("ImageTree/it_7/0.FSC"));

    EXPECT_EQ(tree.addChild(1, 2, 3, 4), 1);
    EXPECT_EQ(tree.addChild(&tree, 10, 20, 30, 40), 2);
    ASSERT_TRUE(tree.removeChild(1));
    EXPECT_EQ(tree.addChild(5, 6, 7, 8), 3);
    EXPECT_EQ(tree.child(2)->writeFieldImageId(), 7);

    EXPECT_FALSE(tree.zoomin(2));  // no image saved yet
    EXPECT_FALSE(tree.isAtRoot());
    EXPECT_EQ(tree.currentId(), 2);
    EXPECT_EQ(tree.bmpPath(), Under("ImageTree/it_7/2.bmp"));
    EXPECT_EQ(tree.fscPath(), Under("ImageTree/it_7/2.FSC"));
    const ImageTreeRect rect = tree.currentGeometry();
    EXPECT_EQ(std::vector<double>({rect.x, rect.y, rect.width, rect.height}), std::vector<double>({10, 20, 30, 40}));
    ASSERT_TRUE(tree.setChildGeometry(2, 11, 21, 31, 41));
    EXPECT_EQ(tree.currentGeometry().x, 11);

    // Only children carry the saved flag; the root counts once it was loaded from a file.
    EXPECT_TRUE(tree.markImageSaved(2));
    EXPECT_FALSE(tree.markImageSaved(0));
    EXPECT_FALSE(tree.backToRoot());
    EXPECT_TRUE(tree.isAtRoot());
    EXPECT_TRUE(tree.zoomin(2));
    EXPECT_FALSE(tree.zoomin(3));
    tree.setLoadedFromFile(true);
    EXPECT_TRUE(tree.backToRoot());
}

TEST_F(ImageTreeTest, IdsOutsideTheRootsChildrenAreRefused) {
    ImageTree tree;
    tree.setwriteFieldImageId(9);
    const int32_t child = tree.addChild(1, 1, 5, 5);
    EXPECT_FALSE(tree.zoomin(child));  // no image saved yet
    ASSERT_EQ(tree.currentId(), child);
    // A grandchild takes its parent's counter; its id addresses no child of the root.
    ImageTree* node = tree.child(child);
    const int32_t grandchild = tree.addChild(node, 2, 2, 1, 1);
    EXPECT_EQ(grandchild, 1);
    EXPECT_EQ(node->child(grandchild)->parentNode(), &tree);  // id 1 names the root's child

    ImageTree other;
    EXPECT_EQ(tree.addChild(nullptr, 0, 0, 1, 1), -1);
    EXPECT_EQ(tree.addChild(&other, 0, 0, 1, 1), -1);
    for (int32_t id : {0, -1, 2, 99}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(tree.setChildGeometry(id, 9, 9, 9, 9));
        EXPECT_FALSE(tree.zoomin(id));
        EXPECT_FALSE(tree.markImageSaved(id));
        EXPECT_FALSE(tree.removeChild(id));
        EXPECT_EQ(tree.currentId(), child);
    }
    EXPECT_EQ(tree.currentGeometry().x, 1);

    // Removing the current node leaves the root current, with paths of the root.
    EXPECT_TRUE(tree.removeChild(child));
    EXPECT_TRUE(tree.isAtRoot());
    EXPECT_EQ(tree.currentId(), 0);
    EXPECT_EQ(tree.child(child), nullptr);
    EXPECT_EQ(tree.bmpPath(), Under("ImageTree/it_9/0.bmp"));
    EXPECT_EQ(tree.addChild(0, 0, 1, 1), 2);
}

TEST_F(ImageTreeTest, SettingTheImageIdMakesTheFolderAndDeletesOnlyItsFiles) {
    const TempDir& program = ProgramFolder();
    program.writeFile("ImageTree/it_5/0.bmp", "old");
    program.writeFile("ImageTree/it_5/0.FSC", "old");
    program.writeFile("ImageTree/it_5/sub/keep.txt", "keep");
    program.writeFile("ImageTree/it_6/0.bmp", "other image");
    fs::remove_all(root / "ImageTree/it_12");

    ImageTree tree;
    tree.setwriteFieldImageId(5);
    EXPECT_EQ(tree.directory(), Under("ImageTree/it_5"));
    EXPECT_FALSE(fs::exists(root / "ImageTree/it_5/0.bmp"));
    EXPECT_FALSE(fs::exists(root / "ImageTree/it_5/0.FSC"));
    EXPECT_EQ(travine::test::ReadFile(root / "ImageTree/it_5/sub/keep.txt"), "keep");
    EXPECT_TRUE(fs::exists(root / "ImageTree/it_6/0.bmp"));

    ImageTree fresh;
    fresh.setwriteFieldImageId(12);
    EXPECT_TRUE(fs::is_directory(root / "ImageTree/it_12"));

    // A folder that cannot be made: the path all the same, and clearing it only warns.
    MessageLog log;
    const QString blocked = QString::fromStdString(travine::test::MakeUnwritablePath(program).string());
    EXPECT_EQ(ImageTree::tryMakeSubDir(blocked, "x"), blocked + "/x");
    EXPECT_TRUE(log.has("ImageTree::tryMakeSubDir: Failed to create subdirectory!"));
    ImageTree::clearDirectory(blocked + "/x");
    EXPECT_TRUE(log.has("目录不存在："));
}

}  // namespace
