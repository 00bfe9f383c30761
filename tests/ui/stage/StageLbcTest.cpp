// The tab "LBC" of the stage control panel on the started kernel: the compensation block, the
// pattern-generator frames that its buttons cause at mockrig's peer, and Dest/Stage/lbcParam.json.
#include "StageTabsFixture.h"

#include "exposure/PGNetwork.h"
#include "interface/MarkFieldInterface.h"
#include "support/FullDisk.h"
#include "support/LinkBarrier.h"
#include "support/QtMessageGuard.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <filesystem>
#include <string>

namespace {

using Travine::STRUCT_STAGE_LBC_SETTING;
using travine::test::IniKeys;
using travine::test::PromptRecorder;
using travine::test::QtMessageLog;

// Clicks and types into the LBC controls, then compares the kernel's block, the labels and boxes,
// the JSON file and the frames the peer has logged. A test calls Start before anything else, since
// the host, the file path and the prompt recorder come from it. The block or the file is prepared
// before MakePanel, because a new panel loads a usable file into the block and then shows the
// block. After a click the tests read block and file directly, but poll for frames, which reach
// the peer's log later.
const IniKeys kLbcOn = {{"LBC/LBCEnable", "1"}, {"LBC/TL", "2"}};

// Returns a snapshot by value: a copy taken before a click doesn't follow the kernel, so tests
// call this again after each action they want to check.
STRUCT_STAGE_LBC_SETTING Block() {
    STRUCT_STAGE_LBC_SETTING lbc;
    Travine::CTravineStageControlInterface::GetInstance()->GetStageReverseParam(&lbc);
    return lbc;
}

class StageLbcTest : public travine::test::StageTabsFixture {
protected:
    // Hides the fixture's Start and adds what needs a running host. A fatal failure in the base
    // returns from here with prompts still null, so tests wrap this call in
    // ASSERT_NO_FATAL_FAILURE too and stop before using it.
    void Start(IniKeys keys) {
        ASSERT_NO_FATAL_FAILURE(StageTabsFixture::Start(std::move(keys)));
        prompts = std::make_unique<PromptRecorder>();
        filePath = QString::fromStdString(host->programDir()) + "Dest/Stage/lbcParam.json";
    }

    // The recorder goes last, so that it is still in place for a prompt raised while the base
    // takes things down.
    void TearDown() override {
        StageTabsFixture::TearDown();
        prompts.reset();
    }

    // The peer's "lbc ..." frames (0x6203) with this sub-command so far; 0: the whole family.
    int Frames(unsigned sub = 0) const {
        const QString family = "TRV recv cmd=0X6203 sub=";
        // The log prints codes in upper case, so 0xC027 is first formatted as "0Xc027" and then
        // raised to "0XC027". The width of 4 pads with spaces, so the codes passed here need four
        // hex digits. With 0 the bare prefix is the pattern and matches whatever sub-command
        // follows.
        const QString wanted = sub ? family + QStringLiteral("0X%1").arg(sub, 4, 16).toUpper() : family;
        int n = 0;
        // The bool adds 0 or 1, so a log line counts once. The count runs from the start of the
        // log, which is why tests that care about new frames take a baseline first.
        for (const QString& line : host->peers().logLines()) n += line.contains(wanted);
        return n;
    }

