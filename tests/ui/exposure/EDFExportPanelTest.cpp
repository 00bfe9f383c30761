// The EDF export dialog under the main window on the started kernel: the export of the active
// layout under the typed names, the close at the end of the conversion, the names it refuses,
// and what happens without a layout window or on cancel.
#include <gtest/gtest.h>

#include "editor/EntityOperationMgr.h"
#include "entity/EntityHandleCounter.h"
#include "entity/EntityStruct.h"
#include "exposure/EDFExportPanel.h"
#include "interface/EntityOperationInterface.h"
#include "jobs/SelectTranformLayerPanel.h"
#include "shell/InformationDialog.h"
#include "shell/OperateManager.h"
#include "shell/TravineMain.h"
#include "support/ActiveMainWindowTest.h"
#include "support/UiHost.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <filesystem>

namespace {

using namespace Travine;
using travine::test::PromptRecorder;
using travine::test::UiHost;
namespace fs = std::filesystem;

constexpr int kWaitMs = 20000;

template <class T>
T* Child(QWidget* parent, const char* name)
{
    T* child = parent->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
}

class EDFExportTest : public travine::test::ActiveMainWindowTest {
protected:
    // A new layout in a drawing window with one rectangle on each of two layers, bound for
    // conversion as the conversion rule step leaves it.
    void OpenLayout()
    {
        mgr->newLayoutFile();
        const auto [doc, cell] = mgr->activeDrawCell();
        ASSERT_GT(doc, 0);
        auto* entities = CTravineEntityOperationInterface::GetInstance();
        double x = 10000;
        for (int32_t layer : {1, 3}) {
            auto rect = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(x, 10000), STRUCT_POINT2D(x + 20000, 30000),
                                                           layer);
            rect->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
            rect->LayerID = layer;
            ASSERT_TRUE(CEntityOperationMgr::GetInstance()
                            ->GetEntityOperationObject(uint32_t(doc))
                            ->GetEntityDataMgr()
                            ->AddEntityToCell(uint32_t(cell), std::move(rect)));
            x += 40000;
        }
        ASSERT_TRUE(entities->SetWorkAreaParam(uint32_t(doc), uint32_t(cell), {true, 0, 0, 400, 400}));
        // The layer choice of "设置转换规则" stores the drawing in the design database.
        mgr->setConvertRule();
        SelectTranformLayerPanel* choice = nullptr;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if ((choice = qobject_cast<SelectTranformLayerPanel*>(w)) && choice->isVisible())
                        return true;
                return false;
            },
            kWaitMs))
            << host->kernelLog();
        choice->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::string layers;
        ASSERT_TRUE(entities->GetEDFLayerName(uint32_t(doc), uint32_t(cell), layers));
        ASSERT_TRUE(entities->SetEDFSelectLayer(uint32_t(doc), uint32_t(cell),
                                                R"({"Data":{"LayerArray":[{"LayerID":1},{"LayerID":3}]}})"));
    }
    QPointer<EDFExportPanel> OpenPanel()
    {
        mgr->openEDFExportPanel();
        return window->findChild<EDFExportPanel*>();
    }
    // EDF files under Dest/, relative to it.
    std::vector<std::string> EdfFiles() const
    {
        std::vector<std::string> files;
        const fs::path dest = host->folder().path() / "Dest";
        if (!fs::exists(dest))
            return files;
        for (const auto& entry : fs::recursive_directory_iterator(dest))
            if (entry.path().extension() == ".edf")
                files.push_back(fs::relative(entry.path(), dest).string());
        return files;
    }
    static bool Gone(const QPointer<EDFExportPanel>& panel)
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return panel.isNull();
    }

};

TEST_F(EDFExportTest, ConfirmExportsUnderTheDefaultNamesAndClosesAtTheEnd)
{
    ASSERT_NO_FATAL_FAILURE(OpenLayout());
    QPointer<EDFExportPanel> panel = OpenPanel();
    ASSERT_FALSE(panel.isNull());
    EXPECT_EQ(panel->parentWidget(), window.get());
    EXPECT_TRUE(panel->isWindow() && panel->isVisible());
    EXPECT_EQ(panel->windowTitle(), "导出EDF文件");
    EXPECT_EQ(panel->size(), QSize(231, 205));
    EXPECT_EQ(Child<QLabel>(panel, "lblUserName")->text(), "用户名:");
    EXPECT_EQ(Child<QLabel>(panel, "lblFileName")->text(), "文件名:");
    EXPECT_EQ(Child<QLineEdit>(panel, "txtUserName")->text(), "user1");
    EXPECT_EQ(Child<QLineEdit>(panel, "txtFileName")->text(), "fileName1");
    EXPECT_EQ(Child<QPushButton>(panel, "btnCancel")->text(), "取消");

    Child<QPushButton>(panel, "btnConfirm")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Gone(panel); }, kWaitMs)) << host->kernelLog();
    const std::vector<std::string> files = EdfFiles();
    ASSERT_FALSE(files.empty()) << host->kernelLog();
    for (const std::string& f : files)
        EXPECT_EQ(f.rfind("user1/user1_fileName1/", 0), 0u) << f;
}

