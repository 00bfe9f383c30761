// The mark-field manager in the main window on the started kernel with mockrig's peers: the
// table, selecting and flashing, the kernel's highlight, editing, deleting and clearing, and
// mark-field files (good, bad, cancelled, unwritable).
#include "calibration/MarkFieldImagePanel.h"
#include "calibration/MarkFieldItemEdit.h"
#include "calibration/MarkFieldManage.h"
#include "calibration/ScanMarkPopPanel.h"
#include "imaging/MarkFieldFile.h"
#include "imaging/MarkFieldMgrImpl.h"
#include "interface/MarkFieldInterface.h"
#include "interface/SEMInterface.h"
#include "interface/WriteFieldImageInterface.h"
#include "shell/FuncModuleMgr.h"
#include "shell/MyMdiWindow.h"
#include "shell/TravineMain.h"
#include "stage/StageControlMgr.h"
#include "support/FullDisk.h"
#include "support/EventDrain.h"
#include "support/MainWindowHost.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLayout>
#include <QLineEdit>
#include <QMdiArea>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace {

using namespace travine::test;
using Travine::CTravineMarkFieldInterface;
using Travine::MarkFieldMap;
namespace fs = std::filesystem;


MarkFieldMap KernelMap() {
    MarkFieldMap points;
    Marks()->GetMarkFieldMap(&points);
    return points;
}

std::vector<uint32_t> SelectedInKernel() {
    std::vector<uint32_t> ids;
    for (const auto& [id, p] : KernelMap())
        if (p.Selected) ids.push_back(id);
    return ids;
}

// One entry of a mark-field file's list.
std::string Entry(uint32_t id, uint32_t pointId, const char* attribute, double realU = 0.0) {
    return "{\"ID\":" + std::to_string(id) + ",\"PointID\":" + std::to_string(pointId) + ",\"Attribute\":\"" +
           attribute + "\",\"RealU\":" + std::to_string(realU) + "}";
}

// A mark-field file with the running kernel's own SEM, scan-field and exposure sections (so that
// reading it leaves the machine settings as they are) and the given list.
std::string MarkFile(const std::vector<std::string>& entries, int mode = 11) {
    std::string base;
    EXPECT_TRUE(Travine::CTravineSEMInterface::GetInstance()->UpdateSEMAlignment());
    EXPECT_TRUE(Travine::CMarkFieldFile().BuildMarkFieldText("fixture", base));
    QJsonObject root = QJsonDocument::fromJson(QByteArray::fromStdString(base)).object();
    QJsonArray list;
    for (const std::string& e : entries) list.append(QJsonDocument::fromJson(QByteArray::fromStdString(e)).object());
    root[QStringLiteral("MarkFieldInfo")] = QJsonObject{{QStringLiteral("MarkMode"), mode}, {QStringLiteral("MarkFieldList"), list}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact).toStdString();
}

class MarkFieldManageTest : public ::testing::Test {
protected:
    void SetUp() override {
        travine::test::EnsureUiApplication();
        ASSERT_TRUE(MainWindowOnPeers{}.start(host, window));
        manage = Mgr()->m_pMarkFieldManage;
        ASSERT_NE(manage, nullptr);
        manage->layout()->activate();
    }
    void TearDown() override {
        travine::test::StopMainWindow(host, window);
    }

    // The compensation (LBC) field of all four directions: ids 0 to 9, marks "MN" with mark
    // numbers 0 to 4 at ids 0, 2, 4, 6, 8 and laser targets "LST" between them.
    void MakeLbcField() {
        Travine::MarkCreateParam param;
        Marks()->LoadMarkFieldCreateParam(&param);
        for (uint8_t& s : param.Switch) s = 1;
        param.SizeU = param.SizeV = 4.0f;
        param.OffsetU = param.OffsetV = 30.0f;
        param.ResolutionU = param.ResolutionV = 64;
        Marks()->SaveMarkFieldCreateParam(param);
        ASSERT_TRUE(Marks()->ManualCreateMarkField(11));
        manage->refreshMarkFieldList();
        ASSERT_EQ(rows(), 10);
    }

