/*
 * Exercises the simulator's window and its drawing widgets by comparing grabbed pixels, exported
 * files, log text and control states. Most tests build a widget or a MainWindow over a temporary
 * folder, drive it directly and read the result back in the same thread. Where a TRV client is
 * involved, the server runs in this thread's event loop, so the test has to process events while a
 * client waits. File dialogs are replaced by a handler that answers for the user.
 */
#include "FileDialogs.h"
#include "MainWindow.h"
#include "ScanPreviewWidget.h"
#include "TrajectoryWidget.h"
#include "TrvTestClient.h"

#include "support/FullDisk.h"
#include "support/QtMessageGuard.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace mockrig;
using mockrig::test::LoopbackClient;
using mockrig::test::makeFrame;
using mockrig::test::makeRecord;
using travine::test::TempDir;

namespace {

// Creates the one QApplication the process may have and never deletes it, so widgets in later
// tests can rely on it.
void ensureApp()
{
    // Static because QApplication keeps referring to argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "mockrig-window-tests";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance())
        new QApplication(argc, argv);
    travine::test::InstallQtMessageGuard();
}

// Runs the event loop of this thread until the condition holds or the time is up. A condition that
// already holds returns true without processing any event.
template <typename Pred>
bool spinUntil(Pred pred, int timeoutMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        // Servers, sockets and timers of the window advance only in this call; sleeping here
        // instead would stop them.
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

QString q(const std::filesystem::path& p)
{
    return QString::fromStdString(p.string());
}

// Where the centre of a micrometre point lands in a trajectory view of the given extent.
QPoint viewPixel(const QWidget& view, QPointF um, double extentW, double extentH)
{
    // Repeats the widget's layout: an 8 pixel margin and the largest centred square inside it,
    // with y pointing up. In a 400 x 400 view of 100 x 100 um the square has a side of 384, so
    // (20, 25) lands at x = 8 + 76.8, about 85, and y = 392 - 96 = 296. If the widget's layout
    // changes, this has to follow.
    const QRect shrunk = view.rect().adjusted(8, 8, -8, -8);
    const int side = std::max(std::min(shrunk.width(), shrunk.height()), 0);
    const QRectF square(shrunk.left() + (shrunk.width() - side) / 2, shrunk.top() + (shrunk.height() - side) / 2,
                        side, side);
    return QPointF(square.left() + square.width() * um.x() / extentW,
                   square.bottom() - square.height() * um.y() / extentH).toPoint();
}

// Gives one rectangle in all three coordinate spaces, so a test can tell which one a view used.
// QRectF(10, 10, 20, 30) lies at (110, 110) um in the mosaic and at (0.11, 0.11) mm globally.
ExposureShape fieldRectangle(QRectF r)
{
    ExposureShape s;
    s.kind = Rectangle;
    s.fieldRect = r;
    s.mosaicRect = r.translated(100, 100);
    s.globalRect = QRectF(s.mosaicRect.topLeft() / 1000, s.mosaicRect.size() / 1000);
    s.dose = 120;
    return s;
}

class Window : public ::testing::Test {
protected:
    void SetUp() override { ensureApp(); }
    // The handler is global and the tests' lambdas capture locals by reference, so it must be
    // cleared before the next test can call it.
    void TearDown() override { setFileDialogHandler({}); }

    static QString logText(const MainWindow& w) { return w.controls().logBox->toPlainText(); }
};

}  // namespace

TEST_F(Window, TrajectoryViewDrawsFiguresWhereTheyLie)
{
    // The argument picks the coordinate space: 1 draws and exports sub-field coordinates, 0 those
    // of the mosaic.
    TrajectoryWidget field(1);
    field.resize(400, 400);
    field.setExtent(100, 100);
    field.addShape(fieldRectangle(QRectF(10, 10, 20, 30)));
    ExposureShape dot;
    dot.kind = Dot;
    dot.fieldPoints = {QPointF(80, 80)};
    dot.mosaicPoints = dot.fieldPoints;
    dot.globalPoints = dot.fieldPoints;
    field.addShape(dot);
    // grab renders the widget without it ever being shown.
    const QImage image = field.grab().toImage();
    // (20, 25) is the centre of the rectangle, which spans 10 to 30 in x and 10 to 40 in y.
    EXPECT_EQ(image.pixelColor(viewPixel(field, {20, 25}, 100, 100)), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(viewPixel(field, {80, 80}, 100, 100)), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(viewPixel(field, {50, 50}, 100, 100)), QColor(Qt::black));
    // y points up: the rectangle is in the lower half of the square.
    EXPECT_EQ(image.pixelColor(viewPixel(field, {20, 75}, 100, 100)), QColor(Qt::black));

    field.setExtent(0, 0);  // raised to 1 x 1 micrometre: the figures now lie far outside
    field.setSubBeamMarker({0.5, 0.5});
    const QImage zoomed = field.grab().toImage();
    // The centre of the widget is now the marker's place at (0.5, 0.5) of a 1 x 1 extent, and it
    // must not be covered by a white figure.
    EXPECT_NE(zoomed.pixelColor(200, 200), QColor(Qt::white));
}

TEST_F(Window, TrajectoryExportsCsvRowsPerPointAndRectangle)
{
    TempDir dir("mockrig-csv");
    // German writes a decimal comma, which would split a number into two CSV columns. The export
    // has to keep the point whatever the locale.
    travine::test::LocaleGuard german("de_DE.UTF-8");
    ASSERT_TRUE(german.ok());
    TrajectoryWidget global(0);
    global.resize(360, 360);
    const QString emptyCsv = q(dir.path() / "empty.csv");
    // Exporting without figures succeeds and writes only the header row.
    ASSERT_TRUE(global.exportCsv(emptyCsv));
    EXPECT_EQ(travine::test::ReadFile(dir.path() / "empty.csv"), "index,type,coord_space,x,y,width,height,dose\n");

    ExposureShape line;
    line.kind = Line;
    line.fieldPoints = {QPointF(0.5, 1), QPointF(2, 3)};
    // The second value has seven digits before the point and checks the number format: six
    // significant digits, so 1234567 is written as 1.23457e+06.
    line.mosaicPoints = {QPointF(250.001, 200), QPointF(1234567, 3)};
    line.globalPoints = {QPointF(0.250001, 0.2), QPointF(1234.567, 0.003)};
    line.dose = 120;
    ExposureShape dotOnlyGlobal;
    dotOnlyGlobal.kind = Dot;
    // With no mosaic points to write, this figure's row falls back to the global ones, marked
    // global_mm. Its dose was never set and appears as 0.
    dotOnlyGlobal.globalPoints = {QPointF(0.5, 0.25)};
    global.addShape(line);
    global.addShape(fieldRectangle(QRectF(10, 10, 20, 30)));
    global.addShape(dotOnlyGlobal);
    ASSERT_TRUE(global.exportCsv(q(dir.path() / "global.csv")));
    // The index counts figures and not rows, so the two points of the line share index 0. Width
    // and height stay empty for points.
    EXPECT_EQ(travine::test::ReadFile(dir.path() / "global.csv"),
              "index,type,coord_space,x,y,width,height,dose\n"
              "0,Line,mosaic_um,250.001,200,,,120\n"
              "0,Line,mosaic_um,1.23457e+06,3,,,120\n"
              "1,Rectangle,mosaic_um,110,110,20,30,120\n"
              "2,Dot,global_mm,0.5,0.25,,,0\n");

    TrajectoryWidget field(1);
    // The same line as above, now exported from its field points because the view works in
    // sub-field coordinates.
    field.addShape(line);
    ASSERT_TRUE(field.exportCsv(q(dir.path() / "field.csv")));
    EXPECT_EQ(travine::test::ReadFile(dir.path() / "field.csv"),
              "index,type,coord_space,x,y,width,height,dose\n"
              "0,Line,field_um,0.5,1,,,120\n"
              "0,Line,field_um,2,3,,,120\n");

    const auto blocked = travine::test::MakeUnwritablePath(dir);
    // Both exports report a path that cannot be written through their return value.
    EXPECT_FALSE(field.exportCsv(q(blocked / "x.csv")));
    EXPECT_FALSE(field.exportPng(q(blocked / "x.png")));
}

// Both exports on a full disk: refused, the old files as they were; with room, the new ones.
TEST_F(Window, TrajectoryExportsOnAFullDiskKeepTheOldFiles)
{
    TempDir dir("mockrig-export");
    TrajectoryWidget field(1);
    field.resize(360, 360);
    // x runs from 0 to 89 and y from 0 to 66, so each 4 x 4 figure stays inside the 100 x 100 um
    // field.
    for (int i = 0; i < 200; ++i)
        field.addShape(fieldRectangle(QRectF(i % 90, i / 3, 4, 4)));
    const auto csv = dir.writeFile("field.csv", "index,type,coord_space,x,y,width,height,dose\n");
    const auto png = dir.writeFile("field.png", "not the new picture");
    // The lambdas are wrapped in std::function because the list needs pairs of one type, and two
    // lambdas never share a type.
    for (const auto& [file, save] :
         {std::pair{csv, std::function<bool()>([&] { return field.exportCsv(q(csv)); })},
          std::pair{png, std::function<bool()>([&] { return field.exportPng(q(png)); })}}) {
        travine::test::FullDiskCase c;
        c.name = file.filename().string();
        c.files = {file};
        c.save = save;
        travine::test::ExpectSafeOnFullDisk(c);
    }
}

TEST_F(Window, ScanPreviewBandGrowsFromTheFirstScannedLine)
{
    ScanPreviewWidget preview;
    preview.resize(336, 336);  // a 320 pixel square at (8, 8)
    // Corners are given as fractions of the preview, so this region covers the whole square.
    preview.setScanRegion({QPointF(0, 0), QPointF(1, 0), QPointF(1, 1), QPointF(0, 1)});
    // Half progress covers the upper half. Row 60 lies at (60 - 8) / 320 = 0.16 of the height and
    // is inside the band; row 280 lies at 0.85 and is still bare.
    preview.setScanProgress(0.5);
    QImage image = preview.grab().toImage();
    EXPECT_LT(image.pixelColor(168, 60).red(), 235);    // scanned band: green over the pale ground
    EXPECT_EQ(image.pixelColor(168, 280), QColor(250, 250, 248));
    // Progress beyond the end is limited to 1, which brings row 280 into the band.
    preview.setScanProgress(1.7);
    EXPECT_EQ(preview.scanProgress(), 1.0);
    image = preview.grab().toImage();
    EXPECT_LT(image.pixelColor(168, 280).red(), 235);
    preview.setScanRegion({QPointF(0, 0), QPointF(1, 1)});  // two points: nothing drawn
    image = preview.grab().toImage();
    EXPECT_EQ(image.pixelColor(168, 60), QColor(250, 250, 248));
}

TEST_F(Window, EchoAndCodeTexts)
{
    // Labelled values appear even when they are 0, while unlabelled ones appear only when they are
    // not. Here the value at index 2 is 0 and left out, and index 3 is named p3 after its
    // zero-based position.
    EXPECT_EQ(MainWindow::formatEchoText(1, 2, "N", {16, 32, 0, 5}, {"x", "y"}, "Accepted"),
              "0X0001/0X0002 N: Accepted | x=16 (0X0010), y=32 (0X0020), p3=5 (0X0005)");
    EXPECT_EQ(MainWindow::formatEchoText(1, 2, "N", {1, 0, 0, 0, 7}, {"a", "b", "c"}, "S"),
              "0X0001/0X0002 N: S | a=1 (0X0001), b=0 (0X0000), c=0 (0X0000), p4=7 (0X0007)");
    // Labels without a value are left out.
    EXPECT_EQ(MainWindow::formatEchoText(1, 2, "N", {9}, {"a", "b", "c"}, "S"), "0X0001/0X0002 N: S | a=9 (0X0009)");
    // With nothing to list, the separator is left out too.
    EXPECT_EQ(MainWindow::formatEchoText(1, 2, "N", {0, 0}, {}, "S"), "0X0001/0X0002 N: S");
    EXPECT_EQ(MainWindow::formatCodeText(49152), "49152 (0XC000)");
    // Hex numbers are padded to four digits but not cut: 16 becomes 0010 and 1048575 keeps all
    // five.
    EXPECT_EQ(MainWindow::formatCodePair(16, 1048575), "X=16 (0X0010)  Y=1048575 (0XFFFFF)");
    // 1.005 is stored as a double slightly below that value, so it is shown as 1.00 and not 1.01.
    EXPECT_EQ(MainWindow::formatMicrometrePair({1.005, -2}), "X=1.00 um  Y=-2.00 um");
}

TEST_F(Window, FirstStartWritesLoopbackSettingsAndBadAddressesStartNothing)
{
    TempDir dir("mockrig-window");
    // The first path is the settings file, which does not exist yet, and the second the folder
    // searched for the default scan picture. Constructing the window writes the one and reports
    // the other as not found.
    MainWindow window({q(dir.path() / "simulator.ini"), q(dir.path())});
    const MainWindow::Controls& ui = window.controls();
    EXPECT_EQ(ui.trvAddress->text(), "127.0.0.1");
    EXPECT_EQ(ui.kdtAddress->placeholderText(), "127.0.0.1");
    EXPECT_EQ(ui.trvPort->value(), 7003);
    const std::string ini = travine::test::ReadFile(dir.path() / "simulator.ini");
    EXPECT_NE(ini.find("IP=127.0.0.1"), std::string::npos);
    EXPECT_NE(ini.find("Port=5001"), std::string::npos);
    EXPECT_TRUE(logText(window).contains("Default scan source not found: "));
    EXPECT_EQ(ui.trvState->text(), "Stopped");
    EXPECT_TRUE(ui.trvStart->isEnabled());
    EXPECT_FALSE(ui.trvStop->isEnabled());

    // An empty field is refused; the placeholder text is no default that takes its place.
    ui.trvAddress->setText("");
    window.startTrv();
    // The line may be the last in the log or be followed by others, so both endings are accepted.
    EXPECT_TRUE(logText(window).contains("Invalid TRV listen IP: \n") || logText(window).endsWith("Invalid TRV listen IP: "));
    EXPECT_FALSE(window.trvServer().isListening());
    EXPECT_TRUE(ui.trvStart->isEnabled());

    ui.trvAddress->setText("999.1.1.1");
    ui.kdtAddress->setText("also bad");
    // Both peers are asked for, yet nothing is saved: the bytes of the settings file are compared
    // below.
    EXPECT_FALSE(window.saveConfig(true, true));
    EXPECT_FALSE(logText(window).contains("Invalid KDT105 listen IP"));  // stops at the first bad address
    EXPECT_EQ(travine::test::ReadFile(dir.path() / "simulator.ini"), ini);

    // Only the KDT105 fields are taken when only its peer starts.
    ui.trvAddress->setText("127.0.0.2");
    ui.kdtAddress->setText("127.0.0.1");
    // A free port is used in place of the default 5001, which another program or a parallel test
    // might hold.
    ui.kdtPort->setValue(travine::test::FreeTcpPort());
    window.startGalil();
    EXPECT_TRUE(window.galilServer().isListening());
    // The address typed for TRV is valid but belongs to a peer that is not being started, so the
    // settings keep the old one.
    EXPECT_EQ(window.currentSettings().trvListenIp, "127.0.0.1");
    EXPECT_EQ(window.currentSettings().kdt105Port, ui.kdtPort->value());
    EXPECT_EQ(ui.kdtState->text(), "Listening");
    EXPECT_FALSE(ui.kdtStart->isEnabled());
}

TEST_F(Window, UnwritableSettingsFolderStillStartsBothPeers)
{
    TempDir dir("mockrig-window");
    const auto blocked = travine::test::MakeUnwritablePath(dir);
    // The settings path lies in a place that cannot be written, so saving fails from the start.
    // That may be logged but must not keep the peers from listening.
    MainWindow window({q(blocked / "simulator.ini"), q(dir.path())});
    window.controls().trvPort->setValue(travine::test::FreeTcpPort());
    window.controls().kdtPort->setValue(travine::test::FreeTcpPort());
    window.startAllServers();
    EXPECT_TRUE(window.trvServer().isListening());
    EXPECT_TRUE(window.galilServer().isListening());
    EXPECT_TRUE(logText(window).contains("Failed to save config: " + q(blocked / "simulator.ini")));
}

TEST_F(Window, ScriptedBlockExposureIsDrawnAndSaved)
{
    TempDir dir("mockrig-window");
    MainWindow window({q(dir.path() / "simulator.ini"), q(dir.path())});
    window.show();
    const MainWindow::Controls& ui = window.controls();
    ui.trvPort->setValue(travine::test::FreeTcpPort());
    window.startTrv();
    ASSERT_TRUE(window.trvServer().isListening());
    ASSERT_EQ(ui.tabs->currentIndex(), 0);

    // A 20 x 30 um rectangle at (10, 10) of the sub-field, then the closing stop frame.
    std::atomic<int> acks{0};
    // The client blocks while it waits for replies, and the server needs this thread's event loop
    // to send them, so the client gets a thread of its own. The port is read from the spin box
    // before the thread starts, because widgets may be used only in the GUI thread.
    std::thread client([&, port = quint16(ui.trvPort->value())] {
        LoopbackClient c(port);
        // Positions and sizes are 16-bit fractions of the 100 um sub-field: 6554 / 65536 is about
        // 10 um, 13107 about 20 um and 19661 about 30 um.
        c.send(serializeTrvPacket(makeFrame(0x6200, 0xA021, {1}, makeRecord({0xA014, 6554, 6554, 13107, 19661, 100}))) +
               serializeTrvPacket(makeFrame(0x6200, 0xA020)));
        for (int i = 0; i < 2; ++i)
            if (c.readFrame(5000))
                ++acks;
    });
    // Events are processed here until both replies are counted; acks is atomic because the client
    // thread raises it.
    const bool answered = spinUntil([&] { return acks.load() == 2; });
    // Joined before the assertion, because leaving the function with a joinable thread would
    // terminate the program. Each read gives up after 5 s, so the join ends.
    client.join();
    ASSERT_TRUE(answered);
    ASSERT_TRUE(spinUntil([&] { return logText(window).contains("Exposure packet finished"); }));
    EXPECT_EQ(ui.tabs->currentIndex(), 1);  // the Exposure page comes forward
    ASSERT_EQ(ui.fieldView->figures().size(), 1u);
    // One exposure feeds both views: the sub-field view and the global one each get the figure.
    ASSERT_EQ(ui.globalView->figures().size(), 1u);

    const QImage field = ui.fieldView->grab().toImage();
    EXPECT_EQ(field.pixelColor(viewPixel(*ui.fieldView, {20, 25}, 100, 100)), QColor(Qt::white));
    // The rectangle ends at x = 30 um, so (60, 25) has to be background.
    EXPECT_EQ(field.pixelColor(viewPixel(*ui.fieldView, {60, 25}, 100, 100)), QColor(Qt::black));
    const QRectF mosaic = ui.globalView->figures()[0].rect;
    EXPECT_EQ(ui.globalView->figures()[0].rectSpace, TrajectoryFigure::Mosaic);
    const QImage global = ui.globalView->grab().toImage();
    const double mw = window.scanSource().mosaicWidth();
    const double mh = window.scanSource().mosaicHeight();
    // The global view spans the whole mosaic, so the expected pixel is worked out with the
    // mosaic's size as extent.
    EXPECT_EQ(global.pixelColor(viewPixel(*ui.globalView, mosaic.center(), mw, mh)), QColor(Qt::white));

    // Save: a path without ".png" keeps image and table apart; cancel does nothing.
    QString answer = q(dir.path() / "run");
    QStringList warnings;
    // Answers both dialogs and warnings. It captures answer by reference, so changing that string
    // below decides what the next save dialog returns; an empty string stands for cancel.
    setFileDialogHandler([&](const FileDialogRequest& r) {
        if (r.kind == FileDialogRequest::Warning) {
            warnings << r.proposed;
            return QString();
        }
        EXPECT_EQ(r.kind, FileDialogRequest::Save);
        EXPECT_TRUE(r.proposed.endsWith("_trajectory.png"));
        return answer;
    });
    ui.saveGlobal->click();
    QImage saved(q(dir.path() / "run.png"));
    ASSERT_FALSE(saved.isNull());
    // The file holds device pixels, so on a scaled display it is larger than the widget's logical
    // size.
    EXPECT_EQ(saved.size(), ui.globalView->size() * ui.globalView->devicePixelRatio());
    EXPECT_EQ(saved.pixelColor(viewPixel(*ui.globalView, mosaic.center(), mw, mh)), QColor(Qt::white));
    const std::string csv = travine::test::ReadFile(dir.path() / "run.csv");
    EXPECT_NE(csv.find("0,Rectangle,mosaic_um,"), std::string::npos);
    EXPECT_TRUE(logText(window).contains("Saved trajectory: " + answer + ".png and " + answer + ".csv"));

    // The suffix is recognised in any case: the table goes to Run.csv and not to Run.PNG.csv.
    answer = q(dir.path() / "Run.PNG");
    EXPECT_TRUE(window.saveTrajectory(ui.fieldView, "field_trajectory"));
    EXPECT_TRUE(QFile::exists(q(dir.path() / "Run.csv")));

    // Cancelling has to leave no trace, so even the length of the log is compared.
    const qsizetype before = logText(window).size();
    answer.clear();
    EXPECT_FALSE(window.saveTrajectory(ui.fieldView, "field_trajectory"));
    EXPECT_EQ(logText(window).size(), before);

    // Neither the successful saves nor the cancel may have raised a warning; the count below
    // starts from zero.
    EXPECT_TRUE(warnings.isEmpty());
    answer = q(travine::test::MakeUnwritablePath(dir) / "x.png");
    EXPECT_FALSE(window.saveTrajectory(ui.fieldView, "field_trajectory"));
    EXPECT_TRUE(logText(window).contains("Failed to save trajectory image: " + answer));
    EXPECT_FALSE(logText(window).contains("Saved trajectory: " + answer));
    // A failed save is reported once to the user, in addition to the log line.
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].startsWith(QString::fromUtf8("轨迹保存失败：") + answer)) << warnings[0].toStdString();

    // A full disk: both files stay as they were, and the window says the save failed.
    answer = q(dir.path() / "run.png");
    // Read before the limit is set. The field view is then saved over files holding the global
    // view, so an overwritten file would differ from these copies.
    const std::string oldPng = travine::test::ReadFile(dir.path() / "run.png");
    const std::string oldCsv = travine::test::ReadFile(dir.path() / "run.csv");
    {
        // Files may grow to 10 bytes only within this block, so the checks after it run without
        // the limit.
        travine::test::ScopedFileSizeLimit full(10);
        EXPECT_FALSE(window.saveTrajectory(ui.fieldView, "field_trajectory"));
    }
    EXPECT_EQ(travine::test::ReadFile(dir.path() / "run.png"), oldPng);
    EXPECT_EQ(travine::test::ReadFile(dir.path() / "run.csv"), oldCsv);
    ASSERT_EQ(warnings.size(), 2);
    // One warning covers both files and names each of them.
    EXPECT_TRUE(warnings[1].contains("run.png") && warnings[1].contains("run.csv")) << warnings[1].toStdString();
}