    // n is a total, not a number of further frames, and more than n also passes: this proves
    // arrival, not that there was no extra frame. A timeout is a non-fatal failure, so the test
    // goes on.
    void WaitFrames(unsigned sub, int n) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return Frames(sub) >= n; }, 20000)) << "waited for frame 0x" << std::hex << sub;
    }

    void WriteLbcFile(const QByteArray& bytes) {
        // Opening a file for writing creates the file but not its folder, so the folder is made
        // first.
        QDir().mkpath(QFileInfo(filePath).absolutePath());
        QFile file(filePath);
        // A failure here leaves just this helper; the calling test continues unless it checks for
        // fatal failures itself.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    QByteArray FileBytes() const {
        QFile file(filePath);
        // A missing file and an empty one both give an empty array, so the result can't tell them
        // apart.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Unparsable bytes give an empty object, whose values read as 0, so a comparison with a
    // non-zero number fails as it should.
    QJsonObject FileObject() const { return QJsonDocument::fromJson(FileBytes()).object(); }

    // The kernel's block with every stored value set apart from the defaults.
    static void SetBlock(double gainU, double gainV, double rotU, double rotV, double originU, double originV,
                         double stable = 0.0, bool reverse = false) {
        // Starts from the current block, so that the switches m_bLBCEnable and m_bSkipMove, which
        // are not parameters here, keep the kernel's state.
        STRUCT_STAGE_LBC_SETTING lbc = Block();
        lbc.m_dbLBCA = gainU, lbc.m_dbLBCB = gainV, lbc.m_dbLBCRotU = rotU, lbc.m_dbLBCRotV = rotV;
        lbc.m_dbLBCOriginU = originU, lbc.m_dbLBCOriginV = originV, lbc.m_dbStableTime = stable;
        lbc.m_bGainUReverse = lbc.m_bGainVReverse = lbc.m_bRotateUReverse = lbc.m_bRotateVReverse = reverse;
        Travine::CTravineStageControlInterface::GetInstance()->SetStageReverseParam(lbc);
    }

    void ExpectNothingSent();

    std::unique_ptr<PromptRecorder> prompts;
    // Set by Start, because the program directory is known only once the host exists.
    QString filePath;
};