    int rows() const { return manage->model()->rowCount(); }
    QStringList cells(int row) const {
        QStringList out;
        for (int c = 0; c < manage->model()->columnCount(); ++c) out << manage->model()->index(row, c).data().toString();
        return out;
    }
    std::vector<QStringList> table() const {
        std::vector<QStringList> out;
        for (int r = 0; r < rows(); ++r) out.push_back(cells(r));
        return out;
    }
    std::vector<int> ids() const {
        std::vector<int> out;
        for (int r = 0; r < rows(); ++r) out.push_back(cells(r)[0].toInt());
        return out;
    }
    int rowOf(int id) const {
        const std::vector<int> all = ids();
        const auto it = std::find(all.begin(), all.end(), id);
        return it == all.end() ? -1 : int(it - all.begin());
    }
    std::vector<int> selectedRows() const {
        std::vector<int> out;
        for (const QModelIndex& i : manage->tableView()->selectionModel()->selectedRows()) out.push_back(i.row());
        return out;
    }
    QPoint cellCentre(int row) const {
        return manage->tableView()->visualRect(manage->model()->index(row, 1)).center();
    }
    void click(int row) { QTest::mouseClick(manage->tableView()->viewport(), Qt::LeftButton, {}, cellCentre(row)); }
    // As the window system delivers it: a click, then a press followed by the double click.
    void doubleClick(int row) {
        QWidget* viewport = manage->tableView()->viewport();
        click(row);
        QTest::mousePress(viewport, Qt::LeftButton, {}, cellCentre(row));
        QTest::mouseDClick(viewport, Qt::LeftButton, {}, cellCentre(row));
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, cellCentre(row));
    }
    void press(const char* button) {
        auto* b = manage->findChild<QPushButton*>(QLatin1String(button));
        ASSERT_NE(b, nullptr) << button;
        b->click();
    }

    // The image windows in the area.
    std::vector<MyMdiWindow*> imageWindows() const {
        std::vector<MyMdiWindow*> out;
        for (QMdiSubWindow* s : window->mdiArea()->subWindowList(QMdiArea::CreationOrder)) {
            auto* w = qobject_cast<MyMdiWindow*>(s);
            if (w && w->m_strFuncModule == QLatin1String("markFieldImage")) out.push_back(w);
        }
        return out;
    }
    // Opens the image window of a mark as the kernel asks for it and waits until its scan ended.
    // The scan starts on a later turn of the event loop than the window appears, together with
    // its popup: a wait before the popup is there would see no scan yet, and the scan would then
    // run into what the test does next (closing the window while it scans asks the user).
    MarkFieldImagePanel* openMarkImage(int markNumber) {
        std::thread([markNumber] { Mgr()->OpenWriteFieldImageEvent(markNumber); }).join();
        if (!QTest::qWaitFor([&] { return imageWindows().size() == 1; }, 20000)) return nullptr;
        auto* panel = imageWindows()[0]->findChild<MarkFieldImagePanel*>();
        if (!panel || !QTest::qWaitFor([&] { return panel->findChild<ScanMarkPopPanel*>() != nullptr; }, 20000))
            return nullptr;
        EXPECT_TRUE(QTest::qWaitFor(
            [] { return !Travine::CTravineWriteFieldImageInterface::GetInstance()->IsAnyWriteFieldImageScaning(); },
            10000));
        return panel;
    }

    fs::path markFolder() const {
        fs::create_directories(host->folder().path() / "Mark");
        return host->folder().path() / "Mark";
    }

    std::unique_ptr<UiHost> host;
    std::unique_ptr<TravineMain> window;
    MarkFieldManage* manage = nullptr;
    // Boxes are acknowledged, file dialogs get `file` (empty: cancelled), dialogs run `onDialog`.
    QString file;
    std::function<int(MarkFieldItemEdit*)> onDialog;
    PromptRecorder prompts{[this](const PromptRequest& r) {
        switch (r.kind) {
        case PromptKind::OpenFile:
        case PromptKind::SaveFile:
            return file.isEmpty() ? PromptAnswer::Cancel() : PromptAnswer::File(file);
        case PromptKind::Dialog: {
            auto* edit = qobject_cast<MarkFieldItemEdit*>(r.dialog);
            return PromptAnswer::Result(edit && onDialog ? onDialog(edit) : int(QDialog::Rejected));
        }
        default: return PromptAnswer::Button(QMessageBox::Ok);
        }
    }};
};

