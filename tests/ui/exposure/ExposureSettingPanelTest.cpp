// The exposure settings panel on the started kernel with mockrig's pattern generator: the
// technology-file reader, loop exposure sent to the peer, refreshes, the EDF conversion's
// messages and the listener's removal under a delivering thread.
#include "ExposureUiTestHost.h"

#include "exposure/ExposureParamCompute.h"
#include "exposure/ExposureSettingPanel.h"
#include "support/ExposurePanelProbe.h"
#include "foundation/FileHelpers.h"
#include "editor/EntityOperationMgr.h"
#include "entity/EntityHandleCounter.h"
#include "interface/EntityOperationInterface.h"
#include "interface/ExposureInterface.h"
#include "interface/SEMInterface.h"
#include "interface/StageControlInterface.h"
#include "exposure/ExposureStage.h"
#include "exposure/PGNetwork.h"
#include "exposure_db/ExposureLayerDao.h"
#include "exposure_db/ExposureTableSet.h"
#include "jobs/EDFProgressPanel.h"
#include "shell/DataMgr.h"
#include "shell/InformationDialog.h"
#include "shell/OperateManager.h"
#include "GalilTcpServer.h"
#include "PeerHost.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

#include <clocale>
#include <functional>
#include <cmath>
#include <thread>

using namespace exposuretest;

namespace {

// The ASSERT leaves this helper but not its caller, so a file that cannot be opened is recorded as
// a failure while the calling test runs on. Truncating lets the same name be written again with
// shorter content, and the bytes are flushed when the local QFile closes on return.
void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(bytes);
}

// Builds the inputs that sit on the reader's limits: "0" followed by Repeat(",1", 254) is a line
// of 255 cells. Zero times gives an empty array.
QByteArray Repeat(const QByteArray& line, int times) {
    QByteArray out;
    for (int i = 0; i < times; ++i) out += line;
    return out;
}

// ---- the reader alone ----

class TechnologyTableTest : public ::testing::Test {
protected:
    QString Path(const char* name) { return dir.filePath(QString::fromLatin1(name)); }
    // Declared before dir, whose initializer reads this folder's path; members are initialized in
    // declaration order, so swapping the two would read an unconstructed object.
    travine::test::TempDir folder{"techtable"};
    QDir dir{QString::fromStdString(folder.dirText())};
};

// The bytes are a QByteArray because one case holds a NUL. An Ok case may leave its table empty,
// which means that just the result is compared and not the content.
struct TableCase {
    const char* name;
    QByteArray bytes;
    TechnologyRead result;
    TechnologyTable table;  // when Ok
};

// Each case rewrites the same t.csv and reads it back. Traced on "plain": the header "x,2,5"
// becomes {0, 2, 5} because a word reads as 0, the second line "units,1,1" is dropped whatever it
// holds, and the remaining lines become one row each.
TEST_F(TechnologyTableTest, ReadsTheFormatAndRefusesWhatIsUnusable) {
    // The limits are tested from both sides: 255 cells in a line pass and 256 do not; 254 aperture
    // rows, which make 255 rows with the header, pass and 255 do not. In "3, 1e3 ," the spaces are
    // ignored and the trailing comma yields a third cell of 0. The binary case gives its length,
    // 11, because the NUL would otherwise end the array early.
    const std::vector<TableCase> cases = {
        {"plain", "x,2,5\nunits,1,1\n10,0.5,1.5\n30,2,3\n", TechnologyRead::Ok,
         {{0, 2, 5}, {10, 0.5, 1.5}, {30, 2, 3}}},
        {"second line skipped even with numbers", "0,2\n7,7\n1,4\n", TechnologyRead::Ok, {{0, 2}, {1, 4}}},
        {"blank lines do not count", "\n  \n0,2\n\n\t\n9,9\n\n1,4\r\n", TechnologyRead::Ok, {{0, 2}, {1, 4}}},
        {"words, inf and nan read as 0", "v,abc,5\n-\n2,inf,nan\n3, 1e3 ,\n", TechnologyRead::Ok,
         {{0, 0, 5}, {2, 0, 0}, {3, 1000, 0}}},
        {"short row kept short", "0,2,5\n-\n1\n", TechnologyRead::Ok, {{0, 2, 5}, {1}}},
        {"header only", "0,2,5\n", TechnologyRead::Damaged, {}},
        {"header and skipped line only", "0,2,5\n1,2,3\n", TechnologyRead::Damaged, {}},
        {"one header cell", "0\n-\n1,2\n", TechnologyRead::Damaged, {}},
        {"empty", "", TechnologyRead::Damaged, {}},
        {"binary", QByteArray("0,2\n-\n1,\0\x01\x02", 11), TechnologyRead::Damaged, {}},
        {"255 cells fit", "0" + Repeat(",1", 254) + "\n-\n1,2\n", TechnologyRead::Ok, {}},
        {"256 cells", "0" + Repeat(",1", 255) + "\n-\n1,2\n", TechnologyRead::Damaged, {}},
        {"254 aperture rows fit", "0,2\n-\n" + Repeat("1,2\n", 254), TechnologyRead::Ok, {}},
        {"255 aperture rows", "0,2\n-\n" + Repeat("1,2\n", 255), TechnologyRead::Damaged, {}},
        {"a line of megabytes", "0,2\n-\n1," + QByteArray(4 << 20, '7') + "\n", TechnologyRead::Damaged, {}},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = Path("t.csv");
        WriteFile(path, c.bytes);
        // Starts with a row in it, so the check for an empty table after a refused file shows that
        // the reader cleared the caller's old content and did not merely leave it alone.
        TechnologyTable table{{42}};
        EXPECT_EQ(readTechnologyTable(path, table), c.result);
        // The two limit cases that are Ok carry no expected table; without the second condition
        // their large results would be compared with an empty one and fail.
        if (c.result == TechnologyRead::Ok && !c.table.empty()) {
            EXPECT_EQ(table, c.table);
        }
        if (c.result != TechnologyRead::Ok) {
            EXPECT_TRUE(table.empty());
        }
    }
    TechnologyTable table;
    // A path that does not exist is told apart from one that exists but cannot be read as a table:
    // the folder named folder.csv below counts as Damaged, not Missing.
    EXPECT_EQ(readTechnologyTable(Path("absent.csv"), table), TechnologyRead::Missing);
    ASSERT_TRUE(dir.mkdir(QStringLiteral("folder.csv")));
    EXPECT_EQ(readTechnologyTable(Path("folder.csv"), table), TechnologyRead::Damaged);
}