TEST_F(StageLbcTest, ButtonsReachThePatternGeneratorAndSendWritesTheFile) {
    ASSERT_NO_FATAL_FAILURE(Start(kLbcOn));
    // Set before the panel is made, since the labels checked below are filled from the block
    // during construction.
    SetBlock(1.0, 1.0, 0.0, 0.0, 0.25, -0.5, 0.0);
    WorkTableControllPanel* panel = MakePanel();
    const Ui::WorkTableControllPanel* ui = panel->form();
    EXPECT_TRUE(ui->btnLbcGetOrigin->isHidden());
    EXPECT_TRUE(ui->cboxLbcOpen->isChecked());
    EXPECT_EQ(ui->lblLbcOriginU->text(), "U: 0.250000");
    EXPECT_EQ(ui->lblLbcOriginV->text(), "V: -0.500000");
    EXPECT_EQ(ui->lblLbcGainU->text(), "U: 1.000000");

    // Off, then on again: one switch frame each, and the block follows.
    const int switches = Frames(0xC027);
    // Counting from the baseline keeps switch frames logged before these clicks out of the result.
    QTest::mouseClick(ui->cboxLbcOpen, Qt::LeftButton);
    WaitFrames(0xC027, switches + 1);
    EXPECT_FALSE(Block().m_bLBCEnable);
    QTest::mouseClick(ui->cboxLbcOpen, Qt::LeftButton);
    WaitFrames(0xC027, switches + 2);
    EXPECT_TRUE(Block().m_bLBCEnable);

    // Pausing acts on the block at once, without 发送. It is set here so that 发送 has something to
    // clear: further down, m_bSkipMove is false and the box is unticked.
    QTest::mouseClick(ui->cboxStagePause, Qt::LeftButton);
    EXPECT_TRUE(Block().m_bSkipMove);

    ui->sboxLbcGainU->setValue(1.25);
    ui->sboxLbcGainV->setValue(0.75);
    ui->sboxLbcRotateU->setValue(0.5);
    ui->sboxLbcRotateV->setValue(-0.125);
    ui->sboxStageStopTime->setValue(0.25);
    ui->sboxLbcOriginU->setValue(9.0);  // the origin is the kernel's, not the box's
    QTest::mouseClick(ui->btnLbcOK, Qt::LeftButton);
    const STRUCT_STAGE_LBC_SETTING sent = Block();
    // 1.25, 0.75, 0.5, -0.125 and 0.25 are exact in binary and fit the boxes' decimals, so they
    // can be compared without a tolerance.
    EXPECT_EQ(sent.m_dbLBCA, 1.25);
    EXPECT_EQ(sent.m_dbLBCB, 0.75);
    EXPECT_EQ(sent.m_dbLBCRotU, 0.5);
    EXPECT_EQ(sent.m_dbLBCRotV, -0.125);
    EXPECT_EQ(sent.m_dbStableTime, 0.25);
    EXPECT_EQ(sent.m_dbLBCOriginU, 0.25);
    EXPECT_FALSE(sent.m_bSkipMove);
    EXPECT_TRUE(sent.m_bLBCEnable);
    EXPECT_FALSE(ui->cboxStagePause->isChecked());
    // 发送 also writes the block back into the boxes: the 9.0 typed above has given way to the
    // kernel's 0.25.
    EXPECT_EQ(ui->sboxLbcOriginU->value(), 0.25);
    EXPECT_EQ(ui->lblLbcGainU->text(), "U: 1.250000");
    EXPECT_EQ(ui->lblLbcRotateV->text(), "V: -0.125000");
    WaitFrames(0xC025, 1);
    // The frame alone is not enough: the kernel logs a refusal when it can't apply the matrix, as
    // it does when LBC/TL is not set.
    EXPECT_EQ(host->kernelLog().find("ApplyLbcParam refused"), std::string::npos);

    // The file: the eleven stored values, indented, never the switches.
    const QByteArray bytes = FileBytes();
    // Looks at the raw bytes, because the indentation is lost once the text is parsed.
    EXPECT_TRUE(bytes.contains("\n    \"m_dbLBCA\": 1.25")) << bytes.toStdString();
    const QJsonObject file = FileObject();
    // QJsonObject::keys() returns the names sorted, so the list is alphabetical and the m_b names
    // precede the m_db ones. An additional key, such as a switch, would fail the comparison.
    EXPECT_EQ(file.keys(), (QStringList{"m_bGainUReverse", "m_bGainVReverse", "m_bRotateUReverse",
                                        "m_bRotateVReverse", "m_dbLBCA", "m_dbLBCB", "m_dbLBCOriginU",
                                        "m_dbLBCOriginV", "m_dbLBCRotU", "m_dbLBCRotV", "m_dbStableTime"}));
    EXPECT_EQ(file.value("m_dbLBCB").toDouble(), 0.75);
    EXPECT_EQ(file.value("m_dbLBCRotV").toDouble(), -0.125);
    EXPECT_EQ(file.value("m_dbLBCOriginV").toDouble(), -0.5);
    EXPECT_EQ(file.value("m_dbStableTime").toDouble(), 0.25);
    // Compares with a QJsonValue rather than through toBool(), which would also give false for a
    // missing key or a number.
    EXPECT_EQ(file.value("m_bGainUReverse"), QJsonValue(false));

    QTest::mouseClick(ui->btnLbcReset, Qt::LeftButton);
    WaitFrames(0xC029, 1);
    QTest::mouseClick(ui->btnLbcStatus, Qt::LeftButton);
    WaitFrames(0xC030, 1);

    // "重置" zeroes the six values in the block and the tab, and leaves the file.
    QTest::mouseClick(ui->btnResetLBCParam, Qt::LeftButton);
    const STRUCT_STAGE_LBC_SETTING zero = Block();
    for (double v : {zero.m_dbLBCA, zero.m_dbLBCB, zero.m_dbLBCRotU, zero.m_dbLBCRotV, zero.m_dbLBCOriginU,
                     zero.m_dbLBCOriginV})
        EXPECT_EQ(v, 0.0);
    // m_dbStableTime is not one of the six, so it keeps the 0.25 sent earlier, and LBC stays
    // switched on.
    EXPECT_EQ(zero.m_dbStableTime, 0.25);
    EXPECT_TRUE(zero.m_bLBCEnable);
    for (const QDoubleSpinBox* box : {ui->sboxLbcGainU, ui->sboxLbcGainV, ui->sboxLbcRotateU, ui->sboxLbcRotateV,
                                      ui->sboxLbcOriginU, ui->sboxLbcOriginV})
        EXPECT_EQ(box->value(), 0.0) << box->objectName().toStdString();
    for (const QLabel* label : {ui->lblLbcGainU, ui->lblLbcRotateU, ui->lblLbcOriginU})
        EXPECT_EQ(label->text(), "U: 0.000000");
    for (const QLabel* label : {ui->lblLbcGainV, ui->lblLbcRotateV, ui->lblLbcOriginV})
        EXPECT_EQ(label->text(), "V: 0.000000");
    // Byte for byte the file of the last 发送: it still holds a gain of 1.25 while the block holds
    // 0.
    EXPECT_EQ(FileBytes(), bytes);
    EXPECT_TRUE(prompts->requests().empty());
}

