// The main window on mockrig's peers in-process: the kernel starts with the window and stops
// with it, the status shows the start-up result, the nine tool windows are in place, bad
// settings still give the full window, and printing goes through the prompt service.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QMdiArea>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QTest>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QTranslator>

#include "PeerHost.h"
#include "interface/InitInterface.h"
#include "shell/MainStatusBar.h"
#include "shell/MyMdiWindow.h"
#include "shell/TravineApp.h"
#include "shell/TravineMain.h"
#include "stage/Coordinates.h"
#include "stage/WorkTableControllPanel.h"
#include "support/UiHost.h"

#include <QLabel>
#include <QRegularExpression>

#include <filesystem>
#include <memory>

namespace {

using travine::test::IniKeys;
using travine::test::PromptRecorder;
using travine::test::UiHost;
using travine::test::UiHostOptions;

const char* const kModules[] = {"signfield", "sign",       "coordinateAdjust", "worktableControl", "scanField",
                                "sem",       "coordinate", "exposure",         "log"};

// The window as 14 steps leave it, whatever the kernel's start-up gave.
void ExpectFullWindow(TravineMain& w) {
    EXPECT_EQ(w.windowTitle(), "Travine-Release1.5.0.702");
    EXPECT_FALSE(w.windowIcon().isNull());
    ASSERT_NE(w.mainStatusBar(), nullptr);
    if (!Travine::CTravineInitInterface::IsPatternGeneratorWaiting()) {
        EXPECT_EQ(w.mainStatusBar()->noticeLab->text(), TravineMain::StartupStatusText(w.initCode()));
    }
    EXPECT_EQ(w.centralWidget(), w.mdiArea());
    EXPECT_TRUE(w.mdiArea()->testOption(QMdiArea::DontMaximizeSubWindowOnActivation));
    const QList<QMdiSubWindow*> managed = w.mdiArea()->subWindowList();
    ASSERT_EQ(managed.size(), 9);
    for (int i = 0; i < TravineMain::kToolWindowCount; ++i) {
        SCOPED_TRACE(kModules[i]);
        MyMdiWindow* tool = w.toolWindow(i);
        ASSERT_NE(tool, nullptr);
        EXPECT_EQ(tool->m_strFuncModule, kModules[i]);
        EXPECT_EQ(tool->size(), QSize(200, 30));
        EXPECT_EQ(tool->pos(), QPoint(50, 30 + 40 * i));
        EXPECT_EQ(tool->m_iFoldX, 50);
        EXPECT_EQ(tool->m_iFoldY, 30 + 40 * i);
        ASSERT_NE(tool->widget(), nullptr);
        // The panel's own size (360 x 260 for the least panels so far) plus the frame.
        const std::string module = kModules[i];
        const QSize panel = module == "signfield"          ? QSize(600, 306)
                            : module == "scanField"        ? QSize(360, 300)
                            : module == "exposure"         ? tool->widget()->size()  // grown to its font
                            : module == "worktableControl" ? QSize(558, 600)
                            : module == "coordinate"       ? QSize(557, 205)
                            : module == "sem"              ? QSize(500, 156)
                            : module == "log"              ? QSize(400, 325)
                            : module == "sign"             ? QSize(543, 304)
                            : module == "coordinateAdjust" ? QSize(608, 386)
                                                           : QSize(360, 260);
        EXPECT_EQ(tool->m_iExpandWidth, panel.width() + 20);
        EXPECT_EQ(tool->m_iExpandHeight, panel.height() + 40);
        EXPECT_TRUE(managed.contains(tool));
    }
    EXPECT_EQ(w.toolWindow(8)->windowTitle(), "调试窗口");
    EXPECT_EQ(w.mdiArea()->activeSubWindow(), w.toolWindow(0));
}

class TravineMainTest : public ::testing::Test {
protected:
    void SetUp() override { travine::test::EnsureUiApplication(); }
};

// Qt's own texts speak Chinese as the rest of the interface does: the buttons of the question
// asked before quitting, OK, Yes and No, and the file dialog's labels.
TEST_F(TravineMainTest, QtsOwnTextsAreChinese) {
    QTranslator qt;
    ASSERT_TRUE(InstallQtTranslation(*qApp, qt)) << "Qt's zh_CN translation (qt6-translations-l10n) is missing";
    QDialogButtonBox box(QDialogButtonBox::Save | QDialogButtonBox::Discard | QDialogButtonBox::Cancel |
                         QDialogButtonBox::Ok | QDialogButtonBox::Yes | QDialogButtonBox::No);
    const std::pair<QDialogButtonBox::StandardButton, const char*> expected[] = {
        {QDialogButtonBox::Save, "保存"}, {QDialogButtonBox::Cancel, "取消"}, {QDialogButtonBox::Ok, "确定"},
        {QDialogButtonBox::Yes, "是"},    {QDialogButtonBox::No, "否"},
    };
    for (const auto& [button, text] : expected)
        EXPECT_TRUE(box.button(button)->text().contains(QString::fromUtf8(text)))
            << box.button(button)->text().toStdString();
    EXPECT_FALSE(box.button(QDialogButtonBox::Discard)->text().contains("Discard"));
    QFileDialog dialog;
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    auto* name = dialog.findChild<QLabel*>(QStringLiteral("fileNameLabel"));
    ASSERT_NE(name, nullptr);
    EXPECT_FALSE(name->text().contains("File")) << name->text().toStdString();
    qApp->removeTranslator(&qt);
}

TEST_F(TravineMainTest, StartsTheKernelOnMockrigAndStopsItWithTheWindow) {
    UiHost host;
    QTranslator translator;
    SetupTravineApplication(*qApp, translator);
    EXPECT_EQ(QApplication::font().family(), "Microsoft YaHei UI");
    EXPECT_EQ(QApplication::font().pointSize(), 10);

    auto w = std::make_unique<TravineMain>();
    w->showMaximized();
    EXPECT_TRUE(w->isMaximized());
    EXPECT_EQ(w->initCode(), 0);
    EXPECT_EQ(w->mainStatusBar()->noticeLab->text(), "就绪");
    ExpectFullWindow(*w);
    EXPECT_EQ(w->mainStatusBar()->unitLab->text(), "微米");
    // The coordinate-correction window expands and collapses back to (50, 110).
    MyMdiWindow* adjust = w->toolWindow(2);
    adjust->showMaximized();
    EXPECT_EQ(adjust->size(), QSize(628, 426));
    EXPECT_FALSE(adjust->close());
    EXPECT_EQ(adjust->geometry(), QRect(50, 110, 200, 30));

    // The handshake, then the blanker delays.
    ASSERT_TRUE(host.peers().waitForLog("TRV recv cmd=0X6200 sub=0XA000", 20000));
    const QStringList lines = host.peers().logLines();
    const qsizetype handshake = lines.indexOf(QRegularExpression("TRV recv cmd=0X6100 sub=0X0000 .*"));
    const qsizetype blanker = lines.indexOf(QRegularExpression("TRV recv cmd=0X6200 sub=0XA000 .*"));
    ASSERT_GE(handshake, 0) << lines.join("\n").toStdString();
    EXPECT_LT(handshake, blanker);
    EXPECT_TRUE(host.peers().waitForLog("KDT105 client connected", 20000));
    EXPECT_NE(host.kernelLog().find("CTravineInitInterface::Init Success!"), std::string::npos);
    // A fresh start is no fault: the missing older SEM settings files are info lines.
    EXPECT_EQ(host.kernelLog().find("[Error]"), std::string::npos) << host.kernelLog();

    // Stage wiring: the stage panel asked for the driver (KDT105); the stage's coordinate
    // updates reach the coordinate display through the log panel.
    EXPECT_EQ(static_cast<WorkTableControllPanel*>(w->toolWindow(3)->widget())->stageType(), 2);
    auto* coordinates = static_cast<Coordinates*>(w->toolWindow(6)->widget());
    QLabel* x = coordinates->findChild<QLabel*>("XLab");
    ASSERT_NE(x, nullptr);
    x->setText("?");
    EXPECT_TRUE(QTest::qWaitFor([&] { return x->text() != "?"; }, 20000));

    w.reset();
    EXPECT_NE(host.kernelLog().find("CTravineInitInterface::UnInit Success!"), std::string::npos);
    EXPECT_TRUE(host.peers().waitForLog("TRV client disconnected", 20000));
    EXPECT_TRUE(host.peers().waitForLog("KDT105 client disconnected", 20000));
}

TEST_F(TravineMainTest, StartupCodesBecomeStatusTexts) {
    const std::pair<uint16_t, const char*> table[] = {
        {0, "就绪"},
        {1, "网络模块错误"},
        {2, "数据模块错误"},
        {3, "DataBase模块错误"},
        {4, "EDF转换模块错误"},
        {5, "图像操作模块错误"},
        {6, "曝光模块错误"},
        {7, "工件台模块错误"},
        {8, "扫描场校正模块错误"},
        {9, "标记场管理模块错误"},
        {10, "刻写场图像模块错误"},
        {11, "就绪"},
        {65535, "就绪"},
    };
    for (const auto& [code, text] : table) EXPECT_EQ(TravineMain::StartupStatusText(code), text) << code;
}

// Bad settings and folders: the window opens in full with the code's text, a step that really
// failed is named in a box, and nothing hangs. A pattern generator that is not up is no failure:
// the link waits for it.
TEST_F(TravineMainTest, BadSettingsStillOpenTheFullWindow) {
    const uint16_t closedPort = travine::test::FreeTcpPort();
    struct Case {
        const char* name;
        IniKeys keys;
        bool writeIni;
        const char* blockFile;  // a regular file placed where this folder must be
        int expectedCode;       // -1: whatever the kernel gives
        const char* status;     // nullptr: whatever the code gives
        const char* box;        // what the start-up box says (nullptr: no box expected; "*": any)
    };
    const Case cases[] = {
        {"peer port closed",
         {{"ServerInfo/Port", std::to_string(closedPort)}, {"Workstage/OpenWorkstageModel", "0"}},
         true, nullptr, 0, "图形发生器未连接", nullptr},
        {"no System.ini", {}, false, nullptr, -1, nullptr, "*"},
        {"IP no address", {{"ServerInfo/IP", "pattern.generator"}}, true, nullptr, 1, "网络模块错误",
         "内核未完全启动：网络模块错误"},
        {"port 0", {{"ServerInfo/Port", "0"}}, true, nullptr, 1, "网络模块错误", "内核未完全启动：网络模块错误"},
        {"Dest is a file", {}, true, "Dest", -1, nullptr, "*"},
        {"Log is a file", {}, true, "Log", -1, nullptr, "*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UiHostOptions options;
        options.startPeers = std::string(c.name) != "peer port closed";
        options.keys = c.keys;
        options.writeIni = c.writeIni;
        UiHost host(options);
        if (c.blockFile) host.folder().writeFile(c.blockFile, "not a folder");
        std::vector<QString> boxes;
        PromptRecorder prompts([&](const PromptRequest& r) {
            boxes.push_back(r.text);
            return PromptAnswer::Button(QMessageBox::Ok);
        });
        {
            TravineMain w;
            if (c.expectedCode >= 0) { EXPECT_EQ(w.initCode(), c.expectedCode); }
            if (c.status) { EXPECT_EQ(w.mainStatusBar()->noticeLab->text(), c.status); }
            if (!c.box) {
                EXPECT_TRUE(boxes.empty()) << boxes.front().toStdString();
            } else if (std::string(c.box) != "*") {
                ASSERT_EQ(boxes.size(), 1u);
                EXPECT_EQ(boxes[0], c.box);
            }
            ExpectFullWindow(w);
            // No style file: an empty style sheet.
            EXPECT_EQ(w.styleSheet(), "");
        }
        if (c.blockFile && std::string(c.blockFile) == "Dest") {
            EXPECT_NE(host.kernelLog().find("CTravineInitInterface::CreateWorkDirectory Failed!"), std::string::npos);
        }
    }
    // An unreadable System.ini (a folder stands at its place).
    UiHostOptions options;
    options.writeIni = false;
    UiHost host(options);
    std::filesystem::create_directories(host.folder().path() / "System" / "System.ini");
    PromptRecorder prompts([](const PromptRequest&) { return PromptAnswer::Button(QMessageBox::Ok); });
    TravineMain w;
    ExpectFullWindow(w);
}

// A design-library index cut short: the library starts empty, and the start-up box names the
// damaged file and where it was kept.
TEST_F(TravineMainTest, ACutDesignLibraryIndexIsNamedInABoxAndKeptAside) {
    UiHost host;
    std::string index = "{\"MasterList\":[";
    for (int i = 0; i < 20; ++i)
        index += std::string(i ? "," : "") + "{\"MasterName\":\"M" + std::to_string(i) + "\",\"EntityFilePath\":\"" +
                 host.programDir() + "DataBase/M" + std::to_string(i) + ".trv\",\"ChildList\":[]}";
    const std::string cut = index.substr(0, 500);
    const auto path = host.folder().writeFile("DataBase/DataBaseInfo.json", cut);
    std::vector<QString> boxes;
    PromptRecorder prompts([&](const PromptRequest& r) {
        boxes.push_back(r.text);
        return PromptAnswer::Button(QMessageBox::Ok);
    });
    TravineMain w;
    EXPECT_EQ(w.initCode(), 0) << host.kernelLog();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].contains(QString::fromStdString(path.string()))) << boxes[0].toStdString();
    EXPECT_TRUE(boxes[0].contains(QStringLiteral("DataBaseInfo.json.damaged-"))) << boxes[0].toStdString();
    int kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
        if (entry.path().filename().string().rfind("DataBaseInfo.json.damaged-", 0) == 0)
            kept += travine::test::ReadFile(entry.path()) == cut;
    EXPECT_EQ(kept, 1);
    ExpectFullWindow(w);
}

