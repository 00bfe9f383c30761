// The conversion flow on the started kernel under the main window: the layer choice after the
// drawing went to the design database, the rule panel with the kernel's values, its linked
// fields, checks and refusals, the stored rule and the EDF files written with it; the mark layer
// choice; the progress popup replaying the messages of a real conversion. Every box is answered
// by the prompt handler.
#include <gtest/gtest.h>

#include "editor/EntityOperationMgr.h"
#include "entity/EntityHandleCounter.h"
#include "entity/EntityStruct.h"
#include "files/EdfFormat.h"
#include "interface/EntityOperationInterface.h"
#include "jobs/EDFProgressPanel.h"
#include "jobs/SelectGetMarkLayerPanel.h"
#include "jobs/SelectTranformLayerPanel.h"
#include "jobs/SetGraphTransRulePanel.h"
#include "shell/EventDispatch.h"
#include "shell/OperateManager.h"
#include "shell/TravineMain.h"
#include "support/ActiveMainWindowTest.h"
#include "support/UiHost.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMdiArea>
#include <QListWidget>
#include <QPointer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

namespace {

using namespace Travine;
using travine::test::PromptRecorder;
using travine::test::UiHost;
namespace fs = std::filesystem;

// Upper limit for a single wait, in milliseconds. The waits end as soon as their condition holds,
// so a generous value costs time only on failure.
constexpr int kWaitMs = 20000;

// The EDF progress messages of the kernel, as the exposure listener hears them.
class EdfMessageRecorder : public ITravineExposureUIEvent {
public:
    // One call of the progress event with its arguments in their original order, so it can be
    // passed on to the popup later.
    struct Msg {
        std::string progress, sub, flag;
        bool all;
        int percent, current, maximum;
    };
    void EDFExportMsgEvent(const std::string& progress, const std::string& sub, const std::string& subFlag,
                           bool allStatistics, int percent, int current, int maximum) override
    {
        // The event may arrive on another thread than the one that reads the messages, hence the
        // lock here and the atomic end flag.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back({progress, sub, subFlag, allStatistics, percent, current, maximum});
    }
    void TRV2EDFOverEvent() override { m_over = true; }
    bool over() const { return m_over; }
    std::vector<Msg> messages() const
    {
        // Returns a copy made under the lock, so the caller can walk through it while further
        // messages come in.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Msg> m_messages;
    std::atomic<bool> m_over{false};
};

// Polls the top-level widgets while events keep running, because the window is opened from the
// event loop. Returns null when none became visible in time, so callers must check the result.
template <class T>
T* WaitForWindow()
{
    T* found = nullptr;
    (void)QTest::qWaitFor(
        [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if ((found = qobject_cast<T*>(w)) && found->isVisible())
                    return true;
            // The cast may have matched a window that is still hidden. Without the reset that
            // pointer would be returned after a timeout.
            found = nullptr;
            return false;
        },
        kWaitMs);
    return found;
}

// Gives null for an unknown name, and the callers use the result unchecked, so the names must
// match those in the panel.
QLineEdit* Edit(QWidget* panel, const char* name) { return panel->findChild<QLineEdit*>(QString::fromLatin1(name)); }

void Type(QWidget* panel, const char* name, const QString& text)
{
    QLineEdit* edit = Edit(panel, name);
    edit->selectAll();
    // Clears the field through the keyboard before typing. Typed input emits textEdited, which
    // setText does not, so this helper behaves like a user where fields react to editing.
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
}

// Triggers the button directly, without a mouse event; a disabled button ignores it.
void Click(QWidget* panel, const char* button) { panel->findChild<QPushButton*>(QString::fromLatin1(button))->click(); }

// The defaulted comparison lets whole lists be compared in one assertion, covering ids, check
// states and order together.
struct ListEntry {
    int id;
    Qt::CheckState state;
    bool operator==(const ListEntry&) const = default;
};

std::vector<ListEntry> Entries(QWidget* dialog)
{
    std::vector<ListEntry> out;
    auto* list = dialog->findChild<QListWidget*>("listWidget");
    // The layer id sits in the item's data under Qt::UserRole + 1, apart from the text that is
    // displayed.
    for (int row = 0; row < list->count(); ++row)
        out.push_back({list->item(row)->data(Qt::UserRole + 1).toInt(), list->item(row)->checkState()});
    return out;
}


class ConversionRuleTest : public travine::test::ActiveMainWindowTest {
protected:
    std::vector<std::string> boxes() const { return prompts.messageBoxes(); }