// A disk too full for the file: the old file stays, no temporary file is left, and the operator
// is told the settings were not saved.
TEST_F(StageLbcTest, AFullDiskKeepsTheFileAndSaysSo) {
    ASSERT_NO_FATAL_FAILURE(Start(kLbcOn));
    const QByteArray old = R"({"m_dbLBCA": 1.5})";
    WriteLbcFile(old);
    WorkTableControllPanel* panel = MakePanel();
    const QDir folder = QFileInfo(filePath).absoluteDir();
    // Hidden files are listed too, so that a leftover temporary file with a leading dot would show
    // up in the comparison.
    const QStringList before = folder.entryList(QDir::Files | QDir::Hidden);
    prompts->answer([](const PromptRequest&) { return PromptAnswer::Button(QMessageBox::Ok); });
    {
        // The limit holds for this click alone and ends with the braces. The old file had to be
        // written before it, being 17 bytes long itself, and the eleven keys need far more than
        // 16.
        travine::test::ScopedFileSizeLimit full(16);
        QTest::mouseClick(panel->form()->btnLbcOK, Qt::LeftButton);
    }
    EXPECT_EQ(prompts->messageBoxes(), std::vector<std::string>{"保存文件/保存LBC参数失败：磁盘空间不足"});
    EXPECT_EQ(FileBytes(), old);
    EXPECT_EQ(folder.entryList(QDir::Files | QDir::Hidden), before);
    // Forgets the first box, so that the check for no boxes speaks of the second click alone.
    PromptService::instance().clearRecord();
    QTest::mouseClick(panel->form()->btnLbcOK, Qt::LeftButton);
    EXPECT_TRUE(prompts->messageBoxes().empty());
    // The old file had no m_dbLBCB, so finding it proves that the file was replaced.
    EXPECT_TRUE(FileBytes().contains("\"m_dbLBCB\""));
}

TEST_F(StageLbcTest, SendHandsRotationAndGainInTheKernelsOrder) {
    // Without [LBC] TL the kernel refuses the matrix and logs the four values it was given.
    ASSERT_NO_FATAL_FAILURE(Start({{"LBC/LBCEnable", "1"}}));
    const Ui::WorkTableControllPanel* ui = MakePanel()->form();
    ui->sboxLbcGainU->setValue(1.25);
    ui->sboxLbcGainV->setValue(0.75);
    ui->sboxLbcRotateU->setValue(0.5);
    ui->sboxLbcRotateV->setValue(-0.125);
    QTest::mouseClick(ui->btnLbcOK, Qt::LeftButton);
    // The four values differ, so swapping any two of them would change this line. The kernel's
    // order pairs a rotation with a gain for U and then for V, unlike the order in which the boxes
    // are filled.
    EXPECT_NE(host->kernelLog().find("RotU:0.500000, A:1.250000, RotV:-0.125000, B:0.750000"), std::string::npos)
        << host->kernelLog();
}

// With the network or LBC off the buttons act on the block and the file only.
void StageLbcTest::ExpectNothingSent() {
    WorkTableControllPanel* panel = MakePanel();
    const Ui::WorkTableControllPanel* ui = panel->form();
    // Taken after the panel exists and over the whole family, so a frame of any sub-command caused
    // by the clicks below would raise the count.
    const int before = Frames();
    const bool was = ui->cboxLbcOpen->isChecked();
    QTest::mouseClick(ui->cboxLbcOpen, Qt::LeftButton);
    // The two callers start with LBCEnable 1 and 0, so the expected state is the opposite of what
    // was shown rather than a fixed value.
    EXPECT_EQ(Block().m_bLBCEnable, !was);
    EXPECT_EQ(ui->cboxLbcOpen->isChecked(), !was);
    ui->sboxLbcGainU->setValue(0.5);
    QTest::mouseClick(ui->btnLbcOK, Qt::LeftButton);
    EXPECT_EQ(Block().m_dbLBCA, 0.5);
    EXPECT_EQ(FileObject().value("m_dbLBCA").toDouble(), 0.5);
    for (QPushButton* button : {ui->btnLbcReset, ui->btnLbcStatus, ui->btnLbcGetAdjustParam})
        QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(Block().m_dbLBCA, 0.5);
    // A missing frame can't be waited for. The marker goes out after the clicks, so once the peer
    // has it, a frame they caused would be in the log already and the count below is final.
    ASSERT_TRUE(travine::test::FlushKernelLink(host->peers())) << "waited for a marker frame sent after the clicks";
    EXPECT_EQ(Frames(), before);
    EXPECT_TRUE(prompts->requests().empty());
}