// German number format uses the comma as its decimal mark, so a parser that follows the C locale
// would stop at the point and read 1.25 as 1. The values here have fractions in the header, the
// aperture and the cell, so such a reading would show in each.
TEST_F(TechnologyTableTest, NumbersReadTheSameUnderAGermanLocale) {
    // Copied into a string at once, because the buffer setlocale returns may be overwritten by the
    // next call.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    // A failed setlocale changes nothing, so the skip has no locale to restore.
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 not installed";
    const QString path = Path("de.csv");
    WriteFile(path, "0,2.5\n-\n1.25,0.125\n");
    TechnologyTable table;
    const TechnologyRead result = readTechnologyTable(path, table);
    // The locale belongs to the whole process. It is put back straight after the read, before
    // anything else, the test's own output included, can depend on it.
    std::setlocale(LC_ALL, before.c_str());
    EXPECT_EQ(result, TechnologyRead::Ok);
    EXPECT_EQ(table, (TechnologyTable{{0, 2.5}, {1.25, 0.125}}));
}

// ---- the panel on the kernel ----

class SettingPanelTest : public KernelDialogTest {
protected:
    // The kernel comes first, since the panel shows its values, and the technology folder is made
    // before the panel so that a test only has to add files. "beta" is the stored technology name
    // that the loop tests expect to be chosen or looked for.
    void SetUp() override {
        // A fatal failure inside StartKernel returns from that call alone; this wrapper also ends
        // SetUp, so that host is not used after a failed start.
        ASSERT_NO_FATAL_FAILURE(StartKernel({{"ExposureInfo/TechnologyFile", "beta"}, {"ExposureInfo/OpenExposureModel", "1"}}));
        // The relative path is appended without a separator, so it relies on programDir() ending
        // in one.
        tech = QString::fromStdString(host->programDir()) + QStringLiteral("System/Exposure/Technology");
        QDir().mkpath(tech);
        panel = std::make_unique<travine::test::ExposurePanelProbe>();
    }
    // The panel goes before the base class takes down what the panel is connected to; the reverse
    // order would leave it alive during the kernel's teardown.
    void TearDown() override {
        panel.reset();
        KernelDialogTest::TearDown();
    }
    // Replaces the file if it exists but does not create the folder: a test that has removed the
    // folder must call mkpath again first.
    void Tech(const char* name, const QByteArray& bytes) { WriteFile(tech + "/" + QString::fromLatin1(name), bytes); }
    // The prompts gathered so far, with the newest taken as the last. Calling back() on the result
    // needs at least one prompt, so a test that may have none has to check for that first.
    QStringList Texts() const {
        QStringList out;
        for (const PromptRequest& r : Prompts()) out << r.text;
        return out;
    }
    static QStringList Items(QComboBox* box) {
        QStringList out;
        for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
        return out;
    }
    // Asks the exposure interface rather than the panel's widgets, so a test sees what was really
    // stored by a compute click and not what is merely typed in.
    Travine::ExposureLoopInfo Loop() {
        Travine::ExposureLoopInfo loop;
        Travine::CTravineExposureInterface::GetInstance()->GetExposureParam(&loop);
        return loop;
    }
    // The step code the peer's exposure model holds from the last parameter frame.
    int PeerStepCode() {
        // Stays -1 if the lambda does not run, so that case cannot be mistaken for a code of 0.
        int code = -1;
        // The model is read on the peer's own thread, where its frames are handled. The lambda
        // writes a local by reference, so this relies on the call returning only once the lambda
        // has run.
        host->peers().runOnPeerThread([&](mockrig::SimulatorPeers& p) {
            code = p.exposureModel.timing.parameterWords[0];
        });
        return code;
    }
    // A parameter frame travels over the network after the click has returned, so the code is
    // polled for up to 20 s while the GUI's events keep being processed.
    bool WaitForStepCode(int expected) {
        return QTest::qWaitFor([&] { return PeerStepCode() == expected; }, 20000);
    }

    QString tech;
    std::unique_ptr<travine::test::ExposurePanelProbe> panel;
};