TEST_F(TravineMainTest, StyleSheetComesFromTheStyleFile) {
    UiHostOptions options;
    options.startPeers = false;
    options.keys = {{"ServerInfo/OpenNetworkModel", "0"}, {"Workstage/OpenWorkstageModel", "0"},
                    {"STYLE/CssFileName", "grey"}};
    UiHost host(options);
    host.folder().writeFile("System/css/grey.css", "QMdiArea {\nbackground: grey;\n}\n");
    TravineMain w;
    EXPECT_EQ(w.initCode(), 0);
    EXPECT_EQ(w.styleSheet(), "QMdiArea {background: grey;}");
}

// Printing: the print dialog's printer (a PDF file here) gets one page with the active window;
// the preview draws the same page.
TEST_F(TravineMainTest, PrintsAndPreviewsTheActiveWindow) {
    UiHostOptions options;
    options.startPeers = false;
    options.keys = {{"ServerInfo/OpenNetworkModel", "0"}, {"Workstage/OpenWorkstageModel", "0"}};
    UiHost host(options);
    TravineMain w;
    w.show();
    const QString pdf = QString::fromStdString((host.folder().path() / "print.pdf").string());
    int previewPages = -1;
    PromptRecorder prompts([&](const PromptRequest& r) {
        if (r.kind == PromptKind::Print) {
            r.printer->setOutputFormat(QPrinter::PdfFormat);
            r.printer->setOutputFileName(pdf);
            return PromptAnswer::Result(QDialog::Accepted);
        }
        if (r.kind == PromptKind::PrintPreview) {
            auto* preview = r.dialog->findChild<QPrintPreviewWidget*>();
            previewPages = preview ? preview->pageCount() : -1;
            return PromptAnswer::Result(QDialog::Rejected);
        }
        return PromptAnswer();
    });
    w.printFile();
    QFile file(pdf);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_TRUE(bytes.startsWith("%PDF"));
    EXPECT_EQ(bytes.count("/Type /Page\n") + bytes.count("/Type /Page\r") + bytes.count("/Type /Page "), 1);
    EXPECT_TRUE(bytes.contains("/Subtype /Image"));

    w.printReview();
    EXPECT_EQ(previewPages, 1);
    auto rec = prompts.requests();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].kind, PromptKind::Print);
    EXPECT_EQ(rec[1].kind, PromptKind::PrintPreview);

    // Declined: nothing is written.
    QFile::remove(pdf);
    prompts.answer([](const PromptRequest&) { return PromptAnswer::Result(QDialog::Rejected); });
    w.printFile();
    EXPECT_FALSE(QFile::exists(pdf));
}

}  // namespace