// The picture the build draws beside the program is loaded at start: white crosses on the
// blank tiles' grey.
TEST_F(Window, TheDefaultScanPictureOfTheBuildLoadsAtStart)
{
    TempDir dir("mockrig-window");
    // The folder is compiled in by the build, so the test relies on the picture having been
    // generated there beforehand.
    const QString programDir = QString::fromUtf8(MOCKRIG_PROGRAM_DIR);
    MainWindow window({q(dir.path() / "simulator.ini"), programDir});
    EXPECT_TRUE(logText(window).contains("Loaded default scan source: " + QDir(programDir).filePath("scan.bmp")));
    const QImage& picture = window.scanSource().image();
    ASSERT_EQ(picture.size(), QSize(256, 256));
    // The four centres are 128 pixels apart, one in each quarter of the 256 x 256 picture.
    for (const QPoint centre : {QPoint(64, 64), QPoint(192, 64), QPoint(64, 192), QPoint(192, 192)}) {
        EXPECT_EQ(qGray(picture.pixel(centre)), 255);
        EXPECT_EQ(qGray(picture.pixel(centre + QPoint(0, -24))), 255);  // the end of an arm
        // 20 pixels off in both directions lies between the arms, where the tile's grey has to
        // show.
        EXPECT_EQ(qGray(picture.pixel(centre + QPoint(20, 20))), 230);
    }
    EXPECT_EQ(qGray(picture.pixel(128, 128)), 230);
    EXPECT_EQ(qGray(picture.pixel(0, 255)), 230);
}