TEST_F(MarkFieldManageTest, TableListsTheKernelsPointsInIdOrder) {
    manage->refreshMarkFieldList();
    const QStringList headers = {"序号 ", "位置U/um", "位置V/um", "属性", "注释", "尺寸U/um", "尺寸V/um",
                                 "原位置U/um", "原位置V/um", "分辨率"};
    ASSERT_EQ(manage->model()->columnCount(), headers.size());
    for (int c = 0; c < headers.size(); ++c)
        EXPECT_EQ(manage->model()->headerData(c, Qt::Horizontal).toString(), headers[c]);
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(window->toolWindow(0)->windowTitle(), QStringLiteral("标记场管理器"));

    // Listed in id order, whatever order the file gives them in.
    file = QString::fromStdString(
        host->folder()
            .writeFile("order.mfd",
                       MarkFile({Entry(9, 4, "MN"),
                                 R"({"ID":5,"PointID":7,"Attribute":"MS*","Comment":"注","RealU":12.5,"RealV":-0.25,)"
                                 R"("SizeU":2.5,"SizeV":3.75,"IdealU":-1.5,"IdealV":1e-7,"Resolution":64})",
                                 Entry(2, 0, "DRV")}))
            .string());
    press("pushButtonOpen");
    const std::vector<PromptRequest> requests = prompts.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].caption, QStringLiteral("打开标记场文件"));
    EXPECT_EQ(requests[0].folder, QString::fromStdString(host->programDir()) + "Mark");
    EXPECT_EQ(requests[0].filter, "MFD(*.mfd)");
    EXPECT_TRUE(prompts.messageBoxes().empty());
    EXPECT_EQ(ids(), (std::vector<int>{2, 5, 9}));
    EXPECT_EQ(cells(1), (QStringList{"5", "12.500000", "-0.250000", "MS*", "注", "2.500000", "3.750000", "-1.500000",
                                     "0.000000", "64"}));

    // The kernel's selected flag selects the row, also after the next refresh.
    MarkFieldMap points = KernelMap();
    points.at(9).Selected = 1;
    Marks()->UpdateUIMark2Mark(points);
    manage->refreshMarkFieldList();
    EXPECT_EQ(selectedRows(), std::vector<int>{2});
    EXPECT_EQ(manage->getCurMarkId(), 9);
    manage->refreshMarkFieldList();
    EXPECT_EQ(manage->getCurMarkId(), 9);
}