TEST_F(StageLbcTest, WithTheNetworkOffNothingIsSent) {
    // LBC is on and TL is set, which leaves the network as the one reason for sending nothing.
    ASSERT_NO_FATAL_FAILURE(Start({{"ServerInfo/OpenNetworkModel", "0"}, {"LBC/LBCEnable", "1"}, {"LBC/TL", "2"}}));
    ExpectNothingSent();
}

TEST_F(StageLbcTest, WithLbcOffNothingIsSent) {
    ASSERT_NO_FATAL_FAILURE(Start({{"LBC/LBCEnable", "0"}, {"LBC/TL", "2"}}));
    ExpectNothingSent();
}

TEST_F(StageLbcTest, ARefusedSwitchShowsTheKernelsStateAgain) {
    ASSERT_NO_FATAL_FAILURE(Start(kLbcOn));
    WorkTableControllPanel* panel = MakePanel();
    const Ui::WorkTableControllPanel* ui = panel->form();
    ASSERT_TRUE(ui->cboxLbcOpen->isChecked());
    host->peers().stopPeers();
    // The click must come after the kernel has noticed the loss; before that it would still take
    // the link for usable and the refusal would not be tested.
    ASSERT_TRUE(QTest::qWaitFor([] { return !Travine::CPGNetwork::GetInstance()->IsConnected(); }, 20000));
    QTest::mouseClick(ui->cboxLbcOpen, Qt::LeftButton);
    // The mouse click itself unticks the box, so finding it ticked means the panel has set it back
    // from the kernel's state.
    EXPECT_TRUE(ui->cboxLbcOpen->isChecked());
    EXPECT_TRUE(Block().m_bLBCEnable);
    EXPECT_TRUE(prompts->requests().empty());
}