// An empty or unreadable "scan.bmp" is logged and the scan source keeps its start state.
TEST_F(Window, AnEmptyOrUnreadableDefaultScanPictureKeepsTheStartState)
{
    // The second content holds zero bytes, so its length is given: 2 + 1 + 3 bytes and 14 of text
    // make 20. It starts like a bitmap but cannot be decoded.
    for (const std::string& content : {std::string(), std::string("BM\x36\0\0\0 not a picture", 20)}) {
        // Names the failing case by its length, 0 or 20.
        SCOPED_TRACE(content.size());
        TempDir dir("mockrig-window");
        // Written before the window exists, since the default picture is loaded while the window
        // is constructed.
        dir.writeFile("scan.bmp", content);
        MainWindow window({q(dir.path() / "simulator.ini"), q(dir.path())});
        // The message is the same as for a file that does not exist.
        EXPECT_TRUE(logText(window).contains("Default scan source not found: " + q(dir.path() / "scan.bmp")));
        EXPECT_TRUE(window.scanSource().image().isNull());
    }
}

TEST_F(Window, ScanPageSettingsAndSourcePicking)
{
    TempDir dir("mockrig-window");
    QImage tile(8, 8, QImage::Format_RGB32);
    tile.fill(Qt::white);
    // Must be saved before the window is constructed, which is when the picture is looked for.
    ASSERT_TRUE(tile.save(q(dir.path() / "scan.bmp")));
    MainWindow window({q(dir.path() / "simulator.ini"), q(dir.path())});
    const MainWindow::Controls& ui = window.controls();
    EXPECT_TRUE(logText(window).contains("Loaded default scan source: " + q(dir.path() / "scan.bmp")));
    EXPECT_TRUE(logText(window).contains("Generated scan mosaic preview: grid=5x5, size=500um x 500um"));

    ui.rows->setValue(3);
    ui.columns->setValue(4);
    ui.tileHeight->setValue(50);
    ui.preview->click();
    // The grid is given as rows by columns but the size as width by height: 4 columns of 100 um
    // make 400 and 3 rows of 50 um make 150.
    EXPECT_TRUE(logText(window).contains("grid=3x4, size=400um x 150um"));
    // The stage travels as a real one does (+-50 mm), whatever the mosaic.
    EXPECT_EQ(window.stage().travelWidth, 100000);
    EXPECT_EQ(window.stage().travelHeight, 100000);

    // The entry is found by its data and not by its position, so the order of the list may change.
    ui.adcBits->setCurrentIndex(ui.adcBits->findData(12));
    EXPECT_EQ(window.scanSource().adcBits(), 12);
    // Changing the bit depth must leave the mosaic set up before as it is.
    EXPECT_EQ(window.scanSource().mosaicHeight(), 150);

    const QImage before = ui.scanPreview->previewImage();
    const QString bad = q(dir.writeFile("broken.png", "not a picture"));
    // Only an Open request is expected. A warning dialog for the broken picture would fail this
    // check.
    setFileDialogHandler([&](const FileDialogRequest& r) {
        EXPECT_EQ(r.kind, FileDialogRequest::Open);
        return bad;
    });
    ui.scanImage->click();
    EXPECT_TRUE(logText(window).contains("Failed to load scan source: " + bad));
    // A picture that cannot be read leaves the old preview in place.
    EXPECT_EQ(ui.scanPreview->previewImage(), before);
}