TEST_F(MarkFieldManageTest, ClickSelectsThePointAndFlashesItsMarkByNumber) {
    ASSERT_NO_FATAL_FAILURE(MakeLbcField());
    // Without mark 0 the marks' positions in the list no longer match their numbers.
    Marks()->DeleteMarkField(0);
    manage->refreshMarkFieldList();
    MarkFieldImagePanel* image = openMarkImage(2);
    ASSERT_NE(image, nullptr);
    QSignalSpy flashes(image, &MarkFieldImagePanel::sigFlashWriteFieldImageEvent);

    // A scan measured a position after the last refresh: selecting keeps it.
    MarkFieldMap measured = KernelMap();
    measured.at(8).RealU = 77.5;
    Marks()->UpdateUIMark2Mark(measured);

    click(rowOf(4));  // mark 2
    EXPECT_EQ(SelectedInKernel(), std::vector<uint32_t>{4});
    EXPECT_EQ(selectedRows(), std::vector<int>{rowOf(4)});
    ASSERT_TRUE(QTest::qWaitFor([&] { return flashes.count() == 3; }, 20000));
    for (const QList<QVariant>& f : flashes) EXPECT_EQ(f.at(0).toUInt(), 2u);
    EXPECT_EQ(KernelMap().at(8).RealU, 77.5);
    EXPECT_EQ(cells(rowOf(8))[1], "77.500000");

    // Laser-target and drive points are selected, not flashed.
    flashes.clear();
    click(rowOf(3));
    EXPECT_EQ(SelectedInKernel(), std::vector<uint32_t>{3});
    EXPECT_EQ(manage->getCurMarkId(), 3);
    ASSERT_TRUE(travine::test::DrainPostedEvents()) << "the queued events were not handled";
    EXPECT_EQ(flashes.count(), 0);

    // A mark picked in an image: the kernel's highlight selects its row.
    std::thread([] { Travine::CMarkFieldMgrImpl::GetInstance()->SetMarkSelectFlagByWriteFieldImage(3); }).join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return manage->getCurMarkId() == 6; }, 20000));
    EXPECT_EQ(SelectedInKernel(), std::vector<uint32_t>{6});
    EXPECT_EQ(selectedRows(), std::vector<int>{rowOf(6)});
    EXPECT_TRUE(prompts.messageBoxes().empty());
}

TEST_F(MarkFieldManageTest, EditsReachTheKernelOnConfirmOnly) {
    ASSERT_NO_FATAL_FAILURE(MakeLbcField());
    Marks()->DeleteMarkField(1);
    manage->refreshMarkFieldList();
    QSignalSpy redraws(Mgr(), &FuncModuleMgr::sigRefreshWriteFieldImageEvent);
    const MarkFieldMap before = KernelMap();

    struct Case {
        const char* name;
        bool doubleClick;
        int id;            // the row clicked shows this id
        bool confirm;
        std::function<void()> meanwhile;  // the kernel's change while the dialog is open
        bool written;      // the edit reaches the kernel
    };
    const Case cases[] = {
        {"button, confirmed", false, 2, true, {}, true},
        {"button, cancelled", false, 5, false, {}, false},
        {"double-click, confirmed", true, 3, true, {}, true},
        {"another point measured meanwhile", false, 6,  true,
         [] {
             MarkFieldMap m = KernelMap();
             m.at(8).RealU = 55.5;
             Marks()->UpdateUIMark2Mark(m);
         },
         true},
        {"the point deleted meanwhile", false, 7, true, [] { Marks()->DeleteMarkField(7); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MarkFieldMap start = KernelMap();
        const int redrawsBefore = redraws.count();
        QString title, shownId;
        onDialog = [&](MarkFieldItemEdit* d) {
            title = d->windowTitle();
            shownId = d->findChild<QLineEdit*>(QStringLiteral("lineEditMarkID"))->text();
            d->findChild<QLineEdit*>(QStringLiteral("lineEditU"))->setText("7.25");
            qobject_cast<QLineEdit*>(d->rowEditor(MarkFieldItemEdit::RowSizeU))->setText("3.5");
            if (c.meanwhile) c.meanwhile();
            d->findChild<QPushButton*>(QLatin1String(c.confirm ? "pushButtonConfirm" : "pushButtonCancel"))->click();
            return d->result();
        };
        const int row = rowOf(c.id);
        ASSERT_GE(row, 0);
        if (c.doubleClick) {
            doubleClick(row);
        } else {
            click(row);
            press("pushButtonEdit");
        }
        EXPECT_EQ(title, QStringLiteral("修改标记"));
        EXPECT_EQ(shownId, QString::number(c.id));
        const MarkFieldMap after = KernelMap();
        for (const auto& [id, p] : start) {
            if (!after.count(id)) continue;
            const Travine::MarkFieldItem& now = after.at(id);
            const bool edited = c.written && id == uint32_t(c.id);
            EXPECT_EQ(now.RealU, edited ? 7.25 : (c.meanwhile && id == 8 ? 55.5 : p.RealU)) << id;
            EXPECT_EQ(now.SizeU, edited ? 3.5f : p.SizeU) << id;
            EXPECT_EQ(now.Comment, p.Comment) << id;
        }
        if (c.written) {
            EXPECT_EQ(cells(rowOf(c.id))[1], "7.250000");
            EXPECT_EQ(redraws.count(), redrawsBefore + 1);
        } else {
            EXPECT_EQ(redraws.count(), redrawsBefore);
        }
    }
    EXPECT_FALSE(KernelMap().count(7));  // the deleted point did not come back
    EXPECT_EQ(KernelMap().at(5).RealU, before.at(5).RealU);
    EXPECT_TRUE(prompts.messageBoxes().empty());
}

TEST_F(MarkFieldManageTest, DeleteAndClearChangeTheKernelWithoutAsking) {
    ASSERT_NO_FATAL_FAILURE(MakeLbcField());
    ASSERT_NE(openMarkImage(2), nullptr);
    QSignalSpy redraws(Mgr(), &FuncModuleMgr::sigRefreshWriteFieldImageEvent);

    // No current row: nothing happens.
    press("pushButtonDelete");
    press("pushButtonEdit");
    EXPECT_EQ(KernelMap().size(), 10u);

    click(rowOf(4));  // mark 2, whose image is open
    press("pushButtonDelete");
    EXPECT_EQ(ids(), (std::vector<int>{0, 1, 2, 3, 5, 6, 7, 8, 9}));
    EXPECT_FALSE(KernelMap().count(4));
    EXPECT_EQ(redraws.count(), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return imageWindows().empty(); }, 20000));

    // The gap: the row after it acts on the id it shows.
    click(rowOf(5));
    press("pushButtonDelete");
    EXPECT_EQ(ids(), (std::vector<int>{0, 1, 2, 3, 6, 7, 8, 9}));

    press("pushButtonClear");
    EXPECT_EQ(rows(), 0);
    EXPECT_TRUE(KernelMap().empty());
    EXPECT_TRUE(Marks()->IsMarkFieldEmpty());
    EXPECT_EQ(redraws.count(), 3);
    EXPECT_EQ(manage->getCurMarkId(), 0);
    EXPECT_EQ(manage->firstMarkFieldId(), 0);
    EXPECT_TRUE(prompts.requests().empty());
}

