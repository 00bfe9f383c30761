// The exposure layer selection over a real exposure database: its rows, how they are drawn,
// and which layer a single-field exposure then draws on mockrig's pattern generator.
#include "ExposureUiTestHost.h"

#include "PeerHost.h"
#include "exposure/ExposureControl.h"
#include "exposure/ExposureLayerItem.h"
#include "exposure/ExposureLayerSelect.h"
#include "exposure_db/ExposureGraphicDao.h"
#include "exposure_db/ExposureLayerDao.h"
#include "exposure_db/ExposureMainFieldDao.h"
#include "exposure_db/ExposureSubFieldDao.h"
#include "support/WaitUntil.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <ctime>
#include <optional>
#include <string>

namespace {

using namespace Travine;
using exposuretest::Child;

using exposuretest::MakeLayer;

// The time in the test's zone (UTC+8, no daylight saving), worked out without Qt.
std::string ChinaTime(uint64_t ms) {
    const std::time_t t = std::time_t(ms / 1000) + 8 * 3600;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d %H:%M:%S", &tm);
    return text;
}

QColor Pixel(QWidget* w, QPoint at) { return QColor(w->grab().toImage().pixel(at)); }

class LayerSelectTest : public exposuretest::KernelDialogTest {
protected:
    void SetUp() override {
        if (const char* zone = std::getenv("TZ")) previousZone = zone;
        setenv("TZ", "CST-8", 1);
        tzset();
        ASSERT_NO_FATAL_FAILURE(StartKernel({{"ExposureInfo/OpenExposureModel", "1"}}));
    }
    void TearDown() override {
        KernelDialogTest::TearDown();
        if (previousZone)
            setenv("TZ", previousZone->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static QListWidget* List(QWidget* dialog) { return Child<QListWidget>(dialog, "listWidget"); }
    static ExposureLayerItem* Row(QWidget* dialog, int row) {
        QListWidget* list = List(dialog);
        return static_cast<ExposureLayerItem*>(list->itemWidget(list->item(row)));
    }
    static void ClickRow(QWidget* dialog, int row) {
        QListWidget* list = List(dialog);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
    }
    static void Press(QWidget* dialog, const char* button) {
        QTest::mouseClick(Child<QPushButton>(dialog, button), Qt::LeftButton);
    }
    static int32_t Chosen() { return CExposureControl::GetInstance()->GetExposureControlInfo().GetSelectLayerId(); }
    std::optional<std::string> previousZone;  // TZ as the process had it
    // Runs a single-field exposure of the kernel's chosen layer; the figures drawn once it ended
    // (at least the expected number, when that many come).
    int Expose(int expected) {
        host->peers().clearExposedShapes();
        if (!relay->SingleFieldExposure(false)) return -1;
        EXPECT_TRUE(travine::test::WaitUntilTrue([] { return !CExposureControl::GetInstance()->IsExposureRunning(); }))
            << "waited for the exposure to end";
        // Fewer figures than expected fail the caller's comparison.
        host->peers().waitForShapes(expected, 20000);
        return int(host->peers().exposedShapes().size());
    }
};

TEST_F(LayerSelectTest, RowsShowTheTablesLayersAndTheChoiceReachesTheExposure) {
    MakeLayer(0, 1);
    MakeLayer(4, 2);
    MakeLayer(7, 3);
    const std::vector<ExposureLayerTable> table = ExposureLayerDao::GetInstance()->SelectAll();
    ASSERT_EQ(table.size(), 3u);

    QPointer<ExposureLayerSelect> dialog = Open<ExposureLayerSelect>();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    EXPECT_EQ(dialog->windowTitle(), "选择曝光层");
    EXPECT_FALSE(Child<QPushButton>(dialog, "pushButtonAll")->isVisible());
    ASSERT_EQ(List(dialog)->count(), 3);
    const char* const names[] = {"L0", "L4", "L7"};
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        ExposureLayerItem* item = Row(dialog, row);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(Child<QLabel>(item, "labelName")->text(), names[row]);
        EXPECT_EQ(Child<QLabel>(item, "labelTime")->text().toStdString(), ChinaTime(table[size_t(row)].updateTime));
        EXPECT_EQ(item->isSelected(), row == 0);
    }

    // Drawn rows: the swatch in the layer's colour, the selected row's frame blue, others white.
    auto swatch = [&](int row) {
        QLabel* label = Child<QLabel>(Row(dialog, row), "labelColor");
        return Pixel(Row(dialog, row), label->geometry().center());
    };
    auto frame = [&](int row) {
        ExposureLayerItem* item = Row(dialog, row);
        return Pixel(item, QPoint(item->width() - 3, item->height() / 2));
    };
    EXPECT_EQ(swatch(0), QColor(255, 0, 0));
    EXPECT_EQ(swatch(1), QColor(0, 0, 255));
    EXPECT_EQ(frame(0), QColor(76, 139, 255));
    EXPECT_EQ(frame(1), QColor(255, 255, 255));
    EXPECT_EQ(frame(2), QColor(255, 255, 255));

    // Confirm without a click: the first layer.
    relay->SetExposureOption(4);
    Press(dialog, "pushButtonConfirm");
    EXPECT_TRUE(Gone(QPointer<QWidget>(dialog.data())));
    EXPECT_EQ(Chosen(), 0);
    EXPECT_EQ(Expose(1), 1);

    // The third row, clicked twice (it stays chosen), then confirmed: layer 7 and its 3 shapes.
    dialog = Open<ExposureLayerSelect>();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    ClickRow(dialog, 2);
    ClickRow(dialog, 2);
    EXPECT_FALSE(Row(dialog, 0)->isSelected());
    EXPECT_TRUE(Row(dialog, 2)->isSelected());
    EXPECT_EQ(frame(2), QColor(76, 139, 255));
    EXPECT_EQ(frame(0), QColor(255, 255, 255));
    EXPECT_EQ(dialog->chosenLayerId(), 7);
    Press(dialog, "pushButtonConfirm");
    EXPECT_EQ(Chosen(), 7);
    EXPECT_EQ(Expose(3), 3);

    // Cancel after clicks hands nothing over: layer 7 is exposed again.
    dialog = Open<ExposureLayerSelect>();
    ClickRow(dialog, 1);
    EXPECT_EQ(dialog->chosenLayerId(), 4);
    Press(dialog, "pushButtonCancel");
    EXPECT_TRUE(Gone(QPointer<QWidget>(dialog.data())));
    EXPECT_EQ(Chosen(), 7);
    EXPECT_EQ(Expose(3), 3);
    EXPECT_TRUE(Prompts().empty());
}

TEST_F(LayerSelectTest, AnEmptyDatabaseListsNothingAndHandsNothingOver) {
    relay->SetExposureOption(5);
    QPointer<ExposureLayerSelect> dialog = Open<ExposureLayerSelect>();
    EXPECT_EQ(List(dialog)->count(), 0);
    EXPECT_FALSE(dialog->chosenLayerId().has_value());
    Press(dialog, "pushButtonConfirm");
    EXPECT_TRUE(Gone(QPointer<QWidget>(dialog.data())));
    EXPECT_EQ(Chosen(), 5);
}

}  // namespace