TEST_F(Window, DwellTableWaitsUntilEachRowIsAccepted)
{
    TempDir dir("mockrig-window");
    MainWindow window({q(dir.path() / "simulator.ini"), q(dir.path())});
    const MainWindow::Controls& ui = window.controls();
    window.refreshView();
    // Row 0 shows the main-field dwell and row 1 the sub-field one. Until a frame is accepted the
    // raw values are dashes and the state is Waiting.
    for (int row = 0; row < 2; ++row) {
        EXPECT_EQ(ui.dwell[row][0]->text(), "-");
        EXPECT_EQ(ui.dwell[row][4]->text(), "Waiting");
        EXPECT_EQ(ui.dwell[row][5]->text(), "-");
    }
    // The applied column is filled even now, from the value the scan source starts with.
    EXPECT_EQ(ui.dwell[0][1]->text(), "X=471859 (0X73333)  Y=471859 (0X73333)");

    window.scanSource().setSubDac(70000, 100);  // what the peer does before it reports
    // Called directly in place of a frame from a client, so no server has to run.
    window.showDwellAccepted(0xA019, 70000, 100);
    window.refreshView();
    EXPECT_EQ(ui.dwell[1][4]->text(), "Accepted");
    // The raw column keeps what was sent, 70000, although the value applied is limited to 65535.
    // The two columns differ exactly when a value was cut.
    EXPECT_EQ(ui.dwell[1][0]->text(), "X=70000 (0X11170)  Y=100 (0X0064)");
    EXPECT_EQ(ui.dwell[1][1]->text(), "X=65535 (0XFFFF)  Y=100 (0X0064)");  // applied after the 16-bit limit
    // The rows are independent: accepting the sub-field dwell leaves the main-field row waiting.
    EXPECT_EQ(ui.dwell[0][4]->text(), "Waiting");
    EXPECT_TRUE(logText(window).contains("TRV dwell accepted sub=0XA019 raw=(70000,100)"));
}

