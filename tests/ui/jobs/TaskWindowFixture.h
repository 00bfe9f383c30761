#pragma once
// Shared by the task editor and task manager tests: the started kernel under the main window
// with mockrig's peers, a fresh task store, prompts answered by the test (file dialogs with the
// file it names, boxes with Ok or the button it names), and a project file under Dest whose
// cell "Top" has one square on layer 1, one on layer 61 and four crosses on layer 62 around the
// centre of its 400 x 300 um work area.

#include "TaskRecords.h"

#include "interface/StageControlInterface.h"
#include "jobs/SetGraphTransRulePanel.h"
#include "jobs/TrvTaskEditInfoPanel.h"
#include "shell/IdealMarks.h"
#include "shell/OperateManager.h"
#include "shell/TravineMain.h"
#include "stage/StageControlMgr.h"
#include "support/RectLayout.h"
#include "support/KernelRecords.h"
#include "support/StageSpeeds.h"
#include "support/UiHost.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLayout>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace jobs_test {

constexpr int kWaitMs = 20000;

// The "layerId" of each check box in the group's layout (boxes without one give -1), and
// whether each is checked.
inline std::vector<int> BoxIds(QGroupBox* group)
{
    std::vector<int> ids;
    if (QLayout* layout = group->layout())
        for (int i = 0; i < layout->count(); ++i)
            if (auto* box = qobject_cast<QCheckBox*>(layout->itemAt(i)->widget()))
                ids.push_back(box->property("layerId").isValid() ? box->property("layerId").toInt() : -1);
    return ids;
}

inline QCheckBox* BoxOf(QGroupBox* group, int layerId)
{
    if (QLayout* layout = group->layout())
        for (int i = 0; i < layout->count(); ++i)
            if (auto* box = qobject_cast<QCheckBox*>(layout->itemAt(i)->widget()))
                if (box->property("layerId").toInt() == layerId && box->property("layerId").isValid())
                    return box;
    return nullptr;
}

template <class T>
T* VisibleTopLevel()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* found = qobject_cast<T*>(w); found && found->isVisible())
            return found;
    return nullptr;
}

class TaskWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        travine::test::EnsureUiApplication();
        host = std::make_unique<travine::test::UiHost>();
        prompts = std::make_unique<travine::test::PromptRecorder>([this](const PromptRequest& r) {
            if (r.kind == PromptKind::OpenFile)
                return PromptAnswer::File(nextFile);
            return PromptAnswer::Button(r.buttons.testFlag(QMessageBox::Yes) ? answerYesNo : QMessageBox::Ok);
        });
        main = std::make_unique<TravineMain>();
        ASSERT_EQ(main->initCode(), 0) << host->kernelLog();
        travine::test::TakeLbcSwitchFromTheSettings();
        // A batch task's job waits for the move to its start position: a second or two.
        ASSERT_TRUE(travine::test::SetStageSpeeds(5000));
        main->show();
        store = &FreshStore();
        IdealMarks::instance()->setMarks(0, {});
        layout = WriteLayout("Dest/layers.trv", true);
        nextFile = QString::fromStdString(layout);
    }
    void TearDown() override
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w != main.get() && w->isVisible() && w->testAttribute(Qt::WA_DeleteOnClose))
                w->close();
        // A move still running when the kernel stops would leave the stage busy for the next test.
        if (main && main->initCode() == 0) {
            Travine::CTravineStageControlInterface::GetInstance()->StopStageControl();
            Travine::CStageControlInfoCache* stage = Travine::CStageControlMgr::GetInstance()->GetStageControlInfoCache();
            EXPECT_TRUE(QTest::qWaitFor([&] { return !stage->IsMoving(); }, 20000)) << "waited for the stage to stop";
        }
        if (main)
            main->close();
        main.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        prompts.reset();
        travine::test::ForgetKernelRecordsOfTheCase();
        host.reset();
        FreshStore();
        IdealMarks::instance()->setMarks(0, {});
    }

    // The project file at the relative path under the program folder; without a work area when
    // withArea is false.
    std::string WriteLayout(const std::string& relative, bool withArea)
    {
        std::vector<travine::test::LayoutRect> rects = {{1, 150000, 100000, 250000, 200000},
                                                        {61, 10000, 10000, 20000, 20000}};
        for (auto [x, y] : {std::pair{150000.0, 100000.0}, {250000.0, 100000.0}, {150000.0, 200000.0},
                            {250000.0, 200000.0}})
            travine::test::AddCross(rects, 62, x, y, 3000, 500);
        const std::filesystem::path path = host->folder().path() / relative;
        std::optional<Travine::STRUCT_WORK_AREA_PARAM> area;
        if (withArea)
            area = Travine::STRUCT_WORK_AREA_PARAM{true, 0, 0, 400, 300};
        EXPECT_TRUE(travine::test::WriteRectLayout(path, rects, area));
        return path.string();
    }

    // "选择TRV文件" with the named file, up to the layer boxes of its loaded layout.
    bool ChooseLayout(TrvTaskEditInfoPanel* editor, const std::string& path, size_t layers = 3)
    {
        nextFile = QString::fromStdString(path);
        editor->btnOpenTRVFile->click();
        return QTest::qWaitFor(
            [&] { return BoxIds(editor->groupBoxLayers).size() == layers && editor->task().m_allLayers.size() == layers; },
            kWaitMs);
    }

    // "设置转换规则" and the rule panel's OK as it stands (the rule is kept; nothing converts yet).
    void AcceptRule(TrvTaskEditInfoPanel* editor)
    {
        editor->btnSetGraphTransRule->click();
        auto* rule = VisibleTopLevel<SetGraphTransRulePanel>();
        ASSERT_NE(rule, nullptr);
        rule->findChild<QPushButton*>("okBtn")->click();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The editor's OK, up to the task it hands back (after the conversion OK runs); false when
    // none came.
    bool ConfirmTask(TrvTaskEditInfoPanel* editor)
    {
        QSignalSpy added(editor, &TrvTaskEditInfoPanel::sigAddTask);
        QSignalSpy updated(editor, &TrvTaskEditInfoPanel::sigUpdateTask);
        editor->btnTRVTaskOk->click();
        return QTest::qWaitFor([&] { return !added.isEmpty() || !updated.isEmpty(); }, kWaitMs);
    }

    std::unique_ptr<travine::test::UiHost> host;
    std::unique_ptr<travine::test::PromptRecorder> prompts;
    std::unique_ptr<TravineMain> main;
    TRVTaskStore* store = nullptr;
    std::string layout;
    QString nextFile;
    QMessageBox::StandardButton answerYesNo = QMessageBox::Yes;
};

}  // namespace jobs_test