TEST_F(SettingPanelTest, ShowsTheKernelsValuesAndRefreshesOnUpdates) {
    const Travine::ExposureControlInfo info = relay->GetExposureControlInfo();
    EXPECT_EQ(panel->writeFieldSizeVal->text(), QString::number(info.WriteFieldSize, 'f', 4));
    // The form's 520 x 420, grown where the font needs more; fixed.
    EXPECT_GE(panel->width(), 520);
    EXPECT_GE(panel->height(), 420);
    // Equal minimum and maximum sizes are what stop the user from resizing the window, whatever
    // size the font led to.
    EXPECT_EQ(panel->minimumSize(), panel->maximumSize());
    EXPECT_TRUE(panel->groupBoxArea->isChecked());
    EXPECT_FALSE(panel->groupBoxCircle->isChecked());

    // A write-field change reaches the panel through DataMgr; a parameter update through the relay.
    panel->writeFieldSizeVal->setText(QStringLiteral("stale"));
    // The kernel's write field is still the same, so the planted "stale" text is what makes the
    // refresh visible: the label shows the number again only if it was written anew.
    DataMgr::instance()->recvWriteField();
    EXPECT_EQ(panel->writeFieldChanges(), 1);
    EXPECT_EQ(panel->writeFieldSizeVal->text(), QString::number(info.WriteFieldSize, 'f', 4));
    panel->areaStepVal->setValue(0);
    // Sent from a second thread, as the kernel would. The join ensures that the event has been
    // posted, and processEvents then runs the queued slot on the GUI thread; without it the spin
    // box would still hold the 0 set above.
    std::thread([&] { relay->ExposureUIParamUpdateEvent(); }).join();
    QCoreApplication::processEvents();
    // The expected value is rounded to the four decimals of the spin box: a stored 0.01234 is
    // shown as 0.0123.
    EXPECT_DOUBLE_EQ(panel->areaStepVal->value(), std::round(info.AreaStepSize * 1e4) / 1e4);
}

TEST_F(SettingPanelTest, LoopExposureListsLoadsAndSendsTheStepCode) {
    Tech("alpha.csv", "v,2,5\n-\n1,0.5,9\n");
    Tech("Gamma.CSV", "v,2,5\n-\n1,7,0\n");
    // In this file "units" is the skipped second line and the blank line after it does not count,
    // so the apertures are 7.5 and 30 and the voltages 10 and 20.5.
    Tech("beta.csv", "v,10,20.5\nunits\n\n7.5,0.25,12.3456789\n30,0,3\n");
    Tech("notes.txt", "x");
    panel->groupBoxCircle->setChecked(true);
    ASSERT_TRUE(panel->loopMode()) << Texts().join('|').toStdString();
    EXPECT_FALSE(panel->groupBoxArea->isChecked());
    EXPECT_FALSE(panel->groupBoxLine->isChecked());
    EXPECT_FALSE(panel->groupBoxDot->isChecked());
    // Name order ignoring case; the stored name is chosen (case-sensitively).
    EXPECT_EQ(Items(panel->comboBoxTechFile), (QStringList{"alpha", "beta", "Gamma"}));
    EXPECT_EQ(panel->comboBoxTechFile->currentText(), "beta");
    EXPECT_EQ(Items(panel->comboBoxAperture), (QStringList{"7.5", "30"}));
    EXPECT_EQ(Items(panel->comboBoxVoltage), (QStringList{"10", "20.5"}));
    // Row 0 of the table is the header and column 0 the apertures, so index 0 in both boxes stands
    // for row 1 and column 1: the cell 0.25 here.
    EXPECT_EQ(panel->apertureRow(), 1);
    EXPECT_EQ(panel->voltageColumn(), 1);

    // Index 1 is column 2, which together with the first aperture picks 12.3456789. Its many
    // digits would reveal a value rounded on its way from the file to the kernel.
    panel->comboBoxVoltage->setCurrentIndex(1);
    panel->doubleSpinBoxOverlap->setValue(2.0);
    panel->spinBoxCircleCount->setValue(12);
    panel->doubleSpinBoxCircleDwellTime->setValue(0.5);
    panel->on_pushButtonCompute_clicked();
    EXPECT_EQ(Texts().back(), "计算完成,参数已下发!");
    const Travine::ExposureLoopInfo loop = Loop();
    EXPECT_DOUBLE_EQ(loop.TechnologyValue, 12.3456789);
    EXPECT_EQ(loop.LoopCount, 12);
    EXPECT_EQ(loop.LoopMode, 1);
    EXPECT_EQ(loop.TechnologyFile, "beta");  // the choice is never written back
    const double field = loop.WriteFieldSize;
    // Technology value times overlap, scaled by 65535 over the write field times 1000 and cut off,
    // not rounded. With a write field of 100 it is 1618148.1 / 100000 = 16.18, so 16.
    const int expected = int(12.3456789 * 2.0 * 65535 / (field * 1000));
    // Guards the choice of numbers: with a write field above about 809 the code would drop to 1 or
    // 0 and say little about the formula.
    ASSERT_GT(expected, 1) << "write field " << field;
    EXPECT_TRUE(WaitForStepCode(expected)) << PeerStepCode() << " != " << expected;

    // A technology value of 0 is refused by the kernel.
    panel->comboBoxAperture->setCurrentIndex(1);
    // With the second aperture chosen above, this points at row 2, column 1: the 0 in "30,0,3".
    panel->comboBoxVoltage->setCurrentIndex(0);
    panel->on_pushButtonCompute_clicked();
    EXPECT_EQ(Texts().back(), "计算失败!");

    // A plain group ends loop mode and unchecks the loop group.
    panel->groupBoxDot->setChecked(true);
    EXPECT_FALSE(panel->loopMode());
    EXPECT_FALSE(panel->groupBoxCircle->isChecked());
}

TEST_F(SettingPanelTest, StoredParallelModeStillSendsSeriesAndAddedFilesAreListed) {
    Travine::ExposureLoopInfo stored = Loop();
    stored.LoopMode = 2;
    stored.LoopCount = 77;
    stored.Overlap = 1.5;
    // Stored before the loop group is checked, because entering loop mode is when the panel takes
    // the count and the overlap from the kernel.
    Travine::CTravineExposureInterface::GetInstance()->SetExposureParam(stored);
    Tech("beta.csv", "0,5\n-\n1,4\n");
    panel->groupBoxCircle->setChecked(true);
    ASSERT_TRUE(panel->loopMode());
    EXPECT_EQ(panel->spinBoxCircleCount->value(), 77);
    EXPECT_DOUBLE_EQ(panel->doubleSpinBoxOverlap->value(), 1.5);
    EXPECT_TRUE(panel->checkBoxSeriesCircle->isChecked());
    EXPECT_FALSE(panel->checkBoxParallelCircle->isChecked());
    panel->on_pushButtonCompute_clicked();
    // The stored 2 has been replaced by 1: computing writes the series mode back along with the
    // other parameters, even though the user changed nothing.
    EXPECT_EQ(Loop().LoopMode, 1);

    // Leaving loop mode and entering it again makes the panel list the folder afresh; a file added
    // while loop mode stays on is not covered here.
    panel->groupBoxArea->setChecked(true);
    Tech("added.csv", "0,5\n-\n1,4\n");
    panel->groupBoxCircle->setChecked(true);
    EXPECT_EQ(Items(panel->comboBoxTechFile), (QStringList{"added", "beta"}));
}