    // A new drawing with one shape on each layer, its work area 400 x 400 um.
    std::pair<int, int> drawing(const std::vector<int32_t>& layers)
    {
        mgr->newLayoutFile();
        const auto [doc, cell] = mgr->activeDrawCell();
        EXPECT_GT(doc, 0);
        // The shapes stand side by side, 20000 wide and 40000 apart. Four layers give 10000 to
        // 30000 up to 130000 to 150000, well inside the work area, whose 400 um are 400000 in
        // these units.
        double x = 10000;
        for (int32_t layer : layers) {
            addRect(doc, cell, layer, x, 10000, x + 20000, 30000);
            x += 40000;
        }
        EXPECT_TRUE(CTravineEntityOperationInterface::GetInstance()->SetWorkAreaParam(uint32_t(doc), uint32_t(cell),
                                                                                       {true, 0, 0, 400, 400}));
        return {doc, cell};
    }
    void addRect(int doc, int cell, int32_t layer, double x1, double y1, double x2, double y2)
    {
        auto rect = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(x1, y1), STRUCT_POINT2D(x2, y2), layer);
        // The handle is drawn from the shared counter before the shape is added, so shapes made
        // here do not share one. Ownership then passes to the cell's data.
        rect->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        rect->LayerID = layer;
        ASSERT_TRUE(CEntityOperationMgr::GetInstance()->GetEntityOperationObject(uint32_t(doc))->GetEntityDataMgr()->AddEntityToCell(
            uint32_t(cell), std::move(rect)));
    }
    // The drawing's way into the design database (the layer list comes from there), the layer
    // choice closed unused.
    void storeForConversion()
    {
        SelectTranformLayerPanel* choice = openLayerChoice();
        // This assertion ends the helper and not the test, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_NE(choice, nullptr) << host->kernelLog();
        choice->close();
        // Deferred deletions are not carried out by processEvents, so they are sent explicitly.
        // The closed dialog is then really gone and a later search cannot find it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // The shell's "设置转换规则" up to the layer choice.
    SelectTranformLayerPanel* openLayerChoice()
    {
        // The dialog appears some time after this call, so it is waited for. A null result means
        // it did not show up within the limit.
        mgr->setConvertRule();
        return WaitForWindow<SelectTranformLayerPanel>();
    }
    // The ID modules of the EDF files under the program folder.
    std::vector<EdfIdModule> edfHeads() const
    {
        std::vector<EdfIdModule> heads;
        for (const auto& entry : fs::recursive_directory_iterator(host->folder().path()))
            if (entry.path().extension() == ".edf") {
                std::ifstream in(entry.path(), std::ios::binary);
                // Zeroed first, so a file shorter than the module is decoded from defined bytes.
                // The order of the result follows the directory walk and is not fixed.
                uint8_t bytes[EDF_ID_MODULE_SIZE] = {};
                in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
                heads.push_back(EdfDecodeIdModule(bytes));
            }
        return heads;
    }

};

TEST_F(ConversionRuleTest, InteractiveRoadStoresTheRuleAndConvertsWithIt)
{
    // Layers 60 and 61 sit on either side of a boundary: both are offered for conversion, but 61
    // starts unchecked.
    drawing({1, 3, 60, 61});
    EdfMessageRecorder recorder;
    // Registered before the conversion starts so that no message is missed. The recorder is a
    // local object, therefore it is removed again before the test ends.
    EventDispatch::instance()->setExposureListener(&recorder);

    SelectTranformLayerPanel* choice = openLayerChoice();
    ASSERT_NE(choice, nullptr) << host->kernelLog();
    EXPECT_EQ(choice->windowTitle(), "选定转换的Layer");
    EXPECT_EQ(choice->size(), QSize(301, 465));
    EXPECT_EQ(Entries(choice), (std::vector<ListEntry>{
                                   {1, Qt::Checked}, {3, Qt::Checked}, {60, Qt::Checked}, {61, Qt::Unchecked}}));
    Click(choice, "okBtn");

    auto* rule = WaitForWindow<SetGraphTransRulePanel>();
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->parentWidget(), window.get());
    EXPECT_EQ(rule->windowModality(), Qt::WindowModal);
    EXPECT_EQ(rule->windowTitle(), "设置转换规则");
    EXPECT_EQ(Edit(rule, "scanFieldX_main")->text(), "200000"); // the kernel's 200000.000000
    // The upper right corner comes from the work area: 400 um shown as 400000.
    EXPECT_EQ(Edit(rule, "URX")->text(), "400000");
    EXPECT_EQ(Edit(rule, "DACX_main")->text(), "1048575");
    EXPECT_TRUE(rule->findChild<QCheckBox*>("toAllLayerCheck")->isChecked());
    // Typing X fills in Y and recomputes the step as DAC range divided by field size: 1048575 /
    // 500000 = 2.097150.
    Type(rule, "scanFieldX_main", "500000");
    EXPECT_EQ(Edit(rule, "scanFieldY_main")->text(), "500000");
    EXPECT_EQ(Edit(rule, "imgDataUnit_main")->text(), "2.097150");
    QPointer<SetGraphTransRulePanel> guard(rule);
    Click(rule, "okBtn");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The panel deletes itself after an accepted OK, so a null guard means the rule was taken. On
    // failure the recorded boxes tell what was refused.
    EXPECT_TRUE(guard.isNull()) << ::testing::PrintToString(boxes());