TEST_F(StageLbcTest, CorrectionsFromMarkFieldsUpdateTheTabAndTheFile) {
    ASSERT_NO_FATAL_FAILURE(Start(kLbcOn));
    SetBlock(1.0, 2.0, 0.0, 0.0, 0.0, 0.0);
    WorkTableControllPanel* panel = MakePanel();
    const Ui::WorkTableControllPanel* ui = panel->form();
    auto* marks = Travine::CTravineMarkFieldInterface::GetInstance();

    // Four marks confirmed off their ideal places by 0.2 % in U and 0.4 % in V.
    marks->SetMarks({{50000, 50000, 2000, 2000, 0}, {-50000, 50000, 2000, 2000, 0},
                     {-50000, -50000, 2000, 2000, 0}, {50000, -50000, 2000, 2000, 0}});
    Travine::MarkFieldMap points;
    // Fills the test's own map from the marks just set. Edits to it reach the kernel through
    // UpdateUIMark2Mark, and it is fetched again after the next SetMarks.
    ASSERT_NE(marks->GetMarkFieldMap(&points), nullptr);
    for (auto& [id, p] : points) {
        p.Attribute = "MS*";
        p.RealU = p.IdealU * 0.998;
        p.RealV = p.IdealV * 0.996;
    }
    marks->UpdateUIMark2Mark(points);
    QTest::mouseClick(ui->btnLbcGetAdjustParam, Qt::LeftButton);
    // The relative error is added to the gain: 1.0 + (1 - 0.998) = 1.002 and 2.0 + (1 - 0.996) =
    // 2.004. Starting V at 2.0 tells this from multiplying, which would give 2.008.
    EXPECT_NEAR(Block().m_dbLBCA, 1.002, 1e-12);
    EXPECT_NEAR(Block().m_dbLBCB, 2.004, 1e-12);
    EXPECT_EQ(ui->lblLbcGainU->text(), "U: 1.002000");
    EXPECT_NEAR(ui->sboxLbcGainV->value(), 2.004, 1e-9);
    EXPECT_NEAR(FileObject().value("m_dbLBCA").toDouble(), 1.002, 1e-12);

    // A mark at the ideal origin: its measured place becomes the origin.
    marks->SetMarks({{0, 0, 2000, 2000, 0}});
    ASSERT_NE(marks->GetMarkFieldMap(&points), nullptr);
    for (auto& [id, p] : points) p.Attribute = "MS*", p.RealU = 0.125, p.RealV = -0.0625;
    marks->UpdateUIMark2Mark(points);
    // Uses click() instead of a simulated mouse press because this button is hidden, as the first
    // test checks.
    ui->btnLbcGetOrigin->click();
    EXPECT_EQ(Block().m_dbLBCOriginU, 0.125);
    EXPECT_EQ(ui->sboxLbcOriginV->value(), -0.0625);
    EXPECT_EQ(ui->lblLbcOriginU->text(), "U: 0.125000");
    EXPECT_EQ(FileObject().value("m_dbLBCOriginV").toDouble(), -0.0625);
    EXPECT_NEAR(FileObject().value("m_dbLBCA").toDouble(), 1.002, 1e-12);

    // The kernel's origin event refreshes the origin only; the file stays.
    const QByteArray bytes = FileBytes();
    // Typed but not sent. Together with the 5.0 put in the block for the other gain below, it
    // shows whether the event refreshes too much: a full refresh would replace 7.0 and show 5.0.
    ui->sboxLbcGainU->setValue(7.0);
    STRUCT_STAGE_LBC_SETTING lbc = Block();
    lbc.m_dbLBCOriginU = 1.0;
    lbc.m_dbLBCOriginV = -2.5;
    lbc.m_dbLBCB = 5.0;
    Stage()->SetStageReverseParam(lbc);
    Travine::CStageControlMgr::GetInstance()->UpdateLBCOriginParam();
    // Polls, so the refresh need not have happened by the time UpdateLBCOriginParam returns.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui->lblLbcOriginV->text() == "V: -2.500000"; }, 20000));
    EXPECT_EQ(ui->lblLbcOriginU->text(), "U: 1.000000");
    EXPECT_EQ(ui->sboxLbcOriginU->value(), 1.0);
    EXPECT_EQ(ui->sboxLbcGainU->value(), 7.0);
    EXPECT_NEAR(ui->sboxLbcGainV->value(), 2.004, 1e-9);
    EXPECT_EQ(FileBytes(), bytes);
}