TEST_F(SettingPanelTest, BadTechnologyFoldersAndFilesLoadAndSendNothing) {
    // Taken before the first attempt and compared at the very end, so a frame with another step
    // code sent by one of the steps in between would show.
    const int before = PeerStepCode();
    // Tries to enter loop mode and expects the given message as the newest prompt. When entry is
    // refused, the panel must fall back to the area group and hold no table.
    auto check = [&](const char* what, const QString& message, bool loop = false) {
        SCOPED_TRACE(what);
        panel->groupBoxCircle->setChecked(true);
        EXPECT_EQ(panel->loopMode(), loop);
        ASSERT_FALSE(Texts().isEmpty());
        EXPECT_EQ(Texts().back(), message);
        if (!loop) {
            EXPECT_FALSE(panel->groupBoxCircle->isChecked());
            EXPECT_TRUE(panel->groupBoxArea->isChecked());
        }
        EXPECT_FALSE(panel->technologyTable().has_value());
        // Setting a checked box to checked again emits nothing, so the area group is first
        // switched off and then on. This yields a real change and returns the panel to plain mode
        // for the next check.
        panel->groupBoxArea->setChecked(false);
        panel->groupBoxArea->setChecked(true);
    };
    QDir(tech).removeRecursively();
    check("missing folder", "工艺文件夹 " + tech + " 为空!");
    QDir().mkpath(tech);
    check("empty folder", "工艺文件夹 " + tech + " 为空!");
    Tech("readme.txt", "x");
    check("no csv", "工艺文件夹 " + tech + " 中没有csv文件!");
    // The name listed is the part before the first dot, so "beta.x.csv" gives "beta", and it is
    // then beta.csv that is looked for and not found.
    Tech("beta.x.csv", "0,5\n-\n1,4\n");
    check("a.b.csv looks for a.csv", "工艺文件 " + tech + "/beta.csv 不存在!");
    Tech("beta.csv", "0,5\n");
    check("header only", "工艺文件 " + tech + "/beta.csv 已损坏!");
    // The literal is split because E is a hex digit and would be taken into the \x7f escape. The
    // length of 7 keeps the two NULs and the byte after them.
    Tech("beta.csv", QByteArray("\x7f" "ELF\0\0\x01", 7));
    check("binary", "工艺文件 " + tech + "/beta.csv 已损坏!");

    // Loop mode with a row shorter than the chosen column: nothing is sent.
    Tech("beta.csv", "0,5,6\n-\n1,4\n");
    // The header names two voltages but the row {1, 4} ends at column 1. Loop mode still starts,
    // since a short row is readable; choosing voltage index 1, column 2, is what makes the compute
    // step refuse.
    panel->groupBoxCircle->setChecked(true);
    ASSERT_TRUE(panel->loopMode());
    panel->comboBoxVoltage->setCurrentIndex(1);
    panel->on_pushButtonCompute_clicked();
    EXPECT_EQ(Texts().back(), "循环曝光工艺文件数据无效!");
    // A word, inf or nan as the chosen cell is 0 and the kernel refuses it.
    Tech("beta.csv", "0,5,6\n-\n1,inf,nan\n");
    // The file was rewritten under the same name, so the box's index does not change and no signal
    // would reload it; the slot is called directly instead.
    panel->onTechFileChanged(panel->comboBoxTechFile->currentIndex());
    // The row reads as {1, 0, 0}, so both columns hold 0. Unlike the short row above, the value
    // exists, and the refusal comes from the kernel, with its own message.
    for (int column : {0, 1}) {
        panel->comboBoxVoltage->setCurrentIndex(column);
        panel->on_pushButtonCompute_clicked();
        EXPECT_EQ(Texts().back(), "计算失败!") << panel->voltageColumn() << " " << Loop().TechnologyValue;
    }
    EXPECT_EQ(PeerStepCode(), before);
}