    // The conversion the shell starts next writes its files with the stored field sizes.
    mgr->startConvert();
    // The wait keeps the event loop running while it polls the end flag set by the recorder.
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.over(); }, kWaitMs)) << host->kernelLog();
    const std::vector<EdfIdModule> heads = edfHeads();
    // Without a file the loop below would check nothing and still pass.
    ASSERT_FALSE(heads.empty());
    for (const EdfIdModule& head : heads) {
        EXPECT_EQ(head.MainFieldSizeX, 500000);
        EXPECT_EQ(head.MainFieldSizeY, 500000);
    }
    EventDispatch::instance()->removeExposureListener(&recorder);
    EXPECT_TRUE(boxes().empty()) << ::testing::PrintToString(boxes());

    // The conversion's progress messages replayed into the popup.
    const auto messages = recorder.messages();
    ASSERT_FALSE(messages.empty());
    // Guarded because finish() leads to the popup's own deletion, which is checked further down.
    QPointer<EDFProgressPanel> progress = new EDFProgressPanel(window.get());
    progress->show();
    QSignalSpy closed(progress.data(), &EDFProgressPanel::sigClosed);
    for (const auto& m : messages)
        progress->slotEDFExportMsgEvent(QByteArray::fromStdString(m.progress), QByteArray::fromStdString(m.sub),
                                        QByteArray::fromStdString(m.flag), m.all, m.percent, m.current, m.maximum);
    // The popup shows the last figures at its next refresh.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return progress->findChild<QProgressBar*>("progressBarAll")->value() == 100; }, kWaitMs));
    // Finished and total jobs must both equal the number of EDF files found on disk, which ties
    // the messages to the files written.
    EXPECT_EQ(progress->findChild<QLabel*>("lblRealNum")->text(),
              QString::number(heads.size()) + " / " + QString::number(heads.size()));  // the conversion's own jobs
    QCoreApplication::processEvents();
    EXPECT_EQ(closed.size(), 0);  // open until the conversion's end is told
    // Reaching 100 percent does not close the popup; this call does. The spy stays usable after
    // its sender is deleted, so the signal can still be counted.
    progress->finish();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(progress.isNull());
    EXPECT_EQ(closed.size(), 1);
}