TEST(ProgramEntry, AutostartValues)
{
    struct Case {
        const char* value;  // nullptr: unset
        bool start;
    };
    // Any text that reads as a whole number other than 0 starts the peers, with blanks around it
    // and a hex prefix allowed. Text that is no number, such as "yes", counts as unset.
    const Case cases[] = {{nullptr, false}, {"0", false}, {"yes", false}, {"", false},
                          {"1", true},      {" 2 ", true}, {"0x1", true},  {"010", true}};
    for (const Case& c : cases) {
        if (c.value)
            qputenv("MOCKRIG_AUTOSTART", c.value);
        else
            qunsetenv("MOCKRIG_AUTOSTART");
        EXPECT_EQ(autostartRequested(), c.start) << (c.value ? c.value : "(unset)");
    }
    // The environment belongs to the whole process, so the variable is removed for the tests that
    // follow.
    qunsetenv("MOCKRIG_AUTOSTART");
}

// A view that gets its figures one paint at a time ends up with the picture of one that draws
// them all at once; only a new size or extent draws the kept picture again whole.
TEST_F(Window, EachFigureIsDrawnOnceOntoTheKeptPicture)
{
    const QList<QRectF> rects = {QRectF(10, 10, 20, 30), QRectF(60, 60, 10, 10), QRectF(40, 5, 5, 50)};
    TrajectoryWidget stepwise(1);
    stepwise.resize(400, 400);
    stepwise.setSubBeamMarker({0.5, 0.5});
    for (const QRectF& r : rects) {
        stepwise.addShape(fieldRectangle(r));
        // Forces a paint after each figure, so the three are drawn onto the kept picture one at a
        // time.
        stepwise.grab();
    }
    // Only the first paint draws the whole picture; the two later figures are added to it.
    EXPECT_EQ(stepwise.wholeRedraws(), 1);
    TrajectoryWidget atOnce(1);
    atOnce.resize(400, 400);
    atOnce.setSubBeamMarker({0.5, 0.5});
    for (const QRectF& r : rects)
        atOnce.addShape(fieldRectangle(r));
    const QImage picture = stepwise.grab().toImage();
    // Compared pixel by pixel, which needs the same size and the same marker in both views.
    EXPECT_EQ(picture, atOnce.grab().toImage());
    EXPECT_EQ(picture.pixelColor(viewPixel(stepwise, {65, 65}, 100, 100)), QColor(Qt::white));
    // The marker is drawn over the figures, not into the kept picture.
    stepwise.setSubBeamMarker({0.9, 0.9});
    // (50, 50) lies on no rectangle. It was under the old marker, so black there shows that the
    // marker left nothing behind in the kept picture.
    EXPECT_EQ(stepwise.grab().toImage().pixelColor(viewPixel(stepwise, {50, 50}, 100, 100)), QColor(Qt::black));

    stepwise.setExtent(100, 100);  // unchanged: nothing to draw again
    stepwise.grab();
    EXPECT_EQ(stepwise.wholeRedraws(), 1);
    stepwise.resize(300, 300);
    const QImage smaller = stepwise.grab().toImage();
    EXPECT_EQ(stepwise.wholeRedraws(), 2);
    EXPECT_EQ(smaller.pixelColor(viewPixel(stepwise, {65, 65}, 100, 100)), QColor(Qt::white));
    stepwise.setExtent(200, 200);
    const QImage zoomed = stepwise.grab().toImage();
    EXPECT_EQ(stepwise.wholeRedraws(), 3);
    EXPECT_EQ(zoomed.pixelColor(viewPixel(stepwise, {65, 65}, 200, 200)), QColor(Qt::white));
    // A place outside the old extent must be blank ground after the change.
    EXPECT_EQ(zoomed.pixelColor(viewPixel(stepwise, {150, 150}, 200, 200)), QColor(Qt::black));

    stepwise.clearShapes();
    EXPECT_EQ(stepwise.grab().toImage().pixelColor(viewPixel(stepwise, {65, 65}, 200, 200)), QColor(Qt::black));
    // Clearing empties the kept picture without counting as a whole redraw.
    EXPECT_EQ(stepwise.wholeRedraws(), 3);
}