// Each start the kernel refuses says why in its box, opens no window and sends nothing: no
// layer chosen, the chosen layer gone from the database or not converted, the stage moving, the
// pattern generator not connected (last: its peers are stopped). A tip with no window is dropped.
TEST_F(SettingPanelTest, EachRefusedStartSaysWhyInItsBoxAndSendsNothing) {
    auto* stage = Travine::CTravineStageControlInterface::GetInstance();
    auto* pg = Travine::CPGNetwork::GetInstance();
    // The link must be up before the packet count is taken and before the first case, so that a
    // refusal is not caused by a connection still being made.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pg->IsConnected(); }, 20000));
    const int packetsBefore = host->peers().finishedPacketCount();
    // The steps are void functions so that ASSERT can be used in them; the loop below turns a
    // fatal failure in one into the end of the test.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* text;
    };
    // The order matters, as later cases build on earlier ones: L6 is made and chosen in the third,
    // marked as converted in the fourth and still chosen in the fifth. Stopping the peers cannot
    // be undone here, so that case comes last.
    const std::vector<Case> cases = {
        {"no layer chosen", [] {}, "曝光失败：请选择曝光层"},
        {"layer gone",
         [&] {
             // The layer is listed and chosen while it exists. Dropping and recreating the table
             // then leaves an empty one, with the choice of 5 still held by the kernel.
             MakeLayer(5, 1);
             std::vector<Travine::STRUCT_EXPOSURE_LAYER_UI_INFO> layers;
             relay->GetExposureLayers(layers);
             relay->SetExposureOption(5);
             ASSERT_TRUE(Travine::ExposureLayerDao::GetInstance()->DropTable());
             ASSERT_TRUE(Travine::ExposureLayerDao::GetInstance()->CreateTable());
         },
         "曝光失败：曝光图层不存在：L5"},
        {"layer not converted",
         [&] {
             MakeLayer(6, 1);
             // With the mark 2 the start is refused as not converted; the next case sets it to 0
             // to get past that check to the stage's.
             ASSERT_TRUE(Travine::MarkExposureLayersConverted({"L6"}, 2));
             std::vector<Travine::STRUCT_EXPOSURE_LAYER_UI_INFO> layers;
             relay->GetExposureLayers(layers);
             relay->SetExposureOption(6);
         },
         "曝光失败：图层转换未完成：L6"},
        {"stage moving",
         [&] {
             ASSERT_TRUE(Travine::MarkExposureLayersConverted({"L6"}, 0));
             Travine::STRUCT_STAGE_DESTINATION_UI_PARAM to;
             to.m_bIsUV = false;
             to.m_dbXU = 20;  // a long way: the stage is still on it at the start
             stage->SetStageDestination(to);
             ASSERT_TRUE(stage->StageControlMoveByDestinationUI());
             // The move is only requested above; without waiting until the stage reports it, the
             // click could come before the movement and the start would not be refused for it.
             ASSERT_TRUE(QTest::qWaitFor([] { return Travine::CExposureStage::GetInstance()->IsMoving(); }, 20000));
         },
         "曝光失败：工件台正在移动,曝光被拒绝"},
        {"pattern generator down",
         [&] {
             // The stage has to stand still first, or its refusal from the case before could
             // appear in place of the generator's.
             stage->StopStageControl();
             ASSERT_TRUE(QTest::qWaitFor([] { return !Travine::CExposureStage::GetInstance()->IsMoving(); }, 20000));
             host->peers().stopPeers();
             ASSERT_TRUE(QTest::qWaitFor([&] { return !pg->IsConnected(); }, 20000));
         },
         "曝光失败：图形发生器未连接,曝光被拒绝"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.arrange());
        // Counted after the arranging, so a prompt raised by the preparation is not taken for the
        // refusal's own box.
        const size_t before = Prompts().size();
        QTest::mouseClick(panel->controlExpBtn, Qt::LeftButton);
        QCoreApplication::processEvents();
        EXPECT_EQ(panel->progressWindow(), nullptr);
        ASSERT_EQ(Prompts().size(), before + 1);
        EXPECT_EQ(Prompts().back().text, QString::fromUtf8(c.text));
        EXPECT_EQ(Prompts().back().parent, panel.get());
        EXPECT_FALSE(relay->IsExposureRunning());
    }
    // Compared once for all the cases together: none of the refused starts may have completed a
    // packet at the generator.
    EXPECT_EQ(host->peers().finishedPacketCount(), packetsBefore);
    EXPECT_NE(panel->lastTip(), QStringLiteral("曝光开始"));
    const size_t count = Prompts().size();
    // An end tip would normally bring a closing box, but no window is open to hold it, so the
    // number of prompts has to stay as it was.
    std::thread([&] { relay->ExposureTipEvent("曝光结束"); }).join();
    QCoreApplication::processEvents();
    EXPECT_EQ(Prompts().size(), count);
}

// A stage whose controller cannot be reached refuses the start before anything begins: the box
// gives the reason, no job, no window, no frame to the pattern generator. (A stage switched off
// in the settings exposes where it stands: the runs of ExposureRunTest.)
TEST_F(KernelDialogTest, AStartWithTheStageLinkDownIsRefusedAndSendsNothing) {
    ASSERT_NO_FATAL_FAILURE(StartKernel({{"ExposureInfo/OpenExposureModel", "1"}}));
    // This test uses the base fixture, so it makes its own panel. As a local it is destroyed when
    // the body ends, before the fixture's TearDown runs.
    travine::test::ExposurePanelProbe panel;
    ASSERT_TRUE(QTest::qWaitFor([] { return Travine::CPGNetwork::GetInstance()->IsConnected(); }, 20000));
    // The stage's controller goes away (its connections closed, nobody listening); the
    // pattern generator stays.
    host->peers().runOnPeerThread([](mockrig::SimulatorPeers& p) { p.galil.stop(); });
    // The kernel notices the lost connection with a delay; a click before that would meet a stage
    // that still counts as reachable.
    ASSERT_TRUE(QTest::qWaitFor([] { return Travine::CExposureStage::GetInstance()->IsLinkDown(); }, 20000));
    MakeLayer(4, 3);
    std::vector<Travine::STRUCT_EXPOSURE_LAYER_UI_INFO> layers;
    relay->GetExposureLayers(layers);
    relay->SetExposureOption(4);
    // Taken after the layer is made and chosen, so the comparison at the end covers the start
    // attempt alone.
    const int packets = host->peers().finishedPacketCount();
    host->peers().clearExposedShapes();

    QTest::mouseClick(panel.controlExpBtn, Qt::LeftButton);
    QCoreApplication::processEvents();
    // Fatal, because the next line reads the last prompt and there must be one.
    ASSERT_FALSE(Prompts().empty());
    EXPECT_EQ(Prompts().back().text, "曝光失败：与工件台的连接断开,曝光被拒绝");
    EXPECT_EQ(panel.progressWindow(), nullptr);
    EXPECT_FALSE(relay->IsExposureRunning());
    EXPECT_NE(panel.lastTip(), QStringLiteral("曝光开始"));
    EXPECT_EQ(host->peers().finishedPacketCount(), packets);
    EXPECT_TRUE(host->peers().exposedShapes().isEmpty());
    EXPECT_NE(host->kernelLog().find("Refused, No Link To The Stage!"), std::string::npos);
}