TEST_F(EDFExportTest, NamesThatWouldLeaveTheirFolderAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(OpenLayout());
    QPointer<EDFExportPanel> panel = OpenPanel();
    QSignalSpy ended(mgr, &OperateManager::sigCloseExportEDFPanel);
    const struct {
        const char* user;
        const char* file;
    } cases[] = {{".", "f"}, {"..", "f"}, {"u", ".."}, {"a/b", "f"}, {"u", "..\\..\\x"}, {"u", "a\tb"},
                 {"u\n", "f"}, {"u", "a\x7f"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " | " + c.file);
        Child<QLineEdit>(panel, "txtUserName")->setText(QString::fromUtf8(c.user));
        Child<QLineEdit>(panel, "txtFileName")->setText(QString::fromUtf8(c.file));
        Child<QPushButton>(panel, "btnConfirm")->click();
        EXPECT_EQ(prompts.messageBoxes().back(), "提示/用户名或文件名无效");
        ASSERT_FALSE(Gone(panel));
    }
    EXPECT_EQ(prompts.messageBoxes().size(), std::size(cases));
    EXPECT_EQ(ended.size(), 0);
    EXPECT_TRUE(EdfFiles().empty());
    Child<QPushButton>(panel, "btnCancel")->click();
    EXPECT_TRUE(Gone(panel));

    // Names of any script, and an empty one, pass.
    for (const char* ok : {"", "用户 甲", "...a", "a..b", "ＡＢ"})
        EXPECT_TRUE(EDFExportPanel::isUsableName(QString::fromUtf8(ok))) << ok;
}

// The conversion the kernel queued and then could not carry out (its output folder cannot be
// made: a regular file stands where the user's folder goes) ends with a box that says it failed.
TEST_F(EDFExportTest, ConversionThatWritesNothingEndsInAFailureBox)
{
    ASSERT_NO_FATAL_FAILURE(OpenLayout());
    host->folder().writeFile("Dest/user1", "a file, not a folder");
    QPointer<EDFExportPanel> panel = OpenPanel();
    QSignalSpy ended(mgr, &OperateManager::sigCloseExportEDFPanel);
    Child<QPushButton>(panel, "btnConfirm")->click();
    ASSERT_TRUE(ended.wait(kWaitMs) || ended.size() > 0) << host->kernelLog();
    QList<InformationDialog*> boxes;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !(boxes = window->findChildren<InformationDialog*>()).isEmpty(); },
                                kWaitMs))
        << "waited for the box at the end of the conversion";
    ASSERT_EQ(boxes.size(), 1);
    // The box names the cause: the folder that could not be made.
    const QString text = boxes.front()->label->text();
    EXPECT_TRUE(text.startsWith("EDF转换失败：原因：") && text.contains("user1")) << text.toStdString();
    EXPECT_TRUE(EdfFiles().empty());
    boxes.front()->close();
}

// A name the kernel will not queue (longer than a folder name may be) is not passed over in
// silence: the box gives the kernel's reason and the dialog stays open.
TEST_F(EDFExportTest, NameTheKernelRefusesShowsItsReason)
{
    ASSERT_NO_FATAL_FAILURE(OpenLayout());
    QPointer<EDFExportPanel> panel = OpenPanel();
    QSignalSpy ended(mgr, &OperateManager::sigCloseExportEDFPanel);
    Child<QLineEdit>(panel, "txtUserName")->setText(QString(300, QLatin1Char('u')));
    Child<QPushButton>(panel, "btnConfirm")->click();
    ASSERT_EQ(prompts.messageBoxes().size(), 1u);
    EXPECT_EQ(prompts.messageBoxes().back(), "提示/EDF导出失败：名称过长");
    QCoreApplication::processEvents();
    EXPECT_EQ(ended.size(), 0);
    EXPECT_FALSE(Gone(panel));
    EXPECT_TRUE(EdfFiles().empty());
    EXPECT_EQ(host->kernelLog().find("Outside Dest"), std::string::npos) << host->kernelLog();
}

TEST_F(EDFExportTest, WithoutALayoutWindowNothingHappensAndCancelCloses)
{
    QPointer<EDFExportPanel> panel = OpenPanel();
    ASSERT_FALSE(panel.isNull());
    QSignalSpy ended(mgr, &OperateManager::sigCloseExportEDFPanel);
    Child<QPushButton>(panel, "btnConfirm")->click();
    EXPECT_FALSE(Gone(panel));
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(ended.size(), 0);
    EXPECT_TRUE(prompts.messageBoxes().empty());

    Child<QPushButton>(panel, "btnCancel")->click();
    EXPECT_TRUE(Gone(panel));
    EXPECT_TRUE(EdfFiles().empty());
}

}  // namespace