TEST_F(Window, AViewKeepsItsNewestFiguresUpToItsLimit)
{
    TempDir dir("mockrig-limit");
    TrajectoryWidget field(1);
    field.resize(400, 400);
    // With room for two, adding the third figure drops the oldest.
    field.setFigureLimit(2);
    const QList<QRectF> rects = {QRectF(10, 10, 10, 10), QRectF(50, 50, 10, 10), QRectF(80, 80, 10, 10)};
    for (const QRectF& r : rects) {
        field.addShape(fieldRectangle(r));
        // Painted after each addition, so the first figure is already in the picture when it is
        // dropped from the list.
        field.grab();
    }
    ASSERT_EQ(field.figures().size(), 2u);
    EXPECT_EQ(field.droppedFigures(), 1);
    EXPECT_EQ(field.figures().front().rect, rects[1]);
    ASSERT_TRUE(field.exportCsv(q(dir.path() / "kept.csv")));
    // Row numbers go on from the dropped figure: they start at 1, so a figure keeps the number it
    // had before.
    EXPECT_EQ(travine::test::ReadFile(dir.path() / "kept.csv"),
              "index,type,coord_space,x,y,width,height,dose\n"
              "1,Rectangle,field_um,50,50,10,10,120\n"
              "2,Rectangle,field_um,80,80,10,10,120\n");
    // What was drawn stays drawn until the picture is drawn again whole from what is kept.
    EXPECT_EQ(field.grab().toImage().pixelColor(viewPixel(field, {15, 15}, 100, 100)), QColor(Qt::white));
    // A new size forces a whole redraw, which can use only the two figures still kept.
    field.resize(380, 380);
    const QImage redrawn = field.grab().toImage();
    EXPECT_EQ(redrawn.pixelColor(viewPixel(field, {15, 15}, 100, 100)), QColor(Qt::black));
    EXPECT_EQ(redrawn.pixelColor(viewPixel(field, {55, 55}, 100, 100)), QColor(Qt::white));

    field.clearShapes();
    // Clearing also resets the count of dropped figures, so numbering starts at 0 again in the
    // next export.
    EXPECT_EQ(field.droppedFigures(), 0);
    field.addShape(fieldRectangle(rects[0]));
    ASSERT_TRUE(field.exportCsv(q(dir.path() / "kept.csv")));
    EXPECT_EQ(travine::test::ReadFile(dir.path() / "kept.csv"),
              "index,type,coord_space,x,y,width,height,dose\n"
              "0,Rectangle,field_um,10,10,10,10,120\n");
}