TEST_F(ConversionRuleTest, RuleTextMatchesTheGoldenFile)
{
    // Without a parent and with both ids 0 the panel belongs to no drawing, and its values come
    // from the text passed in next.
    SetGraphTransRulePanel panel(nullptr, 0, 0);
    panel.showLayerParam(R"({"AllLayerBoxXMax":"400000.000000","AllLayerBoxXMin":"0.000000",
        "AllLayerBoxYMax":"300000.000000","AllLayerBoxYMin":"-100000.000000","CutDirection":0,
        "IsAutoResizeWindow":false,"IsDataCompression":true,"IsOutline":false,"IsReverseTone":false,
        "IsShotModulatio":false,"LayerID":1,"LayerName":"Layer1","MFStepPerNano":"1.048575",
        "MagnificationType":0,"MainFieldDAC":"1048575","MainFieldSizeX":"1000000.000000",
        "MainFieldSizeY":"1000000.000000","MirrorType":0,"Resize":"0.000000","Rotation":0,
        "SFStepPerNano":"0.655350","Scale":"1.000000","SubFieldDAC":"65535","SubFieldSizeX":"100000.000000",
        "SubFieldSizeY":"100000.000000","TrapezoidBeamSize":"0.000000"})");
    EXPECT_TRUE(panel.findChild<QRadioButton*>("outlineYes")->isChecked());
    // The fraction is dropped for display: "-100000.000000" from the input appears as -100000.
    EXPECT_EQ(Edit(&panel, "LLY")->text(), "-100000");
    panel.findChild<QCheckBox*>("toAllLayerCheck")->setChecked(false);
    QFile golden(QStringLiteral(RULE_GOLDEN));
    ASSERT_TRUE(golden.open(QIODevice::ReadOnly));
    // Compares the complete text, so key order, number format and line ends count too. A
    // deliberate change of the rule text needs a new golden file.
    EXPECT_EQ(panel.ruleText().toStdString(), golden.readAll().toStdString());
}

// Each linked field copies into its partner and recomputes its group's step from the X fields.
TEST_F(ConversionRuleTest, LinkedFieldsAsATable)
{
    // A row types one text into one field, then expects the same text in the partner and the given
    // text in the step field.
    struct Case {
        const char* field;
        const char* typed;
        const char* partner;
        const char* step;
        const char* stepText;
    };
    // Values start at 1000000 and 1048575 for the main field, 100000 and 65535 for the sub field.
    // Typing 2000000 gives 1048575 / 2000000 = 0.5242875, shown as 0.524288. Zero or a non-number
    // still reaches the partner but empties the step, as there is no quotient to show.
    const Case cases[] = {
        {"scanFieldX_main", "500000", "scanFieldY_main", "imgDataUnit_main", "2.097150"},
        {"scanFieldY_main", "2000000", "scanFieldX_main", "imgDataUnit_main", "0.524288"},
        {"DACX_main", "524287", "DACY_main", "imgDataUnit_main", "0.524287"},
        {"DACY_main", "1000000", "DACX_main", "imgDataUnit_main", "1.000000"},
        {"scanFieldX_sub", "50000", "scanFieldY_sub", "imgDataUnit_sub", "1.310700"},
        {"scanFieldY_sub", "200000", "scanFieldX_sub", "imgDataUnit_sub", "0.327675"},
        {"DACX_sub", "32767", "DACY_sub", "imgDataUnit_sub", "0.327670"},
        {"DACY_sub", "10000", "DACX_sub", "imgDataUnit_sub", "0.100000"},
        {"scanFieldX_main", "0", "scanFieldY_main", "imgDataUnit_main", ""},
        {"scanFieldX_sub", "abc", "scanFieldY_sub", "imgDataUnit_sub", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field + std::string(" <- ") + c.typed);
        // A new panel for each row, so the expected step depends on the start texts and one typed
        // value, not on earlier rows.
        SetGraphTransRulePanel panel; // no drawing: the start texts
        Type(&panel, c.field, QString::fromUtf8(c.typed));
        EXPECT_EQ(Edit(&panel, c.partner)->text().toStdString(), c.typed);
        EXPECT_EQ(Edit(&panel, c.step)->text().toStdString(), c.stepText);
    }

    // Opened for a task: nothing is linked.
    SetGraphTransRulePanel task(nullptr, 7, 9);
    // The ids 7 and 9 make this a task panel. Typing the same 500000 as above now leaves the
    // partner and the step at their start texts.
    Type(&task, "scanFieldX_main", "500000");
    EXPECT_EQ(Edit(&task, "scanFieldY_main")->text(), "1000000");
    EXPECT_EQ(Edit(&task, "imgDataUnit_main")->text(), "1.048575");
}