TEST_F(StageLbcTest, StartUpFileAndReverseBoxesKeepTheSignsTheOperatorSet) {
    ASSERT_NO_FATAL_FAILURE(Start(kLbcOn));
    WriteLbcFile(R"({"m_dbLBCA": -0.5, "m_bGainUReverse": true, "m_dbLBCB": 1.5, "m_dbLBCRotU": 0.25,
                     "m_dbLBCRotV": -0.75, "m_dbLBCOriginU": 3, "m_dbLBCOriginV": 4, "m_dbStableTime": 0.125})");
    WorkTableControllPanel* panel = MakePanel();
    const Ui::WorkTableControllPanel* ui = panel->form();
    STRUCT_STAGE_LBC_SETTING lbc = Block();
    EXPECT_EQ(lbc.m_dbLBCA, -0.5);
    EXPECT_TRUE(lbc.m_bGainUReverse);
    EXPECT_EQ(lbc.m_dbLBCOriginV, 4.0);
    EXPECT_EQ(lbc.m_dbStableTime, 0.125);
    EXPECT_TRUE(lbc.m_bLBCEnable) << "the switches stay the kernel's";
    EXPECT_TRUE(ui->cbReverseGainU->isChecked());
    // The file holds the value with its sign already applied. Ticking the reverse box while
    // loading must not negate it again, which would show 0.5.
    EXPECT_EQ(ui->sboxLbcGainU->value(), -0.5);
    EXPECT_EQ(ui->sboxStageStopTime->value(), 0.125);
    EXPECT_EQ(ui->lblLbcOriginU->text(), "U: 3.000000");

    // "发送" after a start-up keeps the reversed gain as it was.
    QTest::mouseClick(ui->btnLbcOK, Qt::LeftButton);
    EXPECT_EQ(Block().m_dbLBCA, -0.5);
    EXPECT_EQ(FileObject().value("m_dbLBCA").toDouble(), -0.5);
    EXPECT_EQ(FileObject().value("m_bGainUReverse"), QJsonValue(true));
    EXPECT_EQ(ui->sboxLbcGainU->value(), -0.5);

    // By hand: checking shows the negated stored value, unchecking the stored one; the stored
    // value changes only with "发送", which stores what is shown.
    QTest::mouseClick(ui->cbReverseRotateU, Qt::LeftButton);
    EXPECT_EQ(ui->sboxLbcRotateU->value(), -0.25);
    // The flag goes into the block with the click, whereas the value waits for 发送, so between the
    // two the block holds a set flag beside the old 0.25.
    EXPECT_TRUE(Block().m_bRotateUReverse);
    EXPECT_EQ(Block().m_dbLBCRotU, 0.25);
    QTest::mouseClick(ui->cbReverseRotateU, Qt::LeftButton);
    EXPECT_EQ(ui->sboxLbcRotateU->value(), 0.25);
    EXPECT_FALSE(Block().m_bRotateUReverse);
    // Pairs a reverse box with its spin box and its block member, so one loop can check all three
    // axes. Gain U is left out because the file has already ticked its box; the three here start
    // unticked.
    const struct {
        QCheckBox* box;
        QDoubleSpinBox* spin;
        double STRUCT_STAGE_LBC_SETTING::*value;
        double stored;
    } boxes[] = {{ui->cbReverseGainV, ui->sboxLbcGainV, &STRUCT_STAGE_LBC_SETTING::m_dbLBCB, 1.5},
                 {ui->cbReverseRotateU, ui->sboxLbcRotateU, &STRUCT_STAGE_LBC_SETTING::m_dbLBCRotU, 0.25},
                 {ui->cbReverseRotateV, ui->sboxLbcRotateV, &STRUCT_STAGE_LBC_SETTING::m_dbLBCRotV, -0.75}};
    for (const auto& b : boxes) {
        QTest::mouseClick(b.box, Qt::LeftButton);
        EXPECT_EQ(b.spin->value(), -b.stored) << b.box->objectName().toStdString();
    }
    QTest::mouseClick(ui->btnLbcOK, Qt::LeftButton);
    lbc = Block();
    // After 发送 the stored number carries the new sign: m_dbLBCRotV goes from -0.75 to 0.75 with
    // its flag set, and the spin box isn't negated a second time.
    for (const auto& b : boxes) {
        EXPECT_EQ(lbc.*b.value, -b.stored) << b.box->objectName().toStdString();
        EXPECT_TRUE(b.box->isChecked());
        EXPECT_EQ(b.spin->value(), -b.stored);
    }
    EXPECT_TRUE(lbc.m_bGainVReverse && lbc.m_bRotateUReverse && lbc.m_bRotateVReverse);
    EXPECT_EQ(FileObject().value("m_dbLBCRotV").toDouble(), 0.75);

    // A second panel shows the same signs.
    WorkTableControllPanel* second = MakePanel();
    EXPECT_EQ(second->form()->sboxLbcRotateV->value(), 0.75);
    EXPECT_TRUE(second->form()->cbReverseRotateV->isChecked());
    EXPECT_TRUE(prompts->requests().empty());
}