// Kernel events reach the window on the GUI thread: progress opens it when none is open, the
// start tip goes to its tip line, the end tip brings the closing box whose OK closes the window,
// and the panel then forgets it, so the next progress event opens a new one.
TEST_F(SettingPanelTest, ProgressEventsDriveTheProgressWindowUntilTheEndTip) {
    // Both events come from one thread and are posted before the join returns, so the GUI thread
    // handles them in this order: the progress opens the window that the start tip then needs.
    std::thread([&] {
        relay->ExposureProgressEvent(1, 1, 4, 4, 10, 3, 2, 2, 1, 1);
        relay->ExposureTipEvent("曝光开始");
    }).join();
    QCoreApplication::processEvents();
    // A QPointer becomes null when its object is deleted, which is how the test can later tell a
    // deleted window from one that is only hidden.
    QPointer<ExposureProgressWidget> window = panel->progressWindow();
    ASSERT_FALSE(window.isNull());
    EXPECT_EQ(window->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(window->parentWidget(), nullptr);
    EXPECT_EQ(Child<QLabel>(window, "labelTip")->text(), "曝光开始");
    EXPECT_EQ(Child<QLabel>(window, "labelTX")->text(), "4/4");

    std::thread([&] { relay->ExposureTipEvent("曝光结束"); }).join();
    QCoreApplication::processEvents();
    const auto boxes = window->findChildren<InformationDialog*>();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes.front()->label->text(), "曝光结束");
    boxes.front()->on_pushButton_clicked();
    // processEvents does not carry out deleteLater here, as no event loop is returned to; the
    // deferred deletions are sent explicitly so that the window is really gone before the checks.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(panel->progressWindow(), nullptr);

    std::thread([&] { relay->ExposureProgressEvent(1, 1, 4, 1, 10, 1, 2, 2, 0, 0); }).join();
    QCoreApplication::processEvents();
    ASSERT_NE(panel->progressWindow(), nullptr);
    EXPECT_NE(panel->progressWindow(), window.data());
    // The window has no parent widget, so the test closes it itself.
    panel->progressWindow()->close();
}

TEST_F(SettingPanelTest, EdfConversionMessagesGoToOneProgressPanelAndEndInOneBox) {
    QSignalSpy closes(OperateManager::instance(), &OperateManager::sigCloseExportEDFPanel);
    // All three messages are queued before the GUI thread handles the first, so the end of the
    // conversion is already waiting while the progress panel is being opened.
    std::thread([&] {
        relay->EDFExportMsgEvent("转换", "layer 1", "L1", false, 50, 1, 2);
        relay->EDFExportMsgEvent("转换", "layer 2", "L2", false, 100, 2, 2);
        relay->TRV2EDFOverEvent();
    }).join();
    QCoreApplication::processEvents();
    const auto panels = panel->findChildren<EDFProgressPanel*>();
    ASSERT_EQ(panels.size(), 1);
    EXPECT_EQ(panels.front()->flagCount(), 2);  // both layers' progress reached the one panel
    EXPECT_EQ(closes.count(), 1);
    const auto boxes = panel->findChildren<InformationDialog*>();
    ASSERT_EQ(boxes.size(), 1);
    // No conversion ran: the box reports whatever the kernel's last task did, a failure with its
    // cause. The end of the conversion closed its progress window.
    if (OperateManager::lastEDFConversionSucceeded())
        EXPECT_EQ(boxes.front()->label->text(), "EDF转换完毕");
    else
        EXPECT_TRUE(boxes.front()->label->text().startsWith("EDF转换失败：")) << boxes.front()->label->text().toStdString();
    EXPECT_FALSE(panels.front()->isVisible());
    // Closing the EDF panel makes the panel forget it: the next message opens a new one.
    panels.front()->close();
    // Closing schedules the deletion; the panel's pointer can be checked only after it has been
    // carried out.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(panel->edfProgressPanel(), nullptr);
}