TEST_F(ConversionRuleTest, TaskPanelReportsOnlyWhatTheKernelStored)
{
    const auto [doc, cell] = drawing({1, 3});
    ASSERT_NO_FATAL_FAILURE(storeForConversion());
    std::string layers;
    auto* entities = CTravineEntityOperationInterface::GetInstance();
    // Makes this drawing's layer list the one the kernel currently holds. The refusal at the end
    // of the test depends on another drawing replacing it through the same call.
    ASSERT_TRUE(entities->GetEDFLayerName(uint32_t(doc), uint32_t(cell), layers));
    ASSERT_TRUE(entities->SetEDFSelectLayer(uint32_t(doc), uint32_t(cell), R"({"Data":{"LayerArray":[{"LayerID":1}]}})"));

    const auto open = [&] {
        auto* panel = new SetGraphTransRulePanel(window.get(), uint32_t(doc), uint32_t(cell));
        // Makes closing delete the panel, so the guards show whether an OK closed it.
        panel->setAttribute(Qt::WA_DeleteOnClose);
        panel->show();
        return panel;
    };
    SetGraphTransRulePanel* panel = open();
    // Opened before the first panel is accepted. It serves as a reference for the untouched values
    // and later as the panel that the kernel refuses.
    SetGraphTransRulePanel* later = open();
    QSignalSpy ok(panel, &SetGraphTransRulePanel::sigOk);
    QSignalSpy laterOk(later, &SetGraphTransRulePanel::sigOk);
    QPointer<SetGraphTransRulePanel> guard(panel);
    QPointer<SetGraphTransRulePanel> laterGuard(later);

    // Bad input: a message, the focus on the first bad field, nothing sent.
    struct Bad {
        const char* field;
        const char* text;
    };
    // Covers a non-number, an empty text, a zero and a negative field size, a fractional and a
    // zero DAC range. "inf" and "nan" are listed because Qt's number conversion accepts both, so a
    // successful conversion does not suffice.
    for (const Bad& bad : {Bad{"LLX", "x1"}, Bad{"URY", ""}, Bad{"scanFieldX_main", "0"}, Bad{"scanFieldY_sub", "-5"},
                           Bad{"DACX_main", "1.5"}, Bad{"DACX_sub", "0"}, Bad{"imgDataUnit_main", "inf"},
                           Bad{"imgDataUnit_sub", "nan"}}) {
        SCOPED_TRACE(bad.field);
        QLineEdit* edit = Edit(panel, bad.field);
        // Put back at the end of the round, so there is one bad field at a time and the focus
        // check is unambiguous.
        const QString before = edit->text();
        edit->setText(QString::fromUtf8(bad.text));
        const size_t shown = boxes().size();
        Click(panel, "okBtn");
        ASSERT_EQ(boxes().size(), shown + 1);
        EXPECT_EQ(boxes().back(), "提示/参数不正确");
        // A disabled field cannot take the focus, so the check is left out for it.
        if (edit->isEnabled()) {
            EXPECT_EQ(panel->focusWidget(), edit);
        }
        EXPECT_TRUE(panel->isVisible());
        edit->setText(before);
    }
    EXPECT_EQ(ok.size(), 0);

    // Accepted: sigOk carries the text the kernel stored, unlinked fields as shown.
    Edit(panel, "scanFieldX_sub")->setText("50000");
    // X was changed alone to 50000. In a task panel Y keeps its value, and the stored rule must
    // carry the two different sizes.
    Click(panel, "okBtn");
    ASSERT_EQ(ok.size(), 1);
    const QByteArray sent = ok.at(0).at(0).toByteArray();
    const QJsonObject rule = QJsonDocument::fromJson(sent).object();
    EXPECT_EQ(rule.value("SubFieldSizeX").toString(), "50000");
    // The accepted panel has closed by now, so the unchanged Y is read from the second one, which
    // was opened with the same values.
    EXPECT_EQ(rule.value("SubFieldSizeY").toString(), Edit(later, "scanFieldY_sub")->text());
    EXPECT_TRUE(rule.contains("LayerBoxXMin"));
    // The stored text uses the LayerBox keys. This searches the raw bytes, so a key starting with
    // AllLayerBox would be found at any depth.
    EXPECT_FALSE(sent.contains("AllLayerBox"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());

    // Refused by the kernel: another drawing's layer list took the place of this one meanwhile.
    const auto [other, otherCell] = drawing({2});
    // Reading the new drawing's list replaces the earlier one in the kernel, so the rule of the
    // waiting panel no longer fits.
    ASSERT_TRUE(entities->GetEDFLayerName(uint32_t(other), uint32_t(otherCell), layers));
    Click(later, "okBtn");
    // The input itself is valid, hence a different message from the one for bad fields. The panel
    // stays open and sends no signal.
    EXPECT_EQ(boxes().back(), "提示/设置转换规则失败");
    EXPECT_EQ(laterOk.size(), 0);
    ASSERT_FALSE(laterGuard.isNull());
    EXPECT_TRUE(later->isVisible());
}

TEST_F(ConversionRuleTest, NoDrawingWindowForTheTaskCellAtOk)
{
    const auto [doc, cell] = drawing({1});
    ASSERT_NO_FATAL_FAILURE(storeForConversion());
    std::string layers;
    ASSERT_TRUE(CTravineEntityOperationInterface::GetInstance()->GetEDFLayerName(uint32_t(doc), uint32_t(cell), layers));
    ASSERT_TRUE(CTravineEntityOperationInterface::GetInstance()->SetEDFSelectLayer(
        uint32_t(doc), uint32_t(cell), R"({"Data":{"LayerArray":[{"LayerID":1}]}})"));
    auto* panel = new SetGraphTransRulePanel(window.get(), uint32_t(doc), uint32_t(cell));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->show();
    QSignalSpy ok(panel, &SetGraphTransRulePanel::sigOk);
    QPointer<SetGraphTransRulePanel> guard(panel);
    // As if saved: the drawing closes without the question about its edits.
    CTravineEntityOperationInterface::GetInstance()->SetUnmodified(uint32_t(doc));
    // The drawing was marked unmodified first; otherwise closing would bring up a question, and
    // the box list below would not match.
    window->mdiArea()->closeAllSubWindows();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // A first value of -1 means that no window shows this cell any more. The layer list was still
    // read for this very drawing, so the missing window is what the OK runs into.
    ASSERT_EQ(mgr->findDrawCell(doc, cell).first, -1);
    Click(panel, "okBtn");
    EXPECT_EQ(boxes(), std::vector<std::string>{"提示/设置转换规则失败"});
    EXPECT_EQ(ok.size(), 0);
    ASSERT_FALSE(guard.isNull());
    // Cancel must still close and delete the panel after a refused OK.
    Click(panel, "cancelBtn");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
}

TEST_F(ConversionRuleTest, NothingCheckedOrNoLayersClosesWithoutTheRulePanel)
{
    drawing({1, 61});
    SelectTranformLayerPanel* choice = openLayerChoice();
    ASSERT_NE(choice, nullptr) << host->kernelLog();
    auto* list = choice->findChild<QListWidget*>("listWidget");
    for (int row = 0; row < list->count(); ++row)
        list->item(row)->setCheckState(Qt::Unchecked);
    QPointer<SelectTranformLayerPanel> guard(choice);
    Click(choice, "okBtn");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
    // The rule panel would be a top-level window even with a parent, so searching this list is
    // enough to find one.
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_EQ(qobject_cast<SetGraphTransRulePanel*>(w), nullptr);

    // Layer lists that give nothing.
    for (const char* text : {"", "not json", "{}", R"({"Data":[]})", R"({"Data":{"LayerID":1}})"})
        EXPECT_TRUE(parseEDFLayerList(text).empty()) << text;
    // Incomplete entries are kept and not dropped: a missing id reads as 0 and a missing name as
    // an empty text.
    const auto partial = parseEDFLayerList(R"({"Data":[{"LayerName":"L"},{"LayerID":7}]})");
    ASSERT_EQ(partial.size(), 2u);
    EXPECT_EQ(partial[0].id, 0);
    EXPECT_EQ(partial[1].name, "");

    // The lists name each layer's source beside its stored name, which the items keep by id.
    const auto sourced = parseEDFLayerList(
        R"({"Data":[{"LayerID":0,"LayerName":"Layer0","LayerSource":"GDS 49/0"},)"
        R"({"LayerID":1,"LayerName":"Layer1","LayerSource":"CIF CPG"},{"LayerID":2,"LayerName":"Layer2"}]})");
    ASSERT_EQ(sourced.size(), 3u);
    EXPECT_EQ(sourced[0].name, "Layer0");
    QListWidget shown;
    // Both callbacks accept every id, so the three entries all appear. The source is added in
    // brackets to the displayed text where there is one; Layer2 has none and keeps its plain name.
    fillLayerList(&shown, sourced, [](int) { return true; }, [](int) { return true; });
    ASSERT_EQ(shown.count(), 3);
    EXPECT_EQ(shown.item(0)->text(), "Layer0 (GDS 49/0)");
    EXPECT_EQ(shown.item(1)->text(), "Layer1 (CIF CPG)");
    EXPECT_EQ(shown.item(2)->text(), "Layer2");
    // The ids are taken from the items and not parsed from their texts, so the added sources do
    // not disturb them.
    EXPECT_EQ(layerIds(&shown, false), (std::vector<int>{0, 1, 2}));
}

TEST_F(ConversionRuleTest, MarkLayerChoiceKeepsItsChecksUntilMarksAreFound)
{
    const auto [doc, cell] = drawing({1, 61, 63});
    // Draws three crosses on layer 62, each from two bars of 6000 by 1000. The first one spans
    // 177000 to 183000 in both directions around its centre at 180000, 180000.
    for (auto [x, y] : {std::pair{180000.0, 180000.0}, {220000.0, 180000.0}, {180000.0, 220000.0}}) {
        addRect(doc, cell, 62, x - 3000, y - 500, x + 3000, y + 500);
        addRect(doc, cell, 62, x - 500, y - 3000, x + 500, y + 3000);
    }
    ASSERT_NO_FATAL_FAILURE(storeForConversion());
    auto* entities = CTravineEntityOperationInterface::GetInstance();
    std::string layers;
    ASSERT_TRUE(entities->GetEDFLayerName(uint32_t(doc), uint32_t(cell), layers));
    ASSERT_TRUE(entities->SetEDFSelectLayer(uint32_t(doc), uint32_t(cell),
                                            R"({"Data":{"LayerArray":[{"LayerID":1},{"LayerID":62}]}})"));
    // The spy has to exist before the conversion starts, or a signal sent during the call would be
    // lost.
    QSignalSpy converted(mgr, &OperateManager::sigCloseExportEDFPanel);
    mgr->startConvert();
    // wait() looks for a new signal, so one that came before it would run into the timeout. The
    // count covers that case.
    ASSERT_TRUE(converted.wait(kWaitMs) || converted.size() > 0) << host->kernelLog();

    mgr->openSelectMarkLayer();
    auto* marks = WaitForWindow<SelectGetMarkLayerPanel>();
    ASSERT_NE(marks, nullptr);
    EXPECT_EQ(marks->windowTitle(), "选定作为扫描识别标记的Layer");
    EXPECT_EQ(marks->size(), QSize(209, 255));
    // Layer 1 is not offered although it was converted, while 61 and 63 are offered although they
    // were not among the selected layers.
    EXPECT_EQ(Entries(marks),
              (std::vector<ListEntry>{{61, Qt::Checked}, {62, Qt::Checked}, {63, Qt::Checked}}));
    auto* list = marks->findChild<QListWidget*>("listWidget");
    for (int row = 0; row < list->count(); ++row)
        list->item(row)->setCheckState(Qt::Unchecked);
    QPointer<SelectGetMarkLayerPanel> guard(marks);
    Click(marks, "pushButtonOK"); // nothing chosen: no marks
    EXPECT_EQ(boxes(), std::vector<std::string>{"提示/没有获取到对应标记"});
    ASSERT_FALSE(guard.isNull());
    EXPECT_TRUE(marks->isVisible());
    // The failed attempt must not rebuild the list, which would bring back the initial checks.
    EXPECT_EQ(Entries(marks),
              (std::vector<ListEntry>{{61, Qt::Unchecked}, {62, Qt::Unchecked}, {63, Qt::Unchecked}}));

    // Row 1 is layer 62, the one with the crosses, so this attempt finds marks and the dialog
    // closes.
    list->item(1)->setCheckState(Qt::Checked);
    Click(marks, "pushButtonOK");
    EXPECT_EQ(boxes().back(), "提示/获取标记成功");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
}

} // namespace
