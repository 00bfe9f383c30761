#pragma once
// The drawing canvas under the started kernel and the main window: a new layout opens one
// drawing window through the operation manager; every record the canvas hands to the kernel is
// recorded, and every box is answered with OK and recorded.

#include <gtest/gtest.h>

#include "editor/CellTabWidget.h"
#include "editor/CommandMgr.h"
#include "editor/EntityOperationMgr.h"
#include "entity/LayerTable.h"
#include "foundation/SystemConfig.h"
#include "interface/EntityOperationInterface.h"
#include "shell/MainStatusBar.h"
#include "shell/MyMdiWindow.h"
#include "shell/OperateManager.h"
#include "shell/TravineMain.h"
#include "support/QtMessageGuard.h"
#include "support/UiHost.h"

#include <QApplication>
#include <QMdiArea>
#include <QTest>

#include <memory>
#include <vector>

namespace canvastest {

using Travine::UIOperationParam;

struct Record {
    int type = 0, wheel = 0, key = 0, x = 0, y = 0;
    bool operator==(const Record&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Record& r)
{
    return out << "{" << r.type << "," << r.wheel << "," << r.key << "," << r.x << "," << r.y << "}";
}

// The box of the pixels of one colour; empty when there is none.
inline QRect BoxOf(const QImage& image, QRgb colour)
{
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) == colour)
                box |= QRect(x, y, 1, 1);
    return box;
}

class CanvasTest : public ::testing::Test {
protected:
    static constexpr int kWaitMs = 10000;

    void SetUp() override
    {
        travine::test::EnsureUiApplication();
        CellTabWidget::setTickInterval(tickMs);
        travine::test::UiHostOptions options;
        options.startPeers = false;
        options.keys = {{"ServerInfo/OpenNetworkModel", "0"}, {"Workstage/OpenWorkstageModel", "0"}};
        host = std::make_unique<travine::test::UiHost>(options);
        window = std::make_unique<TravineMain>();
        ASSERT_EQ(window->initCode(), 0) << host->kernelLog();
        window->resize(1200, 900);
        window->show();
        QApplication::setActiveWindow(window.get());
        // Unsaved drawings are dropped when the case closes them.
        prompts.answer([](const PromptRequest& r) {
            return PromptAnswer::Button(r.buttons & QMessageBox::Discard ? QMessageBox::Discard : QMessageBox::Ok);
        });
        mgr = OperateManager::instance();
        mgr->newLayoutFile();
        canvas = mgr->activeCanvas();
        ASSERT_NE(canvas, nullptr);
        std::tie(doc, cell) = mgr->activeDrawCell();
        canvas->parentWidget()->resize(700, 600);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(canvas));
        // The window's first fit replaces the kernel's command: let it run before the test starts one.
        ASSERT_TRUE(QTest::qWaitFor([] { return CellTabWidget::pendingFits() == 0; }, kWaitMs));
        CellTabWidget::setOperationHook([this](const UIOperationParam& p) {
            sent.push_back({p.m_sOperationType, p.m_sWheelType, p.m_sKeyDownType, p.m_iPosX, p.m_iPosY});
        });
    }
    void TearDown() override
    {
        CellTabWidget::setOperationHook({});
        CellTabWidget::setTickInterval(100);
        if (window)
            window->close();
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        host.reset();
    }

    Travine::CTravineEntityOperationInterface* facade() const
    {
        return Travine::CTravineEntityOperationInterface::GetInstance();
    }
    bool setCommand(uint32_t code)
    {
        return facade()->SetCommand(uint32_t(doc), uint32_t(cell), canvas->surface(), canvas->clientRect(), code);
    }
    // Waits until the canvas has had the kernel draw it once more.
    bool repaintNow()
    {
        travine::test::QtMessageLog log;
        canvas->slotRepaint();
        return QTest::qWaitFor([&] { return log.has(":CellTabWidget:doPaint end"); }, kWaitMs);
    }
    QRgb layerColour() const
    {
        uint32_t argb = 0;
        double width = 0;
        Travine::CEntityOperationMgr::GetInstance()
            ->GetEntityOperationObject(uint32_t(doc))
            ->GetLayerTable()
            ->GetLayerPen(0, 0, argb, width);
        return argb;
    }
    QRgb background() const { return Travine::CSystemConfig::GetInstance()->GetDisplaySetting()->BackgroundColor; }
    QImage grabbed() const { return canvas->grab().toImage().convertToFormat(QImage::Format_ARGB32); }
    std::vector<std::string> boxes() const { return prompts.messageBoxes(); }

    std::unique_ptr<travine::test::UiHost> host;
    std::unique_ptr<TravineMain> window;
    travine::test::PromptRecorder prompts;
    OperateManager* mgr = nullptr;
    CellTabWidget* canvas = nullptr;
    int doc = 0;
    int cell = 0;
    std::vector<Record> sent;
    int tickMs = 20;
};

}  // namespace canvastest