TEST_F(MarkFieldManageTest, FilesSaveAndOpenTheSameTable) {
    ASSERT_NO_FATAL_FAILURE(MakeLbcField());
    ASSERT_TRUE(Travine::CTravineSEMInterface::GetInstance()->UpdateSEMAlignment());
    MarkFieldMap edited = KernelMap();
    edited.at(3).RealU = 12.5;
    Marks()->UpdateUIMark2Mark(edited);
    manage->refreshMarkFieldList();
    const std::vector<std::vector<QStringList>> saved = {table()};
    const fs::path path = markFolder() / "标记 场.mfd";

    // Cancelled dialogs change nothing and say nothing.
    file.clear();
    press("pushButtonSave");
    press("pushButtonOpen");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(prompts.messageBoxes().empty());

    file = QString::fromStdString(path.string());
    press("pushButtonSave");
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(prompts.messageBoxes(), std::vector<std::string>{"保存文件/保存文件成功"});
    const PromptRequest save = prompts.requests()[2];
    EXPECT_EQ(save.caption, QStringLiteral("保存标记场"));
    EXPECT_EQ(save.folder, QString::fromStdString(host->programDir()) + "Mark");
    EXPECT_EQ(save.filter, "MFD(*.mfd)");

    // Opened by the button and by the menu command of the function-module manager.
    for (bool menu : {false, true}) {
        SCOPED_TRACE(menu ? "menu" : "button");
        press("pushButtonClear");
        ASSERT_EQ(rows(), 0);
        if (menu)
            Mgr()->openMFImgFile();
        else
            press("pushButtonOpen");
        EXPECT_EQ(table(), saved[0]);
    }
    EXPECT_EQ(prompts.messageBoxes().size(), 1u);
}