// The write field chosen in the SEM settings shows once DataMgr passes the change on; the
// calculator's stored values show when it closes.
TEST_F(SettingPanelTest, SemChoiceAndCalculatorConfirmRefreshTheShownValues) {
    Travine::CTravineSEMInterface* sem = Travine::CTravineSEMInterface::GetInstance();
    const double before = relay->GetExposureControlInfo().WriteFieldSize;
    // The table is read, given a new group and read again; only then is entry 1 chosen.
    ASSERT_TRUE(sem->UpdateSEMAlignment());
    ASSERT_TRUE(sem->AddScaleSizeGroup(400000, 50000, 10));
    ASSERT_TRUE(sem->UpdateSEMAlignment());  // re-read from the table
    ASSERT_EQ(sem->SetSEMParam(1), 1);
    const double after = relay->GetExposureControlInfo().WriteFieldSize;
    // If the choice left the write field as it was, the refresh checked below could not be seen,
    // so the test stops here.
    ASSERT_NE(after, before);
    DataMgr::instance()->recvWriteField();
    EXPECT_DOUBLE_EQ(panel->writeFieldSize(), after);
    EXPECT_EQ(panel->writeFieldSizeVal->text(), QString::number(after, 'f', 4));

    // The same button has two uses: in loop mode it computes and sends, otherwise it opens the
    // calculator as a child of the panel.
    panel->on_pushButtonCompute_clicked();  // not in loop mode: the calculator
    QPointer<QWidget> calculator = panel->findChild<ExposureParamCompute*>();
    ASSERT_FALSE(calculator.isNull());
    const std::pair<const char*, double> typed[] = {
        {"beamVal", 0.05},     {"areaStepVal", 0.02}, {"areaStopVal", 0.01}, {"areaDoseVal", 125.0},
        {"lineStepVal", 0.01}, {"lineStopVal", 0.004}, {"lineDoseVal", 999.0}, {"dotStopVal", 0.002},
        {"dotDoseVal", 77.0}};
    for (const auto& [name, value] : typed) Child<QDoubleSpinBox>(calculator, name)->setValue(value);
    QTest::mouseClick(Child<QPushButton>(calculator, "pushButtonConfirm"), Qt::LeftButton);
    // The calculator has to be gone before the values are compared, since its closing is what
    // makes the panel read them again.
    EXPECT_TRUE(Gone(calculator)) << Texts().join('|').toStdString();
    EXPECT_DOUBLE_EQ(panel->areaStepVal->value(), 0.02);
    EXPECT_DOUBLE_EQ(panel->areaStopVal->value(), 0.01);
    EXPECT_DOUBLE_EQ(panel->lineStopTimeVal->value(), 0.004);
    EXPECT_DOUBLE_EQ(panel->dotStopVal->value(), 0.002);
    // The pixel count is the step scaled by 65535 over the write field and cut off: 0.02 gives
    // 1310.7 / field, so 13 with a field of 100.
    EXPECT_EQ(panel->areaPixVal->value(), int(0.02 * 65535 / relay->GetExposureControlInfo().WriteFieldSize));
}

// The documents' events reach this test; the conversion into the design database is awaited.
struct DesignStored : Travine::ITravineEntityOperationUIEvent {
    void NetworkStateUpdateEvent(uint16_t, bool) override {}
    // One of the two counters grows with each result, so a test can wait for their sum and learn
    // of a failure at once instead of running into the timeout.
    void Graphic2DatabaseResultEvent(bool ok) override { (ok ? good : bad) += 1; }
    // Atomic, so the result may be reported on another thread than the one polling in qWaitFor.
    std::atomic<int> good{0}, bad{0};
};

// A small layout converted to EDF through the entity-operation facade: its messages fill one
// EDF progress panel, the end brings one box and one request to close the export panel; during
// a batch run the end is a line of the task log instead.
TEST_F(SettingPanelTest, LayoutConvertedToEdfReportsInOneProgressPanelOrTheBatchLog) {
    auto* facade = Travine::CTravineEntityOperationInterface::GetInstance();
    auto stored = std::make_shared<DesignStored>();
    // Replaces the listener for the documents' events until it is reset to null at the end of the
    // test.
    facade->SetTravineEntityOperationUIEvent(stored);
    const uint32_t doc = facade->CreateEntityOperationObject();
    uint32_t cell = 0;
    std::string cellName;
    ASSERT_TRUE(facade->CreateCell(doc, cell, cellName));
    auto rect = std::make_unique<Travine::STRUCT_RECTANGLE>(Travine::STRUCT_POINT2D(0, 0), Travine::STRUCT_POINT2D(20000, 20000), 4);
    rect->Handle = Travine::CEntityHandleCounter::GetInstance()->NextHandle();
    // The same number as the LayerID in the selection passed to SetEDFSelectLayer below; with
    // different ones the rectangle would not be in the chosen layer.
    rect->LayerID = 4;
    ASSERT_TRUE(Travine::CEntityOperationMgr::GetInstance()->GetEntityOperationObject(doc)->GetEntityDataMgr()
                    ->AddEntityToCell(cell, std::move(rect)));
    // Starts storing the cell in the design database, which the EDF conversion needs; the result
    // arrives later through the listener, so it is awaited before the layers are read.
    ASSERT_TRUE(facade->SetGeomSegConvertParam(int32_t(doc), int32_t(cell)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return stored->good + stored->bad > 0; }, 30000));
    ASSERT_EQ(stored->good, 1) << host->kernelLog();
    std::string names;
    ASSERT_TRUE(facade->GetEDFLayerName(doc, cell, names));
    ASSERT_TRUE(facade->SetEDFSelectLayer(doc, cell, R"({"Data":{"LayerArray":[{"LayerID":4}]}})"));

    // Created before the conversion starts, so that an early closing request is counted too.
    QSignalSpy closes(OperateManager::instance(), &OperateManager::sigCloseExportEDFPanel);
    // The one progress window of the conversion, from its first message to the conversion's end.
    QPointer<EDFProgressPanel> progress;
    int progressRows = 0;
    // Connected after the panel's own slots, so the progress panel exists when this runs. It holds
    // the first one seen, requires each later message to find the same one, and saves the row
    // count, because the panel is deleted before the test can ask for it.
    QMetaObject::Connection watch = QObject::connect(panel.get(), &ExposureSettingPanel::sigEDFExportMsgEvent, panel.get(), [&] {
        if (!progress) progress = panel->edfProgressPanel();
        EXPECT_EQ(panel->edfProgressPanel(), progress.data());
        if (progress) progressRows = progress->flagCount();
    });
    ASSERT_TRUE(facade->TRV2EDF(doc, cell));
    // wait() reports only an emission that comes during the wait; the size covers one that came
    // before it.
    ASSERT_TRUE(closes.wait(30000) || closes.size() > 0) << host->kernelLog();
    QCoreApplication::processEvents();
    // The lambda refers to locals of this test and expects the first progress panel, so it must
    // not see the messages of the second conversion.
    QObject::disconnect(watch);
    EXPECT_TRUE(facade->GetLastEDFTaskResult().IsGood());
    EXPECT_EQ(closes.size(), 1);
    EXPECT_GE(progressRows, 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(progress.isNull());  // closed at the conversion's end
    EXPECT_TRUE(panel->findChildren<EDFProgressPanel*>().isEmpty());
    auto boxes = panel->findChildren<InformationDialog*>();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes.front()->label->text(), "EDF转换完毕");
    EXPECT_EQ(boxes.front()->windowTitle(), "提示");
    // Closed here so that the check for no box after the batch run is not met by the one left from
    // this conversion.
    boxes.front()->close();

    ASSERT_NO_FATAL_FAILURE(StartHaltedBatchRun());
    QSignalSpy log(TRVTaskHandle::instance(), &TRVTaskHandle::sigLog);
    ASSERT_TRUE(facade->TRV2EDF(doc, cell));
    // The spy already holds the first conversion's request, so more than one is needed to show
    // that the second has ended.
    ASSERT_TRUE(closes.wait(30000) || closes.size() > 1) << host->kernelLog();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(closes.size(), 2);
    QStringList lines;  // the sequencer logs the conversion's result beside the panel's line
    for (const QList<QVariant>& emitted : log) lines << emitted[0].toString();
    EXPECT_EQ(lines.count(QStringLiteral("EDF转换完毕")), 1) << lines.join('|').toStdString();
    EXPECT_TRUE(panel->findChildren<InformationDialog*>().isEmpty());
    EXPECT_TRUE(panel->findChildren<EDFProgressPanel*>().isEmpty());
    EndBatchRun();

    // The listener is taken off before the document is destroyed.
    facade->SetTravineEntityOperationUIEvent(nullptr);
    facade->DestroyEntityOperationObject(doc, false);
}