// A window too busy to run the exposure timer on time (here: the thread blocked for the
// packet's whole duration) still ends the packet at its next tick with every figure announced,
// so a packet lasts its simulated time however long drawing takes between ticks.
TEST_F(Window, ALateExposureTickAnnouncesEveryFigureThatIsDue)
{
    ExposureModel model;
    // The server lives in this thread without a window. Blocking the thread therefore delays its
    // timer, and the counters below need no lock.
    TrvTcpServer trv(nullptr, &model, nullptr);
    ASSERT_TRUE(trv.start(QStringLiteral("127.0.0.1"), 0));
    int started = 0;
    int figures = 0;
    int finished = 0;
    int durationMs = 0;
    QObject::connect(&trv, &TrvTcpServer::exposurePacketStarted, [&](int, int ms) {
        ++started;
        durationMs = ms;
    });
    QObject::connect(&trv, &TrvTcpServer::exposureShapeReady, [&](const ExposureShape&) { ++figures; });
    QObject::connect(&trv, &TrvTcpServer::exposurePacketFinished, [&](int) { ++finished; });

    // Connecting works before any event is processed, because the system completes connections to
    // a listening socket by itself. The server picks this one up in spinUntil.
    LoopbackClient client(trv.serverPort());
    ASSERT_TRUE(client.connected());
    QByteArray dots;
    for (std::uint16_t i = 0; i < 50; ++i)
        dots += makeRecord({0xA018, std::uint16_t(1000 * i), 1000, 1});
    // Dots of 10 ms: the packet lasts 500 ms.
    client.send(serializeTrvPacket(makeFrame(0x6200, 0xA010, {1000000, 1000000, 10000000, 1, 1, 1, 1, 1})) +
                serializeTrvPacket(makeFrame(0x6200, 0xA021, {50}, dots)));
    // Events are processed only until the packet starts, so that most of it is still ahead when
    // the thread is blocked.
    ASSERT_TRUE(spinUntil([&] { return started == 1; }, 20000)) << "waited for the packet to start";
    // 50 dots of 10 ms each. The sleep below is based on this value and has to outlast the packet.
    ASSERT_EQ(durationMs, 500);
    // A packet already finished would make the late tick meaningless, so the test stops here in
    // that case.
    ASSERT_LT(finished, 1);

    std::this_thread::sleep_for(std::chrono::milliseconds(durationMs + 50));
    // At most three passes without any wait between them. A server that announced one figure per
    // tick could not reach 50 in them.
    for (int pass = 0; pass < 3 && finished == 0; ++pass)
        QCoreApplication::processEvents();
    EXPECT_EQ(figures, 50);
    EXPECT_EQ(finished, 1);
    // Both replies must have been written by now: no events are processed while readFrame blocks
    // this thread.
    ASSERT_TRUE(client.readFrame().has_value());  // the exposure param's reply
    const auto block = client.readFrame();
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->subCmd, 0xA021u);
    EXPECT_EQ(block->params[1], 50u);
}