TEST_F(StageLbcTest, UnusableFilesWarnAndLeaveTheBlock) {
    ASSERT_NO_FATAL_FAILURE(Start(kLbcOn));
    const struct {
        const char* name;
        const char* bytes;  // null: no file
        const char* warning;  // null: read
    } cases[] = {
        {"missing", nullptr, "LBC参数文件不存在："},
        {"empty", "", "LBC参数文件JSON文档为空或格式错误"},
        {"not JSON", "{\"m_dbLBCA\": 1,", "LBC参数文件JSON文档为空或格式错误"},
        {"array", "[1, 2]", "LBC参数文件JSON文档不是一个对象"},
        {"strings", R"({"m_dbLBCA": "1.5", "m_bGainUReverse": "true", "m_dbLBCB": 2})", nullptr},
        {"beyond the boxes", R"({"m_dbLBCA": 1e9, "m_dbLBCRotV": -1e300})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's file, without which the missing-file case would find one.
        QFile::remove(filePath);
        if (c.bytes) WriteLbcFile(c.bytes);
        // 9.0 and true appear in none of the files, so a 9.0 left in the block means the file was
        // not taken over, and a 0 means it was read without that key.
        SetBlock(9.0, 9.0, 9.0, 9.0, 9.0, 9.0, 9.0, true);
        // Created before the panel, since the file is read and the warnings are logged during
        // construction.
        QtMessageLog log;
        WorkTableControllPanel* panel = MakePanel();
        const STRUCT_STAGE_LBC_SETTING lbc = Block();
        if (c.warning) {
            EXPECT_TRUE(log.has(c.warning)) << log.lines().join("\n").toStdString();
            EXPECT_EQ(lbc.m_dbLBCA, 9.0);
            EXPECT_TRUE(lbc.m_bGainUReverse);
            EXPECT_EQ(panel->form()->sboxLbcGainU->value(), 9.0);
        } else {
            // This text begins the warnings in the table, so its absence rules out each of them.
            EXPECT_FALSE(log.has("LBC参数文件"));
            // Missing and mistyped keys read as 0 and false.
            EXPECT_EQ(lbc.m_dbLBCOriginU, 0.0);
            EXPECT_EQ(lbc.m_dbStableTime, 0.0);
            EXPECT_FALSE(lbc.m_bGainUReverse);
            EXPECT_FALSE(lbc.m_bRotateVReverse);
        }
        // Wrapped in std::string to compare the text; two const char pointers would be compared by
        // address.
        if (std::string(c.name) == "missing") {
            EXPECT_TRUE(log.has(filePath));
        }
        if (std::string(c.name) == "strings") {
            EXPECT_EQ(lbc.m_dbLBCA, 0.0);
            EXPECT_EQ(lbc.m_dbLBCB, 2.0);
        }
        if (std::string(c.name) == "beyond the boxes") {
            // The block takes the file's 1e9 as it is, while the box limits what it shows to
            // 99999.99, so the two differ until a 发送.
            EXPECT_EQ(lbc.m_dbLBCA, 1e9);
            EXPECT_EQ(panel->form()->sboxLbcGainU->value(), 99999.99);
            EXPECT_EQ(panel->form()->sboxLbcRotateV->value(), -99999.99);
        }
        area->closeAllSubWindows();
    }

    // A file above 16 MiB is not read, however well it parses; one at the limit is.
    const QByteArray object = R"({"m_dbLBCA": 1.5})";
    for (const qint64 size : {qint64(16 * 1024 * 1024) + 1, qint64(16 * 1024 * 1024)}) {
        SCOPED_TRACE(size);
        // The object is 17 bytes and the rest is trailing spaces, which JSON allows. Both files
        // parse, so size alone decides between keeping 9.0 at 16777217 bytes and reading 1.5 at
        // 16777216.
        WriteLbcFile(object + QByteArray(size - object.size(), ' '));
        SetBlock(9.0, 9.0, 9.0, 9.0, 9.0, 9.0, 9.0, true);
        QtMessageLog log;
        MakePanel();
        const bool tooLarge = size > 16 * 1024 * 1024;
        EXPECT_EQ(log.has("LBC参数文件过大"), tooLarge) << log.lines().join("\n").toStdString();
        EXPECT_EQ(Block().m_dbLBCA, tooLarge ? 9.0 : 1.5);
        area->closeAllSubWindows();
    }

    // A folder that cannot be made: a warning line, and the operator is told.
    const QString folder = QFileInfo(filePath).absolutePath();
    // The folder has to go first: a plain file then takes its name, and neither the folder nor a
    // file inside it can be created.
    QDir(folder).removeRecursively();
    {
        QFile blocker(folder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    prompts->answer([](const PromptRequest&) { return PromptAnswer::Button(QMessageBox::Ok); });
    QtMessageLog log;
    QTest::mouseClick(MakePanel()->form()->btnLbcOK, Qt::LeftButton);
    EXPECT_TRUE(log.has("无法打开文件")) << log.lines().join("\n").toStdString();
    // One box, although the new panel also found no file to load: a failed load goes to the log, a
    // failed save is also shown to the operator.
    EXPECT_EQ(prompts->messageBoxes(), std::vector<std::string>{"保存文件/保存LBC参数失败：文件夹不存在"});
}

}  // namespace