// Storing a cell of one array of 4 x 10^6 shapes: its progress window opens by the shapes the
// array places (the cell holds one entity), and closing it cancels the storing, which fails as
// cancelled.
TEST_F(SettingPanelTest, ClosingTheStoringsProgressWindowCancelsIt) {
    using namespace Travine;
    auto* facade = CTravineEntityOperationInterface::GetInstance();
    auto stored = std::make_shared<DesignStored>();
    facade->SetTravineEntityOperationUIEvent(stored);
    const uint32_t doc = facade->CreateEntityOperationObject();
    CEntityHandleCounter* handles = CEntityHandleCounter::GetInstance();
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    auto top = std::make_unique<STRUCT_CELL>();
    top->Handle = handles->NextHandle();
    top->CellName = "TOP";
    auto dot = std::make_unique<STRUCT_CELL>();
    dot->Handle = handles->NextHandle();
    dot->CellName = "DOT";
    auto rect = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(20, 10), 1);
    // The only shape stored as such, 20 x 10 in the cell DOT; the array places it at intervals of
    // 100, so the copies do not overlap.
    rect->Handle = handles->NextHandle();
    rect->LayerID = 1;
    dot->EntityList.push_back(std::move(rect));
    auto array = std::make_unique<STRUCT_INSTANCE>();
    array->Handle = handles->NextHandle();
    // The array refers to its cell by handle, so DOT must have been given its handle before this
    // line.
    array->CellHandle = dot->Handle;
    array->InstanceName = "DOT";
    // 2000 columns by 2000 rows place 4,000,000 shapes through a single entity in TOP, enough work
    // for the storing to be still running when its window is closed.
    array->ColumnCount = 2000;
    array->RowCount = 2000;
    array->IntervalX = 100;
    array->IntervalY = 100;
    top->EntityList.push_back(std::move(array));
    // Read before the move below, after which top is null.
    const uint32_t cell = top->Handle;
    cells.push_back(std::move(top));
    cells.push_back(std::move(dot));
    ASSERT_TRUE(CEntityOperationMgr::GetInstance()->GetEntityOperationObject(doc)->GetEntityDataMgr()->SetCellList(
        std::move(cells)));

    ASSERT_TRUE(facade->SetGeomSegConvertParam(int32_t(doc), int32_t(cell)));
    // Also ends when the storing finishes without a window, so that case fails at the next check
    // instead of after 30 s.
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->edfProgressPanel() != nullptr || stored->good + stored->bad > 0; },
                                30000));
    QPointer<EDFProgressPanel> progress = panel->edfProgressPanel();
    ASSERT_FALSE(progress.isNull()) << host->kernelLog();
    progress->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return stored->good + stored->bad > 0; }, 30000));
    // The cancelled storing still reports a result, as a failure; the summary then tells a
    // cancellation from other causes.
    EXPECT_EQ(stored->bad, 1);
    EXPECT_EQ(facade->GetLastShapeStoreSummary(), "已取消");

    facade->SetTravineEntityOperationUIEvent(nullptr);
    facade->DestroyEntityOperationObject(doc, false);
}

// A second thread sends progress without a pause while panels are created and destroyed, so that
// deliveries fall into the moments when a panel registers or goes away.
TEST_F(SettingPanelTest, DestroyingThePanelWhileProgressArrivesIsSafe) {
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        // The flag normally ends the loop; the limit of 20000 bounds the events if it is set late.
        for (int i = 0; i < 20000 && !stop; ++i) relay->ExposureProgressEvent(1, 1, 4, 1, 10, 1, 2, 2, 0, 0);
    });
    // The new panel is built before the assignment destroys the old one, so from the second round
    // on two panels exist for a moment and the old one leaves while its successor is already
    // there.
    for (int i = 0; i < 20; ++i) panel = std::make_unique<travine::test::ExposurePanelProbe>();
    // The last panel is destroyed before stop is set, so its removal too can meet a sender that is
    // still running.
    panel.reset();
    stop = true;
    // Joined before the flag and the thread object leave scope: the lambda refers to the flag, and
    // destroying a joinable std::thread terminates the program.
    sender.join();
    // Closes windows that the delivered progress may have opened, so that they do not stay on into
    // the next test.
    QApplication::closeAllWindows();
}

}  // namespace