TEST_F(MarkFieldManageTest, BadFilesAndTargetsChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(MakeLbcField());
    const std::vector<QStringList> shown = table();
    const size_t points = KernelMap().size();
    const std::string good = MarkFile({Entry(0, 0, "MN"), Entry(1, 1, "MN")});
    const fs::path oversized = host->folder().writeFile("big.mfd", good);
    fs::resize_file(oversized, 64ull * 1024 * 1024 + 1);
    const std::pair<const char*, fs::path> bad[] = {
        {"malformed", host->folder().writeFile("bad.mfd", "{\"MarkFieldInfo\":")},
        {"truncated", host->folder().writeFile("cut.mfd", good.substr(0, good.size() / 2))},
        {"oversized", oversized},
        {"missing", host->folder().path() / "none.mfd"},
    };
    for (const auto& [name, path] : bad) {
        SCOPED_TRACE(name);
        PromptService::instance().clearRecord();
        file = QString::fromStdString(path.string());
        press("pushButtonOpen");
        EXPECT_EQ(prompts.messageBoxes(), std::vector<std::string>{"打开标记场文件/打开文件失败"});
        EXPECT_EQ(KernelMap().size(), points);
        EXPECT_EQ(table(), shown);
    }

    // A target that cannot be written (a full disk, no folder): the failure is told with its
    // reason and a file already there is kept.
    ASSERT_TRUE(Travine::CTravineSEMInterface::GetInstance()->UpdateSEMAlignment());
    const fs::path kept = host->folder().writeFile("Mark/kept.mfd", "old");
    auto entries = [&] { return std::distance(fs::directory_iterator(kept.parent_path()), fs::directory_iterator()); };
    const auto before = entries();
    const std::pair<fs::path, std::string> targets[] = {
        {kept, "保存文件/保存文件失败：磁盘空间不足"},
        {travine::test::MakeUnwritablePath(host->folder()) / "x.mfd", "保存文件/保存文件失败：文件夹不存在"},
    };
    for (const auto& [target, box] : targets) {
        SCOPED_TRACE(target.string());
        PromptService::instance().clearRecord();
        file = QString::fromStdString(target.string());
        {
            travine::test::ScopedFileSizeLimit full(100);
            press("pushButtonSave");
        }
        EXPECT_EQ(prompts.messageBoxes(), std::vector<std::string>{box});
    }
    EXPECT_EQ(travine::test::ReadFile(kept), "old");
    EXPECT_EQ(entries(), before);  // no temporary file left
}

TEST_F(MarkFieldManageTest, CurrentAndFirstMarkIds) {
    struct Case {
        const char* name;
        std::vector<std::string> entries;
        int row;  // clicked row, -1 for none
        int current;
        int first;
    };
    const Case cases[] = {
        {"no row", {Entry(4, 0, "MN"), Entry(6, 1, "MN")}, -1, 0, 4},
        {"a row", {Entry(4, 0, "MN"), Entry(6, 1, "MN")}, 1, 6, 4},
        {"drive first", {Entry(3, 0, "DRV"), Entry(5, 0, "MN")}, 1, 5, 0},
        {"laser target first", {Entry(3, 0, "LST"), Entry(5, 0, "MN")}, 0, 3, 0},
        {"kind only begins with DRV", {Entry(3, 0, "DRVX"), Entry(5, 0, "MN")}, -1, 0, 3},
        {"no marks left", {Entry(3, 0, "DRV")}, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied by the kernel, not by the panel: the panel learns it from the next refresh.
        Marks()->ClearMarkField();
        file = QString::fromStdString(host->folder().writeFile("ids.mfd", MarkFile(c.entries)).string());
        press("pushButtonOpen");
        ASSERT_TRUE(prompts.messageBoxes().empty());
        if (c.row >= 0) click(c.row);
        EXPECT_EQ(manage->getCurMarkId(), c.current);
        EXPECT_EQ(manage->firstMarkFieldId(), c.first);
    }
}

}  // namespace
